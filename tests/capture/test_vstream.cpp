// Tests of the video stream receiver on the generated four-channel stream:
// block synchronisation from any offset, sorting of the lines into the
// grab requests' frames, giving up without SAV, cancellation and the
// wait before synchronisation.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/decoder.h"
#include "core/board_detect.h"
#include "core/board_io.h"
#include "capture/tvp5158.h"
#include "capture/vstream_rx.h"
#include "core/log/logger.h"
#include "platform/camera_source.h"
#include "platform/i2c_bus.h"
#include "platform/tvp5158_model.h"
#include "platform/vstream_gen.h"
#include "tests/capture/capture_test_support.h"

namespace {

using capture_test::log_capture;
using capture_test::collection_reports;
using completion = capture_test::grab_completion;
constexpr auto on_done = capture_test::on_grab_done;

constexpr int FIELD_LINES = 288;
constexpr int WIDTH = 720;

// A frame grab of a whole 720 x 576 frame, fields interleaved.
struct frame_grab {
  std::vector<uint8_t> frame;
  GRAB_REQ req{};
  completion done;
  // Points both planes into one buffer: buff1 starts one line of 1440 bytes after buff0, and the
  // stride of 2880 skips the other field's line. The request keeps pointers to this object's frame
  // and result, so do not move or destroy it while a grab is pending.
  void make(int camera, int lines = FIELD_LINES, int ilace = 2) {
    frame.assign(size_t(WIDTH) * 2 * 2 * size_t(lines), 0);
    // Clears what an earlier use left in the request, since SubmitChecksTheWindowAndOperation
    // spoils one request and makes it anew for each row.
    req = GRAB_REQ{};
    req.operation = GRAB_OP_GRAB;
    req.camera = camera;
    req.channel_wanted = -1;
    req.start_line = 0;
    req.line_count = lines;
    req.start_pixel = 0;
    req.pixel_count = WIDTH;
    req.field_pair = ilace >= 2 ? 1 : 0;
    req.ilace = ilace;
    req.buff0 = frame.data();
    req.buff1 = frame.data() + WIDTH * 2;
    req.line_len = WIDTH * 2 * 2;
    req.callback = on_done;
    req.callback_context = &done;
  }
};

class Vstream : public testing::Test {
 protected:
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
    dmsd_reset_for_test();
    tvp5158_reset_for_test();
    vstream_rx_reset_for_test();
  }
  void TearDown() override {
    vstream_rx_reset_for_test();
    vstream_gen_configure(nullptr);
    dmsd_reset_for_test();
  }
  // Sets up the stream before the receiver starts on it. An offset of -1 lets the seed choose
  // where the first SAV lies, and no_sav gives a stream without one. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void start(int first_offset, uint32_t seed = 1, int no_sav = 0) {
    vstream_gen_config c;
    vstream_gen_defaults(&c);
    c.first_offset = first_offset;
    c.seed = seed;
    c.no_sav = no_sav;
    vstream_gen_configure(&c);
    ASSERT_EQ(vstream_rx_initialise(0), 0);
  }
  static vstream_rx_status status() {
    vstream_rx_status s;
    vstream_rx_get_status(&s);
    return s;
  }
  // Runs blocks until pred holds; at most limit blocks.
  template <typename P>
  static bool run_until(P pred, int limit) {
    return capture_test::run_blocks_until(pred, limit);
  }
};

// Compares each line of a collected frame with the camera's source lines.
void expect_frame_is_source(const frame_grab &g, int channel) {
  std::vector<uint8_t> want(WIDTH * 2);
  // Differing lines are counted and reported once per frame, rather than in up to 576 separate
  // failures.
  int bad = 0;
  for (int field = 0; field < 2; field++)
    for (int line = 0; line < FIELD_LINES; line++) {
      vstream_gen_source_line(channel, field, line, want.data());
      const uint8_t *got = g.frame.data() + size_t(line * 2 + field) * WIDTH * 2;
      if (memcmp(got, want.data(), want.size()) != 0) bad++;
    }
  EXPECT_EQ(bad, 0) << "channel " << channel;
}

