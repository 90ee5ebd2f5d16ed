// The FAT engine under faults and load: media changes, failing writes, a
// medium taken out, full tables, threads on one volume while the free
// space is counted with the lock released, the file-size limit, and
// CHKDSK on chains that loop and directories nested too deep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/sys_vars.h"
#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

class FatFaults : public FatFixture {
 protected:
  ram_disk rd;
  // A disk in memory with a volume made by mkfs.fat.
  void make_ram(uint64_t sectors, const std::string &args) {
    std::string img = image("ram.img");
    MKFS(img, sectors, args);
    rd.data = read_host(img);
  }
  std::string to_file() {
    std::string img = image("out.img");
    write_host(img, rd.data);
    return img;
  }
};

TEST_F(FatFaults, MediumChangedOnlyWhenItsSerialDiffers) {
  make_ram(8192, "-F 16 -s 1 -i 12345678");
  std::string mp = mount_device(install_ram(&rd));
  ASSERT_EQ(put_file(mp + "/a", pattern(10, 1)), 0);
  fs_stat_rec sr;
  rd.change_count++;  // same capacity and serial: the same volume
  EXPECT_EQ(fs_posix_stat((mp + "/a").c_str(), &sr), 0);
  rd.change_count++;
  rd.data[39] ^= 0xFF;  // another serial number
  EXPECT_EQ(fs_posix_stat((mp + "/a").c_str(), &sr), -1);
  EXPECT_EQ(errno, FS_EMEDIACHG);
  rd.data[39] ^= 0xFF;
  EXPECT_EQ(fs_posix_stat((mp + "/a").c_str(), &sr), 0);
  rd.flags &= ~uint32_t(FS_MEDIA_PRESENT);
  EXPECT_EQ(fs_posix_stat((mp + "/a").c_str(), &sr), -1);
  EXPECT_EQ(errno, FS_ENOMEDIUM);
  rd.flags |= FS_MEDIA_PRESENT;
}

// A device error in a write gives 5 and leaves the position and the size
// as they were; the volume stays consistent.
TEST_F(FatFaults, FailedWriteRestoresThePosition) {
  make_ram(8192, "-F 16 -s 1");
  std::string mp = mount_device(install_ram(&rd));
  int fd = fs_posix_open((mp + "/f").c_str(), FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  const bytes first = pattern(3000, 1);
  ASSERT_EQ(fs_posix_write(fd, first.data(), int(first.size())), int(first.size()));
  rd.writes_left = 0;
  const bytes more = pattern(10000, 2);
  EXPECT_EQ(fs_posix_write(fd, more.data(), int(more.size())), -1);
  EXPECT_EQ(errno, FS_EIO);
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_CUR), 3000);
  rd.writes_left = -1;
  fs_stat_rec sr;
  ASSERT_EQ(fs_posix_fstat(fd, &sr), 0);
  EXPECT_EQ(sr.size, 3000);
  ASSERT_EQ(fs_posix_write(fd, more.data(), int(more.size())), int(more.size()));
  EXPECT_EQ(fs_posix_close(fd), 0);
  bytes want = first;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(get_file(mp + "/f"), want);
  detach(mp);
  std::string img = to_file(), report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// A transfer that ends with "device not configured" marks the device lost;
// the next operation first asks whether it is alive.
TEST_F(FatFaults, LostDeviceIsAskedBeforeTheNextOperation) {
  make_ram(8192, "-F 16 -s 1");
  std::string mp = mount_device(install_ram(&rd));
  rd.writes_left = 0;
  rd.fail_status = FS_ENXIO;
  EXPECT_EQ(put_file(mp + "/f", pattern(600, 1)), FS_ENOSPC) << "the entry cannot be written";
  rd.writes_left = -1;
  EXPECT_EQ(put_file(mp + "/g", pattern(600, 2)), 0);
  int st = -1;
  EXPECT_EQ(get_file(mp + "/g", &st), pattern(600, 2));
  EXPECT_EQ(st, 0);
  fs_stat_rec sr;
  EXPECT_EQ(fs_posix_stat((mp + "/g").c_str(), &sr), 0);
  EXPECT_EQ(sr.size, 600);
}

TEST_F(FatFaults, FileSizeLimit) {
  make_ram(8192, "-F 16 -s 1");
  std::string mp = mount_device(install_ram(&rd));
  int fd = fs_posix_open((mp + "/big").c_str(), FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs_lseek(fd - FS_POSIX_FD_BASE, 0x100000000ll, FS_SEEK_SET), 0x100000000ll);
  EXPECT_EQ(fs_posix_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, FS_EFBIG);
  EXPECT_EQ(fs_lseek(fd - FS_POSIX_FD_BASE, 0, FS_SEEK_SET), 0);
  EXPECT_EQ(fs_posix_write(fd, "x", 1), 1);
  fs_posix_close(fd);
}

TEST_F(FatFaults, DriveTableFullAt64) {
  std::vector<ram_disk> disks(FAT_DRIVES_MAX + 1);
  std::string img = image("tiny.img");
  MKFS(img, 128, "-F 12");
  bytes tiny = read_host(img);
  int mounted = 0, status = 0;
  for (auto &d : disks) {
    d.data = tiny;
    std::string mp = mount_device(install_ram(&d), &status);
    if (mp.empty()) break;
    mounted++;
  }
  EXPECT_EQ(mounted, FAT_DRIVES_MAX);
  EXPECT_EQ(status, FS_ENFILE);
  // A device mounted twice would have two caches of one FAT.
  ram_disk again;
  again.data = tiny;
  std::string dev = install_ram(&again);
  std::string first = mount_device(dev, &status);
  EXPECT_TRUE(first.empty()) << "the table is still full";
  detach(mounts.front());
  detach(mounts.front());
  first = mount_device(dev);
  ASSERT_FALSE(first.empty());
  mount_device(dev, &status);
  EXPECT_EQ(status, FS_EBUSY);
}

