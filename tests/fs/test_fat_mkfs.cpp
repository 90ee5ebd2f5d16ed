// The FAT formatter: volumes formatted at every size across the type
// boundaries pass fsck.fat, carry the type their cluster count gives by the
// published rule, mount, and take files that mtools reads back.
#include <gtest/gtest.h>

#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

class FatMkfs : public FatFixture {
 protected:
  // Formats a new image of that many sectors: the format's status.
  int format(const std::string &img, uint64_t sectors, uint32_t type = 0, std::string *dev = nullptr) {
    make_image(img, sectors);
    std::string name = install(img, type);
    if (dev) *dev = name;
    return fs_format(const_cast<char *>(name.c_str()), "FAT") == 0 ? 0 : errno;
  }
  // The type the published rule gives the volume's cluster count, and the
  // layout the boot record has, agree; fsck.fat finds it clean.
  void expect_valid(const std::string &img, uint64_t sectors) {
    raw_image r(img);
    SCOPED_TRACE(testing::Message() << sectors << " sectors, " << r.clusters << " clusters, spc "
                                    << r.spc << ", FAT" << r.width);
    EXPECT_EQ(r.total, sectors);
    if (r.width == 32) EXPECT_GE(r.clusters, 65525u);
    else if (r.width == 16) EXPECT_TRUE(r.clusters >= 4085 && r.clusters < 65525);
    else EXPECT_LT(r.clusters, 4085u);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    std::string out;
    sh("fsck.fat -nv " + quote(img), &out);
    std::string want = r.width == 32 ? "32 bit entries" : r.width == 16 ? "16 bit entries" : "12 bit entries";
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
};

TEST_F(FatMkfs, EverySizeAcrossTheTypeBoundariesIsValid) {
  std::vector<uint64_t> sizes = {64, 100, 1024, 1025, 2048, 2049, 4096, 4097, 8400, 32768, 65524,
                                 65525, 65535, 65536, 532480, 532481};
  for (uint64_t s = 4136; s <= 4160; s++) sizes.push_back(s);    // FAT12 / FAT16
  for (uint64_t s = 66064; s <= 66080; s++) sizes.push_back(s);  // FAT16 with 1 sector per cluster ends
  for (uint64_t s = 66590; s <= 66604; s++) sizes.push_back(s);  // FAT32 with 1 sector per cluster begins
  for (uint64_t s : sizes) {
    std::string img = image("f" + std::to_string(s) + ".img");
    ASSERT_EQ(format(img, s), 0) << s;
    expect_valid(img, s);
    fs_device_remove(devices.back().c_str());
    devices.pop_back();
    unlink(img.c_str());
  }
}

struct layout_case {
  uint64_t sectors;
  int width;
  uint32_t spc;
};
// The type and cluster size for sizes the format table names.
const layout_case k_layouts[] = {
    {4141, 12, 1},     // 4084 clusters
    {65524, 16, 1},    // FAT16
    {65525, 16, 1},    // FAT32 cannot reach 65525 clusters here
    {66600, 32, 1},    // FAT32 from where its minimum count is reached
    {532480, 32, 1},
    {1228800, 32, 8},  // 600 MB: 8 sectors per cluster
};

TEST_F(FatMkfs, TypeAndClusterSize) {
  for (const auto &c : k_layouts) {
    std::string img = image("l.img");
    ASSERT_EQ(format(img, c.sectors), 0);
    raw_image r(img);
    EXPECT_EQ(r.width, c.width) << c.sectors;
    EXPECT_EQ(r.spc, c.spc) << c.sectors;
    expect_valid(img, c.sectors);
    // The FSINFO free count of a new FAT32 volume is exact.
    if (r.width == 32) {
      EXPECT_EQ(r.peek32(512 + 488), r.clusters - 1);
    }
    fs_device_remove(devices.back().c_str());
    devices.pop_back();
  }
}

TEST_F(FatMkfs, FormattedVolumesTakeFiles) {
  for (uint64_t s : {2880ull, 40000ull, 140000ull}) {
    std::string img = image("m.img");
    ASSERT_EQ(format(img, s), 0);
    fs_device_remove(devices.back().c_str());
    devices.pop_back();
    std::string mp = attach(img);
    ASSERT_FALSE(mp.empty());
    const bytes data = pattern(30000, uint32_t(s));
    ASSERT_EQ(fs_posix_mkdir((mp + "/Some Directory").c_str(), 0), 0);
    ASSERT_EQ(put_file(mp + "/Some Directory/a file.bin", data), 0);
    detach(mp);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    bool ok = false;
    EXPECT_EQ(mread(img, "/Some Directory/a file.bin", tmp / "s", &ok), data);
    EXPECT_TRUE(ok);
    std::string out;
    ASSERT_EQ(sh("mlabel -s -i " + quote(img) + " ::", &out), 0);
  }
}

TEST_F(FatMkfs, OneFatForDevicesThatAskForIt) {
  std::string img = image("one.img");
  ASSERT_EQ(format(img, 140000, 0x10080100), 0);
  raw_image r(img);
  EXPECT_EQ(r.nfats, 1u);
  expect_valid(img, 140000);
}

TEST_F(FatMkfs, Refusals) {
  std::string img = image("r.img");
  MKFS(img, 4000, "-F 12");
  std::string mp = attach(img);
  EXPECT_EQ(fs_format(const_cast<char *>(devices.back().c_str()), "FAT"), -1) << "mounted";
  EXPECT_EQ(errno, FS_EBUSY);
  EXPECT_EQ(fs_format(const_cast<char *>("NOSUCHDEV"), "FAT"), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  std::string ro = image("ro.img");
  make_image(ro, 4000);
  std::string dev = install(ro, 0, 1);
  EXPECT_EQ(fs_format(const_cast<char *>(dev.c_str()), "FAT"), -1);
  EXPECT_EQ(errno, FS_EACCES);
  std::string tiny = image("tiny.img");
  make_image(tiny, 4);
  dev = install(tiny);
  EXPECT_EQ(fs_format(const_cast<char *>(dev.c_str()), "FAT"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
}

}  // namespace
