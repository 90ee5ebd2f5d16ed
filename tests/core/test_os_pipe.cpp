// Byte pipes and message queues: sizes, waits, wrap-around, overwrite,
// concurrent reservations and the error numbers.
#include <gtest/gtest.h>
#include <errno.h>

#include <chrono>
#include <cstring>
#include <map>

#include "core/os/os.h"
#include "tests/core/os_test_util.h"
#include "tests/test_support.h"

extern void (*os_pipe_send_hook)(os_pipe *pipe);

namespace {

struct pipe_fixture : testing::Test {
  os_pipe p;
  uint8_t ring[64];
  void SetUp() override { ASSERT_EQ(OS_PIPE_CREATE(&p, "testpipe", ring, sizeof ring), 0); }
  void TearDown() override { OS_PIPE_DELETE(&p); }
};

using PipeTest = pipe_fixture;

TEST_F(PipeTest, ExactSizeFitsAndOneMoreIsRefusedUnchanged) {
  uint8_t data[65];
  memset(data, 'x', sizeof data);
  errno = 0;
  EXPECT_EQ(OS_PIPE_SEND_TRYWAIT(&p, data, 65), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(p.free, 64);
  EXPECT_EQ(p.queued, 0);
  EXPECT_EQ(OS_PIPE_SEND_TRYWAIT(&p, data, 64), 0);
  EXPECT_EQ(p.queued, 64);
  EXPECT_EQ(p.free, 0);
  EXPECT_EQ(OS_PIPE_SEND_TRYWAIT(&p, data, 1), -1);
  EXPECT_EQ(errno, 11);
  EXPECT_EQ(OS_PIPE_SEND_TIMEDWAIT(&p, data, 65, 1), -1);
  EXPECT_EQ(errno, 22);
}

TEST_F(PipeTest, EmptyReceiveErrors) {
  uint8_t buf[8];
  errno = 0;
  EXPECT_EQ(os_pipe_recv_trywait(&p, buf, 8), -1);
  EXPECT_EQ(errno, 11);
  EXPECT_EQ(OS_PIPE_RECV_WAIT(&p, buf, 0, 10), 0);  // max length 0: at once
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OS_PIPE_RECV_WAIT(&p, buf, 8, 3), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 20);
  EXPECT_LT(ms, 1000);
}

TEST_F(PipeTest, WrapAroundReadsBackIntact) {
  uint8_t a[40], b[40], got[64];
  for (int i = 0; i < 40; i++) {
    a[i] = uint8_t(i);
    b[i] = uint8_t(100 + i);
  }
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, a, 40), 0);
  ASSERT_EQ(os_pipe_recv_trywait(&p, got, 64), 40);
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, b, 40), 0);  // 24 bytes to the end, 16 from the start
  EXPECT_EQ(p.write_pos, 16);
  ASSERT_EQ(os_pipe_recv_trywait(&p, got, 64), 40);
  EXPECT_EQ(memcmp(got, b, 40), 0);
}

TEST_F(PipeTest, ByteStreamMayJoinSends) {
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, "abc", 3), 0);
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, "defg", 4), 0);
  char got[16] = {};
  EXPECT_EQ(os_pipe_recv_trywait(&p, got, 5), 5);
  EXPECT_STREQ(got, "abcde");
  EXPECT_EQ(OS_PIPE_RECV_WAIT(&p, got, 16, 1), 2);
}

TEST_F(PipeTest, OverwriteDropsExactlyTheOldestBytes) {
  uint8_t fill[60];
  for (int i = 0; i < 60; i++) fill[i] = uint8_t(i);
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, fill, 60), 0);
  uint8_t add[10];
  memset(add, 0xEE, sizeof add);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(os_pipe_send_overwrite(&p, add, 10), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(p.queued, 64);
  uint8_t got[64];
  ASSERT_EQ(os_pipe_recv_trywait(&p, got, 64), 64);
  EXPECT_EQ(got[0], 6);   // 10 - 4 free = 6 oldest bytes dropped
  EXPECT_EQ(got[53], 59);
  EXPECT_EQ(got[54], 0xEE);
  EXPECT_EQ(got[63], 0xEE);
}

TEST_F(PipeTest, OverwriteLongerThanPipeIsFatal) {
  uint8_t big[65] = {};
  EXPECT_THROW(os_pipe_send_overwrite(&p, big, 65), os_fatal_exception);
}

