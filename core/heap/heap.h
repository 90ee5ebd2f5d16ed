// The allocation front-end over the board's heap regions. The system's own
// code allocates through these names; the C library's allocator (used by
// linked libraries and the C++ runtime) is left alone.
//
// Each region is served by one allocator pool. A request goes to the pools
// in one of two preference orders: "small" requests (up to
// HEAP_LARGE_REQUEST bytes) try the regions from the first to the last,
// "large" ones from the last to the first, so the small first region keeps
// the many small blocks and the big second region the few large ones.
// While the first requests are counted, large requests are sent to the
// first region too whenever the second is already the fuller one in
// proportion to its size.
//
// Every block is aligned to 16 bytes. heap_malloc(0) gives a minimal block.
#pragma once

#include <cstddef>
#include <cstdint>

struct heap_pool;  // one allocator pool over one region

struct heap_region {
  uintptr_t start;
  uintptr_t end;  // exclusive
  heap_pool *pool;
};

// The 11-word statistics record of mallinfo.
struct heap_mallinfo_t {
  uint32_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks,
      fordblks, keepcost, maxfree;
};

// Sizes of this board's two regions.
constexpr size_t HEAP_REGION0_SIZE = 37258784;
constexpr size_t HEAP_REGION1_SIZE = 117440512;
constexpr int HEAP_REGION_COUNT = 2;
constexpr size_t HEAP_LARGE_REQUEST = 10240;  // above this a request is "large"
constexpr uint32_t HEAP_COUNT_LIMIT = 500000;  // requests counted at most
constexpr size_t HEAP_ALIGN = 16;              // alignment of every block

// Preference orders.
constexpr int HEAP_ORDER_FIRST = 0;  // first region to last
constexpr int HEAP_ORDER_LAST = 1;   // last region to first

// Reserves the regions and builds the region table (once; the front-end
// calls it on first use). 0 on success, -1 when the regions cannot be had.
int heap_regions_init();

void *heap_malloc(size_t size);
void *heap_calloc(size_t count, size_t size);
void *heap_realloc(void *pointer, size_t size);
void heap_free(void *pointer);
heap_mallinfo_t heap_mallinfo();

// The region table and its row count (after heap_regions_init; NULL and 0
// before, or when the regions could not be reserved).
const heap_region *heap_region_table(int *count);
// Index of the region whose [start, end) holds pointer, or -1.
int heap_region_of(const void *pointer);

// The front-end's counters (diagnostics and tests).
struct heap_counters {
  uint32_t requests;     // requests counted; held at HEAP_COUNT_LIMIT
  uint32_t small_total;  // bytes sent to the first-preference order
  uint32_t large_total;  // bytes sent to the last-preference order
  int last_order;        // HEAP_ORDER_* of the last request
};
heap_counters heap_get_counters();
