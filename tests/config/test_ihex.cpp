// The Intel HEX reader: files written by objcopy read back byte for byte,
// and hand-made records with the exact status each must give.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/ihex.h"
#include "core/heap/heap.h"

namespace {

// Feeds Intel HEX text to the reader and checks the bytes, addresses and error numbers that come
// back. Text comes from objcopy through hex_open or from record() through hex_open_buffer; opening
// already checks the first record, so a fault there shows at the open and a later one at hex_read.
// read_all() joins the pieces of successive reads, so a test can compare whole blocks whatever the
// buffer size. The fixture compares the heap in use before and after each test, so each opened
// handle has to be closed, also after a failed read.
class IntelHex : public ::testing::Test {
 protected:
  void SetUp() override { in_use_ = heap_mallinfo().uordblks; }
  void TearDown() override { EXPECT_EQ(heap_mallinfo().uordblks, in_use_) << "heap blocks left behind"; }

 private:
  uint32_t in_use_ = 0;
};

// One record line with a correct checksum (or one off by `damage`).
std::string record(int type, uint32_t address, const std::vector<uint8_t> &data, int damage = 0) {
  char text[16];
  std::string line = ":";
  // The sum covers the count, both address bytes, the type and the data. Only the low 16 bits of
  // the address fit a record; higher parts need a record of type 2 or 4 before it.
  unsigned sum = unsigned(data.size()) + (address >> 8 & 0xFF) + (address & 0xFF) + unsigned(type);
  snprintf(text, sizeof(text), "%02X%04X%02X", unsigned(data.size()), address & 0xFFFF, type);
  line += text;
  for (uint8_t b : data) {
    snprintf(text, sizeof(text), "%02X", b);
    line += text;
    sum += b;
  }
  // The checksum makes all bytes of the record add up to 0 modulo 256. For the end record the sum
  // is 1, so the field is 0x100 - 1 = FF, as in END. A damage value shifts it, and the mask keeps
  // it to two digits.
  snprintf(text, sizeof(text), "%02X", (0x100 - (sum & 0xFF) + damage) & 0xFF);
  return line + text + "\n";
}

const std::string END = ":00000001FF\n";

std::string lower(std::string s) {
  // tolower is undefined for negative values, and char may be signed, hence the cast.
  for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string crlf(const std::string &s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Counts up from first and wraps after 255. Two records whose values follow on can thus be
// compared with one longer run.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
  return v;
}

// One unbroken run of data and the address of its first byte.
struct block {
  uint32_t address;
  std::vector<uint8_t> data;
};

// Reads every block until the end record; the error of a failed read.
std::vector<block> read_all(hex_handle *h, int chunk, int *error) {
  std::vector<block> blocks;
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk), 0);
  *error = 0;
  // The limit stops a reader that never reports the end from hanging the test.
  for (int guard = 0; guard < 1000000; guard++) {
    int n = hex_read(h, buffer.data(), chunk, error);
    // The blocks read before the failure are still returned, and error keeps what hex_read set.
    if (n < 0) return blocks;
    if (n == 0) break;
    // The address belongs to the piece just read, so it is fetched before the next read.
    uint32_t address = hex_block_address(h);
    // A block cut by the end of the buffer goes on at the next call.
    if (!blocks.empty() && blocks.back().address + blocks.back().data.size() == address)
      blocks.back().data.insert(blocks.back().data.end(), buffer.begin(), buffer.begin() + n);
    else
      blocks.push_back({address, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
  }
  return blocks;
}

// ---- objcopy ---------------------------------------------------------------

struct objcopy_case {
  size_t size;
  const char *options;  // extra objcopy options
  uint32_t address;     // where the data must be read back
  int chunk;            // hex_read buffer size
};

TEST_F(IntelHex, FilesWrittenByObjcopyReadBackByteExact) {
  // Without objcopy there is nothing to compare against, so the test is skipped and not failed.
  if (system("command -v objcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy is not installed (binutils)";
  const objcopy_case cases[] = {
      {1000, "", 0, 4096},
      {1, "", 0, 4096},
      {70000, "", 0, 65536},  // past 64 KiB: extended segment records
      {70000, "--change-addresses 0x08000000", 0x08000000, 4096},  // extended linear and start linear
      {5000, "--change-addresses 0x1000 --set-start 0x1234", 0x1000, 7},  // start segment record
      {150000, "--change-addresses 0x20FFF0", 0x20FFF0, 1000},  // crosses 64 KiB boundaries mid-file
  };
  // A fixed seed gives the same image bytes in each run, so a failure can be repeated.
  std::mt19937 rng(77);
  char dir_template[] = "/tmp/test_ihex_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  for (const auto &c : cases) {
    std::vector<uint8_t> data(c.size);
    for (auto &b : data) b = uint8_t(rng());
    std::string bin = dir + "/image.bin", hex = dir + "/image.hex";
    {
      std::ofstream f(bin, std::ios::binary);
      f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    }
    std::string command = "objcopy -I binary -O ihex " + std::string(c.options) + " " + bin + " " + hex;
    ASSERT_EQ(system(command.c_str()), 0) << command;
    int error = -1;
    hex_handle *h = hex_open(hex.c_str(), &error);
    ASSERT_NE(h, nullptr) << "error " << error << " for " << c.options;
    std::vector<block> blocks = read_all(h, c.chunk, &error);
    EXPECT_EQ(error, 0) << c.options;
    // The image has no gaps, so after joining there must be exactly one block. An address error at
    // a 64 KiB boundary or at a buffer end would split it; at base 0x20FFF0 the first boundary
    // comes after just 16 bytes.
    ASSERT_EQ(blocks.size(), 1u) << c.options;
    EXPECT_EQ(blocks[0].address, c.address) << c.options;
    EXPECT_TRUE(blocks[0].data == data) << c.size << " bytes " << c.options;
    // Reading again from the start gives the same.
    ASSERT_EQ(hex_rewind(h), 0);
    blocks = read_all(h, c.chunk, &error);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].data == data);
    EXPECT_EQ(hex_close(h), 0);
    // The files are removed after each case because rmdir only removes an empty directory.
    unlink(bin.c_str());
    unlink(hex.c_str());
  }
  rmdir(dir.c_str());
}

TEST_F(IntelHex, OpenFailuresReportTheirCause) {
  int error = 0;
  EXPECT_EQ(hex_open("/nonexistent/dir/file.hex", &error), nullptr);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(hex_open(nullptr, &error), nullptr);
  EXPECT_EQ(error, 22);
  char name[] = "/tmp/test_ihex_empty_XXXXXX";
  // mkstemp creates the file with no content. Only its name is needed, so the descriptor is closed
  // straight away.
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(hex_open(name, &error), nullptr);
  EXPECT_EQ(error, 5);  // no line to read
  unlink(name);
}

// ---- hand-made records -------------------------------------------------------

struct status_case {
  const char *what;
  std::string text;
  int open_error;  // 0: opens
  int read_error;  // when it opens: error of the first failed read, 0 none
};

TEST_F(IntelHex, RecordChecks) {
  // A sound first record lets the open succeed, so that the fault in the record after it is met by
  // hex_read. Lines made by record() carry a correct checksum unless damage is given, so cases
  // such as type 6 or an end record with data fail for the reason named and not for their sum.
  const std::string data16 = record(0, 0x100, bytes(16, 1));
  std::string long_ok = record(0, 0, bytes(122, 0));   // 255 characters
  std::string too_long = record(0, 0, bytes(123, 0));  // 257 characters
  const status_case cases[] = {
      {"empty text", "", 5, 0},
      {"no colon", "00000001FF\n", 203, 0},
      {"blank line", "\n" + END, 203, 0},
      {"non-hex count", ":0G000001FF\n", 203, 0},
      {"non-hex address", ":000Z0001FF\n", 203, 0},
      {"short line", ":000000\n", 203, 0},
      {"type 6", record(6, 0, {}), 95, 0},
      {"type 0x20", ":00000020E0\n", 95, 0},
      {"bad checksum", record(0, 0, bytes(4, 9), 1) + END, 203, 0},
      {"bad checksum of the end record", ":00000001FE\n", 203, 0},
      {"bad checksum later", data16 + record(0, 0x110, bytes(16, 1), 0x80) + END, 0, 203},
      {"non-hex data", ":0400000001020G0400\n" + END, 203, 0},
      {"data shorter than the count", ":0400000001020304\n", 203, 0},
      {"characters after the checksum", data16.substr(0, data16.size() - 1) + "00\n" + END, 203, 0},
      {"blanks after the checksum", data16.substr(0, data16.size() - 1) + "  \t\n" + END, 0, 0},
      {"end record with data", record(1, 0, {1}), 203, 0},
      {"end record with address", record(1, 4, {}), 203, 0},
      {"segment record with address", record(2, 2, {0, 1}), 203, 0},
      {"linear record of three bytes", record(4, 0, {0, 1, 2}), 203, 0},
      {"longest line", long_ok + END, 0, 0},
      {"line over 256 characters", too_long + END, 203, 0},
      {"line over 256 characters later", data16 + too_long + END, 0, 203},
      {"no end record", data16, 0, 5},
      {"lower-case digits", lower(record(0, 0x10, {0xAB, 0xCD, 0xEF, 0xFA})) + END, 0, 0},
      {"CR LF line ends", crlf(record(0, 0x10, bytes(4, 0xF0)) + END), 0, 0},
  };
  for (const auto &c : cases) {
    int error = -1;
    hex_handle *h = hex_open_buffer(c.text.data(), c.text.size(), &error);
    if (c.open_error != 0) {
      EXPECT_EQ(h, nullptr) << c.what;
      EXPECT_EQ(error, c.open_error) << c.what;
      // A failed open gives no handle, so there is nothing to read or close.
      continue;
    }
    ASSERT_NE(h, nullptr) << c.what << ": error " << error;
    // The blocks are ignored here; only the error left by the last read counts, and it is 0 if the
    // end record was reached.
    read_all(h, 4096, &error);
    EXPECT_EQ(error, c.read_error) << c.what;
    EXPECT_EQ(hex_close(h), 0);
  }
}

// Regression: the data bytes were summed but the sum never compared with
// the checksum field, so a damaged record was accepted.
TEST_F(IntelHex, ChecksumIsComparedNotOnlySummed) {
  // The values shift the checksum by 1, by 127 and by 255, the last being the same as one too low.
  for (int damage : {1, 0x7F, 0xFF}) {
    std::string text = record(0, 0, bytes(16, 5)) + record(0, 0x10, bytes(16, 21), damage) + END;
    int error = 0;
    hex_handle *h = hex_open_buffer(text.data(), text.size(), &error);
    ASSERT_NE(h, nullptr);
    uint8_t buffer[64];
    // The buffer has room for both records, so this one read reaches the damaged one. It must
    // return -1 and not the 16 good bytes that came before.
    EXPECT_EQ(hex_read(h, buffer, sizeof(buffer), &error), -1);
    EXPECT_EQ(error, 203);
    hex_close(h);
  }
}

TEST_F(IntelHex, AGapEndsTheBlockAtTheRecordBeforeIt) {
  std::string text = record(0, 0x100, bytes(16, 0)) + record(0, 0x110, bytes(8, 16)) +  // follows on
                     record(0, 0x200, bytes(4, 100)) + END;                              // gap
  int error = 0;
  hex_handle *h = hex_open_buffer(text.data(), text.size(), &error);
  ASSERT_NE(h, nullptr);
  uint8_t buffer[256];
  // The first two records join up, as 0x100 + 16 = 0x110, and end at 0x118. The next one starts at
  // 0x200, so the read stops at 24 bytes although the buffer has room for more, and that record is
  // kept for the next call.
  ASSERT_EQ(hex_read(h, buffer, sizeof(buffer), &error), 24);
  EXPECT_EQ(hex_block_address(h), 0x100u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 24), bytes(24, 0));
  ASSERT_EQ(hex_read(h, buffer, sizeof(buffer), &error), 4);
  EXPECT_EQ(hex_block_address(h), 0x200u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), bytes(4, 100));
  EXPECT_EQ(hex_read(h, buffer, sizeof(buffer), &error), 0);
  EXPECT_EQ(hex_read(h, buffer, sizeof(buffer), &error), 0);  // stays at the end
  EXPECT_EQ(hex_close(h), 0);
}

