// The heap manager: named sub-heaps carved once from the main heap, with
// checked blocks, a fallback to the main heap, managed growable buffers,
// usage counters and a console report.
//
// A sub-heap block's data pointer is aligned to the data cache line and
// sits heap_mgr_header_size() bytes behind its header, which carries a magic
// number: HEAP_MGR_MAGIC_IN_USE for a sub-heap block, HEAP_MGR_MAGIC_FALLBACK
// for a block taken from the main heap when the sub-heap could not serve
// the request, HEAP_MGR_MAGIC_FREE for a free block. sub_free checks it
// and leaves a block with any other value alone (logged).
//
// Sub-heaps are registered by name in a table of HEAP_MGR_TABLE_SLOTS rows
// (looked up without regard to case); a heap created with the table full
// works but cannot be named in a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct heap_mgr_heap;
struct tn_session;

constexpr uint32_t HEAP_MGR_MAGIC_IN_USE = 0xA110CED;
constexpr uint32_t HEAP_MGR_MAGIC_FALLBACK = 0xDEC011A;
constexpr uint32_t HEAP_MGR_MAGIC_FREE = 0;
constexpr int HEAP_MGR_TABLE_SLOTS = 5;
constexpr int HEAP_MGR_NAME_MAX = 16;             // characters of a heap name
constexpr int HEAP_MGR_EXIT_NO_SPACE = 103;       // exit status: heap space too small
constexpr uint32_t HEAP_MGR_BUFFER_MIN = 1024;    // smallest managed buffer capacity
constexpr int HEAP_MGR_BUFFER_NAME_MAX = 15;      // characters of a buffer name

// A managed buffer: one main-heap block holding this header followed by the
// data.
struct heap_mgr_buffer {
  uint32_t capacity;  // bytes of data space
  char name[HEAP_MGR_BUFFER_NAME_MAX + 1];
  uint8_t *data;      // just behind the header
  uint32_t size;      // current size; the capacity when (re)allocated
};

// Creates a sub-heap of size bytes of heap space named name (cut to 16
// characters); NULL when the main heap has no room. A space too small for
// four minimal blocks ends the program (exit status HEAP_MGR_EXIT_NO_SPACE).
heap_mgr_heap *heap_mgr_init_heap(size_t size, const char *name);
// A cache-line aligned block of at least size bytes; from the main heap when
// the sub-heap cannot serve it (full, size 0, not thread context, heap not
// initialised). NULL only when the main heap fails too. source_file names
// the caller for diagnostics.
void *xsub_malloc(heap_mgr_heap *heap, size_t size, const char *source_file);
// xsub_malloc of count x size bytes, cleared; NULL when the product
// overflows.
void *xsub_calloc(heap_mgr_heap *heap, size_t count, size_t size, const char *source_file);
// Returns a block from xsub_malloc; NULL is ignored, and so is a call from
// outside thread context.
void sub_free(void *pointer);
// Total and free kilobytes of the heap "IMG_HEAP" (0, 0 when there is none).
void heap_mgr_get_img_heap(uint32_t *total_kb, uint32_t *free_kb);
// Logs the memory report line of the named heap and resets the allocation
// counts.
void heap_mgr_report(const char *name);

heap_mgr_buffer *heap_mgr_alloc_buffer(size_t size, const char *name);
// Makes buffer fit size bytes, contents not kept: a new buffer for NULL, a
// larger one when too small, a smaller one when far too big. NULL when a
// needed growth fails (the old buffer is then gone).
heap_mgr_buffer *check_buffer_alloc(size_t size, heap_mgr_buffer *buffer);
// As check_buffer_alloc, but the contents are kept (up to the new capacity).
heap_mgr_buffer *check_buffer(size_t size, heap_mgr_buffer *buffer);
void heap_mgr_free_buffer(heap_mgr_buffer *buffer);

// Bytes of a block header (the distance from header to data).
uint32_t heap_mgr_header_size();

// A snapshot of one sub-heap (diagnostics and tests).
struct heap_mgr_stats {
  uint32_t total;          // bytes of heap space
  uint32_t available;      // bytes available for allocation
  uint32_t min_available;  // lowest available value seen
  uint32_t free_blocks;    // blocks on the free list
  uint32_t largest_free;   // size of the largest free block, header included
  uintptr_t space_start;   // first byte of the heap space
};
// 0 and *out filled, -1 for a heap that is not an initialised sub-heap.
int heap_mgr_get_stats(heap_mgr_heap *heap, heap_mgr_stats *out);

// The heap manager's counters.
struct heap_mgr_counters {
  uint32_t buffer_bytes;       // capacity of managed buffers in use
  uint32_t buffer_peak;        // its highest value
  uint32_t fallback_bytes;     // main-heap bytes held by fallback blocks
  uint32_t sub_allocs;         // sub-heap allocations since the last report
  uint32_t main_allocs;        // fallback allocations since the last report
  uint32_t max_free_blocks;    // most free blocks a report has counted
};
heap_mgr_counters heap_mgr_get_counters();

// Writes the SUB_HEAP console report for the named heap to out: the usage
// and the table for NULL or "", "not found" and the table for an unknown
// name, else the heap's figures and its blocks in address order.
void heap_mgr_print_heap(FILE *out, const char *name);
// The "SUB_HEAP" console command (added when the first heap is registered).
void heap_mgr_sub_heap_cmd(tn_session *session);
