// The shutdown hook table and the orderly restart and stop paths. Interrupts
// masked guard the table while a hook is added; shutdown_hooks_run reads it
// unlocked, on the restarting thread, once no more hooks come.
#include "core/shutdown.h"

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/rtos_regs.h"
#include "drivers/rtc_drv.h"
#include "platform/restart.h"

namespace {
shutdown_hook_fn g_hooks[SHUTDOWN_HOOK_SLOTS];
shutdown_exit_fn g_exit_hook = nullptr;
}  // namespace

int shutdown_hook_add(shutdown_hook_fn hook) {
  if (!hook) return -1;
  os_irq_guard masked;
  for (shutdown_hook_fn &slot : g_hooks) {
    if (!slot) {
      slot = hook;
      return 0;
    }
  }
  return -1;
}

int32_t shutdown_hooks_run(int32_t value) {
  for (shutdown_hook_fn hook : g_hooks) {
    if (!hook) break;
    value = hook(value);
  }
  return value;
}

int shutdown_hook_count() {
  os_irq_guard masked;
  int n = 0;
  while (n < SHUTDOWN_HOOK_SLOTS && g_hooks[n]) n++;
  return n;
}

void shutdown_hooks_clear_for_test() {
  os_irq_guard masked;
  for (shutdown_hook_fn &slot : g_hooks) slot = nullptr;
}

void shutdown_restart(int32_t code) {
  logger_print(LOG_DEBUG, "SHUTDOWN: restart, code %d\n", int(code));
  shutdown_hooks_run(0);
  rtc_drv_write_var(RTC_VAR_RESTART_CAUSE, uint32_t(code));
  os_system_restart();
}

void shutdown_set_exit_hook(shutdown_exit_fn hook) { g_exit_hook = hook; }

void shutdown_exit() {
  logger_print(LOG_DEBUG, "SHUTDOWN: stopping\n");
  shutdown_hooks_run(0);
  rtc_drv_clear_boot_count();
  logger_flush(2000);
  if (g_exit_hook) {
    g_exit_hook(0);
    return;
  }
  platform_exit(0);
}
