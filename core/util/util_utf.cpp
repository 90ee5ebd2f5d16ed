// UTF-8, UCS-4 and UTF-16 conversions of the utility library.
//
// Only Unicode scalar values pass: 0 to 0x10FFFF without the surrogates
// 0xD800-0xDFFF. The UTF-8 decoder takes the shortest form only (an
// overlong form could smuggle a '/' or a NUL past a check made on the
// bytes), and the UTF-16 decoder refuses a lone surrogate and never reads
// past the units it is given.
#include "core/util/util.h"

namespace {

bool is_scalar(uint32_t cp) { return cp <= UTIL_UNICODE_MAX && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

int util_utf8_decode_char_n(const char *data, size_t available, uint32_t *code_point) {
  if (data == nullptr || code_point == nullptr || available == 0) return 0;
  const auto *s = reinterpret_cast<const uint8_t *>(data);
  uint8_t lead = s[0];
  int length;
  uint32_t cp;
  uint32_t minimum;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {  // 0xC0, 0xC1 only start overlong forms
    length = 2;
    cp = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {  // above 0xF4 gives more than 0x10FFFF
    length = 4;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (available < static_cast<size_t>(length)) return 0;  // cut short
  for (int i = 1; i < length; i++) {
    // Checked one at a time: a NUL ends a terminated text before the next read.
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < minimum || !is_scalar(cp)) return 0;
  *code_point = cp;
  return length;
}

int util_utf8_decode_char(const char *text, uint32_t *code_point) {
  // The continuation check stops at the terminating NUL, so at most the
  // bytes up to it are read.
  return util_utf8_decode_char_n(text, 4, code_point);
}

int ucs4_to_utf8(uint32_t code_point, char *out) {
  if (out == nullptr || !is_scalar(code_point)) return 0;
  auto *o = reinterpret_cast<uint8_t *>(out);
  if (code_point < 0x80) {
    o[0] = static_cast<uint8_t>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    o[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
    o[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    o[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
    o[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 3;
  }
  o[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
  o[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
  o[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
  o[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
  return 4;
}

int utf16_decode(const uint16_t *units, size_t count, uint32_t *code_point) {
  if (units == nullptr || code_point == nullptr || count == 0) return 0;
  uint16_t first = units[0];
  if (first < 0xD800 || first > 0xDFFF) {
    *code_point = first;
    return 1;
  }
  if (first > 0xDBFF || count < 2) return 0;  // a low surrogate first, or no second unit
  uint16_t second = units[1];
  if (second < 0xDC00 || second > 0xDFFF) return 0;
  *code_point = (static_cast<uint32_t>(first - 0xD7C0) << 10) | (second & 0x3FFu);
  return 2;
}

int utf16_to_utf8_char(const uint16_t *units, size_t count, char *out, int *byte_count) {
  uint32_t cp = 0;
  int used = utf16_decode(units, count, &cp);
  if (used == 0) return 0;
  int n = ucs4_to_utf8(cp, out);
  if (n == 0) return 0;
  if (byte_count != nullptr) *byte_count = n;
  return used;
}

size_t utf8_to_ucs4_string(const char *text, uint32_t *out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  size_t count = 0;
  if (text != nullptr) {
    const char *p = text;
    while (*p != 0 && count + 1 < capacity) {
      uint32_t cp = 0;
      int n = util_utf8_decode_char(p, &cp);
      if (n == 0) break;
      out[count++] = cp;
      p += n;
    }
  }
  out[count] = 0;
  return count;
}

size_t utf8_fit_length(const char *text, size_t limit) {
  if (text == nullptr) return 0;
  size_t length = 0;
  while (text[length] != 0) {
    uint32_t cp = 0;
    int n = util_utf8_decode_char(text + length, &cp);
    if (n == 0 || length + static_cast<size_t>(n) > limit) break;
    length += static_cast<size_t>(n);
  }
  return length;
}

size_t utf8_copy_fit(char *destination, const char *text, size_t limit) {
  if (destination == nullptr) return 0;
  size_t n = utf8_fit_length(text, limit);
  for (size_t i = 0; i < n; i++) destination[i] = text[i];
  destination[n] = 0;
  return n;
}

size_t ucs4_length(const uint32_t *array) {
  if (array == nullptr) return 0;
  size_t n = 0;
  while (array[n] != 0) n++;
  return n;
}
