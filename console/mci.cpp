// MCI messages: process_mci_msg, the look-up of command and item tables,
// the reply helpers, the callers' privileges and the top-level command
// table with the commands that change the boot-data and calibration edit
// copies or act on the unit.
//
// A message is "M\<COMMAND>\<arg>\..." (fields separated by backslashes,
// field 0 the address field). A top-level command that no table row knows
// answers with the main help page; ENQUIRE and SET have item tables of
// their own (console/mci_enquire.cpp, console/mci_set.cpp).
//
// Only ENQUIRE, HELP, STATUS and TIME are open to every caller; every other
// command changes the unit and needs a privileged caller (see
// mci_source_privileged), whatever channel the message came on.
#include "console/mci.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "console/mci_field.h"
#include "console/keypad_input.h"
#include "console/mci_private.h"
#include "console/tn_builtin.h"
#include "console/tn_cmd.h"
#include "core/board_platform.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/shutdown.h"
#include "core/tool/time_helpers.h"
#include "core/util/byte_order.h"
#include "drivers/rtc_drv.h"
#include "config/safe_defaults.h"

// ---- replies -----------------------------------------------------------------------

void mci_reply(const char *format, ...) {
  FILE *out = OS_THREAD_STDOUT_GET();
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  fputs("\033P\\", out);
  vfprintf(out, format, args);
  fputs("\r\n", out);
  va_end(args);
}

void mci_print(const char *format, ...) {
  FILE *out = OS_THREAD_STDOUT_GET();
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
}

// ---- shared helpers ------------------------------------------------------------------

namespace mci {

int arg(const char *message, int n, char *buf, int size) {
  if (mci_get_field(message, n + 1, buf, size) != MCI_FIELD_OK) {
    mci_reply("NOK\\MISSING ARGUMENT\\%d", n);
    return 1;
  }
  return 0;
}

bool number(const char *text, long *out, int base) {
  if (text == nullptr || text[0] == 0) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, base);
  if (errno != 0 || end == text || *end != 0) return false;
  *out = v;
  return true;
}

void upper(char *text) {
  for (; *text; text++)
    if (*text >= 'a' && *text <= 'z') *text = char(*text - 'a' + 'A');
}

int ether_ports() {
  int n = g_config.cfg_eth_ports;
  return n >= 1 && n <= 2 ? n : 1;
}

int ether_port(const char *text, int *port) {
  const char *digits = strncasecmp(text, "ETH", 3) == 0 ? text + 3 : text;
  long v = 0;
  if (!number(digits, &v)) return -1;
  if (v < 0 || v >= ether_ports()) return -2;
  *port = int(v);
  return 0;
}

int ppp_block(int port) { return EEPROM_BOOT_MODEMS + (port - 1) * EEPROM_BOOT_MODEM_SIZE; }

namespace {
struct drive_role {
  const char *prefix;
  int offset;
};
const drive_role DRIVE_ROLES[] = {
    {"APP", EEPROM_BOOT_APP_DRIVE},   {"DAT", EEPROM_BOOT_DATA_DRIVE},
    {"FTP", EEPROM_BOOT_FTP_DRIVE},   {"NVR", EEPROM_BOOT_NVR_DRIVE},
    {"PCA", EEPROM_BOOT_PC_APP_DRIVE}, {"LOG", EEPROM_BOOT_LOG_DRIVE},
    {"DBA", EEPROM_BOOT_DBASE_DRIVE}, {"TEM", EEPROM_BOOT_TEMP_DRIVE},
    {"WEB", EEPROM_BOOT_WEB_DRIVE},
};
const char *const SERIAL_ROLE_NAMES[SERIAL_ROLES] = {
    "Disabled", "Debug",  "PPP",           "Telemetry",        "Dozezava Dozududadove",
    "General Purpose", "REV100", "ZAD200", "Text In Image", "",
    "LED Box",  "Retail Solutions", "Radar", "Microbus ANPR", "Telematics",
};
}  // namespace

int drive_role_offset(const char *word) {
  for (const drive_role &r : DRIVE_ROLES)
    if (strncmp(word, r.prefix, 3) == 0) return r.offset;
  return -1;
}

const char *serial_role_name(int code) {
  return code >= 0 && code < SERIAL_ROLES ? SERIAL_ROLE_NAMES[code] : "";
}

const char *product() { return g_config.product[0] ? g_config.product : "Unit"; }

}  // namespace mci

using namespace mci;

// ---- privilege -------------------------------------------------------------------------

int mci_source_privileged(int source) {
  int channel = source & MCI_SOURCE_CHANNEL_MASK;
  if (source & MCI_SOURCE_ADMIN) return 1;
  if (channel == MCI_SOURCE_INTERNAL || channel == MCI_SOURCE_CONSOLE) return 1;
  // An MCI serial port is the engineer at the unit only in engineering mode.
  return channel == MCI_SOURCE_SERIAL && tn_engineering_mode() ? 1 : 0;
}


// ---- dispatch ----------------------------------------------------------------------------