TEST_F(Vstream, RandomOffsetsSynchroniseAndFramesAreTheSourcePictures) {
  // Fixed seeds make the random offsets the same in every run, and the trace names the seed that
  // failed.
  for (uint32_t seed : {7u, 1234u, 99991u, 424242u}) {
    SCOPED_TRACE(seed);
    // SetUp runs once per test and not once per seed, so the receiver has to be reset here to look
    // for synchronisation again.
    vstream_rx_reset_for_test();
    start(-1, seed);
    frame_grab grabs[4];
    for (int cam = 1; cam <= 4; cam++) {
      // Cameras count from 1 and channels from 0, so camera 1 is checked against channel 0 below.
      grabs[cam - 1].make(cam);
      ASSERT_EQ(vstream_grab_request_submit(&grabs[cam - 1].req, 1), 0);
    }
    auto all_done = [&] {
      for (auto &g : grabs)
        if (g.done.calls == 0) return false;
      return true;
    };
    // Restarts, one ring round to lengthen a block, then at most two frames.
    ASSERT_TRUE(run_until(all_done, 40 * 64));
    EXPECT_EQ(status().synchronised, 1);
    for (int ch = 0; ch < 4; ch++) {
      EXPECT_EQ(grabs[ch].done.calls, 1);
      EXPECT_EQ(grabs[ch].done.status, 0);
      EXPECT_EQ(grabs[ch].done.last, 1);
      expect_frame_is_source(grabs[ch], ch);
    }
    // Different cameras give different pictures (the sort is by channel).
    EXPECT_NE(memcmp(grabs[0].frame.data(), grabs[1].frame.data(), grabs[0].frame.size()), 0);
  }
}

TEST_F(Vstream, FirstSavOffsetDecidesTheSynchronisationPath) {
  // The three ways to synchronise. A line start at offset 0 is accepted at once, offset 2 makes
  // the port restart, and offset 1000 is kept without a restart and corrected later by lengthening
  // a block.
  struct row {
    int offset;
    int restarts;         // align restarts after the first block
    int synced_at_once;   // synchronised by the first block
    const char *line;
  } rows[] = {
      {0, 0, 1, "VSTREAM_RECEIVER_DRV: found SAV at offset 0\n"},
      {2, 1, 0, "VSTREAM_RECEIVER_DRV: found SAV at offset 2\n"},
      {1000, 0, 0, "VSTREAM_RECEIVER_DRV: good alignment, initial offset = 1000"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.offset);
    vstream_rx_reset_for_test();
    log_capture log;
    start(r.offset);
    ASSERT_EQ(vstream_gen_run_blocks(1), 1);
    vstream_rx_status s = status();
    EXPECT_EQ(s.align_restarts, r.restarts);
    EXPECT_EQ(vstream_port_restarts(0), r.restarts);
    EXPECT_EQ(s.synchronised, r.synced_at_once);
    std::string text = log.take();
    EXPECT_NE(text.find(r.line), std::string::npos) << text;
    if (r.offset == 1000) {
      EXPECT_EQ(s.sav_offset, 1000);
      // The distance between the two SAVs is 2664 - 1000 = 1664 bytes, which is 832 pixels of two
      // bytes, blanking included.
      EXPECT_NE(text.find("VSTREAM_DRV: next SAV at 2664 => line length 832 pixels\n"), std::string::npos);
      // Block 63 is lengthened; block 0, tested after it, begins at a line start.
      ASSERT_EQ(vstream_gen_run_blocks(64), 64);
      // One block ran before these 64, so they cover blocks 1 to 63 and then block 0 again. Fewer
      // would end before the test on block 0 that completes the synchronisation.
      text = log.take();
      EXPECT_NE(text.find("VSTREAM_RECEIVER_DRV: resetting last stripe size for stripe 63\n"), std::string::npos);
      EXPECT_NE(text.find("VSTREAM_RECEIVER_DRV: testing for block synchronisation on block 0\n"), std::string::npos);
      EXPECT_NE(text.find("VSTREAM_RECEIVER_DRV: synchronisation successful\n"), std::string::npos);
      EXPECT_EQ(status().synchronised, 1);
    }
  }
}

