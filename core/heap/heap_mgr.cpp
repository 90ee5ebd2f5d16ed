// The heap manager: named sub-heaps, their checked blocks with the
// fallback to the main heap, managed buffers, the usage counters and the
// SUB_HEAP console report.
//
// A sub-heap is one main-heap block: the heap_mgr_heap header, then the
// heap space, which starts on a cache line and is a whole number of lines
// long. The space is a chain of blocks in address order, each a
// heap_mgr_block header of H bytes (the struct rounded up to the line)
// followed by its data; a block's size is the distance to the next header.
// The chain ends in a sentinel block of H bytes that is marked in use and
// never merged. Free blocks are also on a doubly linked free list.
// "available" starts at the space length minus two headers and drops and
// rises by the size of each block given out and returned. It is kept
// signed: once the last free block has been given out whole it stands at
// minus one header, and it is read as 0 then, never as a wrapped count.
//
// A fallback block comes from heap_malloc, whose blocks are aligned more
// finely than the cache line. It is taken line - 1 bytes larger than
// size + H, and its header is placed at the first line boundary in it, so
// the data pointer (header + H) is line aligned as sub_free requires; the
// header records the main-heap block (origin) for the free.
//
// Concurrency: a sub-heap's chain, free list, available and min_available
// are changed only under its "HEAP_SEM"; only thread context takes it
// (elsewhere allocations fall back to the main heap and frees are
// ignored). The sub-heap table and the "command added" flag are guarded by
// g_table_lock, which is never held while a HEAP_SEM is taken. The
// counters are atomics.
#include "core/heap/heap_mgr.h"

#include <inttypes.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/tn_cmd.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "drivers/cache.h"

struct heap_mgr_block {
  heap_mgr_block *next;       // next block in address order; NULL for the sentinel
  heap_mgr_block *prev;       // previous block in address order; NULL for the first
  heap_mgr_block *next_free;  // free list links (free blocks only)
  heap_mgr_block *prev_free;
  heap_mgr_heap *heap;        // owning heap (sub-heap blocks)
  void *origin;               // fallback blocks: the block taken from the main heap
  uint32_t size;              // fallback blocks: bytes taken from the main heap
  uint32_t magic;             // HEAP_MGR_MAGIC_*
};

struct heap_mgr_heap {
  uint32_t initialised;       // HEAP_READY once usable
  os_sem sem;                 // "HEAP_SEM", count 1
  heap_mgr_block *free_head;
  int64_t available;          // see the file comment: may dip below 0
  uint32_t total;             // length of the heap space
  uint8_t *start;             // heap space, on a cache line
  heap_mgr_block *first;
  int64_t min_available;      // lowest available value seen
};

