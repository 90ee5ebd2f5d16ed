// 64-bit masks of cameras, inputs or zones: two 32-bit words, low word
// first; bit n-1 (0 to 63) stands for the 1-based number n (1 to 64).
//
// Every function takes masks as arrays of MASK64_WORDS words, so a system
// variable that holds a mask is passed as it is. Outputs may be the same
// array as an input.
//
// Range text: numbers and ranges joined by ",", as in "1-4,7,64".
// Parsing (mask64_from_range_text) follows these rules:
//   - blanks (space, tab) between numbers and separators are skipped;
//   - an item is a number, or two numbers joined by '-' (first and last,
//     inclusive); a number may carry a leading '-' (it is then negative);
//   - a single number outside 1-64 (0, negative, above 64) names nothing;
//   - a range names the numbers of 1-64 inside it, so its upper end is
//     clipped to 64 ("1-999" means all 64) and a range wholly above 64 or
//     below 1 names nothing;
//   - an empty or blank text gives an empty mask.
// Malformed text (any other character, an empty item as in "1,,2" or "1,",
// a range missing an end, a range whose last is below its first, more than
// one '-' between two numbers) gives MASK64_ERR_SYNTAX and an empty mask,
// so a caller that ignores the result never grants anything by mistake.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MASK64_WORDS = 2;
constexpr int MASK64_BITS = 64;

constexpr int MASK64_OK = 0;
constexpr int MASK64_ERR_SYNTAX = -1;  // malformed text; the mask is cleared
constexpr int MASK64_ERR_ARG = -2;     // NULL argument or buffer too small

// A range text of any mask fits in this many bytes (NUL included).
constexpr size_t MASK64_RANGE_TEXT_SIZE = 128;  // the longest is 122 characters

void mask64_and(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS],
                const uint32_t b[MASK64_WORDS]);
void mask64_or(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS],
               const uint32_t b[MASK64_WORDS]);
void mask64_xor(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS],
                const uint32_t b[MASK64_WORDS]);
void mask64_not(uint32_t out[MASK64_WORDS], const uint32_t a[MASK64_WORDS]);

// 1 or 0.
int mask64_is_zero(const uint32_t mask[MASK64_WORDS]);
int mask64_equal(const uint32_t a[MASK64_WORDS], const uint32_t b[MASK64_WORDS]);
// Bit 0 to 63; any other bit number tests 0.
int mask64_test_bit(const uint32_t mask[MASK64_WORDS], int bit);

// Bit 0 to 63; any other bit number is ignored.
void mask64_set_bit(uint32_t mask[MASK64_WORDS], int bit);
void mask64_clear_bit(uint32_t mask[MASK64_WORDS], int bit);
void mask64_clear(uint32_t mask[MASK64_WORDS]);
int mask64_count_bits(const uint32_t mask[MASK64_WORDS]);
// The lowest set bit (0 to 63), -1 when the mask is empty.
int mask64_first_bit(const uint32_t mask[MASK64_WORDS]);

// The mask as one 64-bit value (bit n-1 for number n) and back.
uint64_t mask64_to_u64(const uint32_t mask[MASK64_WORDS]);
void mask64_from_u64(uint32_t mask[MASK64_WORDS], uint64_t value);

// Writes the mask as range text ("%d-%d" for runs of two or more, "%d"
// otherwise, joined by ","); "" for an empty mask. Returns the length, or
// MASK64_ERR_ARG (text "" when size > 0) when it does not fit.
int mask64_to_range_text(const uint32_t mask[MASK64_WORDS], char *text, size_t size);
// Parses range text (rules above) into mask. MASK64_OK, MASK64_ERR_SYNTAX
// or MASK64_ERR_ARG; on any error the mask is cleared.
int mask64_from_range_text(uint32_t mask[MASK64_WORDS], const char *text);
// Parses 1 to 16 hexadecimal digits (blanks around them and a "0x" prefix
// allowed); the last 8 digits give the low word. MASK64_OK, or
// MASK64_ERR_SYNTAX with the mask cleared.
int mask64_from_hex(uint32_t mask[MASK64_WORDS], const char *text);
