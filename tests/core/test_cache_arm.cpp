// Tests of the DMA address helpers and the translation tables built over
// the model of the table memory.
#include <gtest/gtest.h>

#include "core/os/cache_arm.h"
#include "drivers/cache.h"
#include "tests/test_support.h"

namespace {

// Checks DMA address calculation and virtual-to-physical translation against tables held in the
// model of the table memory. The fixture resets the MMU state around each test, so none sees a
// table left by another. A table gets there in two ways: mmu_init builds one from a region list
// and loads it, or a test writes raw descriptors with mmu_table_write and then loads them with
// mmu_load_table. Results are read back through cache_virt_to_phys and cache_dma_addr, and in
// places as raw descriptor words.
class CacheArm : public ::testing::Test {
 protected:
  void SetUp() override { mmu_reset(); }
  void TearDown() override { mmu_reset(); }
};

TEST_F(CacheArm, DmaAddressesOnTheBoardTable) {
  ASSERT_EQ(mmu_init(nullptr, 0), 0);
  EXPECT_EQ(mmu_table_base(), MMU_TABLE_START);
  // Addresses up to 0x1FFFF are on-chip and move by 0x80300000, so 0x1000 gives 0x80301000. From
  // 0x20000 on only the top bit is set, which leaves 0x90001000 as it is.
  struct row {
    uint32_t address;
    uint32_t dma;
  } rows[] = {
      {0, 0},
      {0x1000, 0x80301000},
      {0x1, 0x80300001},
      {0x1FFFF, 0x8031FFFF},
      {0x20000, 0x80020000},
      {0x10001000, 0x90001000},
      {0x90001000, 0x90001000},
  };
  for (const row &r : rows) EXPECT_EQ(cache_dma_addr(r.address), r.dma) << std::hex << r.address;
}

TEST_F(CacheArm, OnChipAliasThatDoesNotTranslateBackIsFatal) {
  // No table: addresses translate to themselves, so the alias is wrong.
  EXPECT_EQ(cache_virt_to_phys(0x80301000), 0x80301000u);
  EXPECT_THROW(cache_dma_addr(0x1000), os_fatal_exception);
  // A table whose alias points elsewhere.
  mmu_region wrong[] = {{"alias", 0x20000, CACHE_ONCHIP_ALIAS, 0x00100000, MMU_PAGE_4K}};
  // The alias now maps to 0x00100000, so the DMA address of 0x1000 translates to 0x00101000
  // instead of back to 0x1000.
  ASSERT_EQ(mmu_init(wrong, 1), 0);
  EXPECT_THROW(cache_dma_addr(0x1000), os_fatal_exception);
  EXPECT_EQ(cache_dma_addr(0x20000), 0x80020000u);  // no check above the on-chip range
}

TEST_F(CacheArm, TablesMapSectionsAndCoarsePages) {
  // Each region lists name, size, virtual base, physical base and flags.
  mmu_region regions[] = {
      {"dram", 0x200000, 0x10000000, 0x20000000, MMU_PAGE_SECTION | MMU_CACHED | MMU_FULL_ACCESS},
      {"big", 0x20000, 0x30000000, 0x40050000, MMU_PAGE_64K | MMU_FULL_ACCESS | MMU_LOCK_TLB},
      {"small", 0x2000, 0x30020000, 0x50003000, MMU_PAGE_4K},
  };
  ASSERT_EQ(mmu_init(regions, 3), 0);
  // Offsets carry over inside a region: 0x30021234 is 0x1234 past the small region's base, giving
  // 0x50003000 + 0x1234 = 0x50004234. The first address after a region must be unmapped.
  struct row {
    uint32_t va;
    uint32_t pa;
  } rows[] = {
      {0x10000000, 0x20000000}, {0x101ABCDE, 0x201ABCDE}, {0x10200000, CACHE_UNMAPPED},
      {0x30000000, 0x40050000}, {0x3001FFFF, 0x4006FFFF}, {0x30020000, 0x50003000},
      {0x30021234, 0x50004234}, {0x30022000, CACHE_UNMAPPED}, {0x00000000, CACHE_UNMAPPED},
  };
  for (const row &r : rows) EXPECT_EQ(cache_virt_to_phys(r.va), r.pa) << std::hex << r.va;
  // The section descriptor: base, full access, the fixed bit, cached, section.
  EXPECT_EQ(mmu_table_read(MMU_TABLE_START + (0x100u * 4)), 0x20000000u | 0xC00 | 0x10 | 0xC | 0x2);
  // The 64 KB page fills 16 entries of its coarse table.
  uint32_t coarse = mmu_table_read(MMU_TABLE_START + 0x300u * 4) & 0xFFFFFC00;
  for (uint32_t k = 0; k < 16; k++) EXPECT_EQ(mmu_table_read(coarse + k * 4), 0x40050000u | 0xFF0 | 0x1);
  // Entry 32 is (0x30020000 - 0x30000000) / 0x1000; the small pages share this coarse table
  // because both regions lie in the same megabyte. 0x550 is the access field without full access.
  EXPECT_EQ(mmu_table_read(coarse + 32 * 4), 0x50003000u | 0x550 | 0x2);
}

TEST_F(CacheArm, BadRegionsAreRefusedAndNoTableIsLoaded) {
  // The first three rows overlap, in both orders of section and page; 0x1000F000 is the last 4 KB
  // of the 64 KB page. The others break one rule each: size, virtual or physical alignment, zero
  // size, flags, and a range running past 4 GB.
  struct row {
    mmu_region regions[2];
    int count;
    int result;
  } rows[] = {
      {{{"a", 0x100000, 0x10000000, 0, MMU_PAGE_SECTION}, {"b", 0x1000, 0x10080000, 0, MMU_PAGE_4K}},
       2, MMU_ALREADY_MAPPED},
      {{{"a", 0x1000, 0x10000000, 0, MMU_PAGE_4K}, {"b", 0x100000, 0x10000000, 0, MMU_PAGE_SECTION}},
       2, MMU_ALREADY_MAPPED},
      {{{"a", 0x10000, 0x10000000, 0, MMU_PAGE_64K}, {"b", 0x1000, 0x1000F000, 0, MMU_PAGE_4K}},
       2, MMU_ALREADY_MAPPED},
      {{{"a", 0x1800, 0x10000000, 0, MMU_PAGE_4K}, {}}, 1, MMU_BAD_REGION},
      {{{"a", 0x100000, 0x10080000, 0, MMU_PAGE_SECTION}, {}}, 1, MMU_BAD_REGION},
      {{{"a", 0x10000, 0x10000000, 0x1000, MMU_PAGE_64K}, {}}, 1, MMU_BAD_REGION},
      {{{"a", 0, 0x10000000, 0, MMU_PAGE_4K}, {}}, 1, MMU_BAD_REGION},
      {{{"a", 0x1000, 0x10000000, 0, 7}, {}}, 1, MMU_BAD_REGION},
      {{{"a", 0x200000, 0xFFF00000, 0, MMU_PAGE_SECTION}, {}}, 1, MMU_BAD_REGION},
  };
  for (const row &r : rows) {
    EXPECT_EQ(mmu_init(r.regions, r.count), r.result) << r.regions[0].flags;
    // Even when the first region was acceptable, a refusal of the second leaves no table loaded.
    EXPECT_EQ(mmu_table_base(), 0u);
  }
}

TEST_F(CacheArm, TableMemoryRunsOut) {
  // 56 KB: the 16 KB first-level table and room for 40 coarse tables.
  std::vector<mmu_region> regions;
  // The regions are 1 MB apart, so each needs a coarse table of its own although it maps only 4
  // KB.
  for (uint32_t i = 0; i < 41; i++) regions.push_back({"p", 0x1000, 0x20000000 + i * 0x100000, 0, MMU_PAGE_4K});
  EXPECT_EQ(mmu_init(regions.data(), 40), 0);
  EXPECT_EQ(mmu_init(regions.data(), 41), MMU_NO_TABLE_MEMORY);
  EXPECT_EQ(mmu_table_base(), 0u);
}

TEST_F(CacheArm, WalkReadsFineTables) {
  const uint32_t l1 = MMU_TABLE_START;
  const uint32_t fine = MMU_TABLE_START + 0x4000;    // 4 KB aligned
  const uint32_t coarse = MMU_TABLE_START + 0x5000;  // 1 KB aligned
  ASSERT_EQ(mmu_table_write(l1 + 0x400 * 4, fine | 0x10 | 3), 0);    // VA 0x40000000: fine
  ASSERT_EQ(mmu_table_write(l1 + 0x401 * 4, coarse | 0x10 | 1), 0);  // VA 0x40100000: coarse
  ASSERT_EQ(mmu_table_write(fine + 0 * 4, 0x60000000 | 3), 0);       // tiny page at VA +0
  for (uint32_t k = 4; k < 8; k++) ASSERT_EQ(mmu_table_write(fine + k * 4, 0x61000000 | 2), 0);  // small page, VA +0x1000
  // A fine entry covers 1 KB, so this 64 KB page takes 64 entries; entry 64 begins at VA +0x10000.
  for (uint32_t k = 64; k < 128; k++) ASSERT_EQ(mmu_table_write(fine + k * 4, 0x62010000 | 1), 0);
  ASSERT_EQ(mmu_table_write(coarse + 0 * 4, 0x63000000 | 3), 0);     // tiny in coarse: no mapping
  ASSERT_EQ(mmu_load_table(l1), 0);
  struct row {
    uint32_t va;
    uint32_t pa;
  } rows[] = {
      {0x40000123, 0x60000123}, {0x40000400, CACHE_UNMAPPED}, {0x40001ABC, 0x61000ABC},
      {0x40012345, 0x62012345}, {0x40100010, CACHE_UNMAPPED}, {0x40200000, CACHE_UNMAPPED},
  };
  for (const row &r : rows) EXPECT_EQ(cache_virt_to_phys(r.va), r.pa) << std::hex << r.va;
  // A first-level table must start on a 16 KB boundary.
  EXPECT_EQ(mmu_load_table(l1 + 0x400), -1);
  EXPECT_EQ(mmu_table_write(MMU_TABLE_END, 0), -1);
}

TEST_F(CacheArm, EnableLearnsTheLineSize) {
  cache_enable();
  EXPECT_EQ(cache_enabled(), 1);
  uint32_t line = cache_get_line_size();
  // Zero would pass the power-of-two test below, so it is excluded first.
  EXPECT_NE(line, 0u);
  EXPECT_EQ(line & (line - 1), 0u);
}

}  // namespace
