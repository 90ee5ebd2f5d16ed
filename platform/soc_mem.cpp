// The shared memory window and its heap. g_heap_lock guards g_free and
// g_used; g_window is set once (under std::call_once).
#include "platform/soc_mem.h"

#include <string.h>
#include <sys/mman.h>

#include <map>
#include <mutex>

namespace {

uint8_t *g_window = nullptr;
std::once_flag g_window_once;

std::mutex g_heap_lock;
// Free ranges by start (start -> size) and blocks in use (start -> size).
std::map<uint32_t, uint32_t> g_free;
std::map<uint32_t, uint32_t> g_used;
uint32_t g_used_bytes = 0;
bool g_heap_ready = false;

uint8_t *window() {
  std::call_once(g_window_once, [] {
    void *p = mmap(nullptr, SOC_MEM_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    g_window = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  });
  return g_window;
}

uint32_t cached(uint32_t address) { return address & 0x7FFFFFFFu; }

void heap_ready() {
  if (g_heap_ready) return;
  g_free[SOC_MEM_HEAP_START] = SOC_MEM_HEAP_END - SOC_MEM_HEAP_START;
  g_heap_ready = true;
}

}  // namespace

void *soc_mem_ptr(uint32_t address, uint32_t length) {
  uint32_t a = cached(address);
  if (a < SOC_MEM_BASE || a - SOC_MEM_BASE > SOC_MEM_SIZE) return nullptr;
  if (length > SOC_MEM_SIZE - (a - SOC_MEM_BASE)) return nullptr;
  uint8_t *w = window();
  return w ? w + (a - SOC_MEM_BASE) : nullptr;
}

int soc_mem_clear(uint32_t address, uint32_t length) {
  uint8_t *p = static_cast<uint8_t *>(soc_mem_ptr(address, length));
  if (!p) return -1;
  // Whole pages are handed back to the host (they read as zero again);
  // only the partial pages at the ends are written.
  const uintptr_t page = 4096;
  uintptr_t start = reinterpret_cast<uintptr_t>(p), end = start + length;
  uintptr_t first = (start + page - 1) & ~(page - 1), last = end & ~(page - 1);
  if (first < last) {
    memset(p, 0, first - start);
    if (madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED) != 0)
      memset(reinterpret_cast<void *>(first), 0, last - first);
    memset(reinterpret_cast<void *>(last), 0, end - last);
  } else {
    memset(p, 0, length);
  }
  return 0;
}

uint32_t soc_mem_alloc(uint32_t size) {
  if (size == 0 || size > SOC_MEM_HEAP_END - SOC_MEM_HEAP_START) return 0;
  uint32_t need = (size + SOC_MEM_HEAP_ALIGN - 1) & ~(SOC_MEM_HEAP_ALIGN - 1);
  uint32_t at = 0;
  {
    std::lock_guard<std::mutex> hold(g_heap_lock);
    heap_ready();
    for (auto it = g_free.begin(); it != g_free.end(); ++it) {
      if (it->second < need) continue;
      at = it->first;
      uint32_t rest = it->second - need;
      g_free.erase(it);
      if (rest) g_free[at + need] = rest;
      g_used[at] = need;
      g_used_bytes += need;
      break;
    }
  }
  if (at == 0 || soc_mem_clear(at, need) != 0) return 0;
  return at;
}

int soc_mem_free(uint32_t address) {
  uint32_t a = cached(address);
  std::lock_guard<std::mutex> hold(g_heap_lock);
  auto it = g_used.find(a);
  if (it == g_used.end()) return -1;
  uint32_t size = it->second;
  g_used.erase(it);
  g_used_bytes -= size;
  // Join the neighbours so the heap does not fragment.
  auto next = g_free.find(a + size);
  if (next != g_free.end()) {
    size += next->second;
    g_free.erase(next);
  }
  auto after = g_free.lower_bound(a);
  if (after != g_free.begin()) {
    auto prev = std::prev(after);
    if (prev->first + prev->second == a) {
      prev->second += size;
      return 0;
    }
  }
  g_free[a] = size;
  return 0;
}

uint32_t soc_mem_heap_used() {
  std::lock_guard<std::mutex> hold(g_heap_lock);
  return g_used_bytes;
}
