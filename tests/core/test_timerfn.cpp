// Tests of the millisecond interrupt and the timer service, with the
// simulated TIMER1 in manual mode: every tick is given by hand.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "platform/kernel.h"
#include "platform/timer_dev.h"
#include "tests/core/os_test_util.h"
#include "tests/test_support.h"

namespace {

// Gives n ticks and lets TIMERHISR run what they deferred.
void tick(int n) {
  // The return value is the number of ticks really taken, which is lower when the vector is
  // masked. A failed ASSERT here leaves only this helper, and the calling test goes on.
  ASSERT_EQ(timer_dev_tick(n), n);
  os_interrupt_flush();
}

// Gives each test an empty service at a known count with the clock under its control, and puts the
// free-running clock and the soft seconds back afterwards. The service and the counters are
// global, so the tests depend on this being done every time.
class TimerFn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Manual mode comes first, so that no free-running tick moves the counters while they are
    // being set.
    timer_dev_set_manual(1);
    ints_arm_init();
    saved_soft_secs_ = ints_get_soft_secs();
    // With soft seconds at 0 no second callback runs until a test sets a value.
    ints_set_soft_secs(0);
    timerfn_reset_for_test();
    ASSERT_EQ(timerfn_init(), 0);
    timerfn_set_ms_for_test(1000);
    ints_set_counts_for_test(1, 1, 1);
  }
  void TearDown() override {
    // Deferred work must be finished before the entries are counted.
    os_interrupt_flush();
    // A pool entry is free, active or held, never two of these, so the sum shows an entry that was
    // lost or listed twice.
    EXPECT_EQ(timerfn_free_count() + timerfn_active_count() + timerfn_held_count(),
              TIMERFN_POOL_SIZE);
    // Leave a started, empty service on the free-running clock.
    timerfn_reset_for_test();
    timerfn_init();
    ints_set_soft_secs(saved_soft_secs_);
    timer_dev_set_manual(0);
  }
  uint32_t saved_soft_secs_ = 0;
};

// Records the service count at each call of a timer callback.
struct fire_log {
  // Callbacks may run on another thread than the test that reads the log.
  std::mutex lock;
  std::vector<uint32_t> at;
  std::vector<int> who;
  void add(int id) {
    std::lock_guard<std::mutex> g(lock);
    at.push_back(timerfn_get_ms());
    who.push_back(id);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(lock);
    return at.size();
  }
};

// The argument handed to record_fire. The timer keeps only a pointer to it, so it and its log must
// outlive the timer.
struct tagged {
  fire_log *log;
  int id;
};

void record_fire(void *arg, timerfn_desc *) {
  auto *t = static_cast<tagged *>(arg);
  t->log->add(t->id);
}

// A count of n fires on tick n + 1, and a reload of 0 makes a one-shot. With direct set the
// callback runs within the tick pass, otherwise it is deferred and has run after the flush in
// tick().
timerfn_desc make_desc(int32_t count, uint32_t reload, int direct, void *arg,
                       timerfn_callback_fn cb = record_fire) {
  timerfn_desc d{};
  d.count = count;
  d.reload = reload;
  d.direct = uint32_t(direct);
  d.callback = cb;
  d.arg = arg;
  return d;
}

// ---- the clock ------------------------------------------------------------------

TEST_F(TimerFn, ExpiredComparesAcrossTheWrap) {
  struct row {
    uint32_t now;
    uint32_t deadline;
    int expired;
  } rows[] = {
      {5, 5, 1},
      {5, 6, 0},
      {6, 5, 1},
      {0xFFFFFFF0u, 0x00000010u, 0},  // deadline after the wrap, not yet reached
      {0x00000010u, 0xFFFFFFF0u, 1},  // reached before the wrap
      {0x00000000u, 0xFFFFFFFFu, 1},
      {0xFFFFFFFFu, 0x00000000u, 0},
      {0x10u, 0x10u + 0x7FFFFFFFu, 0},  // the furthest deadline still ahead
  };
  // The rows follow the sign of now - deadline taken as 32 bits. 0x10 - 0xFFFFFFF0 is 0x20, so
  // expired; 0xFFFFFFF0 - 0x10 is 0xFFFFFFE0, negative, so still ahead. A plain now >= deadline
  // would fail both.
  for (const row &r : rows) {
    timerfn_set_ms_for_test(r.now);
    EXPECT_EQ(timerfn_expired(r.deadline), r.expired) << std::hex << r.now << " " << r.deadline;
  }
}

