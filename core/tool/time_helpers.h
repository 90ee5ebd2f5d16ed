// The system's time helpers: the soft seconds clock (seconds since 1970,
// kept by the millisecond interrupt once set), the UTC offset and the
// locale, and the combined seconds-and-milliseconds stamps.
#pragma once

#include <cstdint>

constexpr int32_t TIME_MAX_UTC_OFFSET = 86399;  // seconds either way
constexpr int TIME_LOCALE_LEN = 30;

// Registers "utc_offset" (seconds, signed) and "locale" (30 characters).
void time_register_sysvars();
// Sets the UTC offset (only within +-86399 s) and the locale, and
// announces both. 0, or -1 when the offset was refused (the locale is
// still set).
int time_set_zone(int32_t offset, const char *locale);
int32_t time_utc_offset();
const char *time_locale();
// Sets the system time from a synchronisation source: seconds since 1970.
void adjust_time_and_set(uint32_t seconds);
// The seconds since 1970; *ms_stamp = milliseconds + (seconds mod 4294967)
// x 1000 and *ms = milliseconds within the second. Any pointer may be NULL.
uint32_t time_ms_all(uint32_t *seconds, uint32_t *ms_stamp, uint16_t *ms);
uint32_t time_now_ms();
uint32_t time_now_secs_ms(uint16_t *ms);
// The offset in hundredths of an hour, as the unit prints it ("%+05d").
int time_offset_hundredths(int32_t offset_seconds);
