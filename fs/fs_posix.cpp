// The POSIX-style file calls (fs_posix.h): the switch first, the platform's
// file layer when the switch answers 19. The calls hold no lock of their
// own.
#include "fs/fs_posix.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "fs/fs_path.h"
#include "fs/fs_private.h"

namespace {

bool is_api(int fd) { return fd >= FS_POSIX_FD_BASE; }
int api_index(int fd) { return fd - FS_POSIX_FD_BASE; }

// Runs api(); on 19 restores errno, canonicalises path and runs
// platform(canonical path).
template <typename Api, typename Platform>
int with_fallback(const char *path, Api api, Platform platform) {
  int saved = errno;
  int r = api();
  if (r >= 0 || errno != FS_ENODEV) return r;
  errno = saved;
  char cp[FS_PATH_BUF];
  if (int st = fs_canonical_path(cp, path)) return fs_result(st);
  return platform(std::string_view(cp));
}

template <typename Api, typename Platform>
int with_fallback2(const char *a, const char *b, Api api, Platform platform) {
  int saved = errno;
  int r = api();
  if (r >= 0 || errno != FS_ENODEV) return r;
  errno = saved;
  char ca[FS_PATH_BUF], cb[FS_PATH_BUF];
  if (int st = fs_canonical_path(ca, a)) return fs_result(st);
  if (int st = fs_canonical_path(cb, b)) return fs_result(st);
  return platform(std::string_view(ca), std::string_view(cb));
}

bool dir_ok(const fs_posix_dir *d) { return d && d->magic == FS_POSIX_DIR_MAGIC; }

}  // namespace

// ---- path calls --------------------------------------------------------------------

int fs_posix_open(const char *path, int flags, uint32_t mode) {
  if (!path) return fs_result(FS_EINVAL);
  int saved = errno;
  if (flags & FS_O_CREAT) {
    fs_mkdir_path(path);  // an open that still lacks its directory fails by itself
    errno = saved;
  }
  int d = fs_open(path, flags, mode);
  if (d >= 0) return d + FS_POSIX_FD_BASE;
  if (errno != FS_ENODEV) return -1;
  errno = saved;
  char cp[FS_PATH_BUF];
  if (int st = fs_canonical_path(cp, path)) return fs_result(st);
  if (!(flags & FS_O_ACCMODE)) return fs_result(FS_EINVAL);
  return fileio_open(cp, flags);
}

int fs_posix_stat(const char *path, fs_stat_rec *record) {
  return with_fallback(
      path, [&] { return fs_stat(path, record); },
      [&](std::string_view cp) { return fileio_stat(cp, record); });
}

int fs_posix_unlink(const char *path) {
  return with_fallback(
      path, [&] { return fs_unlink(path); }, [&](std::string_view cp) { return fileio_unlink(cp); });
}

int fs_posix_mkdir(const char *path, uint32_t mode) {
  return with_fallback(
      path, [&] { return fs_mkdir(path, mode); },
      [&](std::string_view cp) { return fileio_mkdir(cp); });
}

int fs_posix_rmdir(const char *path) {
  return with_fallback(
      path, [&] { return fs_rmdir(path); }, [&](std::string_view cp) { return fileio_rmdir(cp); });
}

int fs_posix_rename(const char *old_path, const char *new_path) {
  return with_fallback2(
      old_path, new_path, [&] { return fs_rename(old_path, new_path); },
      [&](std::string_view a, std::string_view b) { return fileio_rename(a, b); });
}

int fs_posix_link(const char *old_path, const char *new_path) {
  return with_fallback2(
      old_path, new_path, [&] { return fs_link(old_path, new_path); },
      [&](std::string_view a, std::string_view b) { return fileio_link(a, b); });
}

