// RTC RAM variables: the battery-backed words kept in the data directory,
// their range checks and the use counts of the same layer.
#include "drivers/rtc_drv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/rtc_ram.h"
#include "tests/config/flash_test_env.h"

namespace {

// Gives each test a new directory with its own RAM file, so values written by one test cannot be
// read by the next. The file is closed before its directory is removed.
class RtcDrv : public ::testing::Test {
 protected:
  std::string dir, path;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/unit-rtc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/rtc_ram.bin";
    ASSERT_EQ(rtc_drv_init(path.c_str()), 0);
  }
  void TearDown() override {
    rtc_ram_close();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(RtcDrv, VariablesSurviveARestartOfTheProcess) {
  // The child writes through its own process and the parent then opens the same file again, so the
  // values can reach the parent only through the file, not through memory.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A separate process writes and ends without closing anything.
    int rc = rtc_drv_init(path.c_str());
    // The results are joined with |=, so a single failure is enough to make the exit status 1.
    rc |= rtc_drv_write_var(RTC_VAR_BOOT_COUNT, 7);
    rc |= rtc_drv_write_var(0, 0xDEADBEEF);
    uint32_t v = 0x12345678;
    rc |= rtc_drv_write_var_ptr(RTC_DRV_VARS - 1, &v);
    // _exit skips destructors and exit handlers, so the child neither runs TearDown on the shared
    // directory nor closes the file in an orderly way.
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(rtc_drv_init(path.c_str()), 0);
  uint32_t v = 0;
  EXPECT_EQ(rtc_drv_read_var(RTC_VAR_BOOT_COUNT, &v), 0);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(rtc_drv_read_var(0, &v), 0);
  EXPECT_EQ(v, 0xDEADBEEFu);
  EXPECT_EQ(rtc_drv_read_var(RTC_DRV_VARS - 1, &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  // Variable n is the little-endian word at byte 4 n of the chip's RAM.
  uint8_t raw[4];
  ASSERT_EQ(rtc_ram_read(4 * RTC_VAR_BOOT_COUNT, raw, 4), RTC_RAM_OK);
  EXPECT_EQ(raw[0], 7);
  EXPECT_EQ(raw[3], 0);
}

TEST_F(RtcDrv, OutOfRangeVariablesGiveTwentyTwoAndTouchNothing) {
  flash_log_capture log;
  // A known value in the last valid variable, number 47, next to the first invalid one.
  ASSERT_EQ(rtc_drv_write_var(RTC_DRV_VARS - 1, 5), 0);
  uint32_t v = 99;
  EXPECT_EQ(rtc_drv_read_var(RTC_DRV_VARS, &v), RTC_DRV_EINVAL);
  // A refused read sets the output to 0 and does not leave the caller's 99 in place.
  EXPECT_EQ(v, 0u);
  std::string text = log.take();
  EXPECT_NE(text.find("RTC_DRV: Attempt to read system variable 48, var num outside valid range\n"),
            std::string::npos);
  EXPECT_EQ(rtc_drv_write_var(RTC_DRV_VARS, 1234), RTC_DRV_EINVAL);
  EXPECT_NE(log.take().find("RTC_DRV: Attempt to write system variable 48 (value 1234), var num "
                            "outside valid range\n"),
            std::string::npos);
  EXPECT_EQ(rtc_drv_write_var(-1, 1), RTC_DRV_EINVAL);
  EXPECT_EQ(rtc_drv_write_var_ptr(0, nullptr), RTC_DRV_EINVAL);
  uint8_t all[RTC_RAM_BYTES];
  ASSERT_EQ(rtc_ram_read(0, all, RTC_RAM_BYTES), RTC_RAM_OK);
  // The one byte that is not 0 is the low byte of variable 47, at 4 * 47 = 188; a stray write by a
  // refused call would show up elsewhere.
  for (uint32_t i = 0; i < RTC_RAM_BYTES; i++)
    EXPECT_EQ(all[i], i == 4 * (RTC_DRV_VARS - 1) ? 5 : 0) << i;
}

TEST_F(RtcDrv, NoVariablesConfiguredGivesTwentyTwo) {
  rtc_drv_configure(nullptr, 0);
  uint32_t v = 5;
  EXPECT_EQ(rtc_drv_read_var(0, &v), RTC_DRV_EINVAL);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(rtc_drv_write_var(0, 1), RTC_DRV_EINVAL);
  // A device without a read operation.
  const rtc_drv_ram_ops write_only = {.read = nullptr, .write = nullptr, .write_ptr = nullptr};
  // Four variables are configured, so number 1 is in range and the refusal comes from the missing
  // operations, not from the range check.
  rtc_drv_configure(&write_only, 4);
  v = 5;
  EXPECT_EQ(rtc_drv_read_var(1, &v), RTC_DRV_EINVAL);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(rtc_drv_write_var(1, 1), RTC_DRV_EINVAL);
}

TEST_F(RtcDrv, UseCountsClearTheWordAtZero) {
  int object = 0;
  uint32_t word = 0xFF;
  // Registered with a count of 2: the first release returns 0 and leaves the word alone, the
  // second returns 1 and clears it. The entry is then gone, so a third release fails.
  ASSERT_EQ(rtc_drv_use_register(&object, &word, 2), 0);
  EXPECT_EQ(rtc_drv_use_release(&object), 0);
  EXPECT_EQ(word, 0xFFu);
  EXPECT_EQ(rtc_drv_use_release(&object), 1);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(rtc_drv_use_release(&object), -1);  // gone
  EXPECT_EQ(rtc_drv_use_release(nullptr), -1);
  uint32_t before[3], after[3];
  rtc_drv_counters(before);
  uint32_t v;
  rtc_drv_read_var(1, &v);
  rtc_drv_write_var(1, 2);
  // Variable 99 is out of range. Three calls move three counters by one each, so the refused write
  // is not counted as a successful one too.
  rtc_drv_write_var(99, 2);
  rtc_drv_counters(after);
  EXPECT_EQ(after[0] - before[0], 1u);
  EXPECT_EQ(after[1] - before[1], 1u);
  EXPECT_EQ(after[2] - before[2], 1u);
}

}  // namespace
