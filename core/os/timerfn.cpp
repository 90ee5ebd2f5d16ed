// The millisecond timer service: clock, timer pool, callback tables,
// deferred-call ring, the SEC_TICK thread and the OS timer records.
//
// Node states: NODE_FREE (on the free list, singly linked through next),
// NODE_ACTIVE (on the active list, doubly linked, newest first) and
// NODE_HELD (on the held list, likewise). timerfn_start and
// timerfn_resume make a node active; timerfn_cancel and the expiry of a
// one-shot timer free it; timerfn_hold holds it.
//
// Locking: the pool, the three lists, the callback tables, the ring with
// its indices and "pending" flag, the last second seen and the running
// second callback are changed with interrupts masked (the tick runs in the
// millisecond interrupt, which masks). The counts are atomics, read
// anywhere without masking. timerfn_init runs under g_init_lock so two
// first users cannot start the service twice.
#include "core/os/timerfn.h"

#include <pthread.h>
#include <string.h>

#include <atomic>

#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "platform/kernel.h"
#include "platform/restart.h"

namespace {

// run_timers reads a neighbour's state after a direct callback to learn whether it is still on the
// active list, so a move between lists must also set the state. list_push and free_push do both
// together.
constexpr uint32_t NODE_FREE = 0;
constexpr uint32_t NODE_ACTIVE = 1;
constexpr uint32_t NODE_HELD = 2;

// The callers of ring_put set one of the two function pointers and leave the other null, which is
// how timer_hisr tells which signature to call.
struct ring_slot {
  timerfn_call_fn call;         // a deferred call, or
  timerfn_callback_fn timer;    // a deferred timer callback
  void *arg;
};

// ---- the clock ----
std::atomic<uint64_t> g_ms64{0};
std::atomic<uint32_t> g_ms32{0};
// While this is false the getters compute the time from the kernel clock and ignore g_ms32 and
// g_ms64. The first tick stores the counts before setting it.
std::atomic<bool> g_driven{false};  // false until the first tick

// ---- the service ----
std::atomic<bool> g_initialised{false};
pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;

timerfn_desc g_pool[TIMERFN_POOL_SIZE];
timerfn_desc *g_free = nullptr;
timerfn_desc *g_active = nullptr;
timerfn_desc *g_held = nullptr;

// Used entries of the three tables are packed from index 0, and the first empty entry ends a scan.
// Additions stop at 30 of the 32 slots, so an empty entry is always there to end it.
timerfn_tick_fn g_tick_table[TIMERFN_TABLE_SLOTS];
timerfn_sec_callback g_sec_isr_table[TIMERFN_TABLE_SLOTS];
timerfn_sec_callback g_sec_thread_table[TIMERFN_TABLE_SLOTS];
uint32_t g_last_secs = 0;

// The ring is empty when both indices are equal. One slot stays unused so that a full ring can be
// told from an empty one.
ring_slot g_ring[TIMERFN_RING_SLOTS];
uint32_t g_ring_write = 0;
uint32_t g_ring_read = 0;
// Set by ring_put and cleared by the tick when it posts TIMERHISR, so many deferrals within one
// tick lead to a single post.
int g_pending = 0;

os_interrupt g_hisr;
// The three "made" flags outlive timerfn_reset_for_test, so a later timerfn_init reuses the
// handler, event flag and thread instead of creating them twice.
bool g_hisr_made = false;
os_event_flag g_sec_flag;
bool g_sec_flag_made = false;
os_thread g_sec_thread;
bool g_sec_thread_made = false;
alignas(8) uint8_t g_sec_stack[TIMERFN_SEC_STACK];

int g_sec_running = 0;
uint32_t g_sec_running_line = 0;
// Holds a copy of the file name, not a pointer into the table, because entries shift when an
// earlier one is removed while the callback runs.
char g_sec_running_file[TIMERFN_FILE_MAX];

timerfn_exit_hook_fn g_exit_hook = nullptr;

// The count the clock follows before the first tick: 1 at the kernel
// clock's start.
uint64_t kernel_count() { return 1 + kernel::clock_ns() / 1000000ull; }

// ---- lists (interrupts masked) ----

void list_push(timerfn_desc **head, timerfn_desc *n, uint32_t state) {
  n->prev = nullptr;
  n->next = *head;
  if (*head) (*head)->prev = n;
  *head = n;
  n->state = state;
}

// The head must be the list that n is really on: a node without a newer neighbour is taken to be
// the head and *head is overwritten. The state is left alone, so the caller has to push the node
// onto another list next.
void list_unlink(timerfn_desc **head, timerfn_desc *n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    *head = n->next;
  if (n->next) n->next->prev = n->prev;
  n->prev = n->next = nullptr;
}

// Clearing identity and callback keeps a returned node from carrying its last user's keys. The
// link to the next node is overwritten here, so a list walk that goes on after freeing must have
// saved it.
void free_push(timerfn_desc *n) {
  n->prev = nullptr;
  n->identity = nullptr;
  n->callback = nullptr;
  n->next = g_free;
  g_free = n;
  n->state = NODE_FREE;
}

timerfn_desc *find_identity(timerfn_desc *head, const timerfn_desc *identity) {
  // Timers from timerfn_start_oneshot have a null identity. Without this test,
  // timerfn_cancel(NULL) would match one of them and stop somebody else's timer.
  if (!identity) return nullptr;
  for (timerfn_desc *n = head; n; n = n->next)
    if (n->identity == identity) return n;
  return nullptr;
}

int list_count(const timerfn_desc *head) {
  int count = 0;
  // The bound ends the count at TIMERFN_POOL_SIZE + 1 if the links ever form a loop, instead of
  // spinning with interrupts masked.
  for (const timerfn_desc *n = head; n && count <= TIMERFN_POOL_SIZE; n = n->next) count++;
  return count;
}

// Takes a free node for desc under identity and puts it first on the
// active list; 0 or -1.
int start_node(const timerfn_desc *desc, const timerfn_desc *identity) {
  // The limit keeps the reload representable as a positive int32_t, since run_timers and
  // timerfn_set_reload convert it to the signed count.
  if (!desc || desc->reload > TIMERFN_RELOAD_MAX) return -1;
  os_irq_guard masked;
  // The started flag is tested under the mask, so a reset cannot empty the pool between the test
  // and the taking of the node.
  if (!g_initialised.load() || !g_free) return -1;
  timerfn_desc *n = g_free;
  g_free = n->next;
  n->count = desc->count;
  n->callback = desc->callback;
  n->arg = desc->arg;
  n->direct = desc->direct ? 1 : 0;
  n->reload = desc->reload;
  // Only the address is kept, as a key for later lookups. The node works from its copied fields,
  // so editing the caller's descriptor changes nothing until timerfn_set_reload, and that takes
  // over the reload alone.
  n->identity = identity;
  // A timer started inside a tick is first visited by the next tick.
  n->seen = g_ms32.load();
  list_push(&g_active, n, NODE_ACTIVE);
  return 0;
}

// ---- the ring (interrupts masked) ----

int ring_put(timerfn_call_fn call, timerfn_callback_fn timer, void *arg) {
  os_irq_guard masked;
  // With 64 slots, write index 63 wraps to 0. If the read index is 0 at that moment the ring
  // already holds 63 entries and the call is refused with 1, leaving the queued ones untouched.
  uint32_t next = (g_ring_write + 1) % TIMERFN_RING_SLOTS;
  if (next == g_ring_read) return 1;
  g_ring[g_ring_write] = {call, timer, arg};
  g_ring_write = next;
  g_pending = 1;
  return 0;
}

// Drains the ring until it is empty, including entries added by the calls it makes. One post is
// therefore enough for any number of queued entries.
void timer_hisr(int, void *) {
  for (;;) {
    ring_slot slot;
    {
      // The slot is copied and released under the mask, and the call is made after the mask is
      // lifted. The callback thus runs with interrupts open and may itself queue more work.
      os_irq_guard masked;
      if (g_ring_read == g_ring_write) return;
      slot = g_ring[g_ring_read];
      g_ring_read = (g_ring_read + 1) % TIMERFN_RING_SLOTS;
    }
    if (slot.timer)
      slot.timer(slot.arg, nullptr);
    else if (slot.call)
      slot.call(slot.arg);
  }
}

// Runs from the ring in TIMERHISR, so the tick itself does not touch the event flag that wakes
// SEC_TICK.
void signal_second(void *) { os_event_flag_set(&g_sec_flag, TIMERFN_SEC_BIT, OS_FLAG_OR); }

// ---- tables (interrupts masked) ----

template <typename T, typename Used>
int table_add(T *table, const T &entry, Used used) {
  // The search for a free entry and the write share one masked section, so two adders cannot pick
  // the same slot and the tick cannot see a half-written entry.
  os_irq_guard masked;
  if (!g_initialised.load()) return 2;
  int i = 0;
  while (i < TIMERFN_TABLE_MAX && used(table[i])) i++;
  if (i >= TIMERFN_TABLE_MAX) return 1;
  table[i] = entry;
  return 0;
}

// Removes entry i, moving the later ones up.
template <typename T>
void table_remove_at(T *table, int i) {
  // Shifting keeps the used entries packed and in order. Merely clearing entry i would leave a
  // gap, and scans would stop there and miss the later entries.
  for (; i < TIMERFN_TABLE_SLOTS - 1; i++) table[i] = table[i + 1];
  table[TIMERFN_TABLE_SLOTS - 1] = T{};
}

// ---- the tick ----

// One pass over the active list, newest first. A direct callback may start,
// stop or hold timers: when the node after the one just handled left the
// active list, the pass starts again from the head, skipping every node
// this tick has already visited (and the ones started during it).
void run_timers(uint32_t now) {
  timerfn_desc *n = g_active;
  while (n) {
    // Saved before the callback, because expiry or a cancel relinks n.
    timerfn_desc *next = n->next;
    // Makes a restart from the head harmless: a node already counted down in this tick is passed
    // over, so it cannot lose two milliseconds at once.
    if (n->seen == now) {
      n = next;
      continue;
    }
    n->seen = now;
    int32_t c = n->count;
    // The subtraction is done unsigned because decrementing INT32_MIN as a signed value would be
    // undefined.
    n->count = int32_t(uint32_t(c) - 1u);
    // The test uses the count from before the decrement: a timer started with count 2 is seen as
    // 2, 1 and 0 and expires on the third tick that visits it, while a count of 0 or less expires
    // on the first.
    if (c <= 0) {
      // Copied out first, since free_push clears the node's callback.
      timerfn_callback_fn callback = n->callback;
      void *arg = n->arg;
      bool direct = n->direct != 0;
      if (n->reload) {
        n->count = int32_t(n->reload);
      } else {
        // A one-shot node returns to the pool before its callback runs, so the callback can start
        // a new timer even if the pool was otherwise empty. The new timer may then occupy this
        // same node.
        list_unlink(&g_active, n);
        free_push(n);
      }
      if (callback) {
        if (direct) {
          callback(arg, n);
          // A saved neighbour that was freed or held now links into another list, and following it
          // would leave the active list. If it was freed and reused, it is active again near the
          // head and marked as seen, so the walk simply continues from there.
          if (next && next->state != NODE_ACTIVE) next = g_active;
        } else {
          ring_put(nullptr, callback, arg);
        }
      }
    }
    n = next;
  }
}

// Waits for the second's bit, then walks the table one entry at a time. Seconds signalled while a
// callback blocks merge into the one bit, so a slow callback causes fewer rounds, not a backlog.
void sec_thread_main(int, void *) {
  for (;;) {
    uint32_t bits = 0;
    if (OS_EVENT_FLAG_WAIT(&g_sec_flag, TIMERFN_SEC_BIT, OS_FLAG_ALL | OS_FLAG_CONSUME, &bits) != 0)
      continue;
    // Read after the wake-up, so the callbacks get the current second even when the thread was
    // delayed.
    uint32_t secs = ints_get_soft_secs();
    for (int i = 0; i < TIMERFN_TABLE_SLOTS; i++) {
      timerfn_sec_callback entry;
      {
        // The mask covers only the copying of the entry and of its line and file name. The
        // callback runs outside it, which is what allows it to block.
        os_irq_guard masked;
        entry = g_sec_thread_table[i];
        if (!entry.callback) break;
        g_sec_running = 1;
        g_sec_running_line = entry.line;
        memcpy(g_sec_running_file, entry.file, sizeof g_sec_running_file);
      }
      entry.callback(secs, entry.arg);
    }
    // This guard lasts to the end of the loop body, so the running mark is cleared under the mask
    // and interrupts are open again before the next wait.
    os_irq_guard masked;
    g_sec_running = 0;
  }
}

// Empties the pool, lists, tables and ring (interrupts masked).
void clear_state() {
  g_active = nullptr;
  g_held = nullptr;
  g_free = nullptr;
  // Pushing from the last node to the first leaves g_pool[0] at the head of the free list, so
  // nodes are handed out in index order.
  for (int i = TIMERFN_POOL_SIZE - 1; i >= 0; i--) {
    memset(&g_pool[i], 0, sizeof g_pool[i]);
    free_push(&g_pool[i]);
  }
  memset(g_tick_table, 0, sizeof g_tick_table);
  g_ring_write = g_ring_read = 0;
  g_pending = 0;
}

}  // namespace

