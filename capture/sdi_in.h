// SDI input: one high-definition camera through the GV7601 receiver into
// the video-input port (log prefixes "SDI:", "SDI_DRV:").
//
// The stream is collected in blocks like the video stream receiver's
// (capture/vstream_rx.h) and block synchronisation runs the same way. Each
// line begins with the line start FFFF 1000 1000 9080 (8 bytes); the
// stream stand-in (platform/vstream_gen.h) follows it with the line number
// and the frame's line count and starts the video 16 bytes into the line,
// where a four-channel line's video starts, so the line descriptors are
// built alike.
//
// Format detection: while the port synchronises, the distance between the
// first two line starts of a block is the measured total line length (in
// 16-bit samples). When it is not the chosen format's, the block handler
// sends the format-detection message (block index 0xFFFF): collection is
// stopped and set up again with the row of that total line length, or,
// when no row has it, with the next row of a round robin over rows 0-5.
//
// Limits an HD format needs beyond the collection ring, checked at every
// collection set-up against the chosen format and logged when short:
//   - the frame-buffer segment pool: one frame's segments (80 for
//     1920 x 1080) at least;
//   - the compression work buffers, made for the engine's configured
//     largest picture (1600 x 1208 when none is configured);
//   - the largest compressed picture (video_p max picture size, 65536 to
//     start with): an HD JPEG needs about width x height / 4 bytes.
//
// Contexts: as the stream receiver, block completions and the set-up of
// a new format run on the port's completion caller; request queues and the
// enable mask are changed with interrupts masked.
#pragma once

#include <cstdint>

#include "capture/grab.h"
#include "capture/vstream_rx.h"

constexpr int SDI_FORMATS = 6;
constexpr int SDI_LINE_START_BYTES = 8;
constexpr int SDI_VIDEO_OFFSET = 16;
constexpr int SDI_SAV_SEARCH = 7928;
constexpr int SDI_NEXT_SAV_SEARCH = 7920;
constexpr int SDI_DETECT_MESSAGE = 0xFFFF;
constexpr int SDI_MAX_FRAME_LINES = 1125;
constexpr int SDI_NOTHING_TO_CANCEL = -5;
constexpr int SDI_WORK_BUFFER_WIDTH = 1600;
constexpr int SDI_WORK_BUFFER_HEIGHT = 1208;
constexpr int SDI_MAX_PIC_SIZE_START = 65536;
constexpr int SDI_ENGINEERING_MODE = 4;  // safe_mode_reason of engineering mode

struct sdi_format {
  int blocks;
  int bytes_per_line;
  int total_line_length;  // samples
  int lines_per_block;
  int width, height;
};
extern const sdi_format sdi_formats[SDI_FORMATS];

extern const grab_engine_ops sdi_grab_ops;
void sdi_rx_install_grab_engine();

int sdi_rx_initialise(int input_standard);
int sdi_grab_request_submit(GRAB_REQ *request, int count);
int sdi_grab_request_cancel(GRAB_REQ *request);
void sdi_rx_camera_enable(int camera, int on);

// The chosen format's size (slot 25 of the GV7601 table).
void sdi_rx_get_size(int *width, int *height);
// The chosen row, the next round-robin row and the synchronisation state.
struct sdi_rx_status {
  int initialised;
  int format;
  int round_robin;
  int synchronised;
  int sav_offset;
  int measured_line_length;
  int detections;
  int frames_completed;
  int lost_sync;
};
void sdi_rx_get_status(sdi_rx_status *out);

// The block completion of the port.
void sdi_rx_complete(int port, int block);
// The format-detection message's work (block index 0xFFFF).
void sdi_rx_detect_format(int measured_total_line_length);

// The size an SDI camera compresses at: the format's size with the height
// rounded down to a multiple of 16.
void sdi_compress_size(const sdi_format *format, int *width, int *height);

// The limits above for format: the number that are short (each logged);
// the values are passed in so the check can be run against any set-up.
struct sdi_limits {
  int pool_segments;     // segments of the frame-buffer pool
  int work_width, work_height;  // the compression work buffers' picture
  int max_pic_size;      // the largest compressed picture accepted
};
// The limits of this build (the pool as built, the engine's configured
// largest picture, the max picture size as set).
void sdi_current_limits(sdi_limits *out);
int sdi_check_limits(const sdi_format *format, const sdi_limits *limits);
// The max picture size the check uses (the video_p setting; starts at 65536).
void sdi_set_max_pic_size(int bytes);

// SAVESDIDATA: writes the collection area to a file of the dump folder
// (engineering mode only; a plain file name, no folders, no ".."). The
// command's work, writing to out.
void sdi_cmd_save(const char *line, void *out);
// The dump folder (default <data dir>/dump).
void sdi_set_dump_folder(const char *path);

// Tests: everything stopped and forgotten.
void sdi_rx_reset_for_test();
