// The TW9910 decoder driver; see tw9910.h.
//
// Locking: the interrupt handler table and the once-only interrupt
// creation flag are changed with interrupts masked; the rest runs in the
// capture and console threads, which the grab engine serialises, and in
// the grab engine's interrupt-level calls (video present, field parity,
// image format), which read the shadow or the board's lines and never
// wait.
//
// Register access goes through the small I2C layer below: a waiting
// read or write, and a queued block write, all over the board's bus.
#include "capture/tw9910.h"

#include <stdio.h>
#include <string.h>

#include "capture/iproc.h"
#include "config/eeprom.h"
#include "config/nvm.h"
#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "core/board_detect.h"
#include "core/board_io.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"
#include "platform/i2c_bus.h"
#include "platform/tw9910_model.h"

// Drives a TW9910 video decoder through a RAM copy, the shadow, of its registers, so that
// read-modify-writes and interrupt-level queries need no bus read. Initialisation resets and
// identifies the chip, fills the shadow, writes the list for the standard and loads calibration.
// Calibration and the per-camera steps are combined ahead of time into a table of register bytes,
// which selecting an image format then only copies out. The operation table hands these functions
// to the decoder dispatch, and initialisation must succeed before calibration changes reach the
// chip.
int32_t tw9910_cal_in_eeprom = 0;

