// Tests of the board's video set-up: the FMS6501 writes on the simulated
// bus and their failures, the HDMI PLL configuration as shifted out on its
// lines, the output start and select lines, the shared line 2055, and the
// timing generator words of each output mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/board_io.h"
#include "core/board_video.h"
#include "platform/decoder_models.h"
#include "platform/i2c_bus.h"
#include "tests/core/test_board_support.h"

namespace {

using board_test::log_capture;

class BoardVideo : public testing::Test {
 protected:
  void SetUp() override {
    i2c_bus_detach_all();
    i2c_bus_log_clear();
    board_io_reset();
    board_video_reset();
    platform_vo_60hz = 0;
    board_chips chips{0, 0, 0, 1, 0};
    ASSERT_EQ(decoder_models_fit(&chips), 0);
  }
  void TearDown() override {
    decoder_models_remove();
    board_video_reset();
    platform_vo_60hz = 0;
  }
};

struct reg_write {
  uint32_t reg;
  uint8_t value;
  bool operator==(const reg_write &o) const { return reg == o.reg && value == o.value; }
};

std::vector<reg_write> mux_writes() {
  std::vector<reg_write> out;
  for (const i2c_bus_record &r : i2c_bus_log(I2C_LOG_WRITES, BOARD_FMS6501_I2C))
    out.push_back({r.reg, r.value});
  return out;
}

std::vector<int> levels(int line) {
  std::vector<int> out;
  for (const board_io_record &r : board_io_log(line))
    if (r.what == BOARD_IO_LEVEL) out.push_back(r.value);
  return out;
}

TEST_F(BoardVideo, MuxSetUpWritesItsRegistersOnce) {
  log_capture log;
  ASSERT_EQ(mux_drv_init(), 0);
  std::vector<reg_write> want;
  for (uint32_t r = 1; r <= 9; r++) want.push_back({r, 0});
  want.push_back({29, 0xFF});
  want.push_back({30, 0x0F});
  for (uint32_t j = 1; j <= 4; j++) want.push_back({j, uint8_t(0x80 + j)});
  EXPECT_EQ(mux_writes(), want);
  EXPECT_EQ(levels(BOARD_LINE_MUX_ENABLE), (std::vector<int>{1, 0}));
  EXPECT_EQ(log.lines("MUX_DRV:"), std::vector<std::string>{"MUX_DRV: Initialising FM6501"});
  i2c_bus_log_clear();
  EXPECT_EQ(mux_drv_init(), 0);
  EXPECT_TRUE(mux_writes().empty());
}

TEST_F(BoardVideo, MuxOutputErrorStopsTheSetUp) {
  decoder_models_regs(FMS6501_MODEL_ADDRESS)->fail_reg = 5;
  log_capture log;
  EXPECT_EQ(mux_drv_init(), I2C_ERR_DATA_NAK);
  auto writes = mux_writes();
  ASSERT_EQ(writes.size(), 5u);  // outputs 1-5, the fifth refused
  EXPECT_EQ(writes.back().reg, 5u);
  EXPECT_EQ(log.lines("MUX_DRV:"),
            (std::vector<std::string>{"MUX_DRV: Initialising FM6501",
                                      "MUX_DRV: I2C error -2 mux output 5 faulty"}));
}

TEST_F(BoardVideo, ClampAndSwitchErrorsAreLoggedAndTheSetUpGoesOn) {
  decoder_models_regs(FMS6501_MODEL_ADDRESS)->fail_reg = 29;
  log_capture log;
  EXPECT_EQ(mux_drv_init(), 0);
  EXPECT_EQ(log.lines("MAIN: Error"),
            std::vector<std::string>{"MAIN: Error writing to FMS6501 clamp1"});
  EXPECT_EQ(mux_writes().back(), (reg_write{4, 0x84}));

  board_video_reset();
  decoder_models_regs(FMS6501_MODEL_ADDRESS)->fail_reg = 30;
  EXPECT_EQ(mux_drv_init(), 0);
  EXPECT_EQ(log.lines("MAIN: Error"),
            std::vector<std::string>{"MAIN: Error writing to FMS6501 clamp2"});
}

TEST_F(BoardVideo, MissingMuxFailsAtTheFirstOutput) {
  decoder_models_remove();
  log_capture log;
  EXPECT_EQ(mux_drv_init(), I2C_ERR_NO_ACK);
  EXPECT_EQ(log.lines("MUX_DRV: I2C"),
            std::vector<std::string>{"MUX_DRV: I2C error -1 mux output 1 faulty"});
}

// The hex text a PLL received: one bit per rising clock edge (the data
// line's level then), and whether a load pulse followed the last bit.
std::string shifted_config(bool *loaded) {
  int data = 0, bits = 0, digit = 0;
  std::string text;
  *loaded = false;
  for (const board_io_record &r : board_io_log()) {
    if (r.what != BOARD_IO_LEVEL) continue;
    if (r.line == BOARD_PLL_LINE_DATA) data = r.value;
    if (r.line == BOARD_PLL_LINE_CLOCK && r.value == 1) {
      *loaded = false;
      digit = digit << 1 | data;
      if (++bits % 4 == 0) {
        text += "0123456789ABCDEF"[digit];
        digit = 0;
      }
    }
    if (r.line == BOARD_PLL_LINE_LOAD && r.value == 1) *loaded = true;
  }
  return bits % 4 == 0 ? text : text + "?";
}

TEST_F(BoardVideo, HdmiPllReceivesItsConfigurationString) {
  ASSERT_EQ(platform_hdmi_pll_load(), 0);
  bool loaded = false;
  EXPECT_EQ(shifted_config(&loaded), "6C03026DFFB46C0487DB80FFFFFFFDD5FEE66FFF");
  EXPECT_TRUE(loaded);
  for (int line : {BOARD_PLL_LINE_CLOCK, BOARD_PLL_LINE_DATA, BOARD_PLL_LINE_LOAD})
    EXPECT_EQ(board_io_is_output(line), 1) << line;
  EXPECT_EQ(board_io_get(BOARD_PLL_LINE_CLOCK), 0);
  EXPECT_EQ(board_io_get(BOARD_PLL_LINE_LOAD), 0);
}

TEST_F(BoardVideo, PllRefusesBadConfigurationsWithoutShifting) {
  EXPECT_EQ(board_pll_load(0, "6C"), -1);  // not set up
  EXPECT_EQ(board_pll_setup(1, 1), -1);
  EXPECT_EQ(board_pll_setup(0, 0), -1);
  ASSERT_EQ(board_pll_setup(0, 1), 0);
  board_io_log_clear();
  EXPECT_EQ(board_pll_load(0, "6C0G"), -1);
  EXPECT_EQ(board_pll_load(0, ""), -1);
  EXPECT_EQ(board_pll_load(0, nullptr), -1);
  EXPECT_TRUE(board_io_log().empty());
  EXPECT_EQ(board_pll_load(0, "a5"), 0);  // lower case digits are hex too
  bool loaded = false;
  EXPECT_EQ(shifted_config(&loaded), "A5");
}

TEST_F(BoardVideo, VideoOutputStartSelectsVgaForStandards8To13) {
  for (int std : {0, 7, 8, 13, 14}) {
    SCOPED_TRACE(std);
    board_io_reset();
    log_capture log;
    EXPECT_EQ(platform_vo_initialise(0, std), 0);
    bool vga = std >= 8 && std <= 13;
    std::vector<std::string> want = {"DRIVER: platform_vo_initialise, vid_std = " +
                                     std::to_string(std)};
    if (vga) want.push_back("DRIVER: platform_vo_initialise, enable SEL_VGA_COMP");
    EXPECT_EQ(log.lines("DRIVER:"), want);
    EXPECT_EQ(board_io_get(BOARD_LINE_SEL_VGA_COMP), vga ? 1 : 0);
  }
}

TEST_F(BoardVideo, OutputSelectLinesFollowBits0And1) {
  for (uint32_t word : {0u, 1u, 2u, 3u, 0xFFFFFFFCu}) {
    ASSERT_EQ(platform_vo_output_select(&word), 0);
    EXPECT_EQ(board_io_get(BOARD_LINE_OUTPUT_SELECT0), int(word & 1)) << word;
    EXPECT_EQ(board_io_get(BOARD_LINE_OUTPUT_SELECT1), int((word >> 1) & 1)) << word;
  }
  EXPECT_EQ(platform_vo_output_select(nullptr), -1);
}

TEST_F(BoardVideo, SharedLineIsLowWhileAnyRequesterHoldsIt) {
  EXPECT_EQ(platform_shared_output_set(1, 0, 1), -1);
  EXPECT_EQ(platform_shared_output_set(0, 1, 1), -1);
  EXPECT_EQ(board_io_is_output(BOARD_LINE_SHARED_OUTPUT), 0);  // refused calls set nothing up
  struct step {
    int requester, on, want_level;
  } steps[] = {{0, 1, 0}, {16, 1, 0}, {0, 0, 0}, {16, 0, 1}, {16, 0, 1}, {16, 1, 0}, {16, 0, 1}};
  for (const step &s : steps) {
    ASSERT_EQ(platform_shared_output_set(s.requester, 0, s.on), 0);
    EXPECT_EQ(board_io_get(BOARD_LINE_SHARED_OUTPUT), s.want_level)
        << s.requester << " " << s.on;
  }
  EXPECT_EQ(board_io_is_output(BOARD_LINE_SHARED_OUTPUT), 1);
}

struct timing_case {
  int mode, sixty_hz;
  uint32_t lines0, lines1, active_lines, pixels;
  uint32_t h_start, h_end, v_start, hsync_start, hsync_end, vsync_start, vsync_end;
  uint32_t mode_word, control;
};

TEST_F(BoardVideo, TimingGeneratorWordsOfEachMode) {
  const timing_case cases[] = {
      {0, 0, 313, 312, 288, 864, 272, 272 + 2 * 704 - 1, 21, 4, 68, 0, 0, 0xC6001, 0x8344},
      {1, 1, 263, 262, 240, 858, 288, 288 + 2 * 708 - 1, 18, 12, 76, 0, 0, 0xC6001, 0x8344},
      {3, 1, 525, 525, 480, 858, 144, 144 + 708 - 1, 36, 16, 74, 9, 6, 0x4E6007, 0x43C4},
      {4, 0, 625, 625, 576, 864, 136, 136 + 704 - 1, 21, 4, 68, 0, 0, 0x4E6007, 0x43C4},
      {5, 1, 750, 750, 720, 1650, 370, 370 + 1280 - 1, 30, 110, 150, 5, 10, 0x4E6007, 0x43C4},
      {5, 0, 750, 750, 720, 1980, 700, 700 + 1280 - 1, 30, 440, 480, 5, 10, 0x4E6007, 0x43C4},
      {6, 1, 563, 562, 540, 2200, 280, 280 + 1920 - 1, 22, 88, 132, 2, 7, 0x4E6007, 0x43C4},
      {6, 0, 563, 562, 540, 2640, 720, 720 + 1920 - 1, 22, 528, 572, 2, 7, 0x4E6007, 0x43C4},
      {7, 0, 1125, 1125, 1080, 2200, 280, 280 + 1920 - 1, 30, 88, 132, 4, 14, 0x4E6007, 0x43C4},
      {10, 0, 628, 628, 600, 1056, 214, 214 + 832 - 1, 27, 0, 128, 0, 2, 0xC6003, 0x83C4},
      {11, 1, 806, 806, 768, 1344, 264, 264 + 1056 - 1, 27, 0, 136, 0, 2, 0xC6003, 0x83C4},
  };
  for (const timing_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " 60Hz " << c.sixty_hz);
    platform_vo_60hz = c.sixty_hz;
    ASSERT_EQ(platform_vo_set_timing(c.mode), 0);
    EXPECT_EQ(board_vo_tg_read(VO_TG_LINES0), c.lines0);
    EXPECT_EQ(board_vo_tg_read(VO_TG_LINES1), c.lines1);
    EXPECT_EQ(board_vo_tg_read(VO_TG_ACTIVE_LINES), c.active_lines);
    EXPECT_EQ(board_vo_tg_read(VO_TG_PIXELS), c.pixels);
    EXPECT_EQ(board_vo_tg_read(VO_TG_HACTIVE), c.h_start | c.h_end << 16);
    EXPECT_EQ(board_vo_tg_read(VO_TG_VSTART), c.v_start);
    EXPECT_EQ(board_vo_tg_read(VO_TG_HSYNC), c.hsync_start | c.hsync_end << 16);
    EXPECT_EQ(board_vo_tg_read(VO_TG_VSYNC), c.vsync_start | c.vsync_end << 16);
    EXPECT_EQ(board_vo_tg_read(VO_TG_MODE), c.mode_word);
    EXPECT_EQ(board_vo_tg_read(VO_TG_CONTROL), c.control);
  }
}

TEST_F(BoardVideo, UnknownModesAreRefusedAndWriteNothing) {
  board_vo_timing t{};
  ASSERT_EQ(platform_vo_set_timing(4), 0);
  for (int mode : {-1, 2, 8, 9, 12}) {
    EXPECT_EQ(platform_vo_timing_fill(mode, 0, &t), -1) << mode;
    EXPECT_EQ(platform_vo_set_timing(mode), -1) << mode;
  }
  EXPECT_EQ(platform_vo_timing_fill(4, 0, nullptr), -1);
  EXPECT_EQ(platform_vo_timing_write(4, nullptr), -1);
  EXPECT_EQ(board_vo_tg_read(VO_TG_LINES0), 625u);  // mode 4's words stay
  ASSERT_EQ(platform_vo_timing_fill(1, 0, &t), 0);
  EXPECT_EQ(t.clocks_per_pixel, 2u);
  ASSERT_EQ(platform_vo_timing_fill(3, 0, &t), 0);
  EXPECT_EQ(t.clocks_per_pixel, 1u);
}

}  // namespace
