// Stand-in for the boot loader that stays resident beside the application
// (the boot monitor): it owns the flash image directory (the named
// partitions of the NOR flash, platform/flash_nor.h), the boot loader's
// own configuration block (typed settings by key), and its version
// banner, and offers them through a small call table as a resident boot
// loader does.
//
// Flash layout, in erase blocks of a chip of N blocks (laid out at the
// first start, when the directory block is erased):
//   block 0 ..            "RedBoot"        the boot loader image, 2 blocks
//   then                  "jffs2"          the flash drive
//   then                  "calibration"    the record copies, each in
//   then                  "calibration2"   blocks of its own
//   free blocks
//   block N-2             "RedBoot config" the configuration block
//   block N-1             "FIS directory"  the directory
// Every partition starts and ends on a block boundary.
//
// Directory block: BOOT_FIS_SLOTS slots of BOOT_FIS_SLOT_SIZE bytes; a
// slot holds the 44-byte entry, little-endian, padded with 0xFF:
//   offset 0  16 bytes  name, NUL-padded; first byte 0xFF or NUL: empty
//   offset 16 u32 LE    flash base
//   offset 20 u32 LE    memory base
//   offset 24 u32 LE    size (bytes, whole blocks)
//   offset 28 u32 LE    entry point
//   offset 32 u32 LE    data length
//   offset 36 u32 LE    descriptor checksum
//   offset 40 u32 LE    file checksum
//
// Configuration block:
//   offset 0  u32 LE    magic BOOT_CFG_MAGIC
//   offset 4  u32 LE    length L of the records that follow
//   offset 8  L bytes   records: type (1 byte), key length K (1 byte),
//                       value length V (1 byte), K bytes of key, V bytes
//                       of value
//   offset 8+L u32 LE   sum of bytes 0 .. 8+L-1 (each unsigned)
// A block whose magic, length or sum is wrong is replaced by the defaults.
//
// The directory and the configuration are held in memory; directory
// changes reach flash at the finish-update call, configuration writes at
// once. One mutex guards both, the banner and the start state.
#pragma once

#include <cstdint>

// ---- flash image directory ---------------------------------------------

// Directory entry as the call table hands it out (44 bytes).
struct boot_fis_desc {
  char name[16];  // first byte 0xFF or NUL: empty slot
  uint32_t flash_base;
  uint32_t mem_base;
  uint32_t size;
  uint32_t entry_point;
  uint32_t data_length;
  uint32_t desc_cksum;
  uint32_t file_cksum;
};
static_assert(sizeof(boot_fis_desc) == 44, "directory entry is 44 bytes");

constexpr int BOOT_FIS_SLOTS = 64;
constexpr uint32_t BOOT_FIS_SLOT_SIZE = 64;
constexpr int BOOT_FIS_NAME_SIZE = 16;

// Directory operations of boot_monitor_fis_op.
constexpr int BOOT_FIS_OP_COUNT = 2;          // result: number of slots
constexpr int BOOT_FIS_OP_GET = 3;            // copies slot index into *entry
constexpr int BOOT_FIS_OP_START_UPDATE = 4;   // begins writing the directory back
constexpr int BOOT_FIS_OP_FINISH_UPDATE = 5;  // writes the held directory to flash
constexpr int BOOT_FIS_OP_SET = 6;            // stores *entry into slot index (held copy)

// One directory operation. 0 on success (the slot count for
// BOOT_FIS_OP_COUNT), -1 on failure (not started, bad operation, bad
// index, missing entry, flash error).
int boot_monitor_fis_op(int op, int index, boot_fis_desc *entry);

// ---- configuration -------------------------------------------------------

// Value types of the configuration records, with the value each takes.
constexpr int BOOT_CFG_BOOL = 1;    // int32_t, 0 or 1
constexpr int BOOT_CFG_INT = 2;     // int32_t
constexpr int BOOT_CFG_STRING = 3;  // char[BOOT_CFG_STRING_MAX], NUL-terminated
constexpr int BOOT_CFG_IP = 5;      // 4 bytes, first octet first
constexpr int BOOT_CFG_ESA = 6;     // 6 bytes, an Ethernet address
constexpr int BOOT_CFG_STRING_MAX = 64;
constexpr int BOOT_CFG_KEY_MAX = 32;
constexpr int BOOT_CFG_ENTRIES_MAX = 64;
constexpr uint32_t BOOT_CFG_MAGIC = 0x0BC0F16Bu;

constexpr int BOOT_CFG_OP_READ = 0;
constexpr int BOOT_CFG_OP_WRITE = 2;

// One configuration access: the key, the caller's value buffer, the type
// the caller expects, and a flag (reserved, pass 0).
struct boot_config_rec {
  const char *key;
  void *value;
  int type;
  int flag;
};

// Reads or writes one setting. A read copies the value of the key when it
// exists with that type; a write replaces the value of an existing key of
// that type and writes the configuration block to flash. 0, or -1 (not
// started, unknown key, other type, bad operation, flash error).
int boot_monitor_config_op(int op, boot_config_rec *record);
// Configuration block writes to flash since the start (tests).
uint32_t boot_monitor_config_writes();

// ---- banner and start ------------------------------------------------------

// The boot loader's version banner, lines ended by "\n"; NULL when the
// boot loader gives none.
const char *boot_monitor_version_banner();
// Replaces the banner (tests); NULL takes it away. boot_monitor_start
// does not change it.
void boot_monitor_set_banner(const char *text);
// The banner the boot loader has by default.
const char *boot_monitor_default_banner();

// Opens the flash chip over flash_path with the geometry (at least 16
// blocks), lays out the first start when the directory block is erased,
// loads the directory and the configuration. 0, or -1 with a "BOOTMON:"
// log line. A monitor already started is stopped first.
int boot_monitor_start(const char *flash_path, uint32_t size, uint32_t block_size);
// Starts on "flash.bin" in the unit's data directory with the default
// geometry when not started yet. 0 or -1.
int boot_monitor_ensure();
// Forgets the held directory and configuration and closes the chip.
void boot_monitor_stop();
int boot_monitor_started();
