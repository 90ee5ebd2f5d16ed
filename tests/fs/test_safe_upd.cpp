// UPDATE_FS: the trailer and its sums, commits through the type, the files
// a crash leaves behind (made by hand here; the killed-process tests are in
// test_safe_upd_torn.cpp), listings, seeks, stat, rename and unlink.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/fs_posix.h"
#include "fs/safe_upd.h"
#include "platform/fileio.h"
#include "tests/fs/memfs.h"

namespace {

using fs_test::fs_fixture;
using fs_test::temp_dir;

// Reads the raw bytes below UPDATE_FS, trailer included. A file that cannot be opened gives an
// empty string, for which magic_of returns 0.
std::string host_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes past UPDATE_FS, with no trailer added, so a test can put any shadow or plain file in
// place byte for byte.
void host_write(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool host_exists(const std::string &path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

uint16_t sum_of(const std::string &data) {
  updfs_sum s{};
  updfs_sum_add(&s, data.data(), data.size());
  return updfs_sum_value(&s);
}

// Builds the 12 bytes that describe data without appending them. Passing a string other than the
// one stored gives a trailer that is valid in itself but does not fit the file.
std::string trailer(const std::string &data, uint32_t magic) {
  uint8_t t[UPDFS_TRAILER_SIZE];
  updfs_trailer_make(t, uint32_t(data.size()), sum_of(data), magic);
  return std::string(reinterpret_cast<char *>(t), UPDFS_TRAILER_SIZE);
}

// The magic of the trailer at the end of a host file (0 when none).
uint32_t magic_of(const std::string &file) {
  if (file.size() < size_t(UPDFS_TRAILER_SIZE)) return 0;
  uint32_t length, magic;
  uint16_t sum;
  // The literal 12 has to stay equal to UPDFS_TRAILER_SIZE, which the size check above uses to
  // keep this pointer inside the string.
  const uint8_t *t = reinterpret_cast<const uint8_t *>(file.data() + file.size() - 12);
  // magic has no initial value, so it is used only when the parse reports success.
  return updfs_trailer_parse(t, &length, &sum, &magic) ? magic : 0;
}

// Repeatable pseudo-random bytes from a linear congruential step that wraps at 32 bits. A byte
// depends only on the seed and its index, so with one seed a short pattern is a prefix of a longer
// one; tests that replace content use different seeds so that old and new bytes differ.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

// Other tests of this program fill the table of file-system types to its
// limit: the type is registered before any test runs.
struct register_type : testing::Environment {
  void SetUp() override {
    memfs::ensure_types();
    updfs_register();
  }
};
// The initialiser runs before main, which puts the environment in place before RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so it must not be deleted here.
testing::Environment *const g_register_type = testing::AddGlobalTestEnvironment(new register_type);

// A host directory on the platform at /sud, and UPDATE_FS at /SAFE_UPD.
struct SafeUpd : fs_fixture {
  temp_dir host;
  void SetUp() override {
    fs_fixture::SetUp();
    // The type is already registered by the global environment; registering it again has to return
    // 0 as well.
    ASSERT_EQ(updfs_register(), 0);
    ASSERT_EQ(fileio_mount(host.path.c_str(), "/sud", "hostdir"), 0);
    ASSERT_EQ(fs_mount("", UPDFS_MOUNT_POINT, UPDFS_TYPE_NAME), 0);
  }
  // Unmounts in the reverse order of SetUp, UPDATE_FS first, because its files live on the /sud
  // mount.
  void TearDown() override {
    EXPECT_EQ(fs_umount(UPDFS_MOUNT_POINT), 0);
    EXPECT_EQ(fileio_umount("/sud"), 0);
    fs_fixture::TearDown();
  }

  // Writes data through /SAFE_UPD/sud/<name> with the flags given.
  void put(const std::string &name, const std::string &data,
           int flags = FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC) {
    int fd = fs_posix_open(("/SAFE_UPD/sud/" + name).c_str(), flags);
    ASSERT_GE(fd, FS_POSIX_FD_BASE) << "errno " << errno;
    // Empty data makes no write call at all, so the test sees what open and close do by
    // themselves. The result then depends on whether the flags hold FS_O_TRUNC.
    if (!data.empty()) {
      ASSERT_EQ(fs_posix_write(fd, data.data(), int(data.size())), int(data.size()));
    }
    // Tests look at the host files as soon as put returns, so the commit has to be finished when
    // close reports 0.
    ASSERT_EQ(fs_posix_close(fd), 0);
  }

  std::string get(const std::string &name) {
    int fd = fs_posix_open(("/SAFE_UPD/sud/" + name).c_str(), FS_O_RDONLY);
    EXPECT_GE(fd, FS_POSIX_FD_BASE) << "errno " << errno;
    if (fd < 0) return "<none>";
    std::string out;
    char buffer[65536];
    // A read error ends the loop just as the end of the file does, so it shows up as short content
    // in the caller's comparison.
    for (int n; (n = fs_posix_read(fd, buffer, int(sizeof buffer))) > 0;) out.append(buffer, size_t(n));
    EXPECT_EQ(fs_posix_close(fd), 0);
    return out;
  }
};

TEST(SafeUpdFormat, TrailerBytesAndSums) {
  // Words 0x0201 and 0x0003 (odd last byte as a low byte).
  EXPECT_EQ(sum_of("\x01\x02\x03"), 0x0204);
  // The end-around carry: 0xFFFF + 0x0001 folds to 0x0001.
  EXPECT_EQ(sum_of(std::string("\xFF\xFF\x01\x00", 4)), 0x0001);
  EXPECT_EQ(sum_of(""), 0);
  uint8_t t[12];
  updfs_trailer_make(t, 5, 0x0204, UPDFS_MAGIC_COMPLETE);
  // The expected bytes are spelled out because a round trip alone would still pass if make and
  // parse changed their layout together.
  const uint8_t want[12] = {0x05, 0x00, 0x00, 0x00, 0x04, 0x02, 0x86, 0x64, 0x00, 0x44, 0x70, 0x55};
  EXPECT_EQ(memcmp(t, want, 12), 0);
  uint32_t length = 0, magic = 0;
  uint16_t sum = 0;
  ASSERT_EQ(updfs_trailer_parse(t, &length, &sum, &magic), 1);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(sum, 0x0204);
  EXPECT_EQ(magic, UPDFS_MAGIC_COMPLETE);
  // Changes one bit in each of the 12 bytes in turn. The parse is given no file data, so the
  // trailer must detect damage to itself, wherever it falls.
  for (int i = 0; i < 12; i++) {
    uint8_t bad[12];
    memcpy(bad, t, 12);
    bad[i] ^= 0x10;
    EXPECT_EQ(updfs_trailer_parse(bad, &length, &sum, &magic), 0) << "byte " << i;
  }
}

TEST(SafeUpdFormat, SumIsTheSameWhateverThePieces) {
  std::string data = pattern(1001, 3);
  uint16_t whole = sum_of(data);
  // The cuts at 1, 3 and 999 split a 16-bit word between two calls, so the state must remember a
  // pending odd byte; 2 and 500 fall on word boundaries.
  for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(500), size_t(999)}) {
    updfs_sum s{};
    updfs_sum_add(&s, data.data(), cut);
    updfs_sum_add(&s, data.data() + cut, data.size() - cut);
    EXPECT_EQ(updfs_sum_value(&s), whole) << "cut at " << cut;
  }
}

TEST_F(SafeUpd, CommitLeavesTrailerAndCopiedShadow) {
  std::string data = pattern(300 * 1024 + 7, 1);  // three buffer pieces, odd length
  put("a.dat", data);
  std::string real = host_read(host / "a.dat");
  ASSERT_EQ(real.size(), data.size() + 12);
  EXPECT_EQ(real.substr(0, data.size()), data);
  // The two files end with different magics: the real file keeps the complete one, while its
  // shadow is marked copied so that later opens do not apply it again.
  EXPECT_EQ(real.substr(data.size()), trailer(data, UPDFS_MAGIC_COMPLETE));
  std::string shadow = host_read(host / "a.dat_upd");
  EXPECT_EQ(shadow.substr(0, data.size()), data);
  EXPECT_EQ(magic_of(shadow), UPDFS_MAGIC_COPIED);
  EXPECT_EQ(get("a.dat"), data);
  fs_stat_rec st;
  ASSERT_EQ(fs_posix_stat("/SAFE_UPD/sud/a.dat", &st), 0);
  // The size reported is the logical one, 307207, although the host file has 307219 bytes with its
  // trailer.
  EXPECT_EQ(st.size, int64_t(data.size()));
}

TEST_F(SafeUpd, FileWrittenElsewhereOpensWithItsWholeSize) {
  // At 15 bytes the text is longer than a trailer, so the size alone cannot show that none is
  // there; the last 12 bytes have to fail the parse.
  host_write(host / "plain.txt", "no trailer here");
  EXPECT_EQ(get("plain.txt"), "no trailer here");
  int fd = fs_posix_open("/SAFE_UPD/sud/plain.txt", FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_END), 15);
  fs_stat_rec st;
  EXPECT_EQ(fs_posix_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, 15);
  EXPECT_EQ(fs_posix_close(fd), 0);
}