TEST_F(TimerFn, DeadlineReachedByTicksAcrossTheWrap) {
  timerfn_set_ms_for_test(0xFFFFFFF0u);
  uint32_t stamp = timerfn_get_ms();
  uint32_t deadline = timerfn_deadline(0x20);
  // 0xFFFFFFF0 + 0x20 passes 2^32 and leaves 0x10.
  EXPECT_EQ(deadline, 0x10u);
  tick(0x1F);
  EXPECT_EQ(timerfn_expired(deadline), 0);
  EXPECT_EQ(timerfn_get_ms(), 0x0Fu);
  tick(1);
  EXPECT_EQ(timerfn_expired(deadline), 1);
  // Unsigned subtraction gives the right span over the wrap: 0x10 - 0xFFFFFFF0 = 0x20.
  EXPECT_EQ(timerfn_elapsed_ms(stamp), 0x20u);
  EXPECT_EQ(timerfn_get_ms64(), 0x100000010ull);  // the 64-bit count does not wrap
}

TEST_F(TimerFn, ClockFollowsKernelClockUntilTheFirstTick) {
  timerfn_reset_for_test();
  ASSERT_EQ(timerfn_init(), 0);
  uint32_t kernel_ms = uint32_t(1 + kernel::clock_ns() / 1000000);
  uint32_t before = timerfn_get_ms();
  // The difference is unsigned, so a clock behind kernel_ms would wrap to a huge value and fail as
  // well.
  EXPECT_LE(before - kernel_ms, 5u);
  tick(1);
  uint32_t after = timerfn_get_ms();
  // Continuous: no step back to 1, no jump.
  EXPECT_GE(int32_t(after - before), 1);
  // Real time may pass between the two readings, so a small gap is allowed.
  EXPECT_LE(after - before, 50u);
  tick(3);
  // After the first tick only ticks move the clock, so the step is now exact.
  EXPECT_EQ(timerfn_get_ms(), after + 3);
}

// ---- the millisecond interrupt ---------------------------------------------------

TEST_F(TimerFn, InterruptCountRestartsAtWholeSecondModulus) {
  // Two ticks before the restart. The short count goes back to 0 while the 64-bit count carries on
  // from 0x1FFFFFFFE to 0x200000000.
  ints_set_counts_for_test(INTS_MS_RESTART - 2, 0x1FFFFFFFEull, 1);
  tick(1);
  EXPECT_EQ(ints_get_ms(), INTS_MS_RESTART - 1);
  tick(1);
  EXPECT_EQ(ints_get_ms(), 0u);
  EXPECT_EQ(ints_get_ms64(), 0x200000000ull);
  tick(1);
  EXPECT_EQ(ints_get_ms(), 1u);
}

TEST_F(TimerFn, SecondsAdvanceEveryThousandTicksAndSoftSecsOnlyWhenSet) {
  // The third value is the position within the current second. From 0, the 1000th tick completes
  // the second; from 999 the very next one would.
  ints_set_counts_for_test(1, 1, 0);
  uint32_t secs = ints_get_secs();
  tick(999);
  EXPECT_EQ(ints_get_secs(), secs);
  tick(1);
  EXPECT_EQ(ints_get_secs(), secs + 1);
  EXPECT_EQ(ints_get_soft_secs(), 0u);  // 0 stays 0
  ints_set_soft_secs(1700000000);
  tick(1000);
  EXPECT_EQ(ints_get_secs(), secs + 2);
  EXPECT_EQ(ints_get_soft_secs(), 1700000001u);
}

TEST_F(TimerFn, MaskedVectorTakesNoTicks) {
  uint32_t ms = timerfn_get_ms();
  ASSERT_EQ(os_interrupt_mask(INTS_MS_VECTOR), 0);
  EXPECT_EQ(os_interrupt_masked(INTS_MS_VECTOR), 1);
  EXPECT_EQ(timer_dev_tick(5), 0);
  EXPECT_EQ(timerfn_get_ms(), ms);
  ASSERT_EQ(os_interrupt_unmask(INTS_MS_VECTOR), 0);
  // Ticks refused while masked are not made up later: the count ends at ms + 5, not ms + 10.
  EXPECT_EQ(timer_dev_tick(5), 5);
  EXPECT_EQ(timerfn_get_ms(), ms + 5);
  // Vectors run from 0 to OS_INTERRUPT_VECTORS - 1, so the count itself is out of range.
  EXPECT_EQ(os_interrupt_mask(OS_INTERRUPT_VECTORS), -1);
  EXPECT_EQ(os_interrupt_configure(-1, 1, 0), -1);
}

