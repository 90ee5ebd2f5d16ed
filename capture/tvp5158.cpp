// The TVP5158 decoder driver; see tvp5158.h.
//
// Runs in the capture start-up and console threads; the picture and
// calibration calls are made from threads. The interrupt handler table is
// changed with interrupts masked; the pending completion callbacks of slot
// 11 are a small ring changed with interrupts masked.
#include "capture/tvp5158.h"

#include <stdio.h>
#include <string.h>

#include "capture/iproc.h"
#include "capture/vstream_rx.h"
#include "config/eeprom.h"
#include "console/tn_cmd.h"
#include "core/board_detect.h"
#include "core/board_io.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/i2c_bus.h"

// Drives a four-channel video decoder over I2C: start-up, picture settings, stored calibration,
// signal checks and console access to registers. tvp5158_install checks the chip's identity and
// registers the driver table, through which tvp5158_init is reached. That start-up runs in a fixed
// order: reset, patch, output formatter, then calibration. Register access first selects channels
// by a bit mask and then touches the register, so a selection holds until the next one.
// Calibration values are kept in g for each channel and standard, and the dirty flags decide
// whether a load reads the store again.
int32_t tvp5158_channel_map[TVP5158_CHANNELS] = {0, 1, 2, 3};
// Non-zero keeps calibration in the boot EEPROM's decoder entries; 0 uses named records of the
// calibration store.
int32_t tvp5158_cal_in_eeprom = 0;

namespace {

// The standard is an index here: 1 gives records ending in 'N', 0 gives records ending in 'P'.
constexpr int STANDARDS = 2;
constexpr int RESET_TICKS = 20;
constexpr int PATCH_START_TICKS = 100;
// Indexed by calibration item, like ITEM_REGISTER below, so the two tables must keep the same
// order.
constexpr int DEFAULT_ITEMS[TVP5158_CAL_ITEMS] = {0, 128, 0, 0, 128, 128};
constexpr uint8_t ITEM_REGISTER[TVP5158_CAL_ITEMS] = {0x14, 0x13, 0x00, 0x00, 0x11, 0x10};
constexpr uint8_t STATUS_REGS[7] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x09};
constexpr int32_t SETTLING[7] = {21, 0, 40, 21, 0, 65, 50};
struct formatter_write {
  uint8_t reg, value;
};
constexpr formatter_write FORMATTER[] = {{0xB2, 0x05}, {0xB0, 0xA8}, {0xB6, 0xE3},
                                         {0xB7, 0x14}, {0xB8, 0x64}, {0xB9, 0x10}};

struct driver_state {
  // Indexed by channel, standard and item. There is no decoder index, so values loaded for any
  // decoder number share these entries.
  int cal[TVP5158_CHANNELS][STANDARDS][TVP5158_CAL_ITEMS];
  // Set when saving a channel failed. Loads then return the values in memory instead of reading
  // the older record over them.
  int dirty[TVP5158_CHANNELS];
  int channel_standard[TVP5158_CHANNELS];
  int decoder_dirty;
  int standard;
  int commands_added;
  dmsd_int_handler handlers[4][3];
  int default_picture[STANDARDS][4];
};

driver_state g;

// The firmware patch. The chip maker's image is not part of this build;
// the image here has the patch's size, and the simulated chip accepts any
// image of that size.
const uint8_t *patch_image() {
  static uint8_t image[TVP5158_PATCH_SIZE];
  static bool made = false;
  if (!made) {
    for (int i = 0; i < TVP5158_PATCH_SIZE; i++) image[i] = uint8_t((i * 7 + 3) & 0xFF);
    made = true;
  }
  return image;
}

void default_sleep(int ticks) { OS_SLEEP(ticks); }
// All waits of the driver go through this pointer, so a test can replace them.
void (*g_sleep)(int) = default_sleep;

const tw9910_cal_store *g_store = &tw9910_default_cal_store;

// ---- chip access -------------------------------------------------------

int put_wait(uint8_t reg, uint8_t value) {
  return i2c_bus_write(TVP5158_I2C_ADDRESS, reg, &value, 1) == I2C_OK ? 0 : -1;
}

int get_wait(uint8_t reg, uint8_t *value) {
  return i2c_bus_read(TVP5158_I2C_ADDRESS, reg, value, 1) == I2C_OK ? 0 : -1;
}

