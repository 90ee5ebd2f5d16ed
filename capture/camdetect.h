// The camera-detect service: polls the video decoders for each camera's
// video-present state and reports it to the registered callbacks at every
// poll, with flags CAMDETECT_LOST (bit 0) or CAMDETECT_PRESENT (bit 1).
// The callbacks live in the board layer's camera-detect list
// (core/board_grab.h); this service adds the per-camera state, the detect
// mode the failure handler sets for each input (1 watching a failed
// camera, 2 watching a camera with video), the poll period and the poll
// thread "CAM_DTCT_TASK".
//
// Camera n (1-based) is input n - 1 of decoder 0. A decoder whose channel
// mask is empty (a single-input chip) serves camera 1 only; cameras the
// decoder does not serve are not reported.
//
// Locking: the per-camera words and the poll period are single words
// written and read with interrupts masked; the poll runs on its thread (or
// the caller's, for camdetect_poll).
#pragma once

#include <cstdint>

constexpr int CAMDETECT_CAMERAS_MAX = 64;
constexpr int CAMDETECT_UNKNOWN = 0;  // not polled yet, or not served
constexpr int CAMDETECT_NO_VIDEO = 1;
constexpr int CAMDETECT_VIDEO = 2;    // video present
constexpr int CAMDETECT_LOST = 0x1;     // callback flag: video lost
constexpr int CAMDETECT_PRESENT = 0x2;  // callback flag: video present
constexpr int CAMDETECT_DEFAULT_PERIOD = 100;  // ticks

// Asks whether camera (1-based) has video: 1 yes, 0 no, negative when the
// camera is not served.
typedef int (*camdetect_probe_fn)(int camera);
typedef void (*camdetect_callback_fn)(int camera, int flags);

// Starts the service for cameras 1..cameras (once; later calls only set
// the count) and its poll thread. 0 or -1.
int camdetect_init(int cameras);
// Registers a callback: 0, or -1 (NULL, not started, list full).
int camdetect_add_callback(camdetect_callback_fn fn);
// The state of a camera as last polled (CAMDETECT_UNKNOWN for others).
int camdetect_state(int camera);
// Detect mode of a camera's input (1 or 2; 0 before any is set).
void camdetect_set_detect_mode(int camera, int mode);
int camdetect_detect_mode(int camera);
// Poll period in ticks (at least 1).
void camdetect_set_poll_period(int ticks);
int camdetect_poll_period();
// One poll of every camera now: updates the states and reports them.
void camdetect_poll();
// Replaces the decoder probe (NULL: the decoders again).
void camdetect_set_probe(camdetect_probe_fn probe);
// The decoder probe.
int camdetect_decoder_probe(int camera);
// Tests: stops the thread, forgets states and callbacks.
void camdetect_reset_for_test();
