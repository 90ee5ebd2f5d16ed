// MCI SET items (hardware items of the edit copies) and the help pages of
// the HELP command.
//
// SET decodes "%5c" into a backslash before it reads its fields. An item
// that no row knows, or whose handler fails, is followed by the SET help
// page and the command fails (so the caller also shows the main page).
// SET\STANDARD writes the live calibration record at once, under the MCI
// lock like every other write of the records.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <initializer_list>

#include "config/eeprom.h"
#include "console/mci.h"
#include "console/mci_field.h"
#include "console/mci_private.h"
#include "core/log/logger.h"

using namespace mci;

namespace {

constexpr int SET_ARG = 3;  // the field of an item's first argument

int item_arg(const char *message, char *buf, int size) {
  if (mci_get_field(message, SET_ARG, buf, size) != MCI_FIELD_OK) {
    mci_reply("NOK\\MISSING ARGUMENT\\2");
    return 1;
  }
  return 0;
}

void edit_byte(bool calibration, int offset, uint8_t value) {
  mci_lock();
  (calibration ? mci_edit_calibration() : mci_edit_boot())[offset] = value;
  if (calibration)
    mci_mark_calibration_modified();
  else
    mci_mark_boot_modified();
  mci_unlock();
}

int set_help(const char *) {
  mci_print_set_help();
  return 0;
}

int set_board_rev(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (item_arg(message, buf, sizeof buf)) return 1;
  int c = toupper(static_cast<unsigned char>(buf[0]));
  if (c < 'A' || c > 'H' || buf[1] != 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\1");
    return 3;
  }
  logger_print(LOG_DEBUG, "MCI: set board rev: %s\n", buf);
  mci_lock();
  uint8_t *b = mci_edit_calibration() + CAL_BUILD_OPT1;
  *b = uint8_t((*b & ~7u) | unsigned(c - 'A'));
  mci_mark_calibration_modified();
  mci_unlock();
  mci_reply("OK");
  return 0;
}

int set_tw_codec(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (item_arg(message, buf, sizeof buf)) return 1;
  long v = 0;
  if (!number(buf, &v)) {
    mci_reply("NOK\\INVALID ARGUMENT\\1");
    return 2;
  }
  logger_print(LOG_DEBUG, "MCI: set tw codec: %s\n", buf);
  mci_lock();
  uint8_t *b = mci_edit_calibration() + EEPROM_CAL_BUILD_OPT0;
  *b = v ? uint8_t(*b | 0x20) : uint8_t(*b & ~0x20);
  mci_mark_calibration_modified();
  mci_unlock();
  mci_reply("OK");
  return 0;
}

int set_bs8418(const char *message) {
  char buf[9];
  if (item_arg(message, buf, sizeof buf)) return 1;
  bool on = strcasecmp(buf, "ON") == 0;
  mci_lock();
  uint8_t *rec = mci_edit_boot();
  rec[BOOT_BS8418] = on ? 1 : 0;
  if (on) rec[BOOT_RAW_ALARM] = 0;
  mci_mark_boot_modified();
  mci_unlock();
  if (on)
    mci_reply("OK\\BS8418\\DEFAULT");
  else
    mci_reply("OK");
  return 0;
}

int set_raw_alarm(const char *message) {
  char buf[9];
  if (item_arg(message, buf, sizeof buf)) return 1;
  bool on = strcasecmp(buf, "ON") == 0;
  mci_lock();
  uint8_t *rec = mci_edit_boot();
  rec[BOOT_RAW_ALARM] = on ? 1 : 0;
  if (on) rec[BOOT_BS8418] = 0;
  mci_mark_boot_modified();
  mci_unlock();
  mci_reply(on ? "OK\\RAW_ALARM\\ON" : "OK\\RAW_ALARM\\BS4737");
  return 0;
}

// Codec card items: arguments checked, then the card's operation, which
// no slot answers on this unit.
int set_card_mac(const char *message) {
  char buf[MCI_FIELD_SIZE];
  long slot = 0, path = 0;
  if (mci_get_field(message, SET_ARG, buf, sizeof buf) != MCI_FIELD_OK || !number(buf, &slot) ||
      slot < 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 2;
  }
  if (mci_get_field(message, SET_ARG + 1, buf, sizeof buf) != MCI_FIELD_OK ||
      !number(buf, &path) || (path != 0 && path != 1)) {
    mci_reply("NOK\\INVALID ARGUMENT\\3");
    return 2;
  }
  char mac[13];
  if (mci_get_field(message, SET_ARG + 2, mac, sizeof mac) != MCI_FIELD_OK || strlen(mac) != 12) {
    mci_reply("NOK\\INVALID ARGUMENT\\4");
    return 2;
  }
  for (const char *p = mac; *p; p++)
    if (!isxdigit(static_cast<unsigned char>(*p))) {
      mci_reply("NOK\\INVALID ARGUMENT\\4");
      return 2;
    }
  mci_print("SET CARD%ld MAC%ld=%s\r\n", slot, path, mac);
  mci_reply("NOK\\SLOT ERROR\\%ld", slot);
  return 1;
}

int set_cardtype(const char *message) {
  char buf[MCI_FIELD_SIZE], type[6];
  long slot = 0;
  if (mci_get_field(message, SET_ARG, buf, sizeof buf) != MCI_FIELD_OK || !number(buf, &slot) ||
      slot < 0) {
    mci_reply("NOK\\INVALID ARGUMENT\\2");
    return 2;
  }
  if (mci_get_field(message, SET_ARG + 1, type, sizeof type) != MCI_FIELD_OK) {
    mci_reply("NOK\\INVALID ARGUMENT\\3");
    return 2;
  }
  logger_print(LOG_DEBUG, "MCI: set card type: %s\n", type);
  mci_reply("NOK\\SLOT ERROR\\%ld", slot);
  return 1;
}

int set_fstore(const char *message) {
  char buf[9];
  if (item_arg(message, buf, sizeof buf)) return 1;
  int mode = 0;
  for (int type : {2, 3, 1})
    if (strcasecmp(buf, mci_fstore_word(type)) == 0) {
      mode = type;
      break;
    }
  mci_lock();
  mci_edit_boot()[BOOT_UNIT_MODE] = uint8_t(mode);
  mci_mark_boot_modified();
  mci_unlock();
  mci_reply("OK\\FSTORE\\%s", mci_fstore_word(mode));
  return 0;
}

int set_spot_mon(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (item_arg(message, buf, sizeof buf)) return 1;
  long v = 0;
  if (!number(buf, &v) || v < 0 || v > 255) {
    mci_reply("NOK\\INVALID ARGUMENT\\1");
    return 2;
  }
  logger_print(LOG_DEBUG, "MCI: set spot monitor output: %s\n", buf);
  edit_byte(false, BOOT_SPOT_MON, uint8_t(v));
  mci_reply("OK");
  return 0;
}

int set_standard(const char *message) {
  char buf[MCI_FIELD_SIZE];
  if (item_arg(message, buf, sizeof buf)) return 1;
  int std_code;
  if (strcmp(buf, "0") == 0 || strcasecmp(buf, "PAL") == 0)
    std_code = 0;
  else if (strcmp(buf, "1") == 0 || strcasecmp(buf, "NTSC") == 0)
    std_code = 1;
  else {
    mci_reply("NOK\\INVALID ARGUMENT\\1");
    return 3;
  }
  mci_lock();
  mci_live_calibration()[EEPROM_CAL_VIDEO_STD] = uint8_t(std_code);
  mci_edit_calibration()[EEPROM_CAL_VIDEO_STD] = uint8_t(std_code);
  // Marked so that the save task also stores it: otherwise the standard
  // would be lost at the next restart unless another change was saved.
  mci_mark_calibration_modified();
  mci_unlock();
  mci_reply("OK");
  return 0;
}

#define SET_ROW(w, h) {.word = w, .enabled = 1, .handler = h, .help = nullptr}

}  // namespace

