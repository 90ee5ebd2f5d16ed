// Open files of the FAT engine: open with the sharing rules, read, write
// with allocation in runs, seek (past the end too: a write there fills the
// gap with zeros), the file controls 256 to 261, status and close.
//
// The size and start cluster of a file live in its shared inode, so every
// holder sees the same file; each holder keeps its own position and the
// cluster it was last at. Whole sectors move between the device and the
// caller's buffer in one transfer per contiguous cluster run; partial
// sectors go through the block buffers.
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "fs/fat/fat_private.h"
#include "fs/fs_attr.h"

namespace {

// Source for gap filling in write_at, which passes the same bytes again for each chunk, so its
// size sets how much zero data one transfer can carry.
const uint8_t k_zero[65536] = {};

// Takes over a semaphore that is already held: the constructor does not wait, the destructor
// posts. Build it right after file_enter returns 0 or after OS_SEM_WAIT. Copying is deleted
// because two owners would post twice for one wait.
struct drive_lock {
  fat_drive *d;
  explicit drive_lock(fat_drive *drive) : d(drive) {}
  ~drive_lock() {
    if (d) os_sem_post(d->sem);
  }
  drive_lock(const drive_lock &) = delete;
  drive_lock &operator=(const drive_lock &) = delete;
};

// Checks only that the object pointer lies inside the g_fat_files table, without reading through
// it. A null fte, a null object or a pointer from elsewhere gives nullptr.
fat_file *file_of(fs_fte *fte) {
  auto *f = static_cast<fat_file *>(fte ? fte->object : nullptr);
  if (!f || f < g_fat_files || f >= g_fat_files + FAT_FILES_MAX) return nullptr;
  return f;
}

// Meaningful only with the semaphore of d held. The fte comparison catches a table slot that now
// belongs to another open, and the drive comparison catches a slot that moved to another drive.
bool file_valid(fat_file *f, fs_fte *fte, fat_drive *d) {
  return f->used && f->magic == FAT_FILE_MAGIC && f->fte == fte && f->drive == d && d->in_use &&
         d->open;
}

// Takes the drive lock of an open file: 0, or a status (lock not held).
int file_enter(fs_fte *fte, fat_file **out) {
  fat_file *f = file_of(fte);
  if (!f) return FS_EBADF;
  fat_drive *d = f->drive;
  if (!d) return FS_EBADF;
  OS_SEM_WAIT(d->sem);
  // f->drive was read before the wait, and the previous semaphore holder may have closed this file
  // or dropped the drive meanwhile, so everything is checked again here.
  if (!file_valid(f, fte, d)) {
    os_sem_post(d->sem);
    return FS_EACCES;
  }
  // Failing paths post the semaphore by hand, because callers build their drive_lock only after a
  // 0 return.
  if (!d->device || (d->device->v_flags & FS_DFLAG_REMOVE)) {
    os_sem_post(d->sem);
    return FS_EACCES;
  }
  f->last_use = fat_seconds();
  *out = f;
  return 0;
}

// Size and start are decoded from the raw directory entry in the shared inode on each call, so a
// change by one holder is seen by the others at once.
uint32_t file_size(const fat_file *f) { return fat_entry_size(f->inode->raw); }
uint32_t file_start(const fat_file *f) { return fat_entry_cluster(f->drive, f->inode->raw); }

bool can_write(const fat_file *f) { return f->flags & FS_O_WRONLY; }
// Read access is tested as a bit of its own, so FS_O_RDONLY has to be non-zero and present in the
// open flags.
bool can_read(const fat_file *f) { return f->flags & FS_O_RDONLY; }

// Walks the chain once and keeps its length and last cluster in the inode for all holders. Code
// that shortens the chain must clear chain_known or update both values, or later allocations would
// extend from a stale last cluster.
int inode_chain(fat_file *f) {
  fat_inode *n = f->inode;
  if (n->chain_known) return 0;
  if (int st = fat_chain_walk(f->drive, file_start(f), &n->chain_len, &n->last_cluster)) return st;
  n->chain_known = true;
  return 0;
}

// The cluster holding file cluster number index: 0 with *cluster, 203 when
// the chain is shorter.
int seek_cluster(fat_file *f, uint32_t index, uint32_t *cluster) {
  fat_drive *d = f->drive;
  uint32_t c, at;
  // Links lead forward only, so the remembered cluster helps only for the same or a later index.
  // With cur_index 5, index 7 takes two steps; index 3 restarts at the first cluster and takes
  // three. A cur_cluster of 0 means nothing is remembered.
  if (f->cur_cluster && f->cur_index <= index) {
    c = f->cur_cluster;
    at = f->cur_index;
  } else {
    c = file_start(f);
    at = 0;
    if (!fat_cluster_ok(d, c)) return FS_EBADFORMAT;
  }
  while (at < index) {
    uint32_t nx;
    if (int st = fat_next(d, c, &nx)) return st;
    if (nx == FAT_V_EOC) return FS_EBADFORMAT;
    c = nx;
    at++;
  }
  // Stored only after the whole walk succeeds, so an error leaves the earlier pair intact.
  f->cur_cluster = c;
  f->cur_index = at;
  *cluster = c;
  return 0;
}

// How many of the clusters from c on (at most want) follow each other on
// the disk; the last one becomes the file's current cluster.
int contiguous(fat_file *f, uint32_t c, uint32_t index, uint32_t want, uint32_t *run) {
  // Cluster c itself counts, so a want of 1 reads no FAT entry. For the chain 10, 11, 12, 40 with
  // c 10 and want 4, the run is 3 and cluster 12 becomes current at index + 2.
  uint32_t n = 1;
  while (n < want) {
    uint32_t nx;
    if (int st = fat_next(f->drive, c + n - 1, &nx)) return st;
    if (nx != c + n) break;
    n++;
  }
  f->cur_cluster = c + n - 1;
  f->cur_index = index + n - 1;
  *run = n;
  return 0;
}

// Makes the chain at least need clusters long, in runs. On 28 the clusters
// taken by this call are given back.
int ensure_clusters(fat_file *f, uint32_t need) {
  fat_drive *d = f->drive;
  fat_inode *n = f->inode;
  if (int st = inode_chain(f)) return st;
  if (n->chain_len >= need) return 0;
  // The old tail and length are what the failure path returns to. An old_last of 0 means the file
  // had no clusters.
  uint32_t old_last = n->last_cluster, old_len = n->chain_len;
  uint32_t first_new = 0;
  uint32_t want = need - n->chain_len;
  while (want) {
    uint32_t first, got;
    // One call may yield fewer clusters than wanted, hence the loop: 4 wanted may come as 3 and
    // then 1. No link is written here; joining the run to last_cluster is left to the allocator.
    int st = fat_alloc_file_run(d, n->last_cluster, want, &first, &got);
    if (st) {
      if (first_new) {
        // With an old tail, cutting behind it drops all the new runs. An empty file has no tail to
        // cut at, so the whole new chain is freed and the start cluster goes back to 0.
        if (old_last) {
          fat_truncate_chain(d, old_last);
        } else {
          fat_free_chain(d, first_new);
          fat_entry_set_cluster(n->raw, 0);
        }
      }
      n->last_cluster = old_last;
      n->chain_len = old_len;
      // A remembered index at or past the old length would name a cluster that has just been given
      // back.
      if (f->cur_index >= old_len) f->cur_cluster = 0;
      return st;
    }
    if (!first_new) first_new = first;
    if (!n->last_cluster) {
      fat_entry_set_cluster(n->raw, first);
      f->changed = true;
    }
    n->last_cluster = first + got - 1;
    n->chain_len += got;
    want -= got;
  }
  return 0;
}

// Moves length bytes between the file at f->position and buf (write when
// wbuf is set). The clusters must exist. Advances the position.
int transfer(fat_file *f, uint8_t *rbuf, const uint8_t *wbuf, uint32_t length) {
  fat_drive *d = f->drive;
  uint32_t done = 0;
  // Example with 512-byte sectors and 8 per cluster: 10000 bytes at position 5000 start in cluster
  // index 1, 392 bytes into its second sector. The first pass moves 120 bytes through a buffer,
  // the second moves 19 whole sectors if the clusters adjoin, the third the last 152 bytes.
  while (done < length) {
    uint64_t pos = uint64_t(f->position);
    uint32_t index = uint32_t(pos >> (FAT_SECTOR_SHIFT + d->cluster_shift));
    uint32_t c;
    if (int st = seek_cluster(f, index, &c)) return st;
    uint32_t in_cluster = uint32_t(pos & d->cluster_mask);
    uint64_t sector = fat_cluster_sector(d, c) + (in_cluster >> FAT_SECTOR_SHIFT);
    uint32_t in_sector = in_cluster & (FAT_SECTOR - 1);
    uint32_t left = length - done;
    if (in_sector || left < FAT_SECTOR) {
      uint32_t n = FAT_SECTOR - in_sector;
      if (n > left) n = left;
      int st = 0;
      fat_blkbuf *b = fat_blk_get(d, sector, true, &st);
      if (!b) return st;
      if (wbuf) {
        // Only n bytes of the buffered sector change, so the neighbouring bytes keep their
        // contents.
        memcpy(b->data + in_sector, wbuf + done, n);
        st = fat_blk_write(b);
      } else {
        memcpy(rbuf + done, b->data + in_sector, n);
      }
      // The buffer is given back before the status is looked at, so a failed write does not keep
      // it held.
      fat_blk_put(b);
      if (st) return st;
      done += n;
      f->position += n;
      continue;
    }
    // Whole sectors: to the end of this cluster run.
    uint32_t sectors = left >> FAT_SECTOR_SHIFT;
    uint32_t in_first = d->sec_per_cluster - (in_cluster >> FAT_SECTOR_SHIFT);
    uint32_t want_clusters = 1;
    // Rounds up the clusters needed beyond the first. With 19 sectors to move, 6 left in this
    // cluster and 8 per cluster, 13 remain, which adds 2 for a total of 3.
    if (sectors > in_first)
      want_clusters += (sectors - in_first + d->sec_per_cluster - 1) >> d->cluster_shift;
    uint32_t run;
    if (int st = contiguous(f, c, index, want_clusters, &run)) return st;
    // The run may be shorter than wanted; the transfer is then cut to what adjoins and the loop
    // goes on with the next run.
    uint64_t avail = uint64_t(in_first) + uint64_t(run - 1) * d->sec_per_cluster;
    uint32_t n = sectors < avail ? sectors : uint32_t(avail);
    int st = wbuf ? fat_dev_write(d, sector, n, wbuf + done) : fat_dev_read(d, sector, n, rbuf + done);
    // Direct writes bypass the block buffers, so a buffered copy of these sectors would be out of
    // date. This happens before the status check, since a failed write may also have changed some
    // sectors.
    if (wbuf) fat_blk_discard(d, sector, n);
    if (st) return st;
    done += n << FAT_SECTOR_SHIFT;
    f->position += int64_t(n) << FAT_SECTOR_SHIFT;
  }
  return 0;
}

// Writes length bytes (zeros when data is NULL) at the position,
// allocating what is missing.
int write_at(fat_file *f, const uint8_t *data, uint32_t length) {
  fat_drive *d = f->drive;
  uint64_t end = uint64_t(f->position) + length;
  // Clusters needed to hold everything up to end, rounded up: with 4096-byte clusters, an end of
  // 5000 needs 2.
  uint32_t need = uint32_t((end + d->bytes_per_cluster - 1) >> (FAT_SECTOR_SHIFT + d->cluster_shift));
  // All clusters are obtained before any data moves, so running out of space leaves the existing
  // contents untouched.
  if (int st = ensure_clusters(f, need)) return st;
  uint32_t done = 0;
  while (done < length) {
    uint32_t n = length - done;
    const uint8_t *src = data ? data + done : k_zero;
    // Zeros go out in pieces no larger than k_zero: a gap of 150000 bytes is written as 65536,
    // 65536 and 18928.
    if (!data && n > sizeof k_zero) n = sizeof k_zero;
    if (int st = transfer(f, nullptr, src, n)) return st;
    done += n;
  }
  // The size is raised only after all the data is written, and a write wholly inside the file
  // leaves it alone.
  if (uint64_t(f->position) > file_size(f)) {
    fat_entry_set_size(f->inode->raw, uint32_t(f->position));
    f->changed = true;
  }
  f->data_changed = true;
  return 0;
}

int file_read(fs_fte *fte, void *buffer, int length, int *status) {
  fat_file *f;
  if (int st = file_enter(fte, &f)) {
    *status = st;
    return -1;
  }
  drive_lock lock(f->drive);
  if (!can_read(f)) {
    *status = FS_EBADF;
    return -1;
  }
  uint32_t size = file_size(f);
  // End of file and a length of zero or less both return 0 without touching *status.
  if (length <= 0 || f->position >= int64_t(size)) return 0;
  uint32_t n = uint32_t(length);
  // Cuts the request at the end of the file: size 1000, position 900 and length 200 read 100
  // bytes.
  if (uint64_t(n) > size - uint64_t(f->position)) n = uint32_t(size - uint64_t(f->position));
  int64_t saved = f->position;
  if (int st = transfer(f, static_cast<uint8_t *>(buffer), nullptr, n)) {
    // transfer advances the position piece by piece, so a failure midway is undone here. The next
    // search starts from the first cluster.
    f->position = saved;
    f->cur_cluster = 0;
    *status = st;
    return -1;
  }
  f->bytes += n;
  fte->position = f->position;
  return int(n);
}

int file_write(fs_fte *fte, const void *data, int length, int *status) {
  fat_file *f;
  if (int st = file_enter(fte, &f)) {
    *status = st;
    return -1;
  }
  fat_drive *d = f->drive;
  drive_lock lock(d);
  if (!can_write(f)) {
    *status = FS_EBADF;
    return -1;
  }
  if (d->write_protected) {
    *status = FS_EACCES;
    return -1;
  }
  if (length <= 0) return 0;
  // Append moves to the current end on each write, so data added by another holder is not
  // overwritten. The saved position is taken after this move.
  if (f->flags & FS_O_APPEND) f->position = file_size(f);
  int64_t saved = f->position;
  uint32_t saved_index = f->cur_index, saved_cluster = f->cur_cluster;
  uint32_t n = uint32_t(length);
  if (uint64_t(f->position) >= FAT_FILE_SIZE_MAX) {
    *status = FS_EFBIG;
    return -1;
  }
  // A write that crosses the size limit is shortened and returns the smaller count; only one that
  // starts at or past the limit fails with FS_EFBIG.
  if (uint64_t(f->position) + n > FAT_FILE_SIZE_MAX) n = uint32_t(FAT_FILE_SIZE_MAX - uint64_t(f->position));
  int st = 0;
  uint32_t size = file_size(f);
  if (uint64_t(f->position) > size) {
    // A write past the end: the gap reads as zeros.
    uint64_t gap = uint64_t(f->position) - size;
    // With size 100 and position 300, 200 zeros are written from 100 on, then the position returns
    // to 300 for the caller's data.
    f->position = size;
    st = write_at(f, nullptr, uint32_t(gap));
    if (!st) f->position = saved;
  }
  if (!st) st = write_at(f, static_cast<const uint8_t *>(data), n);
  // Runs after a failure too, because giving clusters back also changes the FAT; the first error
  // is the one reported. The directory entry is not written here: the changed flags keep it for
  // the next flush or close.
  int fst = fat_flush_fat(d);
  if (!st) st = fst;
  if (st) {
    f->position = saved;
    // This pair was saved before any allocation, so it cannot name a cluster taken and given back
    // by this call.
    f->cur_index = saved_index;
    f->cur_cluster = saved_cluster;
    *status = st;
    return -1;
  }
  f->bytes += n;
  fte->position = f->position;
  return int(n);
}

int64_t file_lseek(fs_fte *fte, int64_t offset, int whence, int *status) {
  fat_file *f;
  if (int st = file_enter(fte, &f)) {
    *status = st;
    return -1;
  }
  drive_lock lock(f->drive);
  int64_t base;
  switch (whence) {
    case FS_SEEK_SET: base = 0; break;
    case FS_SEEK_CUR: base = f->position; break;
    case FS_SEEK_END: base = int64_t(file_size(f)); break;
    default:
      *status = FS_EINVAL;
      return -1;
  }
  // The overflow test comes before the addition. A result below zero is refused, while one past
  // the end is accepted and the file does not grow until a write.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    *status = FS_EINVAL;
    return -1;
  }
  f->position = base + offset;
  fte->position = f->position;
  return f->position;
}

