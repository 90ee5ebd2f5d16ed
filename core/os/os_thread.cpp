// Threads of the OS layer: creation through the thread shell, the tracking
// table that links host threads to their records, suspend and resume, the
// deletion hand-shake, listings, sleeps and the small helpers.
//
// Locking: the tracking table is guarded by g_track_lock (a claim is one
// step under it). A record's fields are written by its creator before the
// thread starts and afterwards only by the thread itself, except
// deletion_state, which both sides of the deletion hand-shake change with
// atomic compare-and-swap steps.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/tool/tool_dev.h"
#include "platform/kernel.h"

// Runs each OS-layer thread on a host thread bound to a caller-supplied record. OS_THREAD_CREATE
// fills the record and starts thread_shell, which stores it under a thread key, enters it in the
// tracking table and calls the entry function. Calls that take no record, such as the stream
// getters and OS_THREAD_AWAIT_DELETION, find it through that key and so serve only threads started
// here. For deletion, a thread offers itself and a deleter claims, cancels and joins it, unless
// the offer times out first; deletion_state decides which side wins. Listings work from a copy of
// the table, and tick sleeps become nanosecond sleeps.
int os_await_deletion_ticks = 60 * OS_TICKS_PER_SECOND;

namespace {

struct track_entry {
  pthread_t handle;
  // A null record marks a free slot; handle is then stale and must not be used.
  os_thread *record;
};

pthread_mutex_t g_track_lock = PTHREAD_MUTEX_INITIALIZER;
track_entry g_track[OS_THREAD_TRACK_MAX];
pthread_key_t g_thread_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
// Stays false when the key could not be created; lookups of the current record then give null.
bool g_key_ok = false;

pthread_mutex_t g_streams_lock = PTHREAD_MUTEX_INITIALIZER;
FILE *g_std_in, *g_std_out, *g_std_err;

// Recursive, so a thread may take it again while holding it, but must release it as often as it
// took it.
pthread_mutex_t g_sched_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Runs once per process through pthread_once, so a failure here is not retried.
void thread_key_once() {
  if (pthread_key_create(&g_thread_key, nullptr) != 0)
    logger_print(LOG_DEBUG, "OS: thread_key_once: Error creating key\n");
  else
    g_key_ok = true;
}

void track_add(os_thread *record) {
  pthread_mutex_lock(&g_track_lock);
  for (track_entry &e : g_track) {
    if (e.record == nullptr) {
      // Must run on the tracked thread itself. The handle comes from pthread_self() because
      // pthread_create may not yet have stored record->handle when the new thread gets here.
      e.handle = pthread_self();
      e.record = record;
      pthread_mutex_unlock(&g_track_lock);
      return;
    }
  }
  // The lock is dropped before logging. With a full table the thread still runs; it is just absent
  // from listings, and its later removal logs a miss.
  pthread_mutex_unlock(&g_track_lock);
  logger_print(LOG_DEBUG,
               "OS: Out of space for tracking thread details. Thread list is now out of date\n");
}

void track_remove(os_thread *record) {
  bool found = false;
  pthread_mutex_lock(&g_track_lock);
  for (track_entry &e : g_track) {
    if (e.record == record) {
      e.record = nullptr;
      found = true;
      break;
    }
  }
  pthread_mutex_unlock(&g_track_lock);
  if (!found) logger_print(LOG_DEBUG, "OS: Didnt find thread tracking details to remove\n");
}

// The steps after the entry call run only when entry returns. pthread_exit and cancellation leave
// from inside entry, so those paths take the record out of the table themselves.
void *thread_shell(void *arg) {
  os_thread *record = static_cast<os_thread *>(arg);
  if (pthread_once(&g_key_once, thread_key_once) != 0)
    logger_print(LOG_DEBUG, "OS: thread_shell: Error on once init\n");
  // Must precede entry, or OS_THREAD_CURRENT_POINTER would give null inside it.
  if (g_key_ok) pthread_setspecific(g_thread_key, record);
  sigset_t all;
  sigfillset(&all);
  // With every signal blocked here, signals sent to the process are left to threads that do not
  // block them.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  record->host_tid = int(syscall(SYS_gettid));
  // The host allows 16 bytes for a thread name including its terminator, so a 20-character name
  // shows its first 15 there; record->name keeps the longer form.
  char host_name[16];
  strncpy(host_name, record->name, 15);
  host_name[15] = 0;
  pthread_setname_np(pthread_self(), host_name);
  // Comes after host_tid is set, because the listing uses that id to look the thread up in /proc.
  track_add(record);

  record->entry(record->arg1, record->arg2);

  // A thread that offered itself for deletion has already left the table.
  if (__atomic_load_n(&record->deletion_state, __ATOMIC_ACQUIRE) == OS_DELETION_NONE)
    track_remove(record);
  os_sem_delete(&record->suspend_sem);
  // A thread that ends this way is not joined, so it is detached to let the host free its
  // resources.
  if (pthread_detach(pthread_self()) != 0)
    logger_print(LOG_DEBUG, "OS_THREAD_CLEANEXIT: Failed to detach task\n");
  return nullptr;
}

// The three streams are opened once and shared by all records. One that failed to open stays null
// and is tried again at the next thread creation.
void open_shared_streams() {
  pthread_mutex_lock(&g_streams_lock);
  if (!g_std_in) g_std_in = tool_fopen("/tool/dbg", "r");
  if (!g_std_out) g_std_out = tool_fopen("/tool/dbg", "w");
  if (!g_std_err) g_std_err = tool_fopen("/tool/dbg", "w");
  pthread_mutex_unlock(&g_streams_lock);
}

}  // namespace

