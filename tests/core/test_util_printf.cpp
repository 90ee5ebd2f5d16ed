// The utility formatter against the C library's snprintf, conversion by
// conversion, and its buffer forms.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap/heap.h"
#include "core/util/util.h"

namespace {

// Formats with both and compares text and result.
#define EXPECT_LIKE_SNPRINTF(...)                                       \
  do {                                                                  \
    char expected[1024];                                                \
    char actual[1024];                                                  \
    int expected_n = snprintf(expected, sizeof(expected), __VA_ARGS__); \
    int actual_n = util_snprintf(actual, sizeof(actual), __VA_ARGS__);  \
    EXPECT_EQ(actual_n, expected_n) << #__VA_ARGS__;                    \
    EXPECT_STREQ(actual, expected) << #__VA_ARGS__;                     \
  } while (0)

// Each line compares both the text and the returned length. INT_MIN, LONG_MIN and LLONG_MIN have
// no positive counterpart in their own types, so a conversion that simply negates the value before
// taking digits would overflow on them.
TEST(UtilPrintf, SignedDecimalMatchesSnprintf) {
  EXPECT_LIKE_SNPRINTF("%d|%i|%d|%d", 0, 42, -42, INT_MIN);
  EXPECT_LIKE_SNPRINTF("%d|%d", INT_MAX, INT_MIN + 1);
  EXPECT_LIKE_SNPRINTF("[%5d][%-5d][%05d][%+d][% d][%+05d][% 5d]", 42, 42, -42, 42, 42, -7, 7);
  // Precision is a minimum digit count, separate from the width: %8.3d of -5 gives four blanks and
  // "-005". Zero with precision 0 has no digits at all, so %5.0d prints five blanks.
  EXPECT_LIKE_SNPRINTF("[%.3d][%8.3d][%-8.3d][%.0d][%5.0d]", 5, -5, 5, 0, 0);
  // The sign or blank survives even when zero loses its digits: the first two fields are "+" and "
  // ", while %+d still prints "+0".
  EXPECT_LIKE_SNPRINTF("[%+.0d][% .0d][%+d][%+5d]", 0, 0, 0, 0);
  // A negative * width means left-justify in its absolute value, so -6 gives "1" and five blanks.
  // A negative * precision counts as none: 4 prints "0001" but -4 prints "1".
  EXPECT_LIKE_SNPRINTF("[%*d][%-*d][%*d][%.*d][%.*d]", 6, 1, 6, 1, -6, 1, 4, 1, -4, 1);
  EXPECT_LIKE_SNPRINTF("%ld|%ld|%lld|%lld", LONG_MAX, LONG_MIN, LLONG_MAX, LLONG_MIN);
  EXPECT_LIKE_SNPRINTF("%hd|%hd|%hhd|%hhd", (short)-32768, (short)12345, (signed char)-128,
                       (signed char)77);
  EXPECT_LIKE_SNPRINTF("%jd|%zd|%td", (intmax_t)-99, (ssize_t)-5, (ptrdiff_t)-123456);
  // int arguments narrowed by the length modifiers
  EXPECT_LIKE_SNPRINTF("%hhd|%hd", 300, 70000);
}

TEST(UtilPrintf, UnsignedAndHexMatchSnprintf) {
  EXPECT_LIKE_SNPRINTF("%u|%u|%lu|%llu", 0u, UINT_MAX, ULONG_MAX, ULLONG_MAX);
  EXPECT_LIKE_SNPRINTF("%x|%X|%x|%X|%lx|%llX", 0u, 0u, 0xdeadbeefu, 0xdeadbeefu, ULONG_MAX,
                       ULLONG_MAX);
  // The 0x prefix is left off for zero, and it counts towards the width: %#010x of 255 gives
  // "0x000000ff", ten characters in all.
  EXPECT_LIKE_SNPRINTF("[%#x][%#X][%#x][%#010x][%#-10x][%010X]", 255u, 255u, 0u, 255u, 255u, 255u);
  EXPECT_LIKE_SNPRINTF("[%08x][%8x][%-8x][%.6x][%#.6x][%8.4X][%.0x][%#.0x]", 0xabu, 0xabu, 0xabu,
                       0xabu, 0xabu, 0xabu, 0u, 0u);
  // In octal the # flag only makes sure that the first digit is 0. Thus 8 prints "010", zero
  // prints "0" even with precision 0, and %#.4o of 8 stays "0010" because the precision has
  // already supplied the zero.
  EXPECT_LIKE_SNPRINTF("[%o][%#o][%#o][%#.0o][%#5o][%.4o][%#.4o]", 8u, 8u, 0u, 0u, 8u, 8u, 8u);
  // The length modifiers keep only the low bits: 300 becomes 44, 70000 becomes 4464, 0x1ff becomes
  // ff and 0x12345 becomes 2345.
  EXPECT_LIKE_SNPRINTF("%hhu|%hu|%hhx|%hX", 300u, 70000u, 0x1ffu, 0x12345u);
  EXPECT_LIKE_SNPRINTF("%zu|%zx|%ju", (size_t)SIZE_MAX, (size_t)4096, (uintmax_t)UINTMAX_MAX);
  EXPECT_LIKE_SNPRINTF("%02X:%02X:%02X", 0x0au, 0xb0u, 0xffu);
}

TEST(UtilPrintf, CharactersStringsAndPointersMatchSnprintf) {
  EXPECT_LIKE_SNPRINTF("[%c][%3c][%-3c]", 'a', 'b', 'c');
  // Precision limits how much of the string is taken and width pads what is left: %10.3s of
  // "hello" is seven blanks and "hel".
  EXPECT_LIKE_SNPRINTF("[%s][%10s][%-10s][%.3s][%10.3s][%-10.3s][%.0s]", "hello", "hello", "hello",
                       "hello", "hello", "hello", "hello");
  EXPECT_LIKE_SNPRINTF("[%*s][%-*s][%*s][%.*s][%.*s]", 7, "ab", 7, "ab", -7, "ab", 1, "ab", -1,
                       "ab");
  EXPECT_LIKE_SNPRINTF("[%s][%s]", "", "with blanks and % signs");
  EXPECT_LIKE_SNPRINTF("100%% [%%]");
  int local = 0;
  EXPECT_LIKE_SNPRINTF("[%p][%20p][%-20p]", (void *)&local, (void *)&local, (void *)&local);
  EXPECT_LIKE_SNPRINTF("[%p][%8p][%-8p]", (void *)nullptr, (void *)nullptr, (void *)nullptr);
  EXPECT_LIKE_SNPRINTF("no conversions at all");
  EXPECT_LIKE_SNPRINTF("%s=%d, %s=0x%08X; %c%c", "count", 12, "mask", 0xF00Du, 'o', 'k');
}

TEST(UtilPrintf, FloatingConversionsMatchSnprintf) {
  // Rounding must follow the exact binary value. The double nearest to 2.005 lies just below it,
  // so two decimals give 2.00, and 0.25 is an exact tie at one decimal.
  EXPECT_LIKE_SNPRINTF("%f|%.2f|%10.4f|%-10.1f|%+f|%08.3f", 3.14159, 2.005, -1.5, 0.25, 1.0, -2.5);
  // %g switches to exponent form below exponent -4 or from the precision (6) upwards, so 0.0001
  // and 100000 both sit on the last fixed-form step. %#g keeps the trailing zeros.
  EXPECT_LIKE_SNPRINTF("%e|%E|%.3e|%g|%G|%g|%#g", 12345.678, 0.000123, 1e100, 0.0001, 1e-10,
                       100000.0, 1.0);
  EXPECT_LIKE_SNPRINTF("%a|%Lf|%.1Lf", 1.0, (long double)1.25, (long double)-0.05);
  EXPECT_LIKE_SNPRINTF("%f|%f|%5.1f", 1.0 / 0.0, -(0.0 / 0.0), 0.0);
}

TEST(UtilPrintf, LongFloatingConversionIsComplete) {
  // Longer than the formatter's stack buffer: the heap path must give the
  // same text and release its block.
  heap_mallinfo_t before = heap_mallinfo();
  // The full text is 702 characters, "0." and 700 digits, so 1024 bytes hold it and truncation
  // plays no part here.
  char expected[1024];
  char actual[1024];
  int expected_n = snprintf(expected, sizeof(expected), "%.700f", 1.0 / 3.0);
  int actual_n = util_snprintf(actual, sizeof(actual), "%.700f", 1.0 / 3.0);
  EXPECT_EQ(actual_n, expected_n);
  EXPECT_STREQ(actual, expected);
  EXPECT_EQ(heap_mallinfo().uordblks, before.uordblks);
}

// Formats a compiler would warn about, which the library still defines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST(UtilPrintf, IgnoredFlagsMatchSnprintf) {
  // The 0 flag gives way to a precision or to the - flag, and + and blank apply to signed
  // conversions only, so the fields are five blanks and "005", "5" and four blanks, "5" and "5".
  EXPECT_LIKE_SNPRINTF("[%08.3d][%-05d][%+u][% x]", 5, 5, 5u, 5u);
}
#pragma GCC diagnostic pop

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
// C leaves %s with a null pointer undefined, so the expected text is written out here instead of
// being taken from snprintf.
TEST(UtilPrintf, NullStringPrintsNullPointerText) {
  char out[64];
  const char *none = nullptr;
  EXPECT_EQ(util_snprintf(out, sizeof(out), "[%s]", none), 16);
  EXPECT_STREQ(out, "[(null pointer)]");
  // The replacement text obeys width and precision like any string: its 14 characters get two
  // blanks in a width of 16, and precision 4 cuts it to "(nul". With the brackets that makes 18 +
  // 6 = 24.
  EXPECT_EQ(util_snprintf(out, sizeof(out), "[%16s][%.4s]", none, none), 24);
  EXPECT_STREQ(out, "[  (null pointer)][(nul]");
}
#pragma GCC diagnostic pop

