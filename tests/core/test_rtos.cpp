// Tests of the battery-backed registers (boot-count check, counters,
// assertion place, first run), the earlier RTOS calls and their status
// codes, and the byte-pair compression.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/os/os.h"
#include "core/os/rtos_helpers.h"
#include "core/os/rtos_nuke.h"
#include "core/os/rtos_regs.h"
#include "drivers/rtc_drv.h"
#include "tests/core/os_test_util.h"
#include "tests/core/test_rtos_ram.h"
#include "tests/test_support.h"

namespace {

// Checks register, RTOS-call and compression code against exact values. The register tests point
// the RTC driver at an array in memory: a test plants words there, calls the driver and reads the
// array directly, so a fault shared by the driver's own reads and writes cannot hide.
// rtc_drv_check_boot_count_at takes the current time as an argument, so hours pass without
// waiting. The tests of the earlier calls use real os objects and tell a poll, a timed wait and a
// refused argument apart by status code. The compression tests round-trip data, then feed damaged
// pairs to the decoder.
class RtosRegs : public ::testing::Test {
 protected:
  // install() also zeroes the words and the write-failure flag, so each test begins without the
  // magic and its first boot check is a first start.
  void SetUp() override { test_rtc::install(); }
  // The link source and the limit are driver settings outside the register array, so install()
  // would not undo them. They are reset here, or a fitted link or short limit would reach the next
  // test.
  void TearDown() override {
    rtc_drv_set_boot_link_source(nullptr);
    rtc_drv_set_boot_count_limit(0);
    test_rtc::remove();
  }
  static uint32_t reg(int n) { return test_rtc::g_words[n]; }
};

// Base time in seconds. The tests depend on the gaps between starts, and on T0 being far more than
// an hour from the 0 of a cleared boot time.
constexpr uint32_t T0 = 1700000000;

TEST_F(RtosRegs, FirstStartClearsEverythingAndSetsTheMagic) {
  // Each register gets a different nonzero value, so one that the clear misses shows up by number.
  for (int n = 0; n < RTC_DRV_VARS; n++) test_rtc::g_words[n] = 0xA5A50000u + uint32_t(n);
  test_rtc::g_words[RTC_VAR_BOOT_MAGIC] = RTC_MAGIC + 1;  // a damaged magic is a first start
  EXPECT_EQ(rtc_drv_check_boot_count_at(0, 0, T0), RTC_BOOT_FIRST);
  for (int n = 0; n < RTC_DRV_VARS; n++) {
    if (n == RTC_VAR_BOOT_MAGIC) continue;
    EXPECT_EQ(reg(n), 0u) << "register " << n;
  }
  EXPECT_EQ(reg(RTC_VAR_BOOT_MAGIC), RTC_MAGIC);
  EXPECT_EQ(rtc_drv_boot_safe_mode_reason(RTC_BOOT_FIRST), 0) << "a fresh unit starts normally";
}

// Traces the count. The first start leaves the boot time at 0, so the start at T0 + 10 looks very
// late: it resets the count to 0 and stamps its time. The next 15 starts each come 3600 s after
// the last, so 14 raise the count and stay normal, and the 15th gives engineering mode.
TEST_F(RtosRegs, FifteenQuickStartsGiveEngineeringMode) {
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 0, T0), RTC_BOOT_FIRST);
  // The first start left no boot time: the next start resets the count.
  uint32_t now = T0 + 10;
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 0, now), RTC_BOOT_NORMAL);
  EXPECT_EQ(rtc_drv_get_boot_count(), 0u);
  std::vector<int> results;
  for (int i = 0; i < 15; i++) {
    now += 3600;  // less than 3601 s apart
    results.push_back(rtc_drv_check_boot_count_at(0, 0, now));
  }
  std::vector<int> expected(14, RTC_BOOT_NORMAL);
  expected.push_back(RTC_BOOT_COUNT_ENGMODE);
  EXPECT_EQ(results, expected);
  EXPECT_EQ(rtc_drv_get_boot_count(), 0u) << "the count starts again after engineering mode";
  // The start that gives engineering mode stamps its time too, so a following quick start is
  // measured from it.
  EXPECT_EQ(reg(RTC_VAR_LAST_BOOT), now);
  EXPECT_EQ(rtc_drv_boot_safe_mode_reason(RTC_BOOT_COUNT_ENGMODE), 1);
}

