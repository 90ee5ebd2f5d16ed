// Tests of the SDI input and the GV7601 operations on the generated SDI
// line stream: format detection from the measured line length, frames
// collected identical to the source, loss of synchronisation, the HD
// limits, the dump command and the board video chip set-up.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/decoder.h"
#include "capture/gv7601.h"
#include "capture/sdi_in.h"
#include "compress/common_compress.h"
#include "core/main_init.h"
#include "platform/i2c_bus.h"
#include "platform/vstream_gen.h"
#include "tests/capture/capture_test_support.h"

namespace {

using capture_test::log_capture;
using capture_test::collection_reports;
using capture_test::printed;
using completion = capture_test::grab_completion;
constexpr auto on_done = capture_test::on_grab_done;

// A grab of lines x pixels of camera 1 into buffer, reported to done.
GRAB_REQ camera1_grab(int lines, int pixels, uint8_t *buffer, completion *done) {
  GRAB_REQ r{};
  r.operation = GRAB_OP_GRAB;
  r.camera = 1;
  r.line_count = lines;
  r.pixel_count = pixels;
  r.buff0 = buffer;
  r.callback = on_done;
  r.callback_context = done;
  return r;
}

// The receiver, the decoder state and the stream generator are process-wide, so they are reset on
// both sides of each test: state left by one test would change what the next one detects.
class Sdi : public testing::Test {
 protected:
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
    dmsd_reset_for_test();
    sdi_rx_reset_for_test();
    // An empty sleep lets the chip code run through its delays without waiting; TearDown takes the
    // hook out again.
    gv7601_set_sleep_for_test([](int) {});
  }
  void TearDown() override {
    sdi_rx_reset_for_test();
    vstream_gen_configure(nullptr);
    dmsd_reset_for_test();
    gv7601_set_sleep_for_test(nullptr);
    gv7601_set_transfer_for_test(nullptr);
    // The save test raises this global, and a later test must not start in engineering mode.
    safe_mode_reason = 0;
  }
  // samples is the whole line length the receiver measures, while width and height are the picture
  // inside it. A test may call this again in mid-stream to change what arrives, as the loss of
  // synchronisation test does with first_offset.
  static void stream(int samples, int width, int height, int first_offset = 0) {
    vstream_gen_config c;
    vstream_gen_defaults(&c);
    c.kind = VSG_SDI;
    c.cameras[0] = 1;
    c.sdi_total_samples = samples;
    c.sdi_width = width;
    c.sdi_height = height;
    c.first_offset = first_offset;
    c.seed = 11;
    vstream_gen_configure(&c);
  }
  static sdi_rx_status status() {
    sdi_rx_status s;
    sdi_rx_get_status(&s);
    return s;
  }
  template <typename P>
  static bool run_until(P pred, int limit) {
    return capture_test::run_blocks_until(pred, limit);
  }
};

