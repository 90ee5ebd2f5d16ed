// The device quirks database: table, lookup, the DEVQUIRKS.DAT file.
#include "config/devquirks.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_posix.h"

namespace {

constexpr const char *HEAD_TYPE = "DEVICETYPE/VENDOR_ID";
constexpr const char *HEAD_PRODUCT = "/PRODUCT_ID";
constexpr const char *HEAD_VALUE = "/QUIRKVALUE";
constexpr int VENDOR_LABEL = 9;    // "VENDOR_ID"
constexpr int PRODUCT_LABEL = 10;  // "PRODUCT_ID"
constexpr int TYPE_COLUMN = 10;    // "0x%8.8X"

pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_ready = false;
os_mutex g_quirk_db;
dev_quirk_entry *g_table = nullptr;
int g_count = 0;
int g_capacity = 0;

struct db_hold {
  db_hold() { os_mutex_lock(&g_quirk_db); }
  ~db_hold() { os_mutex_unlock(&g_quirk_db); }
};

// Copies at most max characters of text and removes trailing blanks.
void normalise(char *out, const char *text, int max) {
  int n = 0;
  while (n < max && text[n] != 0) {
    out[n] = text[n];
    n++;
  }
  while (n > 0 && out[n - 1] == ' ') n--;
  out[n] = 0;
}

dev_quirk_entry *find(uint32_t type, const char *vendor, const char *product) {
  for (int i = 0; i < g_count; i++) {
    dev_quirk_entry &e = g_table[i];
    if (e.device_type == type && strcmp(e.vendor, vendor) == 0 && strcmp(e.product, product) == 0)
      return &e;
  }
  return nullptr;
}

std::string drive_path(const char *drive, const char *file) {
  std::string path = "/";
  path += drive[0] == '/' ? drive + 1 : drive;
  path += "/";
  path += file;
  return path;
}

// The whole file into text; 0 or the error number.
int read_file(const std::string &path, std::string &text) {
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  if (fd < 0) return errno != 0 ? errno : FS_EIO;
  text.clear();
  char buffer[4096];
  int result = 0;
  for (;;) {
    int n = fs_posix_read(fd, buffer, int(sizeof buffer));
    if (n < 0) {
      result = errno != 0 ? errno : FS_EIO;
      break;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
    if (text.size() > size_t(DEVQ_FILE_MAX)) {
      result = DEVQ_EFORMAT;
      break;
    }
  }
  fs_posix_close(fd);
  return result;
}

std::string header_text() {
  return std::string(HEAD_TYPE) + std::string(DEVQ_VENDOR_MAX - VENDOR_LABEL, ' ') + HEAD_PRODUCT +
         std::string(DEVQ_PRODUCT_MAX - PRODUCT_LABEL, ' ') + HEAD_VALUE + "\n";
}

std::string table_text() {
  std::string text = header_text();
  char line[160];
  for (int i = 0; i < g_count; i++) {
    const dev_quirk_entry &e = g_table[i];
    snprintf(line, sizeof line, "0x%8.8X/%-*s/%-*s/0x%8.8X\n", e.device_type, DEVQ_VENDOR_MAX,
             e.vendor, DEVQ_PRODUCT_MAX, e.product, e.value);
    text += line;
  }
  return text;
}

// Counts blanks at *p and moves past them.
int blanks(const char *&p) {
  int n = 0;
  while (*p == ' ') {
    n++;
    p++;
  }
  return n;
}

// The two column widths from the header line; 203 when it is not one.
int parse_header(const std::string &line, int *vendor_width, int *product_width) {
  const char *p = line.c_str();
  size_t n = strlen(HEAD_TYPE);
  if (strncmp(p, HEAD_TYPE, n) != 0) return DEVQ_EFORMAT;
  p += n;
  *vendor_width = VENDOR_LABEL + blanks(p);
  n = strlen(HEAD_PRODUCT);
  if (strncmp(p, HEAD_PRODUCT, n) != 0) return DEVQ_EFORMAT;
  p += n;
  *product_width = PRODUCT_LABEL + blanks(p);
  n = strlen(HEAD_VALUE);
  if (strncmp(p, HEAD_VALUE, n) != 0) return DEVQ_EFORMAT;
  p += n;
  if (*p == '\r') p++;
  if (*p != 0) return DEVQ_EFORMAT;
  if (*vendor_width > DEVQ_COLUMN_MAX || *product_width > DEVQ_COLUMN_MAX) return DEVQ_EFORMAT;
  return DEVQ_OK;
}

bool parse_hex(const char *p, size_t length, uint32_t *out) {
  std::string t(p, length);
  if (t.size() < 1 || t.size() > 10) return false;
  char *end = nullptr;
  unsigned long v = strtoul(t.c_str(), &end, 16);
  if (end == t.c_str() || *end != 0 || t[0] == '-' || t[0] == '+' || t[0] == ' ') return false;
  *out = uint32_t(v);
  return true;
}

// One entry line; 203 when it does not parse.
int parse_entry(const std::string &line, int vendor_width, int product_width,
                dev_quirk_entry *out) {
  size_t vendor_at = TYPE_COLUMN + 1;
  size_t product_at = vendor_at + size_t(vendor_width) + 1;
  size_t value_at = product_at + size_t(product_width) + 1;
  if (line.size() <= value_at || line[TYPE_COLUMN] != '/' || line[product_at - 1] != '/' ||
      line[value_at - 1] != '/')
    return DEVQ_EFORMAT;
  if (!parse_hex(line.c_str(), TYPE_COLUMN, &out->device_type)) return DEVQ_EFORMAT;
  size_t value_len = line.size() - value_at;
  if (value_len > 0 && line[line.size() - 1] == '\r') value_len--;
  if (!parse_hex(line.c_str() + value_at, value_len, &out->value)) return DEVQ_EFORMAT;
  std::string vendor = line.substr(vendor_at, size_t(vendor_width));
  std::string product = line.substr(product_at, size_t(product_width));
  normalise(out->vendor, vendor.c_str(), DEVQ_VENDOR_MAX);
  normalise(out->product, product.c_str(), DEVQ_PRODUCT_MAX);
  return DEVQ_OK;
}

int write_text(const std::string &path, const std::string &text) {
  std::string temp = path.substr(0, path.size() - 3) + "TMP";
  int fd = fs_posix_open(temp.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) return errno != 0 ? errno : FS_EIO;
  int n = fs_posix_write(fd, text.data(), int(text.size()));
  int result = n == int(text.size()) ? 0 : (errno != 0 ? errno : FS_EIO);
  if (fs_posix_close(fd) != 0 && result == 0) result = errno != 0 ? errno : FS_EIO;
  if (result != 0) {
    fs_posix_unlink(temp.c_str());
    return result;
  }
  // The new file is whole before the old one goes.
  fs_posix_unlink(path.c_str());
  if (fs_posix_rename(temp.c_str(), path.c_str()) != 0) return errno != 0 ? errno : FS_EIO;
  return 0;
}

}  // namespace

int initialise_quirks() {
  pthread_mutex_lock(&g_init_lock);
  int result = DEVQ_OK;
  if (!g_ready) {
    if (os_mutex_create(&g_quirk_db, "QUIRK_DB") != OS_OK) {
      logger_print(LOG_DEBUG, "DEV_QUIRK: initialise_quirks, mutex initialisation failed\n");
      result = DEVQ_EMUTEX;
    } else {
      g_table = static_cast<dev_quirk_entry *>(heap_malloc(DEVQ_GROW * sizeof(dev_quirk_entry)));
      if (g_table == nullptr) {
        logger_print(LOG_DEBUG, "DEV_QUIRK: initialise_quirks, memory allocation failed\n");
        os_mutex_delete(&g_quirk_db);
        result = DEVQ_ENOMEM;
      } else {
        g_capacity = DEVQ_GROW;
        g_count = 0;
        g_ready = true;
      }
    }
  }
  pthread_mutex_unlock(&g_init_lock);
  return result;
}

int dev_quirk_lookup(uint32_t device_type, const char *vendor, const char *product,
                     uint32_t *value) {
  if (vendor == nullptr || product == nullptr || value == nullptr) return DEVQ_EINVAL;
  int st = initialise_quirks();
  if (st != DEVQ_OK) return st;
  char v[DEVQ_VENDOR_MAX + 1], p[DEVQ_PRODUCT_MAX + 1];
  normalise(v, vendor, DEVQ_VENDOR_MAX);
  normalise(p, product, DEVQ_PRODUCT_MAX);
  db_hold hold;
  dev_quirk_entry *e = find(device_type, v, p);
  if (e == nullptr) return DEVQ_ENOENT;
  *value = e->value;
  return DEVQ_OK;
}

int dev_quirk_set(uint32_t device_type, const char *vendor, const char *product, uint32_t value) {
  if (vendor == nullptr || product == nullptr) return DEVQ_EINVAL;
  int st = initialise_quirks();
  if (st != DEVQ_OK) return st;
  char v[DEVQ_VENDOR_MAX + 1], p[DEVQ_PRODUCT_MAX + 1];
  normalise(v, vendor, DEVQ_VENDOR_MAX);
  normalise(p, product, DEVQ_PRODUCT_MAX);
  db_hold hold;
  if (dev_quirk_entry *e = find(device_type, v, p)) {
    e->value = value;
    return DEVQ_OK;
  }
  if (g_count == g_capacity) {
    if (g_capacity >= DEVQ_ENTRIES_MAX) return DEVQ_ENOMEM;
    void *grown = heap_realloc(g_table, size_t(g_capacity + DEVQ_GROW) * sizeof(dev_quirk_entry));
    if (grown == nullptr) return DEVQ_ENOMEM;
    g_table = static_cast<dev_quirk_entry *>(grown);
    g_capacity += DEVQ_GROW;
  }
  dev_quirk_entry &e = g_table[g_count++];
  e.device_type = device_type;
  memcpy(e.vendor, v, sizeof e.vendor);
  memcpy(e.product, p, sizeof e.product);
  e.value = value;
  return DEVQ_OK;
}

int dev_quirk_save(const char *drive) {
  if (drive == nullptr || drive[0] == 0) return DEVQ_EINVAL;
  int st = initialise_quirks();
  if (st != DEVQ_OK) return st;
  db_hold hold;
  if (g_count == 0) return DEVQ_OK;
  std::string path = drive_path(drive, DEVQ_FILE);
  std::string text = table_text();
  std::string on_file;
  // The same header and entries in the same order: nothing to write.
  if (read_file(path, on_file) == 0 && on_file == text) return DEVQ_OK;
  int result = write_text(path, text);
  if (result != 0)
    logger_print(LOG_DEBUG, "DEV_QUIRK: dev_quirk_save, failed to write %s (%d)\n", path.c_str(),
                 result);
  return result;
}

int device_quirks_load(const char *drive) {
  if (drive == nullptr || drive[0] == 0) return DEVQ_EINVAL;
  logger_print(LOG_DEBUG, "DEV_QUIRK: device_quirks_load %s\n", drive);
  int st = initialise_quirks();
  if (st != DEVQ_OK) return st;
  db_hold hold;
  std::string path = drive_path(drive, DEVQ_FILE);
  std::string text;
  st = read_file(path, text);
  if (st == FS_ENOENT) {
    logger_print(LOG_DEBUG, "DEV_QUIRK: device_quirks_load, no quirks file on %s\n", drive);
    return DEVQ_ENOENT;
  }
  if (st != 0) {
    logger_print(LOG_DEBUG, "DEV_QUIRK: device_quirks_load, invalid format for quirks file on %s\n",
                 drive);
    return st;
  }
  size_t end = text.find('\n');
  std::string header = text.substr(0, end);
  if (text.empty() || header.empty()) {
    logger_print(LOG_DEBUG, "DEV_QUIRK: device_quirks_load, empty quirks file on %s\n", drive);
    return DEVQ_EFORMAT;
  }
  int vendor_width = 0, product_width = 0;
  if (parse_header(header, &vendor_width, &product_width) != DEVQ_OK) {
    logger_print(LOG_DEBUG, "DEV_QUIRK: device_quirks_load, invalid format for quirks file on %s\n",
                 drive);
    return DEVQ_EFORMAT;
  }
  size_t at = end == std::string::npos ? text.size() : end + 1;
  while (at < text.size()) {
    size_t next = text.find('\n', at);
    std::string line = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next == std::string::npos ? text.size() : next + 1;
    dev_quirk_entry e;
    if (parse_entry(line, vendor_width, product_width, &e) != DEVQ_OK) continue;
    dev_quirk_set(e.device_type, e.vendor, e.product, e.value);
  }
  logger_print(LOG_DEBUG, "DEV_QUIRK: device_quirks_load, %s, quirks file loaded okay\n",
               path.c_str());
  logger_print(LOG_DEBUG, "DEV_QUIRK: %d entries in quirks database\n", g_count);
  return DEVQ_OK;
}

int dev_quirk_count() {
  if (initialise_quirks() != DEVQ_OK) return 0;
  db_hold hold;
  return g_count;
}

void dev_quirk_reset() {
  if (initialise_quirks() != DEVQ_OK) return;
  db_hold hold;
  g_count = 0;
}
