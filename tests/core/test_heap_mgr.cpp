// Tests of the heap manager through its public calls: sub-heap creation,
// best-fit allocation and merging, the fallback to the main heap, checked
// frees, managed buffers, the report and the SUB_HEAP console listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console/tn_cmd.h"
#include "core/heap/heap.h"
#include "core/heap/heap_mgr.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "drivers/cache.h"
#include "platform/kernel.h"
#include "tests/core/os_test_util.h"
#include "tests/test_log.h"

namespace {

constexpr size_t TEST_HEAP_SIZE = 64 * 1024;
constexpr size_t IMG_HEAP_SIZE = 1024 * 1024;

// Two registered heaps shared by the listing tests, made on first use
// (sub-heaps are never given back, and the table has few rows): one for
// the listings and "IMG_HEAP", whose absence is noted first.
struct registered_heaps {
  heap_mgr_heap *test = nullptr;
  heap_mgr_heap *img = nullptr;
  // Seeded with 99, so the zeros checked later in ImgHeapSizesInKilobytes must have been written
  // by heap_mgr_get_img_heap and cannot be left-over initial values.
  uint32_t img_total_before = 99, img_free_before = 99;
};

// The static initialiser runs once, on the first call, so the order inside it is fixed: the sizes
// of IMG_HEAP are read while no such heap exists, and then both heaps are made. The listing tests
// count blocks in these heaps, so a test that allocates from one must free its blocks before it
// ends.
const registered_heaps &shared() {
  static const registered_heaps heaps = [] {
    registered_heaps r;
    heap_mgr_get_img_heap(&r.img_total_before, &r.img_free_before);
    r.test = heap_mgr_init_heap(TEST_HEAP_SIZE, "TEST_HEAP");
    r.img = heap_mgr_init_heap(IMG_HEAP_SIZE, "IMG_HEAP");
    return r;
  }();
  return heaps;
}

uint32_t line() { return cache_get_line_size(); }
uint32_t hdr() { return heap_mgr_header_size(); }
// Bytes a request of size takes from a sub-heap.
uint32_t need(size_t size) {
  uint32_t data = uint32_t(std::max<size_t>(size, line()));
  return (hdr() + data + line() - 1) / line() * line();
}
// The request that takes exactly lines cache lines.
size_t size_for_lines(uint32_t lines) { return size_t(lines) * line() - hdr(); }

// A failed query is recorded as a test failure but does not stop the test; the caller then goes on
// with the zeroed struct.
heap_mgr_stats stats(heap_mgr_heap *heap) {
  heap_mgr_stats st{};
  EXPECT_EQ(heap_mgr_get_stats(heap, &st), 0);
  return st;
}

// The range is half open: the address just past the last byte of the space counts as outside.
// Tests use this to tell a sub-heap block from one served by the main heap.
bool in_space(heap_mgr_heap *heap, const void *p) {
  heap_mgr_stats st = stats(heap);
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= st.space_start && a < st.space_start + st.total;
}

std::string print_heap(const char *name) {
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  heap_mgr_print_heap(out, name);
  // The stream must be closed before text and length are read, since open_memstream brings them up
  // to date only on a flush or close. The buffer then belongs to the caller, hence the free()
  // after the copy.
  fclose(out);
  std::string s(text, length);
  free(text);
  return s;
}

struct listed_block {
  bool free;
  uintptr_t start, next;
};

// The block lines of a SUB_HEAP listing, in order.
std::vector<listed_block> listed_blocks(const char *name) {
  std::vector<listed_block> out;
  std::string text = print_heap(name);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string l = text.substr(at, end - at);
    at = end + 2;
    int index;
    unsigned long start, next, next_free;
    if (sscanf(l.c_str(), "in-use block %d, start 0x%lX, next 0x%lX", &index, &start, &next) == 3)
      out.push_back({false, start, next});
    else if (sscanf(l.c_str(), "free block   %d, start 0x%lX, next 0x%lX, next free 0x%lX", &index,
                    &start, &next, &next_free) == 4)
      out.push_back({true, start, next});
  }
  return out;
}

// Address of the block header, which lies directly in front of the data. This is the value a
// listing prints as the block's start.
uintptr_t header_of(const void *p) { return reinterpret_cast<uintptr_t>(p) - hdr(); }

using log_capture = test_log::log_reader;

// A fresh sub-heap for one test (sub-heaps are never given back).
heap_mgr_heap *fresh_heap(size_t size, const char *name) {
  shared();  // the shared heaps take the first rows of the table
  heap_mgr_heap *h = heap_mgr_init_heap(size, name);
  EXPECT_NE(h, nullptr);
  return h;
}

// ---- creation ------------------------------------------------------------

TEST(HeapMgr, NewHeapIsOneFreeBlockOfWholeLines) {
  heap_mgr_heap *h = fresh_heap(10000, "T_NEW");
  ASSERT_NE(h, nullptr);
  heap_mgr_stats st = stats(h);
  EXPECT_EQ(st.total % line(), 0u);
  EXPECT_LE(st.total, 10000u);
  EXPECT_GT(st.total, 10000u - 2 * line());  // alignment of the start, whole lines
  EXPECT_EQ(st.space_start % line(), 0u);
  // Two headers are missing from the available count: that of the free block itself and that of
  // the sentinel at the end of the space. largest_free below leaves out just the sentinel, because
  // a free block's size includes its own header.
  EXPECT_EQ(st.available, st.total - 2 * hdr());
  EXPECT_EQ(st.min_available, st.available);
  EXPECT_EQ(st.free_blocks, 1u);
  EXPECT_EQ(st.largest_free, st.total - hdr());
  // With a header of whole lines, a block that starts on a line also has its data on a line, which
  // the alignment checks in the allocation tests depend on.
  EXPECT_EQ(hdr() % line(), 0u);
  EXPECT_GE(hdr(), 28u);

  const tn_cmd_entry *cmd = tn_cmd_find("SUB_HEAP");
  ASSERT_NE(cmd, nullptr);
  EXPECT_STREQ(cmd->help, "Report on sub heap status\r\n");
  EXPECT_EQ(cmd->handler, heap_mgr_sub_heap_cmd);
}

