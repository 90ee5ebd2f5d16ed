// The connection profiles: reading the PROFILES file, the default profile,
// the variables, lookups and the listing.
#include "config/profiles.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/hosts.h"
#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/util/util.h"
#include "fs/fs_posix.h"

namespace {

// Loads connection profiles from a text file, or makes one default entry, and publishes their
// station and port texts as variables. Loading makes two passes, one to count the valid lines and
// one to fill a table allocated to that size, and sets the shared globals only at the end. Lookup,
// listing and count then read those globals under the same lock. A second load is refused until
// hostrd_reset_profiles has run.
constexpr int LINE_MAX_CHARS = 512;
constexpr const char *ETHERNET = "Ethernet";

// Not recursive: register_variables runs with it held, so nothing called from there may enter the
// public functions below.
std::mutex g_lock;
connection_profile *g_profiles = nullptr;  // count entries, then one with an empty station
int g_count = 0;
bool g_built = false;
bool g_registered = false;
char g_ethernet[PROFILE_TEXT_SIZE];
// Entry 0 is Ethernet and profile i sits at i + 1, so the last entry stays NULL even with
// PROFILE_MAX profiles.
char *g_names[PROFILE_MAX + 2];
char *g_descs[PROFILE_MAX + 2];
uint32_t connection_profiles = 0;

// A word that does not fit is refused, not cut; the longest accepted has size - 1 characters,
// which leaves room for the NUL.
bool copy_word(char *out, int size, const std::string &word) {
  if (word.empty() || word.size() >= size_t(size)) return false;
  memset(out, 0, size_t(size));
  memcpy(out, word.data(), word.size());
  return true;
}

// Four octets "%d.%d.%d.%d", each 0-255, nothing else.
bool parse_octets(const std::string &word, uint8_t out[4]) {
  const char *p = word.c_str();
  for (int i = 0; i < 4; i++) {
    if (*p < '0' || *p > '9') return false;
    int v = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; p++, digits++) {
      // The digit limit keeps v at 999 or less before the range check, so a long run of digits
      // cannot overflow it.
      if (digits >= 3) return false;
      v = v * 10 + (*p - '0');
    }
    if (v > 255) return false;
    out[i] = uint8_t(v);
    // At the end of a short text such as "1.2.3" the NUL fails this comparison and returns, so p
    // is not read beyond it.
    if (i < 3 && *p++ != '.') return false;
  }
  return *p == 0;
}

// Needs six words separated by blanks or tabs and ignores further ones; '#' marks a comment only
// in the first column. The result is written only when every word converts, so a bad line leaves
// the caller's entry untouched.
bool parse_profile_line(const char *line, connection_profile *out) {
  if (line[0] == '#') return false;
  std::vector<std::string> words;
  std::string w;
  for (const char *p = line;; p++) {
    // The NUL counts as a separator too, so the last word is stored before the loop ends.
    if (*p == ' ' || *p == '\t' || *p == 0) {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (*p == 0) break;
    } else {
      w.push_back(*p);
    }
  }
  if (words.size() < 6) return false;
  connection_profile p{};
  if (!copy_word(p.station, PROFILE_TEXT_SIZE, words[0]) ||
      !copy_word(p.password, PROFILE_TEXT_SIZE, words[1]) ||
      !copy_word(p.port, PROFILE_TEXT_SIZE, words[2]) ||
      !copy_word(p.dial, PROFILE_DIAL_SIZE, words[3]) || !parse_octets(words[4], p.lan_address) ||
      !parse_octets(words[5], p.lan_mask))
    return false;
  *out = p;
  return true;
}

void register_variables(int count) {
  snprintf(g_ethernet, sizeof g_ethernet, "%s", ETHERNET);
  g_names[0] = g_descs[0] = g_ethernet;
  for (int i = 0; i < count; i++) {
    g_names[i + 1] = g_profiles[i].station;
    g_descs[i + 1] = g_profiles[i].port;
  }
  connection_profiles = uint32_t(count + 1);
  // The variables are created once; a load after a reset only refills the same arrays and the
  // count.
  if (g_registered) return;
  const uint32_t list = SV_STRING | SV_INDEXED | SV_READ_ONLY | SV_NO_STORE;
  sv_create("profile_name", list, g_names, PROFILE_TEXT_SIZE, count + 1, nullptr, 0, SV_NETWORK);
  sv_create("profile_desc", list, g_descs, PROFILE_TEXT_SIZE, count + 1, nullptr, 0, SV_NETWORK);
  sv_create("connection_profiles", SV_UINT | SV_READ_ONLY | SV_NO_STORE, &connection_profiles, 4,
            1, nullptr, 0, SV_NETWORK);
  g_registered = true;
}

}  // namespace

