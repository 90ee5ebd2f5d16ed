// System-wide defaults that every start-up sets, safe mode included, and
// the system variables that hold them (group SV_SYSTEM); small accessors
// of these settings (UTC offset, locale, Site-Id, camera titles, transmit
// rates), the camera masks derived from them, the MTU set-up of the two
// Ethernet ports, the text-input character filters and the registry of
// callbacks run at a factory reset. Log lines begin "SAFE: ".
//
// Camera masks are 64-bit: two 32-bit words, low word first.
//
// The settings are written by the start-up (once, before other threads use
// them) and afterwards by the system variable store under its own lock;
// the factory-reset registry is guarded by masking interrupts.
#pragma once

#include <cstdint>

#include "config/config_block.h"

constexpr int SAFE_CAMERAS_MAX = CFG_CAMERAS_MAX;
constexpr int SAFE_TEXT_LEN = 32;
constexpr int SAFE_VID_STD_LEN = 5;
constexpr int SAFE_RESET_HOOKS = 16;
constexpr int SAFE_MTU_MAX = 1500;
constexpr int SAFE_MTU_MIN = 68;
constexpr int SAFE_MTU_SMALL = 1436;  // what a request below the minimum becomes

// ---- the settings (registered under these names) ---------------------------

extern uint32_t contrast_level[SAFE_CAMERAS_MAX];
extern int32_t current_dst;
extern char formpages[SAFE_TEXT_LEN];
extern uint32_t high_size;
extern uint32_t last_julian;
extern uint32_t light_level[SAFE_CAMERAS_MAX];
extern uint32_t log_connections;
extern uint32_t low_contrast_detect_enable[2];
extern uint32_t low_light_detect_enable[2];
extern uint32_t low_contrast_level[SAFE_CAMERAS_MAX];
extern uint32_t low_light_level[SAFE_CAMERAS_MAX];
extern uint32_t low_size;
extern uint32_t med_size;
extern uint32_t run_secs;
extern uint32_t total_secs;
extern uint32_t start_julian;
extern uint32_t sys_cam_mask[2];
extern uint32_t term_on[2];  // RTC RAM variables 18 and 17
extern uint32_t tx_image_buffers;
extern uint32_t tx_image_buffers_eth1;
extern uint32_t tx_rate;
extern uint32_t tx_rate_eth1;
extern char vid_std[SAFE_VID_STD_LEN];
extern char webpages[SAFE_TEXT_LEN];

// Sets every default, prints the camera mask and registers the variables
// (the registration happens once; later calls only set the defaults).
void safe_init_defaults();
// The number of cameras the defaults use (the configuration block's
// local camera count, 0 to SAFE_CAMERAS_MAX).
int safe_camera_count();

// ---- camera masks -------------------------------------------------------------

// Sets sys_cam_mask to bits 0..n-1 for the n cameras and logs it.
void safe_init_cam_mask();
// sys_cam_mask ANDed with one mask; each rebuilds sys_cam_mask first when
// it is zero.
void safe_active_cam_mask(uint32_t out[2]);        // the installed cameras
void safe_low_light_cam_mask(uint32_t out[2]);     // low_light_detect_enable
void safe_low_contrast_cam_mask(uint32_t out[2]);  // low_contrast_detect_enable
void safe_alarm_cam_mask(uint32_t out[2]);         // either alarm camera mask
void safe_event_cam_mask(uint32_t out[2]);         // the event camera mask
// The installed cameras: a bit for each camera whose record-profile word
// is non-zero (all ones on a unit of one camera).
void safe_installed_cam_mask(uint32_t out[2]);
// Stores alarm camera mask kind 1 or 2 and signals the recorder; other
// kinds are ignored. The event camera mask is set by its owner.
void safe_set_alarm_cam_mask(const uint32_t mask[2], int kind);
void safe_set_event_cam_mask(const uint32_t mask[2]);
// The recorder's wake-up, called after an alarm mask changes (NULL: none).
void safe_set_recorder_signal(void (*signal)());

// ---- accessors -------------------------------------------------------------------

int32_t safe_utc_offset();
int32_t safe_utc_offset_secs();
const char *safe_locale();
const char *safe_site_id();
// The 30-byte title of camera n (0-based); "" for a camera out of range.
const char *safe_camera_title(int n);
// Transmit rate and image-buffer count by port: port 0 gives 0 and 3,
// port 2 the eth1 settings, any other port the eth0 ones.
uint32_t safe_tx_rate(int port);
uint32_t safe_tx_image_buffers(int port);

