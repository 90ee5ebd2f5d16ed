// Tests of the TW9910 driver against the chip model on the simulated bus:
// initialisation, picture values, calibration, the image format, video
// present, interrupts and the console commands.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture/tw9910.h"
#include "core/main_init.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/video_env.h"

namespace {

using capture_test::log_capture;
using capture_test::printed;

auto &g_records = capture_test::mem_records;
const tw9910_cal_store &MEM_STORE = capture_test::mem_cal_store;

// Runs each test on the shared video environment with the model in manual mode, where a field
// comes when a test calls tw9910_model_step_field. That lets the interrupt tests decide exactly
// when a VSYNC arrives.
class Tw9910 : public testing::Test {
 protected:
  void SetUp() override {
    capture_test::video_env_up();
    capture_test::mem_cal_reset();
    tw9910_model_set_manual(1);  // no fields needed here
  }
  void TearDown() override {
    // The register command tests set this global to engineering mode; left set, it would unlock
    // the commands for the tests that follow.
    safe_mode_reason = 0;
    capture_test::video_env_down();
  }
};

TEST_F(Tw9910, InitialiseProgramsEachStandard) {
  // The registers whose value depends on the standard. The checks below that use plain numbers
  // hold for both standards.
  struct row {
    int standard;
    uint8_t std_reg, reg08, contrast, sat_u, sat_v;
  } rows[] = {{0, 0x01, 0x19, 91, 112, 64}, {1, 0x00, 0x13, 100, 134, 134}};
  for (const row &r : rows) {
    // Both resets are needed between rows. An initialised driver does not touch the chip again,
    // and registers left by the first standard could satisfy checks meant for the second.
    tw9910_reset_for_test();
    tw9910_model_reset();
    log_capture log;
    ASSERT_EQ(tw9910_initialise(0, r.standard), 0);
    std::string text = log.take();
    EXPECT_NE(text.find("TW9910: Detected decoder 0 revision 0 (reg 58)\n"), std::string::npos);
    EXPECT_NE(text.find("TW9910_DRV: load_cal_values(), using default settings\n"), std::string::npos);
    EXPECT_EQ(tw9910_model_reg(0x1C), r.std_reg);
    EXPECT_EQ(tw9910_model_reg(0x08), r.reg08);
    EXPECT_EQ(tw9910_model_reg(0x19), 0x06) << "the list's last write to 0x19 wins";
    EXPECT_EQ(tw9910_model_reg(0x23), 0xD2);
    EXPECT_EQ(tw9910_model_reg(0x22), 32) << "the board's level";
    EXPECT_EQ(tw9910_model_reg(0x06), 0x90);
    EXPECT_EQ(tw9910_model_reg(0x10), 0);
    EXPECT_EQ(tw9910_model_reg(0x11), r.contrast);
    EXPECT_EQ(tw9910_model_reg(0x13), r.sat_u);
    EXPECT_EQ(tw9910_model_reg(0x14), r.sat_v);
    EXPECT_EQ(tw9910_shadow(0, 0x11), r.contrast);
  }
}

TEST_F(Tw9910, ReinitialiseDoesNotTouchTheChip) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  // Clearing the log after the first start leaves only the traffic of the second. I2C_LOG_ALL
  // includes reads, so even a fresh look at the identity register would fail the test.
  i2c_bus_log_clear();
  EXPECT_EQ(tw9910_initialise(0, 0), 0);
  EXPECT_TRUE(i2c_bus_log(I2C_LOG_ALL, TW9910_MODEL_I2C_ADDRESS).empty());
}

