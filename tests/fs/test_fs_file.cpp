// The switch's file table and its file, directory and path calls, checked
// at the switch's own interface (descriptors are file-table indices) on the
// in-memory test type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fs_file.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"
#include "platform/kernel.h"
#include "tests/fs/memfs.h"

namespace {

using fs_test::fs_fixture;
using fs_test::temp_dir;

// Gives each test a new MEMFS mount at /F. The base fixture is set up first and taken down last,
// so the mount lies within its lifetime.
struct FsFile : fs_fixture {
  void SetUp() override {
    fs_fixture::SetUp();
    ASSERT_EQ(fs_mount("", "/F", "MEMFS"), 0);
  }
  void TearDown() override {
    // A test may have unmounted /F itself and stopped before mounting it again, so the unmount is
    // done only if there is something to unmount.
    if (fs_is_mounted("/F")) { EXPECT_EQ(fs_umount("/F"), 0); }
    fs_fixture::TearDown();
  }
  // The lookup takes a user on the mount, which has to be put back before returning. The
  // shared_ptr keeps the volume alive after that.
  std::shared_ptr<memfs::volume> vol() {
    fs_mte *m = fs_mount_lookup("/F", nullptr);
    auto v = memfs::vol_of(m);
    fs_mte_put(m);
    return v;
  }
  // Creates the file, or empties an existing one, and writes data if there is any. A failing
  // ASSERT leaves only this helper: the calling test is marked as failed but goes on.
  void make_file(const char *path, const std::string &data) {
    int d = fs_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0);
    ASSERT_GE(d, 0) << path;
    if (!data.empty()) {
      ASSERT_EQ(fs_write(d, data.data(), int(data.size())), int(data.size()));
    }
    ASSERT_EQ(fs_close(d), 0);
  }
};

// Six opens in a row get consecutive indices. Once d[3] is closed the next open has to take that
// index again and not the one after d[5].
TEST_F(FsFile, DescriptorsAreReusedLowestFirst) {
  std::vector<int> d;
  for (int i = 0; i < 6; i++) {
    std::string p = "/F/f" + std::to_string(i);
    d.push_back(fs_open(p.c_str(), FS_O_RDWR | FS_O_CREAT, 0));
    ASSERT_GE(d.back(), 0);
    if (i) { EXPECT_EQ(d[i], d[i - 1] + 1); }
  }
  ASSERT_EQ(fs_close(d[3]), 0);
  int again = fs_open("/F/g", FS_O_RDWR | FS_O_CREAT, 0);
  EXPECT_EQ(again, d[3]);
  d[3] = again;
  for (int x : d) { EXPECT_EQ(fs_close(x), 0); }
  errno = 0;
  EXPECT_EQ(fs_close(d[0]), -1) << "closed twice";
  EXPECT_EQ(errno, FS_EBADF);
}

// Only the remaining room is filled, as some entries may be in use already. Each open of the same
// file takes an entry of its own, and directory handles come out of the same table, so fs_opendir
// fails with FS_EMFILE as well.
TEST_F(FsFile, TableOf2048Entries) {
  std::vector<int> d;
  int room = FS_FILES_MAX - fs_files_in_use();
  for (int i = 0; i < room; i++) {
    int x = fs_open("/F/same", FS_O_RDONLY | FS_O_CREAT, 0);
    ASSERT_GE(x, 0) << i;
    d.push_back(x);
  }
  errno = 0;
  EXPECT_EQ(fs_open("/F/same", FS_O_RDONLY, 0), -1);
  EXPECT_EQ(errno, FS_EMFILE);
  EXPECT_EQ(fs_opendir("/F"), nullptr);
  EXPECT_EQ(errno, FS_EMFILE);
  for (int x : d) { ASSERT_EQ(fs_close(x), 0); }
  EXPECT_EQ(fs_files_in_use(), files_before);
  errno = 0;
  // Indices start at 0, so FS_FILES_MAX is the first one outside the table.
  EXPECT_EQ(fs_read(FS_FILES_MAX, d.data(), 1), -1) << "index past the table";
  EXPECT_EQ(errno, FS_EBADF);
}