// A null name becomes an empty one. too_long_fmt must take a string and then an int, and
// OS_NAME_MAX must be at most 31 to leave room for the terminator in dst.
void os_name_copy(char dst[32], const char *name, const char *too_long_fmt) {
  if (!name) name = "";
  size_t n = strlen(name);
  if (n > size_t(OS_NAME_MAX)) {
    logger_print(LOG_DEBUG, too_long_fmt, name, OS_NAME_MAX);
    n = OS_NAME_MAX;
  }
  memcpy(dst, name, n);
  dst[n] = 0;
}

int OS_CURRENT_CONTEXT() { return kernel::context_get(); }

uint32_t os_irq_disable() { return kernel::irq_disable(); }
void os_irq_restore(uint32_t state) { kernel::irq_restore(state); }
int os_irq_masked() { return kernel::irq_masked(); }

// The record belongs to the caller and must outlive the thread, which works on it directly.
// Everything is filled in before pthread_create, since the new thread may run before this call
// returns.
int OS_THREAD_CREATE(os_thread *record, const char *name, os_thread_entry_fn entry, int arg1,
                     void *arg2, void *stack_base, uint32_t stack_size, int priority) {
  if (!record) return OS_FAIL;
  // Remembered so that creation still fails below if the assertion returns.
  bool refuse = stack_base == nullptr;
  // A missing stack is reported; the host thread would not need it, but a
  // caller that passes none has a fault that must not pass silently.
  void *stack_address = stack_base;
  OS_USER_ASSERT(stack_address, 0);
  os_name_copy(record->name, name,
               "OS_THREAD_CREATE: Threadname (%s) longer than %d characters.. truncating\n");
  open_shared_streams();
  record->std_in = g_std_in;
  record->std_out = g_std_out;
  record->std_err = g_std_err;
  record->spare = 0;
  record->privileged_files = 0;
  if (!g_std_in || !g_std_out || !g_std_err)
    logger_print(LOG_DEBUG, "OS_THREAD_CREATE: Error opening a file (%p/%p/%p)\n",
                 (void *)g_std_in, (void *)g_std_out, (void *)g_std_err);
  record->arg2 = arg2;
  record->ready_for_deletion = 0;
  record->deletion_state = OS_DELETION_NONE;
  record->entry = entry;
  record->arg1 = arg1;
  record->stack_base = stack_base;
  record->stack_size = stack_size;
  record->host_tid = 0;
  // Starts at 0, so a suspend waits until a resume posts.
  OS_SEM_CREATE(&record->suspend_sem, record->name, 0);

  pthread_attr_t attr;
  // pthread_attr_init comes last in the chain, so attr exists only when every other check has
  // passed; after that, only a failed stack size needs the destroy.
  bool attr_ok = !refuse && entry != nullptr && priority >= 1 && priority <= 30 &&
                 pthread_attr_init(&attr) == 0;
  if (attr_ok) {
    // Only the size reaches the host: small requests are raised to the minimum, while the record
    // keeps the requested size and stack_base for the listing.
    size_t host_stack = stack_size < OS_HOST_MIN_STACK ? OS_HOST_MIN_STACK : stack_size;
    attr_ok = pthread_attr_setstacksize(&attr, host_stack) == 0;
    if (!attr_ok) pthread_attr_destroy(&attr);
  }
  if (!attr_ok) {
    logger_print(LOG_DEBUG, "OS_THREAD_CREATE: Failed setting attributes on task %s\n",
                 record->name);
    // Set on this path too, so os_thread_record_name still answers for a refused record. A
    // matching magic is therefore no proof that a thread runs.
    record->magic = OS_THREAD_MAGIC;
    return OS_FAIL;
  }
  // Priority is only kept in the record; the host attributes carry nothing but the stack size.
  record->priority = priority;
  record->magic = OS_THREAD_MAGIC;
  int err = pthread_create(&record->handle, &attr, thread_shell, record);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    logger_print(LOG_DEBUG, "OS_THREAD_CREATE: Failed to create task %s (%d/%s)\n",
                 record->name, err, strerror(err));
    return OS_FAIL;
  }
  return OS_OK;
}

