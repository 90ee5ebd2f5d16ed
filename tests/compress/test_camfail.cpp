// Camera failure detection: the fail/restore state machine, the detection
// callback over the camera-detect service and the simulated cameras, the
// `cam_fail` variables and the camera-fail picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/camdetect.h"
#include "compress/camfail.h"
#include "compress/jfif.h"
#include "config/hosts.h"
#include "config/safe_defaults.h"
#include "config/sys_vars.h"
#include "core/tool/time_helpers.h"
#include "platform/camera_source.h"
#include "platform/fileio.h"
#include "tests/compress/camcfg_test_env.h"
#include "tests/core/test_board_support.h"
#include "tests/test_shell.h"

namespace {

using board_test::log_capture;

// Wall-clock base in seconds. The fail and restore rules compare whole seconds of this clock, so
// tests step it by hand as T0 + n and never wait.
constexpr uint32_t T0 = 1700000000;

// Reads a variable as text. cam_fail comes back as 16 hex digits with bit n standing for camera
// index n, so index 2 reads as ...0004, while cam_fail_string counts cameras from 1 and shows 3.
std::string var(const char *name) {
  char buf[128];
  find_sysvar_value(name, buf, sizeof buf, 0);
  return buf;
}

// The hook lambdas capture nothing, so they can only record into globals; SetUp empties both lists
// to keep one test's events out of the next.
std::vector<std::pair<int, int>> g_events;
std::vector<std::pair<int, int>> g_snmp;

class CamFail : public ::testing::Test {
 protected:
  void SetUp() override {
    // Does its work only once per program, so variables, titles and camera modes outlive a test; a
    // test that changes them has to put them back itself.
    camcfg_test_init();
    camdetect_reset_for_test();
    camfail_reset_for_test();
    camera_source_plug_all();
    g_events.clear();
    g_snmp.clear();
    // Packs kind and camera into one number: kind 3 for camera 3 gives 303. The two stay separable
    // while camera numbers are below 100.
    camfail_hooks hooks{.post_event = [](int kind, int camera, int value) { g_events.push_back({kind * 100 + camera, value}); },
                        .snmp_counter_add = [](int counter, int delta) { g_snmp.push_back({counter, delta}); }};
    camfail_set_hooks(&hooks);
    // Earlier tests in the same process may have moved the clock on, so each test starts again
    // from T0.
    adjust_time_and_set(T0);
  }
  void TearDown() override {
    camdetect_reset_for_test();
    camfail_reset_for_test();
    camera_source_plug_all();
  }
};

// Reports take a camera index from 0, whereas events, log lines and camdetect count from 1: index
// 2 here is camera 3 there.
TEST_F(CamFail, FailThenRestoreAfterTheMinimumPeriod) {
  log_capture log;
  camfail_update_camera(2, 1, "TEST");
  EXPECT_EQ(var("cam_fail"), "0000000000000004");
  EXPECT_EQ(var("cam_fail_string"), "3");
  EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{303, 1}}));
  EXPECT_EQ(g_snmp, (std::vector<std::pair<int, int>>{{13, 1}}));
  EXPECT_EQ(camdetect_detect_mode(3), 1);
  // This repeat matters for the timing. A camera's first fail is stored as T0 - 2, which would let
  // the restore at T0 + 1 through; the second report moves the stored time to T0.
  camfail_update_camera(2, 1, "TEST");  // the next poll: still lost

  adjust_time_and_set(T0 + 1);  // within the second
  // Only 1 second has passed since the last fail, so both restore reports are held back, yet the
  // "still marked" line is logged once for the two.
  camfail_update_camera(2, 0, "TEST");
  camfail_update_camera(2, 0, "TEST");
  EXPECT_EQ(var("cam_fail"), "0000000000000004");
  EXPECT_EQ(log.lines("still marked as failed").size(), 1u);

  // Now the gap is 2 seconds, which is more than the minimum, and a single further report restores
  // the camera.
  adjust_time_and_set(T0 + 2);
  camfail_update_camera(2, 0, "TEST");
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
  EXPECT_EQ(g_events.back(), (std::pair<int, int>{303, 0}));
  // Counter 13 is raised by a failure and counter 14 by a restoration, each by 1.
  EXPECT_EQ(g_snmp.back(), (std::pair<int, int>{14, 1}));
  EXPECT_EQ(camdetect_detect_mode(3), 2);
  auto lines = log.lines("FAILHAND: failhand_detect");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "FAILHAND: failhand_detect,  process TEST reported camera 3: restored, detected twice after minimum cam "
            "fail period");
  uint32_t changed[2];
  // Taking the mask also clears it: the first call returns bit 2 (value 4) for the fail and
  // restore together, the second returns 0.
  camfail_take_changed_mask(changed);
  EXPECT_EQ(changed[0], 4u);
  camfail_take_changed_mask(changed);
  EXPECT_EQ(changed[0], 0u);
}