// ---- time ----------------------------------------------------------------------

uint32_t timerfn_get_ms() {
  // The acquire load pairs with the release store in timerfn_tick: a caller that sees the flag set
  // also sees a count stored by that tick or a later one, not the initial zero.
  if (!g_driven.load(std::memory_order_acquire)) return uint32_t(kernel_count());
  return g_ms32.load(std::memory_order_relaxed);
}

uint64_t timerfn_get_ms64() {
  if (!g_driven.load(std::memory_order_acquire)) return kernel_count();
  return g_ms64.load(std::memory_order_relaxed);
}

uint32_t timerfn_deadline(uint32_t ms) { return timerfn_get_ms() + ms; }

// With deadline 5 and the count at 0xFFFFFFFB, the difference is 10, so it has not expired; once
// the count has wrapped to 7 it is -2 and the result is 1. A plain comparison of the two would
// fail across the wrap.
int timerfn_expired(uint32_t deadline) { return int32_t(deadline - timerfn_get_ms()) <= 0 ? 1 : 0; }

// Unsigned subtraction stays right across one wrap: stamp 0xFFFFFFF0 and count 0x10 give 32.
uint32_t timerfn_elapsed_ms(uint32_t stamp) { return timerfn_get_ms() - stamp; }

// ---- start ------------------------------------------------------------------------

