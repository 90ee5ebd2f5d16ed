// PBM bitmap reader: files made by netpbm's pbmmake and hand-made cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compress/pbm.h"
#include "tests/core/test_board_support.h"
#include "platform/fileio.h"
#include "tests/test_shell.h"

namespace {

using board_test::log_capture;

// The unit reaches the test's files through a host-directory mount.
std::string unit_path(const std::string &name) {
  static const int mounted = fileio_mount(testing::TempDir().c_str(), "/h20pbm", "hostdir");
  EXPECT_EQ(mounted, 0);
  return std::string("/h20pbm/") + name;
}

std::string file_with(const std::string &name, const std::string &bytes) {
  std::string path = testing::TempDir() + name;
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return unit_path(name);
}

TEST(Pbm, SixteenByTwo) {
  std::string path = file_with("pbm16x2.pbm", std::string("P4\n# a comment\n16 2\n\x80\x01\xF0\x0F", 24));
  int w = 0, h = 0;
  uint8_t *bits = pbm_read_file(path.c_str(), &w, &h);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(bits[0], 0x01);
  EXPECT_EQ(bits[1], 0x80);
  EXPECT_EQ(bits[2], 0x0F);
  EXPECT_EQ(bits[3], 0xF0);
  free(bits);
}

// pbmmake writes a black bitmap: every pixel a set bit, in rows of
// width / 8 bytes when the width is a multiple of 8.
TEST(Pbm, PbmmakeBitmap) {
  if (!tool_installed("pbmmake")) GTEST_SKIP() << "pbmmake (netpbm) not installed";
  std::string host = testing::TempDir() + "pbmmake_black.pbm", path = unit_path("pbmmake_black.pbm");
  shell_output("pbmmake -black 24 5 > " + host);
  int w = 0, h = 0;
  uint8_t *bits = pbm_read_file(path.c_str(), &w, &h);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(w, 24);
  EXPECT_EQ(h, 5);
  for (int i = 0; i < 3 * 5; i++) EXPECT_EQ(bits[i], 0xFF) << i;
  free(bits);
  // A grey (checkerboard) bitmap: each byte of the file bit-reversed.
  shell_output("pbmmake -gray 16 2 > " + host);
  bits = pbm_read_file(path.c_str(), &w, &h);
  ASSERT_NE(bits, nullptr);
  FILE *f = fopen(host.c_str(), "rb");
  std::vector<uint8_t> file(64);
  file.resize(fread(file.data(), 1, file.size(), f));
  fclose(f);
  ASSERT_GE(file.size(), 4u);
  const uint8_t *rows = file.data() + file.size() - 4;
  EXPECT_NE(rows[0], rows[2]) << "a checkerboard";
  for (int i = 0; i < 4; i++) EXPECT_EQ(bits[i], pbm_reverse_bits(rows[i])) << i;
  EXPECT_EQ(pbm_reverse_bits(0x80), 0x01);
  EXPECT_EQ(pbm_reverse_bits(0xAA), 0x55);
  free(bits);
}

// Rows of a width that is not a multiple of 8 are padded to whole bytes in
// the file; each row is read with its padding.
TEST(Pbm, PaddedRowsOfOddWidths) {
  if (!tool_installed("pbmmake")) GTEST_SKIP() << "pbmmake (netpbm) not installed";
  std::string path = unit_path("pbmmake_10.pbm");
  shell_output("pbmmake -black 10 3 > " + testing::TempDir() + "pbmmake_10.pbm");
  int w = 0, h = 0;
  uint8_t *bits = pbm_read_file(path.c_str(), &w, &h);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(w, 10);
  EXPECT_EQ(pbm_row_bytes(w), 2u);
  for (int row = 0; row < 3; row++) {
    EXPECT_EQ(bits[2 * row], 0xFF) << row;
    EXPECT_EQ(bits[2 * row + 1], 0x03) << row << ": two pixels in the second byte";
  }
  free(bits);
}

TEST(Pbm, RefusedFiles) {
  struct row {
    std::string bytes;
    const char *message;
  } rows[] = {
      {"P1\n1 1\n1\n", "PBM: no magic number"},
      {"P4 1 1\n\x80", "PBM: no magic number"},
      {"P4\n# only a comment\n", "PBM: Reached end of file before finding width & height"},
      {"P4\n16\n\x00\x00", "PBM: Failed to read pixel_width & height"},
      {"P4\n0 5\n", "PBM: Bad pixel_width & height (0 5)"},
      {"P4\n8 -1\n", "PBM: Bad pixel_width & height (8 -1)"},
      {"P4\n99999999999 2\n", "PBM: Bad pixel_width & height (-1 2)"},
      {"P4\n2147483647 2147483647\n", "PBM: Failed to allocate image buffer for 2147483647 x 2147483647 image"},
      {std::string("P4\n16 3\n\x01\x02\x03\x04", 12), "PBM: Failed to read whole 16 x 3 image, read 2 lines"},
  };
  int i = 0;
  for (const row &r : rows) {
    std::string path = file_with("pbm_bad" + std::to_string(i++) + ".pbm", r.bytes);
    log_capture log;
    int w = -7, h = -7;
    EXPECT_EQ(pbm_read_file(path.c_str(), &w, &h), nullptr) << r.message;
    EXPECT_EQ(log.lines(r.message).size(), 1u) << r.message;
  }
  EXPECT_EQ(pbm_read_file(unit_path("no_such.pbm").c_str(), nullptr, nullptr), nullptr);
}

}  // namespace
