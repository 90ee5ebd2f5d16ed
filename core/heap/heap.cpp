// The allocation front-end and the allocator pools behind it.
//
// The two regions are reserved together at first use as one anonymous
// mapping of their joint size (untouched pages cost nothing), the first
// region at its start and the second right behind it, so the table is in
// ascending address order. Each region has one pool.
//
// Pool algorithm: a two-level segregated-fit allocator with boundary tags.
// Free blocks sit in one of FL_COUNT x SL_COUNT size classes (first level:
// the power of two, second level: 32 linear steps within it; below 512
// bytes the classes are exact 16-byte steps); two bitmaps find a non-empty
// class at least as large as a request in constant time. A freed block is
// merged at once with free neighbours on both sides, so no two free blocks
// ever touch.
//
// Block layout (every header 16-byte aligned; "size" is the distance to
// the next header, a multiple of 16, at least 32):
//
//   offset  size  field
//   0       8     prev_size  size of the previous block, valid only while
//                            that block is free (otherwise its last bytes)
//   8       8     size       block size | FLAG_FREE | FLAG_PREV_FREE
//   16      8     next_free  free blocks only: next in the size class
//   24      8     prev_free  free blocks only: previous in the size class
//
// The payload starts at offset 16 and runs into the next block's
// prev_size word, so an in-use block costs 8 bytes. The last 16 bytes of a
// region hold a sentinel header: size 0, never free.
//
// Concurrency: every pool has its own mutex that guards its bitmaps, class
// lists, block headers and statistics; a pool call holds it throughout and
// calls nothing that takes another lock, so the two pools never wait for
// each other or for the scheduler lock. The region table is written once,
// under g_init_lock, before g_ready is published; afterwards it is only
// read. The front-end's counters are relaxed atomics changed without a
// lock: they only steer the choice of order, so a lost update is harmless.
// Nothing waits inside a pool for memory, so a free has nobody to wake.
#include "core/heap/heap.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log/logger.h"

namespace {

// ---- pool: size classes ---------------------------------------------------

constexpr int ALIGN_LOG2 = 4;
constexpr int SL_LOG2 = 5;
constexpr int SL_COUNT = 1 << SL_LOG2;
constexpr int FL_SHIFT = SL_LOG2 + ALIGN_LOG2;  // classes below 2^9 are exact
constexpr size_t SMALL_CLASS_LIMIT = size_t{1} << FL_SHIFT;
constexpr int FL_MAX_LOG2 = 28;  // blocks below 256 MiB
constexpr int FL_COUNT = FL_MAX_LOG2 - FL_SHIFT + 1;

constexpr size_t FLAG_FREE = 1;
constexpr size_t FLAG_PREV_FREE = 2;
constexpr size_t FLAG_MASK = HEAP_ALIGN - 1;
constexpr size_t BLOCK_MIN = 32;
constexpr size_t PAYLOAD_OFFSET = 16;
constexpr size_t IN_USE_OVERHEAD = 8;
constexpr size_t SENTINEL_SIZE = 16;
// Largest block the classes can hold; larger requests are refused early.
constexpr size_t BLOCK_MAX = (size_t{1} << FL_MAX_LOG2) - (size_t{1} << (FL_MAX_LOG2 - SL_LOG2));
constexpr size_t REQUEST_MAX = BLOCK_MAX - IN_USE_OVERHEAD - HEAP_ALIGN;

static_assert(HEAP_REGION0_SIZE % HEAP_ALIGN == 0 && HEAP_REGION1_SIZE % HEAP_ALIGN == 0);
static_assert(HEAP_REGION1_SIZE - SENTINEL_SIZE <= BLOCK_MAX, "a whole region is one block");

struct pool_block {
  size_t prev_size;
  size_t size;
  pool_block *next_free;
  pool_block *prev_free;
};
static_assert(sizeof(pool_block) == BLOCK_MIN);

}  // namespace

struct heap_pool {
  pthread_mutex_t lock;
  uintptr_t start;
  uintptr_t end;
  uint32_t fl_bitmap;
  uint32_t sl_bitmap[FL_COUNT];
  pool_block *heads[FL_COUNT][SL_COUNT];
  size_t used_bytes;   // sizes of in-use blocks
  size_t free_bytes;   // sizes of free blocks
  uint32_t free_blocks;
};

