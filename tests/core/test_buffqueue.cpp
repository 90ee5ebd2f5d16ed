// Tests of the word ring and the buffer queues: block sizes in words,
// wrapping at the ring's end, peek and skip, the overflow mark, reserved
// counts, in-place listing, handle limits and invalid handles, and
// concurrent producers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "core/os/buffqueue.h"
#include "core/os/xqueue.h"
#include "core/os/ztthread.h"

namespace {

std::vector<uint8_t> pattern(int bytes, int seed) {
  std::vector<uint8_t> v(static_cast<size_t>(bytes));
  for (int i = 0; i < bytes; i++) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return v;
}

// ---- xqueue ---------------------------------------------------------------

class XqueueModeTest : public testing::TestWithParam<int> {};

TEST_P(XqueueModeTest, FiveByteBlockTakesTwoWordsSoThreeWordsHoldItOnce) {
  xqueue *q = xqueue_create(3, GetParam());
  ASSERT_NE(nullptr, q);
  const std::vector<uint8_t> in = pattern(5, 1);
  EXPECT_EQ(0, xqueue_write(q, in.data(), 5));
  EXPECT_EQ(2, xqueue_count(q));
  EXPECT_EQ(-1, xqueue_write(q, in.data(), 5));
  EXPECT_EQ(2, xqueue_count(q));  // a refused write changes nothing
  EXPECT_EQ(0, xqueue_write(q, in.data(), 4));  // one word still fits
  EXPECT_EQ(3, xqueue_count(q));

  uint8_t out[8] = {};
  EXPECT_EQ(0, xqueue_read(q, out, 5));
  EXPECT_EQ(0, memcmp(in.data(), out, 5));
  EXPECT_EQ(1, xqueue_count(q));
  EXPECT_EQ(-1, xqueue_read(q, out, 5));  // needs 2 words, 1 queued
  EXPECT_EQ(1, xqueue_count(q));
  EXPECT_EQ(0, xqueue_delete(q));
}

// Blocks of every size from 1 to 23 bytes pass through a 7-word ring with
// up to two blocks queued, so the ring wraps at every offset, with splits
// inside blocks and pointers that end exactly at the ring's end.
TEST_P(XqueueModeTest, BlocksReadBackIntactAcrossTheRingEnd) {
  constexpr int WORDS = 7;
  xqueue *q = xqueue_create(WORDS, GetParam());
  ASSERT_NE(nullptr, q);
  std::deque<std::vector<uint8_t>> model;
  int queued_words = 0;
  int seed = 0;
  for (int round = 0; round < 400; round++) {
    const int bytes = 1 + (round * 5) % 23;
    const int words = (bytes + 3) / 4;
    std::vector<uint8_t> in = pattern(bytes, ++seed);
    const int rc = xqueue_write(q, in.data(), bytes);
    if (queued_words + words <= WORDS) {
      ASSERT_EQ(0, rc) << "round " << round;
      model.push_back(in);
      queued_words += words;
    } else {
      ASSERT_EQ(-1, rc) << "round " << round;
    }
    ASSERT_EQ(queued_words, xqueue_count(q));
    if (model.size() >= 2 || rc != 0) {
      const std::vector<uint8_t> &want = model.front();
      std::vector<uint8_t> out(want.size() + 4, 0xEE);
      ASSERT_EQ(0, xqueue_read(q, out.data(), static_cast<int>(want.size())));
      ASSERT_EQ(0, memcmp(want.data(), out.data(), want.size())) << "round " << round;
      ASSERT_EQ(0xEE, out[want.size()]);  // no byte past the block is written
      queued_words -= static_cast<int>((want.size() + 3) / 4);
      model.pop_front();
    }
  }
  EXPECT_EQ(0, xqueue_delete(q));
}

INSTANTIATE_TEST_SUITE_P(Modes, XqueueModeTest, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int> &info) {
                           return info.param ? "Interrupt" : "Semaphore";
                         });

