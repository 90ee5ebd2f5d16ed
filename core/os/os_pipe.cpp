// Byte pipes and fixed-size message queues of the OS layer.
//
// A pipe is a ring of caller-owned bytes. Senders reserve a stretch of free
// space, copy into it unmasked and commit; the last sender to commit
// publishes every stretch committed meanwhile, so a receiver never sees
// bytes still being copied. Receivers reserve, copy out and commit the same
// way. Every counter and position changes with interrupts masked; the two
// event flags wake waiting receivers (not-empty) and senders (data-removed).
// Waiting senders exclude each other with the writer lock, receivers with
// the reader lock; a non-waiting sender that cannot get the writer lock
// still writes, into its own reservation.
//
// A queue is a pipe in which every send and receive moves exactly one
// message of the queue's size.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"

// Called between a send's copy and its commit (tests use it to hold a
// sender in the middle of a send).
void (*os_pipe_send_hook)(os_pipe *pipe) = nullptr;

namespace {

// errno is written in thread context only. A call made from another context leaves it untouched,
// so such a caller has just the return value to go by.
void set_errno(int value) {
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD) errno = value;
}

// Takes `length` bytes of free space in one masked step and returns their start in `pos`. In a
// ring of 16 with write_pos 12 and length 6, pos is 12 and write_pos becomes 18 % 16 = 2. The
// bytes leave `free` now but join `queued` only at commit, so the two do not add up to `size`
// during a copy. Callers must first ensure 0 <= length <= size. On failure nothing changes, `pos`
// included, so the call can be repeated.
bool reserve_write(os_pipe *p, int length, int32_t *pos) {
  os_irq_guard masked;
  if (length > p->free) return false;
  *pos = p->write_pos;
  p->free -= length;
  p->write_pos = (p->write_pos + length) % p->size;
  p->writers_in_progress++;
  return true;
}

void commit_write(os_pipe *p, int length) {
  bool publish;
  {
    os_irq_guard masked;
    p->writers_in_progress--;
    publish = p->writers_in_progress == 0;
    // Say A reserves 4 bytes and B the next 6. If B commits first, A is still in progress and the
    // 6 go to pending_written; A's commit then adds 6 + 4 = 10 to queued. Counting B's bytes
    // earlier would let a receiver, which starts at the oldest byte, read A's unfinished stretch.
    if (publish) {
      p->queued += p->pending_written + length;
      p->pending_written = 0;
    } else {
      p->pending_written += length;
    }
  }
  // Only the commit that published sets the flag, since an earlier one gave receivers nothing to
  // find. It is set after the masked block, because setting it takes the flag's own mutex.
  if (publish) os_event_flag_set(&p->not_empty, 1, OS_FLAG_OR);
}

// Claims up to `max` queued bytes; with 10 queued and a max of 16, n is 10. The bytes leave
// `queued` here, so no other receiver can claim them, but reach `free` only through commit_read,
// so no sender overwrites them during the copy. Returns false, with pos and n unset, when nothing
// is queued.
bool reserve_read(os_pipe *p, int max, int32_t *pos, int32_t *n) {
  os_irq_guard masked;
  if (p->queued <= 0) return false;
  *pos = p->read_pos;
  *n = max < p->queued ? max : p->queued;
  p->queued -= *n;
  p->read_pos = (p->read_pos + *n) % p->size;
  p->readers_in_progress++;
  return true;
}

// Returns the number of readers in progress before this commit.
int commit_read(os_pipe *p, int n) {
  int before;
  {
    os_irq_guard masked;
    before = p->readers_in_progress;
    p->readers_in_progress--;
    // Free space must be one unbroken run starting at write_pos. A stretch released while another
    // reader is still copying is therefore held in pending_freed until the last reader commits.
    if (p->readers_in_progress == 0) {
      p->free += p->pending_freed + n;
      p->pending_freed = 0;
    } else {
      p->pending_freed += n;
    }
  }
  return before;
}

