// Camera failure detection and the camera-fail picture.
//
// The camera-detect service (capture/camdetect.h) reports at every poll
// whether each camera has video. This module turns those reports, and the
// reports of other producers (the compression engine reports stalled
// collections as process "COLLECTION"), into each camera's fail state:
// the 64-bit camera-fail mask behind `cam_fail` and `cam_fail_mask`. It
// announces failures and restorations as system events and SNMP alarm
// counts, switches on cameras whose video appears while automatic camera
// detection is enabled, and prepares the picture sent in place of a
// failed camera's images.
//
// States of a camera and the calls that move it (camfail_update_camera):
//   working  --fail report-->                       failed (reported at once)
//   failed   --restore report within 1 s of the
//              last fail report-->                  failed ("restored during
//                                                   minimum cam fail period",
//                                                   logged once per period)
//   failed   --restore report more than 1 s after
//              the last fail report-->              working
// Every fail report restarts the one-second period.
//
// Locking: g_lock of camfail.cpp (a recursive mutex) guards the masks and
// the per-camera counters; the masks are also read with interrupts masked.
// Callbacks (change callbacks, hooks) run with it held.
#pragma once

#include <cstdint>

#include "compress/img_struct.h"

constexpr int CAMFAIL_CAMERAS_MAX = 64;
constexpr int CAMFAIL_SNMP_FAIL_COUNTER = 13;
constexpr int CAMFAIL_SNMP_RESTORE_COUNTER = 14;
constexpr int CAMFAIL_EVENT_KIND = 3;
constexpr uint32_t CAMFAIL_PIC_MODE = 0x2000;        // picture mode bit of the camera-fail picture
constexpr int CAMFAIL_BUILTIN_WIDTH = 352;
constexpr int CAMFAIL_BUILTIN_HEIGHT = 256;
constexpr int CAMFAIL_BUILTIN_Q = 42;
constexpr uint32_t CAMFAIL_NO_FILE_BUFFER = 0x3000;  // buffer for the built-in picture

// The built-in camera-fail picture: the scan data (4:2:0, ending FF D9) of
// a JPEG of 352 x 256 pixels whose tables are those of Q 42, as the
// compression engine's pictures are kept (compress/jfif.h builds the rest).
extern const uint8_t camfail_builtin_scan[];
extern const uint32_t camfail_builtin_scan_size;  // 11588

// Where failures and restorations go besides the masks. A NULL post_event
// posts to the system event channel (sysevent_post: kind, camera, value);
// a NULL snmp_counter_add counts nowhere (the SNMP agent sets it).
struct camfail_hooks {
  // Posts a system event of kind for camera (1-based) with value (1 failed, 0 restored).
  void (*post_event)(int kind, int camera, int value);
  // Adds delta to an SNMP alarm counter.
  void (*snmp_counter_add)(int counter, int delta);
};
void camfail_set_hooks(const camfail_hooks *hooks);

// Called after a camera's fail state changed (camera 1-based, failed 1 or 0).
typedef void (*camfail_change_fn)(int camera, int failed);
// Adds a change callback (at most 8); 0 or -1.
int camfail_add_change_callback(camfail_change_fn fn);

// Registers `cam_ana_present_mask` and `disable_cam_detect` (once).
void camfail_register_sysvars();
void failhand_register_sysvars();

// Starts detection for cameras 1..cameras (0: the unit's camera count):
// attaches the detection callback, records each camera's present state,
// then polls once a tick for 2 seconds and once a second after that.
void failhand_init(int cameras = 0);
// The detection callback (camera 1-based, flags bit 0 lost, bit 1 present).
void failhand_detect_callback(int camera, int flags);
// Logs and acts on a report (camera 1-based).
void failhand_detect(int camera, int present, const char *message, const char *process);

// The state machine (camera 0-based). Reports of other producers come here.
void camfail_update_camera(int camera, int failed, const char *process);
// The camera-fail mask ANDed with the enabled cameras (live_cam AND the installed cameras).
void camfail_get_fail_mask(uint32_t out[2]);
// The raw mask (the storage behind `cam_fail_mask`).
uint32_t *camfail_mask_storage();
// Cameras whose fail state changed since the last call (cleared by it).
void camfail_take_changed_mask(uint32_t out[2]);
// Cameras last reported with video.
void camfail_video_present_mask(uint32_t out[2]);
// `disable_cam_detect`.
void camfail_set_disable_detect(int32_t value);

// Loads the camera-fail picture into *image: a picture buffer (header,
// no text, data) from the image heap, freed first when *image is set.
// The file "/<app_drive>/<webpages>/images/camfail.jpg" is used when it
// exists and fits the maximum picture size; else the built-in picture.
// The title is camera's (1-based; 0 for none). 0, or -1 when no buffer
// could be had (*image is then NULL).
int camfail_load_image(pic_header **image, int camera = 0);
// Frees a picture of camfail_load_image.
void camfail_free_image(pic_header **image);
// The data of a loaded picture (behind its header).
inline const uint8_t *camfail_image_data(const pic_header *image) {
  return reinterpret_cast<const uint8_t *>(image) + PIC_HEADER_SIZE + image->text_length;
}

// Tests: every camera working, counters and callbacks cleared.
void camfail_reset_for_test();
// Tests: failhand_init without the 2-second settling sleep.
void failhand_set_settle_for_test(int ticks);