// One bit for each channel: 0x0F selects all four. The selection stays in force, and
// write_selected and the plain put_wait calls depend on it.
int select_write(int mask) {
  int rc = put_wait(TVP5158_REG_WRITE_SELECT, uint8_t(mask));
  if (rc != 0)
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_put_wait failed %d at sub_addr 0x%02X\n", rc,
                 TVP5158_REG_WRITE_SELECT);
  return rc;
}

// Register write without the selection (the selection made already).
int write_selected(int reg, int value) {
  int rc = put_wait(uint8_t(reg), uint8_t(value));
  if (rc != 0)
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_put_wait failed on dec(%d) status=%d at sub_addr 0x%02X \n",
                 0, rc, reg);
  return rc;
}

// Sends the address low byte first: 0x123456 goes out as 56, 34, 12. It stops at the first failed
// write.
int vbus_set_address(uint32_t address) {
  for (int i = 0; i < 3; i++) {
    int rc = write_selected(TVP5158_REG_VBUS_ADDR0 + i, int((address >> (8 * i)) & 0xFF));
    if (rc != 0) return rc;
  }
  return 0;
}

int vbus_write(uint32_t address, uint8_t value) {
  int rc = vbus_set_address(address);
  return rc != 0 ? rc : write_selected(TVP5158_REG_VBUS_DATA, value);
}

// The patch status: 1 running, 0 not (a failed read counts as not running).
int patch_running() {
  int rc = select_write(0x0F);
  // Each step runs only if the one before it worked, so one test at the end covers all failures.
  if (rc == 0) rc = vbus_set_address(TVP5158_PATCH_STATUS_ADDRESS);
  uint8_t v = 0;
  if (rc == 0) {
    rc = get_wait(TVP5158_REG_VBUS_DATA, &v);
    if (rc != 0)
      logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_get_wait failed %d, sub address 0x%02X\n", rc,
                   TVP5158_REG_VBUS_DATA);
  }
  if (rc != 0) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Error reading patch status\n");
    return 0;
  }
  return (v & 0x02) ? 1 : 0;
}

// Loads the patch with all channels selected. Only a failed write gives -1; a patch that does not
// report running after the wait is logged and still gives 0.
int patch_download() {
  logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Patch is downloading...\n");
  if (select_write(0x0F) != 0) return -1;
  if (vbus_write(TVP5158_PATCH_STATUS_ADDRESS, 0x01) != 0) return -1;
  // The address is written once, before the image. All the bytes then go to the same data
  // register, so their order on the bus is the order of the image and no other bus address may be
  // set in between.
  if (vbus_set_address(TVP5158_PATCH_ADDRESS) != 0) return -1;
  const uint8_t *image = patch_image();
  for (int done = 0; done < TVP5158_PATCH_SIZE;) {
    int piece = TVP5158_PATCH_SIZE - done;
    // The last piece is cut to what is left, so the image is never read past its end.
    if (piece > TVP5158_PATCH_PIECE) piece = TVP5158_PATCH_PIECE;
    for (int i = 0; i < piece; i++)
      if (put_wait(TVP5158_REG_VBUS_PATCH, image[done + i]) != 0) return -1;
    done += piece;
  }
  logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Patch is downloaded.  Soft reset!\n");
  // Bit 1, which patch_running tests, is set in both writes; bit 0 goes to 1 and back to 0.
  if (vbus_write(TVP5158_PATCH_STATUS_ADDRESS, 0x03) != 0) return -1;
  if (vbus_write(TVP5158_PATCH_STATUS_ADDRESS, 0x02) != 0) return -1;
  // The patch gets this time to start before its status is asked for.
  g_sleep(PATCH_START_TICKS);
  if (patch_running())
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Patch is now running.\n");
  else
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Patch download failed [patchfailed]\n");
  return 0;
}

// Reads the status registers of one channel and drops the values: the result only tells whether
// the chip answered. The channel is the decoder number modulo 4, so 5 selects channel 1 with mask
// 0x02.
int read_status_registers(int decoder) {
  int rc = put_wait(TVP5158_REG_READ_SELECT, uint8_t(1 << (decoder & 3)));
  if (rc != 0) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_put_wait failed %d\n", rc);
    return -1;
  }
  for (uint8_t reg : STATUS_REGS) {
    uint8_t v;
    rc = get_wait(reg, &v);
    if (rc != 0) {
      logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_get_wait failed %d, sub address 0x%02X\n", rc, reg);
      return -1;
    }
  }
  return 0;
}

