// PLACEHOLDERS for values that image compression reads from subsystems
// not built yet. Each is named after what the owner will provide; until
// then the values live here, start at the owner's idle value, and tests
// (or the owner, once built) set them. When an owner is built it takes
// over the value and the entry leaves this file.
//
//   value                    owner (not built yet)
//   zone_active              alarm layer: mask of active alarms
//   alm_active (low word)    alarm layer: active detector alarms
//   cam_mode[camera]         camera configuration variables
//   alias_number[camera]     camera configuration variables
//   pre-trigger queues       compression engine: its two pre-trigger
//                            buffer queues, which take every image
//   slave stream request     video stream layer: the stream request a
//                            compression slave sends to its host
//
// Every value is a word read and written with interrupts masked, so any
// thread may set it.
#pragma once

#include <cstdint>

constexpr int COMPRESS_LINK_CAMERAS = 64;
constexpr int32_t CAM_MODE_REMOTE = 3;  // a remote or IP camera

// The current `zone_active` mask (0 while the alarm layer is absent).
uint32_t compress_zone_active();
void compress_set_zone_active(uint32_t mask);
// The low word of `alm_active` (0 while the alarm layer is absent).
uint32_t compress_alm_active_low();
void compress_set_alm_active_low(uint32_t mask);

// `cam_mode` of camera 1..64; 0 (off) for other cameras. Until the camera
// variables exist every camera reads 2 (a local camera).
int32_t compress_cam_mode(int camera);
void compress_set_cam_mode(int camera, int32_t mode);
// `alias_number` of camera 1..64; 0 (no alias) for other cameras and
// until the camera variables exist.
int32_t compress_alias_number(int camera);
void compress_set_alias_number(int camera, int32_t alias);

// The compression engine's two pre-trigger buffer queue handles (index 0
// or 1); -1 when there is none (always, until the engine is built).
int compress_pretrig_queue(int index);
void compress_set_pretrig_queue(int index, int handle);

// The stream request of a compression slave: camera, stream and the
// attachment's stream parameters (19 words). Logs one line and returns -1
// until the stream layer exists.
int compress_slave_stream_request(int camera, const uint32_t params[19]);
