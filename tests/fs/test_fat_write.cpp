// The FAT engine's write path, checked with the real tools: files and
// directories the unit writes are read byte-exact by mtools and fsck.fat
// finds the volume clean; names, sharing, errors, full volumes, seeks past
// the end, the file controls and contiguous allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

struct kind {
  const char *label;
  uint64_t sectors;
  const char *mkfs_args;
};
// The fat12 row has 12-bit entries that straddle sectors: entry 341 starts at byte 511 (341 * 3 /
// 2) and ends in the next sector.
const kind k_kinds[] = {
    {"fat12", 4141, "-a -F 12 -s 1 -r 512"},  // 4084 clusters: entries cross FAT pages
    {"fat16", 40000, "-F 16 -s 2"},
    {"fat32", 70000, "-F 32 -s 1"},
};

// Gives each test a newly formatted, mounted volume of one kind. Tests work through mp while it is
// mounted, call check_clean, and then read the image from outside with expect_mtools.
class FatWrite : public FatFixture, public ::testing::WithParamInterface<kind> {
 protected:
  std::string img, mp, scratch;
  void SetUp() override {
    FatFixture::SetUp();
    img = image("w.img");
    MKFS(img, GetParam().sectors, GetParam().mkfs_args);
    mp = attach(img);
    // A fatal failure here keeps the test body from running on an empty mount path.
    ASSERT_FALSE(mp.empty());
    scratch = tmp / "scratch";
  }
  // Unmounts and checks the image with the real tools.
  void check_clean() {
    // The unmount comes first because the tools read the image file directly and must see the
    // volume in its final state. After this call mp no longer leads to the volume.
    detach(mp);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
  }
  // Takes a path inside the volume, without the mount point. The ok flag is needed because a
  // failed mread and an empty file could both give no bytes.
  void expect_mtools(const std::string &path, const bytes &want) {
    bool ok = false;
    EXPECT_EQ(mread(img, path, scratch, &ok), want) << path;
    EXPECT_TRUE(ok) << path;
  }
};

TEST_P(FatWrite, FilesAndDirectoriesReadByMtools) {
  uint32_t cluster = 0;
  // File sizes are built from the volume's own cluster size, so they meet cluster boundaries on
  // each of the kinds.
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_CLUSTER_BYTES, &cluster), 0);
  const std::string deep_dirs[] = {"/a", "/a/Long Directory Name", "/a/Long Directory Name/c",
                                   "/a/Long Directory Name/c/d", "/a/Long Directory Name/c/d/e"};
  // Parents stand before their children in the array, since mkdir makes one level at a time.
  for (auto &d : deep_dirs) ASSERT_EQ(fs_posix_mkdir((mp + d).c_str(), 0), 0) << d;
  const std::string deep = deep_dirs[4];
  struct file_case {
    std::string path;
    bytes data;
  };
  // The sizes take no cluster, exactly one, four (3 full plus 17 bytes) and 41 (40 full plus 1
  // byte). The last name has 204 characters: at 13 per long-name entry that is 16 entries plus the
  // short one, 544 bytes, so the set cannot fit in one directory sector.
  std::vector<file_case> files = {
      {"/EMPTY.TXT", {}},
      {"/one.bin", pattern(cluster, 1)},
      {"/few.bin", pattern(cluster * 3 + 17, 2)},
      {"/MANY.BIN", pattern(cluster * 40 + 1, 3)},
      {"/Mixed Case Name.txt", pattern(100, 4)},
      {deep + "/leaf.dat", pattern(5000, 5)},
      {"/" + std::string(200, 'L') + ".end", pattern(33, 6)},
  };
  for (auto &f : files) ASSERT_EQ(put_file(mp + f.path, f.data, 1000), 0) << f.path;
  // Read back while still mounted, so an error in the engine's own view shows apart from one in
  // the image.
  for (auto &f : files) EXPECT_EQ(get_file(mp + f.path), f.data) << f.path;
  check_clean();
  for (auto &f : files) expect_mtools(f.path, f.data);
  std::string out;
  ASSERT_EQ(sh("mdir -i " + quote(img) + " ::/", &out), 0);
  // The listing must show the name with its case kept, which the upper-case short name could not
  // give.
  EXPECT_NE(out.find("Mixed Case Name.txt"), std::string::npos) << out;
}

