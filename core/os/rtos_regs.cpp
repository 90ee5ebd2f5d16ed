// The battery-backed registers over the RTC RAM variables. g_lock guards
// every read-modify-write sequence of this file (counters, write-once
// flags, first-run stamp, boot check); the plain getters and setters are
// single accesses and take no lock.
#include "core/os/rtos_regs.h"

#include <string.h>

#include <mutex>

#include "core/log/logger.h"
#include "drivers/rtc_drv.h"
#include "platform/rtc_clock.h"

// The board's inputs and outputs that these registers meet; absent until
// the board drivers provide them (the boot link then reads as not fitted).
extern int boot_link_fitted() __attribute__((weak));
extern void grelay_set_output9_on() __attribute__((weak));

namespace {

std::mutex g_lock;
uint32_t g_boot_limit = 0;
int (*g_boot_link_source)() = nullptr;

uint32_t get(int n) {
  uint32_t v = 0;
  if (rtc_drv_read_var(n, &v) != 0) v = 0;
  return v;
}

int put(int n, uint32_t value) { return rtc_drv_write_var(n, value); }

uint32_t now_seconds() {
  int64_t t = rtc_clock_read();
  return t < 0 ? 0 : uint32_t(t);
}

// Byte `which` of register 31.
int counter_byte(uint32_t word, int which) { return int((word >> (8 * which)) & 0xFF); }

uint32_t with_byte(uint32_t word, int which, int value) {
  uint32_t shift = uint32_t(8 * which);
  return (word & ~(0xFFu << shift)) | (uint32_t(value & 0xFF) << shift);
}

int take_byte(int which) {
  std::lock_guard<std::mutex> g(g_lock);
  uint32_t w = get(RTC_VAR_COUNTERS);
  int v = counter_byte(w, which);
  put(RTC_VAR_COUNTERS, with_byte(w, which, 0));
  return v;
}

int step_byte(int which, int step) {
  std::lock_guard<std::mutex> g(g_lock);
  uint32_t w = get(RTC_VAR_COUNTERS);
  int v = counter_byte(w, which) + step;
  if (v < 0) v = 0;
  if (v > 255) v = 255;
  put(RTC_VAR_COUNTERS, with_byte(w, which, v));
  return v;
}

}  // namespace

uint32_t rtc_drv_get_flags() { return get(RTC_VAR_FLAGS); }
int rtc_drv_set_flags(uint32_t value) { return put(RTC_VAR_FLAGS, value); }
uint32_t rtc_drv_get_override_end() { return get(RTC_VAR_OVERRIDE_END); }
int rtc_drv_set_override_end(uint32_t value) { return put(RTC_VAR_OVERRIDE_END, value); }
uint32_t rtc_drv_get_set_end() { return get(RTC_VAR_SET_END); }
int rtc_drv_set_set_end(uint32_t value) { return put(RTC_VAR_SET_END, value); }
uint32_t rtc_drv_get_unset_end() { return get(RTC_VAR_UNSET_END); }
int rtc_drv_set_unset_end(uint32_t value) { return put(RTC_VAR_UNSET_END, value); }
uint32_t rtc_drv_get_timer_end() { return get(RTC_VAR_TIMER_END); }
int rtc_drv_set_timer_end(uint32_t value) { return put(RTC_VAR_TIMER_END, value); }
uint32_t rtc_drv_get_saved_state() { return get(RTC_VAR_SAVED_STATE); }
int rtc_drv_set_saved_state(uint32_t value) { return put(RTC_VAR_SAVED_STATE, value); }

uint32_t rtc_drv_get_recorder_flags() { return get(RTC_VAR_RECORDER_FLAGS); }

int rtc_drv_set_recorder_flags(uint32_t value) {
  std::lock_guard<std::mutex> g(g_lock);
  if (get(RTC_VAR_RECORDER_FLAGS) != 0) return -1;
  return put(RTC_VAR_RECORDER_FLAGS, value);
}

int rtc_drv_clear_recorder_flags() { return put(RTC_VAR_RECORDER_FLAGS, 0); }

void rtc_drv_get_time_pair(uint32_t out[2]) {
  out[0] = get(RTC_VAR_TIME_PAIR);
  out[1] = get(RTC_VAR_TIME_PAIR + 1);
}

int rtc_drv_set_time_pair(uint32_t first, uint32_t second) {
  int rc = put(RTC_VAR_TIME_PAIR, first);
  return rc ? rc : put(RTC_VAR_TIME_PAIR + 1, second);
}

void rtc_drv_get_value_pair(uint32_t out[2]) {
  out[0] = get(RTC_VAR_VALUE_PAIR);
  out[1] = get(RTC_VAR_VALUE_PAIR + 1);
}

int rtc_drv_set_value_pair(uint32_t first, uint32_t second) {
  int rc = put(RTC_VAR_VALUE_PAIR, first);
  return rc ? rc : put(RTC_VAR_VALUE_PAIR + 1, second);
}

int rtc_drv_clear_saved_a() { return put(RTC_VAR_SAVED_A, 0); }
int rtc_drv_clear_saved_b() { return put(RTC_VAR_SAVED_B, 0); }

int rtc_drv_take_restart_counter() { return take_byte(0); }
int rtc_drv_take_second_counter() { return take_byte(1); }
int rtc_drv_restart_counter_decrement() { return step_byte(0, -1); }
int rtc_drv_restart_counter_increment() { return step_byte(0, 1); }

int rtc_drv_second_counter_increment() {
  if (grelay_set_output9_on) grelay_set_output9_on();
  return step_byte(1, 1);
}

