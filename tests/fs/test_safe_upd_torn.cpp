// UPDATE_FS against real crashes: a child process (this test program run
// again) replaces a file through /SAFE_UPD and is killed with SIGKILL at
// each write-like step of the commit in turn, and also in the middle of
// each write; the parent then reads the file and must find the old or the
// new content, whole, never a mixture and never nothing.
//
// The child reaches its files through "TORNFS" (tests/torn_fs.h), which
// counts the steps that change a file and, at the chosen one, tells the
// parent and waits to be killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fs/fs_posix.h"
#include "fs/safe_upd.h"
#include "platform/fileio.h"
#include "tests/fs/memfs.h"
#include "tests/torn_fs.h"

extern char **environ;

namespace {

using fs_test::temp_dir;
using namespace torn_fs;

// ---- child control (parent side) ------------------------------------------------------

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

// ---- the child's own test ---------------------------------------------------------------

TEST(SafeUpdTornChild, DISABLED_Run) {
  std::string dir = env_of("SUD_CHILD_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by SafeUpdTorn only";
  memfs::ensure_types();
  ASSERT_EQ(fileio_mount(dir.c_str(), "/torn_host", "hostdir"), 0);
  if (!fs_filesys_find("TORNFS")) {
    ASSERT_EQ(fs_filesys_register("TORNFS", 90, 0, 0, &k_torn_ops), 0);
  }
  ASSERT_EQ(fs_mount("", "/torn", "TORNFS"), 0);
  ASSERT_EQ(updfs_register(), 0);
  ASSERT_EQ(fs_mount("", UPDFS_MOUNT_POINT, UPDFS_TYPE_NAME), 0);
  std::string data = pattern(size_t(std::stoul(env_of("SUD_SIZE"))), std::stoi(env_of("SUD_SEED")));
  g_torn.kill_at = std::stoi(env_of("SUD_KILL_AT"));
  g_torn.half = env_of("SUD_HALF") == "1";
  g_torn.counting = true;
  int fd = fs_posix_open("/SAFE_UPD/torn/data.bin", FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fs_posix_write(fd, data.data(), int(data.size())), int(data.size()));
  ASSERT_EQ(fs_posix_close(fd), 0);
  g_torn.counting = false;
  tell_parent("done " + std::to_string(g_torn.ops));
}

// ---- the parent -------------------------------------------------------------------------

struct SafeUpdTorn : fs_test::fs_fixture {
  temp_dir host;
  temp_dir logs;
  void SetUp() override {
    fs_fixture::SetUp();
    ASSERT_EQ(updfs_register(), 0);
    ASSERT_EQ(fileio_mount(host.path.c_str(), "/torn", "hostdir"), 0);
    ASSERT_EQ(fs_mount("", UPDFS_MOUNT_POINT, UPDFS_TYPE_NAME), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fs_umount(UPDFS_MOUNT_POINT), 0);
    EXPECT_EQ(fileio_umount("/torn"), 0);
    fs_fixture::TearDown();
  }

  void put(const std::string &data) {
    int fd = fs_posix_open("/SAFE_UPD/torn/data.bin", FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs_posix_write(fd, data.data(), int(data.size())), int(data.size()));
    ASSERT_EQ(fs_posix_close(fd), 0);
  }

  std::string get() {
    int fd = fs_posix_open("/SAFE_UPD/torn/data.bin", FS_O_RDONLY);
    if (fd < 0) return "<missing>";
    std::string out;
    char buffer[65536];
    for (int n; (n = fs_posix_read(fd, buffer, int(sizeof buffer))) > 0;) out.append(buffer, size_t(n));
    fs_posix_close(fd);
    return out;
  }

  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const char *name : {"data.bin", "data.bin_upd"}) {
      std::string p = host / name;
      if (access(p.c_str(), F_OK) == 0) files[name] = host_read(p);
    }
    return files;
  }

