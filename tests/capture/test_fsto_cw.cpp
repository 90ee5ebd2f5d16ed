// Tests of the CW5631 framestore driver on the TVP5158 board's stream
// receiver: live collections shown full size and scaled, decompressed
// pictures, halts with requests waiting behind them, and the refusals.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/dispbuff.h"
#include "capture/fsto_drv_cw.h"
#include "capture/tvp5158.h"
#include "capture/vstream_rx.h"
#include "display/display_port.h"
#include "display/jpeg_decomp.h"
#include "platform/vstream_gen.h"
#include "tests/capture/capture_test_support.h"
#include "tests/test_jpeg.h"
#include "tests/test_shell.h"

namespace {

using capture_test::log_capture;

struct call {
  fsto_request *req;
  int status;
};
// Completions of all requests in one list, in the order they arrive; the halt test depends on that
// order.
std::vector<call> g_calls;
// True just while submit is inside the driver. on_complete uses it to tell a callback made during
// the submission from a later one.
bool g_in_submit;
bool g_called_in_submit;

void on_complete(int, fsto_request *r, int status) {
  g_calls.push_back({r, status});
  if (g_in_submit) g_called_in_submit = true;
}

// Wraps the driver's entry to keep g_in_submit right. halt_all calls the driver directly, so its
// completions do not set g_called_in_submit.
int submit(int fs, fsto_request *r, int repeat) {
  g_in_submit = true;
  int rc = fsto_cw_submit(fs, r, repeat);
  g_in_submit = false;
  return rc;
}

// Leaves x and y at 0, so a test that places segments side by side sets them itself. The driver
// keeps the address of a live request until it is halted or taken over, so the returned copy must
// stay in place once submitted.
fsto_request live_request(int camera, int segment, int scale, int w, int h, int ilace = 2) {
  fsto_request r{};
  r.operation = FSTO_OP_LIVE;
  r.camera_num = camera;
  r.segment = segment;
  r.fs_scale = scale;
  r.width = w;
  r.height = h;
  r.ilace_req = ilace;
  r.callback_ptr = on_complete;
  return r;
}

class FstoCw : public testing::Test {
 protected:
  // Works from the source upwards: decoder and receiver are reset, the generator is configured,
  // the receiver's grab engine is installed and started, and the framestore is attached last, when
  // everything beneath it has a known state.
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
    g_calls.clear();
    g_called_in_submit = false;
    tvp5158_reset_for_test();
    vstream_rx_reset_for_test();
    vstream_gen_config c;
    vstream_gen_defaults(&c);
    c.first_offset = 0;
    vstream_gen_configure(&c);
    vstream_rx_install_grab_engine();
    ASSERT_EQ(vstream_rx_initialise(0), 0);
    fsto_cw_reset_for_test();
    display_port_reset();
    ASSERT_EQ(fsto_initialise(0, 0, nullptr), 0);
  }
  // Takes the layers down from the display to the generator, so the driver is reset while the
  // stream source under it still exists.
  void TearDown() override {
    display_port_reset();
    fsto_cw_reset_for_test();
    vstream_rx_reset_for_test();
    vstream_gen_configure(nullptr);
  }
  // Halts every live collection (before the test's requests go away).
  static void halt_all() {
    // This request is a local too, so the loop below has to see the halt through before the
    // function returns.
    fsto_request halt{};
    halt.operation = FSTO_OP_HALT;
    halt.callback_ptr = on_complete;
    ASSERT_EQ(fsto_cw_submit(0, &halt, 1), 0);
    // Stream data moves when the test runs blocks, and a live grab ends at a frame boundary, so
    // the halt cannot finish without this. The bound of 400 turns a stuck halt into a failed check
    // instead of a hang.
    for (int i = 0; i < 400 && fsto_cw_halt_in_progress(0); i++) vstream_gen_run_blocks(1);
    EXPECT_EQ(fsto_cw_halt_in_progress(0), 0);
    EXPECT_EQ(fsto_cw_grabs_in_use(), 0);
  }
  // count is compared with the total enqueued on framestore 0 since the display port was reset,
  // over all segments. A test that waits a second time must therefore pass the old total plus one.
  // The default limit is 384 blocks.
  static bool run_until_shown(int count, int limit = 6 * 64) {
    for (int i = 0; i < limit && display_port_enqueued(0) < count; i++) vstream_gen_run_blocks(1);
    return display_port_enqueued(0) >= count;
  }
};

