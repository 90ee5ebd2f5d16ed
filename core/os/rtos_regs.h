// The battery-backed registers of the real-time clock: boot counts, timer
// end times, counters and the place of the last failed assertion, kept
// across restarts in the RTC RAM variables (drivers/rtc_drv.h, variable n
// at byte 4 n).
//
// Register use:
//   23      flag word (bit 0: do not stamp the boot time)
//   25-28   forced override, forced set, forced unset and a further timer end
//   29      recorder flags, written once (until cleared)
//   30      a saved state word
//   31      byte 0 restart counter, byte 1 a second counter (both 0..255)
//   32-33   an accumulated time pair
//   34-35   two saved values (only cleared here)
//   36-39   source file of the last failed assertion (16 characters)
//   40      its line
//   41-44   time of first run, first-run magic, a saved value pair
//   45-47   BOOT magic, boot_count, time of the last boot
//
// Every call runs on the caller's thread; the RTC RAM orders the accesses.
// The read-modify-write calls (counters, write-once, first run, boot
// check) hold this module's own lock, so two threads cannot interleave
// them; thread context only.
#pragma once

#include <cstdint>

// ---- plain registers -------------------------------------------------------
// Getters return the register (0 when it cannot be read); setters 0, or 22
// when the RAM refused the write.
uint32_t rtc_drv_get_flags();
int rtc_drv_set_flags(uint32_t value);
uint32_t rtc_drv_get_override_end();
int rtc_drv_set_override_end(uint32_t value);
uint32_t rtc_drv_get_set_end();
int rtc_drv_set_set_end(uint32_t value);
uint32_t rtc_drv_get_unset_end();
int rtc_drv_set_unset_end(uint32_t value);
uint32_t rtc_drv_get_timer_end();
int rtc_drv_set_timer_end(uint32_t value);
uint32_t rtc_drv_get_saved_state();
int rtc_drv_set_saved_state(uint32_t value);
// Recorder flags: the write takes only while the register is 0 (-1 when it
// already holds flags); clearing writes 0.
uint32_t rtc_drv_get_recorder_flags();
int rtc_drv_set_recorder_flags(uint32_t value);
int rtc_drv_clear_recorder_flags();
// The time pair (32, 33) and the value pair (43, 44).
void rtc_drv_get_time_pair(uint32_t out[2]);
int rtc_drv_set_time_pair(uint32_t first, uint32_t second);
void rtc_drv_get_value_pair(uint32_t out[2]);
int rtc_drv_set_value_pair(uint32_t first, uint32_t second);
// The two saved values can only be cleared.
int rtc_drv_clear_saved_a();
int rtc_drv_clear_saved_b();

// ---- counters of register 31 ---------------------------------------------------
// Take-and-clear: the byte's value, the byte then 0.
int rtc_drv_take_restart_counter();
int rtc_drv_take_second_counter();
// Byte 0 down (not below 0) / up (not above 255); the new value.
int rtc_drv_restart_counter_decrement();
int rtc_drv_restart_counter_increment();
// Switches on global relay output 9, then byte 1 up (not above 255); the
// new value.
int rtc_drv_second_counter_increment();

// ---- assertion place -----------------------------------------------------------
constexpr int RTC_DRV_ASSERT_FILE_LEN = 16;
// Stores the file's base name (the part after the last '/', cut to 16
// characters, four per register, first character in the low byte) and the
// line. 0, or 22.
int rtc_drv_save_assert_location(const char *file, int line);
// file gets the 16 stored characters and a NUL (17 bytes); returns the line.
int rtc_drv_read_assert_location(char file[RTC_DRV_ASSERT_FILE_LEN + 1]);

// ---- first run --------------------------------------------------------------------
// out gets registers 41-44 (first-run time, magic, value pair). When the
// magic is missing it is set now: 43 = 0, 44 = 41 = now, 42 = the magic.
// Returns 1 when this call stamped the first run, else 0.
int rtc_drv_first_run_stamp(uint32_t out[4]);

// ---- boot count -------------------------------------------------------------------
// Results of the boot-count check.
constexpr int RTC_BOOT_NORMAL = 0;       // nothing to report
constexpr int RTC_BOOT_COUNT_ENGMODE = 1;  // too many quick restarts
constexpr int RTC_BOOT_COUNT_FORCED = 4;   // boot_count at 240 or more
constexpr int RTC_BOOT_LINK = 5;         // the boot link is fitted
constexpr int RTC_BOOT_FIRST = 6;        // first start: registers cleared
constexpr uint32_t RTC_BOOT_QUICK_SECONDS = 3601;  // "quick" restart: less than this apart
constexpr uint32_t RTC_BOOT_COUNT_MAX = 15;        // quick restarts without a limit set

// The check made once at start-up (hardware bring-up stage 1): returns one
// of the results above, reading the boot link from the board and the time
// from the real-time clock.
int rtc_drv_check_boot_count();
// The same with its inputs given: boot link fitted (non-zero), the limit
// setting (0 none) and the time now in seconds.
int rtc_drv_check_boot_count_at(int boot_link, uint32_t limit, uint32_t now);
// The limit setting (0: none, the default).
void rtc_drv_set_boot_count_limit(uint32_t limit);
uint32_t rtc_drv_boot_count_limit();
// Where the check reads the boot link (NULL: the board's input). Tests.
void rtc_drv_set_boot_link_source(int (*fitted)());
// The safe-mode reason a check result gives: the results are safe-mode
// reasons (1 "Reboot count", 4 "User" for the forced form, 5 "Boot link"),
// except that a first start (6, the registers just set up) is a normal
// start: 0.
int rtc_drv_boot_safe_mode_reason(int result);
// The boot count, and the write of 0 made by the orderly restart and
// shutdown paths.
uint32_t rtc_drv_get_boot_count();
int rtc_drv_clear_boot_count();