// Flush of one file: its entry, then the drive.
int flush_file(fat_file *f) {
  int st = fat_file_sync_entry(f);
  // The FAT is flushed even when the entry could not be written; the entry's status takes
  // precedence.
  int fst = fat_flush_fat(f->drive);
  return st ? st : fst;
}

int file_ioctl(fs_fte *fte, uint32_t command, void *argument, int *status) {
  fat_file *f;
  if (int st = file_enter(fte, &f)) {
    *status = st;
    return -1;
  }
  drive_lock lock(f->drive);
  // A cache flush first brings this file's entry and the FAT out, then goes on to the device like
  // the other commands.
  if (command == FS_IOC_CACHE_FLUSH) {
    if (int st = flush_file(f)) {
      *status = st;
      return -1;
    }
  }
  if (int st = fat_dev_ioctl(f->drive, command, argument)) {
    *status = st;
    return -1;
  }
  return 0;
}

// The size controls are refused while others hold the file: they reset only this holder's
// remembered cluster, and another holder's could point into a freed tail.
int shared(const fat_file *f) { return f->inode->open_count > 1; }

int set_size(fat_file *f, int64_t v);

// fcntl 258: b more bytes, in clusters allocated as runs.
int grow(fat_file *f, int64_t b) {
  fat_drive *d = f->drive;
  fat_inode *n = f->inode;
  if (b <= 0) return FS_EINVAL;
  uint64_t size = file_size(f);
  if (size + uint64_t(b) > FAT_FILE_SIZE_MAX) return FS_EFBIG;
  if (int st = inode_chain(f)) return st;
  uint64_t have = uint64_t(n->chain_len) * d->bytes_per_cluster;
  uint64_t target = size + uint64_t(b);
  int result = 0;
  // Room in the last cluster is used first. With 4096-byte clusters and size 5000 in 2 clusters,
  // 3000 more bytes need no allocation; 10000 more give a target of 15000, which is 6808 over and
  // takes 2 clusters.
  if (have < target) {
    uint32_t want = uint32_t((target - have + d->bytes_per_cluster - 1) / d->bytes_per_cluster);
    while (want) {
      uint32_t first, got;
      int st = fat_alloc_file_run(d, n->last_cluster, want, &first, &got);
      // Unlike ensure_clusters, this keeps the runs already obtained. The size below then stops at
      // what they hold, and the caller still gets the allocation status.
      if (st) {
        result = st;
        break;
      }
      if (!n->last_cluster) fat_entry_set_cluster(n->raw, first);
      n->last_cluster = first + got - 1;
      n->chain_len += got;
      want -= got;
      have += uint64_t(got) * d->bytes_per_cluster;
    }
  }
  uint64_t new_size = have < target ? have : target;
  // Keeps the size from falling when the chain holds less than the recorded size.
  if (new_size < size) new_size = size;
  fat_entry_set_size(n->raw, uint32_t(new_size));
  f->position = int64_t(new_size);
  f->changed = true;
  f->data_changed = true;
  int st = fat_file_sync_entry(f);
  int fst = fat_flush_fat(d);
  if (result) return result;
  if (st || fst) return FS_EIO;
  return 0;
}