int mci_dispatch(const mci_entry *table, const char *word, const char *message, char *reason) {
  char key[MCI_FIELD_SIZE];
  snprintf(key, sizeof key, "%s", word ? word : "");
  upper(key);
  snprintf(reason, MCI_REASON_SIZE, "Unknown command");
  for (const mci_entry *e = table; e->word != nullptr; e++) {
    if (strcmp(e->word, key) != 0) continue;
    reason[0] = 0;
    if (e->enabled == 0) {
      snprintf(reason, MCI_REASON_SIZE, "Not supported");
      return -2;
    }
    return e->handler(message);
  }
  return -1;
}

int mci_read_head(const char *message, int word_field, char *word) {
  char field[MCI_FIELD_SIZE];
  if (message == nullptr || mci_get_field(message, 0, field, sizeof field) != MCI_FIELD_OK) {
    mci_reply("NOK\\INVALID INPUT");
    return 1;
  }
  if (field[0] != 'M' && field[0] != 'm') {
    mci_reply("NOK\\NOT LOCAL COMMAND");
    return 2;
  }
  if (mci_get_field(message, word_field, word, MCI_FIELD_SIZE) != MCI_FIELD_OK) {
    mci_reply("NOK\\UNKNOWN COMMAND");
    return 3;
  }
  return 0;
}

int mci_dispatch_or_help(const mci_entry *table, const char *word, const char *message, void (*help)()) {
  char reason[MCI_REASON_SIZE];
  int result = mci_dispatch(table, word, message, reason);
  if (result == 0) return 0;
  help();
  logger_print(LOG_DEBUG, "MCI: command parser returned <%s>\n", reason);
  return result;
}

namespace {

// The commands every caller may run: they only report.
const char *const OPEN_COMMANDS[] = {"ENQUIRE", "HELP", "STATUS", "TIME"};

bool needs_privilege(const char *word) {
  char key[MCI_FIELD_SIZE];
  snprintf(key, sizeof key, "%s", word);
  upper(key);
  for (const char *open : OPEN_COMMANDS)
    if (strcmp(open, key) == 0) return false;
  for (const mci_entry *e = mci_command_table; e->word != nullptr; e++)
    if (strcmp(e->word, key) == 0) return true;
  return false;  // unknown: answered with the help page
}

}  // namespace

int process_mci_msg(const char *message, int source) {
  char word[MCI_FIELD_SIZE];
  if (mci_read_head(message, 1, word) != 0) return 2;
  if (needs_privilege(word) && !mci_source_privileged(source)) {
    logger_print(LOG_DEBUG, "MCI: %s refused: caller not authorised\n", word);
    mci_reply("NOK\\NOT AUTHORISED");
    return 2;
  }
  return mci_dispatch_or_help(mci_command_table, word, message, [] { mci_print_help(nullptr); });
}

void mci_console_register() { tn_cmd_set_mci_handler(process_mci_msg); }

const char *mci_fstore_word(int type) {
  static const char *const WORDS[3] = {"FSQ1", "FSQ2", "FSQ3"};
  return type >= 1 && type <= 3 ? WORDS[type - 1] : "NONE";
}

// ---- command handlers ------------------------------------------------------------------

namespace {

// A field of an edit copy written under the lock.
void edit_write(bool calibration, int offset, const void *data, int size) {
  mci_lock();
  uint8_t *rec = calibration ? mci_edit_calibration() : mci_edit_boot();
  memcpy(rec + offset, data, size_t(size));
  if (calibration)
    mci_mark_calibration_modified();
  else
    mci_mark_boot_modified();
  mci_unlock();
}

void edit_text(bool calibration, int offset, int field_size, const char *text) {
  char buf[64] = {0};
  snprintf(buf, sizeof buf, "%s", text);
  edit_write(calibration, offset, buf, field_size);
}

// Number argument n: 0 and the value; 2 not a number, 3 outside lo..hi,
// each after its reply; 1 missing.
int number_arg(const char *message, int n, long lo, long hi, long *out, int base = 10) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, n, buf, sizeof buf)) return 1;
  if (!number(buf, out, base)) {
    mci_reply("NOK\\INVALID ARGUMENT\\%d\\NOT A NUMBER", n);
    return 2;
  }
  if (*out < lo || *out > hi) {
    mci_reply("NOK\\INVALID ARGUMENT\\%d\\OUT OF RANGE", n);
    return 3;
  }
  return 0;
}

// An address from argument n: "a.b.c.d" in one field, or four fields
// a\b\c\d. 0, or the handler result after the reply.
int address_arg(const char *message, int n, uint8_t ip[4]) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, n, buf, sizeof buf)) return 1;
  if (strchr(buf, '.') != nullptr) {
    char *p = buf;
    for (int i = 0; i < 4; i++) {
      char *end = nullptr;
      long v = strtol(p, &end, 10);
      bool last = i == 3;
      if (end == p || v < 0 || v > 255 || (last ? *end != 0 : *end != '.')) {
        mci_reply("NOK\\INVALID ARGUMENT\\%d", n);
        return 2;
      }
      ip[i] = uint8_t(v);
      p = end + 1;
    }
    return 0;
  }
  for (int i = 0; i < 4; i++) {
    long v = 0;
    int r = number_arg(message, n + i, 0, 255, &v);
    if (r) return r;
    ip[i] = uint8_t(v);
  }
  return 0;
}

// ---- text settings ----
struct text_setting {
  const char *word;
  bool calibration;
  int offset;
  int field_size;  // bytes of the record field
  int limit;       // characters taken from the argument
};

