// The millisecond timer service, driven by the millisecond interrupt
// (core/os/ints_arm.h): its millisecond clock, a pool of 200 software
// timers counted in milliseconds, a table of per-millisecond callbacks, the
// once-a-second callbacks (run in the interrupt, or one after the other by
// the thread "SEC_TICK"), the ring of calls deferred to the handler
// "TIMERHISR", and the OS layer's timer records (`os_timer`) over it all.
//
// Contexts: the tick, direct timer callbacks, per-millisecond callbacks
// and interrupt-table second callbacks run in interrupt context and may
// only use calls allowed there; deferred timer callbacks and deferred calls
// run in TIMERHISR (deferred context); thread-table second callbacks run in
// SEC_TICK and may block, delaying the entries after them.
//
// The clock: until the first tick the count follows the kernel clock
// (1 at the process start), so stamps taken before the millisecond
// interrupt runs are continuous with those after it; from the first tick
// on, each tick adds one. The count wraps at 2^32.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- time -----------------------------------------------------------------

// Milliseconds since start; wraps at 2^32.
uint32_t timerfn_get_ms();
uint64_t timerfn_get_ms64();
// The count ms from now.
uint32_t timerfn_deadline(uint32_t ms);
// 1 when the deadline has been reached ((deadline - now) as a signed value
// <= 0), else 0; exact across the wrap for deadlines within 2^31 ms.
int timerfn_expired(uint32_t deadline);
// Milliseconds since stamp.
uint32_t timerfn_elapsed_ms(uint32_t stamp);

// ---- the timer service -------------------------------------------------------

constexpr int TIMERFN_POOL_SIZE = 200;
constexpr int TIMERFN_TABLE_SLOTS = 32;   // each callback table
constexpr int TIMERFN_TABLE_MAX = 30;     // entries a table accepts
constexpr int TIMERFN_RING_SLOTS = 64;    // deferred calls; holds at most 63
constexpr int TIMERFN_FILE_MAX = 100;     // a second callback's file name, with its NUL
constexpr int TIMERFN_SEC_PRIORITY = 8;
constexpr uint32_t TIMERFN_SEC_STACK = 8192;
constexpr uint32_t TIMERFN_RELOAD_MAX = 0x7FFFFFFF;
constexpr uint32_t TIMERFN_SEC_BIT = 1;   // bit of the "SEC_TICK" event flag
constexpr int TIMERFN_START_FAILED = 103;  // exit status when the service cannot start

struct timerfn_desc;
// A timer's callback: node is the pool node when the callback is called
// directly in the tick, NULL when it runs deferred in TIMERHISR.
typedef void (*timerfn_callback_fn)(void *arg, timerfn_desc *node);
// A deferred call.
typedef void (*timerfn_call_fn)(void *arg);
// A per-millisecond callback; it receives the service's count.
typedef void (*timerfn_tick_fn)(uint32_t ms);
// A once-a-second callback; it receives `soft_secs`.
typedef void (*timerfn_sec_fn)(uint32_t secs, void *arg);

// A timer descriptor and pool node. Callers fill count, callback, arg,
// direct and reload; the service fills the rest in its own copy.
struct timerfn_desc {
  timerfn_desc *prev;            // active and held lists: newer node
  const timerfn_desc *identity;  // the caller's descriptor that started it
  int32_t count;                 // remaining milliseconds; expires when <= 0 at a tick
  timerfn_callback_fn callback;  // may be NULL
  void *arg;
  uint32_t direct;        // 1 call in the tick, 0 through TIMERHISR
  timerfn_desc *next;     // lists: older node (free list: next free)
  uint32_t reload;        // reload interval in ms, 0 one-shot
  // The service's own bookkeeping of a pool node.
  uint32_t state;         // free, active or held
  uint32_t seen;          // count of the tick that last visited it
};

// A once-a-second callback entry.
struct timerfn_sec_callback {
  timerfn_sec_fn callback;  // NULL ends the used part of a table
  void *arg;
  uint32_t line;
  char file[TIMERFN_FILE_MAX];
};

// Starts the service (once; later calls return 0 at once): the TIMERHISR
// handler, the pool, the tables, the ring and the SEC_TICK thread. A
// resource that cannot be had ends the program with status 103 (through
// timerfn_start_failed). 0, or -1 when it could not start.
int timerfn_init();
// 1 once timerfn_init has run.
int timerfn_initialised();
// One tick of the service; the millisecond interrupt calls it.
void timerfn_tick();