// fcntl 257: shrinks by freeing the tail, grows as 258 does.
int set_size(fat_file *f, int64_t v) {
  fat_drive *d = f->drive;
  fat_inode *n = f->inode;
  if (v < 0 || uint64_t(v) > FAT_FILE_SIZE_MAX) return FS_EINVAL;
  uint32_t size = file_size(f);
  if (uint64_t(v) > size) return grow(f, v - int64_t(size));
  // Rounds up, so 4097 bytes keep 2 clusters of 4096 and 0 bytes keep none. A v equal to the
  // present size also comes this way and frees clusters beyond those the size needs.
  uint32_t keep = uint32_t((uint64_t(v) + d->bytes_per_cluster - 1) / d->bytes_per_cluster);
  uint32_t start = file_start(f);
  if (keep == 0) {
    if (start) {
      if (int st = fat_free_chain(d, start)) return st;
    }
    fat_entry_set_cluster(n->raw, 0);
  } else if (start) {
    uint32_t c;
    f->cur_cluster = 0;
    if (int st = seek_cluster(f, keep - 1, &c)) return st;
    if (int st = fat_truncate_chain(d, c)) return st;
  }
  // The length and tail held in the inode describe the old chain; clearing the flag makes
  // inode_chain walk again before the next allocation.
  n->chain_known = false;
  f->cur_cluster = 0;
  fat_entry_set_size(n->raw, uint32_t(v));
  f->position = v;
  f->changed = true;
  f->data_changed = true;
  int st = fat_file_sync_entry(f);
  int fst = fat_flush_fat(d);
  return (st || fst) ? FS_EIO : 0;
}

