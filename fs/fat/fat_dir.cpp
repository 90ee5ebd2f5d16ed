// Directories of the FAT engine: reading entries by number, assembling long
// names from their slots, looking names and paths up, making entries with
// their long-name slots and short alias, deleting entries, and making new
// directories.
//
// A directory is named by its first cluster; 0 names the fixed root of
// FAT12/16 volumes. Entries are numbered from 0 and read one chunk at a
// time (a cluster, or a slice of the fixed root) straight from the disk
// into the drive's scan buffer. Entry writes go through the block buffers
// to the disk at once, so the disk always holds the newest directory.
#include <cctype>
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "fs/fat/fat_private.h"

namespace {

constexpr uint32_t k_dir_entries_max = 65536;  // entries a directory may hold
// Source for fat_cluster_zero, which writes a whole cluster from it in one call. A cluster must
// therefore not exceed 65536 bytes, for example 128 sectors of 512 bytes.
const uint8_t k_zero[65536] = {};

bool is_dot(const uint8_t *raw) { return memcmp(raw, ".          ", 11) == 0; }
bool is_dotdot(const uint8_t *raw) { return memcmp(raw, "..         ", 11) == 0; }
// A long-name slot carries a combination of attribute bits that no ordinary entry uses. The test
// masks first, so bits outside the mask do not matter.
bool is_lfn(const uint8_t *raw) { return (raw[DIR_ATTR] & ATTR_LFN_MASK) == ATTR_LFN; }

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Long-name slots being collected in front of a short entry.
struct lfn_collect {
  int count;
  int expect;  // sequence number the next slot must carry
  int total;
  uint8_t checksum;
  uint16_t chars[LFN_SLOTS_MAX * LFN_CHARS + 1];
  uint64_t sector[LFN_SLOTS_MAX];
  uint8_t index[LFN_SLOTS_MAX];

  void reset() { count = expect = total = 0; }
  void add(const uint8_t *raw, uint64_t s, int i) {
    int seq = raw[LFN_SEQ] & LFN_SEQ_MASK;
    // LFN_LAST marks the slot that comes first on disk, so it starts a new collection and drops
    // whatever was gathered before. Its sequence number is the slot count of the name.
    if (raw[LFN_SEQ] & LFN_LAST) {
      if (seq == 0 || seq > LFN_SLOTS_MAX) {
        reset();
        return;
      }
      count = 0;
      total = seq;
      checksum = raw[LFN_CHECKSUM];
    } else if (count == 0 || seq != expect || raw[LFN_CHECKSUM] != checksum) {
      // A gap, a wrong order or a checksum from another name spoils the whole set. The short entry
      // that follows then counts as having no long name.
      reset();
      return;
    }
    for (int k = 0; k < LFN_CHARS; k++) {
      const uint8_t *c = raw + LFN_CHAR_OFFSETS[k];
      // The position comes from the sequence number, not from the arrival order: slot 2 fills
      // characters 13 to 25 although it is read before slot 1.
      chars[(seq - 1) * LFN_CHARS + k] = uint16_t(c[0] | c[1] << 8);
    }
    sector[count] = s;
    index[count] = uint8_t(i);
    count++;
    expect = seq - 1;
  }
  // The slots are complete and belong to the short entry raw.
  bool complete(const uint8_t *raw) const {
    return count > 0 && count == total && expect == 0 && checksum == fat_short_checksum(raw);
  }
  // Length in 16-bit units. A name that fills its slots exactly, such as 13 or 26 characters, has
  // no terminating 0, so the full capacity is the answer then.
  int length() const {
    int n = total * LFN_CHARS;
    for (int k = 0; k < n; k++)
      if (chars[k] == 0) return k;
    return n;
  }
};

// Logs a damaged structure and returns the positive status. Functions that answer 1, 0 or -status
// have to negate it.
int cluster_fail(const char *what, uint32_t c) {
  logger_print(LOG_DEBUG, "RTFS_FS: %s, cluster %u, %s:%d\n", what, c, __FILE__, __LINE__);
  return FS_EBADFORMAT;
}

}  // namespace