TEST_F(Tw9910, WrongIdentityIsRefused) {
  // Static because the bus is given its address and the fixture's TearDown runs only after this
  // function has returned.
  static i2c_regfile other;
  i2c_regfile_init(&other, 0);
  other.regs[0] = 0x40;
  // The chip model holds this address, so it has to leave before another device can be attached
  // there.
  i2c_bus_detach(TW9910_MODEL_I2C_ADDRESS);
  ASSERT_EQ(i2c_bus_attach(TW9910_MODEL_I2C_ADDRESS, "other", &i2c_regfile_ops, &other, 1), I2C_OK);
  log_capture log;
  EXPECT_EQ(tw9910_initialise(0, 0), -1);
  // The identity is the upper five bits of register 0: 0x40 >> 3 = 8 is refused, while the
  // expected chip reads 0x58, which is 11 with revision 0 in the low three bits.
  EXPECT_EQ(log.lines("TW9910: Decoder").at(0), "TW9910: Decoder 0 wrong ID 8 (reg 40)");
  EXPECT_EQ(tw9910_initialise(0, 3), -1) << "standard 3 is refused";
}

TEST_F(Tw9910, FailedRegisterWriteEndsInitialisation) {
  static i2c_regfile chip;
  i2c_regfile_init(&chip, 0);
  chip.regs[0] = 0x58;
  // Makes the write to 0x19, which is part of the initialisation list, fail. Register 0x12 comes
  // later in that list, so it must still hold the 0 that the register file started with.
  chip.fail_reg = 0x19;
  i2c_bus_detach(TW9910_MODEL_I2C_ADDRESS);
  ASSERT_EQ(i2c_bus_attach(TW9910_MODEL_I2C_ADDRESS, "bad", &i2c_regfile_ops, &chip, 1), I2C_OK);
  EXPECT_NE(tw9910_initialise(0, 0), 0);
  EXPECT_EQ(chip.regs[0x12], 0) << "the list stops at the failed write";
  chip.fail_reg = -1;
  EXPECT_EQ(tw9910_initialise(0, 0), 0) << "the decoder stayed uninitialised";
}

TEST_F(Tw9910, StepsAreClampedAndCameraZeroHasNone) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  // A camera, the step asked for, the step kept and the contrast that follows. Steps are held to
  // -8 to 8, and the contrast fits 91 + 91 x step / 8 without the fraction: step 8 gives 182, -8
  // gives 0, and 2 gives 91 + 22 = 113. Camera 0 stores no step and keeps the base value.
  struct row {
    int camera, step, stored;
    uint8_t contrast;
  } rows[] = {{3, 12, 8, 182}, {3, -12, -8, 0}, {4, 2, 2, 113}, {0, 5, 0, 91}};
  for (const row &r : rows) {
    tw9910_set_contrast(r.camera, r.step);
    int steps[3];
    tw9910_camera_steps(r.camera, steps);
    EXPECT_EQ(steps[0], r.stored) << r.camera << " " << r.step;
    uint8_t v[4];
    tw9910_picture_values(0, 0, r.camera, v);
    EXPECT_EQ(v[0], r.contrast) << r.camera << " " << r.step;
  }
  tw9910_set_contrast(-1, 3);
  tw9910_set_contrast(TW9910_CAMERAS + 1, 3);
  tw9910_set_brightness(5, -8);
  tw9910_set_saturation(5, 8);
  uint8_t v[4];
  // The four values are contrast, brightness and the two saturations, in that order. Step 8
  // doubles the saturations from 112 and 64 to 224 and 128.
  tw9910_picture_values(0, 0, 5, v);
  EXPECT_EQ(v[1], 0xF0) << "0 + 2 x -8 as a signed byte";
  EXPECT_EQ(v[2], 224);
  EXPECT_EQ(v[3], 128);
}

TEST_F(Tw9910, CalibrationRecordForTwoInputsIsRefused) {
  // The store has to be set before tw9910_initialise, because that call loads the calibration.
  tw9910_set_cal_store(&MEM_STORE);
  // Byte 0 marks a valid record and byte 1 is the number of inputs, followed by contrast,
  // brightness and the two saturations. The count of 2 does not fit this decoder's single input,
  // so contrast must come out as the default 91 and not as the stored 80.
  g_records["eeprom0:dmsd_0P"] = {1, 2, 80, 5, 100, 90, 0, 0, 0, 0, 0, 0};
  log_capture log;
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  EXPECT_EQ(log.lines("TW9910_DRV: load_cal_values(), missing").at(0),
            "TW9910_DRV: load_cal_values(), missing or invalid calibration data for decoder 0");
  EXPECT_EQ(tw9910_get_cal_item(0, 0, TW9910_CAL_CONTRAST), 91);
}

