// The earlier RTOS calls over the OS layer. The only state of its own is the
// priority each thread remembered with NU_NO_PREEMPT, kept per thread.
#include "core/os/rtos_nuke.h"

#include "core/log/logger.h"
#include "core/os/os_assert.h"

namespace {

// Translates the earlier call interface into OS-layer calls. Most waiting calls split the suspend
// value three ways, into a try, an endless wait or a timed wait, and then fold the OS result into
// the earlier codes. Some calls, such as the mutex ones and the creation of tasks, semaphores and
// event groups, pass the OS result through unchanged. Queue sizes are converted between 32-bit
// words here and bytes below.
thread_local int t_remembered_priority = 0;

// The OS layer's wait argument for a suspend value (-1 without limit).
int wait_ticks(int32_t suspend) { return suspend < 0 ? -1 : int(suspend); }

}  // namespace

int nuke_create_task(os_thread *task, const char *name, os_thread_entry_fn entry, int arg1,
                     void *arg2, void *stack, uint32_t stack_size, int priority) {
  return OS_THREAD_CREATE(task, name, entry, arg1, arg2, stack, stack_size, priority);
}

os_thread *nuke_current_task() { return OS_THREAD_CURRENT_POINTER(); }

void nuke_relinquish() { OS_THREAD_YIELD(); }

// The answer is the opposite option, so a caller can pass it back later to undo the change.
// Preemption itself is not altered; only the priority is remembered and put back.
int nuke_change_preemption(int option) {
  os_thread *self = OS_THREAD_CURRENT_POINTER();
  if (option == NU_NO_PREEMPT) {
    // A priority of 0 only asks for the current one.
    if (self) t_remembered_priority = OS_THREAD_CHANGE_PRIORITY(self, 0);
    return NU_PREEMPT;
  }
  if (option == NU_PREEMPT) {
    // 0 means that nothing was remembered on this thread. The value is not cleared after use, so a
    // second NU_PREEMPT applies it again.
    if (self && t_remembered_priority > 0) OS_THREAD_CHANGE_PRIORITY(self, t_remembered_priority);
    return NU_NO_PREEMPT;
  }
  logger_print(LOG_DEBUG, "ERROR: Bad preemption option passed\n");
  return NU_BAD_PREEMPT_ANSWER;
}

uint8_t nuke_change_priority(os_thread *task, int priority) {
  // Valid priorities, 1 to 30, fit the byte. A failure result is narrowed the same way, so it
  // cannot be recognised as a negative number.
  return uint8_t(OS_THREAD_CHANGE_PRIORITY(task, priority));
}

int nuke_delete_task(os_thread *task) { return os_thread_delete(task); }
void nuke_sleep(int ticks) { OS_SLEEP(ticks); }
int nuke_ticks_per_second() { return NU_TICKS_PER_SECOND; }
int nuke_ms_per_tick() { return NU_MS_PER_TICK; }
// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ticks; compare times by unsigned
// difference.
uint32_t nuke_retrieve_clock() { return uint32_t(os_time_get_ticks()); }

int nuke_allocate_memory(void *, void **out, size_t size, int32_t) {
  if (!out) return NU_NO_MEMORY;
  *out = os_mem_alloc(size);
  return *out ? NU_SUCCESS : NU_NO_MEMORY;
}

int nuke_deallocate_memory(void *block) {
  os_mem_free(block);
  return NU_SUCCESS;
}

int nuke_create_semaphore(os_sem *sem, const char *name, int initial, int) {
  return OS_SEM_CREATE(sem, name, initial);
}

int nuke_delete_semaphore(os_sem *sem) { return os_sem_delete(sem); }

// A time-out and any other failure both come back as NU_UNAVAILABLE.
int nuke_obtain_semaphore(os_sem *sem, int32_t suspend) {
  if (suspend == NU_NO_SUSPEND) return os_sem_trywait(sem) == OS_OK ? NU_SUCCESS : NU_UNAVAILABLE;
  if (suspend < 0) return OS_SEM_WAIT(sem) == OS_OK ? NU_SUCCESS : NU_UNAVAILABLE;
  return os_sem_timedwait(sem, int(suspend)) == OS_OK ? NU_SUCCESS : NU_UNAVAILABLE;
}

