// Test helpers for the file-system switch: "MEMFS", a small in-memory
// file-system type registered through fs_filesys_register (it holds its
// mount's block device open when given one, as a disk type does), temporary
// host directories and a fixture that checks nothing is left open.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/devfs.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"

namespace memfs {

// The contents of one mount. The table of volumes and each open file share ownership, so a file
// still open after an unmount keeps its data. lock guards all members; the root is the empty key
// and is not listed in dirs.
struct volume {
  std::mutex lock;
  std::map<std::string, std::vector<uint8_t>> files;  // keys in upper case, "/A/B"
  // Holds only paths whose attributes were set; for others op_stat reports full permissions.
  std::map<std::string, uint32_t> modes;              // permission bits set by path control
  std::set<std::string> dirs;
  std::vector<std::string> mkdirs;  // every mkdir asked, in order
  // Counts flush requests made by path control, so a test can see that they arrived.
  int flushes = 0;
};

// The state of one open file, created by op_open and deleted by file_close. It holds the key, not
// a pointer to the bytes, so each call looks the file up again; file_read answers FS_EIO once the
// name is gone.
struct file {
  std::shared_ptr<volume> vol;
  std::string key;
};

// A snapshot made by op_opendir: names created or removed later don't change a listing in
// progress.
struct listing {
  std::vector<fs_dirent> rows;
};

// A static inside a function is built on first use, whatever the order in which test files are
// initialised. Hold volumes_lock while using the map.
inline std::map<fs_mte *, std::shared_ptr<volume>> &volumes() {
  static std::map<fs_mte *, std::shared_ptr<volume>> v;
  return v;
}
inline std::mutex &volumes_lock() {
  static std::mutex m;
  return m;
}

// Returns a shared reference, so the table's lock is released before the caller takes the volume's
// own; the two are never held together. Null means that this mount has no volume.
inline std::shared_ptr<volume> vol_of(fs_mte *m) {
  std::lock_guard<std::mutex> g(volumes_lock());
  auto it = volumes().find(m);
  return it == volumes().end() ? nullptr : it->second;
}

// Gives each path one spelling, which makes names case-insensitive: "/a/b/" becomes "/A/B", and
// "/" becomes the empty key of the root.
inline std::string key_of(const char *rest) {
  std::string k = rest;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  if (k == "/") k.clear();
  // toupper is undefined for negative values other than EOF, so a char above 127 must pass through
  // unsigned char.
  for (char &c : k) c = char(toupper((unsigned char)c));
  return k;
}

// "/A/B" gives "/A", while "/A" and the root itself both give the empty root key.
inline std::string parent_of(const std::string &k) {
  size_t p = k.rfind('/');
  return p == std::string::npos || p == 0 ? std::string() : k.substr(0, p);
}

inline bool dir_exists(volume &v, const std::string &k) { return k.empty() || v.dirs.count(k); }

inline int file_read(fs_fte *e, void *buffer, int length, int *status) {
  auto *f = static_cast<file *>(e->object);
  std::lock_guard<std::mutex> g(f->vol->lock);
  auto it = f->vol->files.find(f->key);
  if (it == f->vol->files.end()) {
    *status = FS_EIO;
    return -1;
  }
  int64_t size = int64_t(it->second.size());
  // At or past the end a read returns 0, the sign for end of file. Otherwise it is cut to what is
  // left: size 10, position 7 and length 8 give 3 bytes.
  if (e->position >= size) return 0;
  int n = int(std::min<int64_t>(length, size - e->position));
  memcpy(buffer, it->second.data() + e->position, size_t(n));
  e->position += n;
  return n;
}

inline int file_write(fs_fte *e, const void *data, int length, int *status) {
  auto *f = static_cast<file *>(e->object);
  if ((e->flags & FS_O_ACCMODE) == FS_O_RDONLY) {
    *status = FS_EACCES;
    return -1;
  }
  std::lock_guard<std::mutex> g(f->vol->lock);
  auto &bytes = f->vol->files[f->key];
  // Moved on every write and under the lock, so appended data lands at the current end even after
  // a seek or a write by another handle.
  if (e->flags & FS_O_APPEND) e->position = int64_t(bytes.size());
  // Writing past the end fills the gap with zeros: size 4, position 10 and 2 bytes give size 12
  // with bytes 4 to 9 zero. Writing inside the file keeps its size.
  if (size_t(e->position) + size_t(length) > bytes.size())
    bytes.resize(size_t(e->position) + size_t(length));
  memcpy(bytes.data() + e->position, data, size_t(length));
  e->position += length;
  return length;
}

inline int64_t file_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  auto *f = static_cast<file *>(e->object);
  int64_t base = 0;
  if (whence == FS_SEEK_CUR) base = e->position;
  else if (whence == FS_SEEK_END) {
    std::lock_guard<std::mutex> g(f->vol->lock);
    base = int64_t(f->vol->files[f->key].size());
  } else if (whence != FS_SEEK_SET) {
    *status = FS_EINVAL;
    return -1;
  }
  // Only a negative result is refused. A position past the end is allowed and does not grow the
  // file until something is written there.
  if (base + offset < 0) {
    *status = FS_EINVAL;
    return -1;
  }
  e->position = base + offset;
  return e->position;
}

