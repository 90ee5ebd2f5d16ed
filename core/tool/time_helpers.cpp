// Time helpers. The soft seconds start from the real-time clock on first
// use; the millisecond interrupt advances them. utc_offset and locale are
// system variables; their storage is guarded by the store's own lock
// (written through it), the soft seconds by the interrupt mask.
#include "core/tool/time_helpers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/config_block.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "platform/rtc_clock.h"

namespace {

char g_locale[TIME_LOCALE_LEN + 1];

uint32_t rtc_seconds() {
  int64_t t = rtc_clock_read();
  return t < 0 ? 0 : uint32_t(t);
}

// Returns the soft seconds, starting them from the RTC when still 0.
uint32_t soft_seconds(const char *caller) {
  uint32_t s = ints_get_soft_secs();
  if (s == 0) {
    s = rtc_seconds();
    ints_set_soft_secs(s);
    logger_print(LOG_DEBUG, "TIME: (%s) initialising soft_secs to %d\n", caller, int(s));
  }
  return s;
}

// Stores text into a registered variable, or straight into its storage
// while the variable is not registered.
void set_value(const char *name, const char *text, void (*direct)(const char *)) {
  if (!sysvar_find(name) || set_sysvar(name, text) != 0) direct(text);
}

}  // namespace

void time_register_sysvars() {
  sv_create_system("utc_offset", SV_INT, &g_config.utc_offset, 4, 1, nullptr, 0);
  sv_create_system("locale", SV_STRING, g_locale, TIME_LOCALE_LEN + 1, 1, nullptr, 0);
}

int time_set_zone(int32_t offset, const char *locale) {
  int result = -1;
  if (offset >= -TIME_MAX_UTC_OFFSET && offset <= TIME_MAX_UTC_OFFSET) {
    char text[16];
    snprintf(text, sizeof text, "%d", int(offset));
    set_value("utc_offset", text, [](const char *t) { g_config.utc_offset = atoi(t); });
    result = 0;
  }
  if (locale) {
    char text[TIME_LOCALE_LEN + 1];
    snprintf(text, sizeof text, "%s", locale);
    set_value("locale", text, [](const char *t) { snprintf(g_locale, sizeof g_locale, "%s", t); });
  }
  sysvar_changed("utc_offset");
  sysvar_changed("locale");
  return result;
}

int32_t time_utc_offset() { return g_config.utc_offset; }

const char *time_locale() { return g_locale; }

void adjust_time_and_set(uint32_t seconds) {
  soft_seconds("adjust_time_and_set");
  ints_set_soft_secs(seconds);
  rtc_clock_set(seconds);
}

uint32_t time_ms_all(uint32_t *seconds, uint32_t *ms_stamp, uint16_t *ms) {
  soft_seconds("time_ms_all");
  uint32_t s, m;
  // Read the pair consistently: a second that turns between the two reads
  // is read again.
  do {
    s = ints_get_soft_secs();
    m = ints_get_ms_in_second();
  } while (s != ints_get_soft_secs());
  if (seconds) *seconds = s;
  if (ms_stamp) *ms_stamp = m + (s % 4294967u) * 1000u;
  if (ms) *ms = uint16_t(m);
  return s;
}

uint32_t time_now_ms() {
  uint32_t stamp = 0;
  time_ms_all(nullptr, &stamp, nullptr);
  return stamp;
}

uint32_t time_now_secs_ms(uint16_t *ms) { return time_ms_all(nullptr, nullptr, ms); }

int time_offset_hundredths(int32_t offset_seconds) { return offset_seconds / 36; }
