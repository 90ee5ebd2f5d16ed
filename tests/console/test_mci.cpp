// Machine control messages: framing, dispatch, privilege, ENQUIRE and SET
// items, the edit copies and a save round, driven through process_mci_msg
// on a thread whose standard output is captured, over fixture records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "console/mci.h"
#include "console/mci_field.h"
#include "console/tn_cmd.h"
#include "drivers/rtc_drv.h"
#include "net/ident.h"
#include "tests/console/console_test_util.h"

namespace {

// The live records the MCI works on (static: system variables point here).
uint8_t g_boot[EEPROM_BOOT_SIZE];
// Like g_boot, this array is the live side of the tests: SetUp hands both to mci_edit_init, and a
// test that pokes a byte here directly has to call mci_edit_init again before the edit copy shows
// it.
uint8_t g_cal[EEPROM_CAL_SIZE];

// A store that keeps what it was given.
struct fake_store {
  // The counters tell a test whether a record was written at all. The two result fields are what
  // the store functions return, so setting one to -1 makes the next store of that record fail.
  int boot_calls = 0, cal_calls = 0;
  int boot_result = 0, cal_result = 0;
  std::vector<uint8_t> boot, cal;
};
// The store functions get only a record pointer, with no context argument, so what they record has
// to live in a global. SetUp replaces it with a fresh value for each test.
fake_store g_store;
// The bytes are kept before the preset result is returned, so a store that reports failure still
// counts as a call and still leaves its record in boot.
int store_boot(const uint8_t *r) {
  g_store.boot_calls++;
  g_store.boot.assign(r, r + EEPROM_BOOT_SIZE);
  return g_store.boot_result;
}
int store_cal(const uint8_t *r) {
  g_store.cal_calls++;
  g_store.cal.assign(r, r + EEPROM_CAL_SIZE);
  return g_store.cal_result;
}
const mci_store_ops FAKE_OPS = {.store_boot = store_boot, .store_calibration = store_cal};

// Copies the terminating null as well, so "old-name" writes 9 bytes. Bytes after it keep their
// earlier values, and the caller must know that the field is long enough.
void put_text(uint8_t *rec, int offset, const char *text) { memcpy(rec + offset, text, strlen(text) + 1); }

// The callback given to capture receives one void pointer, so the message, its source and the
// result travel together in this struct.
struct run_args {
  const char *message;
  int source;
  int result;
};

// Output and result of one message.
std::string run(const char *message, int source = MCI_SOURCE_INTERNAL, int *result = nullptr) {
  run_args a{message, source, 0};
  // The callback fills in a.result through the pointer to this local, and it is read only after
  // capture has returned.
  std::string out = console_test::capture(
      [](void *p) {
        auto *r = static_cast<run_args *>(p);
        r->result = process_mci_msg(r->message, r->source);
      },
      &a);
  if (result) *result = a.result;
  return out;
}

// The help pages are taken from the printing functions instead of being spelled out. The tests
// therefore check which page follows a reply, and a change in the wording of a page does not break
// them.
std::string main_help() {
  return console_test::capture([](void *) { mci_print_help(nullptr); }, nullptr);
}
std::string enquire_help() {
  return console_test::capture([](void *) { mci_print_enquire_help(); }, nullptr);
}
std::string set_help() {
  return console_test::capture([](void *) { mci_print_set_help(); }, nullptr);
}

// Builds the frame expected around a reply: ESC, P, a backslash, the text, then CR LF. reply("OK")
// is 7 bytes long.
std::string reply(const std::string &text) { return "\033P\\" + text + "\r\n"; }

// Every test starts with edit copies equal to the live records, an empty store and engineering
// mode off. SetUp assigns all of this outright, so table tests also call it by hand to start a row
// afresh.
class MciTest : public testing::Test {
 protected:
  void SetUp() override {
    platform_default_boot_data(g_boot);
    memset(g_cal, 0, sizeof g_cal);
    put_text(g_cal, EEPROM_CAL_MAGIC, "ZTL");
    put_text(g_cal, EEPROM_CAL_SERIAL, "SN-OLD");
    put_text(g_cal, 66, "1234");
    g_cal[EEPROM_CAL_CAMERAS] = 4;
    const uint8_t ip[4] = {192, 168, 1, 10};
    memcpy(g_boot + EEPROM_BOOT_ETHER_IP, ip, 4);
    put_text(g_boot, EEPROM_BOOT_SITE_NAME, "old-name");
    // With one port configured the tables expect eth0 to be accepted and ETH1, or port 1, to be
    // answered as out of range.
    g_config.cfg_eth_ports = 1;
    g_store = fake_store{};
    mci_set_store_ops(&FAKE_OPS);
    // This has to follow the lines that fill the two records, because the edit copies start out
    // with what the live records hold at this moment.
    mci_edit_init(g_boot, g_cal);
    // Holds engineering mode off, so that a serial caller is refused unless a test turns the mode
    // on.
    tn_engineering_mode_force(0);
  }
  // The store table and the engineering mode are shared by the whole test program, so they are put
  // back here and later tests cannot reach g_store through them.
  void TearDown() override {
    mci_set_store_ops(nullptr);
    tn_engineering_mode_force(-1);
  }
};

// ---- framing and dispatch ----

struct frame_case {
  const char *message;
  std::string want;  // "<main>", "<enquire>", "<set>" expand to the pages
  // The result is checked apart from the text because the same text can come with different
  // results: the bare main page goes with -1 for an unknown word but with 1 for HELP with an
  // unknown topic.
  int result;
};

// Copies the text and replaces each known page name by the page itself. For reply("OK") + "<main>"
// the reply is copied up to the '<', then main_help() is appended.
std::string expand(const std::string &want) {
  std::string out;
  size_t at = 0;
  // Here at is the index of the first character not yet handled. When no '<' is left, the rest is
  // copied in one piece and the loop ends.
  while (at < want.size()) {
    size_t lt = want.find('<', at);
    if (lt == std::string::npos) {
      out += want.substr(at);
      break;
    }
    out += want.substr(at, lt - at);
    size_t gt = want.find('>', lt);
    // The name keeps both brackets, so a name that is not one of the three pages goes into the
    // output unchanged.
    std::string name = want.substr(lt, gt - lt + 1);
    if (name == "<main>")
      out += main_help();
    else if (name == "<enquire>")
      out += enquire_help();
    else if (name == "<set>")
      out += set_help();
    else
      out += name;
    // Each '<' in the wanted text must have its '>'. Without one gt would be npos, and adding 1
    // would wrap at round to 0.
    at = gt + 1;
  }
  return out;
}

TEST_F(MciTest, FramingAndDispatchTable) {
  // The rows run in order on one fixture, so a row that changes an edit copy affects those after
  // it. They also show the framing rules: the first letter may be m or M, what follows it up to
  // the first backslash is ignored ("Mxyz"), and an empty command word is treated like an unknown
  // one.
  const frame_case cases[] = {
      // Before anything below changes an edit copy.
      {"M\\SAVE", reply("NOK\\NOTHING TO SAVE, ALREADY SAVED"), 0},
      {"M\\STORE", reply("NOK\\NOTHING TO SAVE, ALREADY SAVED"), 0},
      {"M", reply("NOK\\UNKNOWN COMMAND"), 2},
      {"X\\STATUS", reply("NOK\\NOT LOCAL COMMAND"), 2},
      {"", reply("NOK\\NOT LOCAL COMMAND"), 2},
      {"Mxyz\\FORMAT\\c", reply("NOK\\Format not currently supported"), 0},
      {"m\\format\\C", reply("NOK\\Format not currently supported"), 0},
      {"M\\FORMAT\\1", reply("NOK\\INVALID ARGUMENT\\1") + "<main>", 2},
      {"M\\FORMAT", reply("NOK\\MISSING ARGUMENT\\1") + "<main>", 1},
      {"M\\MAX_REBOOT\\0", reply("NOK\\INVALID RANGE (0-254)") + "<main>", 3},
      {"M\\MAX_REBOOT\\256", reply("NOK\\INVALID RANGE (0-254)") + "<main>", 3},
      {"M\\MAX_REBOOT\\255", reply("OK"), 0},
      {"M\\MAX_REBOOT\\x", reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER") + "<main>", 2},
      {"M\\NOSUCH", "<main>", -1},
      {"M\\", "<main>", -1},
      {"M\\ENQUIRE\\NOSUCH", "<enquire>", 0},
      {"M\\ENQUIRE", reply("NOK\\UNKNOWN COMMAND") + "<main>", 3},
      {"M\\SET\\NOSUCH", "<set><main>", 1},
      {"M\\SET", reply("NOK\\UNKNOWN COMMAND") + "<main>", 3},
      {"M\\VIDGET\\a\\b", reply("NOK\\NOT_IMPLEMENTED") + "<main>", 1},
      {"M\\VIDSET\\a\\b\\c", reply("NOK\\NOT_IMPLEMENTED") + "<main>", 1},
      {"M\\GDB", "", 0},
      {"M\\HELP\\NOSUCH", "<main>", 1},
      {"M\\ETHER_PORT\\1\\100", reply("NOK\\INVALID ARGUMENT\\2") + "<main>", 2},
      {"M\\ETHER_PORT\\0\\fast", reply("NOK\\INVALID ARGUMENT\\2") + "<main>", 2},
      {"M\\SHUTDOWN\\NOW", reply("NOK\\INVALID ARGUMENT\\1") + "<main>", 3},
      {"M\\DATADRIVE\\9abc", reply("NOK\\INVALID ARGUMENT\\2\\NOT A LETTER") + "<main>", 2},
      {"M\\VIDSEL\\2", reply("FAIL\\2\\0\\0") + "<main>", 1},
      {"M\\SEND_KEY\\12\\0x1F", reply("OK"), 0},
      {"M\\SEND_KEY\\12\\k", reply("NOK\\INVALID ARGUMENT\\2\\NOT A NUMBER") + "<main>", 2},
      {"M\\SEND_KEY\\70000", reply("NOK\\INVALID ARGUMENT\\1\\OUT OF RANGE") + "<main>", 3},
      {"M\\SEND_KEY", reply("NOK\\MISSING ARGUMENT\\1") + "<main>", 1},
      {"M\\CBUS_CHECK\\5", reply("CBUS_CHECK\\NONE"), 0},
  };
  for (const frame_case &c : cases) {
    // No row expects 99, so a result that was never written back shows up as a failure.
    int result = 99;
    std::string out = run(c.message, MCI_SOURCE_INTERNAL, &result);
    // The page names are expanded here, after the message has run, so each page is captured in the
    // state the message left behind.
    EXPECT_EQ(out, expand(c.want)) << c.message;
    EXPECT_EQ(result, c.result) << c.message;
  }
  // A null message has an answer of its own, unlike the empty string in the table, which is told
  // that it is not a local command. Both give result 2.
  int result = 99;
  EXPECT_EQ(run(nullptr, MCI_SOURCE_INTERNAL, &result), reply("NOK\\INVALID INPUT"));
  EXPECT_EQ(result, 2);
}

TEST_F(MciTest, CommandWordIsUpperCasedAndCut) {
  std::string out = run("M\\status");
  // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
  // rest of the status page is left open.
  EXPECT_EQ(out.rfind("Unit status: current data (user modified)\r\n\r\n", 0), 0u) << out;
  // 21 characters: cut to 20, which names no command.
  EXPECT_EQ(run("M\\ENQUIREXXXXXXXXXXXXX\\SNUM"), main_help());
  char reason[MCI_REASON_SIZE];
  // Calling mci_dispatch directly shows the codes behind the replies: -1 for a word that is not in
  // the table and -2 for one that is there but disabled, each with a reason text.
  EXPECT_EQ(mci_dispatch(mci_command_table, "nosuch", "M\\nosuch", reason), -1);
  EXPECT_STREQ(reason, "Unknown command");
  // A null word ends the table. The OFF entry has no handler, so the dispatcher must look at
  // enabled before it calls anything. The lookup below passes "off" and still finds "OFF".
  const mci_entry disabled[] = {{.word = "OFF", .enabled = 0, .handler = nullptr, .help = nullptr},
                                {.word = nullptr, .enabled = 0, .handler = nullptr, .help = nullptr}};
  EXPECT_EQ(mci_dispatch(disabled, "off", "M\\off", reason), -2);
  EXPECT_STREQ(reason, "Not supported");
}

TEST_F(MciTest, PrivilegedCommandsNeedAPrivilegedCaller) {
  struct priv_case {
    int source;
    bool engineering;
    bool allowed;
  } cases[] = {
      {MCI_SOURCE_INTERNAL, false, true},
      {MCI_SOURCE_CONSOLE, false, true},
      {MCI_SOURCE_CGI, false, false},
      {MCI_SOURCE_CGI | MCI_SOURCE_ADMIN, false, true},
      {MCI_SOURCE_SERIAL, false, false},
      {MCI_SOURCE_SERIAL, true, true},
  };
  // A change is allowed for the internal and console sources, for a CGI source carrying the admin
  // bit, and for a serial source while engineering mode is on. The other rows must be refused.
  for (const priv_case &c : cases) {
    tn_engineering_mode_force(c.engineering ? 1 : 0);
    // Starts each row with unmodified copies. Otherwise the serial number set by the console row
    // would leave the calibration marked as modified, and the refused CGI row after it would fail
    // its last check.
    mci_edit_init(g_boot, g_cal);
    int result = 0;
    std::string out = run("M\\SNUM\\NEW", c.source, &result);
    if (c.allowed) {
      EXPECT_EQ(out, reply("OK")) << c.source;
      EXPECT_TRUE(mci_calibration_modified());
    } else {
      EXPECT_EQ(out, reply("NOK\\NOT AUTHORISED")) << c.source;
      EXPECT_EQ(result, 2);
      EXPECT_FALSE(mci_calibration_modified());
    }
    // Reporting commands are open to every caller.
    EXPECT_EQ(run("M\\ENQUIRE\\SNUM", c.source), reply("SNUM\\SN-OLD"));
    // Only the prefix is compared, since the time itself differs from run to run.
    EXPECT_EQ(run("M\\TIME", c.source).rfind("Current time ", 0), 0u);
    // HELP sends the terminal sequences for clearing the screen and moving the cursor home before
    // the page. The unknown-word answer is the page alone.
    EXPECT_EQ(run("M\\HELP", c.source), "\033[2J\033[H" + main_help());
  }
  // Even a harmless change command is refused; an unknown word still gets help.
  EXPECT_EQ(run("M\\SAVE", MCI_SOURCE_CGI), reply("NOK\\NOT AUTHORISED"));
  // SET is refused as a whole, before its item matters, so even its help page is closed to this
  // caller. The ENQUIRE help page is open.
  EXPECT_EQ(run("M\\SET\\HELP", MCI_SOURCE_CGI), reply("NOK\\NOT AUTHORISED"));
  EXPECT_EQ(run("M\\NOSUCH", MCI_SOURCE_CGI), main_help());
}

// ---- ENQUIRE ----

TEST_F(MciTest, EnquireItemsTable) {
  // A stored 0 is not reported as such: the MAX_REBOOT row below expects 15.
  g_cal[EEPROM_CAL_MAX_REBOOT] = 0;
  // Board revisions are stored counting from A as 0, so the 2 put here is reported as C.
  g_cal[130] = 2;
  g_cal[EEPROM_CAL_BUILD_OPT0] = 0x21;
  g_cal[EEPROM_CAL_COUNTER] = 7;
  const uint8_t mac[6] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x5A};
  memcpy(g_cal + EEPROM_CAL_MAC0, mac, 6);
  // Some items answer from the live record and others from the edit copy, so the bytes poked above
  // have to be loaded into the copy as well.
  mci_edit_init(g_boot, g_cal);
  // There is no result column: every row gives 0, including those that answer NOK and print the
  // ENQUIRE page.
  struct enq_case {
    const char *message;
    std::string want;
  } cases[] = {
      {"M\\ENQUIRE\\ACCOUNT", reply("ACCOUNT\\XXX\\000")},
      {"M\\ENQUIRE\\APPDRIVE", reply("APPDRIVE\\mdd0")},
      {"M\\ENQUIRE\\tempdrive", reply("TEMPDRIVE\\rdd0")},
      {"M\\ENQUIRE\\NVRDRIVE", reply("NVRDRIVE\\nvd0")},
      {"M\\ENQUIRE\\APPLICATION", reply("APPLICATION\\X7QTN")},
      {"M\\ENQUIRE\\ARC_PORT", reply("ARC_PORT\\26")},
      {"M\\ENQUIRE\\ARC_IP\\1", reply("ARC_IP\\1\\0.0.0.0")},
      {"M\\ENQUIRE\\ARC_IP", reply("NOK\\MISSING ARGUMENT\\3") + "<enquire>"},
      {"M\\ENQUIRE\\ARC_IP\\x", reply("NOK\\INVALID ARGUMENT\\3\\NOT A NUMBER") + "<enquire>"},
      {"M\\ENQUIRE\\ARC_IP\\4", reply("NOK\\INVALID ARGUMENT\\3\\OUT OF RANGE") + "<enquire>"},
      {"M\\ENQUIRE\\PHONE", reply("NOK\\MISSING ARGUMENT\\2") + "<enquire>"},
      {"M\\ENQUIRE\\PHONE\\0", reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE") + "<enquire>"},
      {"M\\ENQUIRE\\BOARD_REV", reply("BOARD_REV\\C")},
      {"M\\ENQUIRE\\BUILD_OPT", reply("BUILD_OPT\\0221")},
      {"M\\ENQUIRE\\BS8418", reply("BS8418\\DISABLED")},
      {"M\\ENQUIRE\\RAW_ALARM", reply("RAW_ALARM\\BS4737")},
      {"M\\ENQUIRE\\CAL_COUNTER", reply("CAL_COUNTER\\7")},
      {"M\\ENQUIRE\\MAX_REBOOT", reply("MAX_REBOOT\\15")},
      {"M\\ENQUIRE\\ETHER_IP\\ETH0", reply("ETHER_IP\\eth0\\192.168.1.10")},
      {"M\\ENQUIRE\\ETHER_IP\\0", reply("ETHER_IP\\eth0\\192.168.1.10")},
      {"M\\ENQUIRE\\ETHER_IP\\ETH1", reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE") + "<enquire>"},
      {"M\\ENQUIRE\\ETHER_IP\\-1", reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE") + "<enquire>"},
      {"M\\ENQUIRE\\ETHER_IP\\lan", reply("NOK\\INVALID ARGUMENT\\2\\NOT A NUMBER") + "<enquire>"},
      {"M\\ENQUIRE\\MAC_ID\\0", reply("MAC_ID\\eth0\\00\\10\\20\\30\\40\\5A")},
      {"M\\ENQUIRE\\ETHER_MASK", reply("ETHER_MASK\\eth0")},
      {"M\\ENQUIRE\\ETHER_PORT\\0", reply("ETHER_PORT\\0\\Autonegotiation")},
      {"M\\ENQUIRE\\ETHER_PORT\\1", reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE") + "<enquire>"},
      {"M\\ENQUIRE\\FSTORE", reply("FSTORE\\NONE")},
      {"M\\ENQUIRE\\MODE", reply("MODE\\ENCODER_MODE")},
      {"M\\ENQUIRE\\PIN_NUM", reply("PIN\\********")},
      {"M\\ENQUIRE\\SERIAL_MODE\\1", reply("SERIAL_MODE\\1\\Debug")},
      {"M\\ENQUIRE\\SERIAL_MODE\\2", reply("SERIAL_MODE\\2\\General Purpose")},
      {"M\\ENQUIRE\\SERIAL_MODE\\10", reply("NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE") + "<enquire>"},
      {"M\\ENQUIRE\\MODEM\\COM9", reply("NOK\\INVALID ARGUMENT\\1\\PORT NOT ENABLED") + "<enquire>"},
      {"M\\ENQUIRE\\MODEM\\x", reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER") + "<enquire>"},
      {"M\\ENQUIRE\\SNUM", reply("SNUM\\SN-OLD")},
      {"M\\ENQUIRE\\STANDARD", reply("STANDARD\\PAL")},
      {"M\\ENQUIRE\\SYS_CAMS", reply("SYS_CAMS\\4")},
      {"M\\ENQUIRE\\SYSTEM", reply("SYSTEM\\old-name")},
      {"M\\ENQUIRE\\SYS_VAR\\no_such_variable", reply("NOK\\UNKNOWN VARIABLE")},
      {"M\\ENQUIRE\\SYS_VAR", reply("NOK\\MISSING ARGUMENT\\2") + "<enquire>"},
      {"M\\ENQUIRE\\CARD_MAC\\0\\1", reply("NOK\\SLOT ERROR\\0") + "<enquire>"},
      {"M\\ENQUIRE\\CARD_MAC\\0\\2", reply("NOK\\INVALID ARGUMENT\\3") + "<enquire>"},
      {"M\\ENQUIRE\\ENCODERREG", reply("NOK\\MISSING ARGUMENT") + "<enquire>"},
      {"M\\ENQUIRE\\HELP", "<enquire>"},
  };
  for (const enq_case &c : cases) {
    int result = 99;
    // The messages come from a CGI source without the admin bit, so the table also shows that each
    // of these items can be read without privilege.
    EXPECT_EQ(run(c.message, MCI_SOURCE_CGI, &result), expand(c.want)) << c.message;
    EXPECT_EQ(result, 0) << c.message;
  }
}

TEST_F(MciTest, EnquireSysVarRefusesSecrets) {
  // The buffers are static because a system variable keeps pointing at its storage after the test
  // has ended.
  static char plain[16] = "visible";
  static char secret[16] = "hunter2";
  // Registration outlives the test, so the flag keeps a repeated run in the same process from
  // adding the same names twice.
  static bool registered = false;
  if (!registered) {
    sv_create_system("mci_test_plain", SV_STRING, plain, sizeof plain, 1, nullptr, 0);
    sv_create_system("mci_test_secret", SV_STRING | SV_NO_ECHO, secret, sizeof secret, 1, nullptr, 0);
    registered = true;
  }
  EXPECT_EQ(run("M\\ENQUIRE\\SYS_VAR\\mci_test_plain"), reply("SYS_VAR\\mci_test_plain\\visible"));
  std::string out = run("M\\ENQUIRE\\SYS_VAR\\mci_test_secret");
  // The answer is the one an unknown name gets, so the caller cannot even tell that the variable
  // exists. The SV_NO_ECHO flag is the only difference in kind between the two registrations.
  EXPECT_EQ(out, reply("NOK\\UNKNOWN VARIABLE"));
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

TEST_F(MciTest, EnquireReadsLiveOrEditCopyAsTheItemSays) {
  EXPECT_EQ(run("M\\SNUM\\ABC"), reply("OK"));
  // The underscore is stored as a hyphen: new_name reads back as new-name in the checks below.
  EXPECT_EQ(run("M\\SYSTEM\\new_name"), reply("OK"));
  EXPECT_EQ(run("M\\ENQUIRE\\SNUM"), reply("SNUM\\SN-OLD"));       // live
  EXPECT_EQ(run("M\\ENQUIRE\\SYSTEM"), reply("SYSTEM\\new-name"));  // edit copy
  std::string status = run("M\\STATUS");
  // Where the two copies differ, the status page shows the live value first and the edited one in
  // brackets.
  EXPECT_NE(status.find("SYSTEM: old-name (new-name)\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("WARNING:--Some values modifed and not saved--\r\n\n"), std::string::npos);
  // The round is run directly, without a SAVE command before it. It brings the edits into the live
  // records, which is why SNUM, an item read live, answers ABC only from here on.
  mci_save_round();
  EXPECT_EQ(run("M\\ENQUIRE\\SNUM"), reply("SNUM\\ABC"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(g_boot + 4)), "new-name");
}

TEST_F(MciTest, SettersChangeTheEditCopyOnly) {
  // Each row sends a change and then reads the item back with a second message. For a refused
  // change, after holds the value the fixture started with.
  struct set_case {
    const char *message;
    std::string want;
    const char *enquire;
    std::string after;
  } cases[] = {
      {"M\\ETHER_PORT\\0\\100", reply("OK"), "M\\ENQUIRE\\ETHER_PORT\\0",
       reply("ETHER_PORT\\0\\100BaseT\\Full-duplex")},
      {"M\\ETHER_PORT\\0\\10\\half", reply("OK"), "M\\ENQUIRE\\ETHER_PORT\\0",
       reply("ETHER_PORT\\0\\10BaseT\\Half-duplex")},
      {"M\\ETHER_PORT\\0\\0", reply("OK"), "M\\ENQUIRE\\ETHER_PORT\\0",
       reply("ETHER_PORT\\0\\Autonegotiation")},
      {"M\\ETHER_IP\\10.1.2.3", reply("OK"), "M\\ENQUIRE\\ETHER_IP\\0",
       reply("ETHER_IP\\eth0\\10.1.2.3")},
      {"M\\GATEWAY\\10\\1\\2\\254", reply("OK"), "M\\ENQUIRE\\GATEWAY\\0",
       reply("GATEWAY\\eth0\\10.1.2.254")},
      {"M\\SUBNET\\255.255.0", reply("NOK\\INVALID ARGUMENT\\1") + "<main>", "M\\ENQUIRE\\SUBNET\\0",
       reply("SUBNET\\eth0\\0.0.0.0")},
      {"M\\DNS_PRI\\8.8.8.8", reply("OK"), "M\\ENQUIRE\\DNS_PRI", reply("DNS_PRI\\8.8.8.8")},
      {"M\\ARC_IP\\2\\1.2.3.4", reply("OK"), "M\\ENQUIRE\\ARC_IP\\2", reply("ARC_IP\\2\\1.2.3.4")},
      {"M\\PHONE\\3\\0123456", reply("OK"), "M\\ENQUIRE\\PHONE\\3", reply("PHONE\\3\\0123456")},
      {"M\\PHONE\\4\\0123456", reply("NOK\\INVALID ARGUMENT\\1\\OUT OF RANGE") + "<main>",
       "M\\ENQUIRE\\PHONE\\3", reply("PHONE\\3\\")},
      {"M\\MODEM\\COM1\\US56K", reply("OK\\SELECTED US56K"), "M\\ENQUIRE\\MODEM\\COM1",
       reply("MODEM\\COM1\\US56K")},
      {"M\\ACCOUNT\\ABC\\123", reply("OK"), "M\\ENQUIRE\\ACCOUNT", reply("ACCOUNT\\ABC\\123")},
      {"M\\ACCOUNT\\ABC\\12x", reply("NOK\\INVALID ARGUMENT\\2\\NOT A NUMBER") + "<main>",
       "M\\ENQUIRE\\ACCOUNT", reply("ACCOUNT\\XXX\\000")},
      {"M\\ARC_HOST\\arc.example", reply("OK"), "M\\ENQUIRE\\ARC_HOST", reply("ARC_HOST\\arc.example")},
      {"M\\ARC_PORT\\5000", reply("OK"), "M\\ENQUIRE\\ARC_PORT", reply("ARC_PORT\\5000")},
      {"M\\ARC_PORT\\70000", reply("NOK\\INVALID ARGUMENT\\1\\OUT OF RANGE") + "<main>",
       "M\\ENQUIRE\\ARC_PORT", reply("ARC_PORT\\26")},
      {"M\\APPLICATION\\LONGAPPNAME", reply("OK"), "M\\ENQUIRE\\APPLICATION",
       reply("APPLICATION\\LONGAPPN")},
      {"M\\WEBDRIVE\\hdd1", reply("OK"), "M\\ENQUIRE\\WEBDRIVE", reply("WEBDRIVE\\hdd1")},
      {"M\\TIMEZONE\\GMT0BST", reply("OK"), "M\\ENQUIRE\\TIMEZONE", reply("TIMEZONE\\GMT0BST")},
      {"M\\SERIAL_MODE\\2\\3", reply("OK\\SELECTED Telemetry/3 OPERATION FOR PORT 2"),
       "M\\ENQUIRE\\SERIAL_MODE\\2", reply("SERIAL_MODE\\2\\Telemetry")},
      {"M\\SERIAL_MODE\\10\\3", reply("NOK\\INVALID ARGUMENT\\1\\OUT OF RANGE") + "<main>",
       "M\\ENQUIRE\\SERIAL_MODE\\2", reply("SERIAL_MODE\\2\\General Purpose")},
      {"M\\MAC_ID\\eth0\\0010203040AB", reply("OK"), "M\\ENQUIRE\\MAC_ID\\0",
       reply("MAC_ID\\eth0\\00\\10\\20\\30\\40\\AB")},
      {"M\\MAC_ID\\eth0\\0110203040AB", reply("NOK\\INVALID ARGUMENT\\2") + "<main>",
       "M\\ENQUIRE\\MAC_ID\\0", reply("MAC_ID\\eth0\\00\\00\\00\\00\\00\\00")},
      {"M\\ETHER_MASK\\0", reply("OK"), "M\\ENQUIRE\\ETHER_MASK", reply("ETHER_MASK")},
  };
  // Among the rows, GATEWAY shows that the four numbers may be separated by backslashes as well as
  // by dots, SUBNET that three numbers are refused, and APPLICATION that a name is cut to 8
  // characters, LONGAPPNAME becoming LONGAPPN.
  for (const set_case &c : cases) {
    // Each row needs fresh records. The row that tries PHONE 4 expects phone 3 to be empty,
    // although the row before it has just stored a number there.
    SetUp();
    EXPECT_EQ(run(c.message), expand(c.want)) << c.message;
    EXPECT_EQ(run(c.enquire), expand(c.after)) << c.message;
  }
  // The live boot record has not changed.
  uint8_t defaults[EEPROM_BOOT_SIZE];
  platform_default_boot_data(defaults);
  EXPECT_EQ(memcmp(g_boot + EEPROM_BOOT_TIMEZONE, defaults + EEPROM_BOOT_TIMEZONE, 9), 0);
}

// Stands in for the battery-backed variables, one 32-bit word each. It is not cleared between
// tests.
uint32_t g_rtc[RTC_DRV_VARS];
// The driver passes byte offsets, so dividing by 4 gives the word index: offset 8 is g_rtc[2]. The
// offset is not checked here and must lie below 4 * RTC_DRV_VARS.
int rtc_read(uint32_t offset, uint32_t *value) {
  *value = g_rtc[offset / 4];
  return 0;
}
int rtc_write(uint32_t offset, uint32_t value) {
  g_rtc[offset / 4] = value;
  return 0;
}
const rtc_drv_ram_ops RTC_OPS = {.read = rtc_read, .write = rtc_write, .write_ptr = nullptr};

TEST_F(MciTest, TerminationMaskGoesToTheBatteryBackedVariables) {
  rtc_drv_configure(&RTC_OPS, RTC_DRV_VARS);
  // The 15 hex digits form a 64-bit mask whose upper word is 0x08000000 and whose lower word is
  // 0x1F. The enquiry pads it to 16 digits, hence the leading 0 in its answer.
  EXPECT_EQ(run("M\\SET_TERM\\80000000000001F"), reply("OK"));
  EXPECT_EQ(run("M\\ENQUIRE\\TERM"), reply("TERM\\080000000000001F"));
  EXPECT_EQ(g_rtc[RTC_VAR_TERM_ON_HIGH], 0x08000000u);
  EXPECT_EQ(g_rtc[RTC_VAR_TERM_ON_LOW], 0x1Fu);
  EXPECT_EQ(run("M\\SET_TERM\\xyz"), reply("NOK\\INVALID ARGUMENT\\1\\NOT A NUMBER") + main_help());
  // Without the battery-backed RAM the command fails instead of claiming success.
  rtc_drv_configure(nullptr, 0);
  // With no access functions configured, both directions must report the failure. The write is
  // followed by the main page and the read by the ENQUIRE page.
  EXPECT_EQ(run("M\\SET_TERM\\1"), reply("NOK\\RTC WRITE FAILED") + main_help());
  EXPECT_EQ(run("M\\ENQUIRE\\TERM"), reply("NOK\\RTC READ FAILED") + enquire_help());
  rtc_drv_configure(&RTC_OPS, RTC_DRV_VARS);  // later tests get working variables
}

TEST_F(MciTest, ArcPortChangesOnlyWhenItDiffersFromTheStoredValue) {
  // 26 is what the default record answers, so setting it again is accepted but leaves nothing to
  // save. The next value, 27, differs and marks the boot copy.
  EXPECT_EQ(run("M\\ARC_PORT\\26"), reply("OK"));
  EXPECT_FALSE(mci_boot_modified());
  EXPECT_EQ(run("M\\ARC_PORT\\27"), reply("OK"));
  EXPECT_TRUE(mci_boot_modified());
}

// ---- SET ----

TEST_F(MciTest, SetItems) {
  EXPECT_EQ(run("M\\SET\\BOARD_REV\\c"), reply("OK"));
  // The letter is stored in the low three bits, counting from A as 0, so c gives 2. H would be 7,
  // the highest that fits, and I, which would be 8, is refused below.
  EXPECT_EQ(mci_edit_calibration()[130] & 7, 2);
  // A refused SET item brings two pages after the reply, first the SET page and then the main one.
  EXPECT_EQ(run("M\\SET\\BOARD_REV\\I"), reply("NOK\\INVALID ARGUMENT\\1") + set_help() + main_help());
  EXPECT_EQ(run("M\\SET\\TW_CODEC\\1"), reply("OK"));
  // The item is a single bit, so the test masks it out and checks both that 1 sets it and that 0
  // clears it.
  EXPECT_EQ(mci_edit_calibration()[EEPROM_CAL_BUILD_OPT0] & 0x20, 0x20);
  EXPECT_EQ(run("M\\SET\\TW_CODEC\\0"), reply("OK"));
  EXPECT_EQ(mci_edit_calibration()[EEPROM_CAL_BUILD_OPT0] & 0x20, 0);

  // The two alarm settings exclude each other. Each is turned on while the other is active, so
  // that the checks after it see a byte really go from 1 to 0.
  EXPECT_EQ(run("M\\SET\\RAW_ALARM\\ON"), reply("OK\\RAW_ALARM\\ON"));
  EXPECT_EQ(run("M\\SET\\BS8418\\ON"), reply("OK\\BS8418\\DEFAULT"));
  EXPECT_EQ(mci_edit_boot()[424], 0);  // raw alarm cleared
  EXPECT_EQ(mci_edit_boot()[423], 1);
  EXPECT_EQ(run("M\\SET\\RAW_ALARM\\on"), reply("OK\\RAW_ALARM\\ON"));
  EXPECT_EQ(mci_edit_boot()[423], 0);  // BS8418 cleared
  // Turning the raw alarm off is answered with the name of the setting that then applies, not with
  // OFF.
  EXPECT_EQ(run("M\\SET\\RAW_ALARM\\OFF"), reply("OK\\RAW_ALARM\\BS4737"));
  EXPECT_EQ(run("M\\SET\\BS8418\\OFF"), reply("OK"));

  // The name is accepted in lower case and stored as a number, 2 for FSQ2.
  EXPECT_EQ(run("M\\SET\\FSTORE\\fsq2"), reply("OK\\FSTORE\\FSQ2"));
  EXPECT_EQ(mci_edit_boot()[264], 2);
  // An unknown name is not refused: it selects NONE, is answered with OK and stores 0.
  EXPECT_EQ(run("M\\SET\\FSTORE\\BOGUS"), reply("OK\\FSTORE\\NONE"));
  EXPECT_EQ(mci_edit_boot()[264], 0);

  EXPECT_EQ(run("M\\SET\\SPOT_MON\\3"), reply("OK"));
  // The standard goes into the live copy at once.
  EXPECT_EQ(run("M\\SET\\STANDARD\\NTSC"), reply("OK"));
  // This reads the live record with no save round in between. The other items in this test are
  // checked in the edit copies.
  EXPECT_EQ(g_cal[EEPROM_CAL_VIDEO_STD], 1);
  EXPECT_TRUE(mci_calibration_modified());  // stored by the next save
  EXPECT_EQ(run("M\\ENQUIRE\\STANDARD"), reply("STANDARD\\NTSC"));
  EXPECT_EQ(run("M\\SET\\STANDARD\\2"), reply("NOK\\INVALID ARGUMENT\\1") + set_help() + main_help());
  EXPECT_EQ(run("M\\SET\\STANDARD\\0"), reply("OK"));
  EXPECT_EQ(g_cal[EEPROM_CAL_VIDEO_STD], 0);
  // "%5c" stands for a backslash.
  EXPECT_EQ(run("M\\SET\\BOARD_REV%5ce"), reply("OK"));
  EXPECT_EQ(mci_edit_calibration()[130] & 7, 4);
  // Asking for help is not an error, so the SET page comes alone, without the main page that
  // follows a refused item.
  EXPECT_EQ(run("M\\SET\\HELP"), set_help());
}

TEST_F(MciTest, SetFstoreThenEnquireUsesTheLiveByte) {
  EXPECT_EQ(run("M\\SET\\FSTORE\\FSQ1"), reply("OK\\FSTORE\\FSQ1"));
  // The SET above changed only the edit copy, and this item reads the live record, so the new
  // choice shows only after the save round.
  EXPECT_EQ(run("M\\ENQUIRE\\FSTORE"), reply("FSTORE\\NONE"));
  mci_save_round();
  EXPECT_EQ(run("M\\ENQUIRE\\FSTORE"), reply("FSTORE\\FSQ1"));
  // The mode follows the stored FSTORE choice: with NONE in the default record the same enquiry
  // answers ENCODER_MODE.
  EXPECT_EQ(run("M\\ENQUIRE\\MODE"), reply("MODE\\CONSOLE_MODE"));
}

// ---- save ----

TEST_F(MciTest, SaveRoundStoresModifiedCopiesAndStampsTheCalibration) {
  EXPECT_EQ(run("M\\SAVE"), reply("NOK\\NOTHING TO SAVE, ALREADY SAVED"));
  EXPECT_EQ(run("M\\SNUM\\SN-NEW"), reply("OK"));
  // SAVE only queues the work and replies at once. Nothing has been stored until mci_save_round
  // runs, which the test calls itself so that the moment is known.
  EXPECT_EQ(run("M\\SAVE"), reply("OK\\QUEUED"));
  mci_save_round();
  EXPECT_EQ(g_store.cal_calls, 1);
  // Each record has its own modified mark, and only the calibration was changed, so the boot
  // record must not be written.
  EXPECT_EQ(g_store.boot_calls, 0);
  EXPECT_FALSE(mci_calibration_modified());
  EXPECT_EQ(run("M\\SAVE"), reply("NOK\\NOTHING TO SAVE, ALREADY SAVED"));
  // An ASSERT, because the lines below read the stored bytes by offset and would run past the end
  // of a short vector.
  ASSERT_EQ(g_store.cal.size(), size_t(EEPROM_CAL_SIZE));
  EXPECT_STREQ(reinterpret_cast<const char *>(g_store.cal.data() + EEPROM_CAL_SERIAL), "SN-NEW");
  EXPECT_EQ(g_store.cal[EEPROM_CAL_COUNTER], 1);
  std::string first(reinterpret_cast<const char *>(g_store.cal.data() + EEPROM_CAL_FIRST_CAL));
  std::string last(reinterpret_cast<const char *>(g_store.cal.data() + EEPROM_CAL_LAST_CAL));
  EXPECT_EQ(first.size(), 8u);  // ddmmyyyy
  // On a first save both dates are set, so they must agree. The test avoids naming the day itself.
  EXPECT_EQ(first, last);
  // The live record must match the stored bytes in full, including the counter and the dates that
  // the round added.
  EXPECT_EQ(memcmp(g_cal, g_store.cal.data(), EEPROM_CAL_SIZE), 0);  // the live record
  // The first date is set only once.
  memcpy(g_cal + EEPROM_CAL_FIRST_CAL, "01011999", 9);
  // The date was written into the live record only. Without this reload the edit copy would still
  // hold the earlier one and would bring it back in the next round.
  mci_edit_init(g_boot, g_cal);
  run("M\\TEST_STAGE\\4");
  mci_save_round();
  EXPECT_STREQ(reinterpret_cast<const char *>(g_store.cal.data() + EEPROM_CAL_FIRST_CAL), "01011999");
  // The count goes on from the 1 that the first round left in the live record, which the reload
  // carried into the edit copy.
  EXPECT_EQ(g_store.cal[EEPROM_CAL_COUNTER], 2);
  EXPECT_EQ(g_store.cal[EEPROM_CAL_TEST_STAGE], 4);
}

TEST_F(MciTest, CalibrationCounterSaturatesInsteadOfWrapping) {
  g_cal[EEPROM_CAL_COUNTER] = 254;
  mci_edit_init(g_boot, g_cal);
  // Three rounds are needed to tell the cases apart: a saturating byte goes 254, 255, 255, 255,
  // while a wrapping one would go 254, 255, 0, 1.
  for (int i = 0; i < 3; i++) {
    run("M\\TEST_STAGE\\1");
    mci_save_round();
  }
  EXPECT_EQ(g_cal[EEPROM_CAL_COUNTER], 255);
  EXPECT_EQ(run("M\\ENQUIRE\\CAL_COUNTER"), reply("CAL_COUNTER\\255"));
}

TEST_F(MciTest, ChangeDuringASaveIsKeptForTheNextRound) {
  run("M\\PRODCODE\\P1");
  mci_save_round();
  EXPECT_EQ(g_store.boot_calls, 1);
  // The first round has cleared the mark, so a further edit must set it again and lead to a second
  // store.
  run("M\\PRODCODE\\P2");
  EXPECT_TRUE(mci_boot_modified());
  g_store.boot_result = -1;  // a failed store still leaves the live copy updated
  mci_save_round();
  EXPECT_EQ(g_store.boot_calls, 2);
  EXPECT_STREQ(reinterpret_cast<const char *>(g_boot + EEPROM_BOOT_PRODCODE), "P2");
  // The failed store was counted as a call and its mark was cleared, so a further round does not
  // try it again.
  mci_save_round();
  EXPECT_EQ(g_store.boot_calls, 2);  // nothing left to do
}

TEST_F(MciTest, FactoryRestoresBootDefaultsAndStoresTheCalibrationEditCopy) {
  // One edit is left pending in each record, because the command treats them differently: the boot
  // edit must vanish under the defaults and the calibration edit must become live.
  run("M\\SYSTEM\\site9");
  run("M\\SNUM\\SN-9");
  EXPECT_EQ(run("M\\FACTORY"), reply("OK"));
  uint8_t defaults[EEPROM_BOOT_SIZE];
  platform_default_boot_data(defaults);
  EXPECT_EQ(memcmp(g_boot, defaults, EEPROM_BOOT_SIZE), 0);
  EXPECT_EQ(memcmp(mci_edit_boot(), defaults, EEPROM_BOOT_SIZE), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(g_cal + EEPROM_CAL_SERIAL), "SN-9");
  // Both records are stored by the command itself, with no save round in between. The cleared
  // marks below mean that a later round has nothing to write.
  EXPECT_EQ(g_store.boot_calls, 1);
  EXPECT_EQ(g_store.cal_calls, 1);
  EXPECT_FALSE(mci_boot_modified());
  EXPECT_FALSE(mci_calibration_modified());
  // Only the calibration store fails here, and that alone turns the answer into NOK.
  g_store.cal_result = -1;
  EXPECT_EQ(run("M\\FACTORY"), reply("NOK\\FAILED TO SAVE") + main_help());
}

// ---- identity variables ----

TEST_F(MciTest, IdentityVariablesShowTheLiveRecordsAndMarkEditsForSaving) {
  // As with the other system variables, these stay registered after the test and must be added
  // only once per process.
  static bool registered = false;
  if (!registered) {
    ident_add_sysvars();
    registered = true;
  }
  char text[64];
  // Set after the fixture loaded the edit copies, so only the live record holds 200. Reading 200
  // through the variable proves that it looks there.
  g_cal[EEPROM_CAL_MAX_REBOOT] = 200;
  // A negative value means that the variable was not found. The test stops in that case, since
  // text would not have been filled.
  ASSERT_GE(find_sysvar_value("max_reboot", text, sizeof text, 1), 0);
  EXPECT_STREQ(text, "200");
  ASSERT_GE(find_sysvar_value("serial_no", text, sizeof text, 1), 0);
  EXPECT_STREQ(text, "SN-OLD");
  ASSERT_GE(find_sysvar_value("application", text, sizeof text, 1), 0);
  EXPECT_STREQ(text, "X7QTN");
  EXPECT_NE(set_sysvar("serial_no", "X"), 0);  // read only

  mci_edit_init(g_boot, g_cal);
  // One assignment has to reach three places: the live record, the edit copy and the configuration
  // block. If the edit copy were left out, the next save would bring back the old name.
  EXPECT_EQ(set_sysvar("site_id", "Depot 7"), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(g_boot + EEPROM_BOOT_SITE_NAME), "Depot 7");
  EXPECT_STREQ(reinterpret_cast<const char *>(mci_edit_boot() + EEPROM_BOOT_SITE_NAME), "Depot 7");
  // The live record and the edit copy already agree, yet the mark must be set, because the store
  // has not been given the new name.
  EXPECT_TRUE(mci_boot_modified());
  EXPECT_STREQ(g_config.site_name, "Depot 7");
}

}  // namespace

namespace {

// Over-long fields are cut to their limits, odd escapes and separators are
// answered like any other text, and nothing outside the fields changes.
TEST_F(MciTest, MalformedMessagesAreAnsweredWithoutHarm) {
  // 600 characters are far more than the serial number or the system name can take, as the exact
  // lengths checked at the end show.
  std::string long_field(600, 'A');
  std::string many_fields = "M\\ENQUIRE\\PHONE";
  // Adds 300 further fields to a message that needs one, to try the splitting of the message
  // rather than the item.
  for (int i = 0; i < 300; i++) many_fields += "\\1";
  const std::string messages[] = {
      "M\\SNUM\\" + long_field,
      "M\\SYSTEM\\" + long_field,
      "M\\ACCOUNT\\" + long_field + "\\" + long_field,
      "M\\SET\\BOARD_REV%5",
      "M\\SET\\%5c%5c%5c",
      "M\\SET\\" + long_field,
      "M\\ENQUIRE\\SYS_VAR\\" + long_field,
      "M\\ENQUIRE\\ENCODERREG\\99999999999999\\FFFFFFFFFFFF",
      many_fields,
      "M\\\\\\\\\\",
      "M\\ETHER_IP\\1.2.3.4.5",
      "M\\ETHER_IP\\999.1.1.1",
      "M\\MAC_ID\\eth0\\zz\\1\\2\\3\\4\\5",
      "M\\SET_TIME\\26\\13\\1\\0\\0",
      "M\\LAST_ECN\\-1",
      "M\\BUILD_OPT\\1FFFF",
  };
  // Only a non-empty answer is asked for here, as the point is that each message is handled to its
  // end. The exact effects on the records are checked after the loop.
  for (const std::string &m : messages) {
    SetUp();
    // Every one is answered, with a reply or a help page.
    EXPECT_FALSE(run(m.c_str()).empty()) << m;
  }
  // The cut fields: 19 characters of a serial number, 21 of a system name.
  SetUp();
  run(("M\\SNUM\\" + long_field).c_str());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mci_edit_calibration() + EEPROM_CAL_SERIAL)),
            std::string(19, 'A'));
  // A byte outside the serial number is compared with the live record, to show that the long value
  // stayed inside its field.
  EXPECT_EQ(mci_edit_calibration()[EEPROM_CAL_PCB_SERIAL], g_cal[EEPROM_CAL_PCB_SERIAL]);
  run(("M\\SYSTEM\\" + long_field).c_str());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mci_edit_boot() + EEPROM_BOOT_SITE_NAME)),
            std::string(21, 'A'));
  // Refused values leave the copies as they were.
  SetUp();
  // None of these may touch a record: a negative number, a value of more than four hex digits and
  // an address with a part above 255.
  for (const char *m : {"M\\LAST_ECN\\-1", "M\\BUILD_OPT\\1FFFF", "M\\ETHER_IP\\999.1.1.1"})
    run(m);
  // Comparing whole records finds a stray write at any offset, and the marks checked below show
  // that a refused value does not cause a save either.
  EXPECT_EQ(memcmp(mci_edit_calibration(), g_cal, EEPROM_CAL_SIZE), 0);
  EXPECT_EQ(memcmp(mci_edit_boot(), g_boot, EEPROM_BOOT_SIZE), 0);
  EXPECT_FALSE(mci_boot_modified());
  EXPECT_FALSE(mci_calibration_modified());
}

}  // namespace