TEST_F(PipeTest, TimedSendTimeOutIsMinusTwoWithErrno360) {
  uint8_t data[64] = {};
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, data, 64), 0);
  errno = 0;
  EXPECT_EQ(OS_PIPE_SEND_TIMEDWAIT(&p, data, 1, 3), -2);
  EXPECT_EQ(errno, 360);
  EXPECT_EQ(p.senders_waiting, 0);
}

TEST_F(PipeTest, WaitingSendProceedsWhenReceiverDrains) {
  uint8_t data[64] = {};
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, data, 64), 0);
  std::atomic<int> rc{99};
  test_thread t;
  ASSERT_TRUE(t.start("sender", [&] { rc = os_pipe_send_wait(&p, "hello", 5); }));
  ASSERT_TRUE(wait_until([&] { return p.senders_waiting == 1; }));
  uint8_t got[64];
  EXPECT_EQ(os_pipe_recv_trywait(&p, got, 10), 10);
  ASSERT_TRUE(t.join());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(p.queued, 59);
}

TEST_F(PipeTest, WaitingReceiverWakesOnSendAndHoldsTheReaderLock) {
  std::atomic<int> n{99};
  char got[16] = {};
  test_thread t;
  ASSERT_TRUE(t.start("receiver", [&] { n = os_pipe_recv_wait_forever(&p, got, 16); }));
  ASSERT_TRUE(wait_until([&] { return p.receivers_waiting == 1; }));
  char buf[4];
  errno = 0;
  EXPECT_EQ(os_pipe_recv_trywait(&p, buf, 4), -1);  // the waiting receiver holds the lock
  EXPECT_EQ(errno, 5);
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, "wake", 4), 0);
  ASSERT_TRUE(t.join());
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(got, 4), "wake");
}

TEST_F(PipeTest, TwoSendsInProgressBecomeReadableTogether) {
  static os_pipe *target;
  static int depth;
  static int queued_during_inner;
  target = &p;
  depth = 0;
  queued_during_inner = -1;
  os_pipe_send_hook = [](os_pipe *pp) {
    if (pp != target || depth++ > 0) return;
    // A second sender runs to completion while the first is still copying.
    OS_PIPE_SEND_TRYWAIT(pp, "BBBB", 4);
    queued_during_inner = pp->queued;
  };
  ASSERT_EQ(OS_PIPE_SEND_TRYWAIT(&p, "AAAA", 4), 0);
  os_pipe_send_hook = nullptr;
  EXPECT_EQ(queued_during_inner, 0);  // nothing readable while the first copies
  EXPECT_EQ(p.queued, 8);
  char got[9] = {};
  EXPECT_EQ(os_pipe_recv_trywait(&p, got, 8), 8);
  EXPECT_STREQ(got, "AAAABBBB");
}

struct QueueTest : testing::Test {
  os_queue q{};
  uint8_t storage[32 * 20];
  void SetUp() override { ASSERT_EQ(OS_QUEUE_CREATE(&q, "testq", storage, 32, 20), 0); }
  void TearDown() override { os_queue_delete(&q); }
};

TEST_F(QueueTest, SpaceCountsWholeMessages) {
  uint8_t m[20] = {};
  for (int i = 0; i < 3; i++) ASSERT_EQ(OS_QUEUE_SEND_TRYWAIT(&q, m, 20), 0);
  EXPECT_EQ(os_queue_space(&q), 29);
  EXPECT_EQ(os_queue_space(nullptr), -1);
}

TEST_F(QueueTest, WrongMessageSizeIsFatal) {
  uint8_t m[21] = {};
  EXPECT_THROW(OS_QUEUE_SEND_TRYWAIT(&q, m, 19), os_fatal_exception);
  EXPECT_THROW(os_queue_recv_trywait(&q, m, 19), os_fatal_exception);
}

