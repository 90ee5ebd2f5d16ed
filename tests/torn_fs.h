// Crash tests across processes: "TORNFS", a pass-through file-system type
// over the host directory mounted at /torn_host, counts the steps that
// change a file (writes, creating or truncating opens, renames, unlinks).
// In the child (this test program run again, its disabled child test), at
// the chosen step it tells the parent over a pipe and waits for the
// parent's SIGKILL, optionally after writing half the bytes of that write.
// The parent side runs the child and reads its lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"

extern char **environ;

namespace torn_fs {

constexpr int CHILD_FD = 3;
constexpr int CHILD_WAIT_MS = 20000;

// ---- child side --------------------------------------------------------------------

struct torn_state {
  bool counting = false;
  int kill_at = 0;  // 0: never (steps are listed to the parent while counting)
  bool half = false;
  int ops = 0;
};
inline torn_state g_torn;

inline void tell_parent(const std::string &line) {
  std::string l = line + "\n";
  ssize_t n = write(CHILD_FD, l.data(), l.size());
  (void)n;
}

// A step that changes a file: counted; at the chosen one the parent is
// told and the child waits for its SIGKILL. For a write in half mode, half
// the bytes are written first.
inline void torn_step(char kind, int fd = -1, const void *data = nullptr, int length = 0) {
  if (!g_torn.counting) return;
  int n = ++g_torn.ops;
  if (g_torn.kill_at == 0) {
    tell_parent(std::string("op ") + std::to_string(n) + " " + kind);
    return;
  }
  if (n != g_torn.kill_at) return;
  if (g_torn.half && kind == 'W' && fd >= 0 && length > 1) fs_posix_write(fd, data, length / 2);
  tell_parent("stop " + std::to_string(n));
  for (;;) pause();
}

inline std::string host_of(const char *rest) { return std::string("/torn_host") + rest; }

struct torn_file {
  int fd;
};

inline int tf_read(fs_fte *e, void *buffer, int length, int *status) {
  int n = fs_posix_read(static_cast<torn_file *>(e->object)->fd, buffer, length);
  if (n < 0) *status = errno;
  return n;
}

inline int tf_write(fs_fte *e, const void *data, int length, int *status) {
  int fd = static_cast<torn_file *>(e->object)->fd;
  torn_step('W', fd, data, length);
  int n = fs_posix_write(fd, data, length);
  if (n < 0) *status = errno;
  return n;
}

inline int64_t tf_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  int64_t r = fs_posix_lseek(static_cast<torn_file *>(e->object)->fd, offset, whence);
  if (r < 0)
    *status = errno;
  else
    e->position = r;
  return r;
}

inline int tf_ioctl(fs_fte *, uint32_t, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

inline int tf_fcntl(fs_fte *e, int command, void *, int *status) {
  if (command == FS_F_FLUSH) return fs_posix_fsync(static_cast<torn_file *>(e->object)->fd);
  *status = FS_ENOTSUP;
  return -1;
}

inline int tf_fstat(fs_fte *e, fs_stat_rec *r) {
  return fs_posix_fstat(static_cast<torn_file *>(e->object)->fd, r) == 0 ? 0 : errno;
}

inline int tf_close(fs_fte *e) {
  torn_file *f = static_cast<torn_file *>(e->object);
  int r = fs_posix_close(f->fd) == 0 ? 0 : errno;
  delete f;
  return r;
}

inline int tf_passthru(fs_fte *, intptr_t, intptr_t) { return FS_ENOTSUP; }

inline const fs_file_ops k_torn_file_ops = {
    .read = tf_read,
    .write = tf_write,
    .lseek = tf_lseek,
    .ioctl = tf_ioctl,
    .fcntl = tf_fcntl,
    .fstat = tf_fstat,
    .close = tf_close,
    .passthru = tf_passthru,
};

inline int tf_mount(fs_filesys *, fs_mte *) { return 0; }
inline int tf_umount(fs_mte *) { return 0; }

inline int tf_open(fs_mte *, const char *rest, int flags, uint32_t mode, fs_fte *e) {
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

inline int tf_unlink(fs_mte *, const char *rest) {
  torn_step('U');
  return fs_posix_unlink(host_of(rest).c_str()) == 0 ? 0 : errno;
}

inline int tf_mkdir(fs_mte *, const char *rest, uint32_t mode) {
  return fs_posix_mkdir(host_of(rest).c_str(), mode) == 0 ? 0 : errno;
}

inline int tf_rmdir(fs_mte *, const char *rest) {
  return fs_posix_rmdir(host_of(rest).c_str()) == 0 ? 0 : errno;
}

inline int tf_rename(fs_mte *, const char *a, const char *b) {
  torn_step('R');
  return fs_posix_rename(host_of(a).c_str(), host_of(b).c_str()) == 0 ? 0 : errno;
}

inline int tf_stat(fs_mte *, const char *rest, fs_stat_rec *r) {
  if (!rest[0]) {
    memset(r, 0, sizeof *r);
    r->mode = FS_S_IFDIR | FS_S_IRWXALL;
    return 0;
  }
  return fs_posix_stat(host_of(rest).c_str(), r) == 0 ? 0 : errno;
}

inline const fs_fs_ops k_torn_ops = {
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

inline std::string env_of(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

// ---- parent side -------------------------------------------------------------------

inline std::string host_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child run: the lines it wrote to the pipe and how it ended.
struct child_run {
  std::vector<std::string> lines;
  bool stopped = false;  // it reached its kill step (and was killed)
  int status = -1;
};

// Runs this program's child test (filter) with extra environment, its
// output going to log_path (appended, or the file started afresh); kills
// it with SIGKILL as soon as it says "stop", or after CHILD_WAIT_MS.
inline child_run run_child(const std::string &filter, const std::map<std::string, std::string> &env,
                           const std::string &log_path, bool append_log) {
  child_run out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  std::vector<std::string> env_text;
  for (char **e = environ; *e; e++) env_text.push_back(*e);
  for (const auto &[k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (std::string &s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter_arg = "--gtest_filter=" + filter;
  char exe[] = "/proc/self/exe";
  char also[] = "--gtest_also_run_disabled_tests";
  char *argv[] = {exe, also, filter_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], CHILD_FD);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                   O_WRONLY | O_CREAT | (append_log ? O_APPEND : O_TRUNC), 0644);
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
  bool stop = false;
  while (!stop && waited < CHILD_WAIT_MS) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      waited += 100;
      continue;
    }
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      out.lines.push_back(line);
      if (line.rfind("stop ", 0) == 0) stop = true;
    }
  }
  if (stop) {
    kill(pid, SIGKILL);
    out.stopped = true;
  } else if (waited >= CHILD_WAIT_MS) {
    kill(pid, SIGKILL);
  }
  close(fds[0]);
  waitpid(pid, &out.status, 0);
  return out;
}

}  // namespace torn_fs
