// The FAT engine's glue to the file-system switch: the type "FAT" and its
// operation table, mount and unmount with the dirty word of FAT32 volumes,
// the path operations (stat, unlink, mkdir, rmdir, rename), directory
// searches, the volume controls, format and the resources dump.
//
// Every operation that names a path takes the drive's semaphore for its
// whole run and first runs the drive check; operations on open files and
// searches take the semaphore of the drive they belong to.
//
// Mount on FAT32: FAT entry 1 bit 0x08000000 clear means the volume was not
// closed cleanly; CHKDSK then checks it (its report to the mounting
// thread's standard error) and the bit is set afterwards whatever the
// result, so a volume that cannot be mended is not checked at every mount.
// A failed check is logged as an error, raised as a critical system warning
// and published in the system variables FAT_CHKDSK_FAILS (count) and
// FAT_CHKDSK_LAST ("device status").
#include <cerrno>
#include <cstring>

#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/errlog.h"
#include "core/log/logger.h"
#include "fs/fat/fat_private.h"
#include "fs/fs_attr.h"
#include "fs/fs_path.h"

namespace {

// Posts the drive's semaphore when the scope ends, on every return path. It does not take the
// semaphore: build it only once path_enter or search_enter has returned 0, or after a direct
// OS_SEM_WAIT. Copying is deleted because a second object would post the same semaphore twice.
struct drive_lock {
  fat_drive *d;
  explicit drive_lock(fat_drive *drive) : d(drive) {}
  ~drive_lock() {
    if (d) os_sem_post(d->sem);
  }
  drive_lock(const drive_lock &) = delete;
  drive_lock &operator=(const drive_lock &) = delete;
};

// Turns the word kept in the mount entry back into a drive pointer. A zero word, or a pointer
// outside the g_fat_drives table, gives nullptr, which callers report as FS_EACCES instead of
// following it.
fat_drive *drive_of(const fs_mte *m) {
  auto *d = reinterpret_cast<fat_drive *>(m ? m->fs_private : 0);
  if (!d || d < g_fat_drives || d >= g_fat_drives + FAT_DRIVES_MAX) return nullptr;
  return d;
}

// Takes the drive lock for a path operation and runs the drive check:
// 0 with *out, or a status (lock not held).
int path_enter(fs_mte *m, fat_drive **out) {
  fat_drive *d = drive_of(m);
  if (!d) return FS_EACCES;
  OS_SEM_WAIT(d->sem);
  // The wait may have lasted through an unmount, and the table slot may since serve another mount,
  // so ownership is tested again under the semaphore.
  if (!d->in_use || d->mount != m) {
    os_sem_post(d->sem);
    return FS_EACCES;
  }
  // From here the semaphore is held, so each failing return has to post it; on success it stays
  // held and the caller hands it to a drive_lock.
  if (int st = fat_drive_check(d)) {
    os_sem_post(d->sem);
    return st;
  }
  d->last_use = fat_seconds();
  *out = d;
  return 0;
}

// Compares all 11 bytes of the space-padded name and extension, so a real name that merely starts
// with a dot does not match.
bool is_dot_name(const uint8_t *raw) {
  return memcmp(raw, ".          ", 11) == 0 || memcmp(raw, "..         ", 11) == 0;
}

// ---- the system variables of failed checks -------------------------------------

int32_t *g_chkdsk_fails;
char *g_chkdsk_last;
constexpr int k_chkdsk_last_size = 48;

// Reports a failed check in three places: the log, the critical warning and the two system
// variables. The variables are created at the first failure, so a system without one does not have
// them.
void publish_failed_check(const char *device, int status) {
  logger_print(LOG_ERROR, "RTFS_FS: CHKDSK could not mend the volume on %s (status %d)\n", device,
               status);
  char text[64];
  snprintf(text, sizeof text, "CHKDSK failed on %s, status %d", device, status);
  critical_system_warning(text);
  static bool registered = false;
  if (!registered) {
    registered = true;
    g_chkdsk_fails = sv_create_numeric(SV_SYSTEM, "FAT_CHKDSK_FAILS", 1, 1);
    g_chkdsk_last = sv_create_string(SV_SYSTEM, "FAT_CHKDSK_LAST", k_chkdsk_last_size, 1);
  }
  // Creation may have returned null, so each variable is tested separately and one can be updated
  // without the other.
  if (g_chkdsk_fails) {
    (*g_chkdsk_fails)++;
    sysvar_changed("FAT_CHKDSK_FAILS");
  }
  if (g_chkdsk_last) {
    snprintf(g_chkdsk_last, k_chkdsk_last_size, "%s %d", device, status);
    sysvar_changed("FAT_CHKDSK_LAST");
  }
}

// ---- mount and unmount ------------------------------------------------------------

// The check of a FAT32 volume not closed cleanly, then the clean bit.
int check_dirty_volume(fat_drive *d) {
  // Called by op_mount with the semaphore held. An entry that cannot be read is treated like a
  // clean one, and the mount goes on. For example 0x0FFFFFFF has the bit set and returns at once,
  // while 0x07FFFFFF goes on to the check.
  uint32_t v;
  if (fat_get_raw(d, 1, &v) != 0 || (v & FAT32_CLEAN)) return 0;
  // Neither a repair nor the clean bit could be written here, so the volume is mounted as it is
  // and stays marked.
  if (d->write_protected) {
    logger_print(LOG_DEBUG, "RTFS_FS: Filesystem on %s was not cleanly shutdown, write-protected: not checked\n",
                 d->device_name);
    return 0;
  }
  logger_print(LOG_DEBUG, "RTFS_FS: Filesystem on %s was not cleanly shutdown, running CHKDSK\n",
               d->device_name);
  FILE *err = OS_THREAD_STDERR_GET();
  int cst = fat_chkdsk(d->device_name, err ? err : stderr);
  logger_print(LOG_DEBUG, "RTFS_FS: CHKDSK completed on disk %s (status %d)\n", d->device_name, cst);
  // A failed check is published but does not stop the mount; only a failure to reopen the volume
  // below does.
  if (cst != 0) publish_failed_check(d->device_name, cst);
  // The check wrote the volume below the caches: read it again.
  fat_volume_close(d);
  if (int st = fat_volume_open(d)) return st;
  // The entry is read afresh because the check may have rewritten the FAT, and only the one bit is
  // added to it. Failures from here on are logged and the mount still succeeds.
  if (fat_get_raw(d, 1, &v) != 0 || fat_put_raw(d, 1, v | FAT32_CLEAN) != 0) {
    logger_print(LOG_DEBUG, "RTFS_FS: Error clearing dirty word\n");
    return 0;
  }
  if (fat_flush_fat(d) != 0) logger_print(LOG_DEBUG, "RTFS_FS: Error flushing dirty word\n");
  return 0;
}

// Looks for a drive in use on the named device, other than except. The guard is held for the whole
// walk so that the table does not change under it. op_mount passes its own drive as except, since
// that one already carries the name; op_format passes nullptr.
bool device_has_drive(const char *name, const fat_drive *except) {
  fat_crit_guard g;
  for (const fat_drive &x : g_fat_drives)
    if (x.in_use && &x != except && fat_text_equal(x.device_name, strlen(x.device_name), name, strlen(name)))
      return true;
  return false;
}

// Opens the device, takes a drive slot, fills it and opens the volume under the semaphore. Each
// failure undoes the steps before it in reverse, so a failed mount leaves neither an open device
// nor a used slot.
int op_mount(fs_filesys *, fs_mte *m) {
  if (fat_engine_init()) return FS_ENOMEM;
  int st = 0;
  fs_dte *dev = fs_device_open(m->device_name, &st);
  if (!dev) return st ? st : FS_ENODEV;
  // The device type is judged under a mask; a device that does not fit is closed again and refused
  // as not being a block device.
  if ((dev->type & 0xF000FF00) != 0x10000100) {
    fs_device_close(dev);
    return FS_ENOTBLK;
  }
  fat_drive *d = fat_drive_alloc();
  if (!d) {
    logger_print(LOG_DEBUG, "RTFS_FS: rtfs_mount, rtfs alloc drive fail, %s\n", m->device_name);
    fs_device_close(dev);
    return FS_ENFILE;
  }
  d->mount = m;
  d->device = dev;
  snprintf(d->device_name, sizeof d->device_name, "%s", m->device_name);
  OS_SEM_WAIT(d->sem);
  // Two drives over one device would each cache the FAT: refuse.
  st = device_has_drive(d->device_name, d) ? FS_EBUSY : fat_drive_check(d);
  // Width 8 means FAT32, the one width with a clean bit handled here.
  if (!st && d->fat_width == 8) st = check_dirty_volume(d);
  if (st) fat_volume_close(d);
  os_sem_post(d->sem);
  if (st) {
    fat_drive_free(d);
    fs_device_close(dev);
    return st;
  }
  // The mount entry gets its drive only after everything has succeeded; from then on drive_of can
  // find it for the path operations.
  m->fs_private = reinterpret_cast<uintptr_t>(d);
  m->device = dev;
  return 0;
}

// Stops a running scan, writes out what is cached, then takes the drive apart. The teardown goes
// through even when the flush fails: the caller gets the error, but the volume is unmounted all
// the same.
int op_umount(fs_mte *m) {
  fat_drive *d = drive_of(m);
  if (!d) return FS_EACCES;
  OS_SEM_WAIT(d->sem);
  if (!d->in_use || d->mount != m) {
    os_sem_post(d->sem);
    return FS_EACCES;
  }
  // The scan is asked to stop and the semaphore released during the sleep, so that the scan can
  // get at the drive and end. The abort flag is set again on each round, and the loop leaves with
  // the semaphore held.
  while (d->scan_busy) {
    d->scan_abort = true;
    os_sem_post(d->sem);
    OS_SLEEP(2);
    OS_SEM_WAIT(d->sem);
  }
  int st;
  if (!d->open) {
    st = FS_EACCES;
  } else {
    // The order matters: the engine's own cached data goes to the device first, then the device is
    // told to empty its cache. The other way round, the last writes could stay in the device
    // cache.
    st = fat_drive_flush(d) == 0 && fat_dev_ioctl(d, FS_IOC_CACHE_FLUSH, nullptr) == 0 ? 0 : FS_EIO;
    if (st && d->device_lost) st = FS_EIO;
  }
  fat_volume_close(d);
  // The device pointer is saved before the slot is freed, because the slot may be reused as soon
  // as it is.
  fs_dte *dev = d->device;
  os_sem_post(d->sem);
  fat_drive_free(d);
  m->fs_private = 0;
  m->device = nullptr;
  int cst = dev ? fs_device_close(dev) : 0;
  // A flush error takes precedence over an error from closing the device.
  return st ? st : cst;
}

// ---- path operations ---------------------------------------------------------------

int op_open(fs_mte *m, const char *rest, int flags, uint32_t mode, fs_fte *fte) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  return fat_file_open(d, m, rest, flags, mode, fte);
}

