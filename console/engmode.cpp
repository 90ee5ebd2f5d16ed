// Engineering mode. The count-down is written by the status monitor's
// thread and by console commands; a word each, read and written whole.
#include "console/engmode.h"

#include "core/log/logger.h"

namespace {
int g_minutes = ENGMODE_RESTART_MINUTES;
int g_paused = 0;
}  // namespace

void engmode_init() { logger_print(LOG_DEBUG, "ENGMODE: engineering mode started\n"); }

void gdb_port_cmd_register() { logger_print(LOG_DEBUG, "ENGMODE: GDB_PORT command not available\n"); }

int engmode_set_value(int *value) {
  if (value) g_minutes = *value;
  return g_minutes;
}

int engmode_countdown_paused() { return g_paused; }
void engmode_countdown_pause(int paused) { g_paused = paused != 0; }
void engmode_countdown_step() {
  if (g_minutes > 0) g_minutes--;
}