// The camera frame of channel ch, fields woven, as the generator sends it.
std::vector<uint8_t> source_frame(int ch) {
  std::vector<uint8_t> f(size_t(720) * 2 * 576);
  for (int y = 0; y < 576; y++) vstream_gen_source_line(ch, y & 1, y / 2, f.data() + size_t(y) * 1440);
  return f;
}

TEST_F(FstoCw, LiveFrameIsShownAsTheSourcePicture) {
  fsto_request r = live_request(2, 0, 1, 720, 576, 2);
  ASSERT_EQ(submit(0, &r, -1), 0);
  ASSERT_TRUE(run_until_shown(1));
  // The buffer taken here is the test's to give back with dispbuff_free.
  DISP_BUFF *shown = display_port_take_shown(0, 0);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->width, 720);
  EXPECT_EQ(shown->height, 576);
  EXPECT_EQ(shown->camera, 2);
  std::vector<uint8_t> want = source_frame(1);
  int bad = 0;
  // Compared line by line because the display buffer has its own line length, which need not be
  // 1440.
  for (int y = 0; y < 576; y++)
    if (memcmp(shown->img_buff + size_t(y) * size_t(shown->line_length), want.data() + size_t(y) * 1440, 1440)) bad++;
  EXPECT_EQ(bad, 0);
  char dir[] = "/tmp/fsto_cw_XXXXXX";
  // A fresh directory for each run keeps parallel runs from writing the same PNG.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string png = std::string(dir) + "/live.png";
  EXPECT_TRUE(capture_test::write_png(png, shown->img_buff, 720, 576, shown->line_length));
  // An independent reader checks the PNG when the tool is installed; the pixel comparison above
  // does not depend on it.
  if (tool_installed("pngtopnm")) {
    EXPECT_NE(shell_output("pngtopnm " + png + " | head -c 20").find("720 576"), std::string::npos);
  }
  dispbuff_free(shown, 1, "test", __LINE__);
  unlink(png.c_str());
  // rmdir removes an empty directory only, so the PNG has to be unlinked first.
  rmdir(dir);
  halt_all();
}

TEST_F(FstoCw, ScaledQuadSegmentsShowEachCameraHalfSize) {
  // All four requests stay live together, so the array must last until halt_all at the end.
  fsto_request reqs[4];
  for (int seg = 0; seg < 4; seg++) {
    reqs[seg] = live_request(seg + 1, seg, 1, 360, 288, 2);
    // Bit 0 of the segment picks the column and bit 1 the row: segment 3 lands at x 360, y 288.
    reqs[seg].x = (seg & 1) * 360;
    reqs[seg].y = (seg >> 1) * 288;
    ASSERT_EQ(submit(0, &reqs[seg], -1), 0);
  }
  ASSERT_TRUE(run_until_shown(4));
  for (int seg = 0; seg < 4; seg++) {
    DISP_BUFF *shown = display_port_take_shown(0, seg);
    ASSERT_NE(shown, nullptr) << seg;
    EXPECT_EQ(shown->width, 360);
    std::vector<uint8_t> src = source_frame(seg);
    int bad = 0;
    for (int y = 0; y < 288; y++)
      for (int p = 0; p < 180; p++)
        if (memcmp(shown->img_buff + size_t(y) * size_t(shown->line_length) + p * 4,
                   src.data() + size_t(2 * y) * 1440 + size_t(2 * p) * 4, 4))
          bad++;
    EXPECT_EQ(bad, 0) << seg;
    dispbuff_free(shown, 1, "test", __LINE__);
  }
  halt_all();
}

