// Text helpers of the utility library: hexadecimal and decimal text, hex
// dumps, digit checks, case-folding copies and comparisons, and trimming.
#include <cstring>

#include "core/log/logger.h"
#include "core/util/util.h"

namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

int fold_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char fold_upper_char(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Marks a failed write into a sized buffer: an empty text where possible.
int refuse(char *out, size_t size) {
  if (out != nullptr && size > 0) out[0] = 0;
  return -1;
}

void put_hex8(char *out, uint32_t value) {
  for (int i = 7; i >= 0; i--) {
    out[i] = HEX_UPPER[value & 0xF];
    value >>= 4;
  }
}

int hex_words(char *out, size_t size, const uint32_t *words, size_t count, bool swapped) {
  if (out == nullptr || size == 0 || (words == nullptr && count > 0)) return refuse(out, size);
  if (count > (size - 1) / 9) return refuse(out, size);
  for (size_t i = 0; i < count; i++) {
    uint32_t w = words[i];
    if (swapped) w = __builtin_bswap32(w);
    put_hex8(out + 9 * i, w);
    out[9 * i + 8] = ' ';
  }
  out[9 * count] = 0;
  return static_cast<int>(9 * count);
}

char printable(uint8_t b) { return (b < 32 || b > 126) ? '.' : static_cast<char>(b); }

}  // namespace

// ---- hexadecimal text ----------------------------------------------------

int util_format_hex(char *buffer, uint32_t value, int min_width) {
  if (buffer == nullptr) return -1;
  if (min_width < 1) min_width = 1;
  if (min_width > 8) min_width = 8;
  int digits = 1;
  while (digits < 8 && (value >> (4 * digits)) != 0) digits++;
  if (digits < min_width) digits = min_width;
  for (int i = digits - 1; i >= 0; i--) {
    buffer[i] = HEX_UPPER[value & 0xF];
    value >>= 4;
  }
  buffer[digits] = 0;
  return digits;
}

int util_hex_words(char *out, size_t size, const uint32_t *words, size_t count) {
  return hex_words(out, size, words, count, false);
}

int util_hex_words_swapped(char *out, size_t size, const uint32_t *words, size_t count) {
  return hex_words(out, size, words, count, true);
}

int util_hex_bytes(char *out, size_t size, const void *data, size_t count) {
  if (out == nullptr || size == 0 || (data == nullptr && count > 0)) return refuse(out, size);
  if (count > (size - 1) / 3) return refuse(out, size);
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < count; i++) {
    out[3 * i] = HEX_UPPER[bytes[i] >> 4];
    out[3 * i + 1] = HEX_UPPER[bytes[i] & 0xF];
    out[3 * i + 2] = ' ';
  }
  out[3 * count] = 0;
  return static_cast<int>(3 * count);
}

int util_text_column(char *out, size_t size, const void *data, size_t count) {
  if (out == nullptr || size == 0 || (data == nullptr && count > 0)) return refuse(out, size);
  if (count > size - 1) return refuse(out, size);
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < count; i++) out[i] = printable(bytes[i]);
  out[count] = 0;
  return static_cast<int>(count);
}

int util_hex_dump_line(char *out, size_t size, uint32_t offset, const void *data, size_t count) {
  constexpr size_t full = 10 + 3 * UTIL_HEX_DUMP_BYTES_PER_LINE;  // offset and hex columns
  if (out == nullptr || (data == nullptr && count > 0) ||
      count > static_cast<size_t>(UTIL_HEX_DUMP_BYTES_PER_LINE))
    return refuse(out, size);
  if (size < full + count + 3) return refuse(out, size);
  put_hex8(out, offset);
  out[8] = ':';
  out[9] = ' ';
  util_hex_bytes(out + 10, size - 10, data, count);
  for (size_t i = 10 + 3 * count; i < full; i++) out[i] = ' ';
  util_text_column(out + full, size - full, data, count);
  out[full + count] = '\r';
  out[full + count + 1] = '\n';
  out[full + count + 2] = 0;
  return static_cast<int>(full + count + 2);
}

