// The core of the FAT engine: its tables, locks and port-layer reports, the
// device transfers, the pool of 512-byte block buffers, the FAT page cache,
// FAT entries, cluster chains and allocation, the free-space count, the
// drive check and the volume open and close.
//
// Allocation keeps directories low and file data high: directories take
// clusters below the directory-area limit, files grow upward from the
// allocation hint in runs as long as the disk allows.
#include <cstdlib>
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os_assert.h"
#include "core/os/timerfn.h"
#include "fs/fat/fat_private.h"

// Slots here are claimed and released under FS CRIT, marked by in_use or used, and zeroed again on
// each claim. FS CRIT covers only short work on the tables and the block pool and is let go before
// a device transfer. FAT pages, cluster chains, the hint and the free count belong to one drive
// and rely on that drive's own lock, which the caller must already hold.
fat_drive g_fat_drives[FAT_DRIVES_MAX];
fat_file g_fat_files[FAT_FILES_MAX];
fat_search g_fat_searches[FAT_SEARCHES_MAX];
os_sem g_fat_crit;

namespace {

// Kept outside fat_drive so that clearing a drive slot on reuse can't wipe a live semaphore; the
// slot only holds a pointer to it.
os_sem g_drive_sems[FAT_DRIVES_MAX];
fat_inode g_inodes[FAT_INODES_MAX];
fat_blkbuf g_blk[FAT_BLKBUFS];
fat_blkbuf *g_blk_hash[FAT_BLK_HASH];
// Grows by one on each buffer lookup that succeeds or claims a buffer, so the lowest stamp marks
// the least recently used one.
uint64_t g_blk_stamp;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Creates the locks first, because the table functions enter FS CRIT. A failure part way returns
// at once and keeps what was already made.
int engine_init_once() {
  if (OS_SEM_CREATE(&g_fat_crit, "FS CRIT", 1) != 0) return FS_ENOMEM;
  for (int i = 0; i < FAT_DRIVES_MAX; i++) {
    fat_drive &d = g_fat_drives[i];
    char name[32];
    snprintf(name, sizeof name, "fs drv%c", char('A' + i));
    if (OS_SEM_CREATE(&g_drive_sems[i], name, 1) != 0) return FS_ENOMEM;
    d.sem = &g_drive_sems[i];
    d.index = i;
  }
  for (fat_blkbuf &b : g_blk) {
    // Each block has a guard strip on both sides of the sector: 0xAA in front and 0x55 behind. The
    // strips are filled only here, so fat_blk_put can tell from them whether someone wrote past
    // either end of data.
    b.block = static_cast<uint8_t *>(heap_malloc(FAT_SECTOR + 2 * FAT_GUARD));
    if (!b.block) return FS_ENOMEM;
    memset(b.block, 0xAA, FAT_GUARD);
    memset(b.block + FAT_GUARD + FAT_SECTOR, 0x55, FAT_GUARD);
    b.data = b.block + FAT_GUARD;
  }
  return 0;
}

bool guards_ok(const fat_blkbuf *b) {
  for (int i = 0; i < FAT_GUARD; i++)
    if (b->block[i] != 0xAA || b->block[FAT_GUARD + FAT_SECTOR + i] != 0x55) return false;
  return true;
}

unsigned blk_hash(const fat_drive *d, uint64_t sector) {
  return unsigned((sector * 31u + uint64_t(d->index)) % FAT_BLK_HASH);
}

// Under FS CRIT.
void blk_unhash(fat_blkbuf *b) {
  if (!b->drive) return;
  fat_blkbuf **pp = &g_blk_hash[blk_hash(b->drive, b->sector)];
  while (*pp && *pp != b) pp = &(*pp)->hnext;
  if (*pp) *pp = b->hnext;
  b->hnext = nullptr;
  b->drive = nullptr;
}

// Statuses after which transfer and fat_dev_ioctl set device_lost. On an open volume
// fat_drive_check then asks the device whether it is alive before going on.
bool lost_status(int st) {
  return st == FS_ENOMEM || st == FS_ENXIO || st == FS_ENODEV || st == 36 || st == FS_EACCES;
}

}  // namespace

void fat_report(int number) { logger_print(LOG_DEBUG, "MINIEXEC: Error %d: \n", number); }

int fat_engine_init() {
  // The function-local static runs the set-up once even when several threads arrive together.
  // Later callers get the same status back, so a failed set-up is not tried again.
  static const int status = engine_init_once();
  return status;
}

// Writes at most 31 characters and a terminator. Outside thread context, or when the thread record
// gives no name, the text is "no thread".
void fat_thread_name(char out[32]) {
  const char *n = nullptr;
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD) n = os_thread_record_name(OS_THREAD_CURRENT_POINTER());
  snprintf(out, 32, "%s", n ? n : "no thread");
}

uint32_t fat_seconds() { return uint32_t(timerfn_get_ms64() / 1000); }

// Answers 0 outside thread context, where there is no current thread record to read the flag from.
int fat_privileged() {
  if (OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD) return 0;
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (!os_thread_record_name(t)) return 0;  // checks the record's magic
  return t->privileged_files != 0;
}

// ---- tables ------------------------------------------------------------------

fat_drive *fat_drive_alloc() {
  fat_crit_guard g;
  for (fat_drive &d : g_fat_drives) {
    if (d.in_use) continue;
    // The semaphore pointer and the index belong to the slot and not to the mount, so they are
    // carried over the memset. Without this a reused slot would have no lock, and its index feeds
    // the block hash.
    os_sem *sem = d.sem;
    int index = d.index;
    memset(static_cast<void *>(&d), 0, sizeof d);
    d.sem = sem;
    d.index = index;
    d.magic = FAT_DRIVE_MAGIC;
    d.in_use = true;
    // -1 means the number of free clusters is unknown, and fat_free_bytes then counts them. The -1
    // in fsinfo_offset means no FSINFO record was found, which makes fsinfo_write do nothing.
    d.free_count = -1;
    d.fsinfo_offset = -1;
    fat_thread_name(d.thread);
    d.age = d.last_use = fat_seconds();
    return &d;
  }
  return nullptr;
}

void fat_drive_free(fat_drive *d) {
  fat_crit_guard g;
  d->in_use = false;
  d->mount = nullptr;
  d->device = nullptr;
  // The dead magic stays until the slot is claimed again, so a stale pointer no longer shows the
  // live magic value.
  d->magic = FAT_DEAD_MAGIC;
}

fat_file *fat_file_alloc() {
  fat_crit_guard g;
  for (fat_file &f : g_fat_files) {
    if (f.used) continue;
    memset(static_cast<void *>(&f), 0, sizeof f);
    f.used = true;
    f.magic = FAT_FILE_MAGIC;
    fat_thread_name(f.thread);
    f.age = f.last_use = fat_seconds();
    return &f;
  }
  return nullptr;
}

void fat_file_free(fat_file *f) {
  fat_crit_guard g;
  // The name is heap memory owned by the slot. It must go before the slot is marked unused, since
  // the next claim clears the pointer.
  heap_free(f->name);
  f->name = nullptr;
  f->used = false;
  f->magic = FAT_DEAD_MAGIC;
  f->fte = nullptr;
}

fat_search *fat_search_alloc() {
  fat_crit_guard g;
  for (fat_search &s : g_fat_searches) {
    if (s.used) continue;
    memset(static_cast<void *>(&s), 0, sizeof s);
    s.used = true;
    s.magic = FAT_SEARCH_MAGIC;
    fat_thread_name(s.thread);
    s.age = s.last_use = fat_seconds();
    return &s;
  }
  return nullptr;
}

void fat_search_free(fat_search *s) {
  fat_crit_guard g;
  s->used = false;
  s->magic = FAT_DEAD_MAGIC;
  s->fte = nullptr;
}

// Looks up by the place of the directory entry: drive, sector and index within it. It doesn't
// raise open_count, so the result stays valid only while some other holder keeps the inode open.
fat_inode *fat_inode_find(fat_drive *d, uint64_t sector, int index) {
  fat_crit_guard g;
  for (fat_inode &n : g_inodes)
    if (n.used && n.drive == d && n.sector == sector && n.index == index) return &n;
  return nullptr;
}