// A gap of exactly RTC_BOOT_QUICK_SECONDS is already too long to count. Twenty starts are more
// than the 15 that would otherwise give engineering mode.
TEST_F(RtosRegs, StartsAnHourApartNeverCount) {
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 0, T0), RTC_BOOT_FIRST);
  uint32_t now = T0;
  for (int i = 0; i < 20; i++) {
    now += RTC_BOOT_QUICK_SECONDS;
    EXPECT_EQ(rtc_drv_check_boot_count_at(0, 0, now), RTC_BOOT_NORMAL);
    EXPECT_EQ(rtc_drv_get_boot_count(), 0u);
  }
}

// The second argument is the limit; with 0, as in the other tests, 15 quick starts are needed.
// Here T0 + 5000 is far from the cleared boot time and resets the count, then the starts at 5001,
// 5002 and 5003 are quick ones 1, 2 and 3, and the third reaches the limit.
TEST_F(RtosRegs, ALimitEndsTheRunEarlier) {
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 0, T0), RTC_BOOT_FIRST);
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 3, T0 + 5000), RTC_BOOT_NORMAL);
  EXPECT_EQ(rtc_drv_check_boot_count_at(0, 3, T0 + 5001), RTC_BOOT_NORMAL);
  EXPECT_EQ(rtc_drv_check_boot_count_at(0, 3, T0 + 5002), RTC_BOOT_NORMAL);
  EXPECT_EQ(rtc_drv_check_boot_count_at(0, 3, T0 + 5003), RTC_BOOT_COUNT_ENGMODE);
}

TEST_F(RtosRegs, BootLinkForcesEngineeringModeAndCountsTheRestart) {
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 0, T0), RTC_BOOT_FIRST);
  // Being static, the variable can be used in the lambda without a capture, so the lambda still
  // converts to a plain function pointer.
  static int fitted;
  // Assigned apart from the declaration because a static is initialised once: if the test is
  // repeated in one process, it would otherwise keep the 0 left at the end.
  fitted = 1;
  rtc_drv_set_boot_link_source([] { return fitted; });
  EXPECT_EQ(rtc_drv_check_boot_count(), RTC_BOOT_LINK);
  EXPECT_EQ(reg(RTC_VAR_COUNTERS) & 0xFF, 1u) << "the stamped boot counts as a restart";
  EXPECT_EQ(rtc_drv_boot_safe_mode_reason(RTC_BOOT_LINK), 5);
  fitted = 0;
  EXPECT_EQ(rtc_drv_check_boot_count(), RTC_BOOT_NORMAL);
}

// The boot time is still 0 here, so the start at T0 + 1 is not a quick one and would normally
// reset the count. A count of 240 takes precedence over that reset and stays in the register.
TEST_F(RtosRegs, CountAt240IsForcedAndKept) {
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 0, T0), RTC_BOOT_FIRST);
  test_rtc::g_words[RTC_VAR_BOOT_COUNT] = 240;
  EXPECT_EQ(rtc_drv_check_boot_count_at(0, 0, T0 + 1), RTC_BOOT_COUNT_FORCED);
  EXPECT_EQ(rtc_drv_get_boot_count(), 240u);
  EXPECT_EQ(rtc_drv_boot_safe_mode_reason(RTC_BOOT_COUNT_FORCED), 4);
}

// The start comes 5 s after the planted boot time, so without the flag it would raise the count to
// 8, move the boot time to T0 + 5 and count a restart. With flag value 1 these three registers
// keep their values.
TEST_F(RtosRegs, NoStampFlagLeavesTimeAndCountAlone) {
  ASSERT_EQ(rtc_drv_check_boot_count_at(0, 0, T0), RTC_BOOT_FIRST);
  test_rtc::g_words[RTC_VAR_FLAGS] = 1;
  test_rtc::g_words[RTC_VAR_LAST_BOOT] = T0;
  test_rtc::g_words[RTC_VAR_BOOT_COUNT] = 7;
  EXPECT_EQ(rtc_drv_check_boot_count_at(0, 0, T0 + 5), RTC_BOOT_NORMAL);
  EXPECT_EQ(reg(RTC_VAR_LAST_BOOT), T0);
  EXPECT_EQ(reg(RTC_VAR_BOOT_COUNT), 7u);
  EXPECT_EQ(reg(RTC_VAR_COUNTERS), 0u);
}