TEST_F(FstoCw, MirrorAndRescaleOfTheSavedBuffer) {
  // The mask holds camera n in bit n - 1.
  fsto_cw_mirror_h_mask = 1u << 2;  // camera 3
  fsto_request r = live_request(3, 0, 1, 720, 576, 2);
  ASSERT_EQ(submit(0, &r, -1), 0);
  ASSERT_TRUE(run_until_shown(1));
  DISP_BUFF *shown = display_port_take_shown(0, 0);
  ASSERT_NE(shown, nullptr);
  std::vector<uint8_t> src = source_frame(2);
  // Pixel pair 0 shows the source's last pair, its two lumas swapped.
  const uint8_t *s = src.data() + 359 * 4;
  // A pair is stored as chroma, luma, chroma, luma. Mirroring swaps the lumas at bytes 1 and 3 but
  // must leave the chroma bytes where they are, or the colours would change. The source pair
  // starts at byte 359 * 4 = 1436 of the line.
  EXPECT_EQ(shown->img_buff[0], s[0]);
  EXPECT_EQ(shown->img_buff[1], s[3]);
  EXPECT_EQ(shown->img_buff[3], s[1]);
  dispbuff_free(shown, 1, "test", __LINE__);
  int before = display_port_enqueued(0);
  // Works although the test has given back the buffer it took, so the driver does not rely on that
  // one being kept by the display side.
  EXPECT_EQ(fsto_scale_reenqueue(0, 0), 0);
  EXPECT_EQ(display_port_enqueued(0), before + 1);
  log_capture log;
  // Nothing was shown on segment 1, so there is no saved buffer to send again.
  EXPECT_EQ(fsto_scale_reenqueue(0, 1), -1);
  EXPECT_NE(log.take().find("FSTO_DRV_CW: fsto_scale_reenqueue, saved_curr_disp_buff is NULL\n"), std::string::npos);
  halt_all();
}

TEST_F(FstoCw, RequestDuringHaltCompletesAfterItInOrder) {
  fsto_request live = live_request(1, 0, 1, 720, 576, 2);
  ASSERT_EQ(submit(0, &live, -1), 0);
  ASSERT_TRUE(run_until_shown(1));
  fsto_request halt{};
  halt.operation = FSTO_OP_HALT;
  halt.callback_ptr = on_complete;
  log_capture log;
  ASSERT_EQ(submit(0, &halt, 1), 0);
  EXPECT_EQ(fsto_cw_halt_in_progress(0), 1) << "the live grab ends at its next frame";
  // Both clears are accepted with 0 while the halt runs and then wait behind it. They use segment
  // 1, so their picture can be told from the live one on segment 0.
  fsto_request clear1{}, clear2{};
  for (fsto_request *c : {&clear1, &clear2}) {
    c->operation = FSTO_OP_CLEAR;
    c->segment = 1;
    c->width = 64;
    c->height = 32;
    c->callback_ptr = on_complete;
    ASSERT_EQ(submit(0, c, 1), 0);
  }
  // Not even the live request has completed: cancelling it is marked at once, but its callback
  // waits for the grab to end.
  EXPECT_TRUE(g_calls.empty());
  for (int i = 0; i < 400 && fsto_cw_halt_in_progress(0); i++) vstream_gen_run_blocks(1);
  ASSERT_EQ(fsto_cw_halt_in_progress(0), 0);
  std::string text = log.take();
  EXPECT_NE(text.find("FSTO_DRV_CW: start_framestore_halt 0\n"), std::string::npos);
  EXPECT_NE(text.find("FSTO_DRV_CW: start_live_halt, fsto 0, cam 1: cancelled=1, delay=1\n"), std::string::npos);
  // One call for each request: the cancelled live collection with -2, then the halt, then the
  // clears in the order they were submitted.
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[0].req, &live);
  EXPECT_EQ(g_calls[0].status, -2);
  EXPECT_EQ(g_calls[1].req, &halt);
  EXPECT_EQ(g_calls[2].req, &clear1);
  EXPECT_EQ(g_calls[3].req, &clear2);
  EXPECT_EQ(fsto_cw_grabs_in_use(), 0);
  DISP_BUFF *cleared = display_port_take_shown(0, 1);
  ASSERT_NE(cleared, nullptr);
  // Byte 1 is the first luma, and 0x10 is the black level of studio-range video.
  EXPECT_EQ(cleared->img_buff[1], 0x10);  // black
  dispbuff_free(cleared, 1, "test", __LINE__);
  // The kept records say the cameras are halted.
  fsto_request kept{};
  // Camera 5 was never collected here, which shows that a halt of the framestore is recorded for
  // cameras without a live request too.
  fsto_drv_get_fs_record(5, 0, &kept);
  EXPECT_EQ(kept.operation, FSTO_OP_HALT);
}

