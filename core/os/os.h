// The portable OS layer: named threads, counting semaphores, recursive
// mutexes, event flag groups, one-message mailboxes, byte pipes and
// fixed-size message queues, interrupt records with deferred handlers,
// execution contexts, tick sleeps and the scheduler lock.
//
// Every object is a plain record owned by the caller; the layer allocates
// nothing for it. Names are at most 31 characters; a longer name is cut to
// 31 after a log line. Results: 0 success, -1 failure, -2 time-out,
// -3 queue not created (core/errors.h). Waits count ticks of 10 ms; a wait
// of -1 is without limit, and -2 as a pipe send overwrites the oldest bytes.
//
// Host form of the kernel: threads are POSIX threads with their own host
// stacks (the caller's stack base and size are recorded, and the host stack
// is never smaller than OS_HOST_MIN_STACK); priorities are recorded values
// (an explicit real-time policy needs privileges), kept 1 (most urgent) to
// 30. "Interrupts masked" is the kernel's interrupt lock (platform/kernel.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/errors.h"

// ---- execution contexts, ticks ---------------------------------------

constexpr int OS_CONTEXT_SYSTEM_INIT = 0;
constexpr int OS_CONTEXT_ISR = 1;
constexpr int OS_CONTEXT_DSR = 2;
constexpr int OS_CONTEXT_THREAD = 3;

constexpr int OS_NAME_MAX = 31;
constexpr int OS_TICKS_PER_SECOND = 100;
constexpr int OS_MS_PER_TICK = 10;
constexpr size_t OS_HOST_MIN_STACK = 256 * 1024;
constexpr int OS_THREAD_TRACK_MAX = 1024;
constexpr uint32_t OS_THREAD_MAGIC = 0x16101953;

int OS_CURRENT_CONTEXT();
void OS_SLEEP(int ticks);
void os_nanosleep(long seconds, long nanoseconds);
int os_ticks_per_second();
int os_ms_per_tick();
uint64_t os_time_get_ticks();
int os_scheduler_lock();
int os_scheduler_unlock();
void *os_mem_alloc(size_t size);
void os_mem_free(void *block);

// Interrupt masking. os_irq_disable returns the state to hand back to
// os_irq_restore; os_irq_guard does both for a scope.
uint32_t os_irq_disable();
void os_irq_restore(uint32_t state);
int os_irq_masked();
struct os_irq_guard {
  uint32_t state;
  os_irq_guard() : state(os_irq_disable()) {}
  ~os_irq_guard() { os_irq_restore(state); }
  os_irq_guard(const os_irq_guard &) = delete;
  os_irq_guard &operator=(const os_irq_guard &) = delete;
};

// ---- semaphores, mutexes, event flags, mailboxes ---------------------
//
// Each record's kernel lock guards its own count, value, owner or message.

struct os_sem {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int32_t count;
  char name[32];
};

struct os_mutex {
  pthread_mutex_t kernel;
  pthread_t owner;  // valid while count > 0
  uint32_t count;   // nesting count; 0 when free
  char name[32];
};

// Event flag wait options (a bit set) and set operations.
constexpr uint32_t OS_FLAG_ANY = 1;
constexpr uint32_t OS_FLAG_ALL = 2;
constexpr uint32_t OS_FLAG_CONSUME = 4;
constexpr int OS_FLAG_OR = 1;
constexpr int OS_FLAG_AND = 2;

struct os_event_flag {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  uint32_t value;
  char name[32];
};

struct os_mailbox {
  os_sem full;   // starts at 0
  os_sem empty;  // starts at 1
  uint32_t message[4];
  char name[32];
};

int OS_SEM_CREATE(os_sem *sem, const char *name, int initial);
int os_sem_delete(os_sem *sem);
int OS_SEM_WAIT(os_sem *sem);
int os_sem_trywait(os_sem *sem);
int os_sem_timedwait(os_sem *sem, int ticks);
int os_sem_post(os_sem *sem);
int os_sem_peek(os_sem *sem, int *count);

int os_mutex_create(os_mutex *mutex, const char *name);
int os_mutex_lock(os_mutex *mutex);
int os_mutex_trylock(os_mutex *mutex);
int os_mutex_unlock(os_mutex *mutex);
int os_mutex_delete(os_mutex *mutex);
// A mutex made on its first lock, for module state that may be used
// before any start function of its module ran (zero-initialised).
struct os_lazy_mutex {
  os_mutex mutex;
  int made;
};
int os_lazy_mutex_lock(os_lazy_mutex *lazy, const char *name);
int os_lazy_mutex_unlock(os_lazy_mutex *lazy);