// Interleaved files with every other one deleted leave holes; a large file
// written afterwards runs through them.
TEST_P(FatWrite, FragmentedFileReadByMtools) {
  uint32_t cluster = 0;
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_CLUSTER_BYTES, &cluster), 0);
  // Each file takes two clusters, so deleting the even ones below leaves ten holes of at least two
  // clusters between the ten that stay.
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(put_file(mp + "/F" + std::to_string(i), pattern(cluster * 2, uint32_t(i))), 0);
  for (int i = 0; i < 20; i += 2) ASSERT_EQ(fs_posix_unlink((mp + "/F" + std::to_string(i)).c_str()), 0);
  // 60 clusters and 5 bytes need 61 clusters, more than the holes can hold together.
  const bytes big = pattern(cluster * 60 + 5, 99);
  ASSERT_EQ(put_file(mp + "/BIG", big, 3000), 0);
  fat_extent runs[64];
  // The capacity is given as two per extent: 128 for the 64 here, just as ContiguousFiles passes 8
  // for its 4.
  fat_extent_request req{runs, 128};
  int fd = fs_posix_open((mp + "/BIG").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  int n = fs_posix_fcntl(fd, FAT_F_EXTENTS, intptr_t(&req));
  EXPECT_GT(n, 1) << "the file runs through the holes";
  uint64_t total = 0;
  // The second bound keeps the sum inside the array should the returned count exceed 64.
  for (int i = 0; i < n && i < 64; i++) total += runs[i].length;
  // Extents cover whole clusters, so the sum is 61 clusters and not the file's size.
  EXPECT_EQ(total, uint64_t(cluster) * 61);
  fs_posix_close(fd);
  EXPECT_EQ(get_file(mp + "/BIG"), big);
  check_clean();
  expect_mtools("/BIG", big);
  // The odd files lie next to the holes; reading them shows that filling the holes did not touch
  // their clusters.
  for (int i = 1; i < 20; i += 2) expect_mtools("/F" + std::to_string(i), pattern(cluster * 2, uint32_t(i)));
}

// A write past the end fills the gap with zeros (earlier a seek stopped at
// the end of file).
TEST_P(FatWrite, SeekPastTheEndWritesZerosInTheGap) {
  uint32_t cluster = 0;
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_CLUSTER_BYTES, &cluster), 0);
  int fd = fs_posix_open((mp + "/SPARSE").c_str(), FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fs_posix_write(fd, "head", 4), 4);
  // With 512-byte clusters this is 2683: the gap runs from byte 4 through five cluster boundaries
  // into a sixth cluster.
  int64_t far = int64_t(cluster) * 5 + 123;
  EXPECT_EQ(fs_posix_lseek(fd, far, FS_SEEK_SET), far);
  fs_stat_rec sr;
  ASSERT_EQ(fs_posix_fstat(fd, &sr), 0);
  EXPECT_EQ(sr.size, 4) << "seeking alone does not grow the file";
  ASSERT_EQ(fs_posix_write(fd, "tail", 4), 4);
  EXPECT_EQ(fs_posix_close(fd), 0);
  // The zero fill stands for the gap. FAT cannot record a hole, so the engine has to allocate the
  // clusters and clear whatever they held before.
  bytes want(size_t(far) + 4, 0);
  memcpy(want.data(), "head", 4);
  memcpy(want.data() + far, "tail", 4);
  EXPECT_EQ(get_file(mp + "/SPARSE"), want);
  check_clean();
  expect_mtools("/SPARSE", want);
}

// Names: up to 255 characters as FAT long names allow, distinct even when
// long prefixes agree (they were cut at 63 characters before), aliases
// unique, longer names refused with 60.
TEST_P(FatWrite, LongNamesAreKeptWholeAndUnique) {
  // 70 equal characters put the only difference between the two names after character 63.
  const std::string prefix(70, 'p');
  ASSERT_EQ(put_file(mp + "/" + prefix + "A", pattern(10, 1)), 0);
  ASSERT_EQ(put_file(mp + "/" + prefix + "B", pattern(10, 2)), 0);
  EXPECT_EQ(get_file(mp + "/" + prefix + "A"), pattern(10, 1));
  EXPECT_EQ(get_file(mp + "/" + prefix + "B"), pattern(10, 2));
  fs_stat_rec sr;
  EXPECT_EQ(fs_posix_stat((mp + "/" + prefix).c_str(), &sr), -1) << "no match on a prefix";
  // These names do not fit 8.3, so each needs a short alias, and they share their first ten
  // characters. Twelve of them also take the numbering past one digit.
  for (int i = 0; i < 12; i++)
    ASSERT_EQ(put_file(mp + "/recording " + std::to_string(i) + ".video", pattern(3, uint32_t(i))), 0);

  // The whole path reaches the engine through the switch only up to the
  // switch's path limit; the engine itself takes final names of 255.
  const char *rest = nullptr;
  // Gets the mount entry so that the operations can be called directly. It is given back with
  // fs_mte_put before check_clean unmounts.
  fs_mte *m = fs_mount_lookup(mp.c_str(), &rest);
  ASSERT_NE(m, nullptr);
  std::string n255(251, 'x');
  n255 += ".abc";
  ASSERT_EQ(n255.size(), 255u);
  // Called this way, mkdir returns the status itself, not -1 with errno. The leading slash does
  // not count towards the 255.
  EXPECT_EQ(m->type->ops.mkdir(m, ("/" + n255).c_str(), 0), 0);
  std::string n256 = n255 + "d";
  EXPECT_EQ(m->type->ops.mkdir(m, ("/" + n256).c_str(), 0), FS_ENAMETOOLONG);
  // A name that is too long in the middle of a path gives the same error; it is not reported as a
  // missing directory.
  EXPECT_EQ(m->type->ops.mkdir(m, ("/" + n256 + "/x").c_str(), 0), FS_ENAMETOOLONG);
  // Three names FAT cannot store: a forbidden character, a reserved device name, and one of which
  // nothing is left once trailing dots and spaces are dropped. They answer ENOENT, unlike names
  // that are too long.
  EXPECT_EQ(m->type->ops.mkdir(m, "/bad|name", 0), FS_ENOENT);
  EXPECT_EQ(m->type->ops.mkdir(m, "/CON", 0), FS_ENOENT);
  EXPECT_EQ(m->type->ops.mkdir(m, "/ . ", 0), FS_ENOENT);
  // The repeat finds the full 255-character name made above, so lookup compares the whole length.
  EXPECT_EQ(m->type->ops.mkdir(m, ("/" + n255).c_str(), 0), FS_EEXIST);
  fs_mte_put(m);

  check_clean();
  expect_mtools("/" + prefix + "A", pattern(10, 1));
  expect_mtools("/" + prefix + "B", pattern(10, 2));
  for (int i = 0; i < 12; i++) expect_mtools("/recording " + std::to_string(i) + ".video", pattern(3, uint32_t(i)));
  std::string out;
  EXPECT_EQ(sh("mdir -b -i " + quote(img) + " ::/", &out), 0);
  // n255 is searched for in full, so a name cut short on the volume would fail here.
  EXPECT_NE(out.find(n255), std::string::npos) << out;
}