// Threads write and read their own files on one FAT32 volume while another
// counts the free space, releasing the drive lock between chunks; the count
// comes out exact (fsck.fat checks FSINFO's free count).
TEST_F(FatFaults, ThreadsShareAVolumeWhileFreeSpaceIsCounted) {
  std::string img = image("mt.img");
  MKFS(img, 140000, "-F 32 -s 1");
  raw_image r(img);
  r.poke32(512 + 488, 0xFFFFFFFF);  // free count unknown: it is counted
  std::string mp = attach(img);
  constexpr int k_threads = 4, k_files = 12;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; t++) {
    threads.emplace_back([&, t] {
      std::string dir = mp + "/T" + std::to_string(t);
      if (fs_posix_mkdir(dir.c_str(), 0) != 0) failures++;
      for (int i = 0; i < k_files; i++) {
        std::string path = dir + "/file number " + std::to_string(i);
        bytes data = pattern(size_t(1000 + 7919 * i), uint32_t(t * 100 + i));
        if (put_file(path, data, 4096) != 0 || get_file(path) != data) failures++;
        if (i % 3 == 0 && fs_posix_unlink(path.c_str()) != 0) failures++;
      }
    });
  }
  std::thread counter([&] {
    while (writing) {
      uint64_t free_bytes = 0;
      if (fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free_bytes) != 0) failures++;
      std::this_thread::yield();
    }
  });
  for (auto &t : threads) t.join();
  writing = false;
  counter.join();
  EXPECT_EQ(failures, 0);
  detach(mp);
  std::string report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
  std::string scratch = tmp / "s";
  for (int t = 0; t < k_threads; t++)
    for (int i = 0; i < k_files; i++) {
      if (i % 3 == 0) continue;
      bool ok = false;
      std::string path = "/T" + std::to_string(t) + "/file number " + std::to_string(i);
      EXPECT_EQ(mread(img, path, scratch, &ok), pattern(size_t(1000 + 7919 * i), uint32_t(t * 100 + i)))
          << path;
    }
}

// ---- CHKDSK on hostile chains ----------------------------------------------------------

class FatChkdskHostile : public FatFixture {
 protected:
  int check(const std::string &img, std::string *out) {
    std::string dev = install(img);
    char *text = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&text, &len);
    int st = fat_chkdsk(dev.c_str(), m);
    fclose(m);
    *out = text;
    free(text);
    return st;
  }
};

TEST_F(FatChkdskHostile, LoopingChainsAreCut) {
  std::string img = image("h.img"), scratch = tmp / "s";
  MKFS(img, 70000, "-F 32 -s 1");
  ASSERT_EQ(mcopy_in(img, pattern(512 * 6, 1), "/LOOP.BIN", scratch), 0);
  ASSERT_EQ(mmd(img, "/DIR"), 0);
  ASSERT_EQ(mcopy_in(img, pattern(700, 2), "/KEEP.BIN", scratch), 0);
  raw_image r(img);
  uint32_t loop = r.entry_cluster(r.root_entry("LOOP    BIN"));
  uint32_t dir = r.entry_cluster(r.root_entry("DIR        "));
  r.fat_put(loop + 2, loop);  // the third cluster points back to the first
  r.fat_put(dir, dir);        // a directory whose chain points to itself
  std::string out;
  EXPECT_EQ(check(img, &out), 0) << out;
  EXPECT_NE(out.find("Cluster chain for file 'LOOP.BIN' collides with other files"), std::string::npos) << out;
  std::string report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
  bool ok;
  EXPECT_EQ(mread(img, "/KEEP.BIN", scratch, &ok), pattern(700, 2));
}

TEST_F(FatChkdskHostile, DirectoriesNestedTooDeep) {
  std::string img = image("deep.img");
  MKFS(img, 70000, "-F 32 -s 1");
  std::string path;
  for (int i = 0; i < 17; i++) {
    path += "/D" + std::to_string(i);
    ASSERT_EQ(mmd(img, path), 0);
  }
  std::string out;
  EXPECT_EQ(check(img, &out), CHKDSK_TOO_DEEP) << out;
}

// A check that cannot finish at mount still ends with the clean bit set
// (so the volume is not checked at every mount); the failure is published.
TEST_F(FatChkdskHostile, FailedCheckAtMountIsPublished) {
  std::string img = image("fail.img");
  MKFS(img, 70000, "-F 32 -s 1");
  std::string path;
  for (int i = 0; i < 17; i++) {
    path += "/D" + std::to_string(i);
    ASSERT_EQ(mmd(img, path), 0);
  }
  raw_image r(img);
  for (uint32_t k = 0; k < 2; k++) r.poke32(r.fat_offset(k) + 4, r.peek32(r.fat_offset(k) + 4) & ~0x08000000u);
  std::string mp = attach(img);
  ASSERT_FALSE(mp.empty());
  EXPECT_TRUE(r.peek32(r.fat_offset(0) + 4) & 0x08000000u);
  char value[64] = {};
  ASSERT_GT(find_sysvar_value("FAT_CHKDSK_LAST", value, sizeof value, 0), 0);
  EXPECT_NE(std::string(value).find("-9"), std::string::npos) << value;
  ASSERT_GT(find_sysvar_value("FAT_CHKDSK_FAILS", value, sizeof value, 0), 0);
  EXPECT_GE(atoi(value), 1);
}

}  // namespace