TEST(HeapMgr, SmallestHeapSpaceThatIsAcceptedWorks) {
  // Four minimal blocks plus slack for the space's alignment and rounding.
  heap_mgr_heap *h = fresh_heap(4 * (line() + hdr()) + 2 * line(), "T_SMALL");
  ASSERT_NE(h, nullptr);
  EXPECT_GE(stats(h).total, 4 * (line() + hdr()));
  // The smallest request still takes a full line of data plus a header, so this checks that a
  // minimal space holds at least one real block and the sentinel.
  void *p = xsub_malloc(h, 1, __FILE__);
  EXPECT_TRUE(in_space(h, p));
  sub_free(p);
  EXPECT_EQ(stats(h).free_blocks, 1u);
}

TEST(HeapMgrDeathTest, TooSmallHeapSpaceEndsTheProgram) {
  // The threadsafe style runs the statement in a newly started copy of the test program rather
  // than in a bare fork, which matters in a binary that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Four headers of at least 28 bytes already exceed 100 bytes. Unlike a heap that is too large,
  // which gives null, this one ends the process, so it has to run in a child; the message is
  // matched against the child's stderr.
  EXPECT_EXIT(heap_mgr_init_heap(100, "T_TINY"), testing::ExitedWithCode(HEAP_MGR_EXIT_NO_SPACE),
              "HEAP_MGR: failed to allocate heap space");
}

TEST(HeapMgr, HeapLargerThanTheMainHeapIsRefused) {
  // The sum of both regions cannot fit in either one of them.
  EXPECT_EQ(heap_mgr_init_heap(HEAP_REGION1_SIZE + HEAP_REGION0_SIZE, "T_HUGE"), nullptr);
  // SIZE_MAX covers the case where adding room for alignment would wrap round to a small size and
  // appear to fit.
  EXPECT_EQ(heap_mgr_init_heap(SIZE_MAX, "T_HUGE"), nullptr);
}

TEST(HeapMgr, ImgHeapSizesInKilobytes) {
  const registered_heaps &g_heaps = shared();
  EXPECT_EQ(g_heaps.img_total_before, 0u);
  EXPECT_EQ(g_heaps.img_free_before, 0u);
  ASSERT_NE(g_heaps.img, nullptr);
  uint32_t total = 0, free_kb = 0;
  heap_mgr_get_img_heap(&total, &free_kb);
  heap_mgr_stats st = stats(g_heaps.img);
  EXPECT_EQ(total, st.total / 1024);
  EXPECT_EQ(free_kb, st.available / 1024);
  // Alignment and rounding may cost the space up to almost two lines, and the division truncates.
  // Losing a single 32-byte line, for example, leaves 1048544 bytes, which reads as 1023 KB.
  EXPECT_GE(total, 1023u);
  EXPECT_LE(total, 1024u);
}

// ---- allocation ------------------------------------------------------------

TEST(HeapMgr, BlocksAreLineAlignedAndCounted) {
  heap_mgr_heap *h = fresh_heap(64 * 1024, "T_ALLOC");
  ASSERT_NE(h, nullptr);
  // The sizes lie on both sides of a 32-byte boundary. With 32-byte lines and header, 1, 31 and 32
  // bytes cost 64 bytes alike, while 33 costs 96.
  const size_t sizes[] = {1, 31, 32, 33, 100, 1000, 4096};
  for (size_t size : sizes) {
    const heap_mgr_stats before = stats(h);
    const uint32_t subs = heap_mgr_get_counters().sub_allocs;
    void *p = xsub_malloc(h, size, __FILE__);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % line(), 0u) << size;
    EXPECT_TRUE(in_space(h, p)) << size;
    EXPECT_EQ(stats(h).available, before.available - need(size)) << size;
    EXPECT_EQ(heap_mgr_get_counters().sub_allocs, subs + 1) << size;
    // Writing the full size would run into the following header if the block were cut too short,
    // and the checks after the free would then fail.
    memset(p, 0x5A, size);
    sub_free(p);
    EXPECT_EQ(stats(h).available, before.available) << size;
    EXPECT_EQ(stats(h).free_blocks, 1u) << size;
  }
  // min_available is a low-water mark: it keeps the level reached with the largest block out,
  // although everything has been given back.
  EXPECT_LT(stats(h).min_available, stats(h).available);
}

