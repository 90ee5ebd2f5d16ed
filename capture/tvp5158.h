// Driver of the TVP5158 four-channel video decoder (log prefixes
// "DMSD_DRV_TVP5158:", "VID_DEC:").
//
// The chip's four channels carry four cameras into the video stream
// receiver (capture/vstream_rx.h). The driver downloads the chip's firmware
// patch over the chip's indirect (VBUS) access, resets and programs the
// output formatter, loads and writes the per-channel calibration items,
// answers the picture adjustment and video-present operations of the
// decoder dispatch (capture/decoder.h) and adds the console commands
// TVPRESET, TVPREGS and TVPREG. Its install function also makes the video
// stream receiver the board's grab engine.
//
// Chip access: register 0xFE is the mask of the channels that writes go
// to, 0xFF the channel that reads come from; VBUS address bits 7..0, 15..8,
// 23..16 in 0xE8-0xEA, data at that address in 0xE0, patch data port 0xE1.
//
// Calibration record (12 bytes per channel and standard, named
// "eeprom0:dmsd_<decoder x 4 + channel><P|N>"):
//   offset 0  1  format, 1
//   offset 4  1  item 0 (hue)         offset 5  1  item 1 (saturation)
//   offset 8  1  item 4 (contrast)    offset 9  1  item 5 (brightness)
//   every other byte 0
#pragma once

#include <cstdint>

#include "capture/decoder.h"
#include "capture/tw9910.h"

constexpr int TVP5158_CHANNELS = 4;
constexpr int TVP5158_DECODER_TYPE = 12;
constexpr int TVP5158_CAL_ITEMS = 6;
constexpr int TVP5158_CAL_RECORD_SIZE = 12;
constexpr int TVP5158_PATCH_SIZE = 11176;
constexpr uint32_t TVP5158_PATCH_ADDRESS = 0x400000;
constexpr uint32_t TVP5158_PATCH_STATUS_ADDRESS = 0xB00060;
constexpr int TVP5158_PATCH_PIECE = 254;
constexpr int TVP5158_CAMERAS = 4;          // highest camera number the driver adjusts
constexpr int TVP5158_OFM_WAIT_READS = 100;  // reads of 0xBA before the OFM reset is given up
constexpr uint8_t TVP5158_I2C_ADDRESS = 0xB4;

// Registers.
constexpr uint8_t TVP5158_REG_STATUS1 = 0x00;
constexpr uint8_t TVP5158_REG_STATUS2 = 0x01;
constexpr uint8_t TVP5158_REG_BRIGHTNESS = 0x10;
constexpr uint8_t TVP5158_REG_CONTRAST = 0x11;
constexpr uint8_t TVP5158_REG_SATURATION = 0x13;
constexpr uint8_t TVP5158_REG_HUE = 0x14;
constexpr uint8_t TVP5158_REG_CAM_MODE = 0x16;
constexpr uint8_t TVP5158_REG_OFM_RESET = 0xBA;
constexpr uint8_t TVP5158_REG_VBUS_DATA = 0xE0;
constexpr uint8_t TVP5158_REG_VBUS_PATCH = 0xE1;
constexpr uint8_t TVP5158_REG_VBUS_ADDR0 = 0xE8;
constexpr uint8_t TVP5158_REG_WRITE_SELECT = 0xFE;
constexpr uint8_t TVP5158_REG_READ_SELECT = 0xFF;

// The camera number (0-based) carried on each channel; set by the board
// layer and the stream receiver. Initially 0, 1, 2, 3.
extern int32_t tvp5158_channel_map[TVP5158_CHANNELS];

// The operation table the driver installs.
extern const dmsd_ops tvp5158_ops;

// Installs the stream receiver as the grab engine, then the table for
// decoder (type 12). The install's result.
int tvp5158_install(int decoder);
// Hands tvp5158_install to the board layer's detection (keeping the other
// chips' installs).
void tvp5158_board_attach();

// Slot functions.
int tvp5158_init(int decoder, int standard);
int tvp5158_check_signal(int decoder);
int vid_dec_write_cal_value(int decoder, int channel, int item, int value);
int vid_dec_load_cal_values(int decoder, int channel, int item);
int decoder_save_cal_values(int decoder);
// Register access: the channel mask, then the register. 0 or the bus status
// (write); the value or a negative status (read).
int tvp5158_write_reg(int channel_mask, int reg, int value);
int tvp5158_read_reg(int channel_mask, int reg);

// Posts callback(argument) through IPROC (the completion of slot 11;
// the GV7601 driver uses it too). 0, or -1 when it could not be queued.
int tvp5158_post_callback(dmsd_callback_fn callback, void *argument);

// The board keeps calibration in its boot EEPROM's decoder entries (one
// per channel and standard) rather than in named records.
extern int32_t tvp5158_cal_in_eeprom;

// The calibration store (NULL: the default, the non-volatile record store,
// which cannot be written yet).
void tvp5158_set_cal_store(const tw9910_cal_store *store);
// The driver's waits (in ticks); tests shorten them (NULL: OS_SLEEP).
void tvp5158_set_sleep_for_test(void (*sleep_ticks)(int ticks));
// The stored calibration item of a channel and standard (tests).
int tvp5158_cal_item(int channel, int standard, int item);
int tvp5158_channel_dirty(int channel);

// Console command work, writing to out.
void tvp5158_cmd_reset(void *out);
void tvp5158_cmd_regs(void *out);
void tvp5158_cmd_reg(const char *line, void *out);

// Tests: state back to start-up values.
void tvp5158_reset_for_test();