int fs_path_ioctl(const char *path, uint32_t command, void *argument) {
  return with_fallback(
      path, [&] { return fs_pathctl(path, command, argument); },
      [&](std::string_view cp) {
        int length = int((command >> 16) & 0x1FFF);
        if (command & 0x40000000) return fileio_setinfo(cp, command, argument, length);
        if (command & 0x20000000) return fileio_setinfo(cp, command, nullptr, 0);
        if (command & 0x80000000) return fileio_getinfo(cp, command, argument, length);
        return fs_result(FS_EINVAL);
      });
}

int fs_set_attrib(const char *path, uint32_t mode) {
  uint32_t word = mode;
  return fs_path_ioctl(path, FS_PATHCTL_SET_ATTRIBUTES, &word);
}

int fs_posix_access(const char *path, int mode) {
  fs_stat_rec st;
  if (fs_posix_stat(path, &st) != 0) {
    if ((mode & FS_F_OK) && errno == FS_ENOENT) errno = FS_EACCES;
    return -1;
  }
  if ((mode & FS_W_OK) && !(st.mode & FS_S_WRITE_BITS)) return fs_result(FS_EACCES);
  if ((mode & FS_R_OK) && !(st.mode & FS_S_READ_BITS)) return fs_result(FS_EACCES);
  return 0;
}

int fs_posix_chdir(const char *path) { return fs_chdir(path); }

char *fs_posix_getcwd(char *buffer, size_t size) { return fs_getcwd(buffer, size); }

int fs_posix_mount(const char *device, const char *mount_point, const char *type) {
  int saved = errno;
  if (fs_mount(device, mount_point, type) == 0) return 0;
  if (errno != FS_ENODEV && errno != FS_ENOENT) return -1;
  errno = saved;
  return fileio_mount(device, mount_point, type);
}

int fs_posix_umount(const char *mount_point) {
  int saved = errno;
  if (fs_umount(mount_point) == 0) return 0;
  if (errno != FS_ENODEV) return -1;
  errno = saved;
  return fileio_umount(mount_point);
}

void fs_posix_sync() {
  int saved = errno;
  fs_sync_all();
  fileio_sync_all();
  errno = saved;
}

// ---- descriptor calls -----------------------------------------------------------------

int fs_posix_close(int fd) {
  if (fd < 0) return fs_result(FS_EBADF);
  return is_api(fd) ? fs_close(api_index(fd)) : fileio_close(fd);
}

int fs_posix_read(int fd, void *buffer, int length) {
  if (fd < 0) return fs_result(FS_EBADF);
  return is_api(fd) ? fs_read(api_index(fd), buffer, length) : fileio_read(fd, buffer, length);
}

int fs_posix_write(int fd, const void *data, int length) {
  if (fd < 0) return fs_result(FS_EBADF);
  return is_api(fd) ? fs_write(api_index(fd), data, length) : fileio_write(fd, data, length);
}

int fs_posix_writev(int fd, const fs_iovec *vectors, int count) {
  if (fd < 0) return fs_result(FS_EBADF);
  if (!is_api(fd)) return fileio_writev(fd, vectors, count);
  if (!vectors || count < 0) return fs_result(FS_EINVAL);
  int64_t total = 0;
  for (int i = 0; i < count; i++) {
    if (vectors[i].length > size_t(INT32_MAX) ||
        total + int64_t(vectors[i].length) > int64_t(INT32_MAX))
      return fs_result(FS_EINVAL);
    total += int64_t(vectors[i].length);
  }
  total = 0;
  for (int i = 0; i < count; i++) {
    if (vectors[i].length == 0) continue;
    int n = fs_write(api_index(fd), vectors[i].base, int(vectors[i].length));
    if (n < 0) return -1;
    total += n;
    if (size_t(n) < vectors[i].length) break;
  }
  return int(total);
}

int64_t fs_posix_lseek(int fd, int64_t offset, int whence) {
  if (fd < 0) return fs_result(FS_EBADF);
  return is_api(fd) ? fs_lseek(api_index(fd), offset, whence) : fileio_lseek(fd, offset, whence);
}