// Each row spoils one thing in a request that is otherwise valid, so the code and log line can be
// put down to that one field. The return value says what was wrong, while the callback gets status
// 1 in every row.
TEST_F(FstoCw, RefusalsCallTheCallbackWithStatusOneFirst) {
  struct row {
    const char *what;
    int fs;
    void (*spoil)(fsto_request *);
    int want;
    const char *line;
  } rows[] = {
      {"fs_scale 5", 0, [](fsto_request *r) { r->fs_scale = 5; }, -4, "FSTO_DRV_CW: fs_scale 5 \n"},
      {"framestore 2", 2, [](fsto_request *) {}, -1, "FSTO_DRV_CW: fs_num >= framestore_count 2, 2"},
      {"camera 0", 0, [](fsto_request *r) { r->camera_num = 0; }, -4, "FSTO_DRV_CW: camera_num 0 \n"},
      {"ilace 5", 0, [](fsto_request *r) { r->ilace_req = 5; }, -4, "FSTO_DRV_CW: ilace_req 5 \n"},
      {"decompression len 3", 0,
       [](fsto_request *r) {
         // Static, because the pointers stored in the request are used after this function has
         // returned.
         static uint32_t data[16], header[16];
         r->operation = FSTO_OP_DECOMPRESS;
         r->image_ptr = data;
         r->len = 3;
         r->data_ptr2 = header;
         r->len2 = 32;
       },
       -4, "FSTO_DRV_CW: Bad decompression params (len=3)"},
  };
  for (const row &rw : rows) {
    SCOPED_TRACE(rw.what);
    g_calls.clear();
    g_called_in_submit = false;
    fsto_request r = live_request(1, 0, 1, 360, 288);
    rw.spoil(&r);
    log_capture log;
    EXPECT_EQ(submit(rw.fs, &r, 1), rw.want);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, 1);
    EXPECT_TRUE(g_called_in_submit) << "called before the error is returned";
    EXPECT_EQ(r.completed, 1);
    EXPECT_NE(log.take().find(rw.line), std::string::npos);
  }
  // A camera without video is not collected: recorded and completed with 1.
  fsto_cw_video_state[2] = 3;
  g_calls.clear();
  // Camera 2 uses entry 2 of the state table, so that table is indexed by camera number directly.
  // The submission itself succeeds; the status of 1 arrives through the callback, and no grab is
  // taken.
  fsto_request r = live_request(2, 0, 1, 360, 288);
  EXPECT_EQ(submit(0, &r, -1), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].status, 1);
  EXPECT_EQ(fsto_cw_grabs_in_use(), 0);
}

TEST_F(FstoCw, CompressedImageReplyLimits) {
  static uint32_t data[4];
  log_capture log;
  // The limit of 524288 bytes is inclusive. The array has just 16 bytes, so the check has to judge
  // pointer and length without reading the data.
  EXPECT_EQ(fsto_cw_check_image(2, data, 524288), 0);
  EXPECT_EQ(fsto_cw_check_image(2, data, 524289), -1);
  EXPECT_NE(log.take().find("image_size 524289\n"), std::string::npos);
  EXPECT_EQ(fsto_cw_check_image(2, data, 3), -1);
  EXPECT_EQ(fsto_cw_check_image(1, data, 100), -1);
  // One byte past a word boundary: the image must be aligned to 4 bytes.
  EXPECT_EQ(fsto_cw_check_image(2, reinterpret_cast<const uint8_t *>(data) + 1, 100), -1);
}