int nuke_release_semaphore(os_sem *sem) {
  return os_sem_post(sem) == OS_OK ? NU_SUCCESS : NU_INVALID_SEMAPHORE;
}

int nuke_create_mutex(os_mutex *mutex, const char *name) { return os_mutex_create(mutex, name); }

int nuke_obtain_mutex(os_mutex *mutex, int wait) {
  return wait ? os_mutex_lock(mutex) : os_mutex_trylock(mutex);
}

int nuke_release_mutex(os_mutex *mutex) { return os_mutex_unlock(mutex); }

int nuke_create_event_group(os_event_flag *group, const char *name) {
  return OS_EVENT_FLAG_CREATE(group, name);
}

int nuke_delete_event_group(os_event_flag *group) { return os_event_flag_delete(group); }

// The operation is checked before the group, so a call with both wrong reports
// NU_INVALID_OPERATION.
int nuke_set_events(os_event_flag *group, uint32_t bits, int operation) {
  int op;
  if (operation == NU_OR)
    op = OS_FLAG_OR;
  else if (operation == NU_AND)
    op = OS_FLAG_AND;
  else
    return NU_INVALID_OPERATION;
  if (!group) return NU_INVALID_GROUP;
  return os_event_flag_set(group, bits, op) == OS_OK ? NU_SUCCESS : NU_INVALID_GROUP;
}

int NU_Retrieve_Events(os_event_flag *group, uint32_t bits, int operation, uint32_t *out,
                       int32_t suspend) {
  // Indexed by the operation code, so the order must follow NU_OR, NU_OR_CONSUME, NU_AND,
  // NU_AND_CONSUME (0 to 3).
  static const uint32_t options[4] = {
      OS_FLAG_ANY,
      OS_FLAG_ANY | OS_FLAG_CONSUME,
      OS_FLAG_ALL,
      OS_FLAG_ALL | OS_FLAG_CONSUME,
  };
  if (operation < 0 || operation > 3) return NU_INVALID_OPERATION;
  if (!group) return NU_INVALID_GROUP;
  uint32_t taken = 0;
  int result;
  if (suspend == NU_NO_SUSPEND) {
    result = int(OS_EVENT_FLAG_TRYWAIT(group, bits, options[operation], &taken));
  } else if (suspend < 0) {
    OS_EVENT_FLAG_WAIT(group, bits, options[operation], &taken);
    result = NU_SUCCESS;
  } else {
    result = OS_EVENT_FLAG_TIMEDWAIT(group, bits, options[operation], &taken, int(suspend)) == OS_OK
                 ? NU_SUCCESS
                 : NU_TIMEOUT;
  }
  // Written after a time-out as well; taken starts at 0. The early refusals above leave *out
  // untouched.
  if (out) *out = taken;
  return result;
}

int nuke_create_queue(os_queue *queue, const char *name, void *start, uint32_t size, int type,
                      uint32_t message_size, int suspend_type) {
  if (type != NU_FIXED_SIZE || suspend_type != NU_FIFO) os_fatal_error(0, "nuke.c", __LINE__, "Assert fail ");
  // start holds size words: as many whole messages as fit there.
  if (message_size == 0 || message_size > 0x1FFFFFFF || size / message_size == 0) {
    logger_print(LOG_DEBUG, "NUKE: queue %s of %u words cannot hold a %u-word message\n",
                 name ? name : "", unsigned(size), unsigned(message_size));
    return OS_FAIL;
  }
  // With 10 words and 4-word messages this makes 2 messages of 16 bytes and leaves 2 words unused.
  return OS_QUEUE_CREATE(queue, name, start, int(size / message_size), int(message_size * 4));
}

