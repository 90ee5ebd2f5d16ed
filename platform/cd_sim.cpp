// The simulated CD/DVD drive; see cd_sim.h.
#include "platform/cd_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "core/log/logger.h"
#include "fs/fs_api.h"
#include "platform/fileio.h"

namespace {

constexpr uint32_t k_magic = 0x43445349;  // "CDSI"

// A drive is in one of three states: empty (fd -1, blank false), image (fd open, blank false) or
// blank disc (fd -1, blank true). Whoever changes the disc must set fd, blank and capacity
// together under lock and count up change_count, or readers would see a mixed state.
struct cd_sim {
  uint32_t magic;
  std::mutex lock;
  int fd = -1;
  uint64_t capacity = 0;
  uint16_t change_count = 1;
  bool locked = false;
  bool blank = false;  // a blank writable disc is in (no image)
  bool present() const { return fd >= 0 || blank; }
  disk_qos_block qos;
};

// Turns the word stored at install back into the drive. A null entry, a zero word or a wrong magic
// gives null, which the callers report as no device.
cd_sim *instance(fs_dte *e) {
  auto *d = reinterpret_cast<cd_sim *>(e ? e->driver_words[0] : 0);
  return d && d->magic == k_magic ? d : nullptr;
}

// The drive of a device name (its physical entry).
cd_sim *find(const char *name) {
  int st = 0;
  fs_dte *e = fs_device_open(name, &st);
  if (!e) return nullptr;
  cd_sim *d = instance(e);
  fs_device_close(e);
  return d;
}

int cd_open(fs_dte *) { return 0; }

// The lock is held through the whole transfer, so an eject cannot close the descriptor between two
// preads.
int cd_read(fs_dte *e, uint64_t offset, int count, void *buffer, int, int *status) {
  cd_sim *d = instance(e);
  if (!d || !buffer || count < 0) {
    *status = d ? FS_EINVAL : FS_ENXIO;
    return -1;
  }
  std::lock_guard<std::mutex> hold(d->lock);
  if (d->fd < 0) {
    *status = d->blank ? FS_EBADFORMAT : FS_ENOMEDIUM;
    return -1;
  }
  if (offset >= d->capacity) return 0;
  uint64_t n = uint64_t(count);
  // Comparing with the bytes left avoids adding offset and count. With a capacity of 4096, a read
  // of 2048 at offset 3072 is cut to 1024. The result never exceeds count, so it fits the int
  // returned.
  if (n > d->capacity - offset) n = d->capacity - offset;
  const uint32_t start = disk_qos_timestamp();
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = pread(d->fd, static_cast<uint8_t *>(buffer) + done, size_t(n - done), off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *status = FS_EIO;
      return -1;
    }
    // The image file has become shorter since it was inserted. The rest reads as zeros and the
    // full length is still returned, since capacity was fixed at insertion.
    if (r == 0) {
      memset(static_cast<uint8_t *>(buffer) + done, 0, size_t(n - done));
      break;
    }
    done += uint64_t(r);
  }
  uint32_t end = disk_qos_timestamp();
  if (end == start) end++;  // a transfer always takes some time
  disk_qos_account_io(&d->qos, start, end, uint32_t(n), 0);
  return int(n);
}

int cd_write(fs_dte *, uint64_t, int, const void *, int, int *status) {
  *status = FS_EROFS;
  return -1;
}

// A case that needs an argument and gets none breaks out of the switch to the FS_EINVAL at the
// end. Failures return -1 with the code in status.
int cd_ioctl(fs_dte *e, uint32_t command, void *argument, int *status) {
  cd_sim *d = instance(e);
  if (!d) {
    *status = FS_ENXIO;
    return -1;
  }
  std::lock_guard<std::mutex> hold(d->lock);
  switch (command) {
    case FS_IOC_CHECK_ALIVE:
      return 0;
    case FS_IOC_GET_MEDIAINFO: {
      if (!argument) break;
      // Built in a local and copied out, so argument needs no particular alignment.
      fs_media_info mi{};
      mi.capacity = d->fd >= 0 ? d->capacity : 0;
      mi.block_size = CD_SIM_BLOCK;
      mi.flags = FS_MEDIA_REMOVABLE | (d->blank ? CD_SIM_MEDIA_BLANK : FS_MEDIA_WRITE_PROTECTED) |
                 (d->present() ? FS_MEDIA_PRESENT : 0);
      mi.change_count = d->change_count;
      mi.media_type = d->present() ? 1 : 0;
      memcpy(argument, &mi, sizeof mi);
      return 0;
    }
    case FS_IOC_DRIVE_INFO: {
      if (!argument) break;
      uint8_t rec[124] = {};
      // The name fills exactly 16 bytes without its terminator; the zeroed record supplies the
      // zeros after it.
      memcpy(rec, "SIMULATED CD-ROM", 16);
      memcpy(argument, rec, sizeof rec);
      return 0;
    }
    case FS_IOC_DRIVE_STATUS:
      // This query also succeeds without an argument; an empty drive is reported through the
      // value, not as a failure.
      if (argument) {
        int32_t v = d->present() ? 0 : FS_ENOMEDIUM;
        memcpy(argument, &v, sizeof v);
      }
      return 0;
    case FS_IOC_ERASE:
      // Pressed discs cannot be erased.
      *status = FS_EROFS;
      return -1;
    case FS_IOC_LOCK_MEDIUM:
      d->locked = true;
      return 0;
    case FS_IOC_UNLOCK_MEDIUM:
      d->locked = false;
      return 0;
    case FS_IOC_EJECT:
      // The lock is tested first, so a locked tray answers busy even when empty. Ejecting an empty
      // unlocked drive succeeds and leaves the change count as it was.
      if (d->locked) {
        *status = FS_EBUSY;
        return -1;
      }
      if (d->present()) {
        if (d->fd >= 0) close(d->fd);
        d->fd = -1;
        d->blank = false;
        d->capacity = 0;
        d->change_count++;
      }
      return 0;
    default:
      *status = FS_ENOTSUP;
      return -1;
  }
  *status = FS_EINVAL;
  return -1;
}

