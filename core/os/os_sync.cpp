// Semaphores, recursive mutexes, event flag groups and mailboxes of the OS
// layer, on POSIX mutexes and condition variables with the monotonic clock.
//
// Each record's own kernel mutex guards its count, value or message; the
// recursive mutex's owner and nesting count are changed only by the owner
// (read by others with atomic loads).
#include <errno.h>
#include <string.h>
#include <time.h>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/os_private.h"
#include "platform/kernel.h"

namespace {

// Timed waits compare their deadline with the clock chosen here. It must stay the one
// os_deadline_after_ticks reads, or time-outs would be measured against an unrelated time.
void cond_init(pthread_cond_t *cond) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &a);
  pthread_condattr_destroy(&a);
}

// Waits on cond until pred holds; ticks < 0 without limit. Returns true when
// pred holds, false on time-out. The caller holds lock.
template <typename Pred>
bool cond_wait_ticks(pthread_cond_t *cond, pthread_mutex_t *lock, int ticks, Pred pred) {
  if (ticks < 0) {
    while (!pred()) pthread_cond_wait(cond, lock);
    return true;
  }
  struct timespec deadline = os_deadline_after_ticks(ticks);
  // pred is tested before any waiting, so a limit of 0 still succeeds if it already holds. The
  // deadline is absolute and computed once, so wake-ups that find pred false do not lengthen the
  // wait. After a time-out pred is tested once more, as it may have become true before the lock
  // was regained.
  while (!pred()) {
    if (pthread_cond_timedwait(cond, lock, &deadline) == ETIMEDOUT) return pred();
  }
  return true;
}

bool thread_context_check(const char *call, const char *name) {
  int ctx = OS_CURRENT_CONTEXT();
  if (ctx == OS_CONTEXT_THREAD) return true;
  logger_print(LOG_DEBUG, "%s %s at bad context (%d)\n", call, name ? name : "", ctx);
  OS_USER_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD, ctx);
  return false;
}

void wait_context_check() {
  int ctx = OS_CURRENT_CONTEXT();
  OS_USER_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD, ctx);
}

}  // namespace

// Negative ticks count as 0, giving the present time. The result is a point in time and not a
// duration, as pthread_cond_timedwait expects.
struct timespec os_deadline_after_ticks(int ticks) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ns = uint64_t(ticks < 0 ? 0 : ticks) * (1000000000ull / OS_TICKS_PER_SECOND);
  ts.tv_sec += time_t(ns / 1000000000ull);
  ts.tv_nsec += long(ns % 1000000000ull);
  // Keeps tv_nsec below one second, as timed waits require. Adding 2,500,000,000 ns to a tv_nsec
  // of 700,000,000 gives 2 s and 1,200,000,000 ns, which is carried to 3 s and 200,000,000 ns. One
  // carry is enough, since both parts were below a second.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// ---- semaphores -----------------------------------------------------------

int OS_SEM_CREATE(os_sem *sem, const char *name, int initial) {
  os_name_copy(sem->name, name,
               "OS_SEM_CREATE: Semaphore name (%s) longer than %d characters.. truncating\n");
  pthread_mutex_init(&sem->lock, nullptr);
  cond_init(&sem->cond);
  // The initial count is the number of takes that succeed before one has to wait: 1 makes a lock,
  // 0 something that must first be posted.
  sem->count = initial;
  return OS_OK;
}

int os_sem_delete(os_sem *sem) {
  if (!sem) return OS_FAIL;
  pthread_cond_destroy(&sem->cond);
  pthread_mutex_destroy(&sem->lock);
  return OS_OK;
}

// The count is tested and lowered under one hold of the lock, so two woken threads cannot take the
// same unit. A negative `ticks` waits without limit; a time-out leaves the count unchanged.
static int sem_take(os_sem *sem, int ticks) {
  pthread_mutex_lock(&sem->lock);
  bool got = cond_wait_ticks(&sem->cond, &sem->lock, ticks, [&] { return sem->count > 0; });
  if (got) sem->count--;
  pthread_mutex_unlock(&sem->lock);
  return got ? OS_OK : OS_TIMEOUT;
}

int OS_SEM_WAIT(os_sem *sem) {
  thread_context_check("OS_SEM_WAIT", sem ? sem->name : "");
  if (!sem) {
    logger_print(LOG_DEBUG, "OS_SEM_WAIT bad semaphore pointer\n");
    os_sem *sem_struct = sem;
    OS_USER_ASSERT(sem_struct != NULL, 0);
    return OS_FAIL;
  }
  return sem_take(sem, -1) == OS_OK ? OS_OK : OS_FAIL;
}