// Gives null in interrupt context, without a key, and on threads not started by thread_shell. The
// pthread_once call is repeated here because this may run before any thread was created.
os_thread *OS_THREAD_CURRENT_POINTER() {
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_ISR) return nullptr;
  pthread_once(&g_key_once, thread_key_once);
  if (!g_key_ok) return nullptr;
  return static_cast<os_thread *>(pthread_getspecific(g_thread_key));
}

// Doubles as the validity test for other calls. A null or misaligned pointer is turned away before
// magic is read through it, so an address ending in 2 gives null.
const char *os_thread_record_name(const os_thread *record) {
  if (!record || (reinterpret_cast<uintptr_t>(record) & 3) != 0) return nullptr;
  if (record->magic != OS_THREAD_MAGIC) return nullptr;
  return record->name;
}

void OS_THREAD_SUSPEND(os_thread *record) {
  os_thread *os_thread_struct = record;
  OS_USER_ASSERT(os_thread_struct == OS_THREAD_CURRENT_POINTER(), 0);
  // A thread without a record that passes null satisfies the comparison above, null against null,
  // and leaves here.
  if (!record) return;
  __atomic_store_n(&record->spare, 1u, __ATOMIC_RELEASE);  // shown as SUSP
  if (OS_SEM_WAIT(&record->suspend_sem) != OS_OK)
    logger_print(LOG_DEBUG, "OS_THREAD_SUSPEND() failed (errno=%d)\n", errno);
  __atomic_store_n(&record->spare, 0u, __ATOMIC_RELEASE);
}

// Lets the wait in OS_THREAD_SUSPEND return. The context check comes before the null check, so
// even a null record is fatal from an interrupt.
void os_thread_resume(os_thread *record) {
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() != OS_CONTEXT_ISR);
  if (record) os_sem_post(&record->suspend_sem);
}

void OS_THREAD_YIELD() {
  if (sched_yield() != 0) logger_print(LOG_DEBUG, "OS_THREAD_YIELD() failed (errno=%d)\n", errno);
}

// Returns the previous priority and changes only the record. For a thread at 10, passing 0 returns
// 10 and changes nothing, 20 returns 10 and stores 20, and 31 logs and returns 10 with nothing
// stored; the result alone does not reveal the refusal.
int OS_THREAD_CHANGE_PRIORITY(os_thread *record, int priority) {
  if (!os_thread_record_name(record)) {
    logger_print(LOG_DEBUG,
                 "OS_THREAD_CHANGE_PRIORITY: Failed to get current scheduling params for %s\n",
                 "unknown");
    return OS_FAIL;
  }
  int old = __atomic_load_n(&record->priority, __ATOMIC_ACQUIRE);
  if (priority > 0) {
    if (priority > 30) {
      logger_print(LOG_DEBUG,
                   "OS_THREAD_CHANGE_PRIORITY(%s, %d): Failed to set new scheduling params\n",
                   record->name, priority);
      return old;
    }
    __atomic_store_n(&record->priority, priority, __ATOMIC_RELEASE);
  }
  return old;
}