// The OFM reset clears its bit by itself; a chip whose bit stays set is
// given up after TVP5158_OFM_WAIT_READS reads, one tick apart.
int ofm_reset() {
  logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Resetting OFM\n");
  if (write_selected(TVP5158_REG_OFM_RESET, 0x01) != 0) return -1;
  for (int i = 0; i < TVP5158_OFM_WAIT_READS; i++) {
    uint8_t v;
    if (get_wait(TVP5158_REG_OFM_RESET, &v) != 0) return -1;
    if (!(v & 1)) {
      logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: OFM reset complete\n");
      return 0;
    }
    g_sleep(1);
  }
  logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: OFM reset timed out\n");
  return -1;
}

void tvpreset_command(tn_session *) { tvp5158_cmd_reset(OS_THREAD_STDOUT_GET()); }
void tvpregs_command(tn_session *) { tvp5158_cmd_regs(OS_THREAD_STDOUT_GET()); }
void tvpreg_command(tn_session *s) { tvp5158_cmd_reg(s ? s->line : "", OS_THREAD_STDOUT_GET()); }

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Sets one picture register on the channels that show a camera. Step 0 is the middle value 128 and
// each step adds 16: step 3 gives 176, while step 8 would give 256 and is held at 255. Camera 0
// matches channels mapped to -1 and gets plain 128. With no matching channel nothing is written
// and the result is 0.
int adjust(int camera, int step, uint8_t reg) {
  if (camera < 0 || camera > TVP5158_CAMERAS) return 0;
  int value = camera == 0 ? 128 : clamp(128 + 16 * step, 0, 255);
  int mask = 0;
  // The map counts cameras from 0 and callers count from 1. Channels sharing a camera are set by
  // one write.
  for (int ch = 0; ch < TVP5158_CHANNELS; ch++)
    if (tvp5158_channel_map[ch] + 1 == camera) mask |= 1 << ch;
  if (mask == 0) return 0;
  return tvp5158_write_reg(mask, reg, value);
}

int slot_set_video_standard(int, int) { return -1; }
int slot_contrast(int camera, int step) { return adjust(camera, step, TVP5158_REG_CONTRAST); }
int slot_brightness(int camera, int step) { return adjust(camera, step, TVP5158_REG_BRIGHTNESS); }
int slot_saturation(int camera, int step) { return adjust(camera, step, TVP5158_REG_SATURATION); }

int slot_cam_mode_flag(int camera, int flag) {
  int rc = 0;
  for (int ch = 0; ch < TVP5158_CHANNELS; ch++)
    if (tvp5158_channel_map[ch] + 1 == camera) {
      // Camera 0 gets 0x10 whatever the flag says. A failed channel does not stop the others; the
      // last error is returned.
      int r = tvp5158_write_reg(1 << ch, TVP5158_REG_CAM_MODE, camera != 0 && flag == 1 ? 0x50 : 0x10);
      if (r != 0) rc = r;
    }
  return rc;
}

int slot_select_input(int, int) { return 0; }
int slot_select_input_cb(int, int, dmsd_callback_fn, void *) { return 0; }
int slot_output_enable(int, int) { return 0; }
int slot_output_enable_cb(int, int, dmsd_callback_fn, void *) { return 0; }
int slot_set_image_format(int, int, int, const dmsd_window *) { return 0; }

// Completion callbacks posted through IPROC wait in this ring.
struct posted_call {
  dmsd_callback_fn callback;
  void *argument;
};
constexpr int POSTED_MAX = 16;
posted_call g_posted[POSTED_MAX];
int g_posted_next;

// Runs one posted callback at deferred level. The entry is copied and freed under the mask before
// the call, so the callback may itself post again, even into this slot.
void run_posted(void *entry) {
  posted_call call;
  {
    os_irq_guard masked;
    call = *static_cast<posted_call *>(entry);
    static_cast<posted_call *>(entry)->callback = nullptr;
  }
  if (call.callback) call.callback(call.argument);
}

}  // namespace

