// The POSIX-style file calls that the whole system uses for its files.
//
// They are the system's own functions under the names fs_posix_<call>
// (fs_posix_open, fs_posix_read, ...), not the C library's open and read:
// the C library's calls are left alone, so libraries linked into the
// program (FFmpeg, SQLite, OpenSSL) keep the host's files, and reach files
// on the unit's drives only through their own I/O callbacks built on these
// calls. fs_path_ioctl and fs_set_attrib keep their names.
//
// Each call tries the file-system switch first (fs/fs_file.h) and uses the
// platform's file layer (platform/fileio.h) only when the switch answers 19
// (no such device): for paths under no mount of the switch, before the
// switch is started, and outside a thread. On that fallback errno gets back
// the value it had before the call, the path is made canonical
// (fs/fs_path.h) and handed to the platform. Any other failure of the switch
// stands: a path under a mount of the switch is never tried on the platform.
//
// Descriptors: 10000 + file-table index for the switch, below 10000 for the
// platform (its own table; host descriptors never appear). Directory
// handles are typed (fs_posix_dir), each with its own record, so readdir
// results of different handles never share memory. Sizes and positions are
// 64-bit. errno is the calling thread's and holds the system's error
// numbers (platform/fileio.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs_file.h"
#include "platform/fileio.h"

constexpr int FS_POSIX_FD_BASE = 10000;

struct fs_posix_dir {
  uint32_t magic;      // FS_POSIX_DIR_MAGIC while open
  fs_dir_handle *api;  // the switch's handle, or NULL for a platform directory
  int fd;              // the platform descriptor
  fs_dirent record;    // this handle's record for platform reads
};
constexpr uint32_t FS_POSIX_DIR_MAGIC = 0x50444952;  // "PDIR"

// ---- path calls ---------------------------------------------------------------
// With the create flag, every missing directory above the file is made
// first. Without read or write access the result is 22.
int fs_posix_open(const char *path, int flags, uint32_t mode = 0);
int fs_posix_stat(const char *path, fs_stat_rec *record);
int fs_posix_unlink(const char *path);
int fs_posix_mkdir(const char *path, uint32_t mode);
int fs_posix_rmdir(const char *path);
int fs_posix_rename(const char *old_path, const char *new_path);
int fs_posix_link(const char *old_path, const char *new_path);
// Command bits: 30 the record is read (setinfo), 29 no record (setinfo
// without one), 31 the record is filled (getinfo); length (command >> 16) &
// 0x1FFF. None of them: 22.
int fs_path_ioctl(const char *path, uint32_t command, void *argument);
// Sets an entry's attributes from a mode word (path control 0x4004F005).
int fs_set_attrib(const char *path, uint32_t mode);
// stat; with W_OK the entry must have a write permission bit and with R_OK
// a read bit (301 otherwise). When the stat fails with 2 and the mode asks
// for existence (F_OK), errno becomes 301.
int fs_posix_access(const char *path, int mode);
// The switch only (no fallback).
int fs_posix_chdir(const char *path);
char *fs_posix_getcwd(char *buffer, size_t size);
// The switch's mount first; the platform's when the switch answers 19 or 2.
int fs_posix_mount(const char *device, const char *mount_point, const char *type);
int fs_posix_umount(const char *mount_point);
// Flushes every mount of the switch and of the platform.
void fs_posix_sync();

// ---- descriptor calls ---------------------------------------------------------------
int fs_posix_close(int fd);
int fs_posix_read(int fd, void *buffer, int length);
int fs_posix_write(int fd, const void *data, int length);
// Vectors in order; a short write ends the call with the total so far.
int fs_posix_writev(int fd, const fs_iovec *vectors, int count);
// The full 64-bit position.
int64_t fs_posix_lseek(int fd, int64_t offset, int whence);
int fs_posix_ioctl(int fd, uint32_t command, void *argument);
// The switch gets the address of argument. On the platform only FS_F_DUPFD.
int fs_posix_fcntl(int fd, int command, intptr_t argument = 0);
int fs_posix_fstat(int fd, fs_stat_rec *record);
int fs_posix_fsync(int fd);
int fs_posix_isatty(int fd);

// ---- directory calls -----------------------------------------------------------------
fs_posix_dir *fs_posix_opendir(const char *path);
// The handle's record, NULL at the end (errno unchanged) or on error.
fs_dirent *fs_posix_readdir(fs_posix_dir *dir);
// 0 with *result set to record (NULL at the end), or an error number.
int fs_posix_readdir_r(fs_posix_dir *dir, fs_dirent *record, fs_dirent **result);
int fs_posix_rewinddir(fs_posix_dir *dir);
int fs_posix_closedir(fs_posix_dir *dir);