TEST(UtilPrintf, TruncationMatchesSnprintf) {
  // The whole text "abc -1234 tail" has 14 characters, so every size but 40 cuts it, yet the
  // result must stay 14 each time.
  for (size_t size : {0u, 1u, 2u, 5u, 11u, 12u, 13u, 40u}) {
    char expected[40];
    char actual[40];
    // Both buffers start with the same fill, so comparing all 40 bytes also shows a write beyond
    // the given size.
    memset(expected, 'Z', sizeof(expected));
    memset(actual, 'Z', sizeof(actual));
    // With size 0 nothing may be stored, so a null destination is valid and only the length is
    // reported.
    int expected_n = snprintf(size ? expected : nullptr, size, "abc %d %s", -1234, "tail");
    int actual_n = util_snprintf(size ? actual : nullptr, size, "abc %d %s", -1234, "tail");
    EXPECT_EQ(actual_n, expected_n) << size;
    EXPECT_EQ(0, memcmp(actual, expected, sizeof(actual))) << size;  // nothing past size
  }
}

TEST(UtilPrintf, SprintfTerminatesAndReturnsLength) {
  char out[32];
  memset(out, 'Z', sizeof(out));
  EXPECT_EQ(util_sprintf(out, "%s-%03d", "cam", 7), 7);
  EXPECT_STREQ(out, "cam-007");
  // The seven characters end with the terminator at index 7, so index 8 is the first byte that
  // must keep its fill.
  EXPECT_EQ(out[8], 'Z');
}

