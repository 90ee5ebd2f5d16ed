// Stand-in for the board's NOR flash chip: one region of equal erase
// blocks, backed by a file in the data directory that is mapped into
// memory, so a write costs a memory store and survives a restart of the
// process.
//
// It behaves as NOR flash does: erased bytes read 0xFF; programming can
// only clear bits, so a program that would need to set a bit is refused
// (nothing is written) until the block is erased again; erasing works on
// whole blocks. Every block is locked at power-up (the lock bits are not
// kept in the file): program and erase of a locked block are refused
// until the block is unlocked.
//
// One mutex guards the mapping, the geometry and the lock bits; every call
// may come from any thread.
#pragma once

#include <cstdint>

// Address of the first byte of flash, as the processor sees it.
constexpr uint32_t FLASH_NOR_BASE = 0x50000000;
constexpr uint32_t FLASH_NOR_DEFAULT_SIZE = 16u << 20;        // 16 MiB
constexpr uint32_t FLASH_NOR_DEFAULT_BLOCK = 128u << 10;      // 128 KiB
constexpr uint32_t FLASH_NOR_MIN_BLOCK = 4096;
constexpr uint32_t FLASH_NOR_MAX_SIZE = 256u << 20;

// Results of the chip calls. FLASH_NOR_ERR_LOCKED is 1 as the chip's own
// "block locked" status.
constexpr int FLASH_NOR_OK = 0;
constexpr int FLASH_NOR_ERR_LOCKED = 1;      // a block of the range is locked
constexpr int FLASH_NOR_ERR_NOT_ERASED = 2;  // the data would need bits set
constexpr int FLASH_NOR_ERR_RANGE = 3;       // outside the chip, or zero length
constexpr int FLASH_NOR_ERR_ALIGN = 4;       // erase not starting on a block
constexpr int FLASH_NOR_ERR_NOT_OPEN = 5;    // no chip
constexpr int FLASH_NOR_ERR_IO = 6;          // backing file, or injected failure
constexpr int FLASH_NOR_ERR_GEOMETRY = 7;    // bad sizes, or file of another size

// Opens the chip over the file at path with the geometry given (size a
// multiple of block_size, block_size a power of two of at least
// FLASH_NOR_MIN_BLOCK). A missing file is created fully erased and
// *created (may be NULL) set to 1; an existing file must have exactly the
// size. A chip already open is closed first. FLASH_NOR_OK or an error.
int flash_nor_open(const char *path, uint32_t size, uint32_t block_size, int *created);
// Unmaps the file; the chip is absent until opened again.
void flash_nor_close();
int flash_nor_is_open();

uint32_t flash_nor_base();        // FLASH_NOR_BASE
uint32_t flash_nor_size();        // 0 when not open
uint32_t flash_nor_block_size();  // 0 when not open

// Copies length bytes from address on.
int flash_nor_read(uint32_t address, void *buffer, uint32_t length);
// Programs length bytes at address: refused whole when a byte would need
// a bit set or a block is locked.
int flash_nor_program(uint32_t address, const void *data, uint32_t length);
// Erases every block that [address, address + length) touches; address
// must be the start of a block.
int flash_nor_erase(uint32_t address, uint32_t length);
// Set or clear the lock bit of every block that the range touches.
int flash_nor_lock(uint32_t address, uint32_t length);
int flash_nor_unlock(uint32_t address, uint32_t length);
// 1 when the block holding address is locked, 0 when not, -1 outside.
int flash_nor_block_locked(uint32_t address);

// Fault injection for tests: the next count program (or erase) calls fail
// with FLASH_NOR_ERR_IO without touching the chip. 0 clears.
void flash_nor_fail_programs(int count);
void flash_nor_fail_erases(int count);
// Program and erase calls that changed the chip since it was opened.
uint32_t flash_nor_program_count();
uint32_t flash_nor_erase_count();