void copy_in(os_pipe *p, int32_t pos, const void *data, int length) {
  // With size 16, pos 12 and length 6, first is 4: four bytes go to offsets 12 to 15 and the other
  // two to offset 0. A stretch that does not reach the end is copied in one piece.
  int first = p->size - pos < length ? p->size - pos : length;
  memcpy(p->buffer + pos, data, size_t(first));
  if (length > first) memcpy(p->buffer, static_cast<const uint8_t *>(data) + first, size_t(length - first));
}

// Joins the two pieces of a wrapped stretch again. It runs unmasked because reserve_read has
// already made these bytes the caller's own until commit_read.
void copy_out(os_pipe *p, int32_t pos, void *buffer, int n) {
  int first = p->size - pos < n ? p->size - pos : n;
  memcpy(buffer, p->buffer + pos, size_t(first));
  if (n > first) memcpy(static_cast<uint8_t *>(buffer) + first, p->buffer, size_t(n - first));
}

// Several threads may change the same counter, and an addition is a read followed by a write, so
// it is masked to avoid losing an update.
void waiting_add(int32_t *counter, int delta) {
  os_irq_guard masked;
  *counter += delta;
}

// Ticks left of a wait of `ticks` that began at `start`, at least 1.
int ticks_left(int ticks, uint64_t start) {
  // With ticks 10 and 3 elapsed the result is 7; with 12 elapsed it would be -2 and becomes 1. A
  // caller that got its lock at the last moment thus still has a short wait for room or data.
  int64_t left = int64_t(ticks) - int64_t(os_time_get_ticks() - start);
  return left < 1 ? 1 : int(left);
}

// The caller must already hold a reservation of exactly `length` bytes at `pos`. The commit has to
// come last, since it is what can make the bytes visible to receivers.
void send_data(os_pipe *p, int32_t pos, const void *data, int length) {
  copy_in(p, pos, data, length);
  if (os_pipe_send_hook) os_pipe_send_hook(p);
  commit_write(p, length);
}

}  // namespace

int OS_PIPE_CREATE(os_pipe *pipe, const char *name, void *buffer, int size) {
  int ctx = OS_CURRENT_CONTEXT();
  OS_USER_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD ||
                     OS_CURRENT_CONTEXT() == OS_CONTEXT_SYSTEM_INIT,
                 ctx);
  // All counters and positions start at 0. `free` also stays 0 until the end of a successful
  // creation, when the whole ring is handed to senders.
  memset(pipe, 0, sizeof *pipe);
  os_name_copy(pipe->name, name,
               "OS_PIPE_CREATE: Name (%s) longer than %d characters.. truncating\n");
  char inner[64];
  snprintf(inner, sizeof inner, "PIPE_RD_SEM:%s", pipe->name);
  // Cuts the prefixed name to OS_NAME_MAX characters before it is passed on. This needs
  // OS_NAME_MAX to be below 64, the size of `inner`.
  inner[OS_NAME_MAX] = 0;
  // A starting count of 1 makes the semaphore work as a lock. Each later object is created only if
  // the one before succeeded, so `st` and `inner` describe the first failure.
  int st = OS_SEM_CREATE(&pipe->rd_lock, inner, 1);
  if (st == OS_OK) {
    snprintf(inner, sizeof inner, "PIPE_WR_SEM:%s", pipe->name);
    inner[OS_NAME_MAX] = 0;
    st = OS_SEM_CREATE(&pipe->wr_lock, inner, 1);
  }
  if (st == OS_OK) {
    snprintf(inner, sizeof inner, "PIPE_NE_FLAG:%s", pipe->name);
    inner[OS_NAME_MAX] = 0;
    st = OS_EVENT_FLAG_CREATE(&pipe->not_empty, inner);
  }
  if (st == OS_OK) {
    snprintf(inner, sizeof inner, "PIPE_DR_FLAG:%s", pipe->name);
    inner[OS_NAME_MAX] = 0;
    st = OS_EVENT_FLAG_CREATE(&pipe->data_removed, inner);
  }
  if (st != OS_OK) {
    logger_print(LOG_DEBUG, "OS_PIPE_CREATE: Failed to create semaphore (status=%d) for %s\n", st,
                 inner);
    return st;
  }
  if (!buffer || size <= 0) {
    // A pipe needs storage; without it every send and receive would fault.
    logger_print(LOG_DEBUG, "OS_PIPE_CREATE: no buffer for pipe %s\n", pipe->name);
    return OS_FAIL;
  }
  pipe->buffer = static_cast<uint8_t *>(buffer);
  pipe->size = size;
  pipe->free = size;
  return OS_OK;
}