namespace {

constexpr uint32_t HEAP_READY = 0x48454150;  // "HEAP"
constexpr uint32_t LINE_DEFAULT = 32;
constexpr size_t BUFFER_HEADER = sizeof(heap_mgr_buffer);
// Largest managed buffer request: its capacity and header stay in 32 bits.
constexpr size_t BUFFER_REQUEST_MAX = 0x70000000;

struct heap_slot {
  heap_mgr_heap *heap;
  char name[HEAP_MGR_NAME_MAX + 1];
};

pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
heap_slot g_table[HEAP_MGR_TABLE_SLOTS];
bool g_cmd_added = false;

std::atomic<uint32_t> g_buffer_bytes{0};
std::atomic<uint32_t> g_buffer_peak{0};
std::atomic<uint32_t> g_fallback_bytes{0};
std::atomic<uint32_t> g_sub_allocs{0};
std::atomic<uint32_t> g_main_allocs{0};
std::atomic<uint32_t> g_max_free_blocks{0};

// The platform's cache line, checked once: a power of two from 16 to 4096.
uint32_t line_size() {
  static const uint32_t line = [] {
    uint32_t v = cache_get_line_size();
    if (v < 16 || v > 4096 || (v & (v - 1)) != 0) {
      logger_print(LOG_ERROR, "HEAP_MGR: bad cache line size %u, using %u\n", v, LINE_DEFAULT);
      v = LINE_DEFAULT;
    }
    return v;
  }();
  return line;
}

inline uintptr_t round_up(uintptr_t v, uintptr_t to) { return (v + to - 1) & ~(to - 1); }
inline uintptr_t round_down(uintptr_t v, uintptr_t to) { return v & ~(to - 1); }

uint32_t header_size() {
  static const uint32_t h = uint32_t(round_up(sizeof(heap_mgr_block), line_size()));
  return h;
}

// A count that may dip below 0, as a reported byte count.
inline uint32_t clamped(int64_t v) { return v < 0 ? 0 : uint32_t(v); }

inline uint32_t block_size(const heap_mgr_block *b) {
  return uint32_t(reinterpret_cast<const uint8_t *>(b->next) -
                  reinterpret_cast<const uint8_t *>(b));
}
inline heap_mgr_block *block_at(uint8_t *address) {
  return reinterpret_cast<heap_mgr_block *>(address);
}

// The program cannot run without the heap it asked for.
[[noreturn]] void heap_mgr_exit(int status) {
  logger_flush(500);
  exit(status);
}

void atomic_max(std::atomic<uint32_t> &peak, uint32_t value) {
  uint32_t seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void atomic_sub(std::atomic<uint32_t> &counter, uint32_t value) {
  uint32_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, seen >= value ? seen - value : 0,
                                        std::memory_order_relaxed)) {
  }
}

bool heap_usable(const heap_mgr_heap *heap) {
  return heap != nullptr && heap->initialised == HEAP_READY;
}

// The registered heap of that name (any case), or NULL; its name as
// registered goes to registered (HEAP_MGR_NAME_MAX + 1 bytes) if given.
heap_mgr_heap *find_heap(const char *name, char *registered = nullptr) {
  if (name == nullptr) return nullptr;
  heap_mgr_heap *found = nullptr;
  pthread_mutex_lock(&g_table_lock);
  for (const heap_slot &s : g_table)
    if (s.heap && strcasecmp(s.name, name) == 0) {
      found = s.heap;
      if (registered) memcpy(registered, s.name, sizeof s.name);
      break;
    }
  pthread_mutex_unlock(&g_table_lock);
  return found;
}

// "Available heaps:-" and one line per registered heap.
void print_heap_list(FILE *out) {
  fprintf(out, "Available heaps:-\r\n");
  pthread_mutex_lock(&g_table_lock);
  for (const heap_slot &s : g_table)
    if (s.heap) fprintf(out, "\t%s\r\n", s.name);
  pthread_mutex_unlock(&g_table_lock);
}

FILE *console_out() {
  FILE *out = OS_THREAD_STDOUT_GET();
  return out ? out : stdout;
}

void free_list_unlink(heap_mgr_heap *heap, heap_mgr_block *b) {
  if (b->prev_free) b->prev_free->next_free = b->next_free;
  else heap->free_head = b->next_free;
  if (b->next_free) b->next_free->prev_free = b->prev_free;
  b->next_free = b->prev_free = nullptr;
}

// Puts fresh in old's place on the free list.
void free_list_replace(heap_mgr_heap *heap, heap_mgr_block *old, heap_mgr_block *fresh) {
  fresh->next_free = old->next_free;
  fresh->prev_free = old->prev_free;
  if (fresh->prev_free) fresh->prev_free->next_free = fresh;
  else heap->free_head = fresh;
  if (fresh->next_free) fresh->next_free->prev_free = fresh;
  old->next_free = old->prev_free = nullptr;
}

void free_list_push(heap_mgr_heap *heap, heap_mgr_block *b) {
  b->prev_free = nullptr;
  b->next_free = heap->free_head;
  if (heap->free_head) heap->free_head->prev_free = b;
  heap->free_head = b;
}