TEST_F(Vstream, NoSavGivesUpAfterMoreThan31RestartsAndIsRecovered) {
  log_capture log;
  start(-1, 5, 1);
  // Three misses make one SAV restart; the 33rd round of misses gives up.
  int blocks = 0;
  while (status().give_ups == 0 && blocks < 3 * 40) blocks += vstream_gen_run_blocks(1);
  // give_ups is a running count, while given_up is the present state that the recovery clears; the
  // wait further down therefore uses given_up.
  EXPECT_EQ(status().give_ups, 1);
  // Each of the 32 restarts takes three blocks, which makes 96, and the three misses after the
  // last one end in giving up instead of a 33rd restart: 99 blocks in all.
  EXPECT_EQ(blocks, 3 * 33);
  EXPECT_EQ(vstream_port_restarts(0), 32);
  std::string text = log.take();
  EXPECT_NE(text.find("VSTREAM_RECEIVER_DRV: No SAV, too many vsync_retries giving up! (align 0, SAV 32)\n"),
            std::string::npos);
  // The Servant's job resets the decoder and enables the port again.
  for (int i = 0; i < 200 && status().given_up; i++) usleep(5000);
  EXPECT_EQ(status().given_up, 0);
  EXPECT_EQ(vstream_port_enabled(0), 1);
  text += log.take();  // the job may have run before the first look at the log
  EXPECT_NE(text.find("VSTREAM: vsync_retries: Reset again\n"), std::string::npos);
  EXPECT_EQ(status().sav_restarts, 0) << "the counters start again";
}

TEST_F(Vstream, CancelEndsOnlyAContinuousGrab) {
  start(0);
  frame_grab one;
  one.make(2);
  ASSERT_EQ(vstream_grab_request_submit(&one.req, 1), 0);
  log_capture log;
  // A grab submitted with count 1 cannot be cancelled. The refusal must also leave it untouched,
  // so it still completes with status 0 below.
  EXPECT_EQ(vstream_grab_request_cancel(&one.req), -5);
  EXPECT_NE(log.take().find("VSTREAM_RECEIVER_DRV: vstream_grab_request_cancel, nothing to cancel on channel 1 (camera 2)\n"),
            std::string::npos);
  ASSERT_TRUE(run_until([&] { return one.done.calls > 0; }, 3 * 64));
  EXPECT_EQ(one.done.status, 0);

  frame_grab live;
  live.make(3);
  // A count of -1 asks for a grab that repeats until it is cancelled, with a callback for each
  // frame.
  ASSERT_EQ(vstream_grab_request_submit(&live.req, -1), 0);
  ASSERT_TRUE(run_until([&] { return live.done.calls >= 2; }, 6 * 64));
  EXPECT_EQ(live.done.last, 0) << "a continuous grab goes on";
  EXPECT_EQ(vstream_grab_request_cancel(&live.req), 0);
  // Cancelling only asks for the end. It arrives in a later callback with last set and status -2,
  // so blocks must go on running and the buffer must stay valid until then.
  ASSERT_TRUE(run_until([&] { return live.done.last == 1; }, 3 * 64));
  EXPECT_EQ(live.done.status, -2);
  EXPECT_EQ(vstream_grab_request_cancel(&live.req), -5);
}

TEST_F(Vstream, FieldGrabTakesOneFieldIntoItsPlane) {
  start(0);
  // Field 1 only, 100 lines from line 50, 360 pixels from pixel 101 (made even).
  std::vector<uint8_t> plane(size_t(360) * 2 * 100, 0);
  GRAB_REQ r{};
  completion done;
  r.operation = GRAB_OP_GRAB;
  r.camera = 4;
  r.start_line = 50;
  r.line_count = 100;
  r.start_pixel = 101;
  r.pixel_count = 360;
  r.ilace = 1;
  r.buff1 = plane.data();
  r.buff0 = plane.data();
  r.callback = on_done;
  r.callback_context = &done;
  ASSERT_EQ(vstream_grab_request_submit(&r, 1), 0);
  // The request left line_len at 0, and the submit replaces it with the packed length, 360 pixels
  // x 2 bytes.
  EXPECT_EQ(r.line_len, 720) << "stride filled in";
  ASSERT_TRUE(run_until([&] { return done.calls > 0; }, 3 * 64));
  std::vector<uint8_t> want(WIDTH * 2);
  for (int l = 0; l < 100; l++) {
    vstream_gen_source_line(3, 1, 50 + l, want.data());
    // Start pixel 101 becomes 100, so the wanted data begins 100 x 2 = 200 bytes into the source
    // line. An odd pixel would begin in the middle of a colour pair.
    ASSERT_EQ(memcmp(plane.data() + size_t(l) * 720, want.data() + 100 * 2, 720), 0) << l;
  }
}

