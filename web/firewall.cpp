// The IP firewall's core (see firewall.h).
#include "web/firewall.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_posix.h"
#include "fs/util/file_copy.h"
#include "platform/fileio.h"

namespace {

struct open_entry {
  uint32_t address;
  uint32_t mask;
  char address_text[FIREWALL_TEXT_MAX + 1];
  char mask_text[FIREWALL_TEXT_MAX + 1];
};

struct log_entry {
  uint32_t time;
  uint32_t address;
  uint16_t port;
  uint16_t kind;
};

struct firewall_state {
  int active;
  open_entry open[FIREWALL_ENTRIES];
  uint32_t system_address[FIREWALL_ENTRIES];
  int system_in_use[FIREWALL_ENTRIES];
  uint16_t tcp_min[FIREWALL_ENTRIES], tcp_max[FIREWALL_ENTRIES];
  uint16_t udp_min[FIREWALL_ENTRIES], udp_max[FIREWALL_ENTRIES];
  uint16_t quota;
  uint32_t ping_response;
  log_entry ring[FIREWALL_LOG_ENTRIES];
  int next;
  // Ports opened by services at run time, one port per range; never saved.
  uint16_t tcp_sys_min[FIREWALL_ENTRIES], tcp_sys_max[FIREWALL_ENTRIES];
  uint16_t udp_sys_min[FIREWALL_ENTRIES], udp_sys_max[FIREWALL_ENTRIES];
  uint16_t incoming[FIREWALL_QUOTA_COUNTERS];
  uint32_t tcp_services_mask, udp_services_mask;
  struct {
    uint32_t on;
    uint16_t ports[FIREWALL_TCP_SERVICE_PORTS];
  } tcp_service[FIREWALL_GROUPS];
  struct {
    uint32_t on;
    uint16_t ports[FIREWALL_UDP_SERVICE_PORTS];
  } udp_service[FIREWALL_GROUPS];
  uint32_t stats_port_quota, stats_services_tcp, stats_services_udp;
  uint32_t save_trigger;
  uint32_t unsaved;
};

firewall_state g_fw;
std::mutex g_mutex;

// The UDP lookup table: one word per port, bit g set when the port is open
// for VLAN group g. Swapped whole by the rebuild; read under g_udp_mutex.
std::vector<uint32_t> *g_udp_table = nullptr;
std::mutex g_udp_mutex;

// The rebuild thread "firewall": woken by bit 1, it waits while changes keep
// coming and then builds a new table.
os_event_flag g_rebuild_flag;
os_thread g_rebuild_thread;
alignas(16) char g_rebuild_stack[4096];
bool g_rebuild_started = false;
constexpr uint32_t REBUILD_BIT = 1;

constexpr char DEFAULT_PATH[] = "/SAFE_UPD/appdrive/etc/firewall.dat";
constexpr int LINE_MAX = 1376;

void set_defaults() {
  memset(&g_fw, 0, sizeof g_fw);
  for (open_entry &e : g_fw.open) {
    e.mask = 0xffffffffu;
    snprintf(e.address_text, sizeof e.address_text, "0.0.0.0");
    snprintf(e.mask_text, sizeof e.mask_text, "255.255.255.255");
  }
  g_fw.system_in_use[0] = 1;
  g_fw.system_address[1] = 0x7f000001u;
  g_fw.system_in_use[1] = 1;
  g_fw.quota = 8;
  g_fw.ping_response = 1;
}

bool parse_quad(const char *text, uint32_t *out, int *prefix) {
  int a, b, c, d, n = -1;
  char tail;
  int got = sscanf(text, "%d.%d.%d.%d/%d%c", &a, &b, &c, &d, &n, &tail);
  if (got != 4 && got != 5) return false;
  if (got == 4 && sscanf(text, "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) != 4) return false;
  for (int v : {a, b, c, d})
    if (v < 0 || v > 255) return false;
  if (got == 5 && (n < 0 || n > 32)) return false;  // a prefix over 32 names no mask
  *out = uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
  if (prefix != nullptr) *prefix = got == 5 ? n : -1;
  return true;
}

void quad_text(uint32_t v, char *out) {
  snprintf(out, FIREWALL_TEXT_MAX + 1, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255,
           v & 255);
}

void log_add_locked(uint32_t address, int port, int kind) {
  log_entry &e = g_fw.ring[g_fw.next];
  e.time = uint32_t(time(nullptr));
  if (e.time == 0) e.time = 1;
  e.address = address;
  e.port = uint16_t(port);
  e.kind = uint16_t(kind);
  g_fw.next = (g_fw.next + 1) % FIREWALL_LOG_ENTRIES;
}

bool in_ranges(const uint16_t *min, const uint16_t *max, int port) {
  for (int i = 0; i < FIREWALL_ENTRIES; i++) {
    if (min[i] == 0 && max[i] == 0) break;
    if (port >= min[i] && port <= max[i]) return true;
  }
  return false;
}

bool range_empty(const uint16_t *min, const uint16_t *max) { return min[0] == 0 && max[0] == 0; }

// Sets bit over every port of the ranges, up to the first empty range.
void mark_ranges(std::vector<uint32_t> &table, const uint16_t *min, const uint16_t *max,
                 uint32_t bit) {
  for (int i = 0; i < FIREWALL_ENTRIES; i++) {
    if (min[i] == 0 && max[i] == 0) break;
    for (uint32_t p = min[i]; p <= max[i] && p < 65536; p++) table[p] |= bit;
  }
}

// A new UDP table from the state (g_mutex held).
std::vector<uint32_t> *build_udp_table_locked() {
  auto *table = new (std::nothrow) std::vector<uint32_t>();
  if (table) {
    try {
      table->assign(65536, 0);
    } catch (...) {
      delete table;
      table = nullptr;
    }
  }
  if (!table) {
    logger_print(LOG_DEBUG, "FIREWALL: Memory allocation failure for UDP ports lookup table\n");
    return nullptr;
  }
  for (int g = 0; g < FIREWALL_GROUPS; g++) {
    uint32_t bit = 1u << g;
    if (g_fw.udp_service[g].on) {
      for (uint16_t port : g_fw.udp_service[g].ports) {
        if (port == 0) break;
        (*table)[port] |= bit;
      }
    } else if (!range_empty(g_fw.udp_min, g_fw.udp_max)) {
      mark_ranges(*table, g_fw.udp_min, g_fw.udp_max, bit);
      mark_ranges(*table, g_fw.udp_sys_min, g_fw.udp_sys_max, bit);
    } else {
      for (uint32_t &w : *table) w |= bit;
    }
  }
  return table;
}

void rebuild_now() {
  std::vector<uint32_t> *table;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    table = build_udp_table_locked();
  }
  if (!table) return;
  std::vector<uint32_t> *old;
  {
    std::lock_guard<std::mutex> lock(g_udp_mutex);
    old = g_udp_table;
    g_udp_table = table;
  }
  delete old;
}

void rebuild_task(int, void *) {
  for (;;) {
    uint32_t bits = 0;
    if (OS_EVENT_FLAG_WAIT(&g_rebuild_flag, REBUILD_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits) != 0) continue;
    // Changes often come in bursts: wait until they stop.
    for (int i = 0; i < 1000; i++) {
      uint32_t again = 0;
      OS_SLEEP(10);
      if (OS_EVENT_FLAG_TRYWAIT(&g_rebuild_flag, REBUILD_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, &again) == 0)
        break;
    }
    rebuild_now();
  }
}

// Asks the thread for a rebuild; without the thread (tests, before start)
// the table is rebuilt at once.
void trigger_rebuild() {
  if (g_rebuild_started)
    os_event_flag_set(&g_rebuild_flag, REBUILD_BIT, OS_FLAG_OR);
  else
    rebuild_now();
}

// ---- system variables ----

// An address or mask text written through its variable: parsed by setter;
// text that is no address changes nothing, and the text of the value kept
// returns (field: the entry's text, value: its number).
void text_changed(int index, char *(*field)(open_entry &), uint32_t (*value)(const open_entry &),
                  int (*setter)(int, const char *)) {
  if (index < 0 || index >= FIREWALL_ENTRIES) return;
  char text[FIREWALL_TEXT_MAX + 1];
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    memcpy(text, field(g_fw.open[index]), sizeof text);
    text[FIREWALL_TEXT_MAX] = 0;
  }
  if (setter(index, text) != 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    quad_text(value(g_fw.open[index]), field(g_fw.open[index]));
  }
}

void open_ip_changed(intptr_t, int, int index, int) {
  text_changed(
      index, [](open_entry &e) { return e.address_text; },
      [](const open_entry &e) { return e.address; }, firewall_set_open_ip);
}

void subnet_changed(intptr_t, int, int index, int) {
  text_changed(
      index, [](open_entry &e) { return e.mask_text; }, [](const open_entry &e) { return e.mask; },
      firewall_set_subnet);
}

void ranges_changed(intptr_t, int, int, int) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fw.unsaved = 1;
  }
  trigger_rebuild();
}