// Encodes the camera frame of channel ch as a JPEG.
std::vector<uint8_t> encode_jpeg(int ch, int width, int height) {
  // The source is converted whole and its stride stays 720 * 3, so a smaller width or height would
  // encode the top left part.
  std::vector<uint8_t> frame = source_frame(ch);
  std::vector<uint8_t> rgb;
  capture_test::uyvy_to_rgb(frame.data(), 720, 576, 1440, &rgb);
  return test_jpeg_encode(rgb.data(), width, height, 720 * 3, 90);
}

TEST_F(FstoCw, DecompressedPictureMatchesDjpeg) {
  if (!tool_installed("djpeg")) GTEST_SKIP() << "djpeg is not installed";
  std::vector<uint8_t> jpeg = encode_jpeg(0, 720, 576);
  // The driver takes the image as 32-bit words, so the size is rounded up: 1001 bytes need 251
  // words. len below still carries the exact byte count.
  std::vector<uint32_t> data((jpeg.size() + 3) / 4);
  memcpy(data.data(), jpeg.data(), jpeg.size());
  static uint32_t header[8];
  fsto_request r{};
  r.operation = FSTO_OP_DECOMPRESS;
  r.camera_num = 1;
  r.segment = 2;
  r.width = 720;
  r.height = 576;
  r.image_ptr = data.data();
  r.len = int32_t(jpeg.size());
  r.data_ptr2 = header;
  r.len2 = 32;
  r.callback_ptr = on_complete;
  ASSERT_EQ(submit(0, &r, 1), 0);
  // Here time passes by itself instead of through generator blocks, so the test polls for up to
  // 400 * 5 ms, two seconds.
  for (int i = 0; i < 400 && g_calls.empty(); i++) usleep(5000);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].status, 0);
  DISP_BUFF *shown = display_port_take_shown(0, 2);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->width, 720);
  EXPECT_EQ(shown->height, 576);
  // djpeg decodes the same file; the pictures agree pixel for pixel.
  char path[] = "/tmp/fsto_cw_jpeg_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, jpeg.data(), jpeg.size()), ssize_t(jpeg.size()));
  close(fd);
  std::string ppm = shell_output(std::string("djpeg -ppm ") + path);
  unlink(path);
  // The PPM header ends with the maximum value 255 and a newline; the pixels start 4 bytes after
  // this match.
  size_t header_end = ppm.find("255\n");
  ASSERT_NE(header_end, std::string::npos);
  const uint8_t *pix = reinterpret_cast<const uint8_t *>(ppm.data()) + header_end + 4;
  ASSERT_GE(ppm.size(), header_end + 4 + size_t(720) * 576 * 3);
  int bad = 0;
  for (int y = 0; y < 576; y++)
    for (int x = 0; x < 720; x++) {
      // A decompressed picture has 4 bytes a pixel, unlike the live ones with 2. The first three
      // are compared with djpeg's red, green and blue, and the fourth is not looked at.
      const uint8_t *a = shown->img_buff + size_t(y) * size_t(shown->line_length) + x * 4;
      const uint8_t *b = pix + (size_t(y) * 720 + x) * 3;
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) bad++;
    }
  EXPECT_EQ(bad, 0);
  dispbuff_free(shown, 1, "test", __LINE__);
}