namespace {

inline int fls_size(size_t x) { return 63 - __builtin_clzl(x); }

inline void mapping_insert(size_t size, int *fl, int *sl) {
  if (size < SMALL_CLASS_LIMIT) {
    *fl = 0;
    *sl = int(size >> ALIGN_LOG2);
  } else {
    int f = fls_size(size);
    *sl = int(size >> (f - SL_LOG2)) ^ SL_COUNT;
    *fl = f - FL_SHIFT + 1;
  }
}

// The first class whose every block holds size.
inline void mapping_search(size_t size, int *fl, int *sl) {
  if (size >= SMALL_CLASS_LIMIT) size += (size_t{1} << (fls_size(size) - SL_LOG2)) - 1;
  mapping_insert(size, fl, sl);
}

inline size_t block_size(const pool_block *b) { return b->size & ~FLAG_MASK; }
inline bool block_is_free(const pool_block *b) { return (b->size & FLAG_FREE) != 0; }
inline pool_block *block_at(uintptr_t address) { return reinterpret_cast<pool_block *>(address); }
inline pool_block *block_next(pool_block *b) {
  return block_at(reinterpret_cast<uintptr_t>(b) + block_size(b));
}
inline void *block_payload(pool_block *b) {
  return reinterpret_cast<char *>(b) + PAYLOAD_OFFSET;
}
inline pool_block *block_of(const void *payload) {
  return block_at(reinterpret_cast<uintptr_t>(payload) - PAYLOAD_OFFSET);
}

// Block size that serves a request of n bytes (n <= REQUEST_MAX).
inline size_t block_size_for(size_t n) {
  size_t s = (n + IN_USE_OVERHEAD + FLAG_MASK) & ~FLAG_MASK;
  return s < BLOCK_MIN ? BLOCK_MIN : s;
}

void list_insert(heap_pool *p, pool_block *b) {
  int fl, sl;
  mapping_insert(block_size(b), &fl, &sl);
  pool_block *head = p->heads[fl][sl];
  b->next_free = head;
  b->prev_free = nullptr;
  if (head) head->prev_free = b;
  p->heads[fl][sl] = b;
  p->fl_bitmap |= 1u << fl;
  p->sl_bitmap[fl] |= 1u << sl;
  p->free_bytes += block_size(b);
  p->free_blocks++;
}

void list_remove(heap_pool *p, pool_block *b) {
  int fl, sl;
  mapping_insert(block_size(b), &fl, &sl);
  if (b->next_free) b->next_free->prev_free = b->prev_free;
  if (b->prev_free) {
    b->prev_free->next_free = b->next_free;
  } else {
    p->heads[fl][sl] = b->next_free;
    if (!p->heads[fl][sl]) {
      p->sl_bitmap[fl] &= ~(1u << sl);
      if (!p->sl_bitmap[fl]) p->fl_bitmap &= ~(1u << fl);
    }
  }
  p->free_bytes -= block_size(b);
  p->free_blocks--;
}

// Makes [b, b + size) a free block, tells its successor, files it.
void make_free(heap_pool *p, pool_block *b, size_t size) {
  b->size = size | FLAG_FREE;  // its predecessor is never free here
  pool_block *next = block_next(b);
  next->prev_size = size;
  next->size |= FLAG_PREV_FREE;
  list_insert(p, b);
}

// The listed free block old becomes the free block fresh of size (fresh is
// old itself, or begins inside the stretch the two now cover). When the
// size class stays the same, fresh simply takes old's place in its list,
// which spares the bitmaps the common carve-and-merge at a large block.
void refile(heap_pool *p, pool_block *old, pool_block *fresh, size_t size) {
  int ofl, osl, nfl, nsl;
  const size_t old_size = block_size(old);
  mapping_insert(old_size, &ofl, &osl);
  mapping_insert(size, &nfl, &nsl);
  if (ofl != nfl || osl != nsl) {
    list_remove(p, old);
    make_free(p, fresh, size);
    return;
  }
  if (fresh != old) {
    fresh->next_free = old->next_free;
    fresh->prev_free = old->prev_free;
    if (fresh->next_free) fresh->next_free->prev_free = fresh;
    if (fresh->prev_free) fresh->prev_free->next_free = fresh;
    else p->heads[nfl][nsl] = fresh;
  }
  p->free_bytes = p->free_bytes - old_size + size;
  fresh->size = size | FLAG_FREE;
  pool_block *next = block_next(fresh);
  next->prev_size = size;
  next->size |= FLAG_PREV_FREE;
}

// Cuts the tail beyond size off an in-use block b and frees it, merged with
// a free successor.
void split_tail(heap_pool *p, pool_block *b, size_t size) {
  size_t total = block_size(b);
  if (total - size < BLOCK_MIN) return;
  b->size = size | (b->size & FLAG_PREV_FREE);
  pool_block *tail = block_next(b);
  tail->size = total - size;
  size_t tail_size = total - size;
  pool_block *after = block_next(tail);
  if (block_is_free(after)) {
    list_remove(p, after);
    tail_size += block_size(after);
  }
  make_free(p, tail, tail_size);
}

void pool_init(heap_pool *p, uintptr_t start, uintptr_t end) {
  pthread_mutex_init(&p->lock, nullptr);
  p->start = start;
  p->end = end;
  p->fl_bitmap = 0;
  memset(p->sl_bitmap, 0, sizeof p->sl_bitmap);
  memset(p->heads, 0, sizeof p->heads);
  p->used_bytes = p->free_bytes = 0;
  p->free_blocks = 0;
  pool_block *sentinel = block_at(end - SENTINEL_SIZE);
  sentinel->size = 0;
  pool_block *first = block_at(start);
  first->size = 0;
  make_free(p, first, end - SENTINEL_SIZE - start);
}

// An in-use block header for payload, or NULL when payload is not one.
// Called with the pool locked.
pool_block *checked_block(heap_pool *p, const void *payload) {
  uintptr_t a = reinterpret_cast<uintptr_t>(payload);
  if ((a & FLAG_MASK) != 0 || a < p->start + PAYLOAD_OFFSET ||
      a > p->end - SENTINEL_SIZE - BLOCK_MIN + PAYLOAD_OFFSET)
    return nullptr;
  pool_block *b = block_of(payload);
  size_t size = block_size(b);
  if (block_is_free(b) || size < BLOCK_MIN ||
      size > p->end - SENTINEL_SIZE - reinterpret_cast<uintptr_t>(b))
    return nullptr;
  if (block_next(b)->size & FLAG_PREV_FREE) return nullptr;
  return b;
}

void *pool_alloc(heap_pool *p, size_t n) {
  if (n > REQUEST_MAX) return nullptr;
  size_t need = block_size_for(n);
  int fl, sl;
  mapping_search(need, &fl, &sl);
  if (fl >= FL_COUNT) return nullptr;
  pthread_mutex_lock(&p->lock);
  uint32_t sl_map = p->sl_bitmap[fl] & (~0u << sl);
  if (!sl_map) {
    uint32_t fl_map = fl + 1 < 32 ? p->fl_bitmap & (~0u << (fl + 1)) : 0;
    if (!fl_map) {
      pthread_mutex_unlock(&p->lock);
      return nullptr;
    }
    fl = __builtin_ctz(fl_map);
    sl_map = p->sl_bitmap[fl];
  }
  sl = __builtin_ctz(sl_map);
  pool_block *b = p->heads[fl][sl];
  const size_t total = block_size(b);
  if (total - need >= BLOCK_MIN) {
    // The front is given out, the rest stays free.
    refile(p, b, block_at(reinterpret_cast<uintptr_t>(b) + need), total - need);
    b->size = need | (b->size & FLAG_PREV_FREE);
  } else {
    list_remove(p, b);
    b->size &= ~FLAG_FREE;
    block_next(b)->size &= ~FLAG_PREV_FREE;
  }
  p->used_bytes += block_size(b);
  pthread_mutex_unlock(&p->lock);
  return block_payload(b);
}

// 0 when freed, -1 when payload is not an in-use block of this pool.
int pool_free(heap_pool *p, void *payload) {
  pthread_mutex_lock(&p->lock);
  pool_block *b = checked_block(p, payload);
  if (!b) {
    pthread_mutex_unlock(&p->lock);
    return -1;
  }
  size_t size = block_size(b);
  p->used_bytes -= size;
  pool_block *next = block_next(b);
  if (b->size & FLAG_PREV_FREE) {
    // Merged into the free block before it (and the one after it, if free).
    pool_block *prev = block_at(reinterpret_cast<uintptr_t>(b) - b->prev_size);
    if (block_is_free(next)) {
      list_remove(p, next);
      size += block_size(next);
    }
    b->size |= FLAG_FREE;  // a stale header inside a free block reads "free"
    refile(p, prev, prev, size + block_size(prev));
  } else if (block_is_free(next)) {
    refile(p, next, b, size + block_size(next));
  } else {
    make_free(p, b, size);
  }
  pthread_mutex_unlock(&p->lock);
  return 0;
}

// Resizes in place. Returns 1 when the block now holds n bytes, 0 when it
// cannot grow where it is, -1 when payload is not an in-use block; *old
// gets the usable size the block had.
int pool_resize(heap_pool *p, void *payload, size_t n, size_t *old) {
  *old = 0;
  pthread_mutex_lock(&p->lock);
  pool_block *b = checked_block(p, payload);
  if (!b) {
    pthread_mutex_unlock(&p->lock);
    return -1;
  }
  size_t cur = block_size(b);
  *old = cur - IN_USE_OVERHEAD;
  if (n > REQUEST_MAX) {
    pthread_mutex_unlock(&p->lock);
    return 0;
  }
  size_t need = block_size_for(n);
  int done = 0;
  if (need <= cur) {
    split_tail(p, b, need);
    done = 1;
  } else {
    pool_block *next = block_next(b);
    if (block_is_free(next) && cur + block_size(next) >= need) {
      list_remove(p, next);
      b->size = (cur + block_size(next)) | (b->size & FLAG_PREV_FREE);
      block_next(b)->size &= ~FLAG_PREV_FREE;
      split_tail(p, b, need);
      done = 1;
    }
  }
  p->used_bytes = p->used_bytes - cur + block_size(b);
  pthread_mutex_unlock(&p->lock);
  return done;
}

void pool_info(heap_pool *p, heap_mallinfo_t *out) {
  pthread_mutex_lock(&p->lock);
  size_t largest = 0;
  if (p->fl_bitmap) {
    int fl = fls_size(p->fl_bitmap);
    int sl = fls_size(p->sl_bitmap[fl]);
    for (pool_block *b = p->heads[fl][sl]; b; b = b->next_free)
      largest = std::max(largest, block_size(b));
  }
  out->arena = uint32_t(p->end - p->start);
  out->ordblks = p->free_blocks;
  out->smblks = 0;
  out->uordblks = uint32_t(p->used_bytes);
  out->fordblks = uint32_t(p->free_bytes);
  out->maxfree = uint32_t(largest ? largest - IN_USE_OVERHEAD : 0);
  pthread_mutex_unlock(&p->lock);
}

// ---- front-end --------------------------------------------------------------

pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_ready{false};
bool g_init_failed = false;  // guarded by g_init_lock
heap_pool g_pools[HEAP_REGION_COUNT];
heap_region g_regions[HEAP_REGION_COUNT];
int g_region_count = 0;

std::atomic<uint32_t> g_requests{0};
std::atomic<uint32_t> g_small_total{0};
std::atomic<uint32_t> g_large_total{0};
std::atomic<int> g_last_order{HEAP_ORDER_FIRST};

inline bool heap_ready() {
  return g_ready.load(std::memory_order_acquire) || heap_regions_init() == 0;
}

inline uint32_t saturating_add(uint32_t total, size_t add) {
  return add >= UINT32_MAX - total ? UINT32_MAX : uint32_t(total + add);
}

int choose_order(size_t size) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const bool large = size > HEAP_LARGE_REQUEST;
  int order = large ? HEAP_ORDER_LAST : HEAP_ORDER_FIRST;
  uint32_t n = g_requests.load(relaxed);
  if (n < HEAP_COUNT_LIMIT) {
    const uint64_t first = g_regions[0].end - g_regions[0].start;
    const uint64_t last = g_regions[g_region_count - 1].end - g_regions[g_region_count - 1].start;
    uint32_t small_total = g_small_total.load(relaxed);
    uint32_t large_total = g_large_total.load(relaxed);
    if (small_total < first / 3 && large_total < last / 3) {
      g_requests.store(n + 1, relaxed);
      // A large request goes last-first only while the last region is the
      // emptier one in proportion to its size; exact products, 64 bits.
      if (large && uint64_t(large_total) * first < uint64_t(small_total) * last) {
        g_large_total.store(saturating_add(large_total, size), relaxed);
      } else {
        order = HEAP_ORDER_FIRST;
        g_small_total.store(saturating_add(small_total, size), relaxed);
      }
    } else {
      g_requests.store(HEAP_COUNT_LIMIT, relaxed);
    }
  }
  if (g_last_order.load(relaxed) != order) g_last_order.store(order, relaxed);
  return order;
}

