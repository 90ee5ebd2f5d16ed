// The IP firewall's core: the permitted address table, the user TCP and
// UDP port ranges, the event ring and the settings file.
//
// While the firewall is not active every check accepts. The factory
// default (entry 0 empty) is open to every address.
#pragma once

#include <cstdint>
#include <string>

constexpr int FIREWALL_ENTRIES = 64;
constexpr int FIREWALL_TEXT_MAX = 20;
constexpr int FIREWALL_LOG_ENTRIES = 64;

// Event kinds of the ring.
constexpr int FIREWALL_EV_ADDRESS = 0;
constexpr int FIREWALL_EV_TCP = 1;

// Start-up: loads the settings file (or its last good copy; a unit without
// either gets the open defaults, saved) and makes the checks apply. Once.
void firewall_init();
// Clears the state to the defaults (inactive).
void firewall_reset();
// Makes the checks apply (1) or lets everything through (0).
void firewall_set_active(int active);
// Sets entry index from "a.b.c.d" or "a.b.c.d/prefix" (prefix 0-32): 0, or
// -1 when the text is neither (nothing changes).
int firewall_set_open_ip(int index, const char *text);
// Sets entry index's mask from "a.b.c.d": 0 or -1.
int firewall_set_subnet(int index, const char *text);
// Sets user TCP range index: 0 or -1.
int firewall_set_tcp_range(int index, uint16_t min, uint16_t max);
int firewall_set_udp_range(int index, uint16_t min, uint16_t max);

// Checks of an incoming connection (source in host byte order): 0 accept,
// -1 refuse (and an event is recorded).
int firewall_check_address(uint32_t source);
int firewall_check_tcp_port(int port, uint32_t source);

void firewall_log_add(uint32_t address, int port, int kind);
// The log command's text: "Firewall log\r\n" and one line per event.
std::string firewall_log_text();

// The settings file (path NULL: "/SAFE_UPD/appdrive/etc/firewall.dat").
// Saving writes a new file and renames it over the old one, which is kept
// as "<path>.bak"; loading falls back to that last good copy when the file
// is missing or unreadable. 0, or -1.
int firewall_save(const char *path);
int firewall_load(const char *path);
