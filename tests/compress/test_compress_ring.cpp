// The compressed-image ring: reservation at the edges (empty ring in the
// middle, a request that exactly fills the tail, the one unit kept free),
// the one-second wait, refused advances and read-pointer updates, the
// sizing for large pictures, and a writer against a slow reader that must
// never see a picture overwritten or a stale one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "compress/comp_ring.h"
#include "core/log/logger.h"

namespace {

constexpr uint32_t SIZE = 64 * 1024;

class Ring : public testing::Test {
 protected:
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
    r = create_compressed_image_buffer(SIZE);
    ASSERT_NE(r, nullptr);
  }
  void TearDown() override { destroy_compressed_image_buffer(r); }
  // Writes a picture of n bytes at the write pointer and commits it.
  uint8_t *put(uint32_t n) {
    uint8_t *p = get_compressed_image_buffer_write_pointer(r, n);
    if (p) {
      EXPECT_EQ(advance_compressed_image_buffer_write_pointer(r, n), 0);
    }
    return p;
  }
  compressed_image_buffer *r = nullptr;
};

TEST_F(Ring, EmptyRingInTheMiddleStartsAgainAtBase) {
  uint8_t *a = put(1000);
  ASSERT_EQ(a, r->base);
  ASSERT_EQ(set_compressed_image_buffer_read_pointer(r, a, 1000), 0);
  ASSERT_EQ(r->rd.load(), r->wr.load());
  ASSERT_NE(r->wr.load(), r->base);
  // Any size that leaves one unit free comes back at base.
  EXPECT_EQ(get_compressed_image_buffer_write_pointer(r, SIZE - COMPRESS_RING_UNIT - 1), r->base);
  EXPECT_EQ(r->rd.load(), r->base);
  EXPECT_EQ(r->wr.load(), r->base);
}

TEST_F(Ring, RequestOfExactlyTheTailWrapsToBase) {
  // wr at SIZE/2, rd at SIZE/4: the tail is SIZE/2, the space before rd SIZE/4.
  uint8_t *a = put(SIZE / 4);
  uint8_t *b = put(SIZE / 4);
  ASSERT_EQ(set_compressed_image_buffer_read_pointer(r, a, SIZE / 4), 0);
  ASSERT_EQ(b, r->base + SIZE / 4);
  const uint32_t tail = uint32_t(r->end - r->wr.load());
  ASSERT_EQ(tail, SIZE / 2);
  // Equal to the tail: it must wrap (the tail must be larger), and fits
  // before rd only when it is smaller than the space there.
  EXPECT_EQ(get_compressed_image_buffer_write_pointer(r, SIZE / 8), r->wr.load()) << "fits in the tail";
  uint8_t *p = get_compressed_image_buffer_write_pointer(r, tail - 4 * COMPRESS_RING_UNIT);
  EXPECT_EQ(p, b + SIZE / 4);
  ASSERT_EQ(set_compressed_image_buffer_read_pointer(r, b, SIZE / 4), 0);
  // rd == wr now: empty, starts at base whatever was asked.
  EXPECT_EQ(get_compressed_image_buffer_write_pointer(r, tail), r->base);
}

TEST_F(Ring, FullRingNeverReadsAsEmpty) {
  // Regression: with need == free the writer filled the ring exactly, so
  // rd == wr read as empty and undelivered pictures were written over.
  uint8_t *a = put(SIZE / 2);
  ASSERT_NE(a, nullptr);
  const uint32_t free = compressed_image_buffer_free(r);
  ASSERT_EQ(free, SIZE / 2);
  // Exactly the free space is refused (after the one-second wait)...
  EXPECT_EQ(get_compressed_image_buffer_write_pointer(r, free), nullptr);
  // ... one unit less is taken, and the ring is not empty afterwards.
  uint8_t *b = put(free - COMPRESS_RING_UNIT);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(r->rd.load(), r->wr.load());
  EXPECT_EQ(compressed_image_buffer_free(r), COMPRESS_RING_UNIT);
}

TEST_F(Ring, NoSpaceWaitsAboutOneSecondThenFails) {
  ASSERT_NE(put(SIZE - 4 * COMPRESS_RING_UNIT), nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get_compressed_image_buffer_write_pointer(r, 8 * COMPRESS_RING_UNIT), nullptr);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
}