void *alloc_ordered(size_t size) {
  if (choose_order(size) == HEAP_ORDER_FIRST) {
    for (int i = 0; i < g_region_count; i++)
      if (void *p = pool_alloc(g_regions[i].pool, size)) return p;
  } else {
    for (int i = g_region_count - 1; i >= 0; i--)
      if (void *p = pool_alloc(g_regions[i].pool, size)) return p;
  }
  return nullptr;
}

heap_pool *pool_holding(const void *pointer) {
  uintptr_t a = reinterpret_cast<uintptr_t>(pointer);
  for (int i = 0; i < g_region_count; i++)
    if (a >= g_regions[i].start && a < g_regions[i].end) return g_regions[i].pool;
  return nullptr;
}

}  // namespace

int heap_regions_init() {
  if (g_ready.load(std::memory_order_acquire)) return 0;
  pthread_mutex_lock(&g_init_lock);
  int result = 0;
  bool report = false;
  if (!g_ready.load(std::memory_order_relaxed)) {
    if (g_init_failed) {
      result = -1;
    } else {
      const size_t sizes[HEAP_REGION_COUNT] = {HEAP_REGION0_SIZE, HEAP_REGION1_SIZE};
      void *base = mmap(nullptr, HEAP_REGION0_SIZE + HEAP_REGION1_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) {
        g_init_failed = true;  // reported once; later calls fail quietly
        report = true;
        result = -1;
      } else {
        uintptr_t at = reinterpret_cast<uintptr_t>(base);
        for (int i = 0; i < HEAP_REGION_COUNT; i++) {
          pool_init(&g_pools[i], at, at + sizes[i]);
          g_regions[i] = {at, at + sizes[i], &g_pools[i]};
          at += sizes[i];
        }
        g_region_count = HEAP_REGION_COUNT;
        g_ready.store(true, std::memory_order_release);
      }
    }
  }
  pthread_mutex_unlock(&g_init_lock);
  if (report) logger_print(LOG_ERROR, "HEAP: Couldn't reserve the heap regions\n");
  return result;
}

