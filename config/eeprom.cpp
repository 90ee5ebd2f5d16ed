// Boot and calibration records in the two flash copies (see eeprom.h).
#include "config/eeprom.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "config/config_block.h"
#include "config/flash.h"
#include "config/redboot.h"
#include "config/secrets.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/byte_order.h"
#include "core/util/checksum.h"

int eeprom_current_copy = -1;
uint32_t eeprom_last_version = 0;

namespace {

const char *const PARTITION[2] = {"calibration", "calibration2"};

// g_mutex guards the buffers, the working image, the report and the copy
// and version words.
os_mutex g_mutex;
bool g_initialised = false;
bool g_command_added = false;
uint8_t g_buffer[2][EEPROM_IMAGE_SIZE];
uint8_t g_work[EEPROM_IMAGE_SIZE];
char g_report[EEPROM_REPORT_SIZE];
size_t g_report_len = 0;
uint8_t g_held_cal[EEPROM_CAL_SIZE];
uint8_t g_held_boot[EEPROM_BOOT_SIZE];
bool g_scrub_pending = false;  // a wiped password may still be in the other copy

int (*g_gpio_line_set)(int, int) = nullptr;
bool g_line30_enabled = false;
int g_line30_state = 0;
uint32_t g_timer_word = 0;
uint32_t g_timer_stored = 0;

struct mutex_hold {
  mutex_hold() { os_mutex_lock(&g_mutex); }
  ~mutex_hold() { os_mutex_unlock(&g_mutex); }
  mutex_hold(const mutex_hold &) = delete;
  mutex_hold &operator=(const mutex_hold &) = delete;
};

void put_text(uint8_t *record, int offset, const char *text) {
  memcpy(record + offset, text, strlen(text));
}

// A text field as a NUL-terminated string (fields need not hold a NUL).
std::string field_text(const uint8_t *record, int offset, int size) {
  const char *p = reinterpret_cast<const char *>(record + offset);
  return std::string(p, strnlen(p, size_t(size)));
}

void report_add(const char *text) {
  mutex_hold hold;
  size_t n = strlen(text);
  if (g_report_len + n >= sizeof g_report) n = sizeof g_report - 1 - g_report_len;
  memcpy(g_report + g_report_len, text, n);
  g_report_len += n;
  g_report[g_report_len] = 0;
}

void report_start() {
  g_report_len = 0;
  g_report[0] = 0;
  report_add("EEPROM: Initialisation report\r\n");
  report_add("EEPROM: EEPROM not supported\r\n");
  report_add("EEPROM: FLASH device used, 2 blocks\r\n");
}

void cmd_eereport(tn_session *) {
  FILE *out = OS_THREAD_STDOUT_GET();
  if (!out) return;
  std::string text;
  {
    mutex_hold hold;
    text = g_report;
  }
  fputs("\r\n", out);
  fputs(text.c_str(), out);
  fflush(out);
}

bool copy_valid(const uint8_t *image, int read) {
  return read == EEPROM_IMAGE_SIZE &&
         util_sum32(image, EEPROM_SUM_LENGTH) == le_get32(image + EEPROM_IMG_SUM) &&
         le_get32(image + EEPROM_IMG_VERSION) != 0;
}

bool cal_magic_ok(const uint8_t *record) { return memcmp(record, "ZTL", 3) == 0; }
bool boot_magic_ok(const uint8_t *record) { return memcmp(record + EEPROM_BOOT_MAGIC, "OK", 2) == 0; }

uint32_t work_version() { return le_get32(g_work + EEPROM_IMG_VERSION); }

void set_dirty(uint32_t v) {
  mutex_hold hold;
  le_put32(g_work + EEPROM_IMG_DIRTY, v);
}

// Moves a clear dial-in password out of a boot-data record into the
// secret store and wipes the field: 1 when the field was wiped, 0 when it
// was empty, -1 when the secret store refused it (the field stays).
int take_password(uint8_t *record) {
  uint8_t *field = record + EEPROM_BOOT_PASSWORD;
  bool any = false;
  for (int i = 0; i < EEPROM_BOOT_PASSWORD_LEN; i++) any |= field[i] != 0;
  if (!any) return 0;
  std::string text = field_text(record, EEPROM_BOOT_PASSWORD, EEPROM_BOOT_PASSWORD_LEN);
  if (!text.empty() && secrets_store(EEPROM_PASSWORD_SECRET, text.c_str()) != SECRETS_OK) {
    logger_print(LOG_DEBUG, "EEPROM: secret store unavailable, password left in record\n");
    return -1;
  }
  memset(field, 0, EEPROM_BOOT_PASSWORD_LEN);
  return 1;
}

// An image written while none was ever loaded holds only what was stored
// into it: give each record slot without its magic the record handed out
// (or the defaults), so the write cannot leave a zeroed record behind.
void fill_empty_image() {
  if (work_version() != 0) return;
  uint8_t *cal = g_work + EEPROM_IMG_CAL;
  uint8_t *boot = g_work + EEPROM_IMG_BOOT;
  if (!cal_magic_ok(cal)) {
    if (cal_magic_ok(g_held_cal))
      memcpy(cal, g_held_cal, EEPROM_CAL_SIZE);
    else
      eeprom_check_calibration(cal);
  }
  if (!boot_magic_ok(boot)) {
    if (boot_magic_ok(g_held_boot))
      memcpy(boot, g_held_boot, EEPROM_BOOT_SIZE);
    else
      platform_default_boot_data(boot);
  }
}

// A store into a working image that was never loaded would write an image
// holding only that record over the newest copy: load it first (a failed
// read leaves it empty, and the write then starts a new image).
void ensure_loaded() {
  if (work_version() == 0) eeprom_read_calibration();
}

void print_text_lines(const char *text) {
  const char *p = text;
  while (*p) {
    const char *end = strchr(p, '\n');
    size_t n = end ? size_t(end - p + 1) : strlen(p);
    logger_print(LOG_DEBUG, "%.*s", int(n), p);
    p += n;
  }
}

void print_ip(const char *format, const uint8_t *record, int offset) {
  const uint8_t *a = record + offset;
  logger_print(LOG_DEBUG, format, a[0], a[1], a[2], a[3]);
}

void print_mac(const char *format, const uint8_t *m) {
  logger_print(LOG_DEBUG, format, m[0], m[1], m[2], m[3], m[4], m[5]);
}

void print_redboot_ip(const char *format, const char *key) {
  uint8_t a[4] = {0, 0, 0, 0};
  redboot_config_read(key, a, BOOT_CFG_IP);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  logger_print(LOG_DEBUG, format, text);
}

}  // namespace

