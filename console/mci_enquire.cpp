// MCI ENQUIRE items and the STATUS report: each item reports one setting
// from the live boot-data or calibration record (what the unit uses) or
// from the MCI edit copy (what a SAVE would store), as its row says. No item
// changes any state. Secret values stay hidden: SYS_VAR refuses secret
// variables and PIN_NUM shows the PIN masked.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "console/mci.h"
#include "console/mci_field.h"
#include "console/mci_private.h"
#include "core/log/logger.h"
#include "core/util/byte_order.h"
#include "drivers/rtc_drv.h"

using namespace mci;

namespace {

// Reads of the records; callers of these helpers hold the lock.
const uint8_t *edit_boot() { return mci_edit_boot(); }
const uint8_t *edit_cal() { return mci_edit_calibration(); }
const uint8_t *live_boot() { return mci_live_boot(); }
const uint8_t *live_cal() { return mci_live_calibration(); }

// A text field of size bytes, cut at its first NUL.
std::string text(const uint8_t *rec, int offset, int size) {
  const char *p = reinterpret_cast<const char *>(rec + offset);
  return std::string(p, strnlen(p, size_t(size)));
}

void reply_ip(const char *prefix, const uint8_t *ip) {
  mci_reply("%s\\%u.%u.%u.%u", prefix, ip[0], ip[1], ip[2], ip[3]);
}

// Every handler below reads under the lock.
struct hold {
  hold() { mci_lock(); }
  ~hold() { mci_unlock(); }
};

int item_word(const char *message, char *word) {
  mci_get_field(message, 2, word, MCI_FIELD_SIZE);
  upper(word);
  return 0;
}

int enq_account(const char *) {
  hold h;
  mci_reply("ACCOUNT\\%3.3s\\%3.3s", text(edit_boot(), BOOT_ACCOUNT_CODE, 3).c_str(),
            text(edit_boot(), BOOT_ACCOUNT_SITE, 3).c_str());
  return 0;
}

int enq_drive(const char *message) {
  char word[MCI_FIELD_SIZE];
  item_word(message, word);
  int offset = drive_role_offset(word);
  if (offset < 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\1\\NOT RECOGNISED DRIVE");
    return 2;
  }
  hold h;
  mci_reply("%s\\%s", word, text(edit_boot(), offset, EEPROM_DRIVE_LEN).c_str());
  return 0;
}

// Items that print one text field: the reply word, the record, offset, size.
struct text_item {
  const char *word;
  const char *reply;
  bool calibration;
  bool live;
  int offset;
  int size;
};
const text_item TEXT_ITEMS[] = {
    {"APPLICATION", "APPLICATION", false, false, EEPROM_BOOT_APPLICATION, 9},
    {"ARC_HOST", "ARC_HOST", false, false, BOOT_ARC_HOST, 32},
    {"ARC_ID", "ARC_ID", false, false, BOOT_ARC_ID, 32},
    {"ARC_PROFILE", "ARC_PROFILE", false, false, BOOT_ARC_PROFILE, 32},
    {"FIRST_CAL", "FIRST_CAL", true, true, EEPROM_CAL_FIRST_CAL, 10},
    {"LAST_CAL", "LAST_CAL", true, true, EEPROM_CAL_LAST_CAL, 10},
    {"OPERATOR_ID", "OPERATOR_ID", true, true, EEPROM_CAL_OPERATOR, 10},
    {"PCB_SNUM", "PCB_SNUM", true, true, EEPROM_CAL_PCB_SERIAL, 21},
    {"PRODCODE", "PRODCODE", false, true, EEPROM_BOOT_PRODCODE, 21},
    {"SNUM", "SNUM", true, true, EEPROM_CAL_SERIAL, 20},
    {"SYSTEM", "SYSTEM", false, false, EEPROM_BOOT_SITE_NAME, EEPROM_BOOT_SITE_LEN},
    {"TEST_JIG", "TEST_JIG", true, true, EEPROM_CAL_TEST_JIG, 10},
    {"TIMEZONE", "TIMEZONE", false, false, EEPROM_BOOT_TIMEZONE, 9},
    {"USERNAME", "USERNAME", true, false, EEPROM_CAL_USER_NAME, 23},
};

int enq_text(const char *message) {
  char word[MCI_FIELD_SIZE];
  item_word(message, word);
  for (const text_item &t : TEXT_ITEMS) {
    if (strcmp(t.word, word) != 0) continue;
    hold h;
    const uint8_t *rec = t.calibration ? (t.live ? live_cal() : edit_cal())
                                       : (t.live ? live_boot() : edit_boot());
    mci_reply("%s\\%s", t.reply, text(rec, t.offset, t.size).c_str());
    return 0;
  }
  return 1;
}

// PPP port argument (field 3): 0 and the port, else the result after the
// reply; arg_no is the number the replies name.
int ppp_port(const char *message, int arg_no, int *port) {
  char buf[MCI_FIELD_SIZE];
  if (mci_get_field(message, 3, buf, sizeof buf) != MCI_FIELD_OK) {
    mci_reply("NOK\\MISSING ARGUMENT\\%d", arg_no);
    return 1;
  }
  long v = 0;
  if (!number(buf, &v)) {
    mci_reply("NOK\\INVALID ARGUMENT\\%d\\NOT A NUMBER", arg_no);
    return 2;
  }
  if (v < 1 || v > PPP_PORTS) {
    mci_reply("NOK\\INVALID ARGUMENT\\%d\\OUT OF RANGE", arg_no);
    return 3;
  }
  *port = int(v);
  return 0;
}

int enq_arc_ip(const char *message) {
  int port = 0;
  if (int r = ppp_port(message, 3, &port)) return r;
  hold h;
  const uint8_t *ip = edit_boot() + ppp_block(port) + PPP_ARC_IP;
  mci_reply("ARC_IP\\%d\\%u.%u.%u.%u", port, ip[0], ip[1], ip[2], ip[3]);
  return 0;
}

int enq_phone(const char *message) {
  int port = 0;
  if (int r = ppp_port(message, 2, &port)) return r;
  hold h;
  mci_reply("PHONE\\%d\\%s", port, text(edit_boot(), ppp_block(port) + PPP_PHONE, 21).c_str());
  return 0;
}

int enq_arc_port(const char *) {
  hold h;
  const uint8_t *p = edit_boot() + BOOT_ARC_PORT;
  mci_reply("ARC_PORT\\%d", p[0] | p[1] << 8);
  return 0;
}

struct ip_item {
  const char *word;
  int offset;
};
const ip_item IP_ITEMS[] = {
    {"BASE_IP", EEPROM_BOOT_PPP_IP},
    {"DNS_PRI", EEPROM_BOOT_DNS1},
    {"DNS_SEC", EEPROM_BOOT_DNS2},
};

int enq_ip(const char *message) {
  char word[MCI_FIELD_SIZE];
  item_word(message, word);
  for (const ip_item &i : IP_ITEMS) {
    if (strcmp(i.word, word) != 0) continue;
    hold h;
    reply_ip(i.word, edit_boot() + i.offset);
    return 0;
  }
  return 1;
}

int enq_board_rev(const char *) {
  hold h;
  mci_reply("BOARD_REV\\%c", 'A' + (live_cal()[CAL_BUILD_OPT1] & 7));
  return 0;
}

int enq_bs8418(const char *) {
  hold h;
  mci_reply("BS8418\\%sABLED", live_boot()[BOOT_BS8418] ? "EN" : "DIS");
  return 0;
}

int enq_raw_alarm(const char *) {
  hold h;
  mci_reply("RAW_ALARM\\%s", live_boot()[BOOT_RAW_ALARM] ? "ENABLED" : "BS4737");
  return 0;
}

int enq_build_opt(const char *) {
  hold h;
  mci_reply("BUILD_OPT\\%02X%02X", live_cal()[CAL_BUILD_OPT1], live_cal()[EEPROM_CAL_BUILD_OPT0]);
  return 0;
}

struct byte_item {
  const char *word;
  bool calibration;
  int offset;
};
const byte_item BYTE_ITEMS[] = {
    {"CAL_COUNTER", true, EEPROM_CAL_COUNTER},
    {"SPOT_MON", false, BOOT_SPOT_MON},
    {"SYS_CAMS", true, EEPROM_CAL_CAMERAS},
    {"TEST_STAGE", true, EEPROM_CAL_TEST_STAGE},
};

int enq_byte(const char *message) {
  char word[MCI_FIELD_SIZE];
  item_word(message, word);
  for (const byte_item &b : BYTE_ITEMS) {
    if (strcmp(b.word, word) != 0) continue;
    hold h;
    mci_reply("%s\\%d", b.word, (b.calibration ? live_cal() : live_boot())[b.offset]);
    return 0;
  }
  return 1;
}

int enq_card_mac(const char *message) {
  char buf[MCI_FIELD_SIZE];
  long slot = 0, path = 0;
  if (mci_get_field(message, 3, buf, sizeof buf) != MCI_FIELD_OK || !number(buf, &slot) ||
      slot < 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 2;
  }
  if (mci_get_field(message, 4, buf, sizeof buf) != MCI_FIELD_OK || !number(buf, &path) ||
      (path != 0 && path != 1)) {
    mci_reply("NOK\\INVALID ARGUMENT\\3");
    return 2;
  }
  // No codec card answers on this unit.
  mci_reply("NOK\\SLOT ERROR\\%ld", slot);
  return 1;
}

int enq_encoderreg(const char *message) {
  const char *rest = strchr(message, '\\');
  int encoder = 0;
  unsigned reg = 0;
  if (rest == nullptr || sscanf(rest + 1, "ENQUIRE\\ENCODERREG\\%d\\%X", &encoder, &reg) != 2) {
    // The item word may be in any case: try the upper-cased copy.
    std::string copy = rest ? rest + 1 : "";
    for (char &c : copy) c = char(toupper(static_cast<unsigned char>(c)));
    if (sscanf(copy.c_str(), "ENQUIRE\\ENCODERREG\\%d\\%X", &encoder, &reg) != 2) {
      mci_reply("NOK\\MISSING ARGUMENT");
      return 1;
    }
  }
  logger_print(LOG_DEBUG, "MCI: Get enc register (%s)\n", message);
  // No video encoder chip is fitted on this board.
  mci_reply("NOK\\STATUS %d (errno = %s)", -1, "No such device");
  return 1;
}

// Network items: the port in field 3.
int net_port(const char *message, int *port) {
  char buf[MCI_FIELD_SIZE];
  if (mci_get_field(message, 3, buf, sizeof buf) != MCI_FIELD_OK) {
    mci_reply("NOK\\MISSING ARGUMENT\\2");
    return 1;
  }
  int r = ether_port(buf, port);
  if (r == -1) {
    mci_reply("NOK\\INVALID ARGUMENT\\2\\NOT A NUMBER");
    return 2;
  }
  if (r == -2) {
    mci_reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE");
    return 3;
  }
  return 0;
}

struct net_item {
  const char *word;
  int offset0;
  int offset1;
};
const net_item NET_ITEMS[] = {
    {"ETHER_IP", EEPROM_BOOT_ETHER_IP, EEPROM_BOOT_ETH1_IP},
    {"GATEWAY", EEPROM_BOOT_GATEWAY0, EEPROM_BOOT_GATEWAY1},
    {"SUBNET", EEPROM_BOOT_SUBNET0, EEPROM_BOOT_SUBNET1},
};

int enq_net(const char *message) {
  char word[MCI_FIELD_SIZE];
  item_word(message, word);
  int port = 0;
  if (int r = net_port(message, &port)) return r;
  for (const net_item &n : NET_ITEMS) {
    if (strcmp(n.word, word) != 0) continue;
    hold h;
    const uint8_t *ip = edit_boot() + (port ? n.offset1 : n.offset0);
    mci_reply("%s\\eth%d\\%u.%u.%u.%u", n.word, port, ip[0], ip[1], ip[2], ip[3]);
    return 0;
  }
  return 1;
}

int enq_mac_id(const char *message) {
  int port = 0;
  if (int r = net_port(message, &port)) return r;
  hold h;
  const uint8_t *m = edit_cal() + (port ? EEPROM_CAL_MAC1 : EEPROM_CAL_MAC0);
  mci_reply("MAC_ID\\eth%d\\%02X\\%02X\\%02X\\%02X\\%02X\\%02X", port, m[0], m[1], m[2], m[3],
            m[4], m[5]);
  return 0;
}

int enq_ether_mask(const char *) {
  hold h;
  uint32_t word = le_get32(edit_boot() + EEPROM_BOOT_WORD532);
  std::string ports;
  for (int p = 0; p < ether_ports(); p++)
    if (word & (1u << p)) ports += "\\eth" + std::to_string(p);
  mci_reply("ETHER_MASK%s", ports.c_str());
  return 0;
}

int enq_ether_port(const char *message) {
  char buf[MCI_FIELD_SIZE];
  long port = 0;
  if (mci_get_field(message, 3, buf, sizeof buf) != MCI_FIELD_OK) {
    mci_reply("NOK\\MISSING ARGUMENT\\2");
    return 1;
  }
  if (!number(buf, &port) || port < 0 || port >= ether_ports()) {
    mci_reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE");
    return 3;
  }
  hold h;
  unsigned code = (le_get32(edit_boot() + EEPROM_BOOT_WORD532) >> (3 * port + 8)) & 7u;
  static const int SPEEDS[4] = {0, 10, 100, 1000};
  if ((code & 3) == 0)
    mci_reply("ETHER_PORT\\%ld\\Autonegotiation", port);
  else
    mci_reply("ETHER_PORT\\%ld\\%dBaseT\\%s-duplex", port, SPEEDS[code & 3],
              code & 4 ? "Full" : "Half");
  return 0;
}

int enq_fstore(const char *) {
  int mode;
  {
    hold h;
    mode = live_boot()[BOOT_UNIT_MODE];
  }
  mci_reply_fstore(nullptr, mode, mci_fstore_word(mode));
  return 0;
}

int enq_help(const char *) {
  mci_print_enquire_help();
  return 0;
}

int enq_last_ecn(const char *) {
  hold h;
  mci_reply("LAST_ECN\\%u", le_get32(live_cal() + EEPROM_CAL_LAST_ECN));
  return 0;
}

int enq_max_reboot(const char *) {
  hold h;
  unsigned v = live_cal()[EEPROM_CAL_MAX_REBOOT];
  mci_reply("MAX_REBOOT\\%u", v ? v : 15u);
  return 0;
}

int enq_modem(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (mci_get_field(message, 3, buf, sizeof buf) != MCI_FIELD_OK) {
    mci_reply("NOK\\MISSING ARGUMENT\\1");
    return 1;
  }
  int block;
  if (int bad = modem_block_reply(buf, &block)) return bad;
  int com = block == 2 ? 1 : block == 1 ? 2 : 3;
  hold h;
  mci_reply("MODEM\\COM%d\\%s", com, text(edit_boot(), ppp_block(block) + PPP_MODEM, 11).c_str());
  return 0;
}

int enq_mode(const char *) {
  static const char *const NAMES[4] = {"ENCODER_MODE", "CONSOLE_MODE", "DVR_MODE", "NVR_MODE"};
  hold h;
  int mode = live_boot()[BOOT_UNIT_MODE];
  mci_reply("MODE\\%s", mode >= 0 && mode < 4 ? NAMES[mode] : "UNKNOWN");
  return 0;
}

int enq_pin(const char *) {
  hold h;
  // The PIN is a secret: only whether one is set is shown.
  bool set = live_cal()[CAL_PIN] != 0;
  mci_reply("PIN\\%s", set ? "********" : "");
  return 0;
}

int enq_serial_mode(const char *message) {
  char buf[MCI_FIELD_SIZE];
  long port = 0;
  if (mci_get_field(message, 3, buf, sizeof buf) != MCI_FIELD_OK) {
    mci_reply("NOK\\MISSING ARGUMENT\\2");
    return 1;
  }
  if (!number(buf, &port)) {
    mci_reply("NOK\\INVALID ARGUMENT\\2\\NOT A NUMBER");
    return 2;
  }
  if (port < 1 || port > SERIAL_PORTS) {
    mci_reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE");
    return 3;
  }
  hold h;
  mci_reply("SERIAL_MODE\\%ld\\%s", port,
            serial_role_name(edit_boot()[EEPROM_BOOT_SMALL9 + port - 1]));
  return 0;
}

int enq_standard(const char *) {
  hold h;
  mci_reply("STANDARD\\%s", live_cal()[EEPROM_CAL_VIDEO_STD] == 1 ? "NTSC" : "PAL");
  return 0;
}

int enq_sys_var(const char *message) {
  char name[SV_NAME_SIZE];
  if (mci_get_field(message, 3, name, sizeof name) != MCI_FIELD_OK || name[0] == 0) {
    mci_reply("NOK\\MISSING ARGUMENT\\2");
    return 1;
  }
  // Secret variables (passwords, PINs, keys) are not reported at all.
  sv_desc *sv = sysvar_find(name);
  char value[256];
  if (sv == nullptr || (sv->type & SV_NO_ECHO) != 0 ||
      find_sysvar_value(name, value, sizeof value, 1) < 0) {
    mci_reply("NOK\\UNKNOWN VARIABLE");
    return 0;
  }
  mci_reply("SYS_VAR\\%s\\%s", name, value);
  return 0;
}

int enq_term(const char *) {
  uint32_t high = 0, low = 0;
  if (rtc_drv_read_var(RTC_VAR_TERM_ON_HIGH, &high) != 0 ||
      rtc_drv_read_var(RTC_VAR_TERM_ON_LOW, &low) != 0) {
    mci_reply("NOK\\RTC READ FAILED");
    return 1;
  }
  mci_reply("TERM\\%08X%08X", high, low);
  return 0;
}

}  // namespace

