// The simulated SoC registers. The PLL of the video DSP is set for 300 MHz
// from the 48 MHz reference: N = 24, M = 3, P = 0. g_lock guards the map.
#include "platform/soc_regs.h"

#include <map>
#include <mutex>

namespace {
std::mutex g_lock;
std::map<uint32_t, uint8_t> &regs() {
  static std::map<uint32_t, uint8_t> *m = new std::map<uint32_t, uint8_t>{
      {0x1250C1, 0x03},  // M, low 6 bits
      {0x1250C2, 0x18},  // N, low byte (16-bit register, little-endian)
      {0x1250C3, 0x00},  // N high byte / P in bits 4-6
  };
  return *m;
}
uint8_t get(uint32_t a) {
  auto it = regs().find(a);
  return it == regs().end() ? 0 : it->second;
}
}  // namespace

uint8_t soc_reg_read8(uint32_t address) {
  std::lock_guard<std::mutex> g(g_lock);
  return get(address);
}

uint16_t soc_reg_read16(uint32_t address) {
  std::lock_guard<std::mutex> g(g_lock);
  return uint16_t(get(address) | (get(address + 1) << 8));
}

void soc_reg_write8(uint32_t address, uint8_t value) {
  std::lock_guard<std::mutex> g(g_lock);
  regs()[address] = value;
}

void soc_reg_write16(uint32_t address, uint16_t value) {
  std::lock_guard<std::mutex> g(g_lock);
  regs()[address] = uint8_t(value);
  regs()[address + 1] = uint8_t(value >> 8);
}