const mci_entry mci_set_table[] = {
    SET_ROW("HELP", set_help),
    SET_ROW("BOARD_REV", set_board_rev),
    SET_ROW("TW_CODEC", set_tw_codec),
    SET_ROW("BS8418", set_bs8418),
    SET_ROW("CARD_MAC", set_card_mac),
    SET_ROW("CARDTYPE", set_cardtype),
    SET_ROW("FSTORE", set_fstore),
    SET_ROW("RAW_ALARM", set_raw_alarm),
    SET_ROW("SPOT_MON", set_spot_mon),
    SET_ROW("STANDARD", set_standard),
    {.word = nullptr, .enabled = 0, .handler = nullptr, .help = nullptr},
};

int mci_cmd_set(const char *message) {
  // "%5c" stands for a backslash inside a field; decoded on a copy (the
  // caller's text is not ours to change).
  char decoded[512];
  size_t n = 0;
  for (const char *p = message; *p && n + 1 < sizeof decoded; p++) {
    if (p[0] == '%' && p[1] == '5' && p[2] == 'c') {
      decoded[n++] = '\\';
      p += 2;
    } else {
      decoded[n++] = *p;
    }
  }
  decoded[n] = 0;
  char word[MCI_FIELD_SIZE];
  if (int bad = mci_read_head(decoded, 2, word)) return bad;
  return mci_dispatch_or_help(mci_set_table, word, decoded, mci_print_set_help) != 0 ? 1 : 0;
}