void timerfn_set_exit_hook(timerfn_exit_hook_fn hook) { g_exit_hook = hook; }

void timerfn_start_failed(int status) {
  // With a hook installed this function returns, so callers must still release what they hold and
  // report the failure themselves.
  if (g_exit_hook) {
    g_exit_hook(status);
    return;
  }
  // Comes before the exit so that the message logged about the missing resource has a chance to
  // get out.
  logger_flush(2000);
  platform_exit(status);
}

int timerfn_init() {
  // A first check without the lock keeps later calls cheap. It is repeated under the lock because
  // another thread may have finished the start in between.
  if (g_initialised.load()) return 0;
  pthread_mutex_lock(&g_init_lock);
  int result = 0;
  if (!g_initialised.load()) {
    if (!g_hisr_made) {
      if (OS_INTERRUPT_CREATE(&g_hisr, "TIMERHISR", -1, 0, nullptr, timer_hisr, nullptr) != 0) {
        logger_print(LOG_DEBUG, "TIMERFN: failed to create secint HISR\n");
        timerfn_start_failed(TIMERFN_START_FAILED);
        pthread_mutex_unlock(&g_init_lock);
        return -1;
      }
      g_hisr_made = true;
    }
    {
      os_irq_guard masked;
      clear_state();
      // The counts take over from the kernel clock at the first tick.
      g_driven.store(false);
      g_ms32.store(0);
      g_ms64.store(0);
    }
    // The flag must exist before the thread, which waits on it as soon as it runs.
    if (!g_sec_flag_made) {
      OS_EVENT_FLAG_CREATE(&g_sec_flag, "SEC_TICK");
      g_sec_flag_made = true;
    }
    if (!g_sec_thread_made) {
      if (OS_THREAD_CREATE(&g_sec_thread, "SEC_TICK", sec_thread_main, 0, nullptr, g_sec_stack,
                           TIMERFN_SEC_STACK, TIMERFN_SEC_PRIORITY) != 0) {
        logger_print(LOG_DEBUG, "TIMERFN: failed to create SEC_TICK thread\n");
        timerfn_start_failed(TIMERFN_START_FAILED);
        result = -1;
      } else {
        g_sec_thread_made = true;
      }
    }
    // Set last, so timers and table entries are refused and ticks ignored until the handler, pool,
    // flag and thread are all in place. After a failure it stays false and a later call tries
    // again.
    if (result == 0) g_initialised.store(true);
  }
  pthread_mutex_unlock(&g_init_lock);
  return result;
}

