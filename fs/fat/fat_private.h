// Private to fs/fat/: the engine's records, tables and the calls between its
// files. Never included from outside the folder.
//
// Locks. Each drive has its own semaphore ("fs drv%c"), taken by every
// operation on that drive for its whole run: it guards every field of the
// drive record, its FAT page cache, its scan buffer and the files, searches
// and inodes that belong to the drive. The engine semaphore "FS CRIT" guards
// the tables' allocation (drives, files, searches, inodes), the block-buffer
// pool with its hash and use stamps; it is held only briefly and never while
// waiting for a drive semaphore. The free-space count and the free-extent
// query release their drive's semaphore between chunks; while one runs the
// drive's scan_busy is set and unmount waits for it to end.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/os/os.h"
#include "fs/fat/fat.h"
#include "fs/fat/fat_format.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "platform/fileio.h"

constexpr uint32_t FAT_DRIVE_MAGIC = 0x44445256;   // "DDRV"
constexpr uint32_t FAT_FILE_MAGIC = 0x50434649;    // "PCFI"
constexpr uint32_t FAT_SEARCH_MAGIC = 0x50434453;  // "PCDS"
constexpr uint32_t FAT_DEAD_MAGIC = 0xDEADF11E;

constexpr int FAT_PAGE_BYTES = 4096;
constexpr int FAT_PAGE_SECTORS = 8;
constexpr int FAT_PAGES_MAX = 31;
constexpr int FAT_PAGE_HASH = 64;
constexpr int FAT_BLK_HASH = 256;
constexpr int FAT_GUARD = 32;
constexpr int FAT_PATH_MAX = 1024;  // rest of a path handed to the engine
constexpr uint32_t FAT_FILE_SIZE_MAX = 0xFFFFFFFFu;
constexpr uint32_t FAT_SHARE_WRITE = 0x1;
constexpr uint32_t FAT_SHARE_DENY_WRITE = 0x2;
constexpr uint32_t FAT_SHARE_EXCLUSIVE = 0x4;
constexpr uint32_t FAT_OPEN_EXCLUSIVE = 0x40000000;
constexpr uint32_t FAT_OPEN_DENY_WRITE = 0x80000000;

// Values of FAT entries after reading: the width's own end-of-chain and bad
// values are turned into these.
constexpr uint32_t FAT_V_EOC = 0xFFFFFFFF;
constexpr uint32_t FAT_V_BAD = 0xFFFFFFF7;

// Port-layer report numbers ("MINIEXEC: Error %d: \n").
enum fat_report {
  FAT_REPORT_FAT_WRITE = 0,
  FAT_REPORT_NOT_FAT = 1,
  FAT_REPORT_NO_CACHE = 3,
  FAT_REPORT_BOOT_READ = 5,
  FAT_REPORT_NO_BUFFER = 6,
  FAT_REPORT_BUFFER_IN_USE = 7,
  FAT_REPORT_DELETE_OPEN = 8,
  FAT_REPORT_FAT_READ = 9,
  FAT_REPORT_NO_DIROBJ = 10,
  FAT_REPORT_NO_INODE = 11,
};
void fat_report(int number);

// ---- FAT page cache -------------------------------------------------------------
struct fat_page {
  int64_t number;   // FAT page (8 sectors), -1 when empty
  bool dirty;
  fat_page *hnext;  // hash chain
  fat_page *newer;  // LRU list
  fat_page *older;
  uint8_t *data;    // FAT_PAGE_BYTES
};

struct fat_cache {
  fat_page pages[FAT_PAGES_MAX];
  int count;
  fat_page *hash[FAT_PAGE_HASH];
  fat_page *newest;
  fat_page *oldest;
  fat_page *last;   // the page of the last access
  uint8_t *memory;
};