TEST_F(FsFile, ReadWriteSeekAndStatus) {
  make_file("/F/data", "hello world");
  int d = fs_open("/F/DATA", FS_O_RDWR, 0);
  ASSERT_GE(d, 0);
  char buf[32] = {};
  EXPECT_EQ(fs_read(d, buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(fs_read(d, buf, 0), 0);
  EXPECT_EQ(fs_read(d, nullptr, 4), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  // Five back from the end of 11 bytes is offset 6, the "w" of "world". The write therefore
  // replaces the word in place and the size stays 11.
  EXPECT_EQ(fs_lseek(d, -5, FS_SEEK_END), 6);
  EXPECT_EQ(fs_write(d, "WORLD", 5), 5);
  EXPECT_EQ(fs_lseek(d, 0, FS_SEEK_SET), 0);
  // Asking for 32 bytes where 11 are left is no error; the count returned is what there was.
  EXPECT_EQ(fs_read(d, buf, 32), 11);
  EXPECT_EQ(std::string(buf, 11), "hello WORLD");
  fs_stat_rec st;
  ASSERT_EQ(fs_fstat(d, &st), 0);
  EXPECT_EQ(st.size, 11);
  EXPECT_EQ(fs_lseek(d, -100, FS_SEEK_SET), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_isatty(d), 0);
  EXPECT_EQ(fs_close(d), 0);
}

TEST_F(FsFile, FcntlKeepsTheAccessModeAndIoctlDropsArgumentsOfNoRecordCommands) {
  make_file("/F/x", "");
  int d = fs_open("/F/x", FS_O_RDONLY, 0);
  ASSERT_GE(d, 0);
  // FS_F_SETFL changes the status flags but not the access mode. The request says write-only, yet
  // the answer keeps the FS_O_RDONLY of the open and takes over append and non-blocking only.
  intptr_t v = FS_O_WRONLY | FS_O_APPEND | FS_O_NONBLOCK;
  EXPECT_EQ(fs_fcntl(d, FS_F_SETFL, &v), FS_O_RDONLY | FS_O_APPEND | FS_O_NONBLOCK);
  EXPECT_EQ(fs_fcntl(d, FS_F_GETFL, nullptr), FS_O_RDONLY | FS_O_APPEND | FS_O_NONBLOCK);
  EXPECT_EQ(fs_write(d, "x", 1), -1) << "still read-only";
  // The test type answers 0x12, the low byte of the command, when an argument reaches it and 0
  // when none does. 0x20000012 has bit 29 set, so the pointer is dropped on the way.
  int word = 1;
  EXPECT_EQ(fs_ioctl(d, 0x40040012, &word), 0x12) << "argument passed";
  EXPECT_EQ(fs_ioctl(d, 0x20000012, &word), 0) << "bit 29: no argument";
  EXPECT_EQ(fs_close(d), 0);
}

TEST_F(FsFile, ReaddirAtTheEndLeavesErrno) {
  make_file("/F/a.txt", "1");
  ASSERT_EQ(fs_mkdir("/F/sub", 0), 0);
  fs_dir_handle *h = fs_opendir("/F");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->magic, FS_DIR_MAGIC);
  std::vector<std::string> names;
  // fs_readdir returns null both at the end and on an error. A caller can tell the two apart only
  // because the end leaves errno as it was, here at an arbitrary value.
  errno = 4321;
  while (fs_dirent *e = fs_readdir(h)) names.push_back(e->name);
  EXPECT_EQ(errno, 4321);
  EXPECT_EQ(names, (std::vector<std::string>{"SUB", "A.TXT"}));
  ASSERT_EQ(fs_rewinddir(h), 0);
  EXPECT_NE(fs_readdir(h), nullptr);
  EXPECT_EQ(fs_closedir(h), 0);
  // A zeroed handle lacks FS_DIR_MAGIC and is refused with FS_EBADF.
  fs_dir_handle bogus{};
  EXPECT_EQ(fs_readdir(&bogus), nullptr);
  EXPECT_EQ(errno, FS_EBADF);
  EXPECT_EQ(fs_opendir("/F/a.txt"), nullptr);
  EXPECT_EQ(errno, FS_ENOTDIR);
}

TEST_F(FsFile, CurrentDirectory) {
  ASSERT_EQ(fs_mkdir("/F/d", 0), 0);
  make_file("/F/d/file", "");
  char buf[64];
  ASSERT_EQ(fs_chdir("/F/d"), 0);
  ASSERT_NE(fs_getcwd(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "/F/d");
  // "/F/d" has 4 characters and needs 5 bytes with its terminator, so a size of 4 fails and 5 is
  // just enough.
  EXPECT_EQ(fs_getcwd(buf, 4), nullptr) << "size equal to the length";
  EXPECT_EQ(errno, FS_ERANGE);
  EXPECT_NE(fs_getcwd(buf, 5), nullptr);
  char cp[FS_PATH_BUF];
  ASSERT_EQ(fs_canonical_path(cp, "file"), 0);
  EXPECT_STREQ(cp, "/F/d/file");
  ASSERT_EQ(fs_canonical_path(cp, "../g"), 0);
  EXPECT_STREQ(cp, "/F/g");
  int d = fs_open("file", FS_O_RDONLY, 0);
  EXPECT_GE(d, 0) << "relative to the current directory";
  fs_close(d);
  EXPECT_EQ(fs_chdir("/F/d/file"), -1);
  EXPECT_EQ(errno, FS_ENOTDIR);
  EXPECT_EQ(fs_chdir(""), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // From the root, a relative name gets a single separator: "x" becomes "/x" and not "//x".
  ASSERT_EQ(fs_chdir("/"), 0);
  ASSERT_EQ(fs_canonical_path(cp, "x"), 0);
  EXPECT_STREQ(cp, "/x");
}

TEST_F(FsFile, FindSearchesWithWildcards) {
  ASSERT_EQ(fs_mkdir("/F/rec", 0), 0);
  make_file("/F/rec/a.dat", "12345");
  make_file("/F/rec/b.txt", "1");
  make_file("/F/rec/nodot", "");
  fs_find_rec r;
  // "/F/rec/" searches /F/rec with "*.*", which skips names without a dot.
  ASSERT_EQ(fs_findfirst(&r, "/F/rec/"), 0);
  EXPECT_STREQ(r.directory, "/F/rec");
  EXPECT_STREQ(r.pattern, "*.*");
  // fs_findfirst already delivers the first match, so that name goes in before the loop collects
  // the others.
  std::vector<std::string> names{r.name};
  EXPECT_EQ(r.size, 5);
  EXPECT_TRUE(r.mode & FS_S_IFREG);
  while (fs_findnext(&r) == 0) names.push_back(r.name);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(names, (std::vector<std::string>{"A.DAT", "B.TXT"}));
  EXPECT_EQ(fs_findclose(&r), 0);
  EXPECT_EQ(fs_findclose(&r), -1);
  // A search without any match ends like one that has run out: -1 with FS_ENOENT.
  EXPECT_EQ(fs_findfirst(&r, "/F/rec/*.jpg"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_findfirst(&r, ""), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  char dir[256], pat[64];
  ASSERT_EQ(fs_split_find_pattern(dir, pat, "C:\\rec\\*.dat"), 0);
  EXPECT_STREQ(dir, "/C/rec");
  EXPECT_STREQ(pat, "*.dat");
  ASSERT_EQ(fs_split_find_pattern(dir, pat, "/x.txt"), 0);
  EXPECT_STREQ(dir, "/");
  // The pattern buffer has 64 bytes, so 64 characters leave no room for the terminator. The call
  // refuses rather than cutting the pattern.
  EXPECT_EQ(fs_split_find_pattern(dir, pat, ("/d/" + std::string(64, 'p')).c_str()),
            FS_ENAMETOOLONG);
}

// The test type will not delete locked.bin, so each directory on the way down to it has to
// survive. What happens to z.bin and top.bin is not checked, and callers should not count on
// either outcome.
TEST_F(FsFile, DeltreeStopsAboveAnEntryThatCannotGo) {
  ASSERT_EQ(fs_mkdir("/F/t", 0), 0);
  ASSERT_EQ(fs_mkdir("/F/t/a", 0), 0);
  ASSERT_EQ(fs_mkdir("/F/t/a/b", 0), 0);
  make_file("/F/t/a/b/locked.bin", "x");
  make_file("/F/t/a/b/z.bin", "x");
  make_file("/F/t/top.bin", "x");
  EXPECT_EQ(fs_deltree("/F/t"), -1);
  fs_stat_rec st;
  EXPECT_EQ(fs_stat("/F/t/a/b", &st), 0) << "directories above the entry stay";
  EXPECT_EQ(fs_stat("/F/t/a", &st), 0);
  EXPECT_EQ(fs_stat("/F/t", &st), 0);
  EXPECT_EQ(fs_stat("/F/t/a/b/locked.bin", &st), 0);

  // Nothing is locked in this second tree, so its files and directories go, the top one included.
  ASSERT_EQ(fs_mkdir("/F/u", 0), 0);
  ASSERT_EQ(fs_mkdir("/F/u/a", 0), 0);
  make_file("/F/u/a/x", "x");
  make_file("/F/u/y", "y");
  EXPECT_EQ(fs_deltree("/F/u"), 0);
  EXPECT_EQ(fs_stat("/F/u", &st), -1);
  EXPECT_EQ(errno, FS_ENOENT);
}

TEST_F(FsFile, PathCallsAndRenameAcrossMounts) {
  ASSERT_EQ(fs_mount("", "/G", "MEMFS"), 0);
  make_file("/F/a", "abc");
  errno = 0;
  // Renames and links stay within one mount. Two different mounts give FS_EXDEV, while a target
  // that lies on no mount gives FS_ENODEV further down.
  EXPECT_EQ(fs_rename("/F/a", "/G/a"), -1);
  EXPECT_EQ(errno, FS_EXDEV);
  EXPECT_EQ(fs_link("/F/a", "/G/a"), -1);
  EXPECT_EQ(errno, FS_EXDEV);
  EXPECT_EQ(fs_rename("/F/a", "/F/b"), 0);
  fs_stat_rec st;
  EXPECT_EQ(fs_stat("/F/b", &st), 0);
  EXPECT_EQ(st.size, 3);
  EXPECT_EQ(fs_stat("/F/a", &st), -1);
  EXPECT_EQ(fs_rename("/F/b", "/nowhere/b"), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  // Succeeds only if the failed rename to /nowhere has left the file under its old name.
  EXPECT_EQ(fs_unlink("/F/b"), 0);
  EXPECT_EQ(fs_unlink("/F/b"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_rmdir("/F/none"), -1);
  EXPECT_EQ(fs_stat("/F", &st), 0);
  EXPECT_TRUE(st.mode & FS_S_IFDIR);
  EXPECT_EQ(fs_umount("/G"), 0);
}

TEST_F(FsFile, HelpersThroughPathControlsAndFormat) {
  uint32_t words[4] = {1, 2, 3, 4};
  // 10 is the sum of the four words, which shows that the caller's array has reached the test
  // type.
  EXPECT_EQ(fs_get_free_extents("/F", words), 10);
  // Compared as a difference, so flushes from before fs_sync_all do not matter.
  int before = vol()->flushes;
  EXPECT_EQ(fs_sync_all(), 0);
  EXPECT_EQ(vol()->flushes, before + 1);
  int request = 0;
  // The request goes in as 0 and comes back as 1, so the type's format routine was handed this
  // very variable.
  EXPECT_EQ(fs_format(&request, "memfs"), 0);
  EXPECT_EQ(request, 1);
  EXPECT_EQ(fs_format(&request, "NOFS"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_pathctl("/F", 0x12345678, nullptr), -1);
  EXPECT_EQ(errno, FS_ENOTSUP);
}

TEST_F(FsFile, MakePathCreatesEachMissingParent) {
  ASSERT_EQ(fs_mkdir_path("/F/new/dir/file.txt"), 0);
  // The volume logs the directories it is asked to make, relative to the mount and in upper case,
  // with parents first. The second fs_mkdir_path adds nothing to the log, so existing parents are
  // not made again.
  EXPECT_EQ(vol()->mkdirs, (std::vector<std::string>{"/NEW", "/NEW/DIR"}));
  fs_stat_rec st;
  EXPECT_EQ(fs_stat("/F/new/dir", &st), 0);
  EXPECT_EQ(fs_stat("/F/new/dir/file.txt", &st), -1) << "the last component is not made";
  ASSERT_EQ(fs_mkdir_path("/F/new/dir/other"), 0);
  EXPECT_EQ(vol()->mkdirs.size(), 2u) << "existing directories are left alone";
}

// The grow and set-size helpers take a POSIX-style descriptor, unlike the table indices in most
// tests here. Growing to 100 on a file of 4096 bytes succeeds and changes nothing, while setting
// the size does cut it, here to 10.
TEST_F(FsFile, GrowAndSetSizeThroughFcntl) {
  int fd = fs_posix_open("/F/grow", FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, FS_POSIX_FD_BASE);
  fs_stat_rec st;
  ASSERT_EQ(fs_file_grow(fd, 4096), 0);
  ASSERT_EQ(fs_posix_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, 4096);
  ASSERT_EQ(fs_file_grow(fd, 100), 0) << "never shrinks";
  ASSERT_EQ(fs_posix_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, 4096);
  ASSERT_EQ(fs_file_set_size(fd, 10), 0);
  ASSERT_EQ(fs_posix_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, 10);
  EXPECT_EQ(fs_posix_fsync(fd), 0);
  EXPECT_EQ(fs_posix_close(fd), 0);
}

// Unmounting a drive with open files leaves them open but dead: every call
// but close answers 301, and closing frees them.
TEST_F(FsFile, OpenEntriesOfALostMountAnswer301) {
  make_file("/F/open.bin", "data");
  int d = fs_open("/F/open.bin", FS_O_RDWR, 0);
  ASSERT_GE(d, 0);
  fs_dir_handle *h = fs_opendir("/F");
  ASSERT_NE(h, nullptr);
  // A file and a directory are open at this point, and the unmount succeeds all the same.
  ASSERT_EQ(fs_umount("/F"), 0);
  char buf[4];
  errno = 0;
  EXPECT_EQ(fs_read(d, buf, 4), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_write(d, buf, 4), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_lseek(d, 0, FS_SEEK_SET), -1);
  EXPECT_EQ(errno, FS_EACCES);
  fs_stat_rec st;
  EXPECT_EQ(fs_fstat(d, &st), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_readdir(h), nullptr);
  EXPECT_EQ(errno, FS_EACCES);
  // An entry that was already open reports its lost mount with FS_EACCES. A new open looks the
  // path up again, finds no mount and gives FS_ENODEV.
  EXPECT_EQ(fs_open("/F/open.bin", FS_O_RDONLY, 0), -1) << "the mount is gone";
  EXPECT_EQ(errno, FS_ENODEV);
  EXPECT_EQ(fs_close(d), 0);
  EXPECT_EQ(fs_closedir(h), 0);
  // A new mount at the same point is a fresh drive.
  ASSERT_EQ(fs_mount("", "/F", "MEMFS"), 0);
}

TEST_F(FsFile, OutsideAThreadEveryCallAnswers19) {
  make_file("/F/x", "x");
  int d = fs_open("/F/x", FS_O_RDONLY, 0);
  ASSERT_GE(d, 0);
  // Until the context is restored, results and errno values are only stored in locals. The checks
  // then run in thread context, and so does the close at the end, which must succeed.
  int prev = kernel::context_set(kernel::CONTEXT_DSR);
  char c;
  errno = 0;
  int r1 = fs_read(d, &c, 1);
  int e1 = errno;
  int r2 = fs_open("/F/x", FS_O_RDONLY, 0);
  int e2 = errno;
  fs_stat_rec st;
  int r3 = fs_stat("/F/x", &st);
  int e3 = errno;
  kernel::context_set(prev);
  EXPECT_EQ(r1, -1);
  EXPECT_EQ(e1, FS_ENODEV);
  EXPECT_EQ(r2, -1);
  EXPECT_EQ(e2, FS_ENODEV);
  EXPECT_EQ(r3, -1);
  EXPECT_EQ(e3, FS_ENODEV);
  EXPECT_EQ(fs_close(d), 0);
}

TEST_F(FsFile, ResourcesDumpShowsTheTables) {
  // Kept open during the dump so that the file table has an entry with this path to show.
  int d = fs_open("/F/shown.txt", FS_O_RDWR | FS_O_CREAT, 0);
  ASSERT_GE(d, 0);
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  // The stream sets text and size when it is flushed or closed, so they are read only after
  // fclose. The buffer then belongs to the caller and is freed once it has been copied.
  fs_resources_dump(f);
  fclose(f);
  std::string s(text, size);
  free(text);
  // rfind with position 0 can match only at the start, so this checks how the dump begins.
  EXPECT_EQ(s.rfind("FILESYS RESOURCES =>\r\nDEVICE TABLE (", 0), 0u);
  EXPECT_NE(s.find("\r\nMOUNT TABLE ("), std::string::npos);
  EXPECT_NE(s.find("/F  "), std::string::npos);
  EXPECT_NE(s.find("\r\nFILE TABLE ("), std::string::npos);
  EXPECT_NE(s.find("/F/shown.txt"), std::string::npos);
  fs_close(d);
}

TEST(FsUtil, UniqueNamesAndRandomNumbers) {
  char a[64], b[64];
  ASSERT_EQ(fs_unique_name(a, sizeof a, "TMP", "_x_"), 0);
  ASSERT_EQ(fs_unique_name(b, sizeof b, "TMP", "_x_"), 0);
  // The prefix and infix give 6 characters and the stamp 12. The fixed width lets strcmp put two
  // names in the order they were made.
  EXPECT_EQ(strlen(a), 6u + 12u);
  EXPECT_EQ(std::string(a, 6), "TMP_x_");
  EXPECT_LT(strcmp(a, b), 0) << "stamps only grow";
  char small[8];
  // 3 characters, an empty infix and a stamp of 12 need 16 bytes with the terminator, and the
  // buffer has 8.
  EXPECT_EQ(fs_unique_name(small, sizeof small, "TMP", ""), FS_ENAMETOOLONG);
  uint32_t v = fs_random32();
  EXPECT_NE(v, 0u);
  for (int i = 0; i < 100; i++) {
    // One step of a 32-bit shift register: the value moves left and bit 0 becomes the exclusive or
    // of the old bits 31, 30, 29, 27, 25 and 0. So 1 is followed by 3, and 2 by 4. Zero would be
    // followed by zero for good, but a nonzero value does not get there: even 0x80000000 is
    // followed by 1.
    uint32_t bit = ((v >> 31) ^ (v >> 30) ^ (v >> 29) ^ (v >> 27) ^ (v >> 25) ^ v) & 1;
    // The comparison holds only while nothing else draws a number between two calls.
    uint32_t next = fs_random32();
    EXPECT_EQ(next, (v << 1) | bit);
    v = next;
  }
}

}  // namespace