TEST_F(TimerFn, ManualTickIsRefusedWhenFreeRunning) {
  timer_dev_set_manual(0);
  EXPECT_EQ(timer_dev_tick(1), -1);
  timer_dev_set_manual(1);
  EXPECT_EQ(timer_dev_tick(-1), -1);
  // Zero ticks is a valid request, unlike a negative number.
  EXPECT_EQ(timer_dev_tick(0), 0);
}

TEST_F(TimerFn, FreeRunningTickFollowsTheKernelClock) {
  timer_dev_set_manual(0);
  uint32_t start = timerfn_get_ms();
  EXPECT_TRUE(wait_until([&] { return timerfn_get_ms() - start >= 5; }, 2000));
  // A step of the kernel clock is caught up with ticks.
  uint32_t before = timerfn_get_ms();
  // A step of 200 ms. The count has to pass through it by ticks, so the test waits for it rather
  // than reading it at once.
  kernel::clock_step_ns(200 * 1000000ull);
  EXPECT_TRUE(wait_until([&] { return timerfn_get_ms() - before >= 200; }, 2000));
  timer_dev_set_manual(1);
  // Back in manual mode, 5 ms of real time must leave the count alone.
  uint32_t frozen = timerfn_get_ms();
  os_nanosleep(0, 5000000);
  EXPECT_EQ(timerfn_get_ms(), frozen);
}

// ---- timers --------------------------------------------------------------------------

TEST_F(TimerFn, CountNFiresOnTickNPlusOneAndReloadEveryPPlusOne) {
  // Count 2 with reload 3 fires first on tick 3 and then every 4 ticks, at 7 and 11. A negative
  // count acts like 0 and fires on the first tick.
  struct row {
    int32_t count;
    uint32_t reload;
    int direct;
    int ticks;
    std::vector<uint32_t> fired;  // ticks after the start
  } rows[] = {
      {0, 0, 1, 5, {1}},
      {1, 0, 1, 5, {2}},
      {5, 0, 0, 10, {6}},
      {-3, 0, 1, 3, {1}},
      {2, 3, 1, 12, {3, 7, 11}},
      {0, 1, 0, 6, {1, 3, 5}},
  };
  for (const row &r : rows) {
    fire_log log;
    tagged t{&log, 0};
    timerfn_desc d = make_desc(r.count, r.reload, r.direct, &t);
    uint32_t base = timerfn_get_ms();
    ASSERT_EQ(timerfn_start(&d), 0);
    // One tick and one flush at a time, so that a deferred callback logs the count of its own
    // tick. With all ticks given at once it could run late and log a later count.
    for (int i = 0; i < r.ticks; i++) tick(1);
    std::vector<uint32_t> rel;
    for (uint32_t at : log.at) rel.push_back(at - base);
    EXPECT_EQ(rel, r.fired) << "count " << r.count << " reload " << r.reload << " direct " << r.direct;
    // Only a reloading timer is still active here. It must be cancelled before d, t and log go out
    // of scope; a fired one-shot has already given its entry back.
    if (r.reload) {
      EXPECT_EQ(timerfn_cancel(&d), 0);
    }
    EXPECT_EQ(timerfn_free_count(), TIMERFN_POOL_SIZE);
  }
}

TEST_F(TimerFn, TimersOfTheSameTickFireNewestFirst) {
  for (int direct = 0; direct <= 1; direct++) {
    fire_log log;
    tagged t[3] = {{&log, 1}, {&log, 2}, {&log, 3}};
    timerfn_desc d[3];
    for (int i = 0; i < 3; i++) {
      d[i] = make_desc(2, 0, direct, &t[i]);
      ASSERT_EQ(timerfn_start(&d[i]), 0);
    }
    tick(3);
    // The timers were started as 1, 2, 3. The order is the same whether the callbacks run in the
    // pass or are deferred.
    EXPECT_EQ(log.who, (std::vector<int>{3, 2, 1})) << "direct " << direct;
  }
}