void *heap_malloc(size_t size) {
  if (!heap_ready()) return nullptr;
  return alloc_ordered(size);
}

void *heap_calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  if (!heap_ready()) return nullptr;
  void *p = alloc_ordered(total);
  if (p) memset(p, 0, total);
  return p;
}

void *heap_realloc(void *pointer, size_t size) {
  if (pointer == nullptr) return heap_malloc(size);
  if (size == 0) {
    heap_free(pointer);
    return nullptr;
  }
  if (!heap_ready()) return nullptr;
  heap_pool *pool = pool_holding(pointer);
  if (!pool) return nullptr;
  size_t old = 0;
  int r = pool_resize(pool, pointer, size, &old);
  if (r == 1) return pointer;
  if (r < 0) return nullptr;
  void *fresh = alloc_ordered(size);
  if (!fresh) return nullptr;
  memcpy(fresh, pointer, std::min(old, size));
  pool_free(pool, pointer);
  return fresh;
}

void heap_free(void *pointer) {
  if (pointer == nullptr || !g_ready.load(std::memory_order_acquire)) return;
  if (heap_pool *pool = pool_holding(pointer)) pool_free(pool, pointer);
}

heap_mallinfo_t heap_mallinfo() {
  heap_mallinfo_t sum{};
  if (!heap_ready()) return sum;
  for (int i = 0; i < g_region_count; i++) {
    heap_mallinfo_t one{};
    pool_info(g_regions[i].pool, &one);
    sum.arena += one.arena;
    sum.ordblks += one.ordblks;
    sum.smblks += one.smblks;
    sum.uordblks += one.uordblks;
    sum.fordblks += one.fordblks;
    sum.maxfree = std::max(sum.maxfree, one.maxfree);
  }
  return sum;
}

const heap_region *heap_region_table(int *count) {
  bool ready = g_ready.load(std::memory_order_acquire);
  if (count) *count = ready ? g_region_count : 0;
  return ready ? g_regions : nullptr;
}

int heap_region_of(const void *pointer) {
  if (!g_ready.load(std::memory_order_acquire)) return -1;
  uintptr_t a = reinterpret_cast<uintptr_t>(pointer);
  for (int i = 0; i < g_region_count; i++)
    if (a >= g_regions[i].start && a < g_regions[i].end) return i;
  return -1;
}

heap_counters heap_get_counters() {
  return {g_requests.load(std::memory_order_relaxed), g_small_total.load(std::memory_order_relaxed),
          g_large_total.load(std::memory_order_relaxed),
          g_last_order.load(std::memory_order_relaxed)};
}
