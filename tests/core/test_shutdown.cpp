// Tests of the shutdown hooks and the orderly restart and stop paths, the
// profile trace area kept over a restart, and the autotest framework.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/logger.h"
#include "core/os/os_assert.h"
#include "core/profile_autotest.h"
#include "core/profile_trace.h"
#include "core/shutdown.h"
#include "drivers/rtc_drv.h"
#include "tests/core/test_rtos_ram.h"

namespace {

// The hook table outlives a single test, so it is emptied on both sides of each one. A hook left
// behind would run in the next test and change its count and result.
class ShutdownHooks : public ::testing::Test {
 protected:
  void SetUp() override { shutdown_hooks_clear_for_test(); }
  void TearDown() override { shutdown_hooks_clear_for_test(); }
};

std::vector<int> g_order;

// Each N gives a separate function with its own address, so one template fills the table with
// distinct hooks. The push records who ran, and v + 1 lets the final value show how the result was
// passed along.
template <int N>
int32_t note(int32_t v) {
  g_order.push_back(N);
  return v + 1;
}

template <int... N>
std::vector<int> add_all(std::integer_sequence<int, N...>) {
  // Elements of a braced list are evaluated left to right, so the hooks are added in the order 0,
  // 1, 2 and so on. The order check in the test below rests on this.
  return {shutdown_hook_add(note<N>)...};
}

TEST_F(ShutdownHooks, SeventeenthHookIsRefusedAndTheFirstSixteenRunInOrder) {
  EXPECT_EQ(add_all(std::make_integer_sequence<int, SHUTDOWN_HOOK_SLOTS>{}),
            std::vector<int>(SHUTDOWN_HOOK_SLOTS, 0));
  EXPECT_EQ(shutdown_hook_add(note<99>), -1);
  EXPECT_EQ(shutdown_hook_count(), SHUTDOWN_HOOK_SLOTS);
  g_order.clear();
  // Hook k gets k and gives k + 1, so a start value of 0 ends at the number of hooks. If each hook
  // got the start value instead, the result would be 1.
  EXPECT_EQ(shutdown_hooks_run(0), SHUTDOWN_HOOK_SLOTS) << "each hook gets the previous result";
  std::vector<int> expected;
  for (int i = 0; i < SHUTDOWN_HOOK_SLOTS; i++) expected.push_back(i);
  EXPECT_EQ(g_order, expected);
}

TEST_F(ShutdownHooks, NoHooksGiveTheValueBack) {
  EXPECT_EQ(shutdown_hooks_run(5), 5);
  // A null hook is refused with the same -1 as a full table, and takes no slot.
  EXPECT_EQ(shutdown_hook_add(nullptr), -1);
  EXPECT_EQ(shutdown_hook_count(), 0);
}

std::atomic<int> g_restarts{0};
void board_hook(int action, const char *) {
  if (action == OS_BOARD_RESTART) g_restarts++;
}
// Starts at -1 so that the expected status 0 can only come from a call of the hook.
int g_exit_status = -1;
void exit_hook(int status) { g_exit_status = status; }

TEST_F(ShutdownHooks, OrderlyRestartAndStopRunHooksAndClearTheBootCount) {
  if (logger_started()) logger_enable_output(1);
  test_rtc::install();
  // With this hook in place the restart is only counted and shutdown_restart returns to the test.
  // The previous hook is kept and put back at the end, as it is shared by the whole process.
  os_board_hook_fn previous = os_set_board_hook(board_hook);
  g_restarts = 0;
  g_order.clear();
  shutdown_hook_add(note<1>);
  // A value other than 0, so that the 0 read back proves the clear. It is set again before the
  // stop path, because the restart has already cleared it.
  test_rtc::g_words[RTC_VAR_BOOT_COUNT] = 4;
  shutdown_restart(100);
  EXPECT_EQ(g_restarts, 1);
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_RESTART_CAUSE], 100u);
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_BOOT_COUNT], 0u);
  test_rtc::g_words[RTC_VAR_BOOT_COUNT] = 4;
  shutdown_set_exit_hook(exit_hook);
  shutdown_exit();
  shutdown_set_exit_hook(nullptr);
  EXPECT_EQ(g_exit_status, 0);
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_BOOT_COUNT], 0u);
  // The hook was added once and ran on both paths: a run leaves the table filled.
  EXPECT_EQ(g_order, (std::vector<int>{1, 1}));
  os_set_board_hook(previous);
  test_rtc::remove();
}

// ---- profile trace ---------------------------------------------------------------------