TEST_F(Tw9910, ValidCalibrationRecordIsUsedAndSavedBack) {
  tw9910_set_cal_store(&MEM_STORE);
  // Brightness is stored as a signed byte: 0xFB is 251 - 256 = -5. The register gets the same byte
  // unchanged.
  g_records["eeprom0:dmsd_0P"] = {1, 1, 80, 0xFB, 100, 90, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  EXPECT_EQ(tw9910_get_cal_item(0, 0, TW9910_CAL_CONTRAST), 80);
  EXPECT_EQ(tw9910_get_cal_item(0, 0, TW9910_CAL_BRIGHTNESS), -5);
  EXPECT_EQ(tw9910_model_reg(0x11), 80);
  EXPECT_EQ(tw9910_model_reg(0x10), 0xFB);
  tw9910_set_cal_item(0, 0, TW9910_CAL_SAT_V, 70);
  EXPECT_EQ(tw9910_model_reg(0x14), 70) << "a calibration change rewrites the picture registers";
  tw9910_set_cal_item(0, 1, TW9910_CAL_SAT_V, 1);  // no input 1: ignored
  EXPECT_EQ(tw9910_get_cal_item(0, 1, 0), 0);
  EXPECT_EQ(tw9910_save_cal_values(0), 0);
  // The loaded record with just the last saturation changed from 90 to 70. The ignored write to
  // input 1 must leave no trace in it.
  std::vector<uint8_t> want = {1, 1, 80, 0xFB, 100, 70, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(g_records["eeprom0:dmsd_0P"], want);
  // The arguments are the standard and the item: standard 1 has 134 as its first saturation, as in
  // InitialiseProgramsEachStandard. A standard that does not exist answers 0.
  EXPECT_EQ(tw9910_default_cal_item(1, 2), 134);
  EXPECT_EQ(tw9910_default_cal_item(4, 0), 0);
}

TEST_F(Tw9910, SaveWithoutAWritableStoreFails) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  log_capture log;
  EXPECT_EQ(tw9910_save_cal_values(0), 1);
  EXPECT_EQ(log.lines("TW9910_DRV: tw9910_save").at(0),
            "TW9910_DRV: tw9910_save_cal_values(), calibration save for decoder 0 failed, status 0");
}

int g_format_callbacks;
// Returns the number its argument points to, so a test can tell that the driver hands the
// callback's own result back to its caller.
int count_format(void *arg) {
  g_format_callbacks++;
  return *static_cast<int *>(arg);
}

TEST_F(Tw9910, ImageFormatWritesTheWindowAndOnlyChanges) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  dmsd_window w{0, 288, 0, 704, 0x100, 0x100};
  g_format_callbacks = 0;
  int answer = 42;
  EXPECT_EQ(tw9910_set_image_format(0, 0, 1, &w, count_format, &answer), 42);
  // Register and expected value for this window. The height is written as 288 + 1 = 0x121: 0x21 in
  // 0x09 and the 1 in bits 4 and 5 of 0x07. The width 704 is 0x2C0: 0xC0 in 0x0B and the 2 in the
  // low bits of 0x07. The two 0x100 values leave 0x00 in 0x0D and 0x0F and a 1 in each half of
  // 0x0E.
  struct reg {
    uint8_t r, v;
  } want[] = {{0x07, 0x1E}, {0x08, 0x16}, {0x09, 0x21}, {0x0A, 0xFA}, {0x0B, 0xC0},
              {0x0D, 0x00}, {0x0E, 0x11}, {0x0F, 0x00}, {0x11, 91}};
  for (const reg &x : want) EXPECT_EQ(tw9910_model_reg(x.r), x.v) << std::hex << int(x.r);
  i2c_bus_log_clear();
  EXPECT_EQ(tw9910_set_image_format(0, 0, 1, &w, count_format, &answer), 42);
  EXPECT_TRUE(i2c_bus_log(I2C_LOG_WRITES).empty()) << "equal to the shadow: nothing written";
  EXPECT_EQ(g_format_callbacks, 2);
  EXPECT_EQ(tw9910_set_image_format(0, 0, 1, &w, nullptr, nullptr), 0);
  // A new width changes HDELAY and HACTIVE: one block of 0x0A-0x0B.
  w.width = 640;
  i2c_bus_log_clear();
  tw9910_set_image_format(0, 0, 1, &w, nullptr, nullptr);
  std::vector<uint32_t> regs;
  for (const i2c_bus_record &r : i2c_bus_log(I2C_LOG_WRITES)) regs.push_back(r.reg);
  // 704 and 640 are 0x2C0 and 0x280, so the high bits in 0x07 stay the same and that register is
  // not written again.
  EXPECT_EQ(regs, (std::vector<uint32_t>{0x0A, 0x0B}));
}