// The cluster number is split over two 16-bit little-endian fields that are not adjacent: 0x12345
// puts 45 23 in the low field and 01 00 in the high one.
void fat_entry_set_cluster(uint8_t *raw, uint32_t c) {
  raw[DIR_CLUSTER_LO] = uint8_t(c);
  raw[DIR_CLUSTER_LO + 1] = uint8_t(c >> 8);
  raw[DIR_CLUSTER_HI] = uint8_t(c >> 16);
  raw[DIR_CLUSTER_HI + 1] = uint8_t(c >> 24);
}

uint32_t fat_entry_size(const uint8_t *raw) { return le32(raw + DIR_SIZE); }

void fat_entry_set_size(uint8_t *raw, uint32_t size) {
  raw[DIR_SIZE] = uint8_t(size);
  raw[DIR_SIZE + 1] = uint8_t(size >> 8);
  raw[DIR_SIZE + 2] = uint8_t(size >> 16);
  raw[DIR_SIZE + 3] = uint8_t(size >> 24);
}

namespace {

// The chunk holding sectors [sector, sector + count), read on a miss into
// the least recently used slot.
int chunk_get(fat_drive *d, uint64_t sector, uint32_t count, fat_dir_chunk **out) {
  fat_dir_chunk *last = d->chunk_last;
  // Scans ask for the same chunk entry after entry, so the last one is tried first. It needs no
  // new stamp, having received the newest one when it became chunk_last.
  if (last && last->count == count && last->sector == sector) {
    *out = last;
    return 0;
  }
  fat_dir_chunk *victim = &d->chunks[0];
  for (int i = 0; i < d->chunk_count; i++) {
    fat_dir_chunk &c = d->chunks[i];
    // The count must match as well as the sector, because the last slice of the fixed root can be
    // shorter than a full chunk.
    if (c.count == count && c.sector == sector) {
      c.stamp = ++d->chunk_stamp;
      d->chunk_last = &c;
      *out = &c;
      return 0;
    }
    if (c.stamp < victim->stamp) victim = &c;
  }
  // Cleared before the read: if the read fails, the half-filled buffer must not match a later
  // request under its old sector and count.
  victim->count = 0;
  if (int st = fat_dev_read(d, sector, count, victim->data)) return st;
  victim->sector = sector;
  victim->count = count;
  victim->stamp = ++d->chunk_stamp;
  d->chunk_last = victim;
  *out = victim;
  return 0;
}

}  // namespace

// The chunk holding entry ordinal of the directory: 1 with its bytes, the
// sector it begins at, its number of entries and the entry's index in it;
// 0 past the end, or -status.
static int chunk_for(fat_drive *d, uint32_t dir, uint32_t ordinal, const uint8_t **data, uint64_t *first,
              uint32_t *entries, uint32_t *at) {
  // Ends the directory at the limit even if its cluster chain goes on, which also bounds a scan
  // over a chain that loops.
  if (ordinal >= k_dir_entries_max) return 0;
  uint32_t per = (d->chunk_sectors << FAT_SECTOR_SHIFT) / DIR_ENTRY;  // entries per chunk
  uint32_t k = ordinal / per;
  uint32_t n = d->chunk_sectors;
  if (dir == 0) {
    if (d->fat_width == 8 || ordinal >= d->root_entries) return 0;
    uint64_t s = uint64_t(k) * d->chunk_sectors;
    if (s >= d->root_sectors) return 0;
    // The last slice covers only what is left of the root: with 14 root sectors and chunks of 8,
    // chunk 1 starts at sector 8 and has 6 sectors.
    if (n > d->root_sectors - s) n = uint32_t(d->root_sectors - s);
    *first = d->root_first + s;
  } else {
    uint32_t c, from;
    // Chains can be followed forwards only, so the remembered position serves for the same chunk
    // or a later one. With the walk at chunk 3, chunk 5 costs two links, while chunk 2 starts
    // again from the first cluster. Without this a full scan would rewalk the chain for every
    // entry.
    if (d->walk_valid && d->walk_dir == dir && d->walk_chunk <= k) {
      c = d->walk_cluster;
      from = d->walk_chunk;
    } else {
      if (!fat_cluster_ok(d, dir)) return -cluster_fail("directory start out of range", dir);
      c = dir;
      from = 0;
    }
    for (; from < k; from++) {
      uint32_t nx;
      if (int st = fat_next(d, c, &nx)) return -st;
      // The chain ends before chunk k, which is the normal end of a directory. The remembered walk
      // stays where it was, so it can go on from there if the directory grows.
      if (nx == FAT_V_EOC) return 0;
      c = nx;
    }
    // Stored once the cluster is known and before the read, since the position stays right even
    // when reading the sectors fails.
    d->walk_valid = true;
    d->walk_dir = dir;
    d->walk_chunk = k;
    d->walk_cluster = c;
    *first = fat_cluster_sector(d, c);
  }
  fat_dir_chunk *chunk;
  if (int st = chunk_get(d, *first, n, &chunk)) return -st;
  *data = chunk->data;
  *entries = (n << FAT_SECTOR_SHIFT) / DIR_ENTRY;
  if (ordinal - k * per >= *entries) return 0;  // short last slice of the root
  // Callers loop up to *entries without checking the limit themselves, so the chunk is cut here.
  if (k * per + *entries > k_dir_entries_max) *entries = k_dir_entries_max - k * per;
  *at = ordinal - k * per;
  return 1;
}

