// The video-input driver: starts, aborts and completes the DMA collections
// of the SoC's video-input port (log prefix "VI_DRV:").
//
// A collection is one DMA request: a chain of descriptors, each at most
// 32768 bytes, submitted to the port's DMA engine. Strided collections
// (vi_start_collect) give each line its own descriptors, so a field can be
// written every other line of a frame or into a window of a larger
// picture; single collections write one buffer of a byte count; ring
// collections cycle over a list of buffers, one field each, until
// aborted. Completions arrive at interrupt level (vi_dma_done) and are
// passed to the port's completion callback.
//
// The control register VICTL is kept in a shadow and changed with
// interrupts masked: port enable (0x200, then 0x202 to start or 0 to
// stop), bits 0x44 (set or cleared together), a three-bit field at bits
// 11-13, and the sample width (bit 0x4000: 16-bit samples).
#pragma once

#include <cstdint>

constexpr int VI_PORTS = 1;  // ports the driver supports
constexpr uint32_t VI_GUARD_START = 0x11223344;
constexpr uint32_t VI_GUARD_END = 0x55667788;
constexpr int VI_OUTSTANDING_LIMIT = 2;     // DMA requests outstanding at once
constexpr uint32_t VI_DMA_UNIT = 32768;     // bytes of one descriptor at most
constexpr uint32_t VI_DESC_FLAGS = 0x88;
constexpr int VI_REQUEST_DESCRIPTORS = 2048;  // descriptors of one request
constexpr int VI_RING_DESCRIPTORS = 1024;
constexpr int VI_RING_BUFFERS_MAX = 16;
constexpr int VI_MAX_LINES = 1200;

constexpr uint32_t VICTL_ENABLE = 0x200;
constexpr uint32_t VICTL_RUN = 0x202;
constexpr uint32_t VICTL_BITS_44 = 0x44;
constexpr uint32_t VICTL_FIELD_SHIFT = 11;
constexpr uint32_t VICTL_FIELD_MASK = 0x7u << VICTL_FIELD_SHIFT;
constexpr uint32_t VICTL_16BIT = 0x4000;

// Results.
constexpr int VI_ERR_ARG = -1;
constexpr int VI_ERR_BUSY = -2;     // the outstanding limit is reached
constexpr int VI_ERR_REFUSED = -3;  // the DMA engine refused the chain

// A port's completion callback, at interrupt level: the request number
// the start call returned (for a ring, the ring index of the buffer
// filled) and the status (0 success).
typedef void (*vi_done_fn)(int port, int request, int status);

// Initialises port 0 once (a second call returns 0): guard words, the
// outstanding limit, the DMA interrupt. 0, or -1 for another port or when
// the interrupt cannot be had.
int vi_port_initialise(int port);
// Sets the completion callback; -1 for a port that does not exist or a
// callback that is not word aligned.
int vi_set_completion_callback(int port, vi_done_fn callback);

// Starts a strided collection of lines lines: each line bytes_per_line
// bytes (pixels_per_line pixels) at buffer + n x line_length. The request
// number (0 or more), or VI_ERR_*.
int vi_start_collect(int port, uint8_t *buffer, int line_length, int bytes_per_line,
                     int pixels_per_line, int lines);
// A single collection of byte_count bytes (4-byte aligned buffer and
// count). The request number, -1 bad arguments, -2 outstanding limit
// reached, -3 refused.
int vi_collect_single(int port, uint8_t *buffer, int byte_count);
// A ring collection over buffer_count buffers of byte_count bytes (all
// 4-byte aligned). decoder_stop: the port stops at the decoder's stop
// interrupt (kind 2 of decoder). 0, -1 bad arguments, -3 refused; 0 also
// when the port record's end guard is damaged (nothing started).
int vi_collect_ring(int port, uint8_t *const *buffers, int byte_count, int buffer_count,
                    int decoder_stop, int decoder);
// Changes the byte count of ring descriptor index; the previous count,
// or -1 for an index outside the ring.
int vi_ring_set_descriptor(int port, int index, int byte_count);
// Stops the port and drops its DMA requests (none is reported). 0, or -1.
int vi_abort_collect(int port, int disable);
// The DMA completion, at interrupt level.
void vi_dma_done(int port);
// Requests outstanding on the port.
int vi_outstanding(int port);

// Splits a byte count into descriptor units of at most 32768 bytes into
// units (max entries); the number of units (0 for count 0).
int vi_split_units(uint32_t count, uint32_t *units, int max);

// VICTL controls (masked changes of the shadow, then a write).
void vi_port_enable(int port, int on);
void vi_set_bits_44(int port, int on);
void vi_set_field_bits(int port, uint32_t value);
// 8 or 16; -1 for another width.
int vi_set_sample_width(int port, int bits);
uint32_t vi_get_victl(int port);

// Log every collection start and completion (off: only failures).
extern int32_t vi_drv_debug;

// Tests: damages (1) or repairs (0) the port record's end guard.
void vi_test_damage_end_guard(int port, int damaged);
