// Tests of the grab engine over the simulated TW9910 and video-input port:
// request checks, frames at field rate with the camera's picture, repeat
// counts, an unplugged camera, halts, field parity choice, time-outs, the
// camera test, the video rate and mode grabs; and a frame written as PNG.
#include <gtest/gtest.h>
#include <libgen.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/grab.h"
#include "capture/vi_drv.h"
#include "core/os/ints_arm.h"
#include "core/os/timerfn.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/video_env.h"

namespace {

using capture_test::log_capture;

constexpr int WIDTH = 704;
constexpr int FIELD_LINES = 288;
// Bytes in one line of 704 pixels at two bytes each: 1408.
constexpr int BPL = WIDTH * 2;

// A copy of the request's fields taken at the callback. A repeating request is reused for its next
// grab, so reading the request later could show the values of another completion.
struct completion {
  GRAB_REQ *req;
  int status;
  int last;
  int parity;
  int field_counter;
  uint32_t ms;
};

// Guards g_done, which callbacks fill while the test thread reads it.
std::mutex g_lock;
std::vector<completion> g_done;

void on_done(GRAB_REQ *r, intptr_t, void *) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_done.push_back({r, r->status, r->last, r->parity, r->field_counter, timerfn_get_ms()});
}

// Returns copies, so the caller can look at them without the lock. Requests are told apart by
// address alone: a second request at the same address would inherit the records of the first.
std::vector<completion> done_of(GRAB_REQ *r) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<completion> out;
  for (const completion &c : g_done)
    if (c.req == r) out.push_back(c);
  return out;
}

// A request with its own buffers: a frame of two interleaved fields.
struct grab {
  GRAB_REQ req{};
  std::vector<uint8_t> frame;
  // The two buffers start one line apart and advance by two lines, 2816 bytes, so the fields
  // interleave into a frame of 576 lines. The request points into the vector's storage, so the
  // object has to stay in place, and alive, until the engine is done with it.
  explicit grab(int operation = GRAB_OP_GRAB, int ilace = 2) {
    frame.assign(size_t(BPL) * FIELD_LINES * 2, 0);
    req.operation = operation;
    req.camera = 1;
    req.channel_wanted = -1;
    req.line_count = FIELD_LINES;
    req.pixel_count = WIDTH;
    req.vscale = req.hscale = 0x100;
    req.ilace = ilace;
    req.buff0 = frame.data();
    req.buff1 = frame.data() + BPL;
    req.line_len = 2 * BPL;
    req.callback = on_done;
    req.callback_arg = 1;
  }
};

// Waits (real time) until pred holds; false after limit_ms.
template <typename P>
bool wait_for(P pred, int limit_ms = 3000) {
  // The monotonic clock keeps the limit right if the system time is changed meanwhile. The
  // condition is tested before the limit, so it gets at least one look even with a limit of 0.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class GrabEngine : public testing::Test {
 protected:
  void SetUp() override {
    capture_test::video_env_up();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_done.clear();
    }
    img_grab_reset_for_test();
    ASSERT_EQ(img_grab_initialise(0), 0);
    // A request for a camera that is not enabled waits instead of being grabbed, so the tests need
    // this before they submit.
    img_grab_set_camera_enable(1, 1);
    // Lets deferred work from the start-up finish, so that a test begins with a quiet engine.
    os_interrupt_flush();
  }
  void TearDown() override {
    // Manual time must not carry over: the next test may wait in real time and would see no ticks.
    if (timer_dev_manual()) timer_dev_set_manual(0);
    img_grab_reset_for_test();
    capture_test::video_env_down();
  }
  // Manual time: both the millisecond tick and the fields by hand.
  void go_manual() {
    // After this nothing moves by itself: ticks come from ms() and fields from field(). That lets
    // a test check the exact tick on which something happens.
    tw9910_model_set_manual(1);
    timer_dev_set_manual(1);
  }
  void ms(int n) {
    // One tick at a time, with the deferred work run after each. Adding n ticks at once could
    // merge steps that the engine takes on different ticks.
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(timer_dev_tick(1), 1);
      os_interrupt_flush();
    }
  }
  void field() {
    ASSERT_EQ(tw9910_model_step_field(), 0);
    os_interrupt_flush();
  }
  // Ticks until the port waits for a field (bounded).
  bool tick_until_field_wait(int limit = 200) {
    // The state is tested before each tick, so the port has used none of its field time-out
    // through this helper when it returns true.
    for (int i = 0; i < limit; i++) {
      if (img_grab_port_state(0) == GPORT_FIELD_WAIT) return true;
      ms(1);
    }
    return false;
  }
};

