// Placeholders of the start functions of the BASIC interpreter.
#include "basic/basic_start.h"

#include "core/log/logger.h"

void bas_main_task(int, void *) {
  logger_print(LOG_DEBUG, "BASIC: bas_main_task not available yet\n");
}