TEST(Xqueue, PeekGivesAddressPastBlocksAndSkipDropsWholeWords) {
  xqueue *q = xqueue_create(4, 1);
  ASSERT_NE(nullptr, q);
  // Move the pointers to the last word, so the second block wraps.
  const uint32_t filler[3] = {1, 2, 3};
  ASSERT_EQ(0, xqueue_write(q, filler, 12));
  ASSERT_EQ(0, xqueue_skip(q, 12));
  const uint32_t a[2] = {0xA0A0A0A0, 0xA1A1A1A1};
  const uint32_t b[2] = {0xB0B0B0B0, 0xB1B1B1B1};
  ASSERT_EQ(0, xqueue_write(q, a, 8));
  ASSERT_EQ(-1, xqueue_write(q, b, 12));
  ASSERT_EQ(0, xqueue_write(q, b, 8));

  void *p = nullptr;
  ASSERT_EQ(0, xqueue_peek(q, &p, 0));
  EXPECT_EQ(0xA0A0A0A0u, *static_cast<uint32_t *>(p));
  ASSERT_EQ(0, xqueue_peek(q, &p, 8));
  EXPECT_EQ(0xB0B0B0B0u, *static_cast<uint32_t *>(p));
  ASSERT_EQ(0, xqueue_peek(q, &p, 5));  // 5 bytes round up to 2 words
  EXPECT_EQ(0xB0B0B0B0u, *static_cast<uint32_t *>(p));
  EXPECT_EQ(-1, xqueue_peek(q, &p, 17));  // 5 words, 4 queued
  EXPECT_EQ(4, xqueue_count(q));          // peek removes nothing

  EXPECT_EQ(0, xqueue_skip(q, 7));  // 7 bytes: one whole word
  EXPECT_EQ(3, xqueue_count(q));
  EXPECT_EQ(-1, xqueue_skip(q, 16));
  uint32_t out[3] = {};
  ASSERT_EQ(0, xqueue_read(q, out, 12));
  EXPECT_EQ(0xA1A1A1A1u, out[0]);
  EXPECT_EQ(0xB0B0B0B0u, out[1]);
  EXPECT_EQ(0xB1B1B1B1u, out[2]);
  EXPECT_EQ(0, xqueue_delete(q));
}

TEST(Xqueue, BadArgumentsAreRefused) {
  EXPECT_EQ(nullptr, xqueue_create(0, 1));
  EXPECT_EQ(nullptr, xqueue_create(-4, 0));
  xqueue *q = xqueue_create(2, 1);
  ASSERT_NE(nullptr, q);
  uint32_t word = 0;
  EXPECT_EQ(-1, xqueue_write(q, &word, -1));
  EXPECT_EQ(-1, xqueue_write(q, nullptr, 4));
  EXPECT_EQ(-1, xqueue_read(q, nullptr, 4));
  EXPECT_EQ(-1, xqueue_write(nullptr, &word, 4));
  EXPECT_EQ(0, xqueue_count(q));
  EXPECT_EQ(0, xqueue_delete(q));
}

// ---- buffqueue ------------------------------------------------------------

class BuffqueueTest : public testing::Test {
 protected:
  int create(int entries) {
    int h = buffqueue_create(entries);
    if (h >= 0) handles_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (int h : handles_) buffqueue_delete(h);
  }
  std::vector<int> handles_;
  char data_[8] = {};
};

