// The ISO9660 reader and the CD sector cache; see iso9660.h.
//
// Layout read (all multi-byte fields are both-endian; the little-endian
// half is used):
//   primary volume descriptor, sector 16:
//     0 u8 type (1)   1 5 "CD001"   6 u8 version (1)   40 32 volume id
//     80 u32 volume space size (blocks)   120 u16 volume set size (1)
//     128 u16 logical block size (2048)   156 34 root directory record
//     813 17 creation date   881 u8 file structure version (1)
//   directory record:
//     0 u8 length   1 u8 extended attribute length   2 u32 extent
//     10 u32 data length   18 7 date   25 u8 flags   26 u8 file unit size
//     27 u8 interleave gap   28 u16 volume sequence   32 u8 identifier
//     length   33 identifier
#include "fs/iso9660.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_file.h"
#include "platform/fileio.h"

namespace {

// Serves a read-only ISO9660 volume to the file system layer through two operation tables, one for
// mounts and one for open handles. Opening, listing and stat calls first run media_mount() to
// notice a changed disc, then lookup() walks the path one directory at a time through dir_scan().
// Directory sectors come from a small cache kept in least-recently-used order, while file data is
// read from the device directly. Each handle records the volume's generation, so it stops working
// once the medium it was opened on is forgotten. An unmounted volume lives on until its last
// handle is closed.
constexpr int PVD_SECTOR = 16;
constexpr int DR_LEN = 0, DR_EXTENT = 2, DR_SIZE = 10, DR_DATE = 18, DR_FLAGS = 25, DR_UNIT = 26,
              DR_GAP = 27, DR_ID_LEN = 32, DR_ID = 33;
// The 33 fixed bytes plus a one-byte identifier. The root record inside the volume descriptor must
// have exactly this length.
constexpr int DR_MIN = 34;
// Tags stored in the handle objects. The object pointer is untyped, so comparing the tag keeps a
// directory handle from being used as a file, and a closed handle has it cleared.
constexpr uint32_t HANDLE_DIR = 0x49534F44;   // "ISOD"
constexpr uint32_t HANDLE_FILE = 0x49534F46;  // "ISOF"

// Builds the value byte by byte, so neither the host's byte order nor the alignment of the field
// matters. Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign
// bit of an int.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// ---- sector cache ------------------------------------------------------------------------

struct cd_cache_buffer {
  // Links are indexes into cd_cache::buffers, with -1 as the end of a list. A buffer is on a hash
  // chain only while it holds a sector, but it stays on the use list even when empty.
  int next_hash, prev_hash;
  int next_use, prev_use;
  int64_t sector;  // -1 when empty
  uint8_t data[ISO9660_SECTOR];
};

// Finds a sector through bucket_heads and picks the buffer to replace from use_tail. The drive is
// borrowed: closing the cache does not close it.
struct cd_cache {
  fs_dte *drive;
  int count;
  int buckets;
  int use_head, use_tail;
  int *bucket_heads;
  cd_cache_buffer *buffers;
};

namespace {

// Takes buffer i out of the use list, moving the head or tail when i was at an end. Call it only
// for a linked buffer: with both links at -1 it would empty the whole list.
void cache_use_unlink(cd_cache *c, int i) {
  cd_cache_buffer &b = c->buffers[i];
  if (b.prev_use >= 0) c->buffers[b.prev_use].next_use = b.next_use;
  else c->use_head = b.next_use;
  if (b.next_use >= 0) c->buffers[b.next_use].prev_use = b.prev_use;
  else c->use_tail = b.prev_use;
  b.next_use = b.prev_use = -1;
}
void cache_use_front(cd_cache *c, int i) {
  cd_cache_buffer &b = c->buffers[i];
  b.prev_use = -1;
  b.next_use = c->use_head;
  if (c->use_head >= 0) c->buffers[c->use_head].prev_use = i;
  c->use_head = i;
  if (c->use_tail < 0) c->use_tail = i;
}
// Used while the cache is being built, to chain the buffers in index order. Like
// cache_use_front(), it expects a buffer that is not on the list.
void cache_use_back(cd_cache *c, int i) {
  cd_cache_buffer &b = c->buffers[i];
  b.next_use = -1;
  b.prev_use = c->use_tail;
  if (c->use_tail >= 0) c->buffers[c->use_tail].next_use = i;
  c->use_tail = i;
  if (c->use_head < 0) c->use_head = i;
}
// The bucket is worked out from b.sector, so this has to run before that field is changed. An
// empty buffer is on no chain and is left alone.
void cache_hash_unlink(cd_cache *c, int i) {
  cd_cache_buffer &b = c->buffers[i];
  if (b.sector < 0) return;
  int bucket = int(b.sector % c->buckets);
  if (b.prev_hash >= 0) c->buffers[b.prev_hash].next_hash = b.next_hash;
  else c->bucket_heads[bucket] = b.next_hash;
  if (b.next_hash >= 0) c->buffers[b.next_hash].prev_hash = b.prev_hash;
  b.next_hash = b.prev_hash = -1;
}
// Needs b.sector to be set already, since it selects the chain.
void cache_hash_front(cd_cache *c, int i) {
  cd_cache_buffer &b = c->buffers[i];
  int bucket = int(b.sector % c->buckets);
  b.prev_hash = -1;
  b.next_hash = c->bucket_heads[bucket];
  if (b.next_hash >= 0) c->buffers[b.next_hash].prev_hash = i;
  c->bucket_heads[bucket] = i;
}

}  // namespace

cd_cache *cd_cache_open(fs_dte *drive, int buffers, int *status) {
  int dummy;
  if (!status) status = &dummy;
  uint8_t info[124];
  int st = 0;
  // The drive information itself is not used; the call only shows that the device answers as a
  // drive.
  if (!drive || buffers < 1 || buffers > 4096 || fs_device_ioctl(drive, FS_IOC_DRIVE_INFO, info, &st) < 0) {
    logger_print(LOG_DEBUG, "CD_CACHE: cd_cache_open(), invalid drive\n");
    *status = FS_ENXIO;
    return nullptr;
  }
  // Rounds the buffer count up to a power of two and doubles it, so there are at least two buckets
  // per buffer. With 20 buffers, power stops at 32 and the table gets 64 buckets.
  int power = 1;
  while (power < buffers) power <<= 1;
  const int map_count = power * 2;
  logger_print(LOG_DEBUG, "CD_CACHE: cd_cache_open(), map_count = %d\n", map_count);
  cd_cache *c = static_cast<cd_cache *>(calloc(1, sizeof(cd_cache)));
  if (!c) {
    logger_print(LOG_DEBUG, "CD_CACHE: cd_cache_open(), malloc fail - cache control block\n");
    *status = FS_ENOMEM;
    return nullptr;
  }
  c->bucket_heads = static_cast<int *>(malloc(sizeof(int) * size_t(map_count)));
  c->buffers = static_cast<cd_cache_buffer *>(calloc(size_t(buffers), sizeof(cd_cache_buffer)));
  if (!c->bucket_heads || !c->buffers) {
    logger_print(LOG_DEBUG, "CD_CACHE: cd_cache_open(), malloc fail - buffers\n");
    // Either allocation may be the one that failed; free() accepts a null pointer, so both can be
    // released without a test.
    free(c->bucket_heads);
    free(c->buffers);
    free(c);
    *status = FS_ENOMEM;
    return nullptr;
  }
  c->drive = drive;
  c->count = buffers;
  c->buckets = map_count;
  // The lists must read as empty before cache_use_back() runs, because the zero left by calloc()
  // is a valid buffer index and not an end mark.
  c->use_head = c->use_tail = -1;
  for (int i = 0; i < map_count; i++) c->bucket_heads[i] = -1;
  for (int i = 0; i < buffers; i++) {
    c->buffers[i].sector = -1;
    c->buffers[i].next_hash = c->buffers[i].prev_hash = -1;
    cache_use_back(c, i);
  }
  *status = 0;
  return c;
}

// Returns the sector's data inside the cache, reading it from the drive on a miss. The cache keeps
// ownership, and a later call may refill the same buffer, so callers copy what they need to keep.
// Nothing here locks; this file calls it with the volume lock held.
const uint8_t *cd_cache_get(cd_cache *c, uint32_t sector, int *status) {
  int dummy;
  if (!status) status = &dummy;
  if (!c) {
    *status = -3;
    return nullptr;
  }
  int bucket = int(sector % uint32_t(c->buckets));
  int guard = 0;
  // A chain cannot hold more entries than there are buffers, so the guard ends the walk even if
  // the links ever formed a loop.
  for (int i = c->bucket_heads[bucket]; i >= 0 && guard < c->count; i = c->buffers[i].next_hash, guard++) {
    if (c->buffers[i].sector == int64_t(sector)) {
      // A hit moves the buffer to the front of its chain and of the use list, which makes it quick
      // to find again and the last to be replaced.
      cache_hash_unlink(c, i);
      cache_hash_front(c, i);
      cache_use_unlink(c, i);
      cache_use_front(c, i);
      *status = 0;
      return c->buffers[i].data;
    }
  }
  // The tail is the least recently used buffer. It exists in every open cache, as there is at
  // least one buffer and each one stays on the use list.
  int i = c->use_tail;
  cache_hash_unlink(c, i);
  // Marked empty before the read, because the read overwrites the old contents. If it fails, the
  // buffer remains at the tail, unhashed, and is the first to be tried next time.
  c->buffers[i].sector = -1;
  int st = 0;
  int got = fs_device_read(c->drive, uint64_t(sector) * ISO9660_SECTOR, int(ISO9660_SECTOR), c->buffers[i].data,
                           -1, &st);
  if (got != int(ISO9660_SECTOR)) {
    *status = -4;
    return nullptr;
  }
  c->buffers[i].sector = sector;
  cache_hash_front(c, i);
  cache_use_unlink(c, i);
  cache_use_front(c, i);
  *status = 0;
  return c->buffers[i].data;
}

// Forgets the cached sectors but keeps the memory and the use order, so the cache can serve the
// next medium at once.
void cd_cache_flush(cd_cache *c) {
  if (!c) return;
  for (int i = 0; i < c->count; i++) {
    cache_hash_unlink(c, i);
    c->buffers[i].sector = -1;
  }
}

void cd_cache_close(cd_cache *c) {
  if (!c) return;
  free(c->bucket_heads);
  free(c->buffers);
  free(c);
}

// ---- dates --------------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 in the Gregorian calendar, the inverse of the arithmetic in
// iso_date_from_secs(). Years are counted from March, which puts the leap day last and lets one
// formula give the day of the year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
// doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

// Takes a whole directory record, not just its date field. The year byte counts from 1900, so 100,
// 1, 1 with a zero time is 2000-01-01, day 10957, or 946684800 seconds. The seventh date byte is
// not read; the time is taken as written.
int64_t iso_date_to_secs(const uint8_t *record) {
  if (!record) return -1;
  const uint8_t *d = record + DR_DATE;
  // Fields out of range give -1. The day is only held to 1 to 31, so a day past the end of a
  // shorter month counts on into the next one.
  if (d[1] < 1 || d[1] > 12 || d[2] < 1 || d[2] > 31 || d[3] > 23 || d[4] > 59 || d[5] > 59) return -1;
  int64_t days = days_from_civil(1900 + int64_t(d[0]), d[1], d[2]);
  return days * 86400 + d[3] * 3600 + d[4] * 60 + d[5];
}

int iso_date_from_secs(uint8_t date[7], int64_t secs) {
  // Rounds down for times before 1970 too, so the remainder stays within 0 to 86399. For -1 the
  // day is -1 and the remainder 86399, which is 23:59:59 on the day before.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Civil date from days (Howard Hinnant's algorithm).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  // The year is stored in one byte as an offset from 1900, so 2155 is the last that fits. On
  // failure the caller's array is left untouched.
  if (y < 1900 || y > 2155) return -1;
  date[0] = uint8_t(y - 1900);
  date[1] = uint8_t(m);
  date[2] = uint8_t(d);
  date[3] = uint8_t(rem / 3600);
  date[4] = uint8_t(rem / 60 % 60);
  date[5] = uint8_t(rem % 60);
  date[6] = 0;
  return 0;
}

// ---- the volume -----------------------------------------------------------------------------

namespace {

// State of one mounted device. The lock covers the media fields and the cache; open_count is
// changed under the global semaphore. The magic stays zero until op_mount() has succeeded, and
// volume_of() does not return a volume before that.
struct iso_volume {
  uint32_t magic;
  fs_mte *mount;
  fs_dte *device;
  uint16_t unit;
  std::recursive_mutex lock;
  // Set when a device read fails with a status. While it is set file_read() refuses to work, and
  // it is cleared once the device passes FS_IOC_CHECK_ALIVE.
  bool drive_failed = false;
  bool media_mounted = false;
  uint16_t change_count = 0;
  uint32_t generation = 0;  // grows each time the media is forgotten
  char volume_id[32];
  uint8_t date[17];
  uint32_t blocks = 0;
  uint32_t root_extent = 0, root_size = 0;
  cd_cache *cache = nullptr;
  // Number of directory and file handles pointing here. The volume must not be deleted while it is
  // above zero.
  int open_count = 0;
};

// An open directory. pos is a byte offset into the directory's data on the disc, always at a point
// where dir_scan() can resume.
struct iso_dir {
  uint32_t magic;
  iso_volume *vol;
  uint32_t generation;
  uint32_t extent, size;
  uint32_t pos;
};

// An open file. rec_sector and rec_offset locate its directory record so that file_fstat() can
// read it again; extent and size are copies taken at open.
struct iso_file {
  uint32_t magic;
  iso_volume *vol;
  uint32_t generation;
  uint32_t rec_sector, rec_offset;
  uint32_t extent;
  uint32_t size;
  int64_t position;
  // Lets successive small reads in one sector use the buffer without going back to the device.
  int64_t held;  // sector held in buffer, -1 none
  uint8_t buffer[ISO9660_SECTOR];
};

os_sem g_iso_sem;
bool g_registered;

// Serialises opening, closing and unmounting, so open_count and the decision to free a volume
// cannot race. Where the volume lock is needed too, the semaphore is taken first; keep that order
// to avoid a deadlock.
struct sem_hold {
  sem_hold() { OS_SEM_WAIT(&g_iso_sem); }
  ~sem_hold() { os_sem_post(&g_iso_sem); }
};

iso_volume *volume_of(fs_mte *m) {
  auto *v = reinterpret_cast<iso_volume *>(m ? m->fs_private : 0);
  return v && v->magic == ISO9660_MAGIC ? v : nullptr;
}

// The volume's own mutex must not be held here, as it is destroyed with the volume. The cache may
// still be null if the first mount failed early.
void volume_free(iso_volume *v) {
  cd_cache_close(v->cache);
  v->magic = 0;
  delete v;
}

// Drops what was learned from the medium. The generation grows only if a medium was mounted, which
// invalidates the handles opened on it; repeated failed mounts do not advance it.
void media_forget(iso_volume *v) {
  cd_cache_flush(v->cache);
  memset(v->volume_id, 0, sizeof v->volume_id);
  memset(v->date, 0, sizeof v->date);
  v->blocks = v->root_extent = v->root_size = 0;
  if (v->media_mounted) v->generation++;
  v->media_mounted = false;
}

// A directory fit to descend into or list: flags 2 or 3, inside the volume,
// not interleaved.
bool dir_record_ok(const iso_volume *v, const uint8_t *r) {
  uint32_t extent = le32(r + DR_EXTENT), size = le32(r + DR_SIZE);
  uint8_t flags = r[DR_FLAGS];
  // Sector 16 holds the volume descriptor, so a directory starts at 17 or later. The length is
  // rounded up to whole sectors, 2049 bytes counting as 2, and the sum is done in 64 bits so that
  // it cannot wrap past the limit.
  return (flags == 2 || flags == 3) && extent >= 17 && extent < v->blocks && size > 0 &&
         uint64_t(extent) + (uint64_t(size) + ISO9660_SECTOR - 1) / ISO9660_SECTOR <= v->blocks &&
         r[DR_UNIT] == 0 && r[DR_GAP] == 0;
}

// A plain file whose data lies inside the volume.
bool file_record_ok(const iso_volume *v, const uint8_t *r) {
  uint32_t extent = le32(r + DR_EXTENT), size = le32(r + DR_SIZE);
  uint8_t flags = r[DR_FLAGS];
  // Only flag bit 0 may be set; directories and other special records are turned away.
  if ((flags & ~1u) != 0 || r[DR_UNIT] || r[DR_GAP]) return false;
  // An empty file has no data to place, so an extent of zero is accepted as well.
  if (size == 0) return extent < v->blocks || extent == 0;
  return extent < v->blocks && uint64_t(extent) + (uint64_t(size) + ISO9660_SECTOR - 1) / ISO9660_SECTOR <= v->blocks;
}

// Makes sure the volume describes the medium now in the drive, and returns 0 or an error status.
// An unchanged medium takes the short way out; otherwise the old state is dropped and the
// descriptor is checked from scratch. The volume fields are filled in only after every check has
// passed, so a failure leaves the volume unmounted.
int media_check_body(iso_volume *v) {
  int st = 0;
  if (v->media_mounted) {
    fs_media_info mi{};
    if (fs_device_ioctl(v->device, FS_IOC_GET_MEDIAINFO, &mi, &st) >= 0 && (mi.flags & FS_MEDIA_PRESENT)) {
      if (mi.change_count == v->change_count) return 0;
      uint8_t pvd[ISO9660_SECTOR];
      int got = fs_device_read(v->device, uint64_t(PVD_SECTOR) * ISO9660_SECTOR, int(ISO9660_SECTOR), pvd, -1, &st);
      if (got == int(ISO9660_SECTOR)) {
        // The change count moved, but the volume id and creation date are the same, so this is
        // taken as the same disc put back. Existing handles and cached sectors stay valid.
        if (memcmp(pvd + 40, v->volume_id, 32) == 0 && memcmp(pvd + 813, v->date, 17) == 0) {
          v->change_count = mi.change_count;
          return 0;
        }
      } else if (st) {
        v->drive_failed = true;
      }
    }
  }
  // From here on the old medium is given up. This must come before the new fields are set, both to
  // empty the cache of old sectors and to invalidate old handles.
  media_forget(v);
  if (v->drive_failed) {
    if (fs_device_ioctl(v->device, FS_IOC_CHECK_ALIVE, nullptr, &st) < 0) {
      logger_print(LOG_DEBUG, "ISO9660_FS: media_mount, drive failed, cdstat = %d\n", st);
      return st ? st : FS_EIO;
    }
    v->drive_failed = false;
  }
  fs_media_info mi{};
  if (fs_device_ioctl(v->device, FS_IOC_GET_MEDIAINFO, &mi, &st) < 0) {
    logger_print(LOG_DEBUG, "ISO9660_FS: media_mount, IOC_GET_MEDIAINFO failed, cdstat = %d\n", st);
    return st ? st : FS_EIO;
  }
  if (!(mi.flags & FS_MEDIA_PRESENT)) {
    logger_print(LOG_DEBUG, "ISO9660_FS: media_mount, no media loaded\n");
    return FS_ENOMEDIUM;
  }
  if (mi.flags & ISO9660_MEDIA_BLANK) {
    logger_print(LOG_DEBUG, "ISO9660_FS: media_mount, media is blank\n");
    return FS_EBADFORMAT;
  }
  if (mi.capacity == 0) {
    logger_print(LOG_DEBUG, "ISO9660_FS: media_mount, media capacity zero\n");
    return FS_EBADFORMAT;
  }
  const uint64_t blocks64 = mi.capacity / ISO9660_SECTOR;
  // Sector numbers are kept in 32 bits, so a larger capacity is capped.
  const uint32_t B = blocks64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(blocks64);
  uint8_t pvd[ISO9660_SECTOR];
  int got = fs_device_read(v->device, uint64_t(PVD_SECTOR) * ISO9660_SECTOR, int(ISO9660_SECTOR), pvd, -1, &st);
  if (got != int(ISO9660_SECTOR)) {
    logger_print(LOG_DEBUG, "ISO9660_FS: sector read fail, cdstat = %d\n", st);
    return st ? st : FS_EIO;
  }
  const uint32_t volume_size = le32(pvd + 80);
  // The descriptor may claim up to 150 blocks more than the medium reports. With 1000 blocks on
  // the medium, a claim of 1100 is accepted and then cut to 1000 below, while 1200 is refused.
  if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 || le16(pvd + 128) != ISO9660_SECTOR ||
      uint64_t(volume_size) > uint64_t(B) + 150 || le16(pvd + 120) != 1 || pvd[881] != 1) {
    logger_print(LOG_DEBUG, "ISO9660_FS: volume descriptor invalid, voldesc_type = %d\n", pvd[0]);
    logger_print(LOG_DEBUG, "std_ident = %5.5s, voldesc_version = %d, logical_block_size = %d\n",
                 reinterpret_cast<const char *>(pvd + 1), pvd[6], le16(pvd + 128));
    logger_print(LOG_DEBUG, "volume_size = %d <= %d + 150 block_count, volume_set_size = %d, file_struct_version = %d\n",
                 int(volume_size), int(B), le16(pvd + 120), pvd[881]);
    return FS_EBADFORMAT;
  }
  // The volume is what both the descriptor and the medium hold.
  const uint32_t blocks = volume_size < B ? volume_size : B;
  const uint8_t *root = pvd + 156;
  const uint32_t root_extent = le32(root + DR_EXTENT), root_size = le32(root + DR_SIZE);
  if (root[DR_LEN] != DR_MIN || root_extent <= 16 || root_extent >= blocks ||
      uint64_t(root_extent) + (uint64_t(root_size) + ISO9660_SECTOR - 1) / ISO9660_SECTOR > blocks ||
      root_size == 0 || root[DR_FLAGS] != 2 || root[DR_UNIT] != 0 || root[DR_GAP] != 0 || root[DR_ID_LEN] != 1 ||
      root[DR_ID] != 0) {
    logger_print(LOG_DEBUG, "ISO9660_FS: root directory record invalid, len_dr = %d\n", root[DR_LEN]);
    logger_print(LOG_DEBUG, "root_dir_start = %d, root_dir_size = %d, attr = %d\n", int(root_extent),
                 int(root_size), root[DR_FLAGS]);
    logger_print(LOG_DEBUG, "ileave_size = %d, ileave_skip = %d, len_fi = %d, file_ident[0] = %d\n", root[DR_UNIT],
                 root[DR_GAP], root[DR_ID_LEN], root[DR_ID]);
    return FS_EBADFORMAT;
  }
  // Created on the first successful check and kept across media changes, since it belongs to the
  // device; media_forget() has already emptied it.
  if (!v->cache) {
    int cst = 0;
    v->cache = cd_cache_open(v->device, ISO9660_CACHE_BUFFERS, &cst);
    if (!v->cache) {
      logger_print(LOG_DEBUG, "ISO9660_FS: error setting up sector cache, cachestat = %d\n", cst);
      return cst;
    }
  }
  memcpy(v->volume_id, pvd + 40, 32);
  memcpy(v->date, pvd + 813, 17);
  v->blocks = blocks;
  v->root_extent = root_extent;
  v->root_size = root_size;
  v->change_count = mi.change_count;
  v->media_mounted = true;
  return 0;
}

int media_mount(iso_volume *v) {
  int r = media_check_body(v);
  logger_print(LOG_DEBUG, "ISO9660_FS: media_mount() result %d\n", r);
  return r;
}

// Does the record's identifier match the path component?
bool name_matches(const uint8_t *r, const char *comp, size_t comp_len) {
  const uint8_t id_len = r[DR_ID_LEN];
  const char *id = reinterpret_cast<const char *>(r + DR_ID);
  // An empty component means the directory itself, which is how the root and doubled slashes
  // resolve. On the disc, the identifier of the directory itself is a single byte 0 and that of
  // its parent a single byte 1.
  if (comp_len == 0 || (comp_len == 1 && comp[0] == '.')) return id_len == 1 && id[0] == 0;
  if (comp_len == 2 && comp[0] == '.' && comp[1] == '.') return id_len == 1 && id[0] == 1;
  // Both names are compared only up to the semicolon, so "readme.txt" matches "README.TXT;1" with
  // 10 characters on each side. A version given in the path is ignored too; the first matching
  // record wins.
  size_t base = 0;
  while (base < id_len && id[base] != ';') base++;
  size_t want = 0;
  while (want < comp_len && comp[want] != ';') want++;
  auto eq = [&](size_t n) {
    if (n != want) return false;
    for (size_t i = 0; i < n; i++) {
      char a = id[i], b = comp[i];
      // Folds ASCII letters only, independent of the locale.
      if (a >= 'a' && a <= 'z') a = char(a - 32);
      if (b >= 'a' && b <= 'z') b = char(b - 32);
      if (a != b) return false;
    }
    return true;
  };
  // "NAME.;1" is a name without an extension.
  return eq(base) || (base > 0 && id[base - 1] == '.' && base < id_len && eq(base - 1));
}

// A directory's records in order: calls fn(record, sector, offset) until it
// returns true. 0 found, FS_ENOENT at the end, FS_EBADFORMAT for a record
// that does not fit its sector, FS_EIO when the cache fails.
template <typename F>
int dir_scan(iso_volume *v, uint32_t extent, uint32_t size, uint32_t from, F fn, uint32_t *next_pos = nullptr) {
  uint32_t pos = from;
  while (pos < size) {
    const uint32_t sector = extent + pos / ISO9660_SECTOR;
    const uint32_t off = pos % ISO9660_SECTOR;
    int st = 0;
    const uint8_t *data = cd_cache_get(v->cache, sector, &st);
    if (!data) return FS_EIO;
    const uint8_t len = data[off];
    // Records do not cross sectors, and a zero length marks the unused rest of one. At pos 2000
    // the scan moves on to 2048.
    if (len == 0) {
      pos = (pos / ISO9660_SECTOR + 1) * ISO9660_SECTOR;
      continue;
    }
    // The order of the tests matters: the identifier length at offset 32 is read only after the
    // record is known to be at least 33 bytes long and to end inside the sector.
    if (len < DR_MIN - 1 || off + len > ISO9660_SECTOR || uint32_t(DR_ID) + data[off + DR_ID_LEN] > len ||
        data[off + DR_ID_LEN] == 0) {
      logger_print(LOG_DEBUG, "ISO9660_FS: bad directory record, sector %u offset %u length %u\n", sector, off, len);
      return FS_EBADFORMAT;
    }
    pos += len;
    // Stored before fn runs, so a caller that stops on this record resumes at the following one.
    if (next_pos) *next_pos = pos;
    if (fn(data + off, sector, off)) return 0;
  }
  if (next_pos) *next_pos = pos;
  return FS_ENOENT;
}

// Finds the record of a path (rest of a mount path). The empty path is the
// root's own record.
int lookup(iso_volume *v, const char *path, uint8_t record[256], uint32_t *rec_sector, uint32_t *rec_offset) {
  uint32_t extent = v->root_extent, size = v->root_size;
  const char *p = path ? path : "";
  if (*p == '/') p++;
  int levels = 0;
  for (;;) {
    const char *end = strchr(p, '/');
    size_t len = end ? size_t(end - p) : strlen(p);
    // A trailing slash does not start another component, so "DIR/" ends at DIR just as "DIR" does.
    const bool last = !end || end[1] == 0;
    const size_t cut = len > ISO9660_NAME_MAX ? ISO9660_NAME_MAX : len;
    bool found = false;
    int st = dir_scan(v, extent, size, 0, [&](const uint8_t *r, uint32_t sector, uint32_t off) {
      if (!name_matches(r, p, cut)) return false;
      // Copied because the record lies in a cache buffer that a later scan may refill. The length
      // is one byte, so 256 bytes are always enough.
      memcpy(record, r, r[DR_LEN]);
      *rec_sector = sector;
      *rec_offset = off;
      found = true;
      return true;
    });
    if (st) return st;
    if (!found) return FS_ENOENT;
    if (last) return 0;
    // Checked before descending, so the next scan stays inside the volume. The level limit bounds
    // the walk for long paths.
    if (!dir_record_ok(v, record) || ++levels > ISO9660_MAX_LEVELS) return FS_ENOENT;
    extent = le32(record + DR_EXTENT);
    size = le32(record + DR_SIZE);
    p = end + 1;
  }
}

// Fills a stat record from a raw directory record. Any flag above the low two gives a block mode;
// otherwise bit 1 selects directory or file, and bit 0 takes the execute bits away.
void record_stat(const iso_volume *v, const uint8_t *r, fs_stat_rec *s) {
  memset(s, 0, sizeof *s);
  const uint8_t flags = r[DR_FLAGS];
  if (flags & ~3u) s->mode = FS_S_IFBLK;
  else {
    s->mode = (flags & 2) ? FS_S_IFDIR : FS_S_IFREG;
    s->mode |= FS_S_READ_BITS;
    if (!(flags & 1)) s->mode |= FS_S_EXEC_BITS;
  }
  s->size = le32(r + DR_SIZE);
  int64_t t = iso_date_to_secs(r);
  // Times are held in 32 unsigned bits: invalid dates and those before 1970 become 0, and those
  // past the range become the largest value.
  uint32_t t32 = t < 0 ? 0u : t > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(t);
  s->atime = s->mtime = s->ctime = t32;
  s->dev = v->unit;
  s->nlink = 1;
}

// ---- operations ----------------------------------------------------------------------

int read_only_op(fs_mte *, const char *) { return FS_EROFS; }

// Opens the device and attaches a checked volume to the mount entry. Until the end this function
// owns both the device and the volume and releases them on failure; the mount entry is written
// only on success.
int op_mount(fs_filesys *, fs_mte *m) {
  int st = 0;
  fs_dte *dev = fs_device_open(m->device_name, &st);
  if (!dev) return st ? st : FS_ENODEV;
  const uint32_t kind = (dev->type >> 8) & 0xFF;
  if ((dev->type >> 28) != 1 || (kind != 3 && kind != 4)) {
    fs_device_close(dev);
    return FS_ENOTBLK;
  }
  iso_volume *v = new (std::nothrow) iso_volume();
  if (!v) {
    fs_device_close(dev);
    return FS_ENOMEM;
  }
  v->mount = m;
  v->device = dev;
  v->unit = dev->unit;
  {
    std::lock_guard<std::recursive_mutex> hold(v->lock);
    st = media_mount(v);
  }
  if (st) {
    volume_free(v);
    fs_device_close(dev);
    return st;
  }
  v->magic = ISO9660_MAGIC;
  m->fs_private = reinterpret_cast<uintptr_t>(v);
  m->device = dev;
  return 0;
}

// Detaches the volume and closes the device, even with handles still open. In that case the volume
// is only marked ISO9660_DEAD, and the last handle_close() frees it.
int op_umount(fs_mte *m) {
  sem_hold sem;
  iso_volume *v = volume_of(m);
  if (!v) return FS_ENODEV;
  fs_dte *dev = v->device;
  {
    std::lock_guard<std::recursive_mutex> hold(v->lock);
    media_forget(v);
    v->magic = ISO9660_DEAD;
    v->device = nullptr;
  }
  if (v->open_count == 0) volume_free(v);
  m->fs_private = 0;
  m->device = nullptr;
  return dev ? fs_device_close(dev) : 0;
}

// Volume of a live handle, or NULL (301).
template <typename H>
iso_volume *handle_volume(fs_fte *e, uint32_t magic, H **out) {
  auto *h = static_cast<H *>(e ? e->object : nullptr);
  // The tag is checked before the volume is looked at. A handle then fails if the volume was
  // unmounted or its medium was forgotten since the open.
  if (!e || (e->v_flags & FS_FFLAG_DEAD) || !h || h->magic != magic || !h->vol) return nullptr;
  iso_volume *v = h->vol;
  if (v->magic != ISO9660_MAGIC || !v->media_mounted || h->generation != v->generation) return nullptr;
  *out = h;
  return v;
}

template <typename H>
int handle_close(fs_fte *e, uint32_t magic) {
  // Does not go through handle_volume(), because a stale handle must still be closed: it holds a
  // count that may be keeping a dead volume in memory.
  sem_hold sem;
  auto *h = static_cast<H *>(e ? e->object : nullptr);
  if (!h || h->magic != magic) return FS_EACCES;
  iso_volume *v = h->vol;
  h->magic = 0;
  e->object = nullptr;
  delete h;
  if (v) {
    v->open_count--;
    if (v->magic == ISO9660_DEAD && v->open_count <= 0) volume_free(v);
  }
  return 0;
}

// Fills the buffer with whole fs_dirent entries and returns the bytes written. A buffer too small
// for one entry gives 0, as does a directory already read to its end.
int dir_read(fs_fte *e, void *buffer, int length, int *status) {
  iso_dir *d = nullptr;
  iso_volume *v = handle_volume(e, HANDLE_DIR, &d);
  if (!v) {
    *status = FS_EACCES;
    return -1;
  }
  std::lock_guard<std::recursive_mutex> hold(v->lock);
  if (length < int(sizeof(fs_dirent))) return 0;
  int filled = 0;
  auto *out = static_cast<uint8_t *>(buffer);
  while (length - filled >= int(sizeof(fs_dirent)) && d->pos < d->size) {
    bool got = false;
    // The callback accepts the first record it sees, so each scan yields one entry and leaves
    // d->pos after it.
    int st = dir_scan(v, d->extent, d->size, d->pos, [&](const uint8_t *r, uint32_t, uint32_t) {
      fs_dirent rec;
      // Clears the padding and the bytes after the name, since the whole structure is copied out
      // to the caller.
      memset(&rec, 0, sizeof rec);
      const uint8_t n = r[DR_ID_LEN];
      if (n == 1 && r[DR_ID] == 0) strcpy(rec.name, ".");
      else if (n == 1 && r[DR_ID] == 1) strcpy(rec.name, "..");
      else {
        // Long names are cut to leave room for the terminator. A version suffix such as ";1" is
        // passed on as it stands; lookup() accepts the name with or without it.
        size_t k = n > ISO9660_NAME_MAX ? ISO9660_NAME_MAX : n;
        memcpy(rec.name, r + DR_ID, k);
        rec.name[k] = 0;
      }
      fs_stat_rec sr;
      record_stat(v, r, &sr);
      rec.mode = sr.mode;
      rec.size = uint64_t(sr.size);
      rec.mtime = sr.mtime;
      memcpy(out + filled, &rec, sizeof rec);
      filled += int(sizeof rec);
      got = true;
      return true;
    }, &d->pos);
    if (st == FS_ENOENT || !got) {
      d->pos = d->size;
      break;
    }
    if (st) {
      if (filled) break;
      *status = st;
      return -1;
    }
    // Counts bytes of entries handed out, unlike d->pos, which counts bytes of the directory on
    // the disc.
    e->position += int64_t(sizeof(fs_dirent));
  }
  return filled;
}

int64_t dir_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  iso_dir *d = nullptr;
  if (!handle_volume(e, HANDLE_DIR, &d)) {
    *status = FS_EACCES;
    return -1;
  }
  // Only a rewind to the start is supported, since other offsets would not reliably fall on the
  // start of a record.
  if (offset != 0 || whence != 0) {
    *status = FS_EINVAL;
    return -1;
  }
  d->pos = 0;
  e->position = 0;
  return 0;
}