TEST_F(FstoCw, FixedSlots) {
  int32_t geom[7];
  EXPECT_EQ(fsto_drv_cw_vecs.op6(0, reinterpret_cast<intptr_t>(geom), 0), 0);
  EXPECT_EQ(geom[0], 720);
  EXPECT_EQ(geom[1], 256);
  // The last argument picks the geometry: 0 gives 720 by 256, 1 gives 1280 by 720.
  EXPECT_EQ(fsto_drv_cw_vecs.op6(0, reinterpret_cast<intptr_t>(geom), 1), 0);
  EXPECT_EQ(geom[0], 1280);
  EXPECT_EQ(geom[1], 720);
  EXPECT_EQ(fsto_drv_cw_vecs.op6(0, 0, 0), -1);
  EXPECT_EQ(fsto_drv_cw_vecs.op13(0, 3, 0), -1);
  EXPECT_EQ(fsto_drv_cw_vecs.op13(0, 4, 0), 0);
  EXPECT_EQ(fsto_drv_cw_vecs.op3(0, 2, 0), -1);
  EXPECT_EQ(fsto_drv_cw_vecs.op3(2, 0, 0), -1);
  EXPECT_EQ(fsto_drv_cw_vecs.op11(0, 0, 0, 0), -1);
  EXPECT_EQ(fsto_initialise(2, 0, nullptr), -1);
  EXPECT_EQ(fsto_initialise(0, 2, nullptr), -1);
  EXPECT_EQ(fsto_initialise(0, 0, nullptr), 0) << "re-attached";
  // Six words go in through op7 and come back through the front end, so the final memcmp shows
  // that both sides agree on the layout and on the segment.
  int32_t window[6] = {10, 20, 300, 200, 1, 2}, back[6] = {};
  EXPECT_EQ(fsto_drv_cw_vecs.op7(0, 1, reinterpret_cast<intptr_t>(window)), 0);
  EXPECT_EQ(fsto_drv_cw_vecs.op7(0, 2, reinterpret_cast<intptr_t>(window)), -1);
  EXPECT_EQ(fsto_drv_cw_vecs.op7(0, 0, 0), -1);
  EXPECT_EQ(fsto_drv_get_seg_window(0, 0, 1, back), FSTO_NO_DRIVER) << "not registered with the front end yet";
  // The window was stored before this call, so registering must leave the driver's own state
  // alone.
  fsto_drv_cw_register();
  EXPECT_EQ(fsto_drv_get_seg_window(0, 0, 1, back), 0);
  EXPECT_EQ(memcmp(back, window, sizeof window), 0);
  // The fixture does not reset the front end, so the table registered above is taken out here.
  fsto_drv_reset_for_test();
  log_capture log;
  EXPECT_EQ(fsto_get_seg_info(0, 0, 0), -1);
  auto cb = [](void *) {};
  // The log gives the number of callbacks after each call: 1 once this one is set, 0 after its
  // removal.
  fsto_set_scale_info_callback(0, 0, cb);
  fsto_remove_scale_info_callback(0, 0);
  std::string text = log.take();
  EXPECT_NE(text.find("FSTO_DRV_CW: fsto_get_seg_info() called on unsupported platform\n"), std::string::npos);
  EXPECT_NE(text.find("FSTO_DRV_CW: fsto_set_scale_info_callback fs_num 0, n= 1\n"), std::string::npos);
  EXPECT_NE(text.find("FSTO_DRV_CW: fsto_remove_scale_info_callback fs_num 0, n= 0\n"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(FstoCw, SecondLiveRequestForARunningCameraTakesItsCollectionOver) {
  fsto_request first = live_request(4, 0, 1, 720, 576, 2);
  ASSERT_EQ(submit(0, &first, -1), 0);
  ASSERT_TRUE(run_until_shown(1));
  fsto_request second = live_request(4, 3, 1, 360, 288, 2);
  ASSERT_EQ(submit(0, &second, -1), 0);
  // Being replaced is a normal end, so the first request gets status 0 and not the -2 of a halted
  // one.
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].req, &first);
  EXPECT_EQ(g_calls[0].status, 0);
  EXPECT_EQ(fsto_cw_grabs_in_use(), 1) << "one grab per camera";
  // Frames of the first request are already in the total, so the wait has to count from here.
  int before = display_port_enqueued(0);
  ASSERT_TRUE(run_until_shown(before + 1));
  DISP_BUFF *shown = display_port_take_shown(0, 3);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->width, 360);
  dispbuff_free(shown, 1, "test", __LINE__);
  halt_all();
  // halt_all adds a completion of its own, so the status is looked up by request; 99 would mean
  // that the second one was never called back.
  int second_status = 99;
  for (const call &c : g_calls)
    if (c.req == &second) second_status = c.status;
  EXPECT_EQ(second_status, -2) << "the halt ends the collection it took over";
}

}  // namespace
