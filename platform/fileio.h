// The platform's own file layer: the error numbers, open flags, mode bits
// and file records that the whole system uses, and the fallback file calls
// that the POSIX layer (fs/fs_posix.h) uses for every path the file-system
// switch does not serve.
//
// The fallback keeps its own mount table, searched for the longest mount
// point that is the path or a prefix of it ending at a '/'. Two file-system
// types can be mounted there:
//   "tool"    the /tool devices (core/tool/tool_dev.h): open, close, read,
//             write and ioctl go to the /tool table; everything else is 22.
//   "hostdir" a directory of the host, given as the mount's device. Every
//             path is resolved below that directory one component at a
//             time: "..", embedded NUL, over-long components and symbolic
//             links are refused, and a path can never name anything outside
//             the directory.
// Descriptors of this layer are indices of its own table (3 to 2047; 0 to 2
// are never given out, so a stray call on a standard-stream number finds no
// file). Host descriptors stay inside the layer.
//
// Every call returns -1 (or NULL) with the system's error number in errno on
// failure and leaves errno untouched on success. Mount points compare
// ignoring ASCII case; the rest of a path keeps its case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// ---- error numbers --------------------------------------------------------
// The system's status codes. Several equal Linux's numbers, many do not
// (60, 66, 300, 301, 302 and the 200s): host error numbers are always
// translated before they reach a caller.
constexpr int FS_ENOENT = 2;          // no such entry
constexpr int FS_EIO = 5;             // I/O error
constexpr int FS_EBADF = 9;           // bad handle
constexpr int FS_EAGAIN = 11;         // try again, device busy
constexpr int FS_ENOMEM = 12;         // out of memory
constexpr int FS_ENOTBLK = 15;        // block device required
constexpr int FS_EBUSY = 16;          // busy
constexpr int FS_EXDEV = 18;          // cross-device link
constexpr int FS_ENODEV = 19;         // no such device (the POSIX layer falls back)
constexpr int FS_ENOTDIR = 20;        // not a directory
constexpr int FS_EISDIR = 21;         // is a directory
constexpr int FS_EINVAL = 22;         // invalid argument
constexpr int FS_ENFILE = 23;         // table full
constexpr int FS_EMFILE = 24;         // too many open files
constexpr int FS_EFBIG = 27;          // file too large
constexpr int FS_ENOSPC = 28;         // no space
constexpr int FS_ESPIPE = 29;         // not seekable
constexpr int FS_EROFS = 30;          // read-only file system
constexpr int FS_ERANGE = 34;         // result out of range
constexpr int FS_ENAMETOOLONG = 60;   // name too long
constexpr int FS_ENOTEMPTY = 66;      // directory not empty
constexpr int FS_ENOTSUP = 95;        // not supported
constexpr int FS_EDEVNOSUPP = 202;    // device does not support the operation
constexpr int FS_EBADFORMAT = 203;    // invalid media format
constexpr int FS_ENOMEDIUM = 204;     // no medium
constexpr int FS_ESHARE = 205;        // sharing error for file
constexpr int FS_EMEDIACHG = 206;     // media changed
constexpr int FS_EMEDIACHGREQ = 207;  // media change request
constexpr int FS_ETOOMANYUSERS = 208; // too many users
constexpr int FS_ENXIO = 300;         // device not configured
constexpr int FS_EACCES = 301;        // permission denied
constexpr int FS_EEXIST = 302;        // file exists

// The text of a status code ("Device not configured", ...); never NULL.
const char *fileio_strerror(int code);

// ---- open flags, seek, fcntl and access ----------------------------------
constexpr int FS_O_RDONLY = 1;
constexpr int FS_O_WRONLY = 2;
constexpr int FS_O_RDWR = 3;
constexpr int FS_O_ACCMODE = 3;
constexpr int FS_O_CREAT = 8;
constexpr int FS_O_EXCL = 16;
constexpr int FS_O_NOCTTY = 32;
constexpr int FS_O_TRUNC = 64;
constexpr int FS_O_APPEND = 128;
constexpr int FS_O_NONBLOCK = 0x200;

constexpr int FS_SEEK_SET = 0;
constexpr int FS_SEEK_CUR = 1;
constexpr int FS_SEEK_END = 2;

constexpr int FS_F_DUPFD = 1;    // duplicate: lowest free descriptor >= argument
constexpr int FS_F_GETFL = 8;    // the open flags
constexpr int FS_F_SETFL = 16;   // set the flags outside 0x7B
constexpr int FS_F_FLUSH = 256;  // flush the file (fsync on the switch)

constexpr int FS_X_OK = 1;
constexpr int FS_W_OK = 2;
constexpr int FS_R_OK = 4;
constexpr int FS_F_OK = 8;