int nuke_send_to_queue(os_queue *queue, const void *message, uint32_t size, int32_t suspend) {
  if (size > 0x1FFFFFFF) return OS_FAIL;
  int bytes = int(size * 4);
  int r;
  if (suspend == NU_NO_SUSPEND) {
    r = OS_QUEUE_SEND_TRYWAIT(queue, message, bytes);
    // Every OS_FAIL of the try is reported as a full queue, whatever its cause.
    if (r == OS_FAIL) return NU_QUEUE_FULL;
  } else if (suspend < 0) {
    r = OS_QUEUE_SEND_WAIT(queue, message, bytes);
  } else {
    r = os_queue_send_timedwait(queue, message, bytes, int(suspend));
    if (r == OS_TIMEOUT) return NU_TIMEOUT;
  }
  return r == OS_OK ? NU_SUCCESS : OS_FAIL;
}

// On success the byte count is turned back into words, so 16 bytes received give *actual = 4. On
// failure *actual is not written, and callers that do not need it may pass null.
int nuke_receive_from_queue(os_queue *queue, void *buffer, uint32_t size, uint32_t *actual,
                            int32_t suspend) {
  if (size > 0x1FFFFFFF) return OS_FAIL;
  int bytes = int(size * 4);
  int r;
  if (suspend == NU_NO_SUSPEND) {
    r = os_queue_recv_trywait(queue, buffer, bytes);
    if (r == OS_FAIL) return NU_QUEUE_EMPTY;
    if (r < 0) return OS_FAIL;
  } else if (suspend < 0) {
    r = OS_QUEUE_RECV_WAIT(queue, buffer, bytes);
    if (r < 0) return r;
  } else {
    // suspend is positive in this branch, so wait_ticks hands it on unchanged.
    r = os_queue_recv_timedwait(queue, buffer, bytes, wait_ticks(suspend));
    // Nothing received within the limit is a time-out as well.
    if (r == OS_TIMEOUT || r == 0) return NU_TIMEOUT;
    if (r < 0) return OS_FAIL;
  }
  if (actual) *actual = uint32_t(r) / 4;
  return NU_SUCCESS;
}

int nuke_create_mailbox(os_mailbox *mailbox, const char *name) {
  if (!mailbox) return NU_INVALID_MAILBOX;
  return os_mailbox_create(mailbox, name) == OS_OK ? NU_SUCCESS : NU_INVALID_MAILBOX;
}

int nuke_delete_mailbox(os_mailbox *mailbox) {
  if (!mailbox) return NU_INVALID_MAILBOX;
  return os_mailbox_delete(mailbox) == OS_OK ? NU_SUCCESS : NU_INVALID_MAILBOX;
}

// A time-out keeps its own code, while all other failures are folded into NU_MAILBOX_FULL, even
// when waiting without limit.
int nuke_send_to_mailbox(os_mailbox *mailbox, const uint32_t message[4], int32_t suspend) {
  int r;
  if (suspend == NU_NO_SUSPEND)
    r = os_mailbox_send_trywait(mailbox, message);
  else if (suspend < 0)
    r = os_mailbox_send_wait(mailbox, message);
  else
    r = os_mailbox_send_timedwait(mailbox, message, int(suspend));
  if (r == OS_OK) return NU_SUCCESS;
  return r == OS_TIMEOUT ? NU_TIMEOUT : NU_MAILBOX_FULL;
}

int nuke_receive_from_mailbox(os_mailbox *mailbox, uint32_t message[4], int32_t suspend) {
  int r;
  if (suspend == NU_NO_SUSPEND)
    r = os_mailbox_recv_trywait(mailbox, message);
  else if (suspend < 0)
    r = os_mailbox_recv_wait(mailbox, message);
  else
    r = os_mailbox_recv_timedwait(mailbox, message, int(suspend));
  if (r == OS_OK) return NU_SUCCESS;
  return r == OS_TIMEOUT ? NU_TIMEOUT : NU_MAILBOX_EMPTY;
}

void nuke_path_to_slashes(char *path) {
  if (!path) return;
  // The length stays the same, so no extra room is needed, but path must be writable and
  // terminated.
  for (char *p = path; *p; p++)
    if (*p == '\\') *p = '/';
}