void eeprom_init() {
  if (g_initialised) return;
  g_initialised = true;
  os_mutex_create(&g_mutex, "eeprom");
  report_start();
  if (!g_command_added) {
    g_command_added = true;
    tn_cmd_add("EEREPORT", cmd_eereport, "shows EEPROM read information\r\n");
  }
}

int eeprom_read_calibration() {
  eeprom_init();
  mutex_hold hold;
  int n0 = flash_read_partition(PARTITION[0], g_buffer[0], EEPROM_IMAGE_SIZE);
  bool valid0 = copy_valid(g_buffer[0], n0);
  int n1 = flash_read_partition(PARTITION[1], g_buffer[1], EEPROM_IMAGE_SIZE);
  bool valid1 = copy_valid(g_buffer[1], n1);
  int copy = -1;
  if (valid1 && (!valid0 || le_get32(g_buffer[1]) >= le_get32(g_buffer[0])))
    copy = 1;
  else if (valid0)
    copy = 0;
  eeprom_current_copy = copy;
  if (copy < 0) {
    report_add("EEPROM: no valid calibration data read\n");
    return -1;
  }
  memcpy(g_work, g_buffer[copy], EEPROM_IMAGE_SIZE);
  eeprom_last_version = work_version();
  char line[80];
  snprintf(line, sizeof line, "EEPROM: current cal copy %d, version %d\r\n", copy,
           int(eeprom_last_version));
  report_add(line);
  return copy;
}

