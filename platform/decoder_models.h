// Register models of the board's video chips on the simulated I2C bus:
// the TW9910 and TVP5158 analogue decoders, the GV7601 SDI receiver and
// the FMS6501 video mux. Each model answers what the board layer and the
// chip drivers ask of it at start-up: its identification registers and
// writable control registers. Which chips the simulated board carries is
// a setting of the data directory, the file board.ini:
//
//   # chips fitted on the simulated board (1) or not (0)
//   tw9910 = 0
//   tvp5158 = 1
//   gv7601 = 0
//   fms6501 = 1
//   sdi_input = 0
//
// `sdi_input` is the product option "the board has an SDI input"; the
// GV7601 is only looked for when it is set. A first start writes the file
// with the defaults above.
#pragma once

#include <cstdint>
#include <string>

#include "platform/i2c_bus.h"

// Bus addresses of the chips on this board.
constexpr uint8_t TW9910_MODEL_ADDRESS = 0x88;
constexpr uint8_t TVP5158_MODEL_ADDRESS = 0xB4;
constexpr uint8_t GV7601_MODEL_ADDRESS = 0x5C;
constexpr uint8_t FMS6501_MODEL_ADDRESS = 0x86;

// Identification registers the models answer (read-only).
constexpr uint8_t TW9910_REG_ID = 0x00;
constexpr uint8_t TW9910_ID_VALUE = 0x58;  // product code 0x0B in bits 7-3, revision 0
constexpr uint8_t TVP5158_REG_CHIP_ID_MSB = 0x08;
constexpr uint8_t TVP5158_REG_CHIP_ID_LSB = 0x09;
constexpr uint8_t TVP5158_CHIP_ID_MSB = 0x51;
constexpr uint8_t TVP5158_CHIP_ID_LSB = 0x58;
constexpr uint8_t TVP5158_REG_DECODER_WRITE_ENABLE = 0xFF;
constexpr uint8_t GV7601_REG_ID = 0x00;
constexpr uint8_t GV7601_ID_VALUE = 0x76;

constexpr const char *BOARD_SETTINGS_FILE = "board.ini";

// The simulated board's chips and SDI option; each field 0 or 1.
struct board_chips {
  int tw9910;
  int tvp5158;
  int gv7601;
  int fms6501;
  int sdi_input;
};

// The defaults: a TVP5158 board with the mux, no SDI.
void decoder_models_defaults(board_chips *chips);
// Reads the settings at path over *chips. Lines are "key = value" with 0 or
// 1; blank lines and lines starting with '#' are skipped; a line with an
// unknown key or a bad value is logged and skipped. 0 when read, -1 when
// the file cannot be opened (chips unchanged).
int decoder_models_read_settings(const char *path, board_chips *chips);
// Writes the settings file; 0 or -1.
int decoder_models_write_settings(const char *path, const board_chips *chips);
// Detaches the models fitted before and attaches the chips named in
// *chips, each with its registers at their reset values. 0, or the first
// bus error.
int decoder_models_fit(const board_chips *chips);
// Detaches every fitted model.
void decoder_models_remove();
// Start-up of the simulated board: the defaults, then data_dir/board.ini
// (written with the defaults when missing), then the models fitted.
// Returns the fitting result; *chips holds what was fitted.
int decoder_models_start(const std::string &data_dir, board_chips *chips);
// The registers of the model fitted at address, or NULL (tests use this to
// look at or break a chip).
i2c_regfile *decoder_models_regs(uint8_t address);
