// Tests of the fast clock: its counts, busy delays and the one-shot
// callbacks run by the simulated TIMER2 (fired by hand in manual mode).
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/os/fast_clk.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "platform/kernel.h"
#include "platform/timer_dev.h"
#include "tests/core/os_test_util.h"

namespace {

class FastClk : public ::testing::Test {
 protected:
  void SetUp() override {
    timer_dev_set_manual(1);
    ints_arm_init();  // starts the fast clock too
    drain();
  }
  void TearDown() override {
    drain();
    timer_dev_set_manual(0);
  }
  // Runs every pending record, so no test leaves one behind.
  static void drain() {
    for (int i = 0; i < 2 * FAST_CLK_POOL_SIZE && fast_clk_pending() > 0; i++)
      EXPECT_EQ(timer_dev_timer2_fire(), 0);
    EXPECT_EQ(fast_clk_pending(), 0);
    EXPECT_EQ(timer_dev_timer2_armed(), 0);
  }
};

std::vector<int> g_ran;
void note(void *arg) { g_ran.push_back(int(reinterpret_cast<intptr_t>(arg))); }
void *id(intptr_t n) { return reinterpret_cast<void *>(n); }

TEST_F(FastClk, RateIsTheBoardsFortyEightMegahertz) {
  EXPECT_EQ(fast_clk_rate(), 48000000u);
  EXPECT_EQ(fast_clk_counts_per_us(), 48u);
  EXPECT_EQ(fast_clk_init(), 0);  // a second start changes nothing
}

TEST_F(FastClk, ScheduledDelayIsRaisedToTheMinimum) {
  struct row {
    int32_t delay;
    uint32_t due_after;
  } rows[] = {{10, 50}, {-5, 50}, {0, 50}, {50, 50}, {51, 51}, {100000, 100000}};
  for (const row &r : rows) {
    uint32_t before = fast_clk_now();
    ASSERT_EQ(fast_clk_schedule(r.delay, note, nullptr), 0);
    uint32_t after = fast_clk_now();
    uint32_t due = 0;
    ASSERT_EQ(fast_clk_next_due(&due), 0);
    uint32_t base = due - r.due_after;  // the count at which it was scheduled
    EXPECT_GE(int32_t(base - before), 0) << r.delay;
    EXPECT_LE(int32_t(base - after), 0) << r.delay;
    EXPECT_EQ(timer_dev_timer2_armed(), 1);
    drain();
  }
}

TEST_F(FastClk, InterruptRunsTheFirstAndEveryDueRecordInDueOrder) {
  g_ran.clear();
  ASSERT_EQ(fast_clk_schedule(480000000, note, id(9)), 0);  // 10 s away
  ASSERT_EQ(fast_clk_schedule(48000, note, id(2)), 0);      // 1 ms away
  ASSERT_EQ(fast_clk_schedule(50, note, id(1)), 0);         // goes first
  ASSERT_EQ(fast_clk_schedule(240000000, note, id(5)), 0);  // 5 s away, in the middle
  EXPECT_EQ(fast_clk_pending(), 4);
  fast_clk_delay(96000);  // 1 and 2 are due
  ASSERT_EQ(timer_dev_timer2_fire(), 0);
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(fast_clk_pending(), 2);
  EXPECT_EQ(timer_dev_timer2_armed(), 1);  // programmed for the next record
  ASSERT_EQ(timer_dev_timer2_fire(), 0);   // the first runs when the interrupt comes
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 5}));
  ASSERT_EQ(timer_dev_timer2_fire(), 0);
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 5, 9}));
  EXPECT_EQ(timer_dev_timer2_armed(), 0);  // none left: stopped
}

TEST_F(FastClk, PoolOfSixteenRefusesTheNext) {
  for (int i = 0; i < FAST_CLK_POOL_SIZE; i++) ASSERT_EQ(fast_clk_schedule(1000000, note, nullptr), 0);
  EXPECT_EQ(fast_clk_schedule(1000000, note, nullptr), -1);
  EXPECT_EQ(fast_clk_pending(), FAST_CLK_POOL_SIZE);
  EXPECT_EQ(fast_clk_schedule(1000000, nullptr, nullptr), -1);
}

TEST_F(FastClk, CompareTimerFiresByItselfWhenFreeRunning) {
  std::atomic<int> runs{0};
  timer_dev_set_manual(0);
  ASSERT_EQ(fast_clk_schedule(480, [](void *arg) { ++*static_cast<std::atomic<int> *>(arg); }, &runs), 0);
  EXPECT_TRUE(wait_until([&] { return runs.load() == 1; }, 2000));
  EXPECT_TRUE(wait_until([] { return fast_clk_pending() == 0; }, 2000));
  timer_dev_set_manual(1);
}

TEST_F(FastClk, CountsDelaysAndMicroseconds) {
  uint32_t t = fast_clk_now();
  EXPECT_EQ(fast_clk_reached(t), 1);
  EXPECT_EQ(fast_clk_expired(t - 1), 1);
  EXPECT_EQ(fast_clk_reached(fast_clk_deadline(48000000)), 0);

  uint32_t start = fast_clk_now();
  EXPECT_EQ(fast_clk_delay(4800), 4800u);
  EXPECT_GE(fast_clk_now() - start, 4800u);

  uint32_t now = fast_clk_now();
  int32_t until = fast_clk_us_until(now + 48 * 1000);
  EXPECT_LE(until, 1000);
  EXPECT_GE(until, 900);
  EXPECT_LT(fast_clk_us_until(now - 48 * 1000), -999);
  // Far beyond what 32-bit arithmetic of (t - now) x 100 could hold.
  EXPECT_GE(fast_clk_us_until(fast_clk_now() + 48000000u * 10), 9999000);
  EXPECT_EQ(fast_clk_us_reached(now - 48 * 10, 10), 1);
  EXPECT_EQ(fast_clk_us_reached(fast_clk_now(), 1000), 0);

  uint64_t t0 = kernel::clock_ns();
  fast_clk_delay_us(300);
  EXPECT_GE(kernel::clock_ns() - t0, 299000u);
}

}  // namespace