int OS_PIPE_DELETE(os_pipe *pipe) {
  int ctx = OS_CURRENT_CONTEXT();
  OS_USER_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD, ctx);
  // Both counters are checked before returning, so the log shows waiting senders and receivers
  // alike. If either is non-zero, nothing is deleted and the pipe stays usable.
  bool busy = false;
  if (pipe->senders_waiting) {
    logger_print(LOG_DEBUG, "OS_PIPE_DELETE: Still %d senders waiting on the pipe %s\n",
                 pipe->senders_waiting, pipe->name);
    busy = true;
  }
  if (pipe->receivers_waiting) {
    logger_print(LOG_DEBUG, "OS_PIPE_DELETE: Still %d receivers waiting on the pipe %s\n",
                 pipe->receivers_waiting, pipe->name);
    busy = true;
  }
  if (busy) return OS_FAIL;
  os_sem_delete(&pipe->rd_lock);
  os_sem_delete(&pipe->wr_lock);
  os_event_flag_delete(&pipe->not_empty);
  os_event_flag_delete(&pipe->data_removed);
  return OS_OK;
}

int OS_PIPE_SEND_TRYWAIT(os_pipe *pipe, const void *data, int length) {
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() != OS_CONTEXT_ISR);
  // A message larger than the whole ring could never fit, so it gets OS_EINVAL rather than
  // OS_EAGAIN, which tells the caller that a later try may succeed. A length of 0 is accepted.
  if (length > pipe->size || length < 0) {
    logger_print(LOG_DEBUG,
                 "OS_PIPE_SEND_TRYWAIT: Message %d bytes to big for buffer %d size in pipe %s\n",
                 length, pipe->size, pipe->name);
    set_errno(OS_EINVAL);
    return OS_FAIL;
  }
  // `locked` records whether the lock was really taken. Posting it without having taken it would
  // raise its count above 1 and let two waiting senders in together.
  bool locked = OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD && os_sem_trywait(&pipe->wr_lock) == OS_OK;
  int32_t pos;
  int status = OS_EAGAIN;
  if (reserve_write(pipe, length, &pos)) {
    send_data(pipe, pos, data, length);
    status = 0;
  }
  if (locked) os_sem_post(&pipe->wr_lock);
  set_errno(status);
  return status == 0 ? OS_OK : OS_FAIL;
}