const text_setting TEXT_SETTINGS[] = {
    {"APPLICATION", false, EEPROM_BOOT_APPLICATION, 9, 8},
    {"ARC_HOST", false, BOOT_ARC_HOST, 32, 31},
    {"ARC_ID", false, BOOT_ARC_ID, 32, 31},
    {"ARC_PROFILE", false, BOOT_ARC_PROFILE, 32, 31},
    {"OPERATOR_ID", true, EEPROM_CAL_OPERATOR, 10, 9},
    {"PCB_SNUM", true, EEPROM_CAL_PCB_SERIAL, 21, 20},
    {"PIN_NUM", true, CAL_PIN, 21, 10},
    {"PRODCODE", false, EEPROM_BOOT_PRODCODE, 21, 20},
    {"SNUM", true, EEPROM_CAL_SERIAL, 20, 19},
    {"SYSTEM", false, EEPROM_BOOT_SITE_NAME, EEPROM_BOOT_SITE_LEN, BOOT_SYSTEM_NAME_MAX},
    {"TEST_JIG", true, EEPROM_CAL_TEST_JIG, 10, 9},
    {"TIMEZONE", false, EEPROM_BOOT_TIMEZONE, 9, 8},
    {"USERNAME", true, EEPROM_CAL_USER_NAME, 23, 20},
};

int cmd_text(const char *message) {
  char word[MCI_FIELD_SIZE];
  mci_get_field(message, 1, word, sizeof word);
  upper(word);
  for (const text_setting &s : TEXT_SETTINGS) {
    if (strcmp(s.word, word) != 0) continue;
    char buf[64];
    if (arg(message, 1, buf, s.limit + 1)) return 1;
    // The system name is a host name: no underscores.
    if (strcmp(s.word, "SYSTEM") == 0)
      for (char *p = buf; *p; p++)
        if (*p == '_') *p = '-';
    edit_text(s.calibration, s.offset, s.field_size, buf);
    mci_reply("OK");
    return 0;
  }
  return 1;
}

int cmd_drive(const char *message) {
  char word[MCI_FIELD_SIZE];
  mci_get_field(message, 1, word, sizeof word);
  upper(word);
  int offset = drive_role_offset(word);
  if (offset < 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\NOT RECOGNISED DRIVE");
    return 2;
  }
  char name[EEPROM_DRIVE_LEN];
  if (arg(message, 1, name, sizeof name)) return 1;
  if (!isalpha(static_cast<unsigned char>(name[0]))) {
    mci_reply("NOK\\INVALID ARGUMENT\\2\\NOT A LETTER");
    return 2;
  }
  edit_text(false, offset, EEPROM_DRIVE_LEN, name);
  mci_reply("OK");
  return 0;
}

// ---- addresses ----
struct address_setting {
  const char *word;
  int offset;
};
const address_setting ADDRESS_SETTINGS[] = {
    {"BASE_IP", EEPROM_BOOT_PPP_IP},       {"DNS_PRI", EEPROM_BOOT_DNS1},
    {"DNS_SEC", EEPROM_BOOT_DNS2},         {"ETH0_GATEWAY", EEPROM_BOOT_GATEWAY0},
    {"GATEWAY", EEPROM_BOOT_GATEWAY0},     {"ETH1_GATEWAY", EEPROM_BOOT_GATEWAY1},
    {"ETHER_IP", EEPROM_BOOT_ETHER_IP},    {"ETH0_IP", EEPROM_BOOT_ETHER_IP},
    {"ETH1_IP", EEPROM_BOOT_ETH1_IP},      {"ETH0_SUBNET", EEPROM_BOOT_SUBNET0},
    {"SUBNET", EEPROM_BOOT_SUBNET0},       {"ETH1_SUBNET", EEPROM_BOOT_SUBNET1},
};

int cmd_address(const char *message) {
  char word[MCI_FIELD_SIZE];
  mci_get_field(message, 1, word, sizeof word);
  upper(word);
  for (const address_setting &s : ADDRESS_SETTINGS) {
    if (strcmp(s.word, word) != 0) continue;
    if (strncmp(word, "ETH1", 4) == 0 && ether_ports() < 2) {
      mci_reply("NOK\\INVALID ARGUMENT\\1\\PORT NOT ENABLED");
      return 3;
    }
    uint8_t ip[4];
    if (int r = address_arg(message, 1, ip)) return r;
    edit_write(false, s.offset, ip, 4);
    mci_reply("OK");
    return 0;
  }
  return 1;
}

int ppp_port_arg(const char *message, int n, int *port) {
  long v = 0;
  if (int r = number_arg(message, n, 1, PPP_PORTS, &v)) return r;
  *port = int(v);
  return 0;
}

int cmd_arc_ip(const char *message) {
  int port = 0;
  if (int r = ppp_port_arg(message, 1, &port)) return r;
  uint8_t ip[4];
  if (int r = address_arg(message, 2, ip)) return r;
  edit_write(false, ppp_block(port) + PPP_ARC_IP, ip, 4);
  mci_reply("OK");
  return 0;
}

int cmd_phone(const char *message) {
  int port = 0;
  if (int r = ppp_port_arg(message, 1, &port)) return r;
  char number_text[20];
  if (arg(message, 2, number_text, sizeof number_text)) return 1;
  edit_text(false, ppp_block(port) + PPP_PHONE, 21, number_text);
  mci_reply("OK");
  return 0;
}

}  // namespace

