// The video decoder dispatch table and its dispatch functions; see
// decoder.h. The table is written during start-up only.
#include "capture/decoder.h"

#include "core/board_detect.h"
#include "core/log/logger.h"

namespace {

dmsd_driver_entry g_entries[DMSD_DRIVER_ENTRIES];
int g_detected_type = -1;
const encoder_drv_ops *g_encoder;

// The decoder's bit; 0 for a decoder number of 32 or more (as unsigned),
// so that such a number matches no entry.
uint32_t decoder_bit(int decoder) {
  uint32_t n = uint32_t(decoder);
  return n < 32 ? (1u << n) : 0u;
}

const dmsd_driver_entry *entry_of(int decoder) {
  uint32_t bit = decoder_bit(decoder);
  if (bit == 0) return nullptr;
  for (const dmsd_driver_entry &e : g_entries)
    if (e.ops && (e.decoder_mask & bit)) return &e;
  return nullptr;
}

void no_functions(const char *function) {
  logger_print(LOG_DEBUG, "DMSD_DRV: Error, no DMSD functions installed (%s)\n", function);
}

// The slot of decoder's entry, or NULL after the function's message.
template <typename F>
F slot_of(int decoder, F dmsd_ops::*slot, const char *function) {
  const dmsd_driver_entry *e = entry_of(decoder);
  F fn = e ? e->ops->*slot : nullptr;
  if (!fn) no_functions(function);
  return fn;
}

int broadcast(int (*dmsd_ops::*slot)(int, int), int a, int b) {
  int result = a;
  for (const dmsd_driver_entry &e : g_entries)
    if (e.ops && e.ops->*slot) result = (e.ops->*slot)(a, b);
  return result;
}

}  // namespace

int dmsd_install_driver(int decoder, int type, const dmsd_ops *ops) {
  if (uint32_t(decoder) >= uint32_t(DMSD_MAX_INSTALLABLE) || type < 1 || !ops)
    return DMSD_INSTALL_REFUSED;
  g_detected_type = type;
  uint32_t bit = decoder_bit(decoder);
  for (dmsd_driver_entry &e : g_entries) {
    if (e.ops == ops) {
      e.decoder_mask |= bit;
      return 0;
    }
  }
  for (dmsd_driver_entry &e : g_entries) {
    if (!e.ops) {
      e.decoder_mask = bit;
      e.ops = ops;
      return 0;
    }
  }
  logger_print(LOG_DEBUG, "DMSD_DRV: Exhausted number of driver entries\n");
  return -1;
}

int dmsd_detected_type() { return g_detected_type; }

int dmsd_init(int decoder, int standard) {
  platform_dmsd_type();  // runs the board's detection once
  const dmsd_driver_entry *e = entry_of(decoder);
  if (!e) {
    logger_print(LOG_DEBUG, "DMSD_DRV: ERROR, no DMSD hardware detected\n");
    return -1;
  }
  return e->ops->init ? e->ops->init(decoder, standard) : 0;
}

int dmsd_has_tw2836_osd() {
  int type = platform_dmsd_type();
  return (type == 5 || type == 6) ? 1 : 0;
}

const dmsd_ops *dmsd_find_ops(int decoder) {
  const dmsd_driver_entry *e = entry_of(decoder);
  return e ? e->ops : nullptr;
}

dmsd_driver_entry dmsd_entry(int i) {
  if (i < 0 || i >= DMSD_DRIVER_ENTRIES) return {};
  return g_entries[i];
}

int dmsd_select_input_cb(int decoder, int input, dmsd_callback_fn callback, void *argument) {
  auto fn = slot_of(decoder, &dmsd_ops::select_input_cb, "dmsd_select_input_cb");
  return fn ? fn(decoder, input, callback, argument) : -1;
}

int dmsd_decoder_output_enable(int decoder, int on) {
  auto fn = slot_of(decoder, &dmsd_ops::output_enable, "dmsd_decoder_output_enable");
  return fn ? fn(decoder, on) : -1;
}

int dmsd_decoder_output_enable_cb(int decoder, int on, dmsd_callback_fn callback, void *argument) {
  auto fn = slot_of(decoder, &dmsd_ops::output_enable_cb, "dmsd_decoder_output_enable_cb");
  return fn ? fn(decoder, on, callback, argument) : -1;
}

int dmsd_set_image_format(int decoder, int input, int camera, const dmsd_window *window) {
  auto fn = slot_of(decoder, &dmsd_ops::set_image_format, "dmsd_set_image_format");
  return fn ? fn(decoder, input, camera, window) : -1;
}