TEST_F(RtosRegs, ClearBootCountIsTheOrderlyPathsWrite) {
  test_rtc::g_words[RTC_VAR_BOOT_COUNT] = 9;
  EXPECT_EQ(rtc_drv_clear_boot_count(), 0);
  EXPECT_EQ(reg(RTC_VAR_BOOT_COUNT), 0u);
}

// Both counters share one register: restarts in byte 0, the second counter in byte 1. The 300
// increments must stop at 255, since a carry would spill into byte 1. Three increments of the
// second counter then give 3 << 8 | 0xFF = 0x3FF. A take returns its byte and clears just that
// byte; a decrement returns the new value.
TEST_F(RtosRegs, CounterBytesSaturateAndTakeAndClear) {
  for (int i = 0; i < 300; i++) rtc_drv_restart_counter_increment();
  EXPECT_EQ(reg(RTC_VAR_COUNTERS), 0xFFu);
  for (int i = 0; i < 3; i++) rtc_drv_second_counter_increment();
  EXPECT_EQ(reg(RTC_VAR_COUNTERS), 0x3FFu);
  EXPECT_EQ(rtc_drv_take_second_counter(), 3);
  EXPECT_EQ(reg(RTC_VAR_COUNTERS), 0xFFu) << "taking byte 1 leaves byte 0";
  EXPECT_EQ(rtc_drv_restart_counter_decrement(), 254);
  EXPECT_EQ(rtc_drv_take_restart_counter(), 254);
  EXPECT_EQ(rtc_drv_restart_counter_decrement(), 0) << "never below 0";
  EXPECT_EQ(reg(RTC_VAR_COUNTERS), 0u);
}

TEST_F(RtosRegs, AssertPlaceKeepsTheBaseNameCutTo16) {
  EXPECT_EQ(rtc_drv_save_assert_location("/work/core/os/a_rather_long_name.cpp", 1234), 0);
  // One byte more than the stored length, because a name that fills all 16 places has no
  // terminator in the registers and the read adds one.
  char file[RTC_DRV_ASSERT_FILE_LEN + 1];
  EXPECT_EQ(rtc_drv_read_assert_location(file), 1234);
  EXPECT_STREQ(file, "a_rather_long_na");
  // Four characters go in each register, the first in the lowest byte.
  EXPECT_EQ(reg(RTC_VAR_ASSERT_FILE), uint32_t('a') | uint32_t('_') << 8 | uint32_t('r') << 16 |
                                          uint32_t('a') << 24);
  // A short name after a long one shows that the tail of the earlier name does not come back.
  rtc_drv_save_assert_location("os.c", 7);
  EXPECT_EQ(rtc_drv_read_assert_location(file), 7);
  EXPECT_STREQ(file, "os.c");
}

// The first value stays until it is cleared: the second set returns -1 and leaves 5 in place.
TEST_F(RtosRegs, RecorderFlagsAreWrittenOnce) {
  EXPECT_EQ(rtc_drv_set_recorder_flags(5), 0);
  EXPECT_EQ(rtc_drv_set_recorder_flags(6), -1);
  EXPECT_EQ(rtc_drv_get_recorder_flags(), 5u);
  EXPECT_EQ(rtc_drv_clear_recorder_flags(), 0);
  EXPECT_EQ(rtc_drv_set_recorder_flags(6), 0);
  EXPECT_EQ(rtc_drv_get_recorder_flags(), 6u);
}

// The return value tells whether this call made the stamp. The second call returns 0 but still
// fills the caller's array with the stored words, which must be identical.
TEST_F(RtosRegs, FirstRunIsStampedOnce) {
  uint32_t first[4], second[4];
  EXPECT_EQ(rtc_drv_first_run_stamp(first), 1);
  EXPECT_EQ(first[1], RTC_MAGIC);
  EXPECT_EQ(first[2], 0u);
  EXPECT_EQ(first[3], first[0]);
  EXPECT_EQ(rtc_drv_first_run_stamp(second), 0);
  EXPECT_EQ(memcmp(first, second, sizeof first), 0);
}