int OS_EVENT_FLAG_CREATE(os_event_flag *flag, const char *name);
int os_event_flag_delete(os_event_flag *flag);
int os_event_flag_set(os_event_flag *flag, uint32_t bits, int operation);
int OS_EVENT_FLAG_WAIT(os_event_flag *flag, uint32_t pattern, uint32_t options,
                       uint32_t *out_bits);
int OS_EVENT_FLAG_TIMEDWAIT(os_event_flag *flag, uint32_t pattern, uint32_t options,
                            uint32_t *out_bits, int ticks);
uint32_t OS_EVENT_FLAG_TRYWAIT(os_event_flag *flag, uint32_t pattern, uint32_t options,
                               uint32_t *out_bits);
// The current bits, without waiting (diagnostics and tests).
uint32_t os_event_flag_peek(os_event_flag *flag);

int os_mailbox_create(os_mailbox *mailbox, const char *name);
int os_mailbox_delete(os_mailbox *mailbox);
int os_mailbox_send_wait(os_mailbox *mailbox, const uint32_t message[4]);
int os_mailbox_send_timedwait(os_mailbox *mailbox, const uint32_t message[4], int ticks);
int os_mailbox_send_trywait(os_mailbox *mailbox, const uint32_t message[4]);
int os_mailbox_recv_wait(os_mailbox *mailbox, uint32_t message[4]);
int os_mailbox_recv_timedwait(os_mailbox *mailbox, uint32_t message[4], int ticks);
int os_mailbox_recv_trywait(os_mailbox *mailbox, uint32_t message[4]);

// ---- threads -----------------------------------------------------------

typedef void (*os_thread_entry_fn)(int arg1, void *arg2);

// Deletion hand-shake between a thread in OS_THREAD_AWAIT_DELETION and the
// thread in OS_THREAD_DELETE_WAIT; exactly one side wins the step out of
// OS_DELETION_OFFERED, so a thread that gave up waiting (and went on to
// end detached) is never cancelled or joined.
constexpr int OS_DELETION_NONE = 0;
constexpr int OS_DELETION_OFFERED = 1;
constexpr int OS_DELETION_CLAIMED = 2;
constexpr int OS_DELETION_GAVE_UP = 3;

struct os_thread {
  pthread_t handle;
  uint32_t magic;
  os_thread_entry_fn entry;
  void *arg2;
  int arg1;
  volatile uint32_t ready_for_deletion;
  FILE *std_in;
  FILE *std_out;
  FILE *std_err;
  char name[32];
  os_sem suspend_sem;
  // What the caller asked for; the host thread runs on a host stack.
  void *stack_base;
  uint32_t stack_size;
  int priority;
  int deletion_state;  // OS_DELETION_*, changed with atomic steps
  int host_tid;        // the host's thread id, for listings
  uint32_t spare;
  uint32_t privileged_files;  // sees hidden files, may touch system files
};

int OS_THREAD_CREATE(os_thread *record, const char *name, os_thread_entry_fn entry,
                     int arg1, void *arg2, void *stack_base, uint32_t stack_size,
                     int priority);
os_thread *OS_THREAD_CURRENT_POINTER();
const char *os_thread_record_name(const os_thread *record);
void OS_THREAD_SUSPEND(os_thread *record);
void os_thread_resume(os_thread *record);
void OS_THREAD_YIELD();
int OS_THREAD_CHANGE_PRIORITY(os_thread *record, int priority);
FILE *OS_THREAD_STDIN_GET();
FILE *OS_THREAD_STDOUT_GET();
FILE *OS_THREAD_STDERR_GET();
void OS_THREAD_STDIN_SET(FILE *stream);
void OS_THREAD_STDOUT_SET(FILE *stream);
[[noreturn]] void OS_THREAD_CLEANEXIT(int value);
void OS_THREAD_AWAIT_DELETION();
// Waits (at most wait_ticks; -1 without limit) for the thread to offer
// itself, then cancels and joins it. Returns 0 when the thread is gone and
// its record and stack belong to the caller again; -1 when it was not
// deleted (it never offered itself in time, or gave up waiting and ended on
// its own): the caller must then keep its record and stack.
int OS_THREAD_DELETE_WAIT(os_thread *record, int wait_ticks = -1);
int os_thread_delete(os_thread *record);
void os_thread_list(FILE *stream);
// Number of threads in the tracking table (tests and diagnostics).
int os_thread_tracked_count();