int timerfn_initialised() { return g_initialised.load() ? 1 : 0; }

// Advances the clock first, then runs the per-millisecond callbacks, the second callbacks and the
// timers, and finally posts TIMERHISR. Everything here runs masked, so time spent in these
// callbacks delays other interrupts.
void timerfn_tick() {
  if (!g_initialised.load()) return;
  os_irq_guard masked;
  // The first tick takes over the kernel clock's value, and later ones add one. If the kernel
  // count is 1501 at the first tick, the next tick gives 1502.
  uint64_t m64 = g_driven.load() ? g_ms64.load() + 1 : kernel_count();
  uint32_t now = uint32_t(m64);
  g_ms64.store(m64, std::memory_order_relaxed);
  g_ms32.store(now, std::memory_order_relaxed);
  g_driven.store(true, std::memory_order_release);

  for (int i = 0; i < TIMERFN_TABLE_SLOTS && g_tick_table[i]; i++) g_tick_table[i](now);

  uint32_t secs = soft_secs;
  // Compares for a change, not for an increment, so a jump of several seconds leads to one round
  // of callbacks.
  if (secs != 0 && secs != g_last_secs) {
    g_last_secs = secs;
    for (int i = 0; i < TIMERFN_TABLE_SLOTS && g_sec_isr_table[i].callback; i++)
      g_sec_isr_table[i].callback(secs, g_sec_isr_table[i].arg);
    // Testing entry 0 is enough to know whether the thread has work, because the table is packed.
    if (g_sec_thread_table[0].callback) ring_put(signal_second, nullptr, nullptr);
  }

  run_timers(now);

  // Placed after the timers so that what they defer is posted in this same tick. Work queued by
  // timerfn_defer_call between ticks is also picked up here.
  if (g_pending) {
    g_pending = 0;
    OS_INTERRUPT_POST_HISR(&g_hisr);
  }
}