namespace mci {
// COM1 and COM2 name PPP port blocks 2 and 1; port 3 is block 3.
int modem_block_of_port(const char *text) {
  const char *digits = strncasecmp(text, "COM", 3) == 0 ? text + 3 : text;
  long v = 0;
  if (!number(digits, &v)) return -1;
  if (v == 1) return 2;
  if (v == 2) return 1;
  if (v == 3) return 3;
  return -2;
}

int modem_block_reply(const char *text, int *block) {
  *block = modem_block_of_port(text);
  if (*block == -1) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER");
    return 2;
  }
  if (*block < 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\PORT NOT ENABLED");
    return 3;
  }
  return 0;
}
}  // namespace mci

namespace {

int cmd_modem(const char *message) {
  char port[MCI_FIELD_SIZE];
  if (arg(message, 1, port, sizeof port)) return 1;
  int block;
  if (int bad = modem_block_reply(port, &block)) return bad;
  char code[11];
  if (arg(message, 2, code, sizeof code)) return 1;
  edit_text(false, ppp_block(block) + PPP_MODEM, 11, code);
  mci_reply("OK\\SELECTED %s", code);
  return 0;
}

int cmd_account(const char *message) {
  char code[4], site[4];
  if (arg(message, 1, code, sizeof code)) return 1;
  if (arg(message, 2, site, sizeof site)) return 1;
  long v = 0;
  if (strlen(site) != 3 || !number(site, &v)) {
    mci_reply("NOK\\INVALID ARGUMENT\\2\\NOT A NUMBER");
    return 2;
  }
  mci_lock();
  uint8_t *rec = mci_edit_boot();
  memset(rec + BOOT_ACCOUNT_CODE, ' ', 3);
  memcpy(rec + BOOT_ACCOUNT_CODE, code, strlen(code));
  memcpy(rec + BOOT_ACCOUNT_SITE, site, 3);
  mci_mark_boot_modified();
  mci_unlock();
  mci_reply("OK");
  return 0;
}

int cmd_arc_port(const char *message) {
  long v = 0;
  if (int r = number_arg(message, 1, 0, 65535, &v)) return r;
  mci_lock();
  const uint8_t *live = mci_live_boot() + BOOT_ARC_PORT;
  uint16_t stored = uint16_t(live[0] | live[1] << 8);
  if (stored != uint16_t(v)) {
    uint8_t bytes[2] = {uint8_t(v), uint8_t(v >> 8)};
    edit_write(false, BOOT_ARC_PORT, bytes, 2);
  }
  mci_unlock();
  mci_reply("OK");
  return 0;
}

// One-byte and word settings of the calibration copy.
int cmd_test_stage(const char *message) {
  long v = 0;
  if (int r = number_arg(message, 1, 0, 255, &v)) return r;
  uint8_t b = uint8_t(v);
  edit_write(true, EEPROM_CAL_TEST_STAGE, &b, 1);
  mci_reply("OK");
  return 0;
}

int cmd_sys_cams(const char *message) {
  long v = 0;
  if (int r = number_arg(message, 1, 1, 255, &v)) return r;
  uint8_t b = uint8_t(v);
  edit_write(true, EEPROM_CAL_CAMERAS, &b, 1);
  mci_reply("OK");
  return 0;
}

int cmd_last_ecn(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, 1, buf, sizeof buf)) return 1;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(buf, &end, 10);
  if (buf[0] == 0 || buf[0] == '-' || *end != 0 || errno != 0 || v > 0xFFFFFFFFul) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER");
    return 2;
  }
  uint8_t w[4];
  le_put32(w, uint32_t(v));
  edit_write(true, EEPROM_CAL_LAST_ECN, w, 4);
  mci_reply("OK");
  return 0;
}

int cmd_max_reboot(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, 1, buf, sizeof buf)) return 1;
  long v = 0;
  if (!number(buf, &v)) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER");
    return 2;
  }
  if (v < 1 || v > 255) {
    mci_reply("NOK\\INVALID RANGE (0-254)");
    return 3;
  }
  uint8_t b = uint8_t(v);
  edit_write(true, EEPROM_CAL_MAX_REBOOT, &b, 1);
  mci_reply("OK");
  return 0;
}

int cmd_build_opt(const char *message) {
  long v = 0;
  if (int r = number_arg(message, 1, 0, 0xFFFF, &v, 16)) return r;
  uint8_t bytes[2] = {uint8_t(v & 0xFF), uint8_t(v >> 8)};
  edit_write(true, EEPROM_CAL_BUILD_OPT0, bytes, 2);
  mci_reply("OK");
  return 0;
}

int cmd_ether_mask(const char *message) {
  long v = 0;
  if (int r = number_arg(message, 1, 0, 255, &v)) return r;
  mci_lock();
  uint8_t *rec = mci_edit_boot();
  uint32_t word = le_get32(rec + EEPROM_BOOT_WORD532);
  word = (word & ~0xFFu) | uint32_t(v);
  le_put32(rec + EEPROM_BOOT_WORD532, word);
  mci_mark_boot_modified();
  mci_unlock();
  mci_reply("OK");
  return 0;
}