// How long OS_THREAD_AWAIT_DELETION waits to be deleted, in ticks (60 s);
// tests shorten it.
extern int os_await_deletion_ticks;

// ---- pipes and queues ----------------------------------------------------
//
// The counters and positions change only with interrupts masked; copies in
// and out of the ring run unmasked, each into its own reserved stretch.

struct os_pipe {
  os_sem rd_lock;
  os_sem wr_lock;
  os_event_flag not_empty;
  os_event_flag data_removed;
  uint8_t *buffer;
  int32_t size;
  int32_t write_pos;
  int32_t read_pos;
  int32_t pending_written;
  int32_t pending_freed;
  int32_t queued;
  int32_t free;
  int32_t senders_waiting;
  int32_t receivers_waiting;
  int32_t writers_in_progress;
  int32_t readers_in_progress;
  char name[32];
};

struct os_queue {
  uint32_t created;
  uint32_t message_size;
  os_pipe pipe;
};

int OS_PIPE_CREATE(os_pipe *pipe, const char *name, void *buffer, int size);
int OS_PIPE_DELETE(os_pipe *pipe);
int OS_PIPE_SEND_TRYWAIT(os_pipe *pipe, const void *data, int length);
int OS_PIPE_SEND_TIMEDWAIT(os_pipe *pipe, const void *data, int length, int ticks);
int os_pipe_send_wait(os_pipe *pipe, const void *data, int length);
int os_pipe_send_overwrite(os_pipe *pipe, const void *data, int length);
int os_pipe_recv_trywait(os_pipe *pipe, void *buffer, int max_length);
int OS_PIPE_RECV_WAIT(os_pipe *pipe, void *buffer, int max_length, int ticks);
int os_pipe_recv_wait_forever(os_pipe *pipe, void *buffer, int max_length);

int OS_QUEUE_CREATE(os_queue *queue, const char *name, void *buffer, int count,
                    int message_size);
int os_queue_delete(os_queue *queue);
int OS_QUEUE_SEND_TRYWAIT(os_queue *queue, const void *message, int size);
int OS_QUEUE_SEND_WAIT(os_queue *queue, const void *message, int size);
int os_queue_send_timedwait(os_queue *queue, const void *message, int size, int ticks);
int os_queue_send_overwrite(os_queue *queue, const void *message, int size);
int os_queue_recv_trywait(os_queue *queue, void *buffer, int size);
int OS_QUEUE_RECV_WAIT(os_queue *queue, void *buffer, int size);
int os_queue_recv_timedwait(os_queue *queue, void *buffer, int size, int ticks);
int os_queue_space(os_queue *queue);
int OS_QUEUE_RESET(os_queue *queue);

// ---- interrupts and deferred handlers ---------------------------------

typedef int (*os_isr_fn)(int vector, void *data);   // 1 when handled
typedef void (*os_dsr_fn)(int vector, void *data);

struct os_interrupt {
  int vector;  // -1 for a pure deferred handler (HISR)
  int priority;
  os_isr_fn isr;
  os_dsr_fn dsr;
  void *data;
  int attached;
  int masked;
  char name[32];
};

int OS_INTERRUPT_CREATE(os_interrupt *record, const char *name, int vector, int priority,
                        os_isr_fn isr, os_dsr_fn dsr, void *data);
int os_interrupt_attach(os_interrupt *record);
int os_interrupt_detach(os_interrupt *record);
int os_interrupt_delete(os_interrupt *record);
int OS_INTERRUPT_POST_HISR(os_interrupt *record);
// Raises an attached interrupt's vector as a device would (platform models).
int os_interrupt_raise(int vector);

// The interrupt controller, per vector (0..OS_INTERRUPT_VECTORS-1): mask
// and unmask (a masked vector is not delivered), acknowledge, and the
// trigger mode. Each returns 0, or -1 for a vector out of range.
constexpr int OS_INTERRUPT_VECTORS = 128;
int os_interrupt_mask(int vector);
int os_interrupt_unmask(int vector);
int os_interrupt_acknowledge(int vector);
int os_interrupt_configure(int vector, int level_triggered, int rising_edge);
// 1 when the vector is masked, 0 when not, -1 out of range.
int os_interrupt_masked(int vector);
// Waits until every deferred handler posted so far has run.
void os_interrupt_flush();

// Copies name into a 32-byte object name, cutting it to 31 characters after
// the log line made from fmt (which takes the name and 31). Shared by every
// named object of the layer.
void os_name_copy(char dst[32], const char *name, const char *too_long_fmt);