// Level setters (camera 0-based; out of range ignored).
void safe_set_light_level(int camera, uint32_t level);
void safe_set_contrast_level(int camera, uint32_t level);
// Low-contrast test of camera n: 0 when its enable bit is clear, else 1
// when low_contrast_level[n] is not below contrast_level[n].
int safe_low_contrast(int camera);
// The same test, kept in a state mask: 1 only when camera n's result
// changed since the last call (cameras 0-31).
int safe_low_contrast_changed(int camera);

// ---- MTU ---------------------------------------------------------------------------

// The network layer's MTU calls for port 0 (eth0) or 1 (eth1): 0 or an
// error code. Until the network layer sets them, a stand-in records the
// requested values.
struct safe_net_ops {
  int (*mtu_set)(int port, int mtu);
  int (*mtu_get)(int port, int *mtu);
};
void safe_set_net_ops(const safe_net_ops *ops);
// Clamps (above 1500: 1500; below 68: 1436), sets and keeps the MTU on
// success. The network call's result.
int safe_set_mtu_eth0(int mtu);
int safe_set_mtu_eth1(int mtu);
// The interface's MTU, or 0 after "SAFE: error getting MTU for Eth0: %d/%s\n".
int safe_mtu_eth0();
int safe_mtu_eth1();

// ---- time settings held in ticks ----------------------------------------------------

void safe_set_tick_interval_ms(uint32_t ms);
uint32_t safe_tick_interval_ms();
// The 180-second period in ticks.
uint32_t safe_period_180_ticks();

// ---- recording values by alarm state ---------------------------------------------------

// The recorder's values: image size and per-camera resolution, normal and
// in alarm.
struct safe_rec_values {
  uint32_t normal_size;
  uint32_t alarm_size;
  uint32_t normal_res[32];
  uint32_t alarm_res[32];
};
void safe_set_rec_values(const safe_rec_values *values);
// Alarm values while either alarm camera mask holds a camera (for the
// resolution: camera n, 1-based), normal values otherwise.
uint32_t safe_rec_size_now();
uint32_t safe_camera_rec_res(int n);

// ---- flag word and signal ---------------------------------------------------------------

void safe_flag_set(int bit);    // bits 0-15
void safe_flag_clear(int bit);
uint16_t safe_flags();
// The owner's event group; safe_signal sets its bit 1 while the owner is
// running (registered). NULL unregisters.
struct os_event_flag;
void safe_set_signal_owner(os_event_flag *flag);
void safe_signal();

// ---- factory reset registry ------------------------------------------------------------------

typedef intptr_t (*factory_reset_fn)(intptr_t argument);
// Stores the callback in the first free slot: 0, or -1 when all 16 are
// taken.
int factory_reset_hook_register(factory_reset_fn callback);
// Calls the callbacks in slot order, each with the result of the one
// before (the first with argument); the last result, or argument.
intptr_t factory_reset_run(intptr_t argument);
// Empties the registry (tests).
void factory_reset_clear();

// ---- text-input character filters -------------------------------------------------------------

// State of one filter on one input.
struct safe_filter_state {
  int eol;      // line-end character of the current run, 0 when none
  int repeats;  // repeats absorbed in the run
  int field;    // field marker set by the last marking character, 0 none
};
constexpr int SAFE_FILTER_DROP = -1;  // drop the character
constexpr int SAFE_FILTER_EOL = -2;   // a line end that was absorbed
constexpr int SAFE_FILTERS = 6;
// Filter of one character: the character to pass on, SAFE_FILTER_DROP or
// SAFE_FILTER_EOL. Common rules: a tab becomes a space; CR and LF start a
// line-end run in which the same character repeated is absorbed up to 3
// times, and the other line-end character ends the run (absorbed).
typedef int (*safe_text_filter_fn)(int c, safe_filter_state *state);
// The filter of index 0-5 (the setting ti_text_filter): 0 printable
// characters, 1 digits and '.', 2 printable in upper case, 3 letters and
// digits, 4 printable with upper-case letters marking fields, 5 printable
// with 'J' and 'C' marking fields. NULL for another index.
safe_text_filter_fn safe_text_filter(int index);