// ---- timers ----------------------------------------------------------------------

int timerfn_start(const timerfn_desc *desc) { return start_node(desc, desc); }

int timerfn_start_oneshot(int32_t ms, timerfn_callback_fn callback, void *arg) {
  timerfn_desc desc{};
  desc.count = ms;
  desc.callback = callback;
  desc.arg = arg;
  desc.direct = 0;
  desc.reload = 0;
  return start_node(&desc, nullptr);
}

// Stops future expiries only. A deferred callback that already expired into the ring is a separate
// copy and still runs.
int timerfn_cancel(const timerfn_desc *desc) {
  os_irq_guard masked;
  timerfn_desc *n = find_identity(g_active, desc);
  if (!n) return -1;
  list_unlink(&g_active, n);
  free_push(n);
  return 0;
}

int timerfn_cancel_callback(timerfn_callback_fn callback, void *arg) {
  os_irq_guard masked;
  for (timerfn_desc *n = g_active; n; n = n->next) {
    if (n->callback == callback && n->arg == arg) {
      list_unlink(&g_active, n);
      free_push(n);
      // Returns right after the free, as n->next now belongs to the free list and the loop must
      // not follow it.
      return 0;
    }
  }
  return 1;
}

int timerfn_hold(const timerfn_desc *desc) {
  os_irq_guard masked;
  timerfn_desc *n = find_identity(g_active, desc);
  if (!n) return -1;
  list_unlink(&g_active, n);
  list_push(&g_held, n, NODE_HELD);
  return 0;
}

