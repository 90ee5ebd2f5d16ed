// Tests of the main start-up module's services (start-up state and level
// with their announcements, the calibration-error texts, the alarm mask,
// the product query, the start-up script entry) and of the MCI helpers
// (fields and the replies, byte for byte).
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/config_block.h"
#include "config/sys_vars.h"
#include "console/mci_field.h"
#include "core/board_platform.h"
#include "tests/core/os_test_util.h"
#include "tests/core/test_board_support.h"

namespace {

using board_test::log_capture;
using board_test::stream_text;

// ---- start-up state ----------------------------------------------------------

class SystemUpState : public testing::Test {
 protected:
  void SetUp() override {
    saved_state_ = system_up_state;
    saved_level_ = system_up_level;
  }
  void TearDown() override {
    system_up_state = saved_state_;
    system_up_level = saved_level_;
  }
  int32_t saved_state_ = 0, saved_level_ = 0;
};

TEST_F(SystemUpState, LevelKeepsTheHighestStateReached) {
  system_up_state = 1;
  system_up_level = 1;
  struct step {
    int32_t state, want_level;
  } steps[] = {{2, 2}, {3, 3}, {6, 6}, {5, 6}, {10, 10}, {0, 10}};
  for (const step &s : steps) {
    EXPECT_EQ(system_up_state_set(&s.state), 1);
    EXPECT_EQ(system_up_state, s.state);
    EXPECT_EQ(system_up_level, s.want_level) << s.state;
  }
}

TEST_F(SystemUpState, NullChangesNothingButStillRaisesTheLevel) {
  system_up_state = 7;
  system_up_level = 3;
  EXPECT_EQ(system_up_state_set(nullptr), 1);
  EXPECT_EQ(system_up_state, 7);
  EXPECT_EQ(system_up_level, 7);
  system_up_state = 2;
  EXPECT_EQ(system_up_level_update(), 7);
}

// Notification text received by the test client.
std::mutex g_notify_lock;
std::string g_notified;
int notify_write(intptr_t, const char *text, int length) {
  std::lock_guard<std::mutex> hold(g_notify_lock);
  g_notified.append(text, size_t(length));
  return length;
}
bool notified(const std::string &needle) {
  std::lock_guard<std::mutex> hold(g_notify_lock);
  return g_notified.find(needle) != std::string::npos;
}

TEST_F(SystemUpState, StoresAreAnnouncedToWatchers) {
  // The main start-up registers the two variables; here the test does.
  static sv_desc *state = sv_create_system("system_up_state", SV_INT | SV_READ_ONLY,
                                           &system_up_state, 4, 1, nullptr, 0);
  static sv_desc *level = sv_create_system("system_up_level", SV_INT | SV_READ_ONLY,
                                           &system_up_level, 4, 1, nullptr, 0);
  ASSERT_NE(state, nullptr);
  ASSERT_NE(level, nullptr);
  system_up_state = 1;
  system_up_level = 1;
  sv_desc *const list[] = {state, level, nullptr};
  int slot = sysvar_notify_attach("board_test", 0, notify_write, 0, list, 0, -1);
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(wait_until([] { return notified("system_up_level=1\r\n"); }));
  {
    std::lock_guard<std::mutex> hold(g_notify_lock);
    g_notified.clear();
  }
  const int32_t nine = 9;
  system_up_state_set(&nine);
  EXPECT_TRUE(wait_until([] { return notified("system_up_state=9\r\n"); }));
  EXPECT_TRUE(wait_until([] { return notified("system_up_level=9\r\n"); }));
  EXPECT_EQ(sysvar_notify_detach(slot), 0);
}

// ---- calibration texts, alarm mask, product, script --------------------------

TEST(BoardPlatform, CalibrationErrorTextsAreKeptBuffers) {
  const char *(*const fns[])(char *, int) = {main_calerror0_text, main_calerror1_text,
                                               main_calerror2_text, main_calerror3_text};
  const char *first[MAIN_CALERROR_TEXTS];
  for (int i = 0; i < MAIN_CALERROR_TEXTS; i++) {
    first[i] = fns[i](nullptr, 0);
    ASSERT_NE(first[i], nullptr);
    EXPECT_STREQ(first[i], "");  // no calibration layer errors on this board
    for (int j = 0; j < i; j++) EXPECT_NE(first[i], first[j]);
  }
  for (int i = 0; i < MAIN_CALERROR_TEXTS; i++) EXPECT_EQ(fns[i](nullptr, 0), first[i]);
}

TEST(BoardPlatform, AlarmMaskIsStoredAndHandedOnWithMode2) {
  log_capture log;
  main_set_alarm_mask(0x00000001u, 0x80000002u);
  EXPECT_EQ(main_active_alarm_mask[0], 0x00000001u);
  EXPECT_EQ(main_active_alarm_mask[1], 0x80000002u);
  std::string text = log.take();
  EXPECT_NE(text.find("MAIN: setting active alarm mask\n"), std::string::npos);
  EXPECT_NE(text.find("ALARMS: active mask 0x8000000200000001, mode 2"), std::string::npos);
}

TEST(BoardPlatform, ProductAndVersionAreCopiedWhole) {
  config_block saved = g_config;
  memset(g_config.product, 'P', CFG_TEXT_LEN - 1);
  g_config.product[CFG_TEXT_LEN - 1] = 0;
  strcpy(g_config.sw_version, "2.3.4");
  char product[MAIN_PRODUCT_TEXT_SIZE], version[MAIN_PRODUCT_TEXT_SIZE];
  main_get_product_version(product, version);
  EXPECT_EQ(std::string(product), std::string(CFG_TEXT_LEN - 1, 'P'));
  EXPECT_STREQ(version, "2.3.4");
  g_config = saved;
}

TEST(BoardPlatform, StartupScriptRunsFromTheDriveAndPostsTheSemaphore) {
  struct row {
    const char *drive;  // copied into the 8-byte field without a terminator check
    const char *want_path;
  } rows[] = {{"mdd0", "/mdd0/qnc/startup.c"}, {"ABCDEFGH", "/ABCDEFG/qnc/startup.c"}};
  for (const row &r : rows) {
    os_sem done;
    ASSERT_EQ(OS_SEM_CREATE(&done, "startup.c", 0), 0);
    main_startup_script script{};
    memcpy(script.drive, r.drive, strnlen(r.drive, sizeof script.drive));
    script.done = &done;
    log_capture log;
    main_startup_script_entry(0, &script);
    EXPECT_EQ(os_sem_trywait(&done), 0) << r.drive;
    EXPECT_NE(log.take().find(std::string(r.want_path) + " not run"), std::string::npos);
    os_sem_delete(&done);
  }
  main_startup_script_entry(0, nullptr);  // no record: nothing to run or post
}

// ---- MCI ------------------------------------------------------------------------

TEST(MciField, FieldsAreCopiedBoundedAndMissingOnesAnswer1) {
  struct row {
    const char *command;
    int n, size;
    int want_result;
    const char *want_text;
  } rows[] = {
      {"ENQUIRE\\NAME", 0, 32, MCI_FIELD_OK, "ENQUIRE"},
      {"ENQUIRE\\NAME", 1, 32, MCI_FIELD_OK, "NAME"},
      {"ENQUIRE\\NAME", 2, 32, MCI_FIELD_MISSING, ""},
      {"ENQUIRE\\NAME", 9, 32, MCI_FIELD_MISSING, ""},
      {"", 0, 32, MCI_FIELD_OK, ""},
      {"A\\\\B", 1, 32, MCI_FIELD_OK, ""},
      {"A\\\\B", 2, 32, MCI_FIELD_OK, "B"},
      {"SET\\X\\", 2, 32, MCI_FIELD_OK, ""},
      {"ENQUIRE\\NAME", 0, 4, MCI_FIELD_OK, "ENQ"},
      {"ENQUIRE\\NAME", 1, 1, MCI_FIELD_OK, ""},
      {"ENQUIRE\\NAME", -1, 32, MCI_FIELD_BAD_ARG, ""},
      {nullptr, 0, 32, MCI_FIELD_BAD_ARG, ""},
  };
  for (const row &r : rows) {
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(mci_get_field(r.command, r.n, buffer, r.size), r.want_result)
        << (r.command ? r.command : "NULL") << " " << r.n;
    EXPECT_STREQ(buffer, r.want_text) << (r.command ? r.command : "NULL") << " " << r.n;
  }
}

TEST(MciField, SizeZeroOrNoBufferIsAnErrorThatWritesNothing) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(mci_get_field("ENQUIRE\\NAME", 0, buffer, 0), MCI_FIELD_BAD_ARG);
  EXPECT_EQ(mci_get_field("ENQUIRE\\NAME", 0, buffer, -5), MCI_FIELD_BAD_ARG);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(mci_get_field("ENQUIRE\\NAME", 0, nullptr, 4), MCI_FIELD_BAD_ARG);
}

