// CHKDSK on FAT32 images damaged in known ways: after the check fsck.fat
// reports the volume clean and every intact file reads back byte-exact
// with mtools; the mount runs the check when the clean-shutdown bit is
// clear.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

constexpr uint32_t k_eoc = 0x0FFFFFFF;

class FatChkdsk : public FatFixture {
 protected:
  std::string img, scratch;
  std::vector<std::pair<std::string, bytes>> intact;

  void SetUp() override {
    FatFixture::SetUp();
    img = image("c.img");
    scratch = tmp / "s";
    MKFS(img, 70000, "-F 32 -s 1");
    ASSERT_EQ(mmd(img, "/VIDEO0"), 0);
    add("/VIDEO0/REC1.BIN", pattern(512 * 10, 1));
    add("/KEEP.TXT", pattern(700, 2));
    add("/A long name kept whole.dat", pattern(1500, 3));
    ASSERT_EQ(mmd(img, "/sub"), 0);
    add("/sub/deep.bin", pattern(3000, 4));
  }

  void add(const std::string &path, const bytes &data, bool keep = true) {
    ASSERT_EQ(mcopy_in(img, data, path, scratch), 0) << path;
    if (keep) intact.emplace_back(path, data);
  }

  // Runs CHKDSK on the image (not mounted): its status; the report in *out.
  int check(std::string *out = nullptr) {
    std::string dev = install(img);
    char *text = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&text, &len);
    int st = fat_chkdsk(dev.c_str(), m);
    fclose(m);
    if (out) *out = text;
    free(text);
    fs_device_remove(dev.c_str());
    devices.pop_back();
    return st;
  }

  void expect_clean_and_intact() {
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    for (auto &f : intact) {
      bool ok = false;
      EXPECT_EQ(mread(img, f.first, scratch, &ok), f.second) << f.first;
      EXPECT_TRUE(ok) << f.first;
    }
  }
};

TEST_F(FatChkdsk, CleanVolumeStaysClean) {
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find("Found 0 lost clusters"), std::string::npos) << out;
  EXPECT_NE(out.find("term_checkdisk"), std::string::npos) << out;
  expect_clean_and_intact();
}

TEST_F(FatChkdsk, LostChainIsFreed) {
  raw_image r(img);
  for (uint32_t c = 60000; c < 60009; c++) r.fat_put(c, c + 1);
  r.fat_put(60009, k_eoc);
  std::string report;
  ASSERT_FALSE(fsck_clean(img, &report)) << "the damage is seen";
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find("Found 10 lost clusters, recovered 5 kB disk space"), std::string::npos) << out;
  expect_clean_and_intact();
  raw_image after(img);
  EXPECT_EQ(after.fat_get(60000), 0u);
}

// Two chains share a cluster: the file under the root directory whose
// name begins with "VIDEO" keeps it, the other is cut before it.
TEST_F(FatChkdsk, CrossLinkedFilesTheRecordingWins) {
  add("/OTHER.BIN", pattern(512 * 6, 9), false);
  raw_image r(img);
  // REC1.BIN lies in /VIDEO0: find its first cluster through the directory.
  uint32_t video = r.entry_cluster(r.root_entry("VIDEO0     "));
  bytes dir = r.read_at(r.cluster_offset(video), 512);
  uint32_t rec_first = 0;
  for (size_t i = 0; i < 512; i += 32)
    if (memcmp(&dir[i], "REC1    BIN", 11) == 0) rec_first = uint32_t(dir[i + 26] | dir[i + 27] << 8) | uint32_t(dir[i + 20] | dir[i + 21] << 8) << 16;
  ASSERT_NE(rec_first, 0u);
  uint64_t other = r.root_entry("OTHER   BIN");
  uint32_t o = r.entry_cluster(other);
  r.fat_put(o + 1, rec_first + 4);  // OTHER's third cluster is REC1's fifth
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find("Cluster chain for file 'OTHER.BIN' collides with other files"), std::string::npos) << out;
  expect_clean_and_intact();
  raw_image after(img);
  EXPECT_EQ(after.entry_size(after.root_entry("OTHER   BIN")), 1024u);
  bool ok;
  bytes cut = mread(img, "/OTHER.BIN", scratch, &ok);
  bytes want = pattern(512 * 6, 9);
  want.resize(1024);
  EXPECT_EQ(cut, want);
}

