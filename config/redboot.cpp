// Boot loader version, image programming and settings.
#include "config/redboot.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "config/config_block.h"
#include "config/flash.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_posix.h"
#include "platform/flash_dev.h"
#include "platform/flash_nor.h"

char boot_sw_version[REDBOOT_VERSION_MAX + 1];
int redboot_version_major = 0;
int redboot_version_minor = 0;
uint32_t redboot_capabilities = 0;

namespace {

const char DEFAULT_PREFIX[] = "bin/redboot_";
std::string g_prefix = DEFAULT_PREFIX;
int g_pause_ticks = 50;

const char *const WARNING[3] = {
    "This will overwrite the Redboot image in flash. DO NOT remove",
    "the power or reset the system during this process. If this process",
    "is interrupted the system will have to be returned for upgrade",
};

void *as_ptr(uint32_t address) { return reinterpret_cast<void *>(uintptr_t(address)); }

void reply(int socket, const char *text) {
  if (socket >= 0) send(socket, text, strlen(text), MSG_NOSIGNAL);
}

void console_print(const char *text) {
  FILE *out = OS_THREAD_STDOUT_GET();
  if (out) {
    fputs(text, out);
    fflush(out);
  }
}

int config_op(int op, const char *key, void *value, int type) {
  if (redboot_capabilities & REDBOOT_CAP_NO_CONFIG) return -1;
  if (boot_monitor_ensure() != 0) return -1;
  boot_config_rec rec{key, value, type, 0};
  flash_wdog_disable(__FILE__, __LINE__);
  os_scheduler_lock();
  int rc;
  {
    os_irq_guard masked;
    rc = boot_monitor_config_op(op, &rec);
  }
  os_scheduler_unlock();
  flash_wdog_enable(__FILE__, __LINE__);
  return rc == 0 ? 0 : -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a whole file through the system's file calls; 0, -1 when it cannot
// be opened, -2 when it is too large or reads short.
int read_file(const std::string &path, std::vector<uint8_t> *out, int limit) {
  fs_stat_rec st;
  if (fs_posix_stat(path.c_str(), &st) != 0) return -1;
  if (st.size < 0 || st.size > limit) return -2;
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  if (fd < 0) return -1;
  out->resize(size_t(st.size));
  int got = 0;
  while (got < int(st.size)) {
    int n = fs_posix_read(fd, out->data() + got, int(st.size) - got);
    if (n <= 0) break;
    got += n;
  }
  fs_posix_close(fd);
  return got == int(st.size) ? 0 : -2;
}

// True when data matches the digest file beside the image.
bool digest_matches(const std::string &image_path, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> text;
  std::string digest_path = image_path + ".sha256";
  if (read_file(digest_path, &text, 4096) != 0) {
    logger_print(LOG_DEBUG, "REDBOOT: no digest file %s, image refused\n", digest_path.c_str());
    return false;
  }
  uint8_t want[32];
  for (int i = 0; i < 32; i++) {
    int hi = 2 * i < int(text.size()) ? hex_value(char(text[2 * i])) : -1;
    int lo = 2 * i + 1 < int(text.size()) ? hex_value(char(text[2 * i + 1])) : -1;
    if (hi < 0 || lo < 0) {
      logger_print(LOG_DEBUG, "REDBOOT: digest file %s is not a SHA-256 digest\n",
                   digest_path.c_str());
      return false;
    }
    want[i] = uint8_t(hi << 4 | lo);
  }
  if (text.size() > 64 && text[64] != ' ' && text[64] != '\t' && text[64] != '\n' &&
      text[64] != '\r') {
    logger_print(LOG_DEBUG, "REDBOOT: digest file %s is not a SHA-256 digest\n",
                 digest_path.c_str());
    return false;
  }
  uint8_t have[32];
  unsigned int have_len = 0;
  if (EVP_Digest(data.data(), data.size(), have, &have_len, EVP_sha256(), nullptr) != 1 ||
      have_len != 32 || memcmp(have, want, 32) != 0) {
    logger_print(LOG_DEBUG, "REDBOOT: image %s does not match its digest, refused\n",
                 image_path.c_str());
    return false;
  }
  return true;
}

// Reads and checks the image at path; 0, or -1 after the log lines (and
// the socket reply when there is a socket).
int load_image(const std::string &path, std::vector<uint8_t> *image, int socket) {
  fs_stat_rec st;
  if (fs_posix_stat(path.c_str(), &st) != 0) {
    int e = errno;
    logger_print(LOG_DEBUG, "REDBOOT: stat of %s returned %s (%d)\n", path.c_str(),
                 fileio_strerror(e), e);
    char line[320];
    snprintf(line, sizeof line, "Failed to open Redboot image (%s)\n", path.c_str());
    reply(socket, line);
    return -1;
  }
  if (st.size <= 0 || st.size > REDBOOT_IMAGE_MAX) {
    logger_print(LOG_DEBUG, "REDBOOT: failed to allocate space for Redboot image (%d)\n",
                 int(st.size > REDBOOT_IMAGE_MAX ? REDBOOT_IMAGE_MAX + 1 : st.size));
    return -1;
  }
  if (read_file(path, image, REDBOOT_IMAGE_MAX) != 0) {
    logger_print(LOG_DEBUG, "REDBOOT: failed to read correct byte count\n");
    return -1;
  }
  logger_print(LOG_DEBUG, "REDBOOT: read Redboot image into RAM (%d bytes)\n", int(image->size()));
  if (!digest_matches(path, *image)) {
    char line[320];
    snprintf(line, sizeof line, "Redboot image failed its digest check (%s)\n", path.c_str());
    reply(socket, line);
    return -1;
  }
  return 0;
}

std::string image_name(const std::string &dir) {
  char tail[16];
  snprintf(tail, sizeof tail, "%.3s.bin", g_config.platform);
  return dir + g_prefix + tail;
}

// First character of the answer typed on the console, or 0.
int read_answer() {
  FILE *in = OS_THREAD_STDIN_GET();
  if (!in) return 0;
  for (int c; (c = fgetc(in)) != EOF;)
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') {
      for (int d = c; d != '\n' && d != '\r' && d != EOF;) d = fgetc(in);
      return c;
    }
  return 0;
}

}  // namespace

