// Video decoder dispatch ("DMSD", digital multi-standard decoder).
//
// A board carries one kind of decoder chip (TW9910, TVP5158 or the GV7601
// SDI receiver). Each chip driver installs an operation table for the
// decoder numbers it serves; the rest of the system reaches the decoders
// only through the dispatch functions here, by decoder or camera number.
// The table of installed drivers has 4 entries (decoder mask, operations)
// and is written only at start-up, before the capture threads run; it is
// read without a lock afterwards.
//
// Besides the decoder table: the video encoder chip dispatch of the output
// side (one table pointer).
#pragma once

#include <cstdint>

constexpr int DMSD_DRIVER_ENTRIES = 4;
constexpr int DMSD_MAX_INSTALLABLE = 1;  // decoders a board carries: decoder 0
constexpr int DMSD_INSTALL_REFUSED = 22;
constexpr int DMSD_SETTLING_WORDS = 9;
constexpr int DMSD_PARITY_UNKNOWN = 2;

// Interrupt kinds of dmsd_int_attach / dmsd_int_control.
constexpr int DMSD_INT_FIELD = 0;        // field start (VSYNC)
constexpr int DMSD_INT_FIELD_SECOND = 1; // second interrupt of a field start (HSYNC)
constexpr int DMSD_INT_STOP = 2;         // decoder-triggered port stop
constexpr int DMSD_INT_OFF = 2;          // dmsd_int_control value: switch off

// A completion callback of the "_cb" operations; its result is returned.
typedef int (*dmsd_callback_fn)(void *argument);
// An attached interrupt handler, called as (decoder, kind).
typedef void (*dmsd_int_handler)(int decoder, int kind);

// The window of a camera on an input.
struct dmsd_window {
  int32_t vstart;
  int32_t height;
  int32_t hstart;
  int32_t width;
  int32_t vscale;
  int32_t hscale;
};

// A chip's operation table: one slot per operation, NULL when empty.
struct dmsd_ops {
  // 0: initialise (decoder, standard 0 PAL / 1 NTSC); its result.
  int (*init)(int decoder, int standard);
  // 1: set video standard (decoder, standard).
  int (*set_video_standard)(int decoder, int standard);
  // 2, 3, 4: contrast, brightness, saturation step of a camera (-8..8).
  int (*contrast)(int camera, int step);
  int (*brightness)(int camera, int step);
  int (*saturation)(int camera, int step);
  // 5: camera mode flag (camera, flag).
  int (*set_cam_mode_flag)(int camera, int flag);
  // 6, 7: select input (decoder, input[, callback, argument]).
  int (*select_input)(int decoder, int input);
  int (*select_input_cb)(int decoder, int input, dmsd_callback_fn callback, void *argument);
  // 8, 9: output enable (decoder, on[, callback, argument]).
  int (*output_enable)(int decoder, int on);
  int (*output_enable_cb)(int decoder, int on, dmsd_callback_fn callback, void *argument);
  // 10, 11: image format of a camera on an input (decoder, input, camera,
  // window[, callback, argument]).
  int (*set_image_format)(int decoder, int input, int camera, const dmsd_window *window);
  int (*set_image_format_cb)(int decoder, int input, int camera, const dmsd_window *window,
                             dmsd_callback_fn callback, void *argument);
  // 12: camera select (decoder, camera, argument).
  int (*camera_select)(int decoder, int camera, intptr_t argument);
  // 13: comb filters (camera mask, second broadcast argument).
  int (*set_comb_filters)(int camera_mask, int b);
  // 14: default calibration item (standard, item).
  int (*default_cal_item)(int standard, int item);
  // 15, 16: set / get a calibration item (decoder, input, item[, value]).
  int (*set_cal_item)(int decoder, int input, int item, int value);
  int (*get_cal_item)(int decoder, int input, int item);
  // 17: save calibration (decoder).
  int (*save_cal)(int decoder);
  // 18: attach an interrupt handler (decoder, kind 0..2, handler); the
  // previous handler.
  dmsd_int_handler (*int_attach)(int decoder, int kind, dmsd_int_handler handler);
  // 19: interrupt control (decoder, kind, on: 1 on, 0 or 2 off).
  int (*int_control)(int decoder, int kind, int on);
  // 20: video present (decoder, input, live): 1 present, 0 not.
  int (*video_present)(int decoder, int input, int live);
  // 21: settling details: fills the words of the record it knows.
  void (*settling_details)(int32_t *record);
  // 22, 23: read / write a chip register.
  int (*read_reg)(int decoder, int reg);
  int (*write_reg)(int decoder, int reg, int value);
  // 24: chip specific.
  int (*op24)(int decoder);
  // 25: maximum resolution (decoder, index, width out, height out).
  int (*get_max_res)(int decoder, int index, int *width, int *height);
  // 26: chip specific.
  int (*op26)(int decoder);
  // 27: empty in all chips.
  int (*op27)(int decoder);
  // 28: camera mask of the chip's channels.
  uint32_t (*chan_mask)();
  // 29-33: reserved for broadcasts.
  int (*op29)(int a, int b);
  int (*op30)(int a, int b);
  int (*op31)(int a, int b);
  int (*op32)(int a, int b);
  int (*op33)(int a, int b);
  // 34: parity of the field now being sent (decoder, input): 0, 1, or 2
  // when unknown. The grab engines read it at each field start.
  int (*field_parity)(int decoder, int input);
};

