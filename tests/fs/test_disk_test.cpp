// The drive read/write test on FAT images: a drive mounted under /hdd* is
// tested by its own thread, the volume stays clean for fsck.fat, and the
// raw alignment check never writes past its file's own clusters when the
// file lies in pieces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "fs/util/disk_test.h"
#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

int g_disk_serial = 0;

class DiskTest : public FatFixture {
 protected:
  std::string img, dev, mp;
  void SetUp() override {
    FatFixture::SetUp();
    disk_test_set_limits(0, 1);
  }
  void TearDown() override {
    disk_test_halt();
    wait_threads();
    disk_test_set_limits(2 * OS_TICKS_PER_SECOND, DISK_TEST_MAX_LOOPS);
    FatFixture::TearDown();
  }
  // Mounts the image under /HDDT<n>, where the test's monitor sees it.
  void mount_hdd(const std::string &image) {
    dev = install(image);
    mp = "/HDDT" + std::to_string(++g_disk_serial);
    ASSERT_EQ(fs_mount(dev.c_str(), mp.c_str(), "FAT"), 0);
    mounts.push_back(mp);
  }
  static bool wait_threads() {
    uint32_t start = timerfn_get_ms();
    while (disk_test_running() > 0 && timerfn_elapsed_ms(start) < 30000) usleep(5000);
    return disk_test_running() == 0;
  }
};

TEST_F(DiskTest, UnknownKindIsRefused) {
  EXPECT_EQ(disk_test_start(0), FS_EBUSY);
  EXPECT_EQ(disk_test_start(4), FS_EBUSY);
  EXPECT_EQ(disk_test_running(), 0);
}

TEST_F(DiskTest, MountedDriveIsTestedAndStaysClean) {
  img = image("d.img");
  MKFS(img, 40000, "-F 16 -s 2");
  mount_hdd(img);
  ASSERT_EQ(disk_test_start(DISK_TEST_FIXED), 0);  // reports the drive mounted already
  ASSERT_TRUE(wait_threads());
  EXPECT_EQ(disk_test_errors(), 0);
  disk_test_halt();
  detach(mp);
  std::string report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
  // The last block size wrote 128 blocks of 65536 bytes... up to 327680
  // bytes of counting words, as mtools reads them.
  bool ok = false;
  bytes b = mread(img, "/testfile.dat", tmp / "scratch", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(b.size(), 327680u);
  for (uint32_t w = 0; w < b.size() / 4; w += 997) {
    uint32_t v = uint32_t(b[w * 4]) | uint32_t(b[w * 4 + 1]) << 8 | uint32_t(b[w * 4 + 2]) << 16 |
                 uint32_t(b[w * 4 + 3]) << 24;
    ASSERT_EQ(v, w) << w;
  }
}

TEST_F(DiskTest, RestartingKeepsOneThreadPerDrive) {
  img = image("r.img");
  MKFS(img, 40000, "-F 16 -s 2");
  mount_hdd(img);
  disk_test_set_limits(100 * OS_TICKS_PER_SECOND, 0);  // threads wait until halted
  ASSERT_EQ(disk_test_start(DISK_TEST_FIXED), 0);
  ASSERT_EQ(disk_test_start(DISK_TEST_FIXED), 0);  // the mounted drive is reported again
  EXPECT_EQ(disk_test_running(), 1);
  disk_test_halt();
  ASSERT_TRUE(wait_threads());
  // A drive mounted after the start gets one thread of its own.
  ASSERT_EQ(disk_test_start(DISK_TEST_FIXED), 0);
  ASSERT_EQ(disk_test_start(DISK_TEST_FIXED), 0);
  const int before = disk_test_running();
  std::string img2 = image("r2.img");
  MKFS(img2, 40000, "-F 16 -s 2");
  mount_hdd(img2);
  EXPECT_EQ(disk_test_running(), before + 1);
  disk_test_halt();
  ASSERT_TRUE(wait_threads());
}

TEST_F(DiskTest, OtherKindsAndHaltedTestsLeaveTheDriveAlone) {
  img = image("o.img");
  MKFS(img, 40000, "-F 16 -s 2");
  mount_hdd(img);
  ASSERT_EQ(disk_test_start(DISK_TEST_USB), 0);  // watches /udd* only
  EXPECT_EQ(disk_test_running(), 0);
  disk_test_halt();
  EXPECT_TRUE(FatFixture::list(mp).empty());
}

TEST_F(DiskTest, RawCheckStaysInsideAFileInPieces) {
  // One-block clusters, the volume filled with one-cluster files and every
  // other one deleted: no run of eight free clusters is left, so the
  // eight-block check file lies in pieces between files that must survive.
  img = image("f.img");
  MKFS(img, 2400, "-F 12 -s 1 -r 16");
  mount_hdd(img);
  ASSERT_EQ(fs_posix_mkdir((mp + "/FILL").c_str(), 0), 0);
  std::vector<std::string> kept;
  for (int i = 0;; i++) {
    std::string p = mp + "/FILL/F" + std::to_string(i);
    if (put_file(p, pattern(512, uint32_t(i))) != 0) {
      fs_posix_unlink(p.c_str());
      break;
    }
    ASSERT_LT(i, 5000);
  }
  for (int i = 0;; i++) {
    std::string p = mp + "/FILL/F" + std::to_string(i);
    fs_stat_rec sr{};
    if (fs_posix_stat(p.c_str(), &sr) != 0) break;
    if (i % 2 == 0) ASSERT_EQ(fs_posix_unlink(p.c_str()), 0);
    else kept.push_back("F" + std::to_string(i));
  }
  ASSERT_GT(kept.size(), 100u);
  disk_test_set_limits(0, 0);  // the raw check only
  ASSERT_EQ(disk_test_start(DISK_TEST_FIXED), 0);
  ASSERT_TRUE(wait_threads());
  disk_test_halt();
  // The eight-block check file is really in pieces.
  int fd = fs_posix_open((mp + "/testfile.dat3").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  fat_extent runs[8];
  fat_extent_request req{runs, 16};
  EXPECT_GT(fs_posix_fcntl(fd, FAT_F_EXTENTS, intptr_t(&req)), 1);
  fs_posix_close(fd);
  detach(mp);
  std::string report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
  // Every file between the pieces is as it was written.
  std::string out, host = tmp / "fill";
  ASSERT_EQ(sh("mcopy -s -n -i " + quote(img) + " ::FILL " + quote(host), &out), 0) << out;
  for (const std::string &name : kept) {
    int i = std::stoi(name.substr(1));
    ASSERT_EQ(read_host(host + "/" + name), pattern(512, uint32_t(i))) << name;
  }
}

}  // namespace
