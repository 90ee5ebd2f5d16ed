// The file-system switch: the device table of block devices, the table of
// file-system types, the mount table and the operation tables through which
// the switch calls drivers (fs_dev_ops) and file-system types (fs_fs_ops,
// fs_file_ops). The file table and the file calls are in fs/fs_file.h, path
// canonicalisation and log names in fs/fs_path.h, the POSIX calls that the
// rest of the system uses in fs/fs_posix.h.
//
// Status codes are the platform's error numbers (platform/fileio.h). Calls
// that return -1 (or NULL) leave the code in the calling thread's errno.
//
// States of a device entry: free -> in use (allocated, not yet named) ->
// valid (FS_DFLAG_VALID: named, findable, usable; fs_device_install or
// fs_device_duplicate) -> removed (FS_DFLAG_REMOVE, fs_device_remove: not
// findable, every device call 301) while users remain -> free after its last
// fs_device_close. A partition entry lives only while its parent is
// installed; removing the parent removes it too.
// States of a mount entry: free -> in use and listed while its type mounts
// it (fs_mount) -> mounted -> unlisted (fs_umount; its open files are then
// dead and answer 301) -> free when its last user lets it go (fs_mte_put;
// open files count as users).
// The API is stopped until fs_lib_init succeeds, then started for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/fileio.h"

struct fs_dte;
struct fs_mte;
struct fs_fte;
struct fs_filesys;

// ---- limits ---------------------------------------------------------------
constexpr int FS_DEVICES_MAX = 1024;
constexpr int FS_MOUNTS_MAX = 256;
constexpr int FS_TYPES_MAX = 32;
constexpr int FS_NAME_MAX = 31;          // device names
constexpr int FS_TYPE_NAME_MAX = 15;     // file-system type names
constexpr int FS_SETTINGS_MAX = 1024;    // device settings block
constexpr int FS_MOUNT_POINT_MAX = 255;

// ---- device control commands this subsystem sends --------------------------
constexpr uint32_t FS_IOC_CHECK_ALIVE = 0x20000001;   // also "drive reset"
constexpr uint32_t FS_IOC_CACHE_FLUSH = 0x20001000;
constexpr uint32_t FS_IOC_LOCK_MEDIUM = 0x20001006;
constexpr uint32_t FS_IOC_UNLOCK_MEDIUM = 0x20001007;
constexpr uint32_t FS_IOC_EJECT = 0x20001008;
constexpr uint32_t FS_IOC_ERASE = 0x40043004;
constexpr uint32_t FS_IOC_SET_WINDOW = 0x40101002;   // 16-byte fs_window in
constexpr uint32_t FS_IOC_GET_WINDOW = 0x80101003;   // 16-byte fs_window out (start address)
constexpr uint32_t FS_IOC_GEOMETRY = 0x80142000;     // fs_geometry out
constexpr uint32_t FS_IOC_GET_MEDIAINFO = 0x80181001; // fs_media_info out
constexpr uint32_t FS_IOC_DRIVE_INFO = 0x807C0000;   // 124 bytes out
constexpr uint32_t FS_IOC_DRIVE_STATUS = 0xC0043001;

// Media information flags.
constexpr uint32_t FS_MEDIA_REMOVABLE = 0x01;
constexpr uint32_t FS_MEDIA_PRESENT = 0x02;
constexpr uint32_t FS_MEDIA_WRITE_PROTECTED = 0x08;

struct fs_media_info {
  uint64_t capacity;  // bytes
  uint32_t block_size;
  uint32_t flags;
  uint16_t change_count;
  uint16_t media_type;
  uint32_t sub_type;
};
static_assert(sizeof(fs_media_info) == 24, "media information is 24 bytes");

#pragma pack(push, 4)
struct fs_geometry {
  uint64_t capacity;  // bytes covered by the geometry
  uint32_t block_size;
  uint16_t heads;
  uint16_t sectors;
  uint16_t cylinders;
  uint8_t media_descriptor;  // 0xF0 removable, 0xF8 fixed
  uint8_t spare;
};
#pragma pack(pop)
static_assert(sizeof(fs_geometry) == 20, "geometry record is 20 bytes");

