// DEV_FS (/DEVICE) and the root file system of the switch, on file-backed
// block devices.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fs/devfs.h"
#include "fs/fs_posix.h"
#include "platform/blockdev_file.h"
#include "tests/fs/memfs.h"

namespace {

using fs_test::fs_fixture;
using fs_test::temp_dir;

struct FsDevfs : fs_fixture {
  temp_dir tmp;
  void SetUp() override {
    fs_fixture::SetUp();
    // The device name is empty because DEV_FS has no block device below it.
    ASSERT_EQ(fs_mount("", "/DEVICE", "DEV_FS"), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fs_umount("/DEVICE"), 0);
    fs_fixture::TearDown();
  }
  // The backing file lives in the temporary directory. The fixture does not remove the device
  // again, so each test removes what it added.
  void add_disk(const char *name, uint64_t bytes) {
    std::string img = tmp / (std::string(name) + ".img");
    blockdev_file_config cfg{name, img.c_str(), bytes, 0, 0, 0, 0};
    ASSERT_EQ(blockdev_file_install(&cfg), 0);
  }
  std::set<std::string> listing(const char *path) {
    std::set<std::string> names;
    fs_posix_dir *d = fs_posix_opendir(path);
    EXPECT_NE(d, nullptr) << path;
    // The check above is not fatal, so the null directory has to be caught here; the caller then
    // gets an empty set.
    if (!d) return names;
    while (fs_dirent *e = fs_posix_readdir(d)) names.insert(e->name);
    fs_posix_closedir(d);
    return names;
  }
};

TEST_F(FsDevfs, DeviceListsTheInstalledDevices) {
  add_disk("DVA", 64 * 1024);
  add_disk("DVB", 64 * 1024);
  ASSERT_EQ(fs_device_duplicate("DVA1", "DVA"), 0);
  std::set<std::string> names = listing("/DEVICE");
  for (const char *n : {"DVA", "DVA1", "DVB"}) { EXPECT_TRUE(names.count(n)) << n; }
  fs_posix_dir *d = fs_posix_opendir("/device");
  ASSERT_NE(d, nullptr);
  while (fs_dirent *e = fs_posix_readdir(d))
    if (std::string(e->name) == "DVB") { EXPECT_EQ(e->mode & FS_S_IFMT, FS_S_IFBLK); }
  // Removed while the directory is still open. The duplicate DVA1 goes with DVA, and the rewind
  // makes the directory list the devices afresh.
  ASSERT_EQ(fs_device_remove("DVA"), 0);
  ASSERT_EQ(fs_posix_rewinddir(d), 0);
  std::set<std::string> after;
  while (fs_dirent *e = fs_posix_readdir(d)) after.insert(e->name);
  EXPECT_FALSE(after.count("DVA"));
  EXPECT_FALSE(after.count("DVA1"));
  EXPECT_TRUE(after.count("DVB"));
  fs_posix_closedir(d);
  // A device is a leaf of /DEVICE and cannot be opened as a directory.
  EXPECT_EQ(fs_posix_opendir("/DEVICE/DVB"), nullptr);
  EXPECT_EQ(errno, FS_EINVAL);
  fs_device_remove("DVB");
}

TEST_F(FsDevfs, DeviceFilesReadAndWriteTheDevice) {
  add_disk("DVC", 64 * 1024);
  int fd = fs_posix_open("/DEVICE/dvc", FS_O_RDWR);  // names ignore case
  ASSERT_GE(fd, FS_POSIX_FD_BASE);
  uint8_t block[1024];
  for (int i = 0; i < 1024; i++) block[i] = uint8_t(i * 7);
  EXPECT_EQ(fs_posix_lseek(fd, 4096, FS_SEEK_SET), 4096);
  EXPECT_EQ(fs_posix_write(fd, block, 1024), 1024);
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_CUR), 5120);
  // After writing 1024 bytes at 4096 the position is 5120; going back 1024 puts the read on the
  // block just written.
  EXPECT_EQ(fs_posix_lseek(fd, -1024, FS_SEEK_CUR), 4096);
  uint8_t back[1024] = {};
  EXPECT_EQ(fs_posix_read(fd, back, 1024), 1024);
  EXPECT_EQ(memcmp(block, back, 1024), 0);
  // Cleared so that a stale value cannot satisfy the errno check after the refused seek.
  errno = 0;
  // Device files refuse to seek from the end; the size comes from the media information below
  // instead.
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_END), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  fs_media_info mi{};
  EXPECT_EQ(fs_posix_ioctl(fd, FS_IOC_GET_MEDIAINFO, &mi), 0);
  EXPECT_EQ(mi.capacity, 64u * 1024);
  EXPECT_EQ(fs_posix_fcntl(fd, 300, 0), -1);
  EXPECT_EQ(errno, FS_ENOTSUP);
  EXPECT_EQ(fs_posix_close(fd), 0);

  fd = fs_posix_open("/DEVICE/DVC", FS_O_WRONLY);
  errno = 0;
  // The open mode is enforced in both directions: no reading from a write-only descriptor here, no
  // writing to a read-only one further down.
  EXPECT_EQ(fs_posix_read(fd, back, 512), -1);
  EXPECT_EQ(errno, FS_EACCES);
  fs_posix_close(fd);
  fd = fs_posix_open("/DEVICE/DVC", FS_O_RDONLY);
  EXPECT_EQ(fs_posix_write(fd, back, 512), -1);
  EXPECT_EQ(errno, FS_EACCES);
  fs_posix_close(fd);
  fs_device_remove("DVC");
}