// Shared with the GV7601 driver: posts callback(argument) through IPROC.
int tvp5158_post_callback(dmsd_callback_fn callback, void *argument) {
  // With no callback there is nothing to deliver, so this counts as success.
  if (!callback) return 0;
  posted_call *slot;
  {
    os_irq_guard masked;
    slot = &g_posted[g_posted_next];
    // A slot is in use while its callback is set. The index moves round the ring, so a used slot
    // here means the oldest call has not run yet; the new callback is then not run at all.
    if (slot->callback) return -1;  // ring full
    slot->callback = callback;
    slot->argument = argument;
    g_posted_next = (g_posted_next + 1) % POSTED_MAX;
  }
  if (iproc_post_call(run_posted, slot) == IPROC_QUEUED) return 0;
  // Not queued (no IPROC yet, or its ring full): the slot is given back
  // and the callback runs now, so a caller waiting on it is not left.
  {
    os_irq_guard masked;
    slot->callback = nullptr;
  }
  callback(argument);
  // Unlike the -1 for a full ring, this one is returned after the callback has run, in the
  // caller's own context.
  return -1;
}

namespace {

int slot_set_image_format_cb(int, int, int, const dmsd_window *, dmsd_callback_fn callback, void *argument) {
  // The chip needs no work for this call, but a caller may wait for the completion, so it is
  // posted all the same. The post's result does not change the 0 returned.
  tvp5158_post_callback(callback, argument);
  return 0;
}
int slot_camera_select(int, int, intptr_t) { return 0; }

int slot_default_cal_item(int decoder, int item) {
  // Only decoder 0 is accepted. The 0 returned for bad arguments is also the default of some
  // items, so it does not tell an error apart.
  if (decoder >= 1 || item >= TVP5158_CAL_ITEMS || decoder < 0 || item < 0) {
    logger_print(LOG_DEBUG, "TW2836: ERROR Bad decoder number (%d >= %d or %d >= %d\r\n", decoder, 1,
                 item, TVP5158_CAL_ITEMS);
    return 0;
  }
  g.decoder_dirty = 0;
  return DEFAULT_ITEMS[item];
}

// Swaps the handler in one masked step and returns the previous one, so a caller can restore it.
// Null means either no earlier handler or a bad decoder or kind.
dmsd_int_handler slot_int_attach(int decoder, int kind, dmsd_int_handler handler) {
  if (decoder < 0 || decoder >= 4 || kind < 0 || kind >= 3) return nullptr;
  os_irq_guard masked;
  dmsd_int_handler old = g.handlers[decoder][kind];
  g.handlers[decoder][kind] = handler;
  return old;
}
int slot_int_control(int, int, int) { return 0; }
int slot_video_present(int decoder, int, int) { return tvp5158_check_signal(decoder); }
// The caller's record must have room for seven values.
void slot_settling(int32_t *record) {
  for (int i = 0; i < 7; i++) record[i] = SETTLING[i];
}
int slot_read_reg(int mask, int reg) { return tvp5158_read_reg(mask, reg); }
int slot_write_reg(int mask, int reg, int value) { return tvp5158_write_reg(mask, reg, value); }

// Writes the defaults to the chip only; the values held in g.cal stay as they were. All channels
// are tried and the last error is returned.
int slot_write_defaults(int) {
  int rc = 0;
  for (int ch = 0; ch < TVP5158_CHANNELS; ch++)
    for (int item = 0; item < TVP5158_CAL_ITEMS; item++) {
      int r = tvp5158_write_reg(1 << ch, ITEM_REGISTER[item], DEFAULT_ITEMS[item]);
      if (r != 0) rc = r;
    }
  return rc;
}

uint32_t slot_chan_mask() {
  uint32_t mask = 0;
  for (int32_t cam : tvp5158_channel_map) {
    // A map entry of -1 becomes 255 here and is left out by the test below, which also keeps the
    // shift under 32. The map 0, 1, 2, 3 gives 0x0F.
    uint32_t c = uint32_t(cam) % 256;
    if (c < 32) mask |= 1u << c;
  }
  return mask;
}

void record_name(int number, int standard, char *out, size_t size) {
  // Number 5 with standard 1 gives "eeprom0:dmsd_5N"; with standard 0 the name ends in P.
  snprintf(out, size, "eeprom0:dmsd_%1.1d%c", number, standard == 1 ? 'N' : 'P');
}

}  // namespace