void util_hex_dump_log(const void *data, size_t length) {
  if (data == nullptr) return;
  const auto *bytes = static_cast<const uint8_t *>(data);
  char line[UTIL_HEX_DUMP_LINE_SIZE];
  for (size_t at = 0; at < length; at += UTIL_HEX_DUMP_BYTES_PER_LINE) {
    size_t n = length - at < 16 ? length - at : 16;
    if (util_hex_dump_line(line, sizeof(line), static_cast<uint32_t>(at), bytes + at, n) > 0)
      logger_print(LOG_DEBUG, "%s", line);
  }
}

void util_hex_dump_stream(FILE *stream, const void *data, size_t length) {
  if (stream == nullptr || data == nullptr) return;
  const auto *bytes = static_cast<const uint8_t *>(data);
  char line[UTIL_HEX_DUMP_LINE_SIZE];
  for (size_t at = 0; at < length; at += UTIL_HEX_DUMP_BYTES_PER_LINE) {
    size_t n = length - at < 16 ? length - at : 16;
    int len = util_hex_dump_line(line, sizeof(line), static_cast<uint32_t>(at), bytes + at, n);
    if (len > 0) fwrite(line, 1, static_cast<size_t>(len), stream);
  }
}

// ---- decimal text --------------------------------------------------------