// VACTIVE is height + 1 in both its low byte and its high bits: a height
// of 255 must give 256 lines, not 0.
TEST_F(Tw9910, HeightOf255DoesNotWrapVactive) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  dmsd_window w{0, 255, 10, 704, 0x100, 0x100};
  tw9910_set_image_format(0, 0, 1, &w, nullptr, nullptr);
  // Joins bits 4 and 5 of 0x07 with the low byte in 0x09. For 255 + 1 = 256 the low byte is 0, so
  // high bits taken from the height before adding 1 would make the whole value 0.
  int vactive = ((tw9910_model_reg(0x07) >> 4) & 3) << 8 | tw9910_model_reg(0x09);
  EXPECT_EQ(vactive, 256);
}

TEST_F(Tw9910, VideoPresentIsReadLiveOnlyInAThread) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  EXPECT_EQ(tw9910_check_video_present(0, 0, 1), 1);
  camera_source_set_plugged(1, 0);
  // Starts at -1, which is no valid answer, so a lambda that never ran cannot pass for a result.
  int from_interrupt_level = -1;
  capture_test::in_deferred_context([&] { from_interrupt_level = tw9910_check_video_present(0, 0, 1); });
  EXPECT_EQ(from_interrupt_level, 1) << "deferred context reads the shadow";
  EXPECT_EQ(tw9910_check_video_present(0, 0, 0), 1) << "not asked for a live read";
  // This live read also updates the shadow, which is what lets the deferred call after it see the
  // loss. Moving it changes what that call must return.
  EXPECT_EQ(tw9910_check_video_present(0, 0, 1), 0) << "a thread reads the chip";
  capture_test::in_deferred_context([&] { from_interrupt_level = tw9910_check_video_present(0, 0, 1); });
  EXPECT_EQ(from_interrupt_level, 0) << "the shadow now has the loss";
  camera_source_set_plugged(1, 1);
  EXPECT_EQ(tw9910_check_video_present(0, 0, 1), 1);
}

TEST_F(Tw9910, SelectInputAndOutputEnable) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  int answer = 7;
  g_format_callbacks = 0;
  EXPECT_EQ(tw9910_select_input_cb(0, 2, count_format, &answer), 7);
  // The input number sits in bits 2 and 3: input 2 gives 2 << 2 = 0x08. The mask 0xF3 further down
  // looks at the remaining bits, which a change of input must keep.
  EXPECT_EQ(tw9910_model_reg(0x02) & 0x0C, 0x08);
  EXPECT_EQ(tw9910_check_video_present(0, 2, 1), 0) << "nothing is wired to input 2";
  EXPECT_EQ(tw9910_select_input(0, 0), 0);
  EXPECT_EQ(tw9910_model_reg(0x02) & 0xF3, 0x40) << "the other bits come from the shadow";
  tw9910_decoder_output_enable(0, 1);
  EXPECT_EQ(tw9910_model_reg(0x03), 0xA0);
  tw9910_decoder_output_enable_cb(0, 0, count_format, &answer);
  // Turning the output off sets the low three bits of 0x03 and turning it on clears them, while
  // the upper bits stay at 0xA0.
  EXPECT_EQ(tw9910_model_reg(0x03), 0xA7);
  EXPECT_EQ(g_format_callbacks, 2);
}

