// Semaphores, recursive mutexes, event flags and mailboxes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "platform/kernel.h"

#include "core/os/os.h"
#include "tests/core/os_test_util.h"
#include "tests/test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

TEST(OsSem, TimedWaitZeroOnEmptyTimesOutAtOnce) {
  os_sem s;
  ASSERT_EQ(OS_SEM_CREATE(&s, "t0", 0), 0);
  auto t0 = clock_type::now();
  EXPECT_EQ(os_sem_timedwait(&s, 0), OS_TIMEOUT);
  EXPECT_LT(elapsed_ms(t0), 50);
  EXPECT_EQ(os_sem_trywait(&s), OS_FAIL);
  os_sem_post(&s);
  int count = -1;
  os_sem_peek(&s, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(os_sem_timedwait(&s, 0), OS_OK);
  os_sem_delete(&s);
}

TEST(OsSem, TimedWaitLastsAboutTheTicksAsked) {
  os_sem s;
  OS_SEM_CREATE(&s, "t5", 0);
  auto t0 = clock_type::now();
  EXPECT_EQ(os_sem_timedwait(&s, 5), OS_TIMEOUT);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 1000);
  os_sem_delete(&s);
}

TEST(OsSem, PostFromAnotherThreadWakesWaiter) {
  os_sem s;
  OS_SEM_CREATE(&s, "wake", 0);
  test_thread t;
  ASSERT_TRUE(t.start("poster", [&] {
    OS_SLEEP(2);
    os_sem_post(&s);
  }));
  EXPECT_EQ(os_sem_timedwait(&s, 500), OS_OK);
  EXPECT_TRUE(t.join());
  os_sem_delete(&s);
}

TEST(OsSem, NullSemaphoreIsRefusedWithoutWaiting) {
  EXPECT_EQ(OS_SEM_WAIT(nullptr), OS_FAIL);
}

TEST(OsSem, LongNameIsCutTo31) {
  os_sem s;
  OS_SEM_CREATE(&s, "0123456789012345678901234567890123456789", 0);
  EXPECT_EQ(strlen(s.name), 31u);
  EXPECT_EQ(std::string(s.name), "0123456789012345678901234567890");
  os_sem_delete(&s);
}

TEST(OsSem, PostAtInterruptLevelIsFatal) {
  os_sem s;
  OS_SEM_CREATE(&s, "isr", 0);
  int old = kernel::context_set(OS_CONTEXT_ISR);
  EXPECT_THROW(os_sem_post(&s), os_fatal_exception);
  kernel::context_set(old);
  os_sem_delete(&s);
}

