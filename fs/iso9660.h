// The ISO9660 reader: a read-only file-system type of the switch
// (fs/fs_api.h), "ISO9660" with type number 2, over a CD/DVD drive (a block
// device of kind 3 or 4). It reads the primary volume descriptor and the
// directory records of the published format only: names are the primary
// identifiers as recorded (Joliet and Rock Ridge images are read by their
// primary names), single-extent files, no interleaving. Directory sectors
// go through a 16-buffer sector cache ("CD_CACHE:"); file data in whole
// sectors is read straight into the caller's memory.
//
// Every value read from the medium is bounded before use: the descriptor,
// the root record, each directory record's lengths, every directory and
// file extent against the volume size, and directory depth (10 levels), so
// a hostile image is refused, never followed off the volume.
//
// Volume states: mounted (ISO9660_MAGIC) with media known or not (a media
// check before every open, opendir and stat finds changes; a changed disc
// makes open handles answer 301) -> unmounted (ISO9660_DEAD) while handles
// remain -> freed with the last handle. ISO_SEM serialises handle creation,
// destruction and unmounting; each volume's recursive lock its media checks,
// lookups and reads.
//
// Dates: directory records hold years 1900-2155; they convert with 64-bit
// seconds over that whole range (no 2038 limit). Stat records clamp to
// their 32-bit fields.
#pragma once

#include <cstdint>

#include "fs/fs_api.h"

constexpr uint32_t ISO9660_MAGIC = 0x9660;
constexpr uint32_t ISO9660_DEAD = 0x6990;
constexpr uint32_t ISO9660_SECTOR = 2048;
constexpr int ISO9660_MAX_LEVELS = 10;
constexpr int ISO9660_NAME_MAX = 37;
constexpr int ISO9660_CACHE_BUFFERS = 16;
constexpr uint32_t ISO9660_PATHCTL_VOLUME_INFO = 0x8040F000;
// Media information flag of a blank disc (nothing recorded yet).
constexpr uint32_t ISO9660_MEDIA_BLANK = 0x10;

// Volume information (path control 0x8040F000), 64 bytes, zeroed first.
struct iso9660_volume_info {
  char fs_name[16];       // "ISO9660"
  char device_name[32];
  uint64_t volume_bytes;  // volume blocks x 2048
  uint64_t root_address;  // byte address of the root directory
};
static_assert(sizeof(iso9660_volume_info) == 64, "volume information is 64 bytes");

// Registers the type (once): 0, or -1 with errno (302 when registered).
// The drive set-up calls it before mounting /CD0, /CD1 ...
int iso9660_register();

// ---- the sector cache ---------------------------------------------------------------
struct cd_cache;
// A cache of n 2048-byte sectors of the drive, or NULL with *status (300
// not a drive, 12).
cd_cache *cd_cache_open(fs_dte *drive, int buffers, int *status);
// The sector's 2048 bytes, or NULL with *status (-3 no cache, -4 read failed).
const uint8_t *cd_cache_get(cd_cache *cache, uint32_t sector, int *status);
void cd_cache_flush(cd_cache *cache);
void cd_cache_close(cd_cache *cache);

// ---- dates ----------------------------------------------------------------------------
// Seconds since 1970 of a directory record's 7-byte date (offset 18),
// taken as UTC; the whole 1900-2155 range.
int64_t iso_date_to_secs(const uint8_t *record);
// The 7-byte date of seconds since 1970 (UTC, offset 0): 0, or -1 outside
// 1900-2155.
int iso_date_from_secs(uint8_t date[7], int64_t secs);
