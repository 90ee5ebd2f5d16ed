// The camera grabber (log prefix "CGRAB:"): keeps one video-input port
// collecting the current camera's frames into frame buffers (DISP_BUFF)
// and serves grab requests of compression and motion detection from the
// latest complete frame.
//
// A frame is collected as a field pair: at a field of parity 0 the DMA of
// both fields is queued into one buffer, one line apart (in field mode
// one field fills the buffer). When the second field is done the buffer
// becomes the channel's current buffer and every request waiting for
// that camera takes a user reference on it. A request that finds a
// current buffer takes a reference at once. Callbacks run in the deferred
// handler "CGRAB_CALLBACKS" as (argument, buffer), the buffer NULL when
// the request timed out; each reference is given back with
// cgrab_release_buffer.
//
// Buffer states: free (on the free queue, no users) -> collecting ->
// current (the latest frame; users may hold it) -> free again at its last
// release, or when replaced while it has no users.
//
// Locking: buffers, user counts, the request lists and the collection
// state change with interrupts masked; the field interrupt and the DMA
// completion run at interrupt level.
#pragma once

#include <cstdint>

#include "capture/dispbuff.h"

constexpr uint32_t CGRAB_REQ_MAGIC = 0xC974B123;
constexpr int CGRAB_BUFFERS = 4;
constexpr int CGRAB_REQUESTS = 16;
constexpr int CGRAB_POOL_SEGMENTS = 160;     // the pool it builds when nobody has
constexpr uint32_t CGRAB_DMA_TIMEOUT_MS = 200;
constexpr uint32_t CGRAB_REQUEST_TIMEOUT_MS = 500;
constexpr int CGRAB_RESTART_AFTER = 3;       // DMA time-outs before the port restarts
constexpr int CGRAB_WIDTH = 704;

// Request modes.
constexpr int CGRAB_MODE_FIELD = 0;  // a field-size picture (any mode)
constexpr int CGRAB_MODE_4CIF = 1;   // a full frame: needs 4CIF mode
constexpr int CGRAB_MODE_VMD = 2;    // a motion-detection grab (cancelled on disable)

// A request's completion: the buffer (one user reference), or NULL.
typedef void (*cgrab_callback_fn)(void *argument, DISP_BUFF *buffer);

// Starts the grabber on a port and decoder for the cameras of camera_mask
// (bit n: camera n + 1), in 4CIF (1) or field mode (0), for standard 0
// (625 lines) or 1. 0, or -1.
int cgrab_initialise(int port, int decoder, uint32_t camera_mask, int four_cif, int standard);
// Asks for the next frame of a camera; 0, or -1 with its message.
int cgrab_request(int camera, cgrab_callback_fn callback, void *argument, int mode);
// Drops one user of a buffer; 1, or 0 for a buffer that has no frame record.
int cgrab_release_buffer(DISP_BUFF *buffer);
// Changes between 4CIF (1) and field mode (0); a half-collected frame is
// dropped.
void cgrab_set_4cif(int on);
// Disables (1) or enables (0) the grabber: taking requests is refused and
// pending motion-detection grabs are cancelled while disabled.
void cgrab_disable(int disabled);

struct cgrab_counters {
  int frames;
  int restarts;
  int releases;
  int timeouts;
  int free_buffers;
};
cgrab_counters cgrab_get_counters();

// Stops the grabber and gives its buffers back (tests).
void cgrab_shutdown();