int extents(fat_file *f, fat_extent_request *r, int *count) {
  fat_drive *d = f->drive;
  // Runs beyond this room, or with no array, are still counted, so the caller learns the full
  // number even when not all are stored.
  uint32_t room = r->capacity / 2;
  int runs = 0;
  uint32_t c = file_start(f);
  if (c == 0) {
    *count = 0;
    return 0;
  }
  if (!fat_cluster_ok(d, c)) return FS_EBADFORMAT;
  uint32_t run_start = c, run_len = 1, steps = 0;
  for (;;) {
    uint32_t nx;
    if (int st = fat_next(d, c, &nx)) return st;
    // Bounds the walk, so a chain that loops back on itself ends with an error.
    if (++steps > d->max_cluster) return FS_EBADFORMAT;
    // The chain 5, 6, 7, 20, 21 gives two extents, of 3 and 2 clusters.
    if (nx == c + 1) {
      run_len++;
      c = nx;
      continue;
    }
    if (uint32_t(runs) < room && r->array) {
      r->array[runs].address = fat_cluster_sector(d, run_start) << FAT_SECTOR_SHIFT;
      r->array[runs].length = uint64_t(run_len) * d->bytes_per_cluster;
    }
    runs++;
    if (nx == FAT_V_EOC) break;
    c = run_start = nx;
    run_len = 1;
  }
  *count = runs;
  return 0;
}