int bad_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_EBADF;
  return -1;
}
int dir_close(fs_fte *e) { return handle_close<iso_dir>(e, HANDLE_DIR); }

const fs_file_ops k_dir_ops = {
    .read = dir_read,
    .write = fs_dir_write_badf,
    .lseek = dir_lseek,
    .ioctl = fs_dir_ioctl_badf,
    .fcntl = bad_fcntl,
    .fstat = fs_dir_fstat_badf,
    .close = dir_close,
    .passthru = fs_dir_passthru_badf,
};

// Reads in up to three steps: the rest of a partly read sector through the handle's buffer, whole
// sectors straight into the caller's memory, then the tail through the buffer. From position 100
// in a large file, 5000 bytes come as 1948, 2048 and 1004. The file position advances with each
// step that succeeds.
int file_read(fs_fte *e, void *buffer, int length, int *status) {
  iso_file *f = nullptr;
  iso_volume *v = handle_volume(e, HANDLE_FILE, &f);
  if (!v) {
    *status = FS_EACCES;
    return -1;
  }
  std::lock_guard<std::recursive_mutex> hold(v->lock);
  if (v->drive_failed) {
    *status = FS_ENODEV;
    return -1;
  }
  if (length <= 0 || f->position >= int64_t(f->size)) return 0;
  int64_t want = std::min<int64_t>(length, int64_t(f->size) - f->position);
  auto *out = static_cast<uint8_t *>(buffer);
  int64_t done = 0;
  auto through_buffer = [&]() -> bool {
    const uint32_t sector = f->extent + uint32_t(f->position / ISO9660_SECTOR);
    const uint32_t inside = uint32_t(f->position % ISO9660_SECTOR);
    if (f->held != int64_t(sector)) {
      int st = 0;
      if (fs_device_read(v->device, uint64_t(sector) * ISO9660_SECTOR, int(ISO9660_SECTOR), f->buffer, -1, &st) !=
          int(ISO9660_SECTOR)) {
        // A failed read may have overwritten part of the buffer, so it must no longer count as
        // holding a sector.
        f->held = -1;
        if (st) v->drive_failed = true;
        return false;
      }
      f->held = sector;
    }
    int64_t n = std::min<int64_t>(ISO9660_SECTOR - inside, want - done);
    memcpy(out + done, f->buffer + inside, size_t(n));
    done += n;
    f->position += n;
    return true;
  };
  if (f->position % ISO9660_SECTOR && !through_buffer()) goto end;
  if (want - done >= int64_t(ISO9660_SECTOR)) {
    const uint32_t sectors = uint32_t((want - done) / ISO9660_SECTOR);
    const uint32_t sector = f->extent + uint32_t(f->position / ISO9660_SECTOR);
    int st = 0;
    const int bytes = int(sectors * ISO9660_SECTOR);
    int got = fs_device_read(v->device, uint64_t(sector) * ISO9660_SECTOR, bytes, out + done, -1, &st);
    if (got != bytes) goto end;
    done += bytes;
    f->position += bytes;
  }
  if (want - done > 0) through_buffer();
end:
  // An error is reported only if nothing was read. Otherwise the shorter count is returned, and
  // the next read starts where this one stopped.
  if (done == 0 && want > 0) {
    *status = FS_EIO;
    return -1;
  }
  return int(done);
}

