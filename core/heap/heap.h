// The allocation front-end over the board's heap regions. The system's own
// code allocates through these names; the C library's allocator (used by
// linked libraries and the C++ runtime) is left alone.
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
constexpr size_t HEAP_LARGE_REQUEST = 10240;  // above this a request is "large"

// Reserves the regions and builds the region table (once; the front-end
// calls it on first use).
int heap_regions_init();

void *heap_malloc(size_t size);
void *heap_calloc(size_t count, size_t size);
void *heap_realloc(void *pointer, size_t size);
void heap_free(void *pointer);
heap_mallinfo_t heap_mallinfo();
