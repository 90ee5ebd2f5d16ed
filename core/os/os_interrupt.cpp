// Interrupt records of the OS layer. An interrupt with a vector is raised
// by a simulated device (os_interrupt_raise): its service routine runs in
// interrupt context with interrupts masked, and when it returns non-zero
// its deferred handler is queued. A record with no vector and no service
// routine is a pure deferred handler (HISR) that any code may post.
//
// The interrupt controller is modelled per vector: a mask bit (a masked
// vector is not delivered: os_interrupt_raise refuses it), and the trigger
// mode that os_interrupt_configure sets. Vectors start unmasked. An
// attached record's `masked` field mirrors its vector's mask bit.
//
// The vector table and the controller state are guarded by g_vector_lock;
// handlers run outside it.
#include <pthread.h>
#include <string.h>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/kernel.h"

namespace {

constexpr int VECTOR_COUNT = OS_INTERRUPT_VECTORS;
pthread_mutex_t g_vector_lock = PTHREAD_MUTEX_INITIALIZER;
os_interrupt *g_vectors[VECTOR_COUNT];

// The interrupt controller's state per vector.
struct vector_state {
  uint8_t masked;
  uint8_t level_triggered;
  uint8_t rising_edge;
};
vector_state g_controller[VECTOR_COUNT];

bool vector_valid(int vector) { return vector >= 0 && vector < VECTOR_COUNT; }

int set_mask(int vector, uint8_t masked) {
  if (!vector_valid(vector)) return OS_FAIL;
  pthread_mutex_lock(&g_vector_lock);
  g_controller[vector].masked = masked;
  if (g_vectors[vector]) g_vectors[vector]->masked = masked;
  pthread_mutex_unlock(&g_vector_lock);
  return OS_OK;
}

void run_dsr(void *data) {
  os_interrupt *r = static_cast<os_interrupt *>(data);
  if (r->dsr) r->dsr(r->vector, r->data);
}

int run_isr(void *data) {
  os_interrupt *r = static_cast<os_interrupt *>(data);
  return r->isr ? r->isr(r->vector, r->data) : 1;
}

}  // namespace

int OS_INTERRUPT_CREATE(os_interrupt *record, const char *name, int vector, int priority,
                        os_isr_fn isr, os_dsr_fn dsr, void *data) {
  memset(record, 0, sizeof *record);
  os_name_copy(record->name, name,
               "OS_INTERRUPT_CREATE: Interrupt name (%s) longer than %d characters.. truncating\n");
  record->vector = vector;
  record->priority = priority;
  record->isr = isr;
  record->dsr = dsr;
  record->data = data;
  return OS_OK;
}

int os_interrupt_attach(os_interrupt *record) {
  if (record->vector < 0 || record->vector >= VECTOR_COUNT) return OS_FAIL;
  pthread_mutex_lock(&g_vector_lock);
  g_vectors[record->vector] = record;
  record->attached = 1;
  record->masked = g_controller[record->vector].masked;
  pthread_mutex_unlock(&g_vector_lock);
  return OS_OK;
}

int os_interrupt_detach(os_interrupt *record) {
  pthread_mutex_lock(&g_vector_lock);
  if (record->vector >= 0 && record->vector < VECTOR_COUNT && g_vectors[record->vector] == record)
    g_vectors[record->vector] = nullptr;
  record->attached = 0;
  pthread_mutex_unlock(&g_vector_lock);
  return OS_OK;
}

int os_interrupt_delete(os_interrupt *record) { return os_interrupt_detach(record); }

int OS_INTERRUPT_POST_HISR(os_interrupt *record) {
  if (!record->dsr) {
    logger_print(LOG_DEBUG, "OS_INTERRUPT_POST_HISR(%s) - NULL DSR!\n", record->name);
    return OS_FAIL;
  }
  return kernel::dsr_post(run_dsr, record) == 0 ? OS_OK : OS_FAIL;
}

int os_interrupt_raise(int vector) {
  if (vector < 0 || vector >= VECTOR_COUNT) return OS_FAIL;
  pthread_mutex_lock(&g_vector_lock);
  os_interrupt *r = g_vectors[vector];
  bool live = r && !r->masked && !g_controller[vector].masked;
  pthread_mutex_unlock(&g_vector_lock);
  if (!live) return OS_FAIL;
  kernel::isr_run(run_isr, r->dsr ? run_dsr : nullptr, r);
  return OS_OK;
}

void os_interrupt_flush() { kernel::dsr_flush(); }

int os_interrupt_mask(int vector) { return set_mask(vector, 1); }

int os_interrupt_unmask(int vector) { return set_mask(vector, 0); }

int os_interrupt_acknowledge(int vector) {
  // Nothing is latched in this controller: a raise is delivered or refused
  // at once, so acknowledging only checks the vector.
  return vector_valid(vector) ? OS_OK : OS_FAIL;
}

int os_interrupt_configure(int vector, int level_triggered, int rising_edge) {
  if (!vector_valid(vector)) return OS_FAIL;
  pthread_mutex_lock(&g_vector_lock);
  g_controller[vector].level_triggered = level_triggered ? 1 : 0;
  g_controller[vector].rising_edge = rising_edge ? 1 : 0;
  pthread_mutex_unlock(&g_vector_lock);
  return OS_OK;
}

int os_interrupt_masked(int vector) {
  if (!vector_valid(vector)) return OS_FAIL;
  pthread_mutex_lock(&g_vector_lock);
  int masked = g_controller[vector].masked;
  pthread_mutex_unlock(&g_vector_lock);
  return masked;
}