// Opens of the same directory entry share one inode. A second open only raises open_count and
// keeps the raw bytes already there, which can be newer than those in e. Each successful call must
// be matched by fat_inode_put; a full table gives null.
fat_inode *fat_inode_get(fat_drive *d, const fat_entry &e) {
  fat_crit_guard g;
  fat_inode *free_slot = nullptr;
  for (fat_inode &n : g_inodes) {
    if (n.used && n.drive == d && n.sector == e.sector && n.index == e.index) {
      n.open_count++;
      return &n;
    }
    // The first free slot is only remembered, because a match may still sit further along.
    // Stopping here could give one entry two inodes.
    if (!n.used && !free_slot) free_slot = &n;
  }
  if (!free_slot) {
    fat_report(FAT_REPORT_NO_INODE);
    return nullptr;
  }
  fat_inode &n = *free_slot;
  memset(static_cast<void *>(&n), 0, sizeof n);
  n.used = true;
  n.drive = d;
  n.sector = e.sector;
  n.index = e.index;
  n.dir = e.dir;
  n.open_count = 1;
  memcpy(n.raw, e.raw, DIR_ENTRY);
  n.lfn_count = e.lfn_count;
  memcpy(n.lfn_sector, e.lfn_sector, sizeof n.lfn_sector);
  memcpy(n.lfn_index, e.lfn_index, sizeof n.lfn_index);
  return &n;
}

void fat_inode_put(fat_inode *inode) {
  if (!inode) return;
  fat_crit_guard g;
  if (inode->open_count > 0) inode->open_count--;
  if (inode->open_count == 0) inode->used = false;
}

// Re-keys an open inode after its directory entry has moved, so later lookups by the new sector
// and index find it. When nobody has the entry open, nothing changes.
void fat_inode_move(fat_drive *d, uint64_t old_sector, int old_index, const fat_entry &to) {
  fat_crit_guard g;
  for (fat_inode &n : g_inodes) {
    if (!n.used || n.drive != d || n.sector != old_sector || n.index != old_index) continue;
    n.sector = to.sector;
    n.index = to.index;
    n.dir = to.dir;
    memcpy(n.raw, to.raw, 11);  // the rest is the open file's newest state
    n.lfn_count = to.lfn_count;
    memcpy(n.lfn_sector, to.lfn_sector, sizeof n.lfn_sector);
    memcpy(n.lfn_index, to.lfn_index, sizeof n.lfn_index);
  }
}

// ---- device transfers -----------------------------------------------------------

namespace {

// Directory chunks over written sectors take the new bytes (data NULL:
// the write failed, what the disk holds there is unknown: they are dropped).
void chunks_written(fat_drive *d, uint64_t sector, uint32_t count, const uint8_t *data) {
  for (int i = 0; i < d->chunk_count; i++) {
    fat_dir_chunk &c = d->chunks[i];
    // Skips empty chunks and those with no sector in common with the write. Both ranges are half
    // open, so a chunk ending exactly where the write begins doesn't count as touched.
    if (!c.count || c.sector >= sector + count || sector >= c.sector + c.count) continue;
    if (!data) {
      c.count = 0;
      continue;
    }
    // Only the overlap is copied. For a chunk of 8 sectors at 100 and a write of 8 sectors at 104,
    // from is 104 and to is 108, so 4 sectors go from the start of data to byte 2048 of the chunk.
    uint64_t from = c.sector > sector ? c.sector : sector;
    uint64_t to = c.sector + c.count < sector + count ? c.sector + c.count : sector + count;
    memcpy(c.data + ((from - c.sector) << FAT_SECTOR_SHIFT), data + ((from - sector) << FAT_SECTOR_SHIFT),
           size_t(to - from) << FAT_SECTOR_SHIFT);
  }
}

// Until the volume is open its size is still being read from the boot record, so the device size
// is the limit. Afterwards the volume's own size is.
uint64_t sector_limit(const fat_drive *d) { return d->open ? d->volume_sectors : d->total_sectors; }

// Common path for reads and writes: exactly one of rbuf and wbuf is set. It keeps the directory
// chunks in step with what was written but doesn't touch the block buffers. A caller that writes
// around the pool has to discard those itself.
int transfer(fat_drive *d, uint64_t sector, uint32_t count, void *rbuf, const void *wbuf) {
  if (count == 0) return 0;
  uint64_t limit = sector_limit(d);
  // Comparing count with limit - sector, after sector is known to be below limit, avoids a sum
  // that could wrap.
  if (sector >= limit || count > limit - sector) {
    logger_print(LOG_ERROR, "RTFS_FS: transfer outside the volume, sector %llu count %u, %s:%d\n",
                 (unsigned long long)sector, count, __FILE__, __LINE__);
    return FS_EIO;
  }
  // Bounds the byte count of one call to 4 MB, so it fits an int. A request for 10000 sectors goes
  // out as 8192 and then 1808.
  constexpr uint32_t k_chunk = 8192;  // sectors per device call
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = count - done < k_chunk ? count - done : k_chunk;
    int bytes = int(n << FAT_SECTOR_SHIFT);
    uint64_t at = (sector + done) << FAT_SECTOR_SHIFT;
    int st = 0;
    int r = rbuf ? fs_device_read(d->device, at, bytes, static_cast<uint8_t *>(rbuf) +
                                                          (uint64_t(done) << FAT_SECTOR_SHIFT),
                                  -1, &st)
                 : fs_device_write(d->device, at, bytes,
                                   static_cast<const uint8_t *>(wbuf) +
                                       (uint64_t(done) << FAT_SECTOR_SHIFT),
                                   -1, &st);
    if (r > 0) d->bytes += uint64_t(r);
    d->last_access = fat_seconds();
    if (r != bytes) {
      // A short transfer counts as a failure even though the device gave no error, so callers
      // never see a partial success.
      if (r >= 0 || st == 0) st = FS_EIO;
      if (lost_status(st)) d->device_lost = true;
      // The whole range is dropped, including pieces that earlier rounds did write, since the
      // chunks are brought up to date only after the last round.
      if (wbuf) chunks_written(d, sector, count, nullptr);
      return st;
    }
    done += n;
  }
  if (wbuf) chunks_written(d, sector, count, static_cast<const uint8_t *>(wbuf));
  return 0;
}

}  // namespace

int fat_dev_read(fat_drive *d, uint64_t sector, uint32_t count, void *buffer) {
  return transfer(d, sector, count, buffer, nullptr);
}

int fat_dev_write(fat_drive *d, uint64_t sector, uint32_t count, const void *buffer) {
  return transfer(d, sector, count, nullptr, buffer);
}

int fat_dev_ioctl(fat_drive *d, uint32_t command, void *argument) {
  int st = 0;
  if (fs_device_ioctl(d->device, command, argument, &st) < 0) {
    if (st == 0) st = FS_EIO;
    // A failed media query doesn't mark the device as lost; media_info reports it as no medium
    // instead.
    if (lost_status(st) && command != FS_IOC_GET_MEDIAINFO) d->device_lost = true;
    return st;
  }
  return 0;
}

// ---- block buffers -----------------------------------------------------------------

fat_blkbuf *fat_blk_get(fat_drive *d, uint64_t sector, bool read, int *status) {
  fat_blkbuf *b = nullptr;
  {
    fat_crit_guard g;
    for (fat_blkbuf *p = g_blk_hash[blk_hash(d, sector)]; p; p = p->hnext) {
      if (p->drive == d && p->sector == sector) {
        p->use++;
        p->stamp = ++g_blk_stamp;
        return p;
      }
    }
    fat_blkbuf *oldest = nullptr;
    // An unowned buffer is taken at once, otherwise the one with the lowest stamp that nobody
    // uses. Nothing is written back on eviction: changes that didn't go through fat_blk_write are
    // lost.
    for (fat_blkbuf &p : g_blk) {
      if (p.use) continue;
      if (!p.drive) {
        b = &p;
        break;
      }
      if (!oldest || p.stamp < oldest->stamp) oldest = &p;
    }
    if (!b) b = oldest;
    if (!b) {
      fat_report(FAT_REPORT_NO_BUFFER);
      *status = FS_ENOMEM;
      return nullptr;
    }
    // The old hash chain is found from the buffer's old drive and sector, so this must come before
    // the two are overwritten.
    blk_unhash(b);
    b->drive = d;
    b->sector = sector;
    b->use = 1;
    b->stamp = ++g_blk_stamp;
    unsigned h = blk_hash(d, sector);
    b->hnext = g_blk_hash[h];
    g_blk_hash[h] = b;
  }
  // The read runs outside FS CRIT, so other drives aren't held up by the device. The use count of
  // 1 set above keeps the buffer from being claimed by someone else meanwhile.
  if (read) {
    int st = fat_dev_read(d, sector, 1, b->data);
    if (st) {
      fat_crit_guard g;
      // Takes the buffer back out of the hash; otherwise the next lookup would find it and return
      // bytes that were never read.
      blk_unhash(b);
      b->use = 0;
      *status = st;
      return nullptr;
    }
  }
  return b;
}

