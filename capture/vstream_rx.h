// Video stream receiver of TVP5158 boards (log prefixes
// "VSTREAM_RECEIVER_DRV:", "VSTREAM_DRV:", "VSTREAM:").
//
// The decoder sends the four cameras' lines interleaved in one 16-bit
// stream into the video-input port, each line led by a start-of-active-
// video (SAV) code and a header with its channel and line number (the
// layout is in platform/vstream_gen.h, the stand-in that sends it). The
// receiver collects the stream into a ring of 64 blocks of 64 lines,
// first shifts the DMA so that every block begins at a line start (block
// synchronisation), then sorts the lines of each block into the frame
// buffers of the grab requests waiting on each channel, by one chain of
// DMA descriptors per block. It is the board's grab engine: tvp5158_install
// puts its operations into the grab engine table below.
//
// Synchronisation states of the port (vstream_rx_status):
//   offset unknown -> (SAV found, offset not a multiple of 4) restart the
//   port, still unknown; -> (SAV found, aligned) offset known: offset 0 is
//   synchronised at once, else the block before is lengthened by the
//   offset and the block after it is the block to test -> (the tested
//   block begins with SAV) synchronised, or (it does not) unknown again.
//   More than 2 blocks in a row without SAV restart the port; after more
//   than 31 such SAV restarts the port gives up (disabled) and a Servant
//   job resets the decoder and enables it again.
//
// Contexts: block completions arrive on the port's thread (the simulated
// DMA completion); they are handled there in order, the deferred handler
// and the "vstream" thread of the board folded into that one caller.
// Request queues, counters and block flags are changed with interrupts
// masked; request callbacks are called unmasked after the block's copy.
#pragma once

#include <cstdint>

#include "capture/grab.h"

constexpr int VSTREAM_BLOCKS = 64;
constexpr int VSTREAM_LINES_PER_BLOCK = 64;
constexpr int VSTREAM_LINE_BYTES = 1664;
constexpr int VSTREAM_HEADER_BYTES = 16;
constexpr int VSTREAM_BLOCK_BYTES = VSTREAM_LINE_BYTES * VSTREAM_LINES_PER_BLOCK;
constexpr int VSTREAM_MAX_WIDTH = 720;
constexpr int VSTREAM_MAX_HEIGHT = 576;
constexpr int VSTREAM_CHANNELS = 4;
constexpr int VSTREAM_MAX_LINE_NUMBER = 512;
constexpr int VSTREAM_SAV_MISSES = 2;        // misses in a row before a restart
constexpr int VSTREAM_SAV_RESTARTS_MAX = 31;  // SAV restarts before giving up
constexpr int VSTREAM_PRESYNC_TICKS = 40;    // a request waits this long before synchronisation
constexpr int VSTREAM_DESC_BYTES = 32;
constexpr int VSTREAM_NOTHING_TO_CANCEL = -5;

// A line descriptor of the DMA executive (32 bytes on the board).
constexpr uint32_t VSTREAM_DESC_FLAG_LINE = 0x80;
constexpr uint32_t VSTREAM_DESC_FLAG_END = 0x08;
struct vstream_desc {
  const uint8_t *source;
  uint8_t *destination;
  uint32_t length;
  uint32_t flags;
  vstream_desc *link;  // next descriptor; NULL ends the chain (flag 8)
};

// The grab engine table (slots in order). The analogue boards' engines
// (capture/grab.h) serve when no other engine is installed.
struct grab_engine_ops {
  // 0: initialise (input standard); 0 or -1.
  int (*initialise)(int standard);
  // 1: submit (request, count); 0 or a negative status.
  int (*submit)(GRAB_REQ *request, int count);
  // 2: not supported: -3.
  int (*op2)(GRAB_REQ *request, int count);
  // 3: cancel (request): 0 when a cancellation was noted, -5 nothing to
  // cancel; an engine without one answers as grab_request_cancel.
  int (*cancel)(GRAB_REQ *request);
  // 4: set (1) or clear (0) the camera's bit in the enable mask.
  void (*camera_enable)(int camera, int on);
  // 5: no-op. May be empty.
  void (*op5)();
};

// The installed engine (NULL: the analogue engines).
void grab_engine_install(const grab_engine_ops *ops);
const grab_engine_ops *grab_engine_installed();
// The table's calls, falling back to the analogue engines' functions.
int grab_engine_initialise(int standard);
int grab_engine_submit(GRAB_REQ *request, int count);
int grab_engine_cancel(GRAB_REQ *request);
void grab_engine_camera_enable(int camera, int on);

// The receiver's table, and its install into the grab engine table (also
// into img_grab_ops, slots 0 and 1).
extern const grab_engine_ops vstream_grab_ops;
void vstream_rx_install_grab_engine();

int vstream_rx_initialise(int input_standard);
int vstream_grab_request_submit(GRAB_REQ *request, int count);
int vstream_grab_request_cancel(GRAB_REQ *request);
void vstream_rx_camera_enable(int camera, int on);