// Best fit under HEAP_SEM; the block's data, or NULL when nothing fits.
void *sub_heap_take(heap_mgr_heap *heap, uint32_t need) {
  const uint32_t close_enough = line_size() + header_size();
  heap_mgr_block *best = nullptr;
  uint32_t best_surplus = UINT32_MAX;
  bool whole = false;
  OS_SEM_WAIT(&heap->sem);
  for (heap_mgr_block *b = heap->free_head; b; b = b->next_free) {
    uint32_t size = block_size(b);
    if (size < need) continue;
    uint32_t surplus = size - need;
    if (surplus <= close_enough) {
      best = b;
      whole = true;
      break;
    }
    if (surplus < best_surplus) {
      best = b;
      best_surplus = surplus;
    }
  }
  void *data = nullptr;
  if (best) {
    uint32_t given;
    if (whole) {
      given = block_size(best);
      free_list_unlink(heap, best);
    } else {
      // The front part is given out; the rest stays free in its place.
      heap_mgr_block *rest = block_at(reinterpret_cast<uint8_t *>(best) + need);
      memset(rest, 0, sizeof *rest);
      rest->heap = heap;
      rest->magic = HEAP_MGR_MAGIC_FREE;
      rest->next = best->next;
      rest->prev = best;
      best->next->prev = rest;
      best->next = rest;
      free_list_replace(heap, best, rest);
      given = need;
    }
    best->magic = HEAP_MGR_MAGIC_IN_USE;
    best->heap = heap;
    heap->available -= given;
    heap->min_available = std::min(heap->min_available, heap->available);
    data = reinterpret_cast<uint8_t *>(best) + header_size();
  }
  os_sem_post(&heap->sem);
  if (data) g_sub_allocs.fetch_add(1, std::memory_order_relaxed);
  return data;
}

void *fallback_take(size_t size) {
  const uint32_t h = header_size(), line = line_size();
  void *raw = nullptr;
  size_t total = 0;
  if (size <= UINT32_MAX - h - line) {
    total = size + h + line - 1;
    raw = heap_malloc(total);
  }
  if (!raw) {
    logger_print(LOG_DEBUG, "HEAP_MGR: xsub_malloc memory allocation failed\n;");
    return nullptr;
  }
  heap_mgr_block *b = block_at(reinterpret_cast<uint8_t *>(round_up(reinterpret_cast<uintptr_t>(raw), line)));
  memset(b, 0, h);
  b->magic = HEAP_MGR_MAGIC_FALLBACK;
  b->size = uint32_t(total);
  b->origin = raw;
  g_fallback_bytes.fetch_add(uint32_t(total), std::memory_order_relaxed);
  g_main_allocs.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<uint8_t *>(b) + h;
}

// A sub-heap block header of heap that may be given back: inside the
// space, on a line, not the sentinel.
bool block_in_heap(const heap_mgr_heap *heap, const heap_mgr_block *b) {
  uintptr_t a = reinterpret_cast<uintptr_t>(b);
  uintptr_t start = reinterpret_cast<uintptr_t>(heap->start);
  return a >= start && a + header_size() < start + heap->total && (a - start) % line_size() == 0;
}

void sub_heap_give_back(heap_mgr_heap *heap, heap_mgr_block *b) {
  OS_SEM_WAIT(&heap->sem);
  if (b->magic != HEAP_MGR_MAGIC_IN_USE) {  // lost a race with another free
    uint32_t magic = b->magic;
    os_sem_post(&heap->sem);
    logger_print(LOG_DEBUG, "HEAP_MGR: SUB_FREE: Bad magic number (%d)\n", int(magic));
    return;
  }
  b->magic = HEAP_MGR_MAGIC_FREE;
  heap->available += block_size(b);
  bool listed = false;
  heap_mgr_block *after = b->next;
  if (after->magic == HEAP_MGR_MAGIC_FREE) {
    free_list_replace(heap, after, b);
    b->next = after->next;
    b->next->prev = b;
    listed = true;
  }
  heap_mgr_block *before = b->prev;
  if (before && before->magic == HEAP_MGR_MAGIC_FREE) {
    if (listed) free_list_unlink(heap, b);
    before->next = b->next;
    before->next->prev = before;
  } else if (!listed) {
    free_list_push(heap, b);
  }
  os_sem_post(&heap->sem);
}

