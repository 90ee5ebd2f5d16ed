// User and fatal assertions, and the system exception bits that the error
// log turns into restarts.
//
// The exception bits are changed with interrupts masked.
#include "core/os/os_assert.h"

#include <stdlib.h>
#include <unistd.h>

#include "console/console_direct.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/restart.h"

namespace {
os_fatal_hook_fn g_fatal_hook = nullptr;
uint32_t g_exception_bits = 0;
uint32_t g_exception_seen = 0;
int g_exception_pending = 0;
}  // namespace

void os_set_fatal_hook(os_fatal_hook_fn hook) { g_fatal_hook = hook; }

void os_fatal_error(int code, const char *file, int line, const char *text) {
  logger_print(LOG_ERROR, "OS: fatal error %d: %s%s:%d\n", code, text ? text : "",
               file ? file : "?", line);
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (t) logger_print(LOG_ERROR, "Thread: %s\n", t->name);
  system_exception(SYSTEM_EXCEPTION_ASSERT);
  if (g_fatal_hook) g_fatal_hook(code, file, line, text);
  logger_flush(2000);
  platform_restart("fatal error");
}

void os_user_assert_failed(const char *condition, long value, const char *file, int line) {
  logger_print(LOG_ERROR, "User assertion failed: \"%s\" (%d), at %s:%d\n", condition, int(value),
               file, line);
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (t) logger_print(LOG_ERROR, "Thread: %s\n", t->name);
  os_assert_fail(file, line);
}

void os_assert_fail(const char *file, int line) {
  console_direct_printf("NUKESTUB: assert fail, file = %s line = %d\n", file, line);
  logger_print(LOG_DEBUG, "NUKESTUB: assert fail, log file = %s & line = %d to RTC memory\n", file,
               line);
  logger_print(LOG_DEBUG, "NUKESTUB: assert fail, log system exception\n");
  system_exception(SYSTEM_EXCEPTION_ASSERT);
}

void system_exception(uint32_t bits) {
  logger_print(LOG_DEBUG, "NUKESTUB: system_exception(%ld)\n", long(bits));
  os_irq_guard masked;
  if ((g_exception_seen & bits) == 0) g_exception_seen |= bits;
  g_exception_pending = 1;
  g_exception_bits |= bits;
}

uint32_t get_system_exception() {
  uint32_t bits;
  {
    os_irq_guard masked;
    bits = g_exception_bits;
    g_exception_bits = 0;
  }
  logger_print(LOG_DEBUG, "NUKESTUB: get_system_exception(%d)\n", int(bits));
  return bits;
}
