// The IP firewall: the permitted address table, the user and system TCP and
// UDP port ranges, the per-VLAN-group service exceptions and the UDP lookup
// table built from them by the thread "firewall", the connection quota of
// the ClosedIP camera services, the event ring and the settings file.
//
// While the firewall is not active every check accepts. The factory
// default (entry 0 empty) is open to every address.
#pragma once

#include <cstdint>
#include <string>

constexpr int FIREWALL_ENTRIES = 64;
constexpr int FIREWALL_TEXT_MAX = 20;
constexpr int FIREWALL_LOG_ENTRIES = 64;
constexpr int FIREWALL_GROUPS = 32;
constexpr int FIREWALL_TCP_SERVICE_PORTS = 4;
constexpr int FIREWALL_UDP_SERVICE_PORTS = 140;
constexpr int FIREWALL_QUOTA_COUNTERS = 240;

// Event kinds of the ring.
constexpr int FIREWALL_EV_ADDRESS = 0;
constexpr int FIREWALL_EV_TCP = 1;
constexpr int FIREWALL_EV_UDP = 2;
constexpr int FIREWALL_EV_OPEN_TCP = 5;
constexpr int FIREWALL_EV_CLOSE_TCP = 6;
constexpr int FIREWALL_EV_OPEN_UDP = 7;
constexpr int FIREWALL_EV_CLOSE_UDP = 8;
constexpr int FIREWALL_EV_TCP_SERVICE = 9;
constexpr int FIREWALL_EV_UDP_SERVICE = 10;
constexpr int FIREWALL_EV_QUOTA = 11;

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

// UDP datagram to port from a VLAN group set (bit g = group g): accepted
// while the lookup table is not built, else when a group of the mask has
// the port open.
int firewall_check_udp_port(int port, uint32_t group_mask, uint32_t source);
// TCP connection from a service-firewalled group: only its listed ports.
int firewall_check_tcp_service(int port, uint32_t group_mask);
// The connection quota of the ClosedIP camera services: 0 (token 1-240, or
// 0 when the quota does not apply) or -1 when the service is at its quota.
int firewall_quota_acquire(uint32_t group_mask, uint32_t type_code, uint32_t service_code,
                           int protocol, int *token);
int firewall_quota_release(int token);
// Ports a service opens at run time: the slot 0-63, -1 when nothing is
// needed (no user ranges, or already open), -2 when all 64 are used.
int firewall_open_tcp_port(int port, int rebuild_immediately);
int firewall_open_udp_port(int port, int rebuild_immediately);
void firewall_remove_tcp_port(int port);
void firewall_remove_udp_port(int port);
// Service exceptions of VLAN groups and their on switches.
void firewall_add_tcp_service(uint32_t group_mask, int port);
void firewall_add_udp_service(uint32_t group_mask, int port);
void firewall_set_tcp_services(uint32_t group_mask, int on);
void firewall_set_udp_services(uint32_t group_mask, int on);
// Rebuilds the UDP lookup table at once (tests; the thread does it later).
void firewall_rebuild_now();
// The status command's text (FIREWALL).
std::string firewall_status_text();

void firewall_log_add(uint32_t address, int port, int kind);
// The log command's text: "Firewall log\r\n" and one line per event.
std::string firewall_log_text();

// The settings file (path NULL: "/SAFE_UPD/appdrive/etc/firewall.dat").
// Saving writes a new file and renames it over the old one, which is kept
// as "<path>.bak"; loading falls back to that last good copy when the file
// is missing or unreadable. 0, or -1.
int firewall_save(const char *path);
int firewall_load(const char *path);