int cmd_ether_port(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, 1, buf, sizeof buf)) return 1;
  long port = 0, speed = 0;
  if (!number(buf, &port) || port < 0 || port >= ether_ports()) {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 2;
  }
  if (arg(message, 2, buf, sizeof buf)) return 1;
  if (!number(buf, &speed)) {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 2;
  }
  bool half = mci_get_field(message, 4, buf, sizeof buf) == MCI_FIELD_OK && strcasecmp(buf, "HALF") == 0;
  uint32_t code = 0;
  if (speed == 10) code = half ? 1 : 5;
  else if (speed == 100) code = half ? 2 : 6;
  else if (speed == 1000) code = half ? 3 : 7;
  mci_lock();
  uint8_t *rec = mci_edit_boot();
  uint32_t word = le_get32(rec + EEPROM_BOOT_WORD532);
  int shift = 3 * int(port) + 8;
  word = (word & ~(7u << shift)) | code << shift;
  le_put32(rec + EEPROM_BOOT_WORD532, word);
  mci_mark_boot_modified();
  mci_unlock();
  logger_print(LOG_DEBUG, "MCI: eth_enable_mask %x\n", word);
  mci_reply("OK");
  return 0;
}

// Six bytes from argument 2: one field of 12 hex digits (colons or
// dashes allowed) or six fields of one byte each.
int mac_arg(const char *message, uint8_t mac[6]) {
  char buf[32];
  if (arg(message, 2, buf, sizeof buf)) return 1;
  std::string digits;
  for (char *p = buf; *p; p++)
    if (*p != ':' && *p != '-') digits += *p;
  if (digits.size() == 12) {
    for (int i = 0; i < 6; i++) {
      long v = 0;
      if (!number(digits.substr(size_t(2 * i), 2).c_str(), &v, 16)) {
        mci_reply("NOK\\INVALID ARGUMENT\\2");
        return 2;
      }
      mac[i] = uint8_t(v);
    }
    return 0;
  }
  for (int i = 0; i < 6; i++) {
    long v = 0;
    if (int r = number_arg(message, 2 + i, 0, 255, &v, 16)) return r;
    mac[i] = uint8_t(v);
  }
  return 0;
}

int cmd_mac(const char *message) {
  char word[MCI_FIELD_SIZE], device[MCI_FIELD_SIZE];
  mci_get_field(message, 1, word, sizeof word);
  upper(word);
  bool second = strcmp(word, "ETH1_MAC") == 0;
  if (second && ether_ports() < 2) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\PORT NOT ENABLED");
    return 3;
  }
  if (arg(message, 1, device, sizeof device)) return 1;
  uint8_t mac[6];
  if (int r = mac_arg(message, mac)) return r;
  if (mac[0] & 1) {  // a group address is no interface address
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 3;
  }
  edit_write(true, second ? EEPROM_CAL_MAC1 : EEPROM_CAL_MAC0, mac, 6);
  mci_reply("OK");
  return 0;
}

int cmd_security(const char *message) {
  char which[MCI_FIELD_SIZE], mode[MCI_FIELD_SIZE];
  if (arg(message, 1, which, sizeof which)) return 1;
  if (arg(message, 2, mode, sizeof mode)) return 1;
  int shift;
  if (strcasecmp(which, "ENG") == 0)
    shift = 2;
  else if (strcasecmp(which, "DEBUG") == 0)
    shift = 0;
  else {
    mci_reply("NOK\\INVALID ARGUMENT\\1");
    return 3;
  }
  int code;
  if (strcasecmp(mode, "OFF") == 0)
    code = 0;
  else if (strcasecmp(mode, "OPEN") == 0)
    code = 1;
  else if (strcasecmp(mode, "PASS") == 0 || strcasecmp(mode, "PASSWORD") == 0)
    code = 2;
  else {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 3;
  }
  mci_lock();
  uint8_t *rec = mci_edit_boot();
  rec[BOOT_SECURITY] = uint8_t((rec[BOOT_SECURITY] & ~(3u << shift)) | unsigned(code) << shift);
  mci_mark_boot_modified();
  mci_unlock();
  mci_reply("OK");
  return 0;
}

int cmd_serial_mode(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, 1, buf, sizeof buf)) return 1;
  const char *digits = strncasecmp(buf, "COM", 3) == 0 ? buf + 3 : buf;
  long port = 0;
  if (!number(digits, &port)) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER");
    return 2;
  }
  if (port < 1 || port > SERIAL_PORTS) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\OUT OF RANGE");
    return 3;
  }
  if (arg(message, 2, buf, sizeof buf)) return 1;
  long mode = -1;
  if (!number(buf, &mode)) {
    mode = -1;
    for (int i = 0; i < SERIAL_ROLES; i++)
      if (serial_role_name(i)[0] && strcasecmp(serial_role_name(i), buf) == 0) mode = i;
  }
  if (mode < 0 || mode >= SERIAL_ROLES || serial_role_name(int(mode))[0] == 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 3;
  }
  uint8_t b = uint8_t(mode);
  edit_write(false, EEPROM_BOOT_SMALL9 + int(port) - 1, &b, 1);
  mci_reply("OK\\SELECTED %s/%d OPERATION FOR PORT %d", serial_role_name(int(mode)), int(mode),
            int(port));
  return 0;
}