TEST_F(QueueTest, ResetWithWaitingReceiverFailsButEmpties) {
  uint8_t m[20] = {1};
  ASSERT_EQ(OS_QUEUE_SEND_TRYWAIT(&q, m, 20), 0);
  ASSERT_EQ(os_queue_recv_trywait(&q, m, 20), 20);
  std::atomic<int> got{99};
  test_thread t;
  uint8_t rbuf[20];
  ASSERT_TRUE(t.start("qrecv", [&] { got = os_queue_recv_timedwait(&q, rbuf, 20, 300); }));
  ASSERT_TRUE(wait_until([&] { return q.pipe.receivers_waiting == 1; }));
  ASSERT_EQ(OS_QUEUE_SEND_TRYWAIT(&q, m, 20), 0);
  // The receiver may already have taken the message; queue another to reset.
  ASSERT_EQ(OS_QUEUE_SEND_TRYWAIT(&q, m, 20), 0);
  ASSERT_TRUE(t.join());
  EXPECT_EQ(got, 20);
  ASSERT_EQ(OS_QUEUE_SEND_TRYWAIT(&q, m, 20), 0);
  test_thread t2;
  std::atomic<int> got2{99};
  os_queue q2{};
  uint8_t st2[4 * 20];
  ASSERT_EQ(OS_QUEUE_CREATE(&q2, "resetq", st2, 4, 20), 0);
  ASSERT_TRUE(t2.start("qwait", [&] { got2 = os_queue_recv_timedwait(&q2, rbuf, 20, 20); }));
  ASSERT_TRUE(wait_until([&] { return q2.pipe.receivers_waiting == 1; }));
  EXPECT_EQ(OS_QUEUE_RESET(&q2), -1);
  EXPECT_EQ(q2.pipe.queued, 0);
  EXPECT_EQ(q2.pipe.free, 80);
  ASSERT_TRUE(t2.join());
  EXPECT_EQ(got2, 0);
  EXPECT_EQ(OS_QUEUE_RESET(&q), 0);
  EXPECT_EQ(os_queue_space(&q), 32);
  os_queue_delete(&q2);
}

TEST(Queue, NeverCreatedQueueAnswersMinusThree) {
  os_queue z{};
  uint8_t m[8] = {};
  EXPECT_EQ(OS_QUEUE_SEND_TRYWAIT(&z, m, 8), -3);
  EXPECT_EQ(OS_QUEUE_SEND_WAIT(&z, m, 8), -3);
  EXPECT_EQ(os_queue_send_timedwait(&z, m, 8, 1), -3);
  EXPECT_EQ(os_queue_send_overwrite(&z, m, 8), -3);
  EXPECT_EQ(os_queue_recv_trywait(&z, m, 8), -3);
  EXPECT_EQ(OS_QUEUE_RECV_WAIT(&z, m, 8), -3);
  EXPECT_EQ(os_queue_recv_timedwait(&z, m, 8, 1), -3);
  EXPECT_EQ(OS_QUEUE_RESET(&z), -3);
  EXPECT_EQ(os_queue_delete(&z), -3);
  EXPECT_EQ(os_queue_space(&z), -3);
}

TEST(Queue, ManyProducersOneConsumerLoseNothing) {
  constexpr int PRODUCERS = 4, EACH = 2000;
  static os_queue q{};
  static uint8_t storage[16 * 8];
  ASSERT_EQ(OS_QUEUE_CREATE(&q, "mpsc", storage, 16, 8), 0);
  test_thread producers[PRODUCERS];
  for (int p = 0; p < PRODUCERS; p++) {
    ASSERT_TRUE(producers[p].start("producer", [p] {
      for (int i = 0; i < EACH; i++) {
        uint32_t m[2] = {uint32_t(p), uint32_t(i)};
        if (i % 2)
          OS_QUEUE_SEND_WAIT(&q, m, 8);
        else
          while (OS_QUEUE_SEND_TRYWAIT(&q, m, 8) != 0) OS_THREAD_YIELD();
      }
    }));
  }
  std::map<uint32_t, uint32_t> next;
  int received = 0;
  bool in_order = true;
  while (received < PRODUCERS * EACH) {
    uint32_t m[2];
    int n = os_queue_recv_timedwait(&q, m, 8, 200);
    ASSERT_EQ(n, 8) << "after " << received;
    if (m[1] != next[m[0]]) in_order = false;
    next[m[0]] = m[1] + 1;
    received++;
  }
  EXPECT_TRUE(in_order);
  for (auto &t : producers) EXPECT_TRUE(t.join());
  os_queue_delete(&q);
}

}  // namespace
