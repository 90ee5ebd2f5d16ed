// DEV_FS and ROOT_FS (devfs.h).
//
// An open device file keeps in its file entry: position (byte offset on the
// device), open flags, time-out word (0 after open; used for non-blocking
// transfers) and object = the device's fs_dte, held open until close.
// A listing (of /DEVICE or of "/") keeps a snapshot array in object, its
// length in object_word and the next row in position.
#include "fs/devfs.h"

#include <cstdlib>
#include <cstring>

#include "core/log/logger.h"
#include "fs/fs_file.h"
#include "fs/fs_private.h"

namespace {

// ---- DEV_FS ---------------------------------------------------------------------

bool dead(const fs_fte *e) { return e->v_flags & FS_FFLAG_DEAD; }

int timeout_of(const fs_fte *e) {
  return (e->flags & FS_O_NONBLOCK) ? int(e->type_word) : -1;
}

int dev_read(fs_fte *e, void *buffer, int length, int *status) {
  if (dead(e) || (e->flags & FS_O_ACCMODE) == FS_O_WRONLY) {
    *status = FS_EACCES;
    return -1;
  }
  int n = fs_device_read(static_cast<fs_dte *>(e->object), uint64_t(e->position), length, buffer,
                         timeout_of(e), status);
  if (n > 0) e->position += n;
  return n;
}

int dev_write(fs_fte *e, const void *data, int length, int *status) {
  if (dead(e) || (e->flags & FS_O_ACCMODE) == FS_O_RDONLY) {
    *status = FS_EACCES;
    return -1;
  }
  int n = fs_device_write(static_cast<fs_dte *>(e->object), uint64_t(e->position), length, data,
                          timeout_of(e), status);
  if (n > 0) e->position += n;
  return n;
}

int64_t dev_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  if (dead(e)) {
    *status = FS_EACCES;
    return -1;
  }
  int64_t pos;
  if (whence == FS_SEEK_SET) {
    pos = offset;
  } else if (whence == FS_SEEK_CUR) {
    if (__builtin_add_overflow(e->position, offset, &pos)) pos = -1;
  } else {
    *status = FS_EINVAL;
    return -1;
  }
  if (pos < 0) {
    *status = FS_EINVAL;
    return -1;
  }
  e->position = pos;
  return pos;
}

int dev_ioctl(fs_fte *e, uint32_t command, void *argument, int *status) {
  return fs_device_ioctl(static_cast<fs_dte *>(e->object), command, argument, status);
}

int dev_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

int dev_fstat(fs_fte *, fs_stat_rec *) { return FS_EINVAL; }

int dev_close(fs_fte *e) { return fs_device_close(static_cast<fs_dte *>(e->object)); }

int dev_passthru(fs_fte *e, intptr_t a, intptr_t b) {
  return fs_device_sync(static_cast<fs_dte *>(e->object), a, b);
}

const fs_file_ops k_dev_file_ops = {
    .read = dev_read,
    .write = dev_write,
    .lseek = dev_lseek,
    .ioctl = dev_ioctl,
    .fcntl = dev_fcntl,
    .fstat = dev_fstat,
    .close = dev_close,
    .passthru = dev_passthru,
};

// Reads rows of a listing snapshot into records; skip(row) leaves a row out
// and fill(row, record) makes its record.
template <typename Row, typename Skip, typename Fill>
int listing_read(fs_fte *e, void *buffer, int length, int *status, Skip skip, Fill fill) {
  if (dead(e)) {
    *status = FS_EACCES;
    return -1;
  }
  const Row *rows = static_cast<const Row *>(e->object);
  int64_t count = int64_t(e->object_word);
  int filled = 0;
  auto *out = static_cast<uint8_t *>(buffer);
  while (e->position < count && length - filled >= int(sizeof(fs_dirent))) {
    const Row &row = rows[e->position++];
    if (skip(row)) continue;
    fs_dirent rec{};
    fill(row, &rec);
    memcpy(out + filled, &rec, sizeof rec);
    filled += int(sizeof rec);
  }
  return filled;
}

