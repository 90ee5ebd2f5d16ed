// The general utility library: bit scans, hex and decimal text, copies,
// comparisons, trimming, paths, range lists, running averages, the random
// registers and the interrupt-safe counter.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/heap/heap.h"
#include "core/util/util.h"

namespace {

// ---- bits ----------------------------------------------------------------

int reference_lowest(uint32_t v, int width) {
  // Plain bit-by-bit search from bit 0 upwards, slow but easy to trust as a yardstick. For 0x28 it
  // returns 3; bits at or above width are not looked at, and -1 means none was set.
  for (int i = 0; i < width; i++)
    if ((v >> i) & 1) return i;
  return -1;
}

int reference_highest(uint32_t v, int width) {
  // The same search from the top down: for 0x28 and width 8 it starts at bit 7 and returns 5.
  for (int i = width - 1; i >= 0; i--)
    if ((v >> i) & 1) return i;
  return -1;
}

TEST(UtilBits, ScansOfAllSixteenBitValues) {
  // The counter is wider than the 16 bits under test; a uint16_t would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (uint32_t v = 0; v <= 0xFFFF; v++) {
    auto w = static_cast<uint16_t>(v);
    ASSERT_EQ(util_lowest_set_bit16(w), reference_lowest(v, 16)) << v;
    ASSERT_EQ(util_highest_set_bit16(w), reference_highest(v, 16)) << v;
    // The lowest clear bit is the lowest set bit of the complement. The mask drops the ones that ~
    // makes above bit 15, so 0xFFFF leaves 0 and the expected answer is -1.
    ASSERT_EQ(util_lowest_clear_bit16(w), reference_lowest(~v & 0xFFFF, 16)) << v;
    if (v <= 0xFF) {
      auto b = static_cast<uint8_t>(v);
      ASSERT_EQ(util_lowest_set_bit8(b), reference_lowest(v, 8)) << v;
      ASSERT_EQ(util_highest_set_bit8(b), reference_highest(v, 8)) << v;
      ASSERT_EQ(util_lowest_clear_bit8(b), reference_lowest(~v & 0xFF, 8)) << v;
    }
  }
}

TEST(UtilBits, ThirtyTwoBitScans) {
  EXPECT_EQ(util_lowest_set_bit(0), -1);
  EXPECT_EQ(util_lowest_set_bit(0x80000000u), 31);
  EXPECT_EQ(util_highest_set_bit(0), -1);
  EXPECT_EQ(util_highest_set_bit(1), 0);
  EXPECT_EQ(util_lowest_clear_bit(0xFFFFFFFFu), -1);
  EXPECT_EQ(util_lowest_clear_bit(0x7FFFFFFFu), 31);
  // every single bit and its neighbours, against the standard library
  for (int i = 0; i < 32; i++) {
    // For i = 4 the four values are 0x10, 0x80000010, 0xFFFFFFF0 and 0xF: a lone bit, the same
    // with the top bit, all bits from i up, and all bits below i.
    for (uint32_t v : {1u << i, (1u << i) | 0x80000000u, ~0u << i, (1u << i) - 1}) {
      // Zero comes from (1u << 0) - 1. std::countr_zero gives 32 for it where the utility gives
      // -1, so it is left to the explicit checks above.
      if (v == 0) continue;
      ASSERT_EQ(util_lowest_set_bit(v), std::countr_zero(v)) << v;
      ASSERT_EQ(util_highest_set_bit(v), 31 - std::countl_zero(v)) << v;
      ASSERT_EQ(util_bit_count(v), std::popcount(v)) << v;
      // With all bits set std::countr_one returns 32 while the utility returns -1, which is also
      // checked above.
      if (v != ~0u) {
        ASSERT_EQ(util_lowest_clear_bit(v), std::countr_one(v)) << v;
      }
    }
  }
}

TEST(UtilBits, BitNumbersAboveThirtyOneAreIgnored) {
  uint32_t w = 0;
  util_bit_set(&w, 0);
  util_bit_set(&w, 31);
  EXPECT_EQ(w, 0x80000001u);
  // A shift count reduced modulo 32 would turn 32 and 64 into bit 0 and -1 into bit 31. Both bits
  // are set in w, so the clear would then remove them and the check after the loop would fail.
  for (int n : {32, 33, 64, -1, INT_MAX}) {
    util_bit_set(&w, n);
    util_bit_clear(&w, n);
    EXPECT_EQ(util_bit_test(0xFFFFFFFFu, n), 0) << n;
  }
  EXPECT_EQ(w, 0x80000001u);
  util_bit_clear(&w, 31);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(util_bit_test(w, 0), 1);
  EXPECT_EQ(util_bit_test(w, 1), 0);
}