TEST(MciReplies, NotImplementedAndFstoreAreByteExact) {
  EXPECT_EQ(stream_text([](FILE *f) { mci_reply_not_implemented(f); }),
            "\033P\\NOK\\NOT_IMPLEMENTED\r\n");
  struct row {
    int type;
    const char *model;
    const char *want;
  } rows[] = {
      {0, "CW5631", "\033P\\FSTORE\\NONE\r\n"},  {1, "CW5631", "\033P\\FSTORE\\CW5631\r\n"},
      {2, "M2", "\033P\\FSTORE\\M2\r\n"},        {2, "", "\033P\\FSTORE\\NONE\r\n"},
      {1, nullptr, "\033P\\FSTORE\\NONE\r\n"},   {3, "CW5631", "\033P\\FSTORE\\NONE\r\n"},
      {-1, "CW5631", "\033P\\FSTORE\\NONE\r\n"},
  };
  for (const row &r : rows)
    EXPECT_EQ(stream_text([&](FILE *f) { mci_reply_fstore(f, r.type, r.model); }), r.want)
        << r.type;
}

TEST(MciReplies, LinkModesAsWritten) {
  const char *const want[8] = {
      "    Autonegotiation\r\n",        "    10BaseT, half-duplex\r\n",
      "    100BaseTX, half-duplex\r\n", "    1000BaseT, half-duplex\r\n",
      "",                               "    10BaseT, full-duplex\r\n",
      "    100BaseTX, full-duplex\r\n", "    1000BaseTX, full-duplex\r\n",
  };
  for (int port = 0; port < 8; port++) {
    for (uint32_t field = 0; field < 8; field++) {
      // The other ports' fields hold a different mode, so a wrong shift shows.
      uint32_t word = 0xFFu;
      for (int other = 0; other < 8; other++)
        word |= (other == port ? field : (field + 3) & 7u) << (8 + 3 * other);
      EXPECT_EQ(stream_text([&](FILE *f) { EXPECT_EQ(mci_print_link_mode(f, word, port), 0); }),
                want[field])
          << "port " << port << " field " << field;
    }
  }
  for (int port : {-1, 8, 100})
    EXPECT_EQ(stream_text([&](FILE *f) { EXPECT_EQ(mci_print_link_mode(f, 0, port), -1); }), "");
}