// Never waits for a unit. An empty semaphore gives OS_FAIL and not OS_TIMEOUT, so callers cannot
// tell it from a null pointer by the result.
int os_sem_trywait(os_sem *sem) {
  if (!sem) return OS_FAIL;
  pthread_mutex_lock(&sem->lock);
  int r = OS_FAIL;
  if (sem->count > 0) {
    sem->count--;
    r = OS_OK;
  }
  pthread_mutex_unlock(&sem->lock);
  return r;
}

int os_sem_timedwait(os_sem *sem, int ticks) {
  if (!sem) return OS_FAIL;
  wait_context_check();
  // A negative limit becomes 0 here, because sem_take would treat it as a wait without limit.
  if (ticks < 0) ticks = 0;
  return sem_take(sem, ticks);
}

int os_sem_post(os_sem *sem) {
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() != OS_CONTEXT_ISR);
  if (!sem) return OS_FAIL;
  pthread_mutex_lock(&sem->lock);
  sem->count++;
  // One post adds one unit, so waking one waiter is enough. The count has no upper bound; a
  // semaphore used as a lock relies on each post matching a take.
  pthread_cond_signal(&sem->cond);
  pthread_mutex_unlock(&sem->lock);
  return OS_OK;
}

int os_sem_peek(os_sem *sem, int *count) {
  if (!sem || !count) return OS_FAIL;
  pthread_mutex_lock(&sem->lock);
  *count = sem->count;
  pthread_mutex_unlock(&sem->lock);
  return OS_OK;
}

// ---- recursive mutexes ------------------------------------------------------

int os_mutex_create(os_mutex *mutex, const char *name) {
  os_name_copy(mutex->name, name,
               "OS_SEM_CREATE: Semaphore name (%s) longer than %d characters.. truncating\n");
  pthread_mutex_init(&mutex->kernel, nullptr);
  mutex->owner = pthread_t();
  __atomic_store_n(&mutex->count, 0u, __ATOMIC_RELEASE);
  return OS_OK;
}

// Can be called without holding the mutex. Only a thread itself stores its own id as owner, so a
// concurrent change by others cannot make this true for the wrong thread. The count is tested
// first because the owner field means nothing while it is 0.
static bool mutex_owned_by_caller(os_mutex *mutex) {
  if (__atomic_load_n(&mutex->count, __ATOMIC_ACQUIRE) == 0) return false;
  pthread_t owner = __atomic_load_n(&mutex->owner, __ATOMIC_ACQUIRE);
  return pthread_equal(owner, pthread_self());
}

int os_mutex_lock(os_mutex *mutex) {
  // A nested lock only raises the count. Taking the kernel mutex again from the same thread would
  // block it on itself.
  if (mutex_owned_by_caller(mutex)) {
    __atomic_add_fetch(&mutex->count, 1u, __ATOMIC_ACQ_REL);
    return OS_OK;
  }
  pthread_mutex_lock(&mutex->kernel);
  // The owner is stored before the count, so a thread that sees this count of 1 also sees who
  // holds the mutex.
  __atomic_store_n(&mutex->owner, pthread_self(), __ATOMIC_RELEASE);
  __atomic_store_n(&mutex->count, 1u, __ATOMIC_RELEASE);
  return OS_OK;
}

// Fails only when another thread holds the mutex; the owner nests just as in os_mutex_lock and
// must unlock once for each success.
int os_mutex_trylock(os_mutex *mutex) {
  if (mutex_owned_by_caller(mutex)) {
    __atomic_add_fetch(&mutex->count, 1u, __ATOMIC_ACQ_REL);
    return OS_OK;
  }
  if (pthread_mutex_trylock(&mutex->kernel) != 0) return OS_FAIL;
  __atomic_store_n(&mutex->owner, pthread_self(), __ATOMIC_RELEASE);
  __atomic_store_n(&mutex->count, 1u, __ATOMIC_RELEASE);
  return OS_OK;
}

int os_lazy_mutex_lock(os_lazy_mutex *lazy, const char *name) {
  {
    // Masking makes the test and the creation one step, so two first users cannot both initialise
    // the mutex. `made` must be 0 before first use. The lock itself is taken after the masked
    // block, since it may wait.
    os_irq_guard masked;
    if (!lazy->made) {
      os_mutex_create(&lazy->mutex, name);
      lazy->made = 1;
    }
  }
  return os_mutex_lock(&lazy->mutex);
}

int os_lazy_mutex_unlock(os_lazy_mutex *lazy) { return os_mutex_unlock(&lazy->mutex); }