void save_changed(intptr_t, int, int, int) { firewall_save(nullptr); }

void register_variables() {
  constexpr uint32_t TEXTS = SV_STRING | SV_INDEXED | SV_NO_STORE;
  constexpr uint32_t RANGES = SV_USHORT | SV_INDEXED | SV_NO_STORE;
  // String arrays are tables of element pointers.
  static char *address_texts[FIREWALL_ENTRIES], *mask_texts[FIREWALL_ENTRIES];
  for (int i = 0; i < FIREWALL_ENTRIES; i++) {
    address_texts[i] = g_fw.open[i].address_text;
    mask_texts[i] = g_fw.open[i].mask_text;
  }
  sv_create_system("firewall_open_ip", TEXTS, address_texts, FIREWALL_TEXT_MAX, FIREWALL_ENTRIES,
                   open_ip_changed, 0);
  sv_create_system("firewall_subnet", TEXTS, mask_texts, FIREWALL_TEXT_MAX, FIREWALL_ENTRIES,
                   subnet_changed, 0);
  sv_create_system("firewall_ping_response", SV_UINT | SV_NO_STORE, &g_fw.ping_response, 4, 1,
                   nullptr, 0);
  sv_create_system("firewall_tcp_max", RANGES, g_fw.tcp_max, 2, FIREWALL_ENTRIES, ranges_changed, 0);
  sv_create_system("firewall_tcp_min", RANGES, g_fw.tcp_min, 2, FIREWALL_ENTRIES, ranges_changed, 0);
  sv_create_system("firewall_udp_max", RANGES, g_fw.udp_max, 2, FIREWALL_ENTRIES, ranges_changed, 0);
  sv_create_system("firewall_udp_min", RANGES, g_fw.udp_min, 2, FIREWALL_ENTRIES, ranges_changed, 0);
  sv_create_system("firewall_port_service_quota", SV_USHORT | SV_NO_STORE, &g_fw.quota, 2, 1,
                   nullptr, 0);
  sv_create_system("firewall_save_settings", SV_UINT | SV_NO_STORE, &g_fw.save_trigger, 4, 1,
                   save_changed, 0);
  constexpr uint32_t STATS = SV_UINT | SV_NO_STORE | SV_READ_ONLY;
  sv_create_system("firewall_stats_port_quota", STATS, &g_fw.stats_port_quota, 4, 1, nullptr, 0);
  sv_create_system("firewall_stats_services_tcp", STATS, &g_fw.stats_services_tcp, 4, 1, nullptr, 0);
  sv_create_system("firewall_stats_services_udp", STATS, &g_fw.stats_services_udp, 4, 1, nullptr, 0);
}

