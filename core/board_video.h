// Video set-up of the board layer: the FMS6501 video mux, the HDMI PLL,
// the video output's start, output select lines, the shared output line
// 2055, and the output timing generator's words for each output mode.
//
// Output timing generator: ten 32-bit registers from BOARD_VO_TG_BASE in
// the SoC register space, each written as two 16-bit halves (low first).
//
//   offset  word
//   0x00    lines per frame, first field
//   0x04    lines per frame, second field (the same as the first when progressive)
//   0x08    active lines
//   0x0C    pixels per line
//   0x10    horizontal start (bits 0-15), start + clocks per pixel x
//           (active pixels + extra) - 1 (bits 16-31)
//   0x14    vertical start
//   0x18    horizontal sync start (bits 0-15), end (bits 16-31)
//   0x1C    vertical sync start (bits 0-15), end (bits 16-31)
//   0x20    mode word: 0xC6003 (modes 10, 11), 0xC6001 (modes 0, 1), 0x4E6007
//   0x24    control word: 0x81C4 (modes 10, 11), 0x8144 (modes 0, 1), 0x41C4,
//           each with bit 0x200; written last
#pragma once

#include <cstdint>

// ---- FMS6501 video mux ---------------------------------------------------

constexpr uint8_t BOARD_FMS6501_I2C = 0x86;
constexpr int BOARD_LINE_MUX_ENABLE = 55;
constexpr int FMS6501_OUTPUTS = 9;           // output registers 1-9
constexpr uint8_t FMS6501_REG_CLAMP1 = 29;   // written 0xFF
constexpr uint8_t FMS6501_REG_CLAMP2 = 30;   // written 0x0F
constexpr int FMS6501_SWITCHED = 4;          // registers 1-4 switched to 0x80 + j

// Sets the mux up once (later calls do nothing and return 0): all outputs
// off, the clamps set, outputs 1-4 switched to inputs. 0, or the bus error
// that stopped the output set-up.
int mux_drv_init();

// ---- HDMI PLL --------------------------------------------------------------

constexpr int BOARD_PLL_COUNT = 1;
// Wiring of PLL 0: lines shifting its configuration (-1: not wired).
constexpr int BOARD_PLL_LINE_CLOCK = 27;
constexpr int BOARD_PLL_LINE_DATA = 25;
constexpr int BOARD_PLL_LINE_LOAD = 26;
constexpr const char *BOARD_HDMI_PLL_CONFIG = "6C03026DFFB46C0487DB80FFFFFFFDD5FEE66FFF";

// Sets PLL pll up in mode (1: its lines become outputs, driven low). 0, or
// -1 for a bad PLL or mode.
int board_pll_setup(int pll, int mode);
// Shifts a configuration of hex digits into the PLL, most significant bit
// of each digit first: for each bit the data line takes the bit and the
// clock line is pulsed high; then the load line is pulsed high. 0, or -1
// (PLL not set up, empty text or a character that is not a hex digit:
// nothing is shifted).
int board_pll_load(int pll, const char *config);
// The hardware start-up's HDMI PLL load: PLL 0 set up with 1 and loaded
// with BOARD_HDMI_PLL_CONFIG. 0 or -1.
int platform_hdmi_pll_load();

// ---- video output ----------------------------------------------------------

constexpr int BOARD_LINE_SEL_VGA_COMP = 2048;
constexpr int BOARD_LINE_OUTPUT_SELECT0 = 2052;  // follows bit 0
constexpr int BOARD_LINE_OUTPUT_SELECT1 = 2054;  // follows bit 1
constexpr int BOARD_LINE_SHARED_OUTPUT = 2055;
constexpr int BOARD_SHARED_REQUESTER_A = 0;
constexpr int BOARD_SHARED_REQUESTER_B = 16;

// 1 when the video output runs at 60 Hz (chooses the 60 Hz timings and the
// input-sense polarity).
extern int32_t platform_vo_60hz;

// Starts the video output for a video standard; standards 8-13 select the
// VGA/component path (line 2048 high). Returns 0.
int platform_vo_initialise(int unused, int vid_std);
// Output-select hook: line 2052 follows bit 0 of *word, line 2054 bit 1.
// 0, or -1 for NULL.
int platform_vo_output_select(const uint32_t *word);
// The shared output line 2055: requester 0 or 16 holds it (on nonzero) or
// lets it go; the line is low while any requester holds it. arg must be 0.
// 0, or -1 for another requester or arg. The line is set up on first use.
int platform_shared_output_set(int requester, int arg, int on);

// One output mode's timings.
struct board_vo_timing {
  uint32_t lines[2];       // lines per frame, one word per field
  uint32_t active_lines;
  uint32_t pixels_per_line;
  uint32_t active_pixels;
  uint32_t active_extra;   // pixels fetched beyond the active ones (modes 10, 11)
  uint32_t h_start;
  uint32_t v_start;
  uint32_t hsync_start, hsync_end;
  uint32_t vsync_start, vsync_end;
  uint32_t clocks_per_pixel;  // 2 for modes 0 and 1, else 1
};

constexpr uint32_t BOARD_VO_TG_BASE = 0x00138000;
constexpr uint32_t VO_TG_LINES0 = 0x00;
constexpr uint32_t VO_TG_LINES1 = 0x04;
constexpr uint32_t VO_TG_ACTIVE_LINES = 0x08;
constexpr uint32_t VO_TG_PIXELS = 0x0C;
constexpr uint32_t VO_TG_HACTIVE = 0x10;
constexpr uint32_t VO_TG_VSTART = 0x14;
constexpr uint32_t VO_TG_HSYNC = 0x18;
constexpr uint32_t VO_TG_VSYNC = 0x1C;
constexpr uint32_t VO_TG_MODE = 0x20;
constexpr uint32_t VO_TG_CONTROL = 0x24;
constexpr uint32_t VO_TG_CONTROL_ENABLE = 0x200;

// Fills *out for output mode (0, 1, 3, 4, 5, 6, 7, 10, 11) with the 60 Hz
// or 50 Hz column. 0, or -1 for another mode or NULL.
int platform_vo_timing_fill(int mode, int sixty_hz, board_vo_timing *out);
// Writes the timings of mode to the timing generator. 0, or -1 (bad mode,
// NULL).
int platform_vo_timing_write(int mode, const board_vo_timing *timing);
// Fills and writes the timings of mode for the current output rate.
int platform_vo_set_timing(int mode);
// Reads back a timing generator word (offset from the table above).
uint32_t board_vo_tg_read(uint32_t offset);

// Forgets the one-time set-ups (mux, PLL, shared line), tests only.
void board_video_reset();
