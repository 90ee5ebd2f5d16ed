// Video set-up of the board layer. The one-time flags and the holders of
// the shared output line change with interrupts masked; the mux and PLL
// set-ups run once, on the start-up thread.
#include "core/board_video.h"

#include <ctype.h>
#include <string.h>

#include "core/board_io.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/i2c_bus.h"
#include "platform/soc_regs.h"

int32_t platform_vo_60hz = 0;

namespace {

int g_mux_done;
int g_pll_mode[BOARD_PLL_COUNT];
int g_shared_ready;
uint32_t g_shared_holders;  // bit 0: requester 0, bit 1: requester 16

struct pll_wiring {
  int clock_line;
  int data_line;
  int load_line;
  int spare_line;
};
constexpr pll_wiring PLL_WIRING[BOARD_PLL_COUNT] = {
    {BOARD_PLL_LINE_CLOCK, BOARD_PLL_LINE_DATA, BOARD_PLL_LINE_LOAD, -1},
};

// One row of the output timing table; the second values are the 50 Hz
// column where the two rates differ.
struct timing_row {
  int mode;
  uint32_t lines0, lines1, active_lines;
  uint32_t pixels60, pixels50, active_pixels, active_extra;
  uint32_t h_start60, h_start50, v_start;
  uint32_t hsync_start60, hsync_end60, hsync_start50, hsync_end50;
  uint32_t vsync_start, vsync_end;
};

constexpr timing_row TIMINGS[] = {
    {0, 313, 312, 288, 864, 864, 704, 0, 272, 272, 21, 4, 68, 4, 68, 0, 0},
    {1, 263, 262, 240, 858, 858, 708, 0, 288, 288, 18, 12, 76, 12, 76, 0, 0},
    {3, 525, 525, 480, 858, 858, 708, 0, 144, 144, 36, 16, 74, 16, 74, 9, 6},
    {4, 625, 625, 576, 864, 864, 704, 0, 136, 136, 21, 4, 68, 4, 68, 0, 0},
    {5, 750, 750, 720, 1650, 1980, 1280, 0, 370, 700, 30, 110, 150, 440, 480, 5, 10},
    {6, 563, 562, 540, 2200, 2640, 1920, 0, 280, 720, 22, 88, 132, 528, 572, 2, 7},
    {7, 1125, 1125, 1080, 2200, 2200, 1920, 0, 280, 280, 30, 88, 132, 88, 132, 4, 14},
    {10, 628, 628, 600, 1056, 1056, 800, 32, 214, 214, 27, 0, 128, 0, 128, 0, 2},
    {11, 806, 806, 768, 1344, 1344, 1024, 32, 264, 264, 27, 0, 136, 0, 136, 0, 2},
};

const timing_row *timing_find(int mode) {
  for (const timing_row &r : TIMINGS)
    if (r.mode == mode) return &r;
  return nullptr;
}

void tg_write(uint32_t offset, uint32_t value) {
  soc_reg_write16(BOARD_VO_TG_BASE + offset, uint16_t(value));
  soc_reg_write16(BOARD_VO_TG_BASE + offset + 2, uint16_t(value >> 16));
}

uint32_t pack(uint32_t low, uint32_t high) { return (low & 0xFFFFu) | (high << 16); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- FMS6501 -------------------------------------------------------------

int mux_drv_init() {
  {
    os_irq_guard masked;
    if (g_mux_done) return 0;
    g_mux_done = 1;
  }
  board_io_set_dir(BOARD_LINE_MUX_ENABLE, 1);
  board_io_set(BOARD_LINE_MUX_ENABLE, 1);
  logger_print(LOG_DEBUG, "MUX_DRV: Initialising FM6501\n");
  for (int out = 1; out <= FMS6501_OUTPUTS; out++) {
    int rc = i2c_bus_write_byte(BOARD_FMS6501_I2C, uint32_t(out), 0);
    if (rc != I2C_OK) {
      logger_print(LOG_DEBUG, "MUX_DRV: I2C error %d mux output %d faulty\n", rc, out);
      return rc;
    }
  }
  if (i2c_bus_write_byte(BOARD_FMS6501_I2C, FMS6501_REG_CLAMP1, 0xFF) != I2C_OK)
    logger_print(LOG_DEBUG, "MAIN: Error writing to FMS6501 clamp1\n");
  if (i2c_bus_write_byte(BOARD_FMS6501_I2C, FMS6501_REG_CLAMP2, 0x0F) != I2C_OK)
    logger_print(LOG_DEBUG, "MAIN: Error writing to FMS6501 clamp2\n");
  for (int j = 1; j <= FMS6501_SWITCHED; j++) {
    int rc = i2c_bus_write_byte(BOARD_FMS6501_I2C, uint32_t(j), uint8_t(0x80 + j));
    if (rc != I2C_OK) logger_print(LOG_DEBUG, "MUX_DRV: Error (%d) switching device \n", rc);
  }
  board_io_set(BOARD_LINE_MUX_ENABLE, 0);
  return 0;
}

// ---- HDMI PLL --------------------------------------------------------------

int board_pll_setup(int pll, int mode) {
  if (pll < 0 || pll >= BOARD_PLL_COUNT || mode != 1) return -1;
  const pll_wiring &w = PLL_WIRING[pll];
  for (int line : {w.clock_line, w.data_line, w.load_line, w.spare_line}) {
    if (line < 0) continue;
    board_io_set_dir(line, 1);
    board_io_set(line, 0);
  }
  g_pll_mode[pll] = mode;
  return 0;
}

int board_pll_load(int pll, const char *config) {
  if (pll < 0 || pll >= BOARD_PLL_COUNT || g_pll_mode[pll] == 0 || config == nullptr ||
      config[0] == 0)
    return -1;
  for (const char *p = config; *p; p++)
    if (hex_value(*p) < 0) return -1;
  const pll_wiring &w = PLL_WIRING[pll];
  for (const char *p = config; *p; p++) {
    int digit = hex_value(*p);
    for (int bit = 3; bit >= 0; bit--) {
      board_io_set(w.data_line, (digit >> bit) & 1);
      board_io_set(w.clock_line, 1);
      board_io_set(w.clock_line, 0);
    }
  }
  board_io_set(w.load_line, 1);
  board_io_set(w.load_line, 0);
  return 0;
}

int platform_hdmi_pll_load() {
  if (board_pll_setup(0, 1) != 0) return -1;
  return board_pll_load(0, BOARD_HDMI_PLL_CONFIG);
}

// ---- video output ----------------------------------------------------------

int platform_vo_initialise(int, int vid_std) {
  logger_print(LOG_DEBUG, "DRIVER: platform_vo_initialise, vid_std = %d\n", vid_std);
  if (vid_std >= 8 && vid_std <= 13) {
    board_io_set_dir(BOARD_LINE_SEL_VGA_COMP, 1);
    board_io_set(BOARD_LINE_SEL_VGA_COMP, 1);
    logger_print(LOG_DEBUG, "DRIVER: platform_vo_initialise, enable SEL_VGA_COMP\n");
  }
  return 0;
}

int platform_vo_output_select(const uint32_t *word) {
  if (word == nullptr) return -1;
  board_io_set_dir(BOARD_LINE_OUTPUT_SELECT0, 1);
  board_io_set(BOARD_LINE_OUTPUT_SELECT0, int(*word & 1));
  board_io_set_dir(BOARD_LINE_OUTPUT_SELECT1, 1);
  board_io_set(BOARD_LINE_OUTPUT_SELECT1, int((*word >> 1) & 1));
  return 0;
}

int platform_shared_output_set(int requester, int arg, int on) {
  uint32_t bit;
  if (requester == BOARD_SHARED_REQUESTER_A)
    bit = 1;
  else if (requester == BOARD_SHARED_REQUESTER_B)
    bit = 2;
  else
    return -1;
  if (arg != 0) return -1;
  os_irq_guard masked;
  if (!g_shared_ready) {
    board_io_set_dir(BOARD_LINE_SHARED_OUTPUT, 1);
    board_io_set(BOARD_LINE_SHARED_OUTPUT, 1);
    g_shared_ready = 1;
  }
  if (on)
    g_shared_holders |= bit;
  else
    g_shared_holders &= ~bit;
  board_io_set(BOARD_LINE_SHARED_OUTPUT, g_shared_holders ? 0 : 1);
  return 0;
}

int platform_vo_timing_fill(int mode, int sixty_hz, board_vo_timing *out) {
  const timing_row *r = timing_find(mode);
  if (r == nullptr || out == nullptr) return -1;
  *out = board_vo_timing{
      .lines = {r->lines0, r->lines1},
      .active_lines = r->active_lines,
      .pixels_per_line = sixty_hz ? r->pixels60 : r->pixels50,
      .active_pixels = r->active_pixels,
      .active_extra = r->active_extra,
      .h_start = sixty_hz ? r->h_start60 : r->h_start50,
      .v_start = r->v_start,
      .hsync_start = sixty_hz ? r->hsync_start60 : r->hsync_start50,
      .hsync_end = sixty_hz ? r->hsync_end60 : r->hsync_end50,
      .vsync_start = r->vsync_start,
      .vsync_end = r->vsync_end,
      .clocks_per_pixel = (mode == 0 || mode == 1) ? 2u : 1u,
  };
  return 0;
}

int platform_vo_timing_write(int mode, const board_vo_timing *t) {
  if (timing_find(mode) == nullptr || t == nullptr) return -1;
  uint32_t mode_word, control;
  if (mode == 10 || mode == 11) {
    mode_word = 0xC6003;
    control = 0x81C4;
  } else if (mode == 0 || mode == 1) {
    mode_word = 0xC6001;
    control = 0x8144;
  } else {
    mode_word = 0x4E6007;
    control = 0x41C4;
  }
  uint32_t h_end = t->h_start + t->clocks_per_pixel * (t->active_pixels + t->active_extra) - 1;
  tg_write(VO_TG_LINES0, t->lines[0]);
  tg_write(VO_TG_LINES1, t->lines[1]);
  tg_write(VO_TG_ACTIVE_LINES, t->active_lines);
  tg_write(VO_TG_PIXELS, t->pixels_per_line);
  tg_write(VO_TG_HACTIVE, pack(t->h_start, h_end));
  tg_write(VO_TG_VSTART, t->v_start);
  tg_write(VO_TG_HSYNC, pack(t->hsync_start, t->hsync_end));
  tg_write(VO_TG_VSYNC, pack(t->vsync_start, t->vsync_end));
  tg_write(VO_TG_MODE, mode_word);
  tg_write(VO_TG_CONTROL, control | VO_TG_CONTROL_ENABLE);
  return 0;
}

int platform_vo_set_timing(int mode) {
  board_vo_timing t;
  if (platform_vo_timing_fill(mode, platform_vo_60hz, &t) != 0) return -1;
  return platform_vo_timing_write(mode, &t);
}

uint32_t board_vo_tg_read(uint32_t offset) {
  return soc_reg_read16(BOARD_VO_TG_BASE + offset) |
         (uint32_t(soc_reg_read16(BOARD_VO_TG_BASE + offset + 2)) << 16);
}

void board_video_reset() {
  os_irq_guard masked;
  g_mux_done = 0;
  memset(g_pll_mode, 0, sizeof g_pll_mode);
  g_shared_ready = 0;
  g_shared_holders = 0;
}
