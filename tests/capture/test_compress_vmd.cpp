// Motion-detection frames of the compression engine over the grab engine
// and the simulated TW9910 camera: a request gets a low-resolution field
// of the camera, a second request within a second waits for the next
// grab, a NULL request is refused, and the diagnostic check reports a
// camera whose deliveries stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/grab.h"
#include "compress/compress.h"
#include "drivers/dsp_loader.h"
#include "platform/coproc_sim.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/video_env.h"

namespace {

using capture_test::log_capture;

int no_pictures(int, int, compress_pic_request *) { return -1; }
int no_putpic(int, uint32_t, compress_pic_request *, void *) { return 0; }

struct client {
  compress_vmd_request req{};
  std::atomic<int> calls{0};
  long sum = 0, sum_sq = 0;
  static void done(compress_vmd_request *r) {
    auto *c = static_cast<client *>(r->client);
    if (r->frame)
      for (int y = 0; y < r->height; y++)
        for (int x = 0; x < r->width; x++) {
          const int v = r->frame[y * r->stride + x];
          c->sum += v;
          c->sum_sq += long(v) * v;
        }
    c->calls++;
  }
  client() {
    req.camera_index = 0;
    req.callback = done;
    req.client = this;
  }
  bool wait(int n, int limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (calls.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

class CompressVmd : public testing::Test {
 protected:
  void SetUp() override {
    capture_test::video_env_up();
    img_grab_reset_for_test();
    ASSERT_EQ(img_grab_initialise(0), 0);
    img_grab_set_camera_enable(1, 1);
    static const bool engine = [] {
      coproc_sim_start(nullptr);
      if (cw5631_dsp_start(CW5631_DSP_LOAD_START) != 0) return false;
      compress_config c = compress_default_config();
      c.cameras = 4;
      compress_configure(&c);
      return compress_init(0, 1, 0, no_pictures, no_putpic, nullptr, nullptr, nullptr) == 0;
    }();
    ASSERT_TRUE(engine);
  }
  void TearDown() override {
    img_grab_reset_for_test();
    capture_test::video_env_down();
  }
};

TEST_F(CompressVmd, RequestGetsALowResolutionFieldThenTheNextGrab) {
  client a;
  const compress_vmd_counts before = compress_vmd_state(0);
  ASSERT_EQ(compress_post_vmd_request(&a.req), 0);
  ASSERT_TRUE(a.wait(1));
  ASSERT_NE(a.req.frame, nullptr);
  EXPECT_EQ(a.req.width, 704 / 8);
  EXPECT_EQ(a.req.height, 288);
  EXPECT_EQ(a.req.stride % 4, 0);
  // The test picture, not a flat field.
  const double n = double(a.req.width) * a.req.height;
  const double mean = a.sum / n, var = a.sum_sq / n - mean * mean;
  EXPECT_GT(mean, 30.0);
  EXPECT_GT(var, 100.0);
  // Within a second of that collection and with no fresh frame, the next
  // request waits for a grab, and is then answered by it.
  client b;
  ASSERT_EQ(compress_post_vmd_request(&b.req), 0);
  ASSERT_TRUE(b.wait(1));
  EXPECT_NE(b.req.frame, nullptr);
  const compress_vmd_counts after = compress_vmd_state(0);
  EXPECT_EQ(after.deliveries - before.deliveries, 2u);
  EXPECT_EQ(after.grabs - before.grabs, 2u);
  EXPECT_EQ(after.state, VMD_STATE_DELIVERED);
}

TEST_F(CompressVmd, NullRequestIsRefused) {
  log_capture log;
  EXPECT_EQ(compress_post_vmd_request(nullptr), -1);
  EXPECT_EQ(log.lines("COMPRESS: NULL request on vmd_enqueue()").size(), 1u);
}

TEST_F(CompressVmd, DiagnosticCheckReportsStoppedDeliveries) {
  client a;
  ASSERT_EQ(compress_post_vmd_request(&a.req), 0);
  ASSERT_TRUE(a.wait(1));
  compress_diag_check();  // takes the current counts
  log_capture log;
  EXPECT_GE(compress_diag_check(), 1) << "no delivery since the last check";
  EXPECT_EQ(log.lines("Cam01: No recent VMDs").size(), 1u);
}

}  // namespace
