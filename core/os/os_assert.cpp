// User and fatal assertions, the system exception bits that the error log
// turns into restarts, the processor exception hook, the debug stop and
// the orderly restart path.
//
// The exception bits, the seen bits, the pending flag and the error log's
// handler pointer change with interrupts masked, so a raise from any
// context (interrupt level included) and the error log's read never tear.
// The board hook is set by tests before the paths it replaces run.
#include "core/os/os_assert.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "console/console_direct.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/rtos_regs.h"
#include "platform/restart.h"

// Board and console services of other subsystems, used when present: the
// hardware watchdog and the serial port settings.
extern int wdog_enable(const char *file, int line) __attribute__((weak));
extern void wdog_disable(const char *file, int line) __attribute__((weak));
extern int ser_set_port_usage(int port, int unused, int *usage) __attribute__((weak));

namespace {
os_fatal_hook_fn g_fatal_hook = nullptr;
std::atomic<os_board_hook_fn> g_board_hook{nullptr};

// Interrupts masked guard these four.
uint32_t g_exception_bits = 0;
uint32_t g_exception_seen = 0;
int g_exception_pending = 0;
os_interrupt *g_exception_hisr = nullptr;

std::atomic<uint32_t> g_debug_stop_marker{0};
std::atomic<uint32_t> g_exceptions_noted{0};
std::atomic<uint32_t> g_exceptions_handled{0};

// 1 when serial port 0 is set to take the restart messages directly.
bool restart_messages_direct() {
  int usage = 0;
  if (!ser_set_port_usage || ser_set_port_usage(0, 0, &usage) != 0) return false;
  return usage == 1;
}

void restart_message(bool direct, const char *text) {
  if (direct)
    console_direct_printf("%s", text);
  else
    logger_print(LOG_DEBUG, "%s", text);
}

// The restart steps after the announcement; orderly restarts clear the
// boot count first.
void restart_common(bool orderly) {
  bool direct = restart_messages_direct();
  if (orderly) rtc_drv_clear_boot_count();
  restart_message(direct, "OS: enable hardware watchdog & disable breakpoints\n");
  if (wdog_enable) wdog_enable(__FILE__, __LINE__);
  restart_message(direct, "OS: call driver specific restart()\n");
  logger_flush(2000);
  os_board_restart(orderly ? "system restart" : "exception");
}
}  // namespace

void os_set_fatal_hook(os_fatal_hook_fn hook) { g_fatal_hook = hook; }

os_board_hook_fn os_set_board_hook(os_board_hook_fn hook) { return g_board_hook.exchange(hook); }

void os_board_restart(const char *reason) {
  if (os_board_hook_fn hook = g_board_hook.load()) {
    hook(OS_BOARD_RESTART, reason);
    return;
  }
  platform_restart(reason);
}

void os_board_halt(const char *reason) {
  if (os_board_hook_fn hook = g_board_hook.load()) {
    hook(OS_BOARD_HALT, reason);
    return;
  }
  logger_flush(2000);
  for (;;) pause();
}

void os_fatal_error(int code, const char *file, int line, const char *text) {
  logger_print(LOG_ERROR, "OS: fatal error %d: %s%s:%d\n", code, text ? text : "",
               file ? file : "?", line);
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  if (t) logger_print(LOG_ERROR, "Thread: %s\n", t->name);
  system_exception(SYSTEM_EXCEPTION_ASSERT);
  if (g_fatal_hook) g_fatal_hook(code, file, line, text);
  logger_flush(2000);
  os_board_restart("fatal error");
  // A board hook took the restart; this entry still never returns.
  for (;;) pause();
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
  // The RTC RAM is a device behind a lock: only a thread may touch it.
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD && !os_irq_masked())
    rtc_drv_save_assert_location(file, line);
  logger_print(LOG_DEBUG, "NUKESTUB: assert fail, log system exception\n");
  system_exception(SYSTEM_EXCEPTION_ASSERT);
}

void system_exception(uint32_t bits) {
  logger_print(LOG_DEBUG, "NUKESTUB: system_exception(%ld)\n", long(bits));
  os_interrupt *hisr;
  {
    os_irq_guard masked;
    if ((g_exception_seen & bits) == 0) g_exception_seen |= bits;
    g_exception_pending = 1;
    g_exception_bits |= bits;
    hisr = g_exception_hisr;
  }
  if (hisr && OS_INTERRUPT_POST_HISR(hisr) != OS_OK)
    logger_print(LOG_DEBUG, "NUKESTUB: Error posting exception HISR\n");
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

uint32_t os_system_exception_seen() {
  os_irq_guard masked;
  return g_exception_seen;
}

int os_system_exception_pending() {
  os_irq_guard masked;
  return g_exception_pending;
}

void os_exception_handling_enable(os_interrupt *hisr) {
  os_irq_guard masked;
  g_exception_hisr = hisr;
}

int os_exception_handling_enabled() {
  os_irq_guard masked;
  return g_exception_hisr != nullptr;
}

void os_exception_handler(const uint32_t *saved_state) {
  if (g_debug_stop_marker.load() == OS_DEBUG_STOP_MARKER) {
    g_exceptions_noted++;
    return;
  }
  g_exceptions_handled++;
  uint32_t r[OS_EXCEPTION_FRAME_WORDS] = {0, 0, 0, 0};
  if (saved_state)
    for (int i = 0; i < OS_EXCEPTION_FRAME_WORDS; i++) r[i] = saved_state[i];
  os_thread *t = OS_THREAD_CURRENT_POINTER();
  console_direct_printf("Except: %X,%X,%X,%X (%s)\n", r[0], r[1], r[2], r[3],
                        t ? t->name : "No thread");
  restart_common(false);
}

uint32_t os_exceptions_noted() { return g_exceptions_noted.load(); }
uint32_t os_exceptions_handled() { return g_exceptions_handled.load(); }

void os_debug_stop() {
  if (wdog_disable) wdog_disable(__FILE__, __LINE__);
  g_debug_stop_marker.store(OS_DEBUG_STOP_MARKER);
  logger_print(LOG_DEBUG, "OS: system stopped for the debugger\n");
  os_board_halt("debug stop");
}

uint32_t os_debug_stop_marker() { return g_debug_stop_marker.load(); }
void os_debug_stop_clear() { g_debug_stop_marker.store(0); }

void os_system_restart() { restart_common(true); }