// ---- mode bits ------------------------------------------------------------
constexpr uint32_t FS_S_IFDIR = 0x01;
constexpr uint32_t FS_S_IFCHR = 0x02;
constexpr uint32_t FS_S_IFBLK = 0x04;
constexpr uint32_t FS_S_IFREG = 0x08;
constexpr uint32_t FS_S_IFMT = 0x0F;
// Permissions: bit 16 + 3 * who + k, who 0 owner, 1 group, 2 others; k 0
// read, 1 write, 2 execute.
constexpr uint32_t FS_S_IRWXALL = 0x1FF0000;
constexpr uint32_t FS_S_READ_BITS = 0x490000;
constexpr uint32_t FS_S_WRITE_BITS = 0x920000;
constexpr uint32_t FS_S_EXEC_BITS = 0x1240000;
constexpr uint32_t FS_S_OWNER_BITS = 0x70000;
constexpr uint32_t FS_S_ISUID = 0x2000000;
constexpr uint32_t FS_S_ISGID = 0x4000000;

// ---- records --------------------------------------------------------------

// Status of a file. Sizes are 64-bit; times are seconds since 1970.
struct fs_stat_rec {
  uint32_t mode;
  uint32_t ino;
  uint16_t dev;
  uint16_t nlink;
  uint16_t uid;
  uint16_t gid;
  int64_t size;
  uint32_t atime;
  uint32_t mtime;
  uint32_t ctime;
};

// A directory record, filled by every directory read of the platform and
// of the file-system switch. The board's record holds 64 bytes of name;
// on the host the name is widened to hold a whole long FAT name.
#pragma pack(push, 4)
struct fs_dirent {
  char name[256];  // NUL-terminated; long FAT names have up to 255 characters
  uint8_t zero;   // always 0
  uint8_t pad[3];
  uint32_t mode;
  uint64_t size;
  uint32_t mtime;
  uint8_t spare[16];  // not set by every type
};
#pragma pack(pop)
static_assert(sizeof(fs_dirent) == 292, "directory record is 292 bytes");
static_assert(offsetof(fs_dirent, mode) == 260 && offsetof(fs_dirent, size) == 264 &&
                  offsetof(fs_dirent, mtime) == 272,
              "directory record layout");

struct fs_iovec {
  const void *base;
  size_t length;
};

// ---- limits ---------------------------------------------------------------
constexpr int FILEIO_FD_MAX = 2048;      // descriptor table
constexpr int FILEIO_FD_FIRST = 3;       // lowest descriptor given out
constexpr int FILEIO_DUP_LIMIT = 1024;   // fcntl duplicate: argument below this
constexpr int FILEIO_FILES_MAX = 2048;   // file objects
constexpr int FILEIO_MOUNTS_MAX = 16;
constexpr int FILEIO_WRITEV_MAX = 16;
constexpr int FILEIO_PATH_MAX = 255;

// ---- mounts ---------------------------------------------------------------

// Mounts type ("tool" or "hostdir") at mount_point (begins with '/', not
// ending with '/' unless it is "/"). For "hostdir" the device is an absolute
// host directory that must exist. 0, or -1 with errno (22, 2 unknown type or
// missing directory, 302 mounted already, 23 table full).
int fileio_mount(const char *device, const char *mount_point, const char *type);
// 0, or -1 with errno (2 not mounted, 16 files still open on it).
int fileio_umount(const char *mount_point);

// ---- path calls (paths are canonical, absolute) --------------------------
// A path under no mount gives 2. Refused paths of the host-directory type:
// a ".." component or an embedded NUL 22, a component over 255 bytes 60, a
// symbolic link anywhere on the path 301.
int fileio_open(std::string_view path, int flags);  // descriptor
int fileio_stat(std::string_view path, fs_stat_rec *record);
int fileio_unlink(std::string_view path);
int fileio_mkdir(std::string_view path);
int fileio_rmdir(std::string_view path);
// Both paths must be on the same mount (18 otherwise).
int fileio_rename(std::string_view old_path, std::string_view new_path);
int fileio_link(std::string_view old_path, std::string_view new_path);
// Information keys. setinfo 0x4004F005 sets the permissions from the mode
// word that argument points at; FILEIO_SYNC_KEY flushes the mount.
constexpr int FILEIO_SYNC_KEY = 4;
int fileio_getinfo(std::string_view path, uint32_t key, void *argument, int length);
int fileio_setinfo(std::string_view path, uint32_t key, void *argument, int length);
// Opens a directory for fileio_readdir; the descriptor is closed with
// fileio_close.
int fileio_opendir(std::string_view path);

// ---- descriptor calls -------------------------------------------------------
int fileio_close(int fd);
int fileio_read(int fd, void *buffer, int length);
int fileio_write(int fd, const void *data, int length);
// At most FILEIO_WRITEV_MAX vectors (22 otherwise).
int fileio_writev(int fd, const fs_iovec *vectors, int count);
int64_t fileio_lseek(int fd, int64_t offset, int whence);
// The driver's result, or -1 with errno.
int fileio_ioctl(int fd, uint32_t command, void *argument);
// The lowest free descriptor at or above lowest for the same open file; an
// argument of FILEIO_DUP_LIMIT or more gives 9, none free 24.
int fileio_dup(int fd, int lowest);
int fileio_fstat(int fd, fs_stat_rec *record);
int fileio_fsync(int fd);
// One record per call: 1 with the record filled, 0 at the end, -1 on error.
int fileio_readdir(int fd, fs_dirent *record);
int fileio_rewinddir(int fd);

// Flushes every mounted host directory.
void fileio_sync_all();
// Descriptors in use (diagnostics and tests).
int fileio_descriptors_in_use();