TEST_F(RtosRegs, RefusedWritesAreReported) {
  // From here ram_write returns an error for any offset, and the driver has to pass the failure on
  // instead of reporting success.
  test_rtc::g_fail_writes = true;
  EXPECT_EQ(rtc_drv_set_flags(1), RTC_DRV_EINVAL);
  EXPECT_EQ(rtc_drv_save_assert_location("x.c", 1), RTC_DRV_EINVAL);
}

// ---- earlier RTOS calls ---------------------------------------------------------

TEST(RtosNuke, StatusCodesTable) {
  // The expected values are written as literals, so renumbering a constant fails here. Some
  // constants share a value, such as NU_NO_SUSPEND and NU_OR at 0, so the name identifies the row.
  struct row {
    const char *name;
    int value;
    int expected;
  };
  const row table[] = {
      {"invalid event group", NU_INVALID_GROUP, -8}, {"invalid mailbox", NU_INVALID_MAILBOX, -10},
      {"invalid operation", NU_INVALID_OPERATION, -13},
      {"invalid semaphore", NU_INVALID_SEMAPHORE, -21}, {"mailbox empty", NU_MAILBOX_EMPTY, -29},
      {"mailbox full", NU_MAILBOX_FULL, -30}, {"no memory", NU_NO_MEMORY, -32},
      {"queue empty", NU_QUEUE_EMPTY, -45}, {"queue full", NU_QUEUE_FULL, -46},
      {"time-out", NU_TIMEOUT, -50}, {"unavailable", NU_UNAVAILABLE, -51},
      {"no suspend", NU_NO_SUSPEND, 0}, {"suspend", NU_SUSPEND, -1}, {"or", NU_OR, 0},
      {"or consume", NU_OR_CONSUME, 1}, {"and", NU_AND, 2}, {"and consume", NU_AND_CONSUME, 3},
      {"fixed size", NU_FIXED_SIZE, 7}, {"fifo", NU_FIFO, 6}, {"no preempt", NU_NO_PREEMPT, 8},
      {"preempt", NU_PREEMPT, 10},
  };
  for (const row &r : table) EXPECT_EQ(r.value, r.expected) << r.name;
  // At 100 ticks per second a tick is 10 ms, so the waits of 2 ticks in the tests below last about
  // 20 ms.
  EXPECT_EQ(nuke_ticks_per_second(), 100);
  EXPECT_EQ(nuke_ms_per_tick(), 10);
}

TEST(RtosNuke, SemaphoresAnswerUnavailableAndInvalid) {
  os_sem sem;
  ASSERT_EQ(nuke_create_semaphore(&sem, "nuke_sem", 1, NU_FIFO), 0);
  EXPECT_EQ(nuke_obtain_semaphore(&sem, NU_NO_SUSPEND), NU_SUCCESS);
  EXPECT_EQ(nuke_obtain_semaphore(&sem, NU_NO_SUSPEND), NU_UNAVAILABLE);
  // A timed wait that runs out also answers NU_UNAVAILABLE, unlike event groups, queues and
  // mailboxes, which answer NU_TIMEOUT.
  EXPECT_EQ(nuke_obtain_semaphore(&sem, 2), NU_UNAVAILABLE);
  EXPECT_EQ(nuke_release_semaphore(&sem), NU_SUCCESS);
  // Waiting without a limit is possible here because the release just before has put the count
  // back to 1.
  EXPECT_EQ(nuke_obtain_semaphore(&sem, NU_SUSPEND), NU_SUCCESS);
  EXPECT_EQ(nuke_release_semaphore(nullptr), NU_INVALID_SEMAPHORE);
  EXPECT_EQ(nuke_delete_semaphore(&sem), 0);
}