TEST_F(GrabEngine, InitialisationTakesTheDecodersSettling) {
  int32_t s[9];
  img_grab_settling(s);
  // Word 1, the 8, is the settle time that ChannelWithoutVideoAtSettleCompletesItsRequests counts
  // out in ticks, so the two tests change together.
  std::vector<int32_t> got(s, s + 9), want = {21, 8, 40, 10, 0, 35, 35, 80, 0};
  EXPECT_EQ(got, want) << "word 8, which the TW9910 does not give, is 0";
  EXPECT_EQ(img_grab_engine_count(), 1);
  EXPECT_EQ(img_grab_camera_count(), 1);
  EXPECT_EQ(img_grab_initialise(0), 0) << "runs once";
}

// Outside the fixture, since it needs an engine that has not been started. The reset comes first
// because a started engine answers 0 to a further initialise call.
TEST(GrabInit, StandardIsChecked) {
  img_grab_reset_for_test();
  EXPECT_EQ(img_grab_initialise(2), -1);
  img_grab_reset_for_test();
}

// The limit applies to start_line plus line_count: 912 + 288 = 1200 is accepted and 913 + 288 =
// 1201 is not. A single-field request needs just its own buffer, buff0 for ilace 0 and buff1 for
// ilace 1, while ilace 2 needs both. Rows without a message are the accepted ones.
TEST_F(GrabEngine, RequestChecks) {
  log_capture log;
  struct row {
    const char *what;
    int ilace;
    bool buff0, buff1;
    int start_line, line_count, camera, line_len;
    int result;
    const char *message;
  } rows[] = {
      {"ilace 1 without buff0", 1, false, true, 0, 288, 1, 2 * BPL, 0, nullptr},
      {"ilace 0 without buff1", 0, true, false, 0, 288, 1, 2 * BPL, 0, nullptr},
      {"ilace 2 without buff1", 2, true, false, 0, 288, 1, 2 * BPL, -4, "IMG_GRAB: Bad buff1 ptr"},
      {"ilace 2 without buff0", 2, false, true, 0, 288, 1, 2 * BPL, -4, "IMG_GRAB: Bad buff0 ptr"},
      {"1200 lines", 2, true, true, 912, 288, 1, 2 * BPL, 0, nullptr},
      {"1201 lines", 2, true, true, 913, 288, 1, 2 * BPL, -4, "IMG_GRAB: Bad line count 288, 913 / 1200"},
      {"start line", 2, true, true, 1200, 1, 1, 2 * BPL, -4, "IMG_GRAB: Bad start_line 1200/1200"},
      {"camera", 2, true, true, 0, 288, 2, 2 * BPL, -4, "IMG_GRAB: Bad camera num 2 (1)"},
      {"ilace 5", 5, true, true, 0, 288, 1, 2 * BPL, -4, "IMG_GRAB: Bad ilace req (5)"},
      {"line length", 2, true, true, 0, 288, 1, 0, -4, "IMG_GRAB: Zero buff line len"},
  };
  for (const row &r : rows) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_done.clear();  // each row's request lives at the same address
    }
    grab g;
    g.req.ilace = r.ilace;
    if (!r.buff0) g.req.buff0 = nullptr;
    if (!r.buff1) g.req.buff1 = nullptr;
    g.req.start_line = r.start_line;
    g.req.line_count = r.line_count;
    g.req.camera = r.camera;
    g.req.line_len = r.line_len;
    g.req.hold = 1;  // accepted requests wait on the held list
    // Throws away what earlier rows logged, so the count of one belongs to this row.
    log.take();
    EXPECT_EQ(grab_request_submit(&g.req, 1), r.result) << r.what;
    if (r.message) {
      EXPECT_EQ(log.lines(r.message).size(), 1u) << r.what;
    } else {
      // Submitting just hands the request over; it reaches the held list when the deferred work
      // has run.
      os_interrupt_flush();
      EXPECT_EQ(g.req.status, GRQ_HELD) << r.what;
      // An accepted request must be out of the engine before g goes out of scope. Cancelling ends
      // it with a single GRAB_HALTED callback.
      EXPECT_EQ(grab_request_cancel(&g.req), 0) << r.what;
      os_interrupt_flush();
      ASSERT_EQ(done_of(&g.req).size(), 1u);
      EXPECT_EQ(done_of(&g.req)[0].status, GRAB_HALTED);
    }
  }
  grab g;
  // A repeat count of 0 has a result of its own, distinct from that of a bad field.
  EXPECT_EQ(grab_request_submit(&g.req, 0), GRAB_ZERO_REPEAT);
  g.req.operation = 9;
  EXPECT_EQ(grab_request_submit(&g.req, 1), GRAB_BAD_REQUEST);
  EXPECT_EQ(log.lines("IMG_GRAB: Bad oepration (9)").size(), 1u);
  g.req.operation = GRAB_OP_MODE;
  EXPECT_EQ(grab_request_submit(&g.req, 1), GRAB_BAD_REQUEST) << "a mode grab needs flag 0x10000";
  g.req.operation = GRAB_OP_CAMTEST;
  // The engine has one camera here, so 5 is out of range.
  g.req.camera = 5;
  EXPECT_EQ(grab_request_submit(&g.req, 1), GRAB_BAD_REQUEST);
  EXPECT_EQ(log.lines("IMG_GRAB: Bad camtest request (cam 5,").size(), 1u);
  g.req.operation = GRAB_OP_HALT;
  // Setting the lowest bit makes the callback address odd. The halt is refused at submission, so
  // the altered address is not called.
  g.req.callback = reinterpret_cast<grab_callback_fn>(reinterpret_cast<uintptr_t>(on_done) | 1);
  EXPECT_EQ(grab_request_submit(&g.req, 1), GRAB_BAD_REQUEST);
  EXPECT_EQ(log.lines("IMG_GRAB: Bad halt request").size(), 1u);
}