TEST_F(FsDevfs, OpenErrors) {
  // Switch layer: /DEVICE alone is no device, an unknown name is 19.
  errno = 0;
  EXPECT_EQ(fs_open("/DEVICE", FS_O_RDONLY, 0), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_open("/DEVICE/NOSUCH", FS_O_RDONLY, 0), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  // POSIX layer: that 19 reads as "not the switch's" and the platform,
  // which has no /DEVICE, answers 2.
  EXPECT_EQ(fs_posix_open("/DEVICE/NOSUCH", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  fs_stat_rec st;
  EXPECT_EQ(fs_stat("/DEVICE/X", &st), -1);
  EXPECT_EQ(errno, FS_EINVAL);
}

TEST_F(FsDevfs, PositionsPast4GiB) {
  add_disk("DVBIG", 5ull << 30);  // sparse
  int fd = fs_posix_open("/DEVICE/DVBIG", FS_O_RDWR);
  ASSERT_GE(fd, 0);
  // The last block starts at 5368708608, above 4294967296, so a position cut to 32 bits would land
  // elsewhere on the disk.
  const int64_t at = (5ll << 30) - 512;
  EXPECT_EQ(fs_posix_lseek(fd, at, FS_SEEK_SET), at);
  // A partial block is answered with 0 and no error, and the position stays: the whole-block write
  // that follows lands at the same place and ends exactly at 5 GiB.
  EXPECT_EQ(fs_posix_write(fd, "end-of-disk", 11), 0) << "only whole blocks";
  char block[512] = "end-of-disk";
  EXPECT_EQ(fs_posix_write(fd, block, 512), 512);
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_CUR), 5ll << 30);
  EXPECT_EQ(fs_posix_write(fd, block, 512), 0) << "past the end";
  EXPECT_EQ(fs_posix_lseek(fd, at, FS_SEEK_SET), at);
  char back[512] = {};
  EXPECT_EQ(fs_posix_read(fd, back, 512), 512);
  EXPECT_STREQ(back, "end-of-disk");
  fs_posix_close(fd);
  fs_device_remove("DVBIG");
}

TEST_F(FsDevfs, RemovedDeviceAnswers301) {
  add_disk("DVR", 64 * 1024);
  int fd = fs_posix_open("/DEVICE/DVR", FS_O_RDWR);
  ASSERT_GE(fd, 0);
  // The device goes away under an open descriptor. Reads then fail, but the descriptor is still
  // there and has to be closed.
  ASSERT_EQ(fs_device_remove("DVR"), 0);
  char b[512];
  errno = 0;
  EXPECT_EQ(fs_posix_read(fd, b, 512), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_close(fd), 0);
  EXPECT_FALSE(listing("/DEVICE").count("DVR"));
}

TEST_F(FsDevfs, RootListsTheMountsWithDevices) {
  add_disk("DVM", 64 * 1024);
  // Mounted in lower case, listed below as HDD5: names in the root directory come out in upper
  // case.
  ASSERT_EQ(fs_mount("DVM", "/hdd5", "MEMFS"), 0);
  ASSERT_EQ(fs_mount("", "/NODEV", "MEMFS"), 0);
  std::set<std::string> names = listing("/");
  EXPECT_TRUE(names.count("HDD5"));
  EXPECT_FALSE(names.count("NODEV")) << "a mount without a device is left out";
  EXPECT_FALSE(names.count("DEVICE"));
  EXPECT_FALSE(names.count("")) << "the root itself is not listed";
  fs_posix_dir *d = fs_posix_opendir("/");
  ASSERT_NE(d, nullptr);
  fs_dirent *e = fs_posix_readdir(d);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mode, FS_S_IFDIR);
  // The unmount happens while d is open, so the removed name can disappear from d only by way of
  // the rewind.
  EXPECT_EQ(fs_umount("/hdd5"), 0);
  ASSERT_EQ(fs_posix_rewinddir(d), 0);
  std::set<std::string> after;
  while ((e = fs_posix_readdir(d))) after.insert(e->name);
  EXPECT_FALSE(after.count("HDD5")) << "rewinding takes a new snapshot";
  fs_posix_closedir(d);
  fs_stat_rec st;
  ASSERT_EQ(fs_posix_stat("/", &st), 0);
  EXPECT_EQ(st.mode, FS_S_IRWXALL | FS_S_IFDIR);
  EXPECT_EQ(st.nlink, 1);
  // "/x" is no mount, so the switch says 19 and the platform answers.
  errno = 0;
  // The same path gives two errors: the switch alone reports FS_ENODEV, while the POSIX layer
  // passes the path on and returns the platform's FS_ENOENT.
  EXPECT_EQ(fs_stat("/x", &st), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  EXPECT_EQ(fs_posix_stat("/x", &st), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // The root can be listed and queried, but it does not open as a file.
  EXPECT_EQ(fs_posix_open("/", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_mkdir("/", 0), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_umount("/NODEV"), 0);
  // Comes after the unmount of /hdd5, so no volume is using the device any more.
  fs_device_remove("DVM");
}

}  // namespace
