// Buffer queues (see buffqueue.h). Which lock guards what: the handle table
// buffqueue_table, the reader names buffqueue_reader and, for every control
// block, reserved, flags and its ring are read and changed only with
// interrupts masked. Each call looks its handle up and does its work in one
// masked step, so buffqueue_delete (which clears the slot masked before it
// frees anything) never frees a block another caller is still using. Log
// lines are written after the mask is released.
#include "core/os/buffqueue.h"

#include <climits>
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"

namespace {

buffqueue *buffqueue_table[MAX_BUFFQUEUES];
char buffqueue_reader[MAX_BUFFQUEUES][32];

constexpr int BUFFQUEUE_ENTRY_BYTES = static_cast<int>(sizeof(buffqueue_entry));
static_assert(BUFFQUEUE_ENTRY_BYTES == BUFFQUEUE_ENTRY_WORDS * 4,
              "an entry must fill whole words so entries never straddle the ring's end");

bool buffqueue_in_range(int handle) { return handle >= 0 && handle < MAX_BUFFQUEUES; }

// The control block of a handle, or NULL. Interrupts must be masked.
buffqueue *buffqueue_find(int handle) {
  return buffqueue_in_range(handle) ? buffqueue_table[handle] : nullptr;
}

// The shared part of an invalid-handle report: a handle in range that was
// refused names a free slot. Handles out of range are refused silently here.
void buffqueue_report_handle(int handle) {
  if (buffqueue_in_range(handle)) {
    logger_print(LOG_DEBUG, "BUFFQUEUE: check_handle %d , NULL handle\n", handle);
  }
}

int buffqueue_queued(buffqueue *q) { return xqueue_count(q->queue) / BUFFQUEUE_ENTRY_WORDS; }

// Appends one entry or sets the overflow mark. Interrupts must be masked.
int buffqueue_append(buffqueue *q, void *data, int32_t length) {
  if (q->flags & BUFFQUEUE_FLAG_OVERFLOW) return BUFFQUEUE_FULL;
  buffqueue_entry entry{};
  entry.data = data;
  entry.length = length;
  if (xqueue_write(q->queue, &entry, BUFFQUEUE_ENTRY_BYTES) != 0) {
    q->flags |= BUFFQUEUE_FLAG_OVERFLOW;
    return BUFFQUEUE_FULL;
  }
  return length;
}

// Keeps an int32 count within its range after adding delta.
int32_t buffqueue_clamp(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

int buffqueue_create(int entries) {
  auto *q = static_cast<buffqueue *>(heap_malloc(sizeof(buffqueue)));
  if (q == nullptr) {
    logger_print(LOG_DEBUG, "BUFFQUEUE: Failed to allocate storage space for queue\n");
    return BUFFQUEUE_NO_MEMORY;
  }
  q->queue = (entries > 0 && entries <= INT_MAX / BUFFQUEUE_ENTRY_WORDS)
                 ? xqueue_create(entries * BUFFQUEUE_ENTRY_WORDS, 1)
                 : nullptr;
  if (q->queue == nullptr) {
    heap_free(q);
    logger_print(LOG_DEBUG, "BUFFQUEUE: Couldn't create buffer queue\n");
    return BUFFQUEUE_NOT_CREATED;
  }
  q->size = entries;
  q->reserved = 0;
  q->flags = 0;

  // Find the lowest free handle and claim it in one masked step; the slot
  // only ever holds a complete control block.
  int handle = -1;
  {
    os_irq_guard masked;
    for (int h = 0; h < MAX_BUFFQUEUES; h++) {
      if (buffqueue_table[h] == nullptr) {
        buffqueue_table[h] = q;
        buffqueue_reader[h][0] = '\0';
        handle = h;
        break;
      }
    }
  }
  if (handle < 0) {
    xqueue_delete(q->queue);
    heap_free(q);
    logger_print(LOG_DEBUG, "BUFFQUEUE: No buffer queues availble, increase MAX_BUFFQUEUES\n");
    return BUFFQUEUE_NO_HANDLE;
  }
  return handle;
}

int buffqueue_write(int handle, void *data, int32_t length) {
  bool found = false;
  int result = BUFFQUEUE_INVALID;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    found = q != nullptr;
    if (found && length >= 0) result = buffqueue_append(q, data, length);
  }
  if (!found) {
    buffqueue_report_handle(handle);
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_write, invalid handle\n");
  } else if (length < 0) {
    // A negative length would read back as an error code.
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_write, invalid length %d\n", static_cast<int>(length));
  }
  return result;
}

int buffqueue_reserve_space(int handle, int count) {
  bool ok = false;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    if (q != nullptr && count >= 0) {
      q->reserved = buffqueue_clamp(static_cast<int64_t>(q->reserved) + count);
      ok = true;
    }
  }
  if (!ok) {
    buffqueue_report_handle(handle);
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_reserve_space, invalid handle %d or reserve count %d\n",
                 handle, count);
    return BUFFQUEUE_INVALID;
  }
  return 0;
}