const dmsd_ops tvp5158_ops = {
    .init = tvp5158_init,
    .set_video_standard = slot_set_video_standard,
    .contrast = slot_contrast,
    .brightness = slot_brightness,
    .saturation = slot_saturation,
    .set_cam_mode_flag = slot_cam_mode_flag,
    .select_input = slot_select_input,
    .select_input_cb = slot_select_input_cb,
    .output_enable = slot_output_enable,
    .output_enable_cb = slot_output_enable_cb,
    .set_image_format = slot_set_image_format,
    .set_image_format_cb = slot_set_image_format_cb,
    .camera_select = slot_camera_select,
    .set_comb_filters = nullptr,
    .default_cal_item = slot_default_cal_item,
    .set_cal_item = vid_dec_write_cal_value,
    .get_cal_item = vid_dec_load_cal_values,
    .save_cal = decoder_save_cal_values,
    .int_attach = slot_int_attach,
    .int_control = slot_int_control,
    .video_present = slot_video_present,
    .settling_details = slot_settling,
    .read_reg = slot_read_reg,
    .write_reg = slot_write_reg,
    .op24 = slot_write_defaults,
    .get_max_res = nullptr,
    .op26 = nullptr,
    .op27 = nullptr,
    .chan_mask = slot_chan_mask,
    .op29 = nullptr,
    .op30 = nullptr,
    .op31 = nullptr,
    .op32 = nullptr,
    .op33 = nullptr,
    .field_parity = nullptr,
};

// A failed selection returns before the register is touched, as the write would otherwise reach
// the channels selected earlier. Mask 0x05 writes channels 0 and 2.
int tvp5158_write_reg(int channel_mask, int reg, int value) {
  int rc = select_write(channel_mask);
  if (rc != 0) return rc;
  return write_selected(reg, value);
}

// Returns the register as 0 to 255 or a negative error, so callers must test for below zero before
// using bits. Reading has its own selection register, so the write selection is left as it is.
int tvp5158_read_reg(int channel_mask, int reg) {
  int rc = put_wait(TVP5158_REG_READ_SELECT, uint8_t(channel_mask));
  if (rc != 0) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_put_wait failed %d at sub_addr 0x%02X, path 0x%02X\n", rc,
                 TVP5158_REG_READ_SELECT, channel_mask);
    return rc;
  }
  uint8_t v = 0;
  rc = get_wait(uint8_t(reg), &v);
  if (rc != 0) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_get_wait failed %d at sub_addr 0x%02X\n", rc, reg);
    return rc;
  }
  return v;
}

// Brings the chip up from reset. A failure up to the patch returns at once; later ones only set
// the result to -1, so the console commands and the calibration are still set up.
int tvp5158_init(int decoder, int standard) {
  logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: tvp5158_init %d %d\n", decoder, standard);
  // 1. Reset pulse.
  board_io_set_dir(BOARD_LINE_TVP5158_RESET, 1);
  // The line is held low for 20 ticks, and the chip gets another 20 after release before the first
  // I2C access.
  board_io_set(BOARD_LINE_TVP5158_RESET, 0);
  g_sleep(RESET_TICKS);
  board_io_set(BOARD_LINE_TVP5158_RESET, 1);
  g_sleep(RESET_TICKS);
  // 2. All channels.
  if (put_wait(TVP5158_REG_WRITE_SELECT, 0x0F) != 0) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: patch_download, TVP5158_selectWrite failed\n");
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Patch downloaded Failed\n");
    return -1;
  }
  // 3-6. The patch, unless it runs already.
  if (patch_running()) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Patch is already running.\n");
  } else if (patch_download() != 0) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: Patch downloaded Failed\n");
    return -1;
  }
  int result = 0;
  // 7-9. Status, output formatter reset and set-up.
  if (read_status_registers(decoder) != 0) {
    result = -1;
  } else {
    int ofm = select_write(0x0F) == 0 ? ofm_reset() : -1;
    if (ofm != 0) result = -1;
    // These writes rely on the selection of all channels made just above, and are tried even when
    // the formatter reset failed. The first bad write ends the loop.
    for (const formatter_write &w : FORMATTER) {
      int rc = put_wait(w.reg, w.value);
      if (rc != 0) {
        logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: i2c_put_wait failed %d at sub_addr 0x%02X\n", rc, w.reg);
        result = -1;
        break;
      }
    }
    if (ofm == 0 && read_status_registers(decoder) != 0) result = -1;
  }
  // 10. Standard and console commands.
  g.standard = standard == 1 ? 1 : 0;
  // Start-up runs again for each TVPRESET, so the commands are registered only the first time.
  if (!g.commands_added) {
    g.commands_added = 1;
    tn_cmd_add("TVPRESET", tvpreset_command, "TVP Reset\r\n");
    tn_cmd_add("TVPREGS", tvpregs_command, "TVP Register dump\r\n");
    tn_cmd_add("TVPREG", tvpreg_command, "Get/Set TVP Register\r\n");
  }
  // 11. Calibration items onto the channels.
  const int items[4] = {0, 1, 4, 5};
  // Items 2 and 3 are left out: the stored record has no place for them.
  for (int item : items)
    for (int ch = 0; ch < TVP5158_CHANNELS; ch++) {
      // Both are set before the load, which uses the standard to choose the record and the cleared
      // flag to read it. Values that could not be saved earlier are lost here.
      g.dirty[ch] = 0;
      g.channel_standard[ch] = g.standard;
      int value = vid_dec_load_cal_values(decoder == 0 ? decoder : 0, ch, item);
      vid_dec_write_cal_value(0, ch, item, value);
    }
  return result;
}