int file_write(fs_fte *, const void *, int, int *status) {
  *status = FS_EROFS;
  return -1;
}

int64_t file_lseek(fs_fte *e, int64_t offset, int whence, int *status) {
  iso_file *f = nullptr;
  if (!handle_volume(e, HANDLE_FILE, &f)) {
    *status = FS_EACCES;
    return -1;
  }
  // An unknown whence gives -1, which the next test rejects; the three valid bases are not
  // negative.
  int64_t base = whence == 0 ? 0 : whence == 1 ? f->position : whence == 2 ? int64_t(f->size) : -1;
  // The overflow test comes before the addition it protects. Seeking past the end is allowed, and
  // file_read() then returns 0.
  if (base < 0 || (offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    *status = FS_EINVAL;
    return -1;
  }
  f->position = base + offset;
  e->position = f->position;
  return f->position;
}

int file_ioctl(fs_fte *, uint32_t, void *, int *status) {
  *status = FS_ENOTSUP;
  return -1;
}
int file_fcntl(fs_fte *, int, void *, int *status) {
  *status = FS_ENOTSUP;
  return 0;
}

int file_fstat(fs_fte *e, fs_stat_rec *record) {
  iso_file *f = nullptr;
  iso_volume *v = handle_volume(e, HANDLE_FILE, &f);
  if (!v) return FS_EACCES;
  std::lock_guard<std::recursive_mutex> hold(v->lock);
  int st = 0;
  // Reads the record from where it was found at open. The generation check in handle_volume() ties
  // that position to the same medium.
  const uint8_t *data = cd_cache_get(v->cache, f->rec_sector, &st);
  if (!data) return FS_EIO;
  record_stat(v, data + f->rec_offset, record);
  return 0;
}

int file_close(fs_fte *e) { return handle_close<iso_file>(e, HANDLE_FILE); }

int file_passthru(fs_fte *e, intptr_t a, intptr_t b) {
  iso_file *f = nullptr;
  iso_volume *v = handle_volume(e, HANDLE_FILE, &f);
  if (!v || !v->device) return FS_EACCES;
  return fs_device_sync(v->device, a, b);
}

const fs_file_ops k_file_ops = {
    .read = file_read,
    .write = file_write,
    .lseek = file_lseek,
    .ioctl = file_ioctl,
    .fcntl = file_fcntl,
    .fstat = file_fstat,
    .close = file_close,
    .passthru = file_passthru,
};

// Opens a plain file for reading. The medium is checked first, so the path is looked up on the
// disc now in the drive and the handle gets the current generation. The file entry is filled in
// only after everything that can fail.
int op_open(fs_mte *m, const char *rest, int flags, uint32_t, fs_fte *file) {
  sem_hold sem;
  iso_volume *v = volume_of(m);
  if (!v) return FS_ENODEV;
  std::lock_guard<std::recursive_mutex> hold(v->lock);
  if (int st = media_mount(v)) return st;
  uint8_t record[256];
  uint32_t sector = 0, offset = 0;
  // A malformed directory keeps its own status; other lookup failures, a failed sector read among
  // them, come back as FS_ENOENT.
  if (int st = lookup(v, rest, record, &sector, &offset)) return st == FS_EBADFORMAT ? st : FS_ENOENT;
  if (record[DR_FLAGS] & ~1u) return FS_EACCES;
  if (!file_record_ok(v, record)) {
    logger_print(LOG_DEBUG, "ISO9660_FS: file %s lies outside the volume\n", rest);
    return FS_EBADFORMAT;
  }
  iso_file *f = new (std::nothrow) iso_file();
  if (!f) return FS_ENOMEM;
  f->magic = HANDLE_FILE;
  f->vol = v;
  f->generation = v->generation;
  f->rec_sector = sector;
  f->rec_offset = offset;
  f->extent = le32(record + DR_EXTENT);
  f->size = le32(record + DR_SIZE);
  f->position = 0;
  f->held = -1;
  // Paired with the decrement in handle_close(); the semaphore held here keeps op_umount() from
  // freeing the volume in between.
  v->open_count++;
  file->object = f;
  file->ops = &k_file_ops;
  file->flags = uint32_t(flags);
  file->position = 0;
  return 0;
}

int op_opendir(fs_mte *m, const char *rest, fs_fte *file) {
  sem_hold sem;
  iso_volume *v = volume_of(m);
  if (!v) return FS_ENODEV;
  std::lock_guard<std::recursive_mutex> hold(v->lock);
  if (int st = media_mount(v)) return st;
  uint8_t record[256];
  uint32_t sector = 0, offset = 0;
  if (int st = lookup(v, rest, record, &sector, &offset)) return st == FS_EBADFORMAT ? st : FS_ENOENT;
  // Also turns away plain files, whose flags lack the directory bit.
  if (!dir_record_ok(v, record)) return FS_ENOENT;
  iso_dir *d = new (std::nothrow) iso_dir();
  if (!d) return FS_ENOMEM;
  d->magic = HANDLE_DIR;
  d->vol = v;
  d->generation = v->generation;
  d->extent = le32(record + DR_EXTENT);
  d->size = le32(record + DR_SIZE);
  d->pos = 0;
  v->open_count++;
  file->object = d;
  file->ops = &k_dir_ops;
  file->position = 0;
  return 0;
}

// Works from the directory record alone, so unlike an open it also describes entries whose flags
// or extent op_open() would refuse.
int op_stat(fs_mte *m, const char *rest, fs_stat_rec *record) {
  iso_volume *v = volume_of(m);
  if (!v) return FS_ENODEV;
  std::lock_guard<std::recursive_mutex> hold(v->lock);
  if (int st = media_mount(v)) return st;
  uint8_t raw[256];
  uint32_t sector = 0, offset = 0;
  if (int st = lookup(v, rest, raw, &sector, &offset)) return st == FS_EBADFORMAT ? st : FS_ENOENT;
  record_stat(v, raw, record);
  return 0;
}

// Reports the fields kept in the volume without checking the medium again, so the size and root
// address are zero after a medium has been forgotten. The caller's record must have room for a
// whole iso9660_volume_info.
int op_pathctl(fs_mte *m, const char *, uint32_t command, void *record) {
  if (command != ISO9660_PATHCTL_VOLUME_INFO) return FS_ENOTSUP;
  iso_volume *v = volume_of(m);
  if (!v) return FS_ENODEV;
  if (!record) return FS_EINVAL;
  std::lock_guard<std::recursive_mutex> hold(v->lock);
  iso9660_volume_info info{};
  snprintf(info.fs_name, sizeof info.fs_name, "ISO9660");
  snprintf(info.device_name, sizeof info.device_name, "%s", m->device_name);
  info.volume_bytes = uint64_t(v->blocks) * ISO9660_SECTOR;
  info.root_address = uint64_t(v->root_extent) * ISO9660_SECTOR;
  memcpy(record, &info, sizeof info);
  return 0;
}

int op_rename(fs_mte *, const char *, const char *) { return FS_EROFS; }
int op_mkdir(fs_mte *, const char *, uint32_t) { return FS_EROFS; }
int op_format(fs_filesys *, void *) { return FS_EROFS; }

// The entries that would change the volume all answer FS_EROFS. Link shares op_rename() because
// both take two paths and give the same answer.
const fs_fs_ops k_iso_ops = {
    .mount = op_mount,
    .umount = op_umount,
    .open = op_open,
    .unlink = read_only_op,
    .mkdir = op_mkdir,
    .rmdir = read_only_op,
    .rename = op_rename,
    .link = op_rename,
    .opendir = op_opendir,
    .stat = op_stat,
    .pathctl = op_pathctl,
    .format = op_format,
};

}  // namespace

// The semaphore must exist before the type is registered, since mounts can then be opened and
// closed. It is created once, with a count of 1, and a repeated call goes straight on to the
// registration.
int iso9660_register() {
  if (!g_registered) {
    if (OS_SEM_CREATE(&g_iso_sem, "ISO9660", 1) != 0) {
      errno = FS_ENOMEM;
      return -1;
    }
    g_registered = true;
  }
  return fs_filesys_register("ISO9660", FS_TYPE_ISO9660, 0, 0, &k_iso_ops);
}
