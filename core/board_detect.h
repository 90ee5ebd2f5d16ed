// Video decoder detection of the board layer: which decoder chip the board
// carries (a GV7601 SDI receiver on SDI boards, else a TW9910, else a
// TVP5158), the decoder count and the TW9910 wiring record, and the
// install of the chip's driver through the decoder driver table.
//
// Detection probes the chips on the I2C bus:
//   GV7601   only when `sdi_input` is set: the driver's install answers;
//   TW9910   one byte read from register 0 of device 0x88;
//   TVP5158  after its reset pulse, 0 written to register 0xFF of 0xB4.
// The answer is the decoder type: 14 (GV7601), -1 (SDI board whose GV7601
// does not answer), 8 (TW9910), 12 (TVP5158) or 0 (none). The board keeps
// the last answer (initially -1, not yet detected).
//
// The chip drivers belong to the video capture code; it hands its install
// functions to the board layer with board_set_decoder_ops. Until it does,
// the built-in table installs nothing beyond checking the chip's identity.
#pragma once

#include <cstdint>
#include <string>

// Decoder types.
constexpr int DMSD_TYPE_NONE = 0;
constexpr int DMSD_TYPE_TW9910 = 8;
constexpr int DMSD_TYPE_TVP5158 = 12;
constexpr int DMSD_TYPE_GV7601 = 14;
constexpr int DMSD_TYPE_GV7601_MISSING = -1;  // also "not yet detected"

// Wiring of the decoders on this board.
constexpr uint8_t BOARD_TW9910_I2C = 0x88;
constexpr uint8_t BOARD_TVP5158_I2C = 0xB4;
constexpr uint8_t BOARD_GV7601_I2C = 0x5C;
constexpr uint8_t TVP5158_REG_DEC_WR_EN = 0xFF;
constexpr int BOARD_LINE_DECODER_RESET = 77;
constexpr int BOARD_LINE_TW9910_VSYNC = 79;
constexpr int BOARD_LINE_TW9910_HSYNC = 76;
constexpr int BOARD_LINE_TVP5158_RESET = 2058;
constexpr int BOARD_LINE_TVP5158_ENABLE = 2059;
constexpr int BOARD_RESET_PULSE_TICKS = 2;

// The TW9910 board constants handed to its driver.
struct board_decoder_wiring {
  int32_t present;      // 1 once a TW9910 was detected
  int32_t count;        // decoders (one input each)
  int32_t i2c_address;  // 0x88
  int32_t reset_line;   // 77
  int32_t vsync_line;   // 79
  int32_t hsync_line;   // 76
  int32_t reset2_line;  // -1: no second reset line
  int32_t level;        // 32
};

// Callback of an input select, called as fn(user, b, c).
typedef void (*board_select_fn)(void *user, int b, int c);

// The decoder drivers of the video capture code.
struct board_decoder_ops {
  // Installs the GV7601 SDI receiver's driver for decoder; 0, or negative
  // when no GV7601 answers. May not be empty.
  int (*gv7601_install)(int decoder);
  // Installs the TW9910 driver for decoder (the wiring record is filled
  // just after); its result is not used. May not be empty.
  int (*tw9910_install)(int decoder);
  // Installs the TVP5158 driver for decoder; 0, or negative on failure.
  // May not be empty.
  int (*tvp5158_install)(int decoder);
  // Video present on (decoder, input, live): 1 present, 0 not. May be empty
  // (then 0 is answered).
  int (*check_video_present)(int decoder, int input, int live);
  // Selects an input (input, c, fn, user); its result is not used. May be
  // empty.
  int (*select_input)(int input, int c, board_select_fn fn, void *user);
};

// The board configuration word: nonzero when the board has an SDI input.
// Set from the product settings before detection; detection clears it when
// an analogue decoder is found.
struct board_config_words {
  int32_t sdi_input;
};
extern board_config_words board_config;

extern int32_t board_decoder_count;            // starts 1
extern int32_t board_gv7601_missing;           // 1: an SDI board without its GV7601
extern board_decoder_wiring board_tw9910_wiring;

// Sets the board up from the data directory's board settings (board.ini):
// fits the chips the simulated board carries and takes the product's SDI
// option from them. Called once by the hardware bring-up, before the video
// start. 0, or the bus error of a chip that could not be fitted.
int board_detect_init(const std::string &data_dir);

// Replaces the decoder driver table (NULL: back to the built-in one). The
// table must outlive its use.
void board_set_decoder_ops(const board_decoder_ops *ops);
const board_decoder_ops *board_decoder_ops_get();
// Puts a decoder driver's install function into its slot of the table:
// the table in use is first copied into the drivers' own table (once),
// which is then the one in use.
void board_decoder_attach(int (*board_decoder_ops::*slot)(int), int (*install)(int));

// Detects the decoder, installs its driver and returns its type (above).
int detect_dmsd_hardware();
// The decoder type: detects on the first call, then answers the kept type.
int platform_dmsd_type();
// Forgets the detection: type -1, count 1, wiring and missing flag cleared
// (tests, and a board set up again).
void board_detect_reset();