// The first fail report of a camera is stored two seconds back, so a
// camera that failed once (at start-up, before any video came) is restored
// by the first restore report.
TEST_F(CamFail, FirstEverFailIsStoredTwoSecondsBack) {
  // The clock stands at T0 for both reports, so the restore sees a gap of T0 - (T0 - 2) = 2
  // seconds and passes. This depends on the reset in SetUp, since another test may already have
  // failed this index.
  camfail_update_camera(1, 1, "INIT");
  EXPECT_EQ(var("cam_fail"), "0000000000000002");
  camfail_update_camera(1, 0, "TEST");
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
}

// The last fail report comes at T0 + 5, so a restore at T0 + 6 has a gap of 1 and is refused, and
// one at T0 + 7 has a gap of 2 and is accepted.
TEST_F(CamFail, EveryFailReportRestartsThePeriod) {
  camfail_update_camera(0, 1, "TEST");
  for (uint32_t t = 1; t <= 5; t++) {
    adjust_time_and_set(T0 + t);
    camfail_update_camera(0, 1, "TEST");  // still lost a second later
  }
  adjust_time_and_set(T0 + 6);
  camfail_update_camera(0, 0, "TEST");
  EXPECT_EQ(var("cam_fail"), "0000000000000001") << "one second after the last fail report";
  adjust_time_and_set(T0 + 7);
  camfail_update_camera(0, 0, "TEST");
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
  EXPECT_EQ(g_events.size(), 2u) << "one failure and one restoration, not one per report";
}

TEST_F(CamFail, ReportsOutsideTheCamerasAreIgnored) {
  // Covers both edges of the valid range 0 to TEST_CAMERAS - 1, and 64, the first index beyond the
  // 64 bits of the mask.
  for (int camera : {-1, TEST_CAMERAS, 64, 1000}) camfail_update_camera(camera, 1, "TEST");
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
  EXPECT_TRUE(g_events.empty());
}

// The simulated camera 3 loses video; detection over the camera-detect
// service (polled by hand here) marks it failed and restores it once video
// has been back for more than a second.
TEST_F(CamFail, SimulatedCameraLosesVideo) {
  camdetect_set_probe([](int camera) { return camera_source_plugged(camera); });
  failhand_set_settle_for_test(0);
  // Has to come before failhand_init, whose start-up pass is what finds camera 3 without video.
  camera_source_set_plugged(3, 0);
  failhand_init(4);
  // A very long period keeps the service's own polling out of the way, so that states change only
  // at the camdetect_poll calls below.
  camdetect_set_poll_period(1000000);
  EXPECT_EQ(var("cam_fail"), "0000000000000004");
  EXPECT_EQ(camdetect_state(3), CAMDETECT_NO_VIDEO);
  uint32_t present[2];
  camfail_video_present_mask(present);
  EXPECT_EQ(present[0] & 0xF, 0u) << "INIT reports only failures of cameras without video";

  adjust_time_and_set(T0 + 5);
  // A poll that finds the camera still lost counts as a new fail report and restarts the period at
  // T0 + 5. The poll at T0 + 6 is therefore too early and the one at T0 + 7 restores.
  camdetect_poll();  // still lost
  camera_source_set_plugged(3, 1);
  adjust_time_and_set(T0 + 6);
  camdetect_poll();
  EXPECT_EQ(var("cam_fail"), "0000000000000004");
  adjust_time_and_set(T0 + 7);
  camdetect_poll();
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
  camfail_video_present_mask(present);
  EXPECT_EQ(present[0] & 0x4, 0x4u);
}

// Cameras that no decoder serves are neither failed nor restored.
TEST_F(CamFail, UnservedCamerasAreNotFailedAtStart) {
  // A probe result of -1 means that no decoder serves the camera, as distinct from 0 for no video.
  // Camera 2 then stays UNKNOWN and only camera 1, bit 0, is marked.
  camdetect_set_probe([](int camera) { return camera == 2 ? -1 : camera_source_plugged(camera); });
  failhand_set_settle_for_test(0);
  camera_source_set_plugged(1, 0);
  failhand_init(4);
  camdetect_set_poll_period(1000000);
  EXPECT_EQ(var("cam_fail"), "0000000000000001");
  EXPECT_EQ(camdetect_state(2), CAMDETECT_UNKNOWN);
}