const char *caller_name() {
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD) {
    const char *name = os_thread_record_name(OS_THREAD_CURRENT_POINTER());
    if (name) return name;
  }
  return "unknown";
}

// size + size/8, up to a multiple of 4, at least HEAP_MGR_BUFFER_MIN; 0 for
// a size too large to be a buffer.
uint32_t buffer_capacity(size_t size) {
  if (size > BUFFER_REQUEST_MAX) return 0;
  uint32_t cap = uint32_t((size + size / 8 + 3) & ~size_t{3});
  return std::max(cap, HEAP_MGR_BUFFER_MIN);
}

void buffer_count_add(uint32_t bytes) {
  uint32_t now = g_buffer_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  atomic_max(g_buffer_peak, now);
}

// A new buffer of the capacity for size, or NULL (not logged).
heap_mgr_buffer *buffer_new(uint32_t cap, const char *name) {
  if (cap == 0) return nullptr;
  auto *b = static_cast<heap_mgr_buffer *>(heap_malloc(BUFFER_HEADER + cap));
  if (!b) return nullptr;
  b->capacity = cap;
  memset(b->name, 0, sizeof b->name);
  strncpy(b->name, name ? name : "", HEAP_MGR_BUFFER_NAME_MAX);
  b->data = reinterpret_cast<uint8_t *>(b) + BUFFER_HEADER;
  b->size = cap;
  buffer_count_add(cap);
  return b;
}

// The capacity above which buffer is shrunk for a request of size bytes.
uint64_t shrink_limit(size_t size, const heap_mgr_buffer *buffer) {
  uint64_t needed = (uint64_t(size) & ~uint64_t{8191}) + 16384;
  needed = std::max<uint64_t>(needed, buffer->size);
  return 2 * needed;
}

}  // namespace

uint32_t heap_mgr_header_size() { return header_size(); }

heap_mgr_heap *heap_mgr_init_heap(size_t size, const char *name) {
  const uint32_t line = line_size(), h = header_size();
  if (size > UINT32_MAX - sizeof(heap_mgr_heap)) return nullptr;
  auto *block = static_cast<uint8_t *>(heap_malloc(sizeof(heap_mgr_heap) + size));
  if (!block) return nullptr;
  auto *heap = reinterpret_cast<heap_mgr_heap *>(block);
  memset(heap, 0, sizeof *heap);
  uintptr_t start = round_up(reinterpret_cast<uintptr_t>(block) + sizeof(heap_mgr_heap), line);
  uintptr_t end = reinterpret_cast<uintptr_t>(block) + sizeof(heap_mgr_heap) + size;
  uintptr_t length = end > start ? round_down(end - start, line) : 0;
  if (length < 4 * uintptr_t(line + h)) {
    logger_print(LOG_ERROR, "HEAP_MGR: failed to allocate heap space\n");
    heap_mgr_exit(HEAP_MGR_EXIT_NO_SPACE);
  }
  OS_SEM_CREATE(&heap->sem, "HEAP_SEM", 1);
  heap->start = reinterpret_cast<uint8_t *>(start);
  heap->total = uint32_t(length);
  heap_mgr_block *first = block_at(heap->start);
  heap_mgr_block *sentinel = block_at(heap->start + length - h);
  memset(first, 0, sizeof *first);
  memset(sentinel, 0, sizeof *sentinel);
  first->next = sentinel;
  first->heap = heap;
  first->magic = HEAP_MGR_MAGIC_FREE;
  sentinel->prev = first;
  sentinel->heap = heap;
  sentinel->magic = HEAP_MGR_MAGIC_IN_USE;
  heap->first = first;
  heap->free_head = first;
  heap->available = int64_t(length - 2 * h);
  heap->min_available = heap->available;
  heap->initialised = HEAP_READY;

  bool add_cmd = false;
  pthread_mutex_lock(&g_table_lock);
  for (heap_slot &s : g_table) {
    if (s.heap == nullptr) {
      s.heap = heap;
      memset(s.name, 0, sizeof s.name);
      strncpy(s.name, name ? name : "", HEAP_MGR_NAME_MAX);
      add_cmd = !g_cmd_added;
      g_cmd_added = true;
      break;
    }
  }
  pthread_mutex_unlock(&g_table_lock);
  if (add_cmd) tn_cmd_add("SUB_HEAP", heap_mgr_sub_heap_cmd, "Report on sub heap status\r\n");
  return heap;
}