// Writes through to the device at once. After a failure the buffer leaves the hash, so a later
// fat_blk_get reads the disk again. The caller still holds its use count and must put the buffer
// in either case.
int fat_blk_write(fat_blkbuf *b) {
  fat_drive *d = b->drive;
  // A buffer that has already lost its drive, through an earlier failed write or a dropped drive,
  // has no place to be written to.
  if (!d) return FS_EIO;
  int st = fat_dev_write(d, b->sector, 1, b->data);
  if (st) {
    fat_crit_guard g;
    blk_unhash(b);
  }
  return st;
}

void fat_blk_put(fat_blkbuf *b) {
  if (!b) return;
  if (!guards_ok(b)) {
    logger_print(LOG_ERROR, "RTFS_FS: block buffer guard bytes damaged, %s:%d\n", __FILE__,
                 __LINE__);
    OS_FATAL_ASSERT(guards_ok(b));
  }
  fat_crit_guard g;
  if (b->use > 0) b->use--;
}

// Forgets the cached sectors first to first + count - 1, for example 100 to 107 for a count of 8.
// Buffers in use keep their contents and their place in the hash.
void fat_blk_discard(fat_drive *d, uint64_t first, uint64_t count) {
  fat_crit_guard g;
  for (fat_blkbuf &b : g_blk)
    if (b.drive == d && b.use == 0 && b.sector >= first && b.sector - first < count) blk_unhash(&b);
}

// Unlike fat_blk_discard this also takes buffers still in use, after reporting them, since none
// may go on pointing at a drive that is being closed.
void fat_blk_drop_drive(fat_drive *d) {
  fat_crit_guard g;
  for (fat_blkbuf &b : g_blk) {
    if (b.drive != d) continue;
    if (b.use) {
      fat_report(FAT_REPORT_BUFFER_IN_USE);
      b.use = 0;
    }
    blk_unhash(&b);
  }
}

// ---- the FAT page cache -----------------------------------------------------------------

namespace {

// Both ends of the list are repaired when p is the newest or the oldest page. Every page stays in
// this list between calls, so c.oldest is there to be reused as long as the cache has a page.
void lru_unlink(fat_cache &c, fat_page *p) {
  if (p->newer) p->newer->older = p->older;
  else c.newest = p->older;
  if (p->older) p->older->newer = p->newer;
  else c.oldest = p->newer;
  p->newer = p->older = nullptr;
}

void lru_push_newest(fat_cache &c, fat_page *p) {
  p->older = c.newest;
  p->newer = nullptr;
  if (c.newest) c.newest->newer = p;
  c.newest = p;
  if (!c.oldest) c.oldest = p;
}

void page_unhash(fat_cache &c, fat_page *p) {
  // A page numbered -1 holds nothing and is in no hash chain. The chain is found from the number,
  // so callers reset the number only after this call.
  if (p->number < 0) return;
  fat_page **pp = &c.hash[p->number % FAT_PAGE_HASH];
  while (*pp && *pp != p) pp = &(*pp)->hnext;
  if (*pp) *pp = p->hnext;
  p->hnext = nullptr;
}

uint32_t page_sectors(const fat_drive *d, int64_t number) {
  uint64_t first = uint64_t(number) * FAT_PAGE_SECTORS;
  // The last page may cover fewer sectors than a full one. Without the cut, a write would run past
  // this FAT copy into the next copy or the root directory.
  uint64_t left = d->sec_per_fat - first;
  return left < FAT_PAGE_SECTORS ? uint32_t(left) : FAT_PAGE_SECTORS;
}

// Writes a page to each FAT copy kept up to date.
int page_write(fat_drive *d, fat_page *p) {
  uint32_t n = page_sectors(d, p->number);
  uint64_t off = uint64_t(p->number) * FAT_PAGE_SECTORS;
  int result = 0;
  for (uint32_t k = 0; k < d->fat_copies; k++) {
    // With num_fats at 1 only the active copy is written; otherwise each copy is. fat_volume_open
    // sets it to 1 when the boot record turns mirroring off.
    if (d->num_fats == 1 && k != d->active_fat) continue;
    int st = fat_dev_write(d, d->first_fat + uint64_t(k) * d->sec_per_fat + off, n, p->data);
    if (st) {
      fat_report(FAT_REPORT_FAT_WRITE);
      logger_print(LOG_DEBUG, "FATCACHE: Cache flush failed for FAT page %d\n", int(p->number));
      // The first error is kept but the remaining copies are still tried. The page stays dirty if
      // even one copy failed, so the next flush writes them all again.
      if (!result) result = st;
    }
  }
  if (!result) p->dirty = false;
  return result;
}

int page_read(fat_drive *d, fat_page *p, int64_t number) {
  uint32_t n = page_sectors(d, number);
  uint64_t off = uint64_t(number) * FAT_PAGE_SECTORS;
  int st = fat_dev_read(d, d->first_fat + uint64_t(d->active_fat) * d->sec_per_fat + off, n,
                        p->data);
  // A copy that cannot be read is taken from another one.
  for (uint32_t k = 0; st && k < d->fat_copies; k++)
    if (k != d->active_fat)
      st = fat_dev_read(d, d->first_fat + uint64_t(k) * d->sec_per_fat + off, n, p->data);
  return st;
}

// Finds a page by the last-used shortcut, then by hash, then by reusing the oldest page. The
// pointer holds only until the next page_get, which may reuse the same memory.
int page_get(fat_drive *d, int64_t number, fat_page **out) {
  fat_cache &c = d->cache;
  // The last page is already the newest in the list, so the list needs no change here.
  if (c.last && c.last->number == number) {
    *out = c.last;
    return 0;
  }
  fat_page *p = c.hash[number % FAT_PAGE_HASH];
  while (p && p->number != number) p = p->hnext;
  if (!p) {
    p = c.oldest;
    // A dirty page must reach the disk before its memory is reused. If that fails the page keeps
    // its number and data, and the request fails instead of losing FAT changes.
    if (p->dirty) {
      if (int st = page_write(d, p)) return st;
    }
    page_unhash(c, p);
    // Set before the read, so that a failed read, which may have overwritten the data, leaves an
    // empty page and not one with a wrong number.
    p->number = -1;
    if (int st = page_read(d, p, number)) return st;
    p->number = number;
    p->hnext = c.hash[number % FAT_PAGE_HASH];
    c.hash[number % FAT_PAGE_HASH] = p;
  }
  lru_unlink(c, p);
  lru_push_newest(c, p);
  c.last = p;
  *out = p;
  return 0;
}

int fat_byte(fat_drive *d, uint64_t offset, uint8_t **at) {
  fat_page *p;
  if (int st = page_get(d, int64_t(offset / FAT_PAGE_BYTES), &p)) return st;
  *at = p->data + offset % FAT_PAGE_BYTES;
  return 0;
}

// Marks the page that the latest fat_byte call returned. It must run before another fat_byte,
// which may move cache.last to a different page.
void page_dirty(fat_drive *d) {
  d->cache.last->dirty = true;
  d->fat_dirty = true;
}

}  // namespace