std::string file_image() {
  std::string out = "open_ip=";
  for (int i = 0; i < FIREWALL_ENTRIES; i++)
    out += std::string(g_fw.open[i].address_text) + (i + 1 < FIREWALL_ENTRIES ? "," : "\n");
  out += "subnet=";
  for (int i = 0; i < FIREWALL_ENTRIES; i++)
    out += std::string(g_fw.open[i].mask_text) + (i + 1 < FIREWALL_ENTRIES ? "," : "\n");
  auto numbers = [&](const char *title, const uint16_t *v) {
    out += title;
    for (int i = 0; i < FIREWALL_ENTRIES; i++)
      out += std::to_string(v[i]) + (i + 1 < FIREWALL_ENTRIES ? "," : "\n");
  };
  numbers("tcp_min=", g_fw.tcp_min);
  numbers("tcp_max=", g_fw.tcp_max);
  numbers("udp_min=", g_fw.udp_min);
  numbers("udp_max=", g_fw.udp_max);
  out += "port_service_quota=" + std::to_string(g_fw.quota) + "\n";
  out += "ping_response=" + std::to_string(g_fw.ping_response) + "\n";
  return out;
}

// Applies a file image to a copy of the state: false when it is not a
// complete settings file.
bool apply_image(const std::string &data, firewall_state *fw) {
  int seen = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) break;  // a line no "\n" ends is dropped
    std::string line = data.substr(pos, end - pos + 1);
    pos = end + 1;
    if (line.size() > size_t(LINE_MAX)) return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      logger_print(LOG_DEBUG, "FIREWALL: No line title found (%s)\n", line.c_str());
      continue;
    }
    std::string title = line.substr(0, eq);
    std::vector<std::string> values;
    size_t start = eq + 1;
    for (size_t i = start; i < line.size() && values.size() < size_t(FIREWALL_ENTRIES); i++)
      if (line[i] == ',' || line[i] == '\n') {
        values.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    auto numbers = [&](uint16_t *v) {
      for (size_t i = 0; i < values.size(); i++) {
        unsigned long n = strtoul(values[i].c_str(), nullptr, 10);
        v[i] = uint16_t(n > 65535 ? 65535 : n);
      }
    };
    if (title == "open_ip") {
      for (size_t i = 0; i < values.size(); i++) {
        snprintf(fw->open[i].address_text, FIREWALL_TEXT_MAX + 1, "%s", values[i].c_str());
        uint32_t v = 0;
        fw->open[i].address = parse_quad(values[i].c_str(), &v, nullptr) ? v : 0;
      }
    } else if (title == "subnet") {
      for (size_t i = 0; i < values.size(); i++) {
        snprintf(fw->open[i].mask_text, FIREWALL_TEXT_MAX + 1, "%s", values[i].c_str());
        uint32_t v = 0xffffffffu;
        fw->open[i].mask = parse_quad(values[i].c_str(), &v, nullptr) ? v : 0xffffffffu;
      }
    } else if (title == "tcp_min") {
      numbers(fw->tcp_min);
    } else if (title == "tcp_max") {
      numbers(fw->tcp_max);
    } else if (title == "udp_min") {
      numbers(fw->udp_min);
    } else if (title == "udp_max") {
      numbers(fw->udp_max);
    } else if (title == "port_service_quota") {
      fw->quota = uint16_t(strtoul(line.c_str() + eq + 1, nullptr, 10));
    } else if (title == "ping_response") {
      fw->ping_response = uint32_t(strtoul(line.c_str() + eq + 1, nullptr, 10));
    } else {
      continue;
    }
    seen++;
  }
  for (open_entry &e : fw->open) e.address &= e.mask;
  return seen == 8;
}

}  // namespace