// ---- directory chunks -------------------------------------------------------------
struct fat_dir_chunk {
  uint64_t sector;  // first sector held
  uint32_t count;   // sectors held, 0 when empty
  uint64_t stamp;   // last use
  uint8_t *data;
};
constexpr uint32_t FAT_DIR_CACHE_BYTES = 512 * 1024;  // per drive

// ---- one mounted volume (DDRIVE) ---------------------------------------------------
struct fat_drive {
  uint32_t magic;
  bool in_use;
  bool open;             // boot record read
  bool device_lost;
  bool write_protected;  // media flag bit 3
  bool removable;        // media flag bit 0
  bool fat_dirty;
  int index;
  fs_mte *mount;
  fs_dte *device;
  char device_name[32];
  uint32_t media_id;
  uint64_t capacity;       // bytes
  uint64_t total_sectors;  // of the medium
  uint32_t serial;

  // Geometry from the boot record.
  uint32_t sec_per_cluster;
  int cluster_shift;       // log2 of sectors per cluster
  uint32_t bytes_per_cluster;
  uint32_t cluster_mask;
  uint32_t reserved;
  uint32_t num_fats;       // copies kept up to date
  uint32_t fat_copies;     // copies on the volume
  uint32_t active_fat;     // the copy read (mirroring off: the only one written)
  uint64_t sec_per_fat;
  uint64_t first_fat;
  uint64_t root_first;     // FAT12/16
  uint32_t root_sectors;   // FAT12/16
  uint32_t root_entries;
  uint32_t root_cluster;   // FAT32
  uint64_t first_data;
  uint32_t max_cluster;    // cluster count + 1
  int fat_width;           // 3, 4 or 8 half-bytes
  uint8_t media_desc;
  uint32_t fsinfo_sector;  // 0 when none
  int fsinfo_offset;       // where the structure signature stands, -1 none
  uint64_t hidden;
  uint16_t sec_per_track;
  uint16_t heads;
  uint64_t volume_sectors;
  char label[12];
  char system_id[9];

  // Free space and allocation.
  int64_t free_count;      // -1 unknown
  uint32_t dir_limit;      // clusters below are kept for directories
  uint32_t hint;           // allocation hint for file data
  uint32_t count_pos;      // position of a free-space count in progress, 0 none
  int64_t count_correction;
  bool scan_busy;          // a count or extent query runs with the lock released
  bool scan_abort;         // unmount asks it to stop

  fat_cache cache;
  // Directory chunks (one cluster, or a slice of the FAT12/16 root) read
  // straight from the disk; every write through the drive updates the
  // chunks it overlaps, so they always equal the disk.
  fat_dir_chunk *chunks;
  int chunk_count;
  uint32_t chunk_sectors;  // sectors per chunk
  uint64_t chunk_stamp;
  fat_dir_chunk *chunk_last;  // the chunk of the last access
  // The last place reached in a directory's chain (chunk number, cluster).
  bool walk_valid;
  uint32_t walk_dir;
  uint32_t walk_chunk;
  uint32_t walk_cluster;

  uint64_t bytes;
  uint32_t last_access;
  os_sem *sem;           // "fs drv%c", one per table slot
  char thread[32];
  uint32_t age;
  uint32_t last_use;
};

// ---- an entry found in a directory --------------------------------------------------
struct fat_entry {
  uint8_t raw[DIR_ENTRY];
  uint64_t sector;   // of the short entry
  int index;         // 0..15 within the sector
  uint32_t dir;      // first cluster of the directory holding it (0: fixed root)
  uint32_t ordinal;  // entry number within the directory
  int lfn_count;
  uint64_t lfn_sector[LFN_SLOTS_MAX];
  uint8_t lfn_index[LFN_SLOTS_MAX];
  uint16_t long_name[LFN_NAME_MAX + 1];
  int long_len;      // 0 when the entry has no long name
};

