// Tests of the video-input driver (descriptor units, collections, VICTL,
// guards), the camera grabber over it, and the simulated cameras' setting
// and console command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "capture/cam_grab.h"
#include "capture/vi_drv.h"
#include "platform/video_port.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/video_env.h"

namespace {

using capture_test::log_capture;

// Tests three layers from the bottom up: the video-input driver on port 0, the grabber that
// delivers frames from it, and the simulated cameras. Driver tests call the port directly and
// abort what is running before they check its state. Grabber tests use a fixture that brings up
// the video environment and decoder; each test initialises the grabber itself, requests frames and
// waits until the callback has stored them. The camera tests check settings, console replies and
// rendered fields without the grabber.
TEST(ViDrv, ByteCountsSplitIntoUnits) {
  struct row {
    uint32_t count;
    // A unit holds at most 32768 bytes, and the last one takes the rest: 100000 is 3 * 32768 +
    // 1696.
    std::vector<uint32_t> units;
  } rows[] = {{1, {1}},
              {32768, {32768}},
              {32769, {32768, 1}},
              {65536, {32768, 32768}},
              {100000, {32768, 32768, 32768, 1696}}};
  for (const row &r : rows) {
    uint32_t units[8];
    int n = vi_split_units(r.count, units, 8);
    // A failed split returns a negative count, which would put the end before the start; it
    // becomes an empty list and the comparison fails.
    EXPECT_EQ(std::vector<uint32_t>(units, units + (n > 0 ? n : 0)), r.units) << r.count;
  }
  uint32_t one[1];
  // 65537 bytes need three units but there is room for one, so the split fails; zero bytes need
  // none and are no error.
  EXPECT_EQ(vi_split_units(65537, one, 1), -1);
  EXPECT_EQ(vi_split_units(0, one, 1), 0);
}

TEST(ViDrv, ControlBitsAndArguments) {
  ASSERT_EQ(vi_port_initialise(0), 0);
  // Repeating the initialisation of the same port succeeds, which lets each driver test begin with
  // it.
  EXPECT_EQ(vi_port_initialise(0), 0);
  EXPECT_EQ(vi_port_initialise(1), -1) << "one port";
  vi_abort_collect(0, 1);
  // Taken after the abort, as the reference for the end: every setting changed below is put back,
  // so the register must equal it again.
  uint32_t base = vi_get_victl(0);
  vi_set_bits_44(0, 1);
  // One call switches two bits together, 0x40 and 0x04.
  EXPECT_EQ(vi_get_victl(0) & 0x44, 0x44u);
  vi_set_bits_44(0, 0);
  EXPECT_EQ(vi_get_victl(0) & 0x44, 0u);
  vi_set_field_bits(0, 5);
  // The field is three bits wide and starts at bit 11, so 5 appears in the register as 0x2800.
  EXPECT_EQ((vi_get_victl(0) >> 11) & 7, 5u);
  vi_set_field_bits(0, 0);
  EXPECT_EQ(vi_set_sample_width(0, 16), 0);
  EXPECT_EQ(vi_get_victl(0) & 0x4000, 0x4000u);
  EXPECT_EQ(vi_set_sample_width(0, 8), 0);
  // A width other than 8 or 16 is refused, and the comparison with base shows that the register
  // was left alone.
  EXPECT_EQ(vi_set_sample_width(0, 12), -1);
  EXPECT_EQ(vi_get_victl(0), base);
  // The odd address is only a value to be refused; no function stands behind it.
  EXPECT_EQ(vi_set_completion_callback(0, reinterpret_cast<vi_done_fn>(uintptr_t(0x1001))), -1);
  EXPECT_EQ(vi_set_completion_callback(3, nullptr), -1);
  // The alignment is forced so that adding 1 is sure to give an unaligned address.
  alignas(4) static uint8_t buffer[4096];
  EXPECT_EQ(vi_collect_single(0, buffer + 1, 64), VI_ERR_ARG) << "unaligned buffer";
  EXPECT_EQ(vi_collect_single(0, buffer, 63), VI_ERR_ARG) << "unaligned count";
  EXPECT_EQ(vi_start_collect(0, buffer, 8, 16, 8, 2), VI_ERR_ARG) << "line length below bytes per line";
}

TEST(ViDrv, OutstandingLimitAndRing) {
  ASSERT_EQ(vi_port_initialise(0), 0);
  vi_set_completion_callback(0, nullptr);
  vi_abort_collect(0, 1);
  alignas(4) static uint8_t a[40960], b[40960], c[1024];
  EXPECT_GE(vi_collect_single(0, a, 1024), 0);
  EXPECT_GE(vi_collect_single(0, b, 1024), 0);
  // Two collections may be outstanding; the third is turned away and leaves the count at two.
  EXPECT_EQ(vi_collect_single(0, c, 1024), VI_ERR_BUSY);
  EXPECT_EQ(vi_outstanding(0), 2);
  EXPECT_EQ(vi_get_victl(0) & VICTL_RUN, VICTL_RUN);
  log_capture log;
  vi_abort_collect(0, 1);
  EXPECT_EQ(vi_outstanding(0), 0);
  EXPECT_EQ(vi_get_victl(0) & VICTL_RUN, 0u) << "stopped: 0x200 then 0";
  EXPECT_EQ(log.lines("VI_DRV: vi_abort_collect, 1 VICTL").size(), 1u);

  uint8_t *ring[2] = {a, b};
  ASSERT_EQ(vi_collect_ring(0, ring, 40000, 2, 0, 0), 0);
  // Each 40000-byte buffer takes two descriptors, 32768 and 7232 bytes, so the ring has indices 0
  // to 3. Index 1 is the tail of the first buffer, and the call returns its 7232 bytes, not the
  // 100 passed in.
  EXPECT_EQ(vi_ring_set_descriptor(0, 1, 100), int(40000 - 32768));
  EXPECT_EQ(vi_ring_set_descriptor(0, 4, 100), -1) << "the ring has four descriptors";
  vi_abort_collect(0, 1);
  // A damaged end guard: the ring is not started.
  vi_test_damage_end_guard(0, 1);
  // The call still returns 0 with a damaged guard, so the empty DMA queue and the log line are
  // what show that nothing started.
  EXPECT_EQ(vi_collect_ring(0, ring, 1024, 2, 0, 0), 0);
  EXPECT_EQ(video_port_dma_queued(0), 0);
  EXPECT_EQ(log.lines("VI_DRV: port record end guard damaged").size(), 1u);
  // The guard is repaired because the port record outlives this test.
  vi_test_damage_end_guard(0, 0);
}

// ---- the camera grabber --------------------------------------------------------

std::mutex g_lock;
// Delivered buffers in order of arrival, filled by the callback under g_lock. Each delivery holds
// one use of its buffer, which the test gives back with cgrab_release_buffer.
std::vector<DISP_BUFF *> g_frames;
int g_nulls;
void on_frame(void *, DISP_BUFF *b) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (b)
    g_frames.push_back(b);
  else
    g_nulls++;
}