void redboot_parse_version() {
  const char *banner = boot_monitor_ensure() == 0 ? boot_monitor_version_banner() : nullptr;
  redboot_version_major = 0;
  redboot_version_minor = 0;
  redboot_capabilities = 0;
  if (!banner) {
    snprintf(boot_sw_version, sizeof boot_sw_version, "Boot version unknown\n");
    return;
  }
  const char *cap = strstr(banner, "Capabilities: ");
  unsigned int word = 0;
  if (cap && sscanf(cap, "Capabilities: 0x%X", &word) == 1) {
    redboot_capabilities = word;
    logger_print(LOG_DEBUG, "REDBOOT: Capabilities string found: 0x%X\n", word);
  }
  const char *line = strchr(banner, '\n');
  line = line ? line + 1 : banner + strlen(banner);
  size_t len = strcspn(line, "\n");
  if (len > size_t(REDBOOT_VERSION_MAX)) len = REDBOOT_VERSION_MAX;
  memcpy(boot_sw_version, line, len);
  boot_sw_version[len] = 0;
  if (len > 0 && uint8_t(boot_sw_version[len - 1]) == 0xC0) boot_sw_version[len - 1] = 0;
  const char *from = strstr(banner, "version ");
  const char *to = from ? strstr(from, " ecos ancest") : nullptr;
  int major, minor;
  std::string between = from && to ? std::string(from + 8, size_t(to - from - 8)) : "";
  if (to && sscanf(between.c_str(), "%d.%d", &major, &minor) == 2) {
    redboot_version_major = major;
    redboot_version_minor = minor;
    logger_print(LOG_DEBUG, "REDBOOT: Version number %d.%d\n", major, minor);
  } else {
    logger_print(LOG_DEBUG, "REDBOOT: Error parsing RedBoot version number\n");
  }
  logger_print(LOG_DEBUG, "REDBOOT: config.boot_version %s\n", boot_sw_version);
}

int redboot_config_read(const char *key, void *value, int type) {
  return config_op(BOOT_CFG_OP_READ, key, value, type);
}

int redboot_config_write(const char *key, const void *value, int type) {
  return config_op(BOOT_CFG_OP_WRITE, key, const_cast<void *>(value), type);
}

