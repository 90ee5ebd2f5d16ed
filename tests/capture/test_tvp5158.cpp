// Tests of the TVP5158 driver against its chip model on the simulated bus:
// the patch download and its shortcut, the bounded OFM wait, picture
// adjustment in masked writes, video present, calibration records and the
// console commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "capture/tvp5158.h"
#include "capture/vstream_rx.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/video_env.h"
#include "platform/tvp5158_model.h"

namespace {

using capture_test::log_capture;
using capture_test::printed;

// References to the shared in-memory calibration store, not copies: a record put in here is the
// one the driver loads through MEM_STORE, and g_write_limit cuts short what a save can write.
auto &g_records = capture_test::mem_records;
int &g_write_limit = capture_test::mem_write_limit;
const tw9910_cal_store &MEM_STORE = capture_test::mem_cal_store;
int g_slept;
// Stands in for the driver's sleep and returns at once, adding up the ticks asked for, so a test
// can check the total wait without spending it.
void count_sleep(int ticks) { g_slept += ticks; }

// Gives each test a fresh chip model on an emptied bus, with a counted sleep and the memory store
// in place of the real ones. A fatal failure in SetUp skips the test body, but TearDown still
// runs.
class Tvp5158 : public testing::Test {
 protected:
  void SetUp() override {
    // Nothing here stops the logger, so it may still be running from an earlier test; only the
    // first one in the process starts it.
    if (!logger_started()) logger_init("/tool/nil");
    i2c_bus_detach_all();
    board_io_reset();
    dmsd_reset_for_test();
    tvp5158_reset_for_test();
    ASSERT_EQ(tvp5158_model_attach(), 0);
    tvp5158_set_sleep_for_test(count_sleep);
    tvp5158_set_cal_store(&MEM_STORE);
    capture_test::mem_cal_reset();
    g_slept = 0;
    camera_source_plug_all();
  }
  // Cameras are plugged in again because their state is outside the driver:
  // VideoPresentFollowsTheCamera unplugs camera 2 and leaves it so.
  void TearDown() override {
    tvp5158_model_detach();
    tvp5158_reset_for_test();
    dmsd_reset_for_test();
    camera_source_plug_all();
  }
};

// Counts the writes to the patch register held in the bus log. The log also keeps earlier traffic,
// so clear it before the step to be measured.
int patch_data_writes() {
  int n = 0;
  for (const i2c_bus_record &r : i2c_bus_log(I2C_LOG_WRITES, TVP5158_I2C_ADDRESS))
    if (r.reg == TVP5158_REG_VBUS_PATCH) n++;
  return n;
}

TEST_F(Tvp5158, InitDownloadsThePatchAndProgramsTheFormatter) {
  log_capture log;
  i2c_bus_log_clear();
  ASSERT_EQ(tvp5158_init(0, 0), 0);
  std::string text = log.take();
  EXPECT_NE(text.find("DMSD_DRV_TVP5158: Patch is downloading...\n"), std::string::npos);
  EXPECT_NE(text.find("DMSD_DRV_TVP5158: Patch is now running.\n"), std::string::npos);
  EXPECT_NE(text.find("DMSD_DRV_TVP5158: OFM reset complete\n"), std::string::npos);
  EXPECT_EQ(tvp5158_model_patch_running(), 1);
  EXPECT_EQ(tvp5158_model_patch_bytes(), TVP5158_PATCH_SIZE);
  EXPECT_EQ(tvp5158_model_ofm_resets(), 1);
  // Each pair is a register and the value it must hold. It is looked up in all four channels, so a
  // write that reached only some of them fails; the message names the register in hex.
  const uint8_t formatter[][2] = {{0xB2, 0x05}, {0xB0, 0xA8}, {0xB6, 0xE3}, {0xB7, 0x14}, {0xB8, 0x64}, {0xB9, 0x10}};
  for (auto &f : formatter)
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(tvp5158_model_reg(ch, f[0]), f[1]) << std::hex << int(f[0]);
  // Calibration defaults reach every channel: hue 0, saturation, contrast and brightness 128.
  for (int ch = 0; ch < 4; ch++) {
    EXPECT_EQ(tvp5158_model_reg(ch, 0x14), 0);
    EXPECT_EQ(tvp5158_model_reg(ch, 0x13), 128);
    EXPECT_EQ(tvp5158_model_reg(ch, 0x11), 128);
    EXPECT_EQ(tvp5158_model_reg(ch, 0x10), 128);
  }
  // Reset pulse, patch start, and one tick while the OFM reset runs.
  EXPECT_EQ(g_slept, 20 + 20 + 100 + 1);
}

TEST_F(Tvp5158, PatchAlreadyRunningIsNotDownloadedAgain) {
  // The model now claims a running patch, so tvp5158_init must succeed without sending it. The bus
  // log and the model's own byte count are both checked, as either alone could miss a stray
  // download.
  tvp5158_model_set_patch_running(1);
  log_capture log;
  i2c_bus_log_clear();
  ASSERT_EQ(tvp5158_init(0, 0), 0);
  EXPECT_NE(log.take().find("DMSD_DRV_TVP5158: Patch is already running.\n"), std::string::npos);
  EXPECT_EQ(patch_data_writes(), 0);
  EXPECT_EQ(tvp5158_model_patch_bytes(), 0);
}

TEST_F(Tvp5158, OfmResetThatNeverClearsIsGivenUp) {
  // With the reset bit stuck, the wait ends only by its read limit. The exact read count proves
  // that the driver used up the limit and then stopped, instead of looping for ever.
  tvp5158_model_set_ofm_stuck(1);
  log_capture log;
  EXPECT_EQ(tvp5158_init(0, 0), -1);
  EXPECT_NE(log.take().find("DMSD_DRV_TVP5158: OFM reset timed out\n"), std::string::npos);
  EXPECT_EQ(tvp5158_model_ofm_reads(), TVP5158_OFM_WAIT_READS);
}

TEST_F(Tvp5158, MissingChipFailsTheDownload) {
  // TearDown detaches the model a second time after this, so tvp5158_model_detach has to accept a
  // chip that is already gone. MissingChip needs no other set-up: the first select write finds
  // nobody on the bus.
  tvp5158_model_detach();
  log_capture log;
  EXPECT_EQ(tvp5158_init(0, 0), -1);
  std::string text = log.take();
  EXPECT_NE(text.find("DMSD_DRV_TVP5158: patch_download, TVP5158_selectWrite failed\n"), std::string::npos);
  EXPECT_NE(text.find("DMSD_DRV_TVP5158: Patch downloaded Failed\n"), std::string::npos);
}

TEST_F(Tvp5158, AdjustmentGoesToEveryChannelOfTheCameraInOneMaskedWrite) {
  // The index is the channel and the value is the camera number less one, so 2 means camera 3.
  // Channel 1 is left on camera 2 as the control.
  tvp5158_channel_map[0] = 2;  // channels 0 and 2 both carry camera 3
  tvp5158_channel_map[2] = 2;
  // One picture slot, the step given to it, and the register and value that must result. The
  // values fit 128 plus 16 a step, held within 0 to 255: step 2 gives 128 + 32 = 160, step 8 gives
  // 256 and so 255, step -8 gives 0. The steps -20 and 30 must stop at the same ends.
  struct row {
    int (*slot)(int, int);
    int step;
    uint8_t reg;
    int value;
  } rows[] = {{tvp5158_ops.contrast, 2, 0x11, 160},
              {tvp5158_ops.brightness, 8, 0x10, 255},
              {tvp5158_ops.saturation, -8, 0x13, 0},
              {tvp5158_ops.saturation, -20, 0x13, 0},
              {tvp5158_ops.brightness, 30, 0x10, 255}};
  for (const row &r : rows) {
    // tvp5158_init is not run in this test, so channel 1 is compared with its own earlier value
    // rather than with a fixed number.
    int other_before = tvp5158_model_reg(1, r.reg);
    i2c_bus_log_clear();
    ASSERT_EQ(r.slot(3, r.step), 0);
    auto log = i2c_bus_log(I2C_LOG_WRITES, TVP5158_I2C_ADDRESS);
    ASSERT_EQ(log.size(), 2u);
    // The first write selects the channels through 0xFE: channels 0 and 2 give 1 + 4 = 0x05. The
    // second then sets the register in both at once, which is why exactly two writes are allowed.
    EXPECT_EQ(log[0].reg, 0xFE);
    EXPECT_EQ(log[0].value, 0x05);
    EXPECT_EQ(log[1].reg, r.reg);
    EXPECT_EQ(log[1].value, r.value);
    EXPECT_EQ(tvp5158_model_reg(0, r.reg), r.value);
    EXPECT_EQ(tvp5158_model_reg(2, r.reg), r.value);
    EXPECT_EQ(tvp5158_model_reg(1, r.reg), other_before) << "channel 1 carries camera 2";
  }
}

TEST_F(Tvp5158, VideoPresentFollowsTheCamera) {
  EXPECT_EQ(tvp5158_check_signal(1), 1);
  camera_source_set_plugged(2, 0);  // channel 1 carries camera 2
  EXPECT_EQ(tvp5158_check_signal(1), 0);
  EXPECT_EQ(tvp5158_check_signal(5), 0) << "decoder 5 is channel 1";
  EXPECT_EQ(tvp5158_check_signal(0), 1);
}

TEST_F(Tvp5158, CalibrationRecords) {
  // A stored record for channel 0 (PAL); a bad one for channel 1.
  std::vector<uint8_t> good(12, 0), bad(12, 0);
  // Byte 0 must be 1 for the record to count, and item n lies at byte 4 + n. So item 0 is byte 4
  // (7), item 4 is byte 8 (140) and item 5 is byte 9 (120).
  good[0] = 1;
  good[4] = 7;
  good[5] = 99;
  good[8] = 140;
  good[9] = 120;
  bad[0] = 2;
  bad[4] = 55;
  g_records["eeprom0:dmsd_0P"] = good;
  g_records["eeprom0:dmsd_1P"] = bad;
  log_capture log;
  EXPECT_EQ(vid_dec_load_cal_values(0, 0, 4), 140);
  EXPECT_EQ(tvp5158_cal_item(0, 0, 0), 7);
  EXPECT_EQ(tvp5158_cal_item(0, 0, 5), 120);
  EXPECT_NE(log.take().find("VID_DEC:READ Stored Caldata (vid std = 0) \n"), std::string::npos);
  // Byte 0 other than 1: only the asked item takes its default.
  ASSERT_EQ(vid_dec_write_cal_value(0, 1, 0, 33), 0);
  // Three outcomes for item 0 can be told apart: 55 would come from the refused record, 0 from the
  // defaults, and 33 is the value written just before, which has to survive. Item 1, the one asked
  // for, becomes 128.
  EXPECT_EQ(vid_dec_load_cal_values(0, 1, 1), 128);
  EXPECT_EQ(tvp5158_cal_item(1, 0, 0), 33);
  EXPECT_NE(log.take().find("VID_DEC:Caldata missing, using defaults(vid std = 0) \n"), std::string::npos);
  // Write: range checks and the register of the item.
  EXPECT_EQ(vid_dec_write_cal_value(0, 2, 7, 1), -1);
  EXPECT_EQ(vid_dec_write_cal_value(0, 2, 6, 1), -1);
  EXPECT_NE(log.take().find("VID_DEC: Error, bad cal value item number (6)\n"), std::string::npos);
  EXPECT_EQ(vid_dec_write_cal_value(1, 0, 0, 1), -1) << "decoder 1 is beyond the cameras";
  ASSERT_EQ(vid_dec_write_cal_value(0, 3, 5, 77), 0);
  EXPECT_EQ(tvp5158_model_reg(3, 0x10), 77);
  // Save: the record layout; a short write marks the channel dirty.
  ASSERT_EQ(decoder_save_cal_values(0), 0);
  const std::vector<uint8_t> &rec = g_records["eeprom0:dmsd_3P"];
  // Subscripting the map adds an empty record if the save wrote none, so the size is asserted
  // before any byte is read.
  ASSERT_EQ(rec.size(), 12u);
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(rec[9], 77);
  // Only 5 of the record's 12 bytes can now be written, so the save reports 1 and the channels
  // count as unsaved.
  g_write_limit = 5;
  EXPECT_EQ(decoder_save_cal_values(0), 1);
  EXPECT_EQ(tvp5158_channel_dirty(2), 1);
  // A dirty channel keeps its value rather than loading the store.
  EXPECT_EQ(vid_dec_load_cal_values(0, 3, 5), 77);
}

TEST_F(Tvp5158, SlotsWithFixedAnswers) {
  int32_t settling[DMSD_SETTLING_WORDS] = {};
  tvp5158_ops.settling_details(settling);
  const int32_t want[7] = {21, 0, 40, 21, 0, 65, 50};
  for (int i = 0; i < 7; i++) EXPECT_EQ(settling[i], want[i]);
  EXPECT_EQ(tvp5158_ops.set_video_standard(0, 0), -1);
  EXPECT_EQ(tvp5158_ops.default_cal_item(0, 1), 128);
  log_capture log;
  EXPECT_EQ(tvp5158_ops.default_cal_item(1, 1), 0);
  EXPECT_NE(log.take().find("TW2836: ERROR Bad decoder number (1 >= 1 or 1 >= 6\n"), std::string::npos);
  tvp5158_channel_map[1] = 40;   // ignored: 32 or more
  tvp5158_channel_map[3] = 256 + 5;
  // Entry 1 (40) adds no bit, since it lies beyond a 32-bit mask. Entry 3 is 261, whose low byte
  // is 5, so it sets bit 5. Entries 0 and 2 keep their own channel numbers.
  EXPECT_EQ(tvp5158_ops.chan_mask(), (1u << 0) | (1u << 2) | (1u << 5));
}

TEST_F(Tvp5158, InstallMakesTheStreamReceiverTheGrabEngine) {
  ASSERT_EQ(tvp5158_install(0), 0);
  EXPECT_EQ(dmsd_detected_type(), TVP5158_DECODER_TYPE);
  EXPECT_EQ(grab_engine_installed(), &vstream_grab_ops);
  EXPECT_EQ(img_grab_ops.submit, vstream_grab_request_submit);
  vstream_rx_reset_for_test();
  EXPECT_EQ(grab_engine_installed(), nullptr);
  // Detection is cleared and the chip removed, so the second install starts from nothing; its
  // failure must not leave a grab engine behind.
  dmsd_reset_for_test();
  tvp5158_model_detach();
  EXPECT_LT(tvp5158_install(0), 0) << "no chip answers";
  EXPECT_EQ(grab_engine_installed(), nullptr);
}

TEST_F(Tvp5158, ConsoleCommands) {
  EXPECT_EQ(printed([](FILE *f) { tvp5158_cmd_reg("TVPREG 1", f); }),
            "Usage: tvpreg <chanmask hex> <subaddr hex> <value hex to set>\r\n");
  EXPECT_EQ(printed([](FILE *f) { tvp5158_cmd_reg("TVPREG 5 16 2a", f); }),
            "Set Channel 0, 0x16: 0x2A\r\nSet Channel 2, 0x16: 0x2A\r\n");
  // Reads back the 0x2A that the command before wrote, so the order of these calls matters. The
  // mask is hex with one bit per channel: 5 is channels 0 and 2, 4 is channel 2 alone.
  EXPECT_EQ(printed([](FILE *f) { tvp5158_cmd_reg("TVPREG 4 16", f); }), "Get Channel 2, 0x16: 0x2A\r\n");
  std::string dump = printed([](FILE *f) { tvp5158_cmd_regs(f); });
  EXPECT_NE(dump.find("Dump TVP5158 registers [channel 3]\n"), std::string::npos);
  EXPECT_NE(dump.find("0x08: 0x51\r\n"), std::string::npos);
  EXPECT_EQ(vstream_field_swap, 0);
  EXPECT_EQ(printed([](FILE *f) { vstream_cmd_swap(f); }), "Field swap is On\r\n");
  // Each call flips the switch, so the pair leaves this global off again, as it was found.
  EXPECT_EQ(printed([](FILE *f) { vstream_cmd_swap(f); }), "Field swap is Off\r\n");
}

}  // namespace

