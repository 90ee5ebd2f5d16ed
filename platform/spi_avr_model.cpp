// The AVR supervisor model: registers, events, the boot loader and its
// flash. g_lock guards g_avr.
#include "platform/spi_avr_model.h"

#include <string.h>

#include <deque>
#include <mutex>

#include "platform/gpio_model.h"
#include "platform/spi_link.h"

namespace {

constexpr int REG_CTRL_ALM = 0;
constexpr int REG_CTRL_PWR = 1;
constexpr int REG_INT = 2;
constexpr int REG_IR_ADDR = 14;
constexpr int REG_IR_CMD = 15;
constexpr uint8_t CTRL_ALM_BOOTLOADER = 0x20;
constexpr uint8_t CTRL_PWR_EVENT_IRQ = 0x10;
constexpr uint8_t INT_IR = 0x10;

enum loader_state { L_IDLE, L_ADDR_HI, L_ADDR_LO, L_SIZE_HI, L_SIZE_LO, L_TYPE, L_DATA };

struct avr {
  uint8_t regs[AVR_MODEL_REGS];
  uint8_t flash[AVR_MODEL_FLASH_SIZE];
  bool boot;
  loader_state state;
  uint32_t address;  // word address
  uint32_t block_size;
  uint32_t block_got;
  uint8_t block[256];
  bool block_flash;
  int pages_written;
  std::deque<uint8_t> out;
  bool pulse;  // the event line is to be pulsed after the frame
  int app_starts;
  bool silent;
  int fail_page;
};

std::mutex g_lock;
avr g_avr;
bool g_attached;

void power_on(avr &a) {
  memset(a.regs, 0, sizeof a.regs);
  a.regs[17] = 0x03;                  // FEATURES_REG
  a.regs[10] = 120;                   // VDCIN_REG
  a.regs[32] = 'Q';                   // PROD_CODE1_REG
  a.regs[33] = 'A';                   // PROD_CODE2_REG
  a.regs[34] = 2;                     // MAJOR_REG
  a.regs[35] = 5;                     // MINOR_REG
  a.regs[36] = 17;                    // BUILD_REG
  a.regs[40] = 0x19;                  // TEMP_HIGH_REG
  a.regs[47] = 1;                     // RESETCNT_REG
  a.boot = false;
  a.state = L_IDLE;
  a.out.clear();
  a.pulse = false;
}

void answer(avr &a, const char *text, size_t n) {
  if (a.silent) return;
  bool was_empty = a.out.empty();
  for (size_t i = 0; i < n; i++) a.out.push_back(uint8_t(text[i]));
  if (was_empty && n) a.pulse = true;
}

void answer_byte(avr &a, char c) { answer(a, &c, 1); }

void block_done(avr &a) {
  a.state = L_IDLE;
  if (!a.block_flash) {
    answer_byte(a, '\r');  // EEPROM blocks are taken and ignored
    return;
  }
  uint32_t at = a.address * 2;
  bool fail = a.fail_page >= 0 && a.pages_written == a.fail_page;
  a.pages_written++;
  if (fail || at > AVR_MODEL_APP_SIZE || a.block_size > AVR_MODEL_APP_SIZE - at) {
    answer_byte(a, '?');
    return;
  }
  memcpy(a.flash + at, a.block, a.block_size);
  a.address += a.block_size / 2;
  answer_byte(a, '\r');
}

void loader_byte(avr &a, uint8_t b) {
  switch (a.state) {
    case L_ADDR_HI:
      a.address = uint32_t(b) << 8;
      a.state = L_ADDR_LO;
      return;
    case L_ADDR_LO:
      a.address |= b;
      a.state = L_IDLE;
      answer_byte(a, '\r');
      return;
    case L_SIZE_HI:
      a.block_size = uint32_t(b) << 8;
      a.state = L_SIZE_LO;
      return;
    case L_SIZE_LO:
      a.block_size |= b;
      a.state = L_TYPE;
      return;
    case L_TYPE:
      a.block_flash = b == 'F';
      a.block_got = 0;
      if (a.block_size == 0 || a.block_size > sizeof a.block || (b != 'F' && b != 'E')) {
        a.state = L_IDLE;
        answer_byte(a, '?');
        return;
      }
      a.state = L_DATA;
      return;
    case L_DATA:
      a.block[a.block_got++] = b;
      if (a.block_got == a.block_size) block_done(a);
      return;
    case L_IDLE:
      break;
  }
  switch (b) {
    case 0x1B:
    case 0x6A:
      return;
    case 'S':
      answer(a, "AVRBOOT", 7);
      return;
    case 'e':
      memset(a.flash, 0xFF, AVR_MODEL_APP_SIZE);
      answer_byte(a, '\r');
      return;
    case 'A':
      a.state = L_ADDR_HI;
      return;
    case 'B':
      a.state = L_SIZE_HI;
      return;
    case 'E':
      answer_byte(a, '\r');
      a.boot = false;
      a.app_starts++;
      return;
    case 0x69:
      a.boot = false;
      return;
    default:
      answer_byte(a, '?');
      return;
  }
}

void raise_event(avr &a, uint8_t bits) {
  a.regs[REG_INT] |= bits;
  if (a.regs[REG_CTRL_PWR] & CTRL_PWR_EVENT_IRQ) a.pulse = true;
}

int frame(void *, const uint8_t *cmd, int cmd_len, uint8_t *data, int data_len, int is_read) {
  avr &a = g_avr;
  std::lock_guard<std::mutex> hold(g_lock);
  if (a.boot) {
    if (cmd_len != 0) {
      // Register frames reach nobody while the loader runs.
      if (is_read) memset(data, 0xFF, size_t(data_len));
      return 0;
    }
    for (int i = 0; i < data_len; i++) {
      if (is_read) {
        if (a.out.empty()) {
          data[i] = 0xFF;
        } else {
          data[i] = a.out.front();
          a.out.pop_front();
        }
      } else {
        loader_byte(a, data[i]);
      }
    }
    if (is_read && !a.out.empty()) a.pulse = true;
    return 0;
  }
  if (cmd_len != 1 || data_len != 1) {
    // The last answer of the loader ('E') can still be fetched.
    for (int i = 0; is_read && i < data_len; i++) {
      data[i] = a.out.empty() ? 0xFF : a.out.front();
      if (!a.out.empty()) a.out.pop_front();
    }
    return 0;
  }
  uint8_t c = cmd[0];
  if (is_read && (c & 0xC0) == 0x80) {
    int r = c & 0x3F;
    data[0] = a.regs[r];
    if (r == REG_INT) a.regs[REG_INT] = 0;
    return 0;
  }
  if (!is_read && (c & 0xC0) == 0xC0) {
    int r = c & 0x1F;
    uint8_t v = uint8_t((data[0] & 0x7F) | ((c & 0x20) << 2));
    a.regs[r] = v;
    if (r == REG_CTRL_ALM && (v & CTRL_ALM_BOOTLOADER)) {
      a.boot = true;
      a.state = L_IDLE;
      a.out.clear();
    }
    if (r == REG_CTRL_PWR && (v & CTRL_PWR_EVENT_IRQ) && a.regs[REG_INT]) a.pulse = true;
    return 0;
  }
  return 1;  // a frame the AVR does not understand
}

void after_frame(void *) {
  bool pulse;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    pulse = g_avr.pulse;
    g_avr.pulse = false;
  }
  if (pulse) {
    gpio_model_drive_input(AVR_MODEL_EVENT_LINE, 1);
    gpio_model_drive_input(AVR_MODEL_EVENT_LINE, 0);
  }
}