int util_format_u64(char *buffer, size_t size, uint64_t value, char separator) {
  char text[UTIL_DECIMAL_SIZE];
  size_t n = 0;  // filled from the end
  int in_group = 0;
  do {
    if (separator != 0 && in_group == 3) {
      text[sizeof(text) - 1 - n++] = separator;
      in_group = 0;
    }
    text[sizeof(text) - 1 - n++] = static_cast<char>('0' + value % 10);
    in_group++;
    value /= 10;
  } while (value != 0);
  if (buffer == nullptr || n + 1 > size) return refuse(buffer, size);
  memcpy(buffer, text + sizeof(text) - n, n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

int util_format_signed(char *buffer, size_t size, int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value >= 0) return util_format_u64(buffer, size, magnitude, 0);
  if (buffer == nullptr || size < 2) return refuse(buffer, size);
  int n = util_format_u64(buffer + 1, size - 1, magnitude, 0);
  if (n < 0) return refuse(buffer, size);
  buffer[0] = '-';
  return n + 1;
}

// ---- checks --------------------------------------------------------------

int util_is_all_digits(const char *data, int length) {
  if (data == nullptr || length <= 0) return 0;
  for (int i = 0; i < length; i++)
    if (data[i] < '0' || data[i] > '9') return 0;
  return 1;
}

int util_is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int util_ascii_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// ---- case-folding copies ---------------------------------------------------

char *util_strcpy_lower(char *destination, const char *source) {
  if (destination == nullptr) return destination;
  if (source == nullptr) source = "";
  size_t i = 0;
  for (; source[i] != 0; i++) destination[i] = fold_lower(source[i]);
  destination[i] = 0;
  return destination;
}

char *util_strcpy_upper(char *destination, const char *source) {
  if (destination == nullptr) return destination;
  if (source == nullptr) source = "";
  size_t i = 0;
  for (; source[i] != 0; i++) destination[i] = fold_upper_char(source[i]);
  destination[i] = 0;
  return destination;
}

char *util_strncpy_lower(char *destination, const char *source, size_t count) {
  if (destination == nullptr) return destination;
  if (source == nullptr) source = "";
  size_t i = 0;
  for (; i < count && source[i] != 0; i++) destination[i] = fold_lower(source[i]);
  for (; i < count; i++) destination[i] = 0;
  return destination;
}

char *util_strncpy_upper(char *destination, const char *source, size_t count) {
  if (destination == nullptr) return destination;
  if (source == nullptr) source = "";
  size_t i = 0;
  for (; i < count && source[i] != 0; i++) destination[i] = fold_upper_char(source[i]);
  for (; i < count; i++) destination[i] = 0;
  return destination;
}

char *util_strncpy_term(char *destination, const char *source, size_t count) {
  if (destination == nullptr) return destination;
  if (source == nullptr) source = "";
  size_t i = 0;
  for (; i < count && source[i] != 0; i++) destination[i] = source[i];
  for (; i < count; i++) destination[i] = 0;
  destination[count] = 0;
  return destination;
}

size_t util_strlcpy_lower(char *destination, size_t size, const char *source) {
  if (source == nullptr) source = "";
  size_t length = strlen(source);
  if (destination == nullptr || size == 0) return length;
  size_t n = length < size - 1 ? length : size - 1;
  for (size_t i = 0; i < n; i++) destination[i] = fold_lower(source[i]);
  destination[n] = 0;
  return length;
}

size_t util_strlcpy_upper(char *destination, size_t size, const char *source) {
  if (source == nullptr) source = "";
  size_t length = strlen(source);
  if (destination == nullptr || size == 0) return length;
  size_t n = length < size - 1 ? length : size - 1;
  for (size_t i = 0; i < n; i++) destination[i] = fold_upper_char(source[i]);
  destination[n] = 0;
  return length;
}

// ---- comparisons -------------------------------------------------------------

int util_strnicmp(const char *a, const char *b, size_t count) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (size_t i = 0; i < count; i++) {
    int ca = fold_upper(static_cast<unsigned char>(a[i]));
    int cb = fold_upper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

int util_stricmp(const char *a, const char *b) { return util_strnicmp(a, b, SIZE_MAX); }
int util_strcasecmp(const char *a, const char *b) { return util_strnicmp(a, b, SIZE_MAX); }

const char *util_stristr(const char *haystack, const char *needle) {
  if (haystack == nullptr) return nullptr;
  if (needle == nullptr || needle[0] == 0) return haystack;
  size_t n = strlen(needle);
  for (const char *p = haystack; *p != 0; p++)
    if (util_strnicmp(p, needle, n) == 0) return p;
  return nullptr;
}

const void *util_memmem(const void *data, size_t length, const void *pattern,
                        size_t pattern_length) {
  if (data == nullptr) return nullptr;
  if (pattern_length == 0) return data;
  if (pattern == nullptr || pattern_length > length) return nullptr;
  const auto *d = static_cast<const uint8_t *>(data);
  const auto *p = static_cast<const uint8_t *>(pattern);
  for (size_t i = 0; i + pattern_length <= length; i++)
    if (d[i] == p[0] && memcmp(d + i, p, pattern_length) == 0) return d + i;
  return nullptr;
}

int util_name_in_list(const char *list, const char *name, char delimiter) {
  if (list == nullptr || name == nullptr) return -1;
  size_t name_length = strlen(name);
  int index = 0;
  const char *p = list;
  for (;;) {
    const char *end = delimiter != 0 ? strchr(p, delimiter) : nullptr;
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (length == name_length && util_strnicmp(p, name, length) == 0) return index;
    if (end == nullptr) return -1;
    p = end + 1;
    index++;
  }
}

// ---- trimming ------------------------------------------------------------------

int util_rtrim_chars(char *text, const char *chars) {
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  if (chars == nullptr) return static_cast<int>(n);
  while (n > 0 && strchr(chars, text[n - 1]) != nullptr) n--;
  text[n] = 0;
  return static_cast<int>(n);
}

int util_rtrim_space(char *text) {
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  while (n > 0 && is_space(text[n - 1])) n--;
  text[n] = 0;
  return static_cast<int>(n);
}

int util_ltrim_chars(char *text, const char *chars) {
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  if (chars == nullptr) return static_cast<int>(n);
  size_t skip = 0;
  while (skip < n && strchr(chars, text[skip]) != nullptr) skip++;
  memmove(text, text + skip, n - skip + 1);
  return static_cast<int>(n - skip);
}

int util_trim_chars(char *text, const char *chars) {
  util_rtrim_chars(text, chars);
  return util_ltrim_chars(text, chars);
}

int util_pad_right(char *buffer, char c, int width) {
  if (buffer == nullptr) return 0;
  int n = static_cast<int>(strlen(buffer));
  if (c == 0) return n;
  while (n < width) buffer[n++] = c;
  buffer[n] = 0;
  return n;
}

int util_last_of_chars(const char *text, const char *chars) {
  if (text == nullptr || chars == nullptr) return -1;
  int last = -1;
  for (int i = 0; text[i] != 0; i++)
    if (strchr(chars, text[i]) != nullptr) last = i;
  return last;
}
