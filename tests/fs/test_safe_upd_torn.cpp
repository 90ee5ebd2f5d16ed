// UPDATE_FS against real crashes: a child process (this test program run
// again) replaces a file through /SAFE_UPD and is killed with SIGKILL at
// each write-like step of the commit in turn, and also in the middle of
// each write; the parent then reads the file and must find the old or the
// new content, whole, never a mixture and never nothing.
//
// The child reaches its files through "TORNFS", a pass-through file-system
// type of this test over a host directory that counts the steps that
// change a file (writes, creating or truncating opens, renames, unlinks);
// at the chosen step it tells the parent over a pipe and waits to be
// killed.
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

extern char **environ;

namespace {

using fs_test::temp_dir;

constexpr int CHILD_FD = 3;
constexpr int CHILD_WAIT_MS = 20000;

// ---- TORNFS (child side) ----------------------------------------------------------

struct torn_state {
  bool counting = false;
  int kill_at = 0;  // 0: never
  bool half = false;
  int ops = 0;
};
torn_state g_torn;

void tell_parent(const std::string &line) {
  std::string l = line + "\n";
  ssize_t n = write(CHILD_FD, l.data(), l.size());
  (void)n;
}

// A step that changes a file: counted; at the chosen one the parent is
// told and the child waits for its SIGKILL. For a write in half mode,
// half the bytes are written first.
void torn_step(char kind, int fd = -1, const void *data = nullptr, int length = 0) {
  if (!g_torn.counting) return;
  int n = ++g_torn.ops;
  if (g_torn.kill_at == 0) {
    tell_parent(std::string("op ") + std::to_string(n) + " " + kind);
    return;
  }
  if (n != g_torn.kill_at) return;
  if (g_torn.half && kind == 'W' && fd >= 0 && length > 1)
    fs_posix_write(fd, data, length / 2);
  tell_parent("stop " + std::to_string(n));
  for (;;) pause();
}

std::string host_of(const char *rest) { return std::string("/torn_host") + rest; }

struct torn_file {
  int fd;
};

int tf_read(fs_fte *e, void *buffer, int length, int *status) {
  int n = fs_posix_read(static_cast<torn_file *>(e->object)->fd, buffer, length);
  if (n < 0) *status = errno;
  return n;
}

int tf_write(fs_fte *e, const void *data, int length, int *status) {
  int fd = static_cast<torn_file *>(e->object)->fd;
  torn_step('W', fd, data, length);
  int n = fs_posix_write(fd, data, length);
  if (n < 0) *status = errno;
  return n;
}

int64_t tf_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  int64_t r = fs_posix_lseek(static_cast<torn_file *>(e->object)->fd, offset, whence);
  if (r < 0) *status = errno;
  else e->position = r;
  return r;
}