int cmd_password(const char *message) {
  char old_pw[EEPROM_BOOT_PASSWORD_LEN + 1], new1[EEPROM_BOOT_PASSWORD_LEN + 1],
      new2[EEPROM_BOOT_PASSWORD_LEN + 1];
  if (arg(message, 1, old_pw, sizeof old_pw) || arg(message, 2, new1, sizeof new1) ||
      arg(message, 3, new2, sizeof new2))
    return 1;
  char current[64];
  int n = eeprom_password_get(current, sizeof current);
  bool match = n >= 0 && strlen(old_pw) == size_t(n);
  unsigned diff = match ? 0 : 1;
  for (int i = 0; match && i < n; i++) diff |= unsigned(current[i] ^ old_pw[i]);
  memset(current, 0, sizeof current);
  if (diff != 0) {
    logger_print(LOG_DEBUG, "MCI: password change refused\n");
    mci_reply("NOK\\INCORRECT PASSWORD");
    return 3;
  }
  if (strcmp(new1, new2) != 0 || new1[0] == 0) {
    mci_reply("NOK\\NEW PASSWORD MISTYPED\\2");
    return 3;
  }
  int r = eeprom_password_set(new1);
  memset(new1, 0, sizeof new1);
  memset(new2, 0, sizeof new2);
  memset(old_pw, 0, sizeof old_pw);
  if (r != 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 3;
  }
  mci_reply("OK");
  return 0;
}

int cmd_save(const char *) {
  if (mci_request_save())
    mci_reply("OK\\QUEUED");
  else
    mci_reply("NOK\\NOTHING TO SAVE, ALREADY SAVED");
  return 0;
}

int cmd_factory(const char *) {
  if (mci_factory_restore() != 0) {
    mci_reply("NOK\\FAILED TO SAVE");
    return 1;
  }
  mci_reply("OK");
  return 0;
}

int cmd_reset_eeprom(const char *) {
  uint8_t boot[EEPROM_BOOT_SIZE], cal[EEPROM_CAL_SIZE];
  platform_default_boot_data(boot);
  eeprom_check_calibration(cal);
  mci_lock();
  memcpy(mci_live_boot(), boot, sizeof boot);
  memcpy(mci_live_calibration(), cal, sizeof cal);
  mci_edit_init(mci_live_boot(), mci_live_calibration());
  mci_unlock();
  int rb = eeprom_set_boot_data(boot);
  int rc = eeprom_set_calibration(cal);
  if (rb == -1 || rc == -1) {
    mci_reply("NOK\\FAILED TO CLEAR EEPROM");
    return 1;
  }
  mci_reply("OK");
  return 0;
}

int cmd_format(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, 1, buf, sizeof buf)) return 1;
  if (!isalpha(static_cast<unsigned char>(buf[0]))) {
    mci_reply("NOK\\INVALID ARGUMENT\\1");
    return 2;
  }
  mci_reply("NOK\\Format not currently supported");
  return 0;
}

int cmd_gdb(const char *) { return 0; }

int cmd_not_implemented(const char *) {
  mci_reply_not_implemented(nullptr);
  return 1;
}

int cmd_writeform(const char *) {
  sysvar_schedule_form_write();
  mci_reply("OK");
  return 0;
}

int cmd_time(const char *) {
  time_t now = time_t(time_ms_all(nullptr, nullptr, nullptr));
  int32_t offset = time_utc_offset();
  time_t local = now + offset;
  struct tm t;
  gmtime_r(&local, &t);
  char text[40];
  strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &t);
  mci_print("Current time %s %+05d\r\n", text, time_offset_hundredths(offset));
  return 0;
}

int cmd_set_time(const char *message) {
  long v[5];
  const long lo[5] = {0, 1, 1, 0, 0}, hi[5] = {99, 12, 31, 23, 59};
  for (int i = 0; i < 5; i++)
    if (int r = number_arg(message, i + 1, lo[i], hi[i], &v[i])) return r;
  struct tm t{};
  t.tm_year = int(v[0]) + 100;
  t.tm_mon = int(v[1]) - 1;
  t.tm_mday = int(v[2]);
  t.tm_hour = int(v[3]);
  t.tm_min = int(v[4]);
  // The time given is local time.
  time_t utc = timegm(&t) - time_utc_offset();
  adjust_time_and_set(uint32_t(utc));
  mci_reply("OK");
  return 0;
}

int cmd_set_term(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, 1, buf, sizeof buf)) return 1;
  char *end = nullptr;
  errno = 0;
  unsigned long long mask = strtoull(buf, &end, 16);
  if (buf[0] == 0 || *end != 0 || errno != 0 || buf[0] == '-') {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER");
    return 2;
  }
  if (rtc_drv_write_var(RTC_VAR_TERM_ON_HIGH, uint32_t(mask >> 32)) != 0 ||
      rtc_drv_write_var(RTC_VAR_TERM_ON_LOW, uint32_t(mask)) != 0) {
    mci_reply("NOK\\RTC WRITE FAILED");
    return 1;
  }
  mci_reply("OK");
  return 0;
}

