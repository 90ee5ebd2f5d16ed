// Tests of the allocation front-end and its region pools, through the
// public calls: the small/large split, realloc and free edge cases,
// exhaustion and recovery, calloc, accounting and threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/heap/heap.h"

namespace {

constexpr uint32_t REGION0_THIRD = uint32_t(HEAP_REGION0_SIZE / 3);
constexpr uint32_t REGION1_THIRD = uint32_t(HEAP_REGION1_SIZE / 3);

bool counting(const heap_counters &c) {
  return c.requests < HEAP_COUNT_LIMIT && c.small_total < REGION0_THIRD &&
         c.large_total < REGION1_THIRD;
}

// Ends the counting phase the cheap way: small requests until the small
// total passes a third of the first region.
void end_counting_phase() {
  for (int i = 0; i < 2000 && counting(heap_get_counters()); i++) heap_free(heap_malloc(HEAP_LARGE_REQUEST));
  ASSERT_FALSE(counting(heap_get_counters()));
  heap_free(heap_malloc(1));  // the first request after the limit holds the counter
  ASSERT_EQ(heap_get_counters().requests, HEAP_COUNT_LIMIT);
}

void fill(void *p, size_t n, uint8_t seed) {
  auto *b = static_cast<uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 31);
}

bool holds(const void *p, size_t n, uint8_t seed) {
  auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != uint8_t(seed + i * 31)) return false;
  return true;
}

// Bytes of the regions that are neither in use nor free: block overheads
// outside both counts. Constant while nothing leaks.
int64_t unaccounted() {
  heap_mallinfo_t m = heap_mallinfo();
  return int64_t(m.arena) - int64_t(m.uordblks) - int64_t(m.fordblks);
}

TEST(Heap, RegionTableHasBothRegionsInAscendingOrder) {
  ASSERT_EQ(heap_regions_init(), 0);
  int count = 0;
  const heap_region *t = heap_region_table(&count);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(count, HEAP_REGION_COUNT);
  EXPECT_EQ(t[0].end - t[0].start, HEAP_REGION0_SIZE);
  EXPECT_EQ(t[1].end - t[1].start, HEAP_REGION1_SIZE);
  EXPECT_LE(t[0].end, t[1].start);
  EXPECT_NE(t[0].pool, t[1].pool);
  EXPECT_EQ(heap_mallinfo().arena, HEAP_REGION0_SIZE + HEAP_REGION1_SIZE);
}

TEST(Heap, AfterCountingSmallGoesToFirstRegionAndLargeToSecond) {
  ASSERT_NO_FATAL_FAILURE(end_counting_phase());
  const heap_counters before = heap_get_counters();
  struct row {
    size_t size;
    int region;
    int order;
  } rows[] = {
      {1, 0, HEAP_ORDER_FIRST},
      {HEAP_LARGE_REQUEST, 0, HEAP_ORDER_FIRST},
      {HEAP_LARGE_REQUEST + 1, 1, HEAP_ORDER_LAST},
      {1 << 20, 1, HEAP_ORDER_LAST},
  };
  for (const row &r : rows) {
    void *p = heap_malloc(r.size);
    ASSERT_NE(p, nullptr) << r.size;
    EXPECT_EQ(heap_region_of(p), r.region) << r.size;
    EXPECT_EQ(heap_get_counters().last_order, r.order) << r.size;
    heap_free(p);
  }
  // calloc chooses the same way.
  void *c = heap_calloc(1, HEAP_LARGE_REQUEST + 1);
  EXPECT_EQ(heap_region_of(c), 1);
  heap_free(c);
  // Nothing more is counted once the limit is reached.
  const heap_counters after = heap_get_counters();
  EXPECT_EQ(after.requests, HEAP_COUNT_LIMIT);
  EXPECT_EQ(after.small_total, before.small_total);
  EXPECT_EQ(after.large_total, before.large_total);
}

