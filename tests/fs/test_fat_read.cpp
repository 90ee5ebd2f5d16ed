// The FAT engine's read path on volumes made by the real tools: mount at the
// cluster counts of every type boundary, lookup, read, listing and stat of
// files written by mcopy; hostile images refused without touching them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

// One row of the volume table: how mkfs.fat makes the image and what the engine must then report.
// The width counts four-bit digits per FAT entry, so 3, 4 and 8 stand for 12, 16 and 32 bits.
struct volume_case {
  const char *label;
  uint64_t sectors;
  const char *mkfs_args;
  uint64_t total_override;  // written into the boot record afterwards (0: none)
  int width;                // FAT width the engine must report (3, 4, 8)
  // 0 skips the check of the image's cluster count.
  uint32_t clusters;
};

// Cluster counts at each boundary of the published rule (fewer than 4085
// is FAT12, fewer than 65525 FAT16), as mkfs.fat makes them; 4085 and 4086
// clusters (which mkfs.fat does not make) by shortening a FAT16 volume.
const volume_case k_volumes[] = {
    {"fat12_floppy", 2880, "-F 12", 0, 3, 0},
    {"fat12_4084", 4141, "-a -F 12 -s 1 -r 512", 0, 3, 4084},
    {"fat16_4085", 4152, "-a -F 16 -s 1 -r 512", 4150, 4, 4085},
    {"fat16_4086", 4152, "-a -F 16 -s 1 -r 512", 4151, 4, 4086},
    {"fat16_4087", 4152, "-a -F 16 -s 1 -r 512", 0, 4, 4087},
    {"fat16_65524", 66069, "-a -I -F 16 -s 1 -r 512", 0, 4, 65524},
    {"fat32_65525", 66581, "-a -F 32 -s 1", 0, 8, 65525},
    {"fat32_4k", 1200000, "-F 32", 0, 8, 0},
    {"fat16_4k", 131072, "-F 16 -s 8", 0, 4, 0},
};

class FatRead : public FatFixture, public ::testing::WithParamInterface<volume_case> {};