TEST_F(FatChkdsk, WrongSizesAndChains) {
  add("/SHORT.BIN", pattern(512 * 8, 5), false);
  add("/LONG.BIN", pattern(512 * 3, 6), false);
  add("/ZERO.BIN", pattern(512 * 2, 7), false);
  raw_image r(img);
  uint64_t shrt = r.root_entry("SHORT   BIN");
  r.fat_put(r.entry_cluster(shrt) + 4, k_eoc);  // chain of 5 for a size of 8
  uint64_t lng = r.root_entry("LONG    BIN");
  r.poke32(lng + 28, 700);                      // size of 2 clusters for a chain of 3
  uint64_t zero = r.root_entry("ZERO    BIN");
  r.poke32(zero + 28, 0);                       // 0 bytes with a start cluster
  uint32_t zero_first = r.entry_cluster(zero);
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find("Cluster chain too short for file 'SHORT.BIN', truncating to 2560 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("Cluster chain for file 'LONG.BIN' overlength, chain truncated"), std::string::npos) << out;
  EXPECT_NE(out.find("Zero length file 'ZERO.BIN' has spurious cluster allocation"), std::string::npos) << out;
  expect_clean_and_intact();
  raw_image after(img);
  EXPECT_EQ(after.entry_size(after.root_entry("SHORT   BIN")), 2560u);
  uint64_t z = after.root_entry("ZERO    BIN");
  ASSERT_NE(z, 0u) << "a file of 0 bytes is kept";
  EXPECT_EQ(after.entry_cluster(z), 0u);
  EXPECT_EQ(after.fat_get(zero_first), 0u) << "its former chain is reclaimed";
  bool ok;
  bytes l = mread(img, "/LONG.BIN", scratch, &ok);
  bytes want = pattern(512 * 3, 6);
  want.resize(700);
  EXPECT_EQ(l, want);
}

// The slot next to the short entry carries sequence 2: the long name goes,
// the short entry stays.
TEST_F(FatChkdsk, BrokenLongNameLosesItsSlots) {
  add("/Broken long file name.txt", pattern(100, 8), false);
  raw_image r(img);
  uint64_t at = r.root_entry("BROKEN~1TXT");
  ASSERT_NE(at, 0u);
  bytes slot = r.read_at(at - 32, 1);
  ASSERT_EQ(slot[0], 1);
  r.write_at(at - 32, {2});
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find("deleting partial entries for"), std::string::npos) << out;
  expect_clean_and_intact();
  bool ok;
  EXPECT_EQ(mread(img, "/BROKEN~1.TXT", scratch, &ok), pattern(100, 8));
  EXPECT_TRUE(ok);
}

// A boot sector with 0 bytes per sector is corrected, written, and the
// check goes on (it used to skip every repair).
TEST_F(FatChkdsk, CorrectedBootSectorIsWrittenAndTheCheckGoesOn) {
  raw_image r(img);
  r.poke16(11, 0);
  for (uint32_t c = 60000; c < 60003; c++) r.fat_put(c, c == 60002 ? k_eoc : c + 1);
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find(" - bytes per sector incorrect, 0"), std::string::npos) << out;
  EXPECT_NE(out.find(" - primary boot corrected"), std::string::npos) << out;
  EXPECT_NE(out.find("Found 3 lost clusters"), std::string::npos) << out;
  expect_clean_and_intact();
}

