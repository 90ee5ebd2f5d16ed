// The compressed-image ring.
#include "compress/comp_ring.h"

#include "core/log/logger.h"
#include "core/os/cache_arm.h"
#include "core/os/os.h"
#include "platform/soc_mem.h"

namespace {

constexpr uint32_t RECORD_BYTES = 20;  // the five words in front of the data

uint32_t round_up(const compressed_image_buffer *r, uint32_t n) {
  if (r->unit == 0) return n;
  return (n + r->unit - 1) / r->unit * r->unit;
}

}  // namespace

compressed_image_buffer *create_compressed_image_buffer(uint32_t size) {
  if (size == 0) size = COMPRESS_RING_DEFAULT_SIZE;
  const uint32_t unit = COMPRESS_RING_UNIT;
  size = size / unit * unit;
  uint32_t block = soc_mem_alloc(size + unit + RECORD_BYTES);
  uint8_t *mem = block ? static_cast<uint8_t *>(soc_mem_ptr(block, size + unit + RECORD_BYTES)) : nullptr;
  if (!mem) {
    if (block) soc_mem_free(block);
    logger_print(LOG_DEBUG, "COMPRESS: compressed_image_buffer Memory allocation failure\n");
    return nullptr;
  }
  auto *r = new compressed_image_buffer;
  const uint32_t first = (block + RECORD_BYTES + unit - 1) / unit * unit;
  r->base = mem + (first - block);
  r->end = r->base + size;
  r->rd.store(r->base);
  r->wr.store(r->base);
  r->size = size;
  r->unit = unit;
  r->base_address = first | CACHE_UNCACHED_BIT;
  r->block = block;
  logger_print(LOG_DEBUG, "COMPRESS: create_compressed_image_buffer %d %p %p\n", int(size),
               reinterpret_cast<void *>(uintptr_t(r->base_address)),
               reinterpret_cast<void *>(uintptr_t(r->base_address + size)));
  return r;
}

void destroy_compressed_image_buffer(compressed_image_buffer *ring) {
  if (!ring) return;
  soc_mem_free(ring->block);
  delete ring;
}

uint32_t compressed_image_buffer_free(const compressed_image_buffer *r) {
  int64_t f = r->rd.load(std::memory_order_acquire) - r->wr.load(std::memory_order_acquire);
  if (f <= 0) f += r->size;
  return uint32_t(f);
}

uint8_t *get_compressed_image_buffer_write_pointer(compressed_image_buffer *r, uint32_t need) {
  const uint32_t need_r = round_up(r, need);
  const int limit = os_ticks_per_second();
  for (int ticks = 0;; ticks++) {
    uint8_t *rd = r->rd.load(std::memory_order_acquire);
    uint8_t *wr = r->wr.load(std::memory_order_relaxed);
    int64_t free = rd - wr;
    if (free <= 0) free += r->size;
    if (rd == wr && wr != r->base) {
      // Empty: start again at base. Only when rd is still where it was
      // seen; otherwise the reader moved it and the ring is looked at again.
      if (r->rd.compare_exchange_strong(rd, r->base, std::memory_order_acq_rel)) {
        r->wr.store(r->base, std::memory_order_release);
        wr = rd = r->base;
      }
      continue;
    }
    const int64_t tail = r->end - wr;
    if (tail > int64_t(need_r)) {
      // One unit always stays free, so a full ring never reads as empty.
      if (free > int64_t(need_r)) return wr;
    } else {
      // It does not fit before the end: the tail is given up.
      const int64_t free2 = free - tail;
      if (int64_t(need_r) < free2) {
        r->wr.store(r->base, std::memory_order_release);
        return r->base;
      }
      logger_print(LOG_DEBUG,
                   "COMPRESS: get_compressed_image_buffer_write_pointer, not enough space (%d vs %d) when wrapping buffer\n",
                   int(free2), int(need));
    }
    if (ticks >= limit) {
      logger_print(LOG_DEBUG,
                   "COMPRESS: get_compressed_image_buffer_write_pointer, not enough space after one second (base=%p rd=%p "
                   "wr=%p end=%p)\n",
                   static_cast<void *>(r->base), static_cast<void *>(rd), static_cast<void *>(wr),
                   static_cast<void *>(r->end));
      return nullptr;
    }
    OS_SLEEP(1);
  }
}

int advance_compressed_image_buffer_write_pointer(compressed_image_buffer *r, uint32_t nbytes) {
  const uint32_t n = round_up(r, nbytes);
  uint8_t *wr = r->wr.load(std::memory_order_relaxed);
  if (wr + n < r->end) {
    r->wr.store(wr + n, std::memory_order_release);
    return 0;
  }
  logger_print(LOG_DEBUG, "COMPRESS: advance_compressed_image_buffer_write_pointer past end of buffer (nbytes=%d)\n",
               int(n));
  return -1;
}

int set_compressed_image_buffer_read_pointer(compressed_image_buffer *r, const uint8_t *picture, uint32_t size) {
  const uint8_t *next = picture + round_up(r, size);
  if (picture < r->base || picture >= r->end || next >= r->end) {
    logger_print(LOG_DEBUG,
                 "COMPRESS: set_compressed_image_buffer_read_pointer outside buffer base=%p ptr=%p rd=%p wr=%p end=%p "
                 "size=%d\n",
                 static_cast<void *>(r->base), static_cast<const void *>(picture),
                 static_cast<void *>(r->rd.load()), static_cast<void *>(r->wr.load()), static_cast<void *>(r->end),
                 int(size));
    return -1;
  }
  r->rd.store(const_cast<uint8_t *>(next), std::memory_order_release);
  return 0;
}

uint32_t compressed_image_buffer_address(const compressed_image_buffer *r, const uint8_t *p) {
  return r->base_address + uint32_t(p - r->base);
}

uint32_t compressed_image_buffer_size_for(uint32_t largest, uint32_t configured, int pictures) {
  const uint32_t base = configured ? configured : COMPRESS_RING_DEFAULT_SIZE;
  const uint64_t n = uint64_t(pictures < 2 ? 2 : pictures);
  const uint64_t need = n * ((uint64_t(largest) + COMPRESS_RING_UNIT - 1) / COMPRESS_RING_UNIT * COMPRESS_RING_UNIT) +
                        2ull * COMPRESS_RING_UNIT;
  return need > base ? uint32_t(need) : base;
}