int fat_cache_open(fat_drive *d) {
  fat_cache &c = d->cache;
  memset(static_cast<void *>(&c), 0, sizeof c);
  uint64_t want = (d->sec_per_fat + FAT_PAGE_SECTORS - 1) / FAT_PAGE_SECTORS;
  if (want > FAT_PAGES_MAX) want = FAT_PAGES_MAX;
  int n = int(want);
  // Accepts a smaller cache when memory is short, but not below half, rounded up. For 5 wanted
  // pages it tries 5, 4 and 3 and then gives up.
  int least = (n + 1) / 2;
  while (n >= least && n > 0) {
    c.memory = static_cast<uint8_t *>(heap_malloc(size_t(n) * FAT_PAGE_BYTES));
    if (c.memory) break;
    n--;
  }
  if (!c.memory) {
    fat_report(FAT_REPORT_NO_CACHE);
    return FS_ENOMEM;
  }
  c.count = n;
  for (int i = 0; i < n; i++) {
    fat_page *p = &c.pages[i];
    p->number = -1;
    p->data = c.memory + size_t(i) * FAT_PAGE_BYTES;
    lru_push_newest(c, p);
  }
  return 0;
}

// Unwritten changes are thrown away here, so a caller that wants to keep them has to flush first.
void fat_cache_invalidate(fat_drive *d) {
  fat_cache &c = d->cache;
  for (int i = 0; i < c.count; i++) {
    page_unhash(c, &c.pages[i]);
    c.pages[i].number = -1;
    c.pages[i].dirty = false;
  }
  c.last = nullptr;
}

// Doesn't write dirty pages; with warn set it only logs each one.
void fat_cache_close(fat_drive *d, bool warn) {
  fat_cache &c = d->cache;
  for (int i = 0; i < c.count; i++)
    if (c.pages[i].dirty && warn)
      logger_print(LOG_DEBUG, "FATCACHE: Warning - FAT close for %s without write-through of page %d\n",
                   d->device_name, int(c.pages[i].number));
  heap_free(c.memory);
  memset(static_cast<void *>(&c), 0, sizeof c);
}

int fat_get_raw(fat_drive *d, uint32_t n, uint32_t *value) {
  if (n > d->max_cluster) return FS_EBADFORMAT;
  uint8_t *p;
  switch (d->fat_width) {
    case 8: {
      if (int st = fat_byte(d, uint64_t(n) * 4, &p)) return st;
      *value = le32(p);
      return 0;
    }
    case 4:
      if (int st = fat_byte(d, uint64_t(n) * 2, &p)) return st;
      *value = le16(p);
      return 0;
    default: {
      // FAT12 packs two entries into three bytes. Entry 2 starts at byte 3 and takes the low 12
      // bits of bytes 3 and 4; entry 3 starts at byte 4 and takes the high 12 bits of bytes 4 and
      // 5.
      uint64_t off = uint64_t(n) + n / 2;
      if (int st = fat_byte(d, off, &p)) return st;
      // The first byte is copied out before the second is fetched, because the two may lie in
      // different pages and the second fetch can reuse the first page's memory.
      uint32_t b0 = *p;
      if (int st = fat_byte(d, off + 1, &p)) return st;
      uint32_t v = b0 | uint32_t(*p) << 8;
      *value = (n & 1) ? v >> 4 : v & 0xFFF;
      return 0;
    }
  }
}

int fat_put_raw(fat_drive *d, uint32_t n, uint32_t value) {
  if (n > d->max_cluster) return FS_EBADFORMAT;
  uint8_t *p;
  switch (d->fat_width) {
    case 8:
      if (int st = fat_byte(d, uint64_t(n) * 4, &p)) return st;
      put32(p, value);
      page_dirty(d);
      return 0;
    case 4:
      if (int st = fat_byte(d, uint64_t(n) * 2, &p)) return st;
      p[0] = uint8_t(value);
      p[1] = uint8_t(value >> 8);
      page_dirty(d);
      return 0;
    default: {
      // Each byte shared with a neighbour keeps the neighbour's four bits. Writing 0xABC to entry
      // 3 puts C in the high half of byte 4 and AB in byte 5; to entry 2 it puts BC in byte 3 and
      // A in the low half of byte 4.
      uint64_t off = uint64_t(n) + n / 2;
      value &= 0xFFF;
      if (int st = fat_byte(d, off, &p)) return st;
      *p = (n & 1) ? uint8_t((*p & 0x0F) | (value << 4)) : uint8_t(value);
      // Marked dirty before the second fetch, which may switch to the next page or evict this one.
      page_dirty(d);
      if (int st = fat_byte(d, off + 1, &p)) return st;
      *p = (n & 1) ? uint8_t(value >> 4) : uint8_t((*p & 0xF0) | (value >> 8));
      page_dirty(d);
      return 0;
    }
  }
}

// Turns the width-specific end and bad marks into FAT_V_EOC and FAT_V_BAD, so the chain code needs
// no knowledge of the FAT type. Any value in the end range counts as the end, not just the one
// fat_put writes.
int fat_get(fat_drive *d, uint32_t n, uint32_t *value) {
  uint32_t v;
  if (int st = fat_get_raw(d, n, &v)) return st;
  switch (d->fat_width) {
    case 8:
      v &= FAT32_MASK;
      *value = v >= 0x0FFFFFF8 ? FAT_V_EOC : v == FAT32_BAD ? FAT_V_BAD : v;
      break;
    case 4:
      *value = v >= 0xFFF8 ? FAT_V_EOC : v == FAT16_BAD ? FAT_V_BAD : v;
      break;
    default:
      *value = v >= 0xFF8 ? FAT_V_EOC : v == FAT12_BAD ? FAT_V_BAD : v;
      break;
  }
  return 0;
}

int fat_put(fat_drive *d, uint32_t n, uint32_t value) {
  switch (d->fat_width) {
    case 8: {
      uint32_t old;
      // A FAT32 entry uses only 28 of its 32 bits. The old value is read first so that the upper
      // four are written back as they were.
      if (int st = fat_get_raw(d, n, &old)) return st;
      uint32_t v = value == FAT_V_EOC ? FAT32_EOC : value == FAT_V_BAD ? FAT32_BAD : value;
      return fat_put_raw(d, n, (old & ~FAT32_MASK) | (v & FAT32_MASK));
    }
    case 4:
      return fat_put_raw(d, n, value == FAT_V_EOC ? FAT16_EOC : value == FAT_V_BAD ? FAT16_BAD : value);
    default:
      return fat_put_raw(d, n, value == FAT_V_EOC ? FAT12_EOC : value == FAT_V_BAD ? FAT12_BAD : value);
  }
}

namespace {

int fsinfo_write(fat_drive *d) {
  if (d->fat_width != 8 || d->fsinfo_offset < 0 || d->write_protected) return 0;
  int st;
  fat_blkbuf *b = fat_blk_get(d, d->fsinfo_sector, true, &st);
  if (!b) return st;
  uint8_t *p = b->data + d->fsinfo_offset;
  if (le32(p) != FSI_STRUCT_SIG) {  // changed under us: leave it alone
    fat_blk_put(b);
    return 0;
  }
  uint32_t free_word = d->free_count >= 0 ? uint32_t(d->free_count) : FSI_UNKNOWN;
  // Skips the device write when the record already holds these values, as happens when FAT pages
  // changed but count and hint did not.
  if (le32(p + 4) == free_word && le32(p + 8) == d->hint) {
    fat_blk_put(b);
    return 0;
  }
  put32(p + 4, free_word);
  put32(p + 8, d->hint);
  st = fat_blk_write(b);
  fat_blk_put(b);
  if (st) fat_report(FAT_REPORT_FAT_WRITE);
  return st;
}

}  // namespace

// Tries FSINFO and each dirty page even after an error and returns the first one. fat_dirty is
// cleared only when everything succeeded, so a failed flush is repeated by the next call.
int fat_flush_fat(fat_drive *d) {
  if (!d->fat_dirty) return 0;
  int result = fsinfo_write(d);
  fat_cache &c = d->cache;
  for (int i = 0; i < c.count; i++) {
    fat_page *p = &c.pages[i];
    if (p->number < 0 || !p->dirty) continue;
    int st = page_write(d, p);
    if (st && !result) result = st;
  }
  if (!result) d->fat_dirty = false;
  return result;
}

