// Tests of the platform stubs: each logging stub's line and answer, the
// fixed answers the callers rely on, PCCARDS's text and the wrappers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "console/tn_cmd.h"
#include "core/board_io.h"
#include "core/platform_stubs.h"
#include "tests/core/os_test_util.h"
#include "tests/core/test_board_support.h"

namespace {

using board_test::log_capture;

TEST(PlatformStubs, LoggingStubsLogTheirLineAndAnswer) {
  struct row {
    const char *line;
    std::function<int()> call;
    int want;
  } rows[] = {
      {"STUB: eeprom_size()\n", [] { return eeprom_size(); }, 0},
      {"STUB: eeprom_read()\n",
       [] {
         char b[4] = {'k', 'k', 'k', 'k'};
         int r = eeprom_read(0, 0, b, 4);
         return b[0] == 'k' ? r : 99;  // nothing read into the buffer
       },
       -1},
      {"STUB: vmd_chroma_gain\n", [] { return vmd_chroma_gain(1, 5); }, -1},
      {"STUB: adc_enable()\n", [] { adc_enable(); return 0; }, 0},
      {"STUB_FN: alarm_input_check\n", [] { return alarm_input_check(); }, 0},
      {"STUB: cam_detect_notify_fail: cam 7\n", [] { cam_detect_notify_fail(7); return 0; }, 0},
      {"getBookmarkPtr()\n", [] { return getBookmarkPtr() == nullptr ? 0 : 1; }, 0},
      {"STUB: report_cards\n", [] { report_cards(stderr); return 0; }, 0},
  };
  for (const row &r : rows) {
    log_capture log;
    EXPECT_EQ(r.call(), r.want) << r.line;
    std::string text = log.take();
    size_t at = text.find(r.line);
    ASSERT_NE(at, std::string::npos) << r.line << "\n" << text;
    // The message is the whole line after the stamp.
    EXPECT_TRUE(at == 0 || text[at - 1] == ' ') << text;
  }
}

TEST(PlatformStubs, FixedAnswers) {
  struct row {
    const char *name;
    int got, want;
  } rows[] = {
      {"platform_true", platform_true(), 1},
      {"stub_tlm_pic_present", stub_tlm_pic_present(), 1},
      {"stub_tlm_pic_false", stub_tlm_pic_false(), 0},
      {"stub_tlm_pic_false2", stub_tlm_pic_false2(), 0},
      {"stub_zero", stub_zero(), 0},
      {"stub_vmux_null", stub_vmux_null() == nullptr ? 0 : 1, 0},
      {"stub_absent_device_ok", stub_absent_device_ok(), 0},
      {"stub_minus_one", stub_minus_one(), -1},
      {"stub_board_capability", stub_board_capability(), 3},
  };
  for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.name;

  int32_t word = 7;
  EXPECT_EQ(stub_tlm_pic_read(2, &word), 0);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(stub_tlm_pic_read(2, nullptr), -1);
  word = 7;
  EXPECT_EQ(stub_result_one(0, &word), 0);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(stub_result_one(0, nullptr), -1);

  int thing = 0;
  EXPECT_EQ(platform_encoder_stub(&thing), &thing);
  EXPECT_EQ(platform_identity_evlog(&thing), &thing);
  uint32_t saved = 0x1234;
  platform_lock_stub(&saved);
  platform_unlock_stub(&saved);
  EXPECT_EQ(saved, 0x1234u);
  stub_notify_hook();
}

TEST(PlatformStubs, PccardsWritesIts39ByteText) {
  static const int added = platform_stubs_register_commands();
  ASSERT_EQ(added, 1);
  const tn_cmd_entry *cmd = tn_cmd_find("pccards");
  ASSERT_NE(cmd, nullptr);
  std::string output;
  test_thread t;
  ASSERT_TRUE(t.start("PCCARDS_CMD", [&] {
    output = board_test::stream_text([&](FILE *out) {
      OS_THREAD_STDOUT_SET(out);
      tn_session session{};
      session.socket = -1;
      snprintf(session.line, sizeof session.line, "PCCARDS");
      cmd->handler(&session);
      OS_THREAD_STDOUT_SET(nullptr);
    });
  }));
  ASSERT_TRUE(t.join());
  EXPECT_EQ(output, "PCMCIA not supported on this platform\r\n");
  EXPECT_EQ(output.size(), 39u);
}

TEST(PlatformStubs, Wrappers) {
  board_io_reset();
  EXPECT_EQ(ztl_io_toggle(), -1);  // line 30 is not an output yet
  ASSERT_EQ(board_io_set_dir(ZTL_IO_LINE, 1), 0);
  ASSERT_EQ(ztl_io_toggle(), 0);
  EXPECT_EQ(board_io_get(ZTL_IO_LINE), 1);
  ASSERT_EQ(ztl_io_toggle(), 0);
  EXPECT_EQ(board_io_get(ZTL_IO_LINE), 0);
  board_io_reset();

  char name[16];
  int number = 0;
  EXPECT_EQ(ztl_console_name_number("gain 12", name, &number), 1);
  EXPECT_STREQ(name, "gain");
  EXPECT_EQ(number, 12);
  EXPECT_EQ(ztl_console_name_number("gain", name, &number), 0);
  EXPECT_EQ(ztl_console_name_number("a_name_longer_than_fifteen 3", name, &number), 0);
  EXPECT_EQ(strlen(name), 15u);  // cut, never overrun

  uint32_t a = ztl_fast_clock();
  usleep(1000);
  EXPECT_NE(ztl_fast_clock(), a);

  char path[] = "/tmp/ztl_tmpfile_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  FILE *f = ztl_tmpfile_open(path);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputs("x", f), 1);
  rewind(f);
  EXPECT_EQ(fgetc(f), 'x');
  fclose(f);
  unlink(path);
  EXPECT_EQ(ztl_tmpfile_open("/nonexistent/dir/file"), nullptr);
}

}  // namespace