// ---- the in-memory copy of an entry, shared (PC_INODE) ------------------------------
struct fat_inode {
  bool used;
  fat_inode *next;   // open list
  fat_drive *drive;
  uint64_t sector;
  int index;
  uint32_t dir;
  int open_count;
  uint32_t share;
  bool chain_known;      // chain_len and last_cluster are valid
  uint32_t chain_len;
  uint32_t last_cluster;
  uint8_t raw[DIR_ENTRY];  // size and start cluster are kept here
  int lfn_count;
  uint64_t lfn_sector[LFN_SLOTS_MAX];
  uint8_t lfn_index[LFN_SLOTS_MAX];
};

// ---- an open file (PC_FILE) -----------------------------------------------------------
struct fat_file {
  uint32_t magic;
  bool used;
  fat_drive *drive;
  fat_inode *inode;
  uint32_t flags;
  int64_t position;
  uint32_t cur_index;    // file cluster number of cur_cluster
  uint32_t cur_cluster;  // 0 when not known
  bool changed;          // size or start cluster changed
  bool data_changed;     // modification time to be set
  char *name;
  fs_fte *fte;
  char thread[32];
  uint32_t age;
  uint32_t last_use;
  uint64_t bytes;
};

// ---- a directory search (PC_DSTAT) ----------------------------------------------------
struct fat_search {
  uint32_t magic;
  bool used;
  fat_drive *drive;
  fat_inode *dir_inode;  // the listed directory's entry (NULL for the root)
  uint32_t dir;
  uint32_t next_ordinal; // entry number to resume from
  bool end;
  char pattern[LFN_NAME_MAX + 1];
  char path[260];
  fs_fte *fte;
  char thread[32];
  uint32_t age;
  uint32_t last_use;
};

// ---- block buffers (PC_BLKBUF) ---------------------------------------------------------
struct fat_blkbuf {
  fat_blkbuf *hnext;
  uint64_t stamp;
  fat_drive *drive;  // NULL when free
  uint64_t sector;
  int use;
  uint8_t *block;    // FAT_GUARD + 512 + FAT_GUARD bytes
  uint8_t *data;
};

// ---- tables and locks (fat_core.cpp) ----------------------------------------------------
extern fat_drive g_fat_drives[FAT_DRIVES_MAX];
extern fat_file g_fat_files[FAT_FILES_MAX];
extern fat_search g_fat_searches[FAT_SEARCHES_MAX];
extern os_sem g_fat_crit;

// Creates the locks, clears the tables, allocates the block buffers (once):
// 0 or 12.
int fat_engine_init();
struct fat_crit_guard {
  fat_crit_guard() { OS_SEM_WAIT(&g_fat_crit); }
  ~fat_crit_guard() { os_sem_post(&g_fat_crit); }
  fat_crit_guard(const fat_crit_guard &) = delete;
  fat_crit_guard &operator=(const fat_crit_guard &) = delete;
};

fat_drive *fat_drive_alloc();  // NULL when all 64 are in use
void fat_drive_free(fat_drive *d);
fat_file *fat_file_alloc();
void fat_file_free(fat_file *f);
fat_search *fat_search_alloc();
void fat_search_free(fat_search *s);
// The shared inode of an entry (one more user), or NULL with report 11.
fat_inode *fat_inode_get(fat_drive *d, const fat_entry &e);
// The open inode of the entry at that place, or NULL (no user added).
fat_inode *fat_inode_find(fat_drive *d, uint64_t sector, int index);
void fat_inode_put(fat_inode *inode);
// Moves every user of the entry at the old place to the new one (rename).
void fat_inode_move(fat_drive *d, uint64_t old_sector, int old_index, const fat_entry &to);

// Name of the calling thread, "no thread" outside one.
void fat_thread_name(char out[32]);
uint32_t fat_seconds();  // for the table stamps
// 1 when the calling thread carries the privileged-files flag.
int fat_privileged();