// Returns 1, 0 past the end, or -status. *raw points into the scan buffer, so copy the entry
// before asking for another one. End markers and deleted entries are returned like others; judging
// them is left to the caller.
int fat_dir_entry_at(fat_drive *d, uint32_t dir, uint32_t ordinal, const uint8_t **raw,
                     uint64_t *sector, int *index) {
  const uint8_t *data = nullptr;
  uint64_t first = 0;
  uint32_t entries = 0, at = 0;
  int r = chunk_for(d, dir, ordinal, &data, &first, &entries, &at);
  if (r <= 0) return r;
  *raw = data + at * DIR_ENTRY;
  *sector = first + at / DIR_PER_SECTOR;
  *index = int(at % DIR_PER_SECTOR);
  return 1;
}

namespace {

// A name in the shape of an 8.3 name as the 11 upper-case bytes of a short
// entry; false for names of another shape, which no short name can equal.
bool short_key(const char *name, size_t length, uint8_t key[11]) {
  const char *dot = static_cast<const char *>(memchr(name, '.', length));
  size_t base = dot ? size_t(dot - name) : length;
  size_t ext = dot ? length - base - 1 : 0;
  if (base < 1 || base > 8 || ext > 3 || (dot && ext == 0)) return false;
  if (dot && memchr(dot + 1, '.', ext)) return false;
  memset(key, ' ', 11);
  for (size_t i = 0; i < base; i++) key[i] = uint8_t(toupper(static_cast<unsigned char>(name[i])));
  for (size_t i = 0; i < ext; i++) key[8 + i] = uint8_t(toupper(static_cast<unsigned char>(dot[1 + i])));
  // A first byte equal to DIR_DELETED would mark the entry as deleted, so such names are stored
  // with DIR_KANJI_E5 instead. The key must use the same substitute to match.
  if (key[0] == DIR_DELETED) key[0] = DIR_KANJI_E5;
  return true;
}

// Prepares a name once so that a scan can test many entries cheaply. It keeps the caller's pointer
// without copying, so the name must outlive the query.
struct name_query {
  const char *name;
  size_t length;
  bool has_key;
  uint8_t key[11];
  name_query(const char *n, size_t l) : name(n), length(l) { has_key = short_key(n, l, key); }
  // Either name of an entry may match, so a file is found by its long name and by its alias. The
  // lengths are compared first, one name byte against one 16-bit unit.
  bool matches(const uint8_t *raw, const uint16_t *long_name, int long_len) const {
    if (has_key && short_equal(raw)) return true;
    return long_name && long_len == int(length) && fat_long_equal(long_name, long_len, name, length);
  }
  bool matches(const fat_entry &e) const {
    return matches(e.raw, e.long_len ? e.long_name : nullptr, e.long_len);
  }
  // ASCII letters compared without regard to case.
  bool short_equal(const uint8_t *raw) const {
    if (memcmp(raw, key, 11) == 0) return true;
    for (int i = 0; i < 11; i++) {
      uint8_t a = raw[i], b = key[i];
      if (a == b) continue;
      if (a >= 'a' && a <= 'z') a = uint8_t(a - 32);
      if (a != b) return false;
    }
    return true;
  }
};

}  // namespace