// Deletes a file or an empty directory's entry and frees its chain.
int delete_entry(fat_drive *d, const fat_entry &e) {
  // The entry goes before its chain. If the work stops in between, clusters are left allocated
  // without an owner, which is milder than a name that points at clusters already given to another
  // file.
  int st = fat_entry_delete(d, e.sector, e.index, e.lfn_count, e.lfn_sector, e.lfn_index);
  uint32_t c = fat_entry_cluster(d, e.raw);
  // An empty file has start cluster 0 and no chain to free. The chain is also left alone when the
  // entry could not be deleted, since the entry still refers to it.
  if (!st && c) st = fat_free_chain(d, c);
  // The FAT is flushed even after an error, so that changes already made are written. Whatever
  // went wrong, the caller sees FS_ENOSPC.
  int fst = fat_flush_fat(d);
  return (st || fst) ? FS_ENOSPC : 0;
}

// The part of unlink that expects the semaphore to be held already; op_unlink and create_contig
// share it.
int unlink_locked(fat_drive *d, const char *rest) {
  fat_entry e;
  bool root;
  if (int st = fat_path_find(d, rest, &e, &root)) return st;
  uint8_t attr = e.raw[DIR_ATTR];
  if (root || (attr & (ATTR_DIRECTORY | ATTR_VOLUME | ATTR_READ_ONLY)) || d->write_protected)
    return FS_EACCES;
  if ((attr & ATTR_SYSTEM) && !fat_privileged()) return FS_EACCES;
  // An inode found at this entry's place means the file is open. Deleting it would free clusters
  // still in use, so it is reported and refused.
  if (fat_inode_find(d, e.sector, e.index)) {
    fat_report(FAT_REPORT_DELETE_OPEN);
    return FS_EACCES;
  }
  return delete_entry(d, e);
}