TEST(RtosNuke, EventGroupsMapOperations) {
  os_event_flag group;
  ASSERT_EQ(nuke_create_event_group(&group, "nuke_ev"), 0);
  EXPECT_EQ(nuke_set_events(&group, 0x5, NU_OR), NU_SUCCESS);
  // Consuming belongs to retrieval, so a set with this operation is refused and the group keeps
  // 0x5.
  EXPECT_EQ(nuke_set_events(&group, 0x5, NU_OR_CONSUME), NU_INVALID_OPERATION);
  EXPECT_EQ(nuke_set_events(nullptr, 0x5, NU_OR), NU_INVALID_GROUP);
  uint32_t got = 0;
  // With NU_NO_SUSPEND the return value carries the bits, so 0 means no match: 0x3 with NU_AND
  // needs bits 0 and 1, and the group 0x5 lacks bit 1. With a wait, the return value is a status
  // and the bits arrive through the pointer.
  EXPECT_EQ(NU_Retrieve_Events(&group, 0x3, NU_AND, &got, NU_NO_SUSPEND), 0)
      << "the condition does not hold";
  EXPECT_EQ(NU_Retrieve_Events(&group, 0x1, NU_OR_CONSUME, &got, NU_NO_SUSPEND), 0x5)
      << "the group's bits that satisfied the condition come back";
  EXPECT_EQ(os_event_flag_peek(&group), 0x4u) << "only the asked bit is consumed";
  EXPECT_EQ(NU_Retrieve_Events(&group, 0x1, NU_OR, &got, 2), NU_TIMEOUT);
  EXPECT_EQ(NU_Retrieve_Events(&group, 0x4, NU_AND_CONSUME, &got, 2), NU_SUCCESS);
  EXPECT_EQ(got, 0x4u);
  // One past NU_AND_CONSUME, the highest operation code.
  EXPECT_EQ(NU_Retrieve_Events(&group, 0x4, 4, &got, 0), NU_INVALID_OPERATION);
  // The group is empty after the consume above, so NU_OR makes it 0x6. NU_AND then keeps the bits
  // also in the mask: 0x6 & 0x2 = 0x2.
  EXPECT_EQ(nuke_set_events(&group, 0x6, NU_OR), NU_SUCCESS);
  EXPECT_EQ(nuke_set_events(&group, 0x2, NU_AND), NU_SUCCESS);
  EXPECT_EQ(os_event_flag_peek(&group), 0x2u);
  nuke_delete_event_group(&group);
}

TEST(RtosNuke, QueuesCountInWordsAndReportFullAndEmpty) {
  uint32_t buffer[8];  // 8 words: four messages of two words
  os_queue queue;
  ASSERT_EQ(nuke_create_queue(&queue, "nuke_q", buffer, 8, NU_FIXED_SIZE, 2, NU_FIFO), 0);
  for (uint32_t i = 0; i < 4; i++) {
    // The second word is the complement of the first, so a message cut to one word or mixed with
    // its neighbour is noticed.
    uint32_t msg[2] = {i, ~i};
    EXPECT_EQ(nuke_send_to_queue(&queue, msg, 2, NU_NO_SUSPEND), NU_SUCCESS);
  }
  uint32_t msg[2] = {9, 9};
  // The same full queue gives two answers: NU_QUEUE_FULL for a poll, NU_TIMEOUT once a timed wait
  // has run out. The empty queue below behaves alike.
  EXPECT_EQ(nuke_send_to_queue(&queue, msg, 2, NU_NO_SUSPEND), NU_QUEUE_FULL);
  EXPECT_EQ(nuke_send_to_queue(&queue, msg, 2, 2), NU_TIMEOUT);
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t in[2] = {0, 0}, actual = 0;
    // Odd messages are received with a wait and even ones with a poll; with data at hand both must
    // succeed at once, in sending order.
    EXPECT_EQ(nuke_receive_from_queue(&queue, in, 2, &actual, i % 2 ? 5 : NU_NO_SUSPEND),
              NU_SUCCESS);
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(in[0], i);
    EXPECT_EQ(in[1], ~i);
  }
  uint32_t in[2], actual = 0;
  EXPECT_EQ(nuke_receive_from_queue(&queue, in, 2, &actual, NU_NO_SUSPEND), NU_QUEUE_EMPTY);
  EXPECT_EQ(nuke_receive_from_queue(&queue, in, 2, &actual, 2), NU_TIMEOUT);
  os_queue_delete(&queue);
}

