// The APP_LOAD upload: bytes typed into the session after the command go
// to the armed file until 3 s pass without a byte. The sender appends an
// end byte, which is taken off the data and the checksum.
#include <cstring>

#include "console/tn_builtin.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"

namespace {

constexpr int BLOCK = 100;
constexpr uint32_t QUIET_MS = 3000;
constexpr uint32_t PROGRESS_MS = 1000;

struct upload_state {
  int armed;
  const tn_session *owner;  // the session whose bytes go to the file
  int fd;  // -1 until the first byte
  char path[FS_PATH_BUF];
  uint8_t block[BLOCK];
  int used;
  int count;
  uint32_t checksum;
  uint32_t first_ms;
  uint32_t last_ms;
  uint32_t progress_ms;
  int last_byte;
};

upload_state g_up{0, nullptr, -1, {}, {}, 0, 0, 0, 0, 0, 0, 0};
uint32_t g_quiet_ms = QUIET_MS;

void print(FILE *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print(FILE *out, const char *format, ...) {
  if (!out) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fflush(out);
}

void drop(const char *why) {
  if (g_up.fd >= 0) fs_posix_close(g_up.fd);
  if (why) logger_print(LOG_DEBUG, "TN_CMD: upload of %s dropped: %s\n", g_up.path, why);
  g_up.fd = -1;
  g_up.armed = 0;
  g_up.owner = nullptr;
  g_up.used = 0;
}

}  // namespace

int tn_upload_arm(const char *path, const tn_session *owner) {
  os_irq_guard masked;
  if (g_up.armed) return -1;
  g_up = upload_state{};
  g_up.owner = owner;
  g_up.fd = -1;
  snprintf(g_up.path, sizeof g_up.path, "%s", path);
  g_up.armed = 1;
  return 0;
}

int tn_upload_active(const tn_session *owner) { return g_up.armed && g_up.owner == owner; }

int tn_upload_received(const tn_session *owner) {
  return tn_upload_active(owner) ? g_up.count : 0;
}

void tn_upload_set_quiet_ms(uint32_t ms) { g_quiet_ms = ms ? ms : QUIET_MS; }

void tn_upload_reset(const tn_session *owner) {
  if (tn_upload_active(owner)) drop("session ended");
}

void tn_upload_byte(int byte, FILE *out) {
  if (!g_up.armed) return;
  uint32_t now = timerfn_get_ms();
  if (g_up.fd < 0) {
    print(out, "Opening file %s\r\n", g_up.path);
    g_up.fd = fs_posix_open(g_up.path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0644);
    if (g_up.fd < 0) {
      print(out, "Error opening file!\r\n");
      drop("open failed");
      return;
    }
    g_up.first_ms = now;
    g_up.progress_ms = now;
  }
  // A full block is written only when another byte follows it, so the
  // end byte is always still in memory when the upload ends.
  if (g_up.used == BLOCK) {
    int n = fs_posix_write(g_up.fd, g_up.block, BLOCK);
    if (n != BLOCK) {
      print(out, "Error writing to file (%d != %d)\r\n", n, BLOCK);
      drop("write failed");
      return;
    }
    g_up.used = 0;
  }
  g_up.block[g_up.used++] = static_cast<uint8_t>(byte);
  g_up.count++;
  g_up.checksum += static_cast<uint8_t>(byte);
  g_up.last_byte = byte & 0xFF;
  g_up.last_ms = now;
  if (now - g_up.progress_ms > PROGRESS_MS) {
    print(out, "%d bytes rxd\r", g_up.count);
    g_up.progress_ms = now;
  }
}

void tn_upload_poll(FILE *out) {
  if (!g_up.armed || g_up.fd < 0 || g_up.count == 0) return;
  uint32_t now = timerfn_get_ms();
  if (now - g_up.last_ms <= g_quiet_ms) return;
  uint32_t secs = (g_up.last_ms - g_up.first_ms) / 1000;
  print(out, "%d bytes rxd\r\n", g_up.count);
  print(out, "app_loader upload complete, got %d chars in %d mins %d secs\r\n", g_up.count,
        int(secs / 60), int(secs % 60));
  int c = g_up.last_byte;
  print(out, "last char was %c (%02X) (%d %d)\r\n", c >= 32 && c < 127 ? c : '.', c, g_up.count,
        g_up.used);
  g_up.used--;
  g_up.count--;
  g_up.checksum -= static_cast<uint32_t>(c);
  if (g_up.used == 0) {
    print(out, "Last buff written was final data received!\r\n");
  } else if (fs_posix_write(g_up.fd, g_up.block, g_up.used) != g_up.used) {
    print(out, "Error writing to file\r\n");
  }
  if (fs_posix_close(g_up.fd) != 0) print(out, "Error closing file\r\n");
  g_up.fd = -1;
  print(out, "saving file %s, checksum %X\r\n", g_up.path, g_up.checksum & 0xFFFF);
  g_up.armed = 0;
  g_up.owner = nullptr;
  g_up.used = 0;
}