TEST_F(Ring, AdvanceReachingTheEndIsRefused) {
  ASSERT_EQ(get_compressed_image_buffer_write_pointer(r, 100), r->base);
  uint8_t *wr = r->wr.load();
  EXPECT_EQ(advance_compressed_image_buffer_write_pointer(r, SIZE), -1);
  EXPECT_EQ(r->wr.load(), wr);
  EXPECT_EQ(advance_compressed_image_buffer_write_pointer(r, 33), 0);
  EXPECT_EQ(r->wr.load(), wr + 64) << "advances are rounded up to the unit";
}

TEST_F(Ring, ReadPointerOutsideTheRingIsIgnored) {
  uint8_t *a = put(100);
  uint8_t *rd = r->rd.load();
  std::vector<uint8_t> elsewhere(256);
  struct row {
    const uint8_t *picture;
    uint32_t size;
  } rows[] = {{elsewhere.data(), 10}, {r->base - 32, 10}, {r->end, 0}, {r->end - 32, 64}};
  for (const row &x : rows) {
    EXPECT_EQ(set_compressed_image_buffer_read_pointer(r, x.picture, x.size), -1);
    EXPECT_EQ(r->rd.load(), rd);
  }
  EXPECT_EQ(set_compressed_image_buffer_read_pointer(r, a, 100), 0);
}

TEST(RingSize, HoldsTwoOfTheLargestPictures) {
  // 1920x1072 H.264 reserves 1920 x 1072 x 2.4 bytes; the default 2 MiB
  // cannot hold one.
  const uint32_t hd = 1920u * 1072u * 24u / 10u;
  const uint32_t size = compressed_image_buffer_size_for(hd, 0);
  EXPECT_GT(size, 2 * hd);
  EXPECT_EQ(compressed_image_buffer_size_for(704 * 576 * 2, 0), COMPRESS_RING_DEFAULT_SIZE);
  EXPECT_EQ(compressed_image_buffer_size_for(100, 8 << 20), 8u << 20) << "a larger configured size stays";
  EXPECT_GT(compressed_image_buffer_size_for(hd, 1 << 20), 2 * hd) << "a too small configured size is enlarged";
  EXPECT_GT(compressed_image_buffer_size_for(hd, 0, 5), 5 * hd) << "one reservation per picture in flight";
}

// A writer thread puts numbered pictures (each filled with its number) as
// the Compress thread would; a slow reader checks every picture before
// freeing it, in order, as the Hostwrite thread would.
TEST_F(Ring, SlowConsumerNeverSeesACorruptOrStalePicture) {
  struct pic {
    uint8_t *p;
    uint32_t n;
    uint32_t seq;
  };
  constexpr int PICTURES = 1000;
  std::vector<pic> queue(PICTURES);
  std::atomic<int> written{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    uint32_t seed = 12345;
    for (int i = 0; i < PICTURES && !failed; i++) {
      seed = seed * 1103515245 + 12345;
      const uint32_t n = 64 + (seed >> 8) % (SIZE / 3);
      uint8_t *p = nullptr;
      while (!p && !failed) p = get_compressed_image_buffer_write_pointer(r, n);
      if (!p) break;
      memset(p, int(i & 0xFF), n);
      memcpy(p, &i, sizeof i);
      if (advance_compressed_image_buffer_write_pointer(r, n) != 0) {
        failed = true;
        break;
      }
      queue[size_t(i)] = {p, n, uint32_t(i)};
      written.store(i + 1, std::memory_order_release);
    }
  });
  int bad = 0;
  for (int i = 0; i < PICTURES && !failed; i++) {
    while (written.load(std::memory_order_acquire) <= i && !failed) std::this_thread::yield();
    if (failed) break;
    const pic q = queue[size_t(i)];
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));  // the slow consumer
    int seq = -1;
    memcpy(&seq, q.p, sizeof seq);
    bool ok = seq == i;
    for (uint32_t k = sizeof seq; ok && k < q.n; k += 97) ok = q.p[k] == uint8_t(i & 0xFF);
    if (!ok && bad++ < 5) ADD_FAILURE() << "picture " << i << " overwritten or stale (seq " << seq << ")";
    ASSERT_EQ(set_compressed_image_buffer_read_pointer(r, q.p, q.n), 0);
  }
  failed = failed || bad > 0;
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(written.load(), PICTURES);
  EXPECT_EQ(r->rd.load(), r->wr.load()) << "everything freed";
}

}  // namespace