// ---- hexadecimal and decimal text ------------------------------------------------

TEST(UtilText, FormatHex) {
  // The width is a minimum: 0xABC at width 1 keeps its three digits. Widths above 8 count as 8,
  // and a negative one adds no zeros.
  struct row {
    uint32_t value;
    int width;
    const char *text;
  } rows[] = {{0, 0, "0"},
              {0, 4, "0000"},
              {0xABC, 1, "ABC"},
              {0xABC, 6, "000ABC"},
              {0xDEADBEEF, 2, "DEADBEEF"},
              {0x1F, 99, "0000001F"},
              {0x1F, -3, "1F"}};
  for (const row &r : rows) {
    char text[UTIL_HEX_WORD_SIZE];
    EXPECT_EQ(util_format_hex(text, r.value, r.width), static_cast<int>(strlen(r.text)));
    EXPECT_STREQ(text, r.text);
  }
}

TEST(UtilText, HexWordsBytesAndTextColumn) {
  const uint32_t words[] = {0x12345678, 0x0000ABCD};
  char text[64];
  // Each word takes 8 digits and a trailing space, so two words give 18 characters. The swapped
  // form reverses the four bytes inside each word but keeps the order of the words.
  EXPECT_EQ(util_hex_words(text, sizeof(text), words, 2), 18);
  EXPECT_STREQ(text, "12345678 0000ABCD ");
  EXPECT_EQ(util_hex_words_swapped(text, sizeof(text), words, 2), 18);
  EXPECT_STREQ(text, "78563412 CDAB0000 ");
  const uint8_t bytes[] = {0x00, 0x1F, 0x20, 'A', 0x7E, 0x7F, 0xFF};
  EXPECT_EQ(util_hex_bytes(text, sizeof(text), bytes, sizeof(bytes)), 21);
  EXPECT_STREQ(text, "00 1F 20 41 7E 7F FF ");
  // Bytes 0x20 to 0x7E appear as themselves and the others as a dot; the input holds the values on
  // both sides of each limit.
  EXPECT_EQ(util_text_column(text, sizeof(text), bytes, sizeof(bytes)), 7);
  EXPECT_STREQ(text, ".. A~..");
  // exact fit and one short
  char small[19];
  // 18 characters and the terminator need 19 bytes. At 18 the call fails and leaves an empty
  // string, not a cut one. Likewise 3 bytes in hex need 10, and 7 text characters need 8.
  EXPECT_EQ(util_hex_words(small, 19, words, 2), 18);
  EXPECT_EQ(util_hex_words(small, 18, words, 2), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(util_hex_bytes(small, 9, bytes, 3), -1);
  EXPECT_EQ(util_text_column(small, 7, bytes, 7), -1);
}

TEST(UtilText, HexDumpLines) {
  uint8_t data[20];
  for (int i = 0; i < 20; i++) data[i] = static_cast<uint8_t>('0' + i);
  data[1] = 0x0A;
  char line[UTIL_HEX_DUMP_LINE_SIZE];
  int n = util_hex_dump_line(line, sizeof(line), 0x10, data, 16);
  EXPECT_STREQ(line,
               "00000010: 30 0A 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F "
               "0.23456789:;<=>?\r\n");
  EXPECT_EQ(n, static_cast<int>(strlen(line)));
  EXPECT_LT(static_cast<size_t>(n), UTIL_HEX_DUMP_LINE_SIZE);
  // a short line keeps the text column where a full line has it
  util_hex_dump_line(line, sizeof(line), 0x20, data + 16, 2);
  // Two bytes are present and 14 are missing. Each missing byte is replaced by 3 spaces, and the
  // extra one is the space that follows 41, so the text starts at the same column as in a full
  // line.
  EXPECT_EQ(std::string(line), "00000020: 40 41" + std::string(14 * 3 + 1, ' ') + "@A\r\n");
  // A line takes at most 16 bytes, so 17 are refused even though the buffer is large enough for a
  // full line.
  EXPECT_EQ(util_hex_dump_line(line, sizeof(line), 0, data, 17), -1);
  EXPECT_EQ(util_hex_dump_line(line, 40, 0, data, 16), -1);

  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  util_hex_dump_stream(stream, data, sizeof(data));
  // open_memstream settles text and size when the stream is flushed or closed, so the close must
  // come before they are read. The buffer then belongs to the caller, who frees it.
  fclose(stream);
  std::string dump(text, size);
  free(text);
  EXPECT_EQ(dump.find("00000000: 30 0A"), 0u);
  EXPECT_NE(dump.find("\r\n00000010: 40 41 42 43"), std::string::npos);
  // 20 bytes make two lines, each with 10 characters of address, a 48-character hex column and 2
  // of line end, plus 16 and 4 text characters: 140 in all.
  EXPECT_EQ(dump.size(), 2 * (10 + 48 + 2) + 16 + 4);
}

TEST(UtilText, DecimalText) {
  // The longest result in the table is UINT64_MAX with separators: 20 digits and 6 dots, so the
  // buffer must hold 26 characters and the terminator.
  char text[UTIL_DECIMAL_SIZE];
  struct urow {
    uint64_t value;
    char separator;
    const char *text;
  } urows[] = {{0, ',', "0"},
               {999, ',', "999"},
               {1000, ',', "1,000"},
               {1234567, ',', "1,234,567"},
               {1234567, 0, "1234567"},
               {UINT64_MAX, '.', "18.446.744.073.709.551.615"},
               {UINT64_MAX, 0, "18446744073709551615"}};
  for (const urow &r : urows) {
    EXPECT_EQ(util_format_u64(text, sizeof(text), r.value, r.separator),
              static_cast<int>(strlen(r.text)));
    EXPECT_STREQ(text, r.text);
  }
  // The magnitude of INT64_MIN does not fit in int64_t, so simply negating the value would
  // overflow. The result is the sign and 19 digits.
  EXPECT_EQ(util_format_signed(text, sizeof(text), INT64_MIN), 20);
  EXPECT_STREQ(text, "-9223372036854775808");
  EXPECT_EQ(util_format_signed(text, sizeof(text), -7), 2);
  EXPECT_STREQ(text, "-7");
  // "-70" needs 4 bytes with its terminator: size 3 fails and empties the buffer, size 4 succeeds.
  EXPECT_EQ(util_format_signed(text, 3, -70), -1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(util_format_signed(text, 4, -70), 3);
  EXPECT_EQ(util_format_u64(text, 5, 1000, ','), -1);
}

TEST(UtilText, DigitChecks) {
  EXPECT_EQ(util_is_all_digits("0123456789", 10), 1);
  EXPECT_EQ(util_is_all_digits("12a4", 4), 0);
  EXPECT_EQ(util_is_all_digits("12a4", 2), 1);  // only length bytes are looked at
  EXPECT_EQ(util_is_all_digits("", 0), 0);
  EXPECT_EQ(util_is_all_digits(nullptr, 3), 0);
  EXPECT_EQ(util_is_all_digits("-1", 2), 0);
  // strchr also finds the terminating NUL of the list when c is 0, so that case is excluded by
  // hand.
  for (int c = 0; c < 256; c++)
    EXPECT_EQ(util_is_hex_digit(c), strchr("0123456789abcdefABCDEF", c) != nullptr && c != 0) << c;
}

// ---- copies --------------------------------------------------------------------

TEST(UtilText, CaseFoldingCopies) {
  char out[16];
  EXPECT_EQ(util_strcpy_lower(out, "MiXeD 123 \xC9"), out);
  EXPECT_STREQ(out, "mixed 123 \xC9");  // only ASCII letters fold
  util_strcpy_upper(out, "MiXeD-z");
  EXPECT_STREQ(out, "MIXED-Z");

  // The Z filling shows how far each call writes: the byte just after the permitted area must
  // still be Z.
  memset(out, 'Z', sizeof(out));
  util_strncpy_lower(out, "ABCDEF", 4);
  EXPECT_EQ(std::string(out, 5), "abcdZ");  // no room left: no NUL
  memset(out, 'Z', sizeof(out));
  // A source shorter than the count is padded with NULs up to it, as strncpy does.
  util_strncpy_upper(out, "ab", 4);
  EXPECT_EQ(std::string(out, 5), std::string("AB\0\0Z", 5));

  memset(out, 'Z', sizeof(out));
  // The count here excludes the terminator: with 4, up to 4 characters are copied and a NUL
  // follows, so the target needs 5 bytes. A short source is padded over all 5.
  util_strncpy_term(out, "ABCDEF", 4);
  EXPECT_EQ(std::string(out, 6), std::string("ABCD\0Z", 6));
  memset(out, 'Z', sizeof(out));
  util_strncpy_term(out, "AB", 4);
  EXPECT_EQ(std::string(out, 6), std::string("AB\0\0\0Z", 6));

  memset(out, 'Z', sizeof(out));
  // The size includes the terminator, so 4 leaves room for "abc". The return value is the full
  // source length, 6, which tells the caller that the text was cut. With size 0 the length is
  // still returned.
  EXPECT_EQ(util_strlcpy_lower(out, 4, "ABCDEF"), 6u);
  EXPECT_EQ(std::string(out, 5), std::string("abc\0Z", 5));
  EXPECT_EQ(util_strlcpy_upper(out, sizeof(out), "abc"), 3u);
  EXPECT_STREQ(out, "ABC");
  EXPECT_EQ(util_strlcpy_upper(out, 0, "abc"), 3u);
}

// ---- comparisons ------------------------------------------------------------------

TEST(UtilText, CaseIgnoringComparisons) {
  EXPECT_LT(util_stricmp("abc", "ABD"), 0);
  EXPECT_EQ(util_stricmp("abc", "ABC"), 0);
  EXPECT_GT(util_stricmp("abd", "ABC"), 0);
  // The result is the difference between the first two folded characters that differ, not just a
  // sign.
  EXPECT_EQ(util_stricmp("b", "A"), 'B' - 'A');
  EXPECT_LT(util_stricmp("ab", "abc"), 0);
  EXPECT_EQ(util_strcasecmp("Hello", "hELLO"), 0);
  // folded to upper case: '_' (0x5F) sorts after 'A'-'Z', not before 'a'-'z'
  EXPECT_GT(util_stricmp("_", "a"), 0);
  // A null string compares as an empty one.
  EXPECT_EQ(util_stricmp(nullptr, ""), 0);
  EXPECT_EQ(util_strnicmp("abcX", "ABCY", 3), 0);
  EXPECT_NE(util_strnicmp("abcX", "ABCY", 4), 0);
  EXPECT_EQ(util_strnicmp("ab", "AB", 10), 0);
  EXPECT_EQ(util_strnicmp("a\xE9", "A\xC9", 2) != 0, true);  // no folding beyond ASCII
}

TEST(UtilText, Searches) {
  const char *text = "Content-Type: Image/JPEG";
  EXPECT_EQ(util_stristr(text, "image/jpeg"), text + 14);
  EXPECT_EQ(util_stristr(text, "content"), text);
  EXPECT_EQ(util_stristr(text, "png"), nullptr);
  EXPECT_EQ(util_stristr(text, ""), text);
  EXPECT_EQ(util_stristr("ab", "abc"), nullptr);

  const uint8_t data[] = {1, 2, 0, 3, 0, 3, 4};
  const uint8_t pattern[] = {0, 3, 4};
  // The bytes 0, 3 at index 2 match the start of the pattern but are followed by 0, so the search
  // has to carry on from there and find the full match at 4.
  EXPECT_EQ(util_memmem(data, sizeof(data), pattern, 3), data + 4);
  EXPECT_EQ(util_memmem(data, 6, pattern, 3), nullptr);  // would end past the length
  EXPECT_EQ(util_memmem(data, sizeof(data), pattern, 0), data);
  EXPECT_EQ(util_memmem(data, 2, pattern, 3), nullptr);

  // The result is the zero-based position of the name in the list, found without regard to case.
  EXPECT_EQ(util_name_in_list("JPEG|mpeg4|H264", "h264", '|'), 2);
  EXPECT_EQ(util_name_in_list("JPEG|mpeg4|H264", "JPEG", '|'), 0);
  EXPECT_EQ(util_name_in_list("JPEG|mpeg4|H264", "MPEG", '|'), -1);  // whole names only
  EXPECT_EQ(util_name_in_list("JPEG|mpeg4|H264", "H26", '|'), -1);
  // Two separators in a row enclose an empty name, which counts as an item and can be found.
  EXPECT_EQ(util_name_in_list("a,,b", "", ','), 1);
  EXPECT_EQ(util_name_in_list("", "x", ','), -1);
}

// ---- trimming ----------------------------------------------------------------------

TEST(UtilText, Trimming) {
  struct row {
    const char *in;
    const char *rtrim_space;
    const char *trim_xy;
  } rows[] = {{"  ab c \t\r\n\v\f", "  ab c", "  ab c \t\r\n\v\f"},
              {"xyxabcyx", "xyxabcyx", "abc"},
              {"", "", ""},
              {" \t ", "", " \t "},
              {"xyyx", "xyyx", ""}};
  for (const row &r : rows) {
    char a[32];
    strcpy(a, r.in);
    EXPECT_EQ(util_rtrim_space(a), static_cast<int>(strlen(r.rtrim_space)));
    EXPECT_STREQ(a, r.rtrim_space);
    // Trimming changes the string in place, so the second function needs a fresh copy of the
    // input.
    strcpy(a, r.in);
    EXPECT_EQ(util_trim_chars(a, "xy"), static_cast<int>(strlen(r.trim_xy)));
    EXPECT_STREQ(a, r.trim_xy);
  }
  char a[32] = "--abc--";
  // These calls work on one buffer in turn, each starting from the text the previous one left; the
  // return value is the new length.
  EXPECT_EQ(util_ltrim_chars(a, "-"), 5);
  EXPECT_STREQ(a, "abc--");
  EXPECT_EQ(util_rtrim_chars(a, "-"), 3);
  EXPECT_STREQ(a, "abc");
  // The call is given no buffer size, so the caller must have room for the width and the
  // terminator.
  EXPECT_EQ(util_pad_right(a, '.', 6), 6);
  EXPECT_STREQ(a, "abc...");
  EXPECT_EQ(util_pad_right(a, '.', 2), 6);  // longer already: unchanged
  EXPECT_STREQ(a, "abc...");
  EXPECT_EQ(util_last_of_chars("a/b\\c/d", "/\\"), 5);
  EXPECT_EQ(util_last_of_chars("abc", "/\\"), -1);
}

// ---- paths ---------------------------------------------------------------------------

TEST(UtilPath, Components) {
  const char *cursor = "//hdd0\\video/\\file.par/";
  char component[8];
  std::vector<std::string> parts;
  int n;
  // A positive result is the length of a component, 0 is the end of the path and a negative one
  // means it does not fit. "file.par" has 8 characters and the buffer holds 7; the cursor still
  // moves past it, otherwise this loop would not end.
  while ((n = util_path_next_component(&cursor, component, sizeof(component))) != 0) {
    if (n > 0)
      parts.push_back(component);
    else
      parts.push_back("<too long>");
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"hdd0", "video", "<too long>"}));
  EXPECT_EQ(util_path_next_component(&cursor, component, sizeof(component)), 0);
  const char *empty = "";
  EXPECT_EQ(util_path_next_component(&empty, component, sizeof(component)), 0);
}

