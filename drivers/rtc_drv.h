// RTC RAM variables: the battery-backed 32-bit words of the real-time
// clock chip, addressed by number; variable n lies at byte 4 n of the
// chip's RAM, little-endian. They keep boot counts, timers, the restart
// cause and the assertion location across restarts.
//
// The driver is given the chip's RAM operations and the variable count
// (rtc_drv_configure); on the board this is the chip's RAM in the data
// directory (rtc_drv_init, platform/rtc_ram.h), attached by the first
// access when nobody configured the driver. All errors give 22 and leave
// the RAM untouched; a failed read also clears the caller's word.
//
// Accesses run on the caller's thread; the RAM's own lock orders them.
// The use-count table and the counters are guarded by masking interrupts.
#pragma once

#include <cstdint>

constexpr int RTC_DRV_VARS = 48;
constexpr int RTC_DRV_EINVAL = 22;

// Variables with a fixed use (the board's battery-backed registers).
constexpr int RTC_VAR_RESTART_CAUSE = 3;
constexpr int RTC_VAR_TERM_ON_HIGH = 17;  // term_on element 1
constexpr int RTC_VAR_TERM_ON_LOW = 18;   // term_on element 0
constexpr int RTC_VAR_FLAGS = 23;         // bit 0: do not stamp the boot time
constexpr int RTC_VAR_OVERRIDE_END = 25;
constexpr int RTC_VAR_SET_END = 26;
constexpr int RTC_VAR_UNSET_END = 27;
constexpr int RTC_VAR_TIMER_END = 28;
constexpr int RTC_VAR_RECORDER_FLAGS = 29;
constexpr int RTC_VAR_SAVED_STATE = 30;
constexpr int RTC_VAR_COUNTERS = 31;      // byte 0 restart counter, byte 1 a second counter
constexpr int RTC_VAR_TIME_PAIR = 32;     // 32-33
constexpr int RTC_VAR_SAVED_A = 34;
constexpr int RTC_VAR_SAVED_B = 35;
constexpr int RTC_VAR_ASSERT_FILE = 36;   // 36-39, 16 characters
constexpr int RTC_VAR_ASSERT_LINE = 40;
constexpr int RTC_VAR_FIRST_RUN_TIME = 41;
constexpr int RTC_VAR_FIRST_RUN_MAGIC = 42;
constexpr int RTC_VAR_VALUE_PAIR = 43;    // 43-44
constexpr int RTC_VAR_BOOT_MAGIC = 45;
constexpr int RTC_VAR_BOOT_COUNT = 46;
constexpr int RTC_VAR_LAST_BOOT = 47;
constexpr uint32_t RTC_MAGIC = 0x12345678;

// The chip's RAM operations, at byte offsets; 0 or non-zero on failure.
// Each slot may be empty (the matching call then gives 22).
struct rtc_drv_ram_ops {
  int (*read)(uint32_t offset, uint32_t *value);             // reads one word
  int (*write)(uint32_t offset, uint32_t value);             // writes one word
  int (*write_ptr)(uint32_t offset, const uint32_t *value);  // writes the word at value
};

// Sets the operations and the variable count (ops NULL or count 0: no
// variables; the first access then does not attach the board's RAM).
void rtc_drv_configure(const rtc_drv_ram_ops *ops, int count);
// Attaches the board's RTC RAM: "rtc_ram.bin" in the data directory, or
// path when given (tests), with RTC_DRV_VARS variables. 0 or 22.
int rtc_drv_init(const char *path);

// Stores variable n in *out. The device read's result, or 22 with *out 0.
int rtc_drv_read_var(int n, uint32_t *out);
// Write variable n from a value or from the word at value. 0, or 22.
int rtc_drv_write_var(int n, uint32_t value);
int rtc_drv_write_var_ptr(int n, const uint32_t *value);

// Use counts: entries of (object, word, count). Release decrements the
// count of object; at 0 it clears the entry's word and returns 1; 0 while
// the count stays above 0; -1 for a NULL or unknown object.
constexpr int RTC_DRV_USE_ENTRIES = 16;
// Adds an entry with count uses; 0, or -1 (NULL, count below 1, full).
int rtc_drv_use_register(const void *object, uint32_t *word, int count);
int rtc_drv_use_release(const void *object);
// The layer's counters: reads, writes, refused accesses.
void rtc_drv_counters(uint32_t out[3]);