void firewall_reset() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    set_defaults();
  }
  // No table until the next rebuild: every UDP port is accepted.
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  delete g_udp_table;
  g_udp_table = nullptr;
}

void firewall_rebuild_now() { rebuild_now(); }

void firewall_set_active(int active) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fw.active = active ? 1 : 0;
}

int firewall_set_open_ip(int index, const char *text) {
  if (index < 0 || index >= FIREWALL_ENTRIES || text == nullptr) return -1;
  uint32_t address;
  int prefix;
  if (!parse_quad(text, &address, &prefix)) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  open_entry &e = g_fw.open[index];
  if (prefix >= 0) {
    e.mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    quad_text(e.mask, e.mask_text);
  }
  e.address = address & e.mask;
  quad_text(e.address, e.address_text);
  return 0;
}

int firewall_set_subnet(int index, const char *text) {
  if (index < 0 || index >= FIREWALL_ENTRIES || text == nullptr) return -1;
  uint32_t mask;
  int prefix;
  if (!parse_quad(text, &mask, &prefix) || prefix >= 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fw.open[index].mask = mask;
  quad_text(mask, g_fw.open[index].mask_text);
  return 0;
}

int firewall_set_tcp_range(int index, uint16_t min, uint16_t max) {
  if (index < 0 || index >= FIREWALL_ENTRIES) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fw.tcp_min[index] = min;
  g_fw.tcp_max[index] = max;
  return 0;
}

int firewall_set_udp_range(int index, uint16_t min, uint16_t max) {
  if (index < 0 || index >= FIREWALL_ENTRIES) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fw.udp_min[index] = min;
  g_fw.udp_max[index] = max;
  return 0;
}

int firewall_check_address(uint32_t source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_fw.active || g_fw.open[0].address == 0) return 0;
  for (int i = 0; i < FIREWALL_ENTRIES; i++) {
    const open_entry &e = g_fw.open[i];
    if (i > 0 && e.address == 0) break;
    if ((source & e.mask) == (e.address & e.mask)) return 0;
  }
  if (g_fw.system_in_use[0])
    for (int i = 0; i < FIREWALL_ENTRIES && g_fw.system_in_use[i]; i++)
      if (g_fw.system_address[i] == source) return 0;
  log_add_locked(source, 0, FIREWALL_EV_ADDRESS);
  return -1;
}