#define ENQ_ROW(w, h) {.word = w, .enabled = 1, .handler = h, .help = nullptr}

const mci_entry mci_enquire_table[] = {
    ENQ_ROW("ACCOUNT", enq_account),
    ENQ_ROW("APPDRIVE", enq_drive),
    ENQ_ROW("DATADRIVE", enq_drive),
    ENQ_ROW("DBASEDRIVE", enq_drive),
    ENQ_ROW("FTPDRIVE", enq_drive),
    ENQ_ROW("NVRDRIVE", enq_drive),
    ENQ_ROW("TEMPDRIVE", enq_drive),
    ENQ_ROW("WEBDRIVE", enq_drive),
    ENQ_ROW("APPLICATION", enq_text),
    ENQ_ROW("ARC_HOST", enq_text),
    ENQ_ROW("ARC_ID", enq_text),
    ENQ_ROW("ARC_IP", enq_arc_ip),
    ENQ_ROW("ARC_PORT", enq_arc_port),
    ENQ_ROW("ARC_PROFILE", enq_text),
    ENQ_ROW("BASE_IP", enq_ip),
    ENQ_ROW("BOARD_REV", enq_board_rev),
    ENQ_ROW("BS8418", enq_bs8418),
    ENQ_ROW("RAW_ALARM", enq_raw_alarm),
    ENQ_ROW("BUILD_OPT", enq_build_opt),
    ENQ_ROW("CAL_COUNTER", enq_byte),
    ENQ_ROW("DNS_PRI", enq_ip),
    ENQ_ROW("DNS_SEC", enq_ip),
    ENQ_ROW("CARD_MAC", enq_card_mac),
    ENQ_ROW("ENCODERREG", enq_encoderreg),
    ENQ_ROW("ETHER_IP", enq_net),
    ENQ_ROW("ETHER_MASK", enq_ether_mask),
    ENQ_ROW("ETHER_PORT", enq_ether_port),
    ENQ_ROW("FIRST_CAL", enq_text),
    ENQ_ROW("FSTORE", enq_fstore),
    ENQ_ROW("GATEWAY", enq_net),
    ENQ_ROW("HELP", enq_help),
    ENQ_ROW("LAST_CAL", enq_text),
    ENQ_ROW("LAST_ECN", enq_last_ecn),
    ENQ_ROW("MAX_REBOOT", enq_max_reboot),
    ENQ_ROW("MAC_ID", enq_mac_id),
    ENQ_ROW("MODEM", enq_modem),
    ENQ_ROW("MODE", enq_mode),
    ENQ_ROW("OPERATOR_ID", enq_text),
    ENQ_ROW("PCB_SNUM", enq_text),
    ENQ_ROW("PHONE", enq_phone),
    ENQ_ROW("PIN_NUM", enq_pin),
    ENQ_ROW("PRODCODE", enq_text),
    ENQ_ROW("SERIAL_MODE", enq_serial_mode),
    ENQ_ROW("SNUM", enq_text),
    ENQ_ROW("SPOT_MON", enq_byte),
    ENQ_ROW("STANDARD", enq_standard),
    ENQ_ROW("SUBNET", enq_net),
    ENQ_ROW("SYSTEM", enq_text),
    ENQ_ROW("SYS_CAMS", enq_byte),
    ENQ_ROW("SYS_VAR", enq_sys_var),
    ENQ_ROW("TERM", enq_term),
    ENQ_ROW("TEST_JIG", enq_text),
    ENQ_ROW("TEST_STAGE", enq_byte),
    ENQ_ROW("TIMEZONE", enq_text),
    ENQ_ROW("USERNAME", enq_text),
    {.word = nullptr, .enabled = 0, .handler = nullptr, .help = nullptr},
};

