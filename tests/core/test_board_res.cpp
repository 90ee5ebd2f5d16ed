// Tests of the capture resolution options: the apply rule (legal and
// illegal indices, free resolutions), the target hook, and the option
// variables through the system variable store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/sys_vars.h"
#include "core/board_res.h"
#include "tests/core/test_board_support.h"

namespace {

using board_test::log_capture;

class BoardRes : public testing::Test {
 protected:
  void SetUp() override { board_res_reset(); }
  void TearDown() override { board_res_reset(); }
};

TEST_F(BoardRes, IllegalPalIndexDefaultsToOption1) {
  current_sys_res[0] = 12;
  log_capture log;
  platform_res_apply();
  EXPECT_EQ(log.lines("COMMON_COMPRESS:"),
            (std::vector<std::string>{
                "COMMON_COMPRESS: setting NTSC 704 x 480",
                "COMMON_COMPRESS: attempting to select illegal PAL res option 12",
                "COMMON_COMPRESS: default PAL res option to 1 (704 x 512)",
                "COMMON_COMPRESS: setting PAL 704 x 512",
            }));
  EXPECT_EQ(current_sys_res[0], 1);
  EXPECT_EQ(board_res_system[0], 704);
  EXPECT_EQ(board_res_system[1], 512);
  EXPECT_EQ(board_res_system[2], 704);
  EXPECT_EQ(board_res_system[3], 480);
}

TEST_F(BoardRes, FreeResolutionsChangeNothing) {
  use_fixed_res_options = 0;
  current_sys_res[0] = 12;
  current_sys_res[1] = 0;
  board_res_system[0] = 1234;
  log_capture log;
  platform_res_apply();
  EXPECT_EQ(log.lines("COMMON_COMPRESS:"),
            std::vector<std::string>{"COMMON_COMPRESS: allow free resolutions settings"});
  EXPECT_EQ(current_sys_res[0], 12);
  EXPECT_EQ(board_res_system[0], 1234);
  EXPECT_EQ(board_res_system[2], 0);
}

TEST_F(BoardRes, EachIndexSelectsItsRow) {
  struct row {
    int pal, ntsc;
    int32_t want[4];  // PAL w, h, NTSC w, h
    int want_pal, want_ntsc;
  } rows[] = {
      {0, 0, {640, 512, 640, 480}, 0, 0}, {1, 1, {704, 512, 704, 480}, 1, 1},
      {2, 1, {640, 576, 704, 480}, 2, 1}, {3, 0, {704, 576, 640, 480}, 3, 0},
      {4, 2, {704, 512, 704, 480}, 1, 1}, {-1, -7, {704, 512, 704, 480}, 1, 1},
  };
  for (const row &r : rows) {
    current_sys_res[0] = r.pal;
    current_sys_res[1] = r.ntsc;
    platform_res_apply();
    for (int i = 0; i < 4; i++) EXPECT_EQ(board_res_system[i], r.want[i]) << r.pal << "," << r.ntsc;
    EXPECT_EQ(current_sys_res[0], r.want_pal);
    EXPECT_EQ(current_sys_res[1], r.want_ntsc);
  }
}

TEST_F(BoardRes, AppliedResolutionsGoToTheTarget) {
  int32_t ph = 0, pv = 0, nh = 0, nv = 0;
  board_res_target t{&ph, &pv, &nh, &nv};
  board_res_set_target(&t);
  current_sys_res[0] = 3;
  current_sys_res[1] = 0;
  platform_res_apply();
  EXPECT_EQ(ph, 704);
  EXPECT_EQ(pv, 576);
  EXPECT_EQ(nh, 640);
  EXPECT_EQ(nv, 480);
  EXPECT_EQ(board_res_system[0], 0);
  // A target with a missing word is refused in favour of the own words.
  board_res_target partial{&ph, nullptr, &nh, &nv};
  board_res_set_target(&partial);
  platform_res_apply();
  EXPECT_EQ(board_res_system[0], 704);
}

std::string value(const char *name) {
  char buffer[128];
  if (find_sysvar_value(name, buffer, sizeof buffer, 0) < 0) return "<none>";
  return buffer;
}

TEST_F(BoardRes, OptionVariablesApplyThroughTheStore) {
  static const int registered = platform_register_res_sysvars();
  ASSERT_EQ(registered, 0);
  EXPECT_EQ(value("pal_res_options"), "4");
  EXPECT_EQ(value("ntsc_res_options"), "2");
  EXPECT_EQ(value("pal_name[3]"), "704 x 576");
  EXPECT_EQ(value("ntsc_name[1]"), "704 x 480");
  EXPECT_EQ(value("ntsc_name[2]"), "");
  EXPECT_EQ(value("use_fixed_res_options"), "1");
  EXPECT_EQ(set_sysvar("pal_res_options", "5"), -1);  // read only
  EXPECT_EQ(set_sysvar("pal_name[0]", "1 x 1"), -1);

  ASSERT_EQ(set_sysvar("current_sys_res[0]", "2"), 0);
  EXPECT_EQ(board_res_system[0], 640);
  EXPECT_EQ(board_res_system[1], 576);

  // Both indices illegal: each element written applies the rule.
  ASSERT_EQ(set_sysvar("current_sys_res", "12,5"), 0);
  EXPECT_EQ(current_sys_res[0], 1);
  EXPECT_EQ(current_sys_res[1], 1);
  EXPECT_EQ(board_res_system[0], 704);
  EXPECT_EQ(board_res_system[3], 480);

  ASSERT_EQ(set_sysvar("use_fixed_res_options", "0"), 0);
  ASSERT_EQ(set_sysvar("current_sys_res[0]", "0"), 0);
  EXPECT_EQ(current_sys_res[0], 0);
  EXPECT_EQ(board_res_system[0], 704);  // free resolutions: nothing applied
}

}  // namespace
