// Drive and CD helpers for the application: open a CD drive by a name such
// as "CD0:", lock, unlock, eject or erase its medium, read media and drive
// status in small fixed records, mount and unmount the disc's ISO9660 file
// system at /CD0 ..., list the devices for the upgrade pages, and search
// directories with a compact find record. Results are the small negative
// codes of cd_result_text.
//
// A drive handle is the drive's device entry (fs/fs_api.h) as an integer;
// CDRW_NO_DRIVE (-1) means none. A handle that is -1 or not aligned to 4
// bytes is refused with CDRW_INVALID_PARAMETER (-2 for a close).
//
// On the host the drives are simulated (platform/cd_sim.h); cd_helpers_start
// installs drive CD0 and the console commands that put discs in and take
// them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs_file.h"

typedef intptr_t cdrw_handle;
constexpr cdrw_handle CDRW_NO_DRIVE = -1;

// Result codes (texts in cd_result_text).
constexpr int CDRW_OK = 0;
constexpr int CDRW_DRIVE_BUSY = -1;
constexpr int CDRW_HARDWARE_ERROR = -2;
constexpr int CDRW_DRIVE_FAULT = -4;
constexpr int CDRW_INVALID_PARAMETER = -5;
constexpr int CDRW_NON_SPECIFIC = -6;
constexpr int CDRW_INVALID_COMMAND = -7;
constexpr int CDRW_SPIN_UP = -10;
constexpr int CDRW_DISK_NOW_LOADED = -12;
constexpr int CDRW_NO_DISK = -13;

// Media status (28 bytes, zeroed first).
struct cdrw_media_status {
  uint16_t removable;      // media flag bit 0
  uint16_t present;        // bit 1
  uint16_t writable;       // 1 when bit 3 (write protected) is clear
  uint16_t blank;          // bit 4
  uint16_t erasable;       // bit 5
  uint16_t spare;
  uint32_t block_size;
  uint32_t capacity;       // in blocks
  uint16_t change_count;
  uint16_t dvd;            // media type 17
  uint16_t dvd_other;      // media type 17, sub-type other than 0, 17, 20
  uint16_t spare2;
};
static_assert(sizeof(cdrw_media_status) == 28, "media status is 28 bytes");

// Drive status (20 bytes, ten 16-bit fields).
struct cdrw_drive_state {
  uint16_t valid;          // 1
  uint16_t zero1;
  uint16_t interface;      // 1 for attachment 1 or 7, else 2
  uint16_t zero2;
  uint16_t unit;           // 0xFFFF when the drive does not answer
  uint16_t removable;      // media flag bit 0
  uint16_t flag_bit2;      // media flag bit 2
  uint16_t change_count;
  uint16_t status[2];      // the low two bytes of the drive's status word
};
static_assert(sizeof(cdrw_drive_state) == 20, "drive status is 20 bytes");

// File information (32 bytes), from fstat.
struct fs_app_file_rec {
  uint32_t device;
  uint32_t mode;
  uint32_t size;
  uint32_t mtime;
  uint32_t atime;
  uint32_t ctime;
  uint32_t block_size;     // 2048
  uint32_t blocks;         // size / 2048, rounded down
};
static_assert(sizeof(fs_app_file_rec) == 32, "file information is 32 bytes");

// Device list row (148 bytes); a list ends with a zeroed row.
struct fs_app_device_row {
  uint16_t valid;          // 1
  uint16_t attachment;     // 1 for attachment 1 or 7, 2 for 2, 4 for 5, 3 for 8, else 0
  uint16_t zero1;
  uint16_t zero2;
  uint16_t kind;           // 1 for device kind 1, 2 for kind 4, else 0
  uint16_t unit;
  uint16_t unit2;
  uint16_t bit25;          // 1 when bit 25 of the type word is set
  char drive_name[60];     // "CD0:"
  char name[72];           // "CD0"
};
static_assert(sizeof(fs_app_device_row) == 148, "device list row is 148 bytes");

// The caller's find state: the last match.
struct fs_app_find {
  char name[38];           // at most 37 characters
  uint8_t attributes;      // FAT attributes from the mode
  uint32_t mode;
  int64_t size;
  uint32_t mtime;
  fs_find_rec *record;     // owned until fs_app_findclose
};

// ---- drives ------------------------------------------------------------------------
// The drive named up to its first ':' (at most 49 characters), or -1.
cdrw_handle cdrw_open_drive(const char *name);
// 0, or -2 when the close fails.
int cdrw_close_drive(cdrw_handle handle);
// lock 1 locks the tray, anything else unlocks it.
int cd_drive_lock(cdrw_handle handle, int lock);
int cd_drive_eject(cdrw_handle handle);
int cd_drive_erase(cdrw_handle handle);
// 0, or -6 when the media information query fails.
int cdrw_check_media(cdrw_handle handle, cdrw_media_status *status);
// 0; -2 when the drive information query fails (zeros, unit 0xFFFF); -6
// when the media information or the drive status query fails.
int cdrw_drive_status(cdrw_handle handle, cdrw_drive_state *status);
// 1 when the named drive holds a disc that is not blank, else 0.
int cdrw_media_present(const char *name);
// The text of a result code ("unknown error" below -20 or above 0).
const char *cd_result_text(int code);

// ---- the disc's file system ---------------------------------------------------------
// Mounts the ISO9660 file system of the drive (a leading '/' dropped, cut
// at ':' and at 18 characters) at "/<name>": 0, 1 when that mount point is
// in use already, else -1.
int iso_mount(const char *name);
// 0 or -1.
int iso_umount(const char *name);

// ---- devices and files ---------------------------------------------------------------
// Rows for every device and a zeroed row after them (free() them), with
// *count the number of devices; NULL when there are none.
fs_app_device_row *fs_app_device_list(int *count);
// 0, or the fstat status.
int fs_app_file_info(int descriptor, fs_app_file_rec *record);
int fs_app_open(const char *path, int flags);
int fs_app_read(int descriptor, void *buffer, int length);
int fs_app_close(int descriptor);
// 0 with the first match in *find, or a status (12 out of memory, 2 no
// match, ...). fs_app_findclose ends the search in every case.
int fs_app_findfirst(fs_app_find *find, const char *pattern);
int fs_app_findnext(fs_app_find *find);
int fs_app_findclose(fs_app_find *find);

// ---- start-up ----------------------------------------------------------------------------
// Installs the simulated drive CD0 and adds the console commands CD_INSERT
// (put an ISO image in a drive and mount it) and CD_EJECT. Later calls do
// nothing.
void cd_helpers_start();