// Expands to a complete getter body, including its returns. A missing record and an unset stream
// both log and give null.
#define STREAM_GET(which, field)                                                        \
  os_thread *t = OS_THREAD_CURRENT_POINTER();                                           \
  if (!t) {                                                                             \
    logger_print(LOG_DEBUG, "OS_THREAD_" which "_GET: Couldn't get the current thread pointer\n"); \
    return nullptr;                                                                     \
  }                                                                                     \
  if (!t->field) {                                                                      \
    logger_print(LOG_DEBUG, "OS_THREAD_" which "_GET: Error: Not yet set\n");           \
    return nullptr;                                                                     \
  }                                                                                     \
  return t->field;

FILE *OS_THREAD_STDIN_GET() { STREAM_GET("STDIN", std_in) }
FILE *OS_THREAD_STDOUT_GET() { STREAM_GET("STDOUT", std_out) }
FILE *OS_THREAD_STDERR_GET() { STREAM_GET("STDERR", std_err) }

// Replaces the pointer in the caller's own record only. The earlier stream is not closed, as other
// threads may share it.
void OS_THREAD_STDIN_SET(FILE *stream) {
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (!t) {
    logger_print(LOG_DEBUG, "OS_THREAD_STDIN_SET: Couldn't get the current thread pointer\n");
    return;
  }
  t->std_in = stream;
}

void OS_THREAD_STDOUT_SET(FILE *stream) {
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (!t) {
    logger_print(LOG_DEBUG, "OS_THREAD_STDOUT_SET: Couldn't get the current thread pointer\n");
    return;
  }
  t->std_out = stream;
}

// Ends the calling thread from any call depth. The end of thread_shell is not reached, so the
// table entry is removed here.
void OS_THREAD_CLEANEXIT(int value) {
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (t) track_remove(t);
  // pthread_exit does not return; the loop only makes that explicit.
  for (;;) {
    if (pthread_detach(pthread_self()) != 0)
      logger_print(LOG_DEBUG, "OS_THREAD_CLEANEXIT: Failed to detach task\n");
    pthread_exit(reinterpret_cast<void *>(intptr_t(value)));
  }
}