class CamGrab : public testing::Test {
 protected:
  void SetUp() override {
    capture_test::video_env_up();
    ASSERT_EQ(tw9910_install(0), 0);
    ASSERT_EQ(dmsd_init(0, 0), 0);
    // The list is global: entries left from an earlier test would satisfy wait_frames at once with
    // old pointers.
    g_frames.clear();
    g_nulls = 0;
  }
  void TearDown() override {
    // The grabber stops before the environment it takes its video from goes down.
    cgrab_shutdown();
    capture_test::video_env_down();
  }
  // Polls about once a millisecond until at least n frames have arrived. The lock is dropped
  // before each sleep, otherwise the callback could not add a frame.
  bool wait_frames(size_t n, int limit_ms = 2000) {
    for (int i = 0; i < limit_ms; i++) {
      {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_frames.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(CamGrab, RequestsReceiveTheLatestFrame) {
  EXPECT_EQ(cgrab_request(1, on_frame, nullptr, CGRAB_MODE_FIELD), -1) << "not initialised";
  // The mask 0x1 offers camera 1 only. The 1 after it allows 4CIF requests; the next test passes 0
  // there and has such a request refused.
  ASSERT_EQ(cgrab_initialise(0, 0, 0x1, 1, 0), 0);
  ASSERT_EQ(cgrab_request(1, on_frame, nullptr, CGRAB_MODE_4CIF), 0);
  ASSERT_TRUE(wait_frames(1));
  DISP_BUFF *b = g_frames[0];
  EXPECT_EQ(b->camera, 1);
  EXPECT_EQ(b->height, 576);
  EXPECT_EQ(b->user_count, 1);
  // Both fields of the frame carry the colour bars near the bottom.
  for (int line : {576 - 40, 576 - 39})
    EXPECT_GT(capture_test::mean_luma(b->img_buff + size_t(line) * b->line_length, b->line_length, 0, 0, 352, 1), 60.0);
  // A second request finds the current buffer at once.
  ASSERT_EQ(cgrab_request(1, on_frame, nullptr, CGRAB_MODE_FIELD), 0);
  ASSERT_TRUE(wait_frames(2));
  // Both requests got the same buffer, so its use count is 2 and it takes two releases to reach 0.
  EXPECT_EQ(g_frames[1], b);
  EXPECT_EQ(b->user_count, 2);
  EXPECT_EQ(cgrab_release_buffer(b), 1);
  EXPECT_EQ(cgrab_release_buffer(b), 1);
  EXPECT_EQ(b->user_count, 0);
  DISP_BUFF other{};
  EXPECT_EQ(cgrab_release_buffer(&other), 0) << "not one of the grabber's frames";
  log_capture log;
  // One release too many still returns 1, since the buffer is the grabber's; only the log reports
  // it.
  EXPECT_EQ(cgrab_release_buffer(b), 1);
  EXPECT_EQ(log.lines("CGRAB: Buffer user_count has gone negative").size(), 1u);
  EXPECT_GT(cgrab_get_counters().frames, 0);
}

TEST_F(CamGrab, RefusalsAndModeChanges) {
  ASSERT_EQ(cgrab_initialise(0, 0, 0x1, 0, 0), 0);
  log_capture log;
  EXPECT_EQ(cgrab_request(2, on_frame, nullptr, CGRAB_MODE_FIELD), -1);
  EXPECT_EQ(cgrab_request(1, on_frame, nullptr, CGRAB_MODE_4CIF), -1);
  std::vector<std::string> want = {
      "CGRAB: Bad camera number requested on this codec (2, avail mask 0x1)",
      "CGRAB: Requesting 4CIF when not in 4CIF mode (1)"};
  // The whole list is compared, so these must be the only grabber lines so far, in this order.
  EXPECT_EQ(log.lines("CGRAB:"), want);
  ASSERT_EQ(cgrab_request(1, on_frame, nullptr, CGRAB_MODE_FIELD), 0);
  ASSERT_TRUE(wait_frames(1));
  // A single field has half the 576 lines of a full frame.
  EXPECT_EQ(g_frames[0]->height, 288) << "field mode";
  cgrab_release_buffer(g_frames[0]);
  cgrab_disable(1);
  EXPECT_EQ(cgrab_request(1, on_frame, nullptr, CGRAB_MODE_VMD), -1) << "refused while disabled";
  // The log names no free request rather than the disabled state as the cause.
  EXPECT_EQ(log.lines("CGRAB: No free callback requests").size(), 1u);
  cgrab_disable(0);
}

TEST_F(CamGrab, CameraWithoutVideoGivesBlackFrames) {
  camera_source_set_plugged(1, 0);
  tw9910_model_set_input_camera(0, 0);  // nothing on the input: the chip sends black
  ASSERT_EQ(cgrab_initialise(0, 0, 0x1, 1, 0), 0);
  // Frames still come (the chip runs free); the request is served with one.
  ASSERT_EQ(cgrab_request(1, on_frame, nullptr, CGRAB_MODE_FIELD), 0);
  ASSERT_TRUE(wait_frames(1));
  // Black has a luma of 16 in BT.601 video, so a mean below 20 leaves little room for picture
  // content.
  EXPECT_LT(capture_test::mean_luma(g_frames[0]->img_buff, g_frames[0]->line_length, 0, 0, 704, 100), 20.0)
      << "a black picture";
  cgrab_release_buffer(g_frames[0]);
  tw9910_model_set_input_camera(0, 1);
}

// ---- the simulated cameras ---------------------------------------------------------

TEST(CameraSource, SettingsFileAndCommand) {
  char dir[] = "/tmp/camsimXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The plugged states are global, so the test begins from a known state.
  camera_source_plug_all();
  std::string path = std::string(dir) + "/cameras.ini";
  {
    std::ofstream f(path);
    // Two lines are valid. Camera 99 is out of range and the last line has no setting; each is
    // logged and skipped, and reading still succeeds.
    f << "# test\ncamera2 = unplugged\ncamera3=pattern\ncamera99 = unplugged\nbogus\n";
  }
  log_capture log;
  EXPECT_EQ(camera_source_read_settings(path.c_str()), 0);
  EXPECT_EQ(camera_source_plugged(2), 0);
  EXPECT_EQ(camera_source_plugged(3), 1);
  EXPECT_EQ(log.lines("CAMERA_SIM:").size(), 2u) << "two lines ignored";
  std::string out = capture_test::printed([](FILE *f) { camera_source_command("CAMSIM 2 plug", f); });
  EXPECT_EQ(out, "Camera 2 plugged\r\n");
  EXPECT_EQ(camera_source_plugged(2), 1);
  capture_test::printed([](FILE *f) { camera_source_command("CAMSIM 4 unplug", f); });
  EXPECT_EQ(camera_source_plugged(4), 0);
  out = capture_test::printed([](FILE *f) { camera_source_command("CAMSIM 4 sideways", f); });
  EXPECT_EQ(out, "Usage CAMSIM [<camera> plug|unplug]\r\n");
  camera_source_plug_all();
  // With the file gone, the start below finds no settings and has to write them.
  unlink(path.c_str());
  // A first start writes the defaults.
  EXPECT_EQ(camera_source_start(dir), 0);
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("camera1 = pattern"), std::string::npos);
  unlink(path.c_str());
  // rmdir removes only an empty directory, so the settings file is deleted first.
  rmdir(dir);
}

TEST(CameraSource, PictureMovesAndShowsTheTime) {
  // One field: 288 lines of 720 pixels at two bytes each, which gives the line length of 1440.
  std::vector<uint8_t> a(720 * 2 * 288), b(720 * 2 * 288);
  camera_source_render_field(1, 0, 0, 3600, 0, 0, a.data(), 1440);
  // Each later render differs from the first in one argument only, here 1000 instead of 0, then
  // 3601 instead of 3600, then camera 2. A difference in the picture can therefore come from that
  // argument alone.
  camera_source_render_field(1, 0, 0, 3600, 0, 1000, b.data(), 1440);
  EXPECT_NE(a, b) << "the box moves";
  camera_source_render_field(1, 0, 0, 3601, 0, 0, b.data(), 1440);
  EXPECT_NE(a, b) << "the time changes";
  camera_source_render_field(2, 0, 0, 3600, 0, 0, b.data(), 1440);
  EXPECT_NE(a, b) << "the camera number";
}

}  // namespace