// With an argument the result is the low byte of the command, so 0x20009999 gives 0x99; without
// one it is 0. A test needs a command whose low byte isn't zero to see the difference.
inline int file_ioctl(fs_fte *, uint32_t command, void *argument, int *) {
  // Reports whether the switch passed the argument through.
  return argument ? int(command & 0xFF) : 0;
}

inline int file_fcntl(fs_fte *e, int command, void *argument, int *status) {
  auto *f = static_cast<file *>(e->object);
  std::lock_guard<std::mutex> g(f->vol->lock);
  auto &bytes = f->vol->files[f->key];
  intptr_t v = 0;
  // The argument points to a value of pointer size, not to an int. A null argument counts as 0.
  if (argument) memcpy(&v, argument, sizeof v);
  switch (command) {
    case FS_F_FLUSH: return 0;
    // FS_F_SET_SIZE takes the new size and FS_F_GROW the number of bytes to add: on a file of 10
    // bytes, 5 gives 5 or 15. Added bytes are zero and the file position stays put.
    case FS_F_SET_SIZE: bytes.resize(size_t(v)); return 0;
    case FS_F_GROW: bytes.resize(bytes.size() + size_t(v)); return 0;
    default: *status = FS_ENOTSUP; return -1;
  }
}

inline int file_fstat(fs_fte *e, fs_stat_rec *r) {
  auto *f = static_cast<file *>(e->object);
  std::lock_guard<std::mutex> g(f->vol->lock);
  // Reports full permissions whatever path control has set; those bits appear only in op_stat.
  r->mode = FS_S_IFREG | FS_S_IRWXALL;
  r->size = int64_t(f->vol->files[f->key].size());
  return 0;
}

inline int file_close(fs_fte *e) {
  delete static_cast<file *>(e->object);
  e->object = nullptr;
  return 0;
}

inline int file_passthru(fs_fte *, intptr_t, intptr_t) { return 0; }

inline const fs_file_ops file_ops = {
    .read = file_read,
    .write = file_write,
    .lseek = file_lseek,
    .ioctl = file_ioctl,
    .fcntl = file_fcntl,
    .fstat = file_fstat,
    .close = file_close,
    .passthru = file_passthru,
};

// Hands out one record per call however large the buffer is, and 0 after the last. Here position
// counts records, not bytes.
inline int dir_read(fs_fte *e, void *buffer, int length, int *status) {
  if (length < int(sizeof(fs_dirent))) {
    *status = FS_EINVAL;
    return -1;
  }
  auto *l = static_cast<listing *>(e->object);
  if (e->position >= int64_t(l->rows.size())) return 0;
  memcpy(buffer, &l->rows[size_t(e->position++)], sizeof(fs_dirent));
  return int(sizeof(fs_dirent));
}

