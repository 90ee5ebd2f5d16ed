// The heap manager: named sub-heaps carved once from the main heap, with
// checked blocks, a fallback to the main heap, managed growable buffers,
// usage counters and a console report.
#pragma once

#include <cstddef>
#include <cstdint>

struct heap_mgr_heap;
struct heap_mgr_buffer;

heap_mgr_heap *heap_mgr_init_heap(size_t size, const char *name);
void *xsub_malloc(heap_mgr_heap *heap, size_t size, const char *source_file);
void *xsub_calloc(heap_mgr_heap *heap, size_t count, size_t size, const char *source_file);
void sub_free(void *pointer);
void heap_mgr_get_img_heap(uint32_t *total_kb, uint32_t *free_kb);
void heap_mgr_report(const char *name);
heap_mgr_buffer *heap_mgr_alloc_buffer(size_t size, const char *name);
heap_mgr_buffer *check_buffer_alloc(size_t size, heap_mgr_buffer *buffer);
heap_mgr_buffer *check_buffer(size_t size, heap_mgr_buffer *buffer);
void heap_mgr_free_buffer(heap_mgr_buffer *buffer);
