// Cache and translation-table helpers over a model of the board's table
// memory; see cache_arm.h for the descriptor layout.
//
// g_lock guards the table memory, the allocation point and the loaded
// table base: mmu_init writes them, the walks read them.
#include "core/os/cache_arm.h"

#include <string.h>

#include <mutex>

#include "core/os/os_assert.h"
#include "drivers/cache.h"

namespace {

constexpr uint32_t MB = 0x100000;
constexpr uint32_t L1_SIZE = 0x4000;      // 4096 entries
constexpr uint32_t COARSE_SIZE = 0x400;   // 256 entries
constexpr uint32_t TYPE_MASK = 3;
constexpr uint32_t L1_COARSE = 1;
constexpr uint32_t L1_SECTION = 2;
constexpr uint32_t L1_FINE = 3;
constexpr uint32_t L2_LARGE = 1;
constexpr uint32_t L2_SMALL = 2;
constexpr uint32_t L2_TINY = 3;
constexpr uint32_t L1_ALWAYS_ONE = 0x10;
constexpr uint32_t CB_BITS = 0xC;
constexpr uint32_t AP_FULL = 3;
constexpr uint32_t AP_SYSTEM = 1;

constexpr uint32_t TABLE_WORDS = (MMU_TABLE_END - MMU_TABLE_START) / 4;
static_assert(MMU_TABLE_START % L1_SIZE == 0, "the first-level table must be 16 KB aligned");

std::mutex g_lock;
uint32_t g_memory[TABLE_WORDS];
uint32_t g_next = MMU_TABLE_START;  // allocation point in the table memory
uint32_t g_base = 0;                // loaded first-level table, 0 none
uint32_t g_domains = 0;
int g_locked_regions = 0;
uint32_t g_line_size = 0;
bool g_cache_on = false;

// The host board's regions: the on-chip memory, cached, and its uncached
// alias that DMA engines are given.
const mmu_region g_board_regions[] = {
    {"onchip", CACHE_ONCHIP_LAST + 1, 0x00000000, 0x00000000, MMU_PAGE_4K | MMU_CACHED | MMU_FULL_ACCESS},
    {"onchip_uncached", CACHE_ONCHIP_LAST + 1, CACHE_ONCHIP_ALIAS, 0x00000000, MMU_PAGE_4K | MMU_FULL_ACCESS},
};

bool in_memory(uint32_t address) {
  return address >= MMU_TABLE_START && address < MMU_TABLE_END && (address & 3) == 0;
}

// A word of the table memory; false outside it.
bool mem_read(uint32_t address, uint32_t *word) {
  if (!in_memory(address)) return false;
  *word = g_memory[(address - MMU_TABLE_START) / 4];
  return true;
}

void mem_write(uint32_t address, uint32_t word) { g_memory[(address - MMU_TABLE_START) / 4] = word; }

// size bytes of zeroed table memory aligned to align; 0 when exhausted.
uint32_t table_alloc(uint32_t size, uint32_t align) {
  uint32_t at = (g_next + align - 1) & ~(align - 1);
  if (at < g_next || at > MMU_TABLE_END || MMU_TABLE_END - at < size) return 0;
  g_next = at + size;
  memset(&g_memory[(at - MMU_TABLE_START) / 4], 0, size);
  return at;
}

void clear_tables() {
  memset(g_memory, 0, sizeof g_memory);
  g_next = MMU_TABLE_START;
  g_base = 0;
  g_domains = 0;
  g_locked_regions = 0;
}

uint32_t walk(uint32_t va) {
  if (!g_base) return va;
  uint32_t d = 0;
  if (!mem_read(g_base + (va >> 20) * 4, &d)) return CACHE_UNMAPPED;
  uint32_t e = 0;
  switch (d & TYPE_MASK) {
    case L1_SECTION:
      return (d & 0xFFF00000) | (va & 0x000FFFFF);
    case L1_COARSE:
      if (!mem_read((d & 0xFFFFFC00) + ((va >> 12) & 0xFF) * 4, &e)) return CACHE_UNMAPPED;
      if ((e & TYPE_MASK) == L2_TINY) return CACHE_UNMAPPED;  // no tiny pages in coarse tables
      break;
    case L1_FINE:
      if (!mem_read((d & 0xFFFFF000) + ((va >> 10) & 0x3FF) * 4, &e)) return CACHE_UNMAPPED;
      break;
    default:
      return CACHE_UNMAPPED;
  }
  switch (e & TYPE_MASK) {
    case L2_LARGE:
      return (e & 0xFFFF0000) | (va & 0x0000FFFF);
    case L2_SMALL:
      return (e & 0xFFFFF000) | (va & 0x00000FFF);
    case L2_TINY:
      return (e & 0xFFFFFC00) | (va & 0x000003FF);
    default:
      return CACHE_UNMAPPED;
  }
}

// The coarse table covering va, made when the megabyte has no entry yet;
// 0 with *result set on failure.
uint32_t coarse_for(uint32_t l1, uint32_t va, int *result) {
  uint32_t slot = l1 + (va >> 20) * 4;
  uint32_t d = 0;
  mem_read(slot, &d);
  if ((d & TYPE_MASK) == L1_COARSE) return d & 0xFFFFFC00;
  if (d != 0) {
    *result = MMU_ALREADY_MAPPED;
    return 0;
  }
  uint32_t table = table_alloc(COARSE_SIZE, COARSE_SIZE);
  if (!table) {
    *result = MMU_NO_TABLE_MEMORY;
    return 0;
  }
  mem_write(slot, table | L1_ALWAYS_ONE | L1_COARSE);
  return table;
}

int map_region(uint32_t l1, const mmu_region &r) {
  uint32_t kind = r.flags & MMU_PAGE_MASK;
  uint32_t page = kind == MMU_PAGE_SECTION ? MB : kind == MMU_PAGE_64K ? 0x10000 : kind == MMU_PAGE_4K ? 0x1000 : 0;
  if (!page || r.size == 0 || r.size % page || r.virt % page || r.phys % page) return MMU_BAD_REGION;
  if (r.size - 1 > 0xFFFFFFFFu - r.virt || r.size - 1 > 0xFFFFFFFFu - r.phys) return MMU_BAD_REGION;
  uint32_t ap = (r.flags & MMU_FULL_ACCESS) ? AP_FULL : AP_SYSTEM;
  uint32_t cb = (r.flags & MMU_CACHED) ? CB_BITS : 0;
  uint32_t pages = r.size / page;
  for (uint32_t i = 0; i < pages; i++) {
    uint32_t va = r.virt + i * page;
    uint32_t pa = r.phys + i * page;
    if (kind == MMU_PAGE_SECTION) {
      uint32_t slot = l1 + (va >> 20) * 4, d = 0;
      mem_read(slot, &d);
      if (d != 0) return MMU_ALREADY_MAPPED;
      mem_write(slot, (pa & 0xFFF00000) | (ap << 10) | L1_ALWAYS_ONE | cb | L1_SECTION);
      continue;
    }
    int result = 0;
    uint32_t table = coarse_for(l1, va, &result);
    if (!table) return result;
    uint32_t aps = (ap | ap << 2 | ap << 4 | ap << 6) << 4;
    uint32_t first = (va >> 12) & 0xFF;
    uint32_t entries = kind == MMU_PAGE_64K ? 16 : 1;
    uint32_t word = kind == MMU_PAGE_64K ? (pa & 0xFFFF0000) | aps | cb | L2_LARGE
                                         : (pa & 0xFFFFF000) | aps | cb | L2_SMALL;
    for (uint32_t k = 0; k < entries; k++) {
      uint32_t e = 0;
      mem_read(table + (first + k) * 4, &e);
      if (e != 0) return MMU_ALREADY_MAPPED;
    }
    for (uint32_t k = 0; k < entries; k++) mem_write(table + (first + k) * 4, word);
  }
  return 0;
}

}  // namespace

