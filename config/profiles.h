// The connection profiles: the dial-up and LAN connections that the
// network code offers by name, read once at start-up from
// "/<app drive>/ETC/PROFILES" (or "PROFILES.INI"). Published in group
// SV_NETWORK as `profile_name` ("Ethernet", then each station),
// `profile_desc` ("Ethernet", then each port) and `connection_profiles`
// (the count of those lists); passwords are never published, printed or
// logged.
//
// File: lines "station password port dial address mask" (station,
// password and port up to 31 characters, dial number up to 20, two dotted
// IPv4 addresses); lines beginning "#", lines that do not give all twelve
// fields (the four words and eight octets) and lines whose words do not
// fit are skipped. Without a file one default profile is made: station
// "Default", port "COM2", no dial number, zero addresses, and no password,
// so it cannot log in anywhere until one is configured.
//
// Locking: g_lock guards the table (built once, read afterwards).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int PROFILE_TEXT_SIZE = 32;  // station, password, port, with the NUL
constexpr int PROFILE_DIAL_SIZE = 21;
constexpr int PROFILE_MAX = 256;       // profiles read from the file at most
constexpr const char *PROFILE_DEFAULT_STATION = "Default";
constexpr const char *PROFILE_DEFAULT_PORT = "COM2";

// One profile, 128 bytes.
struct connection_profile {
  char station[PROFILE_TEXT_SIZE];
  char password[PROFILE_TEXT_SIZE];
  char port[PROFILE_TEXT_SIZE];
  char dial[PROFILE_DIAL_SIZE];
  uint8_t pad[3];
  uint8_t lan_address[4];  // first octet first
  uint8_t lan_mask[4];
};
static_assert(sizeof(connection_profile) == 128, "a connection profile is 128 bytes");

// Builds the table once (-1 and "HOSTRD: ERROR - Profiles table already
// initialised\n" on a later call) and registers the variables. 0 or -1.
int hostrd_read_profiles();
// "Profile table\r\n", then per profile "Connection %d\r\n" (from 1) and
// its station, port, dial number, the password as one "*" a character, and
// the LAN address and subnet as "%03u.%03u.%03u.%03u".
void hostrd_print_profiles(FILE *stream);
// The profile of the station named (ASCII case ignored) into out: 0, or -1.
int hostrd_find_profile(const char *station, connection_profile *out);
// Profiles in the table (0 before it is built).
int hostrd_profile_count();
// Forgets the table (tests; the variables keep their first registration).
void hostrd_reset_profiles();
