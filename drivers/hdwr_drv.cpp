// Staged hardware bring-up, the video clock PLL table and the board halt.
#include "drivers/hdwr_drv.h"

#include <vector>

#include "config/sys_vars.h"
#include "core/board_detect.h"
#include "core/board_video.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/cache_arm.h"
#include "core/os/os.h"
#include "core/os/rtos_regs.h"
#include "core/unit_opts.h"
#include "drivers/bringup_placeholders.h"
#include "drivers/dsp_loader.h"
#include "drivers/gpio_line.h"
#include "drivers/i2c_drv_5631.h"
#include "drivers/rtc_drv.h"
#include "drivers/spi_drv.h"
#include "platform/dsp_image.h"
#include "platform/restart.h"
#include "platform/soc_mem.h"
#include "platform/soc_mmio.h"
#include "platform/soc_sim.h"

hdwr_drv_timings hdwr_drv_timing;

const uint32_t hdwr_pinmux_words[HDWR_PINMUX_WORDS] = {
    0x08070014, 0x0C0B0A09, 0x100F0E0D, 0x15131211, 0x1B191817, 0x1F1E1D1C,
    0x23222120, 0x16282524, 0x2927261A, 0x2D2C2B2A, 0x31302F2E,
};

namespace {

// The board's memory map: the on-chip memory and its uncached alias, and
// the memory shared with the coprocessors with its uncached alias.
const mmu_region BOARD_REGIONS[] = {
    {"onchip", CACHE_ONCHIP_LAST + 1, 0x00000000, 0x00000000,
     MMU_PAGE_4K | MMU_CACHED | MMU_FULL_ACCESS},
    {"onchip_uncached", CACHE_ONCHIP_LAST + 1, CACHE_ONCHIP_ALIAS, 0x00000000,
     MMU_PAGE_4K | MMU_FULL_ACCESS},
    {"coproc", SOC_MEM_SIZE, SOC_MEM_BASE, SOC_MEM_BASE,
     MMU_PAGE_SECTION | MMU_CACHED | MMU_FULL_ACCESS},
    {"coproc_uncached", SOC_MEM_SIZE, SOC_MEM_BASE | CACHE_UNCACHED_BIT, SOC_MEM_BASE,
     MMU_PAGE_SECTION | MMU_FULL_ACCESS},
};

// SPI bus 0: one device, 8-bit master frames, the controller's own select,
// clock mode 0, divider 375, 50 us between bytes.
const int32_t SPI0_CONFIG[SPI_CONFIG_WORDS] = {1, 0x801, -1, 0, 375, 50};

// The video defaults of the display configuration.
constexpr int VIDEO_DEFAULTS[4] = {26, 25, -1, 27};

char g_has_rtc[8] = "TRUE";

struct pll_row {
  int first;
  int last;
  const char *sdi;
  const char *plain;
};

const pll_row PLL_ROWS[] = {
    {0, 4, "1FFFFD7E7F887FFFFE1B87A1307FFED7FE8CB37B", "2C03027FBF927FFFFF9F80FFFFFFFEE43FEFF17E"},
    {5, 7, "1FFFFD7E7F8C6984865B87A1307FFDDA7E8CB37B", "2ED0323FBFB660C04FDF20FFFFFFFEC7FBEFF17D"},
    {10, 10, "1FFFFD7E7FAC60C0125387A1307DFFDBFE8CB37B", "1FFFFD7E7FAC60C0125387A1307DFFDBFE8CB37B"},
    {11, 11, "1FFFFD7E7FAC60C0165387A1307DFFD9FE8CB37B", "1FFFFD7E7FAC60C0165387A1307DFFD9FE8CB37B"},
};
constexpr const char *PLL_DEFAULT = "6C03026DFFB46C0487DB80FFFFFFFDD5FEE66FFF";

void load_pll(const char *config) {
  if (board_pll_setup(0, 1) != 0 || board_pll_load(0, config) != 0)
    logger_print(LOG_DEBUG, "HDWR_DRV: video clock PLL not loaded\n");
}

void stage0() {
  if (soc_sim_power_on(g_unit_options.data_dir) != 0)
    logger_print(LOG_DEBUG, "HDWR_DRV: a simulated SoC block did not start\n");
  // Address translation first, before any driver maps a buffer.
  if (mmu_init(BOARD_REGIONS, int(sizeof BOARD_REGIONS / sizeof BOARD_REGIONS[0])) != 0)
    logger_print(LOG_DEBUG, "HDWR_DRV: MMU tables not built\n");
  for (int i = 0; i < HDWR_PINMUX_WORDS; i++)
    soc_mmio_write32(HDWR_SYSCTRL_BASE + HDWR_PINMUX_FIRST + 4 * uint32_t(i), hdwr_pinmux_words[i]);
  soc_mmio_write32(HDWR_SYSCTRL_BASE + HDWR_PINMUX_EXTRA, HDWR_PINMUX_EXTRA_VALUE);
  // The board's one external register: 16 output lines from 2048 on.
  gpio_ext_set_register(16, 0, HDWR_EXT16_LATCH, 0);

  // The chips the simulated board carries, then the bus to reach them.
  if (board_detect_init(g_unit_options.data_dir) != 0)
    logger_print(LOG_DEBUG, "HDWR_DRV: board chips not all fitted\n");
  i2c_initialise(1);

  if (!sv_create_system("has_rtc", SV_STRING | SV_READ_ONLY | SV_NO_STORE, g_has_rtc,
                        int(sizeof g_has_rtc), 1, nullptr, 0))
    logger_print(LOG_DEBUG, "HDWR_DRV: has_rtc not registered\n");
  if (rtc_drv_init(nullptr) != 0) logger_print(LOG_DEBUG, "HDWR_DRV: real-time clock not started\n");

  display_set_video_defaults(VIDEO_DEFAULTS[0], VIDEO_DEFAULTS[1], VIDEO_DEFAULTS[2],
                             VIDEO_DEFAULTS[3]);
  load_pll(PLL_DEFAULT);

  int status = spi_bus_initialise(0, SPI0_CONFIG);
  logger_print(LOG_DEBUG, "HDWR_DRV: SPI bus 0 initialised, status %d\n", status);
}

void stage1() {
  if (i2c_drv_start(1) != I2C_SUCCESS) logger_print(LOG_DEBUG, "HDWR_DRV: I2C driver not started\n");
  // Device reset: the line is held low for a tick, then released.
  gpio_line_set_dir(HDWR_LINE_DEVICE_RESET, 1);
  gpio_line_set(HDWR_LINE_DEVICE_RESET, 0);
  OS_SLEEP(1);
  gpio_line_set(HDWR_LINE_DEVICE_RESET, 1);
  gpio_line_set_dir(HDWR_LINE_2056, 1);
  gpio_line_set(HDWR_LINE_2056, 1);
  gpio_line_set_dir(HDWR_LINE_2061, 1);
  gpio_line_set(HDWR_LINE_2061, 1);

  logger_print(LOG_DEBUG, "HDWR_DRV: checking reboot count\n");
  int result = rtc_drv_check_boot_count();
  // The check's answer is the safe-mode value (1 reboot count, 4
  // engineering mode, 5 boot link), except that a first start (the
  // registers just set up) is a normal start.
  safe_mode_reason = result == RTC_BOOT_FIRST ? 0 : result;
  if (safe_mode_reason != 0) logger_print(LOG_DEBUG, "HDWR_DRV: Safe_mode = %d\n", safe_mode_reason);
}

// The unit does not run without its DSP.
void dsp_failed_loop() {
  for (int n = 0; hdwr_drv_timing.fail_loop_limit < 0 || n < hdwr_drv_timing.fail_loop_limit; n++) {
    logger_print(LOG_DEBUG, "CW5631_DSP: Failed to start DSP\n");
    OS_SLEEP(hdwr_drv_timing.fail_period_ticks);
  }
}

void stage2() {
  std::vector<uint8_t> image;
  if (dsp_image_load(g_unit_options.data_dir, &image) != 0) image.clear();
  bool started = false;
  if (image.size() < 1) {
    logger_print(LOG_DEBUG, "HDWR_DRV: Error in DSP binary image\n");
  } else {
    started = cw5631_dsp_load_image(image.data(), uint32_t(image.size()), CW5631_DSP_LOAD_START,
                                    CW5631_DSP_LOAD_END) == 0 &&
              cw5631_dsp_start(CW5631_DSP_LOAD_START) == 0;
  }
  if (!started) {
    dsp_failed_loop();
    return;
  }
  sw_conn_register_sysvars();
  switch_attach("eth0");
  cbus_kbd_register_sysvars();
}

void stage3() {
  OS_SLEEP(hdwr_drv_timing.stage3_sleep_ticks);
  aoe_initiator_start("eth0", 255);
  aoe_monitor_start();
  OS_SLEEP(hdwr_drv_timing.stage3_sleep_ticks);
  if (sw_conn_mgr_start() != 0)
    logger_print(LOG_DEBUG, "HDRW_DRW: Failed to start switch connection manager\n");
}

}  // namespace

