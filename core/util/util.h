// General utility library: small helpers used across the whole system.
//
// Bit scans and bit sets, a callback-driven printf formatter, hexadecimal and
// decimal text, case-folding copies and comparisons, trimming, path
// splitting, range lists of numbers, running averages, pseudo-random
// numbers, interrupt-safe counters and UTF-8 / UCS-4 / UTF-16 conversion.
//
// Everything here is a plain function without state of its own, except the
// two pseudo-random registers (stepped with interrupts masked) and the
// running-average records (owned by their creator). "Case" always means the
// ASCII letters only.
//
// Buffers: functions that take an output size never write more than that
// many bytes, NUL included, and report a text that does not fit as -1 (the
// buffer then holds an empty string when its size is at least 1). The few
// unbounded forms (util_sprintf, util_strcpy_lower, util_strcpy_upper) are
// kept for existing callers; new code uses the bounded form beside each.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- bit scans and bit sets ---------------------------------------------
//
// Scans return the bit index (0 = least significant), -1 when there is none.

int util_lowest_set_bit(uint32_t word);
int util_lowest_set_bit16(uint16_t word);
int util_lowest_set_bit8(uint8_t byte);
int util_lowest_clear_bit(uint32_t word);
int util_lowest_clear_bit16(uint16_t word);
int util_lowest_clear_bit8(uint8_t byte);
int util_highest_set_bit(uint32_t word);
int util_highest_set_bit16(uint16_t word);
int util_highest_set_bit8(uint8_t byte);
// Number of set bits.
int util_bit_count(uint32_t word);

// Bit n of *word; bit numbers outside 0-31 are ignored (the test gives 0).
void util_bit_set(uint32_t *word, int n);
void util_bit_clear(uint32_t *word, int n);
int util_bit_test(uint32_t word, int n);

// ---- printf-style formatting --------------------------------------------
//
// Conversions: d i u o x X c s p % with the flags - + blank # 0, a width and
// a precision (digits or *) and the length modifiers hh h l ll j z t L; the
// floating conversions f F e E g G a A and %lc / %ls are formatted by the C
// library, one conversion at a time. A NULL string prints "(null pointer)".
// %n is not supported: its pointer is taken and nothing is stored. Digits come
// from "0123456789abcdef" or "0123456789ABCDEF".

// Receives each output character in order.
typedef void (*util_output_fn)(void *user, char c);