TEST_F(CamFail, DisabledDetectionChangesNothing) {
  camdetect_set_probe([](int camera) { return camera_source_plugged(camera); });
  failhand_set_settle_for_test(0);
  failhand_init(4);
  camdetect_set_poll_period(1000000);
  camfail_set_disable_detect(1);
  camera_source_set_plugged(2, 0);
  camdetect_poll();
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
  // Calls the callback directly, past the poll, to show that the disable switch is honoured there
  // too.
  failhand_detect_callback(2, CAMDETECT_LOST);
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
  camfail_set_disable_detect(0);
  failhand_detect_callback(2, 0);  // neither flag
  EXPECT_EQ(var("cam_fail"), "0000000000000000");
  // The same call that was ignored above now marks camera 2 (bit 1, value 2), so it was the switch
  // that held it back.
  failhand_detect_callback(2, CAMDETECT_LOST);
  EXPECT_EQ(var("cam_fail"), "0000000000000002");
}

TEST_F(CamFail, VideoOnADisabledCameraEnablesIt) {
  log_capture log;
  vidfncs_set_cam_mode(5, VIDFNCS_CAM_OFF);
  uint32_t live[2];
  vidfncs_live_cam_mask(live);
  // The live mask belongs to the set-up made once per program, so it is saved here and written
  // back at the end.
  const uint32_t saved[2] = {live[0], live[1]};
  ASSERT_EQ(sysvar_find("live_cam") != nullptr, true);
  // Camera 5 leaves the live mask.
  uint32_t without[2] = {live[0] & ~0x10u, live[1]};
  write_sysvar_binary(sysvar_find("live_cam"), 0, 2, without);
  EXPECT_EQ(vidfncs_cam_mode(5), VIDFNCS_CAM_OFF);
  // Here the camera counts from 1: camera 5 is bit 4, mask 0x10. Reported video both sets that bit
  // again and turns the mode from OFF to LOCAL.
  failhand_detect(5, 1, "restored", "TEST");
  EXPECT_EQ(log.lines("FAILHAND: Camera not enabled, enable it now").size(), 1u);
  vidfncs_live_cam_mask(live);
  EXPECT_EQ(live[0] & 0x10u, 0x10u);
  EXPECT_EQ(vidfncs_cam_mode(5), VIDFNCS_CAM_LOCAL);
  write_sysvar_binary(sysvar_find("live_cam"), 0, 2, saved);
}

// ---- the camera-fail picture ----------------------------------------------

std::string decode_with_djpeg(const pic_header *pic) {
  // data_length covers only the picture data, so 4096 bytes are added for the JPEG headers that
  // jfif_img_make_jfif writes in front.
  std::vector<uint8_t> jpeg(pic->data_length + 4096);
  uint32_t n = jfif_img_make_jfif(camfail_image_data(pic), jpeg.data(), pic, uint32_t(jpeg.size()));
  if (n == 0) return "no jpeg";
  std::string path = testing::TempDir() + "camfail_out.jpg";
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(jpeg.data(), 1, n, f);
  fclose(f);
  // PNM output starts "P6", then the size line, then the maximum value. The first 20 bytes hold
  // the size line without pulling in the whole binary picture, and head and tail pick out that
  // second line.
  return shell_output("djpeg -pnm " + path + " | head -c 20 | head -2 | tail -1");
}

TEST_F(CamFail, BuiltInPicture) {
  ASSERT_EQ(camfail_builtin_scan_size, 11588u);
  vidfncs_set_camera_title(2, "Gate");
  pic_header *pic = nullptr;
  // With a drive that does not exist no camfail.jpg can be found, which forces the built-in
  // picture.
  hostrd_set_app_drive("no-such-drive-h20");
  ASSERT_EQ(camfail_load_image(&pic, 2), 0);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->magic, PIC_HEADER_MAGIC);
  EXPECT_EQ(pic->kind, 1u);
  EXPECT_EQ(pic->q_factor, 42);
  EXPECT_EQ(pic->flags & CAMFAIL_PIC_MODE, CAMFAIL_PIC_MODE);
  EXPECT_EQ(pic->width, 352);
  EXPECT_EQ(pic->height, 256);
  EXPECT_EQ(pic->milliseconds, 0u);
  EXPECT_STREQ(pic->title, "Gate");
  EXPECT_EQ(pic->data_length, 11588u);
  const uint8_t *d = camfail_image_data(pic);
  // FF D9 is the JPEG end-of-image marker, so data_length must reach exactly to the end of the
  // scan.
  EXPECT_EQ(d[pic->data_length - 2], 0xFF);
  EXPECT_EQ(d[pic->data_length - 1], 0xD9);
  if (tool_installed("djpeg")) {
    EXPECT_EQ(decode_with_djpeg(pic), "352 256\n");
  }
  camfail_free_image(&pic);
  vidfncs_set_camera_title(2, "");
}