// The receiver starts on row 0 and has to reach row 5 from the measured length alone. The picture
// size limit in the log counts a quarter of the pixels: 1920 x 1072 / 4 = 514560.
TEST_F(Sdi, LineLength2640Selects1080RowAndFramesAreTheSource) {
  stream(2640, 1920, 1080);
  log_capture log;
  ASSERT_EQ(sdi_rx_initialise(0), 0);
  EXPECT_EQ(status().format, 0);
  ASSERT_TRUE(run_until([] { return status().synchronised == 1; }, 200));
  EXPECT_EQ(status().format, 5);
  EXPECT_EQ(status().measured_line_length, 2640);
  std::string text = log.take();
  EXPECT_NE(text.find("SDI_DRV: sdi_thread, detected_total_line_length 2640\n"), std::string::npos);
  EXPECT_NE(text.find("SDI: init_collection, allocate collection buffers, buffer size 2640 x 2048 pixels\n"),
            std::string::npos);
  // The HD limits are checked against the format found.
  EXPECT_NE(text.find("SDI: limit max picture size is 65536, 1920x1072 needs 514560\n"), std::string::npos);
  int w = 0, h = 0;
  sdi_rx_get_size(&w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // Two bytes a pixel make a line of 3840 bytes, which is also the stride used in the comparison
  // below.
  std::vector<uint8_t> frame(size_t(1920) * 2 * 1080);
  completion done;
  GRAB_REQ r = camera1_grab(1080, 1920, frame.data(), &done);
  ASSERT_EQ(sdi_grab_request_submit(&r, 1), 0);
  ASSERT_TRUE(run_until([&] { return done.calls > 0; }, 40));
  EXPECT_EQ(done.status, 0);
  std::vector<uint8_t> want(1920 * 2);
  // Mismatched lines are counted and checked once, so a shifted frame gives one failure with a
  // number in place of up to 1080 messages.
  int bad = 0;
  for (int y = 0; y < 1080; y++) {
    vstream_gen_sdi_line(y, want.data());
    if (memcmp(frame.data() + size_t(y) * 3840, want.data(), want.size())) bad++;
  }
  EXPECT_EQ(bad, 0);
}

// A length of 2000 fits no row, so each detection moves on to the next one and the seventh wraps
// from 5 to 0 without ever synchronising.
TEST_F(Sdi, UnknownLineLengthCyclesTheRowsAndBackToZero) {
  stream(2000, 1280, 720);
  ASSERT_EQ(sdi_rx_initialise(0), 0);
  std::vector<int> rows;
  int last_detections = 0;
  // Stepping one block at a time lets the row be read after each change of the detection count.
  // The bound of 400 blocks turns a stalled detector into a failed comparison, not a hang.
  for (int i = 0; i < 400 && status().detections < 7; i++) {
    vstream_gen_run_blocks(1);
    if (status().detections != last_detections) {
      last_detections = status().detections;
      rows.push_back(status().format);
    }
  }
  EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(status().synchronised, 0);
}

// Both grabs are queued with no block run between them, so they are still outstanding when the
// stream jumps. One block must then complete each of them exactly once with status -2.
TEST_F(Sdi, LosingSynchronisationCancelsEveryGrab) {
  // The report list is shared between tests, and the exact comparison at the end needs it to start
  // empty.
  collection_reports.clear();
  vstream_rx_set_video_report(capture_test::on_collection_report);
  stream(2640, 1920, 1080);
  ASSERT_EQ(sdi_rx_initialise(0), 0);
  ASSERT_TRUE(run_until([] { return status().synchronised == 1; }, 200));
  ASSERT_TRUE(run_until([] { return !collection_reports.empty(); }, 40)) << "a frame start reports video";
  std::vector<uint8_t> a(1920 * 2 * 100), b(1920 * 2 * 100);
  GRAB_REQ ra{}, rb{};
  completion da, db;
  // The tuples hold pointers, so the loop fills ra and rb themselves. The queued requests
  // therefore stay valid after the loop ends.
  for (auto [r, buf, d] : {std::tuple{&ra, &a, &da}, std::tuple{&rb, &b, &db}}) {
    *r = camera1_grab(100, 1920, buf->data(), d);
    ASSERT_EQ(sdi_grab_request_submit(r, 1), 0);
  }
  stream(2640, 1920, 1080, 100);  // the stream jumps: lines no longer start the blocks' lines
  log_capture log;
  ASSERT_EQ(vstream_gen_run_blocks(1), 1);
  EXPECT_EQ(da.calls, 1);
  EXPECT_EQ(da.status, -2);
  EXPECT_EQ(db.calls, 1);
  EXPECT_EQ(db.status, -2);
  EXPECT_EQ(status().synchronised, 0);
  std::string text = log.take();
  EXPECT_NE(text.find("SDI_DRV: rx_handler, lost synchronisation on block number"), std::string::npos);
  EXPECT_NE(text.find("SDI_DRV: rx_handler, Cancelling outstanding grab\n"), std::string::npos);
  // And it synchronises again.
  EXPECT_TRUE(run_until([] { return status().synchronised == 1; }, 200));
  ASSERT_TRUE(run_until([] { return collection_reports.size() >= 3; }, 40));
  // The second value of each pair follows the video: 1 at the first frame start, 0 at the loss, 1
  // once frames start again.
  EXPECT_EQ(collection_reports, (std::vector<std::pair<int, int>>{{0, 1}, {0, 0}, {0, 1}}));
  vstream_rx_set_video_report(nullptr);
}

// No block runs in this test, so the submitted grab cannot complete by itself before the cancel
// reaches it. The same request gives -5 before it is submitted and 0 afterwards.
TEST_F(Sdi, CancelReturnsMinusFiveAsAnIntWhenNothingIsInHand) {
  stream(2640, 1920, 1080);
  ASSERT_EQ(sdi_rx_initialise(0), 0);
  completion d;
  // Ten lines of 64 pixels at two bytes each take 1280 bytes. The test owns them and frees them at
  // the end through r.buff0.
  GRAB_REQ r = camera1_grab(10, 64, reinterpret_cast<uint8_t *>(malloc(128 * 10)), &d);
  int rc = sdi_grab_request_cancel(&r);
  EXPECT_EQ(rc, -5);
  EXPECT_LT(rc, 0) << "a failure, never 251";
  ASSERT_EQ(sdi_grab_request_submit(&r, -1), 0);
  EXPECT_EQ(sdi_grab_request_cancel(&r), 0);
  EXPECT_EQ(d.status, -2);
  EXPECT_EQ(d.last, 1);
  EXPECT_EQ(sdi_grab_ops.op2(&r, 1), -3);
  // Submit accepts the grab operation used above but refuses a halt with -3.
  r.operation = GRAB_OP_HALT;
  EXPECT_EQ(sdi_grab_request_submit(&r, 1), -3);
  free(r.buff0);
}

// The compressed height is cut to whole rows of 16 lines: 1080 gives 67 x 16 = 1072, while 720 is
// already 45 x 16 and stays.
TEST_F(Sdi, CompressionSizeAndTheHdLimits) {
  int w, h;
  sdi_compress_size(&sdi_formats[5], &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1072);
  EXPECT_EQ(common_compress_res_code(w, h, 0), 16);
  EXPECT_STREQ(common_compress_res_short_name(16), "H10");
  sdi_compress_size(&sdi_formats[0], &w, &h);
  EXPECT_EQ(h, 720);
  // want is the number of limits exceeded, and line is one of the messages expected. The first two
  // entries share their limits because that one check logs two messages. In the last, 30 segments
  // are short of 36 and 65536 is below 1280 x 720 / 4 = 230400, which makes 2, while the work
  // buffers are large enough.
  struct row {
    sdi_limits limits;
    int row;
    int want;
    const char *line;
  } rows[] = {
      {{160, 1600, 1208, 65536}, 5, 2, "SDI: limit compression work buffers are 1600x1208, 1920x1080 needs 1920x1072\n"},
      {{160, 1600, 1208, 65536}, 5, 2, "SDI: limit max picture size is 65536, 1920x1072 needs 514560\n"},
      {{79, 1920, 1088, 600000}, 5, 1, "SDI: limit frame-buffer pool is 79 segments, 1920x1080 needs 80\n"},
      {{160, 1920, 1088, 600000}, 5, 0, ""},
      {{30, 1600, 1208, 65536}, 0, 2, "SDI: limit frame-buffer pool is 30 segments, 1280x720 needs 36\n"},
  };
  for (const row &r : rows) {
    // A new capture for each entry keeps one entry's messages from satisfying the next.
    log_capture log;
    EXPECT_EQ(sdi_check_limits(&sdi_formats[r.row], &r.limits), r.want);
    EXPECT_NE(log.take().find(r.line), std::string::npos) << r.line;
  }
}

// The refusals come in order: a missing name is reported before the mode is looked at, and a bad
// name is refused even in engineering mode.
TEST_F(Sdi, SaveCommandWritesOnlyIntoTheDumpFolderInEngineeringMode) {
  stream(2640, 1920, 1080);
  ASSERT_EQ(sdi_rx_initialise(0), 0);
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/sdi_dump_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  sdi_set_dump_folder(dir);
  EXPECT_EQ(printed([](FILE *f) { sdi_cmd_save("SAVESDIDATA", f); }), "Insufficient args\r\n");
  EXPECT_EQ(printed([](FILE *f) { sdi_cmd_save("SAVESDIDATA a.bin", f); }),
            "SAVESDIDATA: only in engineering mode\r\n");
  safe_mode_reason = SDI_ENGINEERING_MODE;
  // The names cover a parent folder, an absolute path, a subfolder, a drive prefix and a leading
  // dot.
  for (const char *bad : {"../a.bin", "/tmp/a.bin", "sub/a.bin", "C:a.bin", ".hidden"}) {
    std::string line = std::string("SAVESDIDATA ") + bad;
    EXPECT_NE(printed([&](FILE *f) { sdi_cmd_save(line.c_str(), f); }).find("is not a plain file name"),
              std::string::npos)
        << bad;
  }
  EXPECT_EQ(printed([](FILE *f) { sdi_cmd_save("SAVESDIDATA sdi.bin", f); }), "");
  std::string path = std::string(dir) + "/sdi.bin";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 8 x 256 is 2048 lines, and at 3300 bytes each the file holds 6758400 bytes.
  EXPECT_EQ(st.st_size, 8 * 256 * 3300) << "row 0: blocks x lines x bytes per line";
  EXPECT_EQ(vstream_port_enabled(0), 1) << "the port runs again";
  unlink(path.c_str());
  rmdir(dir);
}

std::vector<std::pair<int, int>> g_transfers;
// Counts from 1, because the transfer is recorded before the comparison; -1 never matches.
int g_fail_at = -1;
// Records the register and length, then passes the write on to the bus. The transfer chosen to
// fail is recorded but never reaches the chip model.
int record_transfer(uint8_t address, uint8_t reg, const uint8_t *data, int count) {
  g_transfers.emplace_back(reg, count);
  if (int(g_transfers.size()) == g_fail_at) return I2C_ERR_NO_ACK;
  return i2c_bus_write(address, reg, data, count);
}

TEST_F(Sdi, BoardVideoChipBlocksGoOutInTransfersOfAtMost32) {
  i2c_bus_detach_all();
  ASSERT_EQ(board_video_chip_model_attach(), 0);
  g_transfers.clear();
  g_fail_at = -1;
  gv7601_set_transfer_for_test(record_transfer);
  ASSERT_EQ(board_video_chip_setup(), 0);
  // The 19 bytes from 0x00 end at 0x12. The run from 0xD0 to 0xF2 is 35 bytes, so it is split into
  // 32 and 3, the second part starting at 0xD0 + 32 = 0xF0.
  EXPECT_EQ(g_transfers, (std::vector<std::pair<int, int>>{{0x00, 19}, {0xD0, 32}, {0xF0, 3}, {0xFF, 1}}));
  const uint8_t *regs = board_video_chip_model_regs();
  ASSERT_NE(regs, nullptr);
  // The registers read back include the first and last of the split run, so a wrong start address
  // or a lost tail shows up here.
  EXPECT_EQ(regs[0x00], 0x24);
  EXPECT_EQ(regs[0x06], 0x9B);
  EXPECT_EQ(regs[0x12], 0x00);
  EXPECT_EQ(regs[0xD0], 0x2F);
  EXPECT_EQ(regs[0xF2], 0x11);
  EXPECT_EQ(regs[0xFF], 0x01);
  // The first failing transfer ends the set-up with its status.
  g_transfers.clear();
  g_fail_at = 2;
  EXPECT_EQ(board_video_chip_setup(), I2C_ERR_NO_ACK);
  // Two entries prove that nothing was sent after the failure: 0xF0 and 0xFF are missing.
  EXPECT_EQ(g_transfers.size(), 2u);
  board_video_chip_model_detach();
}

// Installation is tried on an empty bus first and must fail, then again with a register model at
// 0x5C. Success also makes the SDI operations the installed grab engine.
TEST_F(Sdi, Gv7601TableAndInstall) {
  i2c_bus_detach_all();
  EXPECT_LT(gv7601_install(0), 0) << "no GV7601 on the bus";
  i2c_regfile chip;
  i2c_regfile_init(&chip, 0);
  chip.regs[0] = 0x76;
  ASSERT_EQ(i2c_bus_attach(0x5C, "gv7601", &i2c_regfile_ops, &chip, 1), 0);
  ASSERT_EQ(gv7601_install(0), 0);
  EXPECT_EQ(dmsd_detected_type(), GV7601_DECODER_TYPE);
  EXPECT_EQ(grab_engine_installed(), &sdi_grab_ops);
  EXPECT_EQ(gv7601_ops.set_video_standard(0, 0), -1);
  EXPECT_EQ(gv7601_ops.save_cal(0), -1);
  EXPECT_EQ(gv7601_ops.op24(0), -1);
  EXPECT_EQ(gv7601_ops.default_cal_item(0, 0), 0);
  EXPECT_EQ(gv7601_ops.video_present(0, 0, 1), 1);
  EXPECT_EQ(gv7601_ops.int_control(0, 0, 1), 0);
  EXPECT_EQ(gv7601_ops.int_attach(4, 0, nullptr), nullptr);
  EXPECT_EQ(gv7601_init(0, 0), 0);
  EXPECT_EQ(gv7601_video_pll_config(), 5);
  stream(2640, 1920, 1080);
  ASSERT_EQ(sdi_rx_initialise(0), 0);
  int w = 0, h = 0;
  EXPECT_EQ(gv7601_ops.get_max_res(0, 0, &w, &h), 0);
  EXPECT_EQ(w, 1280) << "row 0 until the format is detected";
  EXPECT_EQ(h, 720);
  // The model lives on this test's stack, so it must leave the bus before the function returns.
  i2c_bus_detach(0x5C);
}

}  // namespace