TEST_F(TimerFn, HoldKeepsTheCountAndResumeGoesOn) {
  fire_log log;
  tagged t{&log, 0};
  timerfn_desc d = make_desc(5, 0, 1, &t);
  ASSERT_EQ(timerfn_start(&d), 0);
  tick(2);  // count 5 -> 3
  ASSERT_EQ(timerfn_hold(&d), 0);
  EXPECT_EQ(timerfn_held_count(), 1);
  EXPECT_EQ(timerfn_hold(&d), -1);  // no longer active
  tick(20);
  EXPECT_EQ(log.size(), 0u);
  ASSERT_EQ(timerfn_resume(&d), 0);
  EXPECT_EQ(timerfn_resume(&d), -1);
  // The count was 3 when held and the 20 ticks since then did not touch it, so it fires on the
  // fourth tick after the resume.
  tick(3);
  EXPECT_EQ(log.size(), 0u);
  tick(1);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(TimerFn, SetReloadLowersTheRemainingCount) {
  fire_log log;
  tagged t{&log, 0};
  timerfn_desc d = make_desc(100, 0, 1, &t);
  ASSERT_EQ(timerfn_start(&d), 0);
  // The descriptor stays the handle of the running timer: it is changed in place and passed again.
  // The remaining 100 drops to 3, so the timer fires on tick 4 and, reloading, on tick 8.
  d.reload = 3;
  ASSERT_EQ(timerfn_set_reload(&d), 0);
  uint32_t base = timerfn_get_ms();
  tick(8);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.at[0] - base, 4u);
  EXPECT_EQ(log.at[1] - base, 8u);
  EXPECT_EQ(timerfn_cancel(&d), 0);
  // Once cancelled, the descriptor names no timer, and both cancelling and changing it are
  // refused.
  EXPECT_EQ(timerfn_cancel(&d), -1);
  EXPECT_EQ(timerfn_set_reload(&d), -1);
  d.reload = TIMERFN_RELOAD_MAX + 1;
  EXPECT_EQ(timerfn_start(&d), -1);
}

TEST_F(TimerFn, PoolOfTwoHundredRefusesTheNextAndChangesNothing) {
  // Sized once and never grown, as the timers are found again through these descriptors, which are
  // otherwise filled alike.
  std::vector<timerfn_desc> d(TIMERFN_POOL_SIZE + 1);
  for (int i = 0; i < TIMERFN_POOL_SIZE; i++) {
    // A null callback is accepted. No ticks are given in this test, so none of these timers falls
    // due.
    d[size_t(i)] = make_desc(1000, 0, 1, nullptr, nullptr);
    ASSERT_EQ(timerfn_start(&d[size_t(i)]), 0) << i;
  }
  d.back() = make_desc(1000, 0, 1, nullptr, nullptr);
  EXPECT_EQ(timerfn_start(&d.back()), -1);
  EXPECT_EQ(timerfn_start_oneshot(5, record_fire, nullptr), -1);
  EXPECT_EQ(timerfn_active_count(), TIMERFN_POOL_SIZE);
  EXPECT_EQ(timerfn_free_count(), 0);
  ASSERT_EQ(timerfn_cancel(&d[7]), 0);
  // One cancelled timer makes room for exactly the start that was refused before.
  EXPECT_EQ(timerfn_start(&d.back()), 0);
  for (size_t i = 0; i < d.size(); i++)
    if (i != 7) {
      EXPECT_EQ(timerfn_cancel(&d[i]), 0) << i;
    }
}

TEST_F(TimerFn, OneshotAndCancelByCallback) {
  fire_log log;
  tagged a{&log, 1}, b{&log, 2};
  ASSERT_EQ(timerfn_start_oneshot(2, record_fire, &a), 0);
  ASSERT_EQ(timerfn_start_oneshot(2, record_fire, &b), 0);
  // Callback and argument must both match: b shares the callback and stays. The second call finds
  // nothing and gives 1, not an error.
  EXPECT_EQ(timerfn_cancel_callback(record_fire, &a), 0);
  EXPECT_EQ(timerfn_cancel_callback(record_fire, &a), 1);
  EXPECT_EQ(timerfn_cancel(nullptr), -1);  // one-shots have no identity
  tick(3);
  EXPECT_EQ(log.who, std::vector<int>{2});
}

// A direct callback that cancels the next timer of the pass, and starts a
// new one, must not lead the pass into the free list.
struct meddler {
  fire_log *log;
  timerfn_desc *victim;
  timerfn_desc *fresh;
};

// Runs inside the tick pass and changes the list that the pass is walking: it takes out the timer
// due next and puts in a new one.
void meddle(void *arg, timerfn_desc *) {
  auto *m = static_cast<meddler *>(arg);
  m->log->add(0);
  EXPECT_EQ(timerfn_cancel(m->victim), 0);
  EXPECT_EQ(timerfn_start(m->fresh), 0);
}