// A device entry's partition window: byte start and length (negative: to the
// end of the medium).
struct fs_window {
  uint64_t start;
  int64_t length;
};
static_assert(sizeof(fs_window) == 16, "partition window is 16 bytes");

// ---- device type words -------------------------------------------------------
// Bits 28-31 class (1 block, 2 character), 20-27, 16-19 bus kind, 8-15 device
// kind, 0-7. A mask matches a type word when each of its five fields is 0 or
// equal to the word's field.
constexpr uint32_t FS_DEVTYPE_BLOCK_KIND1 = 0x10000100;
constexpr uint32_t FS_DEVTYPE_BLOCK_KIND1_MASK = 0x1000FF00;
constexpr uint32_t FS_DEVTYPE_TERMINAL = 0x20000600;
constexpr uint32_t FS_DEVTYPE_TERMINAL_MASK = 0x2000FF00;
int fs_devtype_match(uint32_t mask, uint32_t type);

// ---- operation tables --------------------------------------------------------

// A block-device driver. Every slot must be filled.
struct fs_dev_ops {
  // First user of a physical device opened it: status.
  int (*open)(fs_dte *entry);
  // Reads count bytes at the byte offset: bytes read, or -1 with *status.
  // A time-out of -1 waits without limit.
  int (*read)(fs_dte *entry, uint64_t offset, int count, void *buffer, int timeout, int *status);
  // Writes count bytes at the byte offset: bytes written, or -1 with *status.
  int (*write)(fs_dte *entry, uint64_t offset, int count, const void *buffer, int timeout,
               int *status);
  // Device control: 0 (or a non-negative value), or -1 with *status (95 unknown code).
  int (*ioctl)(fs_dte *entry, uint32_t command, void *argument, int *status);
  // Sync with two arguments: status (95 for drivers without a cache).
  int (*sync)(fs_dte *entry, intptr_t a, intptr_t b);
  // Last user of a physical device closed it: status.
  int (*close)(fs_dte *entry);
  // A removed entry is dropped: free what the driver holds for it.
  void (*release)(fs_dte *entry, void *unused);
};

// The eight file or directory operations of a file-system type; an open or
// opendir puts the type's table into the file entry. Empty slots answer 9.
struct fs_file_ops {
  // Reads up to length bytes (directories: 100-byte fs_dirent records, 0 at
  // the end): bytes, or -1 with *status.
  int (*read)(fs_fte *entry, void *buffer, int length, int *status);
  // Writes length bytes: bytes written, or -1 with *status.
  int (*write)(fs_fte *entry, const void *data, int length, int *status);
  // Moves the position (directories: offset 0, whence 0 rewinds): the new
  // position, or -1 with *status.
  int64_t (*lseek)(fs_fte *entry, int64_t offset, int whence, int *status);
  // Control: the type's result; a failure stores *status.
  int (*ioctl)(fs_fte *entry, uint32_t command, void *argument, int *status);
  // fcntl other than 8 and 16; argument is the address of the caller's value.
  int (*fcntl)(fs_fte *entry, int command, void *argument, int *status);
  // Fills the stat record: status.
  int (*fstat)(fs_fte *entry, fs_stat_rec *record);
  // Closes: status. Also called for an entry marked dead (the type or the
  // switch dropped it), when only the file's own object is left to free.
  int (*close)(fs_fte *entry);
  // Device pass-through with two arguments: status.
  int (*passthru)(fs_fte *entry, intptr_t a, intptr_t b);
};

