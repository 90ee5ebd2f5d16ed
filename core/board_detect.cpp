// Video decoder detection. Detection runs on the thread that first asks
// for the decoder type, during the video start. g_detect_lock (recursive,
// so a driver install may ask for the type) keeps two first callers from
// probing at once and guards g_ops, g_type, g_detected and g_detecting; a
// question asked from inside the detection gets the type kept so far.
#include "core/board_detect.h"

#include <mutex>

#include "core/board_io.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/decoder_models.h"
#include "platform/i2c_bus.h"

board_config_words board_config;
int32_t board_decoder_count = 1;
int32_t board_gv7601_missing = 0;
board_decoder_wiring board_tw9910_wiring;

namespace {

// Identity registers the built-in installs check.
constexpr uint8_t GV7601_REG_ID = 0x00;
constexpr uint8_t TVP5158_REG_CHIP_ID = 0x08;  // MSB, then LSB at 0x09
constexpr uint16_t TVP5158_CHIP_ID = 0x5158;

// Until the capture code hands over its drivers: an install succeeds when
// the chip answers with its identity.
int builtin_gv7601_install(int) {
  uint8_t id = 0;
  return i2c_bus_read_byte(BOARD_GV7601_I2C, GV7601_REG_ID, &id) == I2C_OK ? 0 : -1;
}

int builtin_tw9910_install(int) { return 0; }

int builtin_tvp5158_install(int) {
  uint8_t id[2] = {0, 0};
  if (i2c_bus_read(BOARD_TVP5158_I2C, TVP5158_REG_CHIP_ID, id, 2) != I2C_OK) return -1;
  return ((id[0] << 8) | id[1]) == TVP5158_CHIP_ID ? 0 : -1;
}

const board_decoder_ops BUILTIN_OPS = {
    .gv7601_install = builtin_gv7601_install,
    .tw9910_install = builtin_tw9910_install,
    .tvp5158_install = builtin_tvp5158_install,
    .check_video_present = nullptr,
    .select_input = nullptr,
};

const board_decoder_ops *g_ops = &BUILTIN_OPS;
std::recursive_mutex g_detect_lock;
bool g_detecting = false;  // a driver install asked again during detection
int g_type = DMSD_TYPE_GV7601_MISSING;
bool g_detected = false;

// Output, low for the pulse, then high again.
void reset_pulse(int line) {
  board_io_set_dir(line, 1);
  board_io_set(line, 0);
  OS_SLEEP(BOARD_RESET_PULSE_TICKS);
  board_io_set(line, 1);
  OS_SLEEP(BOARD_RESET_PULSE_TICKS);
}

int detect_locked();

int detect() {
  g_detecting = true;
  int type = detect_locked();
  g_detecting = false;
  return type;
}

int detect_locked() {
  const board_decoder_ops *ops = g_ops;
  board_decoder_count = 1;
  reset_pulse(BOARD_LINE_DECODER_RESET);

  if (board_config.sdi_input) {
    logger_print(LOG_DEBUG, "DRIVER: detect_dmsd_hardware, trying GV7601\n");
    if (ops->gv7601_install(0) < 0) {
      logger_print(LOG_DEBUG, "DRIVER: GV7601 not detected\n");
      board_gv7601_missing = 1;
      return DMSD_TYPE_GV7601_MISSING;
    }
    logger_print(LOG_DEBUG, "DRIVER: detected GV7601\n");
    return DMSD_TYPE_GV7601;
  }

  logger_print(LOG_DEBUG, "DRIVER: detect_dmsd_hardware, trying TW9910\n");
  uint8_t id = 0;
  if (i2c_bus_read_byte(BOARD_TW9910_I2C, 0, &id) == I2C_OK) {
    logger_print(LOG_DEBUG, "DRIVER: detected TW9910\n");
    board_config.sdi_input = 0;
    ops->tw9910_install(0);
    board_tw9910_wiring = board_decoder_wiring{
        .present = 1,
        .count = 1,
        .i2c_address = BOARD_TW9910_I2C,
        .reset_line = BOARD_LINE_DECODER_RESET,
        .vsync_line = BOARD_LINE_TW9910_VSYNC,
        .hsync_line = BOARD_LINE_TW9910_HSYNC,
        .reset2_line = -1,
        .level = 32,
    };
    return DMSD_TYPE_TW9910;
  }

  logger_print(LOG_DEBUG, "DRIVER: detect_dmsd_hardware, trying TVP5158\n");
  reset_pulse(BOARD_LINE_TVP5158_RESET);
  board_io_set_dir(BOARD_LINE_TVP5158_ENABLE, 1);
  board_io_set(BOARD_LINE_TVP5158_ENABLE, 1);
  if (i2c_bus_write_byte(BOARD_TVP5158_I2C, TVP5158_REG_DEC_WR_EN, 0) != I2C_OK ||
      ops->tvp5158_install(0) < 0) {
    logger_print(LOG_DEBUG, "DRIVER: DMSD_TYPE_NONE\n");
    board_decoder_count = 0;
    return DMSD_TYPE_NONE;
  }
  logger_print(LOG_DEBUG, "DRIVER: detected TVP5158\n");
  board_config.sdi_input = 0;
  return DMSD_TYPE_TVP5158;
}

}  // namespace

int board_detect_init(const std::string &data_dir) {
  board_chips chips;
  int rc = decoder_models_start(data_dir, &chips);
  board_config.sdi_input = chips.sdi_input;
  return rc;
}

void board_set_decoder_ops(const board_decoder_ops *ops) {
  std::lock_guard<std::recursive_mutex> hold(g_detect_lock);
  g_ops = ops ? ops : &BUILTIN_OPS;
}

const board_decoder_ops *board_decoder_ops_get() {
  std::lock_guard<std::recursive_mutex> hold(g_detect_lock);
  return g_ops;
}

void board_decoder_attach(int (*board_decoder_ops::*slot)(int), int (*install)(int)) {
  static board_decoder_ops ops;
  std::lock_guard<std::recursive_mutex> hold(g_detect_lock);
  if (g_ops != &ops) {
    ops = *g_ops;
    g_ops = &ops;
  }
  ops.*slot = install;
}

int detect_dmsd_hardware() {
  std::lock_guard<std::recursive_mutex> hold(g_detect_lock);
  if (g_detecting) return g_type;
  g_type = detect();
  g_detected = true;
  return g_type;
}

int platform_dmsd_type() {
  std::lock_guard<std::recursive_mutex> hold(g_detect_lock);
  if (!g_detected && !g_detecting) {
    g_type = detect();
    g_detected = true;
  }
  return g_type;
}

void board_detect_reset() {
  std::lock_guard<std::recursive_mutex> hold(g_detect_lock);
  g_type = DMSD_TYPE_GV7601_MISSING;
  g_detected = false;
  board_decoder_count = 1;
  board_gv7601_missing = 0;
  board_tw9910_wiring = board_decoder_wiring{};
}