int redboot_write_partition(const uint8_t *image, int size) {
  if (!image || size <= 0) return -1;
  const char *device = "/dev/flash2";
  const char *part = "RedBoot";
  flash_wdog_disable(__FILE__, __LINE__);
  int h = flash_dev_open(device);
  if (h < 0) {
    logger_print(LOG_DEBUG, "REDBOOT: failed to open %s for writing\n", device);
    char line[64];
    snprintf(line, sizeof line, "Failed to open %s for writing\r\n", device);
    console_print(line);
    flash_wdog_enable(__FILE__, __LINE__);
    return -1;
  }
  uint32_t len = uint32_t(strlen(part)), four = 4, base = 0, psize = 0;
  int rc = flash_dev_set_config(h, FLASH_DEV_SET_FIS_NAME, part, &len);
  if (rc == 0) rc = flash_dev_get_config(h, FLASH_DEV_GET_SIZE, &psize, &four);
  if (rc == 0) rc = flash_dev_get_config(h, FLASH_DEV_GET_BASE, &base, &four);
  flash_dev_close(h);
  if (rc != 0) {
    logger_print(LOG_DEBUG, "FLASH: FIS partition \"%s\" not found on device \"%s\"\n", part,
                 device);
    flash_wdog_enable(__FILE__, __LINE__);
    return -1;
  }
  logger_print(LOG_DEBUG, "REDBOOT: Partition %s, start 0x%p, size 0x%x\n", part, as_ptr(base),
               psize);
  if (uint32_t(size) > psize) {
    logger_print(LOG_DEBUG, "REDBOOT: New image size (%d) exceeds partition size (%d)\n", size,
                 int(psize));
    flash_wdog_enable(__FILE__, __LINE__);
    return -1;
  }
  int result = size;
  {
    os_irq_guard masked;
    rc = flash_nor_unlock(base, psize);
    if (rc != FLASH_NOR_OK) {
      logger_print(LOG_DEBUG, "REDBOOT: Unlock error %d\n", rc);
      result = -rc;
    } else {
      logger_print(LOG_DEBUG, "REDBOOT: Erase Partition %s\n", part);
      rc = flash_nor_erase(base, psize);
      if (rc != FLASH_NOR_OK) {
        if (rc == FLASH_NOR_ERR_LOCKED)
          logger_print(LOG_DEBUG, "REDBOOT: flash %s is locked\n", part);
        else
          logger_print(LOG_DEBUG, "REDBOOT: failed to erase partition status %d\n", rc);
        result = -rc;
      } else {
        rc = flash_nor_program(base, image, uint32_t(size));
        if (rc == FLASH_NOR_OK) {
          // Read back what was programmed: a unit left with a damaged boot
          // loader does not start again.
          std::vector<uint8_t> back(size_t(size), 0);
          if (flash_nor_read(base, back.data(), uint32_t(size)) != FLASH_NOR_OK ||
              memcmp(back.data(), image, size_t(size)) != 0) {
            logger_print(LOG_DEBUG, "REDBOOT: read-back of %s does not match the image\n", part);
            rc = FLASH_NOR_ERR_IO;
          }
        }
        if (rc != FLASH_NOR_OK) {
          logger_print(LOG_DEBUG, " REDBOOT: failed to program flash, error 0x%p\n",
                       as_ptr(uint32_t(rc)));
          result = -rc;
        } else {
          logger_print(LOG_DEBUG, "REDBOOT: finished\n");
        }
      }
      flash_nor_lock(base, psize);
    }
  }
  flash_wdog_enable(__FILE__, __LINE__);
  return result;
}

void redboot_set_image_prefix(const char *prefix) { g_prefix = prefix ? prefix : DEFAULT_PREFIX; }

void redboot_set_pause_ticks(int ticks) { g_pause_ticks = ticks < 0 ? 0 : ticks; }

int redboot_program_image(int socket, const char *drive) {
  if (!drive) return -1;
  std::string path = image_name("/" + std::string(drive) + "/");
  std::vector<uint8_t> image;
  if (load_image(path, &image, socket) != 0) return -1;
  if (socket >= 0) {
    for (const char *w : WARNING) {
      reply(socket, (std::string(w) + "\n").c_str());
      if (g_pause_ticks) OS_SLEEP(g_pause_ticks);
    }
    reply(socket, "Erasing & reprogramming RedBoot image...... \n");
    if (g_pause_ticks) OS_SLEEP(g_pause_ticks);
  }
  int rc = redboot_write_partition(image.data(), int(image.size()));
  reply(socket, rc > 0 ? ".....Finished\n" : ".....Failed to update RedBoot image...\n");
  return rc > 0 ? 0 : -1;
}