TEST_F(BuffqueueTest, EntriesComeOutInOrderWithTheirStatus) {
  const int h = create(4);
  ASSERT_GE(h, 0);
  EXPECT_EQ(100, buffqueue_write(h, &data_[0], 100));
  EXPECT_EQ(0, buffqueue_write(h, &data_[1], 0));
  EXPECT_EQ(2, buffqueue_entries_queued(h));

  void *p = nullptr;
  int status = -1;
  EXPECT_EQ(100, buffqueue_read(h, &p, &status));
  EXPECT_EQ(&data_[0], p);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, buffqueue_read(h, &p, &status));
  EXPECT_EQ(&data_[1], p);
  EXPECT_EQ(BUFFQUEUE_STATUS_EMPTY_ENTRY, status);
  EXPECT_EQ(BUFFQUEUE_EMPTY, buffqueue_read(h, &p, &status));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(0, status);
  EXPECT_EQ(-1, buffqueue_write(h, &data_[0], -2));  // would read back as "full"
  EXPECT_EQ(0, buffqueue_entries_queued(h));
}

TEST_F(BuffqueueTest, AfterOverflowNextReadReportsItAndNextWriteSucceeds) {
  const int h = create(2);
  ASSERT_GE(h, 0);
  EXPECT_EQ(1, buffqueue_write(h, &data_[0], 1));
  EXPECT_EQ(2, buffqueue_write(h, &data_[1], 2));
  EXPECT_EQ(BUFFQUEUE_FULL, buffqueue_write(h, &data_[2], 3));  // sets the mark
  EXPECT_EQ(BUFFQUEUE_FULL, buffqueue_write(h, &data_[3], 4));
  EXPECT_EQ(2, buffqueue_entries_queued(h));

  void *p = nullptr;
  int status = 0;
  EXPECT_EQ(1, buffqueue_read(h, &p, &status));
  EXPECT_EQ(&data_[0], p);
  EXPECT_EQ(BUFFQUEUE_STATUS_OVERFLOW, status);
  EXPECT_EQ(5, buffqueue_write(h, &data_[5], 5));
  EXPECT_EQ(2, buffqueue_read(h, &p, &status));
  EXPECT_EQ(0, status);  // the mark was cleared by the first read
  EXPECT_EQ(5, buffqueue_read(h, &p, &status));
  EXPECT_EQ(&data_[5], p);
  EXPECT_EQ(0, status);
}

TEST_F(BuffqueueTest, ReservedEntriesCountAsTaken) {
  const int h = create(4);
  ASSERT_GE(h, 0);
  EXPECT_EQ(4, buffqueue_space(h));
  EXPECT_EQ(0, buffqueue_reserve_space(h, 2));
  EXPECT_EQ(2, buffqueue_space(h));
  EXPECT_EQ(1, buffqueue_write(h, &data_[0], 1));
  EXPECT_EQ(1, buffqueue_space(h));
  EXPECT_EQ(2, buffqueue_write_reserved(h, &data_[1], 2));  // reserved 1, queued 2
  EXPECT_EQ(1, buffqueue_space(h));
  EXPECT_EQ(3, buffqueue_write_reserved(h, &data_[2], 3));  // reserved 0, queued 3
  EXPECT_EQ(1, buffqueue_space(h));
  EXPECT_EQ(4, buffqueue_write_reserved(h, &data_[3], 4));  // no reservation left: kept at 0
  EXPECT_EQ(0, buffqueue_space(h));

  EXPECT_EQ(0, buffqueue_reserve_space(h, 3));
  EXPECT_EQ(-3, buffqueue_space(h));
  EXPECT_EQ(1, buffqueue_free_reserved_space(h, 2));
  EXPECT_EQ(-1, buffqueue_space(h));
  // Giving back more than is reserved leaves none reserved, never a
  // negative count that would show more room than the ring has.
  EXPECT_EQ(-4, buffqueue_free_reserved_space(h, 5));
  EXPECT_EQ(0, buffqueue_space(h));
  EXPECT_EQ(-1, buffqueue_reserve_space(h, -1));
  EXPECT_EQ(0, buffqueue_space(h));
}