TEST_F(GrabEngine, RepeatCountOfThreeGivesThreeFramesAtFieldRate) {
  grab g;
  // The repeat count is the number of callbacks: the same request completes three times, and last
  // is set on the third alone.
  ASSERT_EQ(grab_request_submit(&g.req, 3), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&g.req).size() >= 3; }));
  std::vector<completion> c = done_of(&g.req);
  ASSERT_EQ(c.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(c[i].status, GRAB_OK) << i;
    EXPECT_EQ(c[i].last, i == 2 ? 1 : 0) << i;
  }
  // One frame a field once running: 20 ms apart at 625 lines (generous
  // bounds for a loaded machine; two fields would be 40).
  uint32_t gap = c[2].ms - c[1].ms;
  // Measured between the second and third frame, which keeps the first selection and settling of
  // the camera out of the figure.
  EXPECT_GE(gap, 10u);
  EXPECT_LE(gap, 35u);
  EXPECT_EQ(g.req.magic, 0u) << "a finished request is no longer queued";
  // The camera's picture: the panel behind "CAM 1" is black, the text white.
  const uint8_t *line = g.frame.data() + size_t(g.req.parity == 1 ? 1 : 0) * BPL;
  // Stepping by two lines stays within one field. The start line follows the parity, because a
  // field of parity 1 is stored through buff1, one line down.
  double panel = capture_test::mean_luma(line, 2 * BPL, 40, 15, 360, 3);
  EXPECT_LT(panel, 40.0);
  double picture = capture_test::mean_luma(line, 2 * BPL, 0, 0, WIDTH, FIELD_LINES - 1);
  EXPECT_GT(picture, 40.0);
}

TEST_F(GrabEngine, FramePngShowsTheTestPicture) {
  grab g;
  // Without this a completion covers a single field; with it one grab delivers both, and
  // field_counter reports 2.
  g.req.field_pair = 1;
  ASSERT_EQ(grab_request_submit(&g.req, 1), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&g.req).size() == 1; }));
  EXPECT_EQ(done_of(&g.req)[0].status, GRAB_OK);
  EXPECT_EQ(g.req.field_counter, 2) << "both fields of the frame";
  // Both fields hold picture: the colour bars at the bottom are not black.
  for (int line : {FIELD_LINES * 2 - 40, FIELD_LINES * 2 - 39})
    EXPECT_GT(capture_test::mean_luma(g.frame.data() + size_t(line) * BPL, BPL, 0, 0, WIDTH / 2, 1), 60.0)
        << line;
  // The picture is written beside the test binary and left there, so it can be looked at after the
  // run.
  std::string dir = UNIT_BINARY;
  dir = dir.substr(0, dir.find_last_of('/'));
  std::string path = dir + "/capture_frame.png";
  ASSERT_TRUE(capture_test::write_png(path, g.frame.data(), WIDTH, FIELD_LINES * 2, BPL));
  printf("frame written to %s\n", path.c_str());
}