int file_fcntl(fs_fte *fte, int command, void *argument, int *status) {
  fat_file *f;
  if (int st = file_enter(fte, &f)) {
    *status = st;
    return -1;
  }
  fat_drive *d = f->drive;
  drive_lock lock(d);
  intptr_t v = 0;
  // The argument points to a pointer-sized value: a byte count for the size commands, itself a
  // pointer for the request commands. With no argument v stays 0, so cases that need one test
  // argument as well.
  if (argument) memcpy(&v, argument, sizeof v);
  int st = 0;
  int result = 0;
  switch (command) {
    case FAT_F_FLUSH:
      st = flush_file(f);
      if (!st) st = fat_dev_ioctl(d, FS_IOC_CACHE_FLUSH, nullptr);
      break;
    case FAT_F_SET_SIZE:
    case FAT_F_GROW:
      if (!argument) st = FS_EINVAL;
      else if (shared(f)) st = FS_ESHARE;
      else if (!can_write(f) || d->write_protected) st = FS_EACCES;
      else st = command == FAT_F_GROW ? grow(f, v) : set_size(f, v);
      // Copied back on failure too, since a partial grow still moves the position.
      fte->position = f->position;
      break;
    case FAT_F_CONTIG:
      st = argument && v ? fat_file_contig(f, reinterpret_cast<fat_contig_request *>(v)) : FS_EINVAL;
      break;
    case FAT_F_LOCATION: {
      auto *loc = reinterpret_cast<fat_file_location *>(v);
      uint32_t c = file_start(f);
      if (!argument || !loc || !loc->address || !loc->device) st = FS_EINVAL;
      else if (!fat_cluster_ok(d, c)) st = FS_EINVAL;  // no cluster: no address to give
      else {
        *loc->address = fat_cluster_sector(d, c) << FAT_SECTOR_SHIFT;
        *loc->device = d->device;
      }
      break;
    }
    case FAT_F_EXTENTS: {
      auto *r = reinterpret_cast<fat_extent_request *>(v);
      st = argument && r ? extents(f, r, &result) : FS_EINVAL;
      break;
    }
    default:
      st = FS_ENOTSUP;
      break;
  }
  if (st) {
    *status = st;
    return -1;
  }
  // Zero for all commands except FAT_F_EXTENTS, which returns the number of runs.
  return result;
}

