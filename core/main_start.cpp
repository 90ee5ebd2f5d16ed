// The main start-up sequence: brings the subsystems up in their fixed
// order; until they are built it announces that the unit runs and keeps
// MainThread asleep.
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"

void main_application_start(int, int) {
  logger_print(LOG_DEBUG, "MAIN: unit running\n");
  for (;;) OS_SLEEP(8 * OS_TICKS_PER_SECOND);
}