int OS_PIPE_SEND_TIMEDWAIT(os_pipe *pipe, const void *data, int length, int ticks) {
  if (length > pipe->size || length < 0) {
    logger_print(LOG_DEBUG, "OS_PIPE_SEND_TIMEDWAIT: Message too big for pipe\n");
    set_errno(OS_EINVAL);
    return OS_FAIL;
  }
  int ctx = OS_CURRENT_CONTEXT();
  OS_USER_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD, ctx);
  // ticks of -1 waits without limit and -2 overwrites old data; other values are a limit.
  // Overwriting still waits without limit for the writer lock, but not for room.
  const bool overwrite = ticks == -2;
  const bool forever = ticks == -1;
  // The caller counts as waiting from before the lock wait until it has its reservation or gives
  // up, and OS_PIPE_DELETE refuses for that whole time.
  waiting_add(&pipe->senders_waiting, 1);
  uint64_t start = os_time_get_ticks();
  int st = (forever || overwrite) ? OS_SEM_WAIT(&pipe->wr_lock) : os_sem_timedwait(&pipe->wr_lock, ticks);
  if (st != OS_OK) {
    if (st == OS_TIMEOUT)
      logger_print(LOG_DEBUG, "OS_PIPE_SEND_TIMEDWAIT: %s Timed out waiting on sem\n", pipe->name);
    else
      logger_print(LOG_DEBUG, "OS_PIPE_SEND_TIMEDWAIT: Failed to lock mutex (status %d) for %s\n",
                   st, pipe->name);
    waiting_add(&pipe->senders_waiting, -1);
    set_errno(st == OS_TIMEOUT ? OS_ETIMEDOUT : st);
    return st == OS_TIMEOUT ? OS_TIMEOUT : OS_FAIL;
  }
  // The wait for the lock is charged to the same limit: of 10 ticks, 4 spent on the lock leave 6
  // for finding room.
  int remaining = (forever || overwrite) ? 0 : ticks_left(ticks, start);

  int result = OS_OK;
  int err = 0;
  int32_t pos = 0;
  for (;;) {
    // Tried before the first wait and again after a wake-up. The flag only says that some bytes
    // were removed; they may be too few, or a non-waiting sender may have taken them.
    if (reserve_write(pipe, length, &pos)) break;
    if (overwrite) {
      // Drop the oldest committed bytes to make room. Bytes that a receiver
      // has reserved lie between the free space and the oldest queued byte,
      // so while a receiver is copying nothing is dropped (the freed bytes
      // would not join the free space); bytes a sender has not yet
      // committed are never dropped either.
      bool dropped = false;
      {
        os_irq_guard masked;
        int d = length - pipe->free;
        if (pipe->readers_in_progress == 0 && pipe->pending_freed == 0 && d <= pipe->queued) {
          pipe->read_pos = (pipe->read_pos + d) % pipe->size;
          pipe->queued -= d;
          pipe->free += d;
          dropped = true;
        }
      }
      // Dropping and reserving are two separate masked steps. A non-waiting sender may take the
      // room in between, so the reservation is tested again and not assumed.
      if (dropped && reserve_write(pipe, length, &pos)) break;
      result = OS_FAIL;
      err = OS_EAGAIN;
      break;
    }
    uint64_t before = os_time_get_ticks();
    // If the flag was set after the failed reservation, this returns at once, so no wake-up is
    // lost. Consuming it deprives no other sender, because only the holder of the writer lock
    // waits here.
    int w = forever ? OS_EVENT_FLAG_WAIT(&pipe->data_removed, 1, OS_FLAG_ANY | OS_FLAG_CONSUME, nullptr)
                    : OS_EVENT_FLAG_TIMEDWAIT(&pipe->data_removed, 1, OS_FLAG_ANY | OS_FLAG_CONSUME,
                                              nullptr, remaining);
    if (w == OS_TIMEOUT) {
      result = OS_TIMEOUT;
      err = OS_ETIMEDOUT;
      break;
    }
    if (w != OS_OK) {
      logger_print(LOG_DEBUG, "OS_PIPE_SEND_TIMEDWAIT: Failed on flag wait (status %d) for %s\n", w,
                   pipe->name);
      result = OS_FAIL;
      err = w;
      break;
    }
    if (!forever) {
      remaining -= int(os_time_get_ticks() - before);
      // When the limit is used up, one last reservation decides between success and time-out, so
      // room freed during the final wait is still used.
      if (remaining <= 0 && !reserve_write(pipe, length, &pos)) {
        logger_print(LOG_DEBUG, "OS_PIPE_SEND_TIMEDWAIT: Timed out on flag wait for %s\n",
                     pipe->name);
        result = OS_TIMEOUT;
        err = OS_ETIMEDOUT;
        break;
      } else if (remaining <= 0) {
        break;  // the last check found room
      }
    }
  }
  // The reservation is already made, so the caller no longer counts as waiting. The writer lock is
  // kept through the copy, and `pos` is used only on success, as it is not set otherwise.
  waiting_add(&pipe->senders_waiting, -1);
  if (result == OS_OK) send_data(pipe, pos, data, length);
  if (os_sem_post(&pipe->wr_lock) != OS_OK)
    logger_print(LOG_DEBUG, "OS_PIPE_SEND_TIMEDWAIT: Failed to unlock mutex (status %d) for %s\n",
                 -1, pipe->name);
  set_errno(err);
  return result;
}

