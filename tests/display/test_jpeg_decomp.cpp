// Tests of the JPEG decompression task and the display port queue.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/dispbuff.h"
#include "core/log/logger.h"
#include "display/display_port.h"
#include "display/jpeg_decomp.h"
#include "tests/test_jpeg.h"

namespace {

// A grey gradient picture as a JPEG.
std::vector<uint8_t> gradient_jpeg(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t *p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
      // Dividing by w - 1 makes the last column exactly 255 and the first 0; w must therefore be
      // at least 2.
      p[0] = p[1] = p[2] = uint8_t(x * 255 / (w - 1));
    }
  return test_jpeg_encode(rgb.data(), w, h, size_t(w) * 3);
}

// The teardown stops the task even when an ASSERT leaves a test early, so the next test starts
// with it not running, which the first test here relies on.
class JpegDecomp : public testing::Test {
 protected:
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
  }
  void TearDown() override { jpeg_decomp_stop(); }
};

TEST_F(JpegDecomp, NotRunningAndBadDescriptors) {
  std::vector<uint8_t> jpeg = gradient_jpeg(64, 32);
  std::vector<uint8_t> out(64 * 32 * 2);
  jpeg_decomp_desc d{};
  d.data = jpeg.data();
  d.length = int32_t(jpeg.size());
  d.out = out.data();
  d.out_width = 64;
  d.out_height = 32;
  d.out_line_length = 128;
  // The descriptor is valid at this point, so the refusal can only come from the task not having
  // been started.
  EXPECT_EQ(jpeg_decompress_image(&d), JPEG_DECOMP_NOT_RUNNING);
  ASSERT_EQ(jpeg_decomp_start(), 0);
  d.out_line_length = 100;  // shorter than a line
  // A line of 64 pixels at two bytes each needs 128 bytes. The field is put back before the next
  // case so that each refusal has a single cause.
  EXPECT_EQ(jpeg_decompress_image(&d), JPEG_DECOMP_BAD_DESC);
  d.out_line_length = 128;
  d.length = 3;
  EXPECT_EQ(jpeg_decompress_image(&d), JPEG_DECOMP_BAD_DESC);
}

TEST_F(JpegDecomp, DecodesScalesDownAndReportsCorruptPictures) {
  // The want fields are the size reported back in the descriptor, which can be smaller than the
  // output area: 100x60 into 64x64 is halved to 50x30 and not enlarged again to fill it.
  struct row {
    int w, h, out_w, out_h, format;
    int want_w, want_h;
  } rows[] = {
      {64, 32, 64, 32, JPEG_OUT_UYVY, 64, 32},
      {1440, 1152, 720, 576, JPEG_OUT_RGBX, 720, 576},  // decoded at 1/2
      {100, 60, 64, 64, JPEG_OUT_RGBX, 50, 30},         // 1/2, then it fits
  };
  for (const row &r : rows) {
    std::vector<uint8_t> jpeg = gradient_jpeg(r.w, r.h);
    int bpp = r.format == JPEG_OUT_RGBX ? 4 : 2;
    std::vector<uint8_t> out(size_t(r.out_w) * size_t(r.out_h) * size_t(bpp), 0);
    jpeg_decomp_desc d{};
    d.data = jpeg.data();
    d.length = int32_t(jpeg.size());
    d.out = out.data();
    d.out_width = r.out_w;
    d.out_height = r.out_h;
    d.out_line_length = r.out_w * bpp;
    d.format = r.format;
    // Called directly without starting the task, so the result and the reported size can be
    // checked as soon as it returns.
    ASSERT_EQ(jpeg_decomp_run(&d), 0);
    EXPECT_EQ(d.width, r.want_w);
    EXPECT_EQ(d.height, r.want_h);
    // Dark on the left, bright on the right.
    int lum_left = r.format == JPEG_OUT_RGBX ? out[0] : out[1];
    // Offset of the last picture pixel in the first line, taken from the reported width because
    // the picture may be narrower than the output (50 of 64). Luma is the second byte of a UYVY
    // pair; in RGBX any colour byte serves, as the picture is grey.
    size_t right = size_t(d.width - 1) * size_t(bpp);
    int lum_right = r.format == JPEG_OUT_RGBX ? out[right] : out[right + 1];
    // The source runs from 0 to 255; the loose limits leave room for JPEG loss and colour
    // conversion.
    EXPECT_LT(lum_left, 40);
    EXPECT_GT(lum_right, 200);
  }
  // The descriptor itself is valid, so the failure comes from the data, which has no JPEG start
  // marker.
  std::vector<uint8_t> junk(500, 0x5A);
  std::vector<uint8_t> out(64 * 64 * 2);
  jpeg_decomp_desc d{};
  d.data = junk.data();
  d.length = 500;
  d.out = out.data();
  d.out_width = d.out_height = 64;
  d.out_line_length = 128;
  EXPECT_EQ(jpeg_decomp_run(&d), -1);
}