int os_mutex_unlock(os_mutex *mutex) {
  if (!mutex_owned_by_caller(mutex)) return OS_FAIL;
  // Only the outermost unlock releases the kernel mutex: after two locks, the first unlock leaves
  // the count at 1. The owner is cleared before the release, as clearing it afterwards could wipe
  // out the id of the next owner.
  if (__atomic_sub_fetch(&mutex->count, 1u, __ATOMIC_ACQ_REL) == 0) {
    __atomic_store_n(&mutex->owner, pthread_t(), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&mutex->kernel);
  }
  return OS_OK;
}

int os_mutex_delete(os_mutex *mutex) {
  pthread_mutex_destroy(&mutex->kernel);
  return OS_OK;
}

// ---- event flags --------------------------------------------------------------

static void flag_context_check() {
  int ctx = OS_CURRENT_CONTEXT();
  OS_USER_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD ||
                     OS_CURRENT_CONTEXT() == OS_CONTEXT_SYSTEM_INIT,
                 ctx);
}

int OS_EVENT_FLAG_CREATE(os_event_flag *flag, const char *name) {
  flag_context_check();
  os_name_copy(flag->name, name,
               "OS_EVENT_FLAG_CREATE: Event flag name (%s) longer than %d characters.. truncating\n");
  pthread_mutex_init(&flag->lock, nullptr);
  cond_init(&flag->cond);
  flag->value = 0;
  return OS_OK;
}

int os_event_flag_delete(os_event_flag *flag) {
  flag_context_check();
  pthread_cond_destroy(&flag->cond);
  pthread_mutex_destroy(&flag->lock);
  return OS_OK;
}

int os_event_flag_set(os_event_flag *flag, uint32_t bits, int operation) {
  if (operation != OS_FLAG_OR && operation != OS_FLAG_AND) return OS_OK;
  pthread_mutex_lock(&flag->lock);
  if (operation == OS_FLAG_OR) {
    // Waiters may want different patterns, so all of them are woken and each tests its own.
    flag->value |= bits;
    pthread_cond_broadcast(&flag->cond);
  } else {
    // Clearing bits cannot satisfy a waiter, because flag_holds depends on bits being set. Nobody
    // is woken.
    flag->value &= bits;
  }
  pthread_mutex_unlock(&flag->lock);
  return OS_OK;
}

namespace {

// Normalises wait options: any wins over all; neither is logged and taken
// as all.
uint32_t flag_options(const char *call, uint32_t options) {
  if (!(options & (OS_FLAG_ANY | OS_FLAG_ALL))) {
    logger_print(LOG_DEBUG, "%s: Invalid options %x\n", call, options);
    options |= OS_FLAG_ALL;
  }
  return options;
}

// With value 5 and pattern 3 only bit 0 matches, so the any form holds and the all form does not.
// Any is tested first and so wins if both are given.
bool flag_holds(uint32_t value, uint32_t pattern, uint32_t options) {
  if (options & OS_FLAG_ANY) return (value & pattern) != 0;
  return (value & pattern) == pattern;
}

// Takes the satisfied condition: returns the value and consumes if asked.
uint32_t flag_take(os_event_flag *flag, uint32_t pattern, uint32_t options) {
  // The value is read before the pattern is cleared, so the caller sees the bits that woke it.
  // From value 7 with pattern 3, consuming returns 7 and leaves 4. The caller must hold the flag's
  // lock.
  uint32_t v = flag->value;
  if (options & OS_FLAG_CONSUME) flag->value &= ~pattern;
  return v;
}

int flag_wait(const char *call, os_event_flag *flag, uint32_t pattern, uint32_t options,
              uint32_t *out_bits, int ticks) {
  wait_context_check();
  options = flag_options(call, options);
  pthread_mutex_lock(&flag->lock);
  bool ok = cond_wait_ticks(&flag->cond, &flag->lock, ticks,
                            [&] { return flag_holds(flag->value, pattern, options); });
  // Still under the lock that saw the condition hold, so no other waiter can consume the bits in
  // between. After a time-out nothing is consumed and out_bits is not written.
  uint32_t v = ok ? flag_take(flag, pattern, options) : 0;
  pthread_mutex_unlock(&flag->lock);
  if (!ok) return OS_TIMEOUT;
  if (out_bits) *out_bits = v;
  return OS_OK;
}

}  // namespace

int OS_EVENT_FLAG_WAIT(os_event_flag *flag, uint32_t pattern, uint32_t options,
                       uint32_t *out_bits) {
  return flag_wait("OS_EVENT_FLAG_WAIT", flag, pattern, options, out_bits, -1);
}

int OS_EVENT_FLAG_TIMEDWAIT(os_event_flag *flag, uint32_t pattern, uint32_t options,
                            uint32_t *out_bits, int ticks) {
  // Negative limits become 0, because flag_wait takes them as no limit.
  return flag_wait("OS_EVENT_FLAG_TIMEDWAIT", flag, pattern, options, out_bits,
                   ticks < 0 ? 0 : ticks);
}

