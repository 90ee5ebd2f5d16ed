// A block device backed by an image file of the host, installed in the
// file-system switch's device table (fs/fs_api.h) like a disk driver does,
// so the FAT engine, the partition code and DEV_FS run on it.
//
// It answers as a fixed disk of 512-byte blocks: type word 0x10000100 (a
// block device under mask 0xF000FF00) unless the caller gives another;
// media information 0x80181001 with the medium present and the media flags
// 0x30000000 (write-protected bit 3 for a read-only image, removable bit 0
// when asked); the alive command 0x20000001; the cache flush 0x20001000
// (fdatasync of the image); the partition window 0x80101003 (get, the
// "start address") and 0x40101002 (set), 0x807C0000 drive information. Other
// codes answer 95; sync answers 95; the geometry is left to the switch.
//
// Transfers are relative to the entry's window (settings block: u64 start,
// s64 length, -1 for the whole medium), clipped at its end and taken in
// whole blocks. The image's host descriptor stays inside this module.
#pragma once

#include <cstdint>

constexpr uint32_t BLOCKDEV_FILE_TYPE = 0x10000100;
constexpr uint32_t BLOCKDEV_FILE_BLOCK = 512;

struct blockdev_file_config {
  const char *name;        // device name, at most 31 characters
  const char *image_path;  // host path of the image file
  // Bytes of the medium: 0 uses the image's present size; otherwise an
  // image that is missing or shorter is made (sparse) this long. Rounded
  // down to whole blocks.
  uint64_t capacity;
  uint32_t type;           // 0 gives BLOCKDEV_FILE_TYPE
  uint16_t unit;
  int read_only;           // writes answer 301, media flag bit 3 set
  int removable;           // media flag bit 0
};

// Opens or makes the image and installs the device: 0 or a status (22,
// 2 no image and no capacity, 5 host failure, or fs_device_install's code).
// The device is removed with fs_device_remove; the image is closed when its
// entry is released.
int blockdev_file_install(const blockdev_file_config *config);

// The transfer statistics of an installed image device (fs/util/disk_qos.h),
// or NULL.
struct disk_qos_block;
const disk_qos_block *blockdev_file_stats(const char *name);
