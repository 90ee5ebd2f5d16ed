// File-backed block device (blockdev_file.h). One instance per image, found
// through the entry's first driver word (partition entries share it); its
// mutex guards the descriptor, the media record and the window of the
// physical entry's first open. The instance is freed when the physical
// entry is released: the switch releases partition entries before the
// device under them.
#include "platform/blockdev_file.h"

#include "fs/util/disk_qos.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "core/log/logger.h"
#include "fs/fs_api.h"

namespace {

// instance() takes a driver word for a device record only while this value stands in its first
// field; install writes it and release clears it.
constexpr uint32_t k_magic = 0x46424C4B;  // "FBLK"
constexpr uint32_t k_media_flags = 0x30000000;

struct blockdev_file {
  uint32_t magic;
  int fd;
  uint32_t type;
  uint16_t unit;
  bool window_set;  // the physical entry got its whole-medium window
  fs_media_info media;
  std::mutex lock;
  disk_qos_block qos;  // transfer statistics of the whole medium
};

// Turns the entry's first driver word into the device record. A zero word or another magic gives
// null, which the operations answer with FS_ENXIO.
blockdev_file *instance(fs_dte *e) {
  auto *b = reinterpret_cast<blockdev_file *>(e->driver_words[0]);
  return b && b->magic == k_magic ? b : nullptr;
}

// The settings block belongs to the entry, not to the instance, so a device and its partitions
// each have a window over the same descriptor.
fs_window *window(fs_dte *e) { return static_cast<fs_window *>(e->settings); }

int bd_open(fs_dte *e) {
  blockdev_file *b = instance(e);
  if (!b) return FS_ENXIO;
  std::lock_guard<std::mutex> g(b->lock);
  if (!(b->media.flags & FS_MEDIA_PRESENT) || b->media.capacity == 0) return FS_ENOMEDIUM;
  // Only the entry without a parent gets the whole-medium window, and only once. Without
  // window_set a later open would undo a window set through FS_IOC_SET_WINDOW.
  if (!e->parent && !b->window_set) {
    *window(e) = {0, -1};
    b->window_set = true;
  }
  return 0;
}

// The bytes the entry may reach: its window length, or the medium.
uint64_t limit_of(blockdev_file *b, const fs_window *w) {
  // The result is a length counted from the window's start, not an absolute end. A negative
  // length, or one of at least the capacity, gives the capacity.
  if (w->length >= 0 && uint64_t(w->length) < b->media.capacity) return uint64_t(w->length);
  return b->media.capacity;
}

// Clips a transfer to the window and to whole blocks: the byte count, and
// the absolute offset in *at.
int64_t clip(blockdev_file *b, fs_dte *e, uint64_t offset, int count, uint64_t *at) {
  // With a window of start 1024 and length 2048, a request for 1000 bytes at offset 1536 has 512
  // bytes left, so it returns 512 with *at = 2560. The offset itself is not rounded. When 0 is
  // returned, *at is left untouched.
  const fs_window *w = window(e);
  uint64_t limit = limit_of(b, w);
  if (offset >= limit || count <= 0) return 0;
  uint64_t n = uint64_t(count);
  // The check above has made offset smaller than limit, so this subtraction cannot wrap.
  if (n > limit - offset) n = limit - offset;
  n -= n % BLOCKDEV_FILE_BLOCK;
  *at = w->start + offset;
  return int64_t(n);
}

int bd_read(fs_dte *e, uint64_t offset, int count, void *buffer, int, int *status) {
  blockdev_file *b = instance(e);
  if (!b) {
    *status = FS_ENXIO;
    return -1;
  }
  if (!buffer) {
    *status = FS_EINVAL;
    return -1;
  }
  uint64_t at = 0;
  int64_t n = clip(b, e, offset, count, &at);
  const uint32_t started = disk_qos_timestamp();
  int64_t done = 0;
  // pread may deliver less than asked, so the loop continues from done. It carries its own offset,
  // so transfers do not depend on the descriptor's file position.
  while (done < n) {
    ssize_t r = pread(b->fd, static_cast<uint8_t *>(buffer) + done, size_t(n - done),
                      off_t(at + uint64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *status = FS_EIO;
      return -1;
    }
    // The zero-filled tail counts as read: the result is still n, though done stays behind.
    if (r == 0) {  // past the image's end: the medium reads zeros there
      memset(static_cast<uint8_t *>(buffer) + done, 0, size_t(n - done));
      break;
    }
    done += r;
  }
  uint32_t ended = disk_qos_timestamp();
  if (ended == started) ended++;  // a transfer always takes some time
  disk_qos_account_io(&b->qos, started, ended, uint32_t(n), 0);
  return int(n);
}

int bd_write(fs_dte *e, uint64_t offset, int count, const void *buffer, int, int *status) {
  blockdev_file *b = instance(e);
  if (!b) {
    *status = FS_ENXIO;
    return -1;
  }
  // Protection is tested before clipping, so even a write that would clip to nothing gets
  // FS_EACCES.
  if (b->media.flags & FS_MEDIA_WRITE_PROTECTED) {
    *status = FS_EACCES;
    return -1;
  }
  uint64_t at = 0;
  int64_t n = clip(b, e, offset, count, &at);
  static const uint8_t k_zero[BLOCKDEV_FILE_BLOCK] = {};
  const uint32_t started = disk_qos_timestamp();
  int64_t done = 0;
  while (done < n) {
    // A write without data writes zeros.
    const uint8_t *src = buffer ? static_cast<const uint8_t *>(buffer) + done : k_zero;
    // k_zero holds a single block, so a write without data goes out at most 512 bytes a turn: 2048
    // bytes take four full turns.
    size_t len = buffer ? size_t(n - done) : BLOCKDEV_FILE_BLOCK;
    ssize_t r = pwrite(b->fd, src, len, off_t(at + uint64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 ends the write too, as repeating it might make no progress.
    if (r <= 0) {
      *status = errno == ENOSPC ? FS_ENOSPC : FS_EIO;
      return -1;
    }
    done += r;
  }
  uint32_t ended = disk_qos_timestamp();
  if (ended == started) ended++;  // a transfer always takes some time
  disk_qos_account_io(&b->qos, started, ended, uint32_t(n), 1);
  return int(n);
}

// Clears the whole field first and copies at most size - 1 characters, so longer text is cut and
// the field ends in NUL.
void fill_text(char *dst, size_t size, const char *text) {
  memset(dst, 0, size);
  strncpy(dst, text, size - 1);
}

int bd_ioctl(fs_dte *e, uint32_t command, void *argument, int *status) {
  blockdev_file *b = instance(e);
  if (!b) {
    *status = FS_ENXIO;
    return -1;
  }
  // Commands with bit 31 or 30 set exchange a record through argument, so one test here covers the
  // memcpy calls below. The alive and flush commands have neither bit and may pass null.
  bool needs_record = command & 0xC0000000;
  if (needs_record && !argument) {
    *status = FS_EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> g(b->lock);
  switch (command) {
    case FS_IOC_CHECK_ALIVE:
      if (b->media.capacity == 0) {
        *status = FS_ENXIO;
        return -1;
      }
      return 0;
    case FS_IOC_CACHE_FLUSH:
      if (fdatasync(b->fd) != 0) {
        *status = FS_EIO;
        return -1;
      }
      return 0;
    case FS_IOC_GET_MEDIAINFO: {
      fs_media_info mi = b->media;
      // Changes the local copy only: a partition entry sees the size of its own window while the
      // shared record keeps the medium's capacity.
      mi.capacity = limit_of(b, window(e));
      memcpy(argument, &mi, sizeof mi);
      return 0;
    }
    case FS_IOC_GET_WINDOW:
      memcpy(argument, window(e), sizeof(fs_window));
      return 0;
    case FS_IOC_SET_WINDOW: {
      fs_window w;
      memcpy(&w, argument, sizeof w);
      uint64_t cap = b->media.capacity;
      // Start 0 with a length of 0 or less skips the range check: -1 reaches the whole medium, 0
      // leaves nothing to transfer.
      if (w.start == 0 && w.length <= 0) {
        *window(e) = {0, w.length};
        return 0;
      }
      // Comparing with cap - w.start avoids an overflowing sum, and the earlier test keeps it from
      // wrapping. With cap 1048576 and start 1048064, length 512 passes and 1024 fails.
      if (int64_t(w.start) < 0 || w.start >= cap || w.length <= 0 ||
          uint64_t(w.length) > cap - w.start) {
        *status = FS_EINVAL;
        return -1;
      }
      *window(e) = w;
      return 0;
    }
    case FS_IOC_DRIVE_INFO: {
      // The fields follow each other without gaps: type at 0, unit at 4, then texts at 8, 21, 62
      // and 71. The last ends at byte 92 and the rest stays zero.
      uint8_t rec[124] = {};
      memcpy(rec + 0, &b->type, 4);
      uint32_t unit = b->unit;
      memcpy(rec + 4, &unit, 4);
      fill_text(reinterpret_cast<char *>(rec + 8), 13, "HOST");
      fill_text(reinterpret_cast<char *>(rec + 21), 41, "IMAGE FILE DISK");
      fill_text(reinterpret_cast<char *>(rec + 62), 9, "1.0");
      fill_text(reinterpret_cast<char *>(rec + 71), 21, "0000");
      memcpy(argument, rec, sizeof rec);
      return 0;
    }
    default:
      *status = FS_ENOTSUP;
      return -1;
  }
}

int bd_sync(fs_dte *, intptr_t, intptr_t) { return FS_ENOTSUP; }
int bd_close(fs_dte *) { return 0; }

void bd_release(fs_dte *e, void *) {
  if (e->parent) return;  // a partition entry: the device keeps the instance
  blockdev_file *b = instance(e);
  if (!b) return;
  // The statistics block lies inside the instance, so it must leave the register before the
  // delete.
  disk_qos_unregister(&b->qos);
  close(b->fd);
  b->magic = 0;
  delete b;
  e->driver_words[0] = 0;
}

const fs_dev_ops k_ops = {
    .open = bd_open,
    .read = bd_read,
    .write = bd_write,
    .ioctl = bd_ioctl,
    .sync = bd_sync,
    .close = bd_close,
    .release = bd_release,
};

}  // namespace

int blockdev_file_install(const blockdev_file_config *config) {
  if (!config || !config->name || !config->image_path) return FS_EINVAL;
  int flags = (config->read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  // Only a writable image with a given capacity may be created; otherwise a missing file ends in
  // FS_ENOENT.
  if (config->capacity && !config->read_only) flags |= O_CREAT;
  int fd = open(config->image_path, flags, 0644);
  if (fd < 0) return errno == ENOENT ? FS_ENOENT : FS_EIO;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FS_EINVAL;
  }
  uint64_t capacity = config->capacity ? config->capacity : uint64_t(st.st_size);
  // An image of 1300 bytes gives a medium of 1024.
  capacity -= capacity % BLOCKDEV_FILE_BLOCK;
  // The file is only ever lengthened here; a longer image keeps its size and the medium covers its
  // beginning.
  if (config->capacity && uint64_t(st.st_size) < capacity && ftruncate(fd, off_t(capacity)) != 0) {
    close(fd);
    return FS_EIO;
  }
  auto *b = new (std::nothrow) blockdev_file{};
  if (!b) {
    close(fd);
    return FS_ENOMEM;
  }
  b->magic = k_magic;
  b->fd = fd;
  b->type = config->type ? config->type : BLOCKDEV_FILE_TYPE;
  b->unit = config->unit;
  b->media.capacity = capacity;
  b->media.block_size = BLOCKDEV_FILE_BLOCK;
  // An image of less than one block still installs, but without the present flag, and bd_open then
  // answers FS_ENOMEDIUM.
  b->media.flags = k_media_flags | (capacity ? FS_MEDIA_PRESENT : 0) |
                   (config->read_only ? FS_MEDIA_WRITE_PROTECTED : 0) |
                   (config->removable ? FS_MEDIA_REMOVABLE : 0);
  b->media.change_count = 1;
  b->media.media_type = capacity ? 1 : 0;
  fs_device_info info{};
  info.type = b->type;
  info.unit = config->unit;
  info.settings_size = sizeof(fs_window);
  info.driver_words[0] = reinterpret_cast<uintptr_t>(b);
  if (fs_device_install(config->name, &info, &k_ops) != 0) {
    // errno is saved first because close may change it. The statistics are registered only after a
    // successful install, so this path has nothing to unregister.
    int st = errno;
    close(fd);
    b->magic = 0;
    delete b;
    return st;
  }
  disk_qos_register(&b->qos);
  logger_print(LOG_DEBUG, "BLOCKDEV: %s on %s, %llu bytes\n", config->name, config->image_path,
               (unsigned long long)capacity);
  return 0;
}

// The entry is closed again before returning, so the pointer does not keep the device alive: it is
// valid only until bd_release deletes the instance.
const disk_qos_block *blockdev_file_stats(const char *name) {
  int st = 0;
  fs_dte *e = fs_device_open(name, &st);
  if (!e) return nullptr;
  blockdev_file *b = instance(e);
  fs_device_close(e);
  return b ? &b->qos : nullptr;
}
