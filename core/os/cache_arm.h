// Processor cache and address translation helpers for buffers shared with
// DMA engines and the video coprocessor. Addresses here are the board's
// 32-bit addresses, never host pointers.
//
// On the host there is no cache or MMU to drive: cache_enable only learns
// the line size, and the translation tables that mmu_init builds live in a
// model of the table memory (board addresses 0x13FE0000-0x13FEE000), so the
// table building and the walks of cache_virt_to_phys and cache_dma_addr
// are the real arithmetic.
//
// First-level descriptors (one word per 1 MB of virtual space):
//   bits 1..0  00 fault, 01 coarse table, 10 section, 11 fine table
//   section    bits 31..20 physical base, 11..10 access, 8..5 domain,
//              4 always 1, 3 cacheable, 2 bufferable
//   coarse     bits 31..10 table base (256 entries, index VA bits 19..12)
//   fine       bits 31..12 table base (1024 entries, index VA bits 19..10)
// Second-level descriptors:
//   bits 1..0  00 fault, 01 large page (64 KB, base bits 31..16),
//              10 small page (4 KB, base 31..12), 11 tiny page (1 KB,
//              base 31..10, fine tables only); bits 11..4 access,
//              3 cacheable, 2 bufferable. A large page fills 16 entries of
//              a coarse table (64 of a fine one), a small page 4 of a fine.
#pragma once

#include <cstdint>

constexpr uint32_t CACHE_UNCACHED_BIT = 0x80000000;   // the uncached alias of an address
constexpr uint32_t CACHE_ONCHIP_LAST = 0x1FFFF;       // the low on-chip range
constexpr uint32_t CACHE_ONCHIP_ALIAS = 0x80300000;   // its uncached alias
constexpr uint32_t CACHE_UNMAPPED = 0xFFFFFFFF;       // cache_virt_to_phys: no mapping

// Region flags: the page size kind in the low 4 bits, then the attributes.
constexpr uint32_t MMU_PAGE_SECTION = 0;  // 1 MB sections
constexpr uint32_t MMU_PAGE_64K = 1;      // coarse table, 64 KB pages
constexpr uint32_t MMU_PAGE_4K = 2;       // coarse table, 4 KB pages
constexpr uint32_t MMU_PAGE_MASK = 0xF;
constexpr uint32_t MMU_CACHED = 0x10;     // cacheable and bufferable
constexpr uint32_t MMU_FULL_ACCESS = 0x100;
constexpr uint32_t MMU_LOCK_TLB = 0x1000;

constexpr uint32_t MMU_TABLE_START = 0x13FE0000;  // table memory
constexpr uint32_t MMU_TABLE_END = 0x13FEE000;
constexpr uint32_t MMU_DOMAINS_CLIENT = 0x55555555;

// mmu_init results.
constexpr int MMU_BAD_REGION = -1;  // size or addresses not aligned to the page size, or no size
constexpr int MMU_NO_TABLE_MEMORY = -2;
constexpr int MMU_ALREADY_MAPPED = -3;

struct mmu_region {
  const char *name;
  uint32_t size;
  uint32_t virt;
  uint32_t phys;
  uint32_t flags;
};

// Learns the cache line size (cache_get_line_size) and "enables" the
// caches.
void cache_enable();
// 1 after cache_enable.
int cache_enabled();

// The address a DMA engine is given for a buffer at address: 0 stays 0;
// above 0x1FFFF the uncached alias (bit 31 set); the on-chip range maps to
// address + 0x80300000, which must translate back to address (a fatal
// assertion otherwise).
uint32_t cache_dma_addr(uint32_t address);
// The physical address of a virtual one by walking the tables;
// CACHE_UNMAPPED when it has no mapping, the address itself when no table
// is loaded.
uint32_t cache_virt_to_phys(uint32_t address);

// Builds the tables for count regions (regions NULL: the host board's own
// table), loads them and enables translation. 0, or an MMU_* failure (the
// table is then not loaded).
int mmu_init(const mmu_region *regions, int count);
// The loaded first-level table's address, 0 when none.
uint32_t mmu_table_base();
// Tests: unloads the table (translation off) and clears the table memory.
void mmu_reset();
// Tests: a word of the table memory, read or written at a board address
// (0 / -1 outside the table memory or unaligned).
uint32_t mmu_table_read(uint32_t address);
int mmu_table_write(uint32_t address, uint32_t word);
// Tests: loads a hand-built first-level table at a board address in the
// table memory (16 KB aligned). 0 or -1.
int mmu_load_table(uint32_t base);
