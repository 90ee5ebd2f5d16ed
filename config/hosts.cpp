// The host table: reading the hosts file, HOME, lookups, the listing, and
// the line reader shared with the connection profiles.
#include "config/hosts.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>
#include <mutex>

#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/util/util.h"
#include "fs/fs_posix.h"

namespace {

// Builds a table of host names and IPv4 addresses in memory and answers lookups, listings and
// reads by index from it under one mutex. hostrd_read_hosts fills two fixed entries, appends the
// valid lines of the hosts file and publishes the names as a system variable; hostrd_update_home
// may later replace the HOME address. The line readers work from the descriptor alone and take no
// lock. The network callbacks and the drive override are plain globals, to be set before the calls
// that use them.
std::mutex g_lock;
host_entry *g_hosts = nullptr;  // count entries, then one with an empty name
int g_count = 0;
bool g_built = false;
// Room for HOME, localhost and HOSTRD_MAX_HOSTS names from the file. The registered variable is
// given this array, so a rebuild rewrites the pointers in place.
char *g_name_table[HOSTRD_MAX_HOSTS + 2];
bool g_registered = false;
hostrd_primary_if_fn g_primary = nullptr;
hostrd_if_address_fn g_if_address = nullptr;
char g_app_drive[EEPROM_DRIVE_LEN + 1];
char g_app_drive_now[EEPROM_DRIVE_LEN + 1];

const uint8_t LOOPBACK[4] = {127, 0, 0, 1};

void dotted(const uint8_t a[4], char *out, int size) {
  snprintf(out, size_t(size), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

// "name address": a name that fits and a valid dotted address.
bool parse_host_line(const char *line, host_entry *out) {
  // The widths of 255 in the sscanf format belong to these 256-byte buffers and must change with
  // HOSTRD_LINE_MAX.
  char name[HOSTRD_LINE_MAX], address[HOSTRD_LINE_MAX];
  if (line[0] == '#' || sscanf(line, "%255s %255s", name, address) != 2) return false;
  if (strlen(name) >= size_t(HOSTRD_NAME_SIZE)) return false;
  in_addr a;
  if (inet_pton(AF_INET, address, &a) != 1) return false;
  // Zeroing first also terminates the name, which is copied without its NUL.
  memset(out, 0, sizeof *out);
  memcpy(out->name, name, strlen(name));
  memcpy(out->address, &a.s_addr, 4);
  return true;
}

// The boot data's eth0 address when set.
bool boot_home(uint8_t out[4]) {
  const uint8_t *boot = eeprom_held_boot_data();
  if (boot == nullptr) return false;
  memcpy(out, boot + EEPROM_BOOT_ETHER_IP, 4);
  return out[0] | out[1] | out[2] | out[3];
}

}  // namespace

// A drive that was set wins; otherwise the boot data's name is cut at the first '/' or blank, with
// "mdd0" when nothing is left. The result points at static storage that a later call can rewrite.
const char *hostrd_app_drive() {
  if (g_app_drive[0] != 0) return g_app_drive;
  const uint8_t *boot = eeprom_held_boot_data();
  memset(g_app_drive_now, 0, sizeof g_app_drive_now);
  if (boot != nullptr) memcpy(g_app_drive_now, boot + EEPROM_BOOT_APP_DRIVE, EEPROM_DRIVE_LEN);
  for (char *p = g_app_drive_now; *p; p++)
    if (*p == '/' || *p == ' ') *p = 0;
  if (g_app_drive_now[0] == 0) snprintf(g_app_drive_now, sizeof g_app_drive_now, "mdd0");
  return g_app_drive_now;
}

void hostrd_set_app_drive(const char *drive) {
  snprintf(g_app_drive, sizeof g_app_drive, "%s", drive ? drive : "");
}

void hostrd_set_net_ops(hostrd_primary_if_fn primary, hostrd_if_address_fn address) {
  g_primary = primary;
  g_if_address = address;
}

int hostrd_open(const char *name, char *path, int size) {
  snprintf(path, size_t(size), "/%s/%s", hostrd_app_drive(), name);
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd >= 0) return fd;
  snprintf(path, size_t(size), "/%s/%s.INI", hostrd_app_drive(), name);
  return fs_posix_open(path, FS_O_RDONLY);
}

int hostrd_read_line(char *buffer, int length, int fd) {
  if (buffer == nullptr || length < 1) return 0;
  int n = 0;
  while (n < length - 1) {
    char c;
    // One character per read leaves the descriptor just behind the line feed, where the next call
    // or another reader goes on. A read error ends the text like the end of the file.
    if (fs_posix_read(fd, &c, 1) != 1) break;
    buffer[n++] = c;
    if (c == '\n') break;
  }
  buffer[n] = 0;
  return n;
}

int hostrd_next_line(char *buffer, int size, int fd) {
  int n = hostrd_read_line(buffer, size, fd);
  if (n == 0) return -1;
  // With a size of 256, this is 255 characters read and no line feed among them.
  if (buffer[n - 1] != '\n' && n == size - 1) {
    // Longer than the buffer: read to its end and drop it.
    char rest[64];
    int m;
    do {
      m = hostrd_read_line(rest, int(sizeof rest), fd);
    } while (m > 0 && rest[m - 1] != '\n');
    buffer[0] = 0;
    return 0;
  }
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = 0;
  return n;
}

int hostrd_read_hosts() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_built) {
    logger_print(LOG_DEBUG, "HOSTRD: ERROR - Host table already initialised\n");
    return -1;
  }
  char path[96];
  char line[HOSTRD_LINE_MAX];
  int fd = hostrd_open("etc/hosts", path, int(sizeof path));
  // The file is read twice: this pass counts usable lines to size the table, then the descriptor
  // is rewound for filling it.
  int valid = 0;
  if (fd >= 0) {
    logger_print(LOG_DEBUG, "HOSTRD: found host file (%s) on disk\n", path);
    host_entry e;
    for (int n; (n = hostrd_next_line(line, int(sizeof line), fd)) >= 0;)
      if (n > 0 && parse_host_line(line, &e) && valid < HOSTRD_MAX_HOSTS) valid++;
    fs_posix_lseek(fd, 0, FS_SEEK_SET);
  }
  // Three valid lines give a total of 5 and an allocation of 6 entries, the last being the end
  // marker with an empty name.
  int total = valid + 2;
  size_t bytes = size_t(total + 1) * sizeof(host_entry);
  host_entry *table = static_cast<host_entry *>(heap_calloc(1, bytes));
  if (table == nullptr) {
    logger_print(LOG_DEBUG, "HOSTRD: allocate memory (%d) failed\n", int(bytes));
    if (fd >= 0) fs_posix_close(fd);
    return -1;
  }
  snprintf(table[0].name, HOSTRD_NAME_SIZE, "HOME");
  if (!boot_home(table[0].address)) memcpy(table[0].address, LOOPBACK, 4);
  snprintf(table[1].name, HOSTRD_NAME_SIZE, "localhost");
  memcpy(table[1].address, LOOPBACK, 4);
  int filled = 2;
  if (fd >= 0) {
    // The second pass fills at most what the first counted.
    for (int n; filled < total && (n = hostrd_next_line(line, int(sizeof line), fd)) >= 0;)
      if (n > 0 && parse_host_line(line, &table[filled])) filled++;
    fs_posix_close(fd);
  }
  // The second pass may find fewer lines than the first, so the end marker goes right behind the
  // last entry filled.
  memset(&table[filled], 0, sizeof(host_entry));
  g_hosts = table;
  g_count = filled;
  g_built = true;
  for (int i = 0; i < filled; i++) g_name_table[i] = g_hosts[i].name;
  if (!g_registered) {
    if (sv_create_system("hosts", SV_STRING | SV_INDEXED | SV_READ_ONLY | SV_NO_STORE,
                         g_name_table, HOSTRD_NAME_SIZE, filled, nullptr, 0) != nullptr)
      g_registered = true;
  }
  logger_print(LOG_DEBUG, "HOSTRD: added %d hosts to HOST system variable\n", filled);
  return 0;
}