// Gives the next cluster or FAT_V_EOC. Any other value that is not a usable cluster number, such
// as a free or bad mark in mid-chain, is reported as a broken volume.
int fat_next(fat_drive *d, uint32_t cluster, uint32_t *next) {
  uint32_t v;
  if (int st = fat_get(d, cluster, &v)) return st;
  if (v == FAT_V_EOC) {
    *next = FAT_V_EOC;
    return 0;
  }
  if (!fat_cluster_ok(d, v)) {
    logger_print(LOG_DEBUG, "RTFS_FS: broken cluster chain at %u (entry 0x%X), %s:%d\n", cluster, v,
                 __FILE__, __LINE__);
    return FS_EBADFORMAT;
  }
  *next = v;
  return 0;
}

// Counts the clusters and finds the last one. An empty chain (first 0) is valid and gives 0 for
// both; on an error both outputs are 0 as well.
int fat_chain_walk(fat_drive *d, uint32_t first, uint32_t *length, uint32_t *last) {
  *length = 0;
  *last = 0;
  if (first == 0) return 0;
  if (!fat_cluster_ok(d, first)) return FS_EBADFORMAT;
  uint32_t c = first;
  uint32_t n = 1;
  for (;;) {
    uint32_t nx;
    if (int st = fat_next(d, c, &nx)) return st;
    if (nx == FAT_V_EOC) break;
    // A sound chain can't have more clusters than the volume, so passing max_cluster proves a
    // loop. Without this test the walk would never end.
    if (++n > d->max_cluster) {
      logger_print(LOG_DEBUG, "RTFS_FS: loop in cluster chain from %u, %s:%d\n", first, __FILE__,
                   __LINE__);
      return FS_EBADFORMAT;
    }
    c = nx;
  }
  *length = n;
  *last = c;
  return 0;
}

// ---- allocation ----------------------------------------------------------------------

void fat_note_taken(fat_drive *d, uint32_t cluster, uint32_t count) {
  if (d->free_count >= 0) {
    d->free_count -= count;
    if (d->free_count < 0) d->free_count = -1;  // the count was wrong: count again
  } else if (d->count_pos) {
    // While a FAT32 count is running, clusters below count_pos have been read as free already and
    // must be taken off again. Those at or above it are read later with their new value, so
    // adjusting them too would count them twice.
    for (uint32_t i = 0; i < count; i++)
      if (cluster + i < d->count_pos) d->count_correction--;
  }
}

void fat_note_freed(fat_drive *d, uint32_t cluster) {
  if (d->free_count >= 0) {
    // The volume has max_cluster - 1 clusters, since numbering starts at 2, and the count is not
    // raised above that.
    if (d->free_count < int64_t(d->max_cluster) - 1) d->free_count++;
  } else if (d->count_pos && cluster < d->count_pos) {
    d->count_correction++;
  }
  // Pulls the hint back so that freed file space is found again. Clusters in the directory area
  // leave it alone, which keeps files from drifting down there.
  if (cluster >= d->dir_limit && cluster < d->hint) d->hint = cluster;
}

namespace {

// The first free cluster in [start, limit): 1 found, 0 none, or -status.
int find_free(fat_drive *d, uint32_t start, uint32_t limit, uint32_t *found) {
  if (start < 2) start = 2;
  if (limit > d->max_cluster + 1) limit = d->max_cluster + 1;
  for (uint32_t c = start; c < limit; c++) {
    uint32_t v;
    if (int st = fat_get(d, c, &v)) return -st;
    if (v == 0) {
      *found = c;
      return 1;
    }
  }
  return 0;
}

struct range {
  uint32_t start, limit;
};

int search_ranges(fat_drive *d, const range *r, int n, uint32_t *found) {
  for (int i = 0; i < n; i++) {
    // Callers may list ranges that turn out empty, such as from 2 to start when start is 2.
    if (r[i].start >= r[i].limit) continue;
    int k = find_free(d, r[i].start, r[i].limit, found);
    if (k) return k;
  }
  return 0;
}

}  // namespace

// Searches from the chain's last cluster up to the directory limit, then the part of that area
// below it, and only then the file area. With last 0 a new chain is started and nothing is linked.
int fat_alloc_dir_cluster(fat_drive *d, uint32_t last, uint32_t *cluster) {
  uint32_t start = (last >= 2 && last < d->dir_limit) ? last : 2;
  range r[] = {{start, d->dir_limit}, {2, start}, {d->dir_limit, d->max_cluster + 1}};
  uint32_t c = 0;
  int k = search_ranges(d, r, 3, &c);
  if (k < 0) return -k;
  if (k == 0) return FS_ENOSPC;
  // The new cluster gets its end mark before the old chain points to it, so an error in between
  // never leaves the chain leading into a free entry.
  if (int st = fat_put(d, c, FAT_V_EOC)) return st;
  if (last) {
    if (int st = fat_put(d, last, c)) return st;
  }
  fat_note_taken(d, c, 1);
  *cluster = c;
  return 0;
}

// Takes the first free cluster found and as many free ones directly behind it as are wanted and
// available. got may be less than n, so the caller repeats the call for the rest.
int fat_alloc_file_run(fat_drive *d, uint32_t last, uint32_t n, uint32_t *first, uint32_t *got) {
  uint32_t top = d->max_cluster + 1;
  range r[5];
  int nr = 0;
  if (last == 0) {
    r[nr++] = {d->hint, top};
    r[nr++] = {d->dir_limit, d->hint};
    r[nr++] = {2, d->dir_limit};
  } else {
    // The search begins at the file's own last cluster to continue it without a gap. With last
    // 100, hint 50 and directory limit 20 it tries 100 to the top, then 50 to 99, 20 to 49 and 2
    // to 19. The closing range spans the whole volume, so no free cluster is missed whatever the
    // order of last, hint and limit.
    r[nr++] = {last, top};
    if (last >= d->hint) r[nr++] = {d->hint, last};
    if (d->dir_limit < last) r[nr++] = {d->dir_limit, d->hint};
    r[nr++] = {2, d->dir_limit};
    r[nr++] = {2, top};
  }
  uint32_t c = 0;
  int k = search_ranges(d, r, nr, &c);
  if (k < 0) return -k;
  if (k == 0) return FS_ENOSPC;
  uint32_t count = 1;
  while (count < n && c + count <= d->max_cluster) {
    uint32_t v;
    if (int st = fat_get(d, c + count, &v)) return st;
    if (v != 0) break;
    count++;
  }
  // The run is linked inside and given its end mark first, and joined to the file last. An error
  // before that join leaves the file's old chain ending where it did.
  for (uint32_t i = 0; i + 1 < count; i++)
    if (int st = fat_put(d, c + i, c + i + 1)) return st;
  if (int st = fat_put(d, c + count - 1, FAT_V_EOC)) return st;
  if (last) {
    if (int st = fat_put(d, last, c)) return st;
  }
  fat_note_taken(d, c, count);
  // The hint moves only when the run reaches it. With the hint at 50, a run of 48 to 52 moves it
  // to 53, while one of 30 to 34 leaves it. Past the last cluster it wraps to the directory limit.
  if (c + count - 1 >= d->hint) {
    d->hint = c + count;
    if (d->hint > d->max_cluster) d->hint = d->dir_limit;
  }
  *first = c;
  *got = count;
  return 0;
}

int fat_free_chain(fat_drive *d, uint32_t first) {
  d->walk_valid = false;  // a directory's chain may be gone
  uint32_t c = first;
  uint32_t steps = 0;
  // Each entry is read before it is cleared, since clearing destroys the link to the rest. The
  // step limit bounds the walk even on a damaged chain.
  while (fat_cluster_ok(d, c) && steps++ <= d->max_cluster) {
    uint32_t nx;
    if (int st = fat_get(d, c, &nx)) return st;
    if (nx == 0) break;  // already free: the chain was broken or looped back
    if (int st = fat_put(d, c, 0)) return st;
    fat_note_freed(d, c);
    if (nx == FAT_V_EOC || nx == FAT_V_BAD) break;
    c = nx;
  }
  return 0;
}

int fat_truncate_chain(fat_drive *d, uint32_t keep) {
  uint32_t nx;
  if (int st = fat_get(d, keep, &nx)) return st;
  // The kept part is closed before the tail is freed. If freeing then fails, some clusters stay
  // marked as taken but the file never leads into freed ones.
  if (int st = fat_put(d, keep, FAT_V_EOC)) return st;
  if (fat_cluster_ok(d, nx)) return fat_free_chain(d, nx);
  return 0;
}

