// Framestore requests and the framestore driver front end.
//
// A framestore is one output picture area kept filled with live video of a
// camera, a decompressed picture, or cleared. Display, streams, analytics
// and the browser ask for this with framestore requests (fsto_request).
// The front end routes each request to the driver registered for its codec
// (a video coprocessor channel), fans a segment clear for every camera out
// to all codecs when the codec's driver asks for that (kind 5), forwards
// the driver's other operations, and keeps per camera and framestore a
// copy of the request last applied, with a changed flag that the display
// side polls.
#pragma once

#include <cstdint>

constexpr int FSTO_CODECS = 16;
constexpr int FSTO_CAMERAS = 32;       // kept records: cameras 1-32
constexpr int FSTO_FRAMESTORES = 3;    // kept records: framestores 0-2
constexpr int FSTO_KIND_CW5631 = 4;
constexpr int FSTO_KIND_SPLIT = 5;     // segment clears are fanned out
constexpr int FSTO_WINDOW_RECORD = 24;  // bytes of a segment window record

// Results of the front end.
constexpr int FSTO_NO_DRIVER = -3;

// Operations of a request.
constexpr int32_t FSTO_OP_LIVE = 0;
constexpr int32_t FSTO_OP_DECOMPRESS = 1;
constexpr int32_t FSTO_OP_CLEAR = 2;
constexpr int32_t FSTO_OP_HALT = 3;
constexpr int32_t FSTO_OP_DECOMPRESS2 = 4;
constexpr int32_t FSTO_OP_HALT_CAMERA = 6;

struct fsto_request;
// Completion of a request, called as (fs_num, request, status) when the
// driver is done with it. Word aligned.
typedef void (*fsto_callback_fn)(int fs_num, fsto_request *request, int status);

// One request. The caller owns it until its completion callback has run.
struct fsto_request {
  int32_t operation;      // FSTO_OP_*
  int32_t camera_num;     // 1 to the number of cameras; 0 none or all
  int32_t caller_word0;
  int32_t codec;          // 0-15; negative: the codec given as argument
  int32_t segment;        // window of the framestore's layout
  int32_t fs_scale;       // 0-4
  int32_t x, y, width, height;
  int32_t caller_word1;
  int32_t overlay_plane;  // 0 or 1
  void *data_ptr;         // compressed image, or the caller's data for live
  int32_t fs_mode;        // set by the driver: the framestore's current mode
  int32_t caller_word2, caller_word3;
  int32_t force_live;     // non-zero: collect whatever the camera's video state
  int32_t ilace_req;      // 0-4
  void *image_ptr;        // decompression: non-NULL, 4-byte aligned
  int32_t len;            // decompression: at least 4
  void *data_ptr2;        // decompression: non-NULL, 4-byte aligned
  int32_t len2;           // at least 32
  fsto_callback_fn callback_ptr;
  int32_t caller_words[8];
  int32_t status;         // the driver's result; gathered for a fanned-out clear
  // Driver working state (written by the driver, not by the caller).
  int16_t completed;      // 1 once completed or refused
  int16_t pad;
  int32_t fs_num;
  int32_t repeat_count;
  void *grab_req;
  int32_t col_hstart, col_vstart, col_ppl, col_lines;
  uint32_t col_mode;
  int32_t live;
};

