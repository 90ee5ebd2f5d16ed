// The binary picture stream as the live picture server writes it: one
// HTTP head whose content type is "video/ztlbinary" with the stream's
// parameters, then packets, each a 6-byte header and its body:
//
//   off size field    order
//     0   1  kind     -     what the body holds (LIVE_STREAM_KIND_*)
//     1   1  channel  -     camera (or audio channel) number minus one
//     2   4  length   BE    body bytes after the header (never the header)
//
// Picture packets of kind 0 carry the picture header (168 bytes, every
// multi-byte field big-endian, written from a copy so the stored header is
// never altered), the comment text and the scan data; kind 1 carries one
// complete JFIF file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/img_struct.h"
#include "compress/ztpic.h"

struct push_context;

// The packet format is the picture stream's (compress/ztpic.h).
constexpr size_t LIVE_STREAM_PACKET_HEADER = ZTPIC_PACKET_HEADER_SIZE;
static_assert(ZTPIC_OFF_LENGTH + 4 == LIVE_STREAM_PACKET_HEADER, "6-byte packet header");

constexpr uint8_t LIVE_STREAM_KIND_JPEG = ZTPIC_DATA_JPEG;  // picture header, text, scan data
constexpr uint8_t LIVE_STREAM_KIND_JFIF = ZTPIC_DATA_JFIF;  // a complete JFIF file
constexpr uint8_t LIVE_STREAM_KIND_AUDIO = 4;
constexpr uint8_t LIVE_STREAM_KIND_LAYOUT = 8;
constexpr uint8_t LIVE_STREAM_KIND_XML = 12;

constexpr char LIVE_STREAM_MEDIA_TYPE[] = "video/ztlbinary";

// The facts the stream head carries.
struct live_stream_head {
  const char *resolution;    // resolution name ("MED")
  int width;
  int height;
  const char *video_system;  // "PAL" or "NTSC"
  uint32_t size_bytes;       // sent as kilobytes
  uint32_t seconds;          // sent as minutes
  int record_setting;
  const char *site_id;
};

// Fills the 6-byte header: kind, camera - 1, length big-endian
// (ztpic_put_packet_header).
void live_stream_packet_header(uint8_t out[LIVE_STREAM_PACKET_HEADER], uint8_t kind, int camera,
                               uint32_t length);
// The content type with its parameters; its length, or -1 when out is too small.
int live_stream_format_content_type(const live_stream_head *head, char *out, int size);
// Sends the HTTP head of the stream on sock: 0 or -1.
int live_stream_send_head(int sock, const live_stream_head *head);
// Sends one packet of count body pieces through the push: 0 or -1.
int live_stream_send_packet(push_context *push, uint8_t kind, int camera, const void *const *pieces,
                            const int *lengths, int count);
// Sends a picture as a kind 0 packet: header copy in network order, text,
// data_length bytes of data. 0 or -1.
int live_stream_send_picture(push_context *push, const img_struct *img, const uint8_t *data,
                             uint32_t data_length);