int firewall_check_tcp_port(int port, uint32_t source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_fw.active || source == 0x7f000001u) return 0;
  if (g_fw.tcp_min[0] == 0 && g_fw.tcp_max[0] == 0) return 0;
  if (in_ranges(g_fw.tcp_min, g_fw.tcp_max, port)) return 0;
  if (in_ranges(g_fw.tcp_sys_min, g_fw.tcp_sys_max, port)) return 0;
  log_add_locked(source, port, FIREWALL_EV_TCP);
  return -1;
}


int firewall_check_udp_port(int port, uint32_t group_mask, uint32_t source) {
  if (port < 0 || port > 65535) return -1;
  {
    std::lock_guard<std::mutex> lock(g_udp_mutex);
    if (g_udp_table == nullptr || (group_mask & (*g_udp_table)[size_t(port)]) != 0) return 0;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_fw.active) return 0;
  log_add_locked(source, port, FIREWALL_EV_UDP);
  return -1;
}

int firewall_check_tcp_service(int port, uint32_t group_mask) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int g = 0; g < FIREWALL_GROUPS; g++) {
    uint32_t bit = 1u << g;
    if (!(group_mask & bit) || !(g_fw.tcp_services_mask & bit)) continue;
    if (g_fw.tcp_service[g].on)
      for (uint16_t p : g_fw.tcp_service[g].ports)
        if (p != 0 && p == port) return 0;
    g_fw.stats_services_tcp++;
    log_add_locked(0, port, FIREWALL_EV_TCP_SERVICE);
    return -1;
  }
  return 0;
}

int firewall_quota_acquire(uint32_t group_mask, uint32_t type_code, uint32_t service_code,
                           int protocol, int *token) {
  if (token) *token = 0;
  uint32_t low = service_code & 0xFF, high = (service_code >> 8) & 0xFF;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!(group_mask & g_fw.udp_services_mask) || protocol != 6 || type_code != 129 || low < 1 ||
      low > 30 || high > 7)
    return 0;
  int index = int((low - 1) * 8 + high);
  if (g_fw.incoming[index] >= g_fw.quota) {
    g_fw.stats_port_quota++;
    log_add_locked(0, index, FIREWALL_EV_QUOTA);
    return -1;
  }
  g_fw.incoming[index]++;
  if (token) *token = index + 1;
  return 0;
}

int firewall_quota_release(int token) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (token < 1 || token > FIREWALL_QUOTA_COUNTERS || g_fw.incoming[token - 1] == 0) {
    logger_print(LOG_DEBUG, "FIREWALL: Bad incoming connection count on close\n");
    return -1;
  }
  g_fw.incoming[token - 1]--;
  return 0;
}

