// JFIF headers (log prefix "JFIF_IMG:"): the builder of the JPEG start in
// front of a picture's scan data with the unit's comment header, the
// parser back into a picture header, the end-of-image trim, the comment
// replacement and the `img_status_msg` variable. Layout in
// compress/jfif_format.h.
//
// The parser reads pictures from outside the unit (IP cameras, the
// camera-fail picture, replay files): every segment length is checked
// against the bytes left before the segment is read.
#include "compress/jfif.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compress/compress_links.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"

namespace {

// Both builders put these bytes at the front of their output unchanged.
// jfif_img_replace_comment_header does not use them, because it carries over the leading segments
// of its source.
constexpr uint8_t START[JFIF_START_SIZE] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                            0x00, 0x01, 0x02, 0x02, 0x00, 0x32, 0x00, 0x19, 0x00, 0x00};

// Has to be the last thing a header writes: a decoder reads the bytes straight after this segment
// as scan data.
constexpr uint8_t SOS[JFIF_SOS_SIZE] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                        0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

// Natural (row-major) index of each zigzag position.
constexpr uint8_t ZIGZAG[JFIF_TABLE_ENTRIES] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 Annex K.1 and K.2, natural order.
constexpr uint8_t LUMA_BASE[JFIF_TABLE_ENTRIES] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40, 57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Held in natural order like the luma table. A DQT segment wants zigzag order, so tables() goes
// through ZIGZAG when it fills the scaled copies.
constexpr uint8_t CHROMA_BASE[JFIF_TABLE_ENTRIES] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ITU-T T.81 Annex K.3: code counts per length and symbol values.
constexpr uint8_t DC_LUMA_BITS[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t DC_CHROMA_BITS[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Shared by the luma and the chroma DC table; the two differ only in how many codes they have of
// each length.
constexpr uint8_t DC_VALUES[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t AC_LUMA_BITS[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t AC_LUMA_VALUES[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t AC_CHROMA_BITS[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t AC_CHROMA_VALUES[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Adds up the code counts of the 16 code lengths. A DHT segment must carry exactly that many
// symbol values, or a decoder would misread what follows, so the sums are checked at compile time.
constexpr int bit_sum(const uint8_t (&bits)[16]) {
  int n = 0;
  for (uint8_t b : bits) n += b;
  return n;
}
static_assert(bit_sum(DC_LUMA_BITS) == 12 && bit_sum(DC_CHROMA_BITS) == 12, "12 DC symbols");
static_assert(bit_sum(AC_LUMA_BITS) == 162 && bit_sum(AC_CHROMA_BITS) == 162, "162 AC symbols");

// The 255 pairs of tables, made on first use.
struct q_tables {
  // Indexed by the factor itself, so any rows below JFIF_Q_MIN stay zero and are not handed out.
  // Entries are in zigzag order, ready to be copied into a DQT segment or compared with one.
  uint8_t luma[JFIF_Q_MAX + 1][JFIF_TABLE_ENTRIES];
  uint8_t chroma[JFIF_Q_MAX + 1][JFIF_TABLE_ENTRIES];
};

const q_tables &tables() {
  // A function-local static is built once, even when several threads make the first call together;
  // after that the tables are only read.
  static const q_tables t = [] {
    q_tables r{};
    for (int q = JFIF_Q_MIN; q <= JFIF_Q_MAX; q++)
      for (int k = 0; k < JFIF_TABLE_ENTRIES; k++) {
        auto scale = [q](int base) {
          // Factor 50 gives the base table, and the 25 rounds to the nearest value. Base 16 gives
          // 8 at q = 25 (425 / 50) and 82 at q = 255 (4105 / 50).
          int v = (q * base + 25) / 50;
          // Entries must fit one byte and must not be 0. Base 16 at q = 1 gives 41 / 50 = 0 and is
          // raised to 1; base 99 at q = 255 gives 505 and is cut to 255.
          return uint8_t(v < 1 ? 1 : v > 255 ? 255 : v);
        };
        r.luma[q][k] = scale(LUMA_BASE[ZIGZAG[k]]);
        r.chroma[q][k] = scale(CHROMA_BASE[ZIGZAG[k]]);
      }
    return r;
  }();
  return t;
}

char g_status_msg[JFIF_IMG_STATUS_MSG_SIZE];
std::mutex g_status_lock;
uint32_t g_last_match_log;
bool g_match_logged;

// Reads a big-endian 16-bit value, the byte order of JPEG segments. The caller must have checked
// that two bytes are there.
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Appends into a bounded buffer; fails once anything does not fit.
struct writer {
  uint8_t *buf;
  uint32_t size;
  uint32_t len = 0;
  // Once false it stays false, so a builder can make a whole series of writes and test the result
  // once at the end.
  bool ok = true;
  bool put(const void *data, size_t n) {
    // The sum is made in 64 bits so that it cannot wrap past the size check. An item that does not
    // fit is not written in part, though the items before it remain in the buffer.
    if (!ok || uint64_t(len) + n > size) return ok = false;
    memcpy(buf + len, data, n);
    len += uint32_t(n);
    return true;
  }
  bool byte(uint8_t b) { return put(&b, 1); }
  bool u16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return put(b, 2);
  }
  bool text(const std::string &s) { return put(s.data(), s.size()); }
};

// Header text fields have a fixed width and may be filled to the last byte without a terminator,
// so the length is bounded by the width.
std::string field_text(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

// The line break is what ends a value for find_value. The key passed in brings its own colon and
// space.
std::string line_num(const char *key, long long v) { return std::string(key) + std::to_string(v) + "\r\n"; }
std::string line_text(const char *key, const std::string &v) { return std::string(key) + v + "\r\n"; }
std::string line_hex(const char *key, uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", unsigned(v));
  return std::string(key) + b + "\r\n";
}

// Day comes before month, the order in which jfif_img_parse_comment_header scans it. Time 0 gives
// "Date: 01/01/1970".
std::string date_line(uint32_t time) {
  int y, mo, d, h, mi, s;
  jfif_img_break_down(time, &y, &mo, &d, &h, &mi, &s);
  char b[40];
  snprintf(b, sizeof b, "Date: %02d/%02d/%04d\r\n", d, mo, y);
  return b;
}

std::string time_line(uint32_t time) {
  int y, mo, d, h, mi, s;
  jfif_img_break_down(time, &y, &mo, &d, &h, &mi, &s);
  char b[40];
  snprintf(b, sizeof b, "Time: %02d:%02d:%02d\r\n", h, mi, s);
  return b;
}

// Returns a copy made under the lock, so callers can format or copy the message without holding
// it.
std::string status_text() {
  std::lock_guard<std::mutex> lock(g_status_lock);
  return std::string(g_status_msg, strnlen(g_status_msg, sizeof g_status_msg));
}

// Writes a COM segment of the body into w, padded so it ends on a multiple
// of 4 of the output.
bool put_comment(writer &w, const std::string &body) {
  // The padding depends on where the body begins in the output, so the four bytes of marker and
  // length count too. After 20 bytes the body starts at 24; with 101 characters it would end at
  // 125, so 3 spaces bring it to 128.
  const uint32_t body_start = w.len + JFIF_COM_START_SIZE;
  const size_t pad = (4 - (body_start + body.size()) % 4) % 4;
  // Must come before the length is narrowed to 16 bits below. Clearing ok also makes later writes
  // to this writer fail.
  if (body.size() + pad > JFIF_COM_BODY_MAX) return w.ok = false;
  w.byte(JFIF_MARKER);
  w.byte(JFIF_COM);
  // A segment's length field counts its own two bytes and the padding but not the marker: 101
  // characters with 3 spaces give 106.
  w.u16(uint16_t(2 + body.size() + pad));
  w.text(body);
  for (size_t i = 0; i < pad; i++) w.byte(' ');
  return w.ok;
}

// The table must already be in zigzag order. The id goes out as the whole byte, so its upper four
// bits are 0, which announces 8-bit entries.
void put_dqt(writer &w, int id, const uint8_t *table) {
  w.byte(JFIF_MARKER);
  w.byte(JFIF_DQT);
  w.u16(uint16_t(JFIF_DQT_SIZE - 2));
  w.byte(uint8_t(id));
  w.put(table, JFIF_TABLE_ENTRIES);
}

void put_dht(writer &w, int cls, int id, const uint8_t (&bits)[16], const uint8_t *values, size_t n) {
  w.byte(JFIF_MARKER);
  w.byte(JFIF_DHT);
  // Length field, table byte, 16 counts and the values: 31 for a DC table of 12 symbols, 181 for
  // an AC table of 162.
  w.u16(uint16_t(2 + 1 + 16 + n));
  // The upper half is the class, 0 for DC and 1 for AC; the lower half is the table number, 0 for
  // luma and 1 for chroma.
  w.byte(uint8_t(cls << 4 | id));
  w.put(bits, 16);
  w.put(values, n);
}

void put_frame(writer &w, const pic_header *h) {
  // Any format other than PIC_VID_JPEG_420 is written as 4:2:2, the same fallback that walk takes
  // for a sampling byte it does not know.
  const uint8_t sampling = h->vid_format == PIC_VID_JPEG_420 ? JFIF_SAMPLING_420 : JFIF_SAMPLING_422;
  // Height stands before width, high byte first: a height of 576 becomes 0x02, 0x40.
  const uint8_t sof[JFIF_SOF0_SIZE] = {0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(h->height >> 8), uint8_t(h->height),
                                       uint8_t(h->width >> 8), uint8_t(h->width), 0x03, 0x01, sampling, 0x00, 0x02,
                                       0x11, 0x01, 0x03, 0x11, 0x01};
  w.put(sof, sizeof sof);
  put_dht(w, 0, 0, DC_LUMA_BITS, DC_VALUES, sizeof DC_VALUES);
  put_dht(w, 1, 0, AC_LUMA_BITS, AC_LUMA_VALUES, sizeof AC_LUMA_VALUES);
  put_dht(w, 0, 1, DC_CHROMA_BITS, DC_VALUES, sizeof DC_VALUES);
  put_dht(w, 1, 1, AC_CHROMA_BITS, AC_CHROMA_VALUES, sizeof AC_CHROMA_VALUES);
  w.put(SOS, sizeof SOS);
}

// Builders test this first, because the table lookups return null outside the range and put_dqt
// copies from what they return. A header that walk left at -1, with no luma table found, is
// refused here.
bool q_ok(const pic_header *h) { return h->q_factor >= JFIF_Q_MIN && h->q_factor <= JFIF_Q_MAX; }

// The value after key (rest of its line, at most 79 characters), searched
// anywhere in the body; false when the key is absent.
bool find_value(const char *body, size_t length, const char *key, char out[JFIF_IMG_VALUE_MAX + 1]) {
  // The first occurrence wins, and it need not be at the start of a line. A new key must therefore
  // not end with the text of an existing one, or a search for the older key could stop at it.
  const size_t klen = strlen(key);
  if (length < klen) return false;
  for (size_t i = 0; i + klen <= length; i++) {
    if (memcmp(body + i, key, klen) != 0) continue;
    size_t n = 0;
    for (size_t j = i + klen; j < length && n < size_t(JFIF_IMG_VALUE_MAX); j++) {
      const char c = body[j];
      // An empty value still counts as found and gives an empty string. A value without a line
      // break runs to the end of the body.
      if (c == '\r' || c == '\n' || c == '\0') break;
      out[n++] = c;
    }
    out[n] = 0;
    return true;
  }
  return false;
}

void copy_field(char *dst, size_t dst_size, const char *src, bool terminate) {
  // With terminate the last byte is kept for the zero; without it a value may fill the whole
  // field, which field_text copes with when reading it back. The unused rest is zeroed in both
  // cases.
  const size_t max = terminate ? dst_size - 1 : dst_size;
  const size_t n = strnlen(src, max);
  memcpy(dst, src, n);
  memset(dst + n, 0, dst_size - n);
}

// Walks the segments of bytes[0..available); file_length is the whole
// file's length (for data_length).
int walk(const uint8_t *file, uint32_t available, uint32_t file_length, pic_header *header, uint8_t *luma_out,
         uint8_t *chroma_out, char *site_id_out, int parse_comment, int *comment_result) {
  // Stands in when the caller wants no header, so the code below can store fields without testing
  // for null.
  pic_header scratch;
  pic_header *h = header != nullptr ? header : &scratch;
  // The outputs are reset before the first check that can fail, so a caller sees no leftovers from
  // an earlier picture even when -1 is returned.
  memset(static_cast<void *>(h), 0, sizeof *h);
  h->magic = PIC_HEADER_MAGIC;
  // Remains -1 unless a luma table or a "Q-Factor: " comment line sets it.
  h->q_factor = -1;
  h->text_length = 0;
  if (luma_out) memset(luma_out, 0, JFIF_TABLE_ENTRIES);
  if (chroma_out) memset(chroma_out, 0, JFIF_TABLE_ENTRIES);
  if (site_id_out) memset(site_id_out, 0, JFIF_IMG_SITE_ID_SIZE);
  if (comment_result) *comment_result = JFIF_IMG_COMMENT_OK;
  if (file == nullptr || available == 0) return -1;
  uint32_t pos = 0;
  if (file[0] != JFIF_MARKER) {
    while (pos < available && file[pos] != JFIF_MARKER) pos++;
    logger_print(LOG_DEBUG, "JFIF_IMG: parse_jfif_header, %d leading bytes\n", int(pos));
  }
  // Covers both a buffer with no 0xFF in it and one whose first 0xFF is the last byte.
  if (pos + 1 >= available) return -1;
  if (file[pos + 1] != JFIF_SOI) {
    logger_print(LOG_DEBUG, "JFIF_IMG: parse_jfif_header, incorrect SOI 0xff%02x\n", file[pos + 1]);
    return -1;
  }
  pos += 2;
  bool sof_seen = false;
  for (;;) {
    // Running out of data before the scan is a failure. The one successful way out of this loop is
    // an SOS segment that comes after SOF0.
    if (uint64_t(pos) + 4 > available) {
      logger_print(LOG_DEBUG, "JFIF_IMG: parse_jfif_header, segment header at %08X beyond the %u bytes\n",
                   unsigned(pos), unsigned(available));
      return -1;
    }
    const uint16_t marker = be16(file + pos);
    const uint32_t seg_length = be16(file + pos + 2);
    const uint8_t kind = uint8_t(marker);
    const bool known = (marker >> 8) == JFIF_MARKER &&
                       (kind == JFIF_SOF0 || kind == JFIF_DHT || kind == JFIF_DRI || kind == JFIF_DQT ||
                        kind == JFIF_COM || kind == JFIF_SOS || (kind >= JFIF_APP0 && kind <= JFIF_APP15));
    if (!known) {
      logger_print(LOG_DEBUG, "JFIF_IMG: Unknown marker 0x%04X at %08X, next byte = 0x%02X, length = %d\n",
                   unsigned(marker), unsigned(pos), file[pos + 2], int(seg_length));
      return -1;
    }
    // The length field includes its own two bytes, so less than 2 is invalid and would make
    // body_length wrap below. The marker is not included, hence the extra 2 in the bounds check.
    if (seg_length < 2 || uint64_t(pos) + 2 + seg_length > available) {
      logger_print(LOG_DEBUG, "JFIF_IMG: parse_jfif_header, segment 0x%04X at %08X of length %u beyond the %u bytes\n",
                   unsigned(marker), unsigned(pos), unsigned(seg_length), unsigned(available));
      return -1;
    }
    const uint8_t *body = file + pos + 4;
    const uint32_t body_length = seg_length - 2;
    // Moved on before the body is looked at, so segments with no branch below are skipped, and
    // after SOS the position is already that of the scan data.
    pos += 2 + seg_length;
    if (kind == JFIF_SOF0) {
      if (body_length < JFIF_SOF0_OFF_SAMPLING + 1) {
        logger_print(LOG_DEBUG, "JFIF_IMG: parse_jfif_header, short SOF0 (%u bytes)\n", unsigned(body_length));
        return -1;
      }
      h->height = be16(body + JFIF_SOF0_OFF_HEIGHT);
      h->width = be16(body + JFIF_SOF0_OFF_WIDTH);
      const uint8_t sampling = body[JFIF_SOF0_OFF_SAMPLING];
      if (sampling == JFIF_SAMPLING_420) {
        h->vid_format = PIC_VID_JPEG_420;
      } else if (sampling == JFIF_SAMPLING_422) {
        h->vid_format = PIC_VID_JPEG_422;
      } else {
        logger_print(LOG_DEBUG, "JFIF_IMG: Unknown format byte 0x%02X\n", sampling);
        h->vid_format = PIC_VID_JPEG_422;
      }
      sof_seen = true;
    } else if (kind == JFIF_DQT) {
      if (body_length < 1 + JFIF_TABLE_ENTRIES) {
        logger_print(LOG_DEBUG, "JFIF_IMG: parse_jfif_header, short DQT (%u bytes)\n", unsigned(body_length));
        return -1;
      }
      const uint8_t *table = body + 1;
      // The low four bits are the table number. Table 0 is luma and decides the quality factor;
      // any other number is delivered as chroma, the last one winning.
      if ((body[0] & 0x0F) == 0) {
        h->q_factor = jfif_img_match_q_factor(table);
        if (luma_out) memcpy(luma_out, table, JFIF_TABLE_ENTRIES);
      } else if (chroma_out) {
        memcpy(chroma_out, table, JFIF_TABLE_ENTRIES);
      }
    } else if (kind == JFIF_COM) {
      if (parse_comment) {
        // A date that cannot be read does not stop the walk; it is reported through
        // comment_result. With several comments, later values replace earlier ones, and the result
        // is that of the last.
        int r = jfif_img_parse_comment_header(reinterpret_cast<const char *>(body), body_length, h, site_id_out);
        if (comment_result) *comment_result = r;
      }
    } else if (kind == JFIF_SOS) {
      // An SOS before the frame header is passed over like any other segment, since the size and
      // format are not yet known.
      if (sof_seen) break;
    }
  }
  // Uses the length of the whole file, as the buffer may hold only its headers. The 2 leaves out
  // the end-of-image marker: a file of 10000 bytes with its scan at 700 has 9298 bytes of data.
  const int64_t data = int64_t(file_length) - pos - 2;
  h->data_length = data > 0 ? uint32_t(data) : 0;
  return int(pos);
}

}  // namespace

// The result points into the shared tables, in zigzag order, and stays valid for the life of the
// program. Null for a factor out of range.
const uint8_t *jfif_img_luma_table(int q) {
  return q >= JFIF_Q_MIN && q <= JFIF_Q_MAX ? tables().luma[q] : nullptr;
}

const uint8_t *jfif_img_chroma_table(int q) {
  return q >= JFIF_Q_MIN && q <= JFIF_Q_MAX ? tables().chroma[q] : nullptr;
}

// Works in UTC with integer arithmetic alone and needs no library time call. jfif_img_make_time is
// the inverse.
void jfif_img_break_down(uint32_t time, int *year, int *month, int *day, int *hour, int *minute, int *second) {
  const int64_t days = time / 86400;
  const int64_t rest = time % 86400;
  *hour = int(rest / 3600);
  *minute = int(rest / 60 % 60);
  *second = int(rest % 60);
  // Days since 1970-01-01 to a Gregorian date (eras of 400 years from
  // 0000-03-01).
  const int64_t z = days + 719468;
  // Years are counted from 1 March, which puts a leap day at the very end of its year. For 29
  // February 2000, days is 11016 and z is 730484, giving era 4 and doe 146096, the last day of
  // that era.
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year of the era. In the example
  // (146096 - 100 + 4 - 1) / 365 = 399, and the day of that year is 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. Day 365 gives 1827 / 153 = 11, which is February; the day comes
  // out as 365 - 337 + 1 = 29, and the year as 399 + 1600 + 1 = 2000.
  const int64_t mp = (5 * doy + 2) / 153;
  *day = int(doy - (153 * mp + 2) / 5 + 1);
  *month = int(mp < 10 ? mp + 3 : mp - 9);
  *year = int(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

int64_t jfif_img_make_time(int year, int month, int day, int hour, int minute, int second) {
  // The year limits keep the arithmetic below positive, so plain division is enough to find the
  // era. 2106 is the year in which 32-bit seconds run out.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || year < 1970 || year > 2106)
    return -1;
  // January and February belong to the year before, because the count starts in March.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t t = days * 86400 + hour * 3600 + minute * 60 + second;
  // Part of 2106 lies beyond 32 bits, so the finished value is checked as well. The 64-bit result
  // leaves room for -1 beside every valid time.
  return t >= 0 && t <= int64_t(UINT32_MAX) ? t : -1;
}

uint32_t jfif_img_build_header_text(uint8_t *buffer, const pic_header *h, const uint8_t *text,
                                    uint32_t buffer_size) {
  if (buffer == nullptr || h == nullptr || !q_ok(h)) return 0;
  // A missing text is accepted only when the header announces none.
  if (h->text_length != 0 && text == nullptr) return 0;
  if (buffer_size < JFIF_HEADER_BASE) return 0;
  // Keys that the parser also looks for must match it to the letter, including the space after the
  // colon. The parser ignores the version, alias and status lines.
  std::string body = "Version: 00.02\r\n";
  body += line_num("Number: ", h->camera);
  const int32_t alias = compress_alias_number(int(h->camera));
  if (alias > 0) body += line_num("Alias: ", alias);
  body += line_text("Name: ", field_text(h->title, PIC_TITLE_SIZE));
  if (h->alarm_text[0] != 0) body += line_text("Alarm-text: ", field_text(h->alarm_text, PIC_ALARM_TEXT_SIZE));
  if (h->active_alarms != 0) body += line_hex("Active-alarms: ", h->active_alarms);
  if (h->active_detectors != 0) body += line_hex("Active-detectors: ", h->active_detectors);
  const std::string status = status_text();
  if (!status.empty()) body += line_text("Comments: ", status);
  body += date_line(h->time);
  body += time_line(h->time);
  // Keeps only the part below a second, as the time line holds the whole seconds: 1234 is written
  // as 234.
  body += line_num("MSec: ", h->milliseconds % 1000);
  body += line_text("Locale: ", field_text(h->locale, PIC_LOCALE_SIZE));
  body += line_num("UTCoffset: ", h->utc_offset);
  if (h->text_length != 0) {
    // Bounds the amount appended; put_comment then checks the whole body with its padding. The
    // text goes in as it is, so it should end with a line break, or the padding spaces become part
    // of its last value.
    if (h->text_length > JFIF_COM_BODY_MAX) return 0;
    body.append(reinterpret_cast<const char *>(text), h->text_length);
  }
  writer w{buffer, buffer_size};
  w.put(START, sizeof START);
  if (!put_comment(w, body)) return 0;
  put_dqt(w, 0, jfif_img_luma_table(h->q_factor));
  put_dqt(w, 1, jfif_img_chroma_table(h->q_factor));
  put_frame(w, h);
  // One test covers the table and frame writes, since any that did not fit has left ok false.
  return w.ok ? w.len : 0;
}

uint32_t jfif_img_build_header(uint8_t *buffer, const pic_header *header, uint32_t buffer_size) {
  if (header == nullptr) return 0;
  // The extra text is expected directly behind the header in memory, so the caller's block must
  // hold text_length more bytes there.
  return jfif_img_build_header_text(buffer, header, reinterpret_cast<const uint8_t *>(header) + PIC_HEADER_SIZE,
                                    buffer_size);
}

uint32_t jfif_img_write_header(uint8_t *buffer, const pic_header *header, uint32_t buffer_size) {
  return jfif_img_build_header(buffer, header, buffer_size);
}

uint32_t jfif_img_make_jfif(const uint8_t *data, uint8_t *buffer, const pic_header *header, uint32_t buffer_size) {
  if (data == nullptr || buffer == nullptr || header == nullptr) return 0;
  const uint32_t n = header->data_length;
  uint32_t len = 0;
  // Data that starts with SOI is taken as a complete JPEG and copied without a new header; the
  // header's quality factor is then not looked at.
  if (!(n >= 2 && data[0] == JFIF_MARKER && data[1] == JFIF_SOI)) {
    len = jfif_img_build_header(buffer, header, buffer_size);
    if (len == 0) return 0;
  }
  if (uint64_t(len) + n > buffer_size) return 0;
  memcpy(buffer + len, data, n);
  len += n;
  // The end marker is added only when the data lacks it. A 700-byte header and 5000 bytes of bare
  // scan data give 5702. Returning 0 for lack of room can leave a partial picture in the buffer.
  if (!(n >= 2 && data[n - 2] == JFIF_MARKER && data[n - 1] == JFIF_EOI)) {
    if (uint64_t(len) + 2 > buffer_size) return 0;
    buffer[len++] = JFIF_MARKER;
    buffer[len++] = JFIF_EOI;
  }
  return len;
}

uint32_t jfif_img_build_jpeg_tables(uint8_t *buffer, const pic_header *h, uint32_t buffer_size) {
  if (buffer == nullptr || h == nullptr || buffer_size < JFIF_TABLES_SIZE || !q_ok(h)) return 0;
  writer w{buffer, buffer_size};
  // The same sequence as the full header but without the comment segment, so the header's text
  // fields and text_length play no part.
  w.put(START, sizeof START);
  put_dqt(w, 0, jfif_img_luma_table(h->q_factor));
  put_dqt(w, 1, jfif_img_chroma_table(h->q_factor));
  put_frame(w, h);
  return w.ok ? w.len : 0;
}

int jfif_img_match_q_factor(const uint8_t table[JFIF_TABLE_ENTRIES]) {
  const q_tables &t = tables();
  const int first = table[0];
  // The first entry does not fall as q rises, so it narrows the search before whole tables are
  // compared. A first entry of 16 leaves the factors 45 to 55, whose first entries run from 14 to
  // 18.
  int lower = JFIF_Q_MIN, upper = JFIF_Q_MAX;
  for (int q = JFIF_Q_MIN; q <= JFIF_Q_MAX; q++) {
    const int e = t.luma[q][0];
    if (e < first - 1) lower = q;
    if (e > first + 1) {
      upper = q;
      break;
    }
  }
  // Larger than any possible sum, 63 entries of at most 255 (16065), so the first factor tried
  // becomes the best.
  int best = lower, best_err = 16384;
  for (int q = lower; q <= upper; q++) {
    // Entry 23 is left out of the sum, so a table that differs only there still counts as an exact
    // match.
    int err = 0;
    for (int k = 0; k < JFIF_TABLE_ENTRIES; k++)
      if (k != 23) err += abs(int(table[k]) - int(t.luma[q][k]));
    // Where several factors give the same table, the lowest of the range is returned.
    if (err == 0) return q;
    if (err < best_err) {
      best_err = err;
      best = q;
    }
  }
  const uint32_t now = timerfn_get_ms();
  // At most one message a minute, with a flag to let the first one through. The unsigned
  // difference stays right when the tick wraps: from 0xFFFFFF00 to 0x100 is 512 ms.
  if (!g_match_logged || now - g_last_match_log >= 60000) {
    g_match_logged = true;
    g_last_match_log = now;
    logger_print(LOG_DEBUG, "JFIF_IMG: Unable to match image Q data, closest factor = %d (err_sum %d)\n", best,
                 best_err);
  }
  return best;
}

int jfif_img_parse_comment_header(const char *body, size_t length, pic_header *h, char *site_id_out) {
  if (body == nullptr || h == nullptr) return JFIF_IMG_COMMENT_OK;
  char v[JFIF_IMG_VALUE_MAX + 1];
  // A key that is absent leaves its field as it was, so values from an earlier segment or from the
  // caller survive.
  if (find_value(body, length, "Name: ", v)) copy_field(h->title, PIC_TITLE_SIZE, v, true);
  if (find_value(body, length, "Number: ", v)) h->camera = uint32_t(atoi(v));
  if (find_value(body, length, "MSec: ", v)) h->milliseconds = uint32_t(strtoul(v, nullptr, 10));
  // Replaces a factor matched from an earlier DQT segment, and a luma table that comes later
  // replaces this one in turn.
  if (find_value(body, length, "Q-Factor: ", v)) h->q_factor = atoi(v);
  if (find_value(body, length, "Alarm-text: ", v)) copy_field(h->alarm_text, PIC_ALARM_TEXT_SIZE, v, true);
  // Hexadecimal, matching the eight digits line_hex writes.
  if (find_value(body, length, "Active-alarms: ", v)) h->active_alarms = uint32_t(strtoul(v, nullptr, 16));
  if (find_value(body, length, "Active-detectors: ", v)) h->active_detectors = uint32_t(strtoul(v, nullptr, 16));
  // The locale may use its full width without a terminator, unlike the title and the alarm text.
  if (find_value(body, length, "Locale: ", v)) copy_field(h->locale, PIC_LOCALE_SIZE, v, false);
  if (find_value(body, length, "UTCoffset: ", v)) h->utc_offset = atoi(v);
  if (site_id_out != nullptr && find_value(body, length, "Site-Id: ", v))
    copy_field(site_id_out, JFIF_IMG_SITE_ID_SIZE, v, true);
  int result = JFIF_IMG_COMMENT_OK;
  // Without a date the time is left untouched and the result stays OK, even when a time line is
  // present.
  if (find_value(body, length, "Date: ", v)) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    bool ok = sscanf(v, "%d/%d/%d", &day, &month, &year) == 3;
    // A missing time line means midnight; one that cannot be read spoils the date too.
    if (find_value(body, length, "Time: ", v)) ok = ok && sscanf(v, "%d:%d:%d", &hour, &minute, &second) == 3;
    const int64_t t = ok ? jfif_img_make_time(year, month, day, hour, minute, second) : -1;
    if (t < 0) {
      // Only the time is lost: the fields read above keep their values.
      h->time = 0;
      result = JFIF_IMG_BAD_TIME;
    } else {
      h->time = uint32_t(t);
    }
  }
  return result;
}

int parse_jfif_header(const uint8_t *file, pic_header *header, uint32_t length, uint8_t *luma_out,
                      uint8_t *chroma_out, char *site_id_out, int parse_comment, int *comment_result) {
  return walk(file, length, length, header, luma_out, chroma_out, site_id_out, parse_comment, comment_result);
}

// Collects the file from its start up to the end of the SOS segment, then has walk parse the copy.
// The scan data is not read.
int jfif_img_parse_header_from_reader(jfif_img_read_fn read, void *context, uint32_t file_length,
                                      pic_header *header, char *site_id_out, int parse_comment) {
  if (read == nullptr) return -1;
  std::vector<uint8_t> buf;
  // Caps the memory a file can claim when its headers do not come to an end.
  const uint32_t limit = file_length < JFIF_IMG_READER_MAX ? file_length : JFIF_IMG_READER_MAX;
  // Makes the buffer hold at least the wanted number of bytes. It asks for no more than are
  // missing, so a buffer index is also a file offset. Short reads are repeated; zero or a negative
  // result ends the attempt.
  auto fill = [&](size_t want) {
    if (want > limit) return false;
    while (buf.size() < want) {
      uint8_t chunk[512];
      const size_t n = std::min(sizeof chunk, want - buf.size());
      const int got = read(context, chunk, int(n));
      if (got <= 0) return false;
      buf.insert(buf.end(), chunk, chunk + got);
    }
    return true;
  };
  // Leading bytes up to the first 0xFF, then SOI and the segments.
  size_t pos = 0;
  for (;;) {
    if (!fill(pos + 1)) return -1;
    if (buf[pos] == JFIF_MARKER) break;
    pos++;
  }
  if (!fill(pos + 2)) return -1;
  pos += 2;
  bool sof_seen = false;
  for (;;) {
    // Running out of bytes only ends the collecting. walk meets the same gap in the copy and
    // returns -1, so the decision and the log message stay in one place.
    if (!fill(pos + 4)) break;
    const uint8_t kind = buf[pos + 1];
    const size_t seg = 2 + be16(&buf[pos + 2]);
    if (!fill(pos + seg)) break;
    pos += seg;
    if (kind == JFIF_SOF0) sof_seen = true;
    // Must be the same stopping rule as in walk; stopping sooner would leave walk without the
    // segments it still needs.
    if (kind == JFIF_SOS && sof_seen) break;
  }
  // The real file length goes along, because data_length is worked out from it and not from the
  // shorter buffer.
  return walk(buf.data(), uint32_t(buf.size()), file_length, header, nullptr, nullptr, site_id_out, parse_comment,
              nullptr);
}

// Returns 1 for 4:2:0, 0 for any other sampling and -1 on failure. Unlike the parser it accepts no
// bytes in front of SOI.
int jfif_img_get_size(const uint8_t *bytes, uint32_t length, int *width, int *height) {
  if (bytes == nullptr || length < 2 || bytes[0] != JFIF_MARKER || bytes[1] != JFIF_SOI) return -1;
  uint32_t pos = 2;
  while (uint64_t(pos) + 4 <= length) {
    const uint8_t kind = bytes[pos + 1];
    const uint32_t seg_length = be16(bytes + pos + 2);
    // SOS is not in this list, so a picture whose scan begins before a frame header fails here
    // instead of being searched further.
    const bool known = bytes[pos] == JFIF_MARKER &&
                       (kind == JFIF_SOF0 || kind == JFIF_DHT || kind == JFIF_DRI || kind == JFIF_DQT ||
                        kind == JFIF_COM || (kind >= JFIF_APP0 && kind <= JFIF_APP15));
    if (!known || seg_length < 2 || uint64_t(pos) + 2 + seg_length > length) return -1;
    if (kind == JFIF_SOF0) {
      if (seg_length - 2 < JFIF_SOF0_OFF_SAMPLING + 1) return -1;
      const uint8_t *body = bytes + pos + 4;
      if (height) *height = be16(body + JFIF_SOF0_OFF_HEIGHT);
      if (width) *width = be16(body + JFIF_SOF0_OFF_WIDTH);
      return body[JFIF_SOF0_OFF_SAMPLING] == JFIF_SAMPLING_420 ? 1 : 0;
    }
    pos += 2 + seg_length;
  }
  return -1;
}

void jfif_img_trim_to_eoi(uint8_t *bytes, uint32_t length, const uint8_t **data, uint32_t *out_length) {
  // Set before any check, so a picture without an end marker is handed back at its full length.
  if (data) *data = bytes;
  if (out_length) *out_length = length;
  if (bytes == nullptr || length < 2) {
    logger_print(LOG_DEBUG, "JFIF_IMG: No EOI marker found, size = %d\n", int(length));
    return;
  }
  int64_t at = -1;  // index of the FF of the last EOI
  // Searches from the end, so trailing filler is passed over quickly and an end marker inside an
  // embedded picture is not taken for the last one.
  for (int64_t i = int64_t(length) - 2; i >= 0; i--)
    if (bytes[i] == JFIF_MARKER && bytes[i + 1] == JFIF_EOI) {
      at = i;
      break;
    }
  if (at < 0) {
    logger_print(LOG_DEBUG, "JFIF_IMG: No EOI marker found, size = %d\n", int(length));
    return;
  }
  while (at >= 2 && bytes[at - 2] == JFIF_MARKER && bytes[at - 1] == JFIF_EOI) at -= 2;
  // Repeated end markers have been reduced to the first of their run. With markers at 988 and 990
  // in 1000 bytes, at is 988 and end is 990; two bytes of 0xFF bring the length to 992.
  uint32_t end = uint32_t(at + 2);
  const uint32_t padded = (end + 3) & ~3u;
  // Padding only over bytes of the buffer: never past its length.
  if (padded <= length) {
    memset(bytes + end, 0xFF, padded - end);
    end = padded;
  }
  if (out_length) *out_length = end;
}

// Writes only the new beginning of the picture: SOI, the leading segments without comments, and
// the new comment. The caller adds the source from rest_offset on, which is set only on success.
uint32_t jfif_img_replace_comment_header(const uint8_t *src, uint32_t src_length, uint8_t *dst,
                                         uint32_t dst_size, const pic_header *h, const char *site_id,
                                         uint32_t frame_number, uint32_t *rest_offset) {
  if (rest_offset) *rest_offset = 0;
  if (src == nullptr || dst == nullptr || h == nullptr || src_length < 2 || src[0] != JFIF_MARKER ||
      src[1] != JFIF_SOI)
    return 0;
  writer w{dst, dst_size};
  w.byte(JFIF_MARKER);
  w.byte(JFIF_SOI);
  uint32_t pos = 2;
  for (;;) {
    if (uint64_t(pos) + 4 > src_length || src[pos] != JFIF_MARKER) return 0;
    const uint8_t kind = src[pos + 1];
    const uint32_t seg_length = be16(src + pos + 2);
    if (seg_length < 2 || uint64_t(pos) + 2 + seg_length > src_length) return 0;
    // The comment goes in front of the first table, frame or scan segment. Comments after that
    // point belong to the rest and are kept.
    if (kind == JFIF_DQT || kind == JFIF_SOF0 || kind == JFIF_DHT || kind == JFIF_SOS) break;
    // The result need not be tested here: a segment that does not fit leaves the writer failed,
    // and put_comment then returns false.
    if (kind != JFIF_COM) w.put(src + pos, 2 + seg_length);
    pos += 2 + seg_length;
  }
  std::string body;
  // The line is written even without a site id, with an empty value.
  body += line_text("Site-Id: ", site_id ? std::string(site_id, strnlen(site_id, JFIF_IMG_SITE_ID_SIZE - 1)) : "");
  body += line_num("Number: ", h->camera);
  const int32_t alias = compress_alias_number(int(h->camera));
  if (alias > 0) body += line_num("Alias: ", alias);
  body += line_text("Name: ", field_text(h->title, PIC_TITLE_SIZE));
  body += date_line(h->time);
  body += time_line(h->time);
  body += line_text("Locale: ", field_text(h->locale, PIC_LOCALE_SIZE));
  body += line_num("UTCoffset: ", h->utc_offset);
  body += line_num("FrameNum: ", frame_number);
  if (!put_comment(w, body)) return 0;
  if (rest_offset) *rest_offset = pos;
  return w.len;
}

void jfif_img_register_status_msg() {
  static bool done = false;
  if (done) return;
  // Later calls do nothing, so the variable is created once.
  done = true;
  sv_create_system("img_status_msg", SV_STRING, g_status_msg, int(JFIF_IMG_STATUS_MSG_SIZE), 1, nullptr, 0);
}

void jfif_img_set_status_msg(const char *text) {
  if (text == nullptr) text = "";
  const size_t n = strnlen(text, JFIF_IMG_STATUS_MSG_SIZE - 1);
  {
    std::lock_guard<std::mutex> lock(g_status_lock);
    // An unchanged text raises no change notice. The test for the zero is needed because "abc"
    // also matches the start of a stored "abcdef".
    if (memcmp(g_status_msg, text, n) == 0 && g_status_msg[n] == 0) return;
    memcpy(g_status_msg, text, n);
    // Clears the tail, which also ends the string; n is at most one less than the buffer size.
    memset(g_status_msg + n, 0, sizeof g_status_msg - n);
  }
  // Called after the lock is released: the mutex is not recursive, so a handler that read the
  // message back on this thread would otherwise block.
  sysvar_changed("img_status_msg");
}

void jfif_img_get_status_msg(char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  const std::string s = status_text();
  // A message too long for the caller's buffer is cut, leaving room for the terminator.
  const size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(out, s.data(), n);
  out[n] = 0;
}
