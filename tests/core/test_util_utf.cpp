// The UTF conversions against glibc's iconv: for every input the decoders
// must accept exactly what iconv accepts and give the same code points.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/util/util.h"

namespace {

// One iconv conversion of a whole input; false when iconv refuses any of it
// (invalid or incomplete input).
struct converter {
  iconv_t cd;
  converter(const char *to, const char *from) : cd(iconv_open(to, from)) {}
  ~converter() { iconv_close(cd); }
  bool run(const void *in, size_t in_bytes, std::vector<uint8_t> &out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.assign(in_bytes * 4 + 16, 0);
    char *ip = const_cast<char *>(static_cast<const char *>(in));
    size_t il = in_bytes;
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.resize(out.size() - ol);
    return r != static_cast<size_t>(-1) && il == 0;
  }
};

std::vector<uint32_t> as_code_points(const std::vector<uint8_t> &utf32le) {
  std::vector<uint32_t> cps(utf32le.size() / 4);
  memcpy(cps.data(), utf32le.data(), cps.size() * 4);
  return cps;
}

// The first character as iconv sees it: the shortest prefix that converts
// to exactly one code point. Returns its length, 0 when there is none.
int iconv_first_char(converter &c, const uint8_t *data, size_t available, size_t unit,
                     uint32_t *cp) {
  std::vector<uint8_t> out;
  for (size_t n = unit; n <= available && n <= 4; n += unit) {
    if (c.run(data, n, out) && out.size() == 4) {
      *cp = as_code_points(out)[0];
      return static_cast<int>(n / unit);
    }
  }
  return 0;
}

void expect_utf8_char_like_iconv(converter &c, const std::vector<uint8_t> &bytes) {
  uint32_t expected_cp = 0;
  int expected = iconv_first_char(c, bytes.data(), bytes.size(), 1, &expected_cp);
  uint32_t cp = 0xFFFFFFFF;
  int actual =
      util_utf8_decode_char_n(reinterpret_cast<const char *>(bytes.data()), bytes.size(), &cp);
  std::string hex;
  for (uint8_t b : bytes) hex += " " + std::to_string(b);
  ASSERT_EQ(actual, expected) << "bytes" << hex;
  if (expected > 0) {
    ASSERT_EQ(cp, expected_cp) << "bytes" << hex;
  }
}

TEST(UtilUtf, Utf8DecoderMatchesIconvForAllTwoByteSequences) {
  converter c("UTF-32LE", "UTF-8");
  for (int a = 0; a < 256; a++)
    for (int b = 0; b < 256; b++)
      expect_utf8_char_like_iconv(c, {static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
}

TEST(UtilUtf, Utf8DecoderMatchesIconvForThreeAndFourByteSequences) {
  converter c("UTF-32LE", "UTF-8");
  // Every lead and second byte; the later bytes at and around the edges of
  // the continuation range.
  const uint8_t edges[] = {0x00, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0};
  for (int a = 0xE0; a <= 0xFF; a++)
    for (int b = 0; b < 256; b++)
      for (uint8_t x : edges) {
        expect_utf8_char_like_iconv(c, {static_cast<uint8_t>(a), static_cast<uint8_t>(b), x});
        for (uint8_t y : {uint8_t{0x80}, uint8_t{0xBF}, uint8_t{0xC0}})
          expect_utf8_char_like_iconv(c, {static_cast<uint8_t>(a), static_cast<uint8_t>(b), x, y});
      }
}

TEST(UtilUtf, Utf8DecoderRefusesOverlongSurrogateAndOutOfRangeForms) {
  const char *refused[] = {
      "\xC0\x80",          // overlong NUL
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/'
      "\xF0\x80\x80\xAF",  // overlong '/'
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xED\xA0\x80",      // U+D800
      "\xED\xBF\xBF",      // U+DFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF7\xBF\xBF\xBF",  // U+1FFFFF
      "\xF8\x88\x80\x80",  // five-byte lead
      "\x80",              // continuation first
      "\xC3",              // cut short by the NUL
      "\xE2\x82",          // cut short by the NUL
  };
  for (const char *text : refused) {
    uint32_t cp = 0;
    EXPECT_EQ(util_utf8_decode_char(text, &cp), 0) << (const void *)text;
  }
  uint32_t cp = 0;
  EXPECT_EQ(util_utf8_decode_char("\xF4\x8F\xBF\xBF", &cp), 4);
  EXPECT_EQ(cp, 0x10FFFFu);
  EXPECT_EQ(util_utf8_decode_char("\xED\x9F\xBF", &cp), 3);
  EXPECT_EQ(cp, 0xD7FFu);
  EXPECT_EQ(util_utf8_decode_char(nullptr, &cp), 0);
}

TEST(UtilUtf, EncoderMatchesIconvForEveryScalarValue) {
  std::vector<uint32_t> all;
  std::string ours;
  for (uint32_t cp = 1; cp <= 0x10FFFF; cp++) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    all.push_back(cp);
    char bytes[4];
    int n = ucs4_to_utf8(cp, bytes);
    ASSERT_GE(n, 1) << cp;
    ours.append(bytes, static_cast<size_t>(n));
    // and our decoder reads it back
    uint32_t back = 0;
    ASSERT_EQ(util_utf8_decode_char_n(bytes, static_cast<size_t>(n), &back), n) << cp;
    ASSERT_EQ(back, cp);
  }
  converter c("UTF-8", "UTF-32LE");
  std::vector<uint8_t> expected;
  ASSERT_TRUE(c.run(all.data(), all.size() * 4, expected));
  ASSERT_EQ(ours.size(), expected.size());
  EXPECT_EQ(0, memcmp(ours.data(), expected.data(), ours.size()));
}

TEST(UtilUtf, EncoderRefusesWhatIconvRefuses) {
  converter c("UTF-8", "UTF-32LE");
  for (uint32_t cp :
       {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x1FFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(c.run(&cp, 4, out)) << cp;
    char bytes[4];
    EXPECT_EQ(ucs4_to_utf8(cp, bytes), 0) << cp;
  }
}

void expect_utf16_like_iconv(converter &to32, converter &to8, const uint16_t *units, size_t count) {
  uint32_t expected_cp = 0;
  int expected =
      iconv_first_char(to32, reinterpret_cast<const uint8_t *>(units), count * 2, 2, &expected_cp);
  uint32_t cp = 0xFFFFFFFF;
  ASSERT_EQ(utf16_decode(units, count, &cp), expected)
      << units[0] << " " << (count > 1 ? units[1] : 0);
  if (expected > 0) {
    ASSERT_EQ(cp, expected_cp);
  }
  // The UTF-8 form of the same units.
  char bytes[4];
  int byte_count = -1;
  int used = utf16_to_utf8_char(units, count, bytes, &byte_count);
  ASSERT_EQ(used, expected);
  if (used > 0) {
    std::vector<uint8_t> utf8;
    ASSERT_TRUE(to8.run(units, static_cast<size_t>(used) * 2, utf8));
    ASSERT_EQ(byte_count, static_cast<int>(utf8.size()));
    ASSERT_EQ(0, memcmp(bytes, utf8.data(), utf8.size()));
  }
}

TEST(UtilUtf, Utf16DecoderMatchesIconv) {
  converter to32("UTF-32LE", "UTF-16LE");
  converter to8("UTF-8", "UTF-16LE");
  // Every unit alone, then followed by 'A'.
  for (uint32_t u = 0; u <= 0xFFFF; u++) {
    uint16_t units[2] = {static_cast<uint16_t>(u), 0x0041};
    expect_utf16_like_iconv(to32, to8, units, 1);
    expect_utf16_like_iconv(to32, to8, units, 2);
  }
  // Edge high surrogates followed by every unit.
  for (uint16_t high : {uint16_t{0xD800}, uint16_t{0xDBFF}, uint16_t{0xDA3C}}) {
    for (uint32_t u = 0; u <= 0xFFFF; u++) {
      uint16_t units[2] = {high, static_cast<uint16_t>(u)};
      expect_utf16_like_iconv(to32, to8, units, 2);
    }
  }
}

TEST(UtilUtf, Utf16DecodeDoesNotReadPastALoneFinalHighSurrogate) {
  // The unit after the counted ones would complete a pair; it must not be read.
  uint16_t units[2] = {0xD83D, 0xDE00};
  uint32_t cp = 0;
  EXPECT_EQ(utf16_decode(units, 1, &cp), 0);
  char bytes[4];
  int n = 0;
  EXPECT_EQ(utf16_to_utf8_char(units, 1, bytes, &n), 0);
  EXPECT_EQ(utf16_decode(units, 2, &cp), 2);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(utf16_decode(units, 0, &cp), 0);
}

TEST(UtilUtf, StringDecodeStopsAtMalformedAndAtCapacity) {
  uint32_t out[8];
  EXPECT_EQ(utf8_to_ucs4_string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", out, 8), 4u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 0xE9u);
  EXPECT_EQ(out[2], 0x20ACu);
  EXPECT_EQ(out[3], 0x1F600u);
  EXPECT_EQ(out[4], 0u);
  EXPECT_EQ(ucs4_length(out), 4u);

  EXPECT_EQ(utf8_to_ucs4_string("ab\xC0\xAF"
                                "cd",
                                out, 8),
            2u);
  EXPECT_EQ(out[2], 0u);

  out[3] = 0x55;
  EXPECT_EQ(utf8_to_ucs4_string("abcdef", out, 3), 2u);  // room for 2 and the 0
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(out[3], 0x55u);
  EXPECT_EQ(utf8_to_ucs4_string("abc", out, 0), 0u);
}

TEST(UtilUtf, FitLengthKeepsWholeCharacters) {
  const char *text = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute (2 bytes), euro (3 bytes)
  struct row {
    size_t limit;
    size_t expected;
  } rows[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {100, 6}};
  for (const row &r : rows) {
    EXPECT_EQ(utf8_fit_length(text, r.limit), r.expected) << r.limit;
    char copy[16];
    memset(copy, 'Z', sizeof(copy));
    EXPECT_EQ(utf8_copy_fit(copy, text, r.limit), r.expected);
    EXPECT_EQ(std::string(copy), std::string(text, r.expected));
  }
  EXPECT_EQ(utf8_fit_length("\xFF"
                            "abc",
                            10),
            0u);
  EXPECT_EQ(utf8_fit_length("ab\xE2\x82", 10), 2u);
}

TEST(UtilUtf, AsciiUpperFoldsOnlyAsciiLetters) {
  EXPECT_EQ(util_ascii_upper('a'), 'A');
  EXPECT_EQ(util_ascii_upper('z'), 'Z');
  EXPECT_EQ(util_ascii_upper('A'), 'A');
  EXPECT_EQ(util_ascii_upper('{'), '{');
  EXPECT_EQ(util_ascii_upper(0xE9), 0xE9);
}

}  // namespace