TEST_F(TimerFn, DirectCallbackCancellingTheNextTimerKeepsThePassOnTheActiveList) {
  fire_log log;
  tagged oldest{&log, 3}, middle{&log, 2}, later{&log, 4};
  timerfn_desc c = make_desc(0, 0, 1, &oldest);
  timerfn_desc b = make_desc(0, 0, 1, &middle);
  timerfn_desc fresh = make_desc(0, 0, 1, &later);
  meddler m{&log, &b, &fresh};
  timerfn_desc a = make_desc(0, 0, 1, &m, meddle);
  // The newest timer is visited first, so starting c, b, a puts a at the head with b, its victim,
  // right behind it. After a has cancelled b the pass must still reach c.
  ASSERT_EQ(timerfn_start(&c), 0);
  ASSERT_EQ(timerfn_start(&b), 0);
  ASSERT_EQ(timerfn_start(&a), 0);
  tick(1);
  EXPECT_EQ(log.who, (std::vector<int>{0, 3}));  // b cancelled, fresh waits a tick
  EXPECT_EQ(timerfn_active_count(), 1);
  tick(1);
  EXPECT_EQ(log.who, (std::vector<int>{0, 3, 4}));
  EXPECT_EQ(timerfn_free_count(), TIMERFN_POOL_SIZE);
}