TEST_F(Vstream, UnpluggedCameraIsReportedWithoutVideo) {
  // The list is shared by the tests in this program, so it is emptied before the receiver begins
  // to report into it.
  collection_reports.clear();
  vstream_rx_set_video_report(capture_test::on_collection_report);
  camera_source_set_plugged(3, 0);  // channel 2
  start(0);
  ASSERT_TRUE(run_until([] { return collection_reports.size() >= 4; }, 6 * 64));
  // Each pair is a channel and whether it has video. Sorting lets the channels finish their first
  // collection in any order.
  std::vector<std::pair<int, int>> sorted = collection_reports;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 0}, {3, 1}}));
  camera_source_set_plugged(3, 1);
  // Waits for just one more report: the other three channels have not changed, and the fifth entry
  // must be channel 2 with its video back.
  ASSERT_TRUE(run_until([] { return collection_reports.size() >= 5; }, 3 * 64));
  EXPECT_EQ(collection_reports.back(), (std::pair<int, int>{2, 1}));
  vstream_rx_set_video_report(nullptr);
  camera_source_plug_all();
}

TEST_F(Vstream, FieldSwapMakesTheSecondFieldTheFirst) {
  start(0);
  vstream_field_swap = 1;
  frame_grab g;
  g.make(1);
  ASSERT_EQ(vstream_grab_request_submit(&g.req, 1), 0);
  ASSERT_TRUE(run_until([&] { return g.done.calls > 0; }, 6 * 64));
  std::vector<uint8_t> want(WIDTH * 2);
  int bad = 0;
  for (int line = 0; line < FIELD_LINES; line++) {
    vstream_gen_source_line(0, 1, line, want.data());  // the generator's second field
    // The first plane is the even rows, hence line x 2. With the swap on, they must hold field 1
    // of the generator.
    if (memcmp(g.frame.data() + size_t(line * 2) * WIDTH * 2, want.data(), want.size())) bad++;
  }
  EXPECT_EQ(bad, 0) << "the second field fills the first plane";
  vstream_field_swap = 0;
}

TEST_F(Vstream, SubmitChecksTheWindowAndOperation) {
  start(0);
  frame_grab g;
  // Each row breaks one thing in a request that is otherwise valid, so the answer can be traced to
  // it. The first leaves the request alone because its fault is the count of 0. In the others, 722
  // pixels exceed the 720 of a line, and 10 + 288 lines run past the end of the field.
  struct row {
    void (*spoil)(GRAB_REQ *);
    int count, want;
  } rows[] = {
      {[](GRAB_REQ *) {}, 0, GRAB_ZERO_REPEAT},
      {[](GRAB_REQ *r) { r->pixel_count = 722; }, 1, GRAB_BAD_REQUEST},
      {[](GRAB_REQ *r) { r->start_line = 10; }, 1, GRAB_BAD_REQUEST},  // 10 + 288 lines
      {[](GRAB_REQ *r) { r->buff1 = nullptr; }, 1, GRAB_BAD_REQUEST},
      {[](GRAB_REQ *r) { r->operation = GRAB_OP_HALT; }, 1, -3},
  };
  for (const row &r : rows) {
    g.make(1);
    r.spoil(&g.req);
    EXPECT_EQ(vstream_grab_request_submit(&g.req, r.count), r.want);
  }
  EXPECT_EQ(vstream_grab_ops.op2(&g.req, 1), -3);
}

