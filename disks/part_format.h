// On-disk layouts of the partition tables the unit writes and reads: the
// MBR (sector 0) and the GPT (protective MBR, header at LBA 1, 128 entries
// of 128 bytes from LBA 2, and the backup copy at the end of the disk).
// All fields little-endian.
//
// MBR entry (16 bytes at 446 + 16 n):
//   0  1  status (0x80 boot)     4  1  type
//   1  3  CHS first (FE FF FF)   5  3  CHS last (FE FF FF)
//   8  4  first LBA              12 4  sector count
// 510 2 signature 55 AA.
//
// GPT header (92 bytes at the start of LBA 1; backup at the last LBA):
//   0  8 "EFI PART"   8  4 revision 0x00010000   12 4 header size 92
//   16 4 header CRC32 (over the 92 bytes, this field 0)   20 4 reserved 0
//   24 8 this LBA     32 8 other header's LBA   40 8 first usable LBA
//   48 8 last usable LBA   56 16 disk GUID   72 8 entries LBA
//   80 4 entry count 128   84 4 entry size 128   88 4 entries CRC32
// GPT entry (128 bytes): 0 16 type GUID, 16 16 unique GUID, 32 8 first LBA,
//   40 8 last LBA (inclusive), 48 8 attributes, 56 72 name (UTF-16LE).
#pragma once

#include <cstdint>

constexpr int PART_SECTOR = 512;
constexpr int MBR_TABLE = 446;
constexpr int MBR_ENTRY = 16;
constexpr int MBR_ENTRIES = 4;
constexpr int MBR_SIGNATURE = 510;
constexpr uint8_t MBR_TYPE_GPT_PROTECTIVE = 0xEE;

constexpr int GPT_HEADER_SIZE = 92;
constexpr int GPT_ENTRIES = 128;
constexpr int GPT_ENTRY_SIZE = 128;
constexpr int GPT_ENTRY_SECTORS = GPT_ENTRIES * GPT_ENTRY_SIZE / PART_SECTOR;  // 32
constexpr int GPT_NAME_OFFSET = 56;
constexpr int GPT_NAME_UNITS = 36;

static_assert(MBR_TABLE + MBR_ENTRIES * MBR_ENTRY == MBR_SIGNATURE, "MBR layout");
static_assert(GPT_NAME_OFFSET + 2 * GPT_NAME_UNITS == GPT_ENTRY_SIZE, "GPT entry layout");
static_assert(GPT_ENTRY_SECTORS == 32, "GPT entry array");

// The first partition starts at 1 MiB, every partition on a 1 MiB boundary.
constexpr uint64_t PART_ALIGN_SECTORS = 2048;