TEST_P(FatWrite, RenameMovesEntriesAndDirectories) {
  ASSERT_EQ(fs_posix_mkdir((mp + "/from").c_str(), 0), 0);
  ASSERT_EQ(fs_posix_mkdir((mp + "/from/inner").c_str(), 0), 0);
  ASSERT_EQ(fs_posix_mkdir((mp + "/to").c_str(), 0), 0);
  ASSERT_EQ(put_file(mp + "/from/inner/file.txt", pattern(700, 1)), 0);
  ASSERT_EQ(put_file(mp + "/other", pattern(5, 2)), 0);
  // Rename does not replace an existing target, and the later check of file.txt shows that its 700
  // bytes are untouched.
  EXPECT_EQ(fs_posix_rename((mp + "/other").c_str(), (mp + "/from/inner/file.txt").c_str()), -1);
  EXPECT_EQ(errno, FS_EEXIST);
  // Allowing this would cut the subtree off from the root and leave it linked only to itself.
  EXPECT_EQ(fs_posix_rename((mp + "/from").c_str(), (mp + "/from/inner/x").c_str()), -1);
  EXPECT_EQ(errno, FS_EINVAL) << "a directory cannot move below itself";
  EXPECT_EQ(fs_posix_rename((mp + "/missing").c_str(), (mp + "/x").c_str()), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // An open file follows its entry; what it writes after the rename lands.
  int fd = fs_posix_open((mp + "/other").c_str(), FS_O_WRONLY | FS_O_APPEND);
  // The handle stays open across the rename, so the append must update the size in the entry at
  // its new place: 5 bytes plus 2 make 7.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fs_posix_rename((mp + "/other").c_str(), (mp + "/to/A new name for other").c_str()), 0);
  ASSERT_EQ(fs_posix_write(fd, "!!", 2), 2);
  ASSERT_EQ(fs_posix_close(fd), 0);
  // A directory that changes its parent also needs its ".." entry pointed at the new one.
  ASSERT_EQ(fs_posix_rename((mp + "/from/inner").c_str(), (mp + "/to/moved").c_str()), 0);
  bytes other = pattern(5, 2);
  other.push_back('!');
  other.push_back('!');
  EXPECT_EQ(get_file(mp + "/to/A new name for other"), other);
  EXPECT_EQ(get_file(mp + "/to/moved/file.txt"), pattern(700, 1));
  // Shows that the old entry is gone and that nothing but the two standard entries remains.
  EXPECT_EQ(list(mp + "/from"), (std::vector<std::string>{".", ".."}));
  ASSERT_EQ(fs_posix_mkdir((mp + "/to/moved/sub").c_str(), 0), 0);
  check_clean();  // fsck.fat checks each ".." against its parent
  expect_mtools("/to/moved/file.txt", pattern(700, 1));
  expect_mtools("/to/A new name for other", other);
}

TEST_P(FatWrite, DeleteRules) {
  ASSERT_EQ(fs_posix_mkdir((mp + "/dir").c_str(), 0), 0);
  ASSERT_EQ(put_file(mp + "/dir/f", pattern(10, 1)), 0);
  EXPECT_EQ(fs_posix_rmdir((mp + "/dir").c_str()), -1);
  EXPECT_EQ(errno, FS_ENOTEMPTY);
  // Each call takes its own kind: unlink on a directory gives EACCES, rmdir on a file ENOTDIR.
  EXPECT_EQ(fs_posix_unlink((mp + "/dir").c_str()), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_rmdir((mp + "/dir/f").c_str()), -1);
  EXPECT_EQ(errno, FS_ENOTDIR);
  int fd = fs_posix_open((mp + "/dir/f").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  // The handle was opened for reading only, and even that blocks the delete.
  EXPECT_EQ(fs_posix_unlink((mp + "/dir/f").c_str()), -1) << "open by another";
  EXPECT_EQ(errno, FS_EACCES);
  fs_posix_close(fd);
  fs_posix_dir *dh = fs_posix_opendir((mp + "/dir").c_str());
  ASSERT_NE(dh, nullptr);
  // An open search does not keep a file inside the directory from being deleted, but it does keep
  // the directory itself until closedir.
  EXPECT_EQ(fs_posix_unlink((mp + "/dir/f").c_str()), 0);
  EXPECT_EQ(fs_posix_rmdir((mp + "/dir").c_str()), -1) << "a search holds it";
  EXPECT_EQ(errno, FS_EBUSY);
  fs_posix_closedir(dh);
  EXPECT_EQ(fs_posix_rmdir((mp + "/dir").c_str()), 0);
  uint32_t ro = FS_S_READ_BITS;
  ASSERT_EQ(put_file(mp + "/ro", pattern(10, 1)), 0);
  // Setting only the read bits takes the write permission away, which becomes FAT's read-only
  // attribute. It refuses both writing and deleting, while reading goes on.
  ASSERT_EQ(fs_set_attrib((mp + "/ro").c_str(), ro), 0);
  EXPECT_EQ(fs_posix_open((mp + "/ro").c_str(), FS_O_WRONLY), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_unlink((mp + "/ro").c_str()), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(get_file(mp + "/ro"), pattern(10, 1));
  check_clean();
  std::string out;
  sh("mattrib -i " + quote(img) + " ::/ro", &out);
  EXPECT_NE(out.find("R"), std::string::npos) << out;
}

// A write that fills the volume fails with 28 and leaves the position and
// the volume as they were; the space is usable again after a delete.
TEST_P(FatWrite, FullVolume) {
  uint64_t free_before = 0;
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free_before), 0);
  ASSERT_GT(free_before, 0u);
  int fd = fs_posix_open((mp + "/fill").c_str(), FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  // Three chunks take three quarters of the free space plus 3000 bytes and fit. A fourth would
  // need about 4000 bytes more than there is.
  const bytes chunk = pattern(free_before / 4 + 1000, 7);
  int written = 0;
  // Eight rounds are an upper bound, so the loop ends even if no write ever fails.
  for (int i = 0; i < 8; i++) {
    int n = fs_posix_write(fd, chunk.data(), int(chunk.size()));
    if (n < 0) {
      EXPECT_EQ(errno, FS_ENOSPC);
      break;
    }
    written++;
  }
  EXPECT_EQ(written, 3);
  // A write that does not fit stores nothing: the position is still at the end of the third chunk,
  // not somewhere inside the fourth.
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_CUR), int64_t(chunk.size()) * 3);
  uint64_t free_full = 0;
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free_full), 0);
  EXPECT_LT(free_full, chunk.size());
  EXPECT_EQ(put_file(mp + "/more", chunk), FS_ENOSPC);
  EXPECT_EQ(fs_posix_close(fd), 0);
  // The result is ignored because the failed put_file may or may not have left an entry behind.
  fs_posix_unlink((mp + "/more").c_str());
  ASSERT_EQ(fs_posix_unlink((mp + "/fill").c_str()), 0);
  uint64_t free_after = 0;
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free_after), 0);
  // Exact equality shows that no cluster was lost, neither by the failed writes nor by the
  // deletes.
  EXPECT_EQ(free_after, free_before);
  ASSERT_EQ(put_file(mp + "/again", chunk), 0);
  check_clean();
  expect_mtools("/again", chunk);
}