// Mounts a temporary host folder as the application drive, so a file written at image_path() is
// the one camfail_load_image finds.
class CamFailFile : public CamFail {
 protected:
  void SetUp() override {
    CamFail::SetUp();
    // A folder of its own: the tests of this fixture run side by side.
    std::string tmpl = testing::TempDir() + "camfail_drive_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer, and the
    // final name is read from tmpl afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/" + webpages + "/images");
    ASSERT_EQ(fileio_mount(root_.c_str(), "/h20cfdrv", "hostdir"), 0);
    hostrd_set_app_drive("h20cfdrv");
  }
  void TearDown() override {
    // The drive is unmounted before its folder is deleted; the error_code form of remove_all
    // reports a failure without throwing out of TearDown.
    fileio_umount("/h20cfdrv");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    CamFail::TearDown();
  }
  std::string image_path() { return root_ + "/" + webpages + "/images/camfail.jpg"; }
  std::string root_;
};

TEST_F(CamFailFile, FileReplacesTheBuiltInPicture) {
  if (!tool_installed("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
  std::string ppm = root_ + "/in.ppm";
  FILE *f = fopen(ppm.c_str(), "wb");
  fprintf(f, "P6\n64 48\n255\n");
  // Writes three bytes per pixel for binary PPM. The green value peaks at 12 * 19 = 228, so it
  // fits a byte.
  for (int i = 0; i < 64 * 48; i++) fputc(i % 251, f), fputc(i % 13 * 19, f), fputc(128, f);
  fclose(f);
  shell_output("cjpeg -quality 75 -sample 2x2 " + ppm + " > " + image_path());
  log_capture log;
  pic_header *pic = nullptr;
  ASSERT_EQ(camfail_load_image(&pic, 0), 0);
  EXPECT_EQ(pic->width, 64);
  EXPECT_EQ(pic->height, 48);
  EXPECT_GT(pic->q_factor, 0);
  EXPECT_EQ(pic->flags & CAMFAIL_PIC_MODE, CAMFAIL_PIC_MODE);
  EXPECT_EQ(log.lines("CAMFAIL: pic->factor = ").size(), 1u);
  EXPECT_EQ(camfail_image_data(pic)[pic->data_length - 1], 0xD9);
  if (tool_installed("djpeg")) {
    EXPECT_EQ(decode_with_djpeg(pic), "64 48\n");
  }
  // A second load frees the first buffer.
  ASSERT_EQ(camfail_load_image(&pic, 0), 0);
  camfail_free_image(&pic);
  EXPECT_EQ(pic, nullptr);
}

// The file is 70000 bytes against a limit of 65536. The load still returns 0, so only the log line
// and the built-in size and factor reveal the fallback.
TEST_F(CamFailFile, OversizedFileGivesTheBuiltInPicture) {
  std::string big(70000, '\xAA');
  FILE *f = fopen(image_path().c_str(), "wb");
  fwrite(big.data(), 1, big.size(), f);
  fclose(f);
  log_capture log;
  pic_header *pic = nullptr;
  ASSERT_EQ(camfail_load_image(&pic, 0), 0);
  EXPECT_EQ(log.lines("CAMFAIL: required size 70000 > max allowed size 65536").size(), 1u);
  EXPECT_EQ(pic->data_length, 11588u);
  EXPECT_EQ(pic->q_factor, 42);
  camfail_free_image(&pic);
}

// Small enough to pass the size limit, this file is turned down by the header parser instead, with
// the same fallback.
TEST_F(CamFailFile, BrokenFileGivesTheBuiltInPicture) {
  FILE *f = fopen(image_path().c_str(), "wb");
  fputs("not a jpeg at all", f);
  fclose(f);
  log_capture log;
  pic_header *pic = nullptr;
  ASSERT_EQ(camfail_load_image(&pic, 0), 0);
  EXPECT_EQ(log.lines("CAMFAIL: failed parse_jfif_header").size(), 1u);
  EXPECT_EQ(pic->data_length, 11588u);
  camfail_free_image(&pic);
}

}  // namespace