int os_pipe_send_wait(os_pipe *pipe, const void *data, int length) {
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD);
  return OS_PIPE_SEND_TIMEDWAIT(pipe, data, length, -1);
}

int os_pipe_send_overwrite(os_pipe *pipe, const void *data, int length) {
  OS_FATAL_ASSERT(length <= pipe->size);
  return OS_PIPE_SEND_TIMEDWAIT(pipe, data, length, -2);
}

int os_pipe_recv_trywait(os_pipe *pipe, void *buffer, int max_length) {
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() != OS_CONTEXT_ISR);
  if (max_length < 0) {
    set_errno(OS_EINVAL);
    return OS_FAIL;
  }
  // OS_EIO means that another receiver holds the reader lock, which includes one waiting on an
  // empty pipe; OS_EAGAIN below means that the lock was free but nothing was queued.
  if (os_sem_trywait(&pipe->rd_lock) != OS_OK) {
    set_errno(OS_EIO);
    return OS_FAIL;
  }
  int32_t pos, n;
  if (!reserve_read(pipe, max_length, &pos, &n)) {
    os_sem_post(&pipe->rd_lock);
    set_errno(OS_EAGAIN);
    return OS_FAIL;
  }
  copy_out(pipe, pos, buffer, n);
  commit_read(pipe, n);
  // Set after the commit, so that a sender woken by it can find the freed bytes in `free`.
  os_event_flag_set(&pipe->data_removed, 1, OS_FLAG_OR);
  os_sem_post(&pipe->rd_lock);
  set_errno(0);
  return n;
}

