// Host model of TIMER1, TIMER2 and the fast counter; see timer_dev.h.
//
// The device state below is guarded by dev.lock. Interrupts are raised
// with the lock released: an interrupt handler may program the timers
// again (the fast clock's handler re-arms TIMER2), so the order of locks is
// always "interrupts masked" before dev.lock, never the other way.
#include "platform/timer_dev.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/os/os.h"
#include "platform/kernel.h"

namespace {

constexpr uint64_t NS_PER_S = 1000000000ull;
constexpr uint64_t IDLE_WAIT_NS = 100000000ull;  // re-check when nothing is due
constexpr int CATCH_UP_BATCH = 1000;             // ticks between checks of the state

struct device {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable raised;  // signalled when the thread is done raising
  bool raising = false;            // the thread is raising an interrupt
  bool thread_running = false;
  bool stop = false;
  pthread_t thread{};
  bool manual = false;
  bool timer1_on = false;
  uint64_t period_ns = NS_PER_S / 1000;
  uint64_t next_tick_ns = 0;  // kernel time of TIMER1's next interrupt
  bool timer2_armed = false;
  uint32_t timer2_due = 0;  // rising fast count at which TIMER2 fires
};

device &dev() {
  static device *d = new device;  // never destroyed: the thread may outlive main
  return *d;
}

// The fast count as a rising value: counts since the kernel clock began.
uint32_t fast_rising(uint64_t ns) {
  uint64_t whole = (ns / NS_PER_S) * TIMER_DEV_FAST_HZ;
  uint64_t part = (ns % NS_PER_S) * TIMER_DEV_FAST_HZ / NS_PER_S;
  return uint32_t(whole + part);
}

// Nanoseconds until the fast counter has advanced by counts.
uint64_t fast_counts_to_ns(uint32_t counts) {
  return (uint64_t(counts) * NS_PER_S + TIMER_DEV_FAST_HZ - 1) / TIMER_DEV_FAST_HZ;
}

// Raises vector with dev.lock released, marking the thread as raising.
void raise_unlocked(device &d, std::unique_lock<std::mutex> &g, int vector) {
  d.raising = true;
  g.unlock();
  os_interrupt_raise(vector);
  g.lock();
  d.raising = false;
  d.raised.notify_all();
}

void *device_main(void *) {
  pthread_setname_np(pthread_self(), "TIMER_DEV");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  device &d = dev();
  std::unique_lock<std::mutex> g(d.lock);
  while (!d.stop) {
    uint64_t now = kernel::clock_ns();
    if (d.timer1_on && !d.manual && d.next_tick_ns <= now) {
      int given = 0;
      while (d.timer1_on && !d.manual && !d.stop && d.next_tick_ns <= now && given < CATCH_UP_BATCH) {
        d.next_tick_ns += d.period_ns;
        given++;
        raise_unlocked(d, g, TIMER_DEV_TIMER1_VECTOR);
      }
      continue;
    }
    if (d.timer2_armed && !d.manual) {
      int32_t left = int32_t(d.timer2_due - fast_rising(now));
      if (left <= 0) {
        d.timer2_armed = false;
        raise_unlocked(d, g, TIMER_DEV_TIMER2_VECTOR);
        continue;
      }
    }
    uint64_t wait = IDLE_WAIT_NS;
    if (d.timer1_on && !d.manual && d.next_tick_ns - now < wait) wait = d.next_tick_ns - now;
    if (d.timer2_armed && !d.manual) {
      uint64_t t2 = fast_counts_to_ns(uint32_t(int32_t(d.timer2_due - fast_rising(now))));
      if (t2 < wait) wait = t2;
    }
    d.wake.wait_for(g, std::chrono::nanoseconds(wait));
  }
  return nullptr;
}

// Starts the device thread if it is not running; called with dev.lock held.
void ensure_thread(device &d) {
  if (d.thread_running) return;
  d.stop = false;
  if (pthread_create(&d.thread, nullptr, device_main, nullptr) == 0) d.thread_running = true;
}

}  // namespace

int timer_dev_timer1_start(uint32_t per_second) {
  if (per_second == 0 || per_second > TIMER_DEV_TIMER1_MAX_HZ) return -1;
  device &d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  d.period_ns = NS_PER_S / per_second;
  d.next_tick_ns = kernel::clock_ns() + d.period_ns;
  d.timer1_on = true;
  ensure_thread(d);
  d.wake.notify_all();
  return 0;
}

void timer_dev_timer1_stop() {
  device &d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  d.timer1_on = false;
  d.wake.notify_all();
}

uint32_t timer_dev_fast_count() { return uint32_t(0u - fast_rising(kernel::clock_ns())); }

uint32_t timer_dev_fast_hz() { return TIMER_DEV_FAST_HZ; }

void timer_dev_timer2_start(uint32_t counts) {
  if (counts == 0) counts = 1;
  if (counts > 0x7FFFFFFFu) counts = 0x7FFFFFFFu;  // the compare is a signed distance
  device &d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  d.timer2_due = fast_rising(kernel::clock_ns()) + counts;
  d.timer2_armed = true;
  ensure_thread(d);
  d.wake.notify_all();
}

void timer_dev_timer2_stop() {
  device &d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  d.timer2_armed = false;
}

int timer_dev_timer2_armed() {
  device &d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  return d.timer2_armed ? 1 : 0;
}

void timer_dev_set_manual(int on) {
  device &d = dev();
  std::unique_lock<std::mutex> g(d.lock);
  bool was = d.manual;
  d.manual = on != 0;
  if (was && !d.manual) d.next_tick_ns = kernel::clock_ns() + d.period_ns;
  d.wake.notify_all();
  // Entering manual mode: an interrupt the thread is raising right now ends
  // before this returns, so no free-running tick follows the switch.
  if (d.manual && d.thread_running && !pthread_equal(pthread_self(), d.thread))
    d.raised.wait(g, [&] { return !d.raising; });
}

int timer_dev_manual() {
  device &d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  return d.manual ? 1 : 0;
}

int timer_dev_tick(int n) {
  device &d = dev();
  uint64_t period;
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.manual || n < 0 || n > TIMER_DEV_TICK_MAX) return -1;
    period = d.period_ns;
  }
  int taken = 0;
  for (int i = 0; i < n; i++) {
    kernel::clock_step_ns(period);
    if (os_interrupt_raise(TIMER_DEV_TIMER1_VECTOR) == 0) taken++;
  }
  return taken;
}

int timer_dev_timer2_fire() {
  device &d = dev();
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.manual || !d.timer2_armed) return -1;
    d.timer2_armed = false;
  }
  return os_interrupt_raise(TIMER_DEV_TIMER2_VECTOR) == 0 ? 0 : -1;
}

void timer_dev_shutdown() {
  device &d = dev();
  pthread_t t;
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.thread_running) return;
    d.stop = true;
    d.wake.notify_all();
    t = d.thread;
  }
  pthread_join(t, nullptr);
  std::lock_guard<std::mutex> g(d.lock);
  d.thread_running = false;
  d.stop = false;
}