void *xsub_malloc(heap_mgr_heap *heap, size_t size, const char *source_file) {
  (void)source_file;
  const uint32_t line = line_size(), h = header_size();
  if (size > 0 && heap_usable(heap) && OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD &&
      size <= heap->total) {
    size_t data = std::max<size_t>(size, line);
    uint32_t need = uint32_t(round_up(h + data, line));
    if (void *p = sub_heap_take(heap, need)) return p;
  }
  return fallback_take(size);
}

void *xsub_calloc(heap_mgr_heap *heap, size_t count, size_t size, const char *source_file) {
  (void)source_file;
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  void *p = xsub_malloc(heap, total, "heap_mgr.c");
  if (p) memset(p, 0, total);
  return p;
}

void sub_free(void *pointer) {
  if (pointer == nullptr) return;
  if (reinterpret_cast<uintptr_t>(pointer) % line_size() != 0 ||
      OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD)
    return;
  heap_mgr_block *b = block_at(static_cast<uint8_t *>(pointer) - header_size());
  uint32_t magic = b->magic;
  if (magic == HEAP_MGR_MAGIC_IN_USE) {
    heap_mgr_heap *heap = b->heap;
    if (!heap_usable(heap) || !block_in_heap(heap, b)) {
      logger_print(LOG_DEBUG, "HEAP_MGR: SUB_FREE: Bad block header at %p\n", pointer);
      return;
    }
    sub_heap_give_back(heap, b);
  } else if (magic == HEAP_MGR_MAGIC_FALLBACK) {
    b->magic = HEAP_MGR_MAGIC_FREE;
    atomic_sub(g_fallback_bytes, b->size);
    heap_free(b->origin);
  } else {
    logger_print(LOG_DEBUG, "HEAP_MGR: SUB_FREE: Bad magic number (%d)\n", int(magic));
  }
}

int heap_mgr_get_stats(heap_mgr_heap *heap, heap_mgr_stats *out) {
  if (!heap_usable(heap) || out == nullptr) return -1;
  memset(out, 0, sizeof *out);
  OS_SEM_WAIT(&heap->sem);
  out->total = heap->total;
  out->available = clamped(heap->available);
  out->min_available = clamped(heap->min_available);
  out->space_start = reinterpret_cast<uintptr_t>(heap->start);
  for (heap_mgr_block *b = heap->free_head; b; b = b->next_free) {
    out->free_blocks++;
    out->largest_free = std::max(out->largest_free, block_size(b));
  }
  os_sem_post(&heap->sem);
  return 0;
}

void heap_mgr_get_img_heap(uint32_t *total_kb, uint32_t *free_kb) {
  heap_mgr_stats st{};
  if (heap_mgr_get_stats(find_heap("IMG_HEAP"), &st) != 0) st = {};
  if (total_kb) *total_kb = st.total / 1024;
  if (free_kb) *free_kb = st.available / 1024;
}