// Every seek rewinds to the first record, whatever offset and origin are asked for.
inline int64_t dir_lseek(fs_fte *e, int64_t, int, int *) {
  e->position = 0;
  return 0;
}

inline int dir_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}

inline int dir_close(fs_fte *e) {
  delete static_cast<listing *>(e->object);
  e->object = nullptr;
  return 0;
}

inline const fs_file_ops dir_ops = {
    .read = dir_read,
    .write = fs_dir_write_badf,
    .lseek = dir_lseek,
    .ioctl = fs_dir_ioctl_badf,
    .fcntl = dir_fcntl,
    .fstat = fs_dir_fstat_badf,
    .close = dir_close,
    .passthru = fs_dir_passthru_badf,
};

inline int op_mount(fs_filesys *, fs_mte *m) {
  // Without a device name the volume lives in memory alone and no device is opened.
  if (m->device_name[0]) {
    int st;
    fs_dte *d = fs_device_open(m->device_name, &st);
    if (!d) return st;
    if ((d->type & 0xF000FF00) != 0x10000100) {
      // A refused mount must give the device back, as op_umount won't be called to close it.
      fs_device_close(d);
      return FS_ENOTBLK;
    }
    m->device = d;
  }
  std::lock_guard<std::mutex> g(volumes_lock());
  // Each mount starts with an empty volume; nothing carries over from an earlier mount of the same
  // device.
  volumes()[m] = std::make_shared<volume>();
  return 0;
}

inline int op_umount(fs_mte *m) {
  if (m->device) fs_device_close(m->device);
  m->device = nullptr;
  std::lock_guard<std::mutex> g(volumes_lock());
  // Drops the table's reference only. The contents go away once the last open file has let go of
  // its own.
  volumes().erase(m);
  return 0;
}

inline int op_open(fs_mte *m, const char *rest, int flags, uint32_t, fs_fte *e) {
  auto v = vol_of(m);
  if (!v) return FS_EIO;
  std::string k = key_of(rest);
  std::lock_guard<std::mutex> g(v->lock);
  // Directories, the root among them, are refused before the flags are looked at. Nothing in e is
  // set until all checks have passed.
  if (k.empty() || v->dirs.count(k)) return FS_EISDIR;
  if (!dir_exists(*v, parent_of(k))) return FS_ENOENT;
  bool exists = v->files.count(k);
  if (!exists && !(flags & FS_O_CREAT)) return FS_ENOENT;
  // FS_O_EXCL has an effect only together with FS_O_CREAT.
  if (exists && (flags & FS_O_CREAT) && (flags & FS_O_EXCL)) return FS_EEXIST;
  // The lookup creates the entry if it is missing, so one line serves both for a new file and for
  // emptying an old one.
  if (!exists || (flags & FS_O_TRUNC)) v->files[k].clear();
  e->position = 0;
  e->flags = uint32_t(flags);
  e->ops = &file_ops;
  e->object = new file{v, k};
  return 0;
}

inline int op_unlink(fs_mte *m, const char *rest) {
  auto v = vol_of(m);
  std::string k = key_of(rest);
  // Matches anywhere in the upper-case path, so "/locked.d/x" is refused too, and it comes before
  // the check that the file exists.
  if (k.find("LOCKED") != std::string::npos) return FS_EACCES;  // an entry that cannot go
  std::lock_guard<std::mutex> g(v->lock);
  return v->files.erase(k) ? 0 : FS_ENOENT;
}

inline int op_mkdir(fs_mte *m, const char *rest, uint32_t) {
  auto v = vol_of(m);
  std::string k = key_of(rest);
  std::lock_guard<std::mutex> g(v->lock);
  // Recorded before any check, so refused requests are in the list as well.
  v->mkdirs.push_back(k);
  if (k.empty() || v->dirs.count(k) || v->files.count(k)) return FS_EEXIST;
  // Only the last component is created; a missing parent is an error.
  if (!dir_exists(*v, parent_of(k))) return FS_ENOENT;
  v->dirs.insert(k);
  return 0;
}

