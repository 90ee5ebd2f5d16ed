// JPEG decompression task of the display side (log prefix "JPEG_DECOMP:").
//
// Callers queue a decompression descriptor; the task "JPEG_DECOMP" decodes
// the picture with libjpeg-turbo into the descriptor's output area, in
// 4:2:2 YUV (U Y0 V Y1, 2 bytes a pixel) or 32-bit pixels (R G B X), and
// calls the descriptor's completion in the task. A picture larger than the
// area is reduced by the decoder's scaling (1/2, 1/4 or 1/8) until it
// fits, or else clipped at the right and bottom; a smaller one fills the
// top left of the area.
//
// Locking: one lock guards the queue and the running flag.
#pragma once

#include <cstdint>

constexpr int JPEG_DECOMP_QUEUE = 16;
constexpr int JPEG_DECOMP_NOT_RUNNING = -2;
constexpr int JPEG_DECOMP_QUEUE_FULL = -6;
constexpr int JPEG_DECOMP_BAD_DESC = -1;

// Output formats.
constexpr int JPEG_OUT_UYVY = 0;  // 2 bytes a pixel
constexpr int JPEG_OUT_RGBX = 1;  // 4 bytes a pixel

struct jpeg_decomp_desc;
typedef void (*jpeg_decomp_done_fn)(jpeg_decomp_desc *desc);

struct jpeg_decomp_desc {
  const uint8_t *data;  // the JPEG picture
  int32_t length;
  uint8_t *out;         // output area
  int32_t out_width, out_height, out_line_length;
  int32_t format;       // JPEG_OUT_*
  jpeg_decomp_done_fn completion;  // called when done; may be empty
  void *user;
  // Results.
  int32_t status;       // 0, or -1 for a picture that could not be decoded
  int32_t width, height;  // the size written into the area
};

// Starts the task once (later calls 0); 0 or -1.
int jpeg_decomp_start();
// Stops the task after the queued pictures (tests).
void jpeg_decomp_stop();
// Queues desc: 0, -2 when the task is not running, -6 when its queue is
// full, -1 for a bad descriptor.
int jpeg_decompress_image(jpeg_decomp_desc *desc);
// Decodes desc now, on the calling thread; its status.
int jpeg_decomp_run(jpeg_decomp_desc *desc);