// The twelve file-system operations of a type; each returns a status. "rest"
// is the path after the mount point: empty or beginning with '/'. Empty
// slots answer 95.
struct fs_fs_ops {
  // Mounts the entry (may open its device into entry->device).
  int (*mount)(fs_filesys *type, fs_mte *entry);
  // Unmounts; the switch has marked the mount's open files dead already.
  int (*umount)(fs_mte *entry);
  // Opens a file: fills the file entry (position, flags, ops, object).
  int (*open)(fs_mte *entry, const char *rest, int flags, uint32_t mode, fs_fte *file);
  int (*unlink)(fs_mte *entry, const char *rest);
  int (*mkdir)(fs_mte *entry, const char *rest, uint32_t mode);
  int (*rmdir)(fs_mte *entry, const char *rest);
  int (*rename)(fs_mte *entry, const char *old_rest, const char *new_rest);
  int (*link)(fs_mte *entry, const char *old_rest, const char *new_rest);
  // Opens a directory listing into the file entry.
  int (*opendir)(fs_mte *entry, const char *rest, fs_fte *file);
  int (*stat)(fs_mte *entry, const char *rest, fs_stat_rec *record);
  int (*pathctl)(fs_mte *entry, const char *rest, uint32_t command, void *record);
  // Formats a device as the request says.
  int (*format)(fs_filesys *type, void *request);
};

// Common directory operations that answer 9 (write, ioctl, fstat,
// pass-through), for types with nothing to do there.
int fs_dir_write_badf(fs_fte *entry, const void *data, int length, int *status);
int fs_dir_ioctl_badf(fs_fte *entry, uint32_t command, void *argument, int *status);
int fs_dir_fstat_badf(fs_fte *entry, fs_stat_rec *record);
int fs_dir_passthru_badf(fs_fte *entry, intptr_t a, intptr_t b);

// ---- records -----------------------------------------------------------------

constexpr uint32_t FS_DTE_MAGIC = 0x44544531;  // "DTE1"

constexpr uint8_t FS_DFLAG_USED = 0x01;
constexpr uint8_t FS_DFLAG_VALID = 0x02;
constexpr uint8_t FS_DFLAG_REMOVE = 0x80;

struct fs_dte {
  uint32_t magic;  // FS_DTE_MAGIC while in use
  char name[32];
  uint32_t type;
  uint16_t unit;
  uint16_t settings_size;
  uintptr_t driver_words[4];
  fs_dev_ops ops;
  uint32_t ucount;  // users holding the device open
  uint8_t v_flags;
  uint8_t busy;     // an open or close of this entry is in progress
  fs_dte *first_child;
  fs_dte *parent;   // kept until the entry is dropped, so a removed partition can close it
  fs_dte *next_sibling;
  void *settings;
  char thread[32];
  uint32_t age;
  uint32_t last_ref;
  uint64_t bytes;
};

// What an installer gives for a new device.
struct fs_device_info {
  uint32_t type;
  uint16_t unit;
  uint16_t settings_size;
  uintptr_t driver_words[4];
};

// A device description (fs_device_list, device monitors).
struct fs_device_desc {
  char name[32];
  uint32_t type;
  uint16_t unit;
  uint16_t ucount;  // 0 in arrival events
  char parent[32];  // empty for a physical device
};

struct fs_filesys {
  char name[16];
  uint32_t words[3];  // words[0] is the type number
  fs_fs_ops ops;
};

// Type numbers (words[0]).
constexpr uint32_t FS_TYPE_DEV_FS = 0;
constexpr uint32_t FS_TYPE_FAT = 1;
constexpr uint32_t FS_TYPE_ISO9660 = 2;
constexpr uint32_t FS_TYPE_STREAM = 6;
constexpr uint32_t FS_TYPE_UPDATE = 7;

constexpr uint16_t FS_MFLAG_USED = 0x01;
constexpr uint16_t FS_MFLAG_MOUNTED = 0x02;
constexpr uint16_t FS_MFLAG_LISTED = 0x04;
constexpr uint16_t FS_MFLAG_STATIC = 0x08;  // mount point is a constant (the root)

struct fs_mte {
  char *mount_point;  // upper case, owned by the entry
  char device_name[32];
  fs_filesys *type;
  fs_dte *device;     // set by a type's mount when it opens one
  uintptr_t fs_private;
  uint16_t v_flags;
  uint32_t lock;      // current users: lookups in progress and open files
  char thread[32];
  uint32_t age;
  uint32_t last_ref;
};

