// Stand-in for the SoC's memory-mapped register space as the drivers see
// it: 32-, 16- and 8-bit reads and writes at board addresses. A simulated
// SoC block (the I2C controller, the GPIO banks, the coprocessor mailbox,
// an external latch) maps a window of addresses onto an operations table;
// every access inside the window goes to the block. Addresses that no block
// claims behave as plain registers: a write is kept and read back, an
// address never written reads 0 (the pin-multiplex and system-control
// registers of the bring-up are such registers).
//
// Byte order is the board's: little-endian. A narrow access inside a block
// is passed to the block with its width; on plain registers it changes
// only its own bytes of the containing word.
//
// One mutex guards the window table and the plain registers; it is not
// held while a block's slot runs, so a slot may itself access other
// registers (never its own window's table entry).
#pragma once

#include <cstdint>

constexpr int SOC_MMIO_WINDOWS = 16;

// The operations of one mapped block; offsets are from the window's base.
struct soc_mmio_ops {
  // Reads width bytes (1, 2 or 4) at offset; may not be empty.
  uint32_t (*read)(void *context, uint32_t offset, int width);
  // Writes the low width bytes of value at offset; may not be empty.
  void (*write)(void *context, uint32_t offset, uint32_t value, int width);
};

// Maps [base, base + size) onto ops and context, which must outlive the
// mapping. 0, or -1 (size 0, no ops, overlap with a mapped window, table
// full).
int soc_mmio_map(uint32_t base, uint32_t size, const soc_mmio_ops *ops, void *context);
// Removes the window mapped at base; 0, or -1 when there is none.
int soc_mmio_unmap(uint32_t base);

uint32_t soc_mmio_read32(uint32_t address);
uint16_t soc_mmio_read16(uint32_t address);
uint8_t soc_mmio_read8(uint32_t address);
void soc_mmio_write32(uint32_t address, uint32_t value);
void soc_mmio_write16(uint32_t address, uint16_t value);
void soc_mmio_write8(uint32_t address, uint8_t value);

// Forgets every plain register value (tests).
void soc_mmio_plain_clear();