int tvp5158_check_signal(int decoder) {
  // Folds any number onto channels 0 to 3, negative ones too: 5 gives 1 and -1 gives 3.
  int ch = ((decoder % 4) + 4) % 4;
  int s0 = tvp5158_read_reg(1 << ch, TVP5158_REG_STATUS1);
  int s1 = tvp5158_read_reg(1 << ch, TVP5158_REG_STATUS2);
  // A failed read counts as no signal, and so does bit 7 of the second status being clear. Bit 6
  // is only logged as a weak signal.
  if (s0 < 0 || s1 < 0 || !(s1 & 0x80)) return 0;
  if (s1 & 0x40) logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: weak signal %d\n", ch);
  // Both sync bits must be set: a first status of 0x06 with a second of 0x80 reports a signal.
  int hsync = (s0 >> 1) & 1, vsync = (s0 >> 2) & 1;
  if (!(hsync && vsync)) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: hsync %d, vsync %d\n", hsync, vsync);
    return 0;
  }
  return 1;
}

namespace {

// The calibration items of a stored record (layout in tvp5158.h): items
// 0, 1, 4 and 5 from bytes 4, 5, 8 and 9; items 2 and 3 keep their defaults.
void cal_from_record(int *cal, const uint8_t *rec) {
  cal[0] = rec[4];
  cal[1] = rec[5];
  cal[2] = DEFAULT_ITEMS[2];
  cal[3] = DEFAULT_ITEMS[3];
  cal[4] = rec[8];
  cal[5] = rec[9];
}

}  // namespace

// Returns one item for the channel's current standard. Unless the channel is dirty the store is
// read again on each call. A good record refreshes all six items, while a missing one sets only
// the item asked for to its default. Bad arguments give 0.
int vid_dec_load_cal_values(int decoder, int channel, int item) {
  if (decoder < 0 || channel < 0 || channel >= TVP5158_CHANNELS || item < 0 || item >= TVP5158_CAL_ITEMS)
    return 0;
  int std = g.channel_standard[channel];
  int *cal = g.cal[channel][std];
  if (!g.dirty[channel] && tvp5158_cal_in_eeprom) {
    // The boot EEPROM's decoder entry: the record's 12 bytes in three
    // words (byte 0, the format, is the layer's read flag on the way in).
    uint32_t entry[3] = {decoder == 0 && channel == 0 ? 1u : 0u, 0, 0};
    // Records are numbered across decoders: decoder 1, channel 2 is number 6.
    int number = decoder * 4 + channel;
    if (eeprom_get_decoder_entry(number, std, entry) != 0) {
      logger_print(LOG_DEBUG, "VID_DEC: Failed to read calibration data for decoder %d,setting defaults==\r\n", number);
      cal[item] = DEFAULT_ITEMS[item];
    } else if (entry[0] == 0 && entry[1] == 0 && entry[2] == 0) {
      logger_print(LOG_DEBUG, "VID_DEC: No Setup data stored...using defaults for item(%d)==(0x%x) on decoder (%d)\r\n",
                   item, DEFAULT_ITEMS[item], number);
      cal[item] = DEFAULT_ITEMS[item];
    } else {
      uint8_t rec[TVP5158_CAL_RECORD_SIZE];
      // Unpacks the words low byte first: byte 5 is bits 8 to 15 of entry[1].
      // decoder_save_cal_values packs them the same way, so the two must change together.
      for (int i = 0; i < TVP5158_CAL_RECORD_SIZE; i++) rec[i] = uint8_t(entry[i / 4] >> (8 * (i % 4)));
      cal_from_record(cal, rec);
    }
  } else if (!g.dirty[channel]) {
    char name[32];
    record_name(decoder * 4 + channel, std, name, sizeof name);
    uint8_t rec[TVP5158_CAL_RECORD_SIZE] = {};
    int got = g_store->read(name, rec, TVP5158_CAL_RECORD_SIZE);
    // A record counts only at its full length and with 1 in byte 0, the mark that saving writes.
    if (got == TVP5158_CAL_RECORD_SIZE && rec[0] == 1) {
      logger_print(LOG_DEBUG, "VID_DEC:READ Stored Caldata (vid std = %d) \n", std);
      cal_from_record(cal, rec);
    } else {
      logger_print(LOG_DEBUG, "VID_DEC:Caldata missing, using defaults(vid std = %d) \n", std);
      cal[item] = DEFAULT_ITEMS[item];
    }
  }
  for (int s = 0; s < STANDARDS; s++) {
    g.default_picture[s][0] = 128;
    g.default_picture[s][1] = 128;
    g.default_picture[s][2] = 0;
    g.default_picture[s][3] = 128;
  }
  return cal[item];
}