int fs_posix_ioctl(int fd, uint32_t command, void *argument) {
  if (fd < 0) return fs_result(FS_EBADF);
  return is_api(fd) ? fs_ioctl(api_index(fd), command, argument)
                    : fileio_ioctl(fd, command, argument);
}

int fs_posix_fcntl(int fd, int command, intptr_t argument) {
  if (fd < 0) return fs_result(FS_EBADF);
  if (is_api(fd)) return fs_fcntl(api_index(fd), command, &argument);
  if (command != FS_F_DUPFD) return fs_result(FS_ENOTSUP);
  if (argument < 0 || argument >= FILEIO_DUP_LIMIT) return fs_result(FS_EBADF);
  return fileio_dup(fd, int(argument));
}

int fs_posix_fstat(int fd, fs_stat_rec *record) {
  if (fd < 0) return fs_result(FS_EBADF);
  return is_api(fd) ? fs_fstat(api_index(fd), record) : fileio_fstat(fd, record);
}

int fs_posix_fsync(int fd) {
  if (fd < 0) return fs_result(FS_EBADF);
  if (!is_api(fd)) return fileio_fsync(fd);
  return fs_fcntl(api_index(fd), FS_F_FLUSH, nullptr) < 0 ? -1 : 0;
}

int fs_posix_isatty(int fd) {
  if (fd < 0) {
    errno = FS_EBADF;
    return 0;
  }
  if (is_api(fd)) return fs_isatty(api_index(fd));
  int saved = errno;
  fs_stat_rec st;
  if (fileio_fstat(fd, &st) != 0) {
    errno = saved;
    return 0;
  }
  return (st.mode & FS_S_IFCHR) != 0;
}

// ---- directory calls ---------------------------------------------------------------------

fs_posix_dir *fs_posix_opendir(const char *path) {
  if (!path) {
    errno = FS_EINVAL;
    return nullptr;
  }
  fs_posix_dir *d = new (std::nothrow) fs_posix_dir{};
  if (!d) {
    errno = FS_ENOMEM;
    return nullptr;
  }
  d->fd = -1;
  int saved = errno;
  d->api = fs_opendir(path);
  if (!d->api) {
    if (errno != FS_ENODEV) {
      delete d;
      return nullptr;
    }
    errno = saved;
    char cp[FS_PATH_BUF];
    int st = fs_canonical_path(cp, path);
    if (st || (d->fd = fileio_opendir(cp)) < 0) {
      if (st) errno = st;
      delete d;
      return nullptr;
    }
  }
  d->magic = FS_POSIX_DIR_MAGIC;
  return d;
}

fs_dirent *fs_posix_readdir(fs_posix_dir *dir) {
  if (!dir_ok(dir)) {
    errno = FS_EBADF;
    return nullptr;
  }
  if (dir->api) return fs_readdir(dir->api);
  int saved = errno;
  int r = fileio_readdir(dir->fd, &dir->record);
  if (r > 0) return &dir->record;
  if (r == 0) errno = saved;
  return nullptr;
}

int fs_posix_readdir_r(fs_posix_dir *dir, fs_dirent *record, fs_dirent **result) {
  if (result) *result = nullptr;
  if (!dir_ok(dir)) return FS_EBADF;
  if (!record || !result) return FS_EINVAL;
  int saved = errno;
  errno = 0;
  fs_dirent *e = fs_posix_readdir(dir);
  int err = errno;
  errno = saved;
  if (!e) return err;
  *record = *e;
  *result = record;
  return 0;
}

int fs_posix_rewinddir(fs_posix_dir *dir) {
  if (!dir_ok(dir)) return fs_result(FS_EBADF);
  return dir->api ? fs_rewinddir(dir->api) : fileio_rewinddir(dir->fd);
}

int fs_posix_closedir(fs_posix_dir *dir) {
  if (!dir_ok(dir)) return fs_result(FS_EBADF);
  int r = dir->api ? fs_closedir(dir->api) : fileio_close(dir->fd);
  dir->magic = 0;
  delete dir;
  return r;
}