TEST(UtilPath, DriveParts) {
  struct row {
    const char *path;
    const char *drive;
    const char *name;
  } rows[] = {{"CD0:/dir/file.txt", "CD0:", "/dir/file.txt"},
              {"C:file", "C:", "file"},
              {"/hdd0/video", "", "/hdd0/video"},
              {"dir/a:b", "", "dir/a:b"},  // a colon after a separator is no drive
              {"", "", ""}};
  for (const row &r : rows) {
    char drive[UTIL_PATH_DRIVE_MAX + 1];
    char name[UTIL_PATH_MAX + 1];
    EXPECT_EQ(util_path_get_drive(r.path, drive, sizeof(drive)), static_cast<int>(strlen(r.drive)));
    EXPECT_STREQ(drive, r.drive);
    EXPECT_EQ(util_path_drive_and_name(r.path, drive, sizeof(drive), name, sizeof(name)), 0);
    EXPECT_STREQ(drive, r.drive);
    EXPECT_STREQ(name, r.name);
  }
  // The limit counts the colon. UTIL_PATH_DRIVE_MAX letters and a colon are one too many, although
  // the buffer has room for them; with one letter fewer the drive fits exactly.
  std::string long_drive = std::string(UTIL_PATH_DRIVE_MAX, 'd') + ":";
  char drive[UTIL_PATH_DRIVE_MAX + 8];
  EXPECT_EQ(util_path_get_drive(long_drive.c_str(), drive, sizeof(drive)), -1);
  long_drive.erase(0, 1);
  EXPECT_EQ(util_path_get_drive(long_drive.c_str(), drive, sizeof(drive)),
            static_cast<int>(UTIL_PATH_DRIVE_MAX));
}

