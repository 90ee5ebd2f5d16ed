// The real-time clock's time of day over the kernel clock.
#include "platform/rtc_clock.h"

#include <time.h>

#include <atomic>

#include "platform/kernel.h"

namespace {
// Wall-clock seconds at kernel time 0, taken once.
const int64_t g_base = int64_t(time(nullptr)) - int64_t(kernel::clock_ns() / 1000000000ull);
std::atomic<int64_t> g_adjust{0};
}  // namespace

int64_t rtc_clock_read() {
  return g_base + int64_t(kernel::clock_ns() / 1000000000ull) + g_adjust.load();
}

void rtc_clock_set(int64_t seconds) { g_adjust.store(seconds - (rtc_clock_read() - g_adjust.load())); }