namespace {

int g_callback_calls;
int count_callback(void *) { return ++g_callback_calls; }

TEST_F(Tvp5158, FormatCompletionCallbackRunsEvenWithoutIproc) {
  // count_callback returns 1 on its first run while the slot must return 0, so the slot's result
  // is its own status and not the callback's answer.
  g_callback_calls = 0;
  // IPROC may or may not run in this program; either way the callback runs once.
  EXPECT_EQ(tvp5158_ops.set_image_format_cb(0, 0, 1, nullptr, count_callback, nullptr), 0);
  // The callback may come from another thread, so this polls for up to 200 x 5 ms, about one
  // second, and leaves as soon as it has run.
  for (int i = 0; i < 200 && g_callback_calls == 0; i++) usleep(5000);
  EXPECT_EQ(g_callback_calls, 1);
}

}  // namespace

namespace {

TEST_F(Tvp5158, CalibrationInTheBootEeprom) {
  tvp5158_cal_in_eeprom = 1;
  ASSERT_EQ(vid_dec_write_cal_value(0, 1, 4, 150), 0);
  ASSERT_EQ(vid_dec_write_cal_value(0, 1, 0, 9), 0);
  int saved = decoder_save_cal_values(0);
  log_capture log;
  if (saved != 0) {
    // No flash behind the EEPROM layer here: the save fails, the channel
    // stays dirty and keeps its value.
    EXPECT_EQ(tvp5158_channel_dirty(1), 1);
    EXPECT_EQ(vid_dec_load_cal_values(0, 1, 4), 150);
    return;
  }
  // Resetting the driver makes the following load depend on the saved record: 150 differs from the
  // default of 128. The EEPROM switch is set again because the reset comes after its first
  // setting.
  tvp5158_reset_for_test();
  tvp5158_cal_in_eeprom = 1;
  EXPECT_EQ(vid_dec_load_cal_values(0, 1, 4), 150);
  EXPECT_EQ(tvp5158_cal_item(1, 0, 0), 9);
}

}  // namespace