TEST_F(GrabEngine, UnpluggedCameraCompletesWithNoVideo) {
  grab g;
  ASSERT_EQ(grab_request_submit(&g.req, 1), 0);
  // A good frame first shows that the later GRAB_NO_VIDEO comes from the unplugging and not from
  // the set-up.
  ASSERT_TRUE(wait_for([&] { return done_of(&g.req).size() == 1; }));
  ASSERT_EQ(done_of(&g.req)[0].status, GRAB_OK);

  camera_source_set_plugged(1, 0);
  EXPECT_EQ(tw9910_model_reg(0x01) & 0x80, 0x80) << "the chip reports loss of video";
  uint64_t fields = tw9910_model_field_count();
  // At 20 ms a field about three fields fit into 60 ms; asking for two leaves room for a late
  // wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_GE(tw9910_model_field_count(), fields + 2) << "and keeps its field timing";

  // The once-a-second check reads the chip from a thread.
  img_grab_video_check();
  grab lost;
  uint32_t start = timerfn_get_ms();
  ASSERT_EQ(grab_request_submit(&lost.req, 3), 0);
  // Loss of video does not end a repeating request early: each of the three repeats completes with
  // its own status.
  ASSERT_TRUE(wait_for([&] { return done_of(&lost.req).size() >= 3; }, 2000));
  std::vector<completion> c = done_of(&lost.req);
  for (const completion &x : c) EXPECT_EQ(x.status, GRAB_NO_VIDEO);
  EXPECT_EQ(c.back().last, 1);
  EXPECT_LT(c.back().ms - start, 300u) << "within the settle and field time-outs";

  camera_source_set_plugged(1, 1);
  // The engine goes by the status it last read, so the return of the camera has to be read in
  // before the next grab.
  img_grab_video_check();
  grab back;
  ASSERT_EQ(grab_request_submit(&back.req, 1), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&back.req).size() == 1; }));
  EXPECT_EQ(done_of(&back.req)[0].status, GRAB_OK);
}

TEST_F(GrabEngine, SecondCallbackSeesTheUnplug) {
  // The seconds counter is shared by the process, so it is saved here and put back before the
  // result is checked.
  uint32_t saved = ints_get_soft_secs();
  ints_set_soft_secs(1700000000);
  camera_source_set_plugged(1, 0);
  // Until the check has run the shadow still says video: wait for it by
  // asking the decoder from a deferred handler, as the engine does.
  bool seen = wait_for(
      [] {
        // Starts as present, so a query that leaves it untouched does not count as seeing the
        // loss.
        int present = 1;
        capture_test::in_deferred_context([&] { present = dmsd_check_video_present(0, 0, 1); });
        return present == 0;
      },
      3000);
  ints_set_soft_secs(saved);
  EXPECT_TRUE(seen) << "the SEC_TICK check refreshed the decoder's status";
}

// The order of submission decides the outcome: the request queued before the halt is cancelled,
// the one after it waits and is then served.
TEST_F(GrabEngine, HaltCancelsQueuedRequestsAndHoldsNewOnes) {
  grab busy;
  ASSERT_EQ(grab_request_submit(&busy.req, 1), 0);
  // Makes sure the first request is already on the port, so the halt meets one grab in progress
  // and one still queued.
  ASSERT_TRUE(wait_for([] { return img_grab_port_state(0) != GPORT_IDLE; }));
  grab queued, after;
  GRAB_REQ halt{};
  halt.operation = GRAB_OP_HALT;
  halt.callback = on_done;
  ASSERT_EQ(grab_request_submit(&queued.req, 5), 0);
  // A halt does not repeat: despite the count of 7 it completes once.
  ASSERT_EQ(grab_request_submit(&halt, 7), 0);
  ASSERT_EQ(grab_request_submit(&after.req, 1), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&after.req).size() == 1; }));
  ASSERT_EQ(done_of(&busy.req).size(), 1u);
  // One callback stands for all five repeats, with last set, so the owner may reuse the request
  // after it.
  ASSERT_EQ(done_of(&queued.req).size(), 1u) << "a halted request is finished";
  EXPECT_EQ(done_of(&queued.req)[0].status, GRAB_HALTED);
  EXPECT_EQ(done_of(&queued.req)[0].last, 1);
  ASSERT_EQ(done_of(&halt).size(), 1u);
  EXPECT_EQ(done_of(&halt)[0].status, GRAB_OK);
  EXPECT_EQ(done_of(&after.req)[0].status, GRAB_OK);
  EXPECT_GE(done_of(&after.req)[0].ms, done_of(&halt)[0].ms) << "served after the halt";
}