int timerfn_resume(const timerfn_desc *desc) {
  os_irq_guard masked;
  timerfn_desc *n = find_identity(g_held, desc);
  if (!n) return -1;
  list_unlink(&g_held, n);
  // The tick count moved on while the timer was held. Marking the node as seen makes a resume from
  // within a tick start counting with the next one.
  n->seen = g_ms32.load();
  list_push(&g_active, n, NODE_ACTIVE);
  return 0;
}

int timerfn_set_reload(const timerfn_desc *desc) {
  if (!desc || desc->reload > TIMERFN_RELOAD_MAX) return -1;
  os_irq_guard masked;
  timerfn_desc *n = find_identity(g_active, desc);
  if (!n) return -1;
  n->reload = desc->reload;
  // A count of 500 with a new reload of 100 drops to 100, while a count of 40 stays. A reload of 0
  // makes the timer one-shot and due at the next tick that visits it.
  if (n->count > int32_t(n->reload)) n->count = int32_t(n->reload);
  return 0;
}

namespace {
void resume_sleeper(void *arg, timerfn_desc *) { os_thread_resume(static_cast<os_thread *>(arg)); }
}  // namespace

int timerfn_sleep_ms(int32_t ms) {
  os_thread *self = OS_THREAD_CURRENT_POINTER();
  if (!self) return -1;
  if (ms < 0) ms = 0;
  // Leaves room for the ms + 1 below, which would otherwise overflow for INT32_MAX.
  if (ms > INT32_MAX - 1) ms = INT32_MAX - 1;
  if (timerfn_start_oneshot(ms + 1, resume_sleeper, self) != 0) return -1;
  OS_THREAD_SUSPEND(self);
  return 0;
}

int timerfn_defer_call(timerfn_call_fn fn, void *arg) {
  if (!fn) return -1;
  return ring_put(fn, nullptr, arg);
}

// ---- tables ------------------------------------------------------------------------

int timerfn_add_tick_callback(timerfn_tick_fn fn) {
  if (!fn) return -1;
  return table_add(g_tick_table, fn, [](timerfn_tick_fn f) { return f != nullptr; });
}

int timerfn_remove_tick_callback(timerfn_tick_fn fn) {
  os_irq_guard masked;
  for (int i = 0; i < TIMERFN_TABLE_SLOTS && g_tick_table[i]; i++) {
    if (g_tick_table[i] == fn) {
      table_remove_at(g_tick_table, i);
      return 0;
    }
  }
  return 1;
}