TEST_P(FatRead, FilesWrittenByMcopyReadBackExactly) {
  const volume_case &c = GetParam();
  std::string img = image("v.img");
  MKFS(img, c.sectors, c.mkfs_args);
  // 4152 sectors at one sector per cluster give 4087 clusters, so a total of 4150 leaves 4085 and
  // 4151 leaves 4086. The total at offset 19 is a 16-bit field, so an override must stay below
  // 65536.
  if (c.total_override) {
    raw_image r(img);
    r.poke16(19, uint32_t(c.total_override));
  }
  // Opened after the override, so the counts used below come from the changed total.
  raw_image r(img);
  if (c.clusters) {
    ASSERT_EQ(r.clusters, c.clusters) << "fixture image";
  }
  std::string scratch = tmp / "scratch";
  // 13 bytes stay within one sector, 50000 need a chain of clusters, and 1537 is one byte more
  // than three sectors.
  const bytes small = pattern(13, 1);
  const bytes medium = pattern(50000, 2);
  const bytes lfn = pattern(1537, 3);
  const std::string long_name = "A long file name, with spaces and 'quotes' + more.bin";
  ASSERT_EQ(mcopy_in(img, small, "/HELLO.TXT", scratch), 0);
  ASSERT_EQ(mcopy_in(img, {}, "/EMPTY.DAT", scratch), 0);
  ASSERT_EQ(mmd(img, "/Sub Dir"), 0);
  ASSERT_EQ(mmd(img, "/Sub Dir/deeper"), 0);
  ASSERT_EQ(mcopy_in(img, medium, "/Sub Dir/deeper/data.bin", scratch), 0);
  ASSERT_EQ(mcopy_in(img, lfn, "/" + long_name, scratch), 0);
  // Checked before the mount, so that a later failure points at the engine and not at the image.
  ASSERT_TRUE(fsck_clean(img));

  std::string mp = attach(img);
  ASSERT_FALSE(mp.empty());
  EXPECT_EQ(param(mp, FAT_PARAM_FAT_WIDTH), uint32_t(c.width));
  // Data clusters are numbered from 2, so the highest number is the count plus one: 4084 clusters
  // end at number 4085.
  EXPECT_EQ(param(mp, FAT_PARAM_MAX_CLUSTER), r.clusters + 1);
  int st = -1;
  EXPECT_EQ(get_file(mp + "/HELLO.TXT", &st), small);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(get_file(mp + "/hello.txt", &st), small) << "names match without regard to case";
  // An empty result could also come from a failed read; the status tells the two apart.
  EXPECT_EQ(get_file(mp + "/EMPTY.DAT", &st), bytes{});
  EXPECT_EQ(st, 0);
  // 50000 bytes in steps of 777 take 64 full reads and one of 272, so reads begin and end inside
  // sectors.
  EXPECT_EQ(get_file(mp + "/sub dir/DEEPER/data.bin", &st, 777), medium) << "odd read sizes";
  EXPECT_EQ(get_file(mp + "/" + long_name, &st), lfn);
  EXPECT_EQ(st, 0);

  std::vector<std::string> names = list(mp);
  // Compared as a set, so the order of the entries does not matter. The root must list no "." and
  // "..", while the subdirectory below must.
  std::set<std::string> got(names.begin(), names.end());
  // The long name has 53 characters, so the cut at 63 leaves it whole here.
  std::string cut = long_name.substr(0, 63);  // the directory record's name field
  EXPECT_EQ(got, (std::set<std::string>{"HELLO.TXT", "EMPTY.DAT", "Sub Dir", cut}));
  std::vector<std::string> sub = list(mp + "/Sub Dir");
  EXPECT_EQ(std::set<std::string>(sub.begin(), sub.end()),
            (std::set<std::string>{".", "..", "deeper"}));

  fs_stat_rec sr;
  ASSERT_EQ(fs_posix_stat((mp + "/Sub Dir/deeper/data.bin").c_str(), &sr), 0);
  EXPECT_EQ(sr.size, int64_t(medium.size()));
  EXPECT_TRUE(sr.mode & FS_S_IFREG);
  ASSERT_EQ(fs_posix_stat((mp + "/Sub Dir").c_str(), &sr), 0);
  EXPECT_TRUE(sr.mode & FS_S_IFDIR);
  // A FAT root has no directory entry of its own, so this record cannot be read from one as it is
  // for "Sub Dir".
  ASSERT_EQ(fs_posix_stat(mp.c_str(), &sr), 0);
  EXPECT_TRUE(sr.mode & FS_S_IFDIR);
  EXPECT_EQ(fs_posix_stat((mp + "/missing").c_str(), &sr), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // The error depends on where the path breaks: a missing parent gives ENOENT, a file used as a
  // directory ENOTDIR, and a directory opened as a file EACCES.
  EXPECT_EQ(fs_posix_open((mp + "/nodir/x").c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_posix_open((mp + "/HELLO.TXT/x").c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOTDIR);
  EXPECT_EQ(fs_posix_open((mp + "/Sub Dir").c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EACCES);
}

// The labels become part of the test names, so they must be unique and hold nothing but letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, FatRead, ::testing::ValuesIn(k_volumes),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(FatFixture, SeekReadAndStatTimes) {
  std::string img = image("t.img");
  MKFS(img, 8192, "-F 16 -s 1");
  std::string scratch = tmp / "s";
  const bytes data = pattern(20000, 9);
  write_host(scratch, data);
  // 2030-06-15 12:34:56 UTC: stamps beyond 2038 are checked in the write tests.
  ASSERT_EQ(sh("touch -d '2030-06-15 12:34:56' " + quote(scratch)), 0);
  // -m keeps the modification time set by touch; without it the copy would carry the time of
  // copying.
  ASSERT_EQ(sh("mcopy -m -i " + quote(img) + " " + quote(scratch) + " ::/T.BIN"), 0);
  std::string mp = attach(img);
  fs_stat_rec sr;
  ASSERT_EQ(fs_posix_stat((mp + "/T.BIN").c_str(), &sr), 0);
  // 22080 days and 45296 seconds after 1970 began. FAT keeps this time in steps of two seconds, so
  // the even 56 comes back unchanged.
  EXPECT_EQ(sr.mtime, 1907757296u);
  int fd = fs_posix_open((mp + "/T.BIN").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[100];
  // 24 sectors are 12288 bytes, so the read starts 57 bytes into a sector.
  EXPECT_EQ(fs_posix_lseek(fd, 12345, FS_SEEK_SET), 12345);
  EXPECT_EQ(fs_posix_read(fd, buf, 100), 100);
  EXPECT_EQ(0, memcmp(buf, data.data() + 12345, 100));
  // 20000 - 50 is 19950. The next read asks for 100 bytes and gets the 50 that are left; the one
  // after it gets 0, which means end of file and not an error.
  EXPECT_EQ(fs_posix_lseek(fd, -50, FS_SEEK_END), 19950);
  EXPECT_EQ(fs_posix_read(fd, buf, 100), 50);
  EXPECT_EQ(0, memcmp(buf, data.data() + 19950, 50));
  EXPECT_EQ(fs_posix_read(fd, buf, 100), 0);
  EXPECT_EQ(fs_posix_lseek(fd, -1, FS_SEEK_SET), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_posix_write(fd, buf, 1), -1) << "opened for reading only";
  EXPECT_EQ(errno, FS_EBADF);
  ASSERT_EQ(fs_posix_fstat(fd, &sr), 0);
  EXPECT_EQ(sr.size, 20000);
  EXPECT_EQ(fs_posix_close(fd), 0);
}

// A search pattern set on an open directory (directory control 512); a
// rewind is the only seek a directory takes.
TEST_F(FatFixture, DirectorySearchPattern) {
  std::string img = image("p.img");
  MKFS(img, 4000, "-F 12");
  std::string scratch = tmp / "s";
  for (const char *n : {"/A.TXT", "/B.TXT", "/C.DAT", "/Long name.txt"})
    ASSERT_EQ(mcopy_in(img, pattern(5, 1), n, scratch), 0);
  std::string mp = attach(img);
  fs_dir_handle *h = fs_opendir(mp.c_str());
  ASSERT_NE(h, nullptr);
  const char *pat = "*.TXT";
  // The control takes the address of a variable that holds the pattern's address, hence the extra
  // step through arg.
  intptr_t arg = reinterpret_cast<intptr_t>(pat);
  ASSERT_EQ(fs_fcntl(int(h->index), 512, &arg), 0);
  std::set<std::string> got;
  while (fs_dirent *e = fs_readdir(h)) got.insert(e->name);
  // "Long name.txt" must be found by the upper-case pattern, and C.DAT must be left out.
  EXPECT_EQ(got, (std::set<std::string>{"A.TXT", "B.TXT", "Long name.txt"}));
  EXPECT_EQ(fs_rewinddir(h), 0);
  EXPECT_NE(fs_readdir(h), nullptr);
  EXPECT_EQ(fs_lseek(int(h->index), 5, FS_SEEK_SET), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_closedir(h), 0);
}

// ---- hostile images --------------------------------------------------------------

struct damage_case {
  const char *label;
  const char *mkfs_args;
  uint64_t sectors;
  uint64_t offset;  // byte offset in the image (boot sector fields)
  int size;         // 1, 2 or 4
  uint32_t value;
};

// Each row spoils one field of a good boot record. The totals 60000 and 0xFFFFFFF0 exceed the 8192
// and 70000 sectors of their images. A FAT of one sector holds 256 entries of 16 bits, far too few
// for a volume of about 8000 clusters.
const damage_case k_bad_boot[] = {
    {"bytes_per_sector_0", "-F 16 -s 1", 8192, 11, 2, 0},
    {"bytes_per_sector_4096", "-F 16 -s 1", 8192, 11, 2, 4096},
    {"sectors_per_cluster_0", "-F 16 -s 1", 8192, 13, 1, 0},
    {"sectors_per_cluster_3", "-F 16 -s 1", 8192, 13, 1, 3},
    {"reserved_0", "-F 16 -s 1", 8192, 14, 2, 0},
    {"fats_0", "-F 16 -s 1", 8192, 16, 1, 0},
    {"root_entries_0_on_fat16", "-F 16 -s 1", 8192, 17, 2, 0},
    {"total_beyond_medium", "-F 16 -s 1", 8192, 19, 2, 60000},
    {"fat_size_0", "-F 16 -s 1", 8192, 22, 2, 0},
    {"fat_too_small", "-F 16 -s 1", 8192, 22, 2, 1},
    {"no_jump", "-F 16 -s 1", 8192, 0, 1, 0},
    {"fat32_root_cluster_0", "-F 32", 70000, 44, 4, 0},
    {"fat32_root_cluster_huge", "-F 32", 70000, 44, 4, 0x0FFFFFF0},
    {"fat32_total_beyond", "-F 32", 70000, 32, 4, 0xFFFFFFF0},
    {"fat32_active_fat_9", "-F 32", 70000, 40, 2, 0x89},
    {"fat32_version_1", "-F 32", 70000, 42, 2, 1},
};

class FatBadBoot : public FatFixture, public ::testing::WithParamInterface<damage_case> {};

TEST_P(FatBadBoot, RefusedWithoutWritingTheImage) {
  const damage_case &c = GetParam();
  std::string img = image("bad.img");
  MKFS(img, c.sectors, c.mkfs_args);
  raw_image r(img);
  if (c.size == 1) r.write_at(c.offset, {uint8_t(c.value)});
  else if (c.size == 2) r.poke16(c.offset, c.value);
  else r.poke32(c.offset, c.value);
  // Taken after the damage and before the mount, so a difference at the end can come only from the
  // mount attempt.
  bytes before = read_host(img);
  int st = 0;
  std::string mp = attach(img, &st);
  EXPECT_TRUE(mp.empty());
  EXPECT_EQ(st, FS_EBADFORMAT);
  EXPECT_EQ(read_host(img), before) << "a refused volume is not written";
}

INSTANTIATE_TEST_SUITE_P(Boot, FatBadBoot, ::testing::ValuesIn(k_bad_boot),
                         [](const auto &info) { return std::string(info.param.label); });

// Chains that loop, leave the volume or end early are reported as a broken
// chain (203), never followed outside the volume.
TEST_F(FatFixture, BrokenChainsAreRefusedNotFollowed) {
  for (int fat : {12, 16, 32}) {
    SCOPED_TRACE(fat);
    std::string img = image("chain.img");
    // One sector per cluster makes each 4096-byte file a chain of 8 clusters, whatever the FAT
    // type.
    MKFS(img, fat == 32 ? 70000 : fat == 16 ? 8192 : 4000, "-F " + std::to_string(fat) + " -s 1");
    std::string scratch = tmp / "s";
    ASSERT_EQ(mcopy_in(img, pattern(4096, 5), "/LOOP.BIN", scratch), 0);
    ASSERT_EQ(mcopy_in(img, pattern(4096, 6), "/FAR.BIN", scratch), 0);
    ASSERT_EQ(mcopy_in(img, pattern(4096, 7), "/SHORT.BIN", scratch), 0);
    ASSERT_EQ(mcopy_in(img, pattern(4096, 8), "/GOOD.BIN", scratch), 0);
    ASSERT_EQ(mmd(img, "/DIRLOOP"), 0);
    raw_image r(img);
    // Directory entries hold the name as 8 plus 3 characters padded with spaces and without the
    // dot, so the search text has that form.
    uint32_t loop = r.entry_cluster(r.root_entry("LOOP    BIN"));
    uint32_t far = r.entry_cluster(r.root_entry("FAR     BIN"));
    uint32_t shrt = r.entry_cluster(r.root_entry("SHORT   BIN"));
    uint32_t dir = r.entry_cluster(r.root_entry("DIRLOOP    "));
    // Cluster 0 in an entry means no data; going on with it would change the reserved entries at
    // the start of the FAT.
    ASSERT_TRUE(loop && far && shrt && dir);
    // Relies on the file lying in consecutive clusters, as it does on a fresh volume. The chain
    // now runs loop, loop + 1, loop + 2 and back to loop.
    r.fat_put(loop + 2, loop);                      // 4 clusters of 512: the third points back
    r.fat_put(far + 1, r.clusters + 50);            // beyond the last cluster
    // Leaves two clusters, 1024 bytes, under an entry that still claims 4096.
    r.fat_put(shrt + 1, fat == 12 ? 0xFFF : fat == 16 ? 0xFFFF : 0x0FFFFFFF);  // ends early
    r.fat_put(dir, dir);                            // a directory chain that loops
    bytes before = read_host(img);
    std::string mp = attach(img);
    int st = 0;
    get_file(mp + "/LOOP.BIN", &st);  // the size bounds the read; the data repeats
    // 4096 bytes end exactly on a cluster boundary, so one more byte needs a new cluster, and
    // linking it needs the last one of the chain.
    int fd = fs_posix_open((mp + "/LOOP.BIN").c_str(), FS_O_WRONLY | FS_O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs_posix_write(fd, "x", 1), -1) << "growing needs the chain's end";
    EXPECT_EQ(errno, FS_EBADFORMAT);
    EXPECT_EQ(fs_posix_close(fd), 0);
    get_file(mp + "/FAR.BIN", &st);
    EXPECT_EQ(st, FS_EBADFORMAT);
    get_file(mp + "/SHORT.BIN", &st);
    EXPECT_EQ(st, FS_EBADFORMAT);
    EXPECT_EQ(get_file(mp + "/GOOD.BIN", &st), pattern(4096, 8));
    // A looping directory is read until its entry limit, then ends.
    fs_stat_rec sr;
    // What matters for the looping directory is that both calls return; the listing's content is
    // not checked.
    EXPECT_EQ(fs_posix_stat((mp + "/DIRLOOP/none").c_str(), &sr), -1);
    list(mp + "/DIRLOOP");
    // Unmounted before the comparison, so that anything written by the unmount would show as well.
    detach(mp);
    EXPECT_EQ(read_host(img), before) << "failed operations write nothing";
  }
}

}  // namespace
