// The platform's file layer and its host-directory type: a path can never
// reach outside the mounted directory, whatever it holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fs/fs_posix.h"
#include "platform/fileio.h"
#include "tests/fs/memfs.h"

namespace {

using fs_test::fs_fixture;
using fs_test::temp_dir;

using namespace std::string_literals;

void host_write(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A missing file reads as an empty string, so comparing with known contents also catches a
// deletion.
std::string host_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct FsHostDir : testing::Test {
  temp_dir inside;   // mounted at /jail
  temp_dir outside;  // must stay out of reach
  int fds_before = 0;
  void SetUp() override {
    memfs::ensure_types();
    // Taken before the mount and compared after the unmount, so any descriptor left open by a test
    // or by the mount itself shows up. Tests therefore close what they open.
    fds_before = fileio_descriptors_in_use();
    ASSERT_EQ(fileio_mount(inside.path.c_str(), "/jail", "hostdir"), 0);
    host_write(outside / "secret", "secret");
    std::filesystem::create_directory(inside / "sub");
    host_write(inside / "sub/ok.txt", "ok");
  }
  // Runs after each test, so every one of them also proves that the outside file kept its
  // contents.
  void TearDown() override {
    EXPECT_EQ(fileio_umount("/jail"), 0);
    EXPECT_EQ(fileio_descriptors_in_use(), fds_before);
    EXPECT_EQ(host_read(outside / "secret"), "secret") << "outside untouched";
  }
};

TEST_F(FsHostDir, DotDotIsRefused) {
  // Directly at the platform's entry, where no canonicalisation ran.
  std::string up = "/jail/sub/../.." + outside.path + "/secret";
  // Cleared so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(fileio_open(up, FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  fs_stat_rec st;
  // A ".." as the last component is refused as well, even with nothing after it.
  EXPECT_EQ(fileio_stat("/jail/..", &st), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fileio_mkdir("/jail/../escape"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  // Here only the new name is bad; the file must still be under its old name afterwards.
  EXPECT_EQ(fileio_rename("/jail/sub/ok.txt", "/jail/../moved"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_TRUE(std::filesystem::exists(inside / "sub/ok.txt"));
  // Through the POSIX layer the ".." is resolved first and the path leaves
  // the mount: it is then served by nothing.
  EXPECT_EQ(fs_posix_open(up.c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // Resolves to /jail/sub/ok.txt before the mount is chosen.
  int fd = fs_posix_open("/jail/../jail/sub/ok.txt", FS_O_RDONLY);
  EXPECT_GE(fd, 0) << "a path that comes back inside is fine";
  fs_posix_close(fd);
}

TEST_F(FsHostDir, AbsoluteHostPathsStayInside) {
  std::string abs = outside.path + "/secret";
  errno = 0;
  EXPECT_EQ(fs_posix_open(abs.c_str(), FS_O_RDONLY), -1) << "no mount serves host paths";
  EXPECT_EQ(errno, FS_ENOENT);
  // The host path is looked up again below the mounted directory, where no such tree exists, hence
  // ENOENT and not the outside file.
  std::string under = "/jail/" + abs;  // "/jail//tmp/..../secret"
  EXPECT_EQ(fs_posix_open(under.c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT) << "taken below the mounted directory";
  // The same with repeated slashes and no canonicaliser in between: an extra slash must not
  // restart the path at the host's root.
  EXPECT_EQ(fileio_open("/jail//" + abs, FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // A host directory mounted at "/" still keeps every path inside it.
  ASSERT_EQ(fileio_mount(inside.path.c_str(), "/", "hostdir"), 0);
  // The mount at "/" now serves this path, but looks for it inside its own directory.
  EXPECT_EQ(fileio_open(abs, FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  int fd = fileio_open("/sub/ok.txt", FS_O_RDONLY);
  EXPECT_GE(fd, 0);
  fileio_close(fd);
  // TearDown unmounts only /jail, so this mount has to go here.
  EXPECT_EQ(fileio_umount("/"), 0);
}

TEST_F(FsHostDir, EmbeddedNulIsRefused) {
  // The s suffix keeps the bytes after the NUL: 16 for the path, 1 for the NUL and 8 for the rest
  // make 25. Cut at the NUL, the name would be an existing file, so opening it would succeed.
  std::string p = "/jail/sub/ok.txt\0/../../x"s;
  ASSERT_EQ(p.size(), 25u);
  errno = 0;
  EXPECT_EQ(fileio_open(p, FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  fs_stat_rec st;
  EXPECT_EQ(fileio_stat("/jail/sub\0x"s, &st), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  // Even a single trailing NUL is refused; if it were dropped, the unlink would remove the real
  // file.
  EXPECT_EQ(fileio_unlink("/jail/sub/ok.txt\0"s), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_TRUE(std::filesystem::exists(inside / "sub/ok.txt"));
  // The canonicaliser refuses control characters before any layer sees them.
  EXPECT_EQ(fs_posix_open("/jail/sub/\x01ok", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EINVAL);
}

TEST_F(FsHostDir, SymbolicLinksAreRefused) {
  ASSERT_EQ(symlink(outside.path.c_str(), (inside / "dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), (inside / "filelink").c_str()), 0);
  // This link's target lies inside the mount, and it is refused all the same: the rule is about
  // links, not about where they lead.
  ASSERT_EQ(symlink("ok.txt", (inside / "sub/rel").c_str()), 0);
  const char *paths[] = {"/jail/dirlink/secret", "/jail/filelink", "/jail/sub/rel"};
  for (const char *p : paths) {
    errno = 0;
    EXPECT_EQ(fs_posix_open(p, FS_O_RDONLY), -1) << p;
    EXPECT_EQ(errno, FS_EACCES) << p;
    fs_stat_rec st;
    EXPECT_EQ(fs_posix_stat(p, &st), -1) << p;
    EXPECT_EQ(errno, FS_EACCES) << p;
  }
  // Following the link here would empty the outside file, which the contents check at the end
  // would reveal.
  EXPECT_EQ(fs_posix_open("/jail/filelink", FS_O_WRONLY | FS_O_TRUNC), -1);
  EXPECT_EQ(fs_posix_opendir("/jail/dirlink"), nullptr);
  EXPECT_EQ(errno, FS_EACCES);
  // Tests a link in the middle of a path: following it would create the directory outside, which
  // is checked below.
  EXPECT_EQ(fs_posix_mkdir("/jail/dirlink/made", 0), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_set_attrib("/jail/filelink", 0), -1);
  EXPECT_EQ(fs_posix_link("/jail/filelink", "/jail/hard"), -1);
  EXPECT_EQ(fs_posix_rename("/jail/filelink", "/jail/renamed"), -1);
  EXPECT_FALSE(std::filesystem::exists(outside / "made"));
  // Listings leave links out.
  fs_posix_dir *d = fs_posix_opendir("/jail");
  ASSERT_NE(d, nullptr);
  // The loop accepts "sub" alone, so neither the three links nor "." and ".." may be listed.
  while (fs_dirent *e = fs_posix_readdir(d)) { EXPECT_STREQ(e->name, "sub"); }
  fs_posix_closedir(d);
  // Removing a link removes only the link.
  EXPECT_EQ(fs_posix_unlink("/jail/filelink"), 0);
  EXPECT_FALSE(std::filesystem::exists(inside / "filelink"));
  EXPECT_EQ(host_read(outside / "secret"), "secret");
}

TEST_F(FsHostDir, OnlyRegularFilesOpen) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo((inside / "fifo").c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(fs_posix_open("/jail/fifo", FS_O_RDONLY), -1) << "and it does not hang";
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_open("/jail/sub", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EISDIR);
  EXPECT_EQ(fs_posix_open("/jail", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_EISDIR);
}

TEST_F(FsHostDir, LongComponentsAndMountRules) {
  // One character more than the usual 255-byte limit for a single name.
  std::string p = "/jail/" + std::string(256, 'n');
  errno = 0;
  EXPECT_EQ(fileio_open(p, FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENAMETOOLONG);
  // Mount points are compared without regard to case, so this clashes with /jail.
  EXPECT_EQ(fileio_mount(inside.path.c_str(), "/JAIL", "hostdir"), -1);
  EXPECT_EQ(errno, FS_EEXIST);
  EXPECT_EQ(fileio_mount("/no/such/dir", "/nodir", "hostdir"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // The host directory must be given as an absolute path.
  EXPECT_EQ(fileio_mount("relative", "/rel", "hostdir"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fileio_mount(inside.path.c_str(), "/x", "nosuch"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  // A mount point may not end in a slash.
  EXPECT_EQ(fileio_mount(inside.path.c_str(), "/x/", "hostdir"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fileio_umount("/never"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
}

TEST_F(FsHostDir, LongestMountPointWins) {
  temp_dir deeper;
  host_write(deeper / "ok.txt", "deeper");
  // Covers a directory that already has an ok.txt; the two files differ in length, so the 6 or 2
  // bytes read tell which mount answered.
  ASSERT_EQ(fileio_mount(deeper.path.c_str(), "/jail/sub", "hostdir"), 0);
  int fd = fileio_open("/jail/sub/ok.txt", FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(fileio_read(fd, buf, 16), 6);
  EXPECT_STREQ(buf, "deeper");
  fileio_close(fd);
  EXPECT_EQ(fileio_umount("/jail/sub"), 0);
  // With the inner mount gone, the file it covered is visible again.
  fd = fileio_open("/jail/sub/ok.txt", FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fileio_read(fd, buf, 16), 2);
  fileio_close(fd);
  // A mount point matches whole components only: /jailx merely begins with the same letters.
  EXPECT_EQ(fileio_open("/jailx/ok.txt", FS_O_RDONLY), -1);
  EXPECT_EQ(errno, FS_ENOENT);
}

TEST_F(FsHostDir, AccessModesAreEnforced) {
  int fd = fileio_open("/jail/sub/ok.txt", FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(fileio_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, FS_EBADF);
  fileio_close(fd);
  // Append mode places the "!" after the existing text, while reading through this descriptor
  // fails.
  fd = fileio_open("/jail/sub/ok.txt", FS_O_WRONLY | FS_O_APPEND);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(fileio_read(fd, &c, 1), -1);
  EXPECT_EQ(fileio_write(fd, "!", 1), 1);
  fileio_close(fd);
  // With both flags the open must create the file itself, so an existing one is an error.
  fd = fileio_open("/jail/sub/ok.txt", FS_O_RDWR | FS_O_CREAT | FS_O_EXCL);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, FS_EEXIST);
}

}  // namespace