// ---- free space ---------------------------------------------------------------------

namespace {

// Waits, with the drive lock released, until no count or query runs.
void wait_scan(fat_drive *d) {
  // The lock is free during the sleep, so anything may have changed by the return, even the volume
  // being closed. Callers therefore test d->open afterwards.
  while (d->scan_busy) {
    os_sem_post(d->sem);
    OS_SLEEP(2);
    OS_SEM_WAIT(d->sem);
  }
}

// A buffer for FAT chunks: 64 KB, halved while allocation fails.
uint8_t *chunk_buffer(uint32_t *size) {
  for (uint32_t s = 65536; s >= FAT_SECTOR; s /= 2) {
    auto *p = static_cast<uint8_t *>(heap_malloc(s));
    if (p) {
      *size = s;
      return p;
    }
  }
  return nullptr;
}

// Walks the FAT32 entries 2..max in chunks read from the disk, calling
// visit(cluster, value) for each; the drive lock is released between
// chunks when release is set. 0, 5/28 on failure, or 5 when aborted.
template <typename Visit>
int fat32_chunks(fat_drive *d, bool track_pos, int fail_status, Visit visit) {
  uint32_t size;
  uint8_t *buf = chunk_buffer(&size);
  if (!buf) return fail_status;
  int result = 0;
  for (uint64_t entry = 0; entry <= d->max_cluster;) {
    // The chunks are read straight from the disk, past the page cache, so dirty pages must be
    // written first. It is repeated for each chunk because others can change the FAT while the
    // lock is released.
    if (int st = fat_flush_fat(d)) {
      result = st;
      break;
    }
    // A sector holds 128 entries of 4 bytes, and entry always advances by whole sectors, so it
    // stays a multiple of 128. A full 64 KB buffer covers 16384 entries per round.
    uint64_t sector = entry / (FAT_SECTOR / 4);
    uint64_t left = d->sec_per_fat - sector;
    uint32_t n = uint32_t(left < size / FAT_SECTOR ? left : size / FAT_SECTOR);
    if (n == 0) break;
    int st = fat_dev_read(d, d->first_fat + uint64_t(d->active_fat) * d->sec_per_fat + sector, n, buf);
    if (st) {
      result = fail_status;
      break;
    }
    uint64_t end = entry + uint64_t(n) * (FAT_SECTOR / 4);
    // Changes below the end of what was read are corrected by the caller.
    if (track_pos) d->count_pos = uint32_t(end > d->max_cluster ? d->max_cluster + 1 : end);
    // The lock is free while the buffer is examined, so visit may use only data that belongs to
    // this scan and must not touch the drive's state.
    os_sem_post(d->sem);
    for (uint64_t e = entry; e < end && e <= d->max_cluster; e++)
      if (e >= 2) visit(uint32_t(e), le32(buf + (e - entry) * 4) & FAT32_MASK);
    OS_SEM_WAIT(d->sem);
    entry = end;
    // With the lock back, an abort request or a closed volume ends the scan before the drive is
    // used again.
    if (d->scan_abort || !d->open) {
      result = FS_EIO;
      break;
    }
  }
  heap_free(buf);
  return result;
}

}  // namespace

// Returns the remembered count or makes one first. A FAT32 count can take long and gives the lock
// up in between; scan_busy makes other queries wait for it. FAT12 and FAT16 have few entries and
// are counted through the page cache with the lock held.
int fat_free_bytes(fat_drive *d, uint64_t *bytes) {
  wait_scan(d);
  if (!d->open) return FS_EACCES;
  if (d->free_count < 0) {
    if (d->fat_width != 8) {
      int64_t n = 0;
      for (uint32_t c = 2; c <= d->max_cluster; c++) {
        uint32_t v;
        if (int st = fat_get(d, c, &v)) return st;
        n += v == 0;
      }
      d->free_count = n;
    } else {
      d->scan_busy = true;
      d->count_pos = 0;
      d->count_correction = 0;
      int64_t counted = 0;
      int st = fat32_chunks(d, true, FS_EIO, [&](uint32_t, uint32_t v) { counted += v == 0; });
      d->scan_busy = false;
      d->count_pos = 0;
      if (st) return st;
      // The lock has been held since the last chunk was checked, so no change can fall between the
      // final correction and this sum.
      d->free_count = counted + d->count_correction;
      if (d->free_count < 0) d->free_count = 0;
      d->fat_dirty = true;  // the count goes to FSINFO
      fat_flush_fat(d);
    }
  }
  *bytes = uint64_t(d->free_count) * d->bytes_per_cluster;
  return 0;
}

int fat_free_extents(fat_drive *d, fat_extent_query *q) {
  wait_scan(d);
  if (!d->open) return FS_EACCES;
  // Each extent uses up two units of capacity, an address and a length, so a capacity of 10 has
  // room for 5 extents.
  uint32_t room = q->capacity / 2;
  uint64_t min = q->min_length ? q->min_length : 1;
  uint32_t found = 0;
  uint32_t run_start = 0, run_len = 0;
  // Closes the current run and reports it if it is long enough. found goes on counting when the
  // array is full or absent, so the result tells the caller how many extents there are and not how
  // many were stored.
  auto end_run = [&]() {
    if (run_len && uint64_t(run_len) * d->bytes_per_cluster >= min) {
      if (found < room && q->array) {
        q->array[found].address = fat_cluster_sector(d, run_start) << FAT_SECTOR_SHIFT;
        q->array[found].length = uint64_t(run_len) * d->bytes_per_cluster;
      }
      found++;
    }
    run_len = 0;
  };
  auto visit = [&](uint32_t c, uint32_t v) {
    if (v == 0) {
      if (!run_len) run_start = c;
      run_len++;
    } else {
      end_run();
    }
  };
  if (d->fat_width == 8) {
    d->scan_busy = true;
    int st = fat32_chunks(d, false, FS_ENOSPC, visit);
    d->scan_busy = false;
    d->count_pos = 0;
    if (st) return FS_ENOSPC;
  } else {
    for (uint32_t c = 2; c <= d->max_cluster; c++) {
      uint32_t v;
      if (fat_get(d, c, &v)) return FS_ENOSPC;
      visit(c, v);
    }
  }
  // A run reaching the last cluster meets no used entry behind it, so it has to be closed here.
  end_run();
  q->result = found;
  return 0;
}

// ---- drive check, volume open and close -------------------------------------------------

namespace {

constexpr uint32_t k_media_ready = 0x10000000;
constexpr uint32_t k_media_format = 0x20000000;

int media_info(fat_drive *d, fs_media_info *mi) {
  memset(mi, 0, sizeof *mi);
  if (fat_dev_ioctl(d, FS_IOC_GET_MEDIAINFO, mi)) return FS_ENOMEDIUM;
  if (!(mi->flags & FS_MEDIA_PRESENT)) return FS_ENOMEDIUM;
  return 0;
}

uint32_t boot_serial(const uint8_t *b) {
  // A zero 16-bit FAT size marks the FAT32 layout, where the serial number lies elsewhere. The
  // test matches the one in fat_volume_open, so the result can be compared with d->serial.
  return le16(b + BS_FAT16_SIZE) == 0 ? le32(b + BS32_SERIAL) : le32(b + BS16_SERIAL);
}

// dst needs n + 1 bytes. Only the padding at the end is removed: spaces inside a label stay, and a
// field of spaces becomes an empty string.
void copy_text(char *dst, const uint8_t *src, int n) {
  memcpy(dst, src, size_t(n));
  dst[n] = 0;
  for (int i = n - 1; i >= 0 && dst[i] == ' '; i--) dst[i] = 0;
}

int bad_volume(const char *what, unsigned long long value) {
  logger_print(LOG_DEBUG, "RTFS_FS: boot record refused: %s %llu, %s:%d\n", what, value, __FILE__,
               __LINE__);
  return FS_EBADFORMAT;
}

// Writes the device geometry's media descriptor where the boot record holds 0.
void correct_media(fat_drive *d, uint8_t *boot) {
  fs_geometry g;
  if (fs_device_get_geometry(d->device, &g) != 0 || g.media_descriptor == 0) return;
  logger_print(LOG_DEBUG, "FORMAT: Correcting media descriptor byte for drive %s\n", d->device_name);
  boot[BS_MEDIA] = g.media_descriptor;
  d->media_desc = g.media_descriptor;
  // On protected media the value is corrected in memory only.
  if (d->write_protected) return;
  fat_dev_write(d, 0, 1, boot);
  // FAT32 volumes conventionally keep a copy of the boot record in sector 6. It is changed only if
  // that sector is reserved and carries the boot signature byte.
  if (d->root_entries == 0 && d->reserved > 6) {
    uint8_t b6[FAT_SECTOR];
    if (fat_dev_read(d, 6, 1, b6) == 0 && b6[BS_BOOT_SIGNATURE] == 0x55) {
      b6[BS_MEDIA] = g.media_descriptor;
      fat_dev_write(d, 6, 1, b6);
    }
  }
  for (uint32_t k = 0; k < d->fat_copies; k++) {
    uint8_t f[FAT_SECTOR];
    uint64_t s = d->first_fat + uint64_t(k) * d->sec_per_fat;
    if (fat_dev_read(d, s, 1, f) == 0) {
      f[0] = g.media_descriptor;
      fat_dev_write(d, s, 1, f);
    }
  }
  fat_dev_ioctl(d, FS_IOC_CACHE_FLUSH, nullptr);
}

}  // namespace

