// The board's video chip models and the board.ini setting that fits them.
// Each model is a register file; g_lock guards g_models while they are
// fitted or removed (register accesses are serialised by the bus lock).
#include "platform/decoder_models.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "core/log/logger.h"

namespace {

struct model {
  const char *key;    // name in board.ini and on the bus
  uint8_t address;
  int board_chips::*fitted;
  void (*reset)(i2c_regfile *regs);
  i2c_regfile regs;
  int attached;
};

void reset_tw9910(i2c_regfile *r) {
  i2c_regfile_init(r, 0);
  r->regs[TW9910_REG_ID] = TW9910_ID_VALUE;
  i2c_regfile_set_read_only(r, TW9910_REG_ID);
}

void reset_tvp5158(i2c_regfile *r) {
  i2c_regfile_init(r, 0);
  r->regs[TVP5158_REG_CHIP_ID_MSB] = TVP5158_CHIP_ID_MSB;
  r->regs[TVP5158_REG_CHIP_ID_LSB] = TVP5158_CHIP_ID_LSB;
  i2c_regfile_set_read_only(r, TVP5158_REG_CHIP_ID_MSB);
  i2c_regfile_set_read_only(r, TVP5158_REG_CHIP_ID_LSB);
  // Decoder core 0 is selected for writes after reset.
  r->regs[TVP5158_REG_DECODER_WRITE_ENABLE] = 0x01;
}

void reset_gv7601(i2c_regfile *r) {
  i2c_regfile_init(r, 0);
  r->regs[GV7601_REG_ID] = GV7601_ID_VALUE;
  i2c_regfile_set_read_only(r, GV7601_REG_ID);
}

void reset_fms6501(i2c_regfile *r) { i2c_regfile_init(r, 0); }

std::mutex g_lock;
model g_models[] = {
    {"tw9910", TW9910_MODEL_ADDRESS, &board_chips::tw9910, reset_tw9910, {}, 0},
    {"tvp5158", TVP5158_MODEL_ADDRESS, &board_chips::tvp5158, reset_tvp5158, {}, 0},
    {"gv7601", GV7601_MODEL_ADDRESS, &board_chips::gv7601, reset_gv7601, {}, 0},
    {"fms6501", FMS6501_MODEL_ADDRESS, &board_chips::fms6501, reset_fms6501, {}, 0},
};

// Settings of board.ini: the four chips and the SDI option.
struct setting {
  const char *key;
  int board_chips::*field;
};
constexpr setting SETTINGS[] = {
    {"tw9910", &board_chips::tw9910},   {"tvp5158", &board_chips::tvp5158},
    {"gv7601", &board_chips::gv7601},   {"fms6501", &board_chips::fms6501},
    {"sdi_input", &board_chips::sdi_input},
};

const setting *setting_find(const char *key) {
  for (const setting &s : SETTINGS)
    if (strcmp(s.key, key) == 0) return &s;
  return nullptr;
}

void remove_locked() {
  for (model &m : g_models) {
    if (m.attached) i2c_bus_detach(m.address);
    m.attached = 0;
  }
}

// Cuts leading and trailing blanks in place.
char *trim(char *s) {
  while (*s == ' ' || *s == '\t') s++;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
    s[--n] = 0;
  return s;
}

}  // namespace

void decoder_models_defaults(board_chips *chips) {
  *chips = board_chips{};
  chips->tvp5158 = 1;
  chips->fms6501 = 1;
}

int decoder_models_read_settings(const char *path, board_chips *chips) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[128];
  int number = 0;
  while (fgets(line, sizeof line, f)) {
    number++;
    char *text = trim(line);
    if (*text == 0 || *text == '#') continue;
    char *eq = strchr(text, '=');
    const setting *s = nullptr;
    char *value = nullptr;
    if (eq) {
      *eq = 0;
      s = setting_find(trim(text));
      value = trim(eq + 1);
    }
    if (s == nullptr || value == nullptr || (strcmp(value, "0") != 0 && strcmp(value, "1") != 0)) {
      logger_print(LOG_DEBUG, "BOARD_SIM: %s line %d ignored\n", path, number);
      continue;
    }
    chips->*(s->field) = value[0] - '0';
  }
  fclose(f);
  return 0;
}

int decoder_models_write_settings(const char *path, const board_chips *chips) {
  FILE *f = fopen(path, "w");
  if (f == nullptr) return -1;
  fprintf(f, "# chips fitted on the simulated board (1) or not (0)\n");
  for (const setting &s : SETTINGS) fprintf(f, "%s = %d\n", s.key, chips->*(s.field));
  return fclose(f) == 0 ? 0 : -1;
}

int decoder_models_fit(const board_chips *chips) {
  std::lock_guard<std::mutex> hold(g_lock);
  remove_locked();
  int result = 0;
  for (model &m : g_models) {
    if (!(chips->*(m.fitted))) continue;
    m.reset(&m.regs);
    int rc = i2c_bus_attach(m.address, m.key, &i2c_regfile_ops, &m.regs, 1);
    if (rc != I2C_OK) {
      logger_print(LOG_DEBUG, "BOARD_SIM: cannot fit %s at 0x%02X (%d)\n", m.key, m.address, rc);
      if (result == 0) result = rc;
      continue;
    }
    m.attached = 1;
  }
  return result;
}

void decoder_models_remove() {
  std::lock_guard<std::mutex> hold(g_lock);
  remove_locked();
}

int decoder_models_start(const std::string &data_dir, board_chips *chips) {
  decoder_models_defaults(chips);
  std::string path = data_dir + "/" + BOARD_SETTINGS_FILE;
  if (decoder_models_read_settings(path.c_str(), chips) != 0) {
    if (decoder_models_write_settings(path.c_str(), chips) == 0)
      logger_print(LOG_DEBUG, "BOARD_SIM: wrote default board settings %s\n", path.c_str());
    else
      logger_print(LOG_DEBUG, "BOARD_SIM: cannot write %s, using the defaults\n", path.c_str());
  }
  logger_print(LOG_DEBUG, "BOARD_SIM: tw9910 %d, tvp5158 %d, gv7601 %d, fms6501 %d, sdi_input %d\n",
               chips->tw9910, chips->tvp5158, chips->gv7601, chips->fms6501, chips->sdi_input);
  return decoder_models_fit(chips);
}

i2c_regfile *decoder_models_regs(uint8_t address) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (model &m : g_models)
    if (m.attached && m.address == address) return &m.regs;
  return nullptr;
}
