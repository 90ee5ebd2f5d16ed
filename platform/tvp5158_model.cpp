// The TVP5158 register model; see tvp5158_model.h.
#include "platform/tvp5158_model.h"

#include <string.h>

#include <mutex>

#include "platform/camera_source.h"
#include "platform/i2c_bus.h"

namespace {

constexpr uint8_t REG_STATUS1 = 0x00;
constexpr uint8_t REG_STATUS2 = 0x01;
constexpr uint8_t REG_ID_MSB = 0x08;
constexpr uint8_t REG_ID_LSB = 0x09;
constexpr uint8_t REG_OFM_RESET = 0xBA;
constexpr uint8_t REG_VBUS_DATA = 0xE0;
constexpr uint8_t REG_VBUS_PATCH = 0xE1;
constexpr uint8_t REG_VBUS_A0 = 0xE8;
constexpr uint8_t REG_VBUS_A2 = 0xEA;
constexpr uint8_t REG_WRITE_MASK = 0xFE;
constexpr uint8_t REG_READ_SELECT = 0xFF;

struct model {
  std::mutex lock;
  uint8_t regs[TVP5158_MODEL_CHANNELS][256];
  uint8_t write_mask, read_select;
  uint32_t vbus_address;
  int channel_camera[TVP5158_MODEL_CHANNELS];
  int patch_bytes;
  int patch_running;
  int soft_reset_armed;  // 0x03 seen, waiting for 0x02
  int ofm_pending;       // reads left before bit 0 of 0xBA clears
  int ofm_stuck;
  int ofm_resets, ofm_reads;
};

model &m() {
  static model *p = new model{};
  return *p;
}

void reset_locked(model &d) {
  memset(d.regs, 0, sizeof d.regs);
  for (auto &bank : d.regs) {
    bank[REG_ID_MSB] = 0x51;
    bank[REG_ID_LSB] = 0x58;
  }
  d.write_mask = 0x01;
  d.read_select = 0x01;
  d.vbus_address = 0;
  for (int c = 0; c < TVP5158_MODEL_CHANNELS; c++) d.channel_camera[c] = c + 1;
  d.patch_bytes = 0;
  d.patch_running = 0;
  d.soft_reset_armed = 0;
  d.ofm_pending = 0;
  d.ofm_resets = d.ofm_reads = 0;
}

int read_channel(const model &d) {
  for (int c = 0; c < TVP5158_MODEL_CHANNELS; c++)
    if (d.read_select & (1 << c)) return c;
  return 0;
}

bool has_video(const model &d, int channel) {
  int cam = d.channel_camera[channel];
  return cam > 0 && camera_source_plugged(cam);
}

uint8_t vbus_read_locked(const model &d) {
  if (d.vbus_address == TVP5158_VBUS_PATCH_STATUS) return d.patch_running ? 0x02 : 0x00;
  return 0;
}

void vbus_write_locked(model &d, uint8_t value) {
  if (d.vbus_address != TVP5158_VBUS_PATCH_STATUS) return;
  if (value == 0x01) {
    d.patch_running = 0;
    d.patch_bytes = 0;
    d.soft_reset_armed = 0;
  } else if (value == 0x03) {
    d.soft_reset_armed = 1;
  } else if (value == 0x02 && d.soft_reset_armed) {
    d.soft_reset_armed = 0;
    d.patch_running = d.patch_bytes == TVP5158_MODEL_PATCH_SIZE ? 1 : 0;
  }
}

int dev_read(void *, uint32_t reg, uint8_t *value) {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  if (reg > 0xFF) return 1;
  int ch = read_channel(d);
  switch (reg) {
    case REG_STATUS1:
      *value = has_video(d, ch) ? 0x06 : 0x00;
      return 0;
    case REG_STATUS2:
      *value = has_video(d, ch) ? 0x80 : 0x00;
      return 0;
    case REG_VBUS_DATA:
      *value = vbus_read_locked(d);
      return 0;
    case REG_OFM_RESET:
      d.ofm_reads++;
      if (d.ofm_pending > 0 && !d.ofm_stuck && --d.ofm_pending == 0)
        for (auto &bank : d.regs) bank[REG_OFM_RESET] &= uint8_t(~1u);
      *value = d.regs[ch][REG_OFM_RESET];
      return 0;
    case REG_WRITE_MASK:
      *value = d.write_mask;
      return 0;
    case REG_READ_SELECT:
      *value = d.read_select;
      return 0;
    default:
      *value = d.regs[ch][reg];
      return 0;
  }
}

int dev_write(void *, uint32_t reg, uint8_t value) {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  if (reg > 0xFF) return 1;
  switch (reg) {
    case REG_STATUS1:
    case REG_STATUS2:
    case REG_ID_MSB:
    case REG_ID_LSB:
      return 1;
    case REG_WRITE_MASK:
      d.write_mask = value;
      return 0;
    case REG_READ_SELECT:
      d.read_select = value;
      return 0;
    case REG_VBUS_DATA:
      vbus_write_locked(d, value);
      return 0;
    case REG_VBUS_PATCH:
      if (d.vbus_address >= TVP5158_VBUS_PATCH_BASE &&
          d.vbus_address < TVP5158_VBUS_PATCH_BASE + 0x10000)
        d.patch_bytes++;
      d.vbus_address = (d.vbus_address + 1) & 0xFFFFFF;
      return 0;
    default:
      break;
  }
  if (reg >= REG_VBUS_A0 && reg <= REG_VBUS_A2) {
    int shift = int(reg - REG_VBUS_A0) * 8;
    d.vbus_address = (d.vbus_address & ~(0xFFu << shift)) | (uint32_t(value) << shift);
  }
  if (reg == REG_OFM_RESET && (value & 1)) {
    d.ofm_resets++;
    d.ofm_pending = TVP5158_MODEL_OFM_RESET_READS;
  }
  for (int c = 0; c < TVP5158_MODEL_CHANNELS; c++)
    if (d.write_mask & (1 << c)) d.regs[c][reg] = value;
  return 0;
}

const i2c_device_ops DEVICE_OPS = {.read = dev_read, .write = dev_write};

}  // namespace

