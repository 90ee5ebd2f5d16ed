// Tests of the decoder dispatch table and of the OSD driver selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/decoder.h"
#include "capture/osd_select.h"
#include "core/board_detect.h"
#include "platform/decoder_models.h"
#include "platform/i2c_bus.h"
#include "tests/capture/capture_test_support.h"

namespace {

using capture_test::log_capture;

// Records which handler ran, with its arguments and in what order, so the tests can check the
// dispatch and not only its return value.
std::vector<std::string> g_calls;

// This returns 10 and op2_b returns 20, so a broadcast's result tells which entry answered last.
int op2_a(int a, int b) {
  g_calls.push_back("a" + std::to_string(a) + "," + std::to_string(b));
  return 10;
}
int op2_b(int a, int b) {
  g_calls.push_back("b" + std::to_string(a) + "," + std::to_string(b));
  return 20;
}
// The answer encodes its arguments: decoder 0, input 2, live 1 gives 100 + 0 + 2 + 1 = 103.
// Swapped or lost arguments would mostly change the sum, and it cannot be confused with the
// failure value -1.
int present(int decoder, int input, int live) { return 100 + decoder * 10 + input + live; }

dmsd_ops make_ops(int (*contrast)(int, int), int (*video)(int, int, int)) {
  dmsd_ops o{};
  o.contrast = contrast;
  o.video_present = video;
  return o;
}
const dmsd_ops OPS_A = make_ops(op2_a, present);
const dmsd_ops OPS_B = make_ops(op2_b, nullptr);
// The last three tables are equally empty but are separate objects. The dispatch tells tables
// apart by address, so they take separate entries.
const dmsd_ops OPS_C = make_ops(nullptr, nullptr);
const dmsd_ops OPS_D = make_ops(nullptr, nullptr);
const dmsd_ops OPS_E = make_ops(nullptr, nullptr);

class Dmsd : public testing::Test {
 protected:
  // The dispatch table and the call list are global, so both are emptied before each test.
  void SetUp() override {
    dmsd_reset_for_test();
    g_calls.clear();
  }
  void TearDown() override { dmsd_reset_for_test(); }
};

TEST_F(Dmsd, SameTableTwiceUsesOneEntry) {
  EXPECT_EQ(dmsd_install_driver(0, 8, &OPS_A), 0);
  EXPECT_EQ(dmsd_install_driver(0, 8, &OPS_A), 0);
  // The second install is accepted but adds nothing: the mask still has only decoder 0's bit and
  // entry 1 stays empty.
  EXPECT_EQ(dmsd_entry(0).decoder_mask, 0x1u);
  EXPECT_EQ(dmsd_entry(0).ops, &OPS_A);
  EXPECT_EQ(dmsd_entry(1).ops, nullptr);
  EXPECT_EQ(dmsd_detected_type(), 8);
}

TEST_F(Dmsd, InstallRefusals) {
  // Each row spoils one argument of the valid call (0, 8, OPS_A): a decoder other than 0, twice,
  // then type 0, then a null table.
  struct row {
    int decoder, type;
    const dmsd_ops *ops;
  } rows[] = {{1, 8, &OPS_A}, {-1, 8, &OPS_A}, {0, 0, &OPS_A}, {0, 8, nullptr}};
  for (const row &r : rows) EXPECT_EQ(dmsd_install_driver(r.decoder, r.type, r.ops), 22);
  EXPECT_EQ(dmsd_detected_type(), -1) << "a refused install records nothing";
}

TEST_F(Dmsd, FifthTableIsRefused) {
  const dmsd_ops *tables[] = {&OPS_A, &OPS_B, &OPS_C, &OPS_D};
  // All four go to decoder 0, so the limit met by the fifth is on the number of tables and not on
  // decoders.
  for (const dmsd_ops *t : tables) ASSERT_EQ(dmsd_install_driver(0, 12, t), 0);
  log_capture log;
  EXPECT_EQ(dmsd_install_driver(0, 12, &OPS_E), -1);
  EXPECT_EQ(log.lines("DMSD_DRV: Exhausted number of driver entries").size(), 1u);
}

// 256 has low 8 bits 0: it must not reach decoder 0's entry.
TEST_F(Dmsd, DecoderNumbersOf32OrMoreMatchNoEntry) {
  ASSERT_EQ(dmsd_install_driver(0, 8, &OPS_A), 0);
  EXPECT_EQ(dmsd_check_video_present(0, 2, 1), 103);
  log_capture log;
  // Each of the four numbers must fail and log its own line, hence the count of 4 below.
  for (int decoder : {32, 256, 512, -1}) EXPECT_EQ(dmsd_check_video_present(decoder, 0, 0), -1) << decoder;
  EXPECT_EQ(log.lines("DMSD_DRV: Error, no DMSD functions installed (dmsd_check_video_present)").size(), 4u);
}

TEST_F(Dmsd, FailureValuesAndMessages) {
  // The table is installed but its slots are empty, and the messages are the same as with no table
  // at all. The value returned depends on the call: -1, a null pointer, or an unknown parity.
  ASSERT_EQ(dmsd_install_driver(0, 8, &OPS_C), 0);
  log_capture log;
  int w = 0, h = 0;
  EXPECT_EQ(dmsd_get_max_res(0, 0, &w, &h), -1);
  EXPECT_EQ(dmsd_int_control(0, 0, 1), -1);
  EXPECT_EQ(dmsd_int_attach(0, 0, nullptr), nullptr);
  EXPECT_EQ(dmsd_get_field_parity(0, 0), DMSD_PARITY_UNKNOWN);
  EXPECT_EQ(dmsd_camera_select(0, 1, 0), 1) << "an empty slot 12 answers 1";
  EXPECT_EQ(dmsd_get_chan_mask(), 0u);
  std::vector<std::string> want = {
      "DMSD_DRV: Error, no DMSD functions installed (dmsd_get_max_res)",
      "DMSD_DRV: Error, no DMSD functions installed (dmsd_int_control)",
      "DMSD_DRV: Error, no DMSD functions installed (dmsd_int_attach)",
      "DMSD_DRV: Error, no DMSD functions installed (dmsd_get_field_parity)"};
  EXPECT_EQ(log.lines("DMSD_DRV:"), want) << "camera select and channel mask stay silent";
}

TEST_F(Dmsd, BroadcastsCallEveryEntryInOrder) {
  // With no handler to ask, a broadcast hands its first argument back: 7 here, and 4 for op29 at
  // the end, which no installed table fills.
  EXPECT_EQ(dmsd_all_op2(7, 3), 7) << "nothing installed: the first argument";
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(dmsd_install_driver(0, 8, &OPS_A), 0);
  ASSERT_EQ(dmsd_install_driver(0, 8, &OPS_C), 0);
  ASSERT_EQ(dmsd_install_driver(0, 8, &OPS_B), 0);
  // A runs first, C has no handler and is skipped, and B runs last, so its 20 is the result. Both
  // handlers get the same arguments, not each other's results.
  EXPECT_EQ(dmsd_all_op2(7, 3), 20);
  std::vector<std::string> want = {"a7,3", "b7,3"};
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(dmsd_all_op29(4, 5), 4);
}

TEST_F(Dmsd, InitWithoutHardwareIsRefused) {
  // With nothing on the bus, detection finds no hardware. The board detection is reset before and
  // after, so no result from outside reaches this test and none of its own is left behind.
  i2c_bus_detach_all();
  board_detect_reset();
  log_capture log;
  EXPECT_EQ(dmsd_init(0, 0), -1);
  EXPECT_EQ(log.lines("DMSD_DRV: ERROR, no DMSD hardware detected").size(), 1u);
  board_detect_reset();
}

TEST(EncoderDrv, NoTableIsReported) {
  encoder_drv_set_table(nullptr);
  log_capture log;
  EXPECT_EQ(encoder_drv_op0(nullptr, 1), -1);
  EXPECT_EQ(log.lines("ENCODER_DRV: ERROR, no encoder hardware detected").size(), 1u);
  static const encoder_drv_ops table = {
      .slot = {[](void *, intptr_t a, int unit, const void *) { return int(a) + unit; }}};
  encoder_drv_set_table(&table);
  // The handler adds its argument and unit number, so 5 giving 4 shows that the unit passed is -1.
  // Slot 9 of the table is empty and gives -1.
  EXPECT_EQ(encoder_drv_op0(nullptr, 5), 4);
  EXPECT_EQ(encoder_drv_op9(nullptr, 5), -1);
  encoder_drv_set_table(nullptr);
}

// ---- OSD selection -----------------------------------------------------------

struct draw_call {
  int plane, x, y;
  uint8_t *first;
  int width, height, pitch;
};
// Holds the arguments of the latest draw, so the test can check how the forwarder converted them.
draw_call g_draw;
// The forwarder must return this result: 4 goes in and 5 comes out.
int soft_init(intptr_t a) { return int(a) + 1; }
int soft_draw(int plane, int x, int y, uint8_t *first, int w, int h, int pitch) {
  g_draw = {plane, x, y, first, w, h, pitch};
  return 9;
}
// The two tables differ in one slot: only the soft one can draw, and only the other one answers
// op13. A call to either slot therefore shows which table was selected.
bosd_ops make_bosd(bool tw2836) {
  bosd_ops o{};
  o.initialise = soft_init;
  if (tw2836)
    o.op13 = [](intptr_t, intptr_t, intptr_t, intptr_t) { return 5; };
  else
    o.draw_graphic = soft_draw;
  return o;
}
const bosd_ops SOFT = make_bosd(false);
const bosd_ops TW2836 = make_bosd(true);

TEST(Bosd, ForwardersBeforeInitialiseAndOnASoftOsd) {
  bosd_reset_for_test();
  bosd_set_tables(&SOFT, &TW2836);
  // Setting the tables selects nothing; until bosd_initialise() has run, the forwarders below
  // answer -1.
  EXPECT_EQ(bosd_get_type(), BOSD_KIND_NONE);
  EXPECT_EQ(bosd_general_cmd(0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(bosd_op13(0, 0, 0, 0), -1);
  EXPECT_EQ(bosd_draw_graphic(0, nullptr, 0, 0, 1, 1, 1, 0, 32), -1);
  // Detection never reports a TW2836 here: the soft OSD is chosen.
  EXPECT_EQ(bosd_initialise(4), 5);
  EXPECT_EQ(bosd_get_type(), BOSD_KIND_SOFT);
  EXPECT_EQ(bosd_op11(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(bosd_op12(0, 0, 0), -1);
  // The TW2836 table would answer 5 here, so -1 confirms that the soft table is in use.
  EXPECT_EQ(bosd_op13(0, 0, 0, 0), -1);
  static uint8_t picture[64 * 64 * 4];
  EXPECT_EQ(bosd_draw_graphic(1, picture, 3, 2, 10, 5, 64, 0, 32), 9);
  // The start address is worked out in bytes: (3 + 2 * 64) * 4 = 524 past the picture. The pitch
  // likewise goes from 64 pixels to 256 bytes.
  EXPECT_EQ(g_draw.first, picture + (3 + 2 * 64) * 4);
  EXPECT_EQ(g_draw.pitch, 64 * 4);
  EXPECT_EQ(g_draw.plane, 1);
  // 12 bits per pixel give 12 / 8 = 1 byte, so the pitch stays 64.
  EXPECT_EQ(bosd_draw_graphic(1, picture, 0, 0, 1, 1, 64, 0, 12), 9);
  EXPECT_EQ(g_draw.pitch, 64) << "bits per pixel / 8 rounded down";
  bosd_reset_for_test();
  bosd_set_tables(nullptr, nullptr);
}

}  // namespace
