// The FAT on-disk layout: boot sector (BIOS parameter block), FAT32 file
// system information sector, directory entries and long-name slots, FAT
// entry values. Constants, offsets and sizes only; every multi-byte field is
// little-endian and read and written field by field.
//
// Boot sector (sector 0 of the volume; FAT32 keeps a copy in sector 6):
//   off size field
//     0   3  jump instruction (0xEB xx 0x90 or 0xE9 xx xx)
//     3   8  OEM name
//    11   2  bytes per sector
//    13   1  sectors per cluster (a power of two)
//    14   2  reserved sectors (boot sector included)
//    16   1  number of FATs
//    17   2  root directory entries (FAT12/16; 0 on FAT32)
//    19   2  total sectors, 16-bit (0 when the 32-bit field is used)
//    21   1  media descriptor
//    22   2  sectors per FAT, 16-bit (0 on FAT32)
//    24   2  sectors per track
//    26   2  heads
//    28   4  hidden sectors (sectors before the volume)
//    32   4  total sectors, 32-bit
//  FAT12/16 extended record:
//    36   1  drive number
//    37   1  reserved (dirty flags of some systems)
//    38   1  extended signature 0x29
//    39   4  volume serial number
//    43  11  volume label
//    54   8  file-system type text ("FAT12   ", "FAT16   ")
//  FAT32 extended record:
//    36   4  sectors per FAT, 32-bit
//    40   2  extended flags (bit 7: mirroring off, bits 0-3: active FAT)
//    42   2  version (0)
//    44   4  root directory cluster
//    48   2  FSINFO sector
//    50   2  backup boot sector
//    52  12  reserved
//    64   1  drive number
//    65   1  reserved
//    66   1  extended signature 0x29
//    67   4  volume serial number
//    71  11  volume label
//    82   8  file-system type text ("FAT32   ")
//   510   2  signature 0xAA55
//
// FSINFO sector (FAT32):
//     0   4  lead signature 0x41615252
//   484   4  structure signature 0x61417272
//   488   4  free cluster count (0xFFFFFFFF unknown)
//   492   4  next free cluster hint (0xFFFFFFFF unknown)
//   510   2  trailer 0xAA55
//
// Directory entry (32 bytes):
//     0   8  name, space padded (first byte 0 end of directory, 0xE5
//            deleted, 0x05 stands for a first byte 0xE5)
//     8   3  extension, space padded
//    11   1  attributes (0x0F marks a long-name slot)
//    12   1  reserved (case flags of some systems)
//    13   1  creation time, tenths of seconds (0-199)
//    14   2  creation time
//    16   2  creation date
//    18   2  last access date
//    20   2  start cluster, high 16 bits (FAT32)
//    22   2  modification time (hours << 11 | minutes << 5 | seconds / 2)
//    24   2  modification date ((year - 1980) << 9 | month << 5 | day)
//    26   2  start cluster, low 16 bits
//    28   4  file size in bytes
//
// Long-name slot (32 bytes, before its short entry, last slot first):
//     0   1  sequence number 1-20, 0x40 on the slot holding the name's end
//     1  10  characters 1-5 (UTF-16)
//    11   1  attributes 0x0F
//    12   1  type 0
//    13   1  checksum of the short name
//    14  12  characters 6-11
//    26   2  cluster 0
//    28   4  characters 12-13
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FAT_SECTOR = 512;
constexpr int FAT_SECTOR_SHIFT = 9;

// ---- boot sector --------------------------------------------------------------
constexpr size_t BS_JUMP = 0;
constexpr size_t BS_OEM = 3;
constexpr size_t BS_BYTES_PER_SECTOR = 11;
constexpr size_t BS_SEC_PER_CLUSTER = 13;
constexpr size_t BS_RESERVED = 14;
constexpr size_t BS_NUM_FATS = 16;
constexpr size_t BS_ROOT_ENTRIES = 17;
constexpr size_t BS_TOTAL16 = 19;
constexpr size_t BS_MEDIA = 21;
constexpr size_t BS_FAT16_SIZE = 22;
constexpr size_t BS_SEC_PER_TRACK = 24;
constexpr size_t BS_HEADS = 26;
constexpr size_t BS_HIDDEN = 28;
constexpr size_t BS_TOTAL32 = 32;
constexpr size_t BS16_DRIVE = 36;
constexpr size_t BS16_STATE = 37;
constexpr size_t BS16_SIGNATURE = 38;
constexpr size_t BS16_SERIAL = 39;
constexpr size_t BS16_LABEL = 43;
constexpr size_t BS16_FSTYPE = 54;
constexpr size_t BS32_FAT_SIZE = 36;
constexpr size_t BS32_EXT_FLAGS = 40;
constexpr size_t BS32_VERSION = 42;
constexpr size_t BS32_ROOT_CLUSTER = 44;
constexpr size_t BS32_FSINFO = 48;
constexpr size_t BS32_BACKUP_BOOT = 50;
constexpr size_t BS32_DRIVE = 64;
constexpr size_t BS32_STATE = 65;
constexpr size_t BS32_SIGNATURE = 66;
constexpr size_t BS32_SERIAL = 67;
constexpr size_t BS32_LABEL = 71;
constexpr size_t BS32_FSTYPE = 82;
constexpr size_t BS_BOOT_SIGNATURE = 510;