TEST_P(FatWrite, SizeControls) {
  uint32_t cluster = 0;
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_CLUSTER_BYTES, &cluster), 0);
  ASSERT_EQ(put_file(mp + "/f", pattern(cluster * 6, 3)), 0);
  int fd = fs_posix_open((mp + "/f").c_str(), FS_O_RDWR);
  ASSERT_GE(fd, 0);
  uint64_t free0 = 0;
  // Taken with the six clusters already in use, so the later figures are this value plus what the
  // controls give back.
  fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free0);
  // 257 shrinks by freeing the tail (it refused to before).
  EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_SET_SIZE, intptr_t(cluster * 2 + 5)), 0);
  fs_stat_rec sr;
  fs_posix_fstat(fd, &sr);
  EXPECT_EQ(sr.size, int64_t(cluster) * 2 + 5);
  uint64_t free1 = 0;
  fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free1);
  // Two clusters and 5 bytes still occupy three clusters, so three of the six come back.
  EXPECT_EQ(free1, free0 + uint64_t(cluster) * 3);
  // 258 grows by whole clusters; 257 above the size grows as 258 does.
  EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_GROW, intptr_t(cluster)), 0);
  fs_posix_fstat(fd, &sr);
  // The argument of grow is added to the size, so the 5 odd bytes stay: 2 clusters + 5 becomes 3
  // clusters + 5.
  EXPECT_EQ(sr.size, int64_t(cluster) * 3 + 5);
  // Set size takes the final size, not an amount to add.
  EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_SET_SIZE, intptr_t(cluster * 5)), 0);
  fs_posix_fstat(fd, &sr);
  EXPECT_EQ(sr.size, int64_t(cluster) * 5);
  // A growth of zero is an error, not a call without effect; an unknown control number gets a
  // different error, ENOTSUP.
  EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_GROW, 0), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_posix_fcntl(fd, 999, 0), -1);
  EXPECT_EQ(errno, FS_ENOTSUP);
  int fd2 = fs_posix_open((mp + "/f").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd2, 0);
  // Cutting the file would free clusters the second handle may still read, so it is refused until
  // fd2 is closed.
  EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_SET_SIZE, 0), -1) << "another holder";
  EXPECT_EQ(errno, FS_ESHARE);
  fs_posix_close(fd2);
  EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_SET_SIZE, 0), 0);
  fs_posix_fstat(fd, &sr);
  EXPECT_EQ(sr.size, 0);
  fs_posix_close(fd);
  uint64_t free2 = 0;
  fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free2);
  // At size 0 all six clusters are free again, though the file's entry remains.
  EXPECT_EQ(free2, free0 + uint64_t(cluster) * 6);
  check_clean();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatWrite, ::testing::ValuesIn(k_kinds),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- sharing ----------------------------------------------------------------------

