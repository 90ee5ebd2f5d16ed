// Tests of the video decoder detection against the chip models on the
// simulated bus: each board variant's type, decoder count, SDI flag and log
// lines, the probes on the bus and the reset lines, the TW9910 wiring, and
// the driver table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/board_detect.h"
#include "core/board_io.h"
#include "platform/decoder_models.h"
#include "platform/i2c_bus.h"
#include "tests/core/test_board_support.h"

namespace {

using board_test::log_capture;

// Runs decoder detection against chip models on a simulated I2C bus and checks what it leaves
// behind: the returned type, the decoder count and flags, the wiring record, the log lines, and
// the records of bus and board lines. All of this is global, so the fixture clears it before each
// test and removes chips, driver table and SDI option afterwards. A test sets up the chips and the
// SDI option first and detects last, because the outcome depends on both. A null driver table
// selects the built-in one.
class BoardDetect : public testing::Test {
 protected:
  void SetUp() override {
    i2c_bus_detach_all();
    i2c_bus_log_clear();
    board_io_reset();
    board_detect_reset();
    board_set_decoder_ops(nullptr);
    board_config.sdi_input = 0;
  }
  void TearDown() override {
    decoder_models_remove();
    // This also removes devices a test attached by hand, which are not among the decoder models.
    i2c_bus_detach_all();
    board_set_decoder_ops(nullptr);
    board_detect_reset();
    board_config.sdi_input = 0;
  }
  void fit(int tw9910, int tvp5158, int gv7601) {
    board_chips chips{tw9910, tvp5158, gv7601, 1, 0};
    // A failed ASSERT returns only from this helper, so the calling test carries on after
    // reporting it.
    ASSERT_EQ(decoder_models_fit(&chips), 0);
  }
};

const std::string TRY_GV = "DRIVER: detect_dmsd_hardware, trying GV7601";
const std::string TRY_TW = "DRIVER: detect_dmsd_hardware, trying TW9910";
const std::string TRY_TVP = "DRIVER: detect_dmsd_hardware, trying TVP5158";

struct variant {
  const char *name;
  // Inputs: the chips fitted, then the SDI option.
  int tw9910, tvp5158, gv7601, sdi_input;
  // Expected results. The lines below are the complete list with the DRIVER: prefix, so one probe
  // too many fails the row as well.
  int want_type, want_count, want_sdi, want_gv_missing;
  std::vector<std::string> want_lines;
};

TEST_F(BoardDetect, EachBoardVariantGivesItsTypeCountFlagAndLines) {
  // The SDI option picks the path. With it set, only the GV7601 is tried, and a missing chip still
  // gives count 1 and a type of its own, even with both other decoders fitted. Without it a fitted
  // GV7601 is ignored, and the TW9910 is tried before the TVP5158; the first one found ends the
  // search.
  const variant variants[] = {
      {"no decoder", 0, 0, 0, 0, DMSD_TYPE_NONE, 0, 0, 0,
       {TRY_TW, TRY_TVP, "DRIVER: DMSD_TYPE_NONE"}},
      {"TW9910", 1, 0, 0, 0, DMSD_TYPE_TW9910, 1, 0, 0, {TRY_TW, "DRIVER: detected TW9910"}},
      {"TVP5158", 0, 1, 0, 0, DMSD_TYPE_TVP5158, 1, 0, 0,
       {TRY_TW, TRY_TVP, "DRIVER: detected TVP5158"}},
      {"TW9910 before TVP5158", 1, 1, 0, 0, DMSD_TYPE_TW9910, 1, 0, 0,
       {TRY_TW, "DRIVER: detected TW9910"}},
      {"SDI with GV7601", 0, 0, 1, 1, DMSD_TYPE_GV7601, 1, 1, 0,
       {TRY_GV, "DRIVER: detected GV7601"}},
      {"SDI without GV7601", 1, 1, 0, 1, DMSD_TYPE_GV7601_MISSING, 1, 1, 1,
       {TRY_GV, "DRIVER: GV7601 not detected"}},
      {"GV7601 without SDI option", 0, 1, 1, 0, DMSD_TYPE_TVP5158, 1, 0, 0,
       {TRY_TW, TRY_TVP, "DRIVER: detected TVP5158"}},
  };
  for (const variant &v : variants) {
    SCOPED_TRACE(v.name);
    board_detect_reset();
    // Each fit replaces the one before: the TVP5158 row would otherwise still find the TW9910 of
    // the row above it.
    fit(v.tw9910, v.tvp5158, v.gv7601);
    board_config.sdi_input = v.sdi_input;
    log_capture log;
    EXPECT_EQ(detect_dmsd_hardware(), v.want_type);
    EXPECT_EQ(board_decoder_count, v.want_count);
    EXPECT_EQ(board_config.sdi_input, v.want_sdi);
    EXPECT_EQ(board_gv7601_missing, v.want_gv_missing);
    EXPECT_EQ(log.lines("DRIVER:"), v.want_lines);
    EXPECT_EQ(platform_dmsd_type(), v.want_type);
  }
}

TEST_F(BoardDetect, ProbesAreTheTw9910ReadAndTheTvp5158Write) {
  fit(0, 1, 0);
  ASSERT_EQ(detect_dmsd_hardware(), DMSD_TYPE_TVP5158);
  auto tw = i2c_bus_log(I2C_LOG_ALL, BOARD_TW9910_I2C);
  // A single read of register 0 settles it: no acknowledge means no TW9910, and detection moves
  // on.
  ASSERT_EQ(tw.size(), 1u);
  EXPECT_EQ(tw[0].is_write, 0);
  EXPECT_EQ(tw[0].reg, 0u);
  EXPECT_EQ(tw[0].status, I2C_ERR_NO_ACK);
  // Only writes are asked for, so reads at this address do not affect the count of one.
  auto tvp = i2c_bus_log(I2C_LOG_WRITES, BOARD_TVP5158_I2C);
  ASSERT_EQ(tvp.size(), 1u);
  EXPECT_EQ(tvp[0].reg, 0xFFu);
  EXPECT_EQ(tvp[0].value, 0);
  EXPECT_EQ(tvp[0].status, I2C_OK);
  EXPECT_TRUE(i2c_bus_log(I2C_LOG_ALL, BOARD_GV7601_I2C).empty());  // no SDI option

  // Reset pulses: line 77 first, then the TVP5158's 2058; 2059 ends high.
  const std::vector<board_io_record> pulse = {
      {0, BOARD_IO_DIR, 1}, {0, BOARD_IO_LEVEL, 0}, {0, BOARD_IO_LEVEL, 1}};
  // Both reset lines must show the same steps: made an output, driven low, driven high.
  for (int line : {BOARD_LINE_DECODER_RESET, BOARD_LINE_TVP5158_RESET}) {
    auto got = board_io_log(line);
    ASSERT_EQ(got.size(), pulse.size()) << line;
    // Only what and value are compared; the first field of a record is not.
    for (size_t i = 0; i < pulse.size(); i++) {
      EXPECT_EQ(got[i].what, pulse[i].what) << line;
      EXPECT_EQ(got[i].value, pulse[i].value) << line;
    }
  }
  EXPECT_EQ(board_io_is_output(BOARD_LINE_TVP5158_ENABLE), 1);
  EXPECT_EQ(board_io_get(BOARD_LINE_TVP5158_ENABLE), 1);
}

TEST_F(BoardDetect, Tw9910FillsItsWiringRecord) {
  fit(1, 0, 0);
  ASSERT_EQ(detect_dmsd_hardware(), DMSD_TYPE_TW9910);
  // The values are spelled out as numbers, so a changed board constant fails here too.
  const board_decoder_wiring &w = board_tw9910_wiring;
  EXPECT_EQ(w.present, 1);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.i2c_address, 0x88);
  EXPECT_EQ(w.reset_line, 77);
  EXPECT_EQ(w.vsync_line, 79);
  EXPECT_EQ(w.hsync_line, 76);
  EXPECT_EQ(w.reset2_line, -1);
  EXPECT_EQ(w.level, 32);
  // The TVP5158 was not tried.
  EXPECT_TRUE(i2c_bus_log(I2C_LOG_ALL, BOARD_TVP5158_I2C).empty());
  EXPECT_TRUE(board_io_log(BOARD_LINE_TVP5158_RESET).empty());
}