int vid_dec_write_cal_value(int decoder, int channel, int item, int value) {
  if (decoder < 0 || channel < 0 || channel >= TVP5158_CHANNELS || decoder * 4 + channel >= TVP5158_CAMERAS ||
      item < 0 || item > 6)
    return -1;
  // Item 6 passes the range check above only to be logged here; higher numbers are turned away
  // without a message.
  if (item > 5) {
    logger_print(LOG_DEBUG, "VID_DEC: Error, bad cal value item number (%d)\n", item);
    return -1;
  }
  // The value is kept before the chip is written, so it can be saved even when the I2C write
  // fails.
  g.cal[channel][g.channel_standard[channel]][item] = value;
  logger_print(LOG_DEBUG, "VID_DEC: Writing to dec_num (%d) at address (0x%x) with value(0x%x)\n", decoder,
               ITEM_REGISTER[item], value);
  return tvp5158_write_reg(1 << channel, ITEM_REGISTER[item], value);
}

// Saves the four channels of a decoder, each for its current standard only. One failure does not
// stop the others. The result is 0 when all were stored, 1 when a save failed and -1 for a
// negative decoder.
int decoder_save_cal_values(int decoder) {
  if (decoder < 0) return -1;
  int result = 0;
  for (int ch = 0; ch < TVP5158_CHANNELS; ch++) {
    int std = g.channel_standard[ch];
    const int *cal = g.cal[ch][std];
    // Bytes not set below stay 0. Items are cut to a byte, so a value of 256 would be stored as 0.
    uint8_t rec[TVP5158_CAL_RECORD_SIZE] = {};
    rec[0] = 1;
    rec[4] = uint8_t(cal[0]);
    rec[5] = uint8_t(cal[1]);
    rec[8] = uint8_t(cal[4]);
    rec[9] = uint8_t(cal[5]);
    if (tvp5158_cal_in_eeprom) {
      uint32_t entry[3] = {0, 0, 0};
      // Byte 9 goes to bits 8 to 15 of entry[2].
      for (int i = 0; i < TVP5158_CAL_RECORD_SIZE; i++) entry[i / 4] |= uint32_t(rec[i]) << (8 * (i % 4));
      if (eeprom_set_decoder_entry(decoder * 4 + ch, std, entry) != 0) {
        logger_print(LOG_DEBUG, "VID_DEC: Failed to save calibration data for decoder %d\r\n", decoder);
        g.dirty[ch] = 1;
        result = 1;
      } else {
        g.dirty[ch] = 0;
      }
      continue;
    }
    char name[32];
    record_name(decoder * 4 + ch, std, name, sizeof name);
    int wrote = g_store->write(name, rec, TVP5158_CAL_RECORD_SIZE);
    if (wrote != TVP5158_CAL_RECORD_SIZE) {
      logger_print(LOG_DEBUG, "VID_DEC: decoder_save_cal_values(), calibration save for decoder %d failed, status %ld\r\n",
                   decoder, long(wrote));
      // Keeps later loads from replacing the unsaved values with the older record.
      g.dirty[ch] = 1;
      result = 1;
    } else {
      g.dirty[ch] = 0;
    }
  }
  return result;
}

int tvp5158_install(int decoder) {
  uint8_t id[2] = {0, 0};
  // Two bytes are read from register 0x08 on and must be 51 58. On a mismatch neither the grab
  // engine nor the driver is installed.
  if (i2c_bus_read(TVP5158_I2C_ADDRESS, 0x08, id, 2) != I2C_OK || id[0] != 0x51 || id[1] != 0x58) {
    logger_print(LOG_DEBUG, "DMSD_DRV_TVP5158: no TVP5158 at 0x%02X\n", TVP5158_I2C_ADDRESS);
    return -1;
  }
  vstream_rx_install_grab_engine();
  return dmsd_install_driver(decoder, TVP5158_DECODER_TYPE, &tvp5158_ops);
}

