// UPDATE_FS, the safe-update file-system type (see safe_upd.h for the
// trailer and the rules).
//
// States of one file's content, and the step that makes each:
//   real n, no shadow (or a copied one)      -> shadow being written
//     (open for writing: n copied into the shadow unless truncated;
//      writes go to the shadow)
//   shadow being written -> shadow complete (close step 2: trailer with
//     UPDFS_MAGIC_COMPLETE; flushed, closed and opened again)
//   shadow complete -> real n+1 (close step 4, or the next open when a
//     crash came first: data copied into the real file, zero fill, the same
//     trailer; flushed)
//   real n+1 -> shadow copied (close step 5 / the open: the shadow's
//     trailer gets UPDFS_MAGIC_COPIED)
// A crash before "shadow complete" leaves real n (the incomplete shadow is
// ignored); from then on every open finishes the copy first, so real n+1
// is what any reader gets. A copy that fails leaves the shadow complete, so
// the next open tries again.
//
// Locking: g_paths_lock guards g_paths, the files open for writing (by
// canonical real path) and the paths whose open or close procedure is
// running. Procedures on one path run one at a time; a second writer of a
// path that is open for writing is refused with 16, so two writers never
// share a shadow copy. Each open record belongs to its file entry.
#include "fs/safe_upd.h"

#include <errno.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "core/log/logger.h"
#include "core/util/byte_order.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"

