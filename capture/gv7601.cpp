// GV7601 operations and the board video chip set-up; see gv7601.h.
#include "capture/gv7601.h"

#include "capture/sdi_in.h"
#include "capture/tvp5158.h"
#include "core/board_detect.h"
#include "core/board_io.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/i2c_bus.h"

namespace {

const uint8_t BLOCK_00[19] = {0x24, 0x04, 0x24, 0x25, 0x00, 0x00, 0x9B, 0x10, 0x00, 0x00,
                              0x00, 0x00, 0x01, 0x64, 0x01, 0x64, 0x32, 0x00, 0x00};
const int32_t SETTLING[7] = {21, 0, 40, 21, 0, 65, 50};

int bus_transfer(uint8_t address, uint8_t reg, const uint8_t *data, int count) {
  return i2c_bus_write(address, reg, data, count);
}
board_i2c_transfer_fn g_transfer = bus_transfer;
void default_sleep(int ticks) { OS_SLEEP(ticks); }
void (*g_sleep)(int) = default_sleep;
int g_pll_config;
dmsd_int_handler g_handlers[4][3];

int ms_ticks(int ms) {
  int per = os_ms_per_tick();
  return per > 0 ? (ms + per - 1) / per : ms / 10;
}

// Sends a block in transfers of at most 32 bytes, the register advancing.
int send_block(uint8_t reg, const uint8_t *data, int count) {
  for (int done = 0; done < count;) {
    int n = count - done > BOARD_VIDEO_CHIP_MAX_TRANSFER ? BOARD_VIDEO_CHIP_MAX_TRANSFER : count - done;
    int rc = g_transfer(BOARD_VIDEO_CHIP_I2C, uint8_t(reg + done), data + done, n);
    if (rc != 0) {
      logger_print(LOG_DEBUG, "GV7601: video chip write at 0x%02X failed (%d)\n", reg + done, rc);
      return rc;
    }
    done += n;
  }
  return 0;
}

int ret_minus_one(int) { return -1; }
int ret_zero2(int, int) { return 0; }
int nothing2(int, int) { return 0; }
int nothing_cb(int, int, dmsd_callback_fn, void *) { return 0; }
int nothing_format(int, int, int, const dmsd_window *) { return 0; }
int format_cb(int, int, int, const dmsd_window *, dmsd_callback_fn callback, void *argument) {
  tvp5158_post_callback(callback, argument);
  return 0;
}
int nothing_select(int, int, intptr_t) { return 0; }
int nothing_cal_set(int, int, int, int) { return 0; }
int zero_cal_get(int, int, int) { return 0; }
dmsd_int_handler attach(int decoder, int kind, dmsd_int_handler handler) {
  if (decoder < 0 || decoder >= 4 || kind < 0 || kind >= 3) return nullptr;
  os_irq_guard masked;
  dmsd_int_handler old = g_handlers[decoder][kind];
  g_handlers[decoder][kind] = handler;
  return old;
}
int int_control(int, int, int) { return 0; }
int present(int, int, int) { return 1; }
void settling(int32_t *record) {
  for (int i = 0; i < 7; i++) record[i] = SETTLING[i];
}
int max_res(int, int, int *width, int *height) {
  sdi_rx_get_size(width, height);
  return 0;
}
int set_std_minus(int, int) { return -1; }

}  // namespace

const dmsd_ops gv7601_ops = {
    .init = gv7601_init,
    .set_video_standard = set_std_minus,
    .contrast = nothing2,
    .brightness = nothing2,
    .saturation = nothing2,
    .set_cam_mode_flag = nothing2,
    .select_input = nothing2,
    .select_input_cb = nothing_cb,
    .output_enable = nothing2,
    .output_enable_cb = nothing_cb,
    .set_image_format = nothing_format,
    .set_image_format_cb = format_cb,
    .camera_select = nothing_select,
    .set_comb_filters = nullptr,
    .default_cal_item = ret_zero2,
    .set_cal_item = nothing_cal_set,
    .get_cal_item = zero_cal_get,
    .save_cal = ret_minus_one,
    .int_attach = attach,
    .int_control = int_control,
    .video_present = present,
    .settling_details = settling,
    .read_reg = nullptr,
    .write_reg = nullptr,
    .op24 = ret_minus_one,
    .get_max_res = max_res,
    .op26 = nullptr,
    .op27 = nullptr,
    .chan_mask = nullptr,
    .op29 = nullptr,
    .op30 = nullptr,
    .op31 = nullptr,
    .op32 = nullptr,
    .op33 = nullptr,
    .field_parity = nullptr,
};

int gv7601_init(int, int) {
  gv7601_program_video_pll(GV7601_PLL_CONFIG);
  g_sleep(ms_ticks(100));
  board_io_set_dir(BOARD_LINE_GV7601_RESET, 1);
  board_io_set(BOARD_LINE_GV7601_RESET, 0);
  g_sleep(ms_ticks(100));
  board_io_set(BOARD_LINE_GV7601_RESET, 1);
  return 0;
}

int gv7601_install(int decoder) {
  uint8_t id = 0;
  if (i2c_bus_read_byte(BOARD_GV7601_I2C, 0x00, &id) != I2C_OK) return -1;
  sdi_rx_install_grab_engine();
  return dmsd_install_driver(decoder, GV7601_DECODER_TYPE, &gv7601_ops);
}

void gv7601_board_attach() {
  board_decoder_attach(&board_decoder_ops::gv7601_install, gv7601_install);
}

int board_video_chip_setup() {
  board_io_set(BOARD_LINE_VIDEO_CHIP_RESET, 1);
  board_io_set_dir(BOARD_LINE_VIDEO_CHIP_RESET, 1);
  board_io_set(BOARD_LINE_VIDEO_CHIP_RESET, 0);
  g_sleep(1);
  board_io_set(BOARD_LINE_VIDEO_CHIP_RESET, 1);
  g_sleep(2);
  int rc = send_block(0x00, BLOCK_00, int(sizeof BLOCK_00));
  if (rc != 0) return rc;
  uint8_t block_d0[35];
  block_d0[0] = 0x2F;
  for (int i = 1; i < 35; i++) block_d0[i] = 0x11;
  rc = send_block(0xD0, block_d0, 35);
  if (rc != 0) return rc;
  const uint8_t one = 0x01;
  return send_block(0xFF, &one, 1);
}

void gv7601_set_transfer_for_test(board_i2c_transfer_fn fn) { g_transfer = fn ? fn : bus_transfer; }
int gv7601_video_pll_config() { return g_pll_config; }
void gv7601_program_video_pll(int config) {
  g_pll_config = config;
  logger_print(LOG_DEBUG, "GV7601: video clock PLL configuration %d\n", config);
}
void gv7601_set_sleep_for_test(void (*sleep_ticks)(int)) { g_sleep = sleep_ticks ? sleep_ticks : default_sleep; }
