// The compression engine (log prefixes "COMPRESS:", "REQUEST:",
// "HOSTWRITE:", "VMD:"): grabbed camera frames become JPEG, MPEG-4 or
// H.264 pictures on the coprocessor's encoder, in one compressed-image
// ring (compress/comp_ring.h), delivered through the registered `putpic`.
//
// Threads: "Request" (fills a picture request from the picture-request
// source and submits the grab), "Compress" (encodes every output of the
// request into the ring), "Hostwrite" (delivers through putpic, frees the
// ring space, returns the request), "VMD Coll" (motion-detection frames)
// and "Compress Diag" (reports cameras whose motion-detection frames
// stopped).
//
// A picture request cycles: "empty_pic_q" -> Request (filled, grab
// submitted) -> grab completion -> "compress_q" -> Compress ->
// "host_write_q" -> Hostwrite -> "empty_pic_q". Grabs in flight are held
// to the configured maximum by "grabcnt".
//
// A source may hand over a frame it holds: request type 6 with `frame`
// (one reference, given to the engine), `width`, `lines` and
// `line_length` filled; the Request thread passes it on without a grab.
//
// Output quality words (compress_output.quality, from the requester's
// stream quality words): JPEG quality[0] is a fixed Q factor (1..255; 0:
// size control towards quality[1] bytes, or the record target size when
// that is 0); MPEG-4 and H.264 quality[0] is a fixed quantiser (0:
// automatic) and quality[1] the GOV length (0: the configured default).
//
// Locks: the queues carry each request to one thread at a time, so a
// request's fields belong to the thread holding it; the per-camera encoder
// state belongs to the Compress thread; counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "capture/dispbuff.h"
#include "capture/grab.h"
#include "compress/comp_ring.h"
#include "compress/img_struct.h"

constexpr uint32_t PIC_INFO_VERSION = 0x00010002;
constexpr int COMPRESS_STREAMS = 27;
constexpr int COMPRESS_TYPES = 2;          // outputs per stream
constexpr int COMPRESS_MAX_CAMERAS = 64;
constexpr int COMPRESS_TEXT_MAX = 1024;    // comment text of one picture
constexpr int COMPRESS_JPEG_TARGET_SLACK = 452;
constexpr int COMPRESS_MPEG4_TARGET_SLACK = 3616;

// Request types.
constexpr int32_t PIC_REQ_TRANSCODE = 1;
constexpr int32_t PIC_REQ_LIVE = 3;
constexpr int32_t PIC_REQ_PRETRIG = 5;
constexpr int32_t PIC_REQ_HELD_FRAME = 6;

// Request status.
constexpr int32_t PIC_STATUS_DONE = 0;
constexpr int32_t PIC_STATUS_GRAB_FAILED = 1;
constexpr int32_t PIC_STATUS_GRAB_NO_FRAME = 3;
constexpr int32_t PIC_STATUS_COMPRESS_FAILED = 4;

// Codec kinds of an output.
constexpr int32_t CODEC_KIND_JPEG = 0;
constexpr int32_t CODEC_KIND_MPEG4 = 1;
constexpr int32_t CODEC_KIND_MPEG4_GOV = 2;
constexpr int32_t CODEC_KIND_MPEG4_B = 3;
constexpr int32_t CODEC_KIND_H264 = 4;

struct pic_info {
  uint32_t version;       // PIC_INFO_VERSION
  int32_t camera;         // 1-based
  int32_t src_width, src_height;
  int32_t type;           // PIC_REQ_*
  int32_t res_code;       // of the grab, -1 unknown
  int32_t status;         // PIC_STATUS_*
  int32_t full_width, full_height;
  uint32_t time;
  int32_t utc_offset;     // minutes
};

struct compress_output {
  int32_t active;
  uint32_t flags;         // bit 0: also to the pre-trigger store
  int32_t n_pictures;     // 1
  int32_t codec_kind;     // CODEC_KIND_*
  int32_t vid_format;     // the header's vid_format (the requester's compress type)
  int32_t res_code;
  uint8_t *pic;           // the picture in the ring (cleared once freed)
  int32_t size;           // wanted bytes on entry; produced, -1 on failure
  uint32_t packed_wh;     // width low 16 bits, height high 16 bits
  int32_t quality[2];     // see the file comment
  int32_t q_used;         // the Q factor or quantiser the picture was made with
  int32_t frame_type;     // 0 intra, 1 predicted
  pic_header header;      // built when the request is filled
  uint32_t text_length;
  char text[COMPRESS_TEXT_MAX];
};

