// Host stand-in of the kernel's interrupt mask, contexts, deferred handler
// queue and clock; see kernel.h.
#include "platform/kernel.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kernel {
namespace {

// The interrupt mask: one recursive lock for the whole process.
pthread_mutex_t g_irq_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
thread_local uint32_t t_irq_depth = 0;
thread_local int t_context = CONTEXT_THREAD;

struct dsr_item {
  void (*fn)(void *);
  void *data;
};

// The deferred handler queue; its lock guards items, posted and done.
struct dsr_queue {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<dsr_item> items;
  uint64_t posted = 0;
  uint64_t done = 0;
  bool started = false;
};

dsr_queue &dsrq() {
  static dsr_queue *q = new dsr_queue;  // never destroyed: used until exit
  return *q;
}

void dsr_thread_main() {
  pthread_setname_np(pthread_self(), "DSR");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  t_context = CONTEXT_DSR;
  dsr_queue &q = dsrq();
  std::unique_lock<std::mutex> g(q.lock);
  for (;;) {
    q.wake.wait(g, [&] { return !q.items.empty(); });
    dsr_item it = q.items.front();
    q.items.pop_front();
    g.unlock();
    it.fn(it.data);
    g.lock();
    q.done++;
    q.idle.notify_all();
  }
}

uint64_t raw_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

const uint64_t g_clock_base = raw_ns();
std::atomic<uint64_t> g_clock_offset{0};

}  // namespace

uint32_t irq_disable() {
  pthread_mutex_lock(&g_irq_lock);
  return t_irq_depth++;
}

void irq_restore(uint32_t previous) {
  while (t_irq_depth > previous) {
    t_irq_depth--;
    pthread_mutex_unlock(&g_irq_lock);
  }
}

int irq_masked() { return t_irq_depth > 0; }

int context_get() { return t_context; }

int context_set(int context) {
  int old = t_context;
  t_context = context;
  return old;
}

int dsr_post(void (*fn)(void *), void *data) {
  if (!fn) return -1;
  dsr_queue &q = dsrq();
  std::lock_guard<std::mutex> g(q.lock);
  if (!q.started) {
    q.started = true;
    std::thread(dsr_thread_main).detach();
  }
  q.items.push_back({fn, data});
  q.posted++;
  q.wake.notify_one();
  return 0;
}

void dsr_flush() {
  dsr_queue &q = dsrq();
  if (t_context == CONTEXT_DSR) return;  // a handler cannot wait for itself
  std::unique_lock<std::mutex> g(q.lock);
  uint64_t target = q.posted;
  q.idle.wait(g, [&] { return q.done >= target; });
}

void isr_run(int (*isr)(void *), void (*dsr)(void *), void *data) {
  uint32_t m = irq_disable();
  int old = context_set(CONTEXT_ISR);
  int call_dsr = isr ? isr(data) : 1;
  context_set(old);
  irq_restore(m);
  if (call_dsr && dsr) dsr_post(dsr, data);
}

uint64_t clock_ns() { return raw_ns() - g_clock_base + g_clock_offset.load(); }

void clock_step_ns(uint64_t ns) { g_clock_offset.fetch_add(ns); }

}  // namespace kernel