TEST_F(SafeUpd, CompleteShadowIsFinishedByTheNextOpen) {
  // A crash after step 2 of a commit: the real file holds version 1, the
  // shadow copy version 2 with a complete trailer.
  put("b.dat", "version one");
  std::string v2 = "version two, longer";
  host_write(host / "b.dat_upd", v2 + trailer(v2, UPDFS_MAGIC_COMPLETE));
  // This open is read-only, yet it has to bring the real file up to date and mark the shadow
  // copied before any data is read.
  EXPECT_EQ(get("b.dat"), v2);
  EXPECT_EQ(magic_of(host_read(host / "b.dat_upd")), UPDFS_MAGIC_COPIED);
  std::string real = host_read(host / "b.dat");
  EXPECT_EQ(real, v2 + trailer(v2, UPDFS_MAGIC_COMPLETE));
  // stat finishes it too.
  std::string v3 = "v3";
  // The new version is shorter than the real file, which now has 19 + 12 = 31 bytes, so a size of
  // 2 can only come from the finished version's trailer.
  host_write(host / "b.dat_upd", v3 + trailer(v3, UPDFS_MAGIC_COMPLETE));
  fs_stat_rec st;
  ASSERT_EQ(fs_posix_stat("/SAFE_UPD/sud/b.dat", &st), 0);
  EXPECT_EQ(st.size, 2);
}