// While counting, a large request goes to the last region only while that
// region's share is below the first region's share; otherwise it is
// counted and placed as a small one.
TEST(Heap, CountingSendsLargeRequestsByRegionShare) {
  if (!counting(heap_get_counters())) GTEST_SKIP() << "counting phase already over in this process";
  const size_t sizes[] = {HEAP_LARGE_REQUEST + 1, HEAP_LARGE_REQUEST, 50000, 50000, 100,
                          200000, HEAP_LARGE_REQUEST + 1, 64, 300000, 300000};
  const bool fresh = heap_get_counters().requests == 0;
  int seen_last = 0, seen_first = 0;
  for (size_t size : sizes) {
    const heap_counters c = heap_get_counters();
    ASSERT_TRUE(counting(c));
    const bool large = size > HEAP_LARGE_REQUEST;
    const bool to_last = large && uint64_t(c.large_total) * HEAP_REGION0_SIZE <
                                      uint64_t(c.small_total) * HEAP_REGION1_SIZE;
    void *p = heap_malloc(size);
    ASSERT_NE(p, nullptr);
    const heap_counters d = heap_get_counters();
    EXPECT_EQ(d.requests, c.requests + 1);
    if (to_last) {
      EXPECT_EQ(d.large_total, c.large_total + size) << size;
      EXPECT_EQ(d.small_total, c.small_total) << size;
      EXPECT_EQ(d.last_order, HEAP_ORDER_LAST);
      EXPECT_EQ(heap_region_of(p), 1) << size;
      seen_last += large;
    } else {
      EXPECT_EQ(d.small_total, c.small_total + size) << size;
      EXPECT_EQ(d.large_total, c.large_total) << size;
      EXPECT_EQ(d.last_order, HEAP_ORDER_FIRST);
      EXPECT_EQ(heap_region_of(p), 0) << size;
      seen_first += large;
    }
    heap_free(p);
  }
  if (fresh) {
    // From nothing counted, the first large request goes first-first (0 is
    // not below 0) and a later one, after small requests, last-first.
    EXPECT_GT(seen_first, 0);
    EXPECT_GT(seen_last, 0);
  }
}

TEST(Heap, BlocksAreAlignedAndHoldTheirSize) {
  const size_t sizes[] = {0, 1, 7, 8, 15, 16, 17, 24, 25, 100, 511, 512, 513, 4096, 10240, 10241, 123457};
  std::vector<void *> blocks;
  for (size_t i = 0; i < std::size(sizes); i++) {
    void *p = heap_malloc(sizes[i]);
    ASSERT_NE(p, nullptr) << sizes[i];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % HEAP_ALIGN, 0u) << sizes[i];
    EXPECT_GE(heap_region_of(p), 0);
    fill(p, sizes[i], uint8_t(i));
    blocks.push_back(p);
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    EXPECT_TRUE(holds(blocks[i], sizes[i], uint8_t(i))) << sizes[i];
    heap_free(blocks[i]);
  }
}