void fill_stat(const fat_drive *d, const uint8_t *raw, fs_stat_rec *r) {
  auto le16 = [](const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); };
  auto clamp = [](int64_t t) { return t < 0 ? 0u : t > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(t); };
  memset(r, 0, sizeof *r);
  r->mode = fs_dos_attr_to_mode(raw[DIR_ATTR]);
  // The start cluster serves as inode number, so it is not fixed for the life of a file: it
  // changes when an empty file gets its first cluster.
  r->ino = fat_entry_cluster(d, raw);
  r->dev = uint16_t(d->index);
  r->nlink = 1;
  r->size = fat_entry_size(raw);
  // The access stamp is passed with a time of 0 because only its date is read from the entry.
  r->atime = clamp(fat_unix_time(le16(raw + DIR_ADATE), 0));
  r->mtime = clamp(fat_unix_time(le16(raw + DIR_MDATE), le16(raw + DIR_MTIME)));
  r->ctime = clamp(fat_unix_time(le16(raw + DIR_CDATE), le16(raw + DIR_CTIME)));
}

int file_fstat(fs_fte *fte, fs_stat_rec *record) {
  fat_file *f;
  if (int st = file_enter(fte, &f)) return st;
  drive_lock lock(f->drive);
  fill_stat(f->drive, f->inode->raw, record);
  return 0;
}

// Needs the drive semaphore held and does not post it. Inode and slot are released even if the
// flush fails, and any flush error is reported as FS_ENOSPC. On a removed device the flush is
// skipped.
int close_locked(fat_file *f) {
  int st = 0;
  if (f->drive->device && !(f->drive->device->v_flags & FS_DFLAG_REMOVE)) st = flush_file(f);
  fat_inode_put(f->inode);
  fat_file_free(f);
  return st ? FS_ENOSPC : 0;
}

// Does not go through file_enter, which refuses a removed device and would leave the slot and
// inode taken.
int file_close(fs_fte *fte) {
  fat_file *f = file_of(fte);
  if (!f || !f->drive) return 0;
  fat_drive *d = f->drive;
  OS_SEM_WAIT(d->sem);
  // Built on the local d, because f is already freed when the destructor posts.
  drive_lock lock(d);
  if (!file_valid(f, fte, d)) return 0;  // dropped with its drive already
  // With the object cleared, a second close of the same fte finds no file and returns 0.
  fte->object = nullptr;
  return close_locked(f);
}

int file_passthru(fs_fte *fte, intptr_t a, intptr_t) {
  fat_file *f;
  if (int st = file_enter(fte, &f)) return st;
  drive_lock lock(f->drive);
  if (!a) return FS_EINVAL;
  return fs_device_get_geometry(f->drive->device, reinterpret_cast<fs_geometry *>(a));
}

}  // namespace

const fs_file_ops g_fat_file_ops = {
    .read = file_read,
    .write = file_write,
    .lseek = file_lseek,
    .ioctl = file_ioctl,
    .fcntl = file_fcntl,
    .fstat = file_fstat,
    .close = file_close,
    .passthru = file_passthru,
};