// Each row is a reason to bypass the sub-heap even though it has room. The block must still be
// line aligned and counted, and sub_free, which is given nothing but the pointer, must return it
// to the main heap.
TEST(HeapMgr, SizeZeroNullHeapAndInterruptLevelTakeTheMainHeap) {
  heap_mgr_heap *h = fresh_heap(16 * 1024, "T_FALLBACK");
  ASSERT_NE(h, nullptr);
  const uint32_t available = stats(h).available;
  struct row {
    const char *what;
    heap_mgr_heap *heap;
    size_t size;
    int context;
  } rows[] = {
      {"size 0", h, 0, kernel::CONTEXT_THREAD},
      {"no heap", nullptr, 100, kernel::CONTEXT_THREAD},
      {"deferred handler", h, 100, kernel::CONTEXT_DSR},
      {"interrupt", h, 100, kernel::CONTEXT_ISR},
  };
  for (const row &r : rows) {
    const heap_mgr_counters before = heap_mgr_get_counters();
    int previous = kernel::context_set(r.context);
    void *p = xsub_malloc(r.heap, r.size, __FILE__);
    // The context goes back to its old value before the first ASSERT, which could leave the test
    // early, and before sub_free, which ignores calls from outside thread context.
    kernel::context_set(previous);
    ASSERT_NE(p, nullptr) << r.what;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % line(), 0u) << r.what;
    EXPECT_FALSE(in_space(h, p)) << r.what;
    EXPECT_GE(heap_region_of(p), 0) << r.what;
    EXPECT_EQ(stats(h).available, available) << r.what;
    const heap_mgr_counters during = heap_mgr_get_counters();
    EXPECT_EQ(during.main_allocs, before.main_allocs + 1) << r.what;
    // The lower bound is size plus header because the charge may also contain rounding. The free
    // below must take off exactly what was added, whatever that was.
    EXPECT_GE(during.fallback_bytes, before.fallback_bytes + r.size + hdr()) << r.what;
    memset(p, 0x33, r.size);
    sub_free(p);
    EXPECT_EQ(heap_mgr_get_counters().fallback_bytes, before.fallback_bytes) << r.what;
  }
}

TEST(HeapMgr, FullSubHeapIsServedFromTheMainHeap) {
  heap_mgr_heap *h = fresh_heap(4096, "T_FULL");
  ASSERT_NE(h, nullptr);
  const heap_mgr_stats empty = stats(h);
  const uint32_t fallback_before = heap_mgr_get_counters().fallback_bytes;
  std::vector<void *> blocks;
  void *outside = nullptr;
  // The limit of 200 only stops a run in which the heap never fills. With 32-byte lines and header
  // a block takes 96 bytes, so 4096 bytes hold about 42 of them.
  for (int i = 0; i < 200 && !outside; i++) {
    void *p = xsub_malloc(h, 64, __FILE__);
    ASSERT_NE(p, nullptr);
    memset(p, i, 64);
    blocks.push_back(p);
    if (!in_space(h, p)) outside = p;
  }
  ASSERT_NE(outside, nullptr) << "the sub-heap never filled";
  const heap_mgr_stats full = stats(h);
  EXPECT_LT(full.available, need(64));
  // largest_free counts the header too, so it is compared with need(64) and not with 64: a hole of
  // exactly need(64) bytes would still have served the request.
  EXPECT_LT(full.largest_free, need(64));
  EXPECT_GT(heap_mgr_get_counters().fallback_bytes, fallback_before);
  // The list holds the main-heap block as well as those from the sub-heap, so this loop brings
  // both counts back to their starting values.
  for (void *p : blocks) sub_free(p);
  const heap_mgr_stats after = stats(h);
  EXPECT_EQ(after.available, empty.available);
  EXPECT_EQ(after.free_blocks, 1u);
  EXPECT_EQ(after.min_available, full.available);
  EXPECT_EQ(heap_mgr_get_counters().fallback_bytes, fallback_before);
}

// The last free block given out whole leaves the count at minus one
// header; it must read as nothing available, not as a wrapped 4 GiB.
TEST(HeapMgr, HeapGivenOutToTheLastByteShowsNothingAvailable) {
  heap_mgr_heap *h = shared().test;
  ASSERT_NE(h, nullptr);
  const heap_mgr_stats empty = stats(h);
  // Asking for exactly the available bytes uses up the whole free block. With 32-byte lines and
  // header and a 65536-byte space, available is 65472; adding the header gives 65504, which is all
  // but the sentinel. The count then stands at 65472 - 65504 = -32 and must be shown as 0.
  void *all = xsub_malloc(h, empty.available, __FILE__);
  ASSERT_TRUE(in_space(h, all));
  const heap_mgr_stats full = stats(h);
  EXPECT_EQ(full.free_blocks, 0u);
  EXPECT_EQ(full.available, 0u);
  EXPECT_EQ(full.min_available, 0u);
  EXPECT_NE(print_heap("TEST_HEAP").find("available 0x0\r\n"), std::string::npos);
  sub_free(all);
  EXPECT_EQ(stats(h).available, empty.available);
  EXPECT_EQ(stats(h).free_blocks, 1u);
  // The low-water mark stays at zero for this shared heap from here on, so later tests must read
  // min_available and not assume a value.
  EXPECT_EQ(stats(h).min_available, 0u);
}

// Best fit: of two holes that both fit, the one with the smaller surplus is
// split, even when the larger one comes first on the free list; a hole
// within one line and a header of the request is taken whole.
TEST(HeapMgr, BestFitSplitsTheClosestHoleAndTakesANearFitWhole) {
  heap_mgr_heap *h = fresh_heap(16 * 1024, "T_BESTFIT");
  ASSERT_NE(h, nullptr);
  void *big = xsub_malloc(h, size_for_lines(20), __FILE__);
  // The separators stay allocated so that the two holes freed below cannot merge with each other
  // or with the rest of the space.
  void *sep1 = xsub_malloc(h, size_for_lines(4), __FILE__);
  void *small = xsub_malloc(h, size_for_lines(10), __FILE__);
  void *sep2 = xsub_malloc(h, size_for_lines(4), __FILE__);
  ASSERT_TRUE(big && sep1 && small && sep2);
  sub_free(small);
  sub_free(big);  // the free list is now: big, small, rest of the space
  ASSERT_EQ(stats(h).free_blocks, 3u);

  const uint32_t before = stats(h).available;
  void *p = xsub_malloc(h, size_for_lines(4), __FILE__);
  // Four lines leave a surplus of 6 in the 10-line hole and 16 in the 20-line one, so the smaller
  // hole wins, and the block is cut from its front.
  EXPECT_EQ(p, small);
  EXPECT_EQ(stats(h).available, before - 4 * line());
  EXPECT_EQ(stats(h).free_blocks, 3u);  // the hole's rest stays free
  // Freeing joins the block with the 6 lines left behind it, which restores the 10-line hole for
  // the next step.
  sub_free(p);

  // 19 lines out of the 20-line hole: one line of surplus, taken whole.
  const uint32_t again = stats(h).available;
  void *q = xsub_malloc(h, size_for_lines(19), __FILE__);
  EXPECT_EQ(q, big);
  // The odd line goes out with the block, so the count drops by 20 lines and not by 19. Split off,
  // it would be a fragment too small to serve even the smallest request.
  EXPECT_EQ(stats(h).available, again - 20 * line());
  EXPECT_EQ(stats(h).free_blocks, 2u);
  for (void *b : {q, sep1, sep2}) sub_free(b);
  EXPECT_EQ(stats(h).free_blocks, 1u);
}

TEST(HeapMgr, NeighbouringFreeBlocksMergeInAnyOrder) {
  heap_mgr_heap *h = fresh_heap(16 * 1024, "T_MERGE");
  ASSERT_NE(h, nullptr);
  const heap_mgr_stats empty = stats(h);
  // All six orders of freeing three neighbours. They cover joining with the block before, with the
  // block after, and, when the middle one is freed last as in {0, 2, 1}, with both at once.
  int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (auto &order : orders) {
    void *b[4];
    // Blocks 0 to 3 take 3, 4, 5 and 6 lines. The different sizes make a wrongly joined block show
    // up in the totals; the first three add up to 12 lines.
    for (int i = 0; i < 4; i++) b[i] = xsub_malloc(h, size_for_lines(3 + uint32_t(i)), __FILE__);
    for (int i : order) sub_free(b[i]);
    // Blocks 0..2 are one free block of their joint size; block 3 keeps
    // them apart from the rest of the space.
    heap_mgr_stats st = stats(h);
    EXPECT_EQ(st.free_blocks, 2u);
    EXPECT_EQ(st.available, empty.available - need(size_for_lines(6)));
    // Only a merged hole serves 12 lines without touching the rest.
    void *joint = xsub_malloc(h, size_for_lines(12), __FILE__);
    // The rest of the space could serve 12 lines too, but the merged hole fits with no surplus, so
    // best fit must choose it and return the address of block 0.
    EXPECT_EQ(joint, b[0]);
    EXPECT_EQ(stats(h).free_blocks, 1u);
    sub_free(joint);
    sub_free(b[3]);
    st = stats(h);
    EXPECT_EQ(st.free_blocks, 1u);
    EXPECT_EQ(st.available, empty.available);
    EXPECT_EQ(st.largest_free, st.total - hdr());
  }
}

TEST(HeapMgr, ListingShowsTwoFreedNeighboursAsOneBlock) {
  heap_mgr_heap *h = shared().test;
  ASSERT_NE(h, nullptr);
  void *a = xsub_malloc(h, size_for_lines(5), __FILE__);
  void *b = xsub_malloc(h, size_for_lines(7), __FILE__);
  void *c = xsub_malloc(h, 100, __FILE__);
  ASSERT_TRUE(a && b && c);
  sub_free(a);
  sub_free(b);
  std::vector<listed_block> blocks = listed_blocks("TEST_HEAP");
  auto at = std::find_if(blocks.begin(), blocks.end(),
                         [&](const listed_block &l) { return l.start == header_of(a); });
  ASSERT_NE(at, blocks.end());
  EXPECT_TRUE(at->free);
  // 5 + 7 = 12 lines: next - start gives the block's size, header included. Block c, still in use,
  // keeps the joined hole apart from the free space behind it.
  EXPECT_EQ(at->next - at->start, 12u * line());
  EXPECT_EQ(at->next, header_of(c));
  sub_free(c);
  blocks = listed_blocks("TEST_HEAP");
  // Holds only if nothing else is allocated in TEST_HEAP: one free block covering the space, then
  // the sentinel, which is printed as an in-use block whose next is 0.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(blocks[0].free);
  EXPECT_FALSE(blocks[1].free);  // the sentinel
  EXPECT_EQ(blocks[1].next, 0u);
  EXPECT_EQ(blocks[0].next, blocks[1].start);
}

TEST(HeapMgr, CallocClearsAndRefusesAnOverflowingProduct) {
  heap_mgr_heap *h = fresh_heap(16 * 1024, "T_CALLOC");
  ASSERT_NE(h, nullptr);
  void *p = xsub_malloc(h, 1000, __FILE__);
  // Fills the memory with a non-zero pattern and gives it back, so that the calloc of the same 10
  // * 100 = 1000 bytes from the single free block meets dirty bytes and has to clear them.
  memset(p, 0xEE, 1000);
  sub_free(p);
  auto *q = static_cast<uint8_t *>(xsub_calloc(h, 10, 100, __FILE__));
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(in_space(h, q));
  for (int i = 0; i < 1000; i++) ASSERT_EQ(q[i], 0) << i;
  sub_free(q);

  const heap_mgr_counters before = heap_mgr_get_counters();
  const uint32_t available = stats(h).available;
  // With a 64-bit size_t both products are exactly 2^64 and wrap to 0. Unchecked, that would be a
  // request of size 0, which the main heap serves, and the caller would get a tiny block instead
  // of null. The unchanged counters show that no allocation was made.
  EXPECT_EQ(xsub_calloc(h, SIZE_MAX / 2 + 1, 2, __FILE__), nullptr);
  EXPECT_EQ(xsub_calloc(h, size_t{1} << 32, size_t{1} << 32, __FILE__), nullptr);
  const heap_mgr_counters after = heap_mgr_get_counters();
  EXPECT_EQ(after.main_allocs, before.main_allocs);
  EXPECT_EQ(after.sub_allocs, before.sub_allocs);
  EXPECT_EQ(after.fallback_bytes, before.fallback_bytes);
  EXPECT_EQ(stats(h).available, available);
}

TEST(HeapMgr, BothHeapsOutOfMemoryGivesNull) {
  heap_mgr_heap *h = fresh_heap(4096, "T_NOMEM");
  ASSERT_NE(h, nullptr);
  log_capture log;
  // Neither request fits the 4096-byte sub-heap, so both move on to the main heap and fail there
  // as well. SIZE_MAX also covers a size that would wrap once a header is added.
  EXPECT_EQ(xsub_malloc(h, HEAP_REGION1_SIZE * 2, __FILE__), nullptr);
  EXPECT_EQ(xsub_malloc(h, SIZE_MAX, __FILE__), nullptr);
  // The semicolon after the newline is part of the expected text.
  EXPECT_NE(log.take().find("HEAP_MGR: xsub_malloc memory allocation failed\n;"), std::string::npos);
}

// ---- freeing ---------------------------------------------------------------

TEST(HeapMgr, OverwrittenHeaderIsLoggedAndTheBlockLeaked) {
  heap_mgr_heap *h = fresh_heap(16 * 1024, "T_MAGIC");
  ASSERT_NE(h, nullptr);
  void *p = xsub_malloc(h, 200, __FILE__);
  ASSERT_NE(p, nullptr);
  const uint32_t available = stats(h).available;
  auto *header = reinterpret_cast<uint8_t *>(header_of(p));
  // The saved copy allows the header to be repaired later; without it the block would stay leaked
  // and the last checks could not be made.
  std::vector<uint8_t> saved(header, header + hdr());
  log_capture log;

  // Overwrites the whole header, so the test need not know where the magic number lies. Four bytes
  // of 0x5A read as 0x5A5A5A5A, which is 1515870810 in the message.
  memset(header, 0x5A, hdr());
  sub_free(p);
  EXPECT_NE(log.take().find("HEAP_MGR: SUB_FREE: Bad magic number (1515870810)\n"), std::string::npos);
  EXPECT_EQ(stats(h).available, available);

  memcpy(header, saved.data(), hdr());
  sub_free(p);
  // The refused free did no lasting harm: with the header restored, the same pointer is freed
  // normally and returns its full need(200) bytes.
  EXPECT_EQ(stats(h).available, available + need(200));
  sub_free(p);  // the second free finds a free block's magic
  EXPECT_NE(log.take().find("HEAP_MGR: SUB_FREE: Bad magic number (0)\n"), std::string::npos);
  EXPECT_EQ(stats(h).available, available + need(200));
  EXPECT_EQ(stats(h).free_blocks, 1u);
}

TEST(HeapMgr, FreesThatAreIgnored) {
  heap_mgr_heap *h = fresh_heap(16 * 1024, "T_IGNORE");
  ASSERT_NE(h, nullptr);
  void *p = xsub_malloc(h, 200, __FILE__);
  ASSERT_NE(p, nullptr);
  const uint32_t available = stats(h).available;
  sub_free(nullptr);
  // Block data starts on a cache line, so a pointer 4 bytes further on cannot be a block, and the
  // bytes in front of it must not be taken for a header.
  sub_free(static_cast<uint8_t *>(p) + 4);  // not on a cache line
  int previous = kernel::context_set(kernel::CONTEXT_DSR);
  sub_free(p);  // not thread context
  kernel::context_set(previous);
  EXPECT_EQ(stats(h).available, available);
  // A normal free still works afterwards, which shows that the three ignored calls left the block
  // and its header intact.
  sub_free(p);
  EXPECT_EQ(stats(h).available, available + need(200));
}

// ---- report and console ---------------------------------------------------

TEST(HeapMgr, ReportLogsTheHeapLineAndResetsTheCounts) {
  heap_mgr_heap *h = shared().test;
  ASSERT_NE(h, nullptr);
  // A report resets the allocation counts, so this first call clears what earlier tests left
  // behind. The two allocations below then account for the "sub 1, main 1" in the expected line.
  heap_mgr_report("test_heap");  // start from zero counts
  void *a = xsub_malloc(h, 100, __FILE__);
  // Size 0 goes to the main heap and supplies the one main allocation.
  void *b = xsub_malloc(h, 0, __FILE__);
  // Managed buffers have their own usage line: although this buffer is made between the two
  // reports, the expected main count remains 1. Its capacity of 3 MiB plus an eighth still shows
  // as 3M after the shift.
  heap_mgr_buffer *buffer = heap_mgr_alloc_buffer(3 << 20, "REPORT");
  ASSERT_NE(buffer, nullptr);
  const heap_mgr_stats st = stats(h);
  // Taken before the report, which sets the allocation counts back to zero. The name is given in
  // lower case and printed in upper case, so the lookup ignores case.
  const heap_mgr_counters c = heap_mgr_get_counters();
  log_capture log;
  heap_mgr_report("test_heap");
  char expected[256];
  snprintf(expected, sizeof expected,
           "HEAP_MGR: TEST_HEAP total %dk, free %dk, min free %dk, main heap %dk, (allocs: sub 1, main 1)\n",
           int(st.total / 1024), int(st.available / 1024), int(st.min_available / 1024),
           int(c.fallback_bytes / 1024));
  std::string text = log.take();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  snprintf(expected, sizeof expected, "HEAP_MGR: managed heap usage: current %dM, max %dM\n",
           int(c.buffer_bytes >> 20), int(c.buffer_peak >> 20));
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_GE(c.buffer_bytes >> 20, 3u);
  EXPECT_EQ(heap_mgr_get_counters().sub_allocs, 0u);
  EXPECT_EQ(heap_mgr_get_counters().main_allocs, 0u);
  EXPECT_GE(heap_mgr_get_counters().max_free_blocks, st.free_blocks);
  sub_free(a);
  sub_free(b);
  heap_mgr_free_buffer(buffer);

  // An unknown name is answered on standard output and not in the log, so stdout is captured here.
  // The flush makes sure that buffered text has reached the capture before it is read.
  testing::internal::CaptureStdout();
  heap_mgr_report("NO_SUCH_HEAP");
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Heap NO_SUCH_HEAP not found\r\n"),
            std::string::npos);
}

