// IPROC deferred-call ring: a ring of IPROC_RING_ENTRIES (function,
// argument) entries with a count, a write index and a read index, filled
// with interrupts masked, and a pure HISR "IPROC" that empties it in
// deferred context.
//
// Locking: the ring (entries, count, both indices) and the two flags are
// changed only with interrupts masked (os_irq_guard). Each call runs with
// interrupts restored, so a call may itself log or post another call.
#include "capture/iproc.h"

#include <mutex>

#include "core/os/os.h"

namespace {

struct iproc_entry {
  iproc_fn function;
  void *argument;
};

struct iproc_state {
  iproc_entry ring[IPROC_RING_ENTRIES];
  int count;
  int write_index;
  int read_index;
  int overflow;
  int null_posted;
  int initialised;
  os_interrupt hisr;
};

iproc_state g_iproc;

// Takes the oldest entry; false when the ring is empty.
bool iproc_take(iproc_entry *out) {
  os_irq_guard masked;
  if (g_iproc.count == 0) return false;
  *out = g_iproc.ring[g_iproc.read_index];
  g_iproc.read_index = (g_iproc.read_index + 1) % IPROC_RING_ENTRIES;
  g_iproc.count--;
  return true;
}

// The software interrupt's deferred handler: runs every queued call, each
// with interrupts enabled. A call posted while this runs is run by this
// pass or by the pass its own post raises.
void iproc_hisr(int, void *) {
  iproc_entry entry;
  while (iproc_take(&entry)) entry.function(entry.argument);
}

}  // namespace

int iproc_initialise() {
  static std::once_flag once;
  static int result = -1;
  std::call_once(once, [] {
    // The record is made with interrupts enabled: creating it may log.
    if (OS_INTERRUPT_CREATE(&g_iproc.hisr, "IPROC", -1, 0, nullptr, iproc_hisr, nullptr) != 0)
      return;
    os_irq_guard masked;
    g_iproc.count = 0;
    g_iproc.write_index = 0;
    g_iproc.read_index = 0;
    g_iproc.overflow = 0;
    g_iproc.null_posted = 0;
    g_iproc.initialised = 1;
    result = 0;
  });
  return result;
}

int iproc_post_call(iproc_fn function, void *argument) {
  os_irq_guard masked;
  if (!function) {
    g_iproc.null_posted = 1;
    return IPROC_NULL_FUNCTION;
  }
  if (!g_iproc.initialised) return IPROC_NOT_INITIALISED;
  if (g_iproc.count >= IPROC_RING_ENTRIES) {
    g_iproc.overflow = 1;
    return IPROC_RING_FULL;
  }
  g_iproc.ring[g_iproc.write_index] = {function, argument};
  g_iproc.write_index = (g_iproc.write_index + 1) % IPROC_RING_ENTRIES;
  g_iproc.count++;
  OS_INTERRUPT_POST_HISR(&g_iproc.hisr);
  return IPROC_QUEUED;
}

int iproc_overflow_flag() {
  os_irq_guard masked;
  return g_iproc.overflow;
}

int iproc_null_flag() {
  os_irq_guard masked;
  return g_iproc.null_posted;
}

void iproc_clear_flags() {
  os_irq_guard masked;
  g_iproc.overflow = 0;
  g_iproc.null_posted = 0;
}

int iproc_queued() {
  os_irq_guard masked;
  return g_iproc.count;
}
