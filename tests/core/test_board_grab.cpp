// Tests of the board layer's grab-engine answers (fixed answers, the
// decoder calls made for the grab engines, the input sense) and of the
// camera-detect callback list.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/board_grab.h"
#include "core/board_io.h"
#include "core/board_video.h"

namespace {

// Checks that the simple grab answers are constant or return their input, that decoder calls reach
// the driver table with the right arguments, and that camera-detect callbacks run in the order
// they were added. The driver table, board lines, 60 Hz flag and callback list are global, so a
// test that changes one sets it back or empties it at its end. Callbacks here are plain functions
// or lambdas without captures and record into static variables.
TEST(BoardGrab, FixedAnswersAndIdentityMaps) {
  EXPECT_EQ(platform_grab_true(), 1);
  EXPECT_EQ(platform_grab_false(), 0);
  EXPECT_EQ(platform_grab_one(7), 1);
  EXPECT_EQ(platform_grab_minus_one(7), -1);
  for (int v : {-5, 0, 3, 63}) {
    EXPECT_EQ(platform_grab_identity(v), v);
    EXPECT_EQ(platform_map_camera(v), v);
    EXPECT_EQ(platform_map_channel(v), v);
  }
  EXPECT_EQ(cam_dtct_stub(4), 0);
}

// The first number of an entry tells who wrote it: 1 the video check, 2 the input selection, 3 the
// test's own callback. intptr_t lets numbers and pointers share a row.
std::vector<std::vector<intptr_t>> g_trace;

const board_decoder_ops TRACE_OPS = {
    .gv7601_install = [](int) { return 0; },
    .tw9910_install = [](int) { return 0; },
    .tvp5158_install = [](int) { return 0; },
    .check_video_present =
        [](int decoder, int input, int live) {
          g_trace.push_back({1, decoder, input, live});
          return 1;
        },
    .select_input =
        [](int input, int c, board_select_fn, void *user) {
          g_trace.push_back({2, input, c, intptr_t(user)});
          return 0;
        },
};

TEST(BoardGrab, DecoderCallsPassTheirArguments) {
  board_set_decoder_ops(nullptr);
  EXPECT_EQ(platform_grab_check_video(2, 5), 0);  // built-in table: no check
  board_set_decoder_ops(&TRACE_OPS);
  g_trace.clear();
  EXPECT_EQ(platform_grab_check_video(2, 5), 1);
  static int user = 0;
  EXPECT_EQ(platform_grab_select_input(
                3, 10, 20, [](void *u, int b, int c) { g_trace.push_back({3, intptr_t(u), b, c}); },
                &user),
            1);
  // The callback runs before the table's select_input and gets both 10 and 20, while select_input
  // gets input 3 and only the 20. The video check adds a live value of 0 by itself.
  const std::vector<std::vector<intptr_t>> want = {
      {1, 2, 5, 0}, {3, intptr_t(&user), 10, 20}, {2, 3, 20, intptr_t(&user)}};
  EXPECT_EQ(g_trace, want);
  EXPECT_EQ(platform_grab_select_input(3, 1, 2, nullptr, nullptr), 0);
  board_set_decoder_ops(nullptr);
}

TEST(BoardGrab, CompletionCallsBackAtOnce) {
  static std::pair<void *, int> got{nullptr, 0};
  static int object = 0;
  EXPECT_EQ(platform_grab_complete(9, 42, [](void *o, int v) { got = {o, v}; }, &object), 1);
  EXPECT_EQ(got.first, &object);
  // The 42 reaches the callback; the leading 9 does not.
  EXPECT_EQ(got.second, 42);
  EXPECT_EQ(platform_grab_complete(9, 42, nullptr, &object), 0);
}

TEST(BoardGrab, InputSenseOfInput0FollowsLine78) {
  board_io_reset();
  struct row {
    int level, sixty_hz, want;
  } rows[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
  for (const row &r : rows) {
    board_io_apply_input(BOARD_LINE_INPUT_SENSE, r.level);
    platform_vo_60hz = r.sixty_hz;
    EXPECT_EQ(platform_grab_input_sense(0), r.want) << r.level << " " << r.sixty_hz;
    EXPECT_EQ(platform_grab_input_sense(1), 1);
    EXPECT_EQ(platform_grab_input_sense(15), 1);
  }
  platform_vo_60hz = 0;
  board_io_reset();
}

std::vector<std::pair<int, int>> g_calls;
// The last digit names the recorder and the rest the camera: camera 3 gives 31 here and 32 in
// record_b.
void record_a(int camera, int state) { g_calls.push_back({camera * 10 + 1, state}); }
void record_b(int camera, int state) { g_calls.push_back({camera * 10 + 2, state}); }

TEST(CamDetect, CallbacksRunInRegistrationOrderUpToTwentySlots) {
  ASSERT_EQ(cam_dtct_init(), 0);
  ASSERT_EQ(cam_dtct_init(), 0);  // once
  EXPECT_EQ(cam_dtct_is_initialised(), 1);
  cam_dtct_clear();
  EXPECT_EQ(cam_dtct_add_callback(nullptr), -1);
  ASSERT_EQ(cam_dtct_add_callback(record_b), 0);
  ASSERT_EQ(cam_dtct_add_callback(record_a), 0);
  g_calls.clear();
  cam_dtct_notify(3, 1);
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{32, 1}, {31, 1}}));

  // Starts at 2 because two slots are already taken. The same function may be added repeatedly,
  // and each entry is called.
  for (int i = 2; i < CAM_DTCT_CALLBACKS; i++) ASSERT_EQ(cam_dtct_add_callback(record_a), 0);
  EXPECT_EQ(cam_dtct_add_callback(record_b), -1);  // 21st
  g_calls.clear();
  cam_dtct_notify(1, 0);
  EXPECT_EQ(g_calls.size(), size_t(CAM_DTCT_CALLBACKS));
  // 12 is record_b for camera 1, still first after the refused add.
  EXPECT_EQ(g_calls.front(), (std::pair<int, int>{12, 0}));
  cam_dtct_clear();
  g_calls.clear();
  cam_dtct_notify(1, 0);
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