// Returns the flag value itself and not a status code: 0 means the condition did not hold, and
// out_bits is then left alone.
uint32_t OS_EVENT_FLAG_TRYWAIT(os_event_flag *flag, uint32_t pattern, uint32_t options,
                               uint32_t *out_bits) {
  wait_context_check();
  options = flag_options("OS_EVENT_FLAG_TRYWAIT", options);
  pthread_mutex_lock(&flag->lock);
  uint32_t v = 0;
  if (flag_holds(flag->value, pattern, options)) v = flag_take(flag, pattern, options);
  pthread_mutex_unlock(&flag->lock);
  if (v && out_bits) *out_bits = v;
  return v;
}

uint32_t os_event_flag_peek(os_event_flag *flag) {
  pthread_mutex_lock(&flag->lock);
  uint32_t v = flag->value;
  pthread_mutex_unlock(&flag->lock);
  return v;
}

// ---- mailboxes ------------------------------------------------------------------

int os_mailbox_create(os_mailbox *mailbox, const char *name) {
  os_name_copy(mailbox->name, name,
               "OS_SEM_CREATE: Mailbox name (%s) longer than %d characters.. truncating\n");
  // The two semaphores describe one message slot: `empty` starts at 1 because the slot can be
  // filled, and `full` at 0 because there is nothing to read yet.
  OS_SEM_CREATE(&mailbox->full, mailbox->name, 0);
  OS_SEM_CREATE(&mailbox->empty, mailbox->name, 1);
  memset(mailbox->message, 0, sizeof mailbox->message);
  return OS_OK;
}

int os_mailbox_delete(os_mailbox *mailbox) {
  os_sem_delete(&mailbox->full);
  os_sem_delete(&mailbox->empty);
  return OS_OK;
}

namespace {

// ticks: -1 without limit, -3 do not wait (try form), else the limit.
constexpr int MAILBOX_TRY = -3;

int mailbox_take(os_sem *sem, int ticks) {
  // The try form checks only that it is not in an interrupt, while the waiting forms require
  // thread context. A failed try returns OS_FAIL, an expired limit OS_TIMEOUT.
  if (ticks == MAILBOX_TRY) {
    OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() != OS_CONTEXT_ISR);
    return os_sem_trywait(sem);
  }
  wait_context_check();
  if (ticks < 0) return sem_take(sem, -1);
  return sem_take(sem, ticks);
}

// Taking `empty` gives the sender sole use of the slot, so the copy needs no further lock. `full`
// is posted only after the copy, or a receiver could read a half-written message. A second send
// waits until the first message is received.
int mailbox_send(os_mailbox *mailbox, const uint32_t message[4], int ticks) {
  int r = mailbox_take(&mailbox->empty, ticks);
  if (r != OS_OK) return r;
  memcpy(mailbox->message, message, sizeof mailbox->message);
  os_sem_post(&mailbox->full);
  return OS_OK;
}

int mailbox_recv(os_mailbox *mailbox, uint32_t message[4], int ticks) {
  int r = mailbox_take(&mailbox->full, ticks);
  if (r != OS_OK) return r;
  memcpy(message, mailbox->message, sizeof mailbox->message);
  // Posted after the copy out, so that the next sender cannot overwrite the message while it is
  // being read.
  os_sem_post(&mailbox->empty);
  return OS_OK;
}

}  // namespace

int os_mailbox_send_wait(os_mailbox *m, const uint32_t msg[4]) { return mailbox_send(m, msg, -1); }
int os_mailbox_send_timedwait(os_mailbox *m, const uint32_t msg[4], int ticks) {
  // Negative limits become 0, so that a caller's -1 or -3 is not taken for the unlimited or the
  // try form.
  return mailbox_send(m, msg, ticks < 0 ? 0 : ticks);
}
int os_mailbox_send_trywait(os_mailbox *m, const uint32_t msg[4]) {
  return mailbox_send(m, msg, MAILBOX_TRY);
}
int os_mailbox_recv_wait(os_mailbox *m, uint32_t msg[4]) { return mailbox_recv(m, msg, -1); }
int os_mailbox_recv_timedwait(os_mailbox *m, uint32_t msg[4], int ticks) {
  // Limited in the same way as the timed send: a negative value takes a message already present,
  // or times out at once.
  return mailbox_recv(m, msg, ticks < 0 ? 0 : ticks);
}
int os_mailbox_recv_trywait(os_mailbox *m, uint32_t msg[4]) {
  return mailbox_recv(m, msg, MAILBOX_TRY);
}
