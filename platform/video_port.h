// Stand-in for the SoC's video-input port and its DMA engine. The port
// receives the decoder chip's picture stream (4:2:2 YUV, two bytes a
// pixel) and writes it through chains of DMA descriptors into memory; the
// video-input driver programs it through the control register VICTL and
// submits the chains.
//
// The decoder model sets the timing: it reports the start and the end of
// every field's active video. At a field start the oldest waiting DMA
// request is armed (a request submitted while the field start is being
// signalled, by the handler of the decoder's field interrupt, is armed for
// that field); at the field end the armed request receives the field: for
// each line, pixels_per_line pixels (the request's, or the field's width
// when 0; missing pixels black) stream into the descriptors in chain
// order, each descriptor taking `count` bytes at `address`. A request ends
// when its chain ends, at a descriptor marked VIDEO_PORT_DESC_END_BUFFER,
// or with the field; it is then reported done and the port raises its DMA
// interrupt. A ring request (circular chain) is never done: each field
// fills the next buffer of the ring and is reported with the ring index.
//
// The port only moves data while VICTL has its run bit (0x2) set.
//
// One lock guards the ports; it is held while a field is written into a
// request's buffers, so an abort returns only after the writing stopped.
// Interrupts are raised with it released.
#pragma once

#include <cstdint>

constexpr int VIDEO_PORT_COUNT = 1;
constexpr int VIDEO_PORT_DMA_VECTOR = 24;     // the port's DMA completion interrupt
constexpr uint32_t VIDEO_PORT_CTL_ENABLE = 0x200;
constexpr uint32_t VIDEO_PORT_CTL_RUN = 0x002;
constexpr uint32_t VIDEO_PORT_DESC_FLAGS = 0x88;      // every descriptor carries these
constexpr uint32_t VIDEO_PORT_DESC_END_BUFFER = 0x01;  // last unit of a buffer
constexpr int VIDEO_PORT_DONE_MAX = 16;        // completions kept until taken

// One DMA descriptor.
struct video_port_desc {
  uint32_t flags;          // VIDEO_PORT_DESC_FLAGS, maybe VIDEO_PORT_DESC_END_BUFFER
  uint32_t count;          // bytes, at most 32768
  uint8_t *address;
  video_port_desc *next;   // NULL ends a chain; a ring points back to its start
};

// One field of the decoder's output, as the port receives it.
struct video_port_field {
  const uint8_t *data;  // first line
  int width;            // pixels per line
  int lines;
  int stride;           // bytes from one line to the next
  int parity;           // 0 or 1
};

// VICTL.
void video_port_write_ctl(int port, uint32_t value);
uint32_t video_port_read_ctl(int port);

// Queues a DMA request (number chosen by the driver) over chain; ring 1
// for a circular chain. 0, or -1 for a bad port, a NULL chain or a full
// queue (4 requests).
int video_port_dma_submit(int port, int request, video_port_desc *chain, int ring,
                          int pixels_per_line);
// Drops every request of the port (none is reported). 0 or -1.
int video_port_dma_abort(int port);
// Takes the oldest completion: 1 with the request number, its status (0)
// and, for a ring, the index of the buffer filled (else 0); 0 when none.
int video_port_dma_take_done(int port, int *request, int *status, int *ring_index);
// Requests queued on the port (tests).
int video_port_dma_queued(int port);

// Decoder side: the start of a field's active video (the decoder raises
// its field interrupt between field_start and field_start_done) and its end.
void video_port_field_start(int port);
void video_port_field_start_done(int port);
void video_port_field_end(int port, const video_port_field *field);

// Tests: drops every request and completion and clears VICTL.
void video_port_reset(int port);