namespace {

constexpr uint32_t UPD_REC_MAGIC = 0x55504446;  // "UPDF"
constexpr uint32_t UPD_REC_DEAD = 0xDEADF11E;
constexpr uint32_t UPD_DIR_MAGIC = 0x55504444;  // "UPDD"

constexpr uint32_t UPD_READABLE = 0x1;
constexpr uint32_t UPD_WRITABLE = 0x2;
constexpr uint32_t UPD_SEEK_PENDING = 0x4;
constexpr uint32_t UPD_WRITTEN = 0x8;

constexpr uint32_t UPD_ROOT_MODE = 0x1FF0001;
constexpr int UPD_DIRENT_NAME = 64;

// One open file.
struct upd_file {
  uint32_t magic;        // UPD_REC_MAGIC while open
  std::string real;      // the real path
  std::string shadow;    // real + "_upd"
  std::string key;       // canonical real path (writer table)
  int fd;                // underlying POSIX descriptor
  int64_t size;          // logical size, -1 while unknown
  uint32_t bits;         // UPD_READABLE ...
  uint32_t create_mode;  // mode given to open
  uint8_t *buffer;       // UPDFS_BUFFER_SIZE bytes
};

struct upd_dir {
  uint32_t magic;  // UPD_DIR_MAGIC while open
  fs_posix_dir *dir;
};

// Saves the caller's errno and clears it for the POSIX calls; puts it back.
struct errno_keeper {
  int saved;
  errno_keeper() : saved(errno) { errno = 0; }
  ~errno_keeper() { errno = saved; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;
};

// The code of the POSIX call that just failed.
int posix_error() { return errno ? errno : FS_EIO; }

// ---- path table ----------------------------------------------------------------

struct path_state {
  int busy = 0;        // an open or close procedure is running
  bool writer = false;  // open for writing
};

std::mutex g_paths_lock;
std::condition_variable g_paths_cv;
std::map<std::string, path_state> g_paths;

std::string path_key(const std::string &real) {
  char cp[FS_PATH_BUF];
  if (fs_canonical_path(cp, real.c_str()) != 0) return real;
  return cp;
}

// Holds a path's procedure slot for a scope.
struct path_guard {
  std::string key;
  explicit path_guard(const std::string &k) : key(k) {
    std::unique_lock<std::mutex> hold(g_paths_lock);
    g_paths_cv.wait(hold, [&] { return g_paths[key].busy == 0; });
    g_paths[key].busy = 1;
  }
  ~path_guard() {
    std::lock_guard<std::mutex> hold(g_paths_lock);
    path_state &s = g_paths[key];
    s.busy = 0;
    if (!s.writer) g_paths.erase(key);
    g_paths_cv.notify_all();
  }
  path_guard(const path_guard &) = delete;
  path_guard &operator=(const path_guard &) = delete;
};

// Marks the path open for writing: false when it is already.
bool writer_claim(const std::string &key) {
  std::lock_guard<std::mutex> hold(g_paths_lock);
  path_state &s = g_paths[key];
  if (s.writer) return false;
  s.writer = true;
  return true;
}

void writer_release(const std::string &key) {
  std::lock_guard<std::mutex> hold(g_paths_lock);
  auto it = g_paths.find(key);
  if (it == g_paths.end()) return;
  it->second.writer = false;
  if (it->second.busy == 0) g_paths.erase(it);
}

// ---- little-endian fields ----------------------------------------------------------

uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

// Ones'-complement sum of the 12 trailer bytes as six words.
uint16_t trailer_words_sum(const uint8_t *t) {
  uint64_t acc = 0;
  for (int i = 0; i < UPDFS_TRAILER_SIZE; i += 2) acc += le_get16(t + i);
  return fold(acc);
}

// ---- descriptor helpers --------------------------------------------------------------

// Reads up to length bytes, looping over short reads: bytes read (less at
// the end of the file), or -1 with errno.
int64_t read_full(int fd, uint8_t *buffer, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    int n = fs_posix_read(fd, buffer + done, int(length - done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Writes all length bytes: 0, or the status.
int write_full(int fd, const uint8_t *data, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    int n = fs_posix_write(fd, data + done, int(length - done));
    if (n < 0) return posix_error();
    if (n == 0) return FS_ENOSPC;
    done += n;
  }
  return 0;
}

int seek_to(int fd, int64_t position) {
  return fs_posix_lseek(fd, position, FS_SEEK_SET) == position ? 0 : posix_error();
}

// Writes count zeros from the descriptor's position in buffer-sized pieces.
// grown, when given, is raised by each piece written.
int write_zeros(int fd, uint8_t *buffer, int64_t count, int64_t *grown) {
  memset(buffer, 0, UPDFS_BUFFER_SIZE);
  while (count > 0) {
    int64_t piece = count < UPDFS_BUFFER_SIZE ? count : UPDFS_BUFFER_SIZE;
    if (int st = write_full(fd, buffer, piece)) return st;
    count -= piece;
    if (grown) *grown += piece;
  }
  return 0;
}

// Size of the open file: 0 with *size, or the status.
int file_size(int fd, int64_t *size) {
  fs_stat_rec st;
  if (fs_posix_fstat(fd, &st) != 0) return posix_error();
  *size = st.size;
  return 0;
}

// Flushes a descriptor; a layer without the call (95) counts as done.
int flush(int fd) {
  if (fs_posix_fsync(fd) == 0) return 0;
  int st = posix_error();
  if (st == FS_ENOTSUP || st == FS_EINVAL) {
    errno = 0;
    return 0;
  }
  return st;
}

// Sum of the first length bytes from the start: 0 with *sum; -1 when the
// file is shorter; or the status.
int sum_prefix(int fd, uint8_t *buffer, int64_t length, uint16_t *sum) {
  if (int st = seek_to(fd, 0)) return st;
  updfs_sum s{};
  while (length > 0) {
    int64_t piece = length < UPDFS_BUFFER_SIZE ? length : UPDFS_BUFFER_SIZE;
    int64_t n = read_full(fd, buffer, piece);
    if (n < 0) return posix_error();
    if (n < piece) return -1;
    updfs_sum_add(&s, buffer, size_t(n));
    length -= n;
  }
  *sum = updfs_sum_value(&s);
  return 0;
}

// Checks the trailer of an open file of size bytes against the magic
// wanted: 1 valid (length and sum in *length, *sum, the trailer's offset in
// *at), 0 not valid, or -status on an I/O error.
int check_valid(int fd, uint8_t *buffer, int64_t size, uint32_t want, uint32_t *length,
                uint16_t *sum, int64_t *at) {
  if (size < UPDFS_TRAILER_SIZE) return 0;
  if (int st = seek_to(fd, size - UPDFS_TRAILER_SIZE)) return -st;
  uint8_t t[UPDFS_TRAILER_SIZE];
  int64_t n = read_full(fd, t, UPDFS_TRAILER_SIZE);
  if (n < 0) return -posix_error();
  if (n < UPDFS_TRAILER_SIZE) return 0;
  uint32_t magic;
  if (!updfs_trailer_parse(t, length, sum, &magic) || magic != want ||
      int64_t(*length) > size - UPDFS_TRAILER_SIZE)
    return 0;
  uint16_t actual = 0;
  int st = sum_prefix(fd, buffer, *length, &actual);
  if (st > 0) return -st;
  if (st < 0 || actual != *sum) return 0;  // a short file counts as a mismatch
  *at = size - UPDFS_TRAILER_SIZE;
  return 1;
}

// Writes a trailer at offset.
int write_trailer(int fd, int64_t at, uint32_t length, uint16_t sum, uint32_t magic) {
  uint8_t t[UPDFS_TRAILER_SIZE];
  updfs_trailer_make(t, length, sum, magic);
  if (int st = seek_to(fd, at)) return st;
  return write_full(fd, t, UPDFS_TRAILER_SIZE);
}

// Copies length bytes of the shadow (from its start) into the real file,
// zero-fills up to 12 bytes before the real file's old end when it was
// longer, writes the trailer and flushes and closes the real file.
int copy_into_real(upd_file *f, int shadow_fd, uint32_t length, uint16_t sum) {
  int rfd = fs_posix_open(f->real.c_str(), FS_O_RDWR | FS_O_CREAT, f->create_mode);
  if (rfd < 0) return posix_error();
  int64_t old_size = 0;
  int st = file_size(rfd, &old_size);
  if (!st) st = seek_to(shadow_fd, 0);
  if (!st) st = seek_to(rfd, 0);
  int64_t left = length;
  while (!st && left > 0) {
    int64_t piece = left < UPDFS_BUFFER_SIZE ? left : UPDFS_BUFFER_SIZE;
    int64_t n = read_full(shadow_fd, f->buffer, piece);
    if (n < 0) st = posix_error();
    else if (n < piece) st = FS_EIO;  // the shadow lost bytes it was checked to hold
    else st = write_full(rfd, f->buffer, n);
    left -= piece;
  }
  int64_t at = length;
  if (!st && old_size > int64_t(length) + UPDFS_TRAILER_SIZE) {
    at = old_size - UPDFS_TRAILER_SIZE;
    st = write_zeros(rfd, f->buffer, at - length, nullptr);
  }
  if (!st) st = write_trailer(rfd, at, length, sum, UPDFS_MAGIC_COMPLETE);
  if (!st) st = flush(rfd);
  if (fs_posix_close(rfd) != 0 && !st) st = posix_error();
  return st;
}

// Step 2 of open: a complete shadow copy not yet copied is copied into the
// real file and then marked copied. 0 when there was nothing to do or the
// copy was made; the status when it failed (the shadow then stays complete).
int finish_commit(upd_file *f) {
  int sfd = fs_posix_open(f->shadow.c_str(), FS_O_RDWR);
  if (sfd < 0) {
    errno = 0;
    return 0;
  }
  int64_t size = 0;
  uint32_t length = 0;
  uint16_t sum = 0;
  int64_t at = 0;
  int st = file_size(sfd, &size);
  int valid = st ? 0 : check_valid(sfd, f->buffer, size, UPDFS_MAGIC_COMPLETE, &length, &sum, &at);
  if (valid < 0) st = -valid;
  if (!st && valid == 1) {
    logger_print(LOG_DEBUG, "UPDATE_FS: finishing interrupted update of %s\n", f->real.c_str());
    st = copy_into_real(f, sfd, length, sum);
    if (!st) {
      f->size = length;
      st = write_trailer(sfd, at, length, sum, UPDFS_MAGIC_COPIED);
      if (!st) st = flush(sfd);
    } else {
      logger_print(LOG_DEBUG, "UPDATE_FS: copy of %s failed (%d), kept for the next open\n",
                   f->shadow.c_str(), st);
    }
  }
  if (fs_posix_close(sfd) != 0 && !st) st = posix_error();
  errno = 0;
  return st;
}

upd_file *file_new(const char *rest, uint32_t mode) {
  upd_file *f = new (std::nothrow) upd_file{};
  if (!f) return nullptr;
  f->buffer = static_cast<uint8_t *>(malloc(UPDFS_BUFFER_SIZE));
  if (!f->buffer) {
    delete f;
    return nullptr;
  }
  f->magic = UPD_REC_MAGIC;
  f->real = rest;
  f->shadow = f->real + UPDFS_SHADOW_SUFFIX;
  f->key = path_key(f->real);
  f->fd = -1;
  f->size = -1;
  f->create_mode = mode;
  return f;
}

void file_free(upd_file *f) {
  if (!f) return;
  f->magic = UPD_REC_DEAD;
  free(f->buffer);
  delete f;
}

// Steps 2 to 4 of open (the path's procedure slot held): the record's
// descriptor, logical size and mode bits are set. 0 or the status.
int open_record(upd_file *f, int flags) {
  int access = flags & FS_O_ACCMODE;
  bool writing = access == FS_O_WRONLY || access == FS_O_RDWR;
  uint32_t readable = access == FS_O_RDWR ? UPD_READABLE : 0;
  if (int st = finish_commit(f)) return st;

  int rfd = fs_posix_open(f->real.c_str(), FS_O_RDONLY);
  if (rfd < 0) {
    int st = posix_error();
    if (!writing || !(flags & FS_O_CREAT)) return st;
    errno = 0;
    rfd = fs_posix_open(f->real.c_str(), flags, f->create_mode);
    if (rfd < 0) return posix_error();
    int sfd = fs_posix_open(f->shadow.c_str(), FS_O_RDWR | FS_O_CREAT, f->create_mode);
    if (sfd < 0) {
      st = posix_error();
      fs_posix_close(rfd);
      return st;
    }
    fs_posix_close(rfd);
    f->size = 0;
    f->bits = UPD_WRITABLE | readable;
    f->fd = sfd;
    return 0;
  }
  if (writing && (flags & FS_O_CREAT) && (flags & FS_O_EXCL)) {
    fs_posix_close(rfd);
    return FS_EEXIST;
  }
  int64_t whole = 0;
  uint32_t length = 0;
  uint16_t sum = 0;
  int64_t at = 0;
  int st = file_size(rfd, &whole);
  int valid = st ? 0 : check_valid(rfd, f->buffer, whole, UPDFS_MAGIC_COMPLETE, &length, &sum, &at);
  if (valid < 0) st = -valid;
  if (!st) st = seek_to(rfd, 0);
  if (st) {
    fs_posix_close(rfd);
    return st;
  }
  f->size = valid == 1 ? int64_t(length) : whole;
  if (!writing) {
    f->bits = UPD_READABLE;
    f->fd = rfd;
    return 0;
  }
  int sfd = fs_posix_open(f->shadow.c_str(), FS_O_RDWR | FS_O_CREAT, f->create_mode);
  if (sfd < 0) {
    st = posix_error();
    fs_posix_close(rfd);
    return st;
  }
  if (flags & FS_O_TRUNC) {
    if (f->size != 0) f->bits |= UPD_WRITTEN;  // closing commits the empty file
    f->size = 0;
  } else {
    int64_t left = f->size;
    while (!st && left > 0) {
      int64_t piece = left < UPDFS_BUFFER_SIZE ? left : UPDFS_BUFFER_SIZE;
      int64_t n = read_full(rfd, f->buffer, piece);
      if (n < 0) st = posix_error();
      else if (n < piece) st = FS_EIO;
      else st = write_full(sfd, f->buffer, n);
      left -= piece;
    }
    if (!st) st = seek_to(sfd, 0);
  }
  fs_posix_close(rfd);
  if (st) {
    fs_posix_close(sfd);
    return st;
  }
  f->bits |= UPD_WRITABLE | readable;
  f->fd = sfd;
  return 0;
}

// The commit at close (the path's procedure slot held).
int commit(upd_file *f) {
  uint16_t sum = 0;
  int st = sum_prefix(f->fd, f->buffer, f->size, &sum);
  if (st < 0) st = FS_EIO;  // the shadow lost bytes that were written
  int64_t shadow_size = 0;
  if (!st) st = file_size(f->fd, &shadow_size);
  int64_t at = f->size;
  if (!st && shadow_size > f->size + UPDFS_TRAILER_SIZE) {
    at = shadow_size - UPDFS_TRAILER_SIZE;
    st = seek_to(f->fd, f->size);
    if (!st) st = write_zeros(f->fd, f->buffer, at - f->size, nullptr);
  }
  if (!st) st = write_trailer(f->fd, at, uint32_t(f->size), sum, UPDFS_MAGIC_COMPLETE);
  if (!st) st = flush(f->fd);
  if (fs_posix_close(f->fd) != 0 && !st) st = posix_error();
  f->fd = -1;
  if (st) return st;
  f->fd = fs_posix_open(f->shadow.c_str(), FS_O_RDWR);
  if (f->fd < 0) return posix_error();
  st = copy_into_real(f, f->fd, uint32_t(f->size), sum);
  if (!st) st = write_trailer(f->fd, at, uint32_t(f->size), sum, UPDFS_MAGIC_COPIED);
  if (!st) st = flush(f->fd);
  return st;
}

upd_file *file_of(fs_fte *entry, int *status) {
  upd_file *f = entry ? static_cast<upd_file *>(entry->object) : nullptr;
  if (!f || f->magic != UPD_REC_MAGIC) {
    logger_print(LOG_DEBUG, "UPDATE_FS: bad file record %p\n", static_cast<void *>(f));
    *status = FS_EBADF;
    return nullptr;
  }
  return f;
}

// ---- file operations ------------------------------------------------------------------

int upd_read(fs_fte *entry, void *buffer, int length, int *status) {
  errno_keeper keep;
  upd_file *f = file_of(entry, status);
  if (!f) return -1;
  if (!(f->bits & UPD_READABLE)) {
    *status = FS_EACCES;
    return -1;
  }
  if (f->bits & UPD_SEEK_PENDING) {
    if (entry->position > f->size) entry->position = f->size;
    if (int st = seek_to(f->fd, entry->position)) {
      *status = st;
      return -1;
    }
    f->bits &= ~UPD_SEEK_PENDING;
  }
  int64_t left = f->size - entry->position;
  if (left <= 0 || length <= 0) return 0;
  int count = left < length ? int(left) : length;
  int n = fs_posix_read(f->fd, buffer, count);
  if (n < 0) {
    *status = posix_error();
    return -1;
  }
  entry->position += n;
  return n;
}

int upd_write(fs_fte *entry, const void *data, int length, int *status) {
  errno_keeper keep;
  upd_file *f = file_of(entry, status);
  if (!f) return -1;
  if (!(f->bits & UPD_WRITABLE)) {
    *status = FS_EACCES;
    return -1;
  }
  if (f->bits & UPD_SEEK_PENDING) {
    int st;
    if (entry->position > f->size) {
      st = seek_to(f->fd, f->size);
      if (!st) {
        f->bits |= UPD_WRITTEN;
        st = write_zeros(f->fd, f->buffer, entry->position - f->size, &f->size);
      }
    } else {
      st = seek_to(f->fd, entry->position);
    }
    if (st) {
      *status = st;
      return -1;
    }
    f->bits &= ~UPD_SEEK_PENDING;
  }
  int n = fs_posix_write(f->fd, data, length);
  if (n < 0) {
    *status = posix_error();
    return -1;
  }
  entry->position += n;
  f->bits |= UPD_WRITTEN;
  if (entry->position > f->size) f->size = entry->position;
  return n;
}

int64_t upd_lseek(fs_fte *entry, int64_t offset, int whence, int *status) {
  errno_keeper keep;
  upd_file *f = file_of(entry, status);
  if (!f) return -1;
  int64_t base;
  switch (whence) {
    case FS_SEEK_SET: base = 0; break;
    case FS_SEEK_CUR: base = entry->position; break;
    case FS_SEEK_END: base = f->size; break;
    default: *status = FS_EINVAL; return -1;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    *status = FS_EINVAL;
    return -1;
  }
  if (target != entry->position) f->bits |= UPD_SEEK_PENDING;
  entry->position = target;
  return target;
}

int upd_ioctl(fs_fte *entry, uint32_t command, void *argument, int *status) {
  errno_keeper keep;
  upd_file *f = file_of(entry, status);
  if (!f) return -1;
  int r = fs_posix_ioctl(f->fd, command, argument);
  if (r < 0 && errno) *status = errno;
  return r;
}

int upd_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

int upd_fstat(fs_fte *entry, fs_stat_rec *record) {
  errno_keeper keep;
  int st = 0;
  upd_file *f = file_of(entry, &st);
  if (!f) return st;
  if (fs_posix_fstat(f->fd, record) != 0) return posix_error();
  record->size = f->size;
  return 0;
}

int upd_close(fs_fte *entry) {
  errno_keeper keep;
  int st = 0;
  upd_file *f = file_of(entry, &st);
  if (!f) return st;
  bool writer = (f->bits & UPD_WRITABLE) != 0;
  if ((f->bits & UPD_WRITTEN) && !(entry->v_flags & FS_FFLAG_DEAD)) {
    path_guard hold(f->key);
    st = commit(f);
    if (st)
      logger_print(LOG_DEBUG, "UPDATE_FS: commit of %s failed (%d)\n", f->real.c_str(), st);
  }
  if (f->fd >= 0 && fs_posix_close(f->fd) != 0 && !st) st = posix_error();
  if (writer) writer_release(f->key);
  entry->object = nullptr;
  file_free(f);
  return st;
}

int upd_passthru(fs_fte *, intptr_t, intptr_t) { return FS_ENOTSUP; }

const fs_file_ops k_file_ops = {
    .read = upd_read,
    .write = upd_write,
    .lseek = upd_lseek,
    .ioctl = upd_ioctl,
    .fcntl = upd_fcntl,
    .fstat = upd_fstat,
    .close = upd_close,
    .passthru = upd_passthru,
};

// ---- directory operations -----------------------------------------------------------------

upd_dir *dir_of(fs_fte *entry) {
  upd_dir *d = entry ? static_cast<upd_dir *>(entry->object) : nullptr;
  return d && d->magic == UPD_DIR_MAGIC ? d : nullptr;
}

bool is_shadow_name(const char *name) {
  size_t n = strnlen(name, UPD_DIRENT_NAME);
  size_t s = strlen(UPDFS_SHADOW_SUFFIX);
  return n >= s + 1 && strcmp(name + n - s, UPDFS_SHADOW_SUFFIX) == 0;
}

int upd_dir_read(fs_fte *entry, void *buffer, int length, int *status) {
  errno_keeper keep;
  upd_dir *d = dir_of(entry);
  if (!d) {
    *status = FS_EBADF;
    return -1;
  }
  if (!buffer || length < int(sizeof(fs_dirent))) {
    *status = FS_EINVAL;
    return -1;
  }
  for (;;) {
    fs_dirent *e = fs_posix_readdir(d->dir);
    if (!e) {
      if (errno) {
        *status = errno;
        return -1;
      }
      return 0;
    }
    if (is_shadow_name(e->name)) continue;
    fs_dirent out;
    memset(&out, 0, sizeof out);
    memcpy(out.name, e->name, strnlen(e->name, UPD_DIRENT_NAME - 1));
    memcpy(buffer, &out, sizeof out);
    return int(sizeof out);
  }
}

int64_t upd_dir_rewind(fs_fte *entry, int64_t offset, int whence, int *status) {
  errno_keeper keep;
  upd_dir *d = dir_of(entry);
  if (!d) {
    *status = FS_EBADF;
    return -1;
  }
  if (offset != 0 || whence != FS_SEEK_SET) {
    *status = FS_EINVAL;
    return -1;
  }
  if (fs_posix_rewinddir(d->dir) != 0) {
    *status = posix_error();
    return -1;
  }
  return 0;
}

int upd_dir_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

int upd_dir_close(fs_fte *entry) {
  errno_keeper keep;
  upd_dir *d = dir_of(entry);
  if (!d) return FS_EBADF;
  int st = fs_posix_closedir(d->dir) == 0 ? 0 : posix_error();
  d->magic = UPD_REC_DEAD;
  delete d;
  entry->object = nullptr;
  return st;
}

const fs_file_ops k_dir_ops = {
    .read = upd_dir_read,
    .write = fs_dir_write_badf,
    .lseek = upd_dir_rewind,
    .ioctl = fs_dir_ioctl_badf,
    .fcntl = upd_dir_fcntl,
    .fstat = fs_dir_fstat_badf,
    .close = upd_dir_close,
    .passthru = fs_dir_passthru_badf,
};

// ---- file-system operations -----------------------------------------------------------------

int upd_mount(fs_filesys *, fs_mte *) { return 0; }
int upd_umount(fs_mte *) { return 0; }

int upd_open(fs_mte *, const char *rest, int flags, uint32_t mode, fs_fte *file) {
  errno_keeper keep;
  if (!rest || !rest[0]) return FS_EINVAL;
  upd_file *f = file_new(rest, mode);
  if (!f) return FS_ENOMEM;
  int access = flags & FS_O_ACCMODE;
  bool writing = access == FS_O_WRONLY || access == FS_O_RDWR;
  if (writing && !writer_claim(f->key)) {
    logger_print(LOG_DEBUG, "UPDATE_FS: %s is open for writing already\n", f->real.c_str());
    file_free(f);
    return FS_EBUSY;
  }
  int st;
  {
    path_guard hold(f->key);
    st = open_record(f, flags);
  }
  if (st) {
    if (writing) writer_release(f->key);
    file_free(f);
    return st;
  }
  file->position = 0;
  file->flags = uint32_t(flags);
  file->ops = &k_file_ops;
  file->object = f;
  return 0;
}

int upd_unlink(fs_mte *, const char *rest) {
  errno_keeper keep;
  if (!rest || !rest[0]) return FS_EINVAL;
  std::string real = rest;
  int st = fs_posix_unlink(real.c_str()) == 0 ? 0 : posix_error();
  fs_posix_unlink((real + UPDFS_SHADOW_SUFFIX).c_str());
  return st;
}

int upd_mkdir(fs_mte *, const char *rest, uint32_t mode) {
  errno_keeper keep;
  if (!rest || !rest[0]) return FS_EEXIST;
  return fs_posix_mkdir(rest, mode) == 0 ? 0 : posix_error();
}

int upd_rmdir(fs_mte *, const char *rest) {
  errno_keeper keep;
  if (!rest || !rest[0]) return FS_EBUSY;
  return fs_posix_rmdir(rest) == 0 ? 0 : posix_error();
}

int upd_rename(fs_mte *, const char *old_rest, const char *new_rest) {
  errno_keeper keep;
  if (!old_rest || !old_rest[0] || !new_rest || !new_rest[0]) return FS_EINVAL;
  if (fs_posix_rename(old_rest, new_rest) != 0) return posix_error();
  std::string from = std::string(old_rest) + UPDFS_SHADOW_SUFFIX;
  std::string to = std::string(new_rest) + UPDFS_SHADOW_SUFFIX;
  fs_posix_rename(from.c_str(), to.c_str());
  return 0;
}

int upd_opendir(fs_mte *, const char *rest, fs_fte *file) {
  errno_keeper keep;
  upd_dir *d = new (std::nothrow) upd_dir{};
  if (!d) return FS_ENOMEM;
  d->dir = fs_posix_opendir(rest && rest[0] ? rest : "/");
  if (!d->dir) {
    int st = errno ? errno : FS_ENOENT;
    delete d;
    return st;
  }
  d->magic = UPD_DIR_MAGIC;
  file->position = 0;
  file->ops = &k_dir_ops;
  file->object = d;
  return 0;
}

int upd_stat(fs_mte *, const char *rest, fs_stat_rec *record) {
  errno_keeper keep;
  if (!rest || !rest[0]) {
    memset(record, 0, sizeof *record);
    record->mode = UPD_ROOT_MODE;
    record->nlink = 1;
    return 0;
  }
  fs_stat_rec st;
  if (fs_posix_stat(rest, &st) == 0 && (st.mode & FS_S_IFDIR)) {
    *record = st;
    return 0;
  }
  errno = 0;
  upd_file *f = file_new(rest, 0);
  if (!f) return FS_ENOMEM;
  int status;
  {
    path_guard hold(f->key);
    status = open_record(f, FS_O_RDONLY);
  }
  if (!status) {
    if (fs_posix_fstat(f->fd, record) != 0) status = posix_error();
    else record->size = f->size;
  }
  if (f->fd >= 0) fs_posix_close(f->fd);
  file_free(f);
  return status;
}

int upd_pathctl(fs_mte *, const char *, uint32_t, void *) { return FS_EINVAL; }
int upd_format(fs_filesys *, void *) { return FS_EINVAL; }

const fs_fs_ops k_fs_ops = {
    .mount = upd_mount,
    .umount = upd_umount,
    .open = upd_open,
    .unlink = upd_unlink,
    .mkdir = upd_mkdir,
    .rmdir = upd_rmdir,
    .rename = upd_rename,
    .link = upd_rename,
    .opendir = upd_opendir,
    .stat = upd_stat,
    .pathctl = upd_pathctl,
    .format = upd_format,
};

}  // namespace

void updfs_sum_add(updfs_sum *sum, const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t acc = sum->accumulator;
  size_t i = 0;
  if ((sum->bytes & 1) && length > 0) {
    acc += uint64_t(p[0]) << 8;  // the high byte of the word begun before
    i = 1;
  }
  for (; i + 1 < length; i += 2) acc += uint64_t(p[i]) | (uint64_t(p[i + 1]) << 8);
  if (i < length) acc += p[i];
  sum->accumulator = (acc >> 48) ? fold(acc) : acc;
  sum->bytes += length;
}

uint16_t updfs_sum_value(const updfs_sum *sum) { return fold(sum->accumulator); }

void updfs_trailer_make(uint8_t out[UPDFS_TRAILER_SIZE], uint32_t length, uint16_t data_sum,
                        uint32_t magic) {
  le_put32(out + UPDFS_TRAILER_LENGTH, length);
  le_put16(out + UPDFS_TRAILER_SUM, data_sum);
  le_put16(out + UPDFS_TRAILER_CHECK, 0);
  le_put32(out + UPDFS_TRAILER_MAGIC, magic);
  le_put16(out + UPDFS_TRAILER_CHECK, uint16_t(~trailer_words_sum(out)));
}

int updfs_trailer_parse(const uint8_t in[UPDFS_TRAILER_SIZE], uint32_t *length,
                        uint16_t *data_sum, uint32_t *magic) {
  if (trailer_words_sum(in) != 0xFFFF) return 0;
  *length = le_get32(in + UPDFS_TRAILER_LENGTH);
  *data_sum = le_get16(in + UPDFS_TRAILER_SUM);
  *magic = le_get32(in + UPDFS_TRAILER_MAGIC);
  return 1;
}

int updfs_register() {
  if (fs_filesys_find(UPDFS_TYPE_NAME)) return 0;
  int r = fs_filesys_register(UPDFS_TYPE_NAME, FS_TYPE_UPDATE, 0, 0, &k_fs_ops);
  if (r != 0 && errno == FS_EEXIST) return 0;  // registered meanwhile by another thread
  return r;
}
