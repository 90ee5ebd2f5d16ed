// The POSIX call layer: which layer serves a path or a descriptor, the
// fallback to the platform's file layer, and the calls' own rules. Each
// test says which layer it checks: the switch answers a path under no mount
// with 19; the POSIX layer then gives the platform's own code (2 for a path
// under no platform mount).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>

#include "fs/fs_path.h"
#include "fs/fs_posix.h"
#include "platform/kernel.h"
#include "tests/fs/memfs.h"

namespace {

using fs_test::fs_fixture;
using fs_test::temp_dir;

// Reads through the host's own streams, past both layers under test, so a match shows what really
// reached the host directory. A file that cannot be opened gives an empty string, not an error.
std::string host_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream truncates an existing file, and its destructor flushes and closes at the return, so
// the file is complete before the test's next call looks at it.
void host_write(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A host directory mounted on the platform at /data.
struct FsPosix : fs_fixture {
  // Google Test builds a new fixture object for each test, so each gets its own directory. It is
  // destroyed after TearDown, when /data is already unmounted.
  temp_dir host;
  void SetUp() override {
    fs_fixture::SetUp();
    // A fatal failure here makes Google Test skip the test body, so no test runs its /data paths
    // without the mount.
    ASSERT_EQ(fileio_mount(host.path.c_str(), "/data", "hostdir"), 0);
  }
  void TearDown() override {
    // The platform refuses to unmount while a file is open on the drive (see
    // SeveralHostDirectoryDrives), so a test has to close its /data descriptors before it ends.
    EXPECT_EQ(fileio_umount("/data"), 0);
    fs_fixture::TearDown();
  }
};

TEST_F(FsPosix, PathUnderNoMountGoesToThePlatform) {
  // Switch: no mount serves the path.
  errno = 0;
  EXPECT_EQ(fs_open("/nomount/x", FS_O_RDONLY, 0), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  fs_stat_rec st;
  // /data is mounted on the platform alone. The switch keeps its own mounts and answers as it does
  // for /nomount.
  EXPECT_EQ(fs_stat("/data", &st), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  // POSIX layer: the platform has no mount there either, and says so.
  errno = 0;
  EXPECT_EQ(fs_posix_open("/nomount/x", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_posix_stat("/nomount", &st), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // POSIX layer: a platform mount serves it.
  int fd = fs_posix_open("/data/hello.txt", FS_O_WRONLY | FS_O_CREAT);
  // The number tells the layer: platform descriptors run from FILEIO_FD_FIRST to below
  // FS_POSIX_FD_BASE, those of the switch start at FS_POSIX_FD_BASE.
  ASSERT_GE(fd, FILEIO_FD_FIRST);
  EXPECT_LT(fd, FS_POSIX_FD_BASE);
  EXPECT_EQ(fs_posix_write(fd, "hi there", 8), 8);
  EXPECT_EQ(fs_posix_close(fd), 0);
  EXPECT_EQ(host_read(host / "hello.txt"), "hi there");
  // Only the mount point changes case. The file name stays as it was created, since names in the
  // host directory may be case-sensitive.
  ASSERT_EQ(fs_posix_stat("/DATA/hello.txt", &st), 0) << "mount points ignore case";
  EXPECT_EQ(st.size, 8);
  EXPECT_TRUE(st.mode & FS_S_IFREG);
}

TEST_F(FsPosix, SuccessKeepsErrnoOnTheFallback) {
  host_write(host / "f", "x");
  // The switch does not serve /data and fails with 19 before the platform succeeds. The odd value
  // 1234 shows that this inner failure does not reach the caller's errno.
  errno = 1234;
  fs_stat_rec st;
  EXPECT_EQ(fs_posix_stat("/data/f", &st), 0);
  EXPECT_EQ(errno, 1234);
}

TEST_F(FsPosix, LogNamesReachThePlatformCanonical) {
  ASSERT_EQ(fs_set_logname("/D", "/data"), 0);
  // The logical name turns D: into /data, the backslashes become slashes and sub\.. cancels out,
  // which leaves /data/x.txt. The file must therefore land directly in the host directory.
  int fd = fs_posix_open("D:\\sub\\..\\x.txt", FS_O_RDWR | FS_O_CREAT);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fs_posix_close(fd), 0);
  EXPECT_TRUE(std::filesystem::exists(host / "x.txt"));
  fs_set_logname("/D", nullptr);
}

TEST_F(FsPosix, AFailureOfTheSwitchIsNeverRetriedOnThePlatform) {
  // /data/api is served by the switch; the host directory under it is not
  // consulted even though it holds the file.
  std::filesystem::create_directory(host / "api");
  host_write(host / "api/missing", "host");
  // The mount lies below the platform's /data, so both layers could claim the path. MEMFS starts
  // without the file while the host has it: a wrong retry would show up as a successful open.
  ASSERT_EQ(fs_mount("", "/data/api", "MEMFS"), 0);
  errno = 0;
  EXPECT_EQ(fs_posix_open("/data/api/missing", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_umount("/data/api"), 0);
  // The same path now opens, which proves that the failure above came from the mount and not from
  // the path or the host file.
  int fd = fs_posix_open("/data/api/missing", FS_O_RDONLY);
  EXPECT_GE(fd, 0) << "without the mount the platform serves it";
  fs_posix_close(fd);
}

TEST_F(FsPosix, OutsideAThreadPathsGoToThePlatform) {
  ASSERT_EQ(fs_mount("", "/MEMP", "MEMFS"), 0);
  // Results are only gathered in variables while the interrupt context is set. The checks wait
  // until the old context is back, so that Google Test and the cleanup run as a normal thread.
  int prev = kernel::context_set(kernel::CONTEXT_ISR);
  errno = 0;
  // In a thread this open would be served by the MEMFS mount. In the interrupt context it falls
  // through to the platform, hence error 2 and not 19.
  int api = fs_posix_open("/MEMP/f", FS_O_RDWR | FS_O_CREAT);
  int api_errno = errno;
  // The platform does serve its own mount from this context, so the fallback is more than a way to
  // fail.
  int plat = fs_posix_open("/data/isr.txt", FS_O_RDWR | FS_O_CREAT);
  kernel::context_set(prev);
  EXPECT_EQ(api, -1) << "the switch answers 19, the platform has no /MEMP";
  EXPECT_EQ(api_errno, FS_ENOENT);
  ASSERT_GE(plat, 0);
  EXPECT_LT(plat, FS_POSIX_FD_BASE);
  EXPECT_EQ(fs_posix_close(plat), 0);
  EXPECT_EQ(fs_umount("/MEMP"), 0);
}

TEST(FsPosixBeforeStart, EveryPathGoesToThePlatform) {
  if (fs_lib_started())
    GTEST_SKIP() << "the switch was started by an earlier test in this process; run alone";
  temp_dir host;
  ASSERT_EQ(fileio_mount(host.path.c_str(), "/early", "hostdir"), 0);
  // Switch: not started, so 19.
  errno = 0;
  // The create flag makes sure the refusal is about the layer and not about a missing file: the
  // same path and flags succeed through the POSIX layer below.
  EXPECT_EQ(fs_open("/early/a", FS_O_RDWR | FS_O_CREAT, 0), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  // POSIX layer: the platform serves the path.
  int fd = fs_posix_open("/early/a", FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_LT(fd, FS_POSIX_FD_BASE);
  EXPECT_EQ(fs_posix_write(fd, "z", 1), 1);
  EXPECT_EQ(fs_posix_close(fd), 0);
  fs_stat_rec st;
  EXPECT_EQ(fs_posix_stat("/", &st), -1) << "no root before the start";
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_FALSE(fs_lib_started()) << "the calls do not start the switch";
  EXPECT_EQ(fileio_umount("/early"), 0);
  EXPECT_EQ(host_read(host / "a"), "z");
}

TEST_F(FsPosix, DescriptorRanges) {
  ASSERT_EQ(fs_mount("", "/RANGE", "MEMFS"), 0);
  std::vector<int> d;
  for (int i = 0; i < 4; i++) {
    d.push_back(fs_posix_open(("/RANGE/f" + std::to_string(i)).c_str(), FS_O_RDWR | FS_O_CREAT));
    // A descriptor of the switch is FS_POSIX_FD_BASE plus its file-table index, and free entries
    // are handed out from the lowest up. With files_before at 0 the four files get the base plus
    // 0, 1, 2 and 3.
    EXPECT_EQ(d.back(), FS_POSIX_FD_BASE + files_before + i);
  }
  int p = fs_posix_open("/data/p", FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(p, FILEIO_FD_FIRST);
  ASSERT_LT(p, FS_POSIX_FD_BASE);
  // Taking the base off again gives the table index, files_before + 3 here, which must be empty
  // once the descriptor is closed.
  int index = d[3] - FS_POSIX_FD_BASE;
  EXPECT_EQ(fs_posix_close(d[3]), 0) << "closes file-table entry " << index;
  EXPECT_EQ(fs_fte_get(index), nullptr);
  EXPECT_EQ(fs_posix_write(p, "x", 1), 1) << "the platform file is untouched";
  EXPECT_EQ(fs_posix_close(p), 0);
  errno = 0;
  EXPECT_EQ(fs_posix_write(p, "x", 1), -1);
  EXPECT_EQ(errno, FS_EBADF);
  // p only lends its storage as a one-byte buffer. The call has to fail on the descriptor before
  // it stores anything.
  EXPECT_EQ(fs_posix_read(-1, &p, 1), -1);
  EXPECT_EQ(errno, FS_EBADF);
  EXPECT_EQ(fs_posix_close(1), -1) << "standard stream numbers hold no file";
  // d[3] was closed above, so three remain.
  for (int i = 0; i < 3; i++) { EXPECT_EQ(fs_posix_close(d[i]), 0); }
  EXPECT_EQ(fs_umount("/RANGE"), 0);
}

TEST_F(FsPosix, OpenWithCreateMakesTheMissingDirectories) {
  ASSERT_EQ(fs_mount("", "/hdd7", "MEMFS"), 0);
  int fd = fs_posix_open("/hdd7/new/dir/file.txt", FS_O_WRONLY | FS_O_CREAT);
  ASSERT_GE(fd, FS_POSIX_FD_BASE);
  fs_posix_close(fd);
  // The volume notes each directory it was asked to make. The parent must come before the child,
  // and the names arrive in upper case although the path was given in lower case.
  fs_mte *m = fs_mount_lookup("/HDD7", nullptr);
  EXPECT_EQ(memfs::vol_of(m)->mkdirs, (std::vector<std::string>{"/NEW", "/NEW/DIR"}));
  // The entry got from the lookup is given back before the mount is taken down.
  fs_mte_put(m);
  EXPECT_EQ(fs_umount("/hdd7"), 0);
  // The same on the platform.
  fd = fs_posix_open("/data/a/b/c.txt", FS_O_WRONLY | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  fs_posix_close(fd);
  EXPECT_TRUE(std::filesystem::is_regular_file(host / "a/b/c.txt"));
  errno = 0;
  EXPECT_EQ(fs_posix_open("/data/q/r.txt", FS_O_WRONLY), -1) << "no create flag, no directories";
  EXPECT_EQ(errno, FS_ENOENT);
  // The failed open must leave nothing behind, not even the first directory of the path.
  EXPECT_FALSE(std::filesystem::exists(host / "q"));
  EXPECT_EQ(fs_posix_open("/data/x", FS_O_CREAT), -1) << "neither read nor write";
  EXPECT_EQ(errno, FS_EINVAL);
}

TEST_F(FsPosix, SeekPositionsAre64Bit) {
  const int64_t five_gib = 5ll << 30;
  ASSERT_EQ(fs_mount("", "/BIG", "MEMFS"), 0);
  int fd = fs_posix_open("/BIG/f", FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, FS_POSIX_FD_BASE);
  // Was cut to the low 32 bits (1 GiB here).
  EXPECT_EQ(fs_posix_lseek(fd, five_gib, FS_SEEK_SET), five_gib);
  // A relative seek adds to the full 64-bit position: 5368709120 + 7 = 5368709127.
  EXPECT_EQ(fs_posix_lseek(fd, 7, FS_SEEK_CUR), five_gib + 7);
  fs_posix_close(fd);
  EXPECT_EQ(fs_umount("/BIG"), 0);
  fd = fs_posix_open("/data/sparse", FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  // Seeking past the end is allowed and does not grow the file. The one byte written at offset
  // 5368709120 does, to a size of 5368709121; on a host with sparse files the gap takes no space.
  EXPECT_EQ(fs_posix_lseek(fd, five_gib, FS_SEEK_SET), five_gib);
  EXPECT_EQ(fs_posix_write(fd, "e", 1), 1);
  fs_stat_rec st;
  ASSERT_EQ(fs_posix_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, five_gib + 1);
  fs_posix_close(fd);
}

TEST_F(FsPosix, WritevWritesEveryVectorInOrder) {
  ASSERT_EQ(fs_mount("", "/WV", "MEMFS"), 0);
  // The empty vector in the middle must neither end the call nor count as an error: 3 + 0 + 5
  // gives the 8 expected below.
  const fs_iovec v[3] = {{"abc", 3}, {"", 0}, {"defgh", 5}};
  for (const char *path : {"/WV/f", "/data/f"}) {
    int fd = fs_posix_open(path, FS_O_RDWR | FS_O_CREAT);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(fs_posix_writev(fd, v, 3), 8) << path;
    EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_SET), 0);
    // The zeroed buffer is longer than the data, so the 8 bytes read are followed by a terminator
    // and can be compared as a string.
    char buf[16] = {};
    EXPECT_EQ(fs_posix_read(fd, buf, 16), 8);
    EXPECT_STREQ(buf, "abcdefgh");
    fs_posix_close(fd);
  }
  int fd = fs_posix_open("/data/f", FS_O_RDWR);
  // One vector more than the platform's limit, each valid by itself, so that the count alone is
  // the reason for the refusal.
  fs_iovec many[17];
  for (auto &x : many) x = {"x", 1};
  errno = 0;
  EXPECT_EQ(fs_posix_writev(fd, many, 17), -1) << "the platform takes at most 16 vectors";
  EXPECT_EQ(errno, FS_EINVAL);
  fs_posix_close(fd);
  EXPECT_EQ(fs_umount("/WV"), 0);
}

TEST_F(FsPosix, FcntlDuplicatesPlatformDescriptors) {
  int fd = fs_posix_open("/data/dup", FS_O_RDWR | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  int dup = fs_posix_fcntl(fd, FS_F_DUPFD, 100);
  EXPECT_EQ(dup, 100) << "the lowest free descriptor of 100 or more";
  EXPECT_EQ(fs_posix_write(dup, "ab", 2), 2);
  // The write through dup moved the position that fd sees, since both numbers stand for one open
  // file with one position.
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_CUR), 2) << "the same open file";
  // 100 is still held by dup, so the search goes on to the next free number.
  EXPECT_EQ(fs_posix_fcntl(fd, FS_F_DUPFD, 100), 101);
  EXPECT_EQ(fs_posix_close(101), 0);
  errno = 0;
  // No descriptor can be given from 1024 up, and the platform reports this as a bad descriptor.
  EXPECT_EQ(fs_posix_fcntl(fd, FS_F_DUPFD, 1024), -1);
  EXPECT_EQ(errno, FS_EBADF);
  EXPECT_EQ(fs_posix_fcntl(fd, FS_F_GETFL, 0), -1) << "only duplication on the platform";
  EXPECT_EQ(errno, FS_ENOTSUP);
  EXPECT_EQ(fs_posix_close(fd), 0);
  // The shared position is still 2 after fd is closed, so "c" follows "ab" and the host file ends
  // as "abc".
  EXPECT_EQ(fs_posix_write(dup, "c", 1), 1) << "open until its last descriptor closes";
  EXPECT_EQ(fs_posix_close(dup), 0);
  EXPECT_EQ(host_read(host / "dup"), "abc");
}

// access tests the write bits against the read-only attribute (it used to
// test existence only); a missing entry asked with F_OK answers 301.
TEST_F(FsPosix, AccessChecksTheReadOnlyAttribute) {
  ASSERT_EQ(fs_mount("", "/ACC", "MEMFS"), 0);
  // The same rules are run on a file of the switch and on one of the platform, so the two layers
  // cannot drift apart.
  for (const char *path : {"/ACC/ro.txt", "/data/ro.txt"}) {
    int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT);
    ASSERT_GE(fd, 0);
    fs_posix_close(fd);
    EXPECT_EQ(fs_posix_access(path, FS_W_OK), 0) << path;
    // Takes away the write bits and keeps the rest, so the read and existence checks below must
    // still pass.
    ASSERT_EQ(fs_set_attrib(path, FS_S_IRWXALL & ~FS_S_WRITE_BITS), 0) << path;
    errno = 0;
    EXPECT_EQ(fs_posix_access(path, FS_W_OK), -1) << path;
    EXPECT_EQ(errno, FS_EACCES);
    EXPECT_EQ(fs_posix_access(path, FS_R_OK), 0) << path;
    EXPECT_EQ(fs_posix_access(path, FS_F_OK), 0) << path;
    ASSERT_EQ(fs_set_attrib(path, FS_S_IRWXALL), 0);
    EXPECT_EQ(fs_posix_access(path, FS_W_OK), 0) << path;
  }
  struct stat sb;
  ASSERT_EQ(stat((host / "ro.txt").c_str(), &sb), 0);
  // The attributes were restored at the end of the loop, and this checks that they reached the
  // host file itself. The mask drops the file-type bits.
  EXPECT_EQ(sb.st_mode & 0777, 0777u);
  errno = 0;
  // For a missing entry the error depends on the question: F_OK gives FS_EACCES, while R_OK gives
  // FS_ENOENT.
  EXPECT_EQ(fs_posix_access("/data/none", FS_F_OK), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_access("/data/none", FS_R_OK), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_umount("/ACC"), 0);
}

// Each directory handle has its own record: a read on one handle leaves
// the record of another as it was (they used to share one static record).
TEST_F(FsPosix, ReaddirRecordsBelongToTheirHandle) {
  std::filesystem::create_directory(host / "one");
  std::filesystem::create_directory(host / "two");
  host_write(host / "one/first", "");
  host_write(host / "two/second", "");
  fs_posix_dir *a = fs_posix_opendir("/data/one");
  fs_posix_dir *b = fs_posix_opendir("/data/two");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->api, nullptr) << "a platform directory";
  fs_dirent *ra = fs_posix_readdir(a);
  ASSERT_NE(ra, nullptr);
  fs_dirent *rb = fs_posix_readdir(b);
  ASSERT_NE(rb, nullptr);
  EXPECT_NE(ra, rb);
  // Checked after b was read: with a shared record ra would now hold "second".
  EXPECT_STREQ(ra->name, "first");
  EXPECT_STREQ(rb->name, "second");
  // A null result means either the end or an error, and a caller tells them apart by errno, so
  // reaching the end must not touch it.
  errno = 77;
  EXPECT_EQ(fs_posix_readdir(a), nullptr);
  EXPECT_EQ(errno, 77) << "the end leaves errno";
  ASSERT_EQ(fs_posix_rewinddir(a), 0);
  fs_dirent mine, *result = nullptr;
  // The _r form fills the caller's record and returns the error number itself. The end is a return
  // of 0 with a null result, and a null handle returns FS_EBADF.
  EXPECT_EQ(fs_posix_readdir_r(a, &mine, &result), 0);
  EXPECT_EQ(result, &mine);
  EXPECT_STREQ(mine.name, "first");
  EXPECT_EQ(fs_posix_readdir_r(a, &mine, &result), 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(fs_posix_readdir_r(nullptr, &mine, &result), FS_EBADF);
  EXPECT_EQ(fs_posix_closedir(a), 0);
  EXPECT_EQ(fs_posix_closedir(b), 0);
  // A directory of the switch through the same calls.
  ASSERT_EQ(fs_mount("", "/LST", "MEMFS"), 0);
  ASSERT_EQ(fs_posix_mkdir("/LST/d", 0), 0);
  fs_posix_dir *c = fs_posix_opendir("/LST");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->api, nullptr);
  fs_dirent *rc = fs_posix_readdir(c);
  ASSERT_NE(rc, nullptr);
  // MEMFS keeps names in upper case, so the directory made as "d" is listed as "D".
  EXPECT_STREQ(rc->name, "D");
  EXPECT_EQ(fs_posix_closedir(c), 0);
  EXPECT_EQ(fs_posix_opendir("/data/none"), nullptr);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_umount("/LST"), 0);
}

TEST_F(FsPosix, PathCallsOnThePlatform) {
  temp_dir other;
  ASSERT_EQ(fileio_mount(other.path.c_str(), "/data2", "hostdir"), 0);
  ASSERT_EQ(fs_posix_mkdir("/data/d", FS_S_IRWXALL), 0);
  EXPECT_EQ(fs_posix_mkdir("/data/d", FS_S_IRWXALL), -1);
  EXPECT_EQ(errno, FS_EEXIST);
  // The file makes the directory non-empty for the refused rmdir. The rename below moves it out,
  // which lets the last rmdir succeed.
  host_write(host / "d/f", "1");
  EXPECT_EQ(fs_posix_rmdir("/data/d"), -1);
  EXPECT_EQ(errno, FS_ENOTEMPTY);
  EXPECT_EQ(fs_posix_rename("/data/d/f", "/data/g"), 0);
  // g and h are now two names of one file, so h is still there after g is unlinked.
  EXPECT_EQ(fs_posix_link("/data/g", "/data/h"), 0);
  EXPECT_EQ(host_read(host / "h"), "1");
  errno = 0;
  // A rename cannot cross from one mount to another, even if both directories lie on the same host
  // disk.
  EXPECT_EQ(fs_posix_rename("/data/g", "/data2/g"), -1);
  EXPECT_EQ(errno, FS_EXDEV);
  EXPECT_EQ(fs_posix_unlink("/data/g"), 0);
  EXPECT_EQ(fs_posix_unlink("/data/g"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_posix_rmdir("/data/d"), 0);
  EXPECT_EQ(fs_path_ioctl("/data/h", 0x1234, nullptr), -1) << "no direction bits";
  EXPECT_EQ(errno, FS_EINVAL);
  fs_posix_sync();
  EXPECT_EQ(fileio_umount("/data2"), 0);
}

// Drives of the host-directory type mounted and unmounted through the POSIX
// calls: the switch knows no such type (2), so the platform mounts them.
TEST_F(FsPosix, SeveralHostDirectoryDrives) {
  temp_dir a, b;
  ASSERT_EQ(fs_posix_mount(a.path.c_str(), "/hdir0", "hostdir"), 0);
  ASSERT_EQ(fs_posix_mount(b.path.c_str(), "/hdir1", "hostdir"), 0);
  errno = 0;
  // The mount point is taken already, because /HDIR1 and /hdir1 are the same name to the platform.
  EXPECT_EQ(fs_posix_mount(b.path.c_str(), "/HDIR1", "hostdir"), -1);
  EXPECT_EQ(errno, FS_EEXIST);
  for (const char *p : {"/hdir0/x", "/hdir1/x"}) {
    int fd = fs_posix_open(p, FS_O_WRONLY | FS_O_CREAT);
    ASSERT_GE(fd, 0);
    // Each file holds its own path, so a write that went to the wrong drive would show in the host
    // reads below.
    fs_posix_write(fd, p, int(strlen(p)));
    fs_posix_close(fd);
  }
  EXPECT_EQ(host_read(a / "x"), "/hdir0/x");
  EXPECT_EQ(host_read(b / "x"), "/hdir1/x");
  int fd = fs_posix_open("/hdir1/x", FS_O_RDONLY);
  EXPECT_EQ(fs_posix_umount("/hdir1"), -1) << "a file is open on it";
  EXPECT_EQ(errno, FS_EBUSY);
  fs_posix_close(fd);
  EXPECT_EQ(fs_posix_umount("/hdir0"), 0);
  EXPECT_EQ(fs_posix_umount("/hdir1"), 0);
  EXPECT_EQ(fs_posix_umount("/hdir1"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_posix_open("/hdir0/x", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
}

TEST_F(FsPosix, ToolDevicesThroughThePlatform) {
  // The mount is left in place at the end, so it may already exist when another test of the
  // process made it. Any other failure stops the test.
  if (fileio_mount("", "/tool", "tool") != 0) { ASSERT_EQ(errno, FS_EEXIST); }
  int fd = fs_posix_open("/TOOL/nil", FS_O_RDWR);
  ASSERT_GE(fd, FILEIO_FD_FIRST);
  EXPECT_LT(fd, FS_POSIX_FD_BASE);
  char buf[8] = "abcdefg";
  // The device reports the full count without storing anything: the buffer keeps its seven letters
  // and the terminator.
  EXPECT_EQ(fs_posix_read(fd, buf, 8), 8);
  EXPECT_STREQ(buf, "abcdefg") << "the nil device leaves the buffer";
  EXPECT_EQ(fs_posix_write(fd, buf, 5), 5);
  errno = 0;
  EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_SET), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  fs_stat_rec st;
  EXPECT_EQ(fs_posix_fstat(fd, &st), -1);
  EXPECT_EQ(fs_posix_isatty(fd), 0);
  EXPECT_EQ(fs_posix_close(fd), 0);
  EXPECT_EQ(fs_posix_open("/tool/xyz", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  std::string long_name = "/tool/" + std::string(17, 'n');
  EXPECT_EQ(fs_posix_open(long_name.c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_posix_mkdir("/tool/d", 0), -1);
  EXPECT_EQ(errno, FS_EINVAL);
}

}  // namespace

namespace {

// Several threads open, write, read and close files of the switch and of
// the platform at once; every descriptor they got is theirs alone.
TEST_F(FsPosix, ConcurrentCallsKeepDescriptorsApart) {
  ASSERT_EQ(fs_mount("", "/CONC", "MEMFS"), 0);
  std::vector<std::thread> threads;
  // The threads only count failures, and the checks are made once after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 100; i++) {
        for (const char *dir : {"/CONC", "/data"}) {
          std::string path = std::string(dir) + "/t" + std::to_string(t);
          // Each thread has a file of its own in both places, /CONC/t0 to /CONC/t3 and the same
          // under /data, so a mixed-up text can only come from mixed-up descriptors or paths.
          int fd = fs_posix_open(path.c_str(), FS_O_RDWR | FS_O_CREAT | FS_O_TRUNC);
          if (fd < 0) {
            failures++;
            continue;
          }
          std::string text = path + "#" + std::to_string(i);
          // The texts are short ("/CONC/t3#99" is 11 characters), so the zeroed buffer ends the
          // string that is compared.
          char back[64] = {};
          if (fs_posix_write(fd, text.data(), int(text.size())) != int(text.size()) ||
              fs_posix_lseek(fd, 0, FS_SEEK_SET) != 0 ||
              fs_posix_read(fd, back, sizeof back) != int(text.size()) || text != back)
            failures++;
          if (fs_posix_close(fd) != 0) failures++;
        }
        // Directory handles are opened and closed among the files to add to the contention.
        fs_posix_dir *d = fs_posix_opendir("/CONC");
        if (!d) failures++;
        else fs_posix_closedir(d);
      }
    });
  }
  // The threads use failures by reference and the mount by path, so they must have ended before
  // either goes away.
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fs_umount("/CONC"), 0);
}

}  // namespace
