// Block-cached files; see contig.h.
//
// Every cache entry is always on the use list (most recent first); an entry
// holding a block is also on its bucket's chain (bucket = block modulo 128).
// A free entry has block -1 and sits at the tail side, so it is taken first.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "core/log/logger.h"
#include "fs/fs_posix.h"
#include "fs/util/contig.h"
#include "platform/fileio.h"

namespace {

// Serves single 512-byte blocks of a file from memory and writes changed ones back late.
// blkfile_get_block looks a block up through its bucket chain and on a miss reuses the entry at
// the tail of the use list, writing that entry back first when it is dirty. Both lists link
// entries by index into one array, and they must change together with the entry's block number.
// Changes reach the file on such a reuse, on a flush or on close, so a file has to be closed with
// blkfile_close. There is no lock here; callers sharing a file must take turns.
constexpr int64_t BLK = 512;
constexpr int ZERO_PIECE = 4096;

bool valid(const blkfile *f) { return f && f->magic == BLKFILE_MAGIC && f->entries; }

// The entry is off the list only until use_push_front runs. The callers pair the two, because an
// entry left off could not be reused again.
void use_unlink(blkfile *f, int i) {
  blkfile_entry &e = f->entries[i];
  if (e.use_prev >= 0) f->entries[e.use_prev].use_next = e.use_next;
  else f->use_head = e.use_next;
  if (e.use_next >= 0) f->entries[e.use_next].use_prev = e.use_prev;
  else f->use_tail = e.use_prev;
  e.use_next = e.use_prev = -1;
}

void use_push_front(blkfile *f, int i) {
  blkfile_entry &e = f->entries[i];
  e.use_prev = -1;
  e.use_next = f->use_head;
  if (f->use_head >= 0) f->entries[f->use_head].use_prev = int16_t(i);
  f->use_head = int16_t(i);
  if (f->use_tail < 0) f->use_tail = int16_t(i);
}

// The bucket is worked out from e.block, so this must run before the block number changes. A free
// entry is on no chain and is left as it is.
void hash_unlink(blkfile *f, int i) {
  blkfile_entry &e = f->entries[i];
  if (e.block < 0) return;
  int bucket = e.block % BLKFILE_BUCKETS;
  if (e.hash_prev >= 0) f->entries[e.hash_prev].hash_next = e.hash_next;
  else f->buckets[bucket] = e.hash_next;
  if (e.hash_next >= 0) f->entries[e.hash_next].hash_prev = e.hash_prev;
  e.hash_next = e.hash_prev = -1;
}

void hash_push_front(blkfile *f, int i) {
  blkfile_entry &e = f->entries[i];
  int bucket = e.block % BLKFILE_BUCKETS;
  e.hash_prev = -1;
  e.hash_next = f->buckets[bucket];
  if (e.hash_next >= 0) f->entries[e.hash_next].hash_prev = int16_t(i);
  f->buckets[bucket] = int16_t(i);
}

// Writes one entry back: 0, -6 or -7.
int write_back(blkfile *f, blkfile_entry &e) {
  // The block number is widened before the multiplication: block 4194304 lies at byte 2^31, beyond
  // a signed 32-bit offset.
  if (fs_posix_lseek(f->fd, int64_t(e.block) * BLK, FS_SEEK_SET) != int64_t(e.block) * BLK)
    return BLKFILE_SEEK_FAILED;
  if (fs_posix_write(f->fd, e.data, int(BLK)) != int(BLK)) return BLKFILE_SHORT_WRITE;
  // Cleared only after a full write, so an entry that failed stays dirty and is tried again later.
  e.dirty = false;
  return 0;
}

// Appends zeros from the end of the file until it holds length bytes, in
// pieces of at most 4096 bytes, the first one completing a partial block.
int zero_extend(int fd, int64_t have, int64_t length) {
  static const uint8_t zeros[ZERO_PIECE] = {};
  if (fs_posix_lseek(fd, have, FS_SEEK_SET) != have) return BLKFILE_SEEK_FAILED;
  while (have < length) {
    // From 700 bytes to 5000: 324 bytes reach the block boundary at 1024, then the last 3976 are
    // written in one piece.
    int64_t piece = have % BLK ? BLK - have % BLK : ZERO_PIECE;
    if (piece > length - have) piece = length - have;
    if (fs_posix_write(fd, zeros, int(piece)) != int(piece)) return BLKFILE_SHORT_WRITE;
    have += piece;
  }
  return 0;
}

}  // namespace