TEST_F(Vstream, RequestWaitingTooLongBeforeSynchronisationFails) {
  start(-1, 3, 1);
  frame_grab g;
  g.make(1);
  ASSERT_EQ(vstream_grab_request_submit(&g.req, 1), 0);
  ASSERT_EQ(vstream_gen_run_blocks(1), 1);
  EXPECT_EQ(g.done.calls, 0);
  // A tick is 10 ms here, and five more are added so that the limit has surely passed. A further
  // block is then run before the failure is looked for.
  usleep((VSTREAM_PRESYNC_TICKS + 5) * 10 * 1000);
  ASSERT_EQ(vstream_gen_run_blocks(1), 1);
  EXPECT_EQ(g.done.calls, 1);
  EXPECT_EQ(g.done.status, -1);
}

}  // namespace

namespace {

TEST(VstreamBoard, BoardStartFitsTheModelAndRunsTheStream) {
  if (!logger_started()) logger_init("/tool/nil");
  vstream_rx_reset_for_test();
  i2c_bus_detach_all();
  EXPECT_EQ(vstream_gen_board_start(), -1) << "no stream chip on the bus";
  // A plain register file that only answers at the chip's address. Its registers start at 0, so
  // reading 0x51 afterwards shows that the board start put the full model in its place. It is a
  // local variable, so it must be off the bus before the test returns.
  i2c_regfile id_only;
  i2c_regfile_init(&id_only, 0);
  ASSERT_EQ(i2c_bus_attach(0xB4, "tvp5158", &i2c_regfile_ops, &id_only, 1), 0);
  ASSERT_EQ(vstream_gen_board_start(), VSG_FOUR_CHANNEL);
  EXPECT_EQ(tvp5158_model_reg(0, 0x08), 0x51) << "the full model answers";
  ASSERT_EQ(vstream_rx_initialise(0), 0);
  vstream_rx_status s{};
  // Blocks now come from the stream's own thread, so this waits for them, at most 400 x 5 ms or
  // about two seconds.
  for (int i = 0; i < 400; i++) {
    vstream_rx_get_status(&s);
    if (s.blocks_handled >= 5) break;
    usleep(5000);
  }
  EXPECT_GE(s.blocks_handled, 5) << "the stream thread delivers blocks";
  // The thread is stopped before the receiver is reset, so that no block is delivered into a
  // receiver being cleared.
  vstream_gen_stop();
  vstream_rx_reset_for_test();
  vstream_gen_configure(nullptr);
  tvp5158_model_detach();
  i2c_bus_detach_all();
}

}  // namespace

namespace {

// The board's detection with the real drivers handed over: a TVP5158
// board installs the driver and the stream receiver, and the receiver's
// start runs the chip's set-up (patch and formatter) on the model.
TEST(VstreamBoard, DetectionInstallsTheTvp5158AndTheReceiverSetsItUp) {
  if (!logger_started()) logger_init("/tool/nil");
  i2c_bus_detach_all();
  board_io_reset();
  board_detect_reset();
  // Decoder operations, detection result and drivers are global, and this test has no fixture to
  // clear them. They are reset here and again at the end, so that neither an earlier nor a later
  // test meets them.
  board_set_decoder_ops(nullptr);
  dmsd_reset_for_test();
  tvp5158_reset_for_test();
  vstream_rx_reset_for_test();
  ASSERT_EQ(tvp5158_model_attach(), 0);
  // The chip's set-up pauses for its reset and patch start; an empty sleep lets the test run
  // through them without waiting.
  tvp5158_set_sleep_for_test([](int) {});
  tvp5158_board_attach();
  EXPECT_EQ(platform_dmsd_type(), DMSD_TYPE_TVP5158);
  EXPECT_EQ(dmsd_detected_type(), TVP5158_DECODER_TYPE);
  EXPECT_EQ(grab_engine_installed(), &vstream_grab_ops);
  vstream_gen_configure(nullptr);
  // Started through the installed engine and not by calling the receiver directly, so the patch
  // and formatter checks below also prove that detection connected the two.
  ASSERT_EQ(grab_engine_initialise(0), 0);
  EXPECT_EQ(tvp5158_model_patch_running(), 1);
  EXPECT_EQ(tvp5158_model_reg(2, 0xB0), 0xA8);
  vstream_rx_reset_for_test();
  vstream_gen_configure(nullptr);
  tvp5158_model_detach();
  tvp5158_reset_for_test();
  dmsd_reset_for_test();
  board_set_decoder_ops(nullptr);
  board_detect_reset();
}

}  // namespace
