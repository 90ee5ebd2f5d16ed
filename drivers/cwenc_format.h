// Layouts of the video encoder calls shared with the coprocessor: the
// encoder context record and the frame descriptor (`yuvImage`), both in
// shared memory, and the call numbers of sub-system 0x64. Every word is
// little-endian, the byte order of all cores. Constants only.
//
// Calls (sub-system 0x64):
//   16 visualEncoderSelect (type)                               -> 0 or error
//   17 visualEncoderOpen   (record)                             -> 0 or error
//   18 encode (record, frame descriptor, output, output size,
//              frame word 1, frame word 2)                      -> 0 or errCode
//   19 close               (record)                             -> 0
//
// Encoder context record (CWENC_REC_SIZE bytes):
//   off  field               written by
//     0  type                host: 2 MPEG-4, 3 H.264, 8 JPEG
//     4  width               host: picture size produced
//     8  height              host
//    12  line_length         host: bytes per source line
//    16  intra_q             host (coprocessor: the value it ended with)
//    20  inter_q             host (coprocessor: likewise)
//    24  gov_length          host (low 8 bits)
//    28  header_length       host: 40
//    32  caller_context      host
//    36  record address      host
//    40  input descriptor    host: address of the copy at 104
//    44  frame descriptor    host: address of the caller's descriptor
//    48  output address      host
//    52  output size         host
//    56  bytes produced      coprocessor
//    60  overrun flag        coprocessor
//    64  first frame done    host
//    68  frame counter       host
//    72  quality             host: JPEG Q factor 1..255
//    76  mode                host: JPEG 32 progressive, 33 interlaced
//    80  sampling            host: JPEG 0 4:2:2 (h2v1), 1 4:2:0 (h2v2)
//    84  flags               host: bit 0 intra picture, bit 2 source mode
//    88  error code          coprocessor
//    92  frame type          coprocessor: 0 intra, 1 predicted
//    96  coarser quantiser   coprocessor: non-zero when it asks for one
//   100  session             coprocessor
//   104  input descriptor    host: copy of the frame descriptor (56 bytes)
//
// Frame descriptor (`yuvImage`, 14 words):
//   off  field
//     0  width (pixels)
//     4  height (lines)
//     8  chroma line length
//    12  luma line length (bytes)
//    16  horizontal offset (pixels)
//    20  vertical offset (lines)
//    24  format bytes 2, 1
//    28  kind: 11 packed 4:2:2, bytes U Y0 V Y1
//    32  Y plane, 36 its high word; 40 U plane, 44 high; 48 V, 52 high
// The frame pool of this host lies outside the shared window, so plane
// addresses are host addresses held in two words (low word first).
#pragma once

#include <cstdint>

constexpr uint16_t CWENC_FN_SELECT = 16;
constexpr uint16_t CWENC_FN_OPEN = 17;
constexpr uint16_t CWENC_FN_ENCODE = 18;
constexpr uint16_t CWENC_FN_CLOSE = 19;

constexpr uint32_t CWENC_TYPE_MPEG4 = 2;
constexpr uint32_t CWENC_TYPE_H264 = 3;
constexpr uint32_t CWENC_TYPE_JPEG = 8;

constexpr uint32_t CWENC_OFF_TYPE = 0;
constexpr uint32_t CWENC_OFF_WIDTH = 4;
constexpr uint32_t CWENC_OFF_HEIGHT = 8;
constexpr uint32_t CWENC_OFF_LINE_LENGTH = 12;
constexpr uint32_t CWENC_OFF_INTRA_Q = 16;
constexpr uint32_t CWENC_OFF_INTER_Q = 20;
constexpr uint32_t CWENC_OFF_GOV_LENGTH = 24;
constexpr uint32_t CWENC_OFF_HEADER_LENGTH = 28;
constexpr uint32_t CWENC_OFF_CALLER = 32;
constexpr uint32_t CWENC_OFF_RECORD = 36;
constexpr uint32_t CWENC_OFF_INPUT_DESC = 40;
constexpr uint32_t CWENC_OFF_FRAME_DESC = 44;
constexpr uint32_t CWENC_OFF_OUTPUT = 48;
constexpr uint32_t CWENC_OFF_OUTPUT_SIZE = 52;
constexpr uint32_t CWENC_OFF_PRODUCED = 56;
constexpr uint32_t CWENC_OFF_OVERRUN = 60;
constexpr uint32_t CWENC_OFF_FIRST_DONE = 64;
constexpr uint32_t CWENC_OFF_FRAME_COUNT = 68;
constexpr uint32_t CWENC_OFF_QUALITY = 72;
constexpr uint32_t CWENC_OFF_MODE = 76;
constexpr uint32_t CWENC_OFF_SAMPLING = 80;
constexpr uint32_t CWENC_OFF_FLAGS = 84;
constexpr uint32_t CWENC_OFF_ERROR = 88;
constexpr uint32_t CWENC_OFF_FRAME_TYPE = 92;
constexpr uint32_t CWENC_OFF_COARSER = 96;
constexpr uint32_t CWENC_OFF_SESSION = 100;
constexpr uint32_t CWENC_OFF_INPUT_COPY = 104;
constexpr uint32_t CWENC_HEADER_LENGTH = 40;

constexpr uint32_t YUV_OFF_WIDTH = 0;
constexpr uint32_t YUV_OFF_HEIGHT = 4;
constexpr uint32_t YUV_OFF_CHROMA_LL = 8;
constexpr uint32_t YUV_OFF_LUMA_LL = 12;
constexpr uint32_t YUV_OFF_XOFF = 16;
constexpr uint32_t YUV_OFF_YOFF = 20;
constexpr uint32_t YUV_OFF_FORMAT = 24;
constexpr uint32_t YUV_OFF_KIND = 28;
constexpr uint32_t YUV_OFF_Y = 32;
constexpr uint32_t YUV_OFF_U = 40;
constexpr uint32_t YUV_OFF_V = 48;
constexpr uint32_t YUV_DESC_SIZE = 56;
constexpr uint32_t YUV_KIND_PACKED422 = 11;

constexpr uint32_t CWENC_REC_SIZE = CWENC_OFF_INPUT_COPY + YUV_DESC_SIZE;
static_assert(CWENC_REC_SIZE == 160, "the record is 160 bytes");
static_assert(YUV_DESC_SIZE == 14 * 4, "the frame descriptor is 14 words");

// Encode flags.
constexpr uint32_t CWENC_FLAG_INTRA = 0x1;
constexpr uint32_t CWENC_FLAG_SOURCE_MODE = 0x4;

// Error codes of the encode call.
constexpr uint32_t CWENC_ERR_NONE = 0;
constexpr uint32_t CWENC_ERR_BAD_RECORD = 1;
constexpr uint32_t CWENC_ERR_BAD_FRAME = 2;
constexpr uint32_t CWENC_ERR_CODEC = 3;
constexpr uint32_t CWENC_ERR_NO_SESSION = 4;
