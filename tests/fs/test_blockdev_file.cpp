// The file-backed block device, driven through the switch's device calls
// as the FAT engine and the partition code drive a disk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fs/fs_api.h"
#include "platform/blockdev_file.h"
#include "tests/fs/memfs.h"

namespace {

using fs_test::fs_fixture;
using fs_test::temp_dir;

// Gives a test one image file and one open device on it. Nothing is installed until the test calls
// install, so it can prepare the image first; dev stays null until then.
struct FsBlockdev : fs_fixture {
  temp_dir tmp;
  // Must stay below tmp: members are initialised in the order of declaration, and the path is
  // built from it.
  std::string img = tmp / "disk.img";
  fs_dte *dev = nullptr;
  void install(uint64_t bytes, int read_only = 0, int removable = 0, const char *name = "BDF0") {
    // bytes sets the capacity; 0 takes an existing image at its own size. The 3 is the unit number
    // that the drive information returns.
    blockdev_file_config cfg{name, img.c_str(), bytes, 0, 3, read_only, removable};
    ASSERT_EQ(blockdev_file_install(&cfg), 0);
    int st;
    dev = fs_device_open(name, &st);
    ASSERT_NE(dev, nullptr) << st;
  }
  void TearDown() override {
    // The device is closed before it is removed, and both happen before the base class counts what
    // is still open. A test that closes dev itself must set it to null.
    if (dev) {
      fs_device_close(dev);
      fs_device_remove("BDF0");
    }
    fs_fixture::TearDown();
  }
};

TEST_F(FsBlockdev, AnswersAsAFixedDisk) {
  install(1 << 20);
  // The mask leaves just the bits that tell a disk, the same ones MEMFS tests before it accepts a
  // device.
  EXPECT_EQ(dev->type & 0xF000FF00, 0x10000100u);
  int st = 0;
  fs_media_info mi{};
  ASSERT_EQ(fs_device_ioctl(dev, FS_IOC_GET_MEDIAINFO, &mi, &st), 0);
  EXPECT_EQ(mi.capacity, 1u << 20);
  EXPECT_EQ(mi.block_size, 512u);
  EXPECT_EQ(mi.flags, 0x30000002u);
  EXPECT_EQ(mi.media_type, 1);
  EXPECT_EQ(fs_device_ioctl(dev, FS_IOC_CHECK_ALIVE, nullptr, &st), 0);
  EXPECT_EQ(fs_device_ioctl(dev, FS_IOC_CACHE_FLUSH, nullptr, &st), 0);
  fs_window w{};
  ASSERT_EQ(fs_device_ioctl(dev, FS_IOC_GET_WINDOW, &w, &st), 0);
  EXPECT_EQ(w.start, 0u) << "start address of the whole disk";
  EXPECT_EQ(w.length, -1);
  uint8_t info[124];
  ASSERT_EQ(fs_device_ioctl(dev, FS_IOC_DRIVE_INFO, info, &st), 0);
  // The type is the first word of the byte record; memcpy reads it without assuming that info is
  // aligned.
  uint32_t type;
  memcpy(&type, info, 4);
  EXPECT_EQ(type, 0x10000100u);
  EXPECT_EQ(info[4], 3) << "unit";
  // An unknown command and a missing record both return -1 and differ only in the status.
  EXPECT_EQ(fs_device_ioctl(dev, 0x20009999, nullptr, &st), -1);
  EXPECT_EQ(st, FS_ENOTSUP);
  EXPECT_EQ(fs_device_ioctl(dev, FS_IOC_GET_MEDIAINFO, nullptr, &st), -1);
  EXPECT_EQ(st, FS_EINVAL);
  // Unlike the ioctl calls, sync hands the status back as its result.
  EXPECT_EQ(fs_device_sync(dev, 0, 0), FS_ENOTSUP);
  fs_geometry g;
  ASSERT_EQ(fs_device_get_geometry(dev, &g), 0);
  EXPECT_EQ(g.heads, 2);
  EXPECT_EQ(g.sectors, 16) << "2048 blocks";
  EXPECT_EQ(g.media_descriptor, 0xF8);
}

TEST_F(FsBlockdev, TransfersWholeBlocksWithinTheMedium) {
  install(8 * 512);
  int st;
  std::vector<uint8_t> out(4096), in(4096);
  for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i ^ 0x5A);
  EXPECT_EQ(fs_device_write(dev, 0, 4096, out.data(), -1, &st), 4096);
  // 1000 bytes hold one whole block of 512, so the remaining 488 are not transferred.
  EXPECT_EQ(fs_device_read(dev, 512, 1000, in.data(), -1, &st), 512) << "whole blocks only";
  EXPECT_EQ(memcmp(in.data(), out.data() + 512, 512), 0);
  // The medium ends at 4096, so from 3584 just one block of the eight asked for is left.
  EXPECT_EQ(fs_device_read(dev, 3584, 4096, in.data(), -1, &st), 512) << "clipped at the end";
  EXPECT_EQ(fs_device_read(dev, 4096, 512, in.data(), -1, &st), 0) << "at the end";
  EXPECT_EQ(fs_device_write(dev, 1024, 512, nullptr, -1, &st), 512) << "no data writes zeros";
  EXPECT_EQ(fs_device_read(dev, 1024, 512, in.data(), -1, &st), 512);
  // in held 0x5A and 0xA5 at these places from the read at 3584, so the zeros can only come from
  // the block just written.
  EXPECT_EQ(in[0] | in[511], 0);
  // The counter adds up both directions by bytes really moved: the first write, three reads of a
  // block and the write of zeros. The read at the end adds nothing.
  EXPECT_EQ(dev->bytes, 4096u + 512 + 512 + 512 + 512);
  // The data is in the image at the same offsets.
  std::ifstream f(img, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(file.size(), 4096u);
  // Compares only the first two blocks, since the third was overwritten with zeros.
  EXPECT_EQ(memcmp(file.data(), out.data(), 1024), 0);
}

TEST_F(FsBlockdev, PartitionWindows) {
  install(16 * 512);
  int st;
  std::vector<uint8_t> data(8192);
  // Each block is filled with its own number, so any byte read later tells which block of the disk
  // it came from.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i / 512);
  ASSERT_EQ(fs_device_write(dev, 0, 8192, data.data(), -1, &st), 8192);
  ASSERT_EQ(fs_device_duplicate("BDF0A", "BDF0"), 0);
  fs_dte *part = fs_device_open("BDF0A", &st);
  ASSERT_NE(part, nullptr);
  // The window starts at block 2 and is 4 blocks long, so the partition covers blocks 2 to 5.
  fs_window w{2 * 512, 4 * 512};
  ASSERT_EQ(fs_device_ioctl(part, FS_IOC_SET_WINDOW, &w, &st), 0);
  fs_window got{};
  ASSERT_EQ(fs_device_ioctl(part, FS_IOC_GET_WINDOW, &got, &st), 0);
  EXPECT_EQ(got.start, 1024u) << "the partition's start address";
  fs_media_info mi{};
  ASSERT_EQ(fs_device_ioctl(part, FS_IOC_GET_MEDIAINFO, &mi, &st), 0);
  EXPECT_EQ(mi.capacity, 2048u) << "the partition's length, not the disk's";
  std::vector<uint8_t> in(8192);
  // Offset 0 is now the start of the partition, and the read stops at its end: 4 blocks, the first
  // filled with 2 and the last with 5.
  EXPECT_EQ(fs_device_read(part, 0, 8192, in.data(), -1, &st), 2048);
  EXPECT_EQ(in[0], 2);
  EXPECT_EQ(in[2047], 5);
  EXPECT_EQ(fs_device_read(part, 2048, 512, in.data(), -1, &st), 0);
  // Starts inside the medium but would end at block 19 of 16, so the whole window must be refused.
  fs_window bad{15 * 512, 4 * 512};
  EXPECT_EQ(fs_device_ioctl(part, FS_IOC_SET_WINDOW, &bad, &st), -1) << "past the medium";
  EXPECT_EQ(st, FS_EINVAL);
  // The duplicate was given its window after it was made; this checks that the original did not
  // change with it.
  ASSERT_EQ(fs_device_ioctl(dev, FS_IOC_GET_WINDOW, &got, &st), 0);
  EXPECT_EQ(got.length, -1) << "the disk keeps its own window";
  fs_device_close(part);
}

TEST_F(FsBlockdev, ReadOnlyAndRemovableImages) {
  {
    // The inner block closes the stream, so all 4096 bytes are in the file before the device takes
    // its size.
    std::ofstream f(img, std::ios::binary);
    f << std::string(4096, 'r');
  }
  install(0, 1, 1);
  int st;
  fs_media_info mi{};
  ASSERT_EQ(fs_device_ioctl(dev, FS_IOC_GET_MEDIAINFO, &mi, &st), 0);
  EXPECT_EQ(mi.capacity, 4096u);
  // Comparing with both bits, not with zero, fails if either one is missing.
  EXPECT_EQ(mi.flags & (FS_MEDIA_WRITE_PROTECTED | FS_MEDIA_REMOVABLE),
            FS_MEDIA_WRITE_PROTECTED | FS_MEDIA_REMOVABLE);
  char b[512];
  EXPECT_EQ(fs_device_write(dev, 0, 512, b, -1, &st), -1);
  EXPECT_EQ(st, FS_EACCES);
  EXPECT_EQ(fs_device_read(dev, 0, 512, b, -1, &st), 512);
  EXPECT_EQ(b[0], 'r');
  fs_geometry g;
  ASSERT_EQ(fs_device_get_geometry(dev, &g), 0);
  // A removable medium answers 0xF0 where the fixed disk above answers 0xF8.
  EXPECT_EQ(g.media_descriptor, 0xF0);
}

TEST_F(FsBlockdev, InstallErrors) {
  const std::string missing = (tmp / "missing.img");
  // With capacity 0 the image must exist already, so a missing file is an error and isn't created.
  blockdev_file_config cfg{"BDF9", missing.c_str(), 0, 0, 0, 0, 0};
  EXPECT_EQ(blockdev_file_install(&cfg), FS_ENOENT);
  std::string dir = tmp.path;
  cfg.image_path = dir.c_str();
  // Set so that the refusal comes from the directory and not from a missing size.
  cfg.capacity = 4096;
  EXPECT_NE(blockdev_file_install(&cfg), 0) << "a directory is no image";
  {
    std::ofstream f(tmp / "empty.img");
  }
  std::string empty = tmp / "empty.img";
  cfg.image_path = empty.c_str();
  cfg.capacity = 0;
  // Installing succeeds without a medium; only opening the device fails.
  ASSERT_EQ(blockdev_file_install(&cfg), 0);
  int st;
  EXPECT_EQ(fs_device_open("BDF9", &st), nullptr);
  EXPECT_EQ(st, FS_ENOMEDIUM) << "an empty image holds no medium";
  std::string other = tmp / "other.img";
  cfg.image_path = other.c_str();
  cfg.capacity = 4096;
  // The name BDF9 is still taken by the empty image, so a second install must fail although its
  // own image and capacity are fine.
  EXPECT_EQ(blockdev_file_install(&cfg), FS_EEXIST);
  EXPECT_EQ(fs_device_remove("BDF9"), 0);
}

TEST_F(FsBlockdev, DataSurvivesReinstalling) {
  install(4096);
  int st;
  // The rest of the array is zero, so the text read back is terminated and can be compared as a
  // string.
  char b[512] = "persisted";
  ASSERT_EQ(fs_device_write(dev, 512, 512, b, -1, &st), 512);
  fs_device_close(dev);
  ASSERT_EQ(fs_device_remove("BDF0"), 0);
  // Keeps TearDown from closing the device a second time if the install below fails.
  dev = nullptr;
  // Capacity 0 uses the image as the first device left it, so the data must come from the file.
  install(0);
  char back[512] = {};
  ASSERT_EQ(fs_device_read(dev, 512, 512, back, -1, &st), 512);
  EXPECT_STREQ(back, "persisted");
}

}  // namespace