void mci_print_set_help() {
  mci_print("\r\n");
  mci_print("SET\\BOARD_REV\\<rev>  set the hardware board revision\r\n");
  mci_print("SET\\CARD_MAC\\<slot>\\<path>\\<mac string>  set codec mac for path stated\r\n");
  mci_print("SET\\BS8418\\<on/off>  set BS8418 default values\r\n");
  mci_print("SET\\FSTORE\\<NONE/%s/%s/%s>  set framestore type\r\n", mci_fstore_word(1),
            mci_fstore_word(2), mci_fstore_word(3));
  mci_print("SET\\HELP             show this help screen\r\n");
  mci_print("SET\\RAW_ALARM\\<on/off>  set raw alarm or BS4737 operation\r\n");
  mci_print("SET\\STANDARD\\<std>   set the video standard PAL or NTSC\r\n");
  for (const mci_entry *e = mci_set_table; e->word != nullptr; e++)
    if (e->help != nullptr) mci_print("SET\\%-14s %s\r\n", e->word, e->help);
}

// ---- HELP ------------------------------------------------------------------------------

namespace {

void clear_screen() { mci_print("\033[2J\033[H"); }

void lines(const char *const *list) {
  for (; *list; list++) mci_print("%s\r\n", *list);
}

int help_cal(const char *) {
  clear_screen();
  mci_print("%s Test and Calibration\r\n", product());
  static const char *const L[] = {
      "SNUM\\<serial number>        set the unit serial number",
      "PCB_SNUM\\<serial number>    set the circuit board serial number",
      "OPERATOR_ID\\<id>            set the calibration operator",
      "TEST_JIG\\<id>               set the test jig identifier",
      "TEST_STAGE\\<n>              set the production test stage",
      "LAST_ECN\\<n>                set the last engineering change number",
      "USERNAME\\<name>             set the software user name",
      "PIN_NUM\\<pin>               set the PIN",
      "CAL_ERROR\\<preselector>     show the video level deviation",
      "CHROMA_GAIN\\<input>         automatic colour gain calibration",
      "LUMA_GAIN\\<input>\\<signal>  automatic luminance gain calibration",
      "C2QW_AUTOCAL\\<input>        automatic video calibration",
      "ALARM_TEST                  check the alarm inputs",
      "REL_DRIVE\\<relay>\\<state>   drive a relay output",
      "TESTCD                      test the CD writer",
      "TACHO                       show the tacho pulse count",
      nullptr};
  lines(L);
  return 0;
}

int help_network(const char *) {
  clear_screen();
  mci_print("%s Network Setup\r\n", product());
  static const char *const L[] = {
      "ETHER_IP\\aaa\\bbb\\ccc\\ddd        set the IP address of ethernet port 0",
      "ETH1_IP\\aaa\\bbb\\ccc\\ddd         set the IP address of ethernet port 1",
      "SUBNET\\aaa\\bbb\\ccc\\ddd          set the subnet mask of ethernet port 0",
      "ETH1_SUBNET\\aaa\\bbb\\ccc\\ddd     set the subnet mask of ethernet port 1",
      "GATEWAY\\aaa\\bbb\\ccc\\ddd         set the gateway of ethernet port 0",
      "ETH1_GATEWAY\\aaa\\bbb\\ccc\\ddd    set the gateway of ethernet port 1",
      "DNS_PRI\\aaa\\bbb\\ccc\\ddd         set the primary DNS server",
      "DNS_SEC\\aaa\\bbb\\ccc\\ddd         set the secondary DNS server",
      "MAC_ID\\<dev>\\<mac>               set the MAC address of ethernet port 0",
      "ETH1_MAC\\<dev>\\<mac>             set the MAC address of ethernet port 1",
      "ETHER_MASK\\<mask>                set the enabled ethernet ports",
      "ETHER_PORT\\<port>\\<speed>\\<mode>  set ethernet port settings",
      "SYSTEM\\<name>                    set the system name",
      nullptr};
  lines(L);
  return 0;
}

int help_ppp(const char *) {
  clear_screen();
  mci_print("%s PPP setup\r\n", product());
  static const char *const L[] = {
      "BASE_IP\\aaa\\bbb\\ccc\\ddd          set the PPP base IP address",
      "ARC_IP\\<port>\\aaa\\bbb\\ccc\\ddd    set the IP address of the ARC",
      "PHONE\\<port>\\<number>            set the phone number of the ARC",
      "MODEM\\<COM port>\\<product code>  set the modem of a port",
      "ARC_HOST\\<host>                  set the ARC host",
      "ARC_ID\\<id>                      set the ARC identification",
      "ARC_PORT\\<port>                  set the ARC network port",
      "ARC_PROFILE\\<profile>            set the ARC dial profile",
      "ACCOUNT\\<code>\\<site>            set the alarm account",
      nullptr};
  lines(L);
  mci_print_help(nullptr);
  return 0;
}

int help_config(const char *) {
  clear_screen();
  mci_print("%s Machine Configuration\r\n", product());
  static const char *const L[] = {
      "APPLICATION\\<name>          set the application name",
      "APPDRIVE\\<drive>            set the application drive",
      "DATADRIVE\\<drive>           set the data drive",
      "FTPDRIVE\\<drive>            set the FTP drive",
      "WEBDRIVE\\<drive>            set the web drive",
      "TEMPDRIVE\\<drive>           set the temporary drive",
      "NVRDRIVE\\<drive>            set the NVR drive",
      "LOGDRIVE\\<drive>            set the log drive",
      "DBASEDRIVE\\<drive>          set the database drive",
      "PCAPPDRIVE\\<drive>          set the packet capture drive",
      "PRODCODE\\<code>             set the product code",
      "SERIAL_MODE\\<port>\\<mode>   set the operation of a serial port",
      "SECURITY\\<ENG/DEBUG>\\<PASS/OPEN/OFF>  set the console password mode",
      "TIMEZONE\\<file>             set the time zone file",
      "MAX_REBOOT\\<n>              set the reboot count that forces safe mode",
      "SET_TIME\\YY\\MM\\DD\\HH\\MM     set the clock",
      "BUILD_OPT\\<hex mask>         set build option bitmask",
      "    bits 0-4   reserved",
      "    bit 5      quad video codec fitted",
      "    bits 8-10  board revision (A to H)",
      "SHUTDOWN\\<SYSTEM/RESET/RESTORE>  shut down or restart",
      "FACTORY                     restore the factory settings",
      "WRITEFORM                   write the settings form files",
      nullptr};
  lines(L);
  return 0;
}

int help_video(const char *) {
  clear_screen();
  mci_print("%s Video Commands\r\n", product());
  static const char *const L[] = {
      "SYS_CAMS\\<n>                set the number of video inputs",
      "SET_TERM\\<hex mask>         set the video input termination mask",
      "SET\\STANDARD\\<std>          set the video standard PAL or NTSC",
      "VIDSEL\\<channel>            select a video channel for calibration",
      "VIDSAVE                     save the video set-up",
      "CLEARVIDEO\\<ONLY/SYSTEM/RESET>  re-initialise the video control files",
      "ENCODERREG\\<enc>\\<reg>\\<val>  write a video encoder register",
      nullptr};
  lines(L);
  return 0;
}

}  // namespace

const mci_entry mci_help_table[] = {
    SET_ROW("CAL", help_cal),
    SET_ROW("NETWORK", help_network),
    SET_ROW("PPP", help_ppp),
    SET_ROW("CONFIG", help_config),
    SET_ROW("VIDEO", help_video),
    {.word = nullptr, .enabled = 0, .handler = nullptr, .help = nullptr},
};

int mci_cmd_help(const char *message) {
  char topic[MCI_FIELD_SIZE];
  if (mci_get_field(message, 2, topic, sizeof topic) != MCI_FIELD_OK || topic[0] == 0) {
    clear_screen();
    mci_print_help(nullptr);
    return 0;
  }
  char reason[MCI_REASON_SIZE];
  // An unknown topic fails: the dispatcher then shows the main page.
  if (mci_dispatch(mci_help_table, topic, message, reason) != 0) return 1;
  return 0;
}