// Starts a timer from desc (count, callback, arg, direct, reload): its
// copy goes first on the active list. 0, or -1 when the pool is empty, the
// service is not started, desc is NULL or its reload is above
// TIMERFN_RELOAD_MAX.
int timerfn_start(const timerfn_desc *desc);
// A one-shot timer deferred to TIMERHISR, not tied to any descriptor (it
// can only be stopped with timerfn_cancel_callback). 0 or -1.
int timerfn_start_oneshot(int32_t ms, timerfn_callback_fn callback, void *arg);
// Returns the active timer started from desc to the pool. 0, or -1 when
// there is none.
int timerfn_cancel(const timerfn_desc *desc);
// The same for the newest active timer with this callback and argument;
// 0, or 1 when there is none.
int timerfn_cancel_callback(timerfn_callback_fn callback, void *arg);
// Moves the active timer started from desc to the held list, keeping its
// count / moves it back. 0, or -1 when there is none.
int timerfn_hold(const timerfn_desc *desc);
int timerfn_resume(const timerfn_desc *desc);
// The active timer started from desc takes desc's reload interval; its
// count is lowered to that interval when larger. 0, or -1.
int timerfn_set_reload(const timerfn_desc *desc);
// Suspends the calling OS thread for at least ms milliseconds (a deferred
// timer of ms + 1 resumes it). 0, or -1 without sleeping when the caller is
// not an OS thread or no timer could be started.
int timerfn_sleep_ms(int32_t ms);
// Queues fn(arg) for TIMERHISR, which runs at the next tick. 0, 1 when the
// ring is full, -1 for a NULL function.
int timerfn_defer_call(timerfn_call_fn fn, void *arg);

// The per-millisecond table: add 0, 1 full, 2 not started (-1 NULL);
// remove 0, 1 not found (the later entries move up).
int timerfn_add_tick_callback(timerfn_tick_fn fn);
int timerfn_remove_tick_callback(timerfn_tick_fn fn);
// Once-a-second callbacks, called only while `soft_secs` is non-zero:
// the interrupt table, and the SEC_TICK thread's table (line and file name
// are the caller's own, the name cut to 99 characters). Add: 0, 1 full,
// 2 not started, -1 NULL callback. Remove (thread table): 0, or 1 when
// there is none; the later entries keep their order.
int timerfn_add_sec_isr_callback(timerfn_sec_fn callback, void *arg);
int timerfn_add_sec_callback(timerfn_sec_fn callback, void *arg, uint32_t line, const char *file);
int timerfn_remove_sec_callback(timerfn_sec_fn callback, void *arg);
// While SEC_TICK is inside a callback: its entry's line and file name
// (file_size bytes at most, with the NUL; either pointer may be NULL) and
// 0; else -1.
int timerfn_sec_callback_running(uint32_t *line, char *file, size_t file_size);

// Ends the program with status: a start-up resource of the service is
// missing. Tests install a hook instead (it is called, and nothing ends).
void timerfn_start_failed(int status);
typedef void (*timerfn_exit_hook_fn)(int status);
void timerfn_set_exit_hook(timerfn_exit_hook_fn hook);

// Diagnostics: nodes on each list.
int timerfn_active_count();
int timerfn_held_count();
int timerfn_free_count();

// Tests: puts the service back to "not started" (pool, lists, tables and
// ring emptied; the TIMERHISR record, the event flag and the SEC_TICK
// thread are kept and reused by the next timerfn_init).
void timerfn_reset_for_test();
// Tests: sets the service's 32-bit and 64-bit counts (the tick then counts
// on from them).
void timerfn_set_ms_for_test(uint64_t ms64);

// ---- OS timers -----------------------------------------------------------------

constexpr uint32_t OS_TIMER_MAGIC = 0x31121969;
constexpr int OS_TIMER_DIRECT = 1;    // callback in the tick interrupt
constexpr int OS_TIMER_DEFERRED = 2;  // callback in TIMERHISR

struct os_timer {
  uint32_t magic;  // OS_TIMER_MAGIC while the timer exists
  timerfn_desc desc;
  uint32_t active;
  char name[32];
};

// The name argument that asks OS_TIMER_CREATE to keep the record's name.
inline const char *const OS_TIMER_KEEP_NAME =
    reinterpret_cast<const char *>(uintptr_t{OS_TIMER_MAGIC});

// Creates (and with enable 1 starts) a timer of count ms, repeating every
// reload ms (0 one-shot); mode OS_TIMER_DIRECT or OS_TIMER_DEFERRED, any
// other mode is a fatal assertion. 0, -1 for a NULL record, or the start's
// result.
int OS_TIMER_CREATE(os_timer *timer, const char *name, timerfn_callback_fn callback, void *arg,
                    int32_t count, uint32_t reload, int enable, int mode);
// Start a created, inactive timer / stop an active one. -1 for a record
// without the magic, else 0 or the service's result.
int os_timer_enable(os_timer *timer);
int os_timer_disable(os_timer *timer);
// Disables, then clears the magic. 0, or -1 without the magic.
int os_timer_delete(os_timer *timer);
// Disables, then creates again over the same record, keeping its name.
int os_timer_reset(os_timer *timer, timerfn_callback_fn callback, void *arg, int32_t count,
                   uint32_t reload, int enable, int mode);
