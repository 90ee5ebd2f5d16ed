// Grab engines and grab requests (source img_grab, log prefix "IMG_GRAB:").
//
// A grab engine owns one video-input port and the decoder behind it and
// collects camera fields into buffers its callers supply. The framestore
// driver, local compression and motion detection submit GRAB_REQ records;
// the engine queues them per camera, selects cameras on its decoder
// channels, lets each channel settle, serves the port one request at a
// time and reports every completed frame through the deferred handler
// "GRAB_CALLBACKS", which calls the request's callback with interrupts
// enabled and queues the request again while frames remain.
//
// Request states (the status word while the engine holds the request):
//   1 held (hold word set)            7 camera being selected on the port
//   2 waiting for its camera enabled  8 waiting for a field interrupt
//   3 pending (to get a channel)      9 collecting
//   4 waiting for its channel to settle   10 collected by a halt
//   5 on its channel's ready list     11 waiting for a halt to be served
//   6 on the port queue               12 image format being set
// Final status: 0 success, -2 no video or a time-out, -3 cancelled by a
// halt (or by grab_request_cancel).
//
// Channel states: 0 camera being selected -> (selection done) 1 settling
// -> (settle count out, video) 2 video confirmed -> (settle count out) 3
// ready. Port states: 0 idle, 2 camera being selected, 3 waiting for a
// field interrupt, 4 waiting for the second interrupt of a field start, 5
// field start, 6 collecting, 7 and 8 measuring the video rate, 9 image
// format being set, 10 collecting a mode grab.
//
// Contexts: submission in any thread; queueing and scheduling at IPROC
// level; field interrupts, collection completions and the tick at
// interrupt level; callbacks in GRAB_CALLBACKS. Every list and counter is
// changed with interrupts masked; the decoder calls made masked never
// wait (the image format is a queued write, the video-present check reads
// the decoder's shadow).
//
// Time: settle counts and time-outs count the timer service's tick (one a
// millisecond). A once-a-second check in the SEC_TICK thread reads each
// decoder's video-present status live, so a camera that lost its video is
// seen by the engine's interrupt-level checks.
#pragma once

#include <cstdint>

constexpr uint32_t GRAB_REQ_MAGIC = 0x47726162;  // the bytes "barG" in memory
constexpr int GRAB_ENGINES_MAX = 2;
constexpr int GRAB_CHANNELS_MAX = 4;
constexpr int GRAB_CAMERA_MAP_SIZE = 33;          // cameras 0-32
constexpr int GRAB_MAX_PPL = 1600;
constexpr int GRAB_MAX_LINES = 1200;
constexpr int GRAB_RATE_625 = 3277;
constexpr int GRAB_RATE_525 = 3932;
constexpr uint32_t GRAB_FLAG_MODE = 0x10000;      // operation 4 needs it

// Operations.
constexpr int32_t GRAB_OP_GRAB = 0;
constexpr int32_t GRAB_OP_CAMTEST = 1;
constexpr int32_t GRAB_OP_HALT = 2;
constexpr int32_t GRAB_OP_VIDRATE = 3;
constexpr int32_t GRAB_OP_MODE = 4;

// Final statuses and submit results.
constexpr int GRAB_OK = 0;
constexpr int GRAB_NO_VIDEO = -2;
constexpr int GRAB_HALTED = -3;
constexpr int GRAB_ZERO_REPEAT = -1;
constexpr int GRAB_BAD_REQUEST = -4;

// Request states.
enum grab_req_state : int32_t {
  GRQ_HELD = 1,
  GRQ_CAM_WAIT = 2,
  GRQ_PENDING = 3,
  GRQ_SETTLE_WAIT = 4,
  GRQ_READY = 5,
  GRQ_PORT_QUEUE = 6,
  GRQ_SELECTING = 7,
  GRQ_FIELD_WAIT = 8,
  GRQ_COLLECTING = 9,
  GRQ_HALT_COLLECTED = 10,
  GRQ_HALT_WAIT = 11,
  GRQ_FORMAT = 12,
};

// Port states.
enum grab_port_state : int32_t {
  GPORT_IDLE = 0,
  GPORT_SELECTING = 2,
  GPORT_FIELD_WAIT = 3,
  GPORT_SECOND_WAIT = 4,
  GPORT_FIELD_START = 5,
  GPORT_COLLECTING = 6,
  GPORT_RATE_FIRST = 7,
  GPORT_RATE_SECOND = 8,
  GPORT_FORMAT = 9,
  GPORT_MODE_COLLECTING = 10,
};