TEST_F(SafeUpd, DamagedShadowIsIgnored) {
  put("c.dat", "old content");
  struct shadow_case {
    const char *what;
    std::string bytes;
  };
  std::string v2 = "new content";
  std::string good = v2 + trailer(v2, UPDFS_MAGIC_COMPLETE);
  std::string bad_sum = good;
  // The trailer stays intact and parses; only summing the data again reveals the changed bit.
  bad_sum[0] ^= 1;
  std::string cut = good.substr(0, good.size() - 3);
  // This trailer passes its own check but claims 13 bytes where only 11 precede it, so the length
  // must be compared with the file size as well.
  std::string too_long = v2 + trailer(v2 + "xx", UPDFS_MAGIC_COMPLETE);  // length beyond the data
  // Nothing is damaged here. The content differs from the real file on purpose, to show that the
  // copied mark alone keeps a shadow from being used.
  std::string copied = v2 + trailer(v2, UPDFS_MAGIC_COPIED);
  const shadow_case cases[] = {
      {"data changed after the trailer", bad_sum},
      {"trailer cut", cut},
      {"length above the size", too_long},
      {"already copied", copied},
      {"shorter than a trailer", "short"},
  };
  // The real file is written once, before the loop, so a shadow wrongly applied in one case would
  // make the later cases fail too.
  for (const shadow_case &c : cases) {
    host_write(host / "c.dat_upd", c.bytes);
    EXPECT_EQ(get("c.dat"), "old content") << c.what;
  }
}

