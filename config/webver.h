// Two small services: the web page version variables (WP_VARS) and the
// posting and reading of system events (SYSEVENT).
//
// WP_VARS publishes the versions of the web pages, the browser platform
// and the applet stored on the app drive (each file's first line),
// remembers the previous web page version for the browser's upgrade
// logic, registers a few display and engineering-mode variables, and
// clears the boot counter when engineering mode is not wanted after a
// reboot.
//
// SYSEVENT: modules post 60-byte events (alarms, telemetry, video, board
// drivers) on the interrupt-safe ring that sysevent_init made
// (core/os/sysevent.h); one consumer takes them. Each event takes 15 ring
// words.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int WP_VERSION_LEN = 24;     // each version variable, with its NUL
constexpr int WP_LINE_MAX = 255;       // characters of a version file's first line
constexpr int WP_OFFICER_LEN = 64;
constexpr int WP_ALARM_TITLE_LEN = 256;
constexpr int WP_GENDRIK_CAMS = 4;

// `webpage_version`, `webpage_platform`, `applet_version`,
// `previous_webpage_version`.
extern char webpage_version[WP_VERSION_LEN];
extern char webpage_platform[WP_VERSION_LEN];
extern char applet_version[WP_VERSION_LEN];
extern char previous_webpage_version[WP_VERSION_LEN];
extern uint32_t no_engmode_on_reboot;

// Registers the variables (once); the patrol display set only when the
// product configuration has a browser.
void wp_vars_init();
// Read "/<app drive>/webpage_version.ver", "webpage_platform.ver" or
// "applet_version.ver" and set the variable when the version differs
// (ASCII case ignored). 0 when the file was read, -1 when it was not found.
int wp_vars_read_webpage_version();
int wp_vars_read_platform_version();
int wp_vars_read_applet_version();
// With `no_engmode_on_reboot` set, sets the boot counter (RTC RAM
// variable 46) to 0, once per run.
void wp_vars_check_engmode();

// ---- system events ----------------------------------------------------------------

constexpr int SYSEVENT_SIZE = 60;
constexpr int SYSEVENT_DATA_SIZE = 36;
constexpr int SYSEVENT_GET_SLICE = 5;  // ticks of each wait for an event

// One event. Kept in memory only (the ring copies it whole).
struct sysevent {
  uint32_t kind;
  uint32_t value[3];
  uint8_t data[SYSEVENT_DATA_SIZE];  // the poster's own fields (kind 5: a 32-byte plate)
  uint8_t flag;                      // cleared on posting
  uint8_t spare;
  uint16_t ms;       // time stamp: milliseconds within the second
  uint32_t seconds;  // time stamp: seconds since 1970
};
static_assert(sizeof(sysevent) == SYSEVENT_SIZE, "a system event is 60 bytes");
static_assert(offsetof(sysevent, flag) == 52 && offsetof(sysevent, seconds) == 56,
              "system event layout");

// Posts a zeroed event of kind with the three values and the current time,
// and activates the event handler. 0, or -1 (not started, ring full).
int sysevent_post(uint32_t kind, uint32_t value1, uint32_t value2, uint32_t value3);
// Posts a caller-built event: with stamp non-zero the current time is
// written into it first; its flag byte is cleared. 0 or -1.
int sysevent_post_record(sysevent *event, int stamp);
// Takes the next event; with wait set, waits (SYSEVENT_GET_SLICE ticks at a
// time) until one arrives. 0, or -1 when none was taken.
int sysevent_get(sysevent *event, int wait);