int g_kind0;
// Adds 100 so that a call with kind 0 can be told from the 0 the tests put in g_kind0 beforehand.
void handler0(int, int kind) { g_kind0 = kind + 100; }

TEST_F(Tw9910, InterruptAttachAndControl) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  log_capture log;
  EXPECT_EQ(tw9910_int_attach(16, 0, handler0), nullptr);
  EXPECT_EQ(tw9910_int_attach(0, 3, handler0), nullptr);
  EXPECT_EQ(log.lines("DMSD_DRV: Bed").at(0), "DMSD_DRV: Bed dec num (16) or type (0) on tw9910_int_attach");
  // A null answer here means that no handler was set before. The refused calls above also return
  // null, so only the next line, which gets handler0 back, proves that this attach took effect.
  EXPECT_EQ(tw9910_int_attach(0, 0, handler0), nullptr);
  EXPECT_EQ(tw9910_int_attach(0, 0, nullptr), handler0) << "the previous handler";
  EXPECT_EQ(tw9910_int_control(1, 0, 1), 0) << "the board has one decoder";
  int vsync = vsim_gpio_vector(TW9910_MODEL_VSYNC_LINE);
  EXPECT_EQ(os_interrupt_masked(vsync), 0) << "VSYNC is left enabled";
  EXPECT_EQ(os_interrupt_masked(vsim_gpio_vector(TW9910_MODEL_HSYNC_LINE)), 1);
  EXPECT_EQ(tw9910_int_control(0, 0, 0), 1);
  EXPECT_EQ(os_interrupt_masked(vsync), 1);
  EXPECT_EQ(tw9910_int_control(0, 0, 1), 1);
  EXPECT_EQ(os_interrupt_masked(vsync), 0);
  // A VSYNC reaches the kind 0 handler.
  g_kind0 = 0;
  tw9910_int_attach(0, 0, handler0);
  tw9910_model_step_field();
  EXPECT_EQ(g_kind0, 100);
  tw9910_int_attach(0, 0, nullptr);
  // Without a handler the line is masked at the next VSYNC.
  tw9910_model_step_field();
  // With no handler to call, the driver masks the line itself. It does so when the interrupt
  // arrives and not when the handler is removed, so a field has to be stepped first.
  EXPECT_EQ(os_interrupt_masked(vsync), 1);
}

// The line masked for want of a handler must come back with the next
// enable, not stay masked because its enable flag was still set.
TEST_F(Tw9910, EnableAfterAMaskedVsyncUnmasksTheLine) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  int vsync = vsim_gpio_vector(TW9910_MODEL_VSYNC_LINE);
  tw9910_model_step_field();  // no handler yet: masked
  ASSERT_EQ(os_interrupt_masked(vsync), 1);
  g_kind0 = 0;
  tw9910_int_attach(0, 0, handler0);
  // The handler is already attached at this point. If enabling came first, a VSYNC in between
  // would find no handler and mask the line again.
  EXPECT_EQ(tw9910_int_control(0, 0, 1), 1);
  EXPECT_EQ(os_interrupt_masked(vsync), 0);
  tw9910_model_step_field();
  EXPECT_EQ(g_kind0, 100);
  tw9910_int_attach(0, 0, nullptr);
}