struct GRAB_REQ;
// Completion callback, called as (request, argument, context) with
// interrupts enabled. Word aligned.
typedef void (*grab_callback_fn)(GRAB_REQ *request, intptr_t argument, void *context);

// A grab request, owned by the caller. Caller's fields first; the engine
// writes the rest.
struct GRAB_REQ {
  int32_t operation;       // GRAB_OP_*
  int32_t camera;          // 1 to the number of cameras (through the camera map)
  int32_t channel_wanted;  // -1: the engine chooses
  int32_t caller0;
  int32_t start_line, start_pixel, line_count, pixel_count;
  int32_t vscale, hscale;  // decoder scaling factors (0x100 = 1:1)
  int32_t field_pair;      // 1: two fields of a frame into the two buffers
  int32_t ilace;           // 0 buff0 only, 1 buff1 only, 2-4 both
  volatile int32_t hold;   // non-zero: kept on the held list
  uint8_t *buff0, *buff1;  // first and second field (or the frame)
  intptr_t caller1, caller2;
  int32_t line_len;        // bytes from one line to the next in the destination
  uint32_t flags;
  grab_callback_fn callback;
  intptr_t callback_arg;   // the camera, by custom
  void *callback_context;
  // Engine state.
  int32_t status;          // final status, or the request state while held
  int32_t parity;          // of its first field (2 unknown)
  int32_t skipped;         // a field was skipped once
  int32_t field_counter;   // fields collected; video rate: the field period in ms
  uint16_t timestamp;      // 16-bit milliseconds of the last frame
  int32_t last;            // set when finished
  GRAB_REQ *next;          // queue link
  int32_t repeat_count;    // frames still to grab
  uint32_t magic;          // GRAB_REQ_MAGIC while queued
  int32_t cam_slot;        // the engine's camera (after the camera map)
  int32_t engine;
  int32_t in_use;
  int32_t channel;         // the channel it holds, -1 none
  int32_t field_index;     // 0 first field, 1 second field of a pair
  uint32_t stamp_ms;       // when it was queued
};

// The grab operation table: slot 0 img_grab_initialise, slot 1
// grab_request_submit; slots 2-5 belong to local compression.
struct grab_ops {
  int (*initialise)(int video_standard);
  int (*submit)(GRAB_REQ *request, int repeat_count);
  void *local_compress[4];
};
extern grab_ops img_grab_ops;

// The camera map (entries 0-32, initially the identity).
extern int32_t img_grab_camera_map[GRAB_CAMERA_MAP_SIZE];
// Decoder channels one engine keeps selected at once (system-wide).
extern int32_t img_grab_channels;
// Inverts the parity read from the decoder.
extern int32_t img_grab_field_inversion;
// Called with the decoder at the end of each field interrupt; while none
// is installed the field interrupt is switched off on every arrival.
extern void (*img_grab_field_hook)(int decoder);

// Once (later calls 0): the standard must be 0 or 1, else -1; -1 also
// when a decoder does not initialise.
int img_grab_initialise(int video_standard);
// Validates and queues a request for repeat_count frames (a halt: 1).
// 0 queued, -1 zero repeat count, -4 bad request, or the engine's check.
int grab_request_submit(GRAB_REQ *request, int repeat_count);
// Completes the current frame of a request; called with interrupts masked.
void img_grab_complete_request(int engine, GRAB_REQ *request, int status);
// Cancels a request: 0 when it completed at once (status -3), 1 when it
// completes later (its next completion is its last), -1 for NULL.
int grab_request_cancel(GRAB_REQ *request);
// Clears a request's hold word; a held request is queued again.
void grab_request_release_hold(GRAB_REQ *request);
// The per-camera grab flag: enabling queues the camera's waiting requests.
void img_grab_set_camera_enable(int camera, int on);

// Diagnostics.
int img_grab_engine_count();
int img_grab_camera_count();
int img_grab_port_state(int engine);
void img_grab_frame_counts(int engine, int *good, int *failed);
// The settling words the engines use (9 words).
void img_grab_settling(int32_t *out);
// Runs the once-a-second video check now, in the calling thread.
void img_grab_video_check();

// Tests: every engine stopped and forgotten (requests still queued are
// dropped), so img_grab_initialise runs again.
void img_grab_reset_for_test();
