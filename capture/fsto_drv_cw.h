// The CW5631 framestore driver (source fsto_drv_cw, log prefix
// "FSTO_DRV_CW:").
//
// Serves the framestore requests of the front end (capture/fsto.h) through
// its FSTO_VECS table; the front end's codec number is the framestore
// number here. Each framestore (at most MAX_VMUX_OUTPUT_FRAMESTORES) is
// divided into segments by the layout; for a segment the driver runs a
// live collection (a repeating grab of a camera through the board's grab
// engine, each frame then scaled and deinterlaced into a display buffer),
// decompresses a JPEG picture into a display buffer, clears the segment,
// or halts. Finished display buffers go to the display port.
//
// The SoC's scaler and deinterlacer are done in software here: nearest
// pixel-pair scaling from the grabbed window to the segment's window; a
// single field is line-doubled by the vertical scaling, a field pair is
// woven, and with adf_deinterlace set the woven frame is smoothed
// vertically (1-2-1) against combing; cameras in vout_mirror_h_cam_mask /
// vout_mirror_v_cam_mask are mirrored.
//
// Framestore states: not built -> (fsto_initialise) built; a halt moves it
// to halt in progress (requests submitted meanwhile wait in order) until
// every live grab it cancelled has ended, then back.
//
// Locking: g_lock (recursive) guards the framestore records and pools; it
// is not held while request callbacks run.
#pragma once

#include <cstdint>

#include "capture/fsto.h"

constexpr int MAX_VMUX_OUTPUT_FRAMESTORES = 2;
constexpr int FSTO_CW_GRAB_POOL = 128;
constexpr int FSTO_CW_DECOMP_POOL = 64;
constexpr int FSTO_CW_SCALE_POOL = 64;
constexpr int FSTO_CW_BG_RING = 64;
constexpr int FSTO_CW_SEGMENTS = 31;
constexpr int FSTO_CW_SETTINGS_WORDS = 11;
constexpr int FSTO_CW_MAX_IMAGE = 524288;
constexpr int FSTO_CW_POOL_SEGMENTS = 160;  // the frame-buffer pool it builds (cam_grab's size)

// Results.
constexpr int FSTO_CW_BAD_FS = -1;
constexpr int FSTO_CW_NOT_SUPPORTED = -3;
constexpr int FSTO_CW_BAD_PARAMS = -4;
constexpr int FSTO_CW_NO_RESOURCES = -6;
constexpr int FSTO_CW_NOT_SET_UP = -7;
constexpr int FSTO_CW_NO_GRAB = -8;

extern const FSTO_VECS fsto_drv_cw_vecs;

// Framestores the driver keeps (1 or 2; default 2).
extern int32_t fsto_cw_framestore_count;
// The camera count (cameras 1 to it may be collected; default 4).
extern int32_t fsto_cw_camera_count;
// The decoder side's video state per camera (0-32); 3 or more: not
// collected unless the request forces it.
extern int32_t fsto_cw_video_state[33];
// System variables the driver registers.
extern int32_t fsto_cw_adf_deinterlace;
extern uint32_t fsto_cw_mirror_h_mask, fsto_cw_mirror_v_mask;

// Registers the table as the front end's default and for codec 0..count-1.
void fsto_drv_cw_register();

// Slot 1: builds framestore fs. 0, -1 bad framestore or standard, -6.
int fsto_initialise(int fs, int video_standard, void *settings);
// Slot 4.
int fsto_cw_submit(int fs, fsto_request *request, int repeat_count);
int fsto_get_seg_info(int fs, intptr_t a, intptr_t b);
void fsto_set_scale_info_callback(int codec, int fs, void (*callback)(void *));
void fsto_remove_scale_info_callback(int codec, int fs);
int fsto_scale_reenqueue(int codec, int fs);

// Scale information handed to the scale-information callbacks.
struct fsto_scale_info {
  int fs, segment, camera;
  int in_width, in_height, out_width, out_height;
  int deinterlace;
};

// The software scaler: scales a UYVY picture (in_w x in_h, in_stride)
// into out (out_w x out_h, out_stride); mirror bits 1 horizontal, 2
// vertical; smooth 1 applies the vertical 1-2-1 filter.
void fsto_cw_scale(const uint8_t *in, int in_w, int in_h, int in_stride, uint8_t *out, int out_w,
                   int out_h, int out_stride, int mirror, int smooth);

// Checks a compressed-image reply: 0 for a JPEG (type 2) with 4-byte
// aligned data of more than 3 and at most 524288 bytes, else logs
// "invalid image" and returns -1.
int fsto_cw_check_image(int type, const void *data, int size);

// Observations (tests): the display buffer shown last on a segment is read
// through the display port; these give the driver's side.
int fsto_cw_halt_in_progress(int fs);
int fsto_cw_grabs_in_use();

// Tests: every framestore forgotten (live grabs must have ended).
void fsto_cw_reset_for_test();