TEST_F(Tw9910, FixedAnswers) {
  int w = 0, h = 0;
  EXPECT_EQ(tw9910_get_max_res(0, 0, &w, &h), 0);
  EXPECT_EQ(w, 704);
  EXPECT_EQ(h, 256);
  EXPECT_EQ(tw9910_get_max_res(0, 1, &w, &h), 0);
  EXPECT_EQ(h, 240);
  int32_t s[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  tw9910_get_settling_details(s);
  std::vector<int32_t> got(s, s + 9), want = {21, 8, 40, 10, 0, 35, 35, 80, -1};
  EXPECT_EQ(got, want) << "eight words; the ninth is left alone";
  log_capture log;
  EXPECT_EQ(tw9910_set_video_standard(0, 1), 0);
  EXPECT_EQ(log.lines("DMSD_DRV: Not setting").size(), 1u);
}

TEST_F(Tw9910, FieldParityFollowsTheFieldLine) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  for (int i = 0; i < 3; i++) {
    // The parity is compared after each of three fields, so an answer that stays fixed while the
    // model's field line changes is caught.
    tw9910_model_step_field();
    EXPECT_EQ(tw9910_get_field_parity(0, 0), tw9910_model_parity());
  }
  EXPECT_EQ((tw9910_model_reg(0x01) >> 4) & 1, tw9910_model_parity()) << "and register 0x01 bit 4";
}

TEST_F(Tw9910, InstallRefusesDecoderOne) {
  EXPECT_EQ(tw9910_install(1), 22);
  EXPECT_EQ(tw9910_install(0), 0);
  EXPECT_EQ(dmsd_find_ops(0), &tw9910_ops);
  EXPECT_EQ(dmsd_detected_type(), 8);
}

TEST_F(Tw9910, RegisterCommandsAreEngineeringOnly) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  EXPECT_EQ(printed([](FILE *f) { tw9910_dec_regs(f); }), "DEC_REGS: only in engineering mode\r\n");
  EXPECT_EQ(printed([](FILE *f) { tw9910_dec_set("DEC_SET 11 40", f); }),
            "DEC_SET: only in engineering mode\r\n");
  // The refused DEC_SET asked for 0x40; the register still holding 91 shows that the refusal comes
  // before the write and is not just a message.
  EXPECT_EQ(tw9910_model_reg(0x11), 91);
  safe_mode_reason = TW9910_ENGINEERING_MODE;
  std::string dump = printed([](FILE *f) { tw9910_dec_regs(f); });
  std::string want;
  for (int r = 0; r < 0x70; r++) {
    char line[32];
    snprintf(line, sizeof line, "%X %X\r\n", r, tw9910_model_reg(uint8_t(r)));
    want += line;
  }
  EXPECT_EQ(dump, want) << "112 lines of decoder 0, live reads";
}

TEST_F(Tw9910, RegisterCommandsReadAndWrite) {
  ASSERT_EQ(tw9910_initialise(0, 0), 0);
  safe_mode_reason = TW9910_ENGINEERING_MODE;
  // A command line, the function it goes to and the exact output. The rows share one chip and
  // depend on their order: 0x5B is the initial contrast 91, the third row writes the 40 that the
  // DEC_SET rows read, and the sixth leaves 0x5A for the final check. Register 100 is hex and too
  // large for a byte, so it gets the usage text.
  struct row {
    const char *line;
    bool ctrl;
    std::string out;
  } rows[] = {
      {"DEC_CTRL", true, "DEC_CTRL: Insufficient arguments\r\n"},
      {"DEC_CTRL 11", true, "Cur val for decoder 0 reg 0x11 is 0x5B\r\n"},
      {"DEC_CTRL 11 40", true,
       "Cur val for decoder 0 reg 0x11 is 0x5B\r\nSetting decoder 0 reg 0x11 to 0x40\r\n"},
      {"DEC_SET", false, "Usage dmsd_reg <reg> [new_val]\r\n"},
      {"DEC_SET 11", false, "Reg 0011 is 40\r\n"},
      {"DEC_SET 11 5A", false, "Reg 0011 is 40\r\nSetting reg 0011 to 5A\r\n"},
      {"DEC_SET 100 1", false, "Usage dmsd_reg <reg> [new_val]\r\n"},
  };
  for (const row &r : rows) {
    std::string out = printed([&](FILE *f) {
      if (r.ctrl)
        tw9910_dec_ctrl(r.line, f);
      else
        tw9910_dec_set(r.line, f);
    });
    EXPECT_EQ(out, r.out) << r.line;
  }
  EXPECT_EQ(tw9910_model_reg(0x11), 0x5A);
}

}  // namespace