void eeprom_default_calibration(uint8_t *record) {
  if (!record) return;
  eeprom_init();
  bool have = work_version() != 0 || eeprom_read_calibration() >= 0;
  if (!have) {
    report_add("EEPROM: Setting default Calibration data\r\n");
    eeprom_check_calibration(record);
  } else {
    mutex_hold hold;
    memcpy(record, g_work + EEPROM_IMG_CAL, EEPROM_CAL_SIZE);
  }
  if (!cal_magic_ok(record)) {
    report_add("EEPROM: Building default Calibration data\r\n");
    eeprom_check_calibration(record);
    mutex_hold hold;
    memcpy(g_work + EEPROM_IMG_CAL, record, EEPROM_CAL_SIZE);
    le_put32(g_work + EEPROM_IMG_DIRTY, 1);
  }
  memcpy(g_held_cal, record, EEPROM_CAL_SIZE);
}

int eeprom_default_boot_data(uint8_t *record) {
  if (!record) return -1;
  eeprom_init();
  bool have = work_version() != 0 || eeprom_read_calibration() >= 0;
  int result = 0;
  if (!have) {
    report_add("EEPROM: Setting default Boot data\r\n");
    platform_default_boot_data(record);
    result = -1;
  } else {
    mutex_hold hold;
    memcpy(record, g_work + EEPROM_IMG_BOOT, EEPROM_BOOT_SIZE);
    if (!boot_magic_ok(record)) {
      report_add("EEPROM: Building default Boot data\r\n");
      platform_default_boot_data(record);
      memcpy(g_work + EEPROM_IMG_BOOT, record, EEPROM_BOOT_SIZE);
      le_put32(g_work + EEPROM_IMG_DIRTY, 1);
      result = -1;
    } else if (take_password(record) > 0) {
      report_add("EEPROM: dial-in password moved to the secret store\r\n");
      memcpy(g_work + EEPROM_IMG_BOOT, record, EEPROM_BOOT_SIZE);
      le_put32(g_work + EEPROM_IMG_DIRTY, 1);
      g_scrub_pending = true;
    }
  }
  memcpy(g_held_boot, record, EEPROM_BOOT_SIZE);
  return result;
}

void platform_default_boot_data(uint8_t *record) {
  if (!record) return;
  memset(record, 0, EEPROM_BOOT_SIZE);
  for (int i = 0; i < 3; i++) {
    uint8_t *port = record + EEPROM_BOOT_PORTS + i * EEPROM_BOOT_PORT_SIZE;
    le_put32(port + 0, 115200);
    le_put32(port + 4, 8);
    le_put32(port + 8, 1);
    memcpy(port + 12, "even", 4);
    memcpy(port + 20, "none", 4);
  }
  record[EEPROM_BOOT_VALUE361] = 10;
  put_text(record, EEPROM_BOOT_NVR_DRIVE, "nvd0");
  record[EEPROM_BOOT_SMALL9] = 1;
  for (int i = 1; i < 9; i++) record[EEPROM_BOOT_SMALL9 + i] = 5;
  record[EEPROM_BOOT_VALUE414] = 26;
  record[EEPROM_BOOT_VALUE414 + 1] = 0;
  put_text(record, EEPROM_BOOT_TEXT425, "XXX000");
  put_text(record, EEPROM_BOOT_APPLICATION, "X7QTN");
  put_text(record, EEPROM_BOOT_APP_DRIVE, "mdd0");
  put_text(record, EEPROM_BOOT_FTP_DRIVE, "mdd0");
  put_text(record, EEPROM_BOOT_WEB_DRIVE, "mdd0");
  put_text(record, EEPROM_BOOT_DATA_DRIVE, "mdd0");
  put_text(record, EEPROM_BOOT_TEMP_DRIVE, "rdd0");
  put_text(record, EEPROM_BOOT_PORT_TYPES, "DEBUG");
  for (int i = 1; i < 4; i++)
    put_text(record, EEPROM_BOOT_PORT_TYPES + i * EEPROM_BOOT_PORT_TYPE_SIZE, "GENERAL ");
  le_put32(record + EEPROM_BOOT_WORD532, 1);
  put_text(record, EEPROM_BOOT_MAGIC, "OK");
  put_text(record, EEPROM_BOOT_DBASE_DRIVE, "mdd0");
  put_text(record, EEPROM_BOOT_LOG_DRIVE, "mdd0");
}