int cmd_shutdown(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (arg(message, 1, buf, sizeof buf)) return 1;
  bool system = strcasecmp(buf, "SYSTEM") == 0;
  bool restore = strcasecmp(buf, "RESTORE") == 0;
  if (!system && !restore && strcasecmp(buf, "RESET") != 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\1");
    return 3;
  }
  if (restore) factory_reset_run(0);
  rtc_drv_write_var(RTC_VAR_RESTART_CAUSE, 100);
  logger_print(LOG_DEBUG, "Shutting down video recording.....\n");
  int32_t zero = 0;
  system_up_state_set(&zero);
  OS_SLEEP(os_ticks_per_second());
  logger_print(LOG_DEBUG, "Flushing data to drives....\n");
  logger_print(LOG_DEBUG, "It is safe to shut down your %s when the HDD light turns off\n", product());
  if (!system)
    logger_print(LOG_DEBUG,
                 "The %s will restart automatically in 30 seconds if the power is not removed\n",
                 product());
  mci_reply("OK");
  if (FILE *out = OS_THREAD_STDOUT_GET()) fflush(out);
  OS_SLEEP(os_ticks_per_second());
  // Both paths run the shutdown hooks and record the reason.
  if (system)
    shutdown_exit();
  else
    shutdown_restart(100);
  return 0;
}

int cmd_card_text(const char *message) {
  char word[MCI_FIELD_SIZE];
  mci_get_field(message, 1, word, sizeof word);
  upper(word);
  long slot = 0;
  if (int r = number_arg(message, 1, 0, 15, &slot)) return r;
  // No codec card answers on this unit: every slot is empty.
  mci_reply("%s\\%ld\\NOT SET", strcmp(word, "CARDTYPE") == 0 ? "CARDTYPE" : "CARD_SER_NUM", slot);
  mci_reply("OK");
  return 0;
}

int cmd_store_carddata(const char *message) {
  long slot = 0;
  if (int r = number_arg(message, 1, 0, 15, &slot)) return r;
  mci_reply("NOK\\SLOT ERROR\\%ld", slot);
  return 1;
}

int cmd_vidsel(const char *message) {
  long ch = 0;
  if (int r = number_arg(message, 1, 0, 255, &ch)) return r;
  char option[MCI_FIELD_SIZE] = "0";
  mci_get_field(message, 3, option, sizeof option);
  // The calibration input selection is not available on this board.
  mci_reply("FAIL\\%ld\\%s\\%d", ch, option[0] ? option : "0", 0);
  return 1;
}

// Each argument is a keypad code, injected as if typed on the keypad.
int cmd_send_key(const char *message) {
  long codes[16];
  int count = 0;
  char buf[MCI_FIELD_SIZE];
  for (int n = 1; n <= 16 && mci_get_field(message, n + 1, buf, sizeof buf) == MCI_FIELD_OK; n++) {
    if (!number(buf, &codes[count], 0)) {
      mci_reply("NOK\\INVALID ARGUMENT\\%d\\NOT A NUMBER", n);
      return 2;
    }
    if (codes[count] < 0 || codes[count] > 0xFFFF) {
      mci_reply("NOK\\INVALID ARGUMENT\\%d\\OUT OF RANGE", n);
      return 3;
    }
    count++;
  }
  if (count == 0) {
    mci_reply("NOK\\MISSING ARGUMENT\\1");
    return 1;
  }
  for (int i = 0; i < count; i++) console_write_keypad_code(uint16_t(codes[i]));
  mci_reply("OK");
  return 0;
}

// The video set-up lives in the live calibration record: store it.
int cmd_vidsave(const char *) {
  uint8_t cal[EEPROM_CAL_SIZE];
  mci_lock();
  memcpy(cal, mci_live_calibration(), sizeof cal);
  mci_unlock();
  if (eeprom_set_calibration(cal) == -1) {
    mci_reply("NOK\\FAILED TO SAVE");
    return 1;
  }
  mci_reply("OK");
  return 0;
}

// No peripheral-bus module is fitted on this unit: none answers.
int cmd_cbus_check(const char *message) {
  long address = 0;
  if (int r = number_arg(message, 1, 0, 255, &address)) return r;
  mci_reply("CBUS_CHECK\\NONE");
  return 0;
}

int cmd_vidgetset(const char *) {
  mci_reply_not_implemented(nullptr);
  return 1;
}

}  // namespace

int mci_cmd_enquire(const char *message);
int mci_cmd_set(const char *message);
int mci_cmd_help(const char *message);
int mci_cmd_status(const char *message);

#define MCI_ROW(w, h) {.word = w, .enabled = 1, .handler = h, .help = nullptr}