TEST(UtilPath, NamesExtensionsAndJoins) {
  char out[UTIL_PATH_MAX + 1];
  // The extension is what follows the last dot of the file name, without the dot. A dot in a
  // directory such as /dir.d does not count, and a drive prefix is not part of the name.
  struct name_row {
    const char *path;
    const char *file;
    const char *extension;
  } names[] = {{"/hdd0/video/part0001.par", "part0001.par", "par"},
               {"C:\\dir\\Archive.tar.gz", "Archive.tar.gz", "gz"},
               {"CD0:upgrade.c", "upgrade.c", "c"},
               {"/dir.d/noext", "noext", ""},
               {"/dir/", "", ""}};
  for (const name_row &r : names) {
    EXPECT_EQ(util_path_file_name(r.path, out, sizeof(out)), static_cast<int>(strlen(r.file)));
    EXPECT_STREQ(out, r.file);
    EXPECT_EQ(util_path_extension(r.path, out, sizeof(out)), static_cast<int>(strlen(r.extension)));
    EXPECT_STREQ(out, r.extension);
  }
  // One character over the name limit is refused, and out is emptied rather than left with the
  // previous row's text.
  std::string long_name = "/d/" + std::string(UTIL_PATH_NAME_MAX + 1, 'n');
  EXPECT_EQ(util_path_file_name(long_name.c_str(), out, sizeof(out)), -1);
  EXPECT_STREQ(out, "");

  // The new extension may be given with or without its dot. An empty one also removes the old dot,
  // and a name without an extension gets the new one appended.
  struct ext_row {
    const char *name;
    const char *extension;
    const char *result;
  } exts[] = {{"/a.b/file.txt", "bak", "/a.b/file.bak"},
              {"/a.b/file", ".bak", "/a.b/file.bak"},
              {"file.txt", "", "file"},
              {"C:name", "ini", "C:name.ini"}};
  for (const ext_row &r : exts) {
    EXPECT_EQ(util_path_change_extension(out, sizeof(out), r.name, r.extension),
              static_cast<int>(strlen(r.result)));
    EXPECT_STREQ(out, r.result);
  }
  // A stem of UTIL_PATH_MAX - 2 characters with ".c" reaches the limit exactly, and ".cc" goes one
  // over.
  std::string stem(UTIL_PATH_MAX - 2, 's');
  EXPECT_EQ(util_path_change_extension(out, sizeof(out), stem.c_str(), "c"),
            static_cast<int>(UTIL_PATH_MAX));
  EXPECT_EQ(util_path_change_extension(out, sizeof(out), stem.c_str(), "cc"), -1);

  // Exactly one separator ends up between the parts, whichever side brings it. None is added after
  // a drive colon or an empty directory.
  struct join_row {
    const char *directory;
    const char *name;
    const char *result;
  } joins[] = {{"/hdd0/video", "a.par", "/hdd0/video/a.par"},
               {"/hdd0/video/", "a.par", "/hdd0/video/a.par"},
               {"C:", "a.par", "C:a.par"},
               {"/hdd0", "/a.par", "/hdd0/a.par"},
               {"", "a.par", "a.par"}};
  for (const join_row &r : joins) {
    EXPECT_EQ(util_path_join(out, sizeof(out), r.directory, r.name),
              static_cast<int>(strlen(r.result)));
    EXPECT_STREQ(out, r.result);
  }
  // The directory, the added slash and "x" come to UTIL_PATH_MAX; one more character is refused.
  std::string dir(UTIL_PATH_MAX - 2, 'd');
  EXPECT_EQ(util_path_join(out, sizeof(out), dir.c_str(), "x"), static_cast<int>(UTIL_PATH_MAX));
  EXPECT_EQ(util_path_join(out, sizeof(out), dir.c_str(), "xy"), -1);
  // "ab/cd" has 5 characters and needs 6 bytes.
  EXPECT_EQ(util_path_join(out, 5, "ab", "cd"), -1);  // the caller's size counts too
}

