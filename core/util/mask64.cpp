// The 64-bit camera mask helpers: bit operations on two-word masks (low
// word first) and their range and hexadecimal texts.
#include "core/util/mask64.h"

#include <bit>
#include <climits>

#include "core/util/util.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Stops at the terminating NUL too, since that is not a blank, so p never runs past the text.
void skip_blanks(const char *&p) {
  while (is_blank(*p)) p++;
}

// Reads an optionally negative decimal number, saturating at +-INT_MAX.
bool read_number(const char *&p, int &value) {
  // Works on a copy, so p and value change only when a number was read.
  const char *q = p;
  bool negative = false;
  if (*q == '-') {
    negative = true;
    q++;
  }
  if (*q < '0' || *q > '9') return false;
  long long v = 0;
  while (*q >= '0' && *q <= '9') {
    // Once v is above INT_MAX further digits are consumed but not added. The largest v reached is
    // INT_MAX * 10 + 9, which still fits a long long.
    if (v <= INT_MAX) v = v * 10 + (*q - '0');
    q++;
  }
  if (v > INT_MAX) v = INT_MAX;
  value = static_cast<int>(negative ? -v : v);
  p = q;
  return true;
}

// -1 for any other character, the NUL included, which is what ends the digit loop in
// mask64_from_hex.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint64_t mask64_to_u64(const uint32_t mask[MASK64_WORDS]) {
  if (mask == nullptr) return 0;
  // The high word is widened before the shift; shifting a 32-bit value by 32 is undefined.
  return (uint64_t{mask[1]} << 32) | mask[0];
}

void mask64_from_u64(uint32_t mask[MASK64_WORDS], uint64_t value) {
  if (mask == nullptr) return;
  mask[0] = static_cast<uint32_t>(value);
  mask[1] = static_cast<uint32_t>(value >> 32);
}

void mask64_and(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS],
                const uint32_t b[MASK64_WORDS]) {
  if (out == nullptr || a == nullptr || b == nullptr) return;
  // Both words are read before either is written, so out may overlap an input. The other operators
  // do the same.
  uint32_t low = a[0] & b[0];
  uint32_t high = a[1] & b[1];
  out[0] = low;
  out[1] = high;
}

void mask64_or(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS],
               const uint32_t b[MASK64_WORDS]) {
  if (out == nullptr || a == nullptr || b == nullptr) return;
  uint32_t low = a[0] | b[0];
  uint32_t high = a[1] | b[1];
  out[0] = low;
  out[1] = high;
}

void mask64_xor(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS],
                const uint32_t b[MASK64_WORDS]) {
  if (out == nullptr || a == nullptr || b == nullptr) return;
  uint32_t low = a[0] ^ b[0];
  uint32_t high = a[1] ^ b[1];
  out[0] = low;
  out[1] = high;
}

void mask64_not(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS]) {
  if (out == nullptr || a == nullptr) return;
  uint32_t low = ~a[0];
  uint32_t high = ~a[1];
  out[0] = low;
  out[1] = high;
}

int mask64_is_zero(const uint32_t mask[MASK64_WORDS]) {
  if (mask == nullptr) return 1;
  return (mask[0] | mask[1]) == 0 ? 1 : 0;
}

int mask64_equal(const uint32_t a[MASK64_WORDS], const uint32_t b[MASK64_WORDS]) {
  // Two NULL masks are equal; a NULL and a real mask are not, even when the real one is zero.
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  return (a[0] == b[0] && a[1] == b[1]) ? 1 : 0;
}

int mask64_test_bit(const uint32_t mask[MASK64_WORDS], int bit) {
  if (mask == nullptr || bit < 0 || bit >= MASK64_BITS) return 0;
  // The upper bits of the number pick the word and the low five the bit in it: bit 37 is bit 5 of
  // word 1.
  return (mask[bit >> 5] >> (bit & 31)) & 1;
}

void mask64_set_bit(uint32_t mask[MASK64_WORDS], int bit) {
  if (mask == nullptr || bit < 0 || bit >= MASK64_BITS) return;
  mask[bit >> 5] |= 1u << (bit & 31);
}

void mask64_clear_bit(uint32_t mask[MASK64_WORDS], int bit) {
  if (mask == nullptr || bit < 0 || bit >= MASK64_BITS) return;
  mask[bit >> 5] &= ~(1u << (bit & 31));
}

void mask64_clear(uint32_t mask[MASK64_WORDS]) {
  if (mask == nullptr) return;
  mask[0] = 0;
  mask[1] = 0;
}

int mask64_count_bits(const uint32_t mask[MASK64_WORDS]) {
  if (mask == nullptr) return 0;
  return std::popcount(mask[0]) + std::popcount(mask[1]);
}