// The field swap flag, toggled by TVPSWAP; the command's work.
extern int32_t vstream_field_swap;
void vstream_cmd_swap(void *out);

// The block completion of the port (port, block).
void vstream_rx_complete(int port, int block);

// The port's synchronisation state and counters.
struct vstream_rx_status {
  int initialised;
  int sav_offset;       // -1 unknown
  int synchronised;
  int given_up;
  int misses;
  int vsync_retries;    // all restarts
  int align_restarts;
  int sav_restarts;
  int give_ups;
  int blocks_handled;
  int lines_sorted;
  int dma_jobs;
  int frames_completed;
};
void vstream_rx_get_status(vstream_rx_status *out);

// Reports of a camera's video present state (0-based camera, present);
// the camera failure service takes them ("COLLECTION"). NULL: none. The
// SDI input reports through the same hook. The report in use, or NULL:
void (*vstream_rx_video_report())(int camera, int present, const char *process);
void vstream_rx_set_video_report(void (*report)(int camera, int present, const char *process));

// The video-input port's streaming collection, as the receivers use it
// (names of the port driver's stream calls). 0, or -1.
int vi_stream_initialise(int port);
int vi_stream_set_width(int port, int bits);
int vi_stream_set_sync_polarity(int port, int polarity);
int vi_stream_set_flip(int port, int flip);
int vi_stream_collect_attach(int port, void (*done)(int port, int block));
int vi_stream_collect(int port, uint8_t *const *blocks, int count, int block_size);
int vi_set_cwdma_block_size(int port, int block, int size);
int vi_stream_enable(int port, int on);
int vi_stream_stop(int port);

// Runs a DMA job: copies along the chain, then calls done(argument).
void vstream_dma_execute(const vstream_desc *chain, void (*done)(intptr_t), intptr_t argument);

// Searches bytes [from, from + span) of a block for a line start of 8
// bytes at an even offset; the offset, or -1.
int vstream_find_pattern(const uint8_t *block, int block_bytes, int from, int span,
                         const uint8_t pattern[8]);

// ---- shared by the receivers of a streaming port (this one and the SDI input) ----

// Block synchronisation of a port: once a line start is found at an
// aligned offset, the block before is lengthened by the offset and the
// block after is tested for a line start at its first byte.
struct vstream_block_sync {
  int sav_offset;  // -1 unknown
  int synchronised;
  int stripe;      // the lengthened block, -1 none
  int test_block;  // the block to test, -1 none
};
// A line start found at the aligned offset off of block (of a ring of
// blocks blocks of block_bytes, lines of line_bytes): 1 when the port is
// synchronised at once (offset 0), else 0 after lengthening the block
// before. Log lines start with prefix.
int vstream_sync_found(vstream_block_sync *sync, int block, int off, int blocks, int line_bytes, int block_bytes,
                       const char *prefix);
// A block while the offset is known: the lengthened block gets its size
// back; the tested block either begins with pattern (1: synchronised) or
// the offset is unknown again (0).
int vstream_sync_check(vstream_block_sync *sync, int block, const uint8_t *data, int block_bytes,
                       const uint8_t pattern[8], const char *prefix);

// A receiver's grab requests of one channel: the one being filled and
// the queue behind it. Changed with interrupts masked.
struct vstream_request_queue {
  GRAB_REQ *current;
  GRAB_REQ *head, *tail;
};
// Readies a submitted request for the queue (its repeat count set by the
// caller): line length (2 bytes a pixel when 0), pending, not the last,
// unlinked, marked in use on channel.
void vstream_request_arm(GRAB_REQ *request, int channel);
// Sets (on) or clears a camera's bit (cameras 1-32) in an enable mask,
// with interrupts masked.
void vstream_camera_mask_set(uint32_t *mask, int camera, int on);
// Queues a request at the tail.
void vstream_queue_append(vstream_request_queue *queue, GRAB_REQ *request);
// Makes the first queued request current when none is: true when one was
// taken just now.
bool vstream_queue_take(vstream_request_queue *queue);

// Appends a line copy to a block's descriptor chain (*count descriptors so far).
void vstream_desc_add(vstream_desc *chain, int *count, const uint8_t *source, uint8_t *destination, uint32_t length);
// Runs a block's chain of count (> 0) descriptors: marks the block busy
// (logging "<prefix>: rx_handler, collection buffer overrun" when its last
// copy is still running), ends the chain and starts the DMA, which calls
// done(block).
void vstream_chain_run(vstream_desc *chain, int count, volatile int *busy, const char *prefix,
                       void (*done)(intptr_t), intptr_t block);
// A grab request's frame is in its planes: status 0, not the last, stamped, called back.
void vstream_request_frame(GRAB_REQ *request);
// Ends a request: final status, off the queue, stamped, called back.
void vstream_request_finish(GRAB_REQ *request, int status);

// Tests: everything stopped and forgotten, so initialise runs again.
void vstream_rx_reset_for_test();