int op_unlink(fs_mte *m, const char *rest) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  return unlink_locked(d, rest);
}

// Builds the new directory's cluster completely before linking it into the parent, so a name on
// disk does not lead to a cluster without its first entries. The mode argument is ignored.
int op_mkdir(fs_mte *m, const char *rest, uint32_t) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  uint32_t dir;
  const char *final;
  size_t len;
  if (int st = fat_path_split(d, rest, &dir, &final, &len)) return st;
  // No final name is left when the path stops at a directory that is already there, such as the
  // root.
  if (len == 0) return FS_EEXIST;
  uint8_t short11[11];
  bool lfn;
  // The check is made for its verdict alone; the short name and the long-name flag it yields are
  // not used further here.
  if (fat_name_check(final, len, short11, &lfn)) return FS_ENOENT;
  if (d->write_protected) return FS_EACCES;
  fat_entry e;
  int st = fat_dir_find(d, dir, final, len, &e);
  if (st == 0) return FS_EEXIST;
  // FS_ENOENT is the wanted answer, as the name must be free; any other status is a real error.
  if (st != FS_ENOENT) return st;
  uint32_t c;
  if ((st = fat_alloc_dir_cluster(d, 0, &c))) return st;
  uint8_t raw[DIR_ENTRY] = {};
  raw[DIR_ATTR] = ATTR_DIRECTORY;
  fat_entry_stamp_new(raw);
  fat_entry_set_cluster(raw, c);
  st = fat_dir_init(d, c, dir, raw);
  if (!st) st = fat_dir_add(d, dir, final, len, raw, &e);
  // Without an entry nothing refers to the new cluster, so it is given back. The flush below runs
  // in this case too and writes out the release.
  if (st) fat_free_chain(d, c);
  int fst = fat_flush_fat(d);
  return st ? st : fst;
}

// Refuses the root, the dot entries, a directory in use and one that still has entries, in that
// order, before anything is changed.
int op_rmdir(fs_mte *m, const char *rest) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  fat_entry e;
  bool root;
  if (int st = fat_path_find(d, rest, &e, &root)) return st;
  if (root) return FS_EBUSY;
  if (!(e.raw[DIR_ATTR] & ATTR_DIRECTORY) || is_dot_name(e.raw)) return FS_ENOTDIR;
  // An open search holds an inode on its directory (see op_opendir), so a directory being listed
  // cannot be removed.
  if (fat_inode_find(d, e.sector, e.index)) return FS_EBUSY;
  if (d->write_protected) return FS_EACCES;
  uint32_t c = fat_entry_cluster(d, e.raw);
  // The start cluster comes from the disk and is tested before it is read as a directory.
  if (!fat_cluster_ok(d, c)) return FS_EBADFORMAT;
  int empty = fat_dir_empty(d, c);
  // fat_dir_empty returns a negated status on failure; it is turned back here. Zero means entries
  // were found.
  if (empty < 0) return -empty;
  if (!empty) return FS_ENOTEMPTY;
  return delete_entry(d, e);
}

// 1 when dir lies at or below the directory whose first cluster is top.
int inside(fat_drive *d, uint32_t dir, uint32_t top) {
  // Climbs from dir towards the root through the dot-dot entries. Example: moving A (cluster 5)
  // into its child B (cluster 9) starts with dir 9 and top 5; the parent of 9 is 5, which matches,
  // so the result is 1. The step limit ends the climb on a damaged tree whose parents form a ring.
  for (uint32_t steps = 0; steps <= d->max_cluster; steps++) {
    if (dir == top) return 1;
    if (dir == fat_root_dir(d)) return 0;
    const uint8_t *raw = nullptr;
    uint64_t s = 0;
    int i = 0;
    int r = fat_dir_entry_at(d, dir, 1, &raw, &s, &i);
    // Entry 1 of a subdirectory has to be the dot-dot entry. If it is missing or is something
    // else, the tree is damaged. Errors are returned negated to keep them apart from the answers 0
    // and 1.
    if (r <= 0 || memcmp(raw, "..         ", 11) != 0) return r < 0 ? r : -FS_EBADFORMAT;
    dir = fat_dir_of_cluster(d, fat_entry_cluster(d, raw));
  }
  return -FS_EBADFORMAT;
}