// ---- device transfers ---------------------------------------------------------------------
int fat_dev_read(fat_drive *d, uint64_t sector, uint32_t count, void *buffer);
int fat_dev_write(fat_drive *d, uint64_t sector, uint32_t count, const void *buffer);
int fat_dev_ioctl(fat_drive *d, uint32_t command, void *argument);

// ---- block buffers ------------------------------------------------------------------------
// The buffer of the sector (read when it is not cached; read == false for a
// sector about to be overwritten whole), with one use; NULL with *status.
fat_blkbuf *fat_blk_get(fat_drive *d, uint64_t sector, bool read, int *status);
// Writes the buffer through to the disk (a failed write drops it): status.
int fat_blk_write(fat_blkbuf *b);
void fat_blk_put(fat_blkbuf *b);
// Drops the cached copies of sectors [first, first + count) of the drive.
void fat_blk_discard(fat_drive *d, uint64_t first, uint64_t count);
// Drops every buffer of the drive (report 7 for one still in use).
void fat_blk_drop_drive(fat_drive *d);

// ---- the FAT --------------------------------------------------------------------------------
int fat_cache_open(fat_drive *d);
void fat_cache_close(fat_drive *d, bool warn);
// Forgets every page (after the volume was written below the cache).
void fat_cache_invalidate(fat_drive *d);
// Reads entry n: FAT_V_EOC, FAT_V_BAD or the width's value; status.
int fat_get(fat_drive *d, uint32_t n, uint32_t *value);
// Writes entry n (FAT_V_EOC writes the width's end-of-chain value). FAT32
// entries keep their top four bits.
int fat_put(fat_drive *d, uint32_t n, uint32_t value);
// The raw entry, top bits included (the dirty word).
int fat_get_raw(fat_drive *d, uint32_t n, uint32_t *value);
int fat_put_raw(fat_drive *d, uint32_t n, uint32_t value);
// Writes the FSINFO sector (FAT32) and every dirty page to each copy: status.
int fat_flush_fat(fat_drive *d);
// The next cluster of a chain: 0 with *next a cluster or FAT_V_EOC; 203 for
// a free, bad or out-of-range entry.
int fat_next(fat_drive *d, uint32_t cluster, uint32_t *next);
inline bool fat_cluster_ok(const fat_drive *d, uint32_t c) { return c >= 2 && c <= d->max_cluster; }
inline uint64_t fat_cluster_sector(const fat_drive *d, uint32_t c) {
  return d->first_data + (uint64_t(c - 2) << d->cluster_shift);
}

// ---- allocation -------------------------------------------------------------------------------
// One cluster for a directory whose last cluster is last (0 none), linked
// after it and ended: 0 with *cluster, 28 no room.
int fat_alloc_dir_cluster(fat_drive *d, uint32_t last, uint32_t *cluster);
// Up to n clusters for a file whose last cluster is last (0 for an empty
// file), one run as long as the disk allows, linked after last and ended:
// 0 with *first and *got, 28 no room.
int fat_alloc_file_run(fat_drive *d, uint32_t last, uint32_t n, uint32_t *first, uint32_t *got);
// Frees the chain from first; status.
int fat_free_chain(fat_drive *d, uint32_t first);
// Cuts the chain after keep (which becomes its end) and frees the rest.
int fat_truncate_chain(fat_drive *d, uint32_t keep);
// Counting helpers for the free count and its correction.
void fat_note_taken(fat_drive *d, uint32_t cluster, uint32_t count);
void fat_note_freed(fat_drive *d, uint32_t cluster);
// Free bytes (the count runs when unknown): status.
int fat_free_bytes(fat_drive *d, uint64_t *bytes);
// The free extents of at least min_length bytes: status.
int fat_free_extents(fat_drive *d, fat_extent_query *q);
// Follows the chain from first: its length and last cluster (bounded by
// the cluster count): 0, or 203 for a broken chain.
int fat_chain_walk(fat_drive *d, uint32_t first, uint32_t *length, uint32_t *last);

