// The camera-detect service over the decoder dispatch: a four-channel
// decoder whose inputs carry the simulated cameras 1-4.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "capture/camdetect.h"
#include "capture/decoder.h"
#include "core/os/os.h"
#include "platform/camera_source.h"

namespace {

// Decoder inputs count from 0 and cameras from 1, so input 2 answers for camera 3. The decoder
// number and the last argument play no part.
int present(int, int input, int) { return camera_source_plugged(input + 1); }
// Bits 0 to 3 are set, one for each channel, which covers cameras 1 to 4; camera 5 would need bit
// 4, so its probe gives -1.
uint32_t four_channels() { return 0xF; }
uint32_t no_channels() { return 0; }

// The empty braces leave every other slot null, so the service can get answers only from the
// presence check and the channel mask.
dmsd_ops make_ops(uint32_t (*mask)()) {
  dmsd_ops o{};
  o.video_present = present;
  o.chan_mask = mask;
  return o;
}
const dmsd_ops FOUR = make_ops(four_channels);
const dmsd_ops SINGLE = make_ops(no_channels);

std::mutex g_lock;
using report_list = std::vector<std::pair<int, int>>;
report_list g_reports;
// Both the service's thread and a test's own call to camdetect_poll() can end up here, so the list
// is touched only under g_lock.
void record(int camera, int flags) {
  std::lock_guard<std::mutex> l(g_lock);
  g_reports.push_back({camera, flags});
}
// The copy is made while the lock is held, so a test can index the result while the thread goes on
// adding reports.
std::vector<std::pair<int, int>> reports() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_reports;
}

class CamDetect : public testing::Test {
 protected:
  void SetUp() override {
    dmsd_reset_for_test();
    camdetect_reset_for_test();
    camera_source_plug_all();
    std::lock_guard<std::mutex> l(g_lock);
    g_reports.clear();
  }
  void TearDown() override {
    camdetect_reset_for_test();
    dmsd_reset_for_test();
    camera_source_plug_all();
  }
};

TEST_F(CamDetect, ProbeFollowsTheDecoder) {
  EXPECT_EQ(camdetect_decoder_probe(1), -1) << "no decoder installed";
  ASSERT_EQ(dmsd_install_driver(0, 8, &FOUR), 0);
  camera_source_set_plugged(3, 0);
  EXPECT_EQ(camdetect_decoder_probe(1), 1);
  EXPECT_EQ(camdetect_decoder_probe(3), 0);
  EXPECT_EQ(camdetect_decoder_probe(5), -1) << "not one of the decoder's channels";
  // Without this reset FOUR would still be installed for decoder 0 when SINGLE is added.
  dmsd_reset_for_test();
  ASSERT_EQ(dmsd_install_driver(0, 8, &SINGLE), 0);
  EXPECT_EQ(camdetect_decoder_probe(1), 1);
  EXPECT_EQ(camdetect_decoder_probe(2), -1) << "a single-input decoder serves camera 1";
}

TEST_F(CamDetect, EveryPollReportsEveryServedCamera) {
  ASSERT_EQ(dmsd_install_driver(0, 8, &FOUR), 0);
  ASSERT_EQ(camdetect_init(6), 0);
  camdetect_set_poll_period(1000000);  // the thread's own polls are rare
  ASSERT_EQ(camdetect_add_callback(record), 0);
  EXPECT_EQ(camdetect_add_callback(nullptr), -1);
  camera_source_set_plugged(3, 0);
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_reports.clear();
  }
  camdetect_poll();
  camdetect_poll();
  auto r = reports();
  // Cameras 5 and 6 are not served: no reports.
  std::vector<std::pair<int, int>> one = {
      {1, CAMDETECT_PRESENT}, {2, CAMDETECT_PRESENT}, {3, CAMDETECT_LOST}, {4, CAMDETECT_PRESENT}};
  // The thread may have polled as well, so the size is only a lower bound and the last eight
  // reports are compared: two polls of four served cameras, each in camera order.
  ASSERT_GE(r.size(), 8u);
  EXPECT_EQ(report_list(r.end() - 8, r.end() - 4), one);
  EXPECT_EQ(report_list(r.end() - 4, r.end()), one);
  EXPECT_EQ(camdetect_state(3), CAMDETECT_NO_VIDEO);
  EXPECT_EQ(camdetect_state(4), CAMDETECT_VIDEO);
  EXPECT_EQ(camdetect_state(5), CAMDETECT_UNKNOWN);
  camdetect_set_detect_mode(3, 1);
  EXPECT_EQ(camdetect_detect_mode(3), 1);
  EXPECT_EQ(camdetect_detect_mode(65), 0);
  // A period of 0 is raised to 1.
  camdetect_set_poll_period(0);
  EXPECT_EQ(camdetect_poll_period(), 1);
}

TEST_F(CamDetect, ThreadPollsAtItsPeriod) {
  ASSERT_EQ(dmsd_install_driver(0, 8, &FOUR), 0);
  ASSERT_EQ(camdetect_init(4), 0);
  ASSERT_EQ(camdetect_add_callback(record), 0);
  camdetect_set_poll_period(1);
  // Bounded wait for two polls of the thread.
  for (int i = 0; i < 200 && reports().size() < 8; i++) OS_SLEEP(1);
  EXPECT_GE(reports().size(), 8u);
}

}  // namespace