// An unsupported message type or suspend order throws the fatal exception, while bad sizes return
// OS_FAIL: 1 word cannot hold a 2-word message, and a message of 0 words is refused.
TEST(RtosNuke, QueueOfOtherTypesIsFatalAndTooSmallIsRefused) {
  uint32_t buffer[8];
  os_queue queue;
  EXPECT_THROW(nuke_create_queue(&queue, "nuke_q", buffer, 8, 5, 2, NU_FIFO), os_fatal_exception);
  EXPECT_THROW(nuke_create_queue(&queue, "nuke_q", buffer, 8, NU_FIXED_SIZE, 2, 1),
               os_fatal_exception);
  EXPECT_EQ(nuke_create_queue(&queue, "nuke_q", buffer, 1, NU_FIXED_SIZE, 2, NU_FIFO), OS_FAIL);
  EXPECT_EQ(nuke_create_queue(&queue, "nuke_q", buffer, 8, NU_FIXED_SIZE, 0, NU_FIFO), OS_FAIL);
}

// A mailbox holds a single message of four words, so the second send already finds it full.
TEST(RtosNuke, MailboxesReportFullEmptyAndTimeOut) {
  os_mailbox box;
  ASSERT_EQ(nuke_create_mailbox(&box, "nuke_mb"), NU_SUCCESS);
  const uint32_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(nuke_send_to_mailbox(&box, out, NU_NO_SUSPEND), NU_SUCCESS);
  EXPECT_EQ(nuke_send_to_mailbox(&box, out, NU_NO_SUSPEND), NU_MAILBOX_FULL);
  EXPECT_EQ(nuke_send_to_mailbox(&box, out, 2), NU_TIMEOUT);
  uint32_t in[4] = {};
  EXPECT_EQ(nuke_receive_from_mailbox(&box, in, NU_SUSPEND), NU_SUCCESS);
  EXPECT_EQ(memcmp(in, out, sizeof in), 0);
  EXPECT_EQ(nuke_receive_from_mailbox(&box, in, NU_NO_SUSPEND), NU_MAILBOX_EMPTY);
  EXPECT_EQ(nuke_receive_from_mailbox(&box, in, 2), NU_TIMEOUT);
  EXPECT_EQ(nuke_create_mailbox(nullptr, "x"), NU_INVALID_MAILBOX);
  EXPECT_EQ(nuke_delete_mailbox(&box), NU_SUCCESS);
}

// Priority 0 in OS_THREAD_CHANGE_PRIORITY reads the priority without changing it. NU_NO_PREEMPT
// remembers 12, the change to 20 takes effect, and NU_PREEMPT puts 12 back. Each valid call
// returns the previous mode. The task stores its results in atomics, and the test compares them
// after the join.
TEST(RtosNuke, PreemptionRemembersAndRestoresThePriority) {
  std::atomic<int> before{0}, during{0}, after{0}, bad{0}, a{0}, b{0};
  test_thread t;
  ASSERT_TRUE(t.start("nuke_pre", [&] {
    os_thread *self = nuke_current_task();
    before = OS_THREAD_CHANGE_PRIORITY(self, 0);
    a = nuke_change_preemption(NU_NO_PREEMPT);
    nuke_change_priority(self, 20);
    during = OS_THREAD_CHANGE_PRIORITY(self, 0);
    b = nuke_change_preemption(NU_PREEMPT);
    after = OS_THREAD_CHANGE_PRIORITY(self, 0);
    bad = nuke_change_preemption(3);
  }, 12));
  ASSERT_TRUE(t.join());
  EXPECT_EQ(a, NU_PREEMPT);
  EXPECT_EQ(b, NU_NO_PREEMPT);
  EXPECT_EQ(before, 12);
  EXPECT_EQ(during, 20);
  EXPECT_EQ(after, 12);
  EXPECT_EQ(bad, NU_BAD_PREEMPT_ANSWER);
}