void heap_mgr_report(const char *name) {
  char heap_name[HEAP_MGR_NAME_MAX + 1] = "";
  heap_mgr_heap *heap = find_heap(name, heap_name);
  heap_mgr_stats st{};
  if (heap_mgr_get_stats(heap, &st) != 0) {
    fprintf(console_out(), "Heap %s not found\r\n", name ? name : "");
    return;
  }
  atomic_max(g_max_free_blocks, st.free_blocks);
  uint32_t sub = g_sub_allocs.exchange(0, std::memory_order_relaxed);
  uint32_t fallbacks = g_main_allocs.exchange(0, std::memory_order_relaxed);
  logger_print(LOG_DEBUG,
               "HEAP_MGR: %s total %dk, free %dk, min free %dk, main heap %dk, (allocs: sub %d, main %d)\n",
               heap_name, int(st.total / 1024), int(st.available / 1024),
               int(st.min_available / 1024),
               int(g_fallback_bytes.load(std::memory_order_relaxed) / 1024), int(sub), int(fallbacks));
  logger_print(LOG_DEBUG, "HEAP_MGR: managed heap usage: current %dM, max %dM\n",
               int(g_buffer_bytes.load(std::memory_order_relaxed) >> 20),
               int(g_buffer_peak.load(std::memory_order_relaxed) >> 20));
}

heap_mgr_counters heap_mgr_get_counters() {
  constexpr auto r = std::memory_order_relaxed;
  return {g_buffer_bytes.load(r),   g_buffer_peak.load(r), g_fallback_bytes.load(r),
          g_sub_allocs.load(r),     g_main_allocs.load(r), g_max_free_blocks.load(r)};
}

void heap_mgr_print_heap(FILE *out, const char *name) {
  if (out == nullptr) return;
  if (name == nullptr || name[0] == '\0') {
    fprintf(out, "Usage: SUB_HEAP <name>\r\n");
    print_heap_list(out);
    return;
  }
  char heap_name[HEAP_MGR_NAME_MAX + 1] = "";
  heap_mgr_heap *heap = find_heap(name, heap_name);
  if (!heap_usable(heap)) {
    fprintf(out, "Heap %s not found\r\n", name);
    print_heap_list(out);
    return;
  }
  // Built under the semaphore, written after it is released.
  std::string text;
  char line[160];
  auto addr = [](const void *p) { return uintptr_t(p); };
  snprintf(line, sizeof line, "%s: heap_report =>\r\n", heap_name);
  text += line;
  OS_SEM_WAIT(&heap->sem);
  snprintf(line, sizeof line, "heap size 0x%X, available 0x%X\r\n", heap->total,
           clamped(heap->available));
  text += line;
  snprintf(line, sizeof line,
           "heap start 0x%" PRIXPTR ", first block 0x%" PRIXPTR ", free list head 0x%" PRIXPTR "\r\n",
           addr(heap->start), addr(heap->first), addr(heap->free_head));
  text += line;
  text += "in use blocks =>\r\n";
  // A chain can hold at most one block per line of space.
  const uint32_t limit = heap->total / line_size() + 1;
  uint32_t i = 0;
  for (heap_mgr_block *b = heap->first; b && i < limit; b = b->next, i++) {
    if (b->magic == HEAP_MGR_MAGIC_FREE)
      snprintf(line, sizeof line,
               "free block   %d, start 0x%" PRIXPTR ", next 0x%" PRIXPTR ", next free 0x%" PRIXPTR "\r\n",
               int(i), addr(b), addr(b->next), addr(b->next_free));
    else
      snprintf(line, sizeof line, "in-use block %d, start 0x%" PRIXPTR ", next 0x%" PRIXPTR "\r\n",
               int(i), addr(b), addr(b->next));
    text += line;
  }
  os_sem_post(&heap->sem);
  fputs(text.c_str(), out);
}

void heap_mgr_sub_heap_cmd(tn_session *session) {
  char name[TN_CMD_LINE_MAX] = "";
  if (session) {
    const char *p = session->line;
    const char *end = session->line + strnlen(session->line, sizeof session->line);
    while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
    while (p < end && !isspace(static_cast<unsigned char>(*p))) p++;  // the command word
    while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
    size_t n = 0;
    while (p + n < end && !isspace(static_cast<unsigned char>(p[n]))) n++;
    memcpy(name, p, n);
    name[n] = '\0';
  }
  FILE *out = console_out();
  heap_mgr_print_heap(out, name);
  fflush(out);
}