blkfile *blkfile_open(const char *path, int32_t blocks, int *status) {
  int dummy;
  if (!status) status = &dummy;
  *status = BLKFILE_FAIL;
  if (!path || blocks < 0) return nullptr;
  int fd = fs_posix_open(path, FS_O_RDWR | FS_O_CREAT);
  if (fd < 0) return nullptr;
  fs_stat_rec sr{};
  int64_t want = int64_t(blocks) * BLK;
  // sr.size is looked at only after fstat has succeeded. A longer file is kept at its length, not
  // cut to the requested blocks.
  if (fs_posix_fstat(fd, &sr) != 0 || (sr.size < want && zero_extend(fd, sr.size, want) != 0)) {
    fs_posix_close(fd);
    return nullptr;
  }
  const int64_t length = sr.size > want ? sr.size : want;
  // Block numbers are 32-bit signed, so a file with more blocks than that is refused.
  if (length / BLK > INT32_MAX) {
    fs_posix_close(fd);
    return nullptr;
  }
  blkfile *f = static_cast<blkfile *>(calloc(1, sizeof(blkfile)));
  blkfile_entry *entries = static_cast<blkfile_entry *>(calloc(BLKFILE_ENTRIES, sizeof(blkfile_entry)));
  if (!f || !entries) {
    free(f);
    free(entries);
    fs_posix_close(fd);
    return nullptr;
  }
  f->magic = BLKFILE_MAGIC;
  f->fd = fd;
  f->blocks = int32_t(length / BLK);
  f->entries = entries;
  for (auto &b : f->buckets) b = -1;
  f->use_head = f->use_tail = -1;
  // Pushing 0 to 63 to the front leaves entry 0 at the tail, so the entries are first used in
  // index order.
  for (int i = 0; i < BLKFILE_ENTRIES; i++) {
    entries[i].block = -1;
    entries[i].hash_next = entries[i].hash_prev = -1;
    use_push_front(f, i);
  }
  *status = 0;
  return f;
}

uint8_t *blkfile_get_block(blkfile *file, int32_t block, int mode, int *status) {
  int dummy;
  if (!status) status = &dummy;
  if (!valid(file)) {
    *status = BLKFILE_NO_FILE;
    return nullptr;
  }
  if (block < 0 || block >= file->blocks) {
    *status = BLKFILE_BEYOND;
    return nullptr;
  }
  int bucket = block % BLKFILE_BUCKETS;
  int i = file->buckets[bucket];
  // Blocks 5, 133 and 261 all share bucket 5, so the number itself is compared. The guard ends the
  // walk after 64 steps even if the links form a loop, which is why the match is tested again
  // below.
  for (int guard = 0; i >= 0 && guard < BLKFILE_ENTRIES; guard++) {
    if (file->entries[i].block == block) break;
    i = file->entries[i].hash_next;
  }
  if (i >= 0 && file->entries[i].block == block) {
    hash_unlink(file, i);
    hash_push_front(file, i);
    use_unlink(file, i);
    use_push_front(file, i);
  } else {
    i = file->use_tail;
    blkfile_entry &e = file->entries[i];
    if (e.dirty) {
      // On failure the old block stays cached, chained and dirty, so its changes are not lost.
      if (int st = write_back(file, e)) {
        *status = st;
        return nullptr;
      }
    }
    hash_unlink(file, i);
    // Marked free before the read overwrites the data. If the seek or read fails, the entry
    // belongs to no block and is still at the tail, ready for the next miss.
    e.block = -1;
    if (fs_posix_lseek(file->fd, int64_t(block) * BLK, FS_SEEK_SET) != int64_t(block) * BLK) {
      *status = BLKFILE_SEEK_FAILED;
      return nullptr;
    }
    if (fs_posix_read(file->fd, e.data, int(BLK)) != int(BLK)) {
      *status = BLKFILE_SHORT_READ;
      return nullptr;
    }
    e.block = block;
    hash_push_front(file, i);
    use_unlink(file, i);
    use_push_front(file, i);
  }
  // The mark is set before the caller changes the bytes. A caller that goes on changing them after
  // a flush must get the block again with mode 1. The pointer serves only until the entry is
  // reused for another block.
  if (mode == 1) file->entries[i].dirty = true;
  *status = 0;
  return file->entries[i].data;
}

int fcontig_flush_dirty_blocks(blkfile *file) {
  if (!valid(file)) return BLKFILE_NO_FILE;
  int result = 0;
  for (int i = 0; i < BLKFILE_ENTRIES; i++) {
    blkfile_entry &e = file->entries[i];
    if (e.block >= 0 && e.dirty) {
      // One failed block does not keep the others from being written.
      if (int st = write_back(file, e)) result = st;
    }
  }
  return result;
}

int64_t blkfile_extend(blkfile *file, int32_t blocks) {
  if (!valid(file)) return BLKFILE_NO_FILE;
  if (blocks <= file->blocks) return int64_t(file->blocks) * BLK;
  // The block count moves only after all zeros are written, so a failed extension can be repeated
  // from the same place.
  if (int st = zero_extend(file->fd, int64_t(file->blocks) * BLK, int64_t(blocks) * BLK)) return st;
  file->blocks = blocks;
  return 0;
}

int blkfile_close(blkfile *file) {
  if (!valid(file)) return BLKFILE_NO_FILE;
  // After a failed flush the file is still open and its cache intact, so the caller can close
  // again.
  if (int st = fcontig_flush_dirty_blocks(file)) return st;
  free(file->entries);
  file->entries = nullptr;
  file->magic = 0;
  int st = fs_posix_close(file->fd) == 0 ? 0 : BLKFILE_NO_FILE;
  free(file);
  return st;
}

int32_t blkfile_block_count(blkfile *file) { return valid(file) ? file->blocks : BLKFILE_NO_FILE; }
