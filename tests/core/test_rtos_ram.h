// A battery-backed RAM of 48 words in memory for the RTC RAM variables, so
// tests of the registers, assertions and the error log own their store.
// Install it in SetUp and remove it in TearDown.
#pragma once

#include <cstdint>
#include <cstring>

#include "drivers/rtc_drv.h"

namespace test_rtc {

inline uint32_t g_words[RTC_DRV_VARS];
inline bool g_fail_writes = false;

inline int ram_read(uint32_t offset, uint32_t *value) {
  if (offset % 4 || offset / 4 >= uint32_t(RTC_DRV_VARS)) return 22;
  *value = g_words[offset / 4];
  return 0;
}

inline int ram_write(uint32_t offset, uint32_t value) {
  if (g_fail_writes || offset % 4 || offset / 4 >= uint32_t(RTC_DRV_VARS)) return 22;
  g_words[offset / 4] = value;
  return 0;
}

inline int ram_write_ptr(uint32_t offset, const uint32_t *value) {
  return value ? ram_write(offset, *value) : 22;
}

inline const rtc_drv_ram_ops g_ops = {
    .read = ram_read,
    .write = ram_write,
    .write_ptr = ram_write_ptr,
};

// A cleared RAM (no magic: the next boot check is a first start).
inline void install() {
  memset(g_words, 0, sizeof g_words);
  g_fail_writes = false;
  rtc_drv_configure(&g_ops, RTC_DRV_VARS);
}

inline void remove() { rtc_drv_configure(nullptr, 0); }

}  // namespace test_rtc