TEST_F(BoardDetect, ChipAtTvp5158AddressWithWrongIdentityIsNone) {
  // Something acknowledges 0xB4 but is not a TVP5158: its install fails.
  static i2c_regfile other;
  i2c_regfile_init(&other, 0);
  ASSERT_EQ(i2c_bus_attach(BOARD_TVP5158_I2C, "other", &i2c_regfile_ops, &other, 1), I2C_OK);
  log_capture log;
  EXPECT_EQ(detect_dmsd_hardware(), DMSD_TYPE_NONE);
  EXPECT_EQ(board_decoder_count, 0);
  auto lines = log.lines("DRIVER:");
  // Stops here if nothing was logged, since back() needs at least one line. Only the last line is
  // compared, which leaves open what the failed install logs before it.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "DRIVER: DMSD_TYPE_NONE");
}

TEST_F(BoardDetect, Tvp5158RefusingTheWriteIsNone) {
  fit(0, 1, 0);
  // 0xFF is the register the probe writes, so the chip is fitted but the probe itself fails.
  decoder_models_regs(TVP5158_MODEL_ADDRESS)->fail_reg = 0xFF;
  EXPECT_EQ(detect_dmsd_hardware(), DMSD_TYPE_NONE);
  EXPECT_EQ(board_decoder_count, 0);
}

// A driver table that records its calls.
struct calls {
  // No row expects decoder -9, so this start value shows up if no install was called.
  int gv = 0, tw = 0, tvp = 0, last_decoder = -9;
  int gv_result = 0, tvp_result = 0;
} g_calls;

