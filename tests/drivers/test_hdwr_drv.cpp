// The staged hardware bring-up in a temporary data directory: every stage
// in order with the simulated coprocessor, the DSP failure paths, the safe
// mode from the boot-count check, and the video clock PLL table.
#include "drivers/hdwr_drv.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/sys_vars.h"
#include "core/board_io.h"
#include "core/main_init.h"
#include "core/os/rtos_regs.h"
#include "core/unit_opts.h"
#include "drivers/dsp_loader.h"
#include "drivers/gpio_line.h"
#include "drivers/i2c_drv_5631.h"
#include "drivers/rpc_transport.h"
#include "drivers/rtc_drv.h"
#include "drivers/spi_drv.h"
#include "platform/coproc_sim.h"
#include "platform/dsp_image.h"
#include "platform/rtc_ram.h"
#include "platform/soc_mmio.h"
#include "tests/drivers/drivers_test_util.h"

namespace {

// Runs the numbered bring-up stages one by one on an OS thread and reads the outcome from
// registers, board lines, the safe mode and the log. Stages build on each other, so the tests
// begin at 0 and go upwards; files that steer a stage are written to the temporary data directory
// beforehand. The fixture redirects the unit's data directory, shortens the driver timings and
// resets the coprocessor link, I2C driver and board lines. These are globals, so TearDown restores
// or resets them. The PLL tests need none of this and use no fixture.
class HdwrDrv : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string saved_dir;
  int32_t saved_mode = 0;
  hdwr_drv_timings saved_timing = hdwr_drv_timing;
  cw5631_dsp_timings saved_dsp = cw5631_dsp_timing;

  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    saved_dir = g_unit_options.data_dir;
    g_unit_options.data_dir = dir.path;
    saved_mode = safe_mode_reason;
    cw5631_coprocs_running = 0;
    cwrpc_reset_for_test();
    i2c_drv_reset_for_test();
    board_io_reset();
    // Limits the loop entered after a failed DSP start to two rounds, so that stage 2 returns and
    // the failure test finds its line twice.
    hdwr_drv_timing.fail_loop_limit = 2;
    hdwr_drv_timing.fail_period_ticks = 1;
    hdwr_drv_timing.stage3_sleep_ticks = 0;
    cw5631_dsp_timing.link_wait_ms = 300;
  }
  void TearDown() override {
    // Cleared before the link is reset, so that the log and heap threads of a started DSP stay out
    // of the way.
    cw5631_coprocs_running = 0;
    cwrpc_reset_for_test();
    i2c_drv_reset_for_test();
    rtc_ram_close();
    g_unit_options.data_dir = saved_dir;
    safe_mode_reason = saved_mode;
    hdwr_drv_timing = saved_timing;
    cw5631_dsp_timing = saved_dsp;
  }
  // A failed check is reported but does not stop the test. Stage 2 is expected to return 0 even
  // when the DSP did not start, so that failure has to be read from the log.
  static void stage(int n) {
    int rc = -9;
    run_on_os_thread([&] { rc = hdwr_drv_init(n); }, 30000);
    EXPECT_EQ(rc, 0) << "stage " << n;
  }
  // The stream closes at the end of the statement, so the file is complete before the next stage
  // runs.
  void write_file(const char *name, const std::string &text) {
    std::ofstream(dir.path + "/" + name, std::ios::binary) << text;
  }
};