int mask64_first_bit(const uint32_t mask[MASK64_WORDS]) {
  if (mask == nullptr) return -1;
  if (mask[0] != 0) return util_lowest_set_bit(mask[0]);
  if (mask[1] != 0) return 32 + util_lowest_set_bit(mask[1]);
  return -1;
}

int mask64_to_range_text(const uint32_t mask[MASK64_WORDS], char *text, size_t size) {
  if (mask == nullptr || text == nullptr || size == 0) return MASK64_ERR_ARG;
  uint64_t value = mask64_to_u64(mask);
  size_t used = 0;
  text[0] = 0;
  int bit = 0;
  while (bit < MASK64_BITS) {
    if (((value >> bit) & 1) == 0) {
      bit++;
      continue;
    }
    // Extends the run to its last set bit. Bits 0 to 3 and 6 give "1-4", then ",7".
    int end = bit;
    while (end + 1 < MASK64_BITS && ((value >> (end + 1)) & 1) != 0) end++;
    const char *comma = used > 0 ? "," : "";
    int n = end > bit ? util_snprintf(text + used, size - used, "%s%d-%d", comma, bit + 1, end + 1)
                      : util_snprintf(text + used, size - used, "%s%d", comma, bit + 1);
    // n is the length the item needs without its NUL, so n equal to the space left is already too
    // long. This also keeps used below size, so size - used cannot wrap.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      text[0] = 0;
      return MASK64_ERR_ARG;
    }
    used += static_cast<size_t>(n);
    bit = end + 1;
  }
  return static_cast<int>(used);
}

int mask64_from_range_text(uint32_t mask[MASK64_WORDS], const char *text) {
  if (mask == nullptr) return MASK64_ERR_ARG;
  // Cleared before parsing, and the result is stored only at the end, so each error return leaves
  // an empty mask.
  mask64_clear(mask);
  if (text == nullptr) return MASK64_ERR_ARG;
  const char *p = text;
  skip_blanks(p);
  if (*p == 0) return MASK64_OK;
  uint64_t value = 0;
  for (;;) {
    int first = 0;
    skip_blanks(p);
    if (!read_number(p, first)) return MASK64_ERR_SYNTAX;
    int last = first;
    skip_blanks(p);
    bool range = false;
    // The first '-' after a number is the separator; one after that is read as a sign. "-5-3" is
    // the range -5 to 3 and names 1 to 3, while "3--5" ends at -5 and is refused below.
    if (*p == '-') {
      p++;
      skip_blanks(p);
      if (!read_number(p, last)) return MASK64_ERR_SYNTAX;
      range = true;
      skip_blanks(p);
    }
    if (range) {
      // Tested before clipping, so "70-65" is an error although both ends lie above 64.
      if (last < first) return MASK64_ERR_SYNTAX;
      int low = first < 1 ? 1 : first;
      int high = last > MASK64_BITS ? MASK64_BITS : last;
      // Clipping keeps the shift within 0 to 63 and the loop short: "60-999" sets bits 59 to 63.
      // With 70-80, low is 70 and high 64, so nothing is set.
      for (int n = low; n <= high; n++) value |= uint64_t{1} << (n - 1);
    } else if (first >= 1 && first <= MASK64_BITS) {
      value |= uint64_t{1} << (first - 1);
    }
    if (*p == 0) break;
    if (*p != ',') return MASK64_ERR_SYNTAX;
    // Another number must follow the comma, so "1," fails in read_number on the next pass.
    p++;
  }
  mask64_from_u64(mask, value);
  return MASK64_OK;
}

int mask64_from_hex(uint32_t mask[MASK64_WORDS], const char *text) {
  if (mask == nullptr) return MASK64_ERR_ARG;
  mask64_clear(mask);
  if (text == nullptr) return MASK64_ERR_ARG;
  const char *p = text;
  skip_blanks(p);
  // The prefix is skipped only when a digit follows it. A bare "0x" is read as the digit 0 and
  // then refused at the 'x'.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_value(p[2]) >= 0) p += 2;
  uint64_t value = 0;
  int digits = 0;
  for (; hex_value(*p) >= 0; p++) {
    // Leading zeros count too, so 17 digits are refused whatever their value; up to 16, the shift
    // loses nothing.
    if (++digits > 16) return MASK64_ERR_SYNTAX;
    value = (value << 4) | static_cast<uint64_t>(hex_value(*p));
  }
  skip_blanks(p);
  // Unlike range text, a blank text is an error here, and so are blanks between digits, as in "12
  // 34".
  if (digits == 0 || *p != 0) return MASK64_ERR_SYNTAX;
  mask64_from_u64(mask, value);
  return MASK64_OK;
}