void fat_fill_stat(const fat_drive *d, const uint8_t *raw, fs_stat_rec *r) { fill_stat(d, raw, r); }

// The caller must hold the drive semaphore; nothing on this path takes it.
int fat_file_close_locked(fat_file *f) { return close_locked(f); }

// The modification stamp is renewed only for data changes. The flags are cleared only after a
// successful write, so a failed one is tried again at the next flush.
int fat_file_sync_entry(fat_file *f) {
  if (!f->changed && !f->data_changed) return 0;
  fat_inode *n = f->inode;
  if (f->data_changed) fat_entry_stamp_modified(n->raw);
  int st = fat_entry_write(f->drive, n->sector, n->index, n->raw);
  if (st) return st;
  f->changed = f->data_changed = false;
  return 0;
}

// Takes no lock itself. Once a slot is allocated, each error return frees it, and also puts the
// inode if one was obtained; the fte is filled in only at the end.
int fat_file_open(fat_drive *d, fs_mte *m, const char *rest, int flags, uint32_t mode,
                  fs_fte *fte) {
  fat_file *f = fat_file_alloc();
  if (!f) {
    logger_print(LOG_DEBUG, "RTFS_FS: rtfs_open, rtfs alloc file fail, %s/%s\n",
                 m && m->mount_point ? m->mount_point : "", rest);
    return FS_EMFILE;
  }
  uint32_t dir;
  const char *final;
  size_t len;
  int st = fat_path_split(d, rest, &dir, &final, &len);
  if (st == 0 && len == 0) st = FS_EACCES;  // the root, or a directory by "." or ".."
  if (st) {
    fat_file_free(f);
    return st;
  }
  // Truncating counts as writing for the access checks, but can_write later looks at FS_O_WRONLY
  // alone.
  bool wants_write = (flags & FS_O_WRONLY) || (flags & FS_O_TRUNC);
  fat_entry e;
  st = fat_dir_find(d, dir, final, len, &e);
  fat_inode *n = nullptr;
  if (st == 0) {
    uint8_t attr = e.raw[DIR_ATTR];
    if ((flags & FS_O_CREAT) && (flags & FS_O_EXCL)) st = FS_EEXIST;
    else if (attr & (ATTR_DIRECTORY | ATTR_VOLUME)) st = FS_EACCES;
    else if (wants_write && ((attr & ATTR_READ_ONLY) || d->write_protected)) st = FS_EACCES;
    else if ((attr & ATTR_SYSTEM) && !fat_privileged()) st = FS_EACCES;
    if (st) {
      fat_file_free(f);
      return st;
    }
    n = fat_inode_get(d, e);
    if (!n) {
      fat_file_free(f);
      return FS_ENOMEM;
    }
    // The count includes this open, so above 1 means another holder exists. If the first holder
    // denied writing, a second open for reading can pass while one for writing gets FS_ESHARE.
    if (n->open_count > 1) {
      uint32_t s = n->share;
      bool refuse = (s & FAT_SHARE_EXCLUSIVE) || (uint32_t(flags) & FAT_OPEN_EXCLUSIVE) ||
                    (flags & FS_O_TRUNC) || (wants_write && (s & FAT_SHARE_DENY_WRITE)) ||
                    (wants_write && (uint32_t(flags) & FAT_OPEN_DENY_WRITE) && (s & FAT_SHARE_WRITE));
      if (refuse) {
        fat_inode_put(n);
        fat_file_free(f);
        return FS_ESHARE;
      }
    } else {
      // A sole holder starts with no share bits, so none linger from earlier opens.
      n->share = 0;
    }
    // Reached only by a sole holder, as truncation of a shared file was refused above; no other
    // position or remembered cluster can refer to the freed chain.
    if (flags & FS_O_TRUNC) {
      uint32_t start = fat_entry_cluster(d, n->raw);
      if (start) st = fat_free_chain(d, start);
      fat_entry_set_cluster(n->raw, 0);
      fat_entry_set_size(n->raw, 0);
      n->chain_known = false;
      fat_entry_stamp_modified(n->raw);
      if (!st) st = fat_entry_write(d, n->sector, n->index, n->raw);
      int fst = fat_flush_fat(d);
      if (!st) st = fst;
      if (st) {
        fat_inode_put(n);
        fat_file_free(f);
        return st;
      }
    }
  } else if (st == FS_ENOENT) {
    if (!(flags & FS_O_CREAT)) {
      fat_file_free(f);
      return FS_ENOENT;
    }
    uint8_t attr = uint8_t(fs_mode_to_dos_attr(mode) & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM));
    if (!wants_write || d->write_protected || ((attr & ATTR_SYSTEM) && !fat_privileged())) {
      fat_file_free(f);
      return FS_EACCES;
    }
    // Zeroed, so the new file has size 0 and no start cluster; the first write allocates one
    // through ensure_clusters.
    uint8_t raw[DIR_ENTRY] = {};
    raw[DIR_ATTR] = uint8_t(attr | ATTR_ARCHIVE);
    fat_entry_stamp_new(raw);
    st = fat_dir_add(d, dir, final, len, raw, &e);
    int fst = fat_flush_fat(d);
    if (!st) st = fst;
    if (st) {
      fat_file_free(f);
      return st;
    }
    n = fat_inode_get(d, e);
    if (!n) {
      fat_file_free(f);
      return FS_ENOMEM;
    }
    n->share = 0;
  } else {
    fat_file_free(f);
    return st;
  }
  // Share bits are recorded only here, past the last error return, so a refused open leaves no
  // trace in the inode.
  if (wants_write) n->share |= FAT_SHARE_WRITE;
  if (uint32_t(flags) & FAT_OPEN_DENY_WRITE) n->share |= FAT_SHARE_WRITE | FAT_SHARE_DENY_WRITE;
  if (uint32_t(flags) & FAT_OPEN_EXCLUSIVE) n->share |= FAT_SHARE_EXCLUSIVE;
  f->drive = d;
  f->inode = n;
  f->flags = uint32_t(flags);
  f->position = 0;
  f->fte = fte;
  size_t rl = strlen(rest);
  f->name = static_cast<char *>(heap_malloc(rl + 1));
  // A failed name allocation does not fail the open, so users of f->name must accept a null
  // pointer.
  if (f->name) memcpy(f->name, rest, rl + 1);
  fte->object = f;
  fte->object_word = uintptr_t(d->index);
  fte->ops = &g_fat_file_ops;
  fte->position = 0;
  fte->flags = uint32_t(flags);
  return 0;
}