namespace {

int open_port(uint16_t *umin, uint16_t *umax, uint16_t *smin, uint16_t *smax, int port, int kind) {
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (range_empty(umin, umax)) return -1;
    if (in_ranges(umin, umax, port) || in_ranges(smin, smax, port)) return -1;
    for (int i = 0; i < FIREWALL_ENTRIES; i++)
      if (smin[i] == 0 && smax[i] == 0) {
        smin[i] = smax[i] = uint16_t(port);
        slot = i;
        break;
      }
    if (slot < 0) return -2;
    log_add_locked(0, port, kind);
  }
  trigger_rebuild();
  return slot;
}

void remove_port(uint16_t *smin, uint16_t *smax, int port, int kind) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    int at = -1;
    for (int i = 0; i < FIREWALL_ENTRIES; i++) {
      if (smin[i] == 0 && smax[i] == 0) break;
      if (port >= smin[i] && port <= smax[i]) {
        at = i;
        break;
      }
    }
    if (at < 0) return;
    int i = at;
    for (; i + 1 < FIREWALL_ENTRIES && !(smin[i + 1] == 0 && smax[i + 1] == 0); i++) {
      smin[i] = smin[i + 1];
      smax[i] = smax[i + 1];
    }
    smin[i] = smax[i] = 0;
    log_add_locked(0, port, kind);
  }
  trigger_rebuild();
}

}  // namespace

int firewall_open_tcp_port(int port, int) {
  return open_port(g_fw.tcp_min, g_fw.tcp_max, g_fw.tcp_sys_min, g_fw.tcp_sys_max, port,
                   FIREWALL_EV_OPEN_TCP);
}

int firewall_open_udp_port(int port, int rebuild_immediately) {
  int slot = open_port(g_fw.udp_min, g_fw.udp_max, g_fw.udp_sys_min, g_fw.udp_sys_max, port,
                       FIREWALL_EV_OPEN_UDP);
  // The caller is about to receive on the port: the table holds it now.
  if (slot >= 0 && rebuild_immediately) rebuild_now();
  return slot;
}

void firewall_remove_tcp_port(int port) {
  remove_port(g_fw.tcp_sys_min, g_fw.tcp_sys_max, port, FIREWALL_EV_CLOSE_TCP);
}

void firewall_remove_udp_port(int port) {
  remove_port(g_fw.udp_sys_min, g_fw.udp_sys_max, port, FIREWALL_EV_CLOSE_UDP);
}

namespace {

// Adds port to the service list of every group of the mask (ports: the
// list of group g, places long).
template <typename ports_of_fn>
void add_service(uint32_t group_mask, int port, int places, const char *protocol, ports_of_fn ports_of) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int g = 0; g < FIREWALL_GROUPS; g++) {
      if (!(group_mask & (1u << g))) continue;
      uint16_t *ports = ports_of(g);
      bool done = false;
      for (int i = 0; i < places && !done; i++) {
        if (ports[i] == port) {
          done = true;
        } else if (ports[i] == 0) {
          ports[i] = uint16_t(port);
          done = true;
        }
      }
      if (!done)
        logger_print(LOG_DEBUG,
                     "FIREWALL: Error adding %s port %d service for VLAN group %d, too many exceptions\n",
                     protocol, port, g);
    }
  }
  trigger_rebuild();
}

// Sets the service switch of every group of the mask and its bit in mask.
template <typename on_of_fn>
void set_services(uint32_t group_mask, int on, uint32_t *mask, on_of_fn on_of) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int g = 0; g < FIREWALL_GROUPS; g++) {
      if (!(group_mask & (1u << g))) continue;
      *on_of(g) = on ? 1 : 0;
      if (on)
        *mask |= 1u << g;
      else
        *mask &= ~(1u << g);
    }
  }
  trigger_rebuild();
}

}  // namespace

void firewall_add_tcp_service(uint32_t group_mask, int port) {
  add_service(group_mask, port, FIREWALL_TCP_SERVICE_PORTS, "TCP",
              [](int g) { return g_fw.tcp_service[g].ports; });
}