int cd_sync(fs_dte *, intptr_t, intptr_t) { return FS_ENOTSUP; }
int cd_close(fs_dte *) { return 0; }

void cd_release(fs_dte *e, void *) {
  // Only the entry without a parent frees the drive; freeing it for an entry with a parent would
  // take it from under the others.
  if (e->parent) return;
  cd_sim *d = instance(e);
  if (!d) return;
  // The statistics block lies inside the drive, so it must leave the register before the memory
  // goes.
  disk_qos_unregister(&d->qos);
  if (d->fd >= 0) close(d->fd);
  d->magic = 0;
  delete d;
  e->driver_words[0] = 0;
}

const fs_dev_ops k_ops = {
    .open = cd_open,
    .read = cd_read,
    .write = cd_write,
    .ioctl = cd_ioctl,
    .sync = cd_sync,
    .close = cd_close,
    .release = cd_release,
};

}  // namespace

int cd_sim_install(const char *name, uint16_t unit) {
  if (!name || !name[0] || strlen(name) > 31) return FS_EINVAL;
  cd_sim *d = new (std::nothrow) cd_sim();
  if (!d) return FS_ENOMEM;
  d->magic = k_magic;
  // Registered before the device is installed, so the block is in place when the first read can
  // arrive.
  disk_qos_register(&d->qos);
  fs_device_info info{};
  info.type = CD_SIM_TYPE;
  info.unit = unit;
  info.settings_size = sizeof(fs_window);
  info.driver_words[0] = reinterpret_cast<uintptr_t>(d);
  if (fs_device_install(name, &info, &k_ops) != 0) {
    // The code is saved before the cleanup calls, which could overwrite errno.
    int st = errno;
    disk_qos_unregister(&d->qos);
    d->magic = 0;
    delete d;
    return st;
  }
  logger_print(LOG_DEBUG, "CD_SIM: drive %s installed\n", name);
  return 0;
}

// The image is opened and checked before the lock is taken, so a bad path leaves the current disc
// in place. A locked tray refuses only when a disc is already in.
int cd_sim_insert(const char *name, const char *image_path) {
  cd_sim *d = name ? find(name) : nullptr;
  if (!d) return FS_ENODEV;
  if (!image_path) return FS_EINVAL;
  int fd = open(image_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FS_ENOENT;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FS_EINVAL;
  }
  std::lock_guard<std::mutex> hold(d->lock);
  if (d->present()) {
    if (d->locked) {
      // The drive has not taken over the new descriptor yet, so it must be closed here.
      close(fd);
      return FS_EBUSY;
    }
    if (d->fd >= 0) close(d->fd);
  }
  d->blank = false;
  d->fd = fd;
  // A partial last block is dropped: an image of 5000 bytes gives 5000 / 2048 * 2048 = 4096.
  d->capacity = uint64_t(st.st_size) / CD_SIM_BLOCK * CD_SIM_BLOCK;
  // Replacing a disc counts as one change, not as a removal and an insertion.
  d->change_count++;
  logger_print(LOG_DEBUG, "CD_SIM: disc %s in drive %s\n", image_path, name);
  return 0;
}

int cd_sim_eject(const char *name) {
  cd_sim *d = name ? find(name) : nullptr;
  if (!d) return FS_ENODEV;
  std::lock_guard<std::mutex> hold(d->lock);
  if (d->locked) return FS_EBUSY;
  if (d->present()) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
    d->blank = false;
    d->capacity = 0;
    d->change_count++;
  }
  return 0;
}

// Follows the same lock rule as an image, and swapping one blank disc for another still counts as
// a change.
int cd_sim_insert_blank(const char *name) {
  cd_sim *d = name ? find(name) : nullptr;
  if (!d) return FS_ENODEV;
  std::lock_guard<std::mutex> hold(d->lock);
  if (d->present()) {
    if (d->locked) return FS_EBUSY;
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
  }
  d->blank = true;
  d->capacity = 0;
  d->change_count++;
  logger_print(LOG_DEBUG, "CD_SIM: blank disc in drive %s\n", name);
  return 0;
}

// The pointer leads into the drive itself and is valid only until the release of its entry deletes
// the drive.
disk_qos_block *cd_sim_stats(const char *name) {
  cd_sim *d = name ? find(name) : nullptr;
  return d ? &d->qos : nullptr;
}
