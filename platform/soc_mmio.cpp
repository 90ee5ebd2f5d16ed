// The simulated register space: the window table and the plain registers.
// g_lock guards g_windows and g_plain.
#include "platform/soc_mmio.h"

#include <map>
#include <mutex>

namespace {

struct window {
  uint32_t base;
  uint32_t size;  // 0: free row
  const soc_mmio_ops *ops;
  void *context;
};

std::mutex g_lock;
window g_windows[SOC_MMIO_WINDOWS];

std::map<uint32_t, uint32_t> &plain() {
  static auto *m = new std::map<uint32_t, uint32_t>;  // used until exit
  return *m;
}

bool inside(const window &w, uint32_t address) {
  return w.size != 0 && address >= w.base && address - w.base < w.size;
}

// The window holding address, copied out so the slot runs unlocked.
bool lookup(uint32_t address, window *out) {
  for (const window &w : g_windows)
    if (inside(w, address)) {
      *out = w;
      return true;
    }
  return false;
}

uint32_t width_mask(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

uint32_t access_read(uint32_t address, int width) {
  window w{};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!lookup(address, &w)) {
      auto it = plain().find(address & ~3u);
      uint32_t word = it == plain().end() ? 0 : it->second;
      return (word >> (8 * (address & 3))) & width_mask(width);
    }
  }
  return w.ops->read(w.context, address - w.base, width) & width_mask(width);
}

void access_write(uint32_t address, uint32_t value, int width) {
  window w{};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!lookup(address, &w)) {
      uint32_t shift = 8 * (address & 3);
      uint32_t mask = width_mask(width) << shift;
      uint32_t &word = plain()[address & ~3u];
      word = (word & ~mask) | ((value << shift) & mask);
      return;
    }
  }
  w.ops->write(w.context, address - w.base, value & width_mask(width), width);
}

}  // namespace

int soc_mmio_map(uint32_t base, uint32_t size, const soc_mmio_ops *ops, void *context) {
  if (size == 0 || ops == nullptr || ops->read == nullptr || ops->write == nullptr) return -1;
  if (size - 1 > 0xFFFFFFFFu - base) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  window *free_row = nullptr;
  for (window &w : g_windows) {
    if (w.size == 0) {
      if (!free_row) free_row = &w;
      continue;
    }
    bool apart = base + (size - 1) < w.base || w.base + (w.size - 1) < base;
    if (!apart) return -1;
  }
  if (!free_row) return -1;
  *free_row = {base, size, ops, context};
  return 0;
}

int soc_mmio_unmap(uint32_t base) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (window &w : g_windows)
    if (w.size != 0 && w.base == base) {
      w = window{};
      return 0;
    }
  return -1;
}

uint32_t soc_mmio_read32(uint32_t address) { return access_read(address, 4); }
uint16_t soc_mmio_read16(uint32_t address) { return uint16_t(access_read(address, 2)); }
uint8_t soc_mmio_read8(uint32_t address) { return uint8_t(access_read(address, 1)); }
void soc_mmio_write32(uint32_t address, uint32_t value) { access_write(address, value, 4); }
void soc_mmio_write16(uint32_t address, uint16_t value) { access_write(address, value, 2); }
void soc_mmio_write8(uint32_t address, uint8_t value) { access_write(address, value, 1); }

void soc_mmio_plain_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  plain().clear();
}