void firewall_add_udp_service(uint32_t group_mask, int port) {
  add_service(group_mask, port, FIREWALL_UDP_SERVICE_PORTS, "UDP",
              [](int g) { return g_fw.udp_service[g].ports; });
}

void firewall_set_tcp_services(uint32_t group_mask, int on) {
  set_services(group_mask, on, &g_fw.tcp_services_mask, [](int g) { return &g_fw.tcp_service[g].on; });
}

void firewall_set_udp_services(uint32_t group_mask, int on) {
  set_services(group_mask, on, &g_fw.udp_services_mask, [](int g) { return &g_fw.udp_service[g].on; });
}

std::string firewall_status_text() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out;
  char line[96];
  snprintf(line, sizeof line, "Ping response %sABLED\r\n\n", g_fw.ping_response ? "EN" : "DIS");
  out += line;
  if (g_fw.open[0].address != 0) {
    out += "Permitted IP addresses\r\n======================\r\n";
    for (int i = 0; i < FIREWALL_ENTRIES; i++) {
      if (i > 0 && g_fw.open[i].address == 0) break;
      snprintf(line, sizeof line, "%s / %s\r\n", g_fw.open[i].address_text, g_fw.open[i].mask_text);
      out += line;
    }
    out += "\r\n";
    if (g_fw.system_in_use[0]) {
      out += "Permitted IP addresses (System)\r\n";
      for (int i = 0; i < FIREWALL_ENTRIES && g_fw.system_in_use[i]; i++) {
        uint32_t a = g_fw.system_address[i];
        snprintf(line, sizeof line, "%u.%u.%u.%u / 255.255.255.255\r\n", a >> 24, (a >> 16) & 255,
                 (a >> 8) & 255, a & 255);
        out += line;
      }
      out += "\r\n";
    }
  } else {
    out += "Connections allowed from all IP addresses\r\n\n";
  }
  auto ports = [&](const char *proto, const uint16_t *umin, const uint16_t *umax,
                   const uint16_t *smin, const uint16_t *smax) {
    if (range_empty(umin, umax)) {
      snprintf(line, sizeof line, "Connections allowed to all %s ports\r\n\n", proto);
      out += line;
      return;
    }
    snprintf(line, sizeof line, "Open %s ports (User)\r\n", proto);
    out += line;
    for (int i = 0; i < FIREWALL_ENTRIES && !(umin[i] == 0 && umax[i] == 0); i++) {
      snprintf(line, sizeof line, "%d - %d\r\n", umin[i], umax[i]);
      out += line;
    }
    out += "\r\n";
    if (!range_empty(smin, smax)) {
      snprintf(line, sizeof line, "Open %s ports (System)\r\n", proto);
      out += line;
      for (int i = 0; i < FIREWALL_ENTRIES && !(smin[i] == 0 && smax[i] == 0); i++) {
        snprintf(line, sizeof line, "%d - %d\r\n", smin[i], smax[i]);
        out += line;
      }
      out += "\r\n";
    }
  };
  ports("TCP", g_fw.tcp_min, g_fw.tcp_max, g_fw.tcp_sys_min, g_fw.tcp_sys_max);
  ports("UDP", g_fw.udp_min, g_fw.udp_max, g_fw.udp_sys_min, g_fw.udp_sys_max);
  return out;
}

void firewall_log_add(uint32_t address, int port, int kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  log_add_locked(address, port, kind);
}