struct fs_mount_desc {
  char mount_point[256];
  char device_name[32];
  char type_name[16];
};

// ---- devices ---------------------------------------------------------------------

// 0, or -1 with errno (22, 23 table full, 12, 302 name exists ignoring case).
int fs_device_install(const char *name, const fs_device_info *info, const fs_dev_ops *ops);
// A partition entry over an installed device: status (22, 302, 23, 12, or
// the parent's open status).
int fs_device_duplicate(const char *new_name, const char *parent_name);
// 0, or -1 with errno (19 unknown, 12, 22).
int fs_device_remove(const char *name);
// The entry, or NULL with *status (19 unknown name, or the driver's status).
fs_dte *fs_device_open(const char *name, int *status);
// Status (300 entry not valid).
int fs_device_close(fs_dte *entry);
int fs_device_read(fs_dte *entry, uint64_t offset, int count, void *buffer, int timeout,
                   int *status);
int fs_device_write(fs_dte *entry, uint64_t offset, int count, const void *buffer, int timeout,
                    int *status);
int fs_device_ioctl(fs_dte *entry, uint32_t command, void *argument, int *status);
int fs_device_sync(fs_dte *entry, intptr_t a, intptr_t b);
// Status (15 when the device is not a block device of kind 1).
int fs_device_get_geometry(fs_dte *entry, fs_geometry *geometry);
// Count of descriptions in *out (freed with fs_list_free), or -1 with errno 12.
int fs_device_list(uint32_t type_mask, fs_device_desc **out, int physical_only);
// The physical device at the root of the entry's parent chain: status.
int fs_get_phys_devname(const char *name, char out[32]);
void fs_list_free(void *list);

// Device monitor: event 1 arrival, 0 removal.
typedef void (*fs_device_monitor_fn)(const fs_device_desc *device, int event);
// Registers (reg 1; every matching device present is reported at once) or
// removes (reg 0; 2 when no monitor has that callback and mask): 0 or -1.
int fs_device_monitor_register(fs_device_monitor_fn callback, uint32_t type_mask, int reg);

// Device numbers for names such as "CD%d": 8 classes of 64.
int fs_device_number_alloc(int device_class);  // lowest free, or -1
void fs_device_number_release(int device_class, int number);

// ---- file-system types ----------------------------------------------------------
// 0, or -1 with errno (22, 23 table full, 302 name exists).
int fs_filesys_register(const char *name, uint32_t word0, uint32_t word1, uint32_t word2,
                        const fs_fs_ops *ops);
// The registered type of that name (ignoring case), or NULL.
fs_filesys *fs_filesys_find(const char *name);

// ---- mounts -------------------------------------------------------------------------
int fs_mount(const char *device_name, const char *mount_point, const char *type_name);
int fs_umount(const char *mount_point);
// The mounted entry that serves the canonical path, with one more user, and
// the rest of the path in *rest (a pointer into path); NULL when no mount
// serves it. The root "/" serves only the path "/" itself.
fs_mte *fs_mount_lookup(const char *path, const char **rest);
// Gives back a user taken by fs_mount_lookup (or held by a file entry).
void fs_mte_put(fs_mte *entry);
// Mounted entries matching the patterns (NULL matches all), in mount-point
// order; *count is their number (-1 with errno 12 when out of memory). NULL
// when there are none. Freed with fs_list_free.
fs_mount_desc *fs_mount_list(const char *device_pattern, const char *mount_pattern,
                             const char *type_pattern, int *count);
int fs_is_mounted(const char *mount_pattern);

// Mount monitor: event 1 mounted, 0 about to be unmounted.
typedef void (*fs_mount_monitor_fn)(const char *device_name, const char *mount_point,
                                    const char *type_name, int event);
int fs_mount_monitor_register(fs_mount_monitor_fn callback, const char *device_pattern,
                              const char *mount_pattern, const char *type_pattern, int reg);

// Starts the API: locks, the current-directory key, the root file system.
// Later calls return 0 at once.
int fs_lib_init();
// 1 once started.
int fs_lib_started();
