// Partition tables written by the unit, checked with the real tools
// (sfdisk, sgdisk), and loaded back into partition devices.
#include <gtest/gtest.h>

#include "tests/test_shell.h"
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "disks/partitions.h"
#include "fs/fs_api.h"
#include "platform/blockdev_file.h"

namespace {

// Gives each test its own temporary directory, image path and device name. A test calls install()
// with the disk size it needs before using the device; TearDown removes the device first and then
// the directory holding its image.
struct Partitions : testing::Test {
  std::string dir, image;
  std::string dev;
  static int counter;
  void SetUp() override {
    fs_lib_init();
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/parts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    image = dir + "/disk.img";
    // The counter is static and outlives each fixture object, so tests in one run get DH40, DH41
    // and so on and never share a device name.
    dev = "DH" + std::to_string(40 + counter++);
  }
  void install(uint64_t bytes) {
    blockdev_file_config c{};
    c.name = dev.c_str();
    c.image_path = image.c_str();
    c.capacity = bytes;
    ASSERT_EQ(blockdev_file_install(&c), 0);
  }
  void TearDown() override {
    fs_device_remove(dev.c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};
int Partitions::counter = 0;

// Builds a request whose rows leave the start to the unit (-1). Every row but the last asks for 8
// MiB, and the last one's size of -1 takes the rest of the disk. The count is not checked against
// the rows array, so callers must keep it within bounds.
partition_request request(int kind, int count) {
  partition_request r{};
  r.kind = kind;
  r.count = count;
  for (int i = 0; i < count; i++) {
    r.rows[i].start = -1;
    r.rows[i].size = i == count - 1 ? -1 : int64_t(8) << 20;
    r.rows[i].type = 0x0C;
    r.rows[i].boot = i == 0 ? 0x80 : 0;
    snprintf(r.rows[i].name, sizeof r.rows[i].name, "DH0_part_%d", i);
  }
  return r;
}

TEST_F(Partitions, MbrIsReadBySfdiskAndLoadedBack) {
  install(64ull << 20);
  partition_request r = request(PART_KIND_MBR, 2);
  ASSERT_EQ(make_partitions(dev.c_str(), &r), 0);
  std::string out = shell_output("sfdisk -d '" + image + "' 2>&1");
  EXPECT_NE(out.find("label: dos"), std::string::npos) << out;
  // The first partition starts at sector 2048, and 8 MiB / 512 = 16384 sectors, so the second
  // starts at 18432. On this 64 MiB disk of 131072 sectors, 112640 remain for it.
  EXPECT_NE(out.find("start=        2048, size=       16384, type=c, bootable"), std::string::npos)
      << out;
  EXPECT_NE(out.find("start=       18432, size=      112640, type=c"), std::string::npos) << out;
  partition_request got{};
  ASSERT_EQ(load_partitions(dev.c_str(), &got), 0);
  ASSERT_EQ(got.count, 2);
  EXPECT_EQ(std::string(got.rows[0].device_name), dev + "A");
  // Loaded rows are in bytes, while sfdisk reports sectors, hence the factor 512.
  EXPECT_EQ(got.rows[0].start, 2048 * 512);
  EXPECT_EQ(got.rows[1].size, int64_t(112640) * 512);
  // The partition device reads inside its window.
  int st = 0;
  fs_dte *p = fs_device_open((dev + "B").c_str(), &st);
  ASSERT_NE(p, nullptr);
  fs_media_info mi{};
  // Writing at offset 0 of partition B lands at sector 18432 of the disk.
  char block[512] = "partition B, first block";
  EXPECT_EQ(fs_device_write(p, 0, 512, block, 0, &st), 512);
  fs_device_close(p);
  (void)mi;
  // Reads the image file directly, past the partition device, to prove where the write landed. The
  // text is exactly 24 characters long.
  std::string raw = shell_output("dd if='" + image + "' bs=512 skip=18432 count=1 2>/dev/null | head -c 24");
  EXPECT_EQ(raw, "partition B, first block");
}

TEST_F(Partitions, GptIsVerifiedBySgdisk) {
  install(96ull << 20);
  partition_request r = request(PART_KIND_GPT, 3);
  ASSERT_EQ(make_partitions(dev.c_str(), &r), 0);
  std::string out = shell_output("sgdisk -v '" + image + "' 2>&1");
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  std::string list = shell_output("sgdisk -p '" + image + "' 2>&1");
  EXPECT_NE(list.find("DH0_part_2"), std::string::npos) << list;
  partition_request got{};
  ASSERT_EQ(load_partitions(dev.c_str(), &got), 0);
  EXPECT_EQ(got.count, 3);
  EXPECT_EQ(got.rows[0].start, 2048 * 512);
}

TEST_F(Partitions, BadRequestsAndBlankDisksAreRefused) {
  install(8ull << 20);
  partition_request none{};
  EXPECT_EQ(load_partitions(dev.c_str(), &none), 203);  // no table on a blank disk
  // An MBR has only four primary entries, so a fifth row cannot be stored.
  partition_request five = request(PART_KIND_MBR, 5);
  EXPECT_EQ(make_partitions(dev.c_str(), &five), 22);
  partition_request big = request(PART_KIND_MBR, 1);
  big.rows[0].size = int64_t(64) << 20;  // larger than the disk
  EXPECT_EQ(make_partitions(dev.c_str(), &big), 28);
  partition_request bad_kind = request(7, 1);
  EXPECT_EQ(make_partitions(dev.c_str(), &bad_kind), 22);
  EXPECT_NE(make_partitions("NOSUCH", &big), 0);
  // A corrupt GPT header (bad CRC) with its backup also gone is refused.
  partition_request g = request(PART_KIND_GPT, 1);
  ASSERT_EQ(make_partitions(dev.c_str(), &g), 0);
  // Byte 600 lies in sector 1, inside the primary header, so its checksum no longer matches.
  // conv=notrunc matters: without it dd would cut the image off after the written bytes.
  shell_output("printf 'XXXX' | dd of='" + image + "' bs=1 seek=600 conv=notrunc 2>/dev/null");
  partition_request got{};
  EXPECT_EQ(load_partitions(dev.c_str(), &got), 0);  // the backup header still serves
  // The 8 MiB disk has 16384 sectors, and the backup header occupies the last one, 16383. With
  // both headers damaged the result is the same 203 as for a blank disk.
  shell_output("printf 'XXXX' | dd of='" + image + "' bs=512 seek=16383 conv=notrunc 2>/dev/null");
  EXPECT_EQ(load_partitions(dev.c_str(), &got), 203);
}

}  // namespace