int buffqueue_write_reserved(int handle, void *data, int32_t length) {
  bool found = false;
  int result = BUFFQUEUE_INVALID;
  int32_t negative = 0;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    found = q != nullptr;
    if (found && length >= 0) {
      result = buffqueue_append(q, data, length);
      // The reservation is used up by the attempt, whether or not it fit.
      q->reserved--;
      if (q->reserved < 0) {
        negative = q->reserved;
        q->reserved = 0;
      }
    }
  }
  if (!found) {
    buffqueue_report_handle(handle);
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_write_reserved, invalid handle\n");
  } else if (length < 0) {
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_write_reserved, invalid length %d\n",
                 static_cast<int>(length));
  } else if (negative < 0) {
    logger_print(LOG_DEBUG,
                 "BUFFQUEUE: buffqueue_write_reserved, handle %d reserved count is negative (%d)\n",
                 handle, static_cast<int>(negative));
  }
  return result;
}

int buffqueue_free_reserved_space(int handle, int count) {
  bool found = false;
  int32_t result = 0;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    found = q != nullptr;
    if (found) {
      result = buffqueue_clamp(static_cast<int64_t>(q->reserved) - count);
      // A negative count would make buffqueue_space report more room than
      // the ring has; keep it at 0 and let the caller see the result.
      q->reserved = result < 0 ? 0 : result;
    }
  }
  if (!found) {
    buffqueue_report_handle(handle);
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_free_reserved_space, invalid handle %d\n", handle);
    return BUFFQUEUE_INVALID;
  }
  if (result < 0) {
    logger_print(LOG_DEBUG,
                 "BUFFQUEUE: buffqueue_free_reserved_space, handle %d reserved count is negative (%d)\n",
                 handle, static_cast<int>(result));
  }
  return result;
}

int buffqueue_space(int handle) {
  bool found = false;
  int64_t space = 0;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    found = q != nullptr;
    if (found) space = static_cast<int64_t>(q->size) - q->reserved - buffqueue_queued(q);
  }
  if (!found) {
    buffqueue_report_handle(handle);
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_space available, invalid handle\n");
    return BUFFQUEUE_INVALID;
  }
  return buffqueue_clamp(space);
}

int buffqueue_entries_queued(int handle) {
  int queued = BUFFQUEUE_INVALID;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    if (q != nullptr) queued = buffqueue_queued(q);
  }
  if (queued < 0) buffqueue_report_handle(handle);
  return queued;
}

int buffqueue_read(int handle, void **data, int *status) {
  const char *name = os_thread_record_name(OS_THREAD_CURRENT_POINTER());
  bool found = false;
  int result = BUFFQUEUE_EMPTY;
  void *out = nullptr;
  int st = 0;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    found = q != nullptr;
    if (found) {
      char *reader = buffqueue_reader[handle];
      if (name != nullptr) {
        strncpy(reader, name, sizeof(buffqueue_reader[0]) - 1);
        reader[sizeof(buffqueue_reader[0]) - 1] = '\0';
      } else {
        reader[0] = '\0';
      }
      buffqueue_entry entry{};
      if (buffqueue_queued(q) > 0 && xqueue_read(q->queue, &entry, BUFFQUEUE_ENTRY_BYTES) == 0) {
        out = entry.data;
        result = entry.length;
        st = entry.length == 0 ? BUFFQUEUE_STATUS_EMPTY_ENTRY : 0;
      }
      if (q->flags & BUFFQUEUE_FLAG_OVERFLOW) {
        st |= BUFFQUEUE_STATUS_OVERFLOW;
        q->flags &= ~BUFFQUEUE_FLAG_OVERFLOW;
      }
    }
  }
  if (data != nullptr) *data = out;
  if (status != nullptr) *status = st;
  if (!found) {
    buffqueue_report_handle(handle);
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_read, invalid handle %d\n", handle);
    return BUFFQUEUE_INVALID;
  }
  return result;
}

int buffqueue_get_entries(int handle, buffqueue_entry **entries, int count) {
  bool found = false;
  int available = 0;
  int listed = 0;
  {
    os_irq_guard masked;
    buffqueue *q = buffqueue_find(handle);
    found = q != nullptr;
    if (found && entries != nullptr && count > 0) {
      available = buffqueue_queued(q);
      // Every block in the ring is one whole entry and the ring is a whole
      // number of entries, so an entry never straddles the ring's end.
      while (listed < count && listed < available) {
        void *p = nullptr;
        if (xqueue_peek(q->queue, &p, listed * BUFFQUEUE_ENTRY_BYTES) != 0) break;
        entries[listed++] = static_cast<buffqueue_entry *>(p);
      }
    }
  }
  if (!found) {
    buffqueue_report_handle(handle);
    return BUFFQUEUE_INVALID;
  }
  if (listed == 0) return BUFFQUEUE_NO_ENTRIES;
  if (listed < count) {
    logger_print(LOG_DEBUG,
                 "BUFFQUEUE: buffqueue_get_entries, failed to read %d entries, only %d available\n",
                 count, listed);
  }
  return listed;
}

int buffqueue_delete(int handle) {
  buffqueue *q = nullptr;
  {
    os_irq_guard masked;
    q = buffqueue_find(handle);
    if (q != nullptr) buffqueue_table[handle] = nullptr;
  }
  if (q == nullptr) {
    buffqueue_report_handle(handle);
    logger_print(LOG_DEBUG, "BUFFQUEUE: buffqueue_delete, invalid handle\n");
    return 0;
  }
  xqueue_delete(q->queue);
  heap_free(q);
  return 0;
}

const char *buffqueue_reader_name(int handle) {
  bool found = false;
  {
    os_irq_guard masked;
    found = buffqueue_find(handle) != nullptr;
  }
  if (!found) {
    buffqueue_report_handle(handle);
    return nullptr;
  }
  return buffqueue_reader[handle];
}