TEST_F(TimerFn, SleepMsResumesAfterMsPlusOneCount) {
  // The result starts at 1, so that the 0 checked later must come from the sleep call.
  std::atomic<bool> woke{false};
  std::atomic<int> result{1};
  test_thread t;
  ASSERT_TRUE(t.start("sleeper", [&] {
    result = timerfn_sleep_ms(5);
    woke = true;
  }));
  // Ticks count for the sleeper only once its timer is active, so none is given before that.
  ASSERT_TRUE(wait_until([] { return timerfn_active_count() == 1; }));
  tick(6);
  EXPECT_FALSE(woke.load());
  // A sleep of 5 acts as a timer with count 6, which fires on tick 7: six ticks are not enough and
  // this one wakes it.
  tick(1);
  EXPECT_TRUE(wait_until([&] { return woke.load(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(t.join());
  EXPECT_EQ(timerfn_sleep_ms(5), -1);  // the test's own thread is no OS thread
}

// ---- deferred calls -------------------------------------------------------------------

std::vector<intptr_t> g_calls;
// The argument is a number carried in the pointer and is never dereferenced.
void note_call(void *arg) { g_calls.push_back(reinterpret_cast<intptr_t>(arg)); }

TEST_F(TimerFn, DeferredCallsRunInOrderAtTheNextTickAndTheRingHoldsSixtyThree) {
  g_calls.clear();
  for (intptr_t i = 0; i < TIMERFN_RING_SLOTS - 1; i++)
    ASSERT_EQ(timerfn_defer_call(note_call, reinterpret_cast<void *>(i)), 0) << i;
  // The ring takes one call fewer than it has slots. A full ring gives 1, to be told apart from
  // the -1 for a null function.
  EXPECT_EQ(timerfn_defer_call(note_call, nullptr), 1);
  EXPECT_EQ(timerfn_defer_call(nullptr, nullptr), -1);
  os_interrupt_flush();
  // The flush alone runs nothing: queued calls wait for the next tick.
  EXPECT_TRUE(g_calls.empty());
  tick(1);
  ASSERT_EQ(g_calls.size(), size_t(TIMERFN_RING_SLOTS - 1));
  for (intptr_t i = 0; i < TIMERFN_RING_SLOTS - 1; i++) EXPECT_EQ(g_calls[size_t(i)], i);
  EXPECT_EQ(timerfn_defer_call(note_call, nullptr), 0);  // room again
  // Runs the call just queued, so that none is left waiting when the test ends.
  tick(1);
}

// ---- callback tables -------------------------------------------------------------------

std::vector<std::pair<int, uint32_t>> g_tick_calls;
void tick_a(uint32_t ms) { g_tick_calls.push_back({1, ms}); }
void tick_b(uint32_t ms) { g_tick_calls.push_back({2, ms}); }
void tick_c(uint32_t ms) { g_tick_calls.push_back({3, ms}); }
void tick_nop(uint32_t) {}

TEST_F(TimerFn, TickCallbacksRunInTableOrderAndRemovalKeepsTheOrder) {
  g_tick_calls.clear();
  ASSERT_EQ(timerfn_add_tick_callback(tick_a), 0);
  ASSERT_EQ(timerfn_add_tick_callback(tick_b), 0);
  ASSERT_EQ(timerfn_add_tick_callback(tick_c), 0);
  tick(1);
  uint32_t now = timerfn_get_ms();
  // All three callbacks of a tick get the same value, the count after that tick.
  EXPECT_EQ(g_tick_calls, (std::vector<std::pair<int, uint32_t>>{{1, now}, {2, now}, {3, now}}));
  EXPECT_EQ(timerfn_remove_tick_callback(tick_a), 0);
  EXPECT_EQ(timerfn_remove_tick_callback(tick_a), 1);
  g_tick_calls.clear();
  tick(1);
  now = timerfn_get_ms();
  // The later entries move up. Filling the gap with the last entry would have given 3 before 2.
  EXPECT_EQ(g_tick_calls, (std::vector<std::pair<int, uint32_t>>{{2, now}, {3, now}}));
}

TEST_F(TimerFn, TablesTakeThirtyAndRefuseBeforeTheStart) {
  for (int i = 0; i < TIMERFN_TABLE_MAX; i++) {
    // The same function is added each time, so the table does not refuse duplicates.
    ASSERT_EQ(timerfn_add_tick_callback(tick_nop), 0);
    ASSERT_EQ(timerfn_add_sec_isr_callback([](uint32_t, void *) {}, nullptr), 0);
    ASSERT_EQ(timerfn_add_sec_callback([](uint32_t, void *) {}, nullptr, 1, "x.c"), 0);
  }
  EXPECT_EQ(timerfn_add_tick_callback(tick_nop), 1);
  EXPECT_EQ(timerfn_add_sec_isr_callback([](uint32_t, void *) {}, nullptr), 1);
  EXPECT_EQ(timerfn_add_sec_callback([](uint32_t, void *) {}, nullptr, 1, "x.c"), 1);
  EXPECT_EQ(timerfn_add_sec_callback(nullptr, nullptr, 1, "x.c"), -1);

  // Between the reset and the next init the service is not started. Adding to a table then gives
  // 2, so that callers can tell it from a full table (1) and a null callback (-1).
  timerfn_reset_for_test();
  EXPECT_EQ(timerfn_add_tick_callback(tick_nop), 2);
  EXPECT_EQ(timerfn_add_sec_isr_callback([](uint32_t, void *) {}, nullptr), 2);
  EXPECT_EQ(timerfn_add_sec_callback([](uint32_t, void *) {}, nullptr, 1, "x.c"), 2);
  EXPECT_EQ(timerfn_start_oneshot(1, record_fire, nullptr), -1);
  ASSERT_EQ(timerfn_init(), 0);
  EXPECT_EQ(timerfn_add_sec_callback([](uint32_t, void *) {}, nullptr, 1, "x.c"), 0);
  timerfn_reset_for_test();
  ASSERT_EQ(timerfn_init(), 0);
}

// Second callbacks: what ran, with which seconds, in which order.
struct sec_log {
  // Interrupt-level and deferred second callbacks both write here while the test reads, so calls
  // go in and out under the lock, and get() hands back a copy.
  std::mutex lock;
  std::vector<std::pair<int, uint32_t>> calls;
  void add(int id, uint32_t secs) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back({id, secs});
  }
  std::vector<std::pair<int, uint32_t>> get() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};
sec_log g_sec;
void sec_cb(uint32_t secs, void *arg) { g_sec.add(int(reinterpret_cast<intptr_t>(arg)), secs); }
void *id(intptr_t n) { return reinterpret_cast<void *>(n); }

TEST_F(TimerFn, SecondCallbacksRunOnlyWhileSoftSecsIsSet) {
  g_sec.calls.clear();
  ASSERT_EQ(timerfn_add_sec_isr_callback(sec_cb, id(100)), 0);
  ASSERT_EQ(timerfn_add_sec_callback(sec_cb, id(1), 10, "a.c"), 0);
  // At position 998 the second tick completes a second, so the five ticks surely cross one.
  ints_set_counts_for_test(1, 1, 998);
  tick(5);  // a second passes with soft_secs 0
  // The callbacks run on a thread of their own, so a wrong call needs some real time to show up.
  // An immediate check could pass too early.
  os_nanosleep(0, 20000000);
  EXPECT_TRUE(g_sec.get().empty());
  EXPECT_EQ(ints_get_soft_secs(), 0u);

  ints_set_soft_secs(5000);
  tick(1);  // the first tick that sees the new value calls at once
  EXPECT_TRUE(wait_until([] { return g_sec.get().size() == 2; }));
  // The interrupt-level callback comes first, then the one run by the thread, both with the same
  // seconds.
  EXPECT_EQ(g_sec.get(), (std::vector<std::pair<int, uint32_t>>{{100, 5000}, {1, 5000}}));
  tick(500);
  os_nanosleep(0, 20000000);
  EXPECT_EQ(g_sec.get().size(), 2u);  // no new second yet
}

TEST_F(TimerFn, RemovingTheFirstOfThreeSecondCallbacksKeepsTheOthersInOrder) {
  g_sec.calls.clear();
  ASSERT_EQ(timerfn_add_sec_callback(sec_cb, id(1), 10, "a.c"), 0);
  ASSERT_EQ(timerfn_add_sec_callback(sec_cb, id(2), 20, "b.c"), 0);
  ASSERT_EQ(timerfn_add_sec_callback(sec_cb, id(3), 30, "c.c"), 0);
  EXPECT_EQ(timerfn_remove_sec_callback(sec_cb, id(1)), 0);
  EXPECT_EQ(timerfn_remove_sec_callback(sec_cb, id(1)), 1);
  ints_set_soft_secs(77);
  tick(1);
  ASSERT_TRUE(wait_until([] { return g_sec.get().size() == 2; }));
  EXPECT_EQ(g_sec.get(), (std::vector<std::pair<int, uint32_t>>{{2, 77}, {3, 77}}));
  // Moves to the last position of the second, so that one tick takes the soft seconds from 77 to
  // 78.
  ints_set_counts_for_test(1, 1, 999);
  tick(1);  // the next second
  ASSERT_TRUE(wait_until([] { return g_sec.get().size() == 4; }));
  EXPECT_EQ(g_sec.get()[3], (std::pair<int, uint32_t>{3, 78}));
}

// A handshake between the test and the callback: g_in_callback says that it is running, g_release
// lets it return. The loop is bounded to about 5 seconds, so a test that fails early does not
// leave it blocked for good.
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_release{false};
void blocking_cb(uint32_t, void *) {
  g_in_callback = true;
  for (int i = 0; i < 5000 && !g_release; i++) os_nanosleep(0, 1000000);
}

TEST_F(TimerFn, RunningSecondCallbackReportsItsLineAndFile) {
  g_in_callback = false;
  g_release = false;
  std::string long_name(150, 'f');
  ASSERT_EQ(timerfn_add_sec_callback(blocking_cb, nullptr, 1234, long_name.c_str()), 0);
  uint32_t line = 0;
  char file[TIMERFN_FILE_MAX + 10];
  // Before any callback has been called there is nothing to report.
  EXPECT_EQ(timerfn_sec_callback_running(&line, file, sizeof file), -1);
  ints_set_soft_secs(9);
  tick(1);
  ASSERT_TRUE(wait_until([] { return g_in_callback.load(); }));
  EXPECT_EQ(timerfn_sec_callback_running(&line, file, sizeof file), 0);
  EXPECT_EQ(line, 1234u);
  // The stored name is cut to leave room for its terminator.
  EXPECT_EQ(std::string(file), long_name.substr(0, TIMERFN_FILE_MAX - 1));
  char small[8];
  // The line pointer may be null. The name is cut again to the caller's buffer: seven characters
  // and the terminator in eight bytes.
  EXPECT_EQ(timerfn_sec_callback_running(nullptr, small, sizeof small), 0);
  EXPECT_STREQ(small, "fffffff");
  g_release = true;
  // The callback returns some time after the release, so the idle answer has to be waited for.
  EXPECT_TRUE(wait_until([&] { return timerfn_sec_callback_running(nullptr, nullptr, 0) == -1; }));
}

// ---- OS timers --------------------------------------------------------------------------

TEST_F(TimerFn, OsTimerFiresRepeatsAndStops) {
  fire_log log;
  tagged t{&log, 0};
  os_timer timer{};
  // Count 2 gives the first call on tick 3, and reload 4 repeats it every 5 ticks. The 1 before
  // the mode starts the timer at once.
  ASSERT_EQ(OS_TIMER_CREATE(&timer, "blink", record_fire, &t, 2, 4, 1, OS_TIMER_DEFERRED), 0);
  EXPECT_EQ(timer.magic, OS_TIMER_MAGIC);
  EXPECT_STREQ(timer.name, "blink");
  tick(13);  // ticks 3, 8, 13
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(os_timer_disable(&timer), 0);
  tick(10);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(os_timer_enable(&timer), 0);
  EXPECT_EQ(timerfn_active_count(), 1);
  // Deleting also stops a running timer and clears the magic, which is why each later call on it
  // is refused.
  EXPECT_EQ(os_timer_delete(&timer), 0);
  EXPECT_EQ(timerfn_active_count(), 0);
  EXPECT_EQ(timer.magic, 0u);
  EXPECT_EQ(os_timer_enable(&timer), -1);
  EXPECT_EQ(os_timer_disable(&timer), -1);
  EXPECT_EQ(os_timer_delete(&timer), -1);
}

TEST_F(TimerFn, FiredOneShotOsTimerStaysActiveUntilReset) {
  fire_log log;
  tagged t{&log, 0};
  os_timer timer{};
  ASSERT_EQ(OS_TIMER_CREATE(&timer, "once", record_fire, &t, 1, 0, 1, OS_TIMER_DIRECT), 0);
  tick(2);
  EXPECT_EQ(log.size(), 1u);
  // The pool entry went back when the timer fired, but the active mark stays. Enabling therefore
  // sees an active timer and starts nothing; a reset is needed to arm it again.
  EXPECT_EQ(timer.active, 1u);
  EXPECT_EQ(os_timer_enable(&timer), 0);  // does nothing
  EXPECT_EQ(timerfn_active_count(), 0);
  // A count of 0 makes it due on the next tick. The reset takes no name and keeps the old one.
  ASSERT_EQ(os_timer_reset(&timer, record_fire, &t, 0, 0, 1, OS_TIMER_DIRECT), 0);
  EXPECT_STREQ(timer.name, "once");
  tick(1);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(os_timer_delete(&timer), 0);
}

TEST_F(TimerFn, OsTimerNamesAndModes) {
  os_timer timer{};
  // The 0 before the mode creates the timer without starting it, so it takes no pool entry.
  ASSERT_EQ(OS_TIMER_CREATE(&timer, "a-timer-name-that-is-longer-than-31-chars", nullptr, nullptr,
                            10, 0, 0, OS_TIMER_DIRECT),
            0);
  EXPECT_EQ(strlen(timer.name), 31u);
  EXPECT_EQ(timer.active, 0u);
  EXPECT_EQ(timerfn_active_count(), 0);
  EXPECT_EQ(os_timer_delete(&timer), 0);

  os_timer never;
  // Fills the object with junk and clears only the magic, which marks it as never created. The
  // reset must then set up everything itself, including a name.
  memset(&never, 0xA5, sizeof never);
  never.magic = 0;
  ASSERT_EQ(os_timer_reset(&never, nullptr, nullptr, 10, 0, 0, OS_TIMER_DEFERRED), 0);
  EXPECT_STREQ(never.name, "Unknown");
  EXPECT_EQ(never.magic, OS_TIMER_MAGIC);
  EXPECT_EQ(os_timer_delete(&never), 0);

  os_timer bad{};
  // 3 is neither of the two modes. The fatal error must come before any pool entry is taken.
  EXPECT_THROW(OS_TIMER_CREATE(&bad, "bad", nullptr, nullptr, 1, 0, 1, 3), os_fatal_exception);
  EXPECT_EQ(timerfn_active_count(), 0);
}

TEST_F(TimerFn, CreatingARunningOsTimerAgainLeavesOneTimer) {
  fire_log log;
  tagged t{&log, 0};
  os_timer timer{};
  ASSERT_EQ(OS_TIMER_CREATE(&timer, "again", record_fire, &t, 1, 1, 1, OS_TIMER_DIRECT), 0);
  // The second create finds the timer running and must stop it first. Otherwise two entries would
  // refer to one object and the delete would leave one of them behind.
  ASSERT_EQ(OS_TIMER_CREATE(&timer, "again", record_fire, &t, 1, 1, 1, OS_TIMER_DIRECT), 0);
  EXPECT_EQ(timerfn_active_count(), 1);
  EXPECT_EQ(os_timer_delete(&timer), 0);
  // An entry left behind would fire within these ticks and show in the log.
  tick(5);
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace
