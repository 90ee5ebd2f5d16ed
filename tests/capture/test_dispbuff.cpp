// Tests of the frame buffer pool: segment counts, the first-fit scan,
// duplication, queued references, the release callback, the failure
// messages, DBINFO and the counters.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture/dispbuff.h"
#include "console/tn_cmd.h"
#include "tests/capture/capture_test_support.h"

namespace {

using capture_test::log_capture;

// Each test builds a pool of its own size and must give back all it took, since TearDown() checks
// the counters.
class Dispbuff : public testing::Test {
 protected:
  // The reset has to come first, because dispbuff_initialise() leaves a pool that already exists
  // as it is.
  void build(int segments) {
    dispbuff_reset_for_test();
    ASSERT_EQ(dispbuff_initialise(segments), 0);
  }
  // The counters are read before the reset wipes the pool, so a leak is charged to the test that
  // caused it.
  void TearDown() override {
    dispbuff_counters c = dispbuff_get_counters();
    EXPECT_EQ(c.buffs_allocated, 0) << "a descriptor was left allocated";
    EXPECT_EQ(c.segments_allocated, 0);
    dispbuff_reset_for_test();
  }
};

// Finds the table entry whose address is the start of the buffer. The table ends where
// dispbuff_table_entry() gives null, and -1 then means that no entry starts there.
int first_entry_of(const DISP_BUFF *b) {
  for (int i = 0;; i++) {
    const dispbuff_segment *e = dispbuff_table_entry(i);
    if (!e) return -1;
    if (e->address == b->img_buff) return i;
  }
}

TEST_F(Dispbuff, SegmentCountsOfSizes) {
  build(10);
  struct row {
    // A segment holds 51840 bytes and sizes round up: 51841 takes two, and 847872 needs 17 because
    // 16 hold only 829440. This pool has ten, so the last row must fail.
    int size, segments;
  } rows[] = {{1, 1}, {51840, 1}, {51841, 2}, {103680, 2}, {847872, 17 > 10 ? -1 : 17}};
  for (const row &r : rows) {
    DISP_BUFF *b = dispbuff_allocate_size(r.size, "t", __LINE__);
    if (r.segments < 0) {
      EXPECT_EQ(b, nullptr) << r.size;
      continue;
    }
    ASSERT_NE(b, nullptr) << r.size;
    EXPECT_EQ(b->segment_count, r.segments) << r.size;
    EXPECT_EQ(b->size, r.size);
    EXPECT_EQ(b->magic, DISPBUFF_MAGIC);
    EXPECT_EQ(b->queued_count, 0);
    // Freed inside the loop, so each row starts with the whole pool free.
    dispbuff_free(b, 0, "t", __LINE__);
  }
}

TEST_F(Dispbuff, ZeroSizeHasNoSegmentsAndNegativeIsRefusedSilently) {
  build(4);
  log_capture log;
  // A size of zero still uses up a record from the free list, so it has to be freed like any other
  // buffer.
  DISP_BUFF *b = dispbuff_allocate_size(0, "t", 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->img_buff, nullptr);
  EXPECT_EQ(b->segment_count, 0);
  EXPECT_EQ(dispbuff_allocate_size(-1, "t", 2), nullptr);
  // A negative size is refused before the out-of-segments message, so that once-only message is
  // not used up.
  EXPECT_TRUE(log.lines("DISPBUFF: Could not").empty());
  dispbuff_free(b, 0, "t", 3);
}

TEST_F(Dispbuff, SegmentsAreContiguousAndFollowTheTable) {
  build(6);
  DISP_BUFF *a = dispbuff_allocate_size(2 * DISPBUFF_SEGMENT_SIZE, "t", 1);
  DISP_BUFF *b = dispbuff_allocate_size(DISPBUFF_SEGMENT_SIZE, "t", 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(first_entry_of(a), 0);
  // The first buffer takes entries 0 and 1, so the next starts at entry 2, and its address lies
  // two segments further on.
  EXPECT_EQ(first_entry_of(b), 2);
  EXPECT_EQ(b->img_buff - a->img_buff, 2 * DISPBUFF_SEGMENT_SIZE);
  // The whole run is one flat buffer.
  memset(a->img_buff, 0xAB, size_t(a->size));
  // Filling all of a must not spill into b, whose memory starts out as zero.
  EXPECT_EQ(b->img_buff[0], 0);
  dispbuff_free(a, 0, "t", 3);
  dispbuff_free(b, 0, "t", 4);
}

// The scan bounds where a run may start, so a run can end at the last
// segment: with entries 0-6 used, a 3-segment run at 7-9 is found.
TEST_F(Dispbuff, RunEndingAtTheLastSegmentIsFound) {
  build(10);
  DISP_BUFF *first = dispbuff_allocate_size(DISPBUFF_SEGMENT_SIZE, "t", 1);
  DISP_BUFF *three = dispbuff_allocate_size(3 * DISPBUFF_SEGMENT_SIZE, "t", 2);
  ASSERT_TRUE(first && three);
  EXPECT_EQ(first_entry_of(three), 1);
  DISP_BUFF *more = dispbuff_allocate_size(3 * DISPBUFF_SEGMENT_SIZE, "t", 3);
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(first_entry_of(more), 4);
  DISP_BUFF *last = dispbuff_allocate_size(3 * DISPBUFF_SEGMENT_SIZE, "t", 4);
  ASSERT_NE(last, nullptr) << "a run at entries 7-9 must be found";
  EXPECT_EQ(first_entry_of(last), 7);
  // 1 + 3 + 3 + 3 fills all ten segments, so even one byte finds no room.
  EXPECT_EQ(dispbuff_allocate_size(1, "t", 5), nullptr);
  for (DISP_BUFF *b : {first, three, more, last}) dispbuff_free(b, 0, "t", 6);
}

TEST_F(Dispbuff, HdFrameOfEightySegmentsFillsThePool) {
  build(80);
  DISP_BUFF *hd = dispbuff_allocate_size(80 * DISPBUFF_SEGMENT_SIZE, "t", 1);
  ASSERT_NE(hd, nullptr);
  // One buffer may take the whole pool, which is the largest run the scan has to accept.
  EXPECT_EQ(hd->segment_count, 80);
  dispbuff_free(hd, 0, "t", 2);
  // After a one-segment buffer at entry 0, 79 segments still fit at 1-79.
  DISP_BUFF *one = dispbuff_allocate_size(1, "t", 3);
  DISP_BUFF *rest = dispbuff_allocate_size(79 * DISPBUFF_SEGMENT_SIZE, "t", 4);
  ASSERT_TRUE(one && rest);
  EXPECT_EQ(first_entry_of(rest), 1);
  dispbuff_free(one, 0, "t", 5);
  dispbuff_free(rest, 0, "t", 6);
}

TEST_F(Dispbuff, DuplicateSharesTheRunUntilTheLastOwner) {
  build(8);
  DISP_BUFF *a = dispbuff_allocate_size(4 * DISPBUFF_SEGMENT_SIZE, "t", 1);
  ASSERT_NE(a, nullptr);
  a->camera = 3;
  // Set to something other than null, so that the null found in the duplicate shows the link is
  // cleared and not copied.
  a->link2 = a;
  a->queued_count = 0;
  DISP_BUFF *d = dispbuff_dup(a, "dup", 7);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, a);
  EXPECT_EQ(d->img_buff, a->img_buff);
  EXPECT_EQ(d->camera, 3);
  EXPECT_EQ(d->link2, nullptr);
  // The duplicate carries the file and line of the dispbuff_dup() call, so a leaked one can be
  // traced to whoever made it.
  EXPECT_STREQ(d->file, "dup");
  // Duplicating takes a second record but no more segments; the first entry of the run counts its
  // owners instead.
  EXPECT_EQ(dispbuff_get_counters().segments_allocated, 4);
  int entry = first_entry_of(a);
  EXPECT_EQ(dispbuff_table_entry(entry)->owner_count, 2);
  dispbuff_free(a, 0, "t", 2);
  EXPECT_EQ(dispbuff_get_counters().segments_allocated, 4) << "the duplicate still owns the run";
  // The run length stays in the first entry while an owner remains and drops to 0 with the last,
  // which marks the run as free.
  EXPECT_EQ(dispbuff_table_entry(entry)->run_length, 4);
  dispbuff_free(d, 0, "t", 3);
  EXPECT_EQ(dispbuff_table_entry(entry)->run_length, 0);
}

TEST_F(Dispbuff, QueuedCountReleasesAtTheLastConsumer) {
  build(4);
  log_capture log;
  DISP_BUFF *b = dispbuff_allocate_size(10, "t", 1);
  ASSERT_NE(b, nullptr);
  // Stands for two consumers holding the same buffer. A release with second argument 1 takes one
  // off the count, and the buffer returns to the pool when it reaches zero: 2, then 1, then free.
  b->queued_count = 2;
  dispbuff_free(b, 1, "c1", 1);
  EXPECT_EQ(b->queued_count, 1);
  EXPECT_EQ(dispbuff_get_counters().buffs_allocated, 1);
  dispbuff_free(b, 1, "c2", 2);
  // Records stay with the pool after a release, so b can still be read here. The special count
  // marks it as being on the free list.
  EXPECT_EQ(b->queued_count, DISPBUFF_FREE_QUEUED);
  EXPECT_EQ(dispbuff_get_counters().buffs_allocated, 0);
  int free_before = dispbuff_get_counters().free_list_length;
  // One release too many is recognised by that mark: it is logged with the caller's file and line
  // and changes nothing.
  dispbuff_free(b, 1, "c3", 3);
  EXPECT_EQ(dispbuff_get_counters().free_list_length, free_before) << "never on the list twice";
  EXPECT_EQ(b->queued_count, DISPBUFF_FREE_QUEUED);
  std::vector<std::string> want = {
      "DISPBUFF: dispbuff_free c3:3, attempt to decrement zero queued count, is_in_free_list ? 1"};
  EXPECT_EQ(log.lines("DISPBUFF: dispbuff_free c3"), want);
}

TEST_F(Dispbuff, DoubleReleaseWithoutDecrementLeavesThePoolAlone) {
  build(4);
  DISP_BUFF *b = dispbuff_allocate_size(10, "t", 1);
  ASSERT_NE(b, nullptr);
  dispbuff_free(b, 0, "t", 2);
  int free_before = dispbuff_get_counters().free_list_length;
  // Without the decrement, a repeated release is ignored as well, and the free list does not grow.
  dispbuff_free(b, 0, "t", 3);
  EXPECT_EQ(dispbuff_get_counters().free_list_length, free_before);
  EXPECT_EQ(dispbuff_get_counters().buffs_allocated, 0);
}

int g_release_calls;
void count_release(DISP_BUFF *) { g_release_calls++; }

// The duplicate must not carry the release callback: it runs once per
// allocation, when the original returns to the pool.
TEST_F(Dispbuff, DupDoesNotCopyTheReleaseCallback) {
  build(4);
  g_release_calls = 0;
  DISP_BUFF *a = dispbuff_allocate_size(100, "t", 1);
  ASSERT_NE(a, nullptr);
  a->release = count_release;
  DISP_BUFF *d1 = dispbuff_dup(a, "t", 2);
  DISP_BUFF *d2 = dispbuff_dup(a, "t", 3);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->release, nullptr);
  // The callback belongs to the original record and not to the last owner of the run. Freeing d1
  // calls nothing, freeing a calls it although d2 still holds the segments, and freeing d2 calls
  // nothing: one call in all.
  dispbuff_free(d1, 0, "t", 4);
  dispbuff_free(a, 0, "t", 5);
  dispbuff_free(d2, 0, "t", 6);
  EXPECT_EQ(g_release_calls, 1);
  // A record used again starts without the callback.
  DISP_BUFF *again = dispbuff_allocate_size(100, "t", 7);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->release, nullptr);
  dispbuff_free(again, 0, "t", 8);
  EXPECT_EQ(g_release_calls, 1);
}

TEST_F(Dispbuff, OutOfSegmentsIsReportedOnceInTheLifeOfThePool) {
  build(2);
  log_capture log;
  DISP_BUFF *b = dispbuff_allocate_size(2 * DISPBUFF_SEGMENT_SIZE, "t", 1);
  ASSERT_NE(b, nullptr);
  // Only the first failure is logged, with its caller's file and line; the second returns null in
  // silence.
  EXPECT_EQ(dispbuff_allocate_size(1, "first", 10), nullptr);
  EXPECT_EQ(dispbuff_allocate_size(1, "second", 20), nullptr);
  std::vector<std::string> want = {"DISPBUFF: Could not allocate segments (first:10)"};
  EXPECT_EQ(log.lines("DISPBUFF: Could not allocate segments"), want);
  dispbuff_free(b, 0, "t", 2);
}

TEST_F(Dispbuff, OutOfRecordsGivesTheRunBackAndRestoresCounters) {
  build(3);
  log_capture log;
  std::vector<DISP_BUFF *> held;
  // The pool has as many records as segments. Buffers of size zero use up the three records and
  // leave all three segments free.
  for (int i = 0; i < 3; i++) held.push_back(dispbuff_allocate_size(0, "t", i));
  for (DISP_BUFF *b : held) ASSERT_NE(b, nullptr);
  // A segment is found but no record is left to describe it, so the segment must go back and the
  // counters with it. Otherwise it would stay taken with no buffer to free it by.
  EXPECT_EQ(dispbuff_allocate_size(10, "t", 9), nullptr);
  dispbuff_counters c = dispbuff_get_counters();
  EXPECT_EQ(c.segments_allocated, 0);
  EXPECT_EQ(c.bytes_allocated, 0);
  EXPECT_EQ(dispbuff_table_entry(0)->run_length, 0);
  EXPECT_EQ(log.lines("DISPBUFF: Allocated segment(s) but could not allocate dispbuff structure").size(), 1u);
  // A duplicate needs a record of its own, so it fails for the same reason.
  EXPECT_EQ(dispbuff_dup(held[0], "t", 10), nullptr);
  for (DISP_BUFF *b : held) dispbuff_free(b, 0, "t", 11);
}

TEST_F(Dispbuff, DupOfBadBufferIsRefused) {
  build(2);
  log_capture log;
  DISP_BUFF fake{};
  // A wrong magic marks memory that is not a buffer of the pool; the value found appears in the
  // message.
  fake.magic = 0x12345678;
  EXPECT_EQ(dispbuff_dup(&fake, "t", 1), nullptr);
  EXPECT_EQ(dispbuff_dup(nullptr, "t", 2), nullptr);
  auto lines = log.lines("DISPBUFF: dispbuff_dup, Bad params");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("0x12345678"), std::string::npos);
}

TEST_F(Dispbuff, SegmentReleaseResults) {
  build(4);
  DISP_BUFF *b = dispbuff_allocate_size(DISPBUFF_SEGMENT_SIZE, "t", 1);
  ASSERT_NE(b, nullptr);
  DISP_BUFF *d = dispbuff_dup(b, "t", 2);
  ASSERT_NE(d, nullptr);
  uint8_t elsewhere = 0;
  EXPECT_EQ(dispbuff_segment_release(nullptr), -1);
  EXPECT_EQ(dispbuff_segment_release(&elsewhere), -1);
  EXPECT_EQ(dispbuff_segment_release(b->img_buff + 1), -1) << "inside a segment starts no entry";
  // The release works by address and takes off one owner. The result is 0 while d still holds the
  // run.
  EXPECT_EQ(dispbuff_segment_release(b->img_buff), 0) << "one owner remains";
  // b's owner reference is given up by hand: b leaves without its run.
  b->segment_count = 0;
  dispbuff_free(b, 0, "t", 3);
  EXPECT_EQ(dispbuff_table_entry(0)->run_length, 1);
  dispbuff_free(d, 0, "t", 4);
  EXPECT_EQ(dispbuff_table_entry(0)->run_length, 0);
}

TEST_F(Dispbuff, DbinfoReportsAllocationsAndTheFreeList) {
  build(5);
  DISP_BUFF *b = dispbuff_allocate_size(2 * DISPBUFF_SEGMENT_SIZE, "grab.c", 77);
  ASSERT_NE(b, nullptr);
  b->camera = 2;
  b->display_mode = 0xA5;
  std::string out = capture_test::printed([](FILE *f) { dispbuff_report(f); });
  // The numbers follow from one two-segment buffer in a pool of five: 5 - 2 = 3 segments are free,
  // and 5 - 1 = 4 records are on the free list.
  std::string want =
      "Checking 5 buffers\r\n"
      "Buff 4, grab.c:77 camera 2, count 0, display_mode 0x000000A5, segments 2\r\n"
      "Found 1 dispbuff allocations\r\n"
      "dispbuff segment report: max 5, allocated 2 (max 2), free 3\r\n"
      "Scanning free list ..\r\n"
      "Found 4 in free_list\r\n";
  // The record taken is the free-list head; its index in the record list
  // is whichever was made first.
  size_t at = out.find("Buff ");
  ASSERT_NE(at, std::string::npos);
  // The real index is replaced by 4, so the text can be compared whole without depending on the
  // order of the free list.
  out.replace(at + 5, out.find(',', at) - at - 5, "4");
  EXPECT_EQ(out, want);
  EXPECT_NE(tn_cmd_find("DBINFO"), nullptr);
  int max = 0, used = 0, peak = 0;
  EXPECT_EQ(dispbuff_get_stats(&max, &used, &peak), 0);
  EXPECT_EQ(max, 5);
  EXPECT_EQ(used, 2);
  // Each output pointer may be null when the caller does not need that value.
  EXPECT_EQ(dispbuff_get_stats(nullptr, nullptr, nullptr), 0);
  dispbuff_free(b, 0, "t", 1);
}

