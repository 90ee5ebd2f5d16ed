// The IP firewall's core (see firewall.h).
#include "fs/fs_posix.h"
#include "web/firewall.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/log/logger.h"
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
};

firewall_state g_fw;
std::mutex g_mutex;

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

bool read_file(const std::string &path, std::string *out) {
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  if (fd < 0) return false;
  char buffer[4096];
  int n;
  while ((n = fs_posix_read(fd, buffer, sizeof buffer)) > 0) out->append(buffer, size_t(n));
  fs_posix_close(fd);
  return n == 0;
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
  std::lock_guard<std::mutex> lock(g_mutex);
  set_defaults();
}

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
  log_add_locked(source, port, FIREWALL_EV_TCP);
  return -1;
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
    if (!read_file(candidate, &data)) continue;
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
    if (firewall_load(nullptr) != 0) {
      logger_print(LOG_DEBUG, "FIREWALL: New savefile does not exist, creating\n");
      firewall_save(nullptr);
    }
    firewall_set_active(1);
  });
}