int devlist_read(fs_fte *e, void *buffer, int length, int *status) {
  return listing_read<fs_device_desc>(
      e, buffer, length, status, [](const fs_device_desc &) { return false; },
      [](const fs_device_desc &d, fs_dirent *r) {
        snprintf(r->name, sizeof r->name, "%s", d.name);
        uint32_t cls = d.type >> 28;
        r->mode = FS_S_IRWXALL | (cls == 2 ? FS_S_IFCHR : FS_S_IFBLK);
      });
}

// Takes a new snapshot of the device table into the entry.
int devlist_snapshot(fs_fte *e) {
  fs_device_desc *list = nullptr;
  int n = fs_device_list(0, &list, 0);
  if (n < 0) return errno;
  fs_list_free(e->object);
  e->object = list;
  e->object_word = uintptr_t(n);
  e->position = 0;
  return 0;
}

int64_t devlist_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  if (offset != 0 || whence != FS_SEEK_SET) {
    *status = FS_EINVAL;
    return -1;
  }
  if (int st = devlist_snapshot(e)) {
    *status = st;
    return -1;
  }
  return 0;
}

int devlist_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

int listing_close(fs_fte *e) {
  fs_list_free(e->object);
  e->object = nullptr;
  return 0;
}

const fs_file_ops k_devlist_ops = {
    .read = devlist_read,
    .write = fs_dir_write_badf,
    .lseek = devlist_lseek,
    .ioctl = fs_dir_ioctl_badf,
    .fcntl = devlist_fcntl,
    .fstat = fs_dir_fstat_badf,
    .close = listing_close,
    .passthru = fs_dir_passthru_badf,
};

int devfs_mount(fs_filesys *, fs_mte *) { return 0; }
int devfs_umount(fs_mte *) { return 0; }
int devfs_einval_path(fs_mte *, const char *) { return FS_EINVAL; }
int devfs_einval_mkdir(fs_mte *, const char *, uint32_t) { return FS_EINVAL; }
int devfs_einval_path2(fs_mte *, const char *, const char *) { return FS_EINVAL; }
int devfs_einval_stat(fs_mte *, const char *, fs_stat_rec *) { return FS_EINVAL; }
int devfs_einval_pathctl(fs_mte *, const char *, uint32_t, void *) { return FS_EINVAL; }
int devfs_einval_format(fs_filesys *, void *) { return FS_EINVAL; }

// Only the mount point itself is a directory: its listing is the devices.
int devfs_opendir(fs_mte *, const char *rest, fs_fte *e) {
  if (rest[0] && strcmp(rest, "/") != 0) return FS_EINVAL;
  e->object = nullptr;
  if (int st = devlist_snapshot(e)) return st;
  e->ops = &k_devlist_ops;
  return 0;
}

const fs_fs_ops k_devfs_ops = {
    .mount = devfs_mount,
    .umount = devfs_umount,
    .open = dev_open,
    .unlink = devfs_einval_path,
    .mkdir = devfs_einval_mkdir,
    .rmdir = devfs_einval_path,
    .rename = devfs_einval_path2,
    .link = devfs_einval_path2,
    .opendir = devfs_opendir,
    .stat = devfs_einval_stat,
    .pathctl = devfs_einval_pathctl,
    .format = devfs_einval_format,
};

// ---- ROOT_FS ---------------------------------------------------------------------

int root_eacces_mount(fs_filesys *, fs_mte *) { return FS_EACCES; }
int root_eacces_umount(fs_mte *) { return FS_EACCES; }
int root_eacces_open(fs_mte *, const char *, int, uint32_t, fs_fte *) { return FS_EACCES; }
int root_eacces_path(fs_mte *, const char *) { return FS_EACCES; }
int root_eacces_mkdir(fs_mte *, const char *, uint32_t) { return FS_EACCES; }
int root_eacces_path2(fs_mte *, const char *, const char *) { return FS_EACCES; }
int root_eacces_format(fs_filesys *, void *) { return FS_EACCES; }
int root_pathctl(fs_mte *, const char *, uint32_t, void *) { return FS_ENOTSUP; }