const mci_entry mci_command_table[] = {
    MCI_ROW("ACCOUNT", cmd_account),
    MCI_ROW("ALARM_TEST", cmd_not_implemented),
    MCI_ROW("APPLICATION", cmd_text),
    MCI_ROW("APPDRIVE", cmd_drive),
    MCI_ROW("DATADRIVE", cmd_drive),
    MCI_ROW("FTPDRIVE", cmd_drive),
    MCI_ROW("NVRDRIVE", cmd_drive),
    MCI_ROW("PCAPPDRIVE", cmd_drive),
    MCI_ROW("LOGDRIVE", cmd_drive),
    MCI_ROW("DBASEDRIVE", cmd_drive),
    MCI_ROW("TEMPDRIVE", cmd_drive),
    MCI_ROW("WEBDRIVE", cmd_drive),
    MCI_ROW("ARC_HOST", cmd_text),
    MCI_ROW("ARC_ID", cmd_text),
    MCI_ROW("ARC_IP", cmd_arc_ip),
    MCI_ROW("ARC_PORT", cmd_arc_port),
    MCI_ROW("ARC_PROFILE", cmd_text),
    MCI_ROW("BACKUP", cmd_not_implemented),
    MCI_ROW("BASE_IP", cmd_address),
    MCI_ROW("BUILD_OPT", cmd_build_opt),
    MCI_ROW("C2QW_AUTOCAL", cmd_not_implemented),
    MCI_ROW("CAL_ERROR", cmd_not_implemented),
    MCI_ROW("CARDSERNUM", cmd_card_text),
    MCI_ROW("CARDTYPE", cmd_card_text),
    MCI_ROW("CBUS_CHECK", cmd_cbus_check),
    MCI_ROW("CHROMA_GAIN", cmd_not_implemented),
    MCI_ROW("CLEARVIDEO", cmd_not_implemented),
    MCI_ROW("DNS_PRI", cmd_address),
    MCI_ROW("DNS_SEC", cmd_address),
    MCI_ROW("ENCODERREG", cmd_not_implemented),
    MCI_ROW("ENQUIRE", mci_cmd_enquire),
    MCI_ROW("ETH0_GATEWAY", cmd_address),
    MCI_ROW("GATEWAY", cmd_address),
    MCI_ROW("ETH1_GATEWAY", cmd_address),
    MCI_ROW("ETHER_IP", cmd_address),
    MCI_ROW("ETH0_IP", cmd_address),
    MCI_ROW("ETH1_IP", cmd_address),
    MCI_ROW("ETHER_MASK", cmd_ether_mask),
    MCI_ROW("ETH0_MAC", cmd_mac),
    MCI_ROW("MAC_ID", cmd_mac),
    MCI_ROW("ETH1_MAC", cmd_mac),
    MCI_ROW("ETHER_PORT", cmd_ether_port),
    MCI_ROW("ETH0_SUBNET", cmd_address),
    MCI_ROW("SUBNET", cmd_address),
    MCI_ROW("ETH1_SUBNET", cmd_address),
    MCI_ROW("FACTORY", cmd_factory),
    MCI_ROW("FORMAT", cmd_format),
    MCI_ROW("FORMFILE", cmd_not_implemented),
    MCI_ROW("GDB", cmd_gdb),
    MCI_ROW("HELP", mci_cmd_help),
    MCI_ROW("LAST_ECN", cmd_last_ecn),
    MCI_ROW("MAX_REBOOT", cmd_max_reboot),
    MCI_ROW("LUMA_GAIN", cmd_not_implemented),
    MCI_ROW("MAILTEST", cmd_not_implemented),
    MCI_ROW("MODEM", cmd_modem),
    MCI_ROW("OPERATOR_ID", cmd_text),
    MCI_ROW("PASSWORD", cmd_password),
    MCI_ROW("PCB_SNUM", cmd_text),
    MCI_ROW("PIN_NUM", cmd_text),
    MCI_ROW("PRODCODE", cmd_text),
    MCI_ROW("PHONE", cmd_phone),
    MCI_ROW("REC_CONTROL", cmd_not_implemented),
    MCI_ROW("REL_DRIVE", cmd_not_implemented),
    MCI_ROW("RESET_EEPROM", cmd_reset_eeprom),
    MCI_ROW("SAVE", cmd_save),
    MCI_ROW("STORE", cmd_save),
    MCI_ROW("SECURITY", cmd_security),
    MCI_ROW("SEND_KEY", cmd_send_key),
    MCI_ROW("SERIAL_MODE", cmd_serial_mode),
    MCI_ROW("SET", mci_cmd_set),
    MCI_ROW("SET_TERM", cmd_set_term),
    MCI_ROW("SET_TIME", cmd_set_time),
    MCI_ROW("SHUTDOWN", cmd_shutdown),
    MCI_ROW("SNUM", cmd_text),
    MCI_ROW("STATUS", mci_cmd_status),
    MCI_ROW("STORE_CARDDATA", cmd_store_carddata),
    MCI_ROW("SYSTEM", cmd_text),
    MCI_ROW("SYS_CAMS", cmd_sys_cams),
    MCI_ROW("TACHO", cmd_not_implemented),
    MCI_ROW("TELM_DEBUG", cmd_not_implemented),
    MCI_ROW("TEST_JIG", cmd_text),
    MCI_ROW("TEST_STAGE", cmd_test_stage),
    MCI_ROW("TESTCD", cmd_not_implemented),
    MCI_ROW("TIME", cmd_time),
    MCI_ROW("TIMEZONE", cmd_text),
    MCI_ROW("USERNAME", cmd_text),
    MCI_ROW("VIDGET", cmd_vidgetset),
    MCI_ROW("VIDSET", cmd_vidgetset),
    MCI_ROW("VIDSAVE", cmd_vidsave),
    MCI_ROW("VIDSEL", cmd_vidsel),
    MCI_ROW("WRITEFORM", cmd_writeform),
    {.word = nullptr, .enabled = 0, .handler = nullptr, .help = nullptr},
};