void eeprom_check_calibration(uint8_t *record) {
  if (!record) return;
  eeprom_init();
  memset(record, 0, EEPROM_CAL_SIZE);
  report_add("EEPROM: >>>>>>>>>unknown calibration data - setting defaults<<<<<<<<<\n");
  put_text(record, EEPROM_CAL_MAGIC, "ZTL");
  put_text(record, EEPROM_CAL_SERIAL, "Not_Calibrated");
  record[EEPROM_CAL_CAMERAS] = 1;
  record[EEPROM_CAL_FLAG336] = 1;
  const uint8_t mac[6] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
  memcpy(record + EEPROM_CAL_MAC0, mac, 6);
  uint8_t esa[6];
  if (redboot_config_read("eth0_esa", esa, BOOT_CFG_ESA) == 0)
    memcpy(record + EEPROM_CAL_MAC0, esa, 6);
}

int eeprom_set_boot_data(const uint8_t *record) {
  if (!record) return -1;
  eeprom_init();
  ensure_loaded();
  uint8_t copy[EEPROM_BOOT_SIZE];
  memcpy(copy, record, sizeof copy);
  // A password given in the record goes to the secret store; a clear copy
  // is never written to flash.
  if (take_password(copy) < 0) return -1;
  uint8_t *slot = g_work + EEPROM_IMG_BOOT;
  if (memcmp(slot, copy, EEPROM_BOOT_SIZE) != 0) {
    memcpy(slot, copy, EEPROM_BOOT_SIZE);
    set_dirty(1);
  } else if (le_get32(g_work + EEPROM_IMG_DIRTY) == 0) {
    return 1;
  }
  memcpy(g_held_boot, copy, EEPROM_BOOT_SIZE);
  return eeprom_write_records();
}

int eeprom_set_calibration(const uint8_t *record) {
  if (!record) return -1;
  eeprom_init();
  ensure_loaded();
  uint8_t *slot = g_work + EEPROM_IMG_CAL;
  if (memcmp(slot, record, EEPROM_CAL_SIZE) != 0) {
    memcpy(slot, record, EEPROM_CAL_SIZE);
    set_dirty(1);
  } else if (le_get32(g_work + EEPROM_IMG_DIRTY) == 0) {
    return 1;
  }
  memcpy(g_held_cal, record, EEPROM_CAL_SIZE);
  return eeprom_write_records();
}

int eeprom_write_records() {
  eeprom_init();
  mutex_hold hold;
  fill_empty_image();
  int target = eeprom_current_copy != 0 ? 0 : 1;
  const char *name = PARTITION[target];
  uint8_t *buf = g_buffer[target];
  uint32_t version = eeprom_last_version + 1;
  memcpy(buf, g_work, EEPROM_IMAGE_SIZE);
  le_put32(buf + EEPROM_IMG_VERSION, version);
  le_put32(buf + EEPROM_IMG_DIRTY, 0);
  le_put32(buf + EEPROM_IMG_SUM, util_sum32(buf, EEPROM_SUM_LENGTH));
  if (flash_unlock_partition(name) < EEPROM_IMAGE_SIZE) {
    logger_print(LOG_DEBUG, "EEPROM: failed to unlock %s\n", name);
    return -1;
  }
  int rc = 0;
  if (flash_write_partition(name, buf, EEPROM_IMAGE_SIZE) == EEPROM_IMAGE_SIZE) {
    eeprom_last_version = version;
    le_put32(g_work + EEPROM_IMG_VERSION, version);
    le_put32(g_work + EEPROM_IMG_DIRTY, 0);
    eeprom_current_copy = target;
  } else {
    logger_print(LOG_DEBUG, "EEPROM: failed to update %s\n", name);
    rc = -1;
  }
  flash_lock_partition(name);
  return rc;
}