TEST_F(BuffqueueTest, GetEntriesListsInPlaceAndLeavesQueueUnchanged) {
  const int h = create(3);
  ASSERT_GE(h, 0);
  buffqueue_entry *list[5] = {};
  EXPECT_EQ(BUFFQUEUE_NO_ENTRIES, buffqueue_get_entries(h, list, 5));
  // Wrap the ring: entries 2, 3 and 4 sit at slots 2, 0 and 1.
  ASSERT_EQ(10, buffqueue_write(h, &data_[0], 10));
  ASSERT_EQ(11, buffqueue_write(h, &data_[1], 11));
  void *p = nullptr;
  int status = 0;
  ASSERT_EQ(10, buffqueue_read(h, &p, &status));
  ASSERT_EQ(11, buffqueue_read(h, &p, &status));
  for (int i = 2; i < 5; i++) ASSERT_EQ(10 + i, buffqueue_write(h, &data_[i], 10 + i));

  EXPECT_EQ(BUFFQUEUE_NO_ENTRIES, buffqueue_get_entries(h, list, 0));
  ASSERT_EQ(3, buffqueue_get_entries(h, list, 5));  // fewer than asked
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(nullptr, list[i]);
    EXPECT_EQ(&data_[i + 2], list[i]->data) << i;
    EXPECT_EQ(12 + i, list[i]->length) << i;
  }
  EXPECT_EQ(3, buffqueue_entries_queued(h));
  ASSERT_EQ(2, buffqueue_get_entries(h, list, 2));
  EXPECT_EQ(&data_[2], list[0]->data);

  // A consumer marks an entry consumed in place; the read shows it.
  list[1]->length = 0;
  EXPECT_EQ(12, buffqueue_read(h, &p, &status));
  EXPECT_EQ(&data_[2], p);
  EXPECT_EQ(0, buffqueue_read(h, &p, &status));
  EXPECT_EQ(&data_[3], p);
  EXPECT_EQ(BUFFQUEUE_STATUS_EMPTY_ENTRY, status);
  EXPECT_EQ(14, buffqueue_read(h, &p, &status));
}

TEST_F(BuffqueueTest, InvalidHandlesAreRefused) {
  const int freed = create(1);
  ASSERT_GE(freed, 0);
  ASSERT_EQ(0, buffqueue_delete(freed));
  handles_.clear();
  for (int h : {-1, -1000, MAX_BUFFQUEUES, MAX_BUFFQUEUES + 500, freed}) {
    SCOPED_TRACE(h);
    void *p = &data_[0];
    int status = -5;
    buffqueue_entry *list[1];
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_write(h, &data_[0], 1));
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_write_reserved(h, &data_[0], 1));
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_read(h, &p, &status));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_space(h));
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_entries_queued(h));
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_get_entries(h, list, 1));
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_reserve_space(h, 1));
    EXPECT_EQ(BUFFQUEUE_INVALID, buffqueue_free_reserved_space(h, 1));
    EXPECT_EQ(nullptr, buffqueue_reader_name(h));
    EXPECT_EQ(0, buffqueue_delete(h));
  }
}

TEST_F(BuffqueueTest, CreateRefusesBadSizes) {
  EXPECT_EQ(BUFFQUEUE_NOT_CREATED, create(0));
  EXPECT_EQ(BUFFQUEUE_NOT_CREATED, create(-3));
  EXPECT_EQ(BUFFQUEUE_NOT_CREATED, create(INT32_MAX));
}

TEST_F(BuffqueueTest, AllHandlesInUseGivesMinusThreeAndLowestFreeIsReused) {
  int h = 0;
  for (int i = 0; i <= MAX_BUFFQUEUES && h >= 0; i++) h = create(1);
  EXPECT_EQ(BUFFQUEUE_NO_HANDLE, h);
  ASSERT_GE(handles_.size(), 2u);
  // Every handle 0..1023 is now in use; free two and the lower comes back.
  const int low = handles_[0];
  const int high = handles_[handles_.size() - 1];
  ASSERT_EQ(0, buffqueue_delete(high));
  ASSERT_EQ(0, buffqueue_delete(low));
  EXPECT_EQ(low, buffqueue_create(1));
  EXPECT_EQ(high, buffqueue_create(1));
  EXPECT_EQ(BUFFQUEUE_NO_HANDLE, buffqueue_create(1));
  // A new queue on a reused handle starts empty.
  EXPECT_EQ(0, buffqueue_entries_queued(low));
  EXPECT_STREQ("", buffqueue_reader_name(low));
}