struct collected {
  std::string text;
};

void collect(void *user, char c) { static_cast<collected *>(user)->text.push_back(c); }

// The attribute lets the compiler check the arguments against the format; the format is parameter
// 2 because the collector comes first.
int core_print(collected *into, const char *format, ...) __attribute__((format(printf, 2, 3)));
int core_print(collected *into, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = util_printf_core(collect, into, format, args);
  va_end(args);
  return n;
}

TEST(UtilPrintf, CoreHandsEveryCharacterToTheCallback) {
  collected c;
  // An embedded NUL from %c is a character like any other.
  EXPECT_EQ(core_print(&c, "a%cb%5s", 0, "xy"), 8);
  // The explicit length 8 is needed because a string built from the bare literal would end at the
  // embedded NUL.
  EXPECT_EQ(c.text, std::string("a\0b   xy", 8));
}

int core_print_without_callback(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = util_printf_core(nullptr, nullptr, format, args);
  va_end(args);
  return n;
}

TEST(UtilPrintf, CoreRefusesMissingCallback) { EXPECT_EQ(core_print_without_callback("x"), -1); }

TEST(UtilPrintf, PercentNStoresNothing) {
  char out[16];
  // A value that no character count can equal: if %n did store, this would become 2, the length of
  // "ab".
  int stored = -5;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  EXPECT_EQ(util_snprintf(out, sizeof(out), "ab%nc", &stored), 3);
#pragma GCC diagnostic pop
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(stored, -5);
}

}  // namespace