// A driver's table of operations. Word 0 is the driver kind; then 23
// operations, codec first in every call, and a NULL end.
struct FSTO_VECS {
  int32_t kind;  // FSTO_KIND_CW5631 or FSTO_KIND_SPLIT
  // 1: initialise (codec, video standard, settings). May be empty.
  int (*initialise)(int codec, int video_standard, void *settings);
  // 2, 3: framestore operations not called through the front end.
  int (*op2)(int codec, intptr_t a, intptr_t b);
  int (*op3)(int codec, intptr_t a, intptr_t b);
  // 4: request submit (codec, request, repeat_count); the driver's result.
  int (*submit)(int codec, fsto_request *request, int repeat_count);
  // 5, 6: not called through the front end.
  int (*op5)(int codec, intptr_t a, intptr_t b);
  int (*op6)(int codec, intptr_t a, intptr_t b);
  // 7: framestore operation with two arguments; its result.
  int (*op7)(int codec, intptr_t a, intptr_t b);
  // 8, 9: not called through the front end.
  int (*op8)(int codec, intptr_t a, intptr_t b);
  int (*op9)(int codec, intptr_t a, intptr_t b);
  // 10: one argument; 11: three; 12: two; each returns its result.
  int (*op10)(int codec, intptr_t a);
  int (*op11)(int codec, intptr_t a, intptr_t b, intptr_t c);
  int (*op12)(int codec, intptr_t a, intptr_t b);
  // 13-16: not called through the front end.
  int (*op13)(int codec, intptr_t a, intptr_t b);
  int (*op14)(int codec, intptr_t a, intptr_t b);
  int (*op15)(int codec, intptr_t a, intptr_t b);
  int (*op16)(int codec, intptr_t a, intptr_t b);
  // 17: segment information (codec, a, b); unsupported by the CW5631 driver.
  int (*get_seg_info)(int codec, intptr_t a, intptr_t b);
  // 18: copies the 24-byte window record of (fs, seg) into out.
  void (*get_seg_window)(int codec, int fs, int seg, void *out);
  // 19, 20: set / remove the scale-information callback of a framestore.
  void (*set_scale_info_callback)(int codec, int fs, void (*callback)(void *));
  void (*remove_scale_info_callback)(int codec, int fs);
  // 21: queue image (codec, fs, image, argument); its result.
  int (*queue_image)(int codec, int fs, void *image, intptr_t argument);
  // 22: re-enqueue the scaler of a framestore; its result.
  int (*scale_reenqueue)(int codec, int fs);
  // 23: framestore operation with one argument; its result.
  int (*op23)(int codec, intptr_t a);
  void *end;  // always NULL
};

// Settings of the video start-up: the number of framestore codecs (fan-out
// range) and whether the system runs a single framestore codec.
extern int32_t fsto_codec_count;       // initially 1
extern int32_t fsto_single_codec;      // initially 0

// Stores the table of codec: -1 for codec above 15 (or negative) or a NULL
// table, else 0.
int fsto_drv_register(int codec, const FSTO_VECS *vecs);
// The table registered for codec, or NULL.
const FSTO_VECS *fsto_drv_get(int codec);
// The framestore driver's own table that fsto_drv_initialise registers
// for a codec without one (set by that driver; NULL until then).
void fsto_drv_set_default(const FSTO_VECS *vecs);
// Registers the default table for codec when it has none, then calls slot 1.
int fsto_drv_initialise(int codec, int video_standard, void *settings);

// Routes a request (see fsto.cpp); the driver's result, -3 without one.
int fsto_request_submit(int codec, fsto_request *request, int repeat_count);

// Forwarders: -3 when the codec has no table or the slot is empty.
int fsto_drv_op7(int codec, intptr_t a, intptr_t b);
int fsto_drv_op10(int codec, intptr_t a);
int fsto_drv_op11(int codec, intptr_t a, intptr_t b, intptr_t c);
int fsto_drv_op12(int codec, intptr_t a, intptr_t b);
int fsto_drv_get_seg_info(int codec, intptr_t a, intptr_t b);
int fsto_drv_get_seg_window(int codec, int fs, int seg, void *out);
int fsto_drv_set_scale_info_callback(int codec, int fs, void (*callback)(void *));
int fsto_drv_remove_scale_info_callback(int codec, int fs);
int fsto_drv_queue_image(int codec, int fs, void *image, intptr_t argument);
int fsto_drv_scale_reenqueue(int codec, int fs);
int fsto_drv_op23(int codec, intptr_t a);

// Kept records. get: copies the record of camera 1-32 in framestore 0-2
// and clears its changed flag; the previous flag, 0 for bad arguments.
int fsto_drv_get_fs_record(int camera, int fs, fsto_request *out);
// set: a NULL record or a framestore outside 0-2 clears the kept record
// to a halt (operation 6) and marks it changed; otherwise copies the
// record in, marking it changed when it differs. Cameras outside 1-32 are
// ignored.
void fsto_drv_set_fs_record(int camera, int fs, const fsto_request *record);

// Tests: forgets every table, kept record and the fan-out state.
void fsto_drv_reset_for_test();
