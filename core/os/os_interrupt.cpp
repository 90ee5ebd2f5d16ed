// Interrupt records of the OS layer. An interrupt with a vector is raised
// by a simulated device (os_interrupt_raise): its service routine runs in
// interrupt context with interrupts masked, and when it returns non-zero
// its deferred handler is queued. A record with no vector and no service
// routine is a pure deferred handler (HISR) that any code may post.
//
// The vector table is guarded by g_vector_lock; handlers run outside it.
#include <pthread.h>
#include <string.h>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/kernel.h"

namespace {

constexpr int VECTOR_COUNT = 128;
pthread_mutex_t g_vector_lock = PTHREAD_MUTEX_INITIALIZER;
os_interrupt *g_vectors[VECTOR_COUNT];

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
  bool live = r && !r->masked;
  pthread_mutex_unlock(&g_vector_lock);
  if (!live) return OS_FAIL;
  kernel::isr_run(run_isr, r->dsr ? run_dsr : nullptr, r);
  return OS_OK;
}

void os_interrupt_flush() { kernel::dsr_flush(); }