void redboot_register_commands(uint32_t startup_mode) {
  if (startup_mode == 0) return;
  tn_cmd_add("FLASHLOAD", redboot_cmd_flashload,
             " <drive> updates FLASH from <drive>/bin/redboot_xxx.bin\r\n");
}

void redboot_cmd_flashload(tn_session *session) {
  char drive[96] = {0};
  if (session) sscanf(session->line, "%*s %95s", drive);
  std::string path;
  if (drive[0]) {
    path = drive;
    if (path.back() != '/') path += "/";
    path = image_name(path);
  } else {
    path = image_name("/nvd0/");
  }
  std::vector<uint8_t> image;
  if (load_image(path, &image, -1) != 0) {
    char line[320];
    snprintf(line, sizeof line, "Failed to open Redboot image (%s)\r\n", path.c_str());
    console_print(line);
    return;
  }
  char line[96];
  snprintf(line, sizeof line, "Read Redboot image into RAM (%d bytes)\r\n\n", int(image.size()));
  console_print(line);
  for (const char *w : WARNING) console_print((std::string(w) + "\r\n").c_str());
  console_print("Starting programming. Continue?");
  int c = read_answer();
  if (c != 'y' && c != 'Y') return;
  console_print("Abort (A) or Continue(C)?");
  c = read_answer();
  if (c != 'C' && c != 'c') return;
  console_print("Erasing & reprogramming RedBoot image...... \r\n");
  int rc = redboot_write_partition(image.data(), int(image.size()));
  console_print(rc > 0 ? ".....Finished\r\n" : ".....Failed to update RedBoot image...\r\n");
}

int redboot_set_bootp(int on) {
  if (redboot_capabilities & REDBOOT_CAP_NO_CONFIG) return 0;
  int32_t current = 0, want = on ? 1 : 0;
  if (redboot_config_read("bootp", &current, BOOT_CFG_BOOL) != 0) return -1;
  if ((current != 0) == (want != 0)) return 0;
  logger_print(LOG_DEBUG, "REDBOOT: setting bootP %s\n", want ? "ON" : "OFF");
  return redboot_config_write("bootp", &want, BOOT_CFG_BOOL);
}

int redboot_update_setting(const char *key, const uint8_t address[4]) {
  if (redboot_capabilities & REDBOOT_CAP_NO_CONFIG) return 0;
  if (!key || !address) return -1;
  uint8_t current[4] = {0};
  if (redboot_config_read(key, current, BOOT_CFG_IP) != 0) return -1;
  if (memcmp(current, address, 4) == 0) return 0;
  logger_print(LOG_DEBUG, "REDBOOT: updating RedBoot settings from %u.%u.%u.%u to %u.%u.%u.%u\n",
               current[0], current[1], current[2], current[3], address[0], address[1], address[2],
               address[3]);
  return redboot_config_write(key, address, BOOT_CFG_IP);
}

int redboot_set_debug_port(int port, int baud_rate) {
  if (redboot_capabilities & REDBOOT_CAP_NO_CONFIG) return 0;
  if (port < 0 || port > 1) {
    logger_print(LOG_DEBUG, "REDBOOT: Redboot port COM%d invalid\n", port + 1);
    return -1;
  }
  int32_t current_port = 0, current_baud = 0, want_port = port, want_baud = baud_rate;
  if (redboot_config_read("app_debug_port", &current_port, BOOT_CFG_INT) != 0 ||
      redboot_config_read("console_baud_rate", &current_baud, BOOT_CFG_INT) != 0)
    return -1;
  int rc = 0;
  if (current_port != want_port) {
    logger_print(LOG_DEBUG, "REDBOOT: setting debug port COM%d\n", port + 1);
    if (redboot_config_write("app_debug_port", &want_port, BOOT_CFG_INT) != 0) rc = -1;
  }
  if (current_baud != want_baud) {
    logger_print(LOG_DEBUG, "REDBOOT: setting debug port COM%d baudrate %d\n", port + 1,
                 baud_rate);
    if (redboot_config_write("console_baud_rate", &want_baud, BOOT_CFG_INT) != 0) rc = -1;
  }
  return rc;
}
