// Placeholders of the start functions of the C-script interpreter.
#include "cscript/cscript_start.h"

#include "core/log/logger.h"

void qnc_init() {
  logger_print(LOG_DEBUG, "QNC: qnc_init not available yet\n");
}

int qnc_spawn_script(const char *, int, char **, uint32_t) {
  logger_print(LOG_DEBUG, "QNC: qnc_spawn_script not available yet\n");
  return -1;
}