TEST(MciReplies, HelpScreenIsByteExact) {
  const std::string want =
      "\r\n"
      "HELP          show this help screen\r\n"
      "HELP\\CAL      show the calibration help screen\r\n"
      "HELP\\NETWORK  show the network help screen\r\n"
      "HELP\\PPP      show the PPP help screen\r\n"
      "HELP\\CONFIG   show the machine configuration help screen\r\n"
      "HELP\\VIDEO    show the video help screen\r\n"
      "SET\\HELP      show the SET command help screen\r\n"
      "ENQUIRE\\HELP  show the ENQUIRE command help screen\r\n"
      "SAVE          save modified variables to EEPROM\r\n"
      "STORE         save modified variables to EEPROM\r\n"
      "STATUS        show status & variables\r\n"
      "TIME          show the current time\r\n";
  EXPECT_EQ(stream_text([](FILE *f) { mci_print_help(f); }), want);
}

TEST(MciReplies, NullStreamWritesToTheThreadsOutput) {
  std::string output;
  test_thread t;
  ASSERT_TRUE(t.start("MCI_OUT", [&] {
    output = stream_text([](FILE *f) {
      OS_THREAD_STDOUT_SET(f);
      mci_reply_not_implemented(nullptr);
      OS_THREAD_STDOUT_SET(nullptr);
    });
  }));
  ASSERT_TRUE(t.join());
  EXPECT_EQ(output, "\033P\\NOK\\NOT_IMPLEMENTED\r\n");
}

}  // namespace
