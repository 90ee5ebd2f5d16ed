// The FAT engine: the unit's FAT12, FAT16 and FAT32 file system with long
// file names, plugged into the file-system switch (fs/fs_api.h) as the type
// "FAT" (type number 1). Volumes are byte-compatible with every other FAT
// implementation: disks and cards taken out of the unit are read on PCs.
//
// Layers and log prefixes: the switch glue ("RTFS_FS:"), the core (drives,
// files, directories, clusters), the FAT page cache ("FATCACHE:"), the port
// layer reports ("MINIEXEC:"), the formatter ("FORMAT:") and the volume
// check (CHKDSK, whose report goes to the caller's stream).
//
// Besides the switch's calls the engine answers the path controls and file
// controls below; the records are passed by address (fs_pathctl's record;
// for fcntl the intptr_t that the argument points at holds the count or the
// record's address).
#pragma once

#include <cstdint>
#include <cstdio>

#include "fs/fs_api.h"

// ---- tables ------------------------------------------------------------------
constexpr int FAT_DRIVES_MAX = 64;
constexpr int FAT_FILES_MAX = 256;
constexpr int FAT_SEARCHES_MAX = 128;
constexpr int FAT_INODES_MAX = 1881;
constexpr int FAT_BLKBUFS = 500;

// Registers the type "FAT" with the switch (once): 0, or -1 with errno
// (302 when it is registered already).
int fat_register();

// ---- path controls (fs_pathctl) ------------------------------------------------
constexpr uint32_t FAT_PATHCTL_FLUSH = 0x2000F001;
constexpr uint32_t FAT_PATHCTL_MARK_IN_USE = 0x2000F00A;
constexpr uint32_t FAT_PATHCTL_MARK_CLEAN = 0x2000F00B;
constexpr uint32_t FAT_PATHCTL_SET_ATTRIBUTES = 0x4004F005;  // uint32_t mode word
constexpr uint32_t FAT_PATHCTL_CLUSTER_BYTES = 0x8004F003;   // uint32_t out
constexpr uint32_t FAT_PATHCTL_FREE_BYTES = 0x8008F002;      // uint64_t out
constexpr uint32_t FAT_PATHCTL_VOLUME_INFO = 0x8040F000;     // fat_volume_info out
constexpr uint32_t FAT_PATHCTL_PARAMETER = 0xC008F007;       // fat_parameter in/out
constexpr uint32_t FAT_PATHCTL_CREATE_CONTIG = 0xC014F004;   // fat_contig_request
constexpr uint32_t FAT_PATHCTL_FREE_EXTENTS = 0xC014F006;    // fat_extent_query

// The volume information record (64 bytes, zeroed first).
struct fat_volume_info {
  char fs_name[16];      // "FAT"
  char device_name[32];  // the device entry's name
  uint64_t volume_bytes; // (highest cluster - 1) * bytes per cluster
  uint64_t data_address; // byte address of the data area on the device
};
static_assert(sizeof(fat_volume_info) == 64, "volume information is 64 bytes");

// One drive value by code (0xC008F007): code in, value out.
struct fat_parameter {
  uint32_t code;
  uint32_t value;
};
static_assert(sizeof(fat_parameter) == 8, "parameter record is 8 bytes");

// Parameter codes.
enum fat_parameter_code : uint32_t {
  FAT_PARAM_SERIAL = 0,
  FAT_PARAM_ZERO = 1,
  FAT_PARAM_MEDIUM_SECTORS = 2,
  FAT_PARAM_PARTITION_TYPE = 3,
  FAT_PARAM_CLUSTER_BYTES = 4,
  FAT_PARAM_FAT_WIDTH = 5,
  FAT_PARAM_ROOT_SECTOR = 6,
  FAT_PARAM_DATA_SECTOR = 7,
  FAT_PARAM_MAX_CLUSTER = 8,
  FAT_PARAM_FAT_SECTOR = 9,
  FAT_PARAM_ROOT_SECTORS = 10,
  FAT_PARAM_FREE_CLUSTERS = 11,
  FAT_PARAM_BLOCK_SIZE = 12,
  FAT_PARAM_SEC_PER_CLUSTER = 13,
  FAT_PARAM_SEC_PER_FAT = 14,
  FAT_PARAM_NUM_FATS = 15,
  FAT_PARAM_ROOT_ENTRIES = 16,
  FAT_PARAM_VOLUME_SECTORS = 17,
  FAT_PARAM_MEDIA = 18,
  FAT_PARAM_RESERVED = 19,
  FAT_PARAM_SEC_PER_TRACK = 20,
  FAT_PARAM_HEADS = 21,
  FAT_PARAM_HIDDEN = 22,
};

// Contiguous allocation (pathctl 0xC014F004 and fcntl 259), 20 bytes.
#pragma pack(push, 4)
struct fat_contig_request {
  uint32_t size;      // bytes
  uint64_t hint;      // byte address on the device to search from
  uint64_t result;    // byte address on the device of the first allocated byte
};
#pragma pack(pop)
static_assert(sizeof(fat_contig_request) == 20, "contiguous request is 20 bytes");

// One run of free or file clusters.
struct fat_extent {
  uint64_t address;  // byte address on the device
  uint64_t length;   // bytes
};
static_assert(sizeof(fat_extent) == 16, "extent is 16 bytes");

// Free-extent query (pathctl 0xC014F006).
#pragma pack(push, 4)
struct fat_extent_query {
  fat_extent *array;    // output
  uint32_t capacity;    // in 64-bit values (each extent takes two)
  uint64_t min_length;  // bytes, at least 1
  uint32_t result;      // free extents found
};
#pragma pack(pop)

// ---- file controls (fcntl) ------------------------------------------------------
constexpr int FAT_F_FLUSH = 256;
constexpr int FAT_F_SET_SIZE = 257;    // new size
constexpr int FAT_F_GROW = 258;        // bytes to add
constexpr int FAT_F_CONTIG = 259;      // fat_contig_request *
constexpr int FAT_F_LOCATION = 260;    // fat_file_location *
constexpr int FAT_F_EXTENTS = 261;     // fat_extent_request *; returns the run count

struct fat_file_location {
  uint64_t *address;  // out: byte address on the device of the first cluster
  fs_dte **device;    // out: the file's device entry
};
struct fat_extent_request {
  fat_extent *array;
  uint32_t capacity;  // in 64-bit values
};

// The file pass-through (file slot 7) returns the device geometry into the
// fs_geometry that its first argument points at.

// ---- the volume check ------------------------------------------------------------
// Status codes of the check.
constexpr int CHKDSK_ACTIVE = -1;
constexpr int CHKDSK_BAD_NAME = -2;
constexpr int CHKDSK_NO_MEMORY = -3;
constexpr int CHKDSK_NO_MEDIA = -4;
constexpr int CHKDSK_BOOT = -8;
constexpr int CHKDSK_TOO_DEEP = -9;
constexpr int CHKDSK_UNUSABLE = -10;
constexpr int CHKDSK_NO_ROOT = -16;
constexpr int CHKDSK_SCAN = -17;

// Checks and mends the FAT32 volume on the named device, writing its report
// to out (NULL: standard error). The volume must not be in use by anyone
// else meanwhile. 0 when the check ran to the end, else a CHKDSK_ code.
int fat_chkdsk(const char *device_name, FILE *out);

// Turns a disk driver's negative result into a status code.
int fs_driver_error_status(int driver_result);

// The engine's tables for the switch's resources dump.
void fat_resources_dump(FILE *stream);