// Formats to the callback; returns the number of characters handed over
// (-1 for a NULL callback or format, or when the count passes INT_MAX).
int util_printf_core(util_output_fn output, void *user, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Unbounded: the caller's buffer must hold the whole text. NUL-terminates
// and returns the length. New code uses util_snprintf.
int util_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

// As snprintf: writes at most size - 1 characters and a NUL (when size > 0)
// and returns the length the whole text would have.
int util_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int util_vsnprintf(char *buffer, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// ---- hexadecimal text (upper-case digits) -------------------------------

constexpr size_t UTIL_HEX_WORD_SIZE = 9;  // 8 digits and the NUL
constexpr int UTIL_HEX_DUMP_BYTES_PER_LINE = 16;
constexpr size_t UTIL_HEX_DUMP_LINE_SIZE = 80;  // one dump line and its NUL

// Writes value with at least min_width digits (zero-filled; min_width is
// taken as 1 to 8) into a buffer of UTIL_HEX_WORD_SIZE bytes; returns the
// number of digits.
int util_format_hex(char *buffer, uint32_t value, int min_width);

// Dumps into text, NUL-terminated; each returns the length, -1 when the text
// does not fit in size. Words: 8 digits and a blank per word; swapped words:
// the same of each word with its bytes reversed; bytes: 2 digits and a blank
// per byte; text column: one character per byte, '.' for bytes below 32 or
// above 126.
int util_hex_words(char *out, size_t size, const uint32_t *words, size_t count);
int util_hex_words_swapped(char *out, size_t size, const uint32_t *words, size_t count);
int util_hex_bytes(char *out, size_t size, const void *data, size_t count);
int util_text_column(char *out, size_t size, const void *data, size_t count);

// One hex dump line of up to 16 bytes: "%08X: " with the offset, the bytes
// (a short line is filled with blanks to the full width), the text column
// and "\r\n". Returns the length, -1 when count is above 16 or size too small.
int util_hex_dump_line(char *out, size_t size, uint32_t offset, const void *data, size_t count);
// Whole dumps, 16 bytes a line, offsets from 0: to the log (LOG_DEBUG) or
// to a stream.
void util_hex_dump_log(const void *data, size_t length);
void util_hex_dump_stream(FILE *stream, const void *data, size_t length);

// ---- decimal text -------------------------------------------------------

constexpr size_t UTIL_DECIMAL_SIZE = 28;  // any 64-bit value with separators

// Signed value to decimal; returns the length, -1 when it does not fit.
int util_format_signed(char *buffer, size_t size, int64_t value);
// Unsigned 64-bit value to decimal, with separator (when not 0) between
// every group of three digits from the right: 1234567 -> "1,234,567".
int util_format_u64(char *buffer, size_t size, uint64_t value, char separator);

// ---- checks -------------------------------------------------------------

// 1 when all length bytes are the digits 0-9; 0 otherwise, also for an
// empty or NULL text (an empty text is not a number).
int util_is_all_digits(const char *data, int length);
// 1 for 0-9, a-f, A-F.
int util_is_hex_digit(int c);

// ---- case-folding copies ------------------------------------------------

// Unbounded copies in one case (the destination must hold the source and
// its NUL); return destination. New code uses util_strlcpy_lower/_upper.
char *util_strcpy_lower(char *destination, const char *source);
char *util_strcpy_upper(char *destination, const char *source);
// As strncpy, folding case: copies at most count characters; when the
// source is shorter the rest of the count is filled with NULs (so the text
// is terminated when room is left). Return destination.
char *util_strncpy_lower(char *destination, const char *source, size_t count);
char *util_strncpy_upper(char *destination, const char *source, size_t count);
// Copies at most count characters and always writes a NUL at
// destination[count] (the destination holds count + 1 bytes); bytes between
// the end of the source and count are NULs. Returns destination.
char *util_strncpy_term(char *destination, const char *source, size_t count);
// As strlcpy, folding case: copies what fits in size - 1 characters and a
// NUL (when size > 0); returns the length of source (>= size means cut).
size_t util_strlcpy_lower(char *destination, size_t size, const char *source);
size_t util_strlcpy_upper(char *destination, size_t size, const char *source);

// ---- comparisons (ASCII case ignored; a NULL text compares as "") -------

// 0 when equal, otherwise the difference of the first unequal characters
// folded to upper case (as unsigned bytes).
int util_stricmp(const char *a, const char *b);
int util_strcasecmp(const char *a, const char *b);
int util_strnicmp(const char *a, const char *b, size_t count);
// First occurrence of needle in haystack ignoring case; haystack itself for
// an empty needle; NULL when absent.
const char *util_stristr(const char *haystack, const char *needle);
// First occurrence of pattern in data; data for an empty pattern; NULL when
// absent.
const void *util_memmem(const void *data, size_t length, const void *pattern,
                        size_t pattern_length);
// Index (0-based) of name in list, a list of names separated by delimiter,
// ignoring case; -1 when absent.
int util_name_in_list(const char *list, const char *name, char delimiter);

// ---- trimming (each returns the new length) ------------------------------

int util_rtrim_chars(char *text, const char *chars);
// Removes trailing space, tab, CR, LF, VT and FF.
int util_rtrim_space(char *text);
int util_ltrim_chars(char *text, const char *chars);
int util_trim_chars(char *text, const char *chars);
// Appends c until the text is width characters long (the buffer holds
// width + 1 bytes); a longer text is left as it is.
int util_pad_right(char *buffer, char c, int width);
// Position of the last character of text that is one of chars, -1 when none.
int util_last_of_chars(const char *text, const char *chars);

// ---- paths ----------------------------------------------------------------
//
// Separators are '/' and '\\'; a drive is the text up to and including a ':'
// that comes before any separator ("CD0:", "C:"). Results that do not fit
// their limit are refused (-1), never cut.

constexpr size_t UTIL_PATH_MAX = 255;       // joined paths, changed names
constexpr size_t UTIL_PATH_DRIVE_MAX = 58;  // drive part
constexpr size_t UTIL_PATH_NAME_MAX = 59;   // file names and extensions

// Takes the next component of the path at *cursor: separators before it are
// skipped, the component is copied to component (NUL-terminated) and
// *cursor moves past it. Returns the component's length; 0 when no component
// is left; -1 when it does not fit in size (*cursor still moves past it).
int util_path_next_component(const char **cursor, char *component, size_t size);
// The drive part of path (empty when it has none); returns its length, -1
// when longer than UTIL_PATH_DRIVE_MAX or size - 1.
int util_path_get_drive(const char *path, char *drive, size_t size);
// Splits path into its drive part (may be empty) and the rest; 0, or -1
// when either does not fit.
int util_path_drive_and_name(const char *path, char *drive, size_t drive_size, char *name,
                             size_t name_size);
// name with the extension of its last component replaced by extension (a
// leading '.' of extension is ignored; an empty extension removes it and its
// dot). name is at most UTIL_PATH_MAX, extension at most UTIL_PATH_NAME_MAX
// characters. Returns the new length, -1 when something does not fit.
int util_path_change_extension(char *out, size_t size, const char *name, const char *extension);
// directory and name with one '/' between (none after a directory ending in
// '/', '\\' or ':', none for an empty directory; separators at the start of
// name are dropped). At most UTIL_PATH_MAX characters; returns the length,
// -1 when it does not fit.
int util_path_join(char *out, size_t size, const char *directory, const char *name);
// The last component (the text after the last separator or drive colon),
// at most UTIL_PATH_NAME_MAX; returns the length, -1 when it does not fit.
int util_path_file_name(const char *path, char *out, size_t size);
// The text after the last '.' of the last component (empty when none), at
// most UTIL_PATH_NAME_MAX; returns the length, -1 when it does not fit.
int util_path_extension(const char *path, char *out, size_t size);

// ---- range lists -----------------------------------------------------------
//
// Numbers and ranges separated by commas, each read as "%d-%d" (a number, or
// first and last joined by a hyphen, inclusive; a range with last below
// first names nothing). An item that does not start with a digit (after
// blanks) is skipped up to the next comma. Numbers beyond the int range are
// taken as INT_MAX.

// The largest number named; 0 when none.
int util_range_list_max(const char *text);
// 1 when n is named.
int util_range_list_contains(const char *text, int n);
// Bit n-1 for each named number n of 1-64; others are ignored (so "1-999"
// gives all 64 bits).
uint64_t util_parse_range_mask(const char *text);
// Writes the mask as "1, 3-5, 64": runs of two or more set bits as "%d-%d",
// single ones as "%d", joined by ", ". UTIL_RANGE_TEXT_SIZE holds any mask.
// Returns the length, -1 when it does not fit.
constexpr size_t UTIL_RANGE_TEXT_SIZE = 144;  // the longest is 143 characters
int util_range_mask_to_text(uint64_t mask, char *buffer, size_t size);
// The mask of text (as util_parse_range_mask) and-ed with the mask given as
// low and high words.
uint64_t util_range_mask_and(const char *text, uint32_t low_word, uint32_t high_word);

// ---- running average -------------------------------------------------------

constexpr uint32_t UTIL_AVG_MAGIC = 0x41564731;  // "AVG1"
constexpr uint32_t UTIL_AVG_DEAD = 0xDEAD0A51;
constexpr int UTIL_AVG_MAX_CAPACITY = 1 << 20;

struct util_avg {
  uint32_t magic;        // UTIL_AVG_MAGIC while the record lives
  int32_t *samples;      // capacity entries
  int64_t sum;           // of the samples held
  uint64_t sum_squares;  // of the samples held
  int capacity;
  int next;        // index the next sample goes to
  int count;       // samples held, up to capacity
  uint32_t total;  // samples seen since creation
};

// A record for capacity samples (1 to UTIL_AVG_MAX_CAPACITY) from the heap;
// NULL when out of range or out of memory.
util_avg *util_avg_create(int capacity);
// Adds value, replacing the oldest sample when full; 0, -1 for a bad record.
int util_avg_add(util_avg *avg, int32_t value);
// (sum + n/2) / n over the n samples held; 0 when empty or a bad record.
int32_t util_avg_mean(const util_avg *avg);
void util_avg_free(util_avg *avg);

// ---- pseudo-random numbers ---------------------------------------------------
//
// Linear-feedback shift registers stepped with interrupts masked and
// reseeded when they reach 0. The 15-bit one uses x^15 + x^14 + 1, the
// 32-bit one the taps 31, 6, 5 and 1; both run through every non-zero value.

uint32_t util_random15();
uint32_t util_random32();
// Sets a register (a seed of 0 takes the default seed); for tests.
void util_random15_seed(uint32_t seed);
void util_random32_seed(uint32_t seed);

// ---- counters ----------------------------------------------------------------

struct util_add_result {
  uint32_t old_value;
  uint32_t new_value;
};
// Adds amount to *word with interrupts masked.
util_add_result util_atomic_add(volatile uint32_t *word, int32_t amount);

// ---- UTF-8 / UCS-4 / UTF-16 --------------------------------------------------
//
// Only Unicode scalar values are produced or accepted: 0 to 0x10FFFF without
// the surrogates 0xD800-0xDFFF. UTF-8 input must be in its shortest form.

constexpr uint32_t UTIL_UNICODE_MAX = 0x10FFFF;

// Decodes one UTF-8 sequence of 1 to 4 bytes from a NUL-terminated text
// (reading stops at the first byte that is not a continuation); returns its
// length, 0 for a NULL argument or a malformed sequence.
int util_utf8_decode_char(const char *text, uint32_t *code_point);
// The same over at most available bytes of data that need not be terminated.
int util_utf8_decode_char_n(const char *data, size_t available, uint32_t *code_point);
// Writes 1 to 4 bytes (no NUL) to out; 0 for a surrogate or a code point
// above 0x10FFFF.
int ucs4_to_utf8(uint32_t code_point, char *out);
// Decodes one unit, or a high surrogate followed by a low one, from the
// count units available; returns the units used (1 or 2), 0 when count is 0
// or the units start with a lone surrogate.
int utf16_decode(const uint16_t *units, size_t count, uint32_t *code_point);
// utf16_decode then ucs4_to_utf8: out receives up to 4 bytes and *byte_count
// their number; returns the units used, 0 on failure.
int utf16_to_utf8_char(const uint16_t *units, size_t count, char *out, int *byte_count);
// Decodes a NUL-terminated UTF-8 text into out (capacity entries, the
// terminating 0 included), stopping at the first malformed sequence or when
// out is full; always 0-terminates (capacity >= 1). Returns the count.
size_t utf8_to_ucs4_string(const char *text, uint32_t *out, size_t capacity);
// Length in bytes of the longest prefix of whole characters not longer
// than limit (a malformed sequence ends the prefix).
size_t utf8_fit_length(const char *text, size_t limit);
// Copies that prefix and a NUL (destination holds limit + 1 bytes);
// returns its length.
size_t utf8_copy_fit(char *destination, const char *text, size_t limit);
// Number of code points before the terminating 0.
size_t ucs4_length(const uint32_t *array);
// a-z to A-Z, other values unchanged.
int util_ascii_upper(int c);
