// Drive set-up rules: the partition plan, the drive and letter tables.
#include <gtest/gtest.h>

#include "disks/partitions.h"
#include "fs/util/drives.h"

namespace {

// Checks how capacity, partitioning code and removability decide the kind and number of
// partitions, and how the drive, letter and file system tables are searched. The plan cases come
// as a table of inputs and expected results; the lookups use names in varying case.
TEST(Drives, PartitionPlanByCapacityAndCode) {
  const uint64_t TB = 1000ull * 1000 * 1000 * 1000;
  // Code 255 leaves the count to the capacity: one partition at 2 TB, two at 3 TB, three at 5 TB.
  // Other low values ask for a count, which MBR limits to 4. A count and kind of 0 mean no
  // partitioning.
  struct {
    uint64_t capacity;
    uint32_t partitioning;
    int removable;
    int want_kind, want_count;
  } cases[] = {
      {2 * TB, 255, 0, PART_KIND_MBR, 1},
      {3 * TB, 255, 0, PART_KIND_GPT, 2},
      {5 * TB, 255, 0, PART_KIND_GPT, 3},
      {1 * TB, 6, 0, PART_KIND_MBR, 4},  // an MBR holds 4 at most
      {1 * TB, 6 | DRIVE_EXPLICIT_GPT, 0, PART_KIND_GPT, 6},
      {3 * TB, 2, 0, PART_KIND_GPT, 2},  // over the MBR range: GPT whatever the code
      {3 * TB, 6, 0, PART_KIND_GPT, 6},
      {8ull << 30, 0x200FF, 1, 0, 0},    // removable USB: whole device
      {8ull << 30, 0x200FF, 0, PART_KIND_MBR, 1},
      {8ull << 20, DRIVE_WHOLE_RAMDISK, 0, 0, 0},
  };
  for (auto &c : cases) {
    // Starts at -1 so that a kind of 0 proves the function wrote it.
    int kind = -1;
    int count = drives_partition_plan(c.capacity, c.partitioning, c.removable, &kind);
    EXPECT_EQ(kind, c.want_kind) << c.capacity << " " << c.partitioning;
    EXPECT_EQ(count, c.want_count) << c.capacity << " " << c.partitioning;
  }
}

TEST(Drives, TablesIgnorePartitionLetterAndCase) {
  // One trailing partition letter is dropped, so "dh0a" finds the entry of dh0; with two letters,
  // "DH0AB" matches nothing.
  const drive_config_entry *e = drives_find_config("dh0a");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->mount_point, "/hdd0");
  EXPECT_EQ(drives_find_config("DH0AB"), nullptr);
  EXPECT_STREQ(drives_find_config("DM0")->mount_point, "/mdd0");
  EXPECT_EQ(drives_find_config("DZ9"), nullptr);
  EXPECT_STREQ(drives_find_letter("/HDD1"), "/D");
  EXPECT_STREQ(drives_find_letter("/mdd0"), "/W");
  EXPECT_EQ(drives_find_letter("/mdd1"), nullptr);
  EXPECT_STREQ(drives_fs_type_name(0x105), "JFFS2");
  EXPECT_STREQ(drives_fs_type_name(0x101), "FAT");
  EXPECT_EQ(drives_fs_type_name(0x200), nullptr);
}

}  // namespace