int OS_PIPE_RECV_WAIT(os_pipe *pipe, void *buffer, int max_length, int ticks) {
  int ctx = OS_CURRENT_CONTEXT();
  OS_USER_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD, ctx);
  if (max_length <= 0) {
    // A request for 0 bytes succeeds without touching the pipe; a negative one is an error.
    set_errno(max_length == 0 ? 0 : OS_EINVAL);
    return max_length == 0 ? 0 : OS_FAIL;
  }
  if (max_length > pipe->size) {
    logger_print(LOG_DEBUG,
                 "OS_PIPE_RECV_WAIT: You will not get a %d byte message out of this pipe (%s).  "
                 "Max len %d\n",
                 max_length, pipe->name, pipe->size);
    max_length = pipe->size;
  }
  const bool forever = ticks == -1;
  waiting_add(&pipe->receivers_waiting, 1);
  uint64_t start = os_time_get_ticks();
  int st = forever ? OS_SEM_WAIT(&pipe->rd_lock) : os_sem_timedwait(&pipe->rd_lock, ticks < 0 ? 0 : ticks);
  if (st != OS_OK) {
    waiting_add(&pipe->receivers_waiting, -1);
    set_errno(st == OS_TIMEOUT ? OS_ETIMEDOUT : st);
    return st == OS_TIMEOUT ? OS_TIMEOUT : OS_FAIL;
  }
  int remaining = forever ? 0 : ticks_left(ticks, start);
  int32_t pos = 0, n = 0;
  bool got = false;
  for (;;) {
    {
      // Both receive calls commit before they post the reader lock, so its holder must find no
      // other reader in progress.
      os_irq_guard masked;
      OS_FATAL_ASSERT(pipe->readers_in_progress == 0);
    }
    if (reserve_read(pipe, max_length, &pos, &n)) {
      got = true;
      break;
    }
    // The flag can still be set for bytes that an earlier receive took without waiting. A wake-up
    // therefore leads back to reserve_read and is not taken as proof of data.
    if (forever) {
      OS_EVENT_FLAG_WAIT(&pipe->not_empty, 1, OS_FLAG_ANY | OS_FLAG_CONSUME, nullptr);
      continue;
    }
    // ticks of -2 means a single check. It needs its own test because ticks_left returns at least
    // 1 and would otherwise allow a wait.
    if (ticks == -2 || remaining <= 0) {
      logger_print(LOG_DEBUG, "OS_PIPE_RECV_WAIT: error %d\n", OS_ETIMEDOUT);
      break;
    }
    uint64_t before = os_time_get_ticks();
    if (OS_EVENT_FLAG_TIMEDWAIT(&pipe->not_empty, 1, OS_FLAG_ANY | OS_FLAG_CONSUME, nullptr,
                                remaining) != OS_OK) {
      got = reserve_read(pipe, max_length, &pos, &n);  // data may have raced the time-out
      break;
    }
    remaining -= int(os_time_get_ticks() - before);
    if (remaining <= 0) {
      got = reserve_read(pipe, max_length, &pos, &n);
      break;
    }
  }
  waiting_add(&pipe->receivers_waiting, -1);
  if (got) {
    copy_out(pipe, pos, buffer, n);
    int before = commit_read(pipe, n);
    OS_FATAL_ASSERT(before == 1);
    os_event_flag_set(&pipe->data_removed, 1, OS_FLAG_OR);
  }
  if (os_sem_post(&pipe->rd_lock) != OS_OK)
    logger_print(LOG_DEBUG, "OS_PIPE_RECV_WAIT: Failed to unlock mutex (status %d) for %s\n", -1,
                 pipe->name);
  set_errno(0);
  // Finding no data in time gives 0 with errno 0, whereas failing to get the reader lock in time
  // gives OS_TIMEOUT above.
  return got ? n : 0;
}

int os_pipe_recv_wait_forever(os_pipe *pipe, void *buffer, int max_length) {
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD);
  return OS_PIPE_RECV_WAIT(pipe, buffer, max_length, -1);
}

// ---- queues --------------------------------------------------------------------

int OS_QUEUE_CREATE(os_queue *queue, const char *name, void *buffer, int count, int message_size) {
  queue->created = 0;
  // Dividing instead of multiplying keeps the test itself from overflowing. It limits the ring to
  // 1 << 30 bytes, so count * message_size below fits an int.
  if (count <= 0 || message_size <= 0 || count > (1 << 30) / message_size) {
    logger_print(LOG_DEBUG, "OS_QUEUE_CREATE: bad size %d x %d for %s\n", count, message_size,
                 name ? name : "");
    return OS_FAIL;
  }
  queue->message_size = uint32_t(message_size);
  int st = OS_PIPE_CREATE(&queue->pipe, name, buffer, count * message_size);
  if (st == OS_OK) queue->created = 1;
  return st;
}

int os_queue_delete(os_queue *queue) {
  if (!queue->created) return OS_NOT_CREATED;
  return OS_PIPE_DELETE(&queue->pipe);
}

// Returns from the function that uses it if the queue was not created. That test comes first
// because message_size is set only during creation.
#define QUEUE_CHECK(queue, size)                            \
  if (!(queue)->created) return OS_NOT_CREATED;             \
  OS_FATAL_ASSERT(uint32_t(size) == (queue)->message_size)

int OS_QUEUE_SEND_TRYWAIT(os_queue *queue, const void *message, int size) {
  QUEUE_CHECK(queue, size);
  return OS_PIPE_SEND_TRYWAIT(&queue->pipe, message, size);
}

