// The system event channel's objects, made once; g_ready is set (with
// interrupts masked) only after all three exist, so a poster never sees a
// half-made channel.
#include "core/os/sysevent.h"

#include "core/log/logger.h"
#include "platform/restart.h"

namespace {
os_event_flag g_flag;
os_interrupt g_hisr;
xqueue *g_queue = nullptr;
int g_ready = 0;

void sysevent_dsr(int, void *) { os_event_flag_set(&g_flag, SYSEVENT_BIT, OS_FLAG_OR); }
}  // namespace

int sysevent_init(int count) {
  if (count <= 0 || count > SYSEVENT_COUNT_MAX) {
    logger_print(LOG_DEBUG, "SYSEVENT: bad event count %d\n", count);
    return -1;
  }
  {
    os_irq_guard masked;
    if (g_ready) return 0;
  }
  if (OS_EVENT_FLAG_CREATE(&g_flag, "sysevent") != OS_OK) {
    logger_print(LOG_DEBUG, "SYSEVENT: Couldn't create event group\n");
    return -1;
  }
  xqueue *q = xqueue_create(count * SYSEVENT_WORDS_PER_EVENT, 1);
  if (!q) {
    logger_print(LOG_DEBUG, "SYSEVENT: Couldn't create queue\n");
    os_event_flag_delete(&g_flag);
    return -1;
  }
  if (OS_INTERRUPT_CREATE(&g_hisr, "sysevent", -1, 0, nullptr, sysevent_dsr, nullptr) != OS_OK) {
    logger_print(LOG_DEBUG, "SYSEVENT: Couldn't create HISR\n");
    platform_exit(SYSEVENT_HISR_FAILED);
  }
  os_irq_guard masked;
  g_queue = q;
  g_ready = 1;
  return 0;
}

os_event_flag *sysevent_event_flag() {
  os_irq_guard masked;
  return g_ready ? &g_flag : nullptr;
}

xqueue *sysevent_queue() {
  os_irq_guard masked;
  return g_ready ? g_queue : nullptr;
}

int sysevent_activate() {
  {
    os_irq_guard masked;
    if (!g_ready) return -1;
  }
  return OS_INTERRUPT_POST_HISR(&g_hisr) == OS_OK ? 0 : -1;
}