TEST(HeapMgr, ListingWithoutOrWithAnUnknownNameGivesTheHeapTable) {
  ASSERT_NE(shared().test, nullptr);
  const std::string usage = print_heap("");
  // rfind with position 0 can match only at the start of the string, so it serves as a "starts
  // with" test here and in the tests below.
  EXPECT_EQ(usage.rfind("Usage: SUB_HEAP <name>\r\nAvailable heaps:-\r\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("\tTEST_HEAP\r\n"), std::string::npos);
  EXPECT_NE(usage.find("\tIMG_HEAP\r\n"), std::string::npos);
  EXPECT_EQ(print_heap(nullptr), usage);

  const std::string unknown = print_heap("NOPE");
  // An unknown name prints the same table of heaps, with the usage line replaced by the "not
  // found" line.
  EXPECT_EQ(unknown, "Heap NOPE not found\r\n" + usage.substr(strlen("Usage: SUB_HEAP <name>\r\n")));
}

// With one 100-byte block in use the listing is fully predictable: the block at the start of the
// space, the free block need(100) bytes further on, and the sentinel one header before the end.
// With 32-byte lines and header the free block starts at offset 160.
TEST(HeapMgr, ListingOfAHeap) {
  heap_mgr_heap *h = shared().test;
  ASSERT_NE(h, nullptr);
  void *a = xsub_malloc(h, 100, __FILE__);
  const heap_mgr_stats st = stats(h);
  const std::string text = print_heap("test_heap");
  char expected[512];
  snprintf(expected, sizeof expected,
           "TEST_HEAP: heap_report =>\r\nheap size 0x%X, available 0x%X\r\nheap start 0x%lX, first block "
           "0x%lX, free list head 0x%lX\r\nin use blocks =>\r\nin-use block 0, start 0x%lX, next 0x%lX\r\n",
           st.total, st.available, (unsigned long)st.space_start, (unsigned long)st.space_start,
           (unsigned long)(st.space_start + need(100)), (unsigned long)st.space_start,
           (unsigned long)(st.space_start + need(100)));
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  // Next free is 0 because this is the only free block; its next points to the sentinel.
  snprintf(expected, sizeof expected, "free block   1, start 0x%lX, next 0x%lX, next free 0x0\r\n",
           (unsigned long)(st.space_start + need(100)),
           (unsigned long)(st.space_start + st.total - hdr()));
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  snprintf(expected, sizeof expected, "in-use block 2, start 0x%lX, next 0x0\r\n",
           (unsigned long)(st.space_start + st.total - hdr()));
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  sub_free(a);
}

TEST(HeapMgr, ConsoleCommandWritesToTheThreadsOutput) {
  ASSERT_NE(shared().test, nullptr);
  const tn_cmd_entry *cmd = tn_cmd_find("sub_heap");
  ASSERT_NE(cmd, nullptr);
  struct row {
    const char *line;
    // Only the beginning is compared, since the rest depends on addresses and on the heaps
    // registered so far.
    const char *starts;
  } rows[] = {
      {"SUB_HEAP TEST_HEAP", "TEST_HEAP: heap_report =>\r\n"},
      {"  sub_heap   img_heap  \r\n", "IMG_HEAP: heap_report =>\r\n"},
      {"SUB_HEAP", "Usage: SUB_HEAP <name>\r\n"},
      {"SUB_HEAP WHAT", "Heap WHAT not found\r\nAvailable heaps:-\r\n"},
  };
  for (const row &r : rows) {
    std::string output;
    test_thread t;
    // The command writes to the output set for the calling thread, so it runs on an OS thread of
    // its own with that output pointed at a memory stream.
    ASSERT_TRUE(t.start("SUBHEAP_CMD", [&] {
      char *text = nullptr;
      size_t length = 0;
      FILE *out = open_memstream(&text, &length);
      OS_THREAD_STDOUT_SET(out);
      tn_session session{};
      session.socket = -1;
      snprintf(session.line, sizeof session.line, "%s", r.line);
      cmd->handler(&session);
      // The thread's output is cleared before the stream is closed, so that nothing can still be
      // printed to a closed FILE. As in print_heap, the text is read only after fclose.
      OS_THREAD_STDOUT_SET(nullptr);
      fclose(out);
      output.assign(text, length);
      free(text);
    }));
    // The join must come before output is read, because the other thread writes that string
    // through a reference.
    ASSERT_TRUE(t.join());
    EXPECT_EQ(output.rfind(r.starts, 0), 0u) << r.line << "\n" << output;
  }
}

TEST(HeapMgr, HeapBeyondAFullTableWorksButIsNotListed) {
  // Making as many heaps as the table has rows fills it, however many rows were taken before.
  // Heaps are never given back, so the table stays full for the rest of the run, and heaps made
  // later can be used but not listed.
  for (int i = 0; i < HEAP_MGR_TABLE_SLOTS; i++) {
    std::string name = "T_FILL" + std::to_string(i);
    ASSERT_NE(heap_mgr_init_heap(2048, name.c_str()), nullptr);
  }
  heap_mgr_heap *h = heap_mgr_init_heap(8192, "T_OVERFLOW");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(print_heap("T_OVERFLOW").rfind("Heap T_OVERFLOW not found\r\n", 0), 0u);
  void *p = xsub_malloc(h, 100, __FILE__);
  EXPECT_TRUE(in_space(h, p));
  sub_free(p);
  EXPECT_EQ(stats(h).free_blocks, 1u);
}

// ---- managed buffers -------------------------------------------------------

TEST(HeapMgr, BufferCapacityIsSizePlusAnEighthInWordsAtLeast1024) {
  struct row {
    size_t size;
    uint32_t capacity;
  } rows[] = {{0, 1024}, {100, 1024}, {911, 1024}, {912, 1028}, {1000, 1128}, {8000, 9000}, {9001, 10128}};
  for (const row &r : rows) {
    const uint32_t in_use = heap_mgr_get_counters().buffer_bytes;
    heap_mgr_buffer *b = heap_mgr_alloc_buffer(r.size, "a_rather_long_buffer_name");
    ASSERT_NE(b, nullptr) << r.size;
    EXPECT_EQ(b->capacity, r.capacity) << r.size;
    // A new buffer reports its whole capacity as its size, not the size requested. A caller who
    // wants check_buffer_alloc or check_buffer to shrink it later must first lower this field.
    EXPECT_EQ(b->size, r.capacity);
    // The name is cut to 15 characters plus the terminator.
    EXPECT_STREQ(b->name, "a_rather_long_b");
    // The data follows the struct in the same allocation, so it moves whenever the buffer does.
    EXPECT_EQ(b->data, reinterpret_cast<uint8_t *>(b) + sizeof(heap_mgr_buffer));
    memset(b->data, 0x11, b->capacity);
    EXPECT_EQ(heap_mgr_get_counters().buffer_bytes, in_use + r.capacity);
    // At least, not equal: earlier tests may already have pushed the peak higher.
    EXPECT_GE(heap_mgr_get_counters().buffer_peak, in_use + r.capacity);
    heap_mgr_free_buffer(b);
    EXPECT_EQ(heap_mgr_get_counters().buffer_bytes, in_use);
  }
  heap_mgr_free_buffer(nullptr);
}

TEST(HeapMgr, CheckBufferAllocOfNothingMakesA1024ByteBufferNamedForTheCaller) {
  heap_mgr_buffer *b = check_buffer_alloc(100, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 1024u);
  EXPECT_STREQ(b->name, "unknown");  // this test's thread is not an OS thread
  heap_mgr_free_buffer(b);

  heap_mgr_buffer *named = nullptr;
  test_thread t;
  ASSERT_TRUE(t.start("BUF_OWNER", [&] { named = check_buffer_alloc(100, nullptr); }));
  // Joined before named is read, as the other thread sets it. The buffer is then freed on a
  // different thread from the one that made it.
  ASSERT_TRUE(t.join());
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(named->name, "BUF_OWNER");
  heap_mgr_free_buffer(named);
}

TEST(HeapMgr, CheckBufferAllocGrowsAndShrinks) {
  const uint32_t in_use = heap_mgr_get_counters().buffer_bytes;
  heap_mgr_buffer *b = check_buffer_alloc(100, nullptr);
  ASSERT_NE(b, nullptr);
  // A request that fits returns the same buffer. In general the result may be a different buffer,
  // so callers must continue with the returned pointer and drop the one they passed in.
  EXPECT_EQ(check_buffer_alloc(1024, b), b);  // fits
  b = check_buffer_alloc(5000, b);
  ASSERT_NE(b, nullptr);
  // 5000 + 625 = 5625, rounded up to 5628. The total below rises by that amount alone, which shows
  // that the old 1024-byte buffer was released; the name carries over to the new one.
  EXPECT_EQ(b->capacity, 5628u);
  EXPECT_STREQ(b->name, "unknown");
  EXPECT_EQ(heap_mgr_get_counters().buffer_bytes, in_use + 5628);

  b = check_buffer_alloc(100000, b);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 112500u);
  // Far too big for 100 bytes, but the size field says 112500 are in use.
  EXPECT_EQ(check_buffer_alloc(100, b), b);
  // Lowering the size field tells the manager that the contents are no longer needed. Needed is
  // then 0 + 16384, and the capacity of 112500 is more than twice that, so the buffer is replaced
  // by a small one.
  b->size = 100;
  heap_mgr_buffer *s = check_buffer_alloc(100, b);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 1024u);
  // Within twice the needed capacity (size rounded down to 8 KiB + 16 KiB).
  heap_mgr_buffer *m = heap_mgr_alloc_buffer(40000, "M");  // capacity 45000
  ASSERT_NE(m, nullptr);
  m->size = 0;
  // 8292 rounds down to 8192, and 8192 + 16384 = 24576. Capacity 45000 is below 49152, so the
  // buffer stays; on the next line the limit falls to 32768 and it is replaced.
  EXPECT_EQ(check_buffer_alloc(8192 + 100, m), m);  // needed 24576, twice 49152
  heap_mgr_buffer *m2 = check_buffer_alloc(100, m);  // needed 16384, twice 32768
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m2->capacity, 1024u);
  EXPECT_STREQ(m2->name, "M");
  EXPECT_EQ(heap_mgr_get_counters().buffer_bytes, in_use + 1024 + 1024);
  heap_mgr_free_buffer(s);
  heap_mgr_free_buffer(m2);
  EXPECT_EQ(heap_mgr_get_counters().buffer_bytes, in_use);
}