void OS_THREAD_AWAIT_DELETION() {
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (!t) return;
  // Leaves the table before offering, so later listings do not touch a thread that may be
  // cancelled at any moment.
  track_remove(t);
  // Deferred cancellation takes effect only at cancellation points, such as the pthread_testcancel
  // calls below, not in the middle of other work.
  int st = pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  if (st != 0) logger_print(LOG_DEBUG, "OS: pthread_setcanceltype status %d\n", st);
  st = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  if (st != 0) logger_print(LOG_DEBUG, "OS: pthread_setcancelstate status %d\n", st);
  int expected = OS_DELETION_NONE;
  __atomic_compare_exchange_n(&t->deletion_state, &expected, OS_DELETION_OFFERED, false,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  t->ready_for_deletion = 1;
  // Checks for cancellation once per tick; the default limit amounts to 60 seconds.
  for (int i = 0; i < os_await_deletion_ticks; i++) {
    pthread_testcancel();
    OS_SLEEP(1);
  }
  // Succeeds only if no deleter has claimed the thread. Once this is stored, a deleter's own
  // exchange fails, so it will not cancel or join a thread that is going on.
  expected = OS_DELETION_OFFERED;
  if (__atomic_compare_exchange_n(&t->deletion_state, &expected, OS_DELETION_GAVE_UP, false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    logger_print(LOG_DEBUG,
                 "OS_THREAD_AWAIT_DELETION: thread %s was not cancelled after %d seconds, "
                 "ending anyway\n",
                 t->name, os_await_deletion_ticks / OS_TICKS_PER_SECOND);
    // Back in the entry function, the thread can end normally. The state is no longer
    // OS_DELETION_NONE, so thread_shell skips a second table removal.
    return;
  }
  // The deleter has claimed this thread and is about to cancel it.
  for (;;) {
    // Returning here would let thread_shell detach the thread while the deleter is joining it.
    pthread_testcancel();
    OS_SLEEP(1);
  }
}

// Waits for the offer, claims it, then cancels and joins. A negative wait_ticks sets no limit, 0
// checks once, and 3 checks four times with three one-tick sleeps between.
int OS_THREAD_DELETE_WAIT(os_thread *record, int wait_ticks) {
  if (!os_thread_record_name(record)) return OS_FAIL;
  for (int waited = 0;; waited++) {
    int st = __atomic_load_n(&record->deletion_state, __ATOMIC_ACQUIRE);
    if (st == OS_DELETION_OFFERED) break;
    if (st == OS_DELETION_GAVE_UP || (wait_ticks >= 0 && waited >= wait_ticks)) {
      logger_print(LOG_DEBUG, "OS_THREAD_DELETE_WAIT: thread %s was not offered for deletion\n",
                   record->name);
      return OS_FAIL;
    }
    OS_SLEEP(1);
  }
  int expected = OS_DELETION_OFFERED;
  // The thread may give up between the load above and this step, so the claim is made only if the
  // offer still stands.
  if (!__atomic_compare_exchange_n(&record->deletion_state, &expected, OS_DELETION_CLAIMED,
                                   false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    logger_print(LOG_DEBUG, "OS_THREAD_DELETE_WAIT: thread %s was not offered for deletion\n",
                 record->name);
    return OS_FAIL;
  }
  int st = pthread_cancel(record->handle);
  if (st != 0)
    logger_print(LOG_DEBUG,
                 "OS_THREAD_DELETE_WAIT: Failed to cancel thread %s (status = %d, errno = %d)\n",
                 record->name, st, errno);
  void *result = nullptr;
  // Once the join succeeds the thread no longer uses its record, so the semaphore can go.
  st = pthread_join(record->handle, &result);
  if (st != 0) {
    logger_print(LOG_DEBUG,
                 "OS_THREAD_DELETE_WAIT: Failed to join thread %s (status = %d, errno = %d)\n",
                 record->name, st, errno);
    return OS_FAIL;
  }
  if (result != PTHREAD_CANCELED)
    logger_print(LOG_DEBUG,
                 "OS_THREAD_DELETE_WAIT: pthread_join, thread %s was not cancelled, result = "
                 "0x%08x\n",
                 record->name, unsigned(uintptr_t(result)));
  // A cancelled thread never reaches the matching delete in thread_shell.
  os_sem_delete(&record->suspend_sem);
  return OS_OK;
}

// Cancels without the hand-shake and without joining, so a return of OS_OK does not mean that the
// thread has ended yet.
int os_thread_delete(os_thread *record) {
  if (!os_thread_record_name(record) || pthread_cancel(record->handle) != 0) {
    logger_print(LOG_DEBUG, "Failed to delete thread %s\n",
                 record && os_thread_record_name(record) ? record->name : "?");
    return OS_FAIL;
  }
  pthread_mutex_lock(&g_track_lock);
  // The cancelled thread will not reach its own removal in thread_shell. Finding no entry is not
  // an error here.
  for (track_entry &e : g_track)
    if (e.record == record) e.record = nullptr;
  pthread_mutex_unlock(&g_track_lock);
  return OS_OK;
}

namespace {

uint64_t thread_cpu_us(pthread_t handle) {
  clockid_t cid;
  struct timespec ts;
  // A clock that cannot be read counts as 0. As an example, 2 s and 500000 ns give 2000500.
  if (pthread_getcpuclockid(handle, &cid) != 0 || clock_gettime(cid, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000ull + uint64_t(ts.tv_nsec) / 1000u;
}

// The host scheduler's state letter of a thread, from /proc.
char host_state(int tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  FILE *f = fopen(path, "r");
  if (!f) return '?';
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The name field stands in parentheses and may itself contain ')' or spaces, so the last ')' is
  // sought: "12 (a) b) S" yields 'S'.
  const char *p = strrchr(buf, ')');
  return (p && p[1] == ' ') ? p[2] : '?';
}

}  // namespace

void os_thread_list(FILE *stream) {
  if (!stream) return;
  track_entry snapshot[OS_THREAD_TRACK_MAX];
  pthread_mutex_lock(&g_track_lock);
  // Copying keeps the lock short, as the /proc reads and the printing happen after it is released.
  // The records are not copied, so they must stay in memory until the listing is done.
  memcpy(snapshot, g_track, sizeof snapshot);
  pthread_mutex_unlock(&g_track_lock);
  uint64_t total = 0;
  for (const track_entry &e : snapshot)
    if (e.record) total += thread_cpu_us(e.handle);
  for (const track_entry &e : snapshot) {
    const os_thread *t = e.record;
    if (!t) continue;
    const char *name = t->name[0] ? t->name : "NoName";
    const char *state = "????";
    // Checked first because a suspended thread is waiting on a semaphore, which the host would
    // report as ordinary sleep.
    if (__atomic_load_n(&t->spare, __ATOMIC_ACQUIRE)) {
      state = "SUSP";
    } else {
      switch (host_state(t->host_tid)) {
        case 'R': state = "RUN"; break;
        case 'S': case 'D': state = "SLEEP"; break;
        case 'T': case 't': state = "SUSP"; break;
        case 'Z': case 'X': state = "EXIT"; break;
        default: break;
      }
    }
    fprintf(stream, "<Thread: %s (%04x) / ", name, unsigned(t->host_tid));
    fprintf(stream, "ExecMS: %lu / ", (unsigned long)(thread_cpu_us(e.handle) / 1000));
    fprintf(stream, "State: %s / ", state);
    fprintf(stream, "Pri: %d / ", t->priority);
    fprintf(stream, "CurPri: %d / ", t->priority);
    // Prints the low 32 bits only: 0x7f1234567890 appears as 34567890.
    fprintf(stream, "StackBase: %08x / ", unsigned(uintptr_t(t->stack_base)));
    fprintf(stream, "StackSize: %d", int(t->stack_size));
    fprintf(stream, ">\r\n");
  }
  fprintf(stream, "Total Time (All threads) :%lu mS\n", (unsigned long)(total / 1000));
}

int os_thread_tracked_count() {
  int n = 0;
  pthread_mutex_lock(&g_track_lock);
  for (const track_entry &e : g_track)
    if (e.record) n++;
  pthread_mutex_unlock(&g_track_lock);
  return n;
}

// Zero or negative ticks only yield the processor, and outside thread context the call logs and
// returns without sleeping.
void OS_SLEEP(int ticks) {
  int ctx = OS_CURRENT_CONTEXT();
  if (ctx != OS_CONTEXT_THREAD) {
    logger_print(LOG_DEBUG, "OS_SLEEP at bad context (%d)\n", ctx);
    return;
  }
  if (ticks <= 0) {
    sched_yield();
    return;
  }
  // Widened to 64 bits before multiplying, so large tick counts do not overflow. At 100 ticks per
  // second, 250 ticks would become 2 s and 500000000 ns.
  uint64_t ns = uint64_t(ticks) * (1000000000ull / OS_TICKS_PER_SECOND);
  os_nanosleep(long(ns / 1000000000ull), long(ns % 1000000000ull));
}

void os_nanosleep(long seconds, long nanoseconds) {
  struct timespec ts = {seconds, nanoseconds};
  // After a signal, nanosleep has written the remaining time back into ts, so the loop sleeps only
  // for the rest. Any other error ends the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int os_ticks_per_second() { return OS_TICKS_PER_SECOND; }
int os_ms_per_tick() { return OS_MS_PER_TICK; }
uint64_t os_time_get_ticks() {
  return kernel::clock_ns() / (1000000000ull / OS_TICKS_PER_SECOND);
}

// Excludes only threads that also take this lock; the host scheduler itself keeps running others.
int os_scheduler_lock() {
  pthread_mutex_lock(&g_sched_lock);
  return OS_OK;
}

int os_scheduler_unlock() {
  pthread_mutex_unlock(&g_sched_lock);
  return OS_OK;
}

void *os_mem_alloc(size_t size) {
  OS_FATAL_ASSERT(OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD);
  return heap_malloc(size);
}

void os_mem_free(void *block) { heap_free(block); }