int hostrd_read_profiles() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_built) {
    logger_print(LOG_DEBUG, "HOSTRD: ERROR - Profiles table already initialised\n");
    return -1;
  }
  char path[96];
  char line[LINE_MAX_CHARS];
  int fd = hostrd_open("ETC/PROFILES", path, int(sizeof path));
  int valid = 0;
  connection_profile p;
  if (fd >= 0) {
    logger_print(LOG_DEBUG, "HOSTRD: found profile file (%s) on disk\n", path);
    // Lines of length zero are skipped and a negative length ends the pass. Valid lines beyond
    // PROFILE_MAX are not counted, which also limits the second pass.
    for (int n; (n = hostrd_next_line(line, int(sizeof line), fd)) >= 0;)
      if (n > 0 && parse_profile_line(line, &p) && valid < PROFILE_MAX) valid++;
    fs_posix_lseek(fd, 0, FS_SEEK_SET);
  }
  int total = valid > 0 ? valid : 1;
  // The extra zeroed entry is the end mark with the empty station: three valid lines allocate four
  // entries.
  size_t bytes = size_t(total + 1) * sizeof(connection_profile);
  connection_profile *table = static_cast<connection_profile *>(heap_calloc(1, bytes));
  if (table == nullptr) {
    logger_print(LOG_DEBUG, "HOSTRD: allocate memory (%d) failed\n", int(bytes));
    if (fd >= 0) fs_posix_close(fd);
    return -1;
  }
  int filled = 0;
  if (fd >= 0) {
    // Testing filled before reading keeps the table within bounds even if the file has gained
    // lines since the count; if it has lost some, fewer entries are used.
    for (int n; filled < valid && (n = hostrd_next_line(line, int(sizeof line), fd)) >= 0;)
      if (n > 0 && parse_profile_line(line, &table[filled])) filled++;
    fs_posix_close(fd);
  }
  if (filled == 0) {
    // The default profile has no password: nothing can log in with it.
    snprintf(table[0].station, PROFILE_TEXT_SIZE, "%s", PROFILE_DEFAULT_STATION);
    snprintf(table[0].port, PROFILE_TEXT_SIZE, "%s", PROFILE_DEFAULT_PORT);
    filled = 1;
  }
  // Nothing after this point returns an error. A failed allocation leaves g_built false, so the
  // load can be tried again.
  g_profiles = table;
  g_count = filled;
  g_built = true;
  register_variables(filled);
  return 0;
}

void hostrd_print_profiles(FILE *stream) {
  if (stream == nullptr) return;
  std::lock_guard<std::mutex> hold(g_lock);
  fputs("Profile table\r\n", stream);
  for (int i = 0; i < g_count; i++) {
    const connection_profile &p = g_profiles[i];
    fprintf(stream, "Connection %d\r\n", i + 1);
    fprintf(stream, "\tStation=%s\r\n", p.station);
    fprintf(stream, "\tPort=%s\r\n", p.port);
    fprintf(stream, "\tDial #=%s\r\n", p.dial);
    // Shows the password's length but not its text: "abc" prints as "***".
    std::string stars(strnlen(p.password, PROFILE_TEXT_SIZE), '*');
    fprintf(stream, "\tPassword=%s\r\n", stars.c_str());
    fprintf(stream, "\tLAN Address=%03u.%03u.%03u.%03u\r\n", p.lan_address[0], p.lan_address[1],
            p.lan_address[2], p.lan_address[3]);
    fprintf(stream, "\tLAN Subnet=%03u.%03u.%03u.%03u\r\n", p.lan_mask[0], p.lan_mask[1],
            p.lan_mask[2], p.lan_mask[3]);
  }
}

// Compares names without regard to case, and the first match in file order wins. The entry is
// copied out under the lock, so the caller keeps no pointer into the table.
int hostrd_find_profile(const char *station, connection_profile *out) {
  if (station == nullptr || out == nullptr) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  for (int i = 0; i < g_count; i++) {
    if (util_stricmp(g_profiles[i].station, station) == 0) {
      *out = g_profiles[i];
      return 0;
    }
  }
  return -1;
}

int hostrd_profile_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_count;
}

// Makes lookups fail and the count zero until the next load. g_registered stays set because the
// variables still exist.
void hostrd_reset_profiles() {
  std::lock_guard<std::mutex> hold(g_lock);
  // The variables may still point at the old texts: they stay allocated.
  g_profiles = nullptr;
  g_count = 0;
  g_built = false;
}