std::atomic<int> g_reader_handle{-1};
std::atomic<int> g_reader_result{0};
std::atomic<bool> g_reader_done{false};

void reader_task(int, void *) {
  void *p = nullptr;
  int status = 0;
  g_reader_result = buffqueue_read(g_reader_handle, &p, &status);
  g_reader_done = true;
}

TEST_F(BuffqueueTest, ReadRecordsTheReadingThreadsName) {
  const int h = create(2);
  ASSERT_GE(h, 0);
  EXPECT_STREQ("", buffqueue_reader_name(h));
  ASSERT_EQ(3, buffqueue_write(h, &data_[0], 3));
  g_reader_handle = h;
  g_reader_done = false;
  servant_stats before{};
  servant_get_stats(&before);
  ASSERT_NE(nullptr, ztthread_create("bq reader", reader_task, 0, nullptr, 8192, 10));
  for (int i = 0; i < 500 && !g_reader_done; i++) OS_SLEEP(1);
  ASSERT_TRUE(g_reader_done);
  EXPECT_EQ(3, g_reader_result);
  EXPECT_STREQ("bq reader", buffqueue_reader_name(h));
  servant_stats now{};
  for (int i = 0; i < 500 && now.blocks_freed <= before.blocks_freed; i++) {
    OS_SLEEP(1);
    servant_get_stats(&now);
  }
  EXPECT_GT(now.blocks_freed, before.blocks_freed);  // the reader task was reaped
  // A reader that is not an OS thread leaves no name.
  void *p = nullptr;
  int status = 0;
  EXPECT_EQ(BUFFQUEUE_EMPTY, buffqueue_read(h, &p, &status));
  EXPECT_STREQ("", buffqueue_reader_name(h));
}

// Two producer threads and one consumer share a small queue; every entry arrives exactly once and in
// each producer's order, and the overflow mark is reported when entries
// were refused.
TEST_F(BuffqueueTest, ConcurrentProducersLoseNothingThatWasAccepted) {
  constexpr int PER_PRODUCER = 3000;
  const int h = create(8);
  ASSERT_GE(h, 0);
  static char tags[2];
  std::atomic<int> refused{0};
  auto producer = [&](int id) {
    for (int n = 0; n < PER_PRODUCER;) {
      if (buffqueue_write(h, &tags[id], n) == n) {
        n++;
      } else {
        refused++;
        std::this_thread::yield();
      }
    }
  };
  std::thread a(producer, 0);
  std::thread b(producer, 1);
  int next[2] = {0, 0};
  int overflows = 0;
  bool in_order = true;
  for (long spins = 0; (next[0] < PER_PRODUCER || next[1] < PER_PRODUCER) && spins < 50000000; spins++) {
    void *p = nullptr;
    int status = 0;
    int len = buffqueue_read(h, &p, &status);
    if (status & BUFFQUEUE_STATUS_OVERFLOW) overflows++;
    if (len == BUFFQUEUE_EMPTY) {
      std::this_thread::yield();
      continue;
    }
    const int id = p == &tags[0] ? 0 : 1;
    if (len != next[id]) in_order = false;
    next[id]++;
  }
  a.join();
  b.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(PER_PRODUCER, next[0]);
  EXPECT_EQ(PER_PRODUCER, next[1]);
  EXPECT_EQ(0, buffqueue_entries_queued(h));
  if (refused > 0) {
    EXPECT_GT(overflows, 0);
  }
}

}  // namespace
