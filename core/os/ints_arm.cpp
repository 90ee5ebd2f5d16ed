// The millisecond interrupt: its start-up, its handler and its counters;
// see ints_arm.h. The counters are written only by the handler (and the
// start-up, before the vector is unmasked) with interrupts masked; the
// millisecond counts are atomics so that readers need no mask.
#include "core/os/ints_arm.h"

#include <atomic>

#include "core/log/logger.h"
#include "core/os/fast_clk.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "platform/timer_dev.h"

uint32_t soft_secs = 0;

namespace {

std::atomic<uint32_t> g_ms32{0};
std::atomic<uint64_t> g_ms64{0};
uint32_t g_ms_in_second = 0;
std::atomic<uint32_t> g_secs{0};
bool g_started = false;

os_interrupt g_ms_callout;
os_interrupt g_sec_hisr;

void sec_hisr(int, void *) {}

// The millisecond handler: the counters, masked, then the timer tick.
int ms_isr(int vector, void *) {
  os_interrupt_acknowledge(vector);
  {
    os_irq_guard masked;
    if (++g_ms_in_second >= INTS_MS_PER_SECOND) {
      g_ms_in_second = 0;
      g_secs.fetch_add(1, std::memory_order_relaxed);
      if (soft_secs != 0) soft_secs++;
      if (OS_INTERRUPT_POST_HISR(&g_sec_hisr) != 0)
        logger_print(LOG_DEBUG, "INTS_ARM: ERROR posting HISR\n");
    }
    uint32_t ms = g_ms32.load(std::memory_order_relaxed) + 1;
    if (ms >= INTS_MS_RESTART) ms = 0;
    g_ms32.store(ms, std::memory_order_relaxed);
    g_ms64.fetch_add(1, std::memory_order_relaxed);
  }
  // On the board the tick runs with interrupts enabled again; here the
  // simulated interrupt holds the mask until its handler returns, which
  // every list of the timer service expects anyway.
  timerfn_tick();
  return 1;
}

}  // namespace

void ints_arm_init() {
  if (g_started) return;
  g_started = true;
  fast_clk_init();
  timerfn_init();

  os_interrupt_mask(INTS_MS_VECTOR);
  if (OS_INTERRUPT_CREATE(&g_ms_callout, "ms_callout", INTS_MS_VECTOR, INTS_MS_PRIORITY, ms_isr,
                          nullptr, nullptr) != 0) {
    logger_print(LOG_DEBUG, "INTS_ARM: error creating ms_callout (TIMER%d) interrupt \n", INTS_MS_TIMER);
    return;
  }
  if (os_interrupt_attach(&g_ms_callout) != 0) {
    logger_print(LOG_DEBUG, "INTS_ARM: error creating attaching ms_callout (TIMER%d) interrupt\n",
                 INTS_MS_TIMER);
    return;
  }
  if (OS_INTERRUPT_CREATE(&g_sec_hisr, "SEC_HISR", -1, 0, nullptr, sec_hisr, nullptr) != 0) {
    logger_print(LOG_DEBUG, "INTS_ARM: failed to create secint HISR\n");
    timerfn_start_failed(TIMERFN_START_FAILED);
    return;
  }
  {
    os_irq_guard masked;
    g_ms32.store(1);
    g_ms64.store(1);
    g_ms_in_second = 1;
  }
  timer_dev_timer1_start(INTS_MS_PER_SECOND);
  os_interrupt_unmask(INTS_MS_VECTOR);
}

uint32_t ints_get_ms() { return g_ms32.load(std::memory_order_relaxed); }

uint64_t ints_get_ms64() { return g_ms64.load(std::memory_order_relaxed); }

uint32_t ints_get_secs() { return g_secs.load(std::memory_order_relaxed); }

uint32_t ints_get_soft_secs() {
  os_irq_guard masked;
  return soft_secs;
}

void ints_set_soft_secs(uint32_t secs) {
  os_irq_guard masked;
  soft_secs = secs;
}

void *platform_nop_ctx(void *context) { return context; }

void ints_disable_all() {
  os_irq_disable();
  for (int v = 0; v < OS_INTERRUPT_VECTORS; v++) os_interrupt_mask(v);
}

uint32_t ints_get_ms_in_second() {
  os_irq_guard masked;
  return g_ms_in_second;
}

void ints_set_counts_for_test(uint32_t ms32, uint64_t ms64, uint32_t ms_in_second) {
  os_irq_guard masked;
  g_ms32.store(ms32 >= INTS_MS_RESTART ? 0 : ms32);
  g_ms64.store(ms64);
  g_ms_in_second = ms_in_second % INTS_MS_PER_SECOND;
}
