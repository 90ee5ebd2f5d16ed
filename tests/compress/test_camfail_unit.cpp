// Camera failure detection in the running unit: a TW9910 board whose
// simulated camera 1 is unplugged reports the camera failed through the
// camera-detect service at start-up, and no other camera.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/system/unit_fixture.h"

namespace {

TEST(CamFailUnit, UnpluggedCameraIsReportedFailed) {
  std::string preset = testing::TempDir() + "camfail_unit_preset";
  ASSERT_EQ(std::system(("mkdir -p '" + preset + "'").c_str()), 0);
  std::ofstream(preset + "/board.ini") << "tw9910 = 1\ntvp5158 = 0\ngv7601 = 0\nfms6501 = 1\nsdi_input = 0\n";
  std::ofstream(preset + "/cameras.ini") << "camera1 = unplugged\n";
  unit_process unit;
  ASSERT_TRUE(unit.start({}, preset));
  const bool failed =
      unit.wait_for("FAILHAND: failhand_detect, process CAM_DTCT_TASK reported camera 1: exceeded min fail count", 20000);
  const bool started = unit.wait_for("FAILHAND: Start camera detection", 20000);
  const std::string log = unit.output();
  unit.stop();
  EXPECT_TRUE(failed) << log;
  EXPECT_TRUE(started);
  EXPECT_EQ(log.find("reported camera 2:"), std::string::npos) << "a single-input decoder serves camera 1 only";
  if (HasFailure()) std::cerr << log;
  std::system(("rm -rf '" + unit.data_dir + "'").c_str());
}

}  // namespace