// Adds the entry under its new name, then deletes the old one; the file's data stays where it is.
// Adding first means that a failure there leaves the old name untouched.
int op_rename(fs_mte *m, const char *old_rest, const char *new_rest) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  if (d->write_protected) return FS_EACCES;
  fat_entry src;
  bool root;
  if (int st = fat_path_find(d, old_rest, &src, &root)) return st;
  if (root || is_dot_name(src.raw) || (src.raw[DIR_ATTR] & ATTR_VOLUME)) return FS_EACCES;
  if ((src.raw[DIR_ATTR] & ATTR_SYSTEM) && !fat_privileged()) return FS_EACCES;
  uint32_t dir;
  const char *final;
  size_t len;
  if (int st = fat_path_split(d, new_rest, &dir, &final, &len)) return st;
  if (len == 0) return FS_ENOENT;
  fat_entry dst;
  int st = fat_dir_find(d, dir, final, len, &dst);
  // An existing target is not replaced; the caller has to delete it first.
  if (st == 0) return FS_EEXIST;
  if (st != FS_ENOENT) return st;
  bool is_dir = src.raw[DIR_ATTR] & ATTR_DIRECTORY;
  uint32_t moved = fat_entry_cluster(d, src.raw);
  if (is_dir) {
    // A directory cannot move into itself or below itself.
    int in = inside(d, dir, moved);
    if (in < 0) return -in;
    if (in) return FS_EINVAL;
  }
  uint8_t raw[DIR_ENTRY];
  memcpy(raw, src.raw, DIR_ENTRY);
  // For an open file the inode's copy of the entry is taken, as it may be newer than the one on
  // disk.
  if (fat_inode *n = fat_inode_find(d, src.sector, src.index)) memcpy(raw, n->raw, DIR_ENTRY);
  fat_entry_stamp_modified(raw);
  if ((st = fat_dir_add(d, dir, final, len, raw, &dst))) return st;
  // Adding an entry never moves others: the old places still hold.
  st = fat_entry_delete(d, src.sector, src.index, src.lfn_count, src.lfn_sector, src.lfn_index);
  // The dot-dot entry needs changing only when a directory gets another parent; a rename within
  // the same directory skips this.
  if (!st && is_dir && dir != src.dir && fat_cluster_ok(d, moved)) {
    const uint8_t *e = nullptr;
    uint64_t s = 0;
    int i = 0;
    // The entry is rewritten only if it really is dot-dot, so a damaged directory does not lose
    // some other entry.
    if (fat_dir_entry_at(d, moved, 1, &e, &s, &i) == 1 && memcmp(e, "..         ", 11) == 0) {
      uint8_t dd[DIR_ENTRY];
      memcpy(dd, e, DIR_ENTRY);
      // A parent that is the root is recorded as cluster 0, even on FAT32 where the root has a
      // cluster of its own. With root cluster 2, a move into the root stores 0, while a move into
      // the directory at cluster 9 stores 9.
      fat_entry_set_cluster(dd, dir == fat_root_dir(d) ? 0 : dir);
      st = fat_entry_write(d, s, i, dd);
    }
  }
  // Inodes are found by sector and index, so an open file's inode has to follow its entry to the
  // new place; otherwise later updates would go to the deleted slot.
  fat_inode_move(d, src.sector, src.index, dst);
  int fst = fat_flush_fat(d);
  return st ? FS_ENOSPC : fst;
}

int op_stat(fs_mte *m, const char *rest, fs_stat_rec *record) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  fat_entry e;
  bool root;
  if (int st = fat_path_find(d, rest, &e, &root)) return st;
  // The root has no directory entry to read times or a size from, so a zeroed record with a
  // directory mode is filled in.
  if (root) {
    memset(record, 0, sizeof *record);
    record->mode = fs_dos_attr_to_mode(ATTR_DIRECTORY);
    record->dev = uint16_t(d->index);
    record->nlink = 1;
    return 0;
  }
  if ((e.raw[DIR_ATTR] & ATTR_SYSTEM) && !fat_privileged()) return FS_EACCES;
  const uint8_t *raw = e.raw;
  // While the file is open its inode's entry is used, so size and times reflect the current state.
  if (fat_inode *n = fat_inode_find(d, e.sector, e.index)) raw = n->raw;
  fat_fill_stat(d, raw, record);
  return 0;
}

// ---- directory searches -----------------------------------------------------------

fat_search *search_of(fs_fte *fte) {
  // The same range test as in drive_of, here for the search table, so that a cleared or foreign
  // object pointer gives nullptr.
  auto *s = static_cast<fat_search *>(fte ? fte->object : nullptr);
  if (!s || s < g_fat_searches || s >= g_fat_searches + FAT_SEARCHES_MAX) return nullptr;
  return s;
}

int search_enter(fs_fte *fte, fat_search **out) {
  fat_search *s = search_of(fte);
  if (!s || !s->drive) return FS_EBADF;
  fat_drive *d = s->drive;
  OS_SEM_WAIT(d->sem);
  // The drive was read before the wait. Meanwhile the search may have been closed and its slot
  // reused, or the volume closed or its device removed, so each link is tested again under the
  // semaphore.
  if (!s->used || s->fte != fte || s->drive != d || !d->open || !d->device ||
      (d->device->v_flags & FS_DFLAG_REMOVE)) {
    os_sem_post(d->sem);
    return FS_EACCES;
  }
  s->last_use = fat_seconds();
  *out = s;
  return 0;
}

