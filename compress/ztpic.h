// The unit's picture stream format and its reader ("ztpic").
//
// The live picture server and replay send pictures as a binary stream of
// packets, each a 6-byte packet header and a body:
//
//   off size field      order
//     0   1  data_type  -      kind of body (below)
//     1   1  channel    -      camera number less 1
//     2   4  length     BE     bytes of body that follow
//
//   data_type        body                                          reader
//   0                pic_header (168, network order), text, JPEG   JPEG packet
//   1                a complete JFIF file of length bytes          JFIF packet
//   2, 3, 10, 11     pic_header, text, MPEG-4 data                 MPEG-4 packet
//   4, 5, 8, 9, 12   anything                                      skipped
//   6, 7, 13-255     -                                             refused
//
// A picture packet's pic_header carries the version word 0xDECADE11 or
// 0xDECADE10. Its kind word 1 means the data is raw scan data without JPEG
// headers (the reader rebuilds the 623-byte table set in front of it and
// FF D9 behind it); any other kind means the data is a complete JPEG.
//
// The reader is the system's own demuxer: it reads the stream through a
// read callback and yields libavcodec packets (AVPacket) for the MJPEG and
// MPEG-4 decoders, one library stream per camera and picture geometry:
//   stream id = ((camera - 1) & 0xFF) << 24 | 0x40000000 for MPEG-4
//               | (width / 16) << 12 | height / 16
// Time stamps are in milliseconds from the stream's first packet, frame
// rate 25/1. H.264 has no data type in this format: vid_format 6 and above
// are refused.
//
// Every length read from the stream is checked before it is used: header,
// text and data must lie inside the packet body, and text and data are
// each bounded by the reader's maximum picture size; sizes are computed in
// 64 bits so nothing wraps. The rest of a body behind the data is skipped
// so the next packet header is read in step.
//
// Messages go to the library's log (av_log) with the prefix "ZTPIC:".
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/img_struct.h"

struct AVPacket;

constexpr size_t ZTPIC_PACKET_HEADER_SIZE = 6;
constexpr size_t ZTPIC_OFF_DATA_TYPE = 0;
constexpr size_t ZTPIC_OFF_CHANNEL = 1;
constexpr size_t ZTPIC_OFF_LENGTH = 2;
constexpr uint32_t ZTPIC_VERSION_10 = 0xDECADE10;
constexpr size_t ZTPIC_HEADER_READ = 512;   // bytes read_header looks at
constexpr size_t ZTPIC_SCRATCH_SIZE = 2048;
constexpr int ZTPIC_MAX_STREAMS = 64;
constexpr int ZTPIC_FRAME_RATE = 25;
constexpr int ZTPIC_DURATION = 30;
constexpr uint32_t ZTPIC_STREAM_MPEG4 = 0x40000000;
constexpr uint32_t ZTPIC_DEFAULT_MAX_PIC = 4u * 1024 * 1024;
constexpr uint32_t ZTPIC_MAX_PIC_LIMIT = 64u * 1024 * 1024;  // largest maximum a reader accepts

constexpr uint8_t ZTPIC_DATA_JPEG = 0;
constexpr uint8_t ZTPIC_DATA_JFIF = 1;

// Reads up to length bytes into buffer; the count read (0 at the end).
typedef int (*ztpic_read_fn)(void *opaque, uint8_t *buffer, int length);

// A library stream of the reader.
struct ztpic_stream {
  uint32_t id;
  int codec_id;        // AVCodecID: AV_CODEC_ID_MJPEG or AV_CODEC_ID_MPEG4
  int width, height;
  int frame_rate_num, frame_rate_den;
  int64_t first_ms;    // time of its first packet
  int64_t count;       // packets given out
  int have_first;
};

// The reader's context ("private data" of the input format).
struct ztpic_context {
  ztpic_read_fn read;
  void *opaque;
  uint32_t max_pic_size;     // bound of text and data lengths
  int no_header;             // read_header found no version
  int stream_count;
  ztpic_stream streams[ZTPIC_MAX_STREAMS];
  uint8_t scratch[ZTPIC_SCRATCH_SIZE];
  // Bytes given back to the stream by read_header, read again first.
  uint8_t pushback[ZTPIC_HEADER_READ];
  int pushback_length;
  int pushback_pos;
};

// A packet of the reader: the library packet and, for picture packets, the
// header-and-text block (host-order pic_header, text_length bytes of text
// and a NUL) that goes with it; free with ztpic_packet_unref.
struct ztpic_packet {
  AVPacket *av;
  pic_header *header;   // NULL for JFIF packets without a parsed header
  int stream_index;
  int key;
};

// The input format record: name, long name and operations.
struct ztpic_input_format {
  const char *name;
  const char *long_name;
  int (*read_probe)(const uint8_t *buffer, size_t length);
  int (*read_header)(ztpic_context *ctx);
  int (*read_packet)(ztpic_context *ctx, ztpic_packet *packet);
  int (*read_close)(ztpic_context *ctx);
  int (*read_seek)(ztpic_context *ctx, int stream_index, int64_t timestamp, int flags);
  int64_t (*read_timestamp)(ztpic_context *ctx, int stream_index, int64_t *position, int64_t limit);
};
extern const ztpic_input_format ztpic_format;

// 100 when more than 6 bytes are there, the first is 9 and the third and
// fourth are 0; else 0.
int ztpic_probe(const uint8_t *buffer, size_t length);
// Prepares ctx over a reader (max_pic_size 0: ZTPIC_DEFAULT_MAX_PIC; at
// most ZTPIC_MAX_PIC_LIMIT).
void ztpic_open(ztpic_context *ctx, ztpic_read_fn read, void *opaque, uint32_t max_pic_size);
int ztpic_read_header(ztpic_context *ctx);
// 0 with packet filled, or -1 (end of stream, short read, refused packet).
int ztpic_read_packet(ztpic_context *ctx, ztpic_packet *packet);
int ztpic_read_close(ztpic_context *ctx);
int ztpic_read_seek(ztpic_context *ctx, int stream_index, int64_t timestamp, int flags);
int64_t ztpic_read_timestamp(ztpic_context *ctx, int stream_index, int64_t *position, int64_t limit);
// Frees what a packet holds.
void ztpic_packet_unref(ztpic_packet *packet);

// The stream id of a header; the stream of an id (created when missing),
// or -1 for vid_format above 5.
uint32_t ztpic_stream_id(const pic_header *header);
int ztpic_get_stream(ztpic_context *ctx, const pic_header *header);

// Writer side: the 6-byte packet header.
void ztpic_put_packet_header(uint8_t out[ZTPIC_PACKET_HEADER_SIZE], uint8_t data_type, uint8_t channel,
                             uint32_t length);