TEST(Heap, ReallocNullActsAsMallocAndZeroFrees) {
  const heap_mallinfo_t before = heap_mallinfo();
  const uint32_t requests = heap_get_counters().requests;
  void *p = heap_realloc(nullptr, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(heap_region_of(p), 0);
  if (requests < HEAP_COUNT_LIMIT) {
    EXPECT_GE(heap_get_counters().requests, requests + 1);
  }
  EXPECT_GE(heap_mallinfo().uordblks, before.uordblks + 1000);
  EXPECT_EQ(heap_realloc(p, 0), nullptr);
  const heap_mallinfo_t after = heap_mallinfo();
  EXPECT_EQ(after.uordblks, before.uordblks);
  EXPECT_EQ(after.ordblks, before.ordblks);
}

TEST(Heap, ReallocKeepsContentsWhenGrowingAndShrinking) {
  void *p = heap_malloc(100);
  ASSERT_NE(p, nullptr);
  fill(p, 100, 9);
  void *neighbour = heap_malloc(100);  // likely right behind p: p must move to grow
  ASSERT_NE(neighbour, nullptr);
  fill(neighbour, 100, 77);
  void *q = heap_realloc(p, 50000);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(holds(q, 100, 9));
  EXPECT_TRUE(holds(neighbour, 100, 77));
  void *r = heap_realloc(q, 10);
  ASSERT_EQ(r, q);  // shrinking never moves a block
  EXPECT_TRUE(holds(r, 10, 9));
  void *s = heap_realloc(r, 30000);  // the freed tail behind r lets it grow in place
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(holds(s, 10, 9));
  heap_free(s);
  heap_free(neighbour);
}

TEST(Heap, ReallocThatCannotBeServedKeepsTheOldBlock) {
  void *p = heap_malloc(64);
  ASSERT_NE(p, nullptr);
  fill(p, 64, 3);
  EXPECT_EQ(heap_realloc(p, HEAP_REGION1_SIZE + 1), nullptr);
  EXPECT_EQ(heap_realloc(p, SIZE_MAX), nullptr);
  EXPECT_TRUE(holds(p, 64, 3));
  heap_free(p);
}

TEST(Heap, ForeignAndRepeatedFreesAreIgnored) {
  void *p = heap_malloc(256);
  ASSERT_NE(p, nullptr);
  memset(p, 0, 256);
  const heap_mallinfo_t in_use = heap_mallinfo();
  const int64_t overhead = unaccounted();

  int on_stack = 0;
  void *libc_block = malloc(64);
  heap_free(&on_stack);
  heap_free(libc_block);
  free(libc_block);
  heap_free(static_cast<char *>(p) + 16);  // inside a block, not a block
  heap_free(static_cast<char *>(p) + 1);   // not even aligned
  EXPECT_EQ(heap_realloc(&on_stack, 10), nullptr);
  heap_mallinfo_t m = heap_mallinfo();
  EXPECT_EQ(m.uordblks, in_use.uordblks);
  EXPECT_EQ(m.ordblks, in_use.ordblks);

  heap_free(p);
  const heap_mallinfo_t freed = heap_mallinfo();
  heap_free(p);  // a second free must not corrupt the pool
  m = heap_mallinfo();
  EXPECT_EQ(m.uordblks, freed.uordblks);
  EXPECT_EQ(m.fordblks, freed.fordblks);
  EXPECT_EQ(m.ordblks, freed.ordblks);
  EXPECT_EQ(unaccounted(), overhead);
  heap_free(nullptr);
}

TEST(Heap, ExhaustionReturnsNullAndEverythingComesBack) {
  const heap_mallinfo_t before = heap_mallinfo();
  const int64_t overhead = unaccounted();
  constexpr size_t BLOCK = 1 << 20;
  std::vector<void *> blocks;
  int in_region[2] = {0, 0};
  for (int i = 0; i < 400; i++) {
    void *p = heap_malloc(BLOCK);
    if (!p) break;
    in_region[heap_region_of(p)]++;
    blocks.push_back(p);
  }
  ASSERT_LT(blocks.size(), 400u) << "never ran out";
  // Both regions were used (a large request falls back to the first region
  // once the second is full), and each free stretch there was, at most one
  // block's worth short, was filled.
  EXPECT_GT(in_region[1], 0);
  EXPECT_GT(in_region[0], 0);
  EXPECT_GE(blocks.size() * (BLOCK + HEAP_ALIGN), before.fordblks - (before.ordblks + 1) * BLOCK);
  EXPECT_EQ(heap_malloc(BLOCK), nullptr);
  EXPECT_EQ(heap_calloc(BLOCK, 1), nullptr);
  EXPECT_LT(heap_mallinfo().maxfree, BLOCK);

  for (void *p : blocks) heap_free(p);
  const heap_mallinfo_t after = heap_mallinfo();
  EXPECT_EQ(after.uordblks, before.uordblks);
  EXPECT_EQ(after.fordblks, before.fordblks);
  EXPECT_EQ(after.ordblks, before.ordblks);
  EXPECT_EQ(unaccounted(), overhead);
  // The freed blocks merged again: one block of most of the second region.
  void *big = heap_malloc(100 << 20);
  EXPECT_NE(big, nullptr);
  heap_free(big);
}

TEST(Heap, RequestsLargerThanAnyRegionFail) {
  const size_t sizes[] = {HEAP_REGION1_SIZE, HEAP_REGION1_SIZE + 1, size_t{1} << 31, SIZE_MAX - 8, SIZE_MAX};
  for (size_t size : sizes) EXPECT_EQ(heap_malloc(size), nullptr) << size;
}

TEST(Heap, CallocRefusesAnOverflowingProduct) {
  struct row {
    size_t count, size;
  } rows[] = {{SIZE_MAX, 2}, {2, SIZE_MAX}, {size_t{1} << 32, size_t{1} << 32}, {SIZE_MAX / 16 + 1, 16}};
  for (const row &r : rows) EXPECT_EQ(heap_calloc(r.count, r.size), nullptr) << r.count << " x " << r.size;
}

TEST(Heap, CallocClearsAReusedBlock) {
  void *p = heap_malloc(4096);
  ASSERT_NE(p, nullptr);
  memset(p, 0xAB, 4096);
  heap_free(p);
  auto *q = static_cast<uint8_t *>(heap_calloc(64, 64));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(q[i], 0) << i;
  heap_free(q);
}

TEST(Heap, MallinfoFollowsAllocations) {
  const heap_mallinfo_t before = heap_mallinfo();
  const int64_t overhead = unaccounted();
  std::vector<void *> blocks;
  size_t asked = 0;
  for (int i = 1; i <= 50; i++) {
    blocks.push_back(heap_malloc(size_t(i) * 97));
    asked += size_t(i) * 97;
  }
  const heap_mallinfo_t during = heap_mallinfo();
  EXPECT_GE(during.uordblks, before.uordblks + asked);
  EXPECT_EQ(during.fordblks + during.uordblks, before.fordblks + before.uordblks);
  EXPECT_EQ(during.arena, before.arena);
  EXPECT_GT(during.maxfree, 0u);
  EXPECT_LE(during.maxfree, during.fordblks);
  // Freeing every other block leaves holes that cannot merge.
  for (size_t i = 0; i < blocks.size(); i += 2) heap_free(blocks[i]);
  EXPECT_GE(heap_mallinfo().ordblks, before.ordblks + 20);
  for (size_t i = 1; i < blocks.size(); i += 2) heap_free(blocks[i]);
  const heap_mallinfo_t after = heap_mallinfo();
  EXPECT_EQ(after.uordblks, before.uordblks);
  EXPECT_EQ(after.ordblks, before.ordblks);
  EXPECT_EQ(unaccounted(), overhead);
}

// Random allocations, reallocations and frees with every block's contents
// checked; at the end the pools are as they were.
TEST(Heap, RandomWorkloadKeepsContentsAndMergesBack) {
  const heap_mallinfo_t before = heap_mallinfo();
  std::mt19937 rng(12345);
  struct live {
    void *p;
    size_t size;
    uint8_t seed;
  };
  std::vector<live> blocks;
  for (int step = 0; step < 20000; step++) {
    unsigned action = rng() % 10;
    if (action < 5 || blocks.empty()) {
      size_t size = rng() % 4 == 0 ? rng() % 100000 : rng() % 600;
      void *p = heap_malloc(size);
      ASSERT_NE(p, nullptr);
      uint8_t seed = uint8_t(rng());
      fill(p, size, seed);
      blocks.push_back({p, size, seed});
    } else {
      size_t at = rng() % blocks.size();
      live &b = blocks[at];
      ASSERT_TRUE(holds(b.p, b.size, b.seed)) << "step " << step;
      if (action < 7) {
        size_t size = rng() % 3000;
        void *q = heap_realloc(b.p, size);
        if (size == 0) {
          EXPECT_EQ(q, nullptr);
          blocks.erase(blocks.begin() + long(at));
          continue;
        }
        ASSERT_NE(q, nullptr);
        ASSERT_TRUE(holds(q, std::min(size, b.size), b.seed)) << "step " << step;
        b.p = q;
        b.size = size;
        fill(q, size, b.seed);
      } else {
        heap_free(b.p);
        blocks.erase(blocks.begin() + long(at));
      }
    }
  }
  for (live &b : blocks) {
    EXPECT_TRUE(holds(b.p, b.size, b.seed));
    heap_free(b.p);
  }
  const heap_mallinfo_t after = heap_mallinfo();
  EXPECT_EQ(after.uordblks, before.uordblks);
  EXPECT_EQ(after.fordblks, before.fordblks);
  EXPECT_EQ(after.ordblks, before.ordblks);
}

TEST(Heap, ThreadsAllocateAndFreeConcurrently) {
  const heap_mallinfo_t before = heap_mallinfo();
  constexpr int THREADS = 8;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([t, &bad] {
      std::mt19937 rng(unsigned(t) * 7919 + 1);
      std::vector<std::pair<void *, size_t>> mine;
      for (int i = 0; i < 20000; i++) {
        if (mine.size() < 64 && (rng() % 2 == 0 || mine.empty())) {
          size_t size = rng() % 8 == 0 ? 10241 + rng() % 50000 : 1 + rng() % 2000;
          void *p = heap_malloc(size);
          if (!p) {
            bad++;
            continue;
          }
          fill(p, size, uint8_t(t));
          mine.push_back({p, size});
        } else {
          size_t at = rng() % mine.size();
          if (!holds(mine[at].first, mine[at].second, uint8_t(t))) bad++;
          heap_free(mine[at].first);
          mine[at] = mine.back();
          mine.pop_back();
        }
      }
      for (auto &b : mine) heap_free(b.first);
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const heap_mallinfo_t after = heap_mallinfo();
  EXPECT_EQ(after.uordblks, before.uordblks);
  EXPECT_EQ(after.ordblks, before.ordblks);
}

}  // namespace