// ---- volume ------------------------------------------------------------------------------------
// The drive check run before every operation: status.
int fat_drive_check(fat_drive *d);
// Allocates and forgets the directory chunks.
int fat_chunks_open(fat_drive *d);
void fat_chunks_close(fat_drive *d);
// Reads the boot record and sets the geometry: status.
int fat_volume_open(fat_drive *d);
// Closes the drive: files, searches, inodes, block buffers, FAT cache.
void fat_volume_close(fat_drive *d);
// Rewrites the entries of the drive's open files and flushes the FAT: status.
int fat_drive_flush(fat_drive *d);

// ---- names and times (fat_name.cpp) --------------------------------------------------------------
// Classifies a final name component: 0 with short11 set (needs_lfn false)
// for a valid 8.3 name, 0 with needs_lfn true for a valid long name, 2 for
// an invalid name, 60 for more than 255 characters.
// *case_flags (may be NULL) gets the NT case bits of the short entry: 0x08
// when the base, 0x10 when the extension was written in lower case only.
int fat_name_check(const char *name, size_t length, uint8_t short11[11], bool *needs_lfn,
                   uint8_t *case_flags = nullptr);
// The base and extension of a long name's alias, without the tail: the
// 8.3 fields upper case, space padded; the base keeps at most 6 characters.
void fat_alias_base(const char *name, size_t length, uint8_t short11[11]);
// Puts "~n" into the alias (the base is shortened as the digits need).
void fat_alias_tail(uint8_t short11[11], uint32_t n);
uint8_t fat_short_checksum(const uint8_t short11[11]);
// "NAME.EXT" of an entry (first byte 0x05 stands for 0xE5): its length.
int fat_short_text(const uint8_t *raw, char out[13]);
// The same with the NT case bits of byte 12 applied, as listings show it.
int fat_short_display(const uint8_t *raw, char out[13]);
// Case-insensitive equality of a name with a long name (ASCII folded).
bool fat_long_equal(const uint16_t *long_name, int long_len, const char *name, size_t length);
bool fat_text_equal(const char *a, size_t la, const char *b, size_t lb);
// A long name in UTF-8 into out (size bytes): its length.
int fat_long_to_utf8(const uint16_t *long_name, int long_len, char *out, size_t size);
// DOS time and date of seconds since 1970 (64-bit; before 1980 gives
// 1980-01-01, after 2107 gives 2107-12-31 23:59:58).
void fat_dos_time(int64_t seconds, uint16_t *time, uint16_t *date);
// Seconds since 1970 of a DOS date and time; -1 for an invalid date.
int64_t fat_unix_time(uint16_t date, uint16_t time);
// The unit's clock in seconds since 1970 (0 while unknown gives 1980).
int64_t fat_now();

// ---- directories (fat_dir.cpp) ----------------------------------------------------------------------
inline uint32_t fat_entry_cluster(const fat_drive *d, const uint8_t *raw) {
  uint32_t lo = uint32_t(raw[DIR_CLUSTER_LO]) | uint32_t(raw[DIR_CLUSTER_LO + 1]) << 8;
  uint32_t hi = d->fat_width == 8
                    ? (uint32_t(raw[DIR_CLUSTER_HI]) | uint32_t(raw[DIR_CLUSTER_HI + 1]) << 8)
                    : 0;
  return hi << 16 | lo;
}
void fat_entry_set_cluster(uint8_t *raw, uint32_t cluster);
uint32_t fat_entry_size(const uint8_t *raw);
void fat_entry_set_size(uint8_t *raw, uint32_t size);
// The directory id of the root (0 on FAT12/16, the root cluster on FAT32).
inline uint32_t fat_root_dir(const fat_drive *d) { return d->fat_width == 8 ? d->root_cluster : 0; }
// The directory that an entry's start cluster names (0 means the root).
inline uint32_t fat_dir_of_cluster(const fat_drive *d, uint32_t c) {
  return c == 0 ? fat_root_dir(d) : c;
}

