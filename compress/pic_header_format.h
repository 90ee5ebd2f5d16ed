// The picture buffer layout: the 168-byte picture header, the comment text
// and compressed data behind it, and the optional bitmap block area. The
// same layout is used in memory, in recorded pictures and inside picture
// stream packets. Constants, offsets and sizes only.
//
// Picture header. In memory every field is in host order; as stored and
// sent the header (and nothing else) is big-endian. The byte fields are
// never swapped.
//   off size field             order
//     0   4  magic             BE     0xDECADE11
//     4   4  kind              BE
//     8   4  camera            BE     from 1
//    12   4  vid_format        BE
//    16   4  text_length       BE     comment text bytes behind the header
//    20   4  data_length       BE     compressed bytes behind the text
//    24   4  word6             BE
//    28   4  request_word      BE
//    32   4  q_factor          BE     signed; -1 unknown
//    36   4  active_detectors  BE
//    40   4  flags             BE
//    44   4  time              BE     unsigned seconds since 1970-01-01
//    48   4  milliseconds      BE
//    52   4  bytes52           -      producers' bytes, not swapped
//    56  31  title             -      NUL-terminated, at most 30 characters
//    87  31  alarm_text        -      NUL-terminated, at most 30 characters
//   118   2  geometry0         BE
//   120   2  geometry1         BE
//   122   2  width             BE
//   124   2  height            BE
//   126   2  geometry4         BE
//   128   2  geometry5         BE
//   130  30  locale            -      NUL padded, unterminated at 30 characters
//   160   4  utc_offset        BE     signed minutes
//   164   4  active_alarms     BE
//
// Picture buffer:
//   0                                      168            header
//   168                                    text_length    comment text
//   168 + text_length                      data_length    compressed data
//   ... + data_length                      0-3            padding to 4 bytes
//   168 + text_length + round_up4(data)    area           bitmap blocks (flag 0x10000)
//
// Bitmap block area, little-endian words, never converted:
//   0        4            total size of the area in bytes
//   4        4            block count, at most 32
//   8        4 x count    size of each block
//   8+4n     sum of sizes the blocks, each beginning "P4"
// The area is valid when total = 8 + 4 x count + the sum of the sizes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PIC_HEADER_MAGIC = 0xDECADE11;
constexpr size_t PIC_HEADER_SIZE = 168;

constexpr size_t PIC_OFF_MAGIC = 0;
constexpr size_t PIC_OFF_KIND = 4;
constexpr size_t PIC_OFF_CAMERA = 8;
constexpr size_t PIC_OFF_VID_FORMAT = 12;
constexpr size_t PIC_OFF_TEXT_LENGTH = 16;
constexpr size_t PIC_OFF_DATA_LENGTH = 20;
constexpr size_t PIC_OFF_WORD6 = 24;
constexpr size_t PIC_OFF_REQUEST_WORD = 28;
constexpr size_t PIC_OFF_Q_FACTOR = 32;
constexpr size_t PIC_OFF_ACTIVE_DETECTORS = 36;
constexpr size_t PIC_OFF_FLAGS = 40;
constexpr size_t PIC_OFF_TIME = 44;
constexpr size_t PIC_OFF_MILLISECONDS = 48;
constexpr size_t PIC_OFF_BYTES52 = 52;
constexpr size_t PIC_OFF_TITLE = 56;
constexpr size_t PIC_OFF_ALARM_TEXT = 87;
constexpr size_t PIC_OFF_GEOMETRY0 = 118;
constexpr size_t PIC_OFF_GEOMETRY1 = 120;
constexpr size_t PIC_OFF_WIDTH = 122;
constexpr size_t PIC_OFF_HEIGHT = 124;
constexpr size_t PIC_OFF_GEOMETRY4 = 126;
constexpr size_t PIC_OFF_GEOMETRY5 = 128;
constexpr size_t PIC_OFF_LOCALE = 130;
constexpr size_t PIC_OFF_UTC_OFFSET = 160;
constexpr size_t PIC_OFF_ACTIVE_ALARMS = 164;

constexpr size_t PIC_BYTES52_SIZE = 4;
constexpr size_t PIC_TITLE_SIZE = 31;
constexpr size_t PIC_ALARM_TEXT_SIZE = 31;
constexpr size_t PIC_LOCALE_SIZE = 30;

// The words swapped on the wire: the thirteen at 0..48 and the two at 160
// and 164; the 16-bit fields swapped are the six at 118..128.
constexpr int PIC_SWAPPED_LOW_WORDS = 13;
constexpr int PIC_SWAPPED_SHORTS = 6;

// Flags word bits.
constexpr uint32_t PIC_FLAG_TRAILER = 0x10;          // engine's length-prefixed trailer
constexpr uint32_t PIC_FLAG_REQUEST_SHIFT = 5;       // bits 5-7: the request's 3-bit value
constexpr uint32_t PIC_FLAG_REQUEST_MASK = 0x7u << PIC_FLAG_REQUEST_SHIFT;
constexpr uint32_t PIC_FLAG_PBM = 0x10000;           // bitmap blocks follow the data

// vid_format values.
constexpr uint32_t PIC_VID_JPEG_422 = 0;
constexpr uint32_t PIC_VID_JPEG_420 = 1;

// Bitmap block area.
constexpr size_t PIC_PBM_OFF_TOTAL = 0;
constexpr size_t PIC_PBM_OFF_COUNT = 4;
constexpr size_t PIC_PBM_OFF_SIZES = 8;
constexpr uint32_t PIC_PBM_MAX_BLOCKS = 32;

static_assert(PIC_OFF_KIND == PIC_OFF_MAGIC + 4 && PIC_OFF_MILLISECONDS == 4 * (PIC_SWAPPED_LOW_WORDS - 1),
              "thirteen swapped words at 0..48");
static_assert(PIC_OFF_TITLE == PIC_OFF_BYTES52 + PIC_BYTES52_SIZE, "title follows bytes 52-55");
static_assert(PIC_OFF_ALARM_TEXT == PIC_OFF_TITLE + PIC_TITLE_SIZE, "alarm text follows title");
static_assert(PIC_OFF_GEOMETRY0 == PIC_OFF_ALARM_TEXT + PIC_ALARM_TEXT_SIZE, "geometry follows alarm text");
static_assert(PIC_OFF_GEOMETRY5 == PIC_OFF_GEOMETRY0 + 2 * (PIC_SWAPPED_SHORTS - 1), "six 16-bit fields");
static_assert(PIC_OFF_LOCALE == PIC_OFF_GEOMETRY5 + 2, "locale follows geometry");
static_assert(PIC_OFF_UTC_OFFSET == PIC_OFF_LOCALE + PIC_LOCALE_SIZE, "utc offset follows locale");
static_assert(PIC_HEADER_SIZE == PIC_OFF_ACTIVE_ALARMS + 4, "the header is 168 bytes");