// ENQUIRE: field 2 names the item. An unknown or failing item is followed
// by the ENQUIRE help page; the command itself still succeeds.
int mci_cmd_enquire(const char *message) {
  char word[MCI_FIELD_SIZE];
  if (int bad = mci_read_head(message, 2, word)) return bad;
  mci_dispatch_or_help(mci_enquire_table, word, message, mci_print_enquire_help);
  return 0;
}

namespace {

struct help_line {
  const char *command;
  const char *text;
};
// Alphabetical.
const help_line ENQUIRE_HELP[] = {
    {"ENQUIRE\\ACCOUNT", "show the account code"},
    {"ENQUIRE\\APPDRIVE", "show the application drive"},
    {"ENQUIRE\\APPLICATION", "show the application name"},
    {"ENQUIRE\\ARC_HOST", "show the ARC host"},
    {"ENQUIRE\\ARC_ID", "show the ARC identification"},
    {"ENQUIRE\\ARC_IP\\<port>", "show the IP address of the ARC for a PPP port"},
    {"ENQUIRE\\ARC_PORT", "show the ARC network port"},
    {"ENQUIRE\\ARC_PROFILE", "show the ARC dial profile"},
    {"ENQUIRE\\BASE_IP", "show the PPP base IP address"},
    {"ENQUIRE\\BOARD_REV", "show the hardware board revision"},
    {"ENQUIRE\\BS8418", "show whether BS8418 defaults are enabled"},
    {"ENQUIRE\\BUILD_OPT", "show the build option bitmask"},
    {"ENQUIRE\\CAL_COUNTER", "show the calibration counter"},
    {"ENQUIRE\\CARD_MAC\\<slot>\\<path>", "show the codec card mac for the path"},
    {"ENQUIRE\\DATADRIVE", "show the data drive"},
    {"ENQUIRE\\DBASEDRIVE", "show the database drive"},
    {"ENQUIRE\\DNS_PRI", "show the primary DNS server"},
    {"ENQUIRE\\DNS_SEC", "show the secondary DNS server"},
    {"ENQUIRE\\ENCODERREG\\<enc>\\<reg>", "show a video encoder register"},
    {"ENQUIRE\\ETHER_IP\\<port>", "show the IP address of an ethernet port"},
    {"ENQUIRE\\ETHER_MASK", "show the enabled ethernet ports"},
    {"ENQUIRE\\ETHER_PORT\\<port>", "show the ethernet port settings"},
    {"ENQUIRE\\FIRST_CAL", "show the date of the first calibration"},
    {"ENQUIRE\\FSTORE", "show the framestore type"},
    {"ENQUIRE\\FTPDRIVE", "show the FTP drive"},
    {"ENQUIRE\\GATEWAY\\<port>", "show the gateway of an ethernet port"},
    {"ENQUIRE\\HELP", "show this help screen"},
    {"ENQUIRE\\LAST_CAL", "show the date of the last calibration"},
    {"ENQUIRE\\LAST_ECN", "show the last engineering change number"},
    {"ENQUIRE\\MAC_ID\\<port>", "show the MAC address of an ethernet port"},
    {"ENQUIRE\\MAX_REBOOT", "show the reboot count that forces safe mode"},
    {"ENQUIRE\\MODE", "show the unit mode"},
    {"ENQUIRE\\MODEM\\<port>", "show the modem of a COM port"},
    {"ENQUIRE\\NVRDRIVE", "show the NVR drive"},
    {"ENQUIRE\\OPERATOR_ID", "show the operator of the last calibration"},
    {"ENQUIRE\\PCB_SNUM", "show the circuit board serial number"},
    {"ENQUIRE\\PHONE\\<port>", "show the ARC phone number for a PPP port"},
    {"ENQUIRE\\PIN_NUM", "show whether a PIN is set"},
    {"ENQUIRE\\PRODCODE", "show the product code"},
    {"ENQUIRE\\RAW_ALARM", "show raw alarm or BS4737 operation"},
    {"ENQUIRE\\SERIAL_MODE\\<port>", "show the operation of a serial port"},
    {"ENQUIRE\\SNUM", "show the unit serial number"},
    {"ENQUIRE\\SPOT_MON", "show the spot monitor output"},
    {"ENQUIRE\\STANDARD", "show the video standard"},
    {"ENQUIRE\\SUBNET\\<port>", "show the subnet mask of an ethernet port"},
    {"ENQUIRE\\SYS_CAMS", "show the number of video inputs"},
    {"ENQUIRE\\SYS_VAR\\<name>", "show the value of a system variable"},
    {"ENQUIRE\\SYSTEM", "show the system name"},
    {"ENQUIRE\\TEMPDRIVE", "show the temporary drive"},
    {"ENQUIRE\\TERM", "show the current camera termination mask"},
    {"ENQUIRE\\TEST_JIG", "show the test jig identifier"},
    {"ENQUIRE\\TEST_STAGE", "show the production test stage"},
    {"ENQUIRE\\TIMEZONE", "show the time zone file"},
    {"ENQUIRE\\USERNAME", "show the software user name"},
    {"ENQUIRE\\WEBDRIVE", "show the web drive"},
};

}  // namespace