TEST_F(SafeUpd, OpenForWritingWithoutWritesLeavesTheFile) {
  put("d.dat", "keep me");
  std::string before = host_read(host / "d.dat");
  // No truncate and no write, so the close has nothing to commit. The next line compares raw host
  // bytes, which covers the trailer too.
  put("d.dat", "", FS_O_RDWR);
  EXPECT_EQ(host_read(host / "d.dat"), before);
  EXPECT_EQ(get("d.dat"), "keep me");
  // Without truncate the old content is the start of the new one.
  int fd = fs_posix_open("/SAFE_UPD/sud/d.dat", FS_O_RDWR);
  ASSERT_GE(fd, 0);
  char buffer[4] = {};
  EXPECT_EQ(fs_posix_read(fd, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "keep");
  // The read left the position at 4, so this replaces the space and keeps the "me" after it.
  EXPECT_EQ(fs_posix_write(fd, "!", 1), 1);
  EXPECT_EQ(fs_posix_close(fd), 0);
  EXPECT_EQ(get("d.dat"), "keep!me");
}

TEST_F(SafeUpd, TruncatingOpenCommitsTheEmptyFile) {
  put("e.dat", "something");
  // As no write is made, the truncation alone must count as a change to commit.
  put("e.dat", "");
  EXPECT_EQ(get("e.dat"), "");
  // An empty read would also come from a host file of zero bytes; the complete trailer proves that
  // the empty version was committed.
  EXPECT_EQ(magic_of(host_read(host / "e.dat")), UPDFS_MAGIC_COMPLETE);
}

TEST_F(SafeUpd, ShrinkKeepsTheRealFileLength) {
  std::string big = pattern(5000, 2);
  put("f.dat", big);
  put("f.dat", "tiny");
  std::string real = host_read(host / "f.dat");
  // The host file stays at 5012 bytes: 4 of data, 4996 zeros and the trailer in the last 12. The
  // trailer is found from the end of the file, and its length field tells where the data stops.
  ASSERT_EQ(real.size(), big.size() + 12);
  EXPECT_EQ(real.substr(0, 4), "tiny");
  EXPECT_EQ(real.substr(4, real.size() - 16), std::string(real.size() - 16, '\0'));
  EXPECT_EQ(real.substr(real.size() - 12), trailer("tiny", UPDFS_MAGIC_COMPLETE));
  EXPECT_EQ(get("f.dat"), "tiny");
  // Growing again past the old length.
  std::string bigger = pattern(7000, 4);
  put("f.dat", bigger);
  EXPECT_EQ(get("f.dat"), bigger);
}

TEST_F(SafeUpd, SeeksWorkOnTheLogicalSize) {
  put("g.dat", "0123456789");
  int fd = fs_posix_open("/SAFE_UPD/sud/g.dat", FS_O_RDWR);
  ASSERT_GE(fd, 0);
  // The end is 10, not the 22 bytes the host file has with its trailer.
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_END), 10);
  EXPECT_EQ(fs_posix_lseek(fd, 2, FS_SEEK_SET), 2);
  errno = 0;
  // 2 - 5 would give position -3. The refused seek must leave the position at 2, which the next
  // seek and read confirm.
  EXPECT_EQ(fs_posix_lseek(fd, -5, FS_SEEK_CUR), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_CUR), 2);
  char c = 0;
  EXPECT_EQ(fs_posix_read(fd, &c, 1), 1);
  EXPECT_EQ(c, '2');
  // Reading past the end gives nothing; writing past it fills with zeros.
  EXPECT_EQ(fs_posix_lseek(fd, 20, FS_SEEK_SET), 20);
  EXPECT_EQ(fs_posix_read(fd, &c, 1), 0);
  EXPECT_EQ(fs_posix_lseek(fd, 14, FS_SEEK_SET), 14);
  // Data ended at 10, so bytes 10 to 13 become zeros and the size grows to 16.
  EXPECT_EQ(fs_posix_write(fd, "XY", 2), 2);
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_END), 16);
  EXPECT_EQ(fs_posix_close(fd), 0);
  EXPECT_EQ(get("g.dat"), std::string("0123456789\0\0\0\0XY", 16));
}