int tvp5158_model_attach() {
  {
    model &d = m();
    std::lock_guard<std::mutex> g(d.lock);
    reset_locked(d);
    d.ofm_stuck = 0;
  }
  if (i2c_bus_present(TVP5158_MODEL_I2C_ADDRESS)) i2c_bus_detach(TVP5158_MODEL_I2C_ADDRESS);
  return i2c_bus_attach(TVP5158_MODEL_I2C_ADDRESS, "tvp5158", &DEVICE_OPS, nullptr, 1);
}

void tvp5158_model_detach() {
  if (i2c_bus_present(TVP5158_MODEL_I2C_ADDRESS)) i2c_bus_detach(TVP5158_MODEL_I2C_ADDRESS);
}

void tvp5158_model_reset() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  reset_locked(d);
}

void tvp5158_model_set_channel_camera(int channel, int camera) {
  if (channel < 0 || channel >= TVP5158_MODEL_CHANNELS) return;
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  d.channel_camera[channel] = camera < 0 ? 0 : camera;
}

void tvp5158_model_set_ofm_stuck(int stuck) {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  d.ofm_stuck = stuck != 0;
}

void tvp5158_model_set_patch_running(int running) {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  d.patch_running = running != 0;
}

int tvp5158_model_patch_running() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.patch_running;
}

int tvp5158_model_patch_bytes() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.patch_bytes;
}

int tvp5158_model_reg(int channel, uint8_t reg) {
  if (channel < 0 || channel >= TVP5158_MODEL_CHANNELS) return -1;
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.regs[channel][reg];
}

int tvp5158_model_ofm_resets() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.ofm_resets;
}

int tvp5158_model_ofm_reads() {
  model &d = m();
  std::lock_guard<std::mutex> g(d.lock);
  return d.ofm_reads;
}