int dmsd_set_image_format_cb(int decoder, int input, int camera, const dmsd_window *window,
                             dmsd_callback_fn callback, void *argument) {
  auto fn = slot_of(decoder, &dmsd_ops::set_image_format_cb, "dmsd_set_image_format_cb");
  return fn ? fn(decoder, input, camera, window, callback, argument) : -1;
}

int dmsd_camera_select(int decoder, int camera, intptr_t argument) {
  const dmsd_driver_entry *e = entry_of(decoder);
  if (!e) {
    no_functions("dmsd_camera_select");
    return -1;
  }
  if (!e->ops->camera_select) return 1;
  return e->ops->camera_select(decoder, camera, argument);
}

dmsd_int_handler dmsd_int_attach(int decoder, int kind, dmsd_int_handler handler) {
  auto fn = slot_of(decoder, &dmsd_ops::int_attach, "dmsd_int_attach");
  return fn ? fn(decoder, kind, handler) : nullptr;
}

int dmsd_int_control(int decoder, int kind, int on) {
  auto fn = slot_of(decoder, &dmsd_ops::int_control, "dmsd_int_control");
  return fn ? fn(decoder, kind, on) : -1;
}

int dmsd_check_video_present(int decoder, int input, int live) {
  auto fn = slot_of(decoder, &dmsd_ops::video_present, "dmsd_check_video_present");
  return fn ? fn(decoder, input, live) : -1;
}

int dmsd_get_max_res(int decoder, int index, int *width, int *height) {
  auto fn = slot_of(decoder, &dmsd_ops::get_max_res, "dmsd_get_max_res");
  return fn ? fn(decoder, index, width, height) : -1;
}

int dmsd_get_field_parity(int decoder, int input) {
  auto fn = slot_of(decoder, &dmsd_ops::field_parity, "dmsd_get_field_parity");
  return fn ? fn(decoder, input) : DMSD_PARITY_UNKNOWN;
}

uint32_t dmsd_get_chan_mask() {
  const dmsd_driver_entry *e = entry_of(0);
  if (!e) {
    no_functions("dmsd_get_chan_mask");
    return 0;
  }
  return e->ops->chan_mask ? e->ops->chan_mask() : 0;
}

void dmsd_get_settling_details(int32_t *record) {
  if (!record) return;
  auto fn = slot_of(0, &dmsd_ops::settling_details, "dmsd_get_settling_details");
  if (fn) fn(record);
}

int dmsd_all_op2(int a, int b) { return broadcast(&dmsd_ops::contrast, a, b); }
int dmsd_all_op4(int a, int b) { return broadcast(&dmsd_ops::saturation, a, b); }
int dmsd_all_set_cam_mode_flag(int a, int b) { return broadcast(&dmsd_ops::set_cam_mode_flag, a, b); }
int dmsd_all_set_comb_filters(int a, int b) { return broadcast(&dmsd_ops::set_comb_filters, a, b); }
int dmsd_all_op29(int a, int b) { return broadcast(&dmsd_ops::op29, a, b); }
int dmsd_all_op30(int a, int b) { return broadcast(&dmsd_ops::op30, a, b); }
int dmsd_all_op31(int a, int b) { return broadcast(&dmsd_ops::op31, a, b); }
int dmsd_all_op32(int a, int b) { return broadcast(&dmsd_ops::op32, a, b); }
int dmsd_all_op33(int a, int b) { return broadcast(&dmsd_ops::op33, a, b); }

void dmsd_reset_for_test() {
  for (dmsd_driver_entry &e : g_entries) e = {};
  g_detected_type = -1;
}

// ---- video encoder chip dispatch ------------------------------------------

namespace {

int encoder_call(int slot, void *context, intptr_t argument) {
  const encoder_drv_ops *t = g_encoder;
  if (!t || !t->slot[slot]) {
    logger_print(LOG_DEBUG, "ENCODER_DRV: ERROR, no encoder hardware detected\n");
    return -1;
  }
  return t->slot[slot](context, argument, -1, t);
}

}  // namespace

void encoder_drv_set_table(const encoder_drv_ops *ops) { g_encoder = ops; }
int encoder_drv_op0(void *context, intptr_t argument) { return encoder_call(0, context, argument); }
int encoder_drv_op6(void *context) { return encoder_call(6, context, 0); }
int encoder_drv_op8(void *context, void *pointer) {
  return encoder_call(8, context, reinterpret_cast<intptr_t>(pointer));
}
int encoder_drv_op9(void *context, intptr_t argument) { return encoder_call(9, context, argument); }