struct share_case {
  const char *label;
  int first;
  int second;
  // Compared with errno, as open itself returns -1 on failure.
  int expect;  // 0 or the status of the second open
};
constexpr int RD = FS_O_RDONLY, WR = FS_O_WRONLY;
// Sharing requests travel in the two top bits of the open flags. 0x80000000 does not fit a signed
// int, so it is written as unsigned and cast.
constexpr int EXCL = int(0x40000000), DENYW = int(0x80000000u);
// Deny-write stops later writers but not later readers. Asked for after a writer is already there,
// it is refused to a second writer and granted to a reader.
const share_case k_share[] = {
    {"two_readers", RD, RD, 0},
    {"reader_then_writer", RD, WR, 0},
    {"truncate_while_open", RD, WR | FS_O_TRUNC, FS_ESHARE},
    {"exclusive_holder", RD | EXCL, RD, FS_ESHARE},
    {"asks_exclusive", RD, RD | EXCL, FS_ESHARE},
    {"writer_after_deny_write", RD | DENYW, WR, FS_ESHARE},
    {"reader_after_deny_write", RD | DENYW, RD, 0},
    {"deny_write_after_writer", WR, WR | DENYW, FS_ESHARE},
    {"deny_write_reader_after_writer", WR, RD | DENYW, 0},
};

class FatShare : public FatFixture, public ::testing::WithParamInterface<share_case> {};

TEST_P(FatShare, SecondOpener) {
  const share_case &c = GetParam();
  std::string img = image("s.img");
  MKFS(img, 4000, "-F 12");
  std::string mp = attach(img);
  ASSERT_EQ(put_file(mp + "/f", pattern(100, 1)), 0);
  int a = fs_posix_open((mp + "/f").c_str(), c.first);
  ASSERT_GE(a, 0);
  int b = fs_posix_open((mp + "/f").c_str(), c.second);
  // errno is read right after the failed open, before another call can change it. On success b is
  // closed, so that a alone still holds the file.
  if (c.expect) {
    EXPECT_EQ(b, -1);
    EXPECT_EQ(errno, c.expect);
  } else {
    EXPECT_GE(b, 0);
    fs_posix_close(b);
  }
  fs_posix_close(a);
  // With no holder left the same flags must work, even those just refused; a share entry left
  // behind by close would fail here.
  int again = fs_posix_open((mp + "/f").c_str(), c.second);
  EXPECT_GE(again, 0) << "the first holder's bits go with it";
  fs_posix_close(again);
}

