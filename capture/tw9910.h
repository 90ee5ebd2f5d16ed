// Driver of the TW9910 single-input video decoder (log prefixes "TW9910:",
// "TW9910_DRV:", "DMSD_DRV:", "VID_DEC:").
//
// State for up to two decoders, each on its own I2C address; the boards
// served carry one, decoder 0, with one input. The driver fills the
// decoder dispatch table (capture/decoder.h), keeps a shadow of registers
// 0x00-0x6F, turns per-camera picture adjustment steps and per-input
// calibration values into register values, loads and saves the
// calibration record, attaches the chip's VSYNC and HSYNC interrupt lines
// and reads the field parity from its FIELD line. Console commands
// DEC_CTRL, DEC_REGS and DEC_SET (engineering mode only); variable
// tw9910_ckiller.
//
// Calibration record (12 bytes, per decoder and standard), named
// "eeprom0:dmsd_<decoder><P|N>" in the non-volatile record store, or kept
// in the boot EEPROM's decoder entries when the board says so:
//   offset 0  1  format, 1
//   offset 1  1  input count
//   offset 2  4  per input: contrast, brightness, saturation U,
//                saturation V (signed bytes)
//   the rest zero
#pragma once

#include <cstdint>

#include "capture/decoder.h"

constexpr int TW9910_DECODERS = 2;
constexpr int TW9910_INPUTS = 1;          // inputs per decoder on the boards served
constexpr int TW9910_CAMERAS = 32;        // highest camera number with adjustment steps
constexpr int TW9910_SHADOW_SIZE = 0x70;  // registers 0x00-0x6F
constexpr int TW9910_DECODER_TYPE = 8;
constexpr int TW9910_CAL_ITEMS = 4;
constexpr int TW9910_CAL_RECORD_SIZE = 12;
constexpr int TW9910_FIELD_LINE = 80;     // the chip's FIELD output, a SoC input line
constexpr int TW9910_RESET_TICKS = 2;
constexpr int TW9910_SECOND_ADDRESS_STEP = 2;  // decoder 1 answers at the next address
constexpr int TW9910_CKILLER_DEFAULT = 120;
constexpr uint8_t TW9910_REG_CKILLER = 0x2A;
constexpr int TW9910_ENGINEERING_MODE = 4;  // safe_mode_reason of engineering mode

// Calibration items.
constexpr int TW9910_CAL_CONTRAST = 0;
constexpr int TW9910_CAL_BRIGHTNESS = 1;
constexpr int TW9910_CAL_SAT_U = 2;
constexpr int TW9910_CAL_SAT_V = 3;

// The operation table the driver installs.
extern const dmsd_ops tw9910_ops;

// Installs the table for decoder (type 8) and registers tw9910_ckiller.
// The install's result.
int tw9910_install(int decoder);
// Hands tw9910_install to the board layer's detection (keeping the other
// chips' installs), and installs the driver now when the board detected a
// TW9910 before. Called by the grab engines' start.
void tw9910_board_attach();

// Slot functions (decoder.h gives their meaning).
int tw9910_initialise(int decoder, int standard);
int tw9910_set_video_standard(int decoder, int standard);
int tw9910_set_contrast(int camera, int step);
int tw9910_set_brightness(int camera, int step);
int tw9910_set_saturation(int camera, int step);
int tw9910_set_cam_mode_flag(int camera, int flag);
int tw9910_select_input(int decoder, int input);
int tw9910_select_input_cb(int decoder, int input, dmsd_callback_fn callback, void *argument);
int tw9910_decoder_output_enable(int decoder, int on);
int tw9910_decoder_output_enable_cb(int decoder, int on, dmsd_callback_fn callback, void *argument);
int tw9910_set_image_format(int decoder, int input, int camera, const dmsd_window *window,
                            dmsd_callback_fn callback, void *argument);
int tw9910_default_cal_item(int standard, int item);
int tw9910_set_cal_item(int decoder, int input, int item, int value);
int tw9910_get_cal_item(int decoder, int input, int item);
int tw9910_save_cal_values(int decoder);
dmsd_int_handler tw9910_int_attach(int decoder, int kind, dmsd_int_handler handler);
int tw9910_int_control(int decoder, int kind, int on);
int tw9910_check_video_present(int decoder, int input, int live);
void tw9910_get_settling_details(int32_t *record);
int tw9910_read_reg(int decoder, int reg);
int tw9910_write_reg(int decoder, int reg, int value);
int tw9910_get_max_res(int decoder, int index, int *width, int *height);
int tw9910_get_field_parity(int decoder, int input);

// The picture register values (contrast, brightness, saturation U, V) of
// a camera on an input, as computed from calibration and steps (tests).
void tw9910_picture_values(int decoder, int input, int camera, uint8_t out[4]);
// A camera's stored steps: contrast, brightness, saturation (tests).
void tw9910_camera_steps(int camera, int out[3]);
// The shadow of a register 0x00-0x6F (tests); -1 outside.
int tw9910_shadow(int decoder, int reg);

// The calibration record store: read and write a named record, each
// returning the bytes moved. The default reads the non-volatile record
// store; writing there is not available yet, so the default write moves
// nothing (a save then fails with its message).
struct tw9910_cal_store {
  int (*read)(const char *name, uint8_t *buffer, int length);
  int (*write)(const char *name, const uint8_t *buffer, int length);
};
void tw9910_set_cal_store(const tw9910_cal_store *store);  // NULL: the default
extern const tw9910_cal_store tw9910_default_cal_store;   // (the TVP5158's too)
// The board keeps calibration in its boot EEPROM (0: in named records).
extern int32_t tw9910_cal_in_eeprom;

// The console commands' work, writing to out (tests call them directly).
void tw9910_dec_ctrl(const char *line, void *out);
void tw9910_dec_regs(void *out);
void tw9910_dec_set(const char *line, void *out);

// Tests: every decoder uninitialised, steps, flags and calibration back
// to zero, the interrupt records detached.
void tw9910_reset_for_test();