int tf_ioctl(fs_fte *, uint32_t, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

int tf_fcntl(fs_fte *e, int command, void *, int *status) {
  if (command == FS_F_FLUSH) return fs_posix_fsync(static_cast<torn_file *>(e->object)->fd);
  *status = FS_ENOTSUP;
  return -1;
}

int tf_fstat(fs_fte *e, fs_stat_rec *r) {
  return fs_posix_fstat(static_cast<torn_file *>(e->object)->fd, r) == 0 ? 0 : errno;
}

int tf_close(fs_fte *e) {
  torn_file *f = static_cast<torn_file *>(e->object);
  int r = fs_posix_close(f->fd) == 0 ? 0 : errno;
  delete f;
  return r;
}

int tf_passthru(fs_fte *, intptr_t, intptr_t) { return FS_ENOTSUP; }

const fs_file_ops k_torn_file_ops = {
    .read = tf_read,
    .write = tf_write,
    .lseek = tf_lseek,
    .ioctl = tf_ioctl,
    .fcntl = tf_fcntl,
    .fstat = tf_fstat,
    .close = tf_close,
    .passthru = tf_passthru,
};

int tf_mount(fs_filesys *, fs_mte *) { return 0; }
int tf_umount(fs_mte *) { return 0; }

int tf_open(fs_mte *, const char *rest, int flags, uint32_t mode, fs_fte *e) {
  std::string path = host_of(rest);
  fs_stat_rec st;
  bool exists = fs_posix_stat(path.c_str(), &st) == 0;
  if ((flags & FS_O_TRUNC) || ((flags & FS_O_CREAT) && !exists)) torn_step('O');
  int fd = fs_posix_open(path.c_str(), flags, mode);
  if (fd < 0) return errno;
  e->position = 0;
  e->flags = uint32_t(flags);
  e->ops = &k_torn_file_ops;
  e->object = new torn_file{fd};
  return 0;
}

int tf_unlink(fs_mte *, const char *rest) {
  torn_step('U');
  return fs_posix_unlink(host_of(rest).c_str()) == 0 ? 0 : errno;
}

int tf_mkdir(fs_mte *, const char *rest, uint32_t mode) {
  return fs_posix_mkdir(host_of(rest).c_str(), mode) == 0 ? 0 : errno;
}

int tf_rmdir(fs_mte *, const char *rest) {
  return fs_posix_rmdir(host_of(rest).c_str()) == 0 ? 0 : errno;
}

int tf_rename(fs_mte *, const char *a, const char *b) {
  torn_step('R');
  return fs_posix_rename(host_of(a).c_str(), host_of(b).c_str()) == 0 ? 0 : errno;
}

int tf_stat(fs_mte *, const char *rest, fs_stat_rec *r) {
  if (!rest[0]) {
    memset(r, 0, sizeof *r);
    r->mode = FS_S_IFDIR | FS_S_IRWXALL;
    return 0;
  }
  return fs_posix_stat(host_of(rest).c_str(), r) == 0 ? 0 : errno;
}

const fs_fs_ops k_torn_ops = {
    .mount = tf_mount,
    .umount = tf_umount,
    .open = tf_open,
    .unlink = tf_unlink,
    .mkdir = tf_mkdir,
    .rmdir = tf_rmdir,
    .rename = tf_rename,
    .link = tf_rename,
    .opendir = nullptr,
    .stat = tf_stat,
    .pathctl = nullptr,
    .format = nullptr,
};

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

std::string host_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child run: the lines it wrote to the pipe and how it ended.
struct child_result {
  std::vector<std::string> lines;
  bool stopped = false;  // it reached its kill step (and was killed)
  int status = -1;
};

// Runs this program's child test with extra environment; when stop_wanted,
// kills it with SIGKILL as soon as it says "stop".
child_result run_child(const char *filter, const std::map<std::string, std::string> &env,
                       const std::string &log_path) {
  child_result out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  std::vector<std::string> env_text;
  for (char **e = environ; *e; e++) env_text.push_back(*e);
  for (const auto &[k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (std::string &s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter_arg = std::string("--gtest_filter=") + filter;
  char exe[] = "/proc/self/exe";
  char also[] = "--gtest_also_run_disabled_tests";
  char *argv[] = {exe, also, filter_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], CHILD_FD);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  std::string pending;
  int waited = 0;
  while (waited < CHILD_WAIT_MS) {
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r == 0) {
      waited += 100;
      continue;
    }
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    size_t nl;
    bool stop = false;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      out.lines.push_back(line);
      if (line.rfind("stop ", 0) == 0) stop = true;
    }
    if (stop) {
      kill(pid, SIGKILL);
      out.stopped = true;
      break;
    }
  }
  if (waited >= CHILD_WAIT_MS) kill(pid, SIGKILL);
  close(fds[0]);
  waitpid(pid, &out.status, 0);
  return out;
}

// ---- the child's own test ---------------------------------------------------------------

std::string env_of(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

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
    child_result count = run_child(filter, env(new_size, 22, 0, false), log);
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
        child_result r = run_child(filter, env(new_size, 22, step, half == 1), log);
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
  child_result count = run_child(filter, env(5000, 33, 0, false), log);
  ASSERT_FALSE(count.lines.empty()) << host_read(log);
  int total = std::stoi(count.lines.back().substr(5));
  for (int step = 1; step <= total; step++) {
    restore({});
    child_result r = run_child(filter, env(5000, 33, step, true), log);
    ASSERT_TRUE(r.stopped) << host_read(log);
    std::string got = get();
    EXPECT_TRUE(got == "<missing>" || got.empty() || got == new_data)
        << "step " << step << ": " << got.size() << " bytes";
  }
}

}  // namespace