TEST_F(HdwrDrv, EveryStagePassesWithTheSimulatedCoprocessor) {
  drivers_log log;
  stage(0);
  // The pin multiplexer words lie in consecutive 32-bit registers, hence the step of 4 bytes.
  for (int i = 0; i < HDWR_PINMUX_WORDS; i++)
    EXPECT_EQ(soc_mmio_read32(HDWR_SYSCTRL_BASE + HDWR_PINMUX_FIRST + 4 * uint32_t(i)), hdwr_pinmux_words[i]);
  EXPECT_EQ(soc_mmio_read32(0x125400), 0xF45u);
  char value[16] = {};
  EXPECT_GT(find_sysvar_value("has_rtc", value, sizeof value, 0), 0);
  EXPECT_STREQ(value, "TRUE");
  EXPECT_EQ(spi_bus_ready(0), 1);
  EXPECT_EQ(i2c_drv_running(), 0) << "polled until stage 1";

  stage(1);
  EXPECT_EQ(i2c_drv_running(), 1);
  EXPECT_EQ(gpio_line_get(HDWR_LINE_2056), 1);
  EXPECT_EQ(gpio_line_get(HDWR_LINE_2061), 1);
  EXPECT_EQ(gpio_line_get(HDWR_LINE_DEVICE_RESET), 1) << "the device reset is released";
  EXPECT_EQ(board_io_get(HDWR_LINE_DEVICE_RESET), 1);
  EXPECT_EQ(safe_mode_reason, 0) << "a first start is a normal start";

  stage(2);
  // Opened at its end, so tellg gives the file size. The test wrote no image itself, so the file
  // was put there by the stages.
  std::ifstream placeholder(dir.path + "/" + DSP_IMAGE_FILE, std::ios::binary | std::ios::ate);
  EXPECT_EQ(uint64_t(placeholder.tellg()), DSP_IMAGE_LINKED_SIZE);
  stage(3);
  stage(4);
  stage(5);
  // A number well beyond the others must also return 0. Like stage 4, it has no line in the
  // expected log below.
  stage(17);
  std::string text = log.take();
  const char *order[] = {
      "HDWR_DRV: init stage 0\n",
      "HDWR_DRV: SPI bus 0 initialised, status 0\n",
      "HDWR_DRV: init stage 1\n",
      "HDWR_DRV: checking reboot count\n",
      "HDWR_DRV: init stage 2\n",
      "CW5631_DSP: Loaded dsp.bin (1067040 bytes, start address 0x14001000, end address 0x17F00000)\n",
      "CW5631_DSP: DSP and SAP started!\n",
      "CW5631_DSP: API version 0x10003\n",
      "STUB: switch_attach eth0\n",
      "HDWR_DRV: init stage 3\n",
      "STUB: aoe_initiator_start eth0 255\n",
      "STUB: sw_conn_mgr_start\n",
      "HDWR_DRV: init stage 5\n",
      "STUB: prodcal_test_setup\n",
  };
  size_t at = 0;
  for (const char *line : order) {
    // Each search continues from the previous match, so the lines must come in this order, though
    // others may stand between them.
    at = text.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
    // A search from npos would fail for all later lines too, so only the first missing one is
    // reported.
    if (at == std::string::npos) break;
  }
  // The ordered search ignores extra lines, so messages that must be absent need their own checks.
  EXPECT_EQ(text.find("Failed to start DSP"), std::string::npos);
  EXPECT_EQ(text.find("Safe_mode"), std::string::npos);
}

TEST_F(HdwrDrv, BoundaryOf240QuickRestartsGivesEngineeringMode) {
  stage(0);
  // The way the board gets there: a boot count of 240 or more in the RTC.
  ASSERT_EQ(rtc_drv_write_var(RTC_VAR_BOOT_MAGIC, RTC_MAGIC), 0);
  // Written between the stages because stage 1 does the reboot check. 240 is the lowest count that
  // gives engineering mode.
  ASSERT_EQ(rtc_drv_write_var(RTC_VAR_BOOT_COUNT, 240), 0);
  drivers_log log;
  stage(1);
  EXPECT_EQ(safe_mode_reason, HDWR_ENGINEERING_MODE);
  EXPECT_NE(log.take().find("HDWR_DRV: Safe_mode = 4\n"), std::string::npos);
}

// One way for the DSP start to fail: the files that bring it about and the log line that must
// appear before the failure loop.
struct dsp_failure {
  const char *name;
  const char *coproc_ini;  // settings written before stage 0
  // When set, an empty image file is put in place before the stages run, so the driver finds a
  // file with nothing in it.
  bool empty_image;
  const char *first_line;
};

// Joins the bring-up fixture with the parameter interface, so each cause runs with a fresh SetUp
// and TearDown.
class HdwrDspFailure : public HdwrDrv, public ::testing::WithParamInterface<dsp_failure> {};