int root_stat(fs_mte *, const char *rest, fs_stat_rec *record) {
  if (rest[0]) return FS_ENOENT;
  *record = {};
  record->mode = FS_S_IRWXALL | FS_S_IFDIR;
  record->nlink = 1;
  return 0;
}

int root_snapshot(fs_fte *e) {
  int n = 0;
  fs_mount_desc *list = fs_mount_list(nullptr, nullptr, nullptr, &n);
  if (n < 0) return FS_ENOMEM;
  if (n == 0) return FS_ENOENT;
  fs_list_free(e->object);
  e->object = list;
  e->object_word = uintptr_t(n);
  e->position = 0;
  return 0;
}

int root_read(fs_fte *e, void *buffer, int length, int *status) {
  return listing_read<fs_mount_desc>(
      e, buffer, length, status,
      [](const fs_mount_desc &m) {
        return m.device_name[0] == 0 || strcmp(m.mount_point, "/") == 0;
      },
      [](const fs_mount_desc &m, fs_dirent *r) {
        snprintf(r->name, sizeof r->name, "%s", m.mount_point + 1);
        r->mode = FS_S_IFDIR;
      });
}

int64_t root_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  if (offset != 0 || whence != FS_SEEK_SET) {
    *status = FS_EINVAL;
    return -1;
  }
  if (int st = root_snapshot(e)) {
    fs_list_free(e->object);
    e->object = nullptr;
    e->object_word = 0;
    os_irq_guard g;
    e->v_flags |= FS_FFLAG_DEAD;
    *status = st;
    return -1;
  }
  os_irq_guard g;
  e->v_flags &= uint8_t(~FS_FFLAG_DEAD);
  return 0;
}

int root_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

const fs_file_ops k_root_dir_ops = {
    .read = root_read,
    .write = fs_dir_write_badf,
    .lseek = root_lseek,
    .ioctl = fs_dir_ioctl_badf,
    .fcntl = root_fcntl,
    .fstat = fs_dir_fstat_badf,
    .close = listing_close,
    .passthru = fs_dir_passthru_badf,
};

int root_opendir(fs_mte *, const char *rest, fs_fte *e) {
  if (rest[0]) return FS_EACCES;
  e->object = nullptr;
  if (int st = root_snapshot(e)) return st;
  e->ops = &k_root_dir_ops;
  return 0;
}

fs_filesys g_root = {
    .name = "ROOT_FS",
    .words = {0xFFFFFFFFu, 0, 0},
    .ops =
        {
            .mount = root_eacces_mount,
            .umount = root_eacces_umount,
            .open = root_eacces_open,
            .unlink = root_eacces_path,
            .mkdir = root_eacces_mkdir,
            .rmdir = root_eacces_path,
            .rename = root_eacces_path2,
            .link = root_eacces_path2,
            .opendir = root_opendir,
            .stat = root_stat,
            .pathctl = root_pathctl,
            .format = root_eacces_format,
        },
};

}  // namespace

int dev_open(fs_mte *, const char *rest, int flags, uint32_t mode, fs_fte *e) {
  logger_print(LOG_ERROR, "DEVICE_FS: dev_open, name %s, oflag 0x%X, omode 0x%X\n", rest,
               unsigned(flags), unsigned(mode));
  if (!rest[0] || (rest[0] == '/' && !rest[1])) return FS_EINVAL;
  int status;
  fs_dte *dev = fs_device_open(rest[0] == '/' ? rest + 1 : rest, &status);
  if (!dev) return status;
  e->position = 0;
  e->flags = uint32_t(flags);
  e->type_word = 0;
  e->ops = &k_dev_file_ops;
  e->object = dev;
  return 0;
}

int devfs_register() {
  return fs_filesys_register("DEV_FS", FS_TYPE_DEV_FS, 0, 0, &k_devfs_ops);
}

int rootfs_mount_root() { return fs_result(fs_mount_bind_root(&g_root)); }