// Checks the boot record field by field before a value is used to compute another, then opens the
// page cache, picks the allocation start and opens the directory chunks. Needs total_sectors set
// beforehand, as it bounds the first reads. On any error the volume stays closed and what was
// allocated here is released.
int fat_volume_open(fat_drive *d) {
  uint8_t b[FAT_SECTOR];
  d->open = false;
  if (int st = fat_dev_read(d, 0, 1, b)) {
    fat_report(FAT_REPORT_BOOT_READ);
    return st;
  }
  if ((b[BS_JUMP] != 0xE9 && b[BS_JUMP] != 0xEB) || le16(b + BS_BYTES_PER_SECTOR) != FAT_SECTOR) {
    fat_report(FAT_REPORT_NOT_FAT);
    return FS_EBADFORMAT;
  }
  uint32_t spc = b[BS_SEC_PER_CLUSTER];
  // Must be a power of two, because the shift and mask derived from it replace division. 8 sectors
  // give a shift of 3, 4096 bytes per cluster and a mask of 4095.
  if (spc == 0 || (spc & (spc - 1)) != 0) return bad_volume("sectors per cluster", spc);
  d->sec_per_cluster = spc;
  d->cluster_shift = 0;
  while ((1u << d->cluster_shift) < spc) d->cluster_shift++;
  d->bytes_per_cluster = spc * FAT_SECTOR;
  d->cluster_mask = d->bytes_per_cluster - 1;
  d->reserved = le16(b + BS_RESERVED);
  if (d->reserved == 0) return bad_volume("reserved sectors", 0);
  d->fat_copies = b[BS_NUM_FATS];
  if (d->fat_copies == 0 || d->fat_copies > 16) return bad_volume("FATs", d->fat_copies);
  d->root_entries = le16(b + BS_ROOT_ENTRIES);
  uint64_t total = le16(b + BS_TOTAL16) ? le16(b + BS_TOTAL16) : le32(b + BS_TOTAL32);
  if (total == 0 || total > d->total_sectors) return bad_volume("total sectors", total);
  d->media_desc = b[BS_MEDIA];
  uint32_t fat16_size = le16(b + BS_FAT16_SIZE);
  bool fat32_layout = fat16_size == 0;
  d->sec_per_fat = fat32_layout ? le32(b + BS32_FAT_SIZE) : fat16_size;
  if (d->sec_per_fat == 0) return bad_volume("sectors per FAT", 0);
  d->sec_per_track = le16(b + BS_SEC_PER_TRACK);
  d->heads = le16(b + BS_HEADS);
  d->hidden = le32(b + BS_HIDDEN);
  d->first_fat = d->reserved;
  d->root_first = d->first_fat + uint64_t(d->fat_copies) * d->sec_per_fat;
  d->root_sectors = (d->root_entries * DIR_ENTRY + FAT_SECTOR - 1) / FAT_SECTOR;
  d->first_data = d->root_first + d->root_sectors;
  if (d->first_data >= total) return bad_volume("first data sector", d->first_data);
  uint64_t clusters = (total - d->first_data) >> d->cluster_shift;
  // The upper limit keeps the highest cluster number, clusters + 1, at 0x0FFFFFF6, just below the
  // FAT32 bad-cluster mark.
  if (clusters == 0 || clusters > 0x0FFFFFF5) return bad_volume("clusters", clusters);
  // A record with the FAT32 fields is FAT32 whatever its cluster count, as
  // other systems read it (mkfs.fat makes small FAT32 volumes); without
  // them the published rule gives FAT12 or FAT16, and FAT16 cannot hold
  // 65525 clusters or more.
  if (fat32_layout) d->fat_width = 8;
  else if (clusters < FAT12_CLUSTERS_BELOW) d->fat_width = 3;
  else if (clusters < FAT16_CLUSTERS_BELOW) d->fat_width = 4;
  else return bad_volume("clusters for FAT16", clusters);
  // Two extra entries are counted because the first two belong to no cluster. A floppy with 2847
  // clusters needs (2849 * 3 + 1) / 2 = 4274 bytes, which fit its 9 sectors per FAT. A smaller FAT
  // would let entry lookups run beyond its end.
  uint64_t fat_bytes = d->fat_width == 8   ? (clusters + 2) * 4
                       : d->fat_width == 4 ? (clusters + 2) * 2
                                           : ((clusters + 2) * 3 + 1) / 2;
  if (fat_bytes > d->sec_per_fat * FAT_SECTOR) return bad_volume("FAT too small for clusters", clusters);
  d->max_cluster = uint32_t(clusters + 1);
  d->volume_sectors = total;
  d->num_fats = d->fat_copies;
  d->active_fat = 0;
  d->fsinfo_sector = 0;
  d->fsinfo_offset = -1;
  d->root_cluster = 0;
  if (d->fat_width == 8) {
    if (d->root_entries != 0) return bad_volume("root entries", d->root_entries);
    if (le16(b + BS32_VERSION) != 0) return bad_volume("version", le16(b + BS32_VERSION));
    uint16_t ext = le16(b + BS32_EXT_FLAGS);
    if (ext & BS32_NO_MIRROR) {
      d->active_fat = ext & BS32_ACTIVE_FAT_MASK;
      if (d->active_fat >= d->fat_copies) return bad_volume("active FAT", d->active_fat);
      d->num_fats = 1;
    }
    d->root_cluster = le32(b + BS32_ROOT_CLUSTER);
    if (!fat_cluster_ok(d, d->root_cluster)) return bad_volume("root cluster", d->root_cluster);
    d->serial = le32(b + BS32_SERIAL);
    copy_text(d->label, b + BS32_LABEL, 11);
    copy_text(d->system_id, b + BS32_FSTYPE, 8);
  } else {
    if (d->root_entries == 0) return bad_volume("root entries", 0);
    d->serial = le32(b + BS16_SERIAL);
    copy_text(d->label, b + BS16_LABEL, 11);
    copy_text(d->system_id, b + BS16_FSTYPE, 8);
  }
  // Done before the page cache is opened, so no cached page can hold the old first byte of the
  // FAT.
  if (d->media_desc == 0) correct_media(d, b);

  if (int st = fat_cache_open(d)) return st;
  d->open = true;  // transfers are now bounded by the volume
  uint32_t v;
  // Reads entry 0 as a test that the FAT can be read at all; page_read has tried the other copies
  // by the time this fails.
  if (fat_get_raw(d, 0, &v) != 0) {
    fat_report(FAT_REPORT_FAT_READ);
    fat_cache_close(d, false);
    d->open = false;
    return FS_EIO;
  }
  d->free_count = -1;
  d->count_pos = 0;
  if (d->fat_width == 8) {
    uint32_t fsi = le16(b + BS32_FSINFO);
    uint32_t next = FSI_UNKNOWN;
    uint8_t s[FAT_SECTOR];
    // FSINFO is only a help: if its sector number is out of range or can't be read, the volume
    // still opens with an unknown free count.
    if (fsi >= 1 && fsi < d->reserved && fat_dev_read(d, fsi, 1, s) == 0) {
      // The signature is looked for at every byte offset and the place is kept for fsinfo_write.
      // The limit leaves room for the two words behind it.
      for (int off = 0; off + 12 <= int(FAT_SECTOR); off++) {
        if (le32(s + off) != FSI_STRUCT_SIG) continue;
        d->fsinfo_sector = fsi;
        d->fsinfo_offset = off;
        uint32_t free_word = le32(s + off + 4);
        next = le32(s + off + 8);
        // 0 and counts above the cluster count are not believed.
        d->free_count = (free_word == 0 || free_word > clusters) ? -1 : int64_t(free_word);
        break;
      }
    }
    if (!fat_cluster_ok(d, next)) {
      // Unknown or out of range: take the first free cluster.
      next = 2;
      for (uint32_t c = 2; c <= d->max_cluster; c++) {
        uint32_t e;
        if (fat_get(d, c, &e)) break;
        if (e == 0) {
          next = c;
          break;
        }
      }
    }
    // The first free cluster known at opening becomes both the border of the directory area and
    // the start for files. Later only the hint moves.
    d->dir_limit = d->hint = next;
  } else {
    // Without FSINFO a thirty-second of the volume is set aside for directories: cluster 89 is the
    // border when max_cluster is 2848.
    uint32_t lim = d->max_cluster / 32;
    d->dir_limit = d->hint = lim < 2 ? 2 : lim;
  }
  if (int st = fat_chunks_open(d)) {
    fat_cache_close(d, false);
    d->open = false;
    return st;
  }
  return 0;
}