TEST_F(GrabEngine, Ilace4AfterParity0SkipsAParity0FieldOnce) {
  go_manual();
  // ilace 0 takes a field of parity 0, which fixes the parity that the later request must differ
  // from.
  grab first(GRAB_OP_GRAB, 0);
  ASSERT_EQ(grab_request_submit(&first.req, 1), 0);
  os_interrupt_flush();
  for (int i = 0; i < 6 && done_of(&first.req).empty(); i++) {
    ASSERT_TRUE(tick_until_field_wait());
    field();
    // The first field starts the collection and the next one ends it. A field of the wrong parity
    // leaves the port waiting, so the loop goes round again.
    if (img_grab_port_state(0) == GPORT_COLLECTING) field();
  }
  ASSERT_EQ(done_of(&first.req).size(), 1u);
  EXPECT_EQ(done_of(&first.req)[0].parity, 0);
  // Make the next field one of parity 0: the same as the last grab.
  if (tw9910_model_parity() == 0) field();
  // The model now stands on parity 1, so the next step delivers parity 0, the same as the last
  // grab.
  ASSERT_EQ(tw9910_model_parity(), 1);
  // ilace 4 asks for the parity opposite to that of the last grab, here 1.
  grab other(GRAB_OP_GRAB, 4);
  ASSERT_EQ(grab_request_submit(&other.req, 1), 0);
  os_interrupt_flush();
  ASSERT_TRUE(tick_until_field_wait());
  field();  // parity 0: skipped
  EXPECT_EQ(other.req.skipped, 1);
  EXPECT_EQ(img_grab_port_state(0), GPORT_FIELD_WAIT);
  field();  // parity 1: collected
  EXPECT_EQ(img_grab_port_state(0), GPORT_COLLECTING);
  // The field after the collected one is what completes the request.
  field();
  ASSERT_EQ(done_of(&other.req).size(), 1u);
  EXPECT_EQ(done_of(&other.req)[0].status, GRAB_OK);
  EXPECT_EQ(done_of(&other.req)[0].parity, 1);
}

TEST_F(GrabEngine, FieldTimeOutCompletesWithNoVideo) {
  go_manual();
  grab g;
  ASSERT_EQ(grab_request_submit(&g.req, 1), 0);
  os_interrupt_flush();
  ASSERT_TRUE(tick_until_field_wait());
  // No field is stepped, so ticks alone run the time-out: after 34 the request is still pending,
  // and the 35th ends it and frees the port.
  ms(34);
  EXPECT_TRUE(done_of(&g.req).empty());
  ms(1);
  ASSERT_EQ(done_of(&g.req).size(), 1u) << "35 ticks allowed for a field interrupt";
  EXPECT_EQ(done_of(&g.req)[0].status, GRAB_NO_VIDEO);
  EXPECT_EQ(img_grab_port_state(0), GPORT_IDLE);
}

TEST_F(GrabEngine, ChannelWithoutVideoAtSettleCompletesItsRequests) {
  go_manual();
  camera_source_set_plugged(1, 0);
  // The engine must know of the loss before it selects the camera; otherwise it would go on to
  // wait for a field and end through the longer time-out.
  img_grab_video_check();
  grab g;
  ASSERT_EQ(grab_request_submit(&g.req, 2), 0);
  os_interrupt_flush();
  ms(7);
  EXPECT_TRUE(done_of(&g.req).empty());
  ms(1);  // settling word 1: 8 ticks after the selection
  ASSERT_EQ(done_of(&g.req).size(), 1u);
  EXPECT_EQ(done_of(&g.req)[0].status, GRAB_NO_VIDEO);
  // Each repeat goes through selection and settling anew, so the second completion comes another 8
  // ticks later.
  ms(8);
  ASSERT_EQ(done_of(&g.req).size(), 2u);
  EXPECT_EQ(done_of(&g.req)[1].last, 1);
  EXPECT_EQ(img_grab_port_state(0), GPORT_IDLE);
}