TEST_F(SafeUpd, TransfersTheModeDoesNotAllowGive301) {
  put("h.dat", "abc");
  int fd = fs_posix_open("/SAFE_UPD/sud/h.dat", FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  // errno is cleared first, so a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(fs_posix_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_close(fd), 0);
  fd = fs_posix_open("/SAFE_UPD/sud/h.dat", FS_O_WRONLY);
  ASSERT_GE(fd, 0);
  char c;
  errno = 0;
  EXPECT_EQ(fs_posix_read(fd, &c, 1), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_close(fd), 0);
  // A missing file opened without create, and the mount point itself.
  errno = 0;
  EXPECT_EQ(fs_posix_open("/SAFE_UPD/sud/none.dat", FS_O_WRONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  errno = 0;
  // FS_O_CREAT has no effect on a read-only open: the missing file is still reported as missing.
  EXPECT_EQ(fs_posix_open("/SAFE_UPD/sud/none.dat", FS_O_RDONLY | FS_O_CREAT), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  errno = 0;
  EXPECT_EQ(fs_open("/SAFE_UPD", FS_O_RDONLY, 0), -1);
  EXPECT_EQ(errno, FS_EINVAL);
}

TEST_F(SafeUpd, SecondWriterIsRefused) {
  int a = fs_posix_open("/SAFE_UPD/sud/w.dat", FS_O_WRONLY | FS_O_CREAT);
  ASSERT_GE(a, 0);
  errno = 0;
  // The first writer is still open and has written nothing yet; holding the file open for writing
  // is enough to refuse another.
  EXPECT_EQ(fs_posix_open("/SAFE_UPD/sud/w.dat", FS_O_RDWR), -1);
  EXPECT_EQ(errno, FS_EBUSY);
  int r = fs_posix_open("/SAFE_UPD/sud/w.dat", FS_O_RDONLY);
  EXPECT_GE(r, 0) << "readers are not refused";
  if (r >= 0) fs_posix_close(r);
  EXPECT_EQ(fs_posix_write(a, "one", 3), 3);
  EXPECT_EQ(fs_posix_close(a), 0);
  // Opened without truncate and closed without a write, so "one" must survive, as the last check
  // shows.
  int b = fs_posix_open("/SAFE_UPD/sud/w.dat", FS_O_WRONLY);
  EXPECT_GE(b, 0) << "free again after the close";
  if (b >= 0) fs_posix_close(b);
  EXPECT_EQ(get("w.dat"), "one");
}

TEST_F(SafeUpd, ShadowStaysCompleteWhenTheCopyFails) {
  // The real file cannot be written (a directory stands in its place): the
  // open fails, and the shadow copy is not marked copied, so the new
  // version is not lost.
  std::string v2 = "the new version";
  ASSERT_EQ(mkdir((host / "x.dat").c_str(), 0755), 0);
  host_write(host / "x.dat_upd", v2 + trailer(v2, UPDFS_MAGIC_COMPLETE));
  errno = 0;
  EXPECT_EQ(fs_posix_open("/SAFE_UPD/sud/x.dat", FS_O_RDONLY), -1);
  // Only a failure is required; the particular error is left open.
  EXPECT_NE(errno, 0);
  EXPECT_EQ(magic_of(host_read(host / "x.dat_upd")), UPDFS_MAGIC_COMPLETE);
  ASSERT_EQ(rmdir((host / "x.dat").c_str()), 0);
  // With the directory gone there is no real file at all, so this open must build it from the
  // shadow alone.
  EXPECT_EQ(get("x.dat"), v2);
  EXPECT_EQ(magic_of(host_read(host / "x.dat_upd")), UPDFS_MAGIC_COPIED);
}

TEST_F(SafeUpd, ListingHidesShadowCopies) {
  put("one.cfg", "1");
  put("two.cfg", "2");
  host_write(host / "_upd", "a name of four characters is not a shadow");
  fs_posix_dir *d = fs_posix_opendir("/SAFE_UPD/sud");
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  // The second round repeats the listing after a rewind. names is cleared each time, so the
  // comparison below sees only what the rewound listing gave.
  for (int round = 0; round < 2; round++) {
    names.clear();
    while (fs_dirent *e = fs_posix_readdir(d)) {
      names.push_back(e->name);
      EXPECT_EQ(e->size, 0u) << "only the name is given";
    }
    EXPECT_EQ(fs_posix_rewinddir(d), 0);
  }
  EXPECT_EQ(fs_posix_closedir(d), 0);
  // Directory order is not fixed, so the names are sorted; '_' comes before the lower-case
  // letters.
  std::sort(names.begin(), names.end());
  // The host directory also holds one.cfg_upd and two.cfg_upd, left by the two commits, and these
  // must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"_upd", "one.cfg", "two.cfg"}));
  fs_stat_rec st;
  ASSERT_EQ(fs_posix_stat("/SAFE_UPD", &st), 0);
  EXPECT_EQ(st.mode, 0x1FF0001u);
  EXPECT_EQ(st.nlink, 1);
  ASSERT_EQ(fs_posix_stat("/SAFE_UPD/sud", &st), 0);
  EXPECT_TRUE(st.mode & FS_S_IFDIR);
}

TEST_F(SafeUpd, RenameAndUnlinkTakeTheShadowAlong) {
  put("r1.dat", "rename me");
  ASSERT_EQ(fs_posix_rename("/SAFE_UPD/sud/r1.dat", "/SAFE_UPD/sud/r2.dat"), 0);
  EXPECT_FALSE(host_exists(host / "r1.dat"));
  EXPECT_FALSE(host_exists(host / "r1.dat_upd"));
  // A shadow left under the old name would no longer belong to any file, so both names have to
  // move together.
  EXPECT_TRUE(host_exists(host / "r2.dat_upd"));
  EXPECT_EQ(get("r2.dat"), "rename me");
  ASSERT_EQ(fs_posix_unlink("/SAFE_UPD/sud/r2.dat"), 0);
  EXPECT_FALSE(host_exists(host / "r2.dat"));
  EXPECT_FALSE(host_exists(host / "r2.dat_upd"));
  errno = 0;
  EXPECT_EQ(fs_posix_unlink("/SAFE_UPD/sud/r2.dat"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // Directories pass through; a file is created under a new one.
  put("sub/deeper/f.txt", "made with its directories");
  EXPECT_EQ(get("sub/deeper/f.txt"), "made with its directories");
}

TEST_F(SafeUpd, ExclusiveCreateOfAnExistingFileFails) {
  put("ex.dat", "here");
  errno = 0;
  // The refusal must come before anything is changed; the read below checks that the content is
  // intact.
  EXPECT_EQ(fs_posix_open("/SAFE_UPD/sud/ex.dat", FS_O_WRONLY | FS_O_CREAT | FS_O_EXCL), -1);
  EXPECT_EQ(errno, FS_EEXIST);
  EXPECT_EQ(get("ex.dat"), "here");
}

}  // namespace