INSTANTIATE_TEST_SUITE_P(Rules, FatShare, ::testing::ValuesIn(k_share),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- privileged files, time stamps, volume controls -----------------------------------

struct priv_run {
  // Carries the path into the thread and its two results back to the test.
  std::string path;
  int stat_result;
  int seen_hidden;
};

void privileged_thread(int, void *arg) {
  auto *r = static_cast<priv_run *>(arg);
  // The privilege belongs to the running thread, so it is set here and the test's own thread stays
  // without it.
  OS_THREAD_CURRENT_POINTER()->privileged_files = 1;
  fs_stat_rec sr;
  r->stat_result = fs_posix_stat((r->path + "/SYS").c_str(), &sr);
  r->seen_hidden = 0;
  for (auto &n : FatFixture::list(r->path)) r->seen_hidden += n == "HIDDEN";
  // The thread stays alive until it is deleted, which is what OS_THREAD_DELETE_WAIT in the test
  // waits for.
  OS_THREAD_AWAIT_DELETION();
}

TEST_F(FatFixture, SystemAndHiddenFilesNeedThePrivilege) {
  std::string img = image("p.img");
  MKFS(img, 4000, "-F 12");
  std::string scratch = tmp / "s";
  ASSERT_EQ(mcopy_in(img, pattern(10, 1), "/SYS", scratch), 0);
  ASSERT_EQ(mcopy_in(img, pattern(10, 2), "/HIDDEN", scratch), 0);
  ASSERT_EQ(sh("mattrib -i " + quote(img) + " +s ::/SYS"), 0);
  ASSERT_EQ(sh("mattrib -i " + quote(img) + " +h ::/HIDDEN"), 0);
  std::string mp = attach(img);
  fs_stat_rec sr;
  // The system attribute blocks stat and open but leaves the name in listings; the hidden
  // attribute takes the name out of them.
  EXPECT_EQ(fs_posix_stat((mp + "/SYS").c_str(), &sr), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_open((mp + "/SYS").c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EACCES);
  auto names = list(mp);
  EXPECT_EQ(std::count(names.begin(), names.end(), "HIDDEN"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SYS"), 1);

  // The results start at -2, a value neither can take, so a thread that never got to them is
  // noticed.
  priv_run r{mp, -2, -2};
  // Static, so the thread's control block and stack outlive the test function if an assertion
  // leaves it early.
  static os_thread th;
  static uint8_t stack[16384];
  ASSERT_EQ(OS_THREAD_CREATE(&th, "fat priv", privileged_thread, 0, &r, stack, sizeof stack, 10), 0);
  // r is read only after this, when the thread has finished writing to it.
  ASSERT_EQ(OS_THREAD_DELETE_WAIT(&th, 500), 0);
  EXPECT_EQ(r.stat_result, 0);
  EXPECT_EQ(r.seen_hidden, 1);
}

// Dates are converted over FAT's whole range, past 2038.
TEST_F(FatFixture, TimeStampsPast2038) {
  std::string img = image("t.img");
  MKFS(img, 4000, "-F 12");
  std::string mp = attach(img);
  uint32_t saved = ints_get_soft_secs();
  // The value needs all 32 bits and would be negative as a signed number. Its seconds are even
  // because FAT keeps the modification time in steps of two.
  const uint32_t when = 4102444800u + 3600 * 5 + 62;  // 2100-01-01 05:01:02
  ints_set_soft_secs(when);
  ASSERT_EQ(put_file(mp + "/future", pattern(5, 1)), 0);
  // The clock is shared by the whole program, so it is set back as soon as the file is written.
  ints_set_soft_secs(saved);
  fs_stat_rec sr;
  ASSERT_EQ(fs_posix_stat((mp + "/future").c_str(), &sr), 0);
  EXPECT_EQ(sr.mtime, when);
  EXPECT_EQ(sr.ctime, when);
  detach(mp);
  std::string out;
  ASSERT_EQ(sh("mdir -i " + quote(img) + " ::/future", &out), 0);
  EXPECT_NE(out.find("2100-01-01"), std::string::npos) << out;
}

TEST_F(FatFixture, DirtyWordOnFat32Only) {
  std::string img16 = image("d16.img"), img32 = image("d32.img");
  MKFS(img16, 8000, "-F 16 -s 1");
  MKFS(img32, 70000, "-F 32");
  std::string m16 = attach(img16), m32 = attach(img32);
  EXPECT_EQ(fs_path_ioctl(m16.c_str(), FAT_PATHCTL_MARK_IN_USE, nullptr), -1);
  EXPECT_EQ(errno, FS_ENOTSUP);
  raw_image r(img32);
  // Reads the second 32-bit entry of one FAT copy from the image while the volume is mounted, so a
  // change shows only once it has been written out. The bit is set when the volume is clean.
  auto entry1 = [&](uint32_t copy) { return r.peek32(r.fat_offset(copy) + 4); };
  EXPECT_TRUE(entry1(0) & 0x08000000);
  ASSERT_EQ(fs_path_ioctl(m32.c_str(), FAT_PATHCTL_MARK_IN_USE, nullptr), 0);
  EXPECT_FALSE(entry1(0) & 0x08000000);
  // Both FAT copies must carry the mark, or they would differ from each other.
  EXPECT_FALSE(entry1(1) & 0x08000000);
  ASSERT_EQ(fs_path_ioctl(m32.c_str(), FAT_PATHCTL_MARK_CLEAN, nullptr), 0);
  EXPECT_TRUE(entry1(0) & 0x08000000);
  EXPECT_TRUE(entry1(1) & 0x08000000);
  // Three different refusals: an unknown control code gives ENOTSUP, while a missing argument and
  // an unknown parameter number give EINVAL.
  EXPECT_EQ(fs_path_ioctl(m32.c_str(), 0x2000F0FF, nullptr), -1);
  EXPECT_EQ(errno, FS_ENOTSUP);
  EXPECT_EQ(fs_path_ioctl(m32.c_str(), FAT_PATHCTL_FREE_BYTES, nullptr), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  fat_parameter p{99, 0};
  EXPECT_EQ(fs_path_ioctl(m32.c_str(), FAT_PATHCTL_PARAMETER, &p), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  fat_volume_info vi;
  ASSERT_EQ(fs_path_ioctl(m32.c_str(), FAT_PATHCTL_VOLUME_INFO, &vi), 0);
  EXPECT_STREQ(vi.fs_name, "FAT");
  // The address is in bytes from the start of the volume; the size below counts the data clusters
  // only, without the FATs and the reserved sectors.
  EXPECT_EQ(vi.data_address, r.first_data * 512);
  EXPECT_EQ(vi.volume_bytes, uint64_t(r.clusters) * r.spc * 512);
  EXPECT_EQ(param(m32, FAT_PARAM_PARTITION_TYPE), 12u);
  EXPECT_EQ(param(m16, FAT_PARAM_PARTITION_TYPE), 14u);
}

// FSINFO values that are unknown or out of range are not believed: the
// free count is counted and the hint found by a scan.
TEST_F(FatFixture, Fsinfo_NextFreeUnknownOrOutOfRange) {
  // The three hints are the mark for unknown, a number below the first data cluster (2), and one
  // far beyond the last.
  for (uint32_t next : {0xFFFFFFFFu, 1u, 0x0FFFFFF0u}) {
    SCOPED_TRACE(next);
    std::string img = image("fsi.img");
    MKFS(img, 70000, "-F 32 -s 1");
    std::string scratch = tmp / "s";
    ASSERT_EQ(mcopy_in(img, pattern(30000, 1), "/A", scratch), 0);
    raw_image r(img);
    r.poke32(512 + 488, 0xFFFFFFFF);  // free count unknown
    r.poke32(512 + 492, next);
    std::string mp = attach(img);
    uint64_t free_bytes = 0;
    ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_BYTES, &free_bytes), 0);
    // The root directory takes 1 cluster and the 30000 bytes of A take 59 (58 full ones and a
    // part), so the count must leave out 60.
    EXPECT_EQ(free_bytes, uint64_t(r.clusters - 1 - 59) * 512);
    // Allocates with the bad hint in place; the check after the unmount would find clusters given
    // out twice.
    ASSERT_EQ(put_file(mp + "/B", pattern(9000, 2)), 0);
    detach(mp);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    bool ok;
    EXPECT_EQ(mread(img, "/A", scratch, &ok), pattern(30000, 1));
    EXPECT_EQ(mread(img, "/B", scratch, &ok), pattern(9000, 2));
  }
}

// ---- contiguous allocation ----------------------------------------------------------------

TEST_F(FatFixture, ContiguousFiles) {
  std::string img = image("c.img");
  MKFS(img, 70000, "-F 32 -s 1");
  std::string mp = attach(img);
  // Fragment the free space: 40 small files, every other one deleted.
  for (int i = 0; i < 40; i++) ASSERT_EQ(put_file(mp + "/s" + std::to_string(i), pattern(2048, 1)), 0);
  // Leaves 20 holes of 2048 bytes, four clusters each, between the files that stay.
  for (int i = 0; i < 40; i += 2) ASSERT_EQ(fs_posix_unlink((mp + "/s" + std::to_string(i)).c_str()), 0);
  fat_volume_info vi;
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_VOLUME_INFO, &vi), 0);
  // The fields are the size in bytes, a byte address as the hint (0 here) and the result, which
  // the call fills in.
  fat_contig_request req{10 * 1024 * 1024, 0, 0};
  ASSERT_EQ(fs_path_ioctl((mp + "/REC00001.VID").c_str(), FAT_PATHCTL_CREATE_CONTIG, &req), 0);
  const uint64_t result = req.result;
  // The run starts after the fragmented area: no hole of 10 MB lies in it.
  uint64_t last_small = 0;
  fs_dte *dev = nullptr;
  // The control writes through these two pointers: the file's byte address and the device it lies
  // on.
  fat_file_location loc{&last_small, &dev};
  int sfd = fs_posix_open((mp + "/s39").c_str(), FS_O_RDONLY);
  ASSERT_EQ(fs_posix_fcntl(sfd, FAT_F_LOCATION, intptr_t(&loc)), 0);
  fs_posix_close(sfd);
  // s39 was the last small file written and was not deleted, so free space begins 2048 bytes after
  // its start.
  EXPECT_EQ(result, last_small + 2048) << "the first run long enough, right after the holes";
  EXPECT_GT(result, vi.data_address);
  int fd = fs_posix_open((mp + "/REC00001.VID").c_str(), FS_O_RDWR);
  ASSERT_GE(fd, 0);
  fat_extent runs[4];
  fat_extent_request er{runs, 8};
  // A single extent proves that the file is contiguous; its address and length must match the
  // request.
  EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_EXTENTS, intptr_t(&er)), 1);
  EXPECT_EQ(runs[0].address, result);
  EXPECT_EQ(runs[0].length, 10u * 1024 * 1024);
  uint64_t addr = 0;
  loc = {&addr, &dev};
  ASSERT_EQ(fs_posix_fcntl(fd, FAT_F_LOCATION, intptr_t(&loc)), 0);
  EXPECT_EQ(addr, result);
  ASSERT_NE(dev, nullptr);
  // Written by byte address on the device, read back through the file.
  const bytes data = pattern(65536, 4);
  int st = 0;
  // Goes past the file system straight to the device. Reading it back at file offset 4096 shows
  // that the offset and the device address run in step and that no old copy of the data is
  // returned.
  ASSERT_EQ(fs_device_write(dev, addr + 4096, int(data.size()), data.data(), -1, &st), int(data.size()));
  ASSERT_EQ(fs_posix_lseek(fd, 4096, FS_SEEK_SET), 4096);
  bytes back(data.size());
  ASSERT_EQ(fs_posix_read(fd, back.data(), int(back.size())), int(back.size()));
  EXPECT_EQ(back, data);
  fs_posix_close(fd);
  // With no run long enough: 28 and no file left.
  fat_contig_request huge{60 * 1024 * 1024, 0, 0};
  EXPECT_EQ(fs_path_ioctl((mp + "/REC00002.VID").c_str(), FAT_PATHCTL_CREATE_CONTIG, &huge), -1);
  EXPECT_EQ(errno, FS_ENOSPC);
  fs_stat_rec sr;
  // The entry must not be left behind when the allocation fails.
  EXPECT_EQ(fs_posix_stat((mp + "/REC00002.VID").c_str(), &sr), -1);
  // A hint beyond the last cluster: 28.
  fat_contig_request beyond{4096, uint64_t(70000) * 512, 0};
  EXPECT_EQ(fs_path_ioctl((mp + "/REC00003.VID").c_str(), FAT_PATHCTL_CREATE_CONTIG, &beyond), -1);
  EXPECT_EQ(errno, FS_ENOSPC);
  // Free extents: the holes of 2 KB and the big free tail.
  fat_extent ext[64];
  fat_extent_query q{ext, 128, 1, 0};
  // The third field is the smallest length to report: with 1 byte the holes count, with 1 MB below
  // only the tail is left.
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_EXTENTS, &q), 0);
  EXPECT_GE(q.result, 20u);
  fat_extent_query big{ext, 128, 1024 * 1024, 0};
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_FREE_EXTENTS, &big), 0);
  EXPECT_EQ(big.result, 1u);
  detach(mp);
  std::string report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// A medium that cannot be written: writes refused with 301, reads work.