TEST_F(GrabEngine, CameraTestAndVideoRate) {
  // A camera test uses no buffers and no line counts, so those fields can stay zero.
  GRAB_REQ test{};
  test.operation = GRAB_OP_CAMTEST;
  test.camera = 1;
  test.callback = on_done;
  ASSERT_EQ(grab_request_submit(&test, 1), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&test).size() == 1; }));
  EXPECT_EQ(done_of(&test)[0].status, GRAB_OK);

  GRAB_REQ rate{};
  rate.operation = GRAB_OP_VIDRATE;
  rate.camera = 1;
  rate.callback = on_done;
  ASSERT_EQ(grab_request_submit(&rate, 1), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&rate).size() == 1; }));
  EXPECT_EQ(done_of(&rate)[0].status, GRAB_OK);
  // For this operation field_counter carries a time and not a count; 14 to 26 ms is accepted
  // around the 20 ms of a 50 Hz field.
  EXPECT_NEAR(done_of(&rate)[0].field_counter, 20, 6) << "the field period in ms";

  camera_source_set_plugged(1, 0);
  img_grab_video_check();
  // A request of its own, because the record of the first test would otherwise still be found
  // under the same address.
  GRAB_REQ test2 = GRAB_REQ{};
  test2.operation = GRAB_OP_CAMTEST;
  test2.camera = 1;
  test2.callback = on_done;
  ASSERT_EQ(grab_request_submit(&test2, 1), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&test2).size() == 1; }));
  EXPECT_EQ(done_of(&test2)[0].status, GRAB_NO_VIDEO);
}

TEST_F(GrabEngine, ModeGrabCollectsOneBuffer) {
  grab g(GRAB_OP_MODE, 0);
  g.req.flags = GRAB_FLAG_MODE;
  // One buffer filled without gaps, so the line length is a single line and not the two of an
  // interleaved frame.
  g.req.line_len = BPL;
  // 100 lines of 1408 bytes end at byte 140800. The frame was zeroed when it was made, so a luma
  // byte just past that point tells whether the grab wrote too far.
  g.req.line_count = 100;
  ASSERT_EQ(grab_request_submit(&g.req, 1), 0);
  ASSERT_TRUE(wait_for([&] { return done_of(&g.req).size() == 1; }));
  EXPECT_EQ(done_of(&g.req)[0].status, GRAB_OK);
  EXPECT_GT(capture_test::mean_luma(g.frame.data(), BPL, 0, 0, WIDTH, 100), 30.0);
  // Nothing beyond the byte count was written.
  EXPECT_EQ(g.frame[size_t(BPL) * 100 + 1], 0);
}

TEST_F(GrabEngine, DisabledCameraWaitsUntilEnabled) {
  img_grab_set_camera_enable(1, 0);
  grab g;
  ASSERT_EQ(grab_request_submit(&g.req, 1), 0);
  os_interrupt_flush();
  EXPECT_EQ(g.req.status, GRQ_CAM_WAIT);
  // Two field times and more go by without a completion, which shows that the wait is not ended by
  // a time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done_of(&g.req).empty());
  // Enabling the camera is enough to start the waiting request; it is not submitted again.
  img_grab_set_camera_enable(1, 1);
  ASSERT_TRUE(wait_for([&] { return done_of(&g.req).size() == 1; }));
  EXPECT_EQ(done_of(&g.req)[0].status, GRAB_OK);
}

TEST_F(GrabEngine, HeldRequestIsServedWhenReleased) {
  grab g;
  g.req.hold = 1;
  ASSERT_EQ(grab_request_submit(&g.req, 1), 0);
  os_interrupt_flush();
  EXPECT_EQ(g.req.status, GRQ_HELD);
  // The release works on the request already queued and stands in for a second submission.
  grab_request_release_hold(&g.req);
  ASSERT_TRUE(wait_for([&] { return done_of(&g.req).size() == 1; }));
  EXPECT_EQ(done_of(&g.req)[0].status, GRAB_OK);
}

}  // namespace