namespace {

// The next entry from *ordinal on (the next that matches q, when given)
// with its long name assembled.
int dir_next(fat_drive *d, uint32_t dir, uint32_t *ordinal, fat_entry *out, const name_query *q) {
  lfn_collect lfn;
  lfn.reset();
  for (;;) {
    const uint8_t *data = nullptr;
    uint64_t first = 0;
    uint32_t entries = 0, at = 0;
    int r = chunk_for(d, dir, *ordinal, &data, &first, &entries, &at);
    if (r <= 0) return r;
    for (; at < entries; at++) {
      const uint8_t *raw = data + at * DIR_ENTRY;
      // *ordinal is not advanced over the end marker, so a repeated call stops here again.
      if (raw[0] == DIR_END) return 0;
      uint32_t here = (*ordinal)++;
      // A deleted entry breaks the chain between slots and short entry, so slots left in front of
      // it are not given to a later file.
      if (raw[0] == DIR_DELETED) {
        lfn.reset();
        continue;
      }
      uint64_t sector = first + at / DIR_PER_SECTOR;
      int index = int(at % DIR_PER_SECTOR);
      if (is_lfn(raw)) {
        lfn.add(raw, sector, index);
        continue;
      }
      // Slots that fail the check are dropped and the entry is still reported, under its short
      // name alone.
      bool has_long = lfn.count && lfn.complete(raw);
      if (q && !q->matches(raw, has_long ? lfn.chars : nullptr, has_long ? lfn.length() : 0)) {
        lfn.reset();
        continue;
      }
      memcpy(out->raw, raw, DIR_ENTRY);
      out->sector = sector;
      out->index = index;
      out->dir = dir;
      out->ordinal = here;
      if (has_long) {
        out->lfn_count = lfn.count;
        memcpy(out->lfn_sector, lfn.sector, sizeof(uint64_t) * size_t(lfn.count));
        memcpy(out->lfn_index, lfn.index, size_t(lfn.count));
        out->long_len = lfn.length();
        memcpy(out->long_name, lfn.chars, size_t(out->long_len) * 2);
        out->long_name[out->long_len] = 0;
      } else {
        out->lfn_count = 0;
        out->long_len = 0;
        out->long_name[0] = 0;
      }
      return 1;
    }
  }
}

}  // namespace

int fat_dir_next(fat_drive *d, uint32_t dir, uint32_t *ordinal, fat_entry *out) {
  return dir_next(d, dir, ordinal, out, nullptr);
}

// Returns 0 or a positive status, turning the -status of dir_next around; reaching the end becomes
// FS_ENOENT.
int fat_dir_find(fat_drive *d, uint32_t dir, const char *name, size_t length, fat_entry *out) {
  name_query q(name, length);
  uint32_t ordinal = 0;
  int r = dir_next(d, dir, &ordinal, out, &q);
  return r < 0 ? -r : r == 0 ? FS_ENOENT : 0;
}

namespace {

// The parent of a directory, from its ".." entry.
int dir_parent(fat_drive *d, uint32_t dir, uint32_t *parent) {
  if (dir == fat_root_dir(d)) {
    *parent = dir;
    return 0;
  }
  const uint8_t *raw = nullptr;
  uint64_t s = 0;
  int i = 0;
  int r = fat_dir_entry_at(d, dir, 1, &raw, &s, &i);
  if (r < 0) return -r;
  if (r == 0 || !is_dotdot(raw)) return cluster_fail("directory without \"..\"", dir);
  uint32_t c = fat_entry_cluster(d, raw);
  // Cluster 0 is accepted here because a child of the root stores 0 in its "..", on every FAT
  // width.
  if (c != 0 && !fat_cluster_ok(d, c)) return cluster_fail("\"..\" out of range", c);
  *parent = fat_dir_of_cluster(d, c);
  return 0;
}

// The entry of directory dir in its parent.
int dir_self_entry(fat_drive *d, uint32_t dir, fat_entry *out) {
  uint32_t parent;
  if (int st = dir_parent(d, dir, &parent)) return st;
  uint32_t ordinal = 0;
  for (;;) {
    int r = fat_dir_next(d, parent, &ordinal, out);
    if (r < 0) return -r;
    if (r == 0) return FS_ENOENT;
    if ((out->raw[DIR_ATTR] & ATTR_DIRECTORY) && !is_dot(out->raw) && !is_dotdot(out->raw) &&
        fat_entry_cluster(d, out->raw) == dir)
      return 0;
  }
}

// Steps into a component: "." stays, ".." goes up, a name must be a directory.
int step(fat_drive *d, uint32_t *dir, const char *name, size_t length) {
  if (length == 1 && name[0] == '.') return 0;
  if (length == 2 && name[0] == '.' && name[1] == '.') return dir_parent(d, *dir, dir);
  if (length > size_t(LFN_NAME_MAX)) return FS_ENAMETOOLONG;
  fat_entry e;
  if (int st = fat_dir_find(d, *dir, name, length, &e)) return st;
  if (!(e.raw[DIR_ATTR] & ATTR_DIRECTORY) || (e.raw[DIR_ATTR] & ATTR_VOLUME)) return FS_ENOTDIR;
  uint32_t c = fat_entry_cluster(d, e.raw);
  // Cluster 0 would name the fixed root, so following an ordinary entry that carries it would land
  // in the wrong directory.
  if (c == 0) {
    if (is_dotdot(e.raw)) {
      *dir = fat_root_dir(d);
      return 0;
    }
    return cluster_fail("directory without a cluster", 0);
  }
  if (!fat_cluster_ok(d, c)) return cluster_fail("directory start out of range", c);
  *dir = c;
  return 0;
}

}  // namespace