TEST(HeapMgr, CheckBufferKeepsContents) {
  heap_mgr_buffer *b = heap_mgr_alloc_buffer(100, "KEEP");
  ASSERT_NE(b, nullptr);
  // Since 13 is odd, i * 13 takes 256 different values before it repeats, so bytes moved by a
  // small offset would be noticed.
  for (uint32_t i = 0; i < b->capacity; i++) b->data[i] = uint8_t(i * 13);
  b = check_buffer(3000, b);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 3376u);
  // After a move the data pointer must be set anew; a stale one would still point into the old
  // allocation.
  EXPECT_EQ(b->data, reinterpret_cast<uint8_t *>(b) + sizeof(heap_mgr_buffer));
  EXPECT_STREQ(b->name, "KEEP");
  // Only the first 1024 bytes, the old capacity, have defined contents; what lies beyond them is
  // not checked.
  for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(b->data[i], uint8_t(i * 13)) << i;

  b = check_buffer(100000, b);
  ASSERT_NE(b, nullptr);
  for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(b->data[i], uint8_t(i * 13)) << i;
  // With size 0 the buffer may shrink: 500 + 62 is below the minimum, so it drops from 112500 to
  // 1024 bytes, and the bytes that still fit must survive this as well.
  b->size = 0;
  const uint32_t in_use = heap_mgr_get_counters().buffer_bytes;
  b = check_buffer(500, b);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 1024u);
  EXPECT_EQ(heap_mgr_get_counters().buffer_bytes, in_use - 112500 + 1024);
  for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(b->data[i], uint8_t(i * 13)) << i;
  heap_mgr_free_buffer(b);
}

