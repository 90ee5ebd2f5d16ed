// GV7601 SDI receiver operations and the board video chip set-up (log
// prefix "GV7601:").
//
// The GV7601 needs no register set-up from the capture side: its decoder
// table answers fixed values, and its install makes the SDI input
// (capture/sdi_in.h) the board's grab engine. The same module holds the
// set-up of the board's video chip at I2C address 0x58, which the hardware
// bring-up runs once: a reset pulse on GPIO line 2053, then three register
// blocks, each sent in transfers of at most 32 bytes.
#pragma once

#include <cstdint>

#include "capture/decoder.h"

constexpr int GV7601_DECODER_TYPE = 14;
constexpr uint8_t BOARD_VIDEO_CHIP_I2C = 0x58;
constexpr int BOARD_VIDEO_CHIP_MAX_TRANSFER = 32;
constexpr int BOARD_LINE_VIDEO_CHIP_RESET = 2053;
constexpr int BOARD_LINE_GV7601_RESET = 2058;
constexpr int GV7601_PLL_CONFIG = 5;

extern const dmsd_ops gv7601_ops;

// Installs the SDI input as the grab engine, then the table (type 14).
// Negative when no GV7601 answers.
int gv7601_install(int decoder);
// Hands gv7601_install to the board layer's detection.
void gv7601_board_attach();
// Slot 0.
int gv7601_init(int decoder, int standard);

// The board video chip set-up; 0 or the status of the first failed transfer.
int board_video_chip_setup();

// One I2C transfer of the set-up (address, first register, bytes, count);
// tests wrap it to see the transfers. NULL: the bus.
typedef int (*board_i2c_transfer_fn)(uint8_t address, uint8_t reg, const uint8_t *data, int count);
void gv7601_set_transfer_for_test(board_i2c_transfer_fn fn);

// The video clock PLL configuration the board layer was asked for last
// (0 none); the board layer has no video clock PLL of its own here, so the
// request is recorded and logged.
int gv7601_video_pll_config();
void gv7601_program_video_pll(int config);
// The waits of slot 0 and the set-up (ticks); tests shorten them.
void gv7601_set_sleep_for_test(void (*sleep_ticks)(int ticks));