// Walks everything but the last component, which need not exist; this serves creating as well as
// finding. "a/b/c" gives the directory a/b and the name "c". "a/.." and "" give *final_len 0,
// meaning the path is *dir itself. *final points into rest and may be followed by slashes, so use
// it with its length.
int fat_path_split(fat_drive *d, const char *rest, uint32_t *dir, const char **final,
                   size_t *final_len) {
  if (!rest) rest = "";
  if (strlen(rest) > size_t(FAT_PATH_MAX)) return FS_ENAMETOOLONG;
  *dir = fat_root_dir(d);
  *final = rest + strlen(rest);
  *final_len = 0;
  const char *p = rest;
  for (;;) {
    while (*p == '/') p++;
    if (!*p) return 0;
    const char *start = p;
    while (*p && *p != '/') p++;
    size_t len = size_t(p - start);
    const char *after = p;
    while (*after == '/') after++;
    bool last = *after == 0;
    // A last "." or ".." is walked like an inner component, so the name handed back is one that
    // can be looked up or created.
    bool dots = (len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.');
    if (last && !dots) {
      if (len > size_t(LFN_NAME_MAX)) return FS_ENAMETOOLONG;
      *final = start;
      *final_len = len;
      return 0;
    }
    if (int st = step(d, dir, start, len)) return st;
    if (last) return 0;
  }
}

int fat_path_find(fat_drive *d, const char *rest, fat_entry *out, bool *is_root) {
  uint32_t dir;
  const char *final;
  size_t len;
  *is_root = false;
  if (int st = fat_path_split(d, rest, &dir, &final, &len)) return st;
  // No final name means the path ended in a directory. The root has no entry on disk, so one is
  // made up with sector and index 0; callers must check *is_root before writing it back. Any other
  // directory, as in "a/.", is found through its parent.
  if (len == 0) {
    if (dir == fat_root_dir(d)) {
      *is_root = true;
      memset(out, 0, sizeof *out);
      out->raw[DIR_ATTR] = ATTR_DIRECTORY;
      fat_entry_set_cluster(out->raw, dir);
      return 0;
    }
    return dir_self_entry(d, dir, out);
  }
  return fat_dir_find(d, dir, final, len, out);
}

// Replaces one entry inside its sector. The neighbouring entries share that sector, so the change
// is made in the block buffer and the whole sector is written at once.
int fat_entry_write(fat_drive *d, uint64_t sector, int index, const uint8_t *raw) {
  int st;
  fat_blkbuf *b = fat_blk_get(d, sector, true, &st);
  if (!b) return FS_ENOSPC;
  memcpy(b->data + index * int(DIR_ENTRY), raw, DIR_ENTRY);
  st = fat_blk_write(b);
  fat_blk_put(b);
  return st ? FS_ENOSPC : 0;
}

namespace {

int mark_deleted(fat_drive *d, uint64_t sector, int index) {
  int st;
  fat_blkbuf *b = fat_blk_get(d, sector, true, &st);
  if (!b) return FS_ENOSPC;
  // Changing the first byte is enough to free an entry; the other 31 bytes stay as they were.
  b->data[index * int(DIR_ENTRY)] = DIR_DELETED;
  st = fat_blk_write(b);
  fat_blk_put(b);
  return st ? FS_ENOSPC : 0;
}

}  // namespace

// The short entry goes first: if a later write fails, the slots left over stand before a deleted
// entry and readers drop them. A failure does not stop the loop, and the first one is returned.
// The file's clusters are not touched here.
int fat_entry_delete(fat_drive *d, uint64_t sector, int index, int lfn_count,
                     const uint64_t *lfn_sector, const uint8_t *lfn_index) {
  int result = mark_deleted(d, sector, index);
  for (int i = 0; i < lfn_count; i++) {
    int st = mark_deleted(d, lfn_sector[i], lfn_index[i]);
    if (st && !result) result = st;
  }
  return result;
}

int fat_cluster_zero(fat_drive *d, uint32_t cluster) {
  uint64_t s = fat_cluster_sector(d, cluster);
  // Buffered copies of these sectors are dropped before the direct write, so that old contents do
  // not outlive the zeros.
  fat_blk_discard(d, s, d->sec_per_cluster);
  return fat_dev_write(d, s, d->sec_per_cluster, k_zero);
}

// Fills the cluster of a new directory before it gets an entry of its own. raw is the template for
// fields such as the times; name, attributes, cluster and size are replaced. The zeros after ".."
// act as the end marker.
int fat_dir_init(fat_drive *d, uint32_t cluster, uint32_t parent, const uint8_t *raw) {
  if (int st = fat_cluster_zero(d, cluster)) return st;
  uint8_t sector[FAT_SECTOR] = {};
  uint8_t *dot = sector;
  uint8_t *dotdot = sector + DIR_ENTRY;
  memcpy(dot, raw, DIR_ENTRY);
  memcpy(dot, ".          ", 11);
  dot[DIR_ATTR] = ATTR_DIRECTORY;
  fat_entry_set_cluster(dot, cluster);
  fat_entry_set_size(dot, 0);
  memcpy(dotdot, dot, DIR_ENTRY);
  memcpy(dotdot, "..         ", 11);
  // The format wants 0 for a parent that is the root, even where the root has a cluster number of
  // its own.
  fat_entry_set_cluster(dotdot, parent == fat_root_dir(d) ? 0 : parent);
  return fat_dev_write(d, fat_cluster_sector(d, cluster), 1, sector);
}

// Returns 1 when empty, 0 when not, or -status. Deleted entries and slots without a short entry do
// not count, since fat_dir_next passes over them.
int fat_dir_empty(fat_drive *d, uint32_t dir) {
  uint32_t ordinal = 0;
  fat_entry e;
  for (;;) {
    int r = fat_dir_next(d, dir, &ordinal, &e);
    if (r < 0) return r;
    if (r == 0) return 1;
    if (!is_dot(e.raw) && !is_dotdot(e.raw)) return 0;
  }
}

namespace {

// A short name "PREFIX~N" (N in decimal) of the same extension as the
// alias: N when PREFIX is the alias base cut to fit the tail, else 0.
uint32_t alias_number(const uint8_t *have, const uint8_t *base11) {
  if (memcmp(have + 8, base11 + 8, 3) != 0) return 0;
  int tilde = -1;
  for (int i = 0; i < 8; i++)
    if (have[i] == '~') tilde = i;
  if (tilde < 0) return 0;
  uint32_t n = 0;
  int digits = 0;
  int i = tilde + 1;
  for (; i < 8 && have[i] >= '0' && have[i] <= '9'; i++, digits++) n = n * 10 + uint32_t(have[i] - '0');
  for (; i < 8; i++)
    if (have[i] != ' ') return 0;
  if (digits == 0 || n == 0) return 0;
  int base_len = 0;
  while (base_len < 8 && base11[base_len] != ' ') base_len++;
  // The prefix must be cut exactly as far as this number of digits demands; a tilde elsewhere
  // belongs to an unrelated name.
  int keep = base_len < 8 - (digits + 1) ? base_len : 8 - (digits + 1);
  if (tilde != keep || memcmp(have, base11, size_t(keep)) != 0) return 0;
  return n;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

// Returns 0 or a positive status. raw supplies the fields other than the name. The whole directory
// is scanned before anything is changed, so an existing name or a lack of memory leaves the disk
// as it was.
int fat_dir_add(fat_drive *d, uint32_t dir, const char *name, size_t length, const uint8_t *raw,
                fat_entry *out) {
  uint8_t short11[11];
  bool needs_lfn;
  uint8_t case_flags;
  if (int st = fat_name_check(name, length, short11, &needs_lfn, &case_flags)) return st;
  int slots = 0;
  if (needs_lfn) {
    fat_alias_base(name, length, short11);
    // Rounded up: 13 characters need one slot, 14 need two. The short entry takes one more place.
    slots = int((length + LFN_CHARS - 1) / LFN_CHARS);
  }
  uint32_t need = uint32_t(slots) + 1;

  // One pass: refuse an existing name, note the alias numbers in use and
  // find the first run of free entries long enough.
  uint32_t run_start = 0, run_len = 0;
  bool have_run = false;
  // Bytes behind the end marker have no meaning, so they are not interpreted even if they look
  // like entries.
  bool at_end = false;  // past the end marker: every entry is free
  uint32_t ordinal = 0;
  uint32_t entries = 0;
  uint32_t used_cap = 0;
  uint8_t *used = nullptr;  // used[n] for alias numbers 1..used_cap
  if (needs_lfn) {
    used_cap = 1024;
    used = static_cast<uint8_t *>(heap_malloc(used_cap + 1));
    if (!used) return FS_ENOMEM;
    memset(used, 0, used_cap + 1);
  }
  lfn_collect lfn;
  lfn.reset();
  name_query query(name, length);
  int result = 0;
  for (;; ordinal++) {
    const uint8_t *e = nullptr;
    uint64_t s = 0;
    int i = 0;
    int r = fat_dir_entry_at(d, dir, ordinal, &e, &s, &i);
    if (r < 0) {
      result = -r;
      break;
    }
    if (r == 0) break;
    // Counts the places the directory has on disk, free or not, because growing it starts from
    // this number.
    entries = ordinal + 1;
    bool free_entry = at_end || e[0] == DIR_END || e[0] == DIR_DELETED;
    if (e[0] == DIR_END) at_end = true;
    if (free_entry) {
      lfn.reset();
      if (!have_run) {
        if (run_len == 0) run_start = ordinal;
        if (++run_len >= need) have_run = true;
      }
      continue;
    }
    // All places of one name must be adjacent, so an entry in use ends a run that is still too
    // short. Once a run is found it is kept.
    if (!have_run) run_len = 0;
    if (is_lfn(e)) {
      lfn.add(e, s, i);
      continue;
    }
    fat_entry found;
    memcpy(found.raw, e, DIR_ENTRY);
    found.long_len = lfn.complete(e) ? lfn.length() : 0;
    if (found.long_len) memcpy(found.long_name, lfn.chars, size_t(found.long_len) * 2);
    lfn.reset();
    if (query.matches(found)) {
      result = FS_EEXIST;
      break;
    }
    if (needs_lfn) {
      uint32_t n = alias_number(e, short11);
      if (n) {
        // Numbers beyond the directory limit need no record: the lowest free number is wanted, and
        // there cannot be enough entries to push it that high.
        if (n > used_cap && n <= k_dir_entries_max) {
          uint32_t cap = n * 2;
          auto *grown = static_cast<uint8_t *>(heap_malloc(cap + 1));
          if (!grown) {
            result = FS_ENOMEM;
            break;
          }
          memset(grown, 0, cap + 1);
          memcpy(grown, used, used_cap + 1);
          heap_free(used);
          used = grown;
          used_cap = cap;
        }
        if (n <= used_cap) used[n] = 1;
      }
    }
  }
  uint32_t tail = 0;
  if (!result && needs_lfn) {
    // Takes the lowest free number: with 1, 2 and 4 in use it picks 3. If the whole table is in
    // use, the number after it is free, since a larger one within the limit would have made the
    // table grow.
    for (tail = 1; tail <= used_cap && used[tail]; tail++) {
    }
    if (tail > 999999) result = FS_ENOSPC;
  }
  heap_free(used);
  if (result) return result;
  if (needs_lfn) fat_alias_tail(short11, tail);

  // No run long enough: the trailing free entries go on into new clusters.
  if (!have_run) {
    // The fixed root lies in a set area of the disk and cannot gain clusters.
    if (dir == 0) return FS_ENOSPC;
    // Free places at the very end are used together with the new cluster. With 128 entries, only
    // the last one free and 3 needed, the run starts at 127 and one more cluster completes it.
    if (run_len == 0 || run_start + run_len != entries) {
      run_start = entries;
      run_len = 0;
    }
    uint32_t per = d->bytes_per_cluster / DIR_ENTRY;
    uint32_t last = 0, length_clusters = 0;
    if (int st = fat_chain_walk(d, dir, &length_clusters, &last)) return st;
    while (run_len < need) {
      if (entries + per > k_dir_entries_max) return FS_ENOSPC;
      // Zeroed before it is linked, so the directory never shows stale entries.
      uint32_t c;
      if (int st = fat_alloc_dir_cluster(d, 0, &c)) return st;
      if (int st = fat_cluster_zero(d, c)) {
        fat_free_chain(d, c);
        return st;
      }
      if (int st = fat_put(d, last, c)) return st;
      last = c;
      entries += per;
      run_len += per;
    }
  }

  // Place the slots (last slot first) and then the short entry.
  uint64_t pos_sector[LFN_SLOTS_MAX + 1];
  int pos_index[LFN_SLOTS_MAX + 1];
  // All positions are looked up before the first entry is written, since a run may cross into
  // another sector or a distant cluster. A failed lookup thus leaves no partial name behind.
  for (uint32_t k = 0; k < need; k++) {
    const uint8_t *e = nullptr;
    int r = fat_dir_entry_at(d, dir, run_start + k, &e, &pos_sector[k], &pos_index[k]);
    if (r <= 0) return r < 0 ? -r : FS_ENOSPC;
  }
  uint8_t entry[DIR_ENTRY];
  memcpy(entry, raw, DIR_ENTRY);
  memcpy(entry, short11, 11);
  entry[DIR_NTRES] = needs_lfn ? 0 : case_flags;
  // Must come before the checksum, because readers compute it over the bytes as stored.
  if (entry[0] == DIR_DELETED) entry[0] = DIR_KANJI_E5;
  uint8_t sum = fat_short_checksum(entry);
  // The slots are written before the short entry, so a failure in between leaves slots without an
  // owner and not a file that lacks its long name.
  for (int k = 0; k < slots; k++) {
    int seq = slots - k;  // disk order: highest sequence first
    uint8_t slot[DIR_ENTRY] = {};
    slot[LFN_SEQ] = uint8_t(seq | (k == 0 ? LFN_LAST : 0));
    slot[LFN_ATTR] = ATTR_LFN;
    slot[LFN_CHECKSUM] = sum;
    for (int c = 0; c < LFN_CHARS; c++) {
      size_t at = size_t(seq - 1) * LFN_CHARS + size_t(c);
      // One 0 ends the name and 0xFFFF fills the rest. With 15 characters, slot 2 holds characters
      // 13 and 14, one 0 and ten fillers. A name of 13 or 26 leaves no room and gets no 0.
      uint16_t ch = at < length ? uint16_t(static_cast<unsigned char>(name[at]))
                    : at == length ? 0
                                   : 0xFFFF;
      put16(slot + LFN_CHAR_OFFSETS[c], ch);
    }
    if (int st = fat_entry_write(d, pos_sector[k], pos_index[k], slot)) return st;
  }
  if (int st = fat_entry_write(d, pos_sector[slots], pos_index[slots], entry)) return st;

  // Fills out as a lookup of the new name would, so the caller can rewrite or delete the entry
  // without searching for it.
  memcpy(out->raw, entry, DIR_ENTRY);
  out->sector = pos_sector[slots];
  out->index = pos_index[slots];
  out->dir = dir;
  out->ordinal = run_start + uint32_t(slots);
  out->lfn_count = slots;
  for (int k = 0; k < slots; k++) {
    out->lfn_sector[k] = pos_sector[k];
    out->lfn_index[k] = uint8_t(pos_index[k]);
  }
  out->long_len = needs_lfn ? int(length) : 0;
  for (size_t k = 0; needs_lfn && k < length; k++)
    out->long_name[k] = uint16_t(static_cast<unsigned char>(name[k]));
  out->long_name[out->long_len] = 0;
  return 0;
}