const uint8_t *eeprom_pending_flash_image() {
  eeprom_init();
  mutex_hold hold;
  return work_version() != 0 && le_get32(g_work + EEPROM_IMG_DIRTY) != 0 ? g_work : nullptr;
}

int eeprom_write_pending() {
  if (!eeprom_pending_flash_image()) return 0;
  if (eeprom_write_records() != 0) return -1;
  if (g_scrub_pending) {
    // The copy just read still holds the clear password: write the clean
    // image over it too.
    if (eeprom_write_records() != 0) return -1;
    g_scrub_pending = false;
  }
  return 0;
}

int eeprom_set_decoder_entry(int channel, int table, uint32_t entry[3]) {
  if (!entry || channel < 0 || channel >= EEPROM_CHANNELS) return -1;
  eeprom_init();
  ensure_loaded();
  bool commit = (entry[0] & 0xFF) == 1;
  if (commit) entry[0] &= ~0xFFu;
  int offset = (table ? EEPROM_IMG_TABLE1 : EEPROM_IMG_TABLE0) + EEPROM_ENTRY_OFFSET +
               EEPROM_ROW_SIZE * channel;
  {
    mutex_hold hold;
    for (int i = 0; i < 3; i++) le_put32(g_work + offset + 4 * i, entry[i]);
  }
  return commit ? eeprom_write_records() : -1;
}

int eeprom_get_decoder_entry(int channel, int table, uint32_t entry[3]) {
  if (!entry || channel < 0 || channel >= EEPROM_CHANNELS) return -1;
  eeprom_init();
  int result = 0;
  if ((entry[0] & 0xFF) == 1) {
    entry[0] &= ~0xFFu;
    result = eeprom_read_calibration();
    if (result < 0) {
      report_add("EEPROM: Setting default Calibration data\r\n");
      entry[0] = entry[1] = entry[2] = 0;
      return result;
    }
  }
  int offset = (table ? EEPROM_IMG_TABLE1 : EEPROM_IMG_TABLE0) + EEPROM_ENTRY_OFFSET +
               EEPROM_ROW_SIZE * channel;
  mutex_hold hold;
  for (int i = 0; i < 3; i++) entry[i] = le_get32(g_work + offset + 4 * i);
  return result;
}

