// The host table: names for IPv4 addresses, read once at start-up from
// "/<app drive>/etc/hosts" (or "hosts.INI"), with the fixed names HOME and
// localhost first. HOME takes the boot data's eth0 address when it is set
// (else 127.0.0.1, replaced by the primary interface's address when that
// comes up). The names are published as the read-only indexed variable
// `hosts` (group SV_SYSTEM).
//
// File: lines "name address" (a name of up to 31 characters, a blank, a
// dotted IPv4 address); lines beginning "#" are comments; lines that do not
// give a name and a valid address are skipped, as are lines longer than
// HOSTRD_LINE_MAX.
//
// Locking: g_lock guards the table (HOME changes after start-up).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int HOSTRD_NAME_SIZE = 32;  // with its NUL
constexpr int HOSTRD_MAX_HOSTS = 1024;  // entries read from the file at most
constexpr int HOSTRD_LINE_MAX = 256;

struct host_entry {
  char name[HOSTRD_NAME_SIZE];
  uint8_t address[4];  // network order, first octet first
};

// Builds the table once (-1 and "HOSTRD: ERROR - Host table already
// initialised\n" on a later call) and registers `hosts`. 0 or -1.
int hostrd_read_hosts();
// Called when a network interface comes up: for the primary Ethernet
// interface, a HOME still at 127.0.0.1 takes the interface's address.
void hostrd_update_home(const char *interface_name);
// "Host table\r\n", then "%-32s\t%s\r\n" (name, dotted address) per entry.
void hostrd_print_hosts(FILE *stream);
// The address of the host named (ASCII case ignored): 0, or -1.
int hostrd_lookup(const char *name, uint8_t address[4]);
// The entry at index (HOME 0, localhost 1, then the file's), or 0 / -1.
int hostrd_host_at(int index, host_entry *out);
// Entries in the table (0 before it is built).
int hostrd_host_count();

// Reads characters from the descriptor fd up to and including a line feed,
// the end of the file or length - 1 characters, and terminates the text.
// The count read.
int hostrd_read_line(char *buffer, int length, int fd);
// The next line through hostrd_read_line, its line end removed: its
// length; 0 for an empty line or one longer than size - 1 characters (read
// to its end and dropped); -1 at the end of the file.
int hostrd_next_line(char *buffer, int size, int fd);

// The network calls used for HOME: the primary Ethernet interface's name
// (0 or an error) and an interface's IPv4 address (0 or an error). NULL:
// not available ("eth0" is taken, and no address is found).
typedef int (*hostrd_primary_if_fn)(char *buffer, int size);
typedef int (*hostrd_if_address_fn)(const char *interface_name, uint8_t address[4]);
void hostrd_set_net_ops(hostrd_primary_if_fn primary, hostrd_if_address_fn address);
// The app drive the files are read from ("mdd0" form); NULL or "" goes
// back to the boot data's app drive.
void hostrd_set_app_drive(const char *drive);
// The app drive in use, without a slash.
const char *hostrd_app_drive();
// Opens "/<app drive>/<name>", or the same with ".INI"; the descriptor or
// -1, with the path opened in path (size bytes).
int hostrd_open(const char *name, char *path, int size);
// Forgets the table so it can be read again (tests; `hosts` keeps its
// first registration).
void hostrd_reset_hosts();