int fat_file_contig(fat_file *f, fat_contig_request *req) {
  fat_drive *d = f->drive;
  fat_inode *n = f->inode;
  if (!req) return FS_EINVAL;
  if (!can_write(f) || d->write_protected) return FS_EACCES;
  if (req->size == 0) return FS_EINVAL;
  uint64_t sector = req->hint >> FAT_SECTOR_SHIFT;
  // Turns a byte position on the device into a cluster number; data clusters count from 2. With
  // first_data 1000 and 8 sectors per cluster, sector 1020 gives 20 / 8 + 2 = 4. Anything before
  // the data area starts at 2.
  uint64_t hint = sector < d->first_data ? 2 : ((sector - d->first_data) >> d->cluster_shift) + 2;
  if (hint > d->max_cluster) return FS_ENOSPC;
  uint32_t need = uint32_t((uint64_t(req->size) + d->bytes_per_cluster - 1) / d->bytes_per_cluster);
  uint64_t grown = uint64_t(file_size(f)) + uint64_t(need) * d->bytes_per_cluster;
  if (grown > FAT_FILE_SIZE_MAX) return FS_EFBIG;
  if (int st = inode_chain(f)) return st;
  uint32_t run_start = 0, run_len = 0;
  // First fit from the hint upwards, without wrapping to lower clusters. If 5 and 6 are free, 7 is
  // used and 8 to 10 are free, a need of 3 settles on 8.
  for (uint32_t c = uint32_t(hint); c <= d->max_cluster && run_len < need; c++) {
    uint32_t v;
    if (int st = fat_get(d, c, &v)) return st;
    if (v == 0) {
      if (!run_len) run_start = c;
      run_len++;
    } else {
      run_len = 0;
    }
  }
  if (run_len < need) return FS_ENOSPC;
  // The run is linked and ended before it is joined to the file below, so an error in this loop
  // leaves the file's own chain as it was.
  for (uint32_t i = 0; i < need; i++)
    if (fat_put(d, run_start + i, i + 1 < need ? run_start + i + 1 : FAT_V_EOC)) return FS_EIO;
  if (n->last_cluster) {
    if (fat_put(d, n->last_cluster, run_start)) return FS_EIO;
  } else {
    fat_entry_set_cluster(n->raw, run_start);
  }
  fat_note_taken(d, run_start, need);
  n->last_cluster = run_start + need - 1;
  n->chain_len += need;
  // The size grows by whole clusters, not by req->size: 5000 bytes plus a request of 6000 with
  // 4096-byte clusters gives 13192.
  fat_entry_set_size(n->raw, uint32_t(grown));
  f->changed = true;
  f->data_changed = true;
  int st = fat_file_sync_entry(f);
  int fst = fat_flush_fat(d);
  if (st || fst) return FS_EIO;
  req->result = fat_cluster_sector(d, run_start) << FAT_SECTOR_SHIFT;
  return 0;
}