int OS_QUEUE_SEND_WAIT(os_queue *queue, const void *message, int size) {
  QUEUE_CHECK(queue, size);
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD);
  return OS_PIPE_SEND_TIMEDWAIT(&queue->pipe, message, size, -1);
}

int os_queue_send_timedwait(os_queue *queue, const void *message, int size, int ticks) {
  QUEUE_CHECK(queue, size);
  return OS_PIPE_SEND_TIMEDWAIT(&queue->pipe, message, size, ticks);
}

int os_queue_send_overwrite(os_queue *queue, const void *message, int size) {
  QUEUE_CHECK(queue, size);
  return os_pipe_send_overwrite(&queue->pipe, message, size);
}

int os_queue_recv_trywait(os_queue *queue, void *buffer, int size) {
  if (!queue->created) return OS_NOT_CREATED;
  // The buffer may be larger than a message here, unlike in the waiting forms. Just one message is
  // requested, so the ring stays aligned to whole messages.
  OS_FATAL_ASSERT(uint32_t(size) >= queue->message_size);
  return os_pipe_recv_trywait(&queue->pipe, buffer, int(queue->message_size));
}

int OS_QUEUE_RECV_WAIT(os_queue *queue, void *buffer, int size) {
  QUEUE_CHECK(queue, size);
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD);
  return OS_PIPE_RECV_WAIT(&queue->pipe, buffer, size, -1);
}

// Returns the message size, 0 if no message came in time, or OS_TIMEOUT if the reader lock was not
// obtained in time.
int os_queue_recv_timedwait(os_queue *queue, void *buffer, int size, int ticks) {
  QUEUE_CHECK(queue, size);
  return OS_PIPE_RECV_WAIT(&queue->pipe, buffer, size, ticks);
}

int os_queue_space(os_queue *queue) {
  if (!queue) return OS_FAIL;
  if (!queue->created) return OS_NOT_CREATED;
  os_irq_guard masked;
  // A ring of 10 messages of 16 bytes with 3 in use has 112 bytes free, giving 7. Messages still
  // being copied out count as used, and the answer may be out of date once interrupts are
  // unmasked.
  return queue->pipe.free / int(queue->message_size);
}

int OS_QUEUE_RESET(os_queue *queue) {
  if (!queue->created) return OS_NOT_CREATED;
  os_pipe *p = &queue->pipe;
  int result = OS_OK;
  // Stays masked from the checks to the emptying, so that no sender or receiver can reserve in
  // between.
  os_irq_guard masked;
  if (p->senders_waiting) {
    logger_print(LOG_DEBUG, "OS_QUEUE_RESET: Still %d senders waiting on queue %s\n",
                 p->senders_waiting, p->name);
    result = OS_FAIL;
  } else if (p->receivers_waiting) {
    logger_print(LOG_DEBUG, "OS_QUEUE_RESET: Still %d receivers waiting on queue %s\n",
                 p->receivers_waiting, p->name);
    result = OS_FAIL;
  } else if (p->readers_in_progress) {
    logger_print(LOG_DEBUG, "OS_QUEUE_RESET: Still %d receivers reading queue %s\n",
                 p->readers_in_progress, p->name);
    result = OS_FAIL;
  } else if (p->writers_in_progress) {
    logger_print(LOG_DEBUG, "OS_QUEUE_RESET: Still %d senders writing queue %s\n",
                 p->writers_in_progress, p->name);
    result = OS_FAIL;
  }
  // Emptying the ring under a sender or receiver that is still copying
  // would let its commit push the counts past the ring's size, so the ring
  // is then left as it is; waiting callers have reserved nothing.
  if (p->readers_in_progress == 0 && p->writers_in_progress == 0) {
    p->free = p->size;
    p->queued = 0;
    p->write_pos = p->read_pos = 0;
    p->pending_written = p->pending_freed = 0;
  }
  return result;
}