std::string print_saved() {
  // The stream allocates buf, and buf and len are settled only once it is flushed or closed. So
  // fclose comes before the copy, and the caller then frees the buffer.
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  profile_trace_print(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Each test gets a directory of its own, so an area file never carries over from another test.
// Within a test, the same path is opened twice to play two runs.
struct TraceFile : ::testing::Test {
  std::string path;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/test_trace_XXXXXX";
    path = std::string(mkdtemp(tmpl)) + "/trace.bin";
  }
  void TearDown() override {
    // The area is closed before its directory is deleted.
    profile_trace_close();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
};

TEST_F(TraceFile, TraceOfThePreviousRunIsPrinted) {
  ASSERT_EQ(profile_trace_init(path.c_str()), 0);
  EXPECT_EQ(print_saved(), "Try to print profile trace...\n") << "a fresh area holds no trace";
  // Even records are entries and odd ones exits. The area keeps 256, so 300 records overwrite the
  // first 300 - 256 = 44.
  for (uint32_t i = 0; i < 300; i++)
    profile_trace_record(i % 2 ? PROFILE_TRACE_EXIT : PROFILE_TRACE_ENTRY, 0x1000 + i, 0x2000 + i);
  // The next run: the area file is what the crash left.
  profile_trace_close();
  ASSERT_EQ(profile_trace_init(path.c_str()), 0);
  std::string text = print_saved();
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Four heading lines, then the 256 kept records and one repeated.
  ASSERT_EQ(lines.size(), 4u + 257u);
  EXPECT_EQ(lines[0], "Try to print profile trace...");
  EXPECT_EQ(lines[1], "Trace data from crash of previous run:");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "C function entry/exit trace =>");
  // 300 records: the oldest kept is record 44 (an entry), the newest 299.
  EXPECT_EQ(lines[4], "  entry 0000102c from 0000202c");
  EXPECT_EQ(lines[5], "  exit  0000102d to   0000202d");
  // Record 299 is 0x12b and odd, so it prints as an exit with 0x1000 + 0x12b = 0x112b.
  EXPECT_EQ(lines[4 + 255], "  exit  0000112b to   0000212b");
  EXPECT_EQ(lines[4 + 256], lines[4]) << "257 lines: the oldest again at the end";
  EXPECT_EQ(std::filesystem::file_size(path), uintmax_t(PROFILE_TRACE_SIZE));
}

TEST_F(TraceFile, DamagedAreaPrintsNothingAndIsStartedAfresh) {
  // Builds an area whose first word is the valid mark but whose second, the index, is out of
  // range. The mark alone must not be enough for the contents to be printed.
  std::string bad(PROFILE_TRACE_SIZE, '\0');
  const uint32_t valid = PROFILE_TRACE_VALID;
  memcpy(&bad[0], &valid, 4);  // the host is little-endian, as the area is
  const int32_t index = 300;   // beyond the arrays
  memcpy(&bad[4], &index, 4);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the init below opens it.
  std::ofstream(path, std::ios::binary) << bad;
  ASSERT_EQ(profile_trace_init(path.c_str()), 0);
  EXPECT_EQ(print_saved(), "Try to print profile trace...\n");
  // Shows that the damaged index was dropped: a new record can be stored and is printed after the
  // next open.
  profile_trace_record(PROFILE_TRACE_ENTRY, 1, 2);
  profile_trace_close();
  ASSERT_EQ(profile_trace_init(path.c_str()), 0);
  EXPECT_NE(print_saved().find("  entry 00000001 from 00000002"), std::string::npos);
}

// ---- autotest --------------------------------------------------------------------------

int g_setups = 0, g_teardowns = 0;
std::vector<std::string> g_ran;
int setup_ok() { return g_setups++, 0; }
int setup_fails() { return 1; }
int teardown_fails() { return g_teardowns++, 1; }
void test_passes() { g_ran.push_back("passes"); }
// Both checks fail and both are counted, so a failed check does not leave the test function.
void test_fails() {
  g_ran.push_back("fails");
  AUTOTEST_CHECK(1 + 1 == 3);
  AUTOTEST_CHECK(2 + 2 == 5);
}
void test_never() { g_ran.push_back("never"); }

TEST(Autotest, UnitsRunInOrderAndCountFailures) {
  // Units are kept in one shared registry, so it is cleared first and again at the end.
  autotest_clear_for_test();
  g_ran.clear();
  g_setups = g_teardowns = 0;
  autotest_unit *a = autotest_register_unit("alpha", setup_ok, nullptr);
  autotest_unit *b = autotest_register_unit("beta", setup_fails, nullptr);
  autotest_unit *c = autotest_register_unit("gamma", nullptr, teardown_fails);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(autotest_register_test(a, "passes", test_passes), 0);
  EXPECT_EQ(autotest_register_test(a, "fails", test_fails), 0);
  EXPECT_EQ(autotest_register_test(b, "never", test_never), 0);
  EXPECT_EQ(autotest_register_test(c, "passes", test_passes), 0);
  EXPECT_EQ(autotest_register_test(nullptr, "x", test_passes), -1);
  EXPECT_EQ(autotest_register_unit(nullptr, nullptr, nullptr), nullptr);
  // alpha: two failed checks; beta: set-up failed; gamma: tear-down failed.
  EXPECT_EQ(autotest_run_all(), 4);
  // "never" is missing because the failed set-up of beta skips its tests, while gamma still runs
  // after it.
  EXPECT_EQ(g_ran, (std::vector<std::string>{"passes", "fails", "passes"}));
  EXPECT_EQ(a->failures, 2);
  EXPECT_EQ(a->tests->failed, 0);
  // Tests are linked in the order they were registered, so next is "fails". Its mark is 1 although
  // two checks failed; the unit's own count holds both.
  EXPECT_EQ(a->tests->next->failed, 1);
  EXPECT_EQ(b->failures, 1);
  EXPECT_EQ(c->failures, 1);
  EXPECT_EQ(g_setups, 1);
  EXPECT_EQ(g_teardowns, 1);
  // A check outside a run belongs to no unit.
  autotest_fail("stray", "x.c", 1);
  EXPECT_EQ(a->failures, 2);
  autotest_clear_for_test();
}

}  // namespace