static_assert(BS_TOTAL32 + 4 == BS16_DRIVE, "common BPB is 36 bytes");
static_assert(BS16_FSTYPE + 8 == 62, "FAT12/16 record ends at 62");
static_assert(BS32_FSTYPE + 8 == 90, "FAT32 record ends at 90");
static_assert(BS32_BACKUP_BOOT + 2 + 12 == BS32_DRIVE, "FAT32 reserved field is 12 bytes");

constexpr uint16_t BS_SIGNATURE_VALUE = 0xAA55;
constexpr uint8_t BS_EXT_SIGNATURE = 0x29;
constexpr uint16_t BS32_NO_MIRROR = 0x80;
constexpr uint16_t BS32_ACTIVE_FAT_MASK = 0x0F;

// ---- FSINFO ---------------------------------------------------------------------
constexpr size_t FSI_LEAD = 0;
constexpr size_t FSI_STRUCT = 484;
constexpr size_t FSI_FREE = 488;
constexpr size_t FSI_NEXT = 492;
constexpr size_t FSI_TRAIL = 510;
constexpr uint32_t FSI_LEAD_SIG = 0x41615252;
constexpr uint32_t FSI_STRUCT_SIG = 0x61417272;
constexpr uint32_t FSI_UNKNOWN = 0xFFFFFFFF;
static_assert(FSI_STRUCT + 4 == FSI_FREE && FSI_FREE + 4 == FSI_NEXT, "FSINFO fields follow");

// ---- directory entries --------------------------------------------------------------
constexpr size_t DIR_ENTRY = 32;
constexpr int DIR_PER_SECTOR = int(FAT_SECTOR / DIR_ENTRY);
constexpr size_t DIR_NAME = 0;
constexpr size_t DIR_EXT = 8;
constexpr size_t DIR_ATTR = 11;
constexpr size_t DIR_NTRES = 12;
constexpr size_t DIR_CTIME_TENTH = 13;
constexpr size_t DIR_CTIME = 14;
constexpr size_t DIR_CDATE = 16;
constexpr size_t DIR_ADATE = 18;
constexpr size_t DIR_CLUSTER_HI = 20;
constexpr size_t DIR_MTIME = 22;
constexpr size_t DIR_MDATE = 24;
constexpr size_t DIR_CLUSTER_LO = 26;
constexpr size_t DIR_SIZE = 28;
static_assert(DIR_SIZE + 4 == DIR_ENTRY, "directory entry is 32 bytes");

constexpr uint8_t NTRES_LOWER_BASE = 0x08;  // case bits of byte 12
constexpr uint8_t NTRES_LOWER_EXT = 0x10;

constexpr uint8_t DIR_END = 0x00;
constexpr uint8_t DIR_DELETED = 0xE5;
constexpr uint8_t DIR_KANJI_E5 = 0x05;

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_LFN = 0x0F;
constexpr uint8_t ATTR_LFN_MASK = 0x3F;

// ---- long-name slots -------------------------------------------------------------------
constexpr size_t LFN_SEQ = 0;
constexpr size_t LFN_NAME1 = 1;   // 5 characters
constexpr size_t LFN_ATTR = 11;
constexpr size_t LFN_TYPE = 12;
constexpr size_t LFN_CHECKSUM = 13;
constexpr size_t LFN_NAME2 = 14;  // 6 characters
constexpr size_t LFN_CLUSTER = 26;
constexpr size_t LFN_NAME3 = 28;  // 2 characters
static_assert(LFN_NAME1 + 10 == LFN_ATTR && LFN_NAME2 + 12 == LFN_CLUSTER &&
                  LFN_NAME3 + 4 == DIR_ENTRY,
              "long-name slot layout");
constexpr uint8_t LFN_LAST = 0x40;
constexpr uint8_t LFN_SEQ_MASK = 0x1F;
constexpr int LFN_CHARS = 13;
constexpr int LFN_SLOTS_MAX = 20;
constexpr int LFN_NAME_MAX = 255;
// Character offsets of a slot, in order.
constexpr uint8_t LFN_CHAR_OFFSETS[LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// ---- FAT entries ---------------------------------------------------------------------------
constexpr uint32_t FAT32_MASK = 0x0FFFFFFF;
constexpr uint32_t FAT32_CLEAN = 0x08000000;  // entry 1: closed cleanly
constexpr uint32_t FAT12_BAD = 0xFF7;
constexpr uint32_t FAT16_BAD = 0xFFF7;
constexpr uint32_t FAT32_BAD = 0x0FFFFFF7;
constexpr uint32_t FAT12_EOC = 0xFFF;
constexpr uint32_t FAT16_EOC = 0xFFFF;
constexpr uint32_t FAT32_EOC = 0x0FFFFFFF;

// Cluster counts of the published rule: fewer than 4085 clusters is FAT12,
// fewer than 65525 FAT16, else FAT32.
constexpr uint32_t FAT12_CLUSTERS_BELOW = 4085;
constexpr uint32_t FAT16_CLUSTERS_BELOW = 65525;