void mci_print_enquire_help() {
  mci_print("\r\n");
  for (const help_line &l : ENQUIRE_HELP) mci_print("%-20s %s\r\n", l.command, l.text);
  for (const mci_entry *e = mci_enquire_table; e->word != nullptr; e++)
    if (e->help != nullptr) mci_print("ENQUIRE\\%-12s %s\r\n", e->word, e->help);
}

// ---- STATUS ------------------------------------------------------------------------------

namespace {

std::string ip_text(const uint8_t *ip) {
  char buf[20];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

std::string mac_text(const uint8_t *m) {
  char buf[24];
  snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

void pair(const char *label, const std::string &live, const std::string &edit) {
  mci_print("%s%s (%s)\r\n", label, live.c_str(), edit.c_str());
}

const char *security_name(int code) {
  static const char *const NAMES[4] = {"OFF", "OPEN", "PASSWORD", "OPEN"};
  return NAMES[code & 3];
}

void link_mode(const uint8_t *boot, int port) {
  mci_print_link_mode(nullptr, le_get32(boot + EEPROM_BOOT_WORD532), port);
}

}  // namespace

int mci_cmd_status(const char *) {
  // Printed from copies: a slow reader does not hold up the save task.
  uint8_t lb[EEPROM_BOOT_SIZE], eb[EEPROM_BOOT_SIZE], lc[EEPROM_CAL_SIZE], ec[EEPROM_CAL_SIZE];
  bool modified;
  {
    hold h;
    memcpy(lb, live_boot(), sizeof lb);
    memcpy(eb, edit_boot(), sizeof eb);
    memcpy(lc, live_cal(), sizeof lc);
    memcpy(ec, edit_cal(), sizeof ec);
    modified = mci_boot_modified() || mci_calibration_modified();
  }
  mci_print("%s status: current data (user modified)\r\n", product());
  mci_print("\r\n");
  pair("PPP BASE IP: ", ip_text(lb + EEPROM_BOOT_PPP_IP), ip_text(eb + EEPROM_BOOT_PPP_IP));
  static const struct {
    int block;
    const char *label;
  } PPP_LABELS[3] = {{2, "    COM1 :"}, {1, "    COM2 : "}, {3, "    PORT3 : "}};
  for (const auto &p : PPP_LABELS) {
    int b = ppp_block(p.block);
    if (lb[b + PPP_PHONE] == 0 && eb[b + PPP_PHONE] == 0) continue;
    mci_print("%s\r\n", p.label);
    pair("        ARC IP: ", ip_text(lb + b + PPP_ARC_IP), ip_text(eb + b + PPP_ARC_IP));
    pair("        PHONE: ", text(lb, b + PPP_PHONE, 21), text(eb, b + PPP_PHONE, 21));
    pair("        MODEM: ", text(lb, b + PPP_MODEM, 11), text(eb, b + PPP_MODEM, 11));
  }
  uint32_t word = le_get32(lb + EEPROM_BOOT_WORD532);
  for (int port = 0; port < ether_ports(); port++) {
    if (ether_ports() > 1 && !(word & (1u << port))) {
      mci_print("Eth%d port disabled. Use escM\\ether_mask to enable it \r\n", port);
      continue;
    }
    mci_print("Eth%d Configuration : \r\n", port);
    int mac = port ? EEPROM_CAL_MAC1 : EEPROM_CAL_MAC0;
    pair("    MAC: ", mac_text(lc + mac), mac_text(ec + mac));
    int gw = port ? EEPROM_BOOT_GATEWAY1 : EEPROM_BOOT_GATEWAY0;
    int sn = port ? EEPROM_BOOT_SUBNET1 : EEPROM_BOOT_SUBNET0;
    int ip = port ? EEPROM_BOOT_ETH1_IP : EEPROM_BOOT_ETHER_IP;
    pair("    GATEWAY: ", ip_text(lb + gw), ip_text(eb + gw));
    pair("    SUBNET: ", ip_text(lb + sn), ip_text(eb + sn));
    pair("    IP: ", ip_text(lb + ip), ip_text(eb + ip));
    link_mode(lb, port);
  }
  pair("SYSTEM: ", text(lb, EEPROM_BOOT_SITE_NAME, EEPROM_BOOT_SITE_LEN),
       text(eb, EEPROM_BOOT_SITE_NAME, EEPROM_BOOT_SITE_LEN));
  mci_print("APPLICATION: %s.ELF (%s.ELF)\r\n", text(lb, EEPROM_BOOT_APPLICATION, 9).c_str(),
            text(eb, EEPROM_BOOT_APPLICATION, 9).c_str());
  static const char *const ROLES[] = {"APPDRIVE", "DATADRIVE", "DBASEDRIVE", "FTPDRIVE", "LOGDRIVE",
                                      "NVRDRIVE", "PCAPPDRIVE", "TEMPDRIVE", "WEBDRIVE"};
  for (const char *role : ROLES) {
    int off = drive_role_offset(role);
    std::string label = std::string(role) + ": ";
    pair(label.c_str(), text(lb, off, EEPROM_DRIVE_LEN), text(eb, off, EEPROM_DRIVE_LEN));
  }
  pair("ACCOUNT: ", text(lb, BOOT_ACCOUNT_CODE, 3) + "\\" + text(lb, BOOT_ACCOUNT_SITE, 3),
       text(eb, BOOT_ACCOUNT_CODE, 3) + "\\" + text(eb, BOOT_ACCOUNT_SITE, 3));
  mci_print("VIDSTD: %d (%d)\r\n", lc[EEPROM_CAL_VIDEO_STD], ec[EEPROM_CAL_VIDEO_STD]);
  for (int port = 1; port <= SERIAL_PORTS; port++) {
    if (!((g_config.serial_port_mask >> (port - 1)) & 1u)) continue;
    mci_print("COM%d: %s (%s)\r\n", port, serial_role_name(lb[EEPROM_BOOT_SMALL9 + port - 1]),
              serial_role_name(eb[EEPROM_BOOT_SMALL9 + port - 1]));
  }
  mci_print("ENG TELNET SECURITY: %s (%s)\r\n", security_name(lb[BOOT_SECURITY] >> 2),
            security_name(eb[BOOT_SECURITY] >> 2));
  mci_print("DEBUG PORT SECURITY: %s (%s)\r\n", security_name(lb[BOOT_SECURITY]),
            security_name(eb[BOOT_SECURITY]));
  pair("USERNAME: ", text(lc, EEPROM_CAL_USER_NAME, 23), text(ec, EEPROM_CAL_USER_NAME, 23));
  pair("ARC_HOST: ", text(lb, BOOT_ARC_HOST, 32), text(eb, BOOT_ARC_HOST, 32));
  pair("ARC_ID: ", text(lb, BOOT_ARC_ID, 32), text(eb, BOOT_ARC_ID, 32));
  pair("ARC_PROFILE: ", text(lb, BOOT_ARC_PROFILE, 32), text(eb, BOOT_ARC_PROFILE, 32));
  mci_print("\n");
  if (modified) mci_print("WARNING:--Some values modifed and not saved--\r\n\n");
  return 0;
}