void cache_enable() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_line_size) g_line_size = cache_get_line_size();
  // Invalidate, enable, clean and drain: nothing to do without a cache.
  g_cache_on = true;
}

int cache_enabled() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_cache_on ? 1 : 0;
}

uint32_t cache_dma_addr(uint32_t address) {
  if (address == 0) return 0;
  if (address > CACHE_ONCHIP_LAST) return address | CACHE_UNCACHED_BIT;
  uint32_t alias = address + CACHE_ONCHIP_ALIAS;
  if (cache_virt_to_phys(alias) != address) os_fatal_error(0, "cache_arm.c", __LINE__, "Assert fail ");
  return alias;
}

uint32_t cache_virt_to_phys(uint32_t address) {
  std::lock_guard<std::mutex> g(g_lock);
  return walk(address);
}

int mmu_init(const mmu_region *regions, int count) {
  if (!regions) {
    regions = g_board_regions;
    count = int(sizeof g_board_regions / sizeof g_board_regions[0]);
  }
  if (count < 0) return MMU_BAD_REGION;
  std::lock_guard<std::mutex> g(g_lock);
  clear_tables();
  uint32_t l1 = table_alloc(L1_SIZE, L1_SIZE);
  if (!l1) return MMU_NO_TABLE_MEMORY;
  int locked = 0;
  for (int i = 0; i < count; i++) {
    int result = map_region(l1, regions[i]);
    if (result != 0) {
      clear_tables();
      return result;
    }
    if (regions[i].flags & MMU_LOCK_TLB) locked++;
  }
  // Load the base, all domains client, invalidate the TLB, enable the MMU
  // and caches, lock the regions that ask for it: on the host only the
  // base and the domain setting are kept.
  g_base = l1;
  g_domains = MMU_DOMAINS_CLIENT;
  g_locked_regions = locked;
  return 0;
}

uint32_t mmu_table_base() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_base;
}

void mmu_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  clear_tables();
}

uint32_t mmu_table_read(uint32_t address) {
  std::lock_guard<std::mutex> g(g_lock);
  uint32_t word = 0;
  mem_read(address, &word);
  return word;
}

int mmu_table_write(uint32_t address, uint32_t word) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!in_memory(address)) return -1;
  mem_write(address, word);
  return 0;
}

int mmu_load_table(uint32_t base) {
  std::lock_guard<std::mutex> g(g_lock);
  if (base % L1_SIZE || !in_memory(base) || MMU_TABLE_END - base < L1_SIZE) return -1;
  g_base = base;
  g_domains = MMU_DOMAINS_CLIENT;
  return 0;
}