namespace {

// ---- the I2C layer (the I2C driver's waiting and queued calls) ---------

int bus_get_wait(uint8_t address, uint8_t reg, int count, uint8_t *data) {
  return i2c_bus_read(address, reg, data, count) == I2C_OK ? 0 : -1;
}

int bus_put_wait(uint8_t address, uint8_t reg, int count, const uint8_t *data) {
  return i2c_bus_write(address, reg, data, count) == I2C_OK ? 0 : -1;
}

// A queued write: the bus model takes the bytes at once; the result is
// only logged, as a queued write's completion would be.
void bus_put_nowait(uint8_t address, uint8_t reg, int count, const uint8_t *data) {
  // A failure goes no further than the log, because the function returns nothing. A caller that
  // must know whether the chip took the value has to use the waiting write.
  int rc = i2c_bus_write(address, reg, data, count);
  if (rc != I2C_OK)
    logger_print(LOG_DEBUG, "TW9910_DRV: queued write of reg 0x%02X failed (%d)\n", reg, rc);
}

// ---- state -----------------------------------------------------------------

constexpr int STD_PAL = 0;
constexpr int STD_NTSC = 1;
constexpr int STANDARDS = 2;
constexpr uint8_t REG_ID = 0x00;
constexpr uint8_t REG_STATUS = 0x01;
constexpr uint8_t REG_INFORM = 0x02;
constexpr uint8_t REG_OPFORM = 0x03;
constexpr uint8_t REG_ACNTL = 0x06;
constexpr uint8_t REG_BRIGHT = 0x10;
constexpr uint8_t REG_CONTRAST = 0x11;
constexpr uint8_t REG_SAT_U = 0x13;
constexpr uint8_t REG_SAT_V = 0x14;
constexpr uint8_t REG_LEVEL_HI = 0x21;
constexpr uint8_t REG_LEVEL_LO = 0x22;
constexpr uint8_t OUTPUT_ON = 0xA0;
constexpr uint8_t OUTPUT_OFF = 0xA7;
constexpr uint8_t VIDEO_LOSS = 0x80;
constexpr int FORMAT_FIRST = 0x07;
constexpr int FORMAT_COUNT = 14;  // registers 0x07-0x14
// Bridging short gaps saves starting a new bus transfer. The unchanged registers inside a gap are
// sent again with the values they already have.
constexpr int RUN_GAP = 4;        // unchanged registers that end a block
constexpr int STEP_MIN = -8, STEP_MAX = 8;

const int DEFAULT_PICTURE[STANDARDS][TW9910_CAL_ITEMS] = {{91, 0, 112, 64}, {100, 0, 134, 134}};
const int32_t SETTLING[8] = {21, 8, 40, 10, 0, 35, 35, 80};
const int MAX_RES[2][2] = {{704, 256}, {704, 240}};

struct reg_pair {
  uint8_t reg, value;
};
// Ends the register lists below, so register 0xFF itself cannot be set from a list.
constexpr uint8_t LIST_END = 0xFF;
// The order matters, because the entries are written one after another and a register listed twice
// keeps its later value. Here 0x19 gets 0x57 first and ends up as 0x06.
const reg_pair PAL_LIST[] = {
    {0x03, 0x87}, {0x05, 0x02}, {0x08, 0x19}, {0x09, 0x1F}, {0x19, 0x57}, {0x12, 0x15},
    {0x17, 0x32}, {0x1A, 0x0F}, {0x1B, 0x00}, {0x29, 0x03}, {0x2D, 0x06}, {0x4C, 0x0D},
    {0x55, 0x00}, {0x6B, 0x26}, {0x6C, 0x36}, {0x6D, 0xF0}, {0x6E, 0x28}, {0x06, 0x80},
    {0x28, 0x04}, {0x2E, 0x2D}, {0x2F, 0x00}, {0x1C, 0x01}, {0x19, 0x06}, {0x23, 0xD2},
    {LIST_END, 0}};
const reg_pair NTSC_LIST[] = {
    {0x03, 0x87}, {0x05, 0x02}, {0x08, 0x13}, {0x09, 0xF2}, {0x19, 0x57}, {0x1A, 0x0F},
    {0x1B, 0x00}, {0x29, 0x03}, {0x2D, 0x06}, {0x4C, 0x0D}, {0x55, 0x00}, {0x6B, 0x26},
    {0x6C, 0x36}, {0x6D, 0xF0}, {0x6E, 0x28}, {0x06, 0x80}, {0x28, 0x04}, {0x2E, 0x2D},
    {0x2F, 0x00}, {0x1C, 0x00}, {0x19, 0x06}, {0x23, 0xD2}, {LIST_END, 0}};

// The state of one chip. The shadow holds the register values last read from or written to it, and
// new values for partly changed registers are built from it, so a write that bypasses the shadow
// would be undone by the next such change. The two enabled flags mirror whether the sync
// interrupts are unmasked and must change together with the mask.
struct decoder_state {
  uint8_t address;
  int reset_line, reset2_line, vsync_line, hsync_line, level;
  int initialised;
  int standard;
  uint8_t shadow[TW9910_SHADOW_SIZE];
  int input;
  int camera;
  dmsd_int_handler handlers[3];
  int vsync_enabled;
  int hsync_enabled;
};

// The calibration and step tables are the inputs and values is the result worked out from them.
// Whoever changes an input must recompute, or the chip keeps getting the old bytes. The camera
// dimension has one extra entry, because index 0 is the neutral camera used when no valid number
// is given.
struct driver_state {
  decoder_state dec[TW9910_DECODERS];
  int cal[TW9910_DECODERS][STANDARDS][TW9910_INPUTS][TW9910_CAL_ITEMS];
  int default_picture[STANDARDS][TW9910_CAL_ITEMS];
  int steps[3][TW9910_CAMERAS + 1];  // contrast, brightness, saturation
  int cam_mode[TW9910_CAMERAS + 1];
  // The four bytes are contrast, brightness, saturation U and saturation V. This is not the
  // register order, in which brightness (0x10) comes before contrast (0x11), so users of the table
  // pick them by index.
  uint8_t values[TW9910_DECODERS][TW9910_INPUTS][TW9910_CAMERAS + 1][4];
  int commands_added;
  int interrupts_made;
  os_interrupt vsync_irq, hsync_irq;
  int ckiller_registered;
};

driver_state g;
int32_t g_ckiller = TW9910_CKILLER_DEFAULT;

bool decoder_ok(int decoder) { return decoder >= 0 && decoder < TW9910_DECODERS; }
// The result is at least 1, so a board without a wiring count still gets decoder 0, and at most
// the size of the state array, so it can bound a loop over the decoders.
int decoder_count() {
  int n = board_tw9910_wiring.count > 0 ? board_tw9910_wiring.count : 1;
  return n > TW9910_DECODERS ? TW9910_DECODERS : n;
}

// The board's wiring of a decoder (decoder 1 at the next bus address).
void take_wiring(int decoder) {
  // The bus address is taken from the wiring whenever it is above zero, even if the wiring is not
  // marked present. The lines and the level fall back to the board defaults as a group. A second
  // reset line of -1 means that none is wired.
  decoder_state &d = g.dec[decoder];
  const board_decoder_wiring &w = board_tw9910_wiring;
  int base = w.i2c_address > 0 ? w.i2c_address : BOARD_TW9910_I2C;
  d.address = uint8_t(base + decoder * TW9910_SECOND_ADDRESS_STEP);
  d.reset_line = w.present ? w.reset_line : BOARD_LINE_DECODER_RESET;
  d.reset2_line = w.present ? w.reset2_line : -1;
  d.vsync_line = w.present ? w.vsync_line : BOARD_LINE_TW9910_VSYNC;
  d.hsync_line = w.present ? w.hsync_line : BOARD_LINE_TW9910_HSYNC;
  d.level = w.present ? w.level : 32;
}

uint8_t address_of(int decoder) {
  // Address 0 marks wiring that has not been taken yet. This lets register reads and writes from
  // the console work before the decoder has been initialised.
  if (g.dec[decoder].address == 0) take_wiring(decoder);
  return g.dec[decoder].address;
}

// A write: to the chip, then the shadow. 0 or -1.
int reg_write(int decoder, int reg, uint8_t value) {
  uint8_t v = value;
  int rc = bus_put_wait(address_of(decoder), uint8_t(reg), 1, &v);
  // The shadow follows only a write that succeeded, so after a bus failure it still holds the old
  // value. Registers beyond its size are written to the chip but not remembered.
  if (rc == 0 && reg < TW9910_SHADOW_SIZE) g.dec[decoder].shadow[reg] = value;
  return rc;
}

// A read: the shadow, or with live the chip into the shadow first; the
// value, or -1 on a bus failure.
int reg_read(int decoder, int reg, bool live) {
  // This path does not touch the bus, which is what makes it usable at interrupt level. A register
  // outside the shadow gives -1 here, the same result as a bus failure.
  if (!live) return reg < TW9910_SHADOW_SIZE ? g.dec[decoder].shadow[reg] : -1;
  uint8_t v = 0;
  if (bus_get_wait(address_of(decoder), uint8_t(reg), 1, &v) != 0) return -1;
  if (reg < TW9910_SHADOW_SIZE) g.dec[decoder].shadow[reg] = v;
  return v;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Works out one camera's register bytes for the decoders and inputs, using the calibration of the
// standard each decoder currently has. The chip is not written; the new bytes reach it with the
// next picture write or image format.
void compute_camera(int camera) {
  int sc = g.steps[0][camera], sb = g.steps[1][camera], ss = g.steps[2][camera];
  for (int d = 0; d < TW9910_DECODERS; d++) {
    int std = g.dec[d].standard == STD_NTSC ? STD_NTSC : STD_PAL;
    for (int i = 0; i < TW9910_INPUTS; i++) {
      const int *c = g.cal[d][std][i];
      uint8_t *out = g.values[d][i][camera];
      // Step 0 leaves the calibrated value, step 8 doubles it and step -8 gives 0. With a
      // calibrated contrast of 91, step 4 gives 12 * 91 / 8 = 136, and step 8 gives 182. Products
      // above 255 are held at 255 instead of wrapping to a dark picture.
      out[0] = uint8_t(clamp(((sc + 8) * c[TW9910_CAL_CONTRAST]) / 8, 0, 255));
      // Brightness is an offset, so a step adds 2 instead of scaling. A calibrated value of 0
      // would otherwise not respond to the steps at all. With 0 and step -3 the sum is -6, which
      // is written as 0xFA.
      int b = c[TW9910_CAL_BRIGHTNESS] + 2 * sb;
      out[1] = b < -127 ? 0 : b >= 255 ? 0xFF : uint8_t(int8_t(b));
      out[2] = uint8_t(clamp(((ss + 8) * c[TW9910_CAL_SAT_U]) / 8, 0, 255));
      out[3] = uint8_t(clamp(((ss + 8) * c[TW9910_CAL_SAT_V]) / 8, 0, 255));
    }
  }
}

void compute_all() {
  for (int c = 0; c <= TW9910_CAMERAS; c++) compute_camera(c);
}

// Maps a number outside the table to camera 0, so the result can be used as an index without a
// further check.
int valid_camera(int camera) { return camera >= 0 && camera <= TW9910_CAMERAS ? camera : 0; }

// Writes the picture registers of the decoder's current input and camera.
int write_picture(int decoder) {
  decoder_state &d = g.dec[decoder];
  // Both indexes are forced into range before the lookup. The four writes below stop at the first
  // failure, so after an error the chip can hold a mixture of old and new picture values.
  const uint8_t *v = g.values[decoder][clamp(d.input, 0, TW9910_INPUTS - 1)][valid_camera(d.camera)];
  int rc = reg_write(decoder, REG_BRIGHT, v[1]);
  if (rc == 0) rc = reg_write(decoder, REG_CONTRAST, v[0]);
  if (rc == 0) rc = reg_write(decoder, REG_SAT_U, v[2]);
  if (rc == 0) rc = reg_write(decoder, REG_SAT_V, v[3]);
  return rc;
}

int set_step(int table, int camera, int step) {
  if (camera < 0 || camera > TW9910_CAMERAS) return 0;
  // Camera 0 is pinned to step 0, which keeps its bytes at the plain calibration. Other steps are
  // limited to -8 to 8; at -8 the factor in compute_camera is exactly 0, so it cannot turn
  // negative. An unknown camera is ignored and still reports 0.
  g.steps[table][camera] = camera == 0 ? 0 : clamp(step, STEP_MIN, STEP_MAX);
  compute_camera(camera);
  return 0;
}

// ---- calibration record ------------------------------------------------

int default_store_read(const char *name, uint8_t *buffer, int length) {
  // The record store knows its records by their short names.
  const char *prefix = "eeprom0:";
  if (strncmp(name, prefix, strlen(prefix)) == 0) name += strlen(prefix);
  int n = nvm_file_read(name, buffer, length);
  // Turns an error into a length of 0, so the caller's check for a short record covers both cases.
  return n < 0 ? 0 : n;
}

int default_store_write(const char *, const uint8_t *, int) { return 0; }

}  // namespace

const tw9910_cal_store tw9910_default_cal_store = {default_store_read, default_store_write};

namespace {

const tw9910_cal_store *g_store = &tw9910_default_cal_store;

void record_name(int decoder, int standard, char *out, size_t size) {
  // Decoder 0 with NTSC gives "eeprom0:dmsd_0N", and with PAL "eeprom0:dmsd_0P". Loading and
  // saving both build the name here, so they agree on the record.
  snprintf(out, size, "eeprom0:dmsd_%1.1d%c", decoder, standard == STD_NTSC ? 'N' : 'P');
}

// Reads and checks the record of (decoder, standard) into the calibration
// table; 0, or -1 when it is missing or invalid.
int load_cal_values(int decoder, int standard) {
  uint8_t rec[TW9910_CAL_RECORD_SIZE] = {};
  int got;
  if (tw9910_cal_in_eeprom) {
    uint32_t entry[3] = {0, 0, 0};
    if (decoder == 0) entry[0] = 1;
    if (eeprom_get_decoder_entry(decoder, standard, entry) != 0) return -1;
    // Unpacks the words lowest byte first, whatever the byte order of the processor. Byte 5 of the
    // record, for example, is bits 15 to 8 of entry[1]. tw9910_save_cal_values packs in the same
    // order, and the two must stay matched.
    for (int i = 0; i < TW9910_CAL_RECORD_SIZE; i++) rec[i] = uint8_t(entry[i / 4] >> (8 * (i % 4)));
    got = TW9910_CAL_RECORD_SIZE;
  } else {
    char name[32];
    record_name(decoder, standard, name, sizeof name);
    got = g_store->read(name, rec, TW9910_CAL_RECORD_SIZE);
  }
  // Checks the length, the format byte and the number of inputs before anything is copied. A
  // rejected record therefore leaves the calibration table as it was, and the caller can fill in
  // the defaults.
  if (got < TW9910_CAL_RECORD_SIZE || rec[0] != 1 || rec[1] != TW9910_INPUTS) return -1;
  for (int i = 0; i < TW9910_INPUTS; i++)
    for (int k = 0; k < TW9910_CAL_ITEMS; k++)
      g.cal[decoder][standard][i][k] = int8_t(rec[2 + i * TW9910_CAL_ITEMS + k]);
  return 0;
}

// ---- interrupts ----------------------------------------------------------

int sync_isr(int vector, void *data) {
  // The interrupt's data pointer carries the kind as a plain number and points at nothing. One
  // service routine can thus serve both lines.
  int kind = int(reinterpret_cast<intptr_t>(data));
  os_interrupt_acknowledge(vector);
  dmsd_int_handler h;
  {
    os_irq_guard masked;
    // The handler pointer is copied with interrupts masked, since tw9910_int_attach can change it
    // at any moment. It is called after the guard has ended, so the handler does not run with
    // interrupts held off by this routine.
    h = g.dec[0].handlers[kind];
  }
  if (h) {
    h(0, kind);
  } else {
    // Masked for want of a handler: the line counts as switched off, so
    // the next enable unmasks it again instead of being ignored.
    os_irq_guard masked;
    os_interrupt_mask(vector);
    if (kind == DMSD_INT_FIELD)
      g.dec[0].vsync_enabled = 0;
    else
      g.dec[0].hsync_enabled = 0;
  }
  return 1;
}

int line_vector(int line) { return vsim_gpio_vector(line); }

void make_interrupts(int decoder) {
  {
    os_irq_guard masked;
    // The flag is tested and set under one guard, so two callers cannot both create the
    // interrupts. It is set before the creation and is not cleared if that fails.
    if (g.interrupts_made) return;
    g.interrupts_made = 1;
  }
  decoder_state &d = g.dec[decoder];
  int vv = line_vector(d.vsync_line), hv = line_vector(d.hsync_line);
  if (OS_INTERRUPT_CREATE(&g.vsync_irq, "VSYNC", vv, 3, sync_isr, nullptr,
                          reinterpret_cast<void *>(intptr_t(DMSD_INT_FIELD))) == 0)
    os_interrupt_attach(&g.vsync_irq);
  if (OS_INTERRUPT_CREATE(&g.hsync_irq, "HSYNC", hv, 3, sync_isr, nullptr,
                          reinterpret_cast<void *>(intptr_t(DMSD_INT_FIELD_SECOND))) == 0)
    os_interrupt_attach(&g.hsync_irq);
  // The field interrupt starts on and the second one starts off until tw9910_int_control enables
  // it. The flags set below record the same state.
  os_interrupt_unmask(vv);
  os_interrupt_mask(hv);
  os_irq_guard masked;
  d.vsync_enabled = 1;
  d.hsync_enabled = 0;
}

// ---- console ---------------------------------------------------------------

bool engineering_mode(FILE *out, const char *command) {
  if (safe_mode_reason == TW9910_ENGINEERING_MODE) return true;
  fprintf(out, "%s: only in engineering mode\r\n", command);
  fflush(out);
  return false;
}

void dec_ctrl_command(tn_session *s) { tw9910_dec_ctrl(s ? s->line : "", OS_THREAD_STDOUT_GET()); }
void dec_regs_command(tn_session *) { tw9910_dec_regs(OS_THREAD_STDOUT_GET()); }
void dec_set_command(tn_session *s) { tw9910_dec_set(s ? s->line : "", OS_THREAD_STDOUT_GET()); }

void ckiller_changed(intptr_t value, int, int, int) {
  // Before decoder 0 is initialised only the variable changes, because the chip may still be in
  // reset or absent.
  if (g.dec[0].initialised) reg_write(0, TW9910_REG_CKILLER, uint8_t(value & 0xFF));
}

int noop2(int, int) { return 0; }
int noop_camera_select(int, int, intptr_t) { return 0; }
int zero_op(int) { return 0; }
// Adapts the slot without a callback to the full function, so both slots share one implementation
// and the result is that of the format itself.
int image_format_no_cb(int decoder, int input, int camera, const dmsd_window *window) {
  return tw9910_set_image_format(decoder, input, camera, window, nullptr, nullptr);
}

}  // namespace

const dmsd_ops tw9910_ops = {
    .init = tw9910_initialise,
    .set_video_standard = tw9910_set_video_standard,
    .contrast = tw9910_set_contrast,
    .brightness = tw9910_set_brightness,
    .saturation = tw9910_set_saturation,
    .set_cam_mode_flag = tw9910_set_cam_mode_flag,
    .select_input = tw9910_select_input,
    .select_input_cb = tw9910_select_input_cb,
    .output_enable = tw9910_decoder_output_enable,
    .output_enable_cb = tw9910_decoder_output_enable_cb,
    .set_image_format = image_format_no_cb,
    .set_image_format_cb = tw9910_set_image_format,
    .camera_select = noop_camera_select,
    .set_comb_filters = noop2,
    .default_cal_item = tw9910_default_cal_item,
    .set_cal_item = tw9910_set_cal_item,
    .get_cal_item = tw9910_get_cal_item,
    .save_cal = tw9910_save_cal_values,
    .int_attach = tw9910_int_attach,
    .int_control = tw9910_int_control,
    .video_present = tw9910_check_video_present,
    .settling_details = tw9910_get_settling_details,
    .read_reg = tw9910_read_reg,
    .write_reg = tw9910_write_reg,
    .op24 = zero_op,
    .get_max_res = tw9910_get_max_res,
    .op26 = zero_op,
    .op27 = nullptr,
    .chan_mask = nullptr,
    .op29 = nullptr,
    .op30 = nullptr,
    .op31 = nullptr,
    .op32 = nullptr,
    .op33 = nullptr,
    .field_parity = tw9910_get_field_parity,
};

int tw9910_install(int decoder) {
  int rc = dmsd_install_driver(decoder, TW9910_DECODER_TYPE, &tw9910_ops);
  // The variable is registered only once, however many decoders are installed. The flag also
  // survives tw9910_reset_for_test.
  if (!g.ckiller_registered) {
    g.ckiller_registered = 1;
    sv_create_system("tw9910_ckiller", SV_UINT | SV_NO_STORE, &g_ckiller, 4, 1, ckiller_changed, 0);
  }
  return rc;
}

void tw9910_board_attach() {
  board_decoder_attach(&board_decoder_ops::tw9910_install, tw9910_install);
  // Installs at once only if the detected board type is the TW9910 and decoder 0 has no operation
  // table yet, so a driver that is already installed is not replaced.
  if (platform_dmsd_type() == DMSD_TYPE_TW9910 && !dmsd_find_ops(0)) tw9910_install(0);
}

int tw9910_initialise(int decoder, int standard) {
  if (!decoder_ok(decoder) || (standard != STD_PAL && standard != STD_NTSC)) return -1;
  decoder_state &d = g.dec[decoder];
  // A second call succeeds without touching the chip, and a different standard passed to it is
  // ignored. A failed attempt leaves the flag clear, so calling again repeats the whole sequence.
  if (d.initialised) return 0;
  take_wiring(decoder);
  memcpy(g.default_picture, DEFAULT_PICTURE, sizeof g.default_picture);
  d.standard = standard;

  if (!g.commands_added) {
    g.commands_added = 1;
    tn_cmd_add("DEC_CTRL", dec_ctrl_command, "Set or enquire decoder registers <reg_num> [new_val]\r\n");
    tn_cmd_add("DEC_REGS", dec_regs_command, "Print the decoder registers\r\n");
    tn_cmd_add("DEC_SET", dec_set_command, "Set or enquire decoder 0 register <reg> [new_val]\r\n");
  }

  // Reset: both lines low as outputs, then the chip is let out of reset.
  // This board wires one reset line; the second, when wired, releases it.
  int lines[2] = {d.reset_line, d.reset2_line};
  for (int line : lines) {
    if (line < 0) continue;
    board_io_set_dir(line, 1);
    board_io_set(line, 0);
  }
  OS_SLEEP(TW9910_RESET_TICKS);
  board_io_set(d.reset2_line >= 0 ? d.reset2_line : d.reset_line, 1);
  OS_SLEEP(TW9910_RESET_TICKS);

  int id = reg_read(decoder, REG_ID, true);
  // The upper five bits identify the chip and the lower three are its revision, so 0x58 to 0x5F
  // are accepted. A reading of 0x59 is logged as revision 1.
  if (id < 0 || (id & 0xF8) != 0x58) {
    logger_print(LOG_DEBUG, "TW9910: Decoder %d wrong ID %X (reg %X)\n", decoder, id < 0 ? 0 : id >> 3,
                 id < 0 ? 0xFF : id);
    return -1;
  }
  logger_print(LOG_DEBUG, "TW9910: Detected decoder %d revision %X (reg %X)\n", decoder, id & 7, id);

  uint8_t regs[TW9910_SHADOW_SIZE];
  // Filled before the list is written, because later steps change single bits on top of what the
  // shadow holds, including registers that the lists do not mention.
  if (bus_get_wait(d.address, 0, TW9910_SHADOW_SIZE, regs) == 0) memcpy(d.shadow, regs, sizeof regs);

  int result = 0;
  for (const reg_pair *p = standard == STD_NTSC ? NTSC_LIST : PAL_LIST; p->reg != LIST_END; p++) {
    result = reg_write(decoder, p->reg, p->value);
    if (result != 0) break;
  }

  if (result == 0) {
    // This has to follow the list, which writes 0x80 to register 0x06 and would clear bit 4 again.
    // With a level, the bit is set and the register becomes 0x90; with -1 it is cleared. The level
    // has nine bits: 300 is 0x12C, so 0x2C goes to register 0x22 and the top bit to bit 0 of 0x21.
    if (d.level == -1) {
      reg_write(decoder, REG_ACNTL, uint8_t(d.shadow[REG_ACNTL] & ~0x10));
    } else {
      reg_write(decoder, REG_LEVEL_LO, uint8_t(d.level & 0xFF));
      reg_write(decoder, REG_LEVEL_HI, uint8_t((d.shadow[REG_LEVEL_HI] & 0xFE) | ((d.level >> 8) & 1)));
      reg_write(decoder, REG_ACNTL, uint8_t(d.shadow[REG_ACNTL] | 0x10));
    }
  }

  // Missing calibration is not an error: the decoder starts with the built-in picture and the
  // result of the initialisation does not change. The table must be filled one way or the other
  // before compute_all reads it.
  if (load_cal_values(decoder, standard) != 0) {
    logger_print(LOG_DEBUG,
                 "TW9910_DRV: load_cal_values(), missing or invalid calibration data for decoder %d\r\n",
                 decoder);
    logger_print(LOG_DEBUG, "TW9910_DRV: load_cal_values(), using default settings\r\n");
    for (int i = 0; i < TW9910_INPUTS; i++)
      for (int k = 0; k < TW9910_CAL_ITEMS; k++) g.cal[decoder][standard][i][k] = DEFAULT_PICTURE[standard][k];
  }
  compute_all();
  if (result == 0) write_picture(decoder);
  // Only decoder 0 gets interrupts, since sync_isr looks up and reports decoder 0 whatever line
  // fired.
  if (decoder == 0) make_interrupts(decoder);
  if (result == 0) d.initialised = 1;
  return result;
}

int tw9910_set_video_standard(int, int) {
  logger_print(LOG_DEBUG, "DMSD_DRV: Not setting TW9910 video standard regs\n");
  return 0;
}

int tw9910_set_contrast(int camera, int step) { return set_step(0, camera, step); }
int tw9910_set_brightness(int camera, int step) { return set_step(1, camera, step); }
int tw9910_set_saturation(int camera, int step) { return set_step(2, camera, step); }

int tw9910_set_cam_mode_flag(int camera, int flag) {
  if (camera >= 0 && camera <= TW9910_CAMERAS) g.cam_mode[camera] = flag;
  return 0;
}

int tw9910_select_input(int decoder, int input) {
  return tw9910_select_input_cb(decoder, input, nullptr, nullptr);
}

int tw9910_select_input_cb(int decoder, int input, dmsd_callback_fn callback, void *argument) {
  if (!decoder_ok(decoder) || input < 0 || input > 3) return -1;
  decoder_state &d = g.dec[decoder];
  // The input goes into bits 3 and 2 while the other bits are kept from the shadow. With 0x48 in
  // the shadow, input 1 gives 0x44.
  int rc = reg_write(decoder, REG_INFORM, uint8_t((d.shadow[REG_INFORM] & ~0x0C) | (input << 2)));
  // Only an input that has calibration is remembered, and only after the chip accepted it. The
  // stored number thus remains usable as an index for write_picture.
  if (rc == 0 && input < TW9910_INPUTS) d.input = input;
  // With a callback, its result replaces the bus status, and it is called even when the write
  // failed. It runs before this function returns, in the caller's context.
  if (callback) return callback(argument);
  return rc;
}

int tw9910_decoder_output_enable(int decoder, int on) {
  return tw9910_decoder_output_enable_cb(decoder, on, nullptr, nullptr);
}

int tw9910_decoder_output_enable_cb(int decoder, int on, dmsd_callback_fn callback, void *argument) {
  if (!decoder_ok(decoder)) return -1;
  int rc = reg_write(decoder, REG_OPFORM, on ? OUTPUT_ON : OUTPUT_OFF);
  if (callback) return callback(argument);
  return rc;
}

// Programs the cropping window, scaling and picture bytes for a camera. The new contents of
// registers 0x07 to 0x14 are built in memory and compared with the shadow, and only the runs that
// differ are sent. Changing between cameras with the same window therefore costs little bus
// traffic.
int tw9910_set_image_format(int decoder, int input, int camera, const dmsd_window *w,
                            dmsd_callback_fn callback, void *argument) {
  if (!decoder_ok(decoder) || !w) return -1;
  decoder_state &d = g.dec[decoder];
  int in = clamp(input, 0, TW9910_INPUTS - 1);
  int cam = valid_camera(camera);
  d.camera = cam;
  int base = d.standard == STD_NTSC ? 21 : 23;
  // Horizontal delay may be negative, in which case the line count is one lower to match. For PAL
  // with hstart 0, width 704 and vstart 0, it is -6, so vdelay is 22 instead of 23. The value is
  // sent as ten bits of two's complement, 0x3FA.
  int hdelay = w->hstart + w->width - 710;
  int vdelay = w->vstart + base - (hdelay < 0 ? 1 : 0);
  // VACTIVE is written as height + 1: its high bits come from the same
  // value as its low byte, so a height of 255 or 511 does not wrap to 0.
  int vactive = w->height + 1;
  uint8_t v[FORMAT_COUNT];
  // Collects bits 9 and 8 of the four values whose low bytes follow. For PAL with hstart 16,
  // vstart 0, width 704 and height 288, vdelay is 23, vactive 289 and hdelay 10. This byte becomes
  // 0x12, followed by 0x17, 0x21, 0x0A and 0xC0.
  v[0] = uint8_t(((vdelay >> 2) & 0xC0) | ((vactive >> 4) & 0x30) | ((hdelay >> 6) & 0x0C) |
                 ((w->width >> 8) & 0x03));
  v[1] = uint8_t(vdelay);
  v[2] = uint8_t(vactive);
  v[3] = uint8_t(hdelay);
  v[4] = uint8_t(w->width);
  // Registers 0x0C and 0x12 do not depend on the window. Copying them from the shadow makes them
  // compare as unchanged, and harmless to resend when they lie inside a run.
  v[5] = d.shadow[0x0C];
  v[6] = uint8_t(w->vscale);
  // The scales have twelve bits each and share the byte for their upper four. A vscale of 0x123
  // and an hscale of 0x456 give 0x23, 0x14 and 0x56.
  v[7] = uint8_t((((w->vscale >> 8) & 0xF) << 4) | ((w->hscale >> 8) & 0xF));
  v[8] = uint8_t(w->hscale);
  const uint8_t *pic = g.values[decoder][in][cam];
  v[9] = pic[1];   // 0x10 brightness
  v[10] = pic[0];  // 0x11 contrast
  v[11] = d.shadow[0x12];
  v[12] = pic[2];  // 0x13 saturation U
  v[13] = pic[3];  // 0x14 saturation V

  // Runs of changed registers, each one queued block; a run ends after
  // RUN_GAP unchanged registers in a row.
  int i = 0;
  while (i < FORMAT_COUNT) {
    if (v[i] == d.shadow[FORMAT_FIRST + i]) {
      i++;
      continue;
    }
    // last marks the final changed register, so trailing unchanged ones are not sent. If entries
    // 0, 3 and 9 differ, the first block covers 0 to 3 and ends after 4 to 7 prove unchanged;
    // entry 9 goes out as a block of its own at register 0x10.
    int start = i, last = i, unchanged = 0;
    for (int k = i + 1; k < FORMAT_COUNT && unchanged < RUN_GAP; k++) {
      if (v[k] != d.shadow[FORMAT_FIRST + k]) {
        last = k;
        unchanged = 0;
      } else {
        unchanged++;
      }
    }
    bus_put_nowait(d.address, uint8_t(FORMAT_FIRST + start), last - start + 1, &v[start]);
    memcpy(&d.shadow[FORMAT_FIRST + start], &v[start], size_t(last - start + 1));
    i = last + 1;
  }
  return callback ? callback(argument) : 0;
}

int tw9910_default_cal_item(int standard, int item) {
  if (standard < 0 || standard > 3 || item < 0 || item >= TW9910_CAL_ITEMS) return 0;
  // The standards 0 to 3 share two sets of defaults by their lowest bit: 2 is treated like PAL and
  // 3 like NTSC.
  return DEFAULT_PICTURE[standard & 1][item];
}

int tw9910_set_cal_item(int decoder, int input, int item, int value) {
  if (!decoder_ok(decoder) || input < 0 || input >= TW9910_INPUTS || item < 0 ||
      item >= TW9910_CAL_ITEMS)
    return 0;
  int std = g.dec[decoder].standard == STD_NTSC ? STD_NTSC : STD_PAL;
  g.cal[decoder][std][input][item] = value;
  // A calibration item feeds the bytes of every camera, so the whole table is recomputed. The
  // change shows on the chip at once if it is initialised, but it is lost at restart unless
  // tw9910_save_cal_values is called.
  compute_all();
  if (g.dec[decoder].initialised) write_picture(decoder);
  return 0;
}

int tw9910_get_cal_item(int decoder, int input, int item) {
  if (!decoder_ok(decoder) || input < 0 || input >= TW9910_INPUTS || item < 0 ||
      item >= TW9910_CAL_ITEMS)
    return 0;
  int std = g.dec[decoder].standard == STD_NTSC ? STD_NTSC : STD_PAL;
  return g.cal[decoder][std][input][item];
}

int tw9910_save_cal_values(int decoder) {
  // Returns 1 for failure, unlike the -1 used by the register functions.
  if (!decoder_ok(decoder)) return 1;
  int std = g.dec[decoder].standard == STD_NTSC ? STD_NTSC : STD_PAL;
  uint8_t rec[TW9910_CAL_RECORD_SIZE] = {};
  rec[0] = 1;
  rec[1] = TW9910_INPUTS;
  for (int i = 0; i < TW9910_INPUTS; i++)
    for (int k = 0; k < TW9910_CAL_ITEMS; k++)
      rec[2 + i * TW9910_CAL_ITEMS + k] = uint8_t(int8_t(g.cal[decoder][std][i][k]));
  if (tw9910_cal_in_eeprom) {
    uint32_t entry[3] = {0, 0, 0};
    for (int i = 0; i < TW9910_CAL_RECORD_SIZE; i++) entry[i / 4] |= uint32_t(rec[i]) << (8 * (i % 4));
    if (eeprom_set_decoder_entry(decoder, std, entry) == 0) {
      logger_print(LOG_DEBUG, "VID_DEC: Saved calibrated values for decoder %d\r\n", decoder);
      return 0;
    }
    logger_print(LOG_DEBUG, "VID_DEC: Failed to save calibration data for decoder %d\r\n", decoder);
    return 1;
  }
  char name[32];
  record_name(decoder, std, name, sizeof name);
  int n = g_store->write(name, rec, TW9910_CAL_RECORD_SIZE);
  if (n < TW9910_CAL_RECORD_SIZE) {
    logger_print(LOG_DEBUG,
                 "TW9910_DRV: tw9910_save_cal_values(), calibration save for decoder %d failed, status %d\r\n",
                 decoder, n);
    return 1;
  }
  return 0;
}

dmsd_int_handler tw9910_int_attach(int decoder, int kind, dmsd_int_handler handler) {
  if (decoder < 0 || decoder >= 16 || kind < 0 || kind >= 3) {
    logger_print(LOG_DEBUG, "DMSD_DRV: Bed dec num (%d) or type (%d) on tw9910_int_attach\n", decoder,
                 kind);
    return nullptr;
  }
  // Decoders 2-15 have no state on this board; their handlers go nowhere.
  if (decoder >= TW9910_DECODERS) return nullptr;
  os_irq_guard masked;
  dmsd_int_handler previous = g.dec[decoder].handlers[kind];
  g.dec[decoder].handlers[kind] = handler;
  // Returning the earlier handler lets the caller put it back or chain to it. A null result can
  // mean either that there was none or that the arguments were refused.
  return previous;
}

int tw9910_int_control(int decoder, int kind, int on) {
  if (decoder < 0 || decoder >= decoder_count() || kind < 0 || kind >= 3) return 0;
  decoder_state &d = g.dec[decoder];
  os_irq_guard masked;
  if (kind == DMSD_INT_FIELD) {
    int vector = line_vector(d.vsync_line);
    // Only the value 1 enables; any other value masks the line.
    if (on == 1) {
      if (d.vsync_enabled) return 1;
      // Acknowledged before it is unmasked, so that a sync latched while the line was off does not
      // fire immediately. The early return above avoids discarding a sync when the interrupt is
      // already running.
      os_interrupt_acknowledge(vector);
      os_interrupt_unmask(vector);
      d.vsync_enabled = 1;
    } else {
      os_interrupt_mask(vector);
      d.vsync_enabled = 0;
    }
  } else if (kind == DMSD_INT_FIELD_SECOND) {
    int vector = line_vector(d.hsync_line);
    if (on == 1) {
      os_interrupt_acknowledge(vector);
      os_interrupt_unmask(vector);
      d.hsync_enabled = 1;
    } else {
      os_interrupt_mask(vector);
      d.hsync_enabled = 0;
    }
  }
  return 1;
}

int tw9910_check_video_present(int decoder, int, int live) {
  if (!decoder_ok(decoder)) return 0;
  // Live reads wait on the bus: only a thread may make them.
  bool read_live = live && OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD;
  int status = reg_read(decoder, REG_STATUS, read_live);
  // If the live read fails, the last known status is used, so a single bus error does not by
  // itself report a lost camera. Bit 7 set means no video: 0x80 gives 0 and 0x00 gives 1.
  if (status < 0) status = g.dec[decoder].shadow[REG_STATUS];
  return (status & VIDEO_LOSS) ? 0 : 1;
}

void tw9910_get_settling_details(int32_t *record) {
  // The caller's record must have room for eight 32-bit values.
  if (record) memcpy(record, SETTLING, sizeof SETTLING);
}

int tw9910_read_reg(int decoder, int reg) {
  if (!decoder_ok(decoder) || reg < 0 || reg > 0xFF) return -1;
  // Always reads the chip and refreshes the shadow on the way, so a console dump also brings the
  // shadow up to date.
  return reg_read(decoder, reg, true);
}

int tw9910_write_reg(int decoder, int reg, int value) {
  if (!decoder_ok(decoder) || reg < 0 || reg > 0xFF) return -1;
  return reg_write(decoder, reg, uint8_t(value));
}

int tw9910_get_max_res(int, int index, int *width, int *height) {
  if (index < 0 || index > 1) return -1;
  if (width) *width = MAX_RES[index][0];
  if (height) *height = MAX_RES[index][1];
  return 0;
}

int tw9910_get_field_parity(int, int) {
  int level = board_io_get(TW9910_FIELD_LINE);
  return level < 0 ? DMSD_PARITY_UNKNOWN : level;
}

void tw9910_picture_values(int decoder, int input, int camera, uint8_t out[4]) {
  // For a bad decoder or input the output array is left untouched, so the caller should preset it.
  // A bad camera number gives the values of camera 0 instead.
  if (!decoder_ok(decoder) || input < 0 || input >= TW9910_INPUTS) return;
  memcpy(out, g.values[decoder][input][valid_camera(camera)], 4);
}

void tw9910_camera_steps(int camera, int out[3]) {
  int c = valid_camera(camera);
  for (int k = 0; k < 3; k++) out[k] = g.steps[k][c];
}

int tw9910_shadow(int decoder, int reg) {
  if (!decoder_ok(decoder) || reg < 0 || reg >= TW9910_SHADOW_SIZE) return -1;
  return g.dec[decoder].shadow[reg];
}

void tw9910_set_cal_store(const tw9910_cal_store *store) { g_store = store ? store : &tw9910_default_cal_store; }

void tw9910_dec_ctrl(const char *line, void *out_stream) {
  FILE *out = static_cast<FILE *>(out_stream);
  if (!engineering_mode(out, "DEC_CTRL")) return;
  char name[16];
  unsigned reg = 0, value = 0;
  // The command name counts as the first field, so "DEC_CTRL 10 5B" gives 3 fields and writes 0x5B
  // to register 0x10, while two fields only read. Both numbers are hexadecimal. An empty line
  // yields a negative count and is reported as too few arguments.
  int fields = sscanf(line ? line : "", "%15s %X %X", name, &reg, &value);
  if (fields < 2) {
    fprintf(out, "DEC_CTRL: Insufficient arguments\r\n");
  } else if (reg > 0xFF || (fields == 3 && value > 0xFF)) {
    fprintf(out, "DEC_CTRL: Insufficient arguments\r\n");
  } else {
    for (int dec = 0; dec < decoder_count(); dec++) {
      // The old value is read and printed before the write, so the output shows what was replaced.
      // A failed read prints as FFFFFFFF.
      fprintf(out, "Cur val for decoder %d reg 0x%X is 0x%X\r\n", dec, reg,
              unsigned(tw9910_read_reg(dec, int(reg))));
      if (fields == 3) {
        fprintf(out, "Setting decoder %d reg 0x%X to 0x%X\r\n", dec, reg, value);
        uint8_t v = uint8_t(value);
        bus_put_nowait(address_of(dec), uint8_t(reg), 1, &v);
        if (reg < TW9910_SHADOW_SIZE) g.dec[dec].shadow[reg] = v;
      }
    }
  }
  fflush(out);
}

void tw9910_dec_regs(void *out_stream) {
  FILE *out = static_cast<FILE *>(out_stream);
  if (!engineering_mode(out, "DEC_REGS")) return;
  // Decoder 1 is dumped only on a board that carries it.
  for (int dec = 0; dec < decoder_count(); dec++)
    for (int reg = 0; reg < TW9910_SHADOW_SIZE; reg++)
      fprintf(out, "%X %X\r\n", reg, unsigned(tw9910_read_reg(dec, reg)));
  fflush(out);
}

void tw9910_dec_set(const char *line, void *out_stream) {
  FILE *out = static_cast<FILE *>(out_stream);
  if (!engineering_mode(out, "DEC_SET")) return;
  char name[16];
  unsigned reg = 0, value = 0;
  int fields = sscanf(line ? line : "", "%15s %X %X", name, &reg, &value);
  if (fields < 2 || reg > 0xFF || (fields == 3 && value > 0xFF)) {
    fprintf(out, "Usage dmsd_reg <reg> [new_val]\r\n");
  } else {
    fprintf(out, "Reg %04X is %02X\r\n", reg, unsigned(tw9910_read_reg(0, int(reg))));
    if (fields == 3) {
      fprintf(out, "Setting reg %04X to %02X\r\n", reg, value);
      // Unlike DEC_CTRL, this changes decoder 0 only and uses the waiting write, which updates the
      // shadow only on success.
      tw9910_write_reg(0, int(reg), int(value));
    }
  }
  fflush(out);
}

void tw9910_reset_for_test() {
  if (g.interrupts_made) {
    // The interrupt objects live inside g, so they must be detached before g is overwritten, or
    // the system would still refer to cleared objects.
    os_interrupt_detach(&g.vsync_irq);
    os_interrupt_detach(&g.hsync_irq);
  }
  // The console commands and the system variable stay registered across the reset. Their flags are
  // carried over so that the next initialisation does not add them twice.
  int commands = g.commands_added, ckiller = g.ckiller_registered;
  os_irq_guard masked;
  g = driver_state{};
  g.commands_added = commands;
  g.ckiller_registered = ckiller;
  g_store = &tw9910_default_cal_store;
  tw9910_cal_in_eeprom = 0;
}
