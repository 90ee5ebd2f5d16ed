// Display port: the monitor outputs' queue of display buffers (log prefix
// "DISPLAY:").
//
// A monitor is a framebuffer in memory. Each port shows, per segment of
// its layout, the last display buffer queued for that segment; queueing a
// buffer takes one queue reference of it (its queued count) and gives back
// the reference of the buffer it replaces, so the producer hands the
// buffer over and does not free it.
//
// Locking: one lock guards the ports' segment tables.
#pragma once

#include <cstdint>

#include "capture/dispbuff.h"

constexpr int DISPLAY_PORTS = 2;
constexpr int DISPLAY_SEGMENTS = 32;
constexpr int DISPLAY_WIDTH = 1280;   // the display's size
constexpr int DISPLAY_HEIGHT = 720;
constexpr int DISPLAY_X_ALIGN = 2;    // the port's horizontal alignment in pixels

// Queues buf for output on port in segment. 0, or -1 for a bad port,
// segment or buffer.
int display_enqueue(int port, DISP_BUFF *buf, int segment, uint32_t flags);

// The buffer shown in a segment (a new queue reference the caller gives
// back with dispbuff_free(buf, 1, ...)), or NULL.
DISP_BUFF *display_port_take_shown(int port, int segment);
// Buffers queued on a port since start or reset.
int display_port_enqueued(int port);
// Gives back every buffer shown (tests and a layout change).
void display_port_reset();