TEST_F(IntelHex, ExtendedAddressesAndStartRecords) {
  // Start address records inside a block do not end it; a linear base
  // replaces the high half, a segment base is added.
  std::string text = record(4, 0, {0x12, 0x34}) + record(0, 0xFFF0, bytes(16, 0)) + record(5, 0, {0, 0, 0, 0}) +
                     record(4, 0, {0x12, 0x35}) + record(3, 0, {0, 0, 0, 0}) + record(0, 0x0000, bytes(16, 16)) +
                     record(2, 0, {0x10, 0x00}) + record(0, 0x0010, bytes(4, 50)) + END;
  int error = 0;
  hex_handle *h = hex_open_buffer(text.data(), text.size(), &error);
  ASSERT_NE(h, nullptr);
  uint8_t buffer[256];
  // The first block starts at 0x12340000 + 0xFFF0 and its 16 bytes end at 0x12350000, just where
  // the new linear base with offset 0 goes on. The two therefore form one block of 32 bytes across
  // the boundary.
  ASSERT_EQ(hex_read(h, buffer, sizeof(buffer), &error), 32);
  EXPECT_EQ(hex_block_address(h), 0x1234FFF0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 32), bytes(32, 0));
  ASSERT_EQ(hex_read(h, buffer, sizeof(buffer), &error), 4);
  // Nothing of the linear base 0x1235 may remain: the segment record takes its place.
  EXPECT_EQ(hex_block_address(h), 0x10010u);  // 0x1000 x 16 + 0x10
  EXPECT_EQ(hex_read(h, buffer, sizeof(buffer), &error), 0);
  hex_close(h);
}