std::atomic<int> g_entered, g_release, g_completed;
// Holds the caller inside the completion until the test sets g_release. The wait is limited to
// 2000 sleeps of 1 ms, so a failed test cannot hang for good.
void blocking_done(jpeg_decomp_desc *) {
  g_entered = 1;
  for (int i = 0; i < 2000 && !g_release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_completed++;
}
void count_done(jpeg_decomp_desc *) { g_completed++; }

TEST_F(JpegDecomp, FullQueueIsRefused) {
  ASSERT_EQ(jpeg_decomp_start(), 0);
  std::vector<uint8_t> jpeg = gradient_jpeg(32, 16);
  std::vector<uint8_t> out(32 * 16 * 2);
  // One descriptor is held in the callback, JPEG_DECOMP_QUEUE fill the queue and one is refused,
  // hence the + 2. They share one output buffer because the pixels are not checked.
  std::vector<jpeg_decomp_desc> d(JPEG_DECOMP_QUEUE + 2);
  for (auto &x : d) {
    x = jpeg_decomp_desc{};
    x.data = jpeg.data();
    x.length = int32_t(jpeg.size());
    x.out = out.data();
    x.out_width = 32;
    x.out_height = 16;
    x.out_line_length = 64;
    x.completion = count_done;
  }
  g_entered = g_release = g_completed = 0;
  d[0].completion = blocking_done;
  ASSERT_EQ(jpeg_decompress_image(&d[0]), 0);
  // Waits until the first job has left the queue and sits in its callback. Without this it might
  // still occupy a slot, and the number of jobs accepted below would depend on timing.
  for (int i = 0; i < 2000 && !g_entered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(g_entered, 1);
  for (int i = 1; i <= JPEG_DECOMP_QUEUE; i++) ASSERT_EQ(jpeg_decompress_image(&d[size_t(i)]), 0) << i;
  EXPECT_EQ(jpeg_decompress_image(&d[JPEG_DECOMP_QUEUE + 1]), JPEG_DECOMP_QUEUE_FULL);
  // Released before the stop so that the held callback need not run to its time limit. The final
  // count covers the held job and the queued ones, but not the refused one.
  g_release = 1;
  jpeg_decomp_stop();
  EXPECT_EQ(g_completed, JPEG_DECOMP_QUEUE + 1);
}

TEST(DisplayPort, EnqueueTakesOverAndReplacesTheShownBuffer) {
  if (!logger_started()) logger_init("/tool/nil");
  ASSERT_EQ(dispbuff_initialise(160), 0);
  display_port_reset();
  // Counts are compared with this starting value, so buffers already allocated elsewhere do not
  // matter.
  int before = dispbuff_get_counters().buffs_allocated;
  DISP_BUFF *a = dispbuff_allocate_size(1000, "test", __LINE__);
  DISP_BUFF *b = dispbuff_allocate_size(1000, "test", __LINE__);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(display_enqueue(0, a, 3, 0x10), 0);
  EXPECT_EQ(display_enqueue(0, b, 3, 0x10), 0);  // a goes back to the pool
  EXPECT_EQ(dispbuff_get_counters().buffs_allocated, before + 1);
  // These refused calls must leave the shown buffer alone: b is still on port 0, segment 3 when it
  // is taken below. DISPLAY_SEGMENTS itself is one past the last valid segment.
  EXPECT_EQ(display_enqueue(2, b, 0, 0), -1);
  EXPECT_EQ(display_enqueue(0, b, DISPLAY_SEGMENTS, 0), -1);
  EXPECT_EQ(display_enqueue(0, nullptr, 0, 0), -1);
  // Taking the shown buffer passes it back to the test, which must free it; the later reset then
  // has nothing of it left to release.
  DISP_BUFF *shown = display_port_take_shown(0, 3);
  EXPECT_EQ(shown, b);
  dispbuff_free(shown, 1, "test", __LINE__);
  // Only the two accepted buffers count; the refused calls on port 0 do not.
  EXPECT_EQ(display_port_enqueued(0), 2);
  display_port_reset();
  EXPECT_EQ(dispbuff_get_counters().buffs_allocated, before);
}

}  // namespace
