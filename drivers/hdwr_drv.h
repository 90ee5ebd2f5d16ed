// Staged hardware bring-up of the board (`HDWR_DRV`): the system start-up
// calls the stages one after the other, so that each finds what the
// earlier ones started.
//
//   stage 0  the simulated SoC blocks powered, address translation, pin
//            multiplexing, the I2C driver (polled), `has_rtc` and the RTC,
//            the video defaults and the default video clock PLL string,
//            SPI bus 0, the board's external 16-bit register
//   stage 1  the I2C driver queued, the device reset line, lines 2056 and
//            2061, the boot-count check and the safe-mode reason
//   stage 2  the DSP image loaded and the DSP started; then the switch
//            variables, the switch of "eth0" and the C-Bus keyboard
//            variable. Without a DSP this stage does not return.
//   stage 3  the ATA-over-Ethernet initiator and the switch connection
//            manager
//   stage 4  nothing
//   stage 5  the production calibration test
// It also holds the video clock configuration table and the routine that
// halts the board so that the hardware watchdog restarts it.
#pragma once

#include <cstdint>

constexpr uint32_t HDWR_SYSCTRL_BASE = 0x00125000;
constexpr uint32_t HDWR_PINMUX_FIRST = 0xD00;
constexpr int HDWR_PINMUX_WORDS = 11;
constexpr uint32_t HDWR_PINMUX_EXTRA = 0x400;
constexpr uint32_t HDWR_PINMUX_EXTRA_VALUE = 0xF45;
constexpr uint32_t HDWR_EXT16_LATCH = 0x0B000000;
constexpr int HDWR_LINE_DEVICE_RESET = 2053;
constexpr int HDWR_LINE_2056 = 2056;
constexpr int HDWR_LINE_2061 = 2061;
constexpr int HDWR_ENGINEERING_MODE = 4;

// The pin-multiplex words of offsets 0xD00-0xD28.
extern const uint32_t hdwr_pinmux_words[HDWR_PINMUX_WORDS];

// Runs bring-up stage 0-5 and returns 0; an unknown stage does nothing.
// Stage 2 does not return when the DSP cannot be started.
int hdwr_drv_init(int stage);

// The video clock PLL configuration (40 hex digits) for a video output
// standard and SDI option; *known is set to 0 for a standard without a
// row of its own (the default string is then given).
const char *hdwr_pll_config(int video_output_standard, int sdi_input, int *known);
// Programs the video clock PLL for the standard (config.sdi_input chooses
// the column).
void platform_reconfigure_pll(int video_output_standard);

// Masks interrupts, clears the four system-control words, arms the
// watchdog and waits for it to restart the board. Does not return.
[[noreturn]] void hdwr_drv_reboot();

// The boot link of this board: never fitted.
int boot_link_fitted();

// Timing of stages 2 and 3; tests shorten them.
struct hdwr_drv_timings {
  int fail_period_ticks = 500;  // "Failed to start DSP" every 5 s
  int fail_loop_limit = -1;     // lines of that loop before stage 2 returns; -1 never (tests)
  // The board waits 3 s (300 ticks) twice in stage 3 for the ATA-over-
  // Ethernet and switch links; the simulated links are up at once.
  int stage3_sleep_ticks = 0;
};
extern hdwr_drv_timings hdwr_drv_timing;