int timerfn_add_sec_isr_callback(timerfn_sec_fn callback, void *arg) {
  if (!callback) return -1;
  timerfn_sec_callback entry{};
  entry.callback = callback;
  entry.arg = arg;
  return table_add(g_sec_isr_table, entry,
                   [](const timerfn_sec_callback &e) { return e.callback != nullptr; });
}

int timerfn_add_sec_callback(timerfn_sec_fn callback, void *arg, uint32_t line, const char *file) {
  if (!callback) return -1;
  timerfn_sec_callback entry{};
  entry.callback = callback;
  entry.arg = arg;
  entry.line = line;
  if (file) {
    // Looks at no more than 99 characters, so a longer name is cut and the terminator always fits.
    size_t n = strnlen(file, TIMERFN_FILE_MAX - 1);
    memcpy(entry.file, file, n);
    entry.file[n] = 0;
  }
  return table_add(g_sec_thread_table, entry,
                   [](const timerfn_sec_callback &e) { return e.callback != nullptr; });
}

int timerfn_remove_sec_callback(timerfn_sec_fn callback, void *arg) {
  os_irq_guard masked;
  for (int i = 0; i < TIMERFN_TABLE_SLOTS && g_sec_thread_table[i].callback; i++) {
    if (g_sec_thread_table[i].callback == callback && g_sec_thread_table[i].arg == arg) {
      table_remove_at(g_sec_thread_table, i);
      return 0;
    }
  }
  return 1;
}

int timerfn_sec_callback_running(uint32_t *line, char *file, size_t file_size) {
  os_irq_guard masked;
  if (!g_sec_running) return -1;
  if (line) *line = g_sec_running_line;
  if (file && file_size > 0) {
    size_t n = strnlen(g_sec_running_file, sizeof g_sec_running_file);
    // The copy is cut to leave room for the terminator: with file_size 8, at most 7 characters are
    // copied.
    if (n > file_size - 1) n = file_size - 1;
    memcpy(file, g_sec_running_file, n);
    file[n] = 0;
  }
  return 0;
}

// ---- diagnostics and tests ----------------------------------------------------------

int timerfn_active_count() {
  os_irq_guard masked;
  return list_count(g_active);
}

int timerfn_held_count() {
  os_irq_guard masked;
  return list_count(g_held);
}

int timerfn_free_count() {
  os_irq_guard masked;
  return list_count(g_free);
}

void timerfn_reset_for_test() {
  pthread_mutex_lock(&g_init_lock);
  {
    os_irq_guard masked;
    // Cleared first under the mask. From here until the next timerfn_init, ticks return at once
    // and new timers are refused.
    g_initialised.store(false);
    clear_state();
    memset(g_sec_isr_table, 0, sizeof g_sec_isr_table);
    memset(g_sec_thread_table, 0, sizeof g_sec_thread_table);
    g_last_secs = 0;
    g_driven.store(false);
    g_ms32.store(0);
    g_ms64.store(0);
  }
  // ANDing with 0 drops a second signalled before the reset, so SEC_TICK does not wake for it
  // after the next start.
  if (g_sec_flag_made) os_event_flag_set(&g_sec_flag, 0, OS_FLAG_AND);
  pthread_mutex_unlock(&g_init_lock);
}

void timerfn_set_ms_for_test(uint64_t ms64) {
  os_irq_guard masked;
  g_ms64.store(ms64);
  g_ms32.store(uint32_t(ms64));
  g_driven.store(true, std::memory_order_release);
  // Marks the nodes as seen at the new count, so none can match a later tick by accident and the
  // next tick, at ms64 + 1, visits the active ones.
  for (timerfn_desc *n = g_active; n; n = n->next) n->seen = uint32_t(ms64);
  for (timerfn_desc *n = g_held; n; n = n->next) n->seen = uint32_t(ms64);
}