struct compress_pic_request {
  pic_info info;
  compress_output out[COMPRESS_STREAMS][COMPRESS_TYPES];
  int32_t stream_active[COMPRESS_STREAMS];
  int32_t analysis_after, analysis_after2, immediate_hook;
  // Grab section.
  GRAB_REQ grab;
  int32_t grab_in_use;
  int32_t vmd_only;
  int32_t field_mode;     // the frame holds one field
  int32_t lines, width, line_length, xoff, yoff;
  DISP_BUFF *frame;
  int32_t owns_frame;
  // The channel's part.
  int32_t channel;
  int32_t codec;
  uint32_t request_no;
  uint64_t camera_mask;
  void *heap_block;       // released after delivery
};

// Callbacks given to compress_init.
typedef int (*compress_source_fn)(int a, int b, compress_pic_request *request);
typedef int (*compress_putpic_fn)(int a, uint32_t camera, compress_pic_request *request, void *arg);

// The engine's settings (product configuration items).
struct compress_config {
  int32_t max_outstanding_grabs;  // "Maximum number of active grab/compress requests"
  int32_t disp_buff_alloc;        // "Number of display buffer memory segments"
  uint32_t ring_size;             // "Size of image compress buffer" (0: 2 MiB, enlarged to fit)
  int32_t max_width, max_height;  // the largest picture configured
  int32_t cameras;                // "Maximum number of supported cameras"
  int32_t default_gov;            // GOV length when a request names none
  int32_t video_wanted;           // wanted bytes of an MPEG-4/H.264 picture (automatic quantisers)
};
compress_config compress_default_config();
// Takes the settings compress_init uses (before it runs).
void compress_configure(const compress_config *config);
const compress_config *compress_get_config();

// One-time start of the engine; 0, or -1 when it did not start (logged).
// Once running, a further call with the same source and putpic is 0 and
// one with others is refused (-1, logged): the engine keeps its callbacks.
int compress_init(int video_standard, int camera_detect, int pretrig_default, compress_source_fn source,
                  compress_putpic_fn putpic, void *hook2, void *pretrig_host, void *vmd_source);
int compress_initialised();
compressed_image_buffer *compress_ring();
// Number of picture requests in the pool (N).
int compress_pool_size(int max_outstanding_grabs);

// The JPEG size control: the next Q after a picture of size bytes aimed at
// target bytes, clamped to lo..hi.
int compress_jpeg_next_q(int q, int size, int target, int lo, int hi);
// Bytes reserved in the ring for an output of this kind and size.
uint32_t compress_reservation(int codec_kind, int width, int height);

// A motion-detection request (posted by motion-detection clients): the
// client's callback gets the camera's latest low-resolution frame (one luma
// sample in eight across a field) in the result words, or frame NULL when
// the grab failed.
struct compress_vmd_request {
  int32_t camera_index;   // 0-based
  int32_t deliver_now;    // set on the re-post after a new frame
  void (*callback)(compress_vmd_request *request);
  const uint8_t *frame;   // results
  int32_t width, height, stride;
  void *client;
};
constexpr int COMPRESS_VMD_QUEUE = 64;
constexpr uint32_t COMPRESS_VMD_INTERVAL_MS = 1000;

// States of a camera's motion detection (compress_vmd_state).
constexpr int VMD_STATE_DELIVERED = 3;
constexpr int VMD_STATE_TIMEOUT = 4;
constexpr int VMD_STATE_WAITING = 5;
constexpr int VMD_STATE_GRAB = 6;
constexpr int VMD_STATE_QUEUE_FULL = 15;
constexpr int VMD_STATE_QUEUED = 16;

// Posts a request on "vmd_req_q": 0, or -1 (engine not started, NULL
// request, queue full; logged).
int compress_post_vmd_request(compress_vmd_request *request);
// Takes a free picture request without waiting and submits a one-field
// grab of camera (1-based) for motion detection. 0 or -1.
int compress_submit_vmd_grab(int camera);
struct compress_vmd_counts {
  uint32_t requests, deliveries, timeouts, grabs;
  int32_t state;
};
compress_vmd_counts compress_vmd_state(int camera_index);
// One check of the Compress Diag thread (it runs one every 30 minutes):
// each camera with motion-detection activity whose delivery count has not
// moved since the last check is logged. The number logged.
int compress_diag_check();

// One frame (packed 4:2:2, width x height, line_length bytes a line) to a
// whole JPEG (4:2:2, Q 1..255) in dest, outside the task flow (the image
// support of the video analytics). The JPEG's size; 0 for a NULL dest, -1
// for a dest not 4-byte aligned, a bad frame, too little room or an encode
// error.
int compress_frame_to_jpeg(const DISP_BUFF *frame, int width, int height, int line_length, int q, uint8_t *dest,
                           int dest_size, int camera);

struct compress_stats {
  uint32_t requests, grabs, grab_failures, compressed, failed_outputs, delivered, putpic_errors, ring_waits;
};
compress_stats compress_get_stats();
