// The word ring (see xqueue.h). Which lock guards what: every read or change
// of read_ptr, write_ptr and used happens inside one xqueue_lock, which in
// interrupt mode masks interrupts and in semaphore mode holds queue->sem.
// base, size and irq_mode are set at creation and never change. The copies
// into and out of the ring run under the same lock, so a block is never seen
// half written.
#include "core/os/xqueue.h"

#include <climits>
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"

namespace {

// The ring starts this far into the block, so entries holding pointers
// (the buffer queue's) are aligned.
constexpr size_t XQUEUE_RING_OFFSET = (sizeof(xqueue) + 15) & ~static_cast<size_t>(15);

// Holds the queue's lock for a scope: interrupts masked in interrupt mode,
// the queue's semaphore in semaphore mode.
class xqueue_lock {
 public:
  explicit xqueue_lock(xqueue *queue) : queue_(queue) {
    if (queue_->irq_mode) {
      state_ = os_irq_disable();
    } else {
      OS_SEM_WAIT(&queue_->sem);
    }
  }
  ~xqueue_lock() {
    if (queue_->irq_mode) {
      os_irq_restore(state_);
    } else {
      os_sem_post(&queue_->sem);
    }
  }
  xqueue_lock(const xqueue_lock &) = delete;
  xqueue_lock &operator=(const xqueue_lock &) = delete;

 private:
  xqueue *queue_;
  uint32_t state_ = 0;
};

// Words taken by a block of bytes (bytes >= 0).
uint32_t xqueue_words(int bytes) { return (static_cast<uint32_t>(bytes) + 3u) / 4u; }

// A pointer that has reached (or passed) the ring's end moves to the start.
uint32_t *xqueue_wrap(const xqueue *queue, uint32_t *p) {
  uint32_t *end = queue->base + queue->size;
  return p >= end ? p - queue->size : p;
}

}  // namespace

xqueue *xqueue_create(int words, int interrupt_mode) {
  if (words <= 0 || static_cast<size_t>(words) > (SIZE_MAX - XQUEUE_RING_OFFSET) / 4) {
    logger_print(LOG_DEBUG, "XQUEUE: Out of memory for xqueue\r\n");
    return nullptr;
  }
  void *block = heap_malloc(XQUEUE_RING_OFFSET + static_cast<size_t>(words) * 4);
  if (block == nullptr) {
    logger_print(LOG_DEBUG, "XQUEUE: Out of memory for xqueue\r\n");
    return nullptr;
  }
  auto *queue = static_cast<xqueue *>(block);
  memset(queue, 0, sizeof(*queue));
  queue->base = reinterpret_cast<uint32_t *>(static_cast<char *>(block) + XQUEUE_RING_OFFSET);
  queue->read_ptr = queue->base;
  queue->write_ptr = queue->base;
  queue->used = 0;
  queue->size = static_cast<uint32_t>(words);
  queue->irq_mode = interrupt_mode ? 1 : 0;
  if (!queue->irq_mode && OS_SEM_CREATE(&queue->sem, "xqueue", 1) != 0) {
    logger_print(LOG_DEBUG, "XQUEUE: create xqueue semaphore error\r\n");
    heap_free(block);
    return nullptr;
  }
  return queue;
}

int xqueue_write(xqueue *queue, const void *data, int bytes) {
  if (queue == nullptr || bytes < 0 || (bytes > 0 && data == nullptr)) return -1;
  const uint32_t words = xqueue_words(bytes);
  const auto *src = static_cast<const uint8_t *>(data);
  xqueue_lock lock(queue);
  if (words > queue->size - queue->used) return -1;
  uint32_t *p = xqueue_wrap(queue, queue->write_ptr);
  const uint32_t to_end = static_cast<uint32_t>(queue->base + queue->size - p);
  if (words <= to_end) {
    if (bytes > 0) memcpy(p, src, static_cast<size_t>(bytes));
    queue->write_ptr = p + words;
  } else {
    // Split at the end: the first piece fills the ring's tail, the rest
    // goes to the start.
    const size_t first = static_cast<size_t>(to_end) * 4;
    memcpy(p, src, first);
    memcpy(queue->base, src + first, static_cast<size_t>(bytes) - first);
    queue->write_ptr = queue->base + (words - to_end);
  }
  queue->used += words;
  return 0;
}

int xqueue_read(xqueue *queue, void *buffer, int bytes) {
  if (queue == nullptr || bytes < 0 || (bytes > 0 && buffer == nullptr)) return -1;
  const uint32_t words = xqueue_words(bytes);
  auto *dst = static_cast<uint8_t *>(buffer);
  xqueue_lock lock(queue);
  if (queue->used < words) return -1;
  uint32_t *p = xqueue_wrap(queue, queue->read_ptr);
  const uint32_t to_end = static_cast<uint32_t>(queue->base + queue->size - p);
  if (words <= to_end) {
    if (bytes > 0) memcpy(dst, p, static_cast<size_t>(bytes));
    queue->read_ptr = p + words;
  } else {
    const size_t first = static_cast<size_t>(to_end) * 4;
    memcpy(dst, p, first);
    memcpy(dst + first, queue->base, static_cast<size_t>(bytes) - first);
    queue->read_ptr = queue->base + (words - to_end);
  }
  queue->used -= words;
  return 0;
}

int xqueue_peek(xqueue *queue, void **out, int bytes) {
  if (queue == nullptr || out == nullptr || bytes < 0) return -1;
  const uint32_t words = xqueue_words(bytes);
  xqueue_lock lock(queue);
  if (queue->used < words) return -1;
  *out = xqueue_wrap(queue, xqueue_wrap(queue, queue->read_ptr) + words);
  return 0;
}

int xqueue_skip(xqueue *queue, int bytes) {
  if (queue == nullptr || bytes < 0) return -1;
  const uint32_t words = static_cast<uint32_t>(bytes) / 4;
  xqueue_lock lock(queue);
  if (queue->used < words) return -1;
  uint32_t *p = xqueue_wrap(queue, queue->read_ptr) + words;
  if (p > queue->base + queue->size) p -= queue->size;
  queue->read_ptr = p;
  queue->used -= words;
  return 0;
}

int xqueue_count(xqueue *queue) {
  if (queue == nullptr) return 0;
  xqueue_lock lock(queue);
  return static_cast<int>(queue->used);
}

int xqueue_delete(xqueue *queue) {
  if (queue == nullptr) return 0;
  if (!queue->irq_mode && os_sem_delete(&queue->sem) != 0) {
    logger_print(LOG_DEBUG, "XQUEUE: Sem delete failed\r\n");
  }
  heap_free(queue);
  return 0;
}
