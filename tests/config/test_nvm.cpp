// NVM files: records found by name, checked by their 8-bit sum, and the
// build version line.
#include "config/nvm.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/config/flash_test_env.h"

namespace {

// An in-memory device whose reads are counted.
struct mem_device {
  std::vector<uint8_t> bytes;
  uint32_t read_bytes = 0;
  int fail_at = -1;  // read number that fails
  int reads = 0;
};

int mem_read(void *arg, uint32_t offset, void *buffer, uint32_t length) {
  auto *m = static_cast<mem_device *>(arg);
  if (m->reads++ == m->fail_at || uint64_t(offset) + length > m->bytes.size()) return -1;
  memcpy(buffer, m->bytes.data() + offset, length);
  m->read_bytes += length;
  return 0;
}

constexpr uint32_t BASE = 16;
constexpr uint32_t RECORD = 300;

// Two records "cfg" and "serial" of 300 bytes at base offset 16.
void build(mem_device *m, bool good_sum) {
  m->bytes.assign(BASE + 8 + 2 * 8 + 2 * RECORD, 0xEE);
  const char *names[2] = {"cfg", "serial"};
  for (int r = 0; r < 2; r++) {
    uint8_t *entry = &m->bytes[BASE + 8 + 8 * r];
    memset(entry, 0, 7);
    memcpy(entry, names[r], strlen(names[r]));
    uint8_t *rec = &m->bytes[BASE + 8 + 16 + RECORD * r];
    uint32_t sum = 0;
    for (uint32_t i = 0; i < RECORD; i++) sum += rec[i] = uint8_t(i * 3 + r);
    entry[7] = uint8_t(-sum + (good_sum ? 0 : 1));
  }
}

class Nvm : public ::testing::Test {
 protected:
  mem_device mem;
  nvm_device dev{};
  void start(bool good_sum) {
    nvm_reset_devices();
    build(&mem, good_sum);
    dev.read = mem_read;
    dev.arg = &mem;
    dev.base = BASE;
    dev.record_size = RECORD;
    dev.count = 2;
    ASSERT_EQ(nvm_register_device(&dev), 0);
    mem.read_bytes = 0;
    mem.reads = 0;
  }
  void TearDown() override { nvm_reset_devices(); }
};

TEST_F(Nvm, ShortReadChecksTheWholeRecord) {
  start(true);
  uint8_t buf[100];
  EXPECT_EQ(nvm_file_read("serial", buf, 100), 100);
  EXPECT_EQ(mem.read_bytes, RECORD);  // 100 for the caller, 200 for the sum
  for (int i = 0; i < 100; i++) ASSERT_EQ(buf[i], uint8_t(i * 3 + 1));
  std::vector<uint8_t> big(500);
  EXPECT_EQ(nvm_file_read("cfg", big.data(), 500), int(RECORD));
}

TEST_F(Nvm, ChecksumMismatchLogsAndKeepsTheBytes) {
  start(false);
  flash_log_capture log;
  uint8_t buf[10] = {0};
  EXPECT_EQ(nvm_file_read("cfg", buf, 10), NVM_ERR_CHECKSUM);
  EXPECT_EQ(buf[1], 3);
  EXPECT_NE(log.take().find("NVM_FILE: read checksum fail, stored = "), std::string::npos);
}

TEST_F(Nvm, BadArgumentsUnknownNamesAndFailedReads) {
  start(true);
  uint8_t buf[8];
  EXPECT_EQ(nvm_file_read(nullptr, buf, 8), NVM_ERR_ARG);
  EXPECT_EQ(nvm_file_read("cfg", nullptr, 8), NVM_ERR_ARG);
  EXPECT_EQ(nvm_file_read("cfg", buf, 0), NVM_ERR_ARG);
  EXPECT_EQ(nvm_file_read("nosuch", buf, 8), NVM_ERR_NOT_FOUND);
  EXPECT_EQ(nvm_file_read("cf", buf, 8), NVM_ERR_NOT_FOUND);  // no prefix matches
  mem.reads = 0;
  mem.fail_at = 0;
  EXPECT_EQ(nvm_file_read("cfg", buf, 8), NVM_ERR_READ);
  mem.reads = 0;
  mem.fail_at = 1;  // the checksum pass
  EXPECT_EQ(nvm_file_read("cfg", buf, 8), NVM_ERR_READ);
}

TEST(NvmVersionLine, FormatsTheVersionWord) {
  struct tm t = {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  char out[128];
  struct {
    uint32_t version;
    const char *text;
    const char *expected;
  } cases[] = {
      {0x12340056, "rc1", "1.2 (34.0056rc1) unit 2024-03-09 07:05"},
      {0x12350056, "rc1", "1.2 (35.0056 dev) unit 2024-03-09 07:05"},
      {0xA0000000, "", "A.0 (0.0000) unit 2024-03-09 07:05"},
  };
  for (auto &c : cases) {
    int n = nvm_file_version_line(out, sizeof out, c.version, c.text, "unit", &t);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(n, int(strlen(c.expected)));
  }
}

}  // namespace