int fat_chunks_open(fat_drive *d) {
  d->chunk_sectors = d->sec_per_cluster;
  uint32_t bytes = d->chunk_sectors << FAT_SECTOR_SHIFT;
  // No more chunks than the volume holds directory space for.
  uint64_t most = uint64_t(d->max_cluster) + d->root_sectors / d->chunk_sectors + 1;
  int n = int(FAT_DIR_CACHE_BYTES / bytes);
  if (uint64_t(n) > most) n = int(most);
  // A minimum of 4 chunks holds even when large clusters would leave fewer within the cache size.
  if (n < 4) n = 4;
  d->chunks = static_cast<fat_dir_chunk *>(heap_calloc(size_t(n), sizeof(fat_dir_chunk)));
  // All chunks share one block of memory, with chunks[0].data at its start. fat_chunks_close
  // relies on that, so the array must not be reordered by moving data pointers.
  uint8_t *mem = static_cast<uint8_t *>(heap_malloc(size_t(n) * bytes));
  if (!d->chunks || !mem) {
    heap_free(d->chunks);
    heap_free(mem);
    d->chunks = nullptr;
    return FS_ENOMEM;
  }
  for (int i = 0; i < n; i++) d->chunks[i].data = mem + size_t(i) * bytes;
  d->chunk_count = n;
  d->chunk_stamp = 0;
  d->chunk_last = nullptr;
  d->walk_valid = false;
  return 0;
}

void fat_chunks_close(fat_drive *d) {
  if (d->chunks) heap_free(d->chunks[0].data);
  heap_free(d->chunks);
  d->chunks = nullptr;
  d->chunk_count = 0;
  d->chunk_last = nullptr;
  d->walk_valid = false;
}

namespace {

// The open files of a drive (a copy of the pointers, taken under FS CRIT:
// other drives allocate and free slots of the same table meanwhile).
int drive_files(fat_drive *d, fat_file **out) {
  fat_crit_guard g;
  int n = 0;
  for (fat_file &f : g_fat_files)
    if (f.used && f.drive == d) out[n++] = &f;
  return n;
}

}  // namespace

// Releases everything that refers to the drive but writes nothing: dirty FAT pages are logged and
// dropped. Call fat_drive_flush first if changes are to be kept.
void fat_volume_close(fat_drive *d) {
  if (!d->open) return;
  fat_search *searches[FAT_SEARCHES_MAX];
  int ns = 0;
  {
    fat_crit_guard g;
    // The pointers are collected first and released after FS CRIT is left, because fat_inode_put
    // and fat_search_free enter it themselves.
    for (fat_search &s : g_fat_searches)
      if (s.used && s.drive == d) searches[ns++] = &s;
  }
  for (int i = 0; i < ns; i++) {
    fat_inode_put(searches[i]->dir_inode);
    fat_search_free(searches[i]);
  }
  fat_file *files[FAT_FILES_MAX];
  int nf = drive_files(d, files);
  for (int i = 0; i < nf; i++) {
    fat_inode_put(files[i]->inode);
    fat_file_free(files[i]);
  }
  {
    fat_crit_guard g;
    // Clears inodes whose open count is still above zero after the files and searches are gone, so
    // none outlives the volume.
    for (fat_inode &n : g_inodes)
      if (n.used && n.drive == d) n.used = false;
  }
  fat_blk_drop_drive(d);
  fat_cache_close(d, true);
  fat_chunks_close(d);
  d->open = false;
}

// Goes on after an error so that one failing file doesn't keep the others or the FAT from being
// written. The first error is returned.
int fat_drive_flush(fat_drive *d) {
  int result = 0;
  fat_file *files[FAT_FILES_MAX];
  int nf = drive_files(d, files);
  for (int i = 0; i < nf; i++) {
    if (int st = fat_file_sync_entry(files[i])) {
      if (!result) result = st;
    }
  }
  if (int st = fat_flush_fat(d)) {
    if (!result) result = st;
  }
  return result;
}

// For an open volume this confirms that the same medium is still there; for a closed one it
// examines the device and opens the volume. An open volume is not closed here when the check
// fails.
int fat_drive_check(fat_drive *d) {
  fs_media_info mi;
  if (d->open) {
    if (d->device_lost) {
      if (fat_dev_ioctl(d, FS_IOC_CHECK_ALIVE, nullptr)) return FS_ENXIO;
      d->device_lost = false;
    }
    if (media_info(d, &mi)) return FS_ENOMEDIUM;
    d->write_protected = mi.flags & FS_MEDIA_WRITE_PROTECTED;
    // A new change count alone doesn't mean another medium. If capacity and boot serial still
    // match, the volume stays open and the new count is remembered; otherwise the caller gets
    // FS_EMEDIACHG.
    if (mi.change_count != d->media_id) {
      uint8_t b[FAT_SECTOR];
      if (mi.capacity != d->capacity || fat_dev_read(d, 0, 1, b) != 0 || boot_serial(b) != d->serial)
        return FS_EMEDIACHG;
      d->media_id = mi.change_count;
    }
    return 0;
  }
  if (fat_dev_ioctl(d, FS_IOC_CHECK_ALIVE, nullptr)) return FS_EBADFORMAT;
  if (media_info(d, &mi)) return FS_EBADFORMAT;
  if (mi.block_size != FAT_SECTOR || mi.capacity < FAT_SECTOR || !(mi.flags & k_media_ready) ||
      !(mi.flags & (k_media_format | FS_MEDIA_WRITE_PROTECTED)))
    return FS_EBADFORMAT;
  d->capacity = mi.capacity;
  d->media_id = mi.change_count;
  d->removable = mi.flags & FS_MEDIA_REMOVABLE;
  d->write_protected = mi.flags & FS_MEDIA_WRITE_PROTECTED;
  // Has to be set before fat_volume_open, whose first reads are checked against it.
  d->total_sectors = mi.capacity / FAT_SECTOR;
  return fat_volume_open(d);
}

// Translates a driver result into a file system status. Any value not listed, positive ones
// included, becomes FS_EIO, so an unknown result is never taken for success.
int fs_driver_error_status(int r) {
  switch (r) {
    case 0: return 0;
    case -1: return FS_ENXIO;
    case -9:
    case -24: return FS_EACCES;
    case -2:
    case -11:
    case -21:
    case -23: return FS_EAGAIN;
    case -20: return FS_EMEDIACHGREQ;
    case -17: return FS_EBADFORMAT;
    case -12:
    case -14:
    case -15: return FS_ENOMEDIUM;
    case -13: return FS_EMEDIACHG;
    case -8: return FS_EDEVNOSUPP;
    case -6: return FS_EINVAL;
    default: return FS_EIO;
  }
}