heap_mgr_buffer *heap_mgr_alloc_buffer(size_t size, const char *name) {
  uint32_t cap = buffer_capacity(size);
  heap_mgr_buffer *b = buffer_new(cap, name);
  if (!b)
    logger_print(LOG_DEBUG, "HEAP_MGR: Allocation failed for %s, %d bytes\n", name ? name : "",
                 cap ? int(cap) : int(std::min<size_t>(size, INT32_MAX)));
  return b;
}

heap_mgr_buffer *check_buffer_alloc(size_t size, heap_mgr_buffer *buffer) {
  if (buffer == nullptr) return heap_mgr_alloc_buffer(size, caller_name());
  char name[HEAP_MGR_BUFFER_NAME_MAX + 1];
  memcpy(name, buffer->name, sizeof name);
  name[HEAP_MGR_BUFFER_NAME_MAX] = '\0';
  const uint32_t old = buffer->capacity;
  const uint32_t cap = buffer_capacity(size);
  if (size > old) {
    heap_mgr_free_buffer(buffer);
    heap_mgr_buffer *b = buffer_new(cap, name);
    if (!b)
      logger_print(LOG_DEBUG,
                   "HEAP_MGR: check_buffer_alloc() new allocation failed for %s, increasing from %d to %d bytes\n",
                   name, int(old), int(cap));
    return b;
  }
  if (old > shrink_limit(size, buffer)) {
    heap_mgr_buffer *b = buffer_new(cap, name);
    if (!b) {
      logger_print(LOG_DEBUG,
                   "HEAP_MGR: check_buffer_alloc() New allocation failed for %s, decreasing from %d to %d bytes\n",
                   name, int(old), int(cap));
      return buffer;
    }
    heap_mgr_free_buffer(buffer);
    return b;
  }
  return buffer;
}

heap_mgr_buffer *check_buffer(size_t size, heap_mgr_buffer *buffer) {
  if (buffer == nullptr) return heap_mgr_alloc_buffer(size, caller_name());
  const uint32_t old = buffer->capacity;
  const uint32_t cap = buffer_capacity(size);
  if (size > old) {
    heap_mgr_buffer *b =
        cap ? static_cast<heap_mgr_buffer *>(heap_realloc(buffer, BUFFER_HEADER + cap)) : nullptr;
    if (!b) {
      logger_print(LOG_DEBUG, "HEAP_MGR: check_buffer() --- reallocation failed --- %s, from %d to %d\n",
                   buffer->name, int(old), int(cap));
      // As with check_buffer_alloc, a failed growth leaves the caller no
      // buffer: the old one is released rather than lost.
      heap_mgr_free_buffer(buffer);
      return nullptr;
    }
    b->data = reinterpret_cast<uint8_t *>(b) + BUFFER_HEADER;
    b->capacity = cap;
    b->size = cap;
    atomic_sub(g_buffer_bytes, old);
    buffer_count_add(cap);
    return b;
  }
  if (old > shrink_limit(size, buffer)) {
    heap_mgr_buffer *b = buffer_new(cap, buffer->name);
    if (!b) {
      logger_print(LOG_DEBUG,
                   "HEAP_MGR: check_buffer() new allocation failed for %s, decreasing from %d to %d bytes\n",
                   buffer->name, int(old), int(cap));
      return buffer;
    }
    memcpy(b->data, buffer->data, std::min(cap, old));
    heap_mgr_free_buffer(buffer);
    return b;
  }
  return buffer;
}

void heap_mgr_free_buffer(heap_mgr_buffer *buffer) {
  if (buffer == nullptr) return;
  atomic_sub(g_buffer_bytes, buffer->capacity);
  heap_free(buffer);
}
