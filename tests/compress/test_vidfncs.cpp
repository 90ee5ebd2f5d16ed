// Camera variables and the per-image text block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture/decoder.h"
#include "compress/compress_links.h"
#include "compress/jfif.h"
#include "compress/vidfncs.h"
#include "config/sys_vars.h"
#include "tests/compress/camcfg_test_env.h"
#include "tests/core/test_board_support.h"

namespace {

using board_test::log_capture;

std::string var(const char *name) {
  char buf[512];
  find_sysvar_value(name, buf, sizeof buf, 0);
  return buf;
}

// Builds one text block and checks the builder's contract on the way: the returned length excludes
// the terminator, stays below the buffer size, and a NUL stands at exactly that index. The default
// frame 7 is what appears as "FrameNum: 00000007" in the exact comparisons.
std::string block(int camera, int kind = 1, int row = 0, const char *analytics = nullptr, size_t size = 4096,
                  uint32_t *flags = nullptr, uint32_t frame = 7) {
  // The buffer starts as 0x7f bytes and not zeros, so the NUL check in this helper passes only if
  // the builder wrote the terminator itself.
  std::string buf(size, '\x7f');
  int n = vidfncs_build_image_text(buf.data(), size, camera, kind, row, "SITE1", flags, frame, analytics, 0);
  EXPECT_GE(n, 0);
  EXPECT_LT(size_t(n), size);
  EXPECT_EQ(buf[size_t(n)], '\0');
  return buf.substr(0, size_t(n));
}

class VidFncs : public ::testing::Test {
 protected:
  // The status message is set through the jfif module, so it is cleared separately from the
  // vidfncs state; a leftover message would add a Comments line and break the tests that compare a
  // whole block.
  void SetUp() override {
    camcfg_test_init();
    vidfncs_reset_for_test();
    jfif_img_set_status_msg("");
  }
  void TearDown() override {
    vidfncs_reset_for_test();
    jfif_img_set_status_msg("");
  }
};

TEST_F(VidFncs, MinimalBlock) {
  // Slave-codec form (kind 2): no image text, an Actmask line of zeros.
  EXPECT_EQ(block(1, 2),
            "Site-Id: SITE1\r\n"
            "Actmask:0x0000,0x0000,0x0000,0x0000,0x0000,0x0000,0x0000,0x0000,0x0000,0x0000,0x0000,0x0000,"
            "0x0000,0x0000,0x0000,0x0000\n"
            "Active-zones: 0\r\n"
            "FrameNum: 00000007\r\n");
}

TEST_F(VidFncs, AliasCommentsAndPrivacyZone) {
  jfif_img_set_status_msg("Car park");
  // The variable array counts from 0 and the functions count cameras from 1, so element 2 belongs
  // to camera 3.
  ASSERT_EQ(set_sysvar("alias_number[2]", "17"), 0);
  EXPECT_EQ(vidfncs_alias_number(3), 17);
  EXPECT_EQ(compress_alias_number(3), 17);
  // Coordinates are given in tenths and printed with two decimals: 10, 20, 105, 300 come out as
  // 1.00, 2.00, 10.50, 30.00.
  vidfncs_set_privacy_zone(3, 10, 20, 105, 300);
  std::string b = block(3, 1);
  EXPECT_NE(b.find("Comments: Car park\r\nAlias: 17\r\n"), std::string::npos) << b;
  EXPECT_NE(b.find("PrivZone:1.00,2.00,10.50,30.00\r\n"), std::string::npos) << b;
  // Alias 0 and an empty comment give no lines; a zone with equal x values is not reported.
  jfif_img_set_status_msg("");
  ASSERT_EQ(set_sysvar("alias_number[2]", "0"), 0);
  vidfncs_set_privacy_zone(3, 10, 20, 10, 300);
  b = block(3, 1);
  EXPECT_EQ(b.find("Alias"), std::string::npos);
  EXPECT_EQ(b.find("Comments"), std::string::npos);
  EXPECT_EQ(b.find("PrivZone"), std::string::npos);
}

TEST_F(VidFncs, ActmaskIsEmptiedOnceSent) {
  // Words 0 and 15 are the first and last of the sixteen on the line. They are stored for row 1,
  // so the block has to be built with row 1 to show them.
  vidfncs_set_activity_word(4, 1, 0, 0x1234);
  vidfncs_set_activity_word(4, 1, 15, 0xBEEF);
  std::string b = block(4, 2, 1);
  // The separators fix the positions: the first word follows the label directly, and the last is
  // followed by the newline instead of a comma.
  EXPECT_NE(b.find("Actmask:0x1234,0x0000,"), std::string::npos) << b;
  EXPECT_NE(b.find(",0xBEEF\n"), std::string::npos) << b;
  // An identical second call finds zeros, because building the block consumes the row. A caller
  // that builds a block and drops it loses that activity.
  b = block(4, 2, 1);
  EXPECT_NE(b.find("Actmask:0x0000,"), std::string::npos);
  EXPECT_EQ(b.find("BEEF"), std::string::npos);
  // Camera 33 has no Actmask line.
  EXPECT_EQ(block(33, 2).find("Actmask"), std::string::npos);
}

int g_hint;
// The builder passes a channel counted from 0, so camera 2 prints "Text1". Setting new_lines to 1
// is what makes the builder report VIDFNCS_FLAG_NEW_TEXT to its caller.
int image_text(int channel, int hint, char *out, size_t room, int *new_lines) {
  g_hint = hint;
  *new_lines = 1;
  return snprintf(out, room, "Text%d: hello\r\n", channel);
}
// Unlike image_text, this source receives the camera number counted from 1: camera 2 prints
// "Stream: 2".
int stream_text(int camera, char *out, size_t room) { return snprintf(out, room, "Stream: %d\r\n", camera); }
int detector_text(int, char *out, size_t room) { return snprintf(out, room, "Detectors: 1\r\n"); }
int zone_text(int, char *out, size_t room) { return snprintf(out, room, "Zones: master\r\n"); }

// All four sources are registered, yet kind 1 must leave the stream text out. The whole block is
// compared, so an extra line or a changed order fails as well.
TEST_F(VidFncs, MasterKindOneTakesTheOwnersTexts) {
  vidfncs_sources s{};
  s.image_text = image_text;
  s.stream_text = stream_text;
  s.detector_text = detector_text;
  s.zone_text = zone_text;
  vidfncs_set_sources(&s);
  uint32_t flags = 0;
  std::string b = block(2, 1, 0, nullptr, 4096, &flags);
  EXPECT_EQ(b,
            "Site-Id: SITE1\r\n"
            "Text1: hello\r\n"
            "Detectors: 1\r\n"
            "Zones: master\r\n"
            "FrameNum: 00000007\r\n");
  EXPECT_EQ(flags, VIDFNCS_FLAG_NEW_TEXT);
  // Kind 2 takes the stream text instead of the image text.
  b = block(2, 2, 0, nullptr, 4096, &flags);
  EXPECT_NE(b.find("Stream: 2\r\n"), std::string::npos);
  EXPECT_EQ(b.find("Text1"), std::string::npos);
  EXPECT_EQ(flags, 0u);
}

const char *long_line(int) { return "EVENT-LOG-LINE-THAT-IS-QUITE-LONG-0123456789"; }
// Latitude is filled and longitude is left empty on purpose, so one call covers both a printed
// line and an omitted one.
int gps(vidfncs_gps_text *t) {
  t->time = "12:00:00";
  t->lat = "51.5";
  t->lon = "";
  return 1;
}

TEST_F(VidFncs, SlaveFormLinesAndFeatureBits) {
  vidfncs_sources s{};
  s.gps = gps;
  s.event_log_line = long_line;
  s.radar = [] { return "88 km/h"; };
  s.detector_state = [](int) { return uint32_t(0xA5); };
  vidfncs_set_sources(&s);
  // Slave form is a global mode, switched back at the end of the test. The first block is built
  // before any feature bit is set: the detector state is printed even so, as eight hex digits,
  // while the GPS lines are held back.
  vidfncs_set_slave_codec(1);
  std::string b = block(1, 1);
  EXPECT_NE(b.find("Detector-state: 000000A5\r\n"), std::string::npos);
  EXPECT_EQ(b.find("GPSTime"), std::string::npos) << "GPS lines need the feature bit";
  vidfncs_set_features(VIDFNCS_FEATURE_GPS | VIDFNCS_FEATURE_RADAR | VIDFNCS_FEATURE_EVENT_LOG);
  b = block(1, 1);
  EXPECT_NE(b.find("GPSTime: 12:00:00\nLat: 51.5\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("Long:"), std::string::npos) << "empty texts give no line";
  EXPECT_NE(b.find("RADAR: 88 km/h\n"), std::string::npos);
  vidfncs_set_slave_codec(0);
}

// The block is bounded: every buffer size gives a terminated prefix of
// the full block, never more.
TEST_F(VidFncs, SmallBuffersTruncate) {
  vidfncs_sources s{};
  s.event_log_line = long_line;
  s.image_text = image_text;
  vidfncs_set_sources(&s);
  vidfncs_set_features(VIDFNCS_FEATURE_EVENT_LOG);
  vidfncs_set_slave_codec(1);
  // The reference text must be longer than 200 characters so that the sizes 17 and 100 really cut
  // it. Repeated builds are comparable because the frame number is fixed and no activity words are
  // set.
  const std::string full = block(5, 2);
  ASSERT_GT(full.size(), 200u);
  for (size_t size : {size_t(1), size_t(2), size_t(17), size_t(100), full.size(), full.size() + 1}) {
    // One byte goes to the terminator, so size 1 gives an empty string, full.size() loses the last
    // character, and full.size() + 1 is the smallest buffer that holds everything.
    std::string b = block(5, 2, 0, nullptr, size);
    EXPECT_EQ(b, full.substr(0, size - 1)) << size;
  }
  vidfncs_set_slave_codec(0);
}

TEST_F(VidFncs, CameraTitles) {
  vidfncs_set_camera_title(1, "A title that is much longer than twenty-nine characters");
  char title[64];
  vidfncs_get_camera_title(1, title, sizeof title);
  EXPECT_STREQ(title, "A title that is much longer t");
  EXPECT_EQ(strlen(title), 29u);
  EXPECT_EQ(var("c_title[0]"), "A title that is much longer t");
  vidfncs_set_camera_title(TEST_CAMERAS + 1, "ignored");
  vidfncs_set_camera_title(0, "ignored");
  // The buffer still contains camera 1's title, so an empty result proves that the getter writes a
  // terminator for a camera out of range too.
  vidfncs_get_camera_title(TEST_CAMERAS + 1, title, sizeof title);
  EXPECT_STREQ(title, "");
}

int first_fn(int, char *out, size_t room) { return snprintf(out, room, "First\r\n"); }
int second_fn(int, char *out, size_t room) { return snprintf(out, room, "Second\r\n"); }

// The log tells the first registration from later ones, which relies on SetUp having left the list
// empty.
TEST_F(VidFncs, HeaderTextFunctionsInRegistrationOrder) {
  log_capture log;
  EXPECT_EQ(vidfncs_add_header_text_func(first_fn), 1);
  EXPECT_EQ(vidfncs_add_header_text_func(second_fn), 1);
  const std::string text = log.take();
  EXPECT_NE(text.find("VIDFNCS: Adding first list entry\n"), std::string::npos);
  EXPECT_NE(text.find("VIDFNCS: Adding another list entry\n"), std::string::npos);
  EXPECT_NE(block(1, 1).find("First\r\nSecond\r\n"), std::string::npos);
  // Two entries are already taken, so counting from 2 fills the pool exactly. The same function
  // may be registered repeatedly, and each registration uses an entry.
  for (int i = 2; i < VIDFNCS_LIST_POOL; i++) EXPECT_EQ(vidfncs_add_header_text_func(first_fn), 1);
  EXPECT_EQ(vidfncs_add_header_text_func(first_fn), 0) << "pool used up";
}

TEST_F(VidFncs, VariablesAndDecoderActions) {
  EXPECT_EQ(var("cam_auto_exp_target[5]"), "45");
  EXPECT_EQ(var("sys_cams"), std::to_string(TEST_CAMERAS));
  EXPECT_EQ(set_sysvar("sys_cams", "3"), -1) << "read only";
  ASSERT_EQ(set_sysvar("cam_mode[6]", "3"), 0);
  EXPECT_EQ(compress_cam_mode(7), 3);
  ASSERT_EQ(set_sysvar("cam_mode[6]", "2"), 0);
  log_capture log;
  // The value is two 32-bit words with the low one first: "5,1" puts 5 in bits 0 to 31 and 1 in
  // bits 32 to 63, giving 0x0000000100000005.
  ASSERT_EQ(set_sysvar("comb_filter", "5,1"), 0);
  EXPECT_EQ(log.lines("VIDFNCS: setting camera comb filters to 0x0000000100000005").size(), 1u);
}

}  // namespace