  void restore(const std::map<std::string, std::string> &files) {
    for (const char *name : {"data.bin", "data.bin_upd"}) unlink((host / name).c_str());
    for (const auto &[name, bytes] : files) {
      std::ofstream f(host / name, std::ios::binary | std::ios::trunc);
      f << bytes;
    }
  }

  std::map<std::string, std::string> env(size_t size, int seed, int kill_at, bool half) {
    return {{"SUD_CHILD_DIR", host.path},
            {"SUD_SIZE", std::to_string(size)},
            {"SUD_SEED", std::to_string(seed)},
            {"SUD_KILL_AT", std::to_string(kill_at)},
            {"SUD_HALF", half ? "1" : "0"}};
  }

  // Replaces old by new in a child killed at every step in turn.
  void kill_at_every_step(size_t old_size, size_t new_size) {
    const std::string old_data = pattern(old_size, 11), new_data = pattern(new_size, 22);
    put(old_data);
    auto before = snapshot();
    const char *filter = "SafeUpdTornChild.DISABLED_Run";
    std::string log = logs / "child.log";

    // A run without a kill lists the steps.
    child_run count = run_child(filter, env(new_size, 22, 0, false), log, true);
    ASSERT_FALSE(count.lines.empty()) << host_read(log);
    ASSERT_EQ(count.lines.back().rfind("done ", 0), 0u) << host_read(log);
    int total = std::stoi(count.lines.back().substr(5));
    ASSERT_GE(total, 4);
    std::string kinds;
    for (const std::string &l : count.lines)
      if (l.rfind("op ", 0) == 0) kinds.push_back(l.back());
    ASSERT_EQ(int(kinds.size()), total);
    EXPECT_EQ(get(), new_data);

    bool seen_new = false;
    int first_new = 0;
    for (int step = 1; step <= total; step++) {
      for (int half = 0; half < (kinds[size_t(step - 1)] == 'W' ? 2 : 1); half++) {
        restore(before);
        child_run r = run_child(filter, env(new_size, 22, step, half == 1), log, true);
        ASSERT_TRUE(r.stopped) << "step " << step << "\n" << host_read(log);
        ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
        std::string got = get();
        bool is_old = got == old_data, is_new = got == new_data;
        ASSERT_TRUE(is_old || is_new)
            << "step " << step << (half ? " (half written)" : "") << " (" << kinds << "): "
            << got.size() << " bytes, neither version";
        EXPECT_EQ(get(), got) << "a second open reads the same";
        if (is_new && !seen_new) {
          seen_new = true;
          first_new = step;
        }
        EXPECT_FALSE(seen_new && is_old)
            << "step " << step << ": old again after the new version was seen at " << first_new;
      }
    }
    EXPECT_TRUE(seen_new) << "a kill late in the commit leaves the new version";
  }
};

TEST_F(SafeUpdTorn, GrowingFileIsOldOrNewAfterAKillAtAnyStep) {
  kill_at_every_step(200 * 1024, 300 * 1024 + 7);
}

TEST_F(SafeUpdTorn, ShrinkingFileIsOldOrNewAfterAKillAtAnyStep) {
  kill_at_every_step(300 * 1024, 1000);
}

TEST_F(SafeUpdTorn, FirstVersionIsWholeOrAbsentAfterAKillAtAnyStep) {
  // Nothing before: the file is either absent, empty (created, nothing
  // committed) or the whole new content.
  const std::string new_data = pattern(5000, 33);
  std::string log = logs / "child.log";
  const char *filter = "SafeUpdTornChild.DISABLED_Run";
  child_run count = run_child(filter, env(5000, 33, 0, false), log, true);
  ASSERT_FALSE(count.lines.empty()) << host_read(log);
  int total = std::stoi(count.lines.back().substr(5));
  for (int step = 1; step <= total; step++) {
    restore({});
    child_run r = run_child(filter, env(5000, 33, step, true), log, true);
    ASSERT_TRUE(r.stopped) << host_read(log);
    std::string got = get();
    EXPECT_TRUE(got == "<missing>" || got.empty() || got == new_data)
        << "step " << step << ": " << got.size() << " bytes";
  }
}

}  // namespace