// One entry of the driver table.
struct dmsd_driver_entry {
  uint32_t decoder_mask;  // bit n: serves decoder n (0-31)
  const dmsd_ops *ops;    // NULL: entry free
};

// Installs ops for decoder: 22 for a decoder not below 1 (as unsigned), a
// type below 1 or NULL ops; -1 when all 4 entries are taken; else 0.
int dmsd_install_driver(int decoder, int type, const dmsd_ops *ops);
// The type recorded by the last install (-1 before any).
int dmsd_detected_type();
// Runs the board's detection first when it has not run; then slot 0 of
// the decoder's entry. -1 with a message when no entry serves it.
int dmsd_init(int decoder, int standard);
// 1 when the board's decoder hardware type is 5 or 6 (a TW2836 OSD).
int dmsd_has_tw2836_osd();
// The operations serving decoder, or NULL (for the "direct" slots).
const dmsd_ops *dmsd_find_ops(int decoder);
// The entry i of the table (tests).
dmsd_driver_entry dmsd_entry(int i);

// Per-decoder dispatch: the slot's result, or the failure value after the
// function's message: -1, or 0 for dmsd_int_attach and dmsd_get_chan_mask,
// 2 (unknown) for dmsd_get_field_parity.
int dmsd_select_input_cb(int decoder, int input, dmsd_callback_fn callback, void *argument);
int dmsd_decoder_output_enable(int decoder, int on);
int dmsd_decoder_output_enable_cb(int decoder, int on, dmsd_callback_fn callback, void *argument);
int dmsd_set_image_format(int decoder, int input, int camera, const dmsd_window *window);
int dmsd_set_image_format_cb(int decoder, int input, int camera, const dmsd_window *window,
                             dmsd_callback_fn callback, void *argument);
// 1 without a message when the entry's slot 12 is empty.
int dmsd_camera_select(int decoder, int camera, intptr_t argument);
dmsd_int_handler dmsd_int_attach(int decoder, int kind, dmsd_int_handler handler);
int dmsd_int_control(int decoder, int kind, int on);
int dmsd_check_video_present(int decoder, int input, int live);
int dmsd_get_max_res(int decoder, int index, int *width, int *height);
int dmsd_get_field_parity(int decoder, int input);
// Decoder 0's entry: its channel mask (0 silently when slot 28 is empty),
// its settling details (record of DMSD_SETTLING_WORDS words).
uint32_t dmsd_get_chan_mask();
void dmsd_get_settling_details(int32_t *record);

// Broadcasts: the slot on every installed entry in table order; the last
// result, or a when nothing was called.
int dmsd_all_op2(int a, int b);
int dmsd_all_op4(int a, int b);
int dmsd_all_set_cam_mode_flag(int a, int b);
int dmsd_all_set_comb_filters(int a, int b);
int dmsd_all_op29(int a, int b);
int dmsd_all_op30(int a, int b);
int dmsd_all_op31(int a, int b);
int dmsd_all_op32(int a, int b);
int dmsd_all_op33(int a, int b);

// Tests: empties the table and forgets the recorded type.
void dmsd_reset_for_test();

// ---- video encoder chip dispatch ------------------------------------------

// An encoder chip operation, called as (context, argument, -1, table).
typedef int (*encoder_drv_fn)(void *context, intptr_t argument, int unit, const void *table);
struct encoder_drv_ops {
  encoder_drv_fn slot[10];  // slots 0, 6, 8 and 9 are used
};
// The detected encoder chip's table (NULL: none).
void encoder_drv_set_table(const encoder_drv_ops *ops);
// Each calls its slot; -1 with "ENCODER_DRV: ERROR, no encoder hardware
// detected\n" without a table (or the slot empty).
int encoder_drv_op0(void *context, intptr_t argument);
int encoder_drv_op6(void *context);
int encoder_drv_op8(void *context, void *pointer);
int encoder_drv_op9(void *context, intptr_t argument);