TEST_P(HdwrDspFailure, EntersTheFailedToStartLoop) {
  const dsp_failure &f = GetParam();
  write_file(COPROC_SETTINGS_FILE, f.coproc_ini);
  if (f.empty_image) write_file(DSP_IMAGE_FILE, "");
  stage(0);
  stage(1);
  // Created after stages 0 and 1, so the text searched below comes from stage 2.
  drivers_log log;
  stage(2);  // returns after the test's two lines of the loop
  std::string text = log.take();
  size_t first = text.find(f.first_line);
  EXPECT_NE(first, std::string::npos) << f.first_line;
  // The loop's line must follow the cause. If the cause was not found the search starts at 0, as
  // starting at npos would fail this check as well.
  size_t loop = text.find("CW5631_DSP: Failed to start DSP\n", first == std::string::npos ? 0 : first);
  ASSERT_NE(loop, std::string::npos);
  // Searching from one past the first match finds only a second occurrence.
  EXPECT_NE(text.find("CW5631_DSP: Failed to start DSP\n", loop + 1), std::string::npos) << "repeated";
  EXPECT_EQ(text.find("STUB: switch_attach"), std::string::npos) << "nothing after the DSP runs";
}

// The last argument names each case after its cause, so a failure shows, for example, Silent and
// not an index.
INSTANTIATE_TEST_SUITE_P(
    Causes, HdwrDspFailure,
    ::testing::Values(
        dsp_failure{"BadVersion", "api_version = 0x10002\n", false,
                    "CW5631_DSP: Error! Bad DSP API version (0x10002)\n"},
        dsp_failure{"Silent", "silent = 1\n", false,
                    "CW5631_DSP: DSP did not answer the link check within 300 ms\n"},
        dsp_failure{"EmptyImage", "", true, "HDWR_DRV: Error in DSP binary image\n"}),
    [](const ::testing::TestParamInfo<dsp_failure> &i) { return std::string(i.param.name); });

// The SDI flag does not matter for every standard: 10 gives the same string with 0 and 1.
// Standards without an entry, here 8, 9 and -1, share one fallback string and report known as 0.
TEST(HdwrPll, ConfigurationStringsByStandardAndSdi) {
  const struct {
    int standard, sdi;
    const char *config;
    int known;
  } rows[] = {
      {0, 1, "1FFFFD7E7F887FFFFE1B87A1307FFED7FE8CB37B", 1},
      {4, 0, "2C03027FBF927FFFFF9F80FFFFFFFEE43FEFF17E", 1},
      {5, 1, "1FFFFD7E7F8C6984865B87A1307FFDDA7E8CB37B", 1},
      {7, 0, "2ED0323FBFB660C04FDF20FFFFFFFEC7FBEFF17D", 1},
      {10, 0, "1FFFFD7E7FAC60C0125387A1307DFFDBFE8CB37B", 1},
      {10, 1, "1FFFFD7E7FAC60C0125387A1307DFFDBFE8CB37B", 1},
      {11, 1, "1FFFFD7E7FAC60C0165387A1307DFFD9FE8CB37B", 1},
      {8, 0, "6C03026DFFB46C0487DB80FFFFFFFDD5FEE66FFF", 0},
      {9, 1, "6C03026DFFB46C0487DB80FFFFFFFDD5FEE66FFF", 0},
      {-1, 0, "6C03026DFFB46C0487DB80FFFFFFFDD5FEE66FFF", 0},
  };
  for (const auto &r : rows) {
    // Starts at -1, so the check fails if the function leaves it unset.
    int known = -1;
    EXPECT_STREQ(hdwr_pll_config(r.standard, r.sdi, &known), r.config) << r.standard << "/" << r.sdi;
    EXPECT_EQ(known, r.known) << r.standard;
  }
}

TEST(HdwrPll, ReconfigureLogsAndNamesAnUnknownStandard) {
  drivers_log log;
  platform_reconfigure_pll(12);
  std::string text = log.take();
  EXPECT_NE(text.find("HDWR_DRV: platform_reconfigure_pll video_output_standard 12, config.sdi_input 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("HDWR_DRV: Don't know how to configure PLL for video output standard 12\n"),
            std::string::npos);
  platform_reconfigure_pll(5);
  // The log was emptied by the first take, so this looks only at the output for standard 5, which
  // has an entry.
  EXPECT_EQ(log.take().find("Don't know"), std::string::npos);
}

}  // namespace