bool pattern_matches(const char *pattern, const char *name, const char *short_name) {
  // Both patterns mean every name; without this shortcut "*.*" might be held to require a dot and
  // miss a name such as README.
  if (strcmp(pattern, "*") == 0 || strcmp(pattern, "*.*") == 0) return true;
  // The short name is tried as well, so a file can be found by either of its two names.
  return fs_wildcard_match(pattern, name) || fs_wildcard_match(pattern, short_name);
}

// Fills the buffer with whole records and returns the bytes used: room for two and a half records
// yields at most two. A result of 0 means the end was reached with nothing more to give; a buffer
// too small for one record is an error instead.
int dir_read(fs_fte *fte, void *buffer, int length, int *status) {
  fat_search *s;
  if (int st = search_enter(fte, &s)) {
    *status = st;
    return -1;
  }
  fat_drive *d = s->drive;
  drive_lock lock(d);
  if (length < int(sizeof(fs_dirent))) {
    *status = FS_EINVAL;
    return -1;
  }
  bool privileged = fat_privileged();
  int filled = 0;
  auto *out = static_cast<uint8_t *>(buffer);
  while (!s->end && length - filled >= int(sizeof(fs_dirent))) {
    fat_entry e;
    int r = fat_dir_next(d, s->dir, &s->next_ordinal, &e);
    if (r < 0) {
      // Records already gathered are handed over before an error is reported; the error is
      // returned only by a call that has none.
      if (filled) break;
      *status = -r;
      return -1;
    }
    if (r == 0) {
      // The end is remembered, so further reads return 0 until dir_lseek or dir_fcntl resets the
      // search.
      s->end = true;
      break;
    }
    uint8_t attr = e.raw[DIR_ATTR];
    if (attr & ATTR_VOLUME) continue;
    if ((attr & ATTR_HIDDEN) && !privileged) continue;
    // Room for 8 name characters, the dot, 3 extension characters and the terminating zero.
    char short_name[13];
    fat_short_display(e.raw, short_name);
    fs_dirent rec;
    memset(&rec, 0, sizeof rec);
    if (e.long_len) fat_long_to_utf8(e.long_name, e.long_len, rec.name, sizeof rec.name);
    else snprintf(rec.name, sizeof rec.name, "%s", short_name);
    if (!pattern_matches(s->pattern, rec.name, short_name)) continue;
    const uint8_t *raw = e.raw;
    if (fat_inode *n = fat_inode_find(d, e.sector, e.index)) raw = n->raw;
    fs_stat_rec st;
    fat_fill_stat(d, raw, &st);
    rec.mode = st.mode;
    rec.size = uint64_t(st.size);
    rec.mtime = st.mtime;
    // Copied bytewise because the caller's buffer need not be aligned for the record type.
    memcpy(out + filled, &rec, sizeof rec);
    filled += int(sizeof rec);
  }
  return filled;
}

int64_t dir_lseek(fs_fte *fte, int64_t offset, int, int *status) {
  fat_search *s;
  if (int st = search_enter(fte, &s)) {
    *status = st;
    return -1;
  }
  drive_lock lock(s->drive);
  // Rewinding to 0 is the one move supported; positions inside the listing are refused, and the
  // origin argument is ignored.
  if (offset != 0) {
    *status = FS_EINVAL;
    return -1;
  }
  s->next_ordinal = 0;
  s->end = false;
  fte->position = 0;
  return 0;
}

int dir_fcntl(fs_fte *fte, int command, void *argument, int *status) {
  fat_search *s;
  if (int st = search_enter(fte, &s)) {
    *status = st;
    return -1;
  }
  drive_lock lock(s->drive);
  // The single command accepted sets a new search pattern and starts the listing again from the
  // first entry.
  if (command != 512) {
    *status = FS_ENOTSUP;
    return -1;
  }
  intptr_t v = 0;
  // The argument points to a word that in turn holds the address of the pattern, hence the copy
  // before the cast. The pattern is copied into the search below.
  if (argument) memcpy(&v, argument, sizeof v);
  const char *pattern = reinterpret_cast<const char *>(v);
  if (!pattern || !pattern[0] || strlen(pattern) > size_t(LFN_NAME_MAX)) {
    *status = FS_EINVAL;
    return -1;
  }
  snprintf(s->pattern, sizeof s->pattern, "%s", pattern);
  s->next_ordinal = 0;
  s->end = false;
  return 0;
}

int dir_close(fs_fte *fte) {
  fat_search *s = search_of(fte);
  if (!s || !s->drive) return 0;
  fat_drive *d = s->drive;
  // The semaphore is taken directly and not through search_enter, which would refuse a closed
  // volume or a removed device; the search slot has to be released in those cases too.
  OS_SEM_WAIT(d->sem);
  drive_lock lock(d);
  // A slot that no longer belongs to this handle is left alone, and closing still counts as done.
  if (!s->used || s->fte != fte) return 0;
  fat_inode_put(s->dir_inode);
  fat_search_free(s);
  fte->object = nullptr;
  return 0;
}

const fs_file_ops k_dir_ops = {
    .read = dir_read,
    .write = fs_dir_write_badf,
    .lseek = dir_lseek,
    .ioctl = fs_dir_ioctl_badf,
    .fcntl = dir_fcntl,
    .fstat = fs_dir_fstat_badf,
    .close = dir_close,
    .passthru = fs_dir_passthru_badf,
};