TEST_F(IntelHex, ARecordLargerThanTheRoomIsContinuedByTheNextRead) {
  std::string text = record(0, 0x40, bytes(16, 0)) + record(0, 0x50, bytes(16, 16)) + END;
  int error = 0;
  hex_handle *h = hex_open_buffer(text.data(), text.size(), &error);
  ASSERT_NE(h, nullptr);
  uint8_t buffer[10];
  std::vector<uint8_t> all;
  std::vector<uint32_t> addresses;
  int n;
  // The 32 bytes come in reads of 10, 10, 10 and 2. The second read takes the last 6 bytes of the
  // first record and the first 4 of the next, so a read may begin and end inside a record.
  while ((n = hex_read(h, buffer, sizeof(buffer), &error)) > 0) {
    addresses.push_back(hex_block_address(h));
    all.insert(all.end(), buffer, buffer + n);
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(all, bytes(32, 0));
  // Each address is the previous one plus the 10 bytes read, not the address in the record line.
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0x40, 0x4A, 0x54, 0x5E}));
  hex_close(h);
}

TEST_F(IntelHex, BadHandlesAndArguments) {
  // This object did not come from an open call, so each function must turn it down before using
  // anything in it.
  hex_handle fake{};  // not open
  uint8_t buffer[4];
  int error = 0;
  EXPECT_EQ(hex_read(&fake, buffer, 4, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(hex_read(nullptr, buffer, 4, &error), -1);
  EXPECT_EQ(hex_rewind(&fake), 22);
  EXPECT_EQ(hex_close(&fake), 22);
  EXPECT_EQ(hex_close(nullptr), 22);
  // A handle marked as closed is refused just like one never opened, so a second close does no
  // harm.
  fake.magic = HEX_MAGIC_DEAD;
  EXPECT_EQ(hex_close(&fake), 22);
  std::string text = END;
  hex_handle *h = hex_open_buffer(text.data(), text.size(), &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hex_read(h, nullptr, 4, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(hex_read(h, buffer, 0, &error), -1);
  EXPECT_EQ(hex_read(h, buffer, -1, &error), -1);
  // The refused calls before this one must leave the handle usable: it still finds the end record
  // and returns 0.
  EXPECT_EQ(hex_read(h, buffer, 4, &error), 0);
  EXPECT_EQ(hex_close(h), 0);
}

}  // namespace