// The caller must hold the volume's lock. The slash at the end of the prefix keeps "/AB" from
// counting as a child of "/A".
inline bool has_children(volume &v, const std::string &k) {
  std::string prefix = k + "/";
  for (auto &f : v.files)
    if (f.first.compare(0, prefix.size(), prefix) == 0) return true;
  for (auto &d : v.dirs)
    if (d.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

inline int op_rmdir(fs_mte *m, const char *rest) {
  auto v = vol_of(m);
  std::string k = key_of(rest);
  std::lock_guard<std::mutex> g(v->lock);
  // The root is not in dirs, so an attempt to remove it answers FS_ENOENT.
  if (!v->dirs.count(k)) return FS_ENOENT;
  if (has_children(*v, k)) return FS_ENOTEMPTY;
  v->dirs.erase(k);
  return 0;
}

inline int op_rename(fs_mte *m, const char *a, const char *b) {
  auto v = vol_of(m);
  std::string ka = key_of(a), kb = key_of(b);
  std::lock_guard<std::mutex> g(v->lock);
  // Only files are looked up, so renaming a directory answers FS_ENOENT.
  auto it = v->files.find(ka);
  if (it == v->files.end()) return FS_ENOENT;
  v->files[kb] = it->second;
  v->files.erase(ka);
  return 0;
}

inline int op_link(fs_mte *m, const char *a, const char *b) {
  auto v = vol_of(m);
  std::lock_guard<std::mutex> g(v->lock);
  auto it = v->files.find(key_of(a));
  if (it == v->files.end()) return FS_ENOENT;
  // The new name gets a copy of the bytes, so later writes under one name don't show under the
  // other.
  v->files[key_of(b)] = it->second;
  return 0;
}

inline int op_opendir(fs_mte *m, const char *rest, fs_fte *e) {
  auto v = vol_of(m);
  std::string k = key_of(rest);
  std::lock_guard<std::mutex> g(v->lock);
  if (!dir_exists(*v, k)) return v->files.count(k) ? FS_ENOTDIR : FS_ENOENT;
  auto *l = new listing;
  auto add = [&](const std::string &path, uint32_t mode, uint64_t size) {
    // Keeps direct children only: for "/A" it takes "/A/B" and leaves out "/A/B/C".
    if (parent_of(path) != k) return;
    fs_dirent r{};
    snprintf(r.name, sizeof r.name, "%s", path.substr(path.rfind('/') + 1).c_str());
    r.mode = mode;
    r.size = size;
    l->rows.push_back(r);
  };
  // Directories come first, then files, both sorted by key, so the order doesn't depend on when
  // they were created. There are no "." and ".." rows.
  for (auto &d : v->dirs) add(d, FS_S_IFDIR | FS_S_IRWXALL, 0);
  for (auto &f : v->files) add(f.first, FS_S_IFREG | FS_S_IRWXALL, f.second.size());
  e->object = l;
  e->position = 0;
  e->ops = &dir_ops;
  return 0;
}

inline int op_stat(fs_mte *m, const char *rest, fs_stat_rec *r) {
  auto v = vol_of(m);
  std::string k = key_of(rest);
  std::lock_guard<std::mutex> g(v->lock);
  if (dir_exists(*v, k)) {
    // Only the mode is filled in for a directory; r->size stays as the caller left it.
    r->mode = FS_S_IFDIR | FS_S_IRWXALL;
    return 0;
  }
  auto it = v->files.find(k);
  if (it == v->files.end()) return FS_ENOENT;
  auto mit = v->modes.find(k);
  r->mode = FS_S_IFREG | (mit == v->modes.end() ? FS_S_IRWXALL : mit->second);
  r->size = int64_t(it->second.size());
  return 0;
}

inline int op_pathctl(fs_mte *m, const char *rest, uint32_t command, void *record) {
  auto v = vol_of(m);
  std::lock_guard<std::mutex> g(v->lock);
  if (command == FS_PATHCTL_FLUSH) {
    v->flushes++;
    return 0;
  }
  if (command == FS_PATHCTL_SET_ATTRIBUTES && record) {
    uint32_t mode;
    memcpy(&mode, record, sizeof mode);
    // The mask keeps file-type bits in the record from reaching the stored permissions. The path
    // isn't checked to exist.
    v->modes[key_of(rest)] = mode & FS_S_IRWXALL;
    return 0;
  }
  if (command == FS_PATHCTL_FREE_EXTENTS && record) {
    auto *words = static_cast<uint32_t *>(record);
    // The record must have room for five 32-bit words. The sum in the last one proves that the
    // record went in and came back: 1, 2, 3, 4 gives 10.
    words[4] = words[0] + words[1] + words[2] + words[3];
    return 0;
  }
  return FS_ENOTSUP;
}

inline int op_format(fs_filesys *, void *request) {
  *static_cast<int *>(request) = 1;
  return 0;
}

inline const fs_fs_ops ops = {
    .mount = op_mount,
    .umount = op_umount,
    .open = op_open,
    .unlink = op_unlink,
    .mkdir = op_mkdir,
    .rmdir = op_rmdir,
    .rename = op_rename,
    .link = op_link,
    .opendir = op_opendir,
    .stat = op_stat,
    .pathctl = op_pathctl,
    .format = op_format,
};

// Starts the API and registers DEV_FS and MEMFS once per process (before
// any test could fill the type table).
inline void ensure_types() {
  // A static is initialised once even if several threads arrive together, so later calls cost
  // nothing. FS_EEXIST is accepted because something else in the program may have registered the
  // type already.
  static bool done = [] {
    EXPECT_EQ(fs_lib_init(), 0);
    if (devfs_register() != 0) { EXPECT_EQ(errno, FS_EEXIST); }
    if (fs_filesys_register("MEMFS", 99, 0, 0, &ops) != 0) { EXPECT_EQ(errno, FS_EEXIST); }
    return true;
  }();
  (void)done;
}

}  // namespace memfs

namespace fs_test {

// A temporary host directory, removed with everything in it.
struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/unit-fs-XXXXXX";
    char *p = mkdtemp(tmpl);
    path = p ? p : "";
  }
  ~temp_dir() {
    std::error_code ec;
    // A test may have taken permissions away from the directory, which would keep remove_all out.
    // Both calls report through ec, since an exception leaving a destructor would end the program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Every test starts the API and, at its end, checks that it left no file
// entry, platform descriptor or extra mount behind.
struct fs_fixture : testing::Test {
  // Counts are compared with those at the start, not with zero, so what was open before the test
  // isn't held against it.
  int files_before = 0;
  int fds_before = 0;
  int mounts_before = 0;
  void SetUp() override {
    memfs::ensure_types();
    files_before = fs_files_in_use();
    fds_before = fileio_descriptors_in_use();
    // Only the count is needed here; the list itself must still be freed.
    fs_mount_desc *l = fs_mount_list(nullptr, nullptr, nullptr, &mounts_before);
    fs_list_free(l);
  }
  // A derived fixture must release its own files, devices and mounts before it calls this, or they
  // count as left open.
  void TearDown() override {
    EXPECT_EQ(fs_files_in_use(), files_before) << "file entries left open";
    EXPECT_EQ(fileio_descriptors_in_use(), fds_before) << "platform descriptors left open";
    int n = 0;
    fs_mount_desc *l = fs_mount_list(nullptr, nullptr, nullptr, &n);
    fs_list_free(l);
    EXPECT_EQ(n, mounts_before) << "mounts left behind";
  }
};

}  // namespace fs_test