int op_opendir(fs_mte *m, const char *rest, fs_fte *fte) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  fat_entry e;
  bool root;
  if (int st = fat_path_find(d, rest, &e, &root)) return st;
  if (!root && (!(e.raw[DIR_ATTR] & ATTR_DIRECTORY) || (e.raw[DIR_ATTR] & ATTR_VOLUME)))
    return FS_ENOTDIR;
  uint32_t dir = root ? fat_root_dir(d) : fat_dir_of_cluster(d, fat_entry_cluster(d, e.raw));
  // Directory 0 stands for a root without a cluster of its own and passes untested; any other
  // number must be a valid cluster.
  if (dir != 0 && !fat_cluster_ok(d, dir)) return FS_EBADFORMAT;
  fat_search *s = fat_search_alloc();
  if (!s) return FS_EMFILE;
  if (!root) {
    // This reference marks the directory as in use until dir_close and is what makes op_rmdir
    // answer FS_EBUSY. A search of the root needs none, as the root cannot be removed.
    s->dir_inode = fat_inode_get(d, e);
    if (!s->dir_inode) {
      fat_search_free(s);
      return FS_ENOMEM;
    }
  }
  s->drive = d;
  s->dir = dir;
  snprintf(s->pattern, sizeof s->pattern, "*.*");
  snprintf(s->path, sizeof s->path, "%s", rest);
  // The search and the handle point at each other; search_enter and dir_close rely on that link to
  // detect a reused slot.
  s->fte = fte;
  fte->object = s;
  fte->object_word = uintptr_t(d->index);
  fte->ops = &k_dir_ops;
  fte->position = 0;
  return 0;
}

// ---- volume controls -----------------------------------------------------------------

int create_contig(fat_drive *d, fs_mte *m, const char *rest, fat_contig_request *req) {
  // A temporary handle is needed because the engine's open works on one. It lives only for this
  // call and is given back on both outcomes.
  fs_fte *fte = fs_fte_alloc(m, FS_KIND_FILE, rest);
  if (!fte) {
    logger_print(LOG_DEBUG, "RTFS_FS: create_contig, alloc fte fail, %s/%s\n",
                 m->mount_point ? m->mount_point : "", rest);
    return FS_EMFILE;
  }
  int st = fat_file_open(d, m, rest, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, FS_S_IRWXALL, fte);
  if (!st) {
    auto *f = static_cast<fat_file *>(fte->object);
    st = fat_file_contig(f, req);
    // op_pathctl already holds the semaphore, so the locked variants of close and unlink are used.
    fat_file_close_locked(f);
    fte->object = nullptr;
    // A file that did not get its contiguous space is deleted again. As the open truncates,
    // earlier contents under that name are gone in this case as well.
    if (st) unlink_locked(d, rest);
  }
  fs_fte_put(fte);
  return st;
}

int parameter(fat_drive *d, fat_parameter *p) {
  uint64_t v;
  switch (p->code) {
    case FAT_PARAM_SERIAL: v = d->serial; break;
    case FAT_PARAM_ZERO: v = 0; break;
    case FAT_PARAM_MEDIUM_SECTORS: v = d->total_sectors; break;
    // The answer follows the FAT width and is not read from a partition table: FAT12 gives 1,
    // FAT16 gives 14 and FAT32 gives 12.
    case FAT_PARAM_PARTITION_TYPE: v = d->fat_width == 3 ? 1 : d->fat_width == 4 ? 14 : 12; break;
    case FAT_PARAM_CLUSTER_BYTES: v = d->bytes_per_cluster; break;
    case FAT_PARAM_FAT_WIDTH: v = uint64_t(d->fat_width); break;
    case FAT_PARAM_ROOT_SECTOR:
      // A FAT32 root is a cluster chain, so its sector is computed from its first cluster; FAT12
      // and FAT16 keep the root in a fixed area.
      v = d->fat_width == 8 ? fat_cluster_sector(d, d->root_cluster) : d->root_first;
      break;
    case FAT_PARAM_DATA_SECTOR: v = d->first_data; break;
    case FAT_PARAM_MAX_CLUSTER: v = d->max_cluster; break;
    case FAT_PARAM_FAT_SECTOR: v = d->first_fat; break;
    case FAT_PARAM_ROOT_SECTORS: v = d->root_sectors; break;
    case FAT_PARAM_FREE_CLUSTERS: v = uint64_t(d->free_count); break;
    case FAT_PARAM_BLOCK_SIZE: v = FAT_SECTOR; break;
    case FAT_PARAM_SEC_PER_CLUSTER: v = d->sec_per_cluster; break;
    case FAT_PARAM_SEC_PER_FAT: v = d->sec_per_fat; break;
    case FAT_PARAM_NUM_FATS: v = d->fat_copies; break;
    case FAT_PARAM_ROOT_ENTRIES: v = d->root_entries; break;
    case FAT_PARAM_VOLUME_SECTORS: v = d->volume_sectors; break;
    case FAT_PARAM_MEDIA: v = d->media_desc; break;
    case FAT_PARAM_RESERVED: v = d->reserved; break;
    case FAT_PARAM_SEC_PER_TRACK: v = d->sec_per_track; break;
    case FAT_PARAM_HEADS: v = d->heads; break;
    case FAT_PARAM_HIDDEN: v = d->hidden; break;
    default:
      logger_print(LOG_DEBUG, "RTFS_FS: Unknown parameter_code %d\n", int(p->code));
      return FS_EINVAL;
  }
  // The record has a 32-bit value, so only the low 32 bits of a larger number are passed on.
  p->value = uint32_t(v);
  return 0;
}