void hostrd_update_home(const char *interface_name) {
  if (interface_name == nullptr) return;
  char primary[32] = "";
  if (g_primary == nullptr || g_primary(primary, int(sizeof primary)) != 0 || primary[0] == 0) {
    logger_print(LOG_DEBUG, "HOSTRD: Failed to establish primary eth interface, default to eth0\n");
    snprintf(primary, sizeof primary, "eth0");
  }
  if (strcmp(interface_name, primary) != 0) return;
  logger_print(LOG_DEBUG, "HOSTRD: %s went up - updating HOME\n", interface_name);
  std::lock_guard<std::mutex> hold(g_lock);
  for (int i = 0; i < g_count; i++) {
    host_entry &e = g_hosts[i];
    if (strcmp(e.name, "HOME") != 0) continue;
    char text[16];
    dotted(e.address, text, int(sizeof text));
    logger_print(LOG_DEBUG, "HOSTRD: Found host HOME in fixed table %s\n", text);
    if (memcmp(e.address, LOOPBACK, 4) != 0) return;
    uint8_t address[4];
    // g_if_address runs with g_lock held, so it must not call the table functions here: std::mutex
    // is not recursive.
    if (g_if_address == nullptr || g_if_address(interface_name, address) != 0) return;
    memcpy(e.address, address, 4);
    dotted(e.address, text, int(sizeof text));
    logger_print(LOG_DEBUG, "HOSTRD: Updated host HOME in fixed table %s\n", text);
    return;
  }
}

void hostrd_print_hosts(FILE *stream) {
  if (stream == nullptr) return;
  std::lock_guard<std::mutex> hold(g_lock);
  fputs("Host table\r\n", stream);
  for (int i = 0; i < g_count; i++) {
    char text[16];
    dotted(g_hosts[i].address, text, int(sizeof text));
    fprintf(stream, "%-32s\t%s\r\n", g_hosts[i].name, text);
  }
}

int hostrd_lookup(const char *name, uint8_t address[4]) {
  if (name == nullptr || address == nullptr) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  // The first match wins. HOME and localhost stand in front, so a line in the file with one of
  // these names does not change what a lookup returns.
  for (int i = 0; i < g_count; i++) {
    if (util_stricmp(g_hosts[i].name, name) == 0) {
      memcpy(address, g_hosts[i].address, 4);
      return 0;
    }
  }
  return -1;
}

int hostrd_host_at(int index, host_entry *out) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (out == nullptr || index < 0 || index >= g_count) return -1;
  *out = g_hosts[index];
  return 0;
}

int hostrd_host_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_count;
}

void hostrd_reset_hosts() {
  std::lock_guard<std::mutex> hold(g_lock);
  // The variable may still point at the old names: they stay allocated.
  g_hosts = nullptr;
  g_count = 0;
  g_built = false;
}
