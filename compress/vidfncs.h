// Camera configuration variables and the per-image text block.
//
// Each camera has configuration and state variables (aliases, titles,
// mode, picture adjustments, failure reporting) that other subsystems read
// and set by name. This module registers them, applies their changes to
// the video decoders through the decoder dispatch, and builds the block of
// text lines that the stream and IP-camera senders place with each picture
// (site, alias, image text, detector and zone state, GPS, radar, vehicle
// data, privacy zone, frame number, analytics state).
//
// The texts other subsystems contribute (stream text, detector and zone
// texts, GPS, radar, vehicle and analytics lines, the text insertion's
// image text) come through the hooks of `vidfncs_sources`; an empty hook
// contributes nothing. The block is written with a bounded writer: a
// buffer that fills up truncates the block, it is never overrun.
//
// Locking: the variables' storage is written by the variable store (its
// lock held) and read without a lock (single words); titles, privacy zones
// and activity words are guarded by g_lock of vidfncs.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int VIDFNCS_CAMERAS_MAX = 64;
constexpr int VIDFNCS_DECODER_CAMERAS = 32;  // cameras the decoder actions reach
constexpr int VIDFNCS_TITLE_SIZE = 30;       // title field: 29 characters and the NUL
constexpr int VIDFNCS_ACT_WORDS = 16;        // activity words of one profile row
constexpr int VIDFNCS_PROFILE_ROWS = 4;
constexpr int VIDFNCS_LIST_POOL = 16;        // entries of the header-text function list
constexpr int32_t VIDFNCS_AUTO_EXP_TARGET_DEFAULT = 45;
constexpr uint32_t VIDFNCS_FLAG_NEW_TEXT = 8;  // out flags: new image text lines reported

// Feature bits of the per-image text.
constexpr uint32_t VIDFNCS_FEATURE_GPS = 0x1;
constexpr uint32_t VIDFNCS_FEATURE_SPEED = 0x200;
constexpr uint32_t VIDFNCS_FEATURE_EVENT_LOG = 0x400;
constexpr uint32_t VIDFNCS_FEATURE_RADAR = 0x4000;

// cam_mode values.
constexpr int32_t VIDFNCS_CAM_OFF = 0;
constexpr int32_t VIDFNCS_CAM_LOCAL = 2;
constexpr int32_t VIDFNCS_CAM_REMOTE = 3;

// A contributor of text: writes at most room - 1 characters and a NUL into
// out for the camera (1-based); returns the characters written (0 for
// none). Every hook may be NULL.
typedef int (*vidfncs_text_fn)(int camera, char *out, size_t room);

// GPS fields of the slave-codec form.
struct vidfncs_gps_text {
  const char *time, *lat, *lon, *speed, *course, *zone;
};

struct vidfncs_sources {
  // The text insertion's image text of a channel (0-based), with its
  // "Texthint" line when hint is set; *new_lines set when new lines came.
  int (*image_text)(int channel, int hint, char *out, size_t room, int *new_lines);
  vidfncs_text_fn stream_text;         // the stream subsystem's text of the camera
  vidfncs_text_fn stream_text2;        // its second contribution
  vidfncs_text_fn vmd_zone_text;       // "Vmdzone:" rows (slave codec)
  vidfncs_text_fn detector_text;       // the alarm subsystem's detector text
  vidfncs_text_fn activity_text;       // the alarm subsystem's activity text (master, kind 1)
  vidfncs_text_fn detector_state_text; // master, kind 1
  vidfncs_text_fn gps_text;            // master, kind 1
  vidfncs_text_fn vehicle_line;        // one further line of the vehicle inputs
  vidfncs_text_fn radar_text;          // master, kind 1
  vidfncs_text_fn vehicle_data_text;   // master, kind 1
  vidfncs_text_fn zone_text;           // master, kind 1
  // Analytics lines of the camera for an analytics text.
  int (*analytics_lines)(int camera, const char *analytics, char *out, size_t room);
  // Slave-codec values.
  uint32_t (*detector_state)(int camera);
  int (*gps)(vidfncs_gps_text *out);   // 1 when the GPS is the configured source
  const char *(*speed)();
  const char *(*radar)();
  const char *(*event_log_line)(int index);  // lines 0..2
  int (*active_zones)();
  int (*analytics_forensics)(int camera);    // 1: forensics mode
  int (*analytics_paused)(int camera);
  // Restarts the record domains after live_cam changed.
  void (*restart_record_domains)();
};

// The hooks (copied); NULL empties them all.
void vidfncs_set_sources(const vidfncs_sources *sources);
// Master codec (0) or slave codec (1): the product's "Slave codec" setting.
void vidfncs_set_slave_codec(int slave);
int vidfncs_slave_codec();
// The feature word of the per-image text.
void vidfncs_set_features(uint32_t features);
// Number of cameras of the unit (before registering; 0: the configuration's count).
void vidfncs_set_camera_count(int cameras);
int vidfncs_camera_count();

// Registers the camera variables (once).
void vidfncs_register_sysvars();

// Writes the per-image text block for camera 1-64 into buffer (size
// bytes, always terminated) and returns its length in characters; a full
// buffer truncates the block. *flags (may be NULL) gets
// VIDFNCS_FLAG_NEW_TEXT when new image text lines were reported.
int vidfncs_build_image_text(char *buffer, size_t size, int camera, int kind, int profile_row,
                             const char *site_id, uint32_t *flags, uint32_t frame_number,
                             const char *analytics, int take_hint);

// Copies the title of camera 1..cameras (at most 29 characters kept);
// other cameras are ignored.
void vidfncs_set_camera_title(int camera, const char *title);
// The title of a camera ("" for others) into out (size bytes, terminated).
void vidfncs_get_camera_title(int camera, char *out, size_t size);

// Appends a header-text function (called with camera and output room,
// returning characters written) to the list; 1, or 0 when the pool is used up.
typedef int (*vidfncs_header_text_fn)(int camera, char *out, size_t room);
int vidfncs_add_header_text_func(vidfncs_header_text_fn fn);

// Values of the variables.
int32_t vidfncs_cam_mode(int camera);              // 1-based; 0 for others
void vidfncs_set_cam_mode(int camera, int32_t mode);  // stores and announces
int32_t vidfncs_alias_number(int camera);
void vidfncs_live_cam_mask(uint32_t out[2]);
// Adds a camera (1-based) to live_cam and applies the change.
void vidfncs_add_live_cam(int camera);
// Privacy zone of a camera in tenths (x1, y1, x2, y2).
void vidfncs_set_privacy_zone(int camera, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// One activity word of a camera (1-32) in a profile row.
void vidfncs_set_activity_word(int camera, int row, int index, uint16_t value);

// Tests: forgets the registration and every value.
void vidfncs_reset_for_test();