TEST(OsMutex, OwnerNestsAndOthersAreRefused) {
  os_mutex m;
  ASSERT_EQ(os_mutex_create(&m, "nest"), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(os_mutex_lock(&m), 0);
  std::atomic<int> other_unlock{99}, other_try{99};
  test_thread t;
  ASSERT_TRUE(t.start("other", [&] {
    other_unlock = os_mutex_unlock(&m);
    other_try = os_mutex_trylock(&m);
  }));
  ASSERT_TRUE(t.join());
  EXPECT_EQ(other_unlock, -1);
  EXPECT_EQ(other_try, -1);
  EXPECT_EQ(m.count, 3u);
  EXPECT_EQ(os_mutex_unlock(&m), 0);
  EXPECT_EQ(os_mutex_unlock(&m), 0);
  // still held after two of three unlocks
  test_thread t2;
  std::atomic<int> try2{99};
  ASSERT_TRUE(t2.start("other2", [&] { try2 = os_mutex_trylock(&m); }));
  ASSERT_TRUE(t2.join());
  EXPECT_EQ(try2, -1);
  EXPECT_EQ(os_mutex_unlock(&m), 0);
  EXPECT_EQ(os_mutex_unlock(&m), -1);  // no longer the owner
  test_thread t3;
  std::atomic<int> try3{99};
  ASSERT_TRUE(t3.start("other3", [&] {
    try3 = os_mutex_trylock(&m);
    if (try3 == 0) os_mutex_unlock(&m);
  }));
  ASSERT_TRUE(t3.join());
  EXPECT_EQ(try3, 0);
  os_mutex_delete(&m);
}

struct flag_case {
  const char *what;
  uint32_t initial;
  uint32_t pattern;
  uint32_t options;
  uint32_t expect_result;  // TRYWAIT's result
  uint32_t expect_after;   // group value afterwards
};

void PrintTo(const flag_case &c, std::ostream *os) { *os << c.what; }

class OsFlagTry : public testing::TestWithParam<flag_case> {};

TEST_P(OsFlagTry, Table) {
  const flag_case &c = GetParam();
  os_event_flag f;
  OS_EVENT_FLAG_CREATE(&f, "flagtab");
  os_event_flag_set(&f, c.initial, OS_FLAG_OR);
  uint32_t out = 0xDEAD;
  EXPECT_EQ(OS_EVENT_FLAG_TRYWAIT(&f, c.pattern, c.options, &out), c.expect_result) << c.what;
  EXPECT_EQ(os_event_flag_peek(&f), c.expect_after) << c.what;
  os_event_flag_delete(&f);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OsFlagTry,
    testing::Values(
        flag_case{"any+consume on all bits clears the group", 0x81, 0xFFFFFFFF, 5, 0x81, 0},
        flag_case{"any without consume keeps bits", 0x81, 0x01, 1, 0x81, 0x81},
        flag_case{"all not satisfied", 0x01, 0x03, 2, 0, 0x01},
        flag_case{"all satisfied, consume only pattern", 0x07, 0x03, 6, 0x07, 0x04},
        flag_case{"options 3 behave as any", 0x01, 0x03, 3, 0x01, 0x01},
        flag_case{"no option bit waits for all", 0x01, 0x03, 0, 0, 0x01},
        flag_case{"nothing set", 0, 0xFF, 1, 0, 0}),
    [](const testing::TestParamInfo<flag_case> &i) { return "case" + std::to_string(i.index); });

TEST(OsFlag, AndOperationClearsOtherBitsAndUnknownOperationDoesNothing) {
  os_event_flag f;
  OS_EVENT_FLAG_CREATE(&f, "and");
  os_event_flag_set(&f, 0xF0F0, OS_FLAG_OR);
  os_event_flag_set(&f, 0x00FF, OS_FLAG_AND);
  EXPECT_EQ(os_event_flag_peek(&f), 0x00F0u);
  EXPECT_EQ(os_event_flag_set(&f, 0xFFFF, 7), 0);
  EXPECT_EQ(os_event_flag_peek(&f), 0x00F0u);
  os_event_flag_delete(&f);
}

TEST(OsFlag, TimedWaitTimesOutAndLeavesOutBitsAlone) {
  os_event_flag f;
  OS_EVENT_FLAG_CREATE(&f, "timed");
  uint32_t out = 0x1234;
  EXPECT_EQ(OS_EVENT_FLAG_TIMEDWAIT(&f, 1, OS_FLAG_ANY, &out, 2), OS_TIMEOUT);
  EXPECT_EQ(out, 0x1234u);
  os_event_flag_delete(&f);
}

TEST(OsFlag, WaitWakesOnSetFromDeferredHandler) {
  static os_event_flag f;
  OS_EVENT_FLAG_CREATE(&f, "dsrwake");
  static os_interrupt hisr;
  OS_INTERRUPT_CREATE(&hisr, "setter", -1, 0, nullptr,
                      [](int, void *) { os_event_flag_set(&f, 0x4, OS_FLAG_OR); }, nullptr);
  EXPECT_EQ(OS_INTERRUPT_POST_HISR(&hisr), 0);
  uint32_t out = 0;
  EXPECT_EQ(OS_EVENT_FLAG_TIMEDWAIT(&f, 0x4, OS_FLAG_ANY | OS_FLAG_CONSUME, &out, 200), 0);
  EXPECT_EQ(out, 0x4u);
  EXPECT_EQ(os_event_flag_peek(&f), 0u);
  os_event_flag_delete(&f);
}

TEST(OsMailbox, HoldsOneMessage) {
  os_mailbox mb;
  os_mailbox_create(&mb, "mb");
  const uint32_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  EXPECT_EQ(os_mailbox_send_trywait(&mb, a), 0);
  EXPECT_EQ(os_mailbox_send_trywait(&mb, b), -1);
  EXPECT_EQ(os_mailbox_send_timedwait(&mb, b, 1), OS_TIMEOUT);
  uint32_t got[4] = {};
  EXPECT_EQ(os_mailbox_recv_trywait(&mb, got), 0);
  EXPECT_EQ(memcmp(got, a, sizeof a), 0);
  EXPECT_EQ(os_mailbox_recv_trywait(&mb, got), -1);
  EXPECT_EQ(os_mailbox_recv_timedwait(&mb, got, 1), OS_TIMEOUT);
  test_thread t;
  ASSERT_TRUE(t.start("mbsend", [&] { os_mailbox_send_wait(&mb, b); }));
  EXPECT_EQ(os_mailbox_recv_timedwait(&mb, got, 500), 0);
  EXPECT_EQ(memcmp(got, b, sizeof b), 0);
  EXPECT_TRUE(t.join());
  os_mailbox_delete(&mb);
}

}  // namespace