void tvp5158_board_attach() {
  board_decoder_attach(&board_decoder_ops::tvp5158_install, tvp5158_install);
}

// The pointer is kept, so the store must outlive its use. Null goes back to the default store.
void tvp5158_set_cal_store(const tw9910_cal_store *store) { g_store = store ? store : &tw9910_default_cal_store; }
void tvp5158_set_sleep_for_test(void (*sleep_ticks)(int)) { g_sleep = sleep_ticks ? sleep_ticks : default_sleep; }

// Reads the value in memory without touching the store or the chip; -1 marks an index out of
// range.
int tvp5158_cal_item(int channel, int standard, int item) {
  if (channel < 0 || channel >= TVP5158_CHANNELS || standard < 0 || standard >= STANDARDS || item < 0 ||
      item >= TVP5158_CAL_ITEMS)
    return -1;
  return g.cal[channel][standard][item];
}

int tvp5158_channel_dirty(int channel) {
  return channel >= 0 && channel < TVP5158_CHANNELS ? g.dirty[channel] : -1;
}

void tvp5158_cmd_reset(void *out) {
  fprintf(static_cast<FILE *>(out), "Reset TVP5158\n");
  // Uses the standard of the last start-up, so a reset from the console does not change it.
  tvp5158_init(0, g.standard);
}

void tvp5158_cmd_regs(void *out) {
  FILE *f = static_cast<FILE *>(out);
  for (int ch = 0; ch < TVP5158_CHANNELS; ch++) {
    fprintf(f, "Dump TVP5158 registers [channel %d]\n", ch);
    for (int reg = 0; reg <= 0xFF; reg++) {
      int v = tvp5158_read_reg(1 << ch, reg);
      // A failed read is printed as 0x00, so the dump does not tell it from a register holding 0.
      fprintf(f, "0x%02X: 0x%02X\r\n", reg, v < 0 ? 0 : v);
    }
  }
}

void tvp5158_cmd_reg(const char *line, void *out) {
  FILE *f = static_cast<FILE *>(out);
  char word[32];
  unsigned mask = 0, reg = 0, value = 0;
  // The count of fields chooses the action: three read the register, four write it. "tvpreg 5 11
  // 80" writes 0x80 to register 0x11 of channels 0 and 2, as all numbers are hexadecimal.
  int n = sscanf(line ? line : "", "%31s %x %x %x", word, &mask, &reg, &value);
  if (n < 3) {
    fprintf(f, "Usage: tvpreg <chanmask hex> <subaddr hex> <value hex to set>\r\n");
    return;
  }
  // Only the low byte counts: 111 addresses register 0x11.
  reg &= 0xFF;
  for (int ch = 0; ch < TVP5158_CHANNELS; ch++) {
    // Channels are handled one at a time, so each gets its own result line and a failed one does
    // not stop the rest. Mask bits above 3 are ignored.
    if (!(mask & (1u << ch))) continue;
    if (n == 3) {
      int v = tvp5158_read_reg(1 << ch, int(reg));
      if (v < 0) {
        fprintf(f, "DMSD_DRV_TVP5158: i2c_put_wait failed %d\n", v);
        continue;
      }
      fprintf(f, "Get Channel %d, 0x%02X: 0x%02X\r\n", ch, reg, v);
    } else {
      int rc = tvp5158_write_reg(1 << ch, int(reg), int(value & 0xFF));
      if (rc != 0) {
        fprintf(f, "DMSD_DRV_TVP5158: i2c_put_wait failed %d\n", rc);
        continue;
      }
      fprintf(f, "Set Channel %d, 0x%02X: 0x%02X\r\n", ch, reg, value & 0xFF);
    }
  }
}

void tvp5158_reset_for_test() {
  // The flag outlives the reset, because the console commands stay registered and would otherwise
  // be added twice.
  int added = g.commands_added;
  g = driver_state{};
  g.commands_added = added;
  for (int ch = 0; ch < TVP5158_CHANNELS; ch++) tvp5158_channel_map[ch] = ch;
  g_store = &tw9910_default_cal_store;
  g_sleep = default_sleep;
  tvp5158_cal_in_eeprom = 0;
}