// Reads entry number ordinal of the directory: 1 with *raw (pointing into
// a directory chunk, valid until the next directory call) and its place,
// 0 past the end, or -status.
int fat_dir_entry_at(fat_drive *d, uint32_t dir, uint32_t ordinal, const uint8_t **raw,
                     uint64_t *sector, int *index);
// The next entry from *ordinal on with its long name assembled (slots that
// do not belong are ignored); *ordinal moves past it. 1 found, 0 at the
// end, or -status.
int fat_dir_next(fat_drive *d, uint32_t dir, uint32_t *ordinal, fat_entry *out);
// Looks a name up in a directory: 0 found, 2 missing, or a status.
int fat_dir_find(fat_drive *d, uint32_t dir, const char *name, size_t length, fat_entry *out);
// Walks a path relative to the mount. *dir is the directory of the final
// component, *final and *final_len the component (empty for the root).
// Status: 2 a missing directory, 20 not a directory, 60 too long.
int fat_path_split(fat_drive *d, const char *rest, uint32_t *dir, const char **final,
                   size_t *final_len);
// Finds the entry that a path names; the root gives 0 with is_root.
int fat_path_find(fat_drive *d, const char *rest, fat_entry *out, bool *is_root);
// Makes a new entry in dir with the name and the 32 bytes of raw (its name
// fields are filled in): 0 with *out, 302 exists, 28 no room, 2/60 name.
int fat_dir_add(fat_drive *d, uint32_t dir, const char *name, size_t length, const uint8_t *raw,
                fat_entry *out);
// Writes the 32 bytes of an entry at its place: status (28 on failure).
int fat_entry_write(fat_drive *d, uint64_t sector, int index, const uint8_t *raw);
// Marks the short entry and its slots deleted (does not free the chain).
int fat_entry_delete(fat_drive *d, uint64_t sector, int index, int lfn_count,
                     const uint64_t *lfn_sector, const uint8_t *lfn_index);
// Makes a new directory's first cluster: zeroed, with "." and "..".
int fat_dir_init(fat_drive *d, uint32_t cluster, uint32_t parent, const uint8_t *raw);
// 1 when the directory holds nothing but "." and "..", 0 if it does, or -status.
int fat_dir_empty(fat_drive *d, uint32_t dir);
// Zeroes the sectors of a cluster.
int fat_cluster_zero(fat_drive *d, uint32_t cluster);
// Fills time stamps of a new entry (creation, access and modification).
void fat_entry_stamp_new(uint8_t *raw);
void fat_entry_stamp_modified(uint8_t *raw);

// ---- files (fat_file.cpp) ----------------------------------------------------------------------------
extern const fs_file_ops g_fat_file_ops;
int fat_file_open(fat_drive *d, fs_mte *m, const char *rest, int flags, uint32_t mode,
                  fs_fte *fte);
// Rewrites the file's entry if it changed: status.
int fat_file_sync_entry(fat_file *f);
// Closes an open file with the drive lock held: status (28 when its entry
// could not be written).
int fat_file_close_locked(fat_file *f);
// The status record of an entry.
void fat_fill_stat(const fat_drive *d, const uint8_t *raw, fs_stat_rec *r);
// Contiguous allocation of req->size bytes for an open file: status.
int fat_file_contig(fat_file *f, fat_contig_request *req);

// ---- volume controls (fat_fs.cpp) -------------------------------------------------------------------
// Sets or clears the FAT32 dirty word (clean true sets it): status.
int fat_dirty_word(fat_drive *d, bool clean);

// ---- formatter (fat_mkfs.cpp) -------------------------------------------------------------------------
// Formats the volume on the drive's device (opened, drive semaphore held).
int fat_mkfs(fat_drive *d, FILE *out);