int rtc_drv_save_assert_location(const char *file, int line) {
  const char *base = file ? file : "";
  if (const char *slash = strrchr(base, '/')) base = slash + 1;
  char name[RTC_DRV_ASSERT_FILE_LEN] = {0};
  strncpy(name, base, sizeof name);
  for (int r = 0; r < 4; r++) {
    uint32_t w = 0;
    for (int b = 0; b < 4; b++) w |= uint32_t(uint8_t(name[4 * r + b])) << (8 * b);
    int rc = put(RTC_VAR_ASSERT_FILE + r, w);
    if (rc) return rc;
  }
  return put(RTC_VAR_ASSERT_LINE, uint32_t(line));
}

int rtc_drv_read_assert_location(char file[RTC_DRV_ASSERT_FILE_LEN + 1]) {
  for (int r = 0; r < 4; r++) {
    uint32_t w = get(RTC_VAR_ASSERT_FILE + r);
    for (int b = 0; b < 4; b++) file[4 * r + b] = char((w >> (8 * b)) & 0xFF);
  }
  file[RTC_DRV_ASSERT_FILE_LEN] = 0;
  return int(get(RTC_VAR_ASSERT_LINE));
}

int rtc_drv_first_run_stamp(uint32_t out[4]) {
  std::lock_guard<std::mutex> g(g_lock);
  int stamped = 0;
  if (get(RTC_VAR_FIRST_RUN_MAGIC) != RTC_MAGIC) {
    uint32_t now = now_seconds();
    put(RTC_VAR_VALUE_PAIR, 0);
    put(RTC_VAR_VALUE_PAIR + 1, now);
    put(RTC_VAR_FIRST_RUN_TIME, now);
    put(RTC_VAR_FIRST_RUN_MAGIC, RTC_MAGIC);
    stamped = 1;
  }
  for (int i = 0; i < 4; i++) out[i] = get(RTC_VAR_FIRST_RUN_TIME + i);
  return stamped;
}

void rtc_drv_set_boot_count_limit(uint32_t limit) { g_boot_limit = limit; }
uint32_t rtc_drv_boot_count_limit() { return g_boot_limit; }
void rtc_drv_set_boot_link_source(int (*fitted)()) { g_boot_link_source = fitted; }

int rtc_drv_check_boot_count() {
  int link = 0;
  if (g_boot_link_source)
    link = g_boot_link_source();
  else if (boot_link_fitted)
    link = boot_link_fitted();
  return rtc_drv_check_boot_count_at(link, g_boot_limit, now_seconds());
}

int rtc_drv_check_boot_count_at(int boot_link, uint32_t limit, uint32_t now) {
  std::lock_guard<std::mutex> g(g_lock);
  uint32_t magic = get(RTC_VAR_BOOT_MAGIC);
  uint32_t last_boot = get(RTC_VAR_LAST_BOOT);
  uint32_t boot_count = get(RTC_VAR_BOOT_COUNT);
  uint32_t flags = get(RTC_VAR_FLAGS);
  const bool stamp = (flags & 1u) == 0;
  if (stamp) put(RTC_VAR_LAST_BOOT, now);

  if (magic != RTC_MAGIC) {
    for (int n = 0; n < RTC_DRV_VARS; n++) put(n, 0);
    logger_print(LOG_DEBUG, "RTC_DRV: First time in, setting BOOT magic number\n");
    put(RTC_VAR_BOOT_MAGIC, RTC_MAGIC);
    return RTC_BOOT_FIRST;
  }
  if (stamp) {
    uint32_t w = get(RTC_VAR_COUNTERS);
    int v = counter_byte(w, 0);
    if (v < 255) put(RTC_VAR_COUNTERS, with_byte(w, 0, v + 1));
  }
  if (boot_link) {
    logger_print(LOG_DEBUG, "RTC_DRV: BOOT LINK fitted - forced engmode\n");
    return RTC_BOOT_LINK;
  }

  int result = RTC_BOOT_NORMAL;
  if (boot_count >= 240) {
    logger_print(LOG_DEBUG, "RTC_DRV: max reboot count exceeded - forced engmode\n");
    result = RTC_BOOT_COUNT_FORCED;
  } else if ((limit && boot_count >= limit) || boot_count >= RTC_BOOT_COUNT_MAX) {
    logger_print(LOG_DEBUG, "RTC_DRV: max reboot count exceeded - engmode\n");
    boot_count = 0;
    result = RTC_BOOT_COUNT_ENGMODE;
  } else {
    if (!stamp) return RTC_BOOT_NORMAL;
    // Unsigned difference: a clock set back makes a huge gap, not a quick restart.
    if (now - last_boot < RTC_BOOT_QUICK_SECONDS) {
      boot_count++;
      logger_print(LOG_DEBUG, "RTC_DRV: boot_count incremented to  %d\n", int(boot_count));
      if ((limit && boot_count >= limit) || boot_count >= RTC_BOOT_COUNT_MAX) {
        logger_print(LOG_DEBUG, "RTC_DRV: max reboot count exceeded\n");
        boot_count = 0;
        result = RTC_BOOT_COUNT_ENGMODE;
      }
    } else {
      logger_print(LOG_DEBUG, "RTC_DRV: reset boot count\n");
      boot_count = 0;
    }
  }
  put(RTC_VAR_BOOT_COUNT, boot_count);
  return result;
}

int rtc_drv_boot_safe_mode_reason(int result) {
  switch (result) {
    case RTC_BOOT_COUNT_ENGMODE:
    case RTC_BOOT_COUNT_FORCED:
    case RTC_BOOT_LINK:
      return result;
    default:
      return 0;
  }
}

uint32_t rtc_drv_get_boot_count() { return get(RTC_VAR_BOOT_COUNT); }
int rtc_drv_clear_boot_count() { return put(RTC_VAR_BOOT_COUNT, 0); }
