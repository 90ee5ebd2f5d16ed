// The JPEG/JFIF start that the unit builds in front of a picture's scan
// data, and the markers its parser knows. Constants and sizes only; every
// length is big-endian and counts its own two bytes.
//
//   off  size  segment
//     0    20  SOI, APP0 "JFIF" 1.02, density units 2, 50 x 25, no thumbnail
//    20     4  COM marker and length
//    24     n  comment header text, space padded so the segment ends on 4
//   24+n   69  DQT table 0 (luminance, zigzag, from the picture's Q)
//          69  DQT table 1 (chrominance)
//          19  SOF0: 8-bit, height, width, 3 components (sampling 0x22 or 0x21 / 0x11 / 0x11)
//         432  DHT x 4: DC and AC luminance (id 0), DC and AC chrominance (id 1), ITU-T T.81 K.3
//          14  SOS: 3 components, 0/0, 1/1, 1/1, spectral 0..63
// Without the COM segment the same pieces make the 623-byte table set.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t JFIF_MARKER = 0xFF;
constexpr uint8_t JFIF_SOI = 0xD8;
constexpr uint8_t JFIF_EOI = 0xD9;
constexpr uint8_t JFIF_SOF0 = 0xC0;
constexpr uint8_t JFIF_DHT = 0xC4;
constexpr uint8_t JFIF_DQT = 0xDB;
constexpr uint8_t JFIF_DRI = 0xDD;
constexpr uint8_t JFIF_SOS = 0xDA;
constexpr uint8_t JFIF_COM = 0xFE;
constexpr uint8_t JFIF_APP0 = 0xE0;
constexpr uint8_t JFIF_APP15 = 0xEF;

constexpr size_t JFIF_START_SIZE = 20;
constexpr size_t JFIF_COM_START_SIZE = 4;
constexpr size_t JFIF_DQT_SIZE = 69;
constexpr size_t JFIF_SOF0_SIZE = 19;
constexpr size_t JFIF_DHT_DC_LENGTH = 31;   // length field of a DC table segment
constexpr size_t JFIF_DHT_AC_LENGTH = 181;  // length field of an AC table segment
constexpr size_t JFIF_DHT_SIZE = 4 * 2 + 2 * JFIF_DHT_DC_LENGTH + 2 * JFIF_DHT_AC_LENGTH;
constexpr size_t JFIF_SOS_SIZE = 14;
constexpr size_t JFIF_VERSION_LINE_SIZE = 16;  // "Version: 00.02\r\n"
constexpr size_t JFIF_COM_BODY_MAX = 65533;    // a segment length field holds at most 65535

constexpr size_t JFIF_HEADER_BASE = JFIF_START_SIZE + JFIF_COM_START_SIZE + JFIF_VERSION_LINE_SIZE;
constexpr size_t JFIF_DQT_PAIR_SIZE = 2 * JFIF_DQT_SIZE;
constexpr size_t JFIF_FRAME_SIZE = JFIF_SOF0_SIZE + JFIF_DHT_SIZE + JFIF_SOS_SIZE;
constexpr size_t JFIF_TABLES_SIZE = JFIF_START_SIZE + JFIF_DQT_PAIR_SIZE + JFIF_FRAME_SIZE;

// SOF0 body: precision, height, width, components, then per component id,
// sampling, table. Offsets within the body (after the length field).
constexpr size_t JFIF_SOF0_OFF_HEIGHT = 1;
constexpr size_t JFIF_SOF0_OFF_WIDTH = 3;
constexpr size_t JFIF_SOF0_OFF_SAMPLING = 7;  // first component's sampling byte
constexpr uint8_t JFIF_SAMPLING_420 = 0x22;
constexpr uint8_t JFIF_SAMPLING_422 = 0x21;

constexpr int JFIF_Q_MIN = 1;
constexpr int JFIF_Q_MAX = 255;
constexpr int JFIF_TABLE_ENTRIES = 64;

static_assert(JFIF_DHT_SIZE == 432, "four DHT segments");
static_assert(JFIF_HEADER_BASE == 40, "start, COM start and the Version line");
static_assert(JFIF_DQT_PAIR_SIZE == 138 && JFIF_FRAME_SIZE == 465, "table and frame pieces");
static_assert(JFIF_TABLES_SIZE == 623, "the table set without a comment");