TEST_F(Dispbuff, PooledRecordsCarryTheFreeQueuedCount) {
  build(3);
  dispbuff_counters c = dispbuff_get_counters();
  // A fresh pool has one record for each segment, all on the free list.
  EXPECT_EQ(c.free_list_length, 3);
  DISP_BUFF *b = dispbuff_allocate_size(1, "t", 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dispbuff_get_counters().free_list_length, 2);
  dispbuff_free(b, 0, "t", 2);
  EXPECT_EQ(b->queued_count, DISPBUFF_FREE_QUEUED);
  EXPECT_EQ(dispbuff_get_counters().free_list_length, 3);
}

TEST_F(Dispbuff, InitialiseRunsOnceAndLargeTakesSeventeenSegments) {
  build(20);
  // A second call succeeds but keeps the pool of 20; its new size is ignored.
  EXPECT_EQ(dispbuff_initialise(5), 0);
  int max = 0;
  dispbuff_get_stats(&max, nullptr, nullptr);
  EXPECT_EQ(max, 20);
  DISP_BUFF *big = dispbuff_allocate_large();
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->segment_count, 17);
  // The large allocation takes no caller position, so it records this fixed file and line, which a
  // report would then show for it.
  EXPECT_STREQ(big->file, "dispbuff.c");
  EXPECT_EQ(big->line, 365);
  dispbuff_free(big, 0, "t", 1);
}

// Eight threads allocate, duplicate and free together. At most 2 * (1 + 2 + 3 + 4) = 20 segments
// and 16 records are in use at once, well within the 64 of each.
TEST_F(Dispbuff, ThreadsShareThePoolWithoutLosingSegments) {
  build(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; i++) {
        DISP_BUFF *b = dispbuff_allocate_size((t % 4 + 1) * DISPBUFF_SEGMENT_SIZE, "t", i);
        if (!b) continue;
        DISP_BUFF *d = dispbuff_dup(b, "t", i);
        // The original goes first, so the duplicate becomes the last owner and its release has to
        // free the run.
        dispbuff_free(b, 0, "t", i);
        if (d) dispbuff_free(d, 0, "t", i);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  dispbuff_counters c = dispbuff_get_counters();
  EXPECT_EQ(c.free_list_length, 64);
  // A lost update would leave an owner count above zero or a record missing from the free list, so
  // both are checked once every thread has ended.
  for (int i = 0; i < 64; i++) EXPECT_EQ(dispbuff_table_entry(i)->owner_count, 0) << i;
}

}  // namespace