// ---- range lists ---------------------------------------------------------------------

uint64_t bits(std::initializer_list<int> numbers) {
  // Numbers count from 1, so 64 sets the top bit. They must lie in 1 to 64, as other shift counts
  // are undefined, and the 1 must be 64 bits wide.
  uint64_t v = 0;
  for (int n : numbers) v |= uint64_t{1} << (n - 1);
  return v;
}

TEST(UtilRange, ParseAndWriteMasks) {
  EXPECT_EQ(util_parse_range_mask("1,3-5,64"), bits({1, 3, 4, 5, 64}));
  char text[UTIL_RANGE_TEXT_SIZE];
  EXPECT_EQ(util_range_mask_to_text(bits({1, 3, 4, 5, 64}), text, sizeof(text)), 10);
  EXPECT_STREQ(text, "1, 3-5, 64");
  EXPECT_EQ(util_parse_range_mask(text), bits({1, 3, 4, 5, 64}));

  // Bad items add nothing and do not stop the parse: numbers outside 1 to 64 are dropped, 1-999 is
  // clipped to 64 and a reversed range is empty.
  struct row {
    const char *text;
    uint64_t mask;
  } rows[] = {{"", 0},
              {"0,65,70-80", 0},
              {"1-999", ~uint64_t{0}},
              {"5-3", 0},
              {"7-7", bits({7})},
              {"2-3x,9", bits({2, 3, 9})},  // the rest of an item is skipped
              {"abc,4", bits({4})},
              {"-4,4", bits({4})},
              {"3- 5", bits({3, 4, 5})},
              {"1, 3-5, 64", bits({1, 3, 4, 5, 64})},
              {"99999999999-1", 0}};
  for (const row &r : rows) EXPECT_EQ(util_parse_range_mask(r.text), r.mask) << r.text;
  EXPECT_EQ(util_parse_range_mask(nullptr), 0u);

  EXPECT_EQ(util_range_mask_to_text(0, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(util_range_mask_to_text(bits({1, 2}), text, sizeof(text)), 3);
  EXPECT_STREQ(text, "1-2");
  // the longest text of any mask
  EXPECT_EQ(util_range_mask_to_text(0xdb6db6db6db6db6dull, text, sizeof(text)), 143);
  // The 143 characters leave no room for the terminator here, so the call fails and the text is
  // emptied.
  char small[143];
  EXPECT_EQ(util_range_mask_to_text(0xdb6db6db6db6db6dull, small, sizeof(small)), -1);
  EXPECT_STREQ(small, "");

  // 1-40 is 0xFFFFFFFFFF. The second argument masks the low 32 bits down to 0xFFFF, and the third
  // leaves the high part, 0xFF, whole.
  EXPECT_EQ(util_range_mask_and("1-40", 0x0000FFFF, 0xFFFFFFFF), 0xFF0000FFFFull);
}

TEST(UtilRange, MaxAndContains) {
  EXPECT_EQ(util_range_list_max("3,10-20,7"), 20);
  EXPECT_EQ(util_range_list_max("300"), 300);
  EXPECT_EQ(util_range_list_max(""), 0);
  // A reversed range holds no numbers, so the maximum stays 0, as for an empty list.
  EXPECT_EQ(util_range_list_max("9-2"), 0);
  EXPECT_EQ(util_range_list_contains("3,10-20,7", 15), 1);
  EXPECT_EQ(util_range_list_contains("3,10-20,7", 10), 1);
  EXPECT_EQ(util_range_list_contains("3,10-20,7", 20), 1);
  EXPECT_EQ(util_range_list_contains("3,10-20,7", 21), 0);
  EXPECT_EQ(util_range_list_contains("3,10-20,7", 7), 1);
  EXPECT_EQ(util_range_list_contains("3,10-20,7", 4), 0);
  EXPECT_EQ(util_range_list_contains("100-200", 150), 1);  // not limited to 64
}

// ---- running average ----------------------------------------------------------------

TEST(UtilAverage, ReplacesOldestAndRounds) {
  // Heap use is noted first so that the end of the test can show that util_avg_free gave back all
  // that the record took.
  heap_mallinfo_t before = heap_mallinfo();
  util_avg *avg = util_avg_create(3);
  ASSERT_NE(avg, nullptr);
  // With no samples the mean is 0, not a division by zero.
  EXPECT_EQ(util_avg_mean(avg), 0);
  util_avg_add(avg, 1);
  util_avg_add(avg, 2);
  EXPECT_EQ(util_avg_mean(avg), 2);  // (3 + 1) / 2
  util_avg_add(avg, 4);
  EXPECT_EQ(util_avg_mean(avg), 2);  // (7 + 1) / 3
  util_avg_add(avg, 10);             // replaces the 1
  EXPECT_EQ(avg->count, 3);
  // The window now holds 2, 4 and 10: the sum went from 7 to 16 by adding 10 and taking off the 1,
  // and the sum of squares follows the same way.
  EXPECT_EQ(avg->sum, 16);
  EXPECT_EQ(avg->sum_squares, 4u + 16u + 100u);
  EXPECT_EQ(util_avg_mean(avg), 5);  // (16 + 1) / 3
  // total counts all four additions, while count stays at the capacity of 3.
  EXPECT_EQ(avg->total, 4u);
  util_avg_free(avg);
  EXPECT_EQ(heap_mallinfo().uordblks, before.uordblks);
}

TEST(UtilAverage, BadCapacityAndStaleRecords) {
  EXPECT_EQ(util_avg_create(0), nullptr);
  EXPECT_EQ(util_avg_create(-1), nullptr);
  EXPECT_EQ(util_avg_create(UTIL_AVG_MAX_CAPACITY + 1), nullptr);
  // A zeroed record that did not come from util_avg_create is refused by add, as a null pointer
  // is.
  util_avg fake{};
  EXPECT_EQ(util_avg_add(&fake, 1), -1);
  EXPECT_EQ(util_avg_add(nullptr, 1), -1);
  EXPECT_EQ(util_avg_mean(nullptr), 0);
}

// ---- random registers and counters ----------------------------------------------------

TEST(UtilRandom, FifteenBitRegisterRunsThroughEveryNonZeroValue) {
  util_random15_seed(1);
  // One flag for each 15-bit value; the range checks in the loop come before v is used as an
  // index.
  std::vector<bool> seen(0x8000, false);
  uint32_t first = util_random15();
  int steps = 1;
  seen[first] = true;
  for (;;) {
    uint32_t v = util_random15();
    ASSERT_GT(v, 0u);
    ASSERT_LE(v, 0x7FFFu);
    // Coming back to the first value closes the cycle. This must be tested before the repeat
    // check, because first is already marked as seen.
    if (v == first) break;
    ASSERT_FALSE(seen[v]) << "repeated early after " << steps;
    seen[v] = true;
    ASSERT_LT(++steps, 0x8000);
  }
  // All 15-bit values but 0 were visited: 2^15 - 1 = 32767 steps.
  EXPECT_EQ(steps, 0x7FFF);
}

TEST(UtilRandom, ThirtyTwoBitRegisterShiftsInTheTapParity) {
  util_random32_seed(0x80000001u);
  uint32_t previous = 0x80000001u;
  std::set<uint32_t> seen;
  for (int i = 0; i < 10000; i++) {
    uint32_t v = util_random32();
    // The new low bit is the parity of bits 31, 6, 5 and 1 of the previous value. For the seed
    // 0x80000001 just bit 31 is set, so the parity is 1 and the next value is 2 | 1 = 3.
    uint32_t feedback =
        ((previous >> 31) ^ (previous >> 6) ^ (previous >> 5) ^ (previous >> 1)) & 1;
    ASSERT_EQ(v, (previous << 1) | feedback);
    ASSERT_NE(v, 0u);
    seen.insert(v);
    previous = v;
  }
  EXPECT_EQ(seen.size(), 10000u);
  util_random32_seed(0);  // 0 would stick: the default seed is taken
  EXPECT_NE(util_random32(), 0u);
}

TEST(UtilCounter, AtomicAddFromManyThreads) {
  volatile uint32_t counter = 0xFFFFFFF0u;
  util_add_result r = util_atomic_add(&counter, 0x20);
  EXPECT_EQ(r.old_value, 0xFFFFFFF0u);
  EXPECT_EQ(r.new_value, 0x10u);  // wraps like the 32-bit word it is
  // 0x10 - 0x11 goes below zero and wraps to 0xFFFFFFFF.
  r = util_atomic_add(&counter, -0x11);
  EXPECT_EQ(r.new_value, 0xFFFFFFFFu);

  counter = 0;
  constexpr int threads = 4;
  constexpr int adds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&] {
      for (int i = 0; i < adds; i++) util_atomic_add(&counter, 3);
    });
  // The workers use counter by reference, so they must finish before it is read and before it goes
  // out of scope. A lost update would leave it below 4 * 20000 * 3 = 240000.
  for (auto &w : workers) w.join();
  EXPECT_EQ(counter, static_cast<uint32_t>(threads * adds * 3));
}

}  // namespace