int set_attributes(fat_drive *d, const char *rest, uint32_t mode) {
  fat_entry e;
  bool root;
  if (int st = fat_path_find(d, rest, &e, &root)) return st;
  if (root || (e.raw[DIR_ATTR] & ATTR_VOLUME) || is_dot_name(e.raw)) return FS_EACCES;
  if (d->write_protected) return FS_EACCES;
  // The directory and archive bits are kept and the other three come from the mode. Example: an
  // entry with 0x21 and a mode that maps to 0x02 keeps 0x20 and ends as 0x22, archive and hidden,
  // no longer read-only.
  uint8_t keep = e.raw[DIR_ATTR] & (ATTR_DIRECTORY | ATTR_ARCHIVE);
  uint8_t set = uint8_t(fs_mode_to_dos_attr(mode) & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM));
  uint8_t raw[DIR_ENTRY];
  memcpy(raw, e.raw, DIR_ENTRY);
  fat_inode *n = fat_inode_find(d, e.sector, e.index);
  // Starting from the inode's copy keeps this write from putting an outdated size or start cluster
  // back on disk for an open file.
  if (n) memcpy(raw, n->raw, DIR_ENTRY);
  raw[DIR_ATTR] = uint8_t(keep | set);
  // The inode must learn the new attributes too, or its next write of the entry would restore the
  // old ones.
  if (n) n->raw[DIR_ATTR] = raw[DIR_ATTR];
  return fat_entry_write(d, e.sector, e.index, raw) ? FS_EIO : 0;
}

int op_pathctl(fs_mte *m, const char *rest, uint32_t command, void *record) {
  fat_drive *d;
  if (int st = path_enter(m, &d)) return st;
  drive_lock lock(d);
  bool needs_record = command != FAT_PATHCTL_FLUSH && command != FAT_PATHCTL_MARK_IN_USE &&
                      command != FAT_PATHCTL_MARK_CLEAN;
  // Unknown commands are sorted out first, so they get FS_ENOTSUP even without a record; a known
  // command that lacks its record gets FS_EINVAL.
  switch (command) {
    case FAT_PATHCTL_FLUSH:
    case FAT_PATHCTL_MARK_IN_USE:
    case FAT_PATHCTL_MARK_CLEAN:
    case FAT_PATHCTL_SET_ATTRIBUTES:
    case FAT_PATHCTL_CLUSTER_BYTES:
    case FAT_PATHCTL_FREE_BYTES:
    case FAT_PATHCTL_VOLUME_INFO:
    case FAT_PATHCTL_PARAMETER:
    case FAT_PATHCTL_CREATE_CONTIG:
    case FAT_PATHCTL_FREE_EXTENTS:
      break;
    default:
      return FS_ENOTSUP;
  }
  if (needs_record && !record) return FS_EINVAL;
  switch (command) {
    case FAT_PATHCTL_FLUSH:
      return fat_drive_flush(d) == 0 && fat_dev_ioctl(d, FS_IOC_CACHE_FLUSH, nullptr) == 0 ? 0 : FS_EIO;
    case FAT_PATHCTL_MARK_IN_USE: return fat_dirty_word(d, false);
    case FAT_PATHCTL_MARK_CLEAN: return fat_dirty_word(d, true);
    case FAT_PATHCTL_SET_ATTRIBUTES: {
      uint32_t mode;
      // Values pass through memcpy here and below because the caller's record need not be aligned.
      memcpy(&mode, record, sizeof mode);
      return set_attributes(d, rest, mode);
    }
    case FAT_PATHCTL_CLUSTER_BYTES: {
      if (d->bytes_per_cluster == 0) return FS_EBADFORMAT;
      uint32_t v = d->bytes_per_cluster;
      memcpy(record, &v, sizeof v);
      return 0;
    }
    case FAT_PATHCTL_FREE_BYTES: {
      uint64_t v;
      if (int st = fat_free_bytes(d, &v)) return st;
      memcpy(record, &v, sizeof v);
      return 0;
    }
    case FAT_PATHCTL_VOLUME_INFO: {
      fat_volume_info vi;
      memset(&vi, 0, sizeof vi);
      snprintf(vi.fs_name, sizeof vi.fs_name, "FAT");
      memcpy(vi.device_name, d->device->name, sizeof vi.device_name);
      // Clusters are numbered from 2, so the count is the highest number less 1: with max_cluster
      // 101 and 4096 bytes per cluster that is 100 clusters, or 409600 bytes.
      vi.volume_bytes = d->max_cluster > 1 ? uint64_t(d->max_cluster - 1) * d->bytes_per_cluster : 0;
      // Turns a sector number into a byte address: sector 2048 becomes 1048576.
      vi.data_address = d->first_data << FAT_SECTOR_SHIFT;
      memcpy(record, &vi, sizeof vi);
      return 0;
    }
    case FAT_PATHCTL_PARAMETER: return parameter(d, static_cast<fat_parameter *>(record));
    case FAT_PATHCTL_CREATE_CONTIG:
      if (d->write_protected) return FS_EACCES;
      return create_contig(d, m, rest, static_cast<fat_contig_request *>(record));
    // The first switch let through only known commands, so what is left here is the free-extents
    // query.
    default: return fat_free_extents(d, static_cast<fat_extent_query *>(record));
  }
}

// ---- format -----------------------------------------------------------------------------