// The lambdas must convert to plain function pointers and so cannot capture; they reach the
// counters and the chosen results through the global g_calls.
const board_decoder_ops RECORDING_OPS = {
    .gv7601_install = [](int d) { g_calls.gv++; g_calls.last_decoder = d; return g_calls.gv_result; },
    .tw9910_install = [](int d) { g_calls.tw++; g_calls.last_decoder = d; return 0; },
    .tvp5158_install = [](int d) { g_calls.tvp++; g_calls.last_decoder = d; return g_calls.tvp_result; },
    .check_video_present = nullptr,
    .select_input = nullptr,
};

TEST_F(BoardDetect, InstallsGoThroughTheDriverTable) {
  board_set_decoder_ops(&RECORDING_OPS);
  struct row {
    int tw9910, tvp5158, sdi, gv_result, tvp_result;
    int want_type, want_gv, want_tw, want_tvp;
  } rows[] = {
      {1, 0, 0, 0, 0, DMSD_TYPE_TW9910, 0, 1, 0},
      {0, 1, 0, 0, 0, DMSD_TYPE_TVP5158, 0, 0, 1},
      {0, 1, 0, 0, -1, DMSD_TYPE_NONE, 0, 0, 1},
      {0, 0, 1, 0, 0, DMSD_TYPE_GV7601, 1, 0, 0},
      {0, 0, 1, -3, 0, DMSD_TYPE_GV7601_MISSING, 1, 0, 0},
  };
  for (const row &r : rows) {
    // Clears the results as well as the counters, so it has to come before the two assignments
    // below.
    g_calls = calls{};
    g_calls.gv_result = r.gv_result;
    g_calls.tvp_result = r.tvp_result;
    board_detect_reset();
    // No GV7601 is ever fitted here, yet one SDI row expects DMSD_TYPE_GV7601: for that chip the
    // install result alone decides. The TVP5158 must answer its probe and also install, so a
    // result of -1 gives no decoder.
    fit(r.tw9910, r.tvp5158, 0);
    board_config.sdi_input = r.sdi;
    EXPECT_EQ(detect_dmsd_hardware(), r.want_type);
    EXPECT_EQ(g_calls.gv, r.want_gv);
    EXPECT_EQ(g_calls.tw, r.want_tw);
    EXPECT_EQ(g_calls.tvp, r.want_tvp);
    EXPECT_EQ(g_calls.last_decoder, 0);
  }
}

TEST_F(BoardDetect, TypeIsDetectedOnceAndKept) {
  fit(1, 0, 0);
  // Nothing has been detected yet, so this first query runs the detection itself.
  EXPECT_EQ(platform_dmsd_type(), DMSD_TYPE_TW9910);
  i2c_bus_log_clear();
  decoder_models_remove();  // later answers must not probe again
  EXPECT_EQ(platform_dmsd_type(), DMSD_TYPE_TW9910);
  // An empty bus log shows that the second answer came from the stored type.
  EXPECT_TRUE(i2c_bus_log().empty());
  // An explicit detection probes again.
  EXPECT_EQ(detect_dmsd_hardware(), DMSD_TYPE_NONE);
  // The explicit detection replaced the stored type, so the query now follows it.
  EXPECT_EQ(platform_dmsd_type(), DMSD_TYPE_NONE);
}

TEST_F(BoardDetect, DataDirectorySettingChoosesTheBoard) {
  char tmpl[] = "/tmp/board_detect_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/" + BOARD_SETTINGS_FILE;
  // Keys a row leaves out take their defaults: TVP5158 fitted, the other two absent, SDI off. The
  // second row therefore still has a TVP5158, but the SDI option leads to the GV7601.
  struct row {
    const char *settings;
    int want_type, want_sdi;
  } rows[] = {
      {"tw9910 = 1\ntvp5158 = 0\n", DMSD_TYPE_TW9910, 0},
      {"gv7601 = 1\nsdi_input = 1\n", DMSD_TYPE_GV7601, 1},
      {"tvp5158 = 0\nsdi_input = 1\n", DMSD_TYPE_GV7601_MISSING, 1},
      {"", DMSD_TYPE_TVP5158, 0},  // the defaults
  };
  for (const row &r : rows) {
    // Opening truncates the file, so nothing remains of the previous row, and the temporary closes
    // it before the settings are read.
    std::ofstream(path) << r.settings;
    board_detect_reset();
    ASSERT_EQ(board_detect_init(dir), 0);
    EXPECT_EQ(board_config.sdi_input, r.want_sdi) << r.settings;
    EXPECT_EQ(detect_dmsd_hardware(), r.want_type) << r.settings;
  }
  unlink(path.c_str());
  // A first start writes the settings file.
  ASSERT_EQ(board_detect_init(dir), 0);
  EXPECT_EQ(access(path.c_str(), R_OK), 0);
  unlink(path.c_str());
  // rmdir removes only an empty directory, so the settings file has to go first.
  rmdir(dir.c_str());
}

}  // namespace
