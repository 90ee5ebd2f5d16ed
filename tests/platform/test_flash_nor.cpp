// The NOR flash stand-in: erased bytes, bit-clearing programs, block
// erase, lock bits and persistence of the backing file.
#include "platform/flash_nor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SIZE = 256u << 10;
constexpr uint32_t BLOCK = 16u << 10;
constexpr uint32_t B = FLASH_NOR_BASE;

class FlashNor : public ::testing::Test {
 protected:
  std::string dir, path;
  void SetUp() override {
    char tmpl[] = "/tmp/unit-nor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/flash.bin";
    int created = 0;
    ASSERT_EQ(flash_nor_open(path.c_str(), SIZE, BLOCK, &created), FLASH_NOR_OK);
    EXPECT_EQ(created, 1);
    ASSERT_EQ(flash_nor_unlock(B, SIZE), FLASH_NOR_OK);
  }
  void TearDown() override {
    flash_nor_close();
    std::filesystem::remove_all(dir);
  }
  std::vector<uint8_t> read(uint32_t address, uint32_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(flash_nor_read(address, v.data(), n), FLASH_NOR_OK);
    return v;
  }
};

TEST_F(FlashNor, NewChipReadsErased) {
  for (uint8_t b : read(B, SIZE)) ASSERT_EQ(b, 0xFF);
  EXPECT_EQ(flash_nor_size(), SIZE);
  EXPECT_EQ(flash_nor_block_size(), BLOCK);
}

TEST_F(FlashNor, ProgramOnlyClearsBits) {
  const uint8_t first[4] = {0xF0, 0x0F, 0xAA, 0x55};
  ASSERT_EQ(flash_nor_program(B + 10, first, 4), FLASH_NOR_OK);
  // Clearing more bits of the same bytes works without an erase.
  const uint8_t fewer[4] = {0xE0, 0x0E, 0x00, 0x55};
  ASSERT_EQ(flash_nor_program(B + 10, fewer, 4), FLASH_NOR_OK);
  // One byte that needs a bit set refuses the whole write; nothing changes.
  const uint8_t sets[4] = {0xE0, 0x0E, 0x01, 0x00};
  EXPECT_EQ(flash_nor_program(B + 10, sets, 4), FLASH_NOR_ERR_NOT_ERASED);
  EXPECT_EQ(read(B + 10, 4), std::vector<uint8_t>(fewer, fewer + 4));
  // After an erase of the block the same data programs.
  ASSERT_EQ(flash_nor_erase(B, 1), FLASH_NOR_OK);
  EXPECT_EQ(flash_nor_program(B + 10, sets, 4), FLASH_NOR_OK);
  EXPECT_EQ(read(B + 10, 4), std::vector<uint8_t>(sets, sets + 4));
}

TEST_F(FlashNor, EraseTakesWholeBlocksAndOnlyThoseTouched) {
  std::vector<uint8_t> zeros(3 * BLOCK, 0);
  ASSERT_EQ(flash_nor_program(B, zeros.data(), 3 * BLOCK), FLASH_NOR_OK);
  ASSERT_EQ(flash_nor_erase(B + BLOCK, 10), FLASH_NOR_OK);  // touches block 1 only
  std::vector<uint8_t> all = read(B, 3 * BLOCK);
  for (uint32_t i = 0; i < 3 * BLOCK; i++)
    ASSERT_EQ(all[i], i >= BLOCK && i < 2 * BLOCK ? 0xFF : 0x00) << i;
  EXPECT_EQ(flash_nor_erase(B + 1, 10), FLASH_NOR_ERR_ALIGN);
}

TEST_F(FlashNor, LockedBlocksRefuseProgramAndErase) {
  ASSERT_EQ(flash_nor_lock(B + BLOCK, BLOCK), FLASH_NOR_OK);
  EXPECT_EQ(flash_nor_block_locked(B + BLOCK), 1);
  EXPECT_EQ(flash_nor_block_locked(B), 0);
  const uint8_t z[2] = {0, 0};
  // A program spanning an unlocked and a locked block is refused whole.
  EXPECT_EQ(flash_nor_program(B + BLOCK - 1, z, 2), FLASH_NOR_ERR_LOCKED);
  EXPECT_EQ(read(B + BLOCK - 1, 1)[0], 0xFF);
  EXPECT_EQ(flash_nor_erase(B + BLOCK, BLOCK), FLASH_NOR_ERR_LOCKED);
  ASSERT_EQ(flash_nor_unlock(B + BLOCK, BLOCK), FLASH_NOR_OK);
  EXPECT_EQ(flash_nor_program(B + BLOCK - 1, z, 2), FLASH_NOR_OK);
}

TEST_F(FlashNor, RangesOutsideTheChipAreRefused) {
  uint8_t b = 0;
  struct {
    uint32_t address, length;
  } cases[] = {{B - 1, 1}, {B + SIZE, 1}, {B + SIZE - 1, 2}, {B, 0}, {0, 4}};
  for (auto &c : cases) {
    EXPECT_EQ(flash_nor_read(c.address, &b, c.length), FLASH_NOR_ERR_RANGE) << c.address;
    EXPECT_EQ(flash_nor_program(c.address, &b, c.length), FLASH_NOR_ERR_RANGE) << c.address;
  }
}

TEST_F(FlashNor, ContentSurvivesReopenLocksDoNot) {
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(flash_nor_program(B + 100, data, 3), FLASH_NOR_OK);
  flash_nor_close();
  int created = 1;
  ASSERT_EQ(flash_nor_open(path.c_str(), SIZE, BLOCK, &created), FLASH_NOR_OK);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(read(B + 100, 3), std::vector<uint8_t>(data, data + 3));
  EXPECT_EQ(flash_nor_block_locked(B), 1);  // every block locked at power-up
}

TEST_F(FlashNor, FileOfAnotherSizeOrBadGeometryIsRefused) {
  flash_nor_close();
  EXPECT_EQ(flash_nor_open(path.c_str(), SIZE * 2, BLOCK, nullptr), FLASH_NOR_ERR_GEOMETRY);
  EXPECT_EQ(flash_nor_open((dir + "/x").c_str(), SIZE, 3000, nullptr), FLASH_NOR_ERR_GEOMETRY);
  EXPECT_EQ(flash_nor_open((dir + "/x").c_str(), SIZE + 1, BLOCK, nullptr),
            FLASH_NOR_ERR_GEOMETRY);
  EXPECT_EQ(flash_nor_is_open(), 0);
  uint8_t b;
  EXPECT_EQ(flash_nor_read(B, &b, 1), FLASH_NOR_ERR_NOT_OPEN);
}

TEST_F(FlashNor, InjectedFailuresLeaveTheChipUnchanged) {
  const uint8_t z = 0;
  flash_nor_fail_programs(1);
  EXPECT_EQ(flash_nor_program(B, &z, 1), FLASH_NOR_ERR_IO);
  EXPECT_EQ(read(B, 1)[0], 0xFF);
  EXPECT_EQ(flash_nor_program(B, &z, 1), FLASH_NOR_OK);
  flash_nor_fail_erases(1);
  EXPECT_EQ(flash_nor_erase(B, 1), FLASH_NOR_ERR_IO);
  EXPECT_EQ(read(B, 1)[0], 0x00);
}

}  // namespace