// ---- OS timers -------------------------------------------------------------------------

int OS_TIMER_CREATE(os_timer *timer, const char *name, timerfn_callback_fn callback, void *arg,
                    int32_t count, uint32_t reload, int enable, int mode) {
  OS_FATAL_ASSERT(mode == OS_TIMER_DIRECT || mode == OS_TIMER_DEFERRED);
  if (!timer) return -1;
  // A record that is still running is stopped first, so its old node
  // cannot go on firing under the record's identity.
  if (timer->magic == OS_TIMER_MAGIC && timer->active) timerfn_cancel(&timer->desc);
  // Compares the pointer value only. OS_TIMER_KEEP_NAME is a marker built from a number and must
  // not be read as a string.
  if (name == OS_TIMER_KEEP_NAME) {
    if (timer->magic != OS_TIMER_MAGIC) {
      logger_print(LOG_DEBUG,
                   "OS_TIMER_CREATE: Attempting to reset timer that was not previously created\n");
      memset(timer, 0, sizeof *timer);
      strcpy(timer->name, "Unknown");
    } else {
      // The name goes through a local buffer because the memset wipes the record it lives in.
      char kept[32];
      memcpy(kept, timer->name, sizeof kept);
      kept[sizeof kept - 1] = 0;
      memset(timer, 0, sizeof *timer);
      memcpy(timer->name, kept, sizeof kept);
    }
  } else {
    memset(timer, 0, sizeof *timer);
    os_name_copy(timer->name, name, "OS_TIMER_CREATE: Name (%s) longer than %d characters.. truncating\n");
  }
  // Creating a timer starts the service if needed, so callers need no separate timerfn_init. A
  // failed start shows up later, when timerfn_start refuses.
  timerfn_init();
  timer->desc.count = count;
  timer->desc.callback = callback;
  timer->desc.arg = arg;
  timer->desc.direct = mode == OS_TIMER_DIRECT ? 1 : 0;
  timer->desc.reload = reload;
  timer->magic = OS_TIMER_MAGIC;
  if (!enable) return 0;
  // Keeps the tick out between the start and the setting of the active mark, so a callback cannot
  // run while the record still says inactive.
  os_irq_guard masked;
  int result = timerfn_start(&timer->desc);
  // Marked active only once started, so a refused start can be retried
  // with os_timer_enable.
  if (result == 0) timer->active = 1;
  return result;
}

int os_timer_enable(os_timer *timer) {
  if (!timer || timer->magic != OS_TIMER_MAGIC) return -1;
  os_irq_guard masked;
  // Starting again while active would put a second node under the same identity, and one disable
  // would then stop only one of them.
  if (timer->active) return 0;
  int result = timerfn_start(&timer->desc);
  if (result == 0) timer->active = 1;
  return result;
}

int os_timer_disable(os_timer *timer) {
  if (!timer || timer->magic != OS_TIMER_MAGIC) return -1;
  os_irq_guard masked;
  if (!timer->active) return 0;
  timer->active = 0;
  return timerfn_cancel(&timer->desc);
}

int os_timer_delete(os_timer *timer) {
  if (!timer || timer->magic != OS_TIMER_MAGIC) return -1;
  // Must come before the magic is cleared, because os_timer_disable rejects a record without it
  // and the node would stay on the active list.
  os_timer_disable(timer);
  timer->magic = 0;
  return 0;
}

int os_timer_reset(os_timer *timer, timerfn_callback_fn callback, void *arg, int32_t count,
                   uint32_t reload, int enable, int mode) {
  // The result is ignored on purpose of order: a record without the magic is left alone here, and
  // OS_TIMER_CREATE then sets it up under the name "Unknown".
  os_timer_disable(timer);
  return OS_TIMER_CREATE(timer, OS_TIMER_KEEP_NAME, callback, arg, count, reload, enable, mode);
}