const spi_device_ops g_ops = {.frame = frame, .after_frame = after_frame};

}  // namespace

int spi_avr_model_start() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    avr &a = g_avr;
    power_on(a);
    memset(a.flash, 0xFF, sizeof a.flash);
    memcpy(a.flash + AVR_MODEL_APP_SIZE, "AVRBOOT", 7);  // the loader's own section
    a.app_starts = 0;
    a.silent = false;
    a.fail_page = -1;
    a.pages_written = 0;
    if (g_attached) return 0;
  }
  if (spi_link_attach(AVR_MODEL_BUS, AVR_MODEL_DEVICE, &g_ops, nullptr) != 0) return -1;
  g_attached = true;
  return 0;
}

uint8_t spi_avr_model_reg(int reg) {
  if (reg < 0 || reg >= AVR_MODEL_REGS) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  return g_avr.regs[reg];
}

void spi_avr_model_set_reg(int reg, uint8_t value) {
  if (reg < 0 || reg >= AVR_MODEL_REGS) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_avr.regs[reg] = value;
}

void spi_avr_model_ir(uint8_t address, uint8_t command) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_avr.regs[REG_IR_ADDR] = address;
    g_avr.regs[REG_IR_CMD] = command;
    raise_event(g_avr, INT_IR);
  }
  after_frame(nullptr);
}

void spi_avr_model_event(uint8_t bits) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    raise_event(g_avr, bits);
  }
  after_frame(nullptr);
}

int spi_avr_model_in_bootloader() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_avr.boot ? 1 : 0;
}

int spi_avr_model_app_starts() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_avr.app_starts;
}

std::vector<uint8_t> spi_avr_model_flash() {
  std::lock_guard<std::mutex> hold(g_lock);
  return std::vector<uint8_t>(g_avr.flash, g_avr.flash + AVR_MODEL_FLASH_SIZE);
}

void spi_avr_model_set_silent(int silent) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_avr.silent = silent != 0;
}

void spi_avr_model_fail_page(int page) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_avr.fail_page = page;
  g_avr.pages_written = 0;
}