TEST_F(FatChkdsk, BadPrimaryIsRestoredFromTheBackup) {
  raw_image r(img);
  r.poke16(510, 0);  // signature gone
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find(" - primary boot written from backup"), std::string::npos) << out;
  expect_clean_and_intact();
}

TEST_F(FatChkdsk, FatCopiesDifferingAreMadeEqual) {
  raw_image r(img);
  uint64_t f2 = r.fat_offset(1);
  r.poke32(f2 + 4 * 50000, 12345);  // only in the second copy
  std::string out;
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find(" 1 backup FAT entries differ from primary, all corrected"), std::string::npos) << out;
  expect_clean_and_intact();
}

TEST_F(FatChkdsk, NotCheckedOnFat16) {
  std::string img16 = image("16.img");
  MKFS(img16, 8192, "-F 16 -s 1");
  bytes before = read_host(img16);
  std::swap(img, img16);
  std::string out;
  EXPECT_EQ(check(&out), CHKDSK_BOOT) << out;
  EXPECT_NE(out.find("Skipping FAT checks due to failed boot block checks"), std::string::npos);
  EXPECT_EQ(read_host(img), before) << "nothing written";
  std::swap(img, img16);
}

TEST_F(FatChkdsk, UnknownDeviceAndSecondCheck) {
  char *text = nullptr;
  size_t len = 0;
  FILE *m = open_memstream(&text, &len);
  EXPECT_EQ(fat_chkdsk("NO_SUCH_DEVICE", m), CHKDSK_BAD_NAME);
  fclose(m);
  EXPECT_NE(std::string(text).find(" - invalid drivename"), std::string::npos);
  free(text);

  // The first check blocks on a full pipe while it holds the active flag.
  std::string dev = install(img);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  char fill[4096] = {};
  while (write(p[1], fill, sizeof fill) > 0) {
  }
  fcntl(p[1], F_SETFL, 0);
  FILE *blocked = fdopen(p[1], "w");
  int first = 99;
  std::thread t([&] { first = fat_chkdsk(dev.c_str(), blocked); });
  int second = 0;
  for (int i = 0; i < 500 && second != CHKDSK_ACTIVE; i++) {
    FILE *n = fopen("/dev/null", "w");
    second = fat_chkdsk("NO_SUCH_DEVICE", n);
    fclose(n);
    if (second != CHKDSK_ACTIVE) usleep(2000);
  }
  EXPECT_EQ(second, CHKDSK_ACTIVE);
  std::thread drain([&] {
    char b[4096];
    while (read(p[0], b, sizeof b) > 0) {
    }
  });
  t.join();
  fclose(blocked);
  drain.join();
  close(p[0]);
  EXPECT_EQ(first, 0);
}

// A FAT32 volume whose clean-shutdown bit is clear is checked at mount and
// afterwards has the bit set.
TEST_F(FatChkdsk, MountChecksAVolumeNotClosedCleanly) {
  raw_image r(img);
  for (uint32_t k = 0; k < 2; k++) r.poke32(r.fat_offset(k) + 4, r.peek32(r.fat_offset(k) + 4) & ~0x08000000u);
  for (uint32_t c = 60000; c < 60004; c++) r.fat_put(c, c == 60003 ? k_eoc : c + 1);
  std::string mp = attach(img);
  ASSERT_FALSE(mp.empty());
  EXPECT_TRUE(r.peek32(r.fat_offset(0) + 4) & 0x08000000u);
  EXPECT_EQ(get_file(mp + "/KEEP.TXT"), pattern(700, 2));
  ASSERT_EQ(put_file(mp + "/after.bin", pattern(5000, 11)), 0);
  intact.emplace_back("/after.bin", pattern(5000, 11));
  detach(mp);
  raw_image after(img);
  EXPECT_EQ(after.fat_get(60000), 0u) << "the lost chain was freed";
  expect_clean_and_intact();
}

}  // namespace