int op_format(fs_filesys *, void *request) {
  const char *name = static_cast<const char *>(request);
  FILE *out = OS_THREAD_STDOUT_GET();
  if (!out) out = stdout;
  if (!name || !name[0] || strlen(name) > size_t(FS_NAME_MAX)) return FS_EINVAL;
  fprintf(out, "RTFS_FS: Formatting drive %s\r\n", name);
  if (fat_engine_init()) return FS_ENOMEM;
  int st = 0;
  // A device with a mounted volume is refused, since formatting would pull the data from under the
  // drive's caches.
  if (device_has_drive(name, nullptr)) {
    st = FS_EBUSY;
  } else {
    fs_dte *dev = fs_device_open(name, &st);
    if (!dev) {
      logger_print(LOG_DEBUG, "RTFS_FS: rtfs_format, device open failed\n");
      if (!st) st = FS_ENODEV;
    } else if ((dev->type & 0xF000FF00) != 0x10000100) {
      fs_device_close(dev);
      st = FS_ENOTBLK;
    } else {
      // Formatting borrows a drive slot without a mount entry, so no path operation can enter it.
      // While the slot carries the device name, a mount of the same device is refused as busy.
      fat_drive *d = fat_drive_alloc();
      if (!d) {
        logger_print(LOG_DEBUG, "RTFS_FS: rtfs_format, rtfs alloc drive fail, %s\n", name);
        st = FS_ENFILE;
      } else {
        d->device = dev;
        snprintf(d->device_name, sizeof d->device_name, "%s", name);
        OS_SEM_WAIT(d->sem);
        st = fat_mkfs(d, out);
        os_sem_post(d->sem);
        fat_drive_free(d);
      }
      fs_device_close(dev);
    }
  }
  // Success and failure both end in a line on the caller's output, and the status is returned as
  // well.
  if (st == 0) fprintf(out, "RTFS_FS: Formatting completed with no errors\r\n");
  else fprintf(out, "RTFS_FS: Formatting completed with error status %d, %s\r\n", st, fileio_strerror(st));
  return st;
}

// The table through which the switch reaches this engine. Link shares op_rename, so it moves the
// name and does not leave a second one behind.
const fs_fs_ops k_fat_ops = {
    .mount = op_mount,
    .umount = op_umount,
    .open = op_open,
    .unlink = op_unlink,
    .mkdir = op_mkdir,
    .rmdir = op_rmdir,
    .rename = op_rename,
    .link = op_rename,
    .opendir = op_opendir,
    .stat = op_stat,
    .pathctl = op_pathctl,
    .format = op_format,
};

}  // namespace

// Sets or clears the clean bit in FAT entry 1 and leaves the other bits as they are: marking
// 0x0FFFFFFF in use gives 0x07FFFFFF. The caller holds the semaphore, as op_pathctl does.
int fat_dirty_word(fat_drive *d, bool clean) {
  if (d->fat_width != 8) return FS_ENOTSUP;
  uint32_t v;
  if (fat_get_raw(d, 1, &v)) {
    logger_print(LOG_DEBUG, "RTFS_FS: Error reading dirty word\n");
    return FS_EINVAL;
  }
  v = clean ? (v | FAT32_CLEAN) : (v & ~FAT32_CLEAN);
  if (fat_put_raw(d, 1, v)) {
    logger_print(LOG_DEBUG, "RTFS_FS: Error setting dirty word\n");
    return FS_EINVAL;
  }
  // The bit is flushed at once, because a mark still sitting in the cache would tell the next
  // mount nothing after a power loss.
  if (fat_flush_fat(d)) {
    logger_print(LOG_DEBUG, "RTFS_FS: Error flushing dirty word\n");
    return FS_EINVAL;
  }
  return 0;
}

// The engine tables are set up before the type is registered, so no operation can arrive ahead of
// them. A failed setup is reported the C way, with -1 and errno.
int fat_register() {
  if (fat_engine_init()) {
    errno = FS_ENOMEM;
    return -1;
  }
  fs_resources_dump_set_extra(fat_resources_dump);
  return fs_filesys_register("FAT", FS_TYPE_FAT, 0, 0, &k_fat_ops);
}

void fat_resources_dump(FILE *stream) {
  uint32_t now = fat_seconds();
  // The guard is held until the end, so the counts and the rows below them describe the same state
  // of the tables.
  fat_crit_guard g;
  fprintf(stream, "\r\nERTFS RESOURCES =>\r\n");
  int used = 0;
  // The in-use flag counts as 0 or 1, so the sum is the number of slots taken.
  for (const fat_drive &d : g_fat_drives) used += d.in_use;
  fprintf(stream, "DDRIVE TABLE (%d used %d available):\r\n", used, FAT_DRIVES_MAX - used);
  // The two number columns are the seconds since the slot was taken and since its last use, both
  // measured against the single clock reading above.
  for (const fat_drive &d : g_fat_drives)
    if (d.in_use)
      fprintf(stream, "%-4d  %-32.32s  %-32.32s  %-6d  %-6d  %llu\r\n", d.index, d.device_name,
              d.thread, int(now - d.age), int(now - d.last_use), (unsigned long long)d.bytes);
  used = 0;
  for (const fat_file &f : g_fat_files) used += f.used;
  fprintf(stream, "\r\nPC_FILE TABLE (%d used %d available):\r\n", used, FAT_FILES_MAX - used);
  for (int i = 0; i < FAT_FILES_MAX; i++) {
    const fat_file &f = g_fat_files[i];
    if (f.used)
      fprintf(stream, "%-4d  %-32.32s  0x%8.8X  %-32.32s  %-6d  %-6d  %llu\r\n", i,
              f.name ? f.name : "", f.flags, f.thread, int(now - f.age), int(now - f.last_use),
              (unsigned long long)f.bytes);
  }
  used = 0;
  for (const fat_search &s : g_fat_searches) used += s.used;
  fprintf(stream, "\r\nPC_DSTAT TABLE (%d used %d available):\r\n", used, FAT_SEARCHES_MAX - used);
  for (int i = 0; i < FAT_SEARCHES_MAX; i++) {
    const fat_search &s = g_fat_searches[i];
    if (s.used)
      fprintf(stream, "%-4d  %-32.32s  %-16.16s  %-32.32s  %-6d  %-6d\r\n", i, s.path, s.pattern,
              s.thread, int(now - s.age), int(now - s.last_use));
  }
}
