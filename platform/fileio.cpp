// The platform's fallback file layer: mount table, descriptor table, file
// objects and the two file-system types "tool" and "hostdir" (fileio.h).
//
// Locks:
//   g_mount_lock (shared mutex) guards the mount table. Path calls hold it
//   shared from the lookup until the type's operation returns; mount and
//   unmount hold it exclusively. A mount with open files cannot be
//   unmounted, so an open file's mount stays valid without the lock.
//   g_fd_lock guards the descriptor table, the file-object pool and each
//   object's reference count. A descriptor call takes a reference under the
//   lock and works on the object outside it; the last reference closes it.
//   A directory object's own mutex serialises reads of its host stream.
// Neither type needs a file-system lock of its own: the /tool drivers guard
// their own state and the host's calls are atomic.
#include "platform/fileio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/tool/tool_dev.h"

namespace {

struct fio_type;

struct fio_mount {
  bool used;
  std::string point;  // as given at mount
  const fio_type *type;
  int root_fd;  // hostdir: O_PATH descriptor of the host directory
  std::atomic<int> open_files;
};

struct fio_file {
  bool used;
  int refs;  // descriptors and calls in progress; guarded by g_fd_lock
  fio_mount *mount;
  const fio_type *type;
  int flags;
  bool dir;
  int handle;  // host descriptor (hostdir) or /tool descriptor
  DIR *dirp;   // hostdir directory stream
  std::mutex dir_lock;
};

// One file-system type of the layer. Path operations get the rest of the
// path after the mount point; results are 0 or a status code. File
// operations report a status through *status when they return -1.
struct fio_type {
  const char *name;
  int (*mount)(fio_mount *m, const char *device);
  void (*umount)(fio_mount *m);
  int (*open)(fio_mount *m, std::string_view full, std::string_view rest, int flags,
              fio_file *f);
  int (*opendir)(fio_mount *m, std::string_view rest, fio_file *f);
  int (*stat)(fio_mount *m, std::string_view rest, fs_stat_rec *record);
  int (*unlink)(fio_mount *m, std::string_view rest);
  int (*mkdir)(fio_mount *m, std::string_view rest);
  int (*rmdir)(fio_mount *m, std::string_view rest);
  int (*rename)(fio_mount *m, std::string_view old_rest, std::string_view new_rest);
  int (*link)(fio_mount *m, std::string_view old_rest, std::string_view new_rest);
  int (*getinfo)(fio_mount *m, std::string_view rest, uint32_t key, void *arg, int length);
  int (*setinfo)(fio_mount *m, std::string_view rest, uint32_t key, void *arg, int length);
  void (*sync)(fio_mount *m);
  int (*close)(fio_file *f);
  int (*read)(fio_file *f, void *buffer, int length, int *status);
  int (*write)(fio_file *f, const void *data, int length, int *status);
  int64_t (*lseek)(fio_file *f, int64_t offset, int whence, int *status);
  int (*ioctl)(fio_file *f, uint32_t command, void *argument, int *status);
  int (*fstat)(fio_file *f, fs_stat_rec *record);
  int (*fsync)(fio_file *f);
  int (*readdir)(fio_file *f, fs_dirent *record, int *status);
  int (*rewinddir)(fio_file *f);
};

std::shared_mutex g_mount_lock;
fio_mount g_mounts[FILEIO_MOUNTS_MAX];

std::mutex g_fd_lock;
fio_file *g_fds[FILEIO_FD_MAX];
fio_file g_objects[FILEIO_FILES_MAX];

// Host error numbers to the system's.
int host_status(int e) {
  switch (e) {
    case 0: return 0;
    case ENOENT: return FS_ENOENT;
    case EIO: return FS_EIO;
    case EBADF: return FS_EBADF;
    case EAGAIN: return FS_EAGAIN;
    case ENOMEM: return FS_ENOMEM;
    case EBUSY: return FS_EBUSY;
    case EEXIST: return FS_EEXIST;
    case EXDEV: return FS_EXDEV;
    case ENODEV: return FS_ENODEV;
    case ENOTDIR: return FS_ENOTDIR;
    case EISDIR: return FS_EISDIR;
    case EINVAL: return FS_EINVAL;
    case ENFILE: return FS_ENFILE;
    case EMFILE: return FS_EMFILE;
    case EFBIG: return FS_EFBIG;
    case ENOSPC: return FS_ENOSPC;
    case EDQUOT: return FS_ENOSPC;
    case ESPIPE: return FS_ESPIPE;
    case EROFS: return FS_EROFS;
    case ERANGE: return FS_ERANGE;
    case ENAMETOOLONG: return FS_ENAMETOOLONG;
    case ENOTEMPTY: return FS_ENOTEMPTY;
    case EOPNOTSUPP: return FS_ENOTSUP;
    case EACCES:
    case EPERM:
    case ELOOP: return FS_EACCES;
    default: return FS_EIO;
  }
}

bool path_equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The mount whose point is the longest one that equals the path or is a
// prefix of it ending where the path has a '/'; "/" serves every path.
// Caller holds g_mount_lock.
fio_mount *mount_find(std::string_view path, std::string_view *rest) {
  fio_mount *best = nullptr;
  size_t best_len = 0;
  for (fio_mount &m : g_mounts) {
    if (!m.used) continue;
    size_t n = m.point.size();
    bool match;
    if (m.point == "/")
      match = !path.empty() && path[0] == '/';
    else
      match = path.size() >= n && path_equal_nocase(path.substr(0, n), m.point) &&
              (path.size() == n || path[n] == '/');
    if (match && (!best || n > best_len)) {
      best = &m;
      best_len = n;
    }
  }
  if (best && rest) *rest = best->point == "/" ? path : path.substr(best_len);
  return best;
}

// ---- file objects and descriptors ----------------------------------------

fio_file *object_alloc() {
  std::lock_guard<std::mutex> g(g_fd_lock);
  for (fio_file &f : g_objects) {
    if (!f.used) {
      f.used = true;
      f.refs = 0;
      f.mount = nullptr;
      f.type = nullptr;
      f.flags = 0;
      f.dir = false;
      f.handle = -1;
      f.dirp = nullptr;
      return &f;
    }
  }
  return nullptr;
}

void object_free(fio_file *f) {
  std::lock_guard<std::mutex> g(g_fd_lock);
  f->used = false;
}

// Installs an open object in the lowest free descriptor at or above lowest.
int fd_install(fio_file *f, int lowest) {
  std::lock_guard<std::mutex> g(g_fd_lock);
  for (int fd = lowest < FILEIO_FD_FIRST ? FILEIO_FD_FIRST : lowest; fd < FILEIO_FD_MAX; fd++) {
    if (!g_fds[fd]) {
      g_fds[fd] = f;
      f->refs++;
      return fd;
    }
  }
  return -1;
}

fio_file *fd_get(int fd) {
  if (fd < 0 || fd >= FILEIO_FD_MAX) return nullptr;
  std::lock_guard<std::mutex> g(g_fd_lock);
  fio_file *f = g_fds[fd];
  if (f) f->refs++;
  return f;
}

// Drops one reference; the last one closes the object. Returns the close's
// status (0 when other references remain).
int fd_put(fio_file *f) {
  {
    std::lock_guard<std::mutex> g(g_fd_lock);
    if (--f->refs > 0) return 0;
  }
  int status = f->type->close ? f->type->close(f) : 0;
  f->mount->open_files--;
  object_free(f);
  return status;
}

int fail(int status) {
  errno = status;
  return -1;
}

// ---- host-directory type ----------------------------------------------------

// A path resolved below the mount's directory: the directory that holds the
// last component (an O_PATH descriptor) and that component's name, empty
// for the mount's directory itself.
struct resolved {
  int parent = -1;
  bool owned = false;
  std::string name;
  resolved() = default;
  resolved(const resolved &) = delete;
  resolved &operator=(const resolved &) = delete;
  ~resolved() {
    if (owned) close(parent);
  }
};

int hostdir_resolve(fio_mount *m, std::string_view rest, resolved *out) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view c = rest.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == ".." || c.find('\0') != std::string_view::npos) return FS_EINVAL;
    if (c.size() > FILEIO_PATH_MAX) return FS_ENAMETOOLONG;
    parts.push_back(c);
  }
  out->parent = m->root_fd;
  out->owned = false;
  for (size_t k = 0; k + 1 < parts.size(); k++) {
    std::string comp(parts[k]);
    struct stat st;
    if (fstatat(out->parent, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return host_status(errno);
    if (S_ISLNK(st.st_mode)) return FS_EACCES;
    if (!S_ISDIR(st.st_mode)) return FS_ENOTDIR;
    int fd = openat(out->parent, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOTDIR ? FS_EACCES : host_status(errno);
    if (out->owned) close(out->parent);
    out->parent = fd;
    out->owned = true;
  }
  if (!parts.empty()) out->name.assign(parts.back());
  return 0;
}

// 1 when name in dir is a symbolic link, 0 when it is not or is missing.
int is_link(int dir, const std::string &name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Permission bits: the system's bit 16 + 3 * who + k is the host's bit
// 8 - 3 * who - k.
uint32_t host_to_mode(mode_t host) {
  uint32_t mode = 0;
  for (int who = 0; who < 3; who++)
    for (int k = 0; k < 3; k++)
      if (host & (1u << (8 - 3 * who - k))) mode |= 1u << (16 + 3 * who + k);
  if (S_ISDIR(host)) mode |= FS_S_IFDIR;
  else if (S_ISCHR(host)) mode |= FS_S_IFCHR;
  else if (S_ISBLK(host)) mode |= FS_S_IFBLK;
  else if (S_ISREG(host)) mode |= FS_S_IFREG;
  return mode;
}

mode_t mode_to_host(uint32_t mode) {
  mode_t host = 0;
  for (int who = 0; who < 3; who++)
    for (int k = 0; k < 3; k++)
      if (mode & (1u << (16 + 3 * who + k))) host |= 1u << (8 - 3 * who - k);
  return host;
}

void fill_stat(const struct stat &st, fs_stat_rec *r) {
  *r = {};
  r->mode = host_to_mode(st.st_mode);
  r->ino = uint32_t(st.st_ino);
  r->dev = uint16_t(st.st_dev);
  r->nlink = uint16_t(st.st_nlink > 0xFFFF ? 0xFFFF : st.st_nlink);
  r->uid = uint16_t(st.st_uid);
  r->gid = uint16_t(st.st_gid);
  r->size = int64_t(st.st_size);
  r->atime = uint32_t(st.st_atim.tv_sec);
  r->mtime = uint32_t(st.st_mtim.tv_sec);
  r->ctime = uint32_t(st.st_ctim.tv_sec);
}

int hostdir_mount(fio_mount *m, const char *device) {
  if (!device || device[0] != '/') return FS_EINVAL;
  int fd = open(device, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return host_status(errno);
  m->root_fd = fd;
  return 0;
}

void hostdir_umount(fio_mount *m) {
  close(m->root_fd);
  m->root_fd = -1;
}

int hostdir_open(fio_mount *m, std::string_view, std::string_view rest, int flags,
                 fio_file *f) {
  resolved r;
  int st = hostdir_resolve(m, rest, &r);
  if (st) return st;
  if (r.name.empty()) return FS_EISDIR;
  if (is_link(r.parent, r.name)) return FS_EACCES;
  int hflags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  switch (flags & FS_O_ACCMODE) {
    case FS_O_RDONLY: hflags |= O_RDONLY; break;
    case FS_O_WRONLY: hflags |= O_WRONLY; break;
    default: hflags |= O_RDWR; break;
  }
  if (flags & FS_O_CREAT) hflags |= O_CREAT;
  if (flags & FS_O_EXCL) hflags |= O_EXCL;
  if (flags & FS_O_TRUNC) hflags |= O_TRUNC;
  if (flags & FS_O_APPEND) hflags |= O_APPEND;
  int fd = openat(r.parent, r.name.c_str(), hflags, 0666);
  if (fd < 0) return host_status(errno);
  // Only regular files: a FIFO or device node placed in the directory is
  // not opened (it was opened non-blocking so the open itself cannot hang).
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    bool dir = S_ISDIR(sb.st_mode);
    close(fd);
    return dir ? FS_EISDIR : FS_EACCES;
  }
  if (!(flags & FS_O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f->handle = fd;
  return 0;
}

int hostdir_opendir(fio_mount *m, std::string_view rest, fio_file *f) {
  resolved r;
  int st = hostdir_resolve(m, rest, &r);
  if (st) return st;
  int fd;
  if (r.name.empty()) {
    fd = openat(r.parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    if (is_link(r.parent, r.name)) return FS_EACCES;
    fd = openat(r.parent, r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno == ELOOP ? FS_EACCES : host_status(errno);
  DIR *d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return host_status(e);
  }
  f->dirp = d;
  return 0;
}

int hostdir_stat(fio_mount *m, std::string_view rest, fs_stat_rec *record) {
  resolved r;
  int st = hostdir_resolve(m, rest, &r);
  if (st) return st;
  struct stat sb;
  int rc = r.name.empty() ? fstat(r.parent, &sb)
                          : fstatat(r.parent, r.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return host_status(errno);
  if (S_ISLNK(sb.st_mode)) return FS_EACCES;
  fill_stat(sb, record);
  return 0;
}

int hostdir_unlink(fio_mount *m, std::string_view rest) {
  resolved r;
  int st = hostdir_resolve(m, rest, &r);
  if (st) return st;
  if (r.name.empty()) return FS_EACCES;
  // Removing a link is safe: it never follows it.
  return unlinkat(r.parent, r.name.c_str(), 0) == 0 ? 0 : host_status(errno);
}

int hostdir_mkdir(fio_mount *m, std::string_view rest) {
  resolved r;
  int st = hostdir_resolve(m, rest, &r);
  if (st) return st;
  if (r.name.empty()) return FS_EEXIST;
  return mkdirat(r.parent, r.name.c_str(), 0777) == 0 ? 0 : host_status(errno);
}

int hostdir_rmdir(fio_mount *m, std::string_view rest) {
  resolved r;
  int st = hostdir_resolve(m, rest, &r);
  if (st) return st;
  if (r.name.empty() || is_link(r.parent, r.name)) return FS_EACCES;
  return unlinkat(r.parent, r.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : host_status(errno);
}

int hostdir_rename(fio_mount *m, std::string_view old_rest, std::string_view new_rest) {
  resolved a, b;
  int st = hostdir_resolve(m, old_rest, &a);
  if (!st) st = hostdir_resolve(m, new_rest, &b);
  if (st) return st;
  if (a.name.empty() || b.name.empty()) return FS_EACCES;
  if (is_link(a.parent, a.name) || is_link(b.parent, b.name)) return FS_EACCES;
  return renameat(a.parent, a.name.c_str(), b.parent, b.name.c_str()) == 0 ? 0
                                                                           : host_status(errno);
}

int hostdir_link(fio_mount *m, std::string_view old_rest, std::string_view new_rest) {
  resolved a, b;
  int st = hostdir_resolve(m, old_rest, &a);
  if (!st) st = hostdir_resolve(m, new_rest, &b);
  if (st) return st;
  if (a.name.empty() || b.name.empty()) return FS_EACCES;
  if (is_link(a.parent, a.name)) return FS_EACCES;
  return linkat(a.parent, a.name.c_str(), b.parent, b.name.c_str(), 0) == 0 ? 0
                                                                            : host_status(errno);
}

int hostdir_getinfo(fio_mount *, std::string_view, uint32_t, void *, int) { return FS_EINVAL; }

void hostdir_sync(fio_mount *m) {
  int fd = openat(m->root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

constexpr uint32_t SETINFO_ATTRIBUTES = 0x4004F005;

int hostdir_setinfo(fio_mount *m, std::string_view rest, uint32_t key, void *arg, int length) {
  if (key == uint32_t(FILEIO_SYNC_KEY)) {
    hostdir_sync(m);
    return 0;
  }
  if (key != SETINFO_ATTRIBUTES) return FS_EINVAL;
  if (!arg || length < int(sizeof(uint32_t))) return FS_EINVAL;
  uint32_t mode;
  memcpy(&mode, arg, sizeof mode);
  resolved r;
  int st = hostdir_resolve(m, rest, &r);
  if (st) return st;
  if (r.name.empty() || is_link(r.parent, r.name)) return FS_EACCES;
  return fchmodat(r.parent, r.name.c_str(), mode_to_host(mode), 0) == 0 ? 0
                                                                         : host_status(errno);
}

int hostdir_close(fio_file *f) {
  int rc;
  if (f->dirp) {
    rc = closedir(f->dirp);
    f->dirp = nullptr;
  } else {
    rc = close(f->handle);
  }
  f->handle = -1;
  return rc == 0 ? 0 : host_status(errno);
}

int hostdir_read(fio_file *f, void *buffer, int length, int *status) {
  if (f->dir) {
    *status = FS_EISDIR;
    return -1;
  }
  ssize_t n = read(f->handle, buffer, size_t(length));
  if (n < 0) *status = host_status(errno);
  return int(n);
}

int hostdir_write(fio_file *f, const void *data, int length, int *status) {
  if (f->dir) {
    *status = FS_EISDIR;
    return -1;
  }
  ssize_t n = write(f->handle, data, size_t(length));
  if (n < 0) *status = host_status(errno);
  return int(n);
}

int64_t hostdir_lseek(fio_file *f, int64_t offset, int whence, int *status) {
  static const int k_whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (f->dir || whence < 0 || whence > 2) {
    *status = FS_EINVAL;
    return -1;
  }
  off_t r = lseek(f->handle, off_t(offset), k_whence[whence]);
  if (r < 0) *status = host_status(errno);
  return int64_t(r);
}

int hostdir_ioctl(fio_file *, uint32_t, void *, int *status) {
  *status = FS_EINVAL;
  return -1;
}

int hostdir_fstat(fio_file *f, fs_stat_rec *record) {
  struct stat sb;
  int fd = f->dirp ? dirfd(f->dirp) : f->handle;
  if (fstat(fd, &sb) != 0) return host_status(errno);
  fill_stat(sb, record);
  return 0;
}

int hostdir_fsync(fio_file *f) {
  if (f->dir) return 0;
  return fsync(f->handle) == 0 ? 0 : host_status(errno);
}

// Names that do not fit the record, and symbolic links (which could not be
// opened), are left out of listings; so are "." and "..".
int hostdir_readdir(fio_file *f, fs_dirent *record, int *status) {
  std::lock_guard<std::mutex> g(f->dir_lock);
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(f->dirp);
    if (!e) {
      if (errno) {
        *status = host_status(errno);
        return -1;
      }
      return 0;
    }
    size_t len = strlen(e->d_name);
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (len >= sizeof record->name) {
      logger_print(LOG_DEBUG, "FILEIO: name too long for a directory record, skipped\n");
      continue;
    }
    struct stat sb;
    if (fstatat(dirfd(f->dirp), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(sb.st_mode)) continue;
    *record = {};
    memcpy(record->name, e->d_name, len + 1);
    record->mode = host_to_mode(sb.st_mode);
    record->size = uint64_t(sb.st_size);
    record->mtime = uint32_t(sb.st_mtim.tv_sec);
    return 1;
  }
}

int hostdir_rewinddir(fio_file *f) {
  std::lock_guard<std::mutex> g(f->dir_lock);
  rewinddir(f->dirp);
  return 0;
}

const fio_type k_hostdir = {
    .name = "hostdir",
    .mount = hostdir_mount,
    .umount = hostdir_umount,
    .open = hostdir_open,
    .opendir = hostdir_opendir,
    .stat = hostdir_stat,
    .unlink = hostdir_unlink,
    .mkdir = hostdir_mkdir,
    .rmdir = hostdir_rmdir,
    .rename = hostdir_rename,
    .link = hostdir_link,
    .getinfo = hostdir_getinfo,
    .setinfo = hostdir_setinfo,
    .sync = hostdir_sync,
    .close = hostdir_close,
    .read = hostdir_read,
    .write = hostdir_write,
    .lseek = hostdir_lseek,
    .ioctl = hostdir_ioctl,
    .fstat = hostdir_fstat,
    .fsync = hostdir_fsync,
    .readdir = hostdir_readdir,
    .rewinddir = hostdir_rewinddir,
};

// ---- "tool" type: the /tool device table ------------------------------------

int tool_fs_mount(fio_mount *, const char *) { return 0; }
void tool_fs_umount(fio_mount *) {}

// The /tool table takes its own open modes; the system's flags are mapped.
int tool_fs_open(fio_mount *, std::string_view full, std::string_view, int flags,
                 fio_file *f) {
  int mode;
  switch (flags & FS_O_ACCMODE) {
    case FS_O_RDONLY: mode = TOOL_O_RDONLY; break;
    case FS_O_WRONLY: mode = TOOL_O_WRONLY; break;
    default: mode = TOOL_O_RDWR; break;
  }
  if (flags & FS_O_NONBLOCK) mode |= TOOL_O_NONBLOCK;
  std::string path(full);
  int fd = tool_open(path.c_str(), mode);
  if (fd < 0) return errno ? errno : FS_ENOENT;
  f->handle = fd;
  return 0;
}

int tool_fs_einval_path(fio_mount *, std::string_view) { return FS_EINVAL; }
int tool_fs_einval_path2(fio_mount *, std::string_view, std::string_view) { return FS_EINVAL; }
int tool_fs_einval_dir(fio_mount *, std::string_view, fio_file *) { return FS_EINVAL; }
int tool_fs_einval_stat(fio_mount *, std::string_view, fs_stat_rec *) { return FS_EINVAL; }
int tool_fs_einval_info(fio_mount *, std::string_view, uint32_t, void *, int) {
  return FS_EINVAL;
}
void tool_fs_sync(fio_mount *) {}

int tool_fs_close(fio_file *f) { return tool_close(f->handle) == 0 ? 0 : errno; }

int tool_fs_read(fio_file *f, void *buffer, int length, int *status) {
  int n = tool_read(f->handle, buffer, length);
  if (n < 0) *status = errno ? errno : FS_EIO;
  return n;
}

int tool_fs_write(fio_file *f, const void *data, int length, int *status) {
  int n = tool_write(f->handle, data, length);
  if (n < 0) *status = errno ? errno : FS_EIO;
  return n;
}

int64_t tool_fs_lseek(fio_file *, int64_t, int, int *status) {
  *status = FS_EINVAL;
  return -1;
}

// The row's result is the call's status: 0 succeeds, anything else fails.
int tool_fs_ioctl(fio_file *f, uint32_t command, void *argument, int *status) {
  int r = tool_ioctl(f->handle, int(command), argument);
  if (r == 0) return 0;
  *status = r > 0 ? r : FS_EINVAL;
  return -1;
}

int tool_fs_fstat(fio_file *, fs_stat_rec *) { return FS_EINVAL; }
int tool_fs_fsync(fio_file *) { return FS_EINVAL; }
int tool_fs_readdir(fio_file *, fs_dirent *, int *status) {
  *status = FS_EBADF;
  return -1;
}
int tool_fs_rewinddir(fio_file *) { return FS_EBADF; }

const fio_type k_tool = {
    .name = "tool",
    .mount = tool_fs_mount,
    .umount = tool_fs_umount,
    .open = tool_fs_open,
    .opendir = tool_fs_einval_dir,
    .stat = tool_fs_einval_stat,
    .unlink = tool_fs_einval_path,
    .mkdir = tool_fs_einval_path,
    .rmdir = tool_fs_einval_path,
    .rename = tool_fs_einval_path2,
    .link = tool_fs_einval_path2,
    .getinfo = tool_fs_einval_info,
    .setinfo = tool_fs_einval_info,
    .sync = tool_fs_sync,
    .close = tool_fs_close,
    .read = tool_fs_read,
    .write = tool_fs_write,
    .lseek = tool_fs_lseek,
    .ioctl = tool_fs_ioctl,
    .fstat = tool_fs_fstat,
    .fsync = tool_fs_fsync,
    .readdir = tool_fs_readdir,
    .rewinddir = tool_fs_rewinddir,
};

struct type_row {
  const char *name;
  const fio_type *type;
};
const type_row k_types[] = {{"tool", &k_tool}, {"hostdir", &k_hostdir}};

const fio_type *type_find(const char *name) {
  for (const type_row &row : k_types)
    if (strcasecmp(row.name, name) == 0) return row.type;
  return nullptr;
}

// A mount point begins with '/', is printable and does not end with '/'
// unless it is the root.
bool mount_point_ok(const char *p) {
  size_t n = strlen(p);
  if (n == 0 || n > FILEIO_PATH_MAX || p[0] != '/') return false;
  for (size_t i = 0; i < n; i++)
    if (p[i] < 32 || p[i] > 126) return false;
  return n == 1 || p[n - 1] != '/';
}

// 0 for an absolute path of at most FILEIO_PATH_MAX + 1 bytes.
int path_check(std::string_view path) {
  if (path.empty() || path[0] != '/') return FS_EINVAL;
  return path.size() <= FILEIO_PATH_MAX + 1 ? 0 : FS_ENAMETOOLONG;
}

// Runs op(mount, rest) on the mount that serves path, under the shared lock.
template <typename Op>
int with_mount(std::string_view path, Op op) {
  if (int st = path_check(path)) return fail(st);
  std::shared_lock<std::shared_mutex> g(g_mount_lock);
  std::string_view rest;
  fio_mount *m = mount_find(path, &rest);
  if (!m) return fail(FS_ENOENT);
  int st = op(m, rest);
  return st ? fail(st) : 0;
}

// Opens a file object with fill(mount, rest, object) and installs it.
template <typename Fill>
int open_object(std::string_view path, int flags, bool dir, Fill fill) {
  if (int st = path_check(path)) return fail(st);
  fio_file *f = object_alloc();
  if (!f) return fail(FS_ENFILE);
  std::shared_lock<std::shared_mutex> g(g_mount_lock);
  std::string_view rest;
  fio_mount *m = mount_find(path, &rest);
  if (!m) {
    object_free(f);
    return fail(FS_ENOENT);
  }
  f->mount = m;
  f->type = m->type;
  f->flags = flags;
  f->dir = dir;
  int st = fill(m, rest, f);
  if (st) {
    object_free(f);
    return fail(st);
  }
  m->open_files++;
  int fd = fd_install(f, FILEIO_FD_FIRST);
  if (fd < 0) {
    f->refs = 1;
    g.unlock();
    fd_put(f);
    return fail(FS_EMFILE);
  }
  return fd;
}

}  // namespace

const char *fileio_strerror(int code) {
  struct row {
    int code;
    const char *text;
  };
  static const row k_texts[] = {
      {0, "No error"},
      {FS_ENOENT, "No such entity"},
      {FS_EIO, "I/O error"},
      {FS_EBADF, "Bad file handle"},
      {FS_EAGAIN, "Try again later"},
      {FS_ENOMEM, "Out of memory"},
      {FS_ENOTBLK, "Block device required"},
      {FS_EBUSY, "Resource busy"},
      {FS_EXDEV, "Cross-device link"},
      {FS_ENODEV, "No such device"},
      {FS_ENOTDIR, "Not a directory"},
      {FS_EISDIR, "Is a directory"},
      {FS_EINVAL, "Invalid argument"},
      {FS_ENFILE, "Too many open files in system"},
      {FS_EMFILE, "Too many open files"},
      {FS_EFBIG, "File too large"},
      {FS_ENOSPC, "No space left on device"},
      {FS_ESPIPE, "Illegal seek"},
      {FS_EROFS, "Read-only file system"},
      {FS_ERANGE, "Result out of range"},
      {FS_ENAMETOOLONG, "File name too long"},
      {FS_ENOTEMPTY, "Directory not empty"},
      {FS_ENOTSUP, "Not supported"},
      {FS_EDEVNOSUPP, "Device does not support this operation"},
      {FS_EBADFORMAT, "Invalid media format"},
      {FS_ENOMEDIUM, "No medium (in disk/tape drive)"},
      {FS_ESHARE, "Sharing error for file"},
      {FS_EMEDIACHG, "Media changed"},
      {FS_EMEDIACHGREQ, "Media change request"},
      {FS_ETOOMANYUSERS, "Too many users"},
      {FS_ENXIO, "Device not configured"},
      {FS_EACCES, "Permission denied"},
      {FS_EEXIST, "File exists"},
  };
  for (const row &r : k_texts)
    if (r.code == code) return r.text;
  return "Unknown error";
}

int fileio_mount(const char *device, const char *mount_point, const char *type) {
  if (!mount_point || !type || !mount_point_ok(mount_point)) return fail(FS_EINVAL);
  const fio_type *t = type_find(type);
  if (!t) return fail(FS_ENOENT);
  std::unique_lock<std::shared_mutex> g(g_mount_lock);
  fio_mount *slot = nullptr;
  for (fio_mount &m : g_mounts) {
    if (m.used && path_equal_nocase(m.point, mount_point)) return fail(FS_EEXIST);
    if (!m.used && !slot) slot = &m;
  }
  if (!slot) return fail(FS_ENFILE);
  slot->root_fd = -1;
  int st = t->mount(slot, device);
  if (st) return fail(st);
  slot->point = mount_point;
  slot->type = t;
  slot->open_files = 0;
  slot->used = true;
  logger_print(LOG_DEBUG, "FILEIO: mounted %s on %s (%s)\n", device ? device : "", mount_point,
               t->name);
  return 0;
}

int fileio_umount(const char *mount_point) {
  if (!mount_point) return fail(FS_EINVAL);
  std::unique_lock<std::shared_mutex> g(g_mount_lock);
  for (fio_mount &m : g_mounts) {
    if (!m.used || !path_equal_nocase(m.point, mount_point)) continue;
    if (m.open_files > 0) return fail(FS_EBUSY);
    m.type->umount(&m);
    m.used = false;
    m.point.clear();
    return 0;
  }
  return fail(FS_ENOENT);
}

int fileio_open(std::string_view path, int flags) {
  if ((flags & FS_O_ACCMODE) == 0) return fail(FS_EINVAL);
  return open_object(path, flags, false, [&](fio_mount *m, std::string_view rest, fio_file *f) {
    return m->type->open(m, path, rest, flags, f);
  });
}

int fileio_opendir(std::string_view path) {
  return open_object(path, FS_O_RDONLY, true,
                     [&](fio_mount *m, std::string_view rest, fio_file *f) {
                       return m->type->opendir(m, rest, f);
                     });
}

int fileio_stat(std::string_view path, fs_stat_rec *record) {
  if (!record) return fail(FS_EINVAL);
  return with_mount(path, [&](fio_mount *m, std::string_view rest) {
    return m->type->stat(m, rest, record);
  });
}

int fileio_unlink(std::string_view path) {
  return with_mount(path,
                    [&](fio_mount *m, std::string_view rest) { return m->type->unlink(m, rest); });
}

int fileio_mkdir(std::string_view path) {
  return with_mount(path,
                    [&](fio_mount *m, std::string_view rest) { return m->type->mkdir(m, rest); });
}

int fileio_rmdir(std::string_view path) {
  return with_mount(path,
                    [&](fio_mount *m, std::string_view rest) { return m->type->rmdir(m, rest); });
}

namespace {
template <typename Op>
int with_two(std::string_view a, std::string_view b, Op op) {
  if (int st = path_check(a)) return fail(st);
  if (int st = path_check(b)) return fail(st);
  std::shared_lock<std::shared_mutex> g(g_mount_lock);
  std::string_view ra, rb;
  fio_mount *ma = mount_find(a, &ra);
  fio_mount *mb = mount_find(b, &rb);
  if (!ma || !mb) return fail(FS_ENOENT);
  if (ma != mb) return fail(FS_EXDEV);
  int st = op(ma, ra, rb);
  return st ? fail(st) : 0;
}
}  // namespace

int fileio_rename(std::string_view old_path, std::string_view new_path) {
  return with_two(old_path, new_path, [](fio_mount *m, std::string_view a, std::string_view b) {
    return m->type->rename(m, a, b);
  });
}

int fileio_link(std::string_view old_path, std::string_view new_path) {
  return with_two(old_path, new_path, [](fio_mount *m, std::string_view a, std::string_view b) {
    return m->type->link(m, a, b);
  });
}

int fileio_getinfo(std::string_view path, uint32_t key, void *argument, int length) {
  return with_mount(path, [&](fio_mount *m, std::string_view rest) {
    return m->type->getinfo(m, rest, key, argument, length);
  });
}

int fileio_setinfo(std::string_view path, uint32_t key, void *argument, int length) {
  return with_mount(path, [&](fio_mount *m, std::string_view rest) {
    return m->type->setinfo(m, rest, key, argument, length);
  });
}

int fileio_close(int fd) {
  fio_file *f = nullptr;
  if (fd >= 0 && fd < FILEIO_FD_MAX) {
    std::lock_guard<std::mutex> g(g_fd_lock);
    f = g_fds[fd];
    g_fds[fd] = nullptr;
  }
  if (!f) return fail(FS_EBADF);
  int st = fd_put(f);
  return st ? fail(st) : 0;
}

namespace {
// Runs op on the object of fd with a reference held.
template <typename Op>
auto with_fd(int fd, Op op) -> decltype(op(nullptr)) {
  fio_file *f = fd_get(fd);
  if (!f) return fail(FS_EBADF);
  auto r = op(f);
  int saved = errno;
  fd_put(f);
  errno = saved;
  return r;
}
}  // namespace

int fileio_read(int fd, void *buffer, int length) {
  if (!buffer || length < 0) return fail(FS_EINVAL);
  return with_fd(fd, [&](fio_file *f) {
    if ((f->flags & FS_O_ACCMODE) == FS_O_WRONLY) return fail(FS_EBADF);
    int status = 0;
    int n = f->type->read(f, buffer, length, &status);
    return n < 0 ? fail(status) : n;
  });
}

int fileio_write(int fd, const void *data, int length) {
  if (!data || length < 0) return fail(FS_EINVAL);
  return with_fd(fd, [&](fio_file *f) {
    if ((f->flags & FS_O_ACCMODE) == FS_O_RDONLY) return fail(FS_EBADF);
    int status = 0;
    int n = f->type->write(f, data, length, &status);
    return n < 0 ? fail(status) : n;
  });
}

int fileio_writev(int fd, const fs_iovec *vectors, int count) {
  if (!vectors || count < 0 || count > FILEIO_WRITEV_MAX) return fail(FS_EINVAL);
  int64_t total = 0;
  for (int i = 0; i < count; i++) {
    if (vectors[i].length > size_t(INT32_MAX) || total + int64_t(vectors[i].length) > INT32_MAX)
      return fail(FS_EINVAL);
    total += int64_t(vectors[i].length);
  }
  total = 0;
  for (int i = 0; i < count; i++) {
    if (vectors[i].length == 0) continue;
    int n = fileio_write(fd, vectors[i].base, int(vectors[i].length));
    if (n < 0) return total > 0 ? int(total) : -1;
    total += n;
    if (size_t(n) < vectors[i].length) break;
  }
  return int(total);
}

int64_t fileio_lseek(int fd, int64_t offset, int whence) {
  fio_file *f = fd_get(fd);
  if (!f) return fail(FS_EBADF);
  int status = 0;
  int64_t r = f->type->lseek(f, offset, whence, &status);
  fd_put(f);
  if (r < 0) return fail(status ? status : FS_EINVAL);
  return r;
}

int fileio_ioctl(int fd, uint32_t command, void *argument) {
  return with_fd(fd, [&](fio_file *f) {
    int status = 0;
    int r = f->type->ioctl(f, command, argument, &status);
    return r < 0 ? fail(status) : r;
  });
}

int fileio_dup(int fd, int lowest) {
  if (lowest >= FILEIO_DUP_LIMIT) return fail(FS_EBADF);
  if (lowest < 0) return fail(FS_EINVAL);
  fio_file *f = fd_get(fd);
  if (!f) return fail(FS_EBADF);
  int nfd;
  {
    std::lock_guard<std::mutex> g(g_fd_lock);
    nfd = -1;
    for (int i = lowest < FILEIO_FD_FIRST ? FILEIO_FD_FIRST : lowest; i < FILEIO_FD_MAX; i++) {
      if (!g_fds[i]) {
        g_fds[i] = f;
        f->refs++;
        nfd = i;
        break;
      }
    }
  }
  fd_put(f);
  return nfd < 0 ? fail(FS_EMFILE) : nfd;
}

int fileio_fstat(int fd, fs_stat_rec *record) {
  if (!record) return fail(FS_EINVAL);
  return with_fd(fd, [&](fio_file *f) {
    int st = f->type->fstat(f, record);
    return st ? fail(st) : 0;
  });
}

int fileio_fsync(int fd) {
  return with_fd(fd, [&](fio_file *f) {
    int st = f->type->fsync(f);
    return st ? fail(st) : 0;
  });
}

int fileio_readdir(int fd, fs_dirent *record) {
  if (!record) return fail(FS_EINVAL);
  return with_fd(fd, [&](fio_file *f) {
    if (!f->dir) return fail(FS_EBADF);
    int status = 0;
    int r = f->type->readdir(f, record, &status);
    return r < 0 ? fail(status) : r;
  });
}

int fileio_rewinddir(int fd) {
  return with_fd(fd, [&](fio_file *f) {
    if (!f->dir) return fail(FS_EBADF);
    int st = f->type->rewinddir(f);
    return st ? fail(st) : 0;
  });
}

void fileio_sync_all() {
  std::shared_lock<std::shared_mutex> g(g_mount_lock);
  for (fio_mount &m : g_mounts)
    if (m.used) m.type->sync(&m);
}

int fileio_descriptors_in_use() {
  std::lock_guard<std::mutex> g(g_fd_lock);
  int n = 0;
  for (fio_file *f : g_fds) n += f != nullptr;
  return n;
}