int hdwr_drv_init(int stage) {
  logger_print(LOG_DEBUG, "HDWR_DRV: init stage %d\n", stage);
  switch (stage) {
    case 0:
      stage0();
      break;
    case 1:
      stage1();
      break;
    case 2:
      stage2();
      break;
    case 3:
      stage3();
      break;
    case 5:
      prodcal_test_setup();
      break;
    default:
      break;  // stage 4 and unknown stages: nothing
  }
  return 0;
}

const char *hdwr_pll_config(int video_output_standard, int sdi_input, int *known) {
  for (const pll_row &row : PLL_ROWS)
    if (video_output_standard >= row.first && video_output_standard <= row.last) {
      if (known) *known = 1;
      return sdi_input ? row.sdi : row.plain;
    }
  if (known) *known = 0;
  return PLL_DEFAULT;
}

void platform_reconfigure_pll(int video_output_standard) {
  int sdi = board_config.sdi_input;
  logger_print(LOG_DEBUG,
               "HDWR_DRV: platform_reconfigure_pll video_output_standard %d, config.sdi_input %d\n",
               video_output_standard, sdi);
  int known = 0;
  load_pll(hdwr_pll_config(video_output_standard, sdi, &known));
  if (!known)
    logger_print(LOG_DEBUG,
                 "HDWR_DRV: Don't know how to configure PLL for video output standard %d\n",
                 video_output_standard);
}

void hdwr_drv_reboot() {
  os_irq_disable();
  soc_mmio_write32(0x125C0C, 0);
  soc_mmio_write32(0x125C10, 0);
  soc_mmio_write32(0x125C18, 0);
  soc_mmio_write32(0x125C1C, 0);
  wdog_enable("hdwr_drv.c", __LINE__);
  volatile uint32_t count = 0x7FFFFFF;
  while (count > 0) count = count - 1;
  // The hardware watchdog resets the board: on the host the program
  // starts again.
  platform_restart("HDWR_DRV: hardware watchdog reset");
}

int boot_link_fitted() { return 0; }