TEST(RtosNuke, MemoryAndPathHelpers) {
  void *block = nullptr;
  EXPECT_EQ(nuke_allocate_memory(nullptr, &block, 64, NU_NO_SUSPEND), NU_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(nuke_deallocate_memory(block), NU_SUCCESS);
  EXPECT_EQ(nuke_allocate_memory(nullptr, nullptr, 64, NU_NO_SUSPEND), NU_NO_MEMORY);
  // An array and not a pointer to a literal, because the slashes are replaced in place.
  char path[] = "C:\\qnc\\startup.c";
  nuke_path_to_slashes(path);
  EXPECT_STREQ(path, "C:/qnc/startup.c");
  nuke_path_to_slashes(nullptr);
}

// ---- byte-pair compression ---------------------------------------------------------

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Packed data is a row of pairs: a literal byte, then how many bytes to copy from behind an
// earlier occurrence of that literal. On return, capacity holds the packed size.
TEST(PairCompress, RoundTripsWhatItCompresses) {
  std::vector<std::vector<uint8_t>> inputs = {
      bytes("abcabcabcabcabcabcabcabc"),
      bytes("The quick brown fox; the quick brown fox; the quick brown fox jumps."),
  };
  std::vector<uint8_t> ramp;
  // One pair yields at most 256 bytes, the literal and 255 copied, so 600 bytes need several pairs
  // even though the data repeats every 7.
  for (int i = 0; i < 600; i++) ramp.push_back(uint8_t(i % 7));
  inputs.push_back(ramp);
  for (const auto &in : inputs) {
    std::vector<uint8_t> packed(in.size());
    int length = int(in.size()), capacity = int(packed.size());
    ASSERT_EQ(pair_compress(in.data(), packed.data(), &length, &capacity), 0);
    EXPECT_EQ(length, int(in.size()));
    EXPECT_LT(capacity, length);
    std::vector<uint8_t> out(in.size());
    // The output capacity comes before the packed length in this call.
    ASSERT_EQ(pair_decompress(packed.data(), out.data(), int(out.size()), capacity), length);
    EXPECT_EQ(out, in);
  }
}

TEST(PairCompress, RefusesWhatDoesNotShrink) {
  uint8_t out[64];
  std::vector<uint8_t> distinct;
  // The values 1, 8, 15 up to 218 are all different, so nothing can be copied and the 32 bytes
  // would need 32 pairs. Those 64 bytes would fit in out; the refusal is for not shrinking.
  for (int i = 0; i < 32; i++) distinct.push_back(uint8_t(i * 7 + 1));
  int length = int(distinct.size()), capacity = sizeof out;
  EXPECT_EQ(pair_compress(distinct.data(), out, &length, &capacity), -1);
  // A run repeats only the byte itself, and a copy may not reach the
  // literal it follows: runs do not shrink.
  std::vector<uint8_t> run(40, 'x');
  // Both variables are set again before each call because pair_compress writes its results through
  // them.
  length = int(run.size());
  capacity = sizeof out;
  EXPECT_EQ(pair_compress(run.data(), out, &length, &capacity), -1);
  length = 0;
  capacity = sizeof out;
  EXPECT_EQ(pair_compress(distinct.data(), out, &length, &capacity), -1) << "empty input";
  length = 8;
  capacity = 1;
  EXPECT_EQ(pair_compress(distinct.data(), out, &length, &capacity), -1) << "capacity below 2";
}

// The third row has written a, b, a when it asks for 2 bytes from behind the first a. Just b lies
// between the two, so the copy would run into the literal itself. The last row holds valid pairs
// that need 4 bytes of output where 3 are allowed.
TEST(PairCompress, CorruptPairsAreRefused) {
  struct row {
    const char *what;
    std::vector<uint8_t> in;
    int capacity;
  };
  const row table[] = {
      {"odd length", {'a', 0, 'b'}, 16},
      {"copy without an earlier literal", {'a', 3}, 16},
      {"copy reaching past the literal", {'a', 0, 'b', 0, 'a', 2}, 16},
      {"output beyond capacity", {'a', 0, 'b', 0, 'a', 1}, 3},
  };
  for (const row &r : table) {
    uint8_t out[16];
    EXPECT_EQ(pair_decompress(r.in.data(), out, r.capacity, int(r.in.size())), -1) << r.what;
  }
  // Decodes as a, then b, then a again with 1 byte copied from behind the first a, giving abab.
  const uint8_t good[] = {'a', 0, 'b', 0, 'a', 1};
  uint8_t out[16];
  ASSERT_EQ(pair_decompress(good, out, 16, 6), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "abab");
}

}  // namespace
