// CHKDSK: checks and mends a FAT32 volume after an unclean shutdown. It
// works on the device directly, below the FAT engine, through a disk cache
// of its own (`dskcache`), and writes its report to the caller's stream.
//
// Steps: boot sectors (primary and backup, corrected ones written back);
// the two FAT copies made equal and their flag bits cleared; the volume
// marked in use; every directory from the root down and every file chain
// followed, marking each cluster visited (bit 31 of its FAT entry) and
// cutting chains that run into free, bad, out-of-range or already visited
// clusters; clusters left unvisited are freed as lost; the flag bits are
// cleared again, the free count written to FSINFO and the volume marked
// clean. In the root the directories whose names begin with "VIDEO" are
// checked first, so that where two chains claim one cluster the recording
// keeps it.
//
// Boot-record corrections that would move the volume's areas (number of
// FATs, root entries, FAT mirroring, a sector count larger than the medium)
// are not written: such a record counts as bad and the backup is used.
// Files of 0 bytes are kept (a start cluster they carry is cleared and its
// chain reclaimed as lost). FAT12 and FAT16 volumes are not checked (-8).
#include <cctype>
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "fs/fat/fat_private.h"

namespace {

// ---- the disk cache -------------------------------------------------------------

constexpr int k_blocks = 100;
// Blocks start at multiples of 8 sectors, whatever lies there, so one block can hold the end of
// one volume area and the start of the next. With 512-byte sectors a block is 4096 bytes and the
// 100 blocks take 409600 bytes.
constexpr int k_block_sectors = 8;
constexpr int k_block_bytes = k_block_sectors * int(FAT_SECTOR);
constexpr int k_hash = 256;
constexpr int DSK_NO_DEVICE = -1;
constexpr int DSK_NO_MEMORY = -2;
constexpr int DSK_FLUSH_FAIL = -4;
constexpr int DSK_READ_FAIL = -5;
constexpr int DSK_NO_BLOCK = -6;

// DSK_DIRTY announces that the caller is about to change the returned bytes. The block is marked
// at once, so the change has to be made before the next dsk_get, which may evict the block.
enum dsk_mode { DSK_READ, DSK_DIRTY };

// After dsk_open a block stays in the use list, but it is in a hash chain only while `number` is 0
// or more. `data` points into the one allocation the cache owns and is not freed by itself.
struct dsk_block {
  int64_t number;  // -1 empty
  bool dirty;
  dsk_block *hnext;
  dsk_block *newer;
  dsk_block *older;
  uint8_t *data;
};

// A write-back cache that evicts the least recently used block. Lookups go through `hash`, chained
// by `hnext`; the age order runs from `newest` to `oldest`. A null `memory` means the cache is not
// open.
struct dskcache {
  fs_dte *dev;
  uint64_t sectors;  // of the device entry
  dsk_block blocks[k_blocks];
  dsk_block *hash[k_hash];
  dsk_block *newest;
  dsk_block *oldest;
  uint8_t *memory;
};

// Reads when rbuf is given, otherwise writes from wbuf. Returns 0 only for a full transfer; a
// short one without a status of its own becomes FS_EIO.
int dev_io(fs_dte *dev, uint64_t limit, uint64_t sector, uint32_t count, void *rbuf,
           const void *wbuf) {
  // Written as a subtraction so that a huge sector number cannot wrap: `sector + count` could
  // overflow and pass, whereas `limit - sector` is known to be positive once the first test has
  // failed.
  if (sector >= limit || count > limit - sector) return FS_EIO;
  int st = 0;
  int bytes = int(count * FAT_SECTOR);
  int r = rbuf ? fs_device_read(dev, sector * FAT_SECTOR, bytes, rbuf, -1, &st)
               : fs_device_write(dev, sector * FAT_SECTOR, bytes, wbuf, -1, &st);
  return r == bytes ? 0 : (st ? st : FS_EIO);
}

// A missing neighbour means the block is an end of the list, so the list's own end pointer moves
// instead.
void dsk_unlink(dskcache &c, dsk_block *b) {
  if (b->newer) b->newer->older = b->older;
  else c.newest = b->older;
  if (b->older) b->older->newer = b->newer;
  else c.oldest = b->newer;
  b->newer = b->older = nullptr;
}

// Expects a block that is not in the list. The first block pushed into an empty list becomes both
// newest and oldest.
void dsk_push(dskcache &c, dsk_block *b) {
  b->older = c.newest;
  b->newer = nullptr;
  if (c.newest) c.newest->newer = b;
  c.newest = b;
  if (!c.oldest) c.oldest = b;
}

void dsk_unhash(dskcache &c, dsk_block *b) {
  // An empty block has number -1, which is in no chain and would give a negative index below.
  if (b->number < 0) return;
  dsk_block **pp = &c.hash[b->number % k_hash];
  while (*pp && *pp != b) pp = &(*pp)->hnext;
  if (*pp) *pp = b->hnext;
  b->hnext = nullptr;
}

// The last block of the device may be partial: with 1003 sectors, block 125 starts at sector 1000
// and has 3 sectors. The block must start inside the device, or the subtraction wraps.
uint32_t block_count(const dskcache &c, int64_t number) {
  uint64_t first = uint64_t(number) * k_block_sectors;
  uint64_t left = c.sectors - first;
  return left < uint64_t(k_block_sectors) ? uint32_t(left) : uint32_t(k_block_sectors);
}

int dsk_write_block(dskcache &c, dsk_block *b) {
  if (dev_io(c.dev, c.sectors, uint64_t(b->number) * k_block_sectors, block_count(c, b->number),
             nullptr, b->data))
    return DSK_FLUSH_FAIL;
  // Cleared only after a successful write, so a block that failed stays dirty and a later flush
  // tries it again.
  b->dirty = false;
  return 0;
}

// Zeroing comes first, so that after a failure `memory` is null and dsk_get refuses to work. The
// blocks are then queued empty, block 0 being the first to be used.
int dsk_open(dskcache &c, fs_dte *dev, uint64_t sectors) {
  memset(static_cast<void *>(&c), 0, sizeof c);
  if (!dev) return DSK_NO_DEVICE;
  c.memory = static_cast<uint8_t *>(heap_malloc(size_t(k_blocks) * k_block_bytes));
  if (!c.memory) return DSK_NO_MEMORY;
  c.dev = dev;
  c.sectors = sectors;
  for (int i = 0; i < k_blocks; i++) {
    c.blocks[i].number = -1;
    c.blocks[i].data = c.memory + size_t(i) * k_block_bytes;
    dsk_push(c, &c.blocks[i]);
  }
  return 0;
}

// The sector's bytes inside its cached block (valid until the next call).
int dsk_get(dskcache &c, uint64_t sector, dsk_mode mode, uint8_t **out) {
  // Not open, or already closed.
  if (!c.memory) return -3;
  if (sector >= c.sectors) return DSK_READ_FAIL;
  // Sector 100 lies in block 12 (sectors 96 to 103), hash slot 12, and its bytes start 4 sectors
  // into the block's data.
  int64_t number = int64_t(sector / k_block_sectors);
  dsk_block *b = c.hash[number % k_hash];
  while (b && b->number != number) b = b->hnext;
  if (!b) {
    // A miss reuses the least recently used block. Empty blocks have not been moved to the front
    // yet, so they are taken before any block in use.
    b = c.oldest;
    if (!b) return DSK_NO_BLOCK;
    // The old contents must reach the disk before the buffer is overwritten. If that fails, the
    // block stays cached and dirty and the request fails.
    if (b->dirty && dsk_write_block(c, b)) return DSK_FLUSH_FAIL;
    dsk_unhash(c, b);
    // The block counts as empty until the read has succeeded. A failed read therefore leaves no
    // hash entry for half-read data, and the block remains the oldest, ready for the next miss.
    b->number = -1;
    uint32_t n = block_count(c, number);
    memset(b->data, 0, k_block_bytes);
    if (dev_io(c.dev, c.sectors, uint64_t(number) * k_block_sectors, n, b->data, nullptr))
      return DSK_READ_FAIL;
    b->number = number;
    b->hnext = c.hash[number % k_hash];
    c.hash[number % k_hash] = b;
  }
  // A hit and a fresh load both move the block to the newest end, which is what keeps the eviction
  // order right.
  dsk_unlink(c, b);
  dsk_push(c, b);
  if (mode == DSK_DIRTY) b->dirty = true;
  *out = b->data + (sector % k_block_sectors) * FAT_SECTOR;
  return 0;
}

// Goes on after a failed block, so that as much as possible reaches the disk, and reports the
// failure at the end.
int dsk_flush(dskcache &c) {
  int result = 0;
  for (dsk_block &b : c.blocks)
    if (b.number >= 0 && b.dirty && dsk_write_block(c, &b)) result = DSK_FLUSH_FAIL;
  return result;
}

// Forgets every block (after the disk was written around the cache).
void dsk_drop(dskcache &c) {
  for (dsk_block &b : c.blocks) {
    dsk_unhash(c, &b);
    b.number = -1;
    b.dirty = false;
  }
}

// Does not flush: dirty blocks still held are lost. run_check flushes on the paths where the
// changes matter.
void dsk_close(dskcache &c) {
  heap_free(c.memory);
  c.memory = nullptr;
}

// ---- helpers ------------------------------------------------------------------------

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
// Bytes are put together one by one, so the result depends neither on the CPU's byte order nor on
// the alignment of p.
uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Bit 31 lies above the 28 bits that hold a FAT32 cluster number, so a mark can be added without
// losing the link.
constexpr uint32_t k_visited = 0x80000000;
constexpr uint32_t k_top_bits = 0xF0000000;
// Run length for whole-FAT passes; each fat_buf holds this many sectors, so raising it changes
// both allocations as well.
constexpr uint32_t k_run_sectors = 64;
// Levels below the root: with the root at depth 1, the deepest directory checked has depth 16.
constexpr int k_depth_max = 15;

// BOOT_CORRECTED means that the buffer was changed, not the disk; boot_checks decides what is
// written.
enum verdict { BOOT_GOOD, BOOT_CORRECTED, BOOT_BAD };

// The check's state; one check runs at a time in the whole unit.
struct check_state {
  // Borrowed from the caller, or stderr; it is not closed here.
  FILE *out;
  const char *name;
  fs_dte *dev;
  // Start of the partition in media blocks, compared with the hidden-sector field of the boot
  // record.
  uint64_t part_start;
  // Capacity in FAT_SECTOR units and the upper limit for every dev_io call, cached or direct.
  uint64_t sectors;
  dskcache cache;
  // Buffers for the passes that go around the cache: pre_process holds a run of the primary FAT in
  // the first and of the backup in the second; post_process uses the first alone.
  uint8_t *fat_buf[2];
  // Geometry from the boot record in use.
  uint64_t first_fat;
  uint32_t sec_per_fat;
  uint32_t num_fats;
  uint32_t spc;
  uint32_t bytes_per_cluster;
  uint64_t first_data;
  // Highest valid cluster number, inclusive. Clusters count from 2, so 2 to `highest` are the
  // numbers a chain may contain.
  uint32_t highest;
  uint32_t root_cluster;
  uint32_t fsinfo;
  uint32_t backup_boot;
  int depth;  // 1 in the root
};

// Set while a check runs; read and changed under os_irq_guard, so two callers cannot both find it
// clear.
bool g_active;

void say(check_state &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(check_state &s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(s.out, fmt, ap);
  va_end(ap);
  // Flushed per message, so that progress is passed on during the long steps instead of sitting in
  // the stream's buffer.
  fflush(s.out);
}

// ---- boot sectors -----------------------------------------------------------------------

verdict check_boot(check_state &s, uint8_t *b) {
  say(s, "check_boot_info\r\n");
  verdict v = BOOT_GOOD;
  // A verdict only gets worse: once the record is bad, a later correction does not raise it to
  // corrected, and so the record is not written.
  auto corrected = [&]() {
    if (v == BOOT_GOOD) v = BOOT_CORRECTED;
  };
  auto bad = [&]() { v = BOOT_BAD; };
  // Without the signature the other fields mean nothing, so the check stops here instead of
  // reporting each of them.
  uint16_t sig = le16(b + BS_BOOT_SIGNATURE);
  if (sig != BS_SIGNATURE_VALUE) {
    say(s, " - signature incorrect, 0x%4.4X, 0x%2.2X\r\n", sig, b[0]);
    return BOOT_BAD;
  }
  if (le16(b + BS_FAT16_SIZE) != 0) {
    // A FAT12/16 record: nothing of it may be "corrected" to FAT32 values.
    say(s, " - sectors per FAT incorrect, %lu %u\r\n", (unsigned long)le32(b + BS32_FAT_SIZE),
        le16(b + BS_FAT16_SIZE));
    return BOOT_BAD;
  }
  uint32_t hidden = le32(b + BS_HIDDEN);
  // Can be corrected because the field only repeats where the partition starts; no area of the
  // volume moves with it.
  if (hidden != s.part_start) {
    say(s, " - hidden sectors incorrect, %lu %lu\r\n", (unsigned long)hidden, (unsigned long)s.part_start);
    put32(b + BS_HIDDEN, uint32_t(s.part_start));
    corrected();
  }
  uint32_t t32 = le32(b + BS_TOTAL32);
  uint16_t t16 = le16(b + BS_TOTAL16);
  // FAT keeps the sector count in a 16-bit field if it fits and in a 32-bit field otherwise, with
  // the unused one zero. Media above 65535 sectors need the 32-bit field.
  if (s.sectors > 65535) {
    if (!((t32 == s.sectors || t32 == s.sectors - 63) && t16 == 0)) {
      say(s, " - large sector count incorrect, %lu %lu %u\r\n", (unsigned long)t32,
          (unsigned long)s.sectors, t16);
      uint64_t have = t32 ? t32 : t16;
      if (have == 0 || have > s.sectors) {
        bad();  // the record claims more than the medium holds
      } else if (t16) {
        put32(b + BS_TOTAL32, t16);  // the same count, in its proper field
        put16(b + BS_TOTAL16, 0);
        corrected();
      }  // a volume smaller than its medium is left as it is
    }
  } else if (!(t16 == s.sectors && t32 == 0)) {
    say(s, " - small sector count incorrect, %lu %lu %u\r\n", (unsigned long)t32,
        (unsigned long)s.sectors, t16);
    // On a medium of 40000 sectors, a record with 39000 in the 32-bit field and 0 in the 16-bit
    // one gets the number moved over and counts as corrected. A count of 0 or above 40000 makes it
    // bad.
    uint64_t have = t16 ? t16 : t32;
    if (have == 0 || have > s.sectors) {
      bad();
    } else if (t32 && !t16) {
      put16(b + BS_TOTAL16, t32);
      put32(b + BS_TOTAL32, 0);
      corrected();
    }
  }
  if (le16(b + BS_ROOT_ENTRIES) != 0) {
    say(s, " - root entries incorrect, %u\r\n", le16(b + BS_ROOT_ENTRIES));
    bad();
  }
  if (b[BS_NUM_FATS] != 2) {
    say(s, " - number of FATs incorrect, %u\r\n", b[BS_NUM_FATS]);
    bad();
  }
  if (le16(b + BS32_EXT_FLAGS) != 0) {
    say(s, " - extended flags incorrect, 0x%4.4X\r\n", le16(b + BS32_EXT_FLAGS));
    bad();
  }
  uint16_t bps = le16(b + BS_BYTES_PER_SECTOR);
  if (bps == 0) {
    say(s, " - bytes per sector incorrect, %d\r\n", bps);
    put16(b + BS_BYTES_PER_SECTOR, FAT_SECTOR);
    corrected();
  } else if (bps != FAT_SECTOR) {
    say(s, " - bytes per sector incorrect, %d\r\n", bps);
    bad();
  }
  uint32_t spc = b[BS_SEC_PER_CLUSTER];
  // `spc & (spc - 1)` is zero only for powers of two: 8 & 7 is 0, but 12 & 11 is 8. Returning at
  // once also keeps a zero away from the divisions below.
  if (spc == 0 || spc > 64 || (spc & (spc - 1))) {
    say(s, " - sectors per cluster incorrect, %d\r\n", int(spc));
    return BOOT_BAD;
  }
  uint32_t reserved = le16(b + BS_RESERVED);
  uint32_t backup = le16(b + BS32_BACKUP_BOOT);
  uint32_t fsinfo = le16(b + BS32_FSINFO);
  if (reserved < 4 || reserved > 256) {
    say(s, " - reserved sectors incorrect, %d\r\n", int(reserved));
    bad();
  }
  if (backup >= reserved) {
    say(s, " - backup boot sector num incorrect, %d\r\n", int(backup));
    bad();
  }
  // The backup of FSINFO lies `backup` sectors behind the primary one, and write_fsinfo writes
  // both. Their sum must therefore stay in the reserved area, or the write would hit the FAT.
  if (fsinfo >= reserved || fsinfo + backup >= reserved) {
    say(s, " - fsinfo sector num incorrect, %d\r\n", int(fsinfo));
    bad();
  }
  if (le16(b + BS32_VERSION) != 0) {
    say(s, " - FS version incorrect, %d\r\n", le16(b + BS32_VERSION));
    bad();
  }
  // Read again from the buffer, since the counts may have been moved between the two fields above.
  uint64_t total = le32(b + BS_TOTAL32) ? le32(b + BS_TOTAL32) : le16(b + BS_TOTAL16);
  uint32_t spf = le32(b + BS32_FAT_SIZE);
  uint32_t nf = b[BS_NUM_FATS];
  uint64_t lo = total > nf + reserved ? (total - nf - reserved) / (128ull * spc) : 0;
  uint64_t hi = total / (128ull * spc) + 1;
  if (spf == 0 || spf < lo || spf > hi) {
    say(s, " - sectors per FAT incorrect, %lu %u\r\n", (unsigned long)spf, le16(b + BS_FAT16_SIZE));
    if (spf == 0) bad();
  }
  // `highest` is 0 when the areas leave no room for data, and then any root cluster fails the test
  // below. That also protects take_geometry, whose subtraction of first_data from the total would
  // otherwise wrap.
  uint64_t first_data = uint64_t(reserved) + uint64_t(nf) * spf;
  uint64_t highest = first_data < total ? (total - first_data) / spc + 1 : 0;
  uint32_t root = le32(b + BS32_ROOT_CLUSTER);
  if (root < 2 || root > highest) {
    say(s, " - root cluster incorrect, %lu\r\n", (unsigned long)root);
    bad();
  }
  return v;
}

int read_boot(check_state &s, uint64_t sector, uint8_t *b) {
  say(s, "read_boot_sector %lu from %s\r\n", (unsigned long)sector, s.name);
  if (dev_io(s.dev, s.sectors, sector, 1, b, nullptr)) {
    say(s, " - drive read failure\r\n");
    return -1;
  }
  return 0;
}

int write_boot(check_state &s, uint64_t sector, const uint8_t *b) {
  say(s, "write_boot_sector %lu\r\n", (unsigned long)sector);
  if (dev_io(s.dev, s.sectors, sector, 1, nullptr, b)) {
    say(s, " - drive write failure\r\n");
    return -1;
  }
  return 0;
}

// Expects a record that check_boot did not call bad; the divisions and subtractions here rely on
// its tests. Both the FAT and the cluster code work from these values, so it has to run before
// either.
void take_geometry(check_state &s, const uint8_t *b) {
  s.spc = b[BS_SEC_PER_CLUSTER];
  s.bytes_per_cluster = s.spc * FAT_SECTOR;
  s.first_fat = le16(b + BS_RESERVED);
  s.sec_per_fat = le32(b + BS32_FAT_SIZE);
  s.num_fats = b[BS_NUM_FATS];
  s.first_data = s.first_fat + uint64_t(s.num_fats) * s.sec_per_fat;
  uint64_t total = le32(b + BS_TOTAL32) ? le32(b + BS_TOTAL32) : le16(b + BS_TOTAL16);
  // With 1000000 sectors, 32 reserved, two FATs of 977 and 8 sectors per cluster, first_data is
  // 1986 and (998014 / 8) + 1 gives 124752. The FAT has room up to entry 125055, so 124752 stands.
  uint64_t highest = (total - s.first_data) / s.spc + 1;
  uint64_t covered = uint64_t(s.sec_per_fat) * (FAT_SECTOR / 4) - 1;  // entries the FAT holds
  // The smaller limit wins, so that a FAT too short for the data area is not read past its end,
  // into the next copy or the data.
  s.highest = uint32_t(highest < covered ? highest : covered);
  s.root_cluster = le32(b + BS32_ROOT_CLUSTER);
  s.fsinfo = le16(b + BS32_FSINFO);
  s.backup_boot = le16(b + BS32_BACKUP_BOOT);
}

// Leaves the primary and the backup usable and the geometry set, or returns CHKDSK_BOOT. Each
// record is judged by itself first; what is written depends on both verdicts.
int boot_checks(check_state &s) {
  say(s, "boot_block_checks\r\n");
  uint8_t primary[FAT_SECTOR], backup[FAT_SECTOR];
  verdict pv = BOOT_BAD;
  if (read_boot(s, 0, primary) == 0) pv = check_boot(s, primary);
  else say(s, " - primary boot read fail\r\n");
  if (le16(primary + BS_FAT16_SIZE) != 0 && le16(primary + BS_BOOT_SIGNATURE) == BS_SIGNATURE_VALUE) {
    say(s, "Skipping FAT checks due to failed boot block checks\r\n");
    return CHKDSK_BOOT;  // FAT12/16: not checked, nothing written
  }
  // The backup's position is taken from the primary only if that can be relied on; otherwise
  // sector 6 is tried.
  uint64_t bsec = pv == BOOT_BAD ? 6 : le16(primary + BS32_BACKUP_BOOT);
  verdict bv = BOOT_BAD;
  bool backup_read = read_boot(s, bsec, backup) == 0;
  if (backup_read) bv = check_boot(s, backup);
  if (pv == BOOT_BAD && bv == BOOT_BAD) {
    say(s, "Skipping FAT checks due to failed boot block checks\r\n");
    return CHKDSK_BOOT;
  }
  if (pv == BOOT_BAD) {
    say(s, " - primary boot written from backup\r\n");
    // The backup buffer already contains its corrections, so the primary receives the corrected
    // form. The backup's own sector is rewritten only if something in it changed.
    if (write_boot(s, 0, backup)) return CHKDSK_BOOT;
    if (bv == BOOT_CORRECTED && write_boot(s, bsec, backup)) return CHKDSK_BOOT;
    take_geometry(s, backup);
    return 0;
  }
  if (pv == BOOT_CORRECTED) {
    say(s, " - primary boot corrected\r\n");
    if (write_boot(s, 0, primary)) return CHKDSK_BOOT;
  }
  if (bv == BOOT_CORRECTED) {
    say(s, " - backup boot corrected\r\n");
    if (write_boot(s, bsec, backup)) return CHKDSK_BOOT;
  } else if (bv == BOOT_BAD) {
    // An unreadable backup ends up here too, since its verdict starts as bad.
    say(s, " - backup boot written from primary\r\n");
    if (write_boot(s, bsec, primary)) return CHKDSK_BOOT;
  } else if (memcmp(primary, backup, FAT_SECTOR) != 0) {
    // Both records are valid in themselves but not equal; the primary, whose geometry is used
    // below, wins.
    say(s, " - backup boot differs\r\n");
    if (write_boot(s, bsec, primary)) return CHKDSK_BOOT;
  }
  take_geometry(s, primary);
  return 0;
}

// ---- FAT entries through the disk cache -------------------------------------------------------

int entry_get(check_state &s, uint32_t n, uint32_t *v, uint32_t copy = 0) {
  uint8_t *p;
  uint64_t off = uint64_t(n) * 4;
  if (dsk_get(s.cache, s.first_fat + uint64_t(copy) * s.sec_per_fat + off / FAT_SECTOR, DSK_READ, &p))
    return -1;
  *v = le32(p + off % FAT_SECTOR);
  return 0;
}

// Writes the whole 32 bits, so the caller passes the flag bits it wants to keep. With the default
// copy only the primary changes; the backup follows when post_process copies the FAT.
int entry_put(check_state &s, uint32_t n, uint32_t v, uint32_t copy = 0) {
  uint8_t *p;
  uint64_t off = uint64_t(n) * 4;
  if (dsk_get(s.cache, s.first_fat + uint64_t(copy) * s.sec_per_fat + off / FAT_SECTOR, DSK_DIRTY, &p))
    return -1;
  put32(p + off % FAT_SECTOR, v);
  return 0;
}

// The clean bit is kept in FAT entry 1 and is changed in every copy, to keep the copies equal. The
// flush puts it on the disk before the next step starts.
int shutdown_flag(check_state &s, int clean) {
  say(s, "write_shutdown_flag %d\r\n", clean);
  for (uint32_t k = s.num_fats; k-- > 0;) {
    uint32_t v;
    if (entry_get(s, 1, &v, k)) return CHKDSK_UNUSABLE;
    v = clean ? (v | FAT32_CLEAN) : (v & ~FAT32_CLEAN);
    if (entry_put(s, 1, v, k)) return CHKDSK_UNUSABLE;
  }
  return dsk_flush(s.cache) ? CHKDSK_UNUSABLE : 0;
}

// ---- the FAT copies ------------------------------------------------------------------------

int fat_io(check_state &s, uint32_t copy, uint64_t sector, uint32_t n, uint8_t *rbuf, const uint8_t *wbuf) {
  return dev_io(s.dev, s.sectors, s.first_fat + uint64_t(copy) * s.sec_per_fat + sector, n, rbuf, wbuf);
}

void progress(check_state &s, uint64_t done, uint64_t total, int *last) {
  int pct = int(done * 100 / (total ? total : 1));
  // Prints each 5% step passed since the last call. A FAT of 200 sectors is done in 4 runs; after
  // the first 64 sectors pct is 32, so 05 to 30 are printed together.
  while (*last + 5 <= pct) {
    *last += 5;
    say(s, "%02ld%% ", long(*last));
  }
}

// Runs before the cache is used for the first time, so direct I/O is possible without a flush.
// Works in runs of 64 sectors; afterwards the primary alone can be followed.
int pre_process(check_state &s) {
  say(s, "pre_process_FAT ");
  unsigned long read_errors = 0, flagged = 0, differ = 0;
  int last = 0;
  for (uint64_t at = 0; at < s.sec_per_fat; at += k_run_sectors) {
    uint32_t n = uint32_t(s.sec_per_fat - at < k_run_sectors ? s.sec_per_fat - at : k_run_sectors);
    uint8_t *p = s.fat_buf[0], *b = s.fat_buf[1];
    bool pf = fat_io(s, 0, at, n, p, nullptr) != 0;
    bool bf = fat_io(s, 1, at, n, b, nullptr) != 0;
    // One bad sector fails the read of a whole run, so both copies are read again sector by sector
    // to find out which ones are lost.
    if (pf || bf) {
      for (uint32_t i = 0; i < n; i++) {
        uint8_t *ps = p + i * FAT_SECTOR, *bs = b + i * FAT_SECTOR;
        bool pok = fat_io(s, 0, at + i, 1, ps, nullptr) == 0;
        bool bok = fat_io(s, 1, at + i, 1, bs, nullptr) == 0;
        // A sector lost in both copies cannot be rebuilt, as its links are stored nowhere else.
        if (!pok && !bok) {
          say(s, "Unreadable sector for both primary (%lu) and backup (%lu) FAT\r\n",
              (unsigned long)(s.first_fat + at + i), (unsigned long)(s.first_fat + s.sec_per_fat + at + i));
          say(s, " - unable to mend file system, drive must be reformatted\r\n");
          return CHKDSK_UNUSABLE;
        }
        if (!pok || !bok) {
          read_errors++;
          uint32_t copy = pok ? 1 : 0;
          // The readable copy replaces the other one in the buffer and on the disk. A failed write
          // means that copy can no longer be kept equal, and the check gives up.
          memcpy(pok ? bs : ps, pok ? ps : bs, FAT_SECTOR);
          say(s, "Hard bad sector %lu for %s FAT\r\n",
              (unsigned long)(s.first_fat + copy * s.sec_per_fat + at + i), copy ? "backup" : "primary");
          if (fat_io(s, copy, at + i, 1, nullptr, pok ? ps : bs)) {
            say(s, " - disk drive is unusable\r\n");
            return CHKDSK_UNUSABLE;
          }
        }
      }
    }
    for (uint32_t i = 0; i < n; i++) {
      bool pch = false, bch = false;
      for (uint32_t k = 0; k < FAT_SECTOR / 4; k++) {
        uint8_t *pe = p + i * FAT_SECTOR + k * 4, *be = b + i * FAT_SECTOR + k * 4;
        uint32_t pv = le32(pe), bv = le32(be);
        // Flag bits go before the comparison, so entries that differ only in those bits are not
        // counted as different. Marks left by a check that broke off are removed here; if they
        // stayed, follow_chain would take their clusters for visited.
        if ((pv & k_top_bits) || (bv & k_top_bits)) {
          flagged++;
          if (pv & k_top_bits) {
            pv &= ~k_top_bits;
            put32(pe, pv);
            pch = true;
          }
          if (bv & k_top_bits) {
            bv &= ~k_top_bits;
            put32(be, bv);
            bch = true;
          }
        }
        // Where the copies disagree the primary is taken, without asking which of the two makes
        // the better chain.
        if (bv != pv) {
          differ++;
          put32(be, pv);
          bch = true;
        }
      }
      // Only sectors that changed are written.
      if (pch && fat_io(s, 0, at + i, 1, nullptr, p + i * FAT_SECTOR)) {
        say(s, " - disk drive is unusable\r\n");
        return CHKDSK_UNUSABLE;
      }
      if (bch && fat_io(s, 1, at + i, 1, nullptr, b + i * FAT_SECTOR)) {
        say(s, " - disk drive is unusable\r\n");
        return CHKDSK_UNUSABLE;
      }
    }
    progress(s, at + n, s.sec_per_fat, &last);
  }
  say(s, "\r\n");
  if (read_errors) say(s, " %lu FAT read errors, corrected from alternate FAT copy\r\n", read_errors);
  if (flagged) say(s, " %lu FAT entries with flags set from previous chkdsk, all corrected\r\n", flagged);
  if (differ) say(s, " %lu backup FAT entries differ from primary, all corrected\r\n", differ);
  return 0;
}

// ---- chains ------------------------------------------------------------------------------------

enum chain_end { CHAIN_OK, CHAIN_OVERLENGTH, CHAIN_INVALID, CHAIN_FREE, CHAIN_BAD, CHAIN_COLLIDE, CHAIN_IO };

// Follows a chain from start for at most limit clusters (0: no limit),
// marking each visited; a chain that runs into trouble is cut after its
// last good cluster. *kept is the number of clusters kept.
chain_end follow_chain(check_state &s, uint32_t start, uint64_t limit, uint32_t *kept) {
  *kept = 0;
  // The last good cluster; 0 as long as there is none, in which case there is nothing to cut.
  uint32_t prev = 0;
  uint32_t c = start;
  chain_end why = CHAIN_OK;
  for (;;) {
    // Tested before the entry is read, so a wild link is not used as an offset into the FAT.
    if (c < 2 || c > s.highest) {
      why = CHAIN_INVALID;
      break;
    }
    uint32_t v;
    if (entry_get(s, c, &v)) return CHAIN_IO;
    // Catches both a cluster claimed by another chain and a chain that loops back on itself.
    // Because of this test the walk ends even without a limit.
    if (v & k_visited) {
      why = CHAIN_COLLIDE;
      break;
    }
    uint32_t nx = v & FAT32_MASK;
    if (nx == 0) {
      why = CHAIN_FREE;
      break;
    }
    // The bad mark is an entry's own value, so the cluster carrying it is left out and keeps its
    // mark.
    if (nx == FAT32_BAD) {
      why = CHAIN_BAD;
      break;
    }
    (*kept)++;
    prev = c;
    // Tested before the limit, so a chain of exactly `limit` clusters is fine and not overlength.
    if (nx >= 0x0FFFFFF8) {
      if (entry_put(s, c, v | k_visited)) return CHAIN_IO;
      return CHAIN_OK;
    }
    if (limit && *kept >= limit) {
      // The chain ends here; the clusters behind it stay unmarked, and lost_clusters frees them
      // unless another chain claims them. With a limit of 2, the chain 5, 6, 7 keeps 5 and 6.
      if (entry_put(s, c, k_visited | FAT32_EOC | (v & 0x70000000))) return CHAIN_IO;
      return CHAIN_OVERLENGTH;
    }
    if (entry_put(s, c, v | k_visited)) return CHAIN_IO;
    c = nx;
  }
  // The last good entry was already marked while it still pointed at the trouble; it is now
  // rewritten as the end of the chain, still marked.
  if (prev) {
    uint32_t v;
    if (entry_get(s, prev, &v) || entry_put(s, prev, k_visited | FAT32_EOC | (v & 0x70000000)))
      return CHAIN_IO;
  }
  return why;
}

// ---- directories ---------------------------------------------------------------------------------

struct slot_pos {
  uint64_t sector;
  int index;
};

// The clusters of one directory in chain order, so that any entry is reached without following the
// FAT again.
struct dir_walk {
  uint32_t *clusters;
  uint32_t count;
};

// Copies the entry out, because the cache may evict the sector at the next access. Changes made to
// the copy take effect only through entry_write.
int entry_read(check_state &s, const slot_pos &p, uint8_t *raw) {
  uint8_t *sec;
  if (dsk_get(s.cache, p.sector, DSK_READ, &sec)) return -1;
  memcpy(raw, sec + p.index * int(DIR_ENTRY), DIR_ENTRY);
  return 0;
}

int entry_write(check_state &s, const slot_pos &p, const uint8_t *raw) {
  uint8_t *sec;
  if (dsk_get(s.cache, p.sector, DSK_DIRTY, &sec)) return -1;
  memcpy(sec + p.index * int(DIR_ENTRY), raw, DIR_ENTRY);
  return 0;
}

// Only the first byte is changed; the cluster chain of the entry is not touched. Chains that are
// not followed because of this are freed as lost.
int entry_delete(check_state &s, const slot_pos &p) {
  uint8_t *sec;
  if (dsk_get(s.cache, p.sector, DSK_DIRTY, &sec)) return -1;
  sec[p.index * int(DIR_ENTRY)] = DIR_DELETED;
  return 0;
}

// With 4096-byte clusters there are 128 entries of 32 bytes in each. Entry 300 is in the third
// cluster of the list, at offset 44 * 32 = 1408, which is sector 2 of the cluster, index 12. False
// means the directory is used up.
bool position(check_state &s, const dir_walk &w, uint32_t ordinal, slot_pos *p) {
  uint32_t per = s.bytes_per_cluster / DIR_ENTRY;
  uint32_t k = ordinal / per;
  if (k >= w.count) return false;
  uint32_t off = (ordinal % per) * DIR_ENTRY;
  p->sector = s.first_data + uint64_t(w.clusters[k] - 2) * s.spc + off / FAT_SECTOR;
  p->index = int((off % FAT_SECTOR) / DIR_ENTRY);
  return true;
}

// Long-name slots collected in front of a short entry.
struct lfn_state {
  int count;
  slot_pos pos[LFN_SLOTS_MAX];
  uint16_t chars[LFN_SLOTS_MAX * LFN_CHARS + 1];
  int first_seq;
  int last_seq;
  // The characters stay behind; text() reads only the range between the sequence numbers, which
  // add() has filled.
  void reset() { count = 0; }
  // The caller has to make sure that the sequence number is 1 to LFN_SLOTS_MAX and that there is a
  // free slot, since neither is tested here.
  void add(const uint8_t *raw, const slot_pos &p) {
    int seq = raw[LFN_SEQ] & LFN_SEQ_MASK;
    if (count == 0) first_seq = seq;
    last_seq = seq;
    pos[count++] = p;
    for (int k = 0; k < LFN_CHARS; k++) {
      const uint8_t *c = raw + LFN_CHAR_OFFSETS[k];
      // A slot's characters go to the place given by its number: with 13 characters per slot,
      // number 3 fills positions 26 to 38.
      chars[(seq - 1) * LFN_CHARS + k] = uint16_t(c[0] | c[1] << 8);
    }
  }
  // The name as far as collected, for messages.
  void text(char *out, size_t size) const {
    size_t k = 0;
    if (count == 0) {
      out[0] = 0;
      return;
    }
    // If only slots 3 and 2 are present, this covers positions 13 to 38, the tail of the name.
    int from = (last_seq - 1) * LFN_CHARS, to = first_seq * LFN_CHARS;
    for (int i = from; i < to && k + 1 < size; i++) {
      uint16_t c = chars[i];
      if (c == 0 || c == 0xFFFF) break;
      out[k++] = c < 128 ? char(c) : '_';
    }
    out[k] = 0;
  }
};

void delete_slots(check_state &s, lfn_state &l) {
  for (int i = 0; i < l.count; i++) entry_delete(s, l.pos[i]);
  l.reset();
}

void short_text(const uint8_t *raw, char out[13]) { fat_short_text(raw, out); }

bool is_dot(const uint8_t *raw) { return memcmp(raw, ".          ", 11) == 0; }
bool is_dotdot(const uint8_t *raw) { return memcmp(raw, "..         ", 11) == 0; }

// The alias that the long name should have: base (8) and extension (3),
// with "~1" after the base when anything was dropped or changed (a change
// of letter case does not count).
void alias_of(const char *lname, char alias[13], bool *changed) {
  *changed = false;
  // Example: "My Holiday.mpeg" loses its space and is cut to the base MYHOLIDA and the extension
  // MPE. Since something was dropped, the base is shortened to 6 and the result is "MYHOLI~1.MPE".
  // "readme.txt" only changes case and becomes "README.TXT".
  size_t n = strlen(lname);
  size_t start = 0;
  while (start < n && (lname[start] == '.' || lname[start] == ' ')) start++;
  if (start) *changed = true;
  const char *s = lname + start;
  n -= start;
  // The last dot separates the extension; earlier ones are dropped from the base and count as a
  // change.
  const char *dot = strrchr(s, '.');
  size_t blen = dot ? size_t(dot - s) : n;
  char base[9], ext[4];
  int bk = 0, ek = 0;
  auto map = [&](char c) {
    if (strchr(",;=+[]", c) || static_cast<unsigned char>(c) >= 128) {
      *changed = true;
      return '_';
    }
    return char(toupper(static_cast<unsigned char>(c)));
  };
  for (size_t i = 0; i < blen; i++) {
    if (s[i] == '.' || s[i] == ' ') {
      *changed = true;
      continue;
    }
    if (bk == 8) {
      *changed = true;
      break;
    }
    base[bk++] = map(s[i]);
  }
  if (dot) {
    for (const char *p = dot + 1; *p; p++) {
      if (*p == ' ') {
        *changed = true;
        continue;
      }
      if (ek == 3) {
        *changed = true;
        break;
      }
      ext[ek++] = map(*p);
    }
  }
  base[bk] = ext[ek] = 0;
  if (*changed) {
    // Six characters, "~1", the dot and three more make 12, which just fits the 13 bytes with the
    // terminator.
    if (bk > 6) bk = 6;
    base[bk] = 0;
    snprintf(alias, 13, "%s~1%s%s", base, ek ? "." : "", ext);
  } else {
    snprintf(alias, 13, "%s%s%s", base, ek ? "." : "", ext);
  }
}

// The short name fits the long name: the alias rule above, where a short
// name with "~" and digits is compared up to its "~" (a shorter prefix of
// the alias base also fits, as do the hashed aliases "XXhhhh~n" of other
// systems).
bool alias_fits(const char *sfn, const char *alias) {
  // A "~" counts as a numeric tail only if a digit follows; otherwise the whole names are
  // compared, without regard to case.
  const char *st = strchr(sfn, '~');
  const char *sd = strchr(sfn, '.');
  const char *ad = strchr(alias, '.');
  bool digits = st && isdigit(static_cast<unsigned char>(st[1]));
  if (!digits) return strcasecmp(sfn, alias) == 0;
  if (strcasecmp(sd ? sd : "", ad ? ad : "") != 0) return false;
  size_t plen = size_t(st - sfn);
  const char *at = strchr(alias, '~');
  size_t alen = at ? size_t(at - alias) : (ad ? size_t(ad - alias) : strlen(alias));
  if (plen == 0) return false;
  // For the alias MYHOLI~1.MPE the short name MYHO~12.MPE fits, because its four characters before
  // the "~" begin the alias base. The number itself is not compared.
  if (plen <= alen && strncasecmp(sfn, alias, plen) == 0) return true;
  // Hashed form: the first two characters, then four hexadecimal digits.
  if (plen == 6 && alen >= 2 && strncasecmp(sfn, alias, 2) == 0) {
    for (size_t i = 2; i < 6; i++)
      if (!isxdigit(static_cast<unsigned char>(sfn[i]))) return false;
    return true;
  }
  // A base of fewer than two characters can only be compared as far as it goes; the four digits
  // are not tested here.
  if (plen == 6 && alen < 2 && plen >= alen && strncasecmp(sfn, alias, alen) == 0) return true;
  return false;
}

int check_directory(check_state &s, uint32_t first, uint32_t parent);

// The name of an entry for messages: its long name if it has one.
struct named_entry {
  slot_pos pos;
  int slots;                 // long-name slots in front of it
  slot_pos slot[LFN_SLOTS_MAX];
  char name[LFN_NAME_MAX + 1];
};

void delete_named(check_state &s, const named_entry &e) {
  entry_delete(s, e.pos);
  for (int i = 0; i < e.slots; i++) entry_delete(s, e.slot[i]);
}

// Compares the long name if there is one, without regard to case.
bool video_name(const named_entry &e) { return strncasecmp(e.name, "VIDEO", 5) == 0; }

// Expects the caller's copy of the entry in raw and writes it back only if it changes. The size
// decides how many clusters the file may keep; the number kept may in turn reduce the size.
int process_file(check_state &s, named_entry &e, uint8_t *raw) {
  uint32_t size = fat_entry_size(raw);
  uint32_t start = uint32_t(le16(raw + DIR_CLUSTER_HI)) << 16 | le16(raw + DIR_CLUSTER_LO);
  if (size == 0) {
    say(s, "CHKDSK: process_file() zero length filename = %s\r\n", e.name);
    if (start) {
      say(s, "Zero length file '%s' has spurious cluster allocation, truncating file\r\n", e.name);
      fat_entry_set_cluster(raw, 0);
      if (entry_write(s, e.pos, raw)) return CHKDSK_SCAN;
    }
    return 0;  // kept: the chain it named is reclaimed as lost
  }
  // Rounded up: 40000 bytes in clusters of 32768 need 2. If only 1 can be kept, the size becomes
  // 32768 below.
  uint64_t need = (uint64_t(size) + s.bytes_per_cluster - 1) / s.bytes_per_cluster;
  uint32_t kept;
  chain_end why = follow_chain(s, start, need, &kept);
  switch (why) {
    case CHAIN_OK: break;
    case CHAIN_OVERLENGTH: say(s, "Cluster chain for file '%s' overlength, chain truncated\r\n", e.name); break;
    case CHAIN_INVALID: say(s, "Invalid cluster number in chain for file '%s', chain truncated\r\n", e.name); break;
    case CHAIN_FREE: say(s, "Cluster chain for file '%s' contains free cluster, chain truncated\r\n", e.name); break;
    case CHAIN_BAD: say(s, "Cluster chain for file '%s' contains bad cluster, chain truncated\r\n", e.name); break;
    case CHAIN_COLLIDE: say(s, "Cluster chain for file '%s' collides with other files, chain truncated\r\n", e.name); break;
    case CHAIN_IO:
      say(s, "I/O error accessing FAT entries for file '%s'\r\n", e.name);
      return CHKDSK_UNUSABLE;
  }
  if (kept < need) {
    // With no cluster left the start cluster has to go too, or the entry would still point at a
    // cluster that is free, bad or owned by another file.
    if (kept == 0) {
      say(s, "No clusters in chain for file '%s', resetting size to zero bytes\r\n", e.name);
      fat_entry_set_size(raw, 0);
      fat_entry_set_cluster(raw, 0);
    } else {
      uint32_t bytes = uint32_t(uint64_t(kept) * s.bytes_per_cluster);
      say(s, "Cluster chain too short for file '%s', truncating to %ld bytes\r\n", e.name, long(bytes));
      fat_entry_set_size(raw, bytes);
    }
    if (entry_write(s, e.pos, raw)) return CHKDSK_SCAN;
  }
  return 0;
}

// The entry is mended before the recursion. Here `dir` is the directory that contains the entry,
// which is the parent of the one checked next.
int process_subdir(check_state &s, named_entry &e, uint8_t *raw, uint32_t dir) {
  bool changed = false;
  if (fat_entry_size(raw) != 0) {
    say(s, "Entry for sub-dir '%s' shows non-zero file size, correcting entry\r\n", e.name);
    fat_entry_set_size(raw, 0);
    changed = true;
  }
  if (raw[DIR_ATTR] & ATTR_VOLUME) {
    say(s, "Entry for sub-dir '%s' also shows vol label attribute, now corrected\r\n", e.name);
    raw[DIR_ATTR] &= uint8_t(~ATTR_VOLUME);
    changed = true;
  }
  if (changed && entry_write(s, e.pos, raw)) return CHKDSK_SCAN;
  uint32_t c = uint32_t(le16(raw + DIR_CLUSTER_HI)) << 16 | le16(raw + DIR_CLUSTER_LO);
  int st = check_directory(s, c, dir);
  // Means that not even the first cluster was usable, for instance because it belongs to a
  // directory already visited. Deleting the entry breaks such a loop; other codes end the whole
  // check.
  if (st == CHKDSK_NO_ROOT) {
    say(s, "No valid cluster chain for sub-dir '%s', deleting sub-dir\r\n", e.name);
    delete_named(s, e);
    return 0;
  }
  return st;
}

int process_dot(check_state &s, named_entry &e, uint8_t *raw, uint32_t dir, uint32_t parent) {
  bool changed = false;
  if (!(raw[DIR_ATTR] & ATTR_DIRECTORY) || (raw[DIR_ATTR] & ATTR_VOLUME)) {
    say(s, "Entry for '%s' is not a directory (attrib = 0x%X), now corrected\r\n", e.name, raw[DIR_ATTR]);
    raw[DIR_ATTR] = uint8_t((raw[DIR_ATTR] | ATTR_DIRECTORY) & ~ATTR_VOLUME);
    changed = true;
  }
  if (fat_entry_size(raw) != 0) {
    say(s, "Entry for '%s' shows non-zero file size, correcting entry\r\n", e.name);
    fat_entry_set_size(raw, 0);
    changed = true;
  }
  // "." names its own directory and ".." the parent, where FAT32 writes 0 if the parent is the
  // root, rather than the root's real cluster number.
  uint32_t want = is_dot(raw) ? dir : (parent == s.root_cluster ? 0 : parent);
  uint32_t have = uint32_t(le16(raw + DIR_CLUSTER_HI)) << 16 | le16(raw + DIR_CLUSTER_LO);
  if (have != want) {
    say(s, "Entry for '%s' shows incorrect start cluster value, correcting entry (from 0x%lX to 0x%lX)\r\n",
        e.name, (unsigned long)have, (unsigned long)want);
    fat_entry_set_cluster(raw, want);
    changed = true;
  }
  if (changed && entry_write(s, e.pos, raw)) return CHKDSK_SCAN;
  return 0;
}

// The scan: long names and short names checked and mended in place.
int scan_directory(check_state &s, const dir_walk &w, bool root) {
  lfn_state l;
  l.reset();
  uint8_t raw[DIR_ENTRY];
  char text[LFN_NAME_MAX + 1];
  for (uint32_t ord = 0;; ord++) {
    slot_pos p;
    // The directory ends at its last cluster or at the first DIR_END entry, whichever comes first.
    if (!position(s, w, ord, &p)) break;
    if (entry_read(s, p, raw)) {
      say(s, "Error in scan directory\r\n");
      return CHKDSK_SCAN;
    }
    if (raw[0] == DIR_END) break;
    if (raw[0] == DIR_DELETED) {
      // Slots must stand directly in front of their short entry, so a deleted entry in between
      // means that they belong to nothing.
      if (l.count) {
        l.text(text, sizeof text);
        say(s, "Incomplete entries for long file name '%s', deleting entries\r\n", text);
        delete_slots(s, l);
      }
      continue;
    }
    if ((raw[DIR_ATTR] & ATTR_LFN_MASK) == ATTR_LFN) {
      int seq = raw[LFN_SEQ] & ~LFN_LAST & 0xFF;
      bool start = raw[LFN_SEQ] & LFN_LAST;
      l.text(text, sizeof text);
      // The range must hold before add() uses the number as an index.
      if (seq == 0 || seq > LFN_SLOTS_MAX) {
        say(s, "Invalid entry for long file name '%s', ID = 0x%X, deleting entry\r\n", text, raw[LFN_SEQ]);
        entry_delete(s, p);
        if (l.count) {
          say(s, " - also deleting incomplete entries for long file name '%s'\r\n", text);
          delete_slots(s, l);
        }
        continue;
      }
      if (l.count == 0) {
        // The run starts with a slot that lacks the start flag. The flag is set and the slot
        // accepted; whether the name is complete shows at the short entry.
        if (!start) {
          say(s, "LFNSTART flag bit not set for first LFN segment '%s', ID = 0x%X, correcting entry\r\n",
              text, raw[LFN_SEQ]);
          raw[LFN_SEQ] |= LFN_LAST;
          entry_write(s, p, raw);
        }
        l.add(raw, p);
        continue;
      }
      // A new start while a name is being collected means the earlier slots have lost their short
      // entry.
      if (start) {
        say(s, "LFN restart, deleting partial entries for '%s'\r\n", text);
        delete_slots(s, l);
        l.add(raw, p);
        l.text(text, sizeof text);
        say(s, " - name restarts with '%s'\r\n", text);
        continue;
      }
      // Numbers have to go down by one: after 3 only 2 is accepted. Anything else deletes the
      // slots collected and this one.
      if (seq == l.last_seq - 1 && l.count < LFN_SLOTS_MAX) {
        l.add(raw, p);
        continue;
      }
      say(s, "Invalid segment in LFN, deleting partial entries for '%s'\r\n", text);
      delete_slots(s, l);
      entry_delete(s, p);
      continue;
    }
    // A short entry: its name made valid.
    bool dots = is_dot(raw) || is_dotdot(raw);
    uint8_t fixed[11];
    memcpy(fixed, raw, 11);
    for (int i = 0; i < 11; i++) {
      uint8_t c = fixed[i];
      // In the first byte this value stands for a real 0xE5 character, which could not be stored
      // as such without marking the entry deleted.
      if (i == 0 && c == DIR_KANJI_E5) continue;
      if (c < 128) c = uint8_t(toupper(c));
      // strchr also finds the terminator, so a zero byte in the name is replaced by "_" as well.
      // The dots of "." and ".." are spared.
      if (!dots && (c == '.' || strchr(",;=+[]*?<>|\":/\\", c))) c = '_';
      fixed[i] = c;
    }
    if (memcmp(fixed, raw, 11) != 0) {
      char was_name[9], was_ext[4];
      memcpy(was_name, raw, 8);
      was_name[8] = 0;
      memcpy(was_ext, raw + 8, 3);
      was_ext[3] = 0;
      memcpy(raw, fixed, 11);
      char now[13];
      short_text(raw, now);
      say(s, "Invalid short file name '%-8.8s.%-3.3s', corrected to '%s'\r\n", was_name, was_ext, now);
      entry_write(s, p, raw);
    }
    // The root has no "." or ".." entry in FAT, so one found there is removed.
    if (dots && root) {
      say(s, "Entry for '%8.8s' found in root directory, deleting entry\r\n", reinterpret_cast<const char *>(raw));
      entry_delete(s, p);
      delete_slots(s, l);
      continue;
    }
    if (l.count) {
      l.text(text, sizeof text);
      // The slots that would carry the start of the name are absent. The short entry stays and
      // keeps its short name.
      if (l.last_seq != 1) {
        say(s, "Incomplete long file name, deleting partial entries for '%s'\r\n", text);
        delete_slots(s, l);
        continue;
      }
      // Taken after the short name was corrected, since the checksum covers those 11 bytes; slots
      // that matched the old name are then updated too.
      uint8_t sum = fat_short_checksum(raw);
      bool bad = false;
      uint8_t slot[DIR_ENTRY];
      for (int i = 0; i < l.count; i++) {
        // The slots are read again by position, because lfn_state keeps their characters but not
        // their raw bytes.
        if (entry_read(s, l.pos[i], slot)) return CHKDSK_SCAN;
        if (slot[LFN_CHECKSUM] != sum || slot[LFN_TYPE] != 0 || le16(slot + LFN_CLUSTER) != 0) bad = true;
      }
      if (bad) {
        say(s, "Errors in LFN check/reserved bytes for '%s', correcting entries\r\n", text);
        for (int i = 0; i < l.count; i++) {
          if (entry_read(s, l.pos[i], slot)) return CHKDSK_SCAN;
          slot[LFN_CHECKSUM] = sum;
          slot[LFN_TYPE] = 0;
          put16(slot + LFN_CLUSTER, 0);
          entry_write(s, l.pos[i], slot);
        }
      }
      // A volume label has no alias to compare with.
      if (!(raw[DIR_ATTR] & ATTR_VOLUME)) {
        char alias[13], sfn[13];
        bool changed;
        alias_of(text, alias, &changed);
        short_text(raw, sfn);
        // On a mismatch the long name is dropped, not the file: the short entry and its data stay.
        if (!alias_fits(sfn, alias)) {
          say(s, "sfn_alias_compare fail, sfn = %s, alias = %s\r\n", sfn, alias);
          say(s, "Incorrect long file name '%s' for short name '%s', deleting LFN entries\r\n", text, sfn);
          delete_slots(s, l);
        }
      }
      l.reset();
    }
  }
  return 0;
}

// One processing pass over the entries; video_pass: only the root's
// directories whose names begin with "VIDEO", other_pass: all but those.
int process_entries(check_state &s, const dir_walk &w, uint32_t dir, uint32_t parent, int pass) {
  lfn_state l;
  l.reset();
  uint8_t raw[DIR_ENTRY];
  for (uint32_t ord = 0;; ord++) {
    slot_pos p;
    if (!position(s, w, ord, &p)) break;
    if (entry_read(s, p, raw)) {
      say(s, "Error in scan directory\r\n");
      return CHKDSK_SCAN;
    }
    if (raw[0] == DIR_END) break;
    if (raw[0] == DIR_DELETED) {
      l.reset();
      continue;
    }
    if ((raw[DIR_ATTR] & ATTR_LFN_MASK) == ATTR_LFN) {
      int seq = raw[LFN_SEQ] & LFN_SEQ_MASK;
      if ((raw[LFN_SEQ] & LFN_LAST) || l.count == 0) l.reset();
      if (seq >= 1 && seq <= LFN_SLOTS_MAX && l.count < LFN_SLOTS_MAX) l.add(raw, p);
      continue;
    }
    named_entry e;
    e.pos = p;
    e.slots = l.count;
    for (int i = 0; i < l.count; i++) e.slot[i] = l.pos[i];
    // The long name counts only if it was collected down to slot 1; otherwise the short one is
    // used in messages and for the VIDEO test.
    if (l.count && l.last_seq == 1) l.text(e.name, sizeof e.name);
    else short_text(raw, e.name);
    l.reset();
    // A plain volume label owns no clusters. An entry with both attributes is treated as a
    // directory, and process_subdir clears the label bit.
    if (raw[DIR_ATTR] & ATTR_VOLUME && !(raw[DIR_ATTR] & ATTR_DIRECTORY)) continue;
    bool is_dir = raw[DIR_ATTR] & ATTR_DIRECTORY;
    if (pass == 1 && !(is_dir && video_name(e))) continue;
    if (pass == 2 && is_dir && video_name(e)) continue;
    int st;
    if (is_dot(raw) || is_dotdot(raw)) st = process_dot(s, e, raw, dir, parent);
    else if (is_dir) st = process_subdir(s, e, raw, dir);
    else st = process_file(s, e, raw);
    if (st) return st;
  }
  return 0;
}

// Follows the directory's own chain, mends its names, then processes its entries, recursing
// through process_subdir. CHKDSK_NO_ROOT means that no cluster could be kept. `depth` is lowered
// again on every return that comes after raising it.
int check_directory(check_state &s, uint32_t first, uint32_t parent) {
  // Also bounds the stack, since every level holds buffers for names and slots. A directory below
  // depth 16 ends the check with an error and is not skipped.
  if (s.depth + 1 > k_depth_max + 1) return CHKDSK_TOO_DEEP;
  s.depth++;
  // The chain, marked visited, and its clusters remembered.
  uint32_t kept = 0;
  // No limit, as a directory entry carries no size; the visited marks stop a loop.
  chain_end why = follow_chain(s, first, 0, &kept);
  if (why == CHAIN_IO) {
    s.depth--;
    return CHKDSK_UNUSABLE;
  }
  if (kept == 0) {
    s.depth--;
    return CHKDSK_NO_ROOT;
  }
  dir_walk w;
  w.count = kept;
  w.clusters = static_cast<uint32_t *>(heap_malloc(size_t(kept) * sizeof(uint32_t)));
  if (!w.clusters) {
    s.depth--;
    return CHKDSK_NO_MEMORY;
  }
  uint32_t c = first;
  // follow_chain has already cut the chain, so walking `kept` links meets only good clusters. The
  // visited mark must be masked off to get the link.
  for (uint32_t i = 0; i < kept; i++) {
    w.clusters[i] = c;
    uint32_t v;
    if (entry_get(s, c, &v)) break;
    c = v & FAT32_MASK;
  }
  bool root = s.depth == 1;
  int st = scan_directory(s, w, root);
  // Names are mended once, then the root gets two passes; clusters marked in the first are taken
  // when the second one reaches them.
  if (!st && root) st = process_entries(s, w, first, parent, 1);
  if (!st) st = process_entries(s, w, first, parent, root ? 2 : 0);
  heap_free(w.clusters);
  s.depth--;
  return st;
}

// ---- lost clusters, the FAT's end state, FSINFO ---------------------------------------------------

int lost_clusters(check_state &s) {
  say(s, "lost_clusters_check ");
  unsigned long lost = 0;
  for (uint32_t c = 2; c <= s.highest; c++) {
    uint32_t v;
    if (entry_get(s, c, &v)) return CHKDSK_UNUSABLE;
    uint32_t low = v & FAT32_MASK;
    // Free entries need no change, and bad clusters keep their mark although no chain leads to
    // them.
    if ((v & k_visited) || low == 0 || low == FAT32_BAD) continue;
    if (entry_put(s, c, v & k_top_bits)) return CHKDSK_UNUSABLE;
    lost++;
  }
  say(s, "Found %lu lost clusters, recovered %lu kB disk space\r\n", lost,
      (unsigned long)(uint64_t(lost) * s.spc / 2));
  return 0;
}

// Takes the primary FAT as mended, removes the marks and writes the same buffer to every copy,
// which brings the backup up to date. The cache must be flushed and dropped before.
int post_process(check_state &s, uint32_t *free_count, uint32_t *first_free) {
  say(s, "post_process_FAT ");
  uint32_t free_n = 0, first = 0;
  for (uint64_t at = 0; at < s.sec_per_fat; at += k_run_sectors) {
    uint32_t n = uint32_t(s.sec_per_fat - at < k_run_sectors ? s.sec_per_fat - at : k_run_sectors);
    uint8_t *p = s.fat_buf[0];
    if (fat_io(s, 0, at, n, p, nullptr)) {
      say(s, " - disk drive is unusable\r\n");
      return CHKDSK_UNUSABLE;
    }
    // Number of the first entry in this run: with 128 entries to a sector, the second run starts
    // at 64 * 128 = 8192.
    uint64_t base = at * (FAT_SECTOR / 4);
    for (uint32_t k = 0; k < n * (FAT_SECTOR / 4); k++) {
      uint32_t v = le32(p + k * 4) & ~k_top_bits;
      put32(p + k * 4, v);
      uint64_t c = base + k;
      // Entries 0 and 1 and those past the last cluster are no clusters and do not count as free.
      if (c >= 2 && c <= s.highest && v == 0) {
        if (!first) first = uint32_t(c);
        free_n++;
      }
    }
    if (fat_io(s, 0, at, n, nullptr, p)) {
      say(s, "\r\nError writing sectors %lu - %lu for primary FAT\r\n",
          (unsigned long)(s.first_fat + at), (unsigned long)(s.first_fat + at + n - 1));
      return CHKDSK_UNUSABLE;
    }
    for (uint32_t copy = 1; copy < s.num_fats; copy++) {
      if (fat_io(s, copy, at, n, nullptr, p)) {
        say(s, "\r\nError writing sectors %lu - %lu for backup FAT\r\n",
            (unsigned long)(s.first_fat + copy * s.sec_per_fat + at),
            (unsigned long)(s.first_fat + copy * s.sec_per_fat + at + n - 1));
        return CHKDSK_UNUSABLE;
      }
    }
  }
  say(s, "Disk free space = %lu kbytes\r\n", (unsigned long)(uint64_t(free_n) * s.spc / 2));
  *free_count = free_n;
  *first_free = first ? first : 2;
  return 0;
}

// Writes the sector and its backup around the cache. run_check calls it before the last
// shutdown_flag, because a cached block may include reserved sectors next to the FAT and would
// bring their old contents back.
int write_fsinfo(check_state &s, uint32_t free_count, uint32_t first_free) {
  uint8_t b[FAT_SECTOR];
  say(s, "write_fsinfo_sector %lu\r\n", (unsigned long)s.fsinfo);
  for (int k = 0; k < 2; k++) {
    uint64_t sector = k == 0 ? s.fsinfo : uint64_t(s.fsinfo) + s.backup_boot;
    // An unreadable sector is rebuilt from zeros; the write that follows decides whether it can be
    // used.
    if (dev_io(s.dev, s.sectors, sector, 1, b, nullptr)) memset(b, 0, sizeof b);
    put32(b + FSI_LEAD, FSI_LEAD_SIG);
    put32(b + FSI_STRUCT, FSI_STRUCT_SIG);
    // The backup gets "unknown" instead of a count, so it does not go out of date.
    put32(b + FSI_FREE, k == 0 ? free_count : FSI_UNKNOWN);
    put32(b + FSI_NEXT, k == 0 ? first_free : 2);
    put16(b + FSI_TRAIL, BS_SIGNATURE_VALUE);
    if (dev_io(s.dev, s.sectors, sector, 1, nullptr, b)) {
      say(s, " - drive write failure\r\n");
      return CHKDSK_UNUSABLE;
    }
  }
  return 0;
}

// The order matters: the volume is marked in use before chains are changed and clean only at the
// very end. A check that stops in between leaves it marked as in use.
int run_check(check_state &s) {
  if (int st = boot_checks(s)) return st;
  if (int st = pre_process(s)) return st;
  if (int st = shutdown_flag(s, 0)) return st;
  say(s, "file_dir_checks Please Wait\r\n");
  s.depth = 0;
  int st = check_directory(s, s.root_cluster, s.root_cluster);
  if (st) {
    say(s, " - drive %s, directory check error %d\r\n", s.name, st);
    // Mends made so far are still written, together with the visited marks; pre_process of the
    // next check clears those.
    dsk_flush(s.cache);
    return st;
  }
  if ((st = lost_clusters(s))) return st;
  // What the cache holds goes to the disk before the FAT is read around it.
  if (dsk_flush(s.cache)) return CHKDSK_UNUSABLE;
  // Needed as post_process rewrites the FAT directly: blocks kept here would still carry the
  // visited marks, and shutdown_flag would write them back.
  dsk_drop(s.cache);
  uint32_t free_count, first_free;
  if ((st = post_process(s, &free_count, &first_free))) return st;
  if ((st = write_fsinfo(s, free_count, first_free))) return st;
  return shutdown_flag(s, 1);
}

}  // namespace

int fat_chkdsk(const char *device_name, FILE *out) {
  check_state *s = static_cast<check_state *>(heap_malloc(sizeof(check_state)));
  FILE *o = out ? out : stderr;
  fprintf(o, "init_checkdisk\r\n");
  {
    os_irq_guard g;
    if (g_active) {
      fprintf(o, " - already active\r\n");
      // Freed here and not through finish, which would clear g_active while the other check is
      // still running.
      heap_free(s);
      return CHKDSK_ACTIVE;
    }
    g_active = true;
  }
  // The single way out once g_active is set. It copes with a null s and a partly built state, and
  // clears the flag last, after the device and the memory have been given back.
  auto finish = [&](int status) {
    if (s) {
      if (s->dev) fs_device_close(s->dev);
      if (s->dev) fprintf(o, "term_checkdisk\r\n");
      dsk_close(s->cache);
      heap_free(s->fat_buf[0]);
      heap_free(s->fat_buf[1]);
      heap_free(s);
    }
    os_irq_guard g;
    g_active = false;
    return status;
  };
  if (!s) return finish(CHKDSK_NO_MEMORY);
  // finish looks at the pointers in s, so they have to be null before the first return that uses
  // it.
  memset(static_cast<void *>(s), 0, sizeof *s);
  s->out = o;
  s->name = device_name ? device_name : "";
  int st = 0;
  fs_dte *dev = device_name ? fs_device_open(device_name, &st) : nullptr;
  if (!dev) {
    fprintf(o, " - invalid drivename\r\n");
    return finish(CHKDSK_BAD_NAME);
  }
  s->dev = dev;
  fs_media_info mi;
  memset(&mi, 0, sizeof mi);
  if (fs_device_ioctl(dev, FS_IOC_GET_MEDIAINFO, &mi, &st) < 0) {
    fprintf(o, " - GET_MEDIAINFO fail\n");
    return finish(CHKDSK_NO_MEDIA);
  }
  if (!(mi.flags & FS_MEDIA_PRESENT)) {
    fprintf(o, " - no media loaded\n");
    return finish(CHKDSK_NO_MEDIA);
  }
  if (mi.capacity == 0 || !(mi.flags & 0x10000000)) {
    fprintf(o, " - incompatible media, capacity %lld, media flags 0x%X\n", (long long)mi.capacity, mi.flags);
    return finish(CHKDSK_NO_MEDIA);
  }
  fs_window w;
  if (fs_device_ioctl(dev, FS_IOC_GET_WINDOW, &w, &st) < 0) {
    fprintf(o, " - get start address failed\n");
    return finish(CHKDSK_NO_MEDIA);
  }
  // The window start is given in bytes and is turned into media blocks; a block size of 0 is taken
  // as FAT_SECTOR.
  uint32_t bs = mi.block_size ? mi.block_size : FAT_SECTOR;
  s->part_start = w.start / bs;
  // Counted in FAT_SECTOR units whatever the block size, as dev_io expects.
  s->sectors = mi.capacity / FAT_SECTOR;
  int cst = dsk_open(s->cache, dev, s->sectors);
  if (cst) {
    fprintf(o, " - dskcache open fail, cache_stat = %d\r\n", cst);
    return finish(cst == DSK_NO_MEMORY ? CHKDSK_NO_MEMORY : CHKDSK_NO_MEDIA);
  }
  s->fat_buf[0] = static_cast<uint8_t *>(heap_malloc(k_run_sectors * FAT_SECTOR));
  s->fat_buf[1] = static_cast<uint8_t *>(heap_malloc(k_run_sectors * FAT_SECTOR));
  if (!s->fat_buf[0] || !s->fat_buf[1]) return finish(CHKDSK_NO_MEMORY);
  fprintf(o, "IOCTL info for %s size=%lu, start=%lu, blocksz=%d\r\n", s->name, (unsigned long)s->sectors,
          (unsigned long)s->part_start, int(bs));
  return finish(run_check(*s));
}
