// File watermark: step 1 equals md5sum of the file; larger steps sample
// each 32 KiB block from its own start.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compress/watermark.h"
#include "tests/core/test_board_support.h"
#include "platform/fileio.h"
#include "tests/test_shell.h"

namespace {

using board_test::log_capture;

// The unit reaches the test's files through a host-directory mount.
std::string unit_path(const std::string &name) {
  // A static local is initialised once per process, so the mount is made by the first caller and
  // later calls reuse its stored result. A failed mount is therefore reported in each test that
  // asks for a path.
  static const int mounted = fileio_mount(testing::TempDir().c_str(), "/h20wm", "hostdir");
  EXPECT_EQ(mounted, 0);
  return std::string("/h20wm/") + name;
}

// Writes through the host path but returns the mounted name of the same file, since the hashing
// code under test opens files by unit path.
std::string file_with(const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string path = testing::TempDir() + name;
  FILE *f = fopen(path.c_str(), "wb");
  // For an empty vector data() may be null, so the write is skipped and a file of length 0
  // remains.
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return unit_path(name);
}

// Fixed seed, so equal sizes give equal bytes and the expected hash can be computed from a second
// call. The top byte of the state is used because the low bits of such a generator repeat after
// short periods.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 1;
  for (auto &b : v) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  return v;
}

std::string hex(const uint8_t d[16]) {
  char t[33];
  watermark_to_text(d, t);
  return t;
}

std::string md5_hex(const std::vector<uint8_t> &bytes) {
  uint8_t d[16];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  return hex(d);
}

std::string lower(std::string s) {
  for (char &c : s) c = char(tolower(c));
  return s;
}

TEST(Watermark, StepOneEqualsMd5sum) {
  // The sizes cover an empty file, a single byte, exactly one 32 KiB block, and three blocks plus
  // 1697 bytes.
  for (size_t n : {size_t(0), size_t(1), size_t(32768), size_t(100001)}) {
    std::string path = file_with("wm_" + std::to_string(n), pattern(n));
    uint8_t d[16];
    ASSERT_EQ(watermark_hash_file(path.c_str(), 1, d), 0);
    if (tool_installed("md5sum")) {
      std::string host = testing::TempDir() + "wm_" + std::to_string(n);
      EXPECT_EQ(lower(hex(d)) + "\n", shell_output("md5sum " + host + " | cut -c1-32")) << n;
    }
    EXPECT_EQ(hex(d), md5_hex(pattern(n))) << n;
  }
}

TEST(Watermark, SamplesRestartWithEveryBlock) {
  std::vector<uint8_t> file = pattern(40000);
  std::vector<uint8_t> sample;
  for (size_t i = 0; i < 32768; i += 1000) sample.push_back(file[i]);
  for (size_t i = 32768; i < 40000; i += 1000) sample.push_back(file[i]);
  // Block one gives offsets 0 to 32000, 33 samples. Block two starts again at 32768 and gives 8,
  // up to 39768. Sampling straight through the file would give 40 instead of 41.
  ASSERT_EQ(sample.size(), 33u + 8u);
  std::string path = file_with("wm_40000", file);
  log_capture log;
  uint8_t d[16];
  ASSERT_EQ(watermark_hash_file(path.c_str(), 1000, d), 0);
  EXPECT_EQ(hex(d), md5_hex(sample));
  EXPECT_EQ(log.lines("WATERMARK: file = " + path + ", watermark = " + hex(d)).size(), 1u);
}

TEST(Watermark, RefusedStepsAndMissingFiles) {
  std::string path = file_with("wm_small", pattern(10));
  uint8_t d[16];
  for (int step : {0, -1, -1000}) EXPECT_EQ(watermark_hash_file(path.c_str(), step, d), -1) << step;
  log_capture log;
  std::string missing = unit_path("wm_missing");
  EXPECT_EQ(watermark_hash_file(missing.c_str(), 1, d), -1);
  EXPECT_EQ(log.lines("WATERMARK: failed to open file = " + missing).size(), 1u);
}

}  // namespace
