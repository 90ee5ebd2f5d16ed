// The board layer's answers to the grab engines, the codec and the
// camera-detect service: fixed answers, the decoder calls made on their
// behalf, the input-sense query, the camera and channel maps (identities:
// this board does not remap) and the camera-detect callback list.
#pragma once

#include <cstdint>

#include "core/board_detect.h"

constexpr int BOARD_LINE_INPUT_SENSE = 78;
constexpr int CAM_DTCT_CALLBACKS = 20;

// Fixed answers of the grab-engine and codec tables.
int platform_grab_true();                  // 1
int platform_grab_identity(int value);     // value
int platform_grab_false();                 // 0
int platform_grab_one(int unused);         // 1
int platform_grab_minus_one(int unused);   // -1

// The decoder driver's video-present check on (input, arg, 0); 0 when the
// driver has no such check.
int platform_grab_check_video(int input, int arg);
// Completion: calls fn(object, value) at once; returns 1 (0 for a NULL fn).
int platform_grab_complete(int unused, int value, void (*fn)(void *object, int value),
                           void *object);
// Input select: calls fn(user, b, c), then the decoder driver's select-input
// with (input, c, fn, user); returns 1 (0 for a NULL fn).
int platform_grab_select_input(int input, int b, int c, board_select_fn fn, void *user);
// Input sense: 1 for any input other than 0; for input 0 the level of line
// 78, inverted unless the output runs at 60 Hz.
int platform_grab_input_sense(int input);

// Camera and channel maps: identities.
int platform_map_camera(int camera);
int platform_map_channel(int channel);

// Camera-detect callbacks, called as fn(camera, state).
typedef void (*cam_dtct_fn)(int camera, int state);

// Starts the camera-detect service's callback list (once); 0 or -1.
int cam_dtct_init();
// 1 once the camera-detect service has started.
int cam_dtct_is_initialised();
// The camera-detect query of boards without detection hardware: 0.
int cam_dtct_stub(int camera);
// Adds a callback at the first empty slot. 0, or -1 (NULL, not started,
// all 20 slots used).
int cam_dtct_add_callback(cam_dtct_fn fn);
// Calls every registered callback with (camera, state) in registration
// order under the camera-detect lock, up to the first empty slot.
void cam_dtct_notify(int camera, int state);
// Empties the callback list (tests).
void cam_dtct_clear();