TEST(HeapMgr, BufferGrowthThatFailsIsLoggedAndReleasesTheOldBuffer) {
  // 0x60000000 plus an eighth, 0x0C000000, gives 0x6C000000 = 1811939328, the number in the
  // messages. It stays below 2^31, so the size arithmetic does not wrap and the failure comes from
  // the allocation itself.
  constexpr size_t TOO_BIG = 0x60000000;  // capacity 0x6C000000: beyond the main heap
  log_capture log;
  const uint32_t in_use = heap_mgr_get_counters().buffer_bytes;
  EXPECT_EQ(heap_mgr_alloc_buffer(TOO_BIG, "BIG"), nullptr);
  EXPECT_NE(log.take().find("HEAP_MGR: Allocation failed for BIG, 1811939328 bytes\n"), std::string::npos);

  heap_mgr_buffer *a = heap_mgr_alloc_buffer(10, "GROW_A");
  // On failure the old buffer is gone too, so a must be neither used nor freed after this call.
  // The same goes for b and check_buffer below, unlike the standard realloc, which keeps the old
  // block.
  EXPECT_EQ(check_buffer_alloc(TOO_BIG, a), nullptr);
  EXPECT_NE(log.take().find("HEAP_MGR: check_buffer_alloc() new allocation failed for GROW_A, increasing "
                            "from 1024 to 1811939328 bytes\n"),
            std::string::npos);
  heap_mgr_buffer *b = heap_mgr_alloc_buffer(10, "GROW_B");
  EXPECT_EQ(check_buffer(TOO_BIG, b), nullptr);
  EXPECT_NE(log.take().find("HEAP_MGR: check_buffer() --- reallocation failed --- GROW_B, from 1024 to "
                            "1811939328\n"),
            std::string::npos);
  // The count returns to its start although the test frees nothing itself, which proves that both
  // old buffers were released.
  EXPECT_EQ(heap_mgr_get_counters().buffer_bytes, in_use);
}

// ---- threads ---------------------------------------------------------------

TEST(HeapMgr, ThreadsShareASubHeap) {
  heap_mgr_heap *h = fresh_heap(256 * 1024, "T_THREADS");
  ASSERT_NE(h, nullptr);
  const heap_mgr_stats empty = stats(h);
  const uint32_t fallback_before = heap_mgr_get_counters().fallback_bytes;
  // Worker threads count their errors here, and the main thread checks the sum after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t, h, &bad] {
      // A fixed seed per thread makes the sequence of sizes and choices repeatable, though not the
      // way the threads interleave.
      std::mt19937 rng(unsigned(t) + 99);
      std::vector<std::pair<uint8_t *, size_t>> mine;
      for (int i = 0; i < 5000; i++) {
        // Up to 40 blocks per thread, averaging about 3000 bytes, come to roughly 700 KB for six
        // threads against a 256 KB heap, so both the sub-heap and the fallback are used under
        // contention.
        if (mine.size() < 40 && (mine.empty() || rng() % 2)) {
          size_t size = 1 + rng() % 6000;  // sometimes beyond what is left: fallback
          auto *p = static_cast<uint8_t *>(xsub_malloc(h, size, __FILE__));
          if (!p || reinterpret_cast<uintptr_t>(p) % cache_get_line_size() != 0) {
            bad++;
            continue;
          }
          // The fill value differs between threads, so if two threads were given overlapping
          // memory, the check before the free would find a foreign byte.
          memset(p, t + 1, size);
          mine.push_back({p, size});
        } else {
          size_t at = rng() % mine.size();
          // Copies the pair, so p and size stay valid when the slot is overwritten with the last
          // entry below.
          auto [p, size] = mine[at];
          for (size_t k = 0; k < size; k++)
            if (p[k] != uint8_t(t + 1)) {
              bad++;
              break;
            }
          sub_free(p);
          mine[at] = mine.back();
          mine.pop_back();
        }
      }
      for (auto &b : mine) sub_free(b.first);
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const heap_mgr_stats after = stats(h);
  // Once every block is back, the free space must have merged into a single block and the fallback
  // count returned to its start; a lost update between threads would leave a difference here.
  EXPECT_EQ(after.available, empty.available);
  EXPECT_EQ(after.free_blocks, 1u);
  EXPECT_EQ(heap_mgr_get_counters().fallback_bytes, fallback_before);
}

}  // namespace