std::string firewall_log_text() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out = "Firewall log\r\n";
  for (int k = 0; k < FIREWALL_LOG_ENTRIES; k++) {
    const log_entry &e = g_fw.ring[(g_fw.next + k) % FIREWALL_LOG_ENTRIES];
    if (e.time == 0) continue;
    time_t t = time_t(e.time);
    struct tm tm;
    gmtime_r(&t, &tm);
    char when[64], line[128];
    strftime(when, sizeof when, "%c", &tm);
    unsigned a = e.address >> 24, b = (e.address >> 16) & 255, c = (e.address >> 8) & 255,
             d = e.address & 255;
    switch (e.kind) {
      case FIREWALL_EV_ADDRESS:
        snprintf(line, sizeof line, "rejecting IP address %u.%u.%u.%u\r\n", a, b, c, d);
        break;
      case FIREWALL_EV_TCP:
        snprintf(line, sizeof line, "block TCP to port %d from %u.%u.%u.%u\r\n", e.port, a, b, c,
                 d);
        break;
      case FIREWALL_EV_UDP:
        snprintf(line, sizeof line, "block UDP to port %d from %u.%u.%u.%u\r\n", e.port, a, b, c,
                 d);
        break;
      case FIREWALL_EV_OPEN_TCP:
        snprintf(line, sizeof line, "opening TCP port %d\r\n", e.port);
        break;
      case FIREWALL_EV_CLOSE_TCP:
        snprintf(line, sizeof line, "closing TCP port %d\r\n", e.port);
        break;
      case FIREWALL_EV_OPEN_UDP:
        snprintf(line, sizeof line, "opening UDP port %d\r\n", e.port);
        break;
      case FIREWALL_EV_CLOSE_UDP:
        snprintf(line, sizeof line, "closing UDP port %d\r\n", e.port);
        break;
      case FIREWALL_EV_TCP_SERVICE:
        snprintf(line, sizeof line, "block TCP to port %d from service-firewalled interface\r\n",
                 e.port);
        break;
      case FIREWALL_EV_UDP_SERVICE:
        snprintf(line, sizeof line, "block UDP to port %d from service-firewalled interface\r\n",
                 e.port);
        break;
      case FIREWALL_EV_QUOTA:
        snprintf(line, sizeof line, "block TCP from service-quota ClosedIP camera port %d\r\n",
                 e.port + 1);
        break;
      default:
        snprintf(line, sizeof line, "event %d port %d\r\n", e.kind, e.port);
    }
    out += std::string(when) + " UTC: " + line;
  }
  return out;
}

int firewall_save(const char *path_in) {
  std::string path = path_in ? path_in : DEFAULT_PATH;
  logger_print(LOG_DEBUG, "FIREWALL: Saving current settings\n");
  std::string image;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    image = file_image();
  }
  std::string tmp = path + ".new", backup = path + ".bak";
  int fd = fs_posix_open(tmp.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  bool ok = fd >= 0 && fs_posix_write(fd, image.data(), int(image.size())) == int(image.size());
  if (fd >= 0) fs_posix_close(fd);
  if (ok) {
    // The current file becomes the last good copy before the new one lands.
    fs_stat_rec st{};
    if (fs_posix_stat(path.c_str(), &st) == 0) {
      fs_posix_unlink(backup.c_str());
      fs_posix_rename(path.c_str(), backup.c_str());
    }
    ok = fs_posix_rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (ok) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fw.unsaved = 0;
  }
  if (!ok) {
    logger_print(LOG_DEBUG, "FIREWALL: Failed to open config file for write\n");
    fs_posix_unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int firewall_load(const char *path_in) {
  std::string path = path_in ? path_in : DEFAULT_PATH;
  logger_print(LOG_DEBUG, "FIREWALL: Loading current settings\n");
  for (const std::string &candidate : {path, path + ".bak"}) {
    std::string data;
    if (!util_read_file_text(candidate.c_str(), &data)) continue;
    std::lock_guard<std::mutex> lock(g_mutex);
    firewall_state copy = g_fw;
    if (!apply_image(data, &copy)) continue;
    g_fw = copy;
    return 0;
  }
  logger_print(LOG_DEBUG, "FIREWALL: Failed to find config file\n");
  return -1;
}

void firewall_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    firewall_reset();
    bool loaded = firewall_load(nullptr) == 0;
    if (OS_EVENT_FLAG_CREATE(&g_rebuild_flag, "firewall") == 0 &&
        OS_THREAD_CREATE(&g_rebuild_thread, "firewall", rebuild_task, 0, nullptr, g_rebuild_stack,
                         sizeof g_rebuild_stack, 10) == 0)
      g_rebuild_started = true;
    trigger_rebuild();
    register_variables();
    firewall_set_active(1);
    if (!loaded) {
      logger_print(LOG_DEBUG, "FIREWALL: New savefile does not exist, creating\n");
      firewall_save(nullptr);
    }
  });
}
