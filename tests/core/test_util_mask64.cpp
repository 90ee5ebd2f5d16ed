// Camera masks: bit operations, range text both ways, hex text; and the
// framestore state and error texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/util/fsto_text.h"
#include "core/util/mask64.h"

namespace {

// Wrapping the word array in a struct lets a mask be returned and copied by value, which a bare
// array does not allow.
struct mask {
  uint32_t w[MASK64_WORDS];
};

mask of(uint64_t v) {
  mask m;
  mask64_from_u64(m.w, v);
  return m;
}

uint64_t bits(std::initializer_list<int> numbers) {  // 1-based numbers
  // The numbers here are camera numbers from 1, while the mask64 bit functions count from 0:
  // camera 64 is bit 63. A number outside 1 to 64 would make the shift undefined.
  uint64_t v = 0;
  for (int n : numbers) v |= uint64_t{1} << (n - 1);
  return v;
}

TEST(UtilMask64, WordsAreLowFirstAndBitsAreZeroBased) {
  mask m = of(0);
  // These four bits are the two ends of each word, so a wrong split between w[0] and w[1] shows up
  // at once.
  mask64_set_bit(m.w, 0);
  mask64_set_bit(m.w, 31);
  mask64_set_bit(m.w, 32);
  mask64_set_bit(m.w, 63);
  EXPECT_EQ(m.w[0], 0x80000001u);
  EXPECT_EQ(m.w[1], 0x80000001u);
  EXPECT_EQ(mask64_count_bits(m.w), 4);
  EXPECT_EQ(mask64_first_bit(m.w), 0);
  // With the low word emptied, the search for the first bit has to go on into the second word and
  // add 32.
  mask64_clear_bit(m.w, 0);
  mask64_clear_bit(m.w, 31);
  EXPECT_EQ(mask64_first_bit(m.w), 32);
  EXPECT_EQ(mask64_test_bit(m.w, 63), 1);
  EXPECT_EQ(mask64_test_bit(m.w, 62), 0);
  mask64_clear(m.w);
  EXPECT_EQ(mask64_is_zero(m.w), 1);
  EXPECT_EQ(mask64_first_bit(m.w), -1);
}

TEST(UtilMask64, BitNumbersOutsideTheMaskAreIgnored) {
  mask m = of(0);
  // Bit 1000 would fall in word 31, far outside the array, so the range check also keeps the call
  // from touching other memory.
  for (int bit : {-1, 64, 65, 1000, -1000}) {
    mask64_set_bit(m.w, bit);
    EXPECT_EQ(mask64_test_bit(m.w, bit), 0);
  }
  EXPECT_EQ(mask64_is_zero(m.w), 1);
  // A stray clear would not show on an empty mask, so the clear calls get a full one.
  mask full = of(~uint64_t{0});
  mask64_clear_bit(full.w, 64);
  mask64_clear_bit(full.w, -1);
  EXPECT_EQ(mask64_count_bits(full.w), 64);
}

TEST(UtilMask64, OperationsWorkInPlace) {
  // The two halves hold different patterns, so a word that is skipped or swapped changes the
  // result. In the high word 0xF0 and 0x3C give 0x30 for and, 0xFC for or and 0xCC for xor.
  mask a = of(0x00000000FFFF0000ull | (uint64_t{0xF0} << 32));
  mask b = of(0x00000000FF00FF00ull | (uint64_t{0x3C} << 32));
  mask out;
  mask64_and(out.w, a.w, b.w);
  EXPECT_EQ(mask64_to_u64(out.w), 0xFF000000ull | (uint64_t{0x30} << 32));
  mask64_or(out.w, a.w, b.w);
  EXPECT_EQ(mask64_to_u64(out.w), 0xFFFFFF00ull | (uint64_t{0xFC} << 32));
  mask64_xor(out.w, a.w, b.w);
  EXPECT_EQ(mask64_to_u64(out.w), 0x00FFFF00ull | (uint64_t{0xCC} << 32));
  // out the same as an input
  mask c = a;
  mask64_and(c.w, c.w, b.w);
  EXPECT_EQ(mask64_to_u64(c.w), 0xFF000000ull | (uint64_t{0x30} << 32));
  mask64_not(c.w, c.w);
  EXPECT_EQ(mask64_to_u64(c.w), ~(0xFF000000ull | (uint64_t{0x30} << 32)));
  EXPECT_EQ(mask64_equal(a.w, a.w), 1);
  EXPECT_EQ(mask64_equal(a.w, b.w), 0);
}

TEST(UtilMask64, RangeTextOfMasks) {
  struct row {
    uint64_t value;
    const char *text;
  } rows[] = {
      {0, ""},
      {bits({1, 2, 3, 4, 7}), "1-4,7"},
      {bits({1, 2, 3, 4, 7, 64}), "1-4,7,64"},
      {bits({1, 2}), "1-2"},
      {bits({5}), "5"},
      {bits({32, 33}), "32-33"},  // a run across the two words
      {~uint64_t{0}, "1-64"},
      {bits({1, 3, 5, 63, 64}), "1,3,5,63-64"},
  };
  for (const row &r : rows) {
    mask m = of(r.value);
    char text[MASK64_RANGE_TEXT_SIZE];
    EXPECT_EQ(mask64_to_range_text(m.w, text, sizeof(text)), static_cast<int>(strlen(r.text)));
    EXPECT_STREQ(text, r.text);
    // The mask starts with unrelated bits; the parser must replace them, not add to them.
    mask back = of(0x1234);
    EXPECT_EQ(mask64_from_range_text(back.w, text), MASK64_OK) << text;
    EXPECT_EQ(mask64_to_u64(back.w), r.value) << text;
  }
}

TEST(UtilMask64, LongestRangeTextFitsTheDeclaredSize) {
  // Runs of two with one gap give the longest text of any mask.
  mask m = of(0xdb6db6db6db6db6dull);
  char text[MASK64_RANGE_TEXT_SIZE];
  int n = mask64_to_range_text(m.w, text, sizeof(text));
  // The text is "1" and 21 pairs from 3-4 to 63-64. The items take 1 + 3 + 3 + 4 + 18 * 5 = 101
  // characters and the commas between them 21, which makes 122.
  EXPECT_EQ(n, 122);
  EXPECT_EQ(std::string(text).substr(0, 12), "1,3-4,6-7,9-");
  mask back;
  EXPECT_EQ(mask64_from_range_text(back.w, text), MASK64_OK);
  EXPECT_EQ(mask64_equal(back.w, m.w), 1);
  // One byte short: refused, not cut.
  char small[122];
  EXPECT_EQ(mask64_to_range_text(m.w, small, sizeof(small)), MASK64_ERR_ARG);
  EXPECT_STREQ(small, "");
}

TEST(UtilMask64, RangeTextParsing) {
  // Well-formed numbers outside 1 to 64 are clipped or dropped without an error, so 0-2 gives
  // cameras 1 and 2. Spaces and tabs may surround a number but not replace a comma. Unlike
  // util_parse_range_mask, a reversed range or a stray character fails the whole text.
  struct row {
    const char *text;
    int result;
    uint64_t value;
  } rows[] = {
      {"1-4,7", MASK64_OK, bits({1, 2, 3, 4, 7})},
      {" 1 - 4 , 7 ,\t64 ", MASK64_OK, bits({1, 2, 3, 4, 7, 64})},
      {"", MASK64_OK, 0},
      {"   ", MASK64_OK, 0},
      {"3-3", MASK64_OK, bits({3})},
      {"1-999", MASK64_OK, ~uint64_t{0}},  // upper end clipped: all cameras
      {"60-70", MASK64_OK, bits({60, 61, 62, 63, 64})},
      {"0-2", MASK64_OK, bits({1, 2})},
      {"65-70", MASK64_OK, 0},
      {"1-99999999999999", MASK64_OK, ~uint64_t{0}},
      {"5,1,5", MASK64_OK, bits({1, 5})},
      // malformed: error and an empty mask
      {"1,,2", MASK64_ERR_SYNTAX, 0},
      {"1,", MASK64_ERR_SYNTAX, 0},
      {",1", MASK64_ERR_SYNTAX, 0},
      {"1-", MASK64_ERR_SYNTAX, 0},
      {"-", MASK64_ERR_SYNTAX, 0},
      {"1-2-3", MASK64_ERR_SYNTAX, 0},
      {"1 2", MASK64_ERR_SYNTAX, 0},
      {"4-2", MASK64_ERR_SYNTAX, 0},
      {"1--3", MASK64_ERR_SYNTAX, 0},
      {"abc", MASK64_ERR_SYNTAX, 0},
      {"1,x", MASK64_ERR_SYNTAX, 0},
      {"1;2", MASK64_ERR_SYNTAX, 0},
      {"+3", MASK64_ERR_SYNTAX, 0},
      {"0x3", MASK64_ERR_SYNTAX, 0},
  };
  for (const row &r : rows) {
    // Starting with cameras 1 to 16 set shows that a syntax error empties the mask instead of
    // leaving the old rights or the items parsed so far.
    mask m = of(0xFFFF);
    EXPECT_EQ(mask64_from_range_text(m.w, r.text), r.result) << '"' << r.text << '"';
    EXPECT_EQ(mask64_to_u64(m.w), r.value) << '"' << r.text << '"';
  }
}

TEST(UtilMask64, RangeTextZeroNegativeOrAboveSixtyFourGrantsNothing) {
  // These once all came out as camera 64.
  for (const char *text : {"0", "65", "-1", "-64", "100", "4294967297", "0,65,-3"}) {
    mask m = of(0);
    EXPECT_EQ(mask64_from_range_text(m.w, text), MASK64_OK) << text;
    EXPECT_EQ(mask64_test_bit(m.w, 63), 0) << text;
    EXPECT_EQ(mask64_is_zero(m.w), 1) << text;
  }
  mask m = of(0);
  // The numbers out of range are dropped one by one, so the 2 between them still counts.
  EXPECT_EQ(mask64_from_range_text(m.w, "0,2,65"), MASK64_OK);
  EXPECT_EQ(mask64_to_u64(m.w), bits({2}));
}

TEST(UtilMask64, NullArguments) {
  mask m = of(5);
  // Null text is an error, and the mask that held cameras 1 and 3 is emptied as well.
  EXPECT_EQ(mask64_from_range_text(m.w, nullptr), MASK64_ERR_ARG);
  EXPECT_EQ(mask64_is_zero(m.w), 1);
  EXPECT_EQ(mask64_from_range_text(nullptr, "1"), MASK64_ERR_ARG);
  char text[8];
  EXPECT_EQ(mask64_to_range_text(nullptr, text, sizeof(text)), MASK64_ERR_ARG);
  // A size of 0 has no room even for the terminator, so it is refused.
  EXPECT_EQ(mask64_to_range_text(m.w, text, 0), MASK64_ERR_ARG);
}

TEST(UtilMask64, HexText) {
  // Digits fill the mask from the low end: in 100000000 the 1 is the ninth digit and lands in bit
  // 32, so high is 1 and low is 0. Up to 16 digits are taken, in either case, with an optional 0x
  // and spaces around them.
  struct row {
    const char *text;
    int result;
    uint32_t low;
    uint32_t high;
  } rows[] = {
      {"0123456789abcdef", MASK64_OK, 0x89ABCDEF, 0x01234567},
      {"FFFFFFFFFFFFFFFF", MASK64_OK, 0xFFFFFFFF, 0xFFFFFFFF},
      {"1FF", MASK64_OK, 0x1FF, 0},
      {"100000000", MASK64_OK, 0, 1},
      {" 0x1f ", MASK64_OK, 0x1F, 0},
      {"0", MASK64_OK, 0, 0},
      {"10000000000000000", MASK64_ERR_SYNTAX, 0, 0},  // 17 digits
      {"", MASK64_ERR_SYNTAX, 0, 0},
      {"0x", MASK64_ERR_SYNTAX, 0, 0},
      {"12G4", MASK64_ERR_SYNTAX, 0, 0},
      {"-1", MASK64_ERR_SYNTAX, 0, 0},
  };
  for (const row &r : rows) {
    // The old bits must be gone after a failure too: the error rows expect both words to be 0.
    mask m = of(0x5555);
    EXPECT_EQ(mask64_from_hex(m.w, r.text), r.result) << r.text;
    EXPECT_EQ(m.w[0], r.low) << r.text;
    EXPECT_EQ(m.w[1], r.high) << r.text;
  }
}

TEST(UtilFstoText, StatesAndErrorsByNumber) {
  // The sign picks the family: 0 and below are finished requests, above 0 are those still in
  // progress. Numbers outside the known ones, -4 to 15 here, get the general text for their sign.
  EXPECT_STREQ(fsto_status_text(0), "operation completed with no error");
  EXPECT_STREQ(fsto_status_text(-2), "incoming video signal failure (live cameras only)");
  EXPECT_STREQ(fsto_status_text(-4), "error in decompress operation");
  EXPECT_STREQ(fsto_status_text(-5), "unknown status, request completed");
  EXPECT_STREQ(fsto_status_text(INT_MIN), "unknown status, request completed");
  EXPECT_STREQ(fsto_status_text(1), "request queued on hold");
  EXPECT_STREQ(fsto_status_text(7), "collecting into the framestore");
  EXPECT_STREQ(fsto_status_text(15), "request queued for IP camera delay");
  EXPECT_STREQ(fsto_status_text(16), "unknown status, request in progress");
  EXPECT_STREQ(fsto_status_text(INT_MAX), "unknown status, request in progress");
  EXPECT_STREQ(fsto_error_text(0), "no error");
  EXPECT_STREQ(fsto_error_text(-6), "memory allocation failure");
  EXPECT_STREQ(fsto_error_text(-10), "framestore access is inhibited");
  // Error texts run from 0 down to -10; -11 and positive numbers share one fallback. INT_MIN is
  // tried because it cannot be negated to form a table index.
  EXPECT_STREQ(fsto_error_text(-11), "unknown error");
  EXPECT_STREQ(fsto_error_text(3), "unknown error");
  EXPECT_STREQ(fsto_error_text(INT_MIN), "unknown error");
}

}  // namespace