void eeprom_print_report() {
  eeprom_init();
  std::string text;
  {
    mutex_hold hold;
    text = g_report;
  }
  print_text_lines(text.c_str());
  const uint8_t *cal = g_held_cal;
  const uint8_t *boot = g_held_boot;
  bool two_ports = g_config.cfg_eth_ports > 1;
  logger_print(LOG_DEBUG, "EEPROM: Production/Calibration data\n");
  logger_print(LOG_DEBUG, "EEPROM: ===========================\n");
  logger_print(LOG_DEBUG, "EEPROM:\tmachine serial %s\n",
               field_text(cal, EEPROM_CAL_SERIAL, 20).c_str());
  logger_print(LOG_DEBUG, "EEPROM:\tpcb serial %s\n",
               field_text(cal, EEPROM_CAL_PCB_SERIAL, 21).c_str());
  logger_print(LOG_DEBUG, "EEPROM: cameras %d\n", cal[EEPROM_CAL_CAMERAS]);
  logger_print(LOG_DEBUG, "EEPROM: video standard %d\n", cal[EEPROM_CAL_VIDEO_STD]);
  print_mac("EEPROM: eth0 mac address %02X %02X %02X %02X %02X %02X\n", cal + EEPROM_CAL_MAC0);
  if (two_ports)
    print_mac("EEPROM: eth1 mac address %02X %02X %02X %02X %02X %02X\n", cal + EEPROM_CAL_MAC1);
  logger_print(LOG_DEBUG, "EEPROM: Configuration data\n");
  logger_print(LOG_DEBUG, "EEPROM: ==================\n");
  logger_print(LOG_DEBUG, "EEPROM: site name %s\n",
               field_text(boot, EEPROM_BOOT_SITE_NAME, EEPROM_BOOT_SITE_LEN).c_str());
  print_ip("EEPROM: eth0 ip %u.%u.%u.%u\n", boot, EEPROM_BOOT_ETHER_IP);
  print_ip("EEPROM: eth0 subnet %u.%u.%u.%u\n", boot, EEPROM_BOOT_SUBNET0);
  print_ip("EEPROM: eth0 gateway %u.%u.%u.%u\n", boot, EEPROM_BOOT_GATEWAY0);
  if (two_ports) {
    print_ip("EEPROM: eth1 ip %u.%u.%u.%u\n", boot, EEPROM_BOOT_ETH1_IP);
    print_ip("EEPROM: eth1 subnet %u.%u.%u.%u\n", boot, EEPROM_BOOT_SUBNET1);
    print_ip("EEPROM: eth1 gateway %u.%u.%u.%u\n", boot, EEPROM_BOOT_GATEWAY1);
  }
  print_ip("EEPROM: base_ip %u.%u.%u.%u\n", boot, EEPROM_BOOT_PPP_IP);
  logger_print(LOG_DEBUG, "EEPROM: application %s.OUT\n",
               field_text(boot, EEPROM_BOOT_APPLICATION, 9).c_str());
  print_redboot_ip("EEPROM: Redboot IP address %s\n", "bootp_my_ip");
  print_redboot_ip("EEPROM: Redboot IP subnet %s\n", "bootp_my_ip_mask");
  print_redboot_ip("EEPROM: Redboot gateway %s\n", "bootp_my_gateway_ip");
  int32_t bootp = 0;
  redboot_config_read("bootp", &bootp, BOOT_CFG_BOOL);
  logger_print(LOG_DEBUG, "EEPROM: Redboot bootp %s\n", bootp ? "TRUE" : "FALSE");
}

const uint8_t *eeprom_held_calibration() { return g_held_cal; }
const uint8_t *eeprom_held_boot_data() { return g_held_boot; }

int eeprom_password_get(char *out, int size) {
  if (!out || size <= 0) return -1;
  int n = secrets_fetch(EEPROM_PASSWORD_SECRET, out, size);
  if (n >= 0) return n;
  if (n != SECRETS_ERR_NONE) {
    out[0] = 0;
    return -1;
  }
  int len = int(strlen(EEPROM_PASSWORD_DEFAULT));
  if (len >= size) return -1;
  memcpy(out, EEPROM_PASSWORD_DEFAULT, size_t(len) + 1);
  return len;
}

int eeprom_password_set(const char *text) {
  if (!text || strlen(text) >= size_t(EEPROM_BOOT_PASSWORD_LEN)) return -1;
  return secrets_store(EEPROM_PASSWORD_SECRET, text) == SECRETS_OK ? 0 : -1;
}

void eeprom_line30_enable(int (*gpio_line_set)(int line, int state)) {
  g_gpio_line_set = gpio_line_set;
  g_line30_enabled = true;
}

int eeprom_toggle_line30() {
  if (!g_line30_enabled) return -1;
  g_line30_state = !g_line30_state;
  return g_gpio_line_set ? g_gpio_line_set(30, g_line30_state) : 0;
}

void eeprom_timer_short() {
  os_irq_guard masked;
  g_timer_word = 15000;
}

void eeprom_timer_long() {
  os_irq_guard masked;
  g_timer_word = 900000;
}

void eeprom_timer_store_word(uint32_t word) {
  os_irq_guard masked;
  g_timer_stored = word;
}

uint32_t eeprom_timer_word() { return g_timer_word; }
uint32_t eeprom_timer_stored_word() { return g_timer_stored; }

void eeprom_reset() {
  eeprom_init();
  mutex_hold hold;
  memset(g_work, 0, sizeof g_work);
  memset(g_buffer, 0, sizeof g_buffer);
  memset(g_held_cal, 0, sizeof g_held_cal);
  memset(g_held_boot, 0, sizeof g_held_boot);
  eeprom_current_copy = -1;
  eeprom_last_version = 0;
  g_scrub_pending = false;
  report_start();
}