TEST_F(FatFixture, WriteProtectedMedium) {
  std::string img = image("ro.img");
  MKFS(img, 4000, "-F 12");
  std::string scratch = tmp / "s";
  ASSERT_EQ(mcopy_in(img, pattern(100, 1), "/A", scratch), 0);
  // The last argument makes the device write-protected, so the file had to be put on the image
  // beforehand. Reads must go on as usual.
  std::string mp = attach(img, nullptr, 1);
  EXPECT_EQ(get_file(mp + "/A"), pattern(100, 1));
  EXPECT_EQ(fs_posix_open((mp + "/A").c_str(), FS_O_WRONLY), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_open((mp + "/B").c_str(), FS_O_WRONLY | FS_O_CREAT), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_mkdir((mp + "/D").c_str(), 0), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_unlink((mp + "/A").c_str()), -1);
  EXPECT_EQ(errno, FS_EACCES);
}

// Tables: every open file takes a PC_FILE; the 257th open gives 24.
TEST_F(FatFixture, FileTableFull) {
  std::string img = image("ft.img");
  MKFS(img, 4000, "-F 12");
  std::string mp = attach(img);
  // One file is enough, since each open takes an entry of its own even for the same file.
  ASSERT_EQ(put_file(mp + "/f", pattern(1, 1)), 0);
  std::vector<int> fds;
  for (int i = 0; i < FAT_FILES_MAX; i++) {
    int fd = fs_posix_open((mp + "/f").c_str(), FS_O_RDONLY);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  EXPECT_EQ(fs_posix_open((mp + "/f").c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EMFILE);
  // Closed here so that the full table does not carry over into later tests.
  for (int fd : fds) fs_posix_close(fd);
}

// Unmount with files still open: their entries are written, later calls
// on them answer 301 and close frees them.
TEST_F(FatFixture, UnmountWithOpenFiles) {
  std::string img = image("u.img");
  MKFS(img, 4000, "-F 12");
  std::string mp = attach(img);
  int fd = fs_posix_open((mp + "/open").c_str(), FS_O_WRONLY | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fs_posix_write(fd, "abc", 3), 3);
  // Unmounts while fd is open; the three bytes and the file's size must reach the image now, as
  // the later close can no longer write.
  detach(mp);
  EXPECT_EQ(fs_posix_write(fd, "d", 1), -1);
  EXPECT_EQ(errno, FS_EACCES);
  // The descriptor outlives the volume and still has to be closed, which succeeds although writing
  // through it is refused.
  EXPECT_EQ(fs_posix_close(fd), 0);
  std::string report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
  std::string scratch = tmp / "s";
  bool ok;
  EXPECT_EQ(mread(img, "/open", scratch, &ok), (bytes{'a', 'b', 'c'}));
}

}  // namespace
