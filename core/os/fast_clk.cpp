// The fast clock over the board's free-running counter and compare timer
// (platform/timer_dev.h).
//
// The pending records form a doubly linked list in due order (records due
// at the same count keep the order they were scheduled in); unused records
// form a free list through next. Both lists are changed with interrupts
// masked (the handler runs in the interrupt, which masks). The rate is set
// once by fast_clk_init before the interrupt is unmasked.
#include "core/os/fast_clk.h"

#include <pthread.h>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/timer_dev.h"

namespace {

struct fast_record {
  fast_clk_fn callback;
  void *arg;
  uint32_t due;
  fast_record *next;
  fast_record *prev;
};

fast_record g_records[FAST_CLK_POOL_SIZE];
fast_record *g_free = nullptr;
fast_record *g_pending = nullptr;

uint32_t g_rate = FAST_CLK_DEFAULT_HZ;
uint32_t g_per_us = FAST_CLK_DEFAULT_HZ / 1000000;
bool g_started = false;
pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
os_interrupt g_interrupt;

bool due_by(uint32_t due, uint32_t now) { return int32_t(now - due) >= 0; }

// Unlinks and returns the first pending record (interrupts masked).
fast_record *take_first() {
  fast_record *r = g_pending;
  if (!r) return nullptr;
  g_pending = r->next;
  if (g_pending) g_pending->prev = nullptr;
  r->next = r->prev = nullptr;
  return r;
}

void give_back(fast_record *r) {
  r->callback = nullptr;
  r->prev = nullptr;
  r->next = g_free;
  g_free = r;
}

// Programs the compare timer for the first pending record, or stops it.
void program_next() {
  if (!g_pending) {
    timer_dev_timer2_stop();
    return;
  }
  int32_t left = int32_t(g_pending->due - fast_clk_now());
  timer_dev_timer2_start(left > 0 ? uint32_t(left) : 1u);
}

void run_record(fast_record *r) {
  fast_clk_fn callback = r->callback;
  void *arg = r->arg;
  if (callback) callback(arg);
  os_irq_guard masked;
  give_back(r);
}

}  // namespace

int fast_clk_init() {
  pthread_mutex_lock(&g_init_lock);
  if (g_started) {
    pthread_mutex_unlock(&g_init_lock);
    return 0;
  }
  // The board layer knows the counter's rate; a rate too slow to give
  // whole counts per microsecond keeps the default.
  uint32_t rate = timer_dev_fast_hz();
  if (rate >= 1000000) {
    g_rate = rate;
    g_per_us = rate / 1000000;
  }
  int result = 0;
  if (OS_INTERRUPT_CREATE(&g_interrupt, "fast_clk", FAST_CLK_VECTOR, FAST_CLK_PRIORITY, fast_clk_isr,
                          nullptr, nullptr) != 0) {
    logger_print(LOG_DEBUG, "FAST_CLK: error creating fast callback (TIMER%d) interrupt \n",
                 FAST_CLK_TIMER);
    result = -1;
  } else if (os_interrupt_attach(&g_interrupt) != 0) {
    logger_print(LOG_DEBUG, "FAST_CLK: error creating attaching fast callback (TIMER%d) interrupt\n",
                 FAST_CLK_TIMER);
    result = -1;
  }
  {
    os_irq_guard masked;
    g_free = nullptr;
    g_pending = nullptr;
    for (int i = FAST_CLK_POOL_SIZE - 1; i >= 0; i--) give_back(&g_records[i]);
  }
  g_started = true;
  pthread_mutex_unlock(&g_init_lock);
  if (result == 0) os_interrupt_unmask(FAST_CLK_VECTOR);
  return result;
}

uint32_t fast_clk_rate() { return g_rate; }

uint32_t fast_clk_counts_per_us() { return g_per_us; }

uint32_t fast_clk_now() { return 0u - timer_dev_fast_count(); }

uint32_t fast_clk_deadline(uint32_t n) { return fast_clk_now() + n; }

int fast_clk_reached(uint32_t t) { return due_by(t, fast_clk_now()) ? 1 : 0; }

int fast_clk_expired(uint32_t t) { return fast_clk_reached(t); }

uint32_t fast_clk_delay(uint32_t n) {
  if (n > 0x7FFFFFFFu) n = 0x7FFFFFFFu;
  uint32_t end = fast_clk_now() + n;
  while (!fast_clk_reached(end)) {
  }
  return n;
}

int fast_clk_schedule(int32_t delay, fast_clk_fn callback, void *arg) {
  if (!callback) return -1;
  if (delay < FAST_CLK_MIN_DELAY) delay = FAST_CLK_MIN_DELAY;
  os_irq_guard masked;
  fast_record *r = g_free;
  if (!r) return -1;
  g_free = r->next;
  r->callback = callback;
  r->arg = arg;
  r->due = fast_clk_now() + uint32_t(delay);
  // After every record due no later than this one.
  fast_record *before = nullptr;
  fast_record *after = g_pending;
  while (after && int32_t(r->due - after->due) >= 0) {
    before = after;
    after = after->next;
  }
  r->prev = before;
  r->next = after;
  if (after) after->prev = r;
  if (before)
    before->next = r;
  else
    g_pending = r;
  if (!before) timer_dev_timer2_start(uint32_t(delay));
  return 0;
}

int fast_clk_isr(int vector, void *) {
  os_interrupt_acknowledge(vector);
  fast_record *r;
  {
    os_irq_guard masked;
    r = take_first();
  }
  if (r) run_record(r);
  for (;;) {
    {
      os_irq_guard masked;
      r = g_pending && due_by(g_pending->due, fast_clk_now()) ? take_first() : nullptr;
    }
    if (!r) break;
    run_record(r);
  }
  os_irq_guard masked;
  program_next();
  return 1;
}

int32_t fast_clk_us_until(uint32_t t) {
  int64_t counts = int32_t(t - fast_clk_now());
  int64_t per_10k = g_rate / 10000;
  return int32_t(counts * 100 / per_10k);
}

int fast_clk_us_reached(uint32_t t, int32_t us) {
  return int64_t(-int64_t(fast_clk_us_until(t))) >= int64_t(us) ? 1 : 0;
}

void fast_clk_delay_us(int32_t us) {
  if (us < 2) return;
  uint32_t start = fast_clk_now();
  while (!fast_clk_us_reached(start, us - 1)) {
  }
}

int fast_clk_pending() {
  os_irq_guard masked;
  int n = 0;
  for (fast_record *r = g_pending; r && n <= FAST_CLK_POOL_SIZE; r = r->next) n++;
  return n;
}

int fast_clk_next_due(uint32_t *due) {
  os_irq_guard masked;
  if (!g_pending) return -1;
  if (due) *due = g_pending->due;
  return 0;
}
