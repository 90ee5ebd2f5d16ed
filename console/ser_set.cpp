// Serial port settings: until the port usage is kept in the boot records,
// the board default makes COM3 the debug port.
#include "console/ser_set.h"

#include "core/log/logger.h"
#include "core/main_init.h"

void ser_set_init() {
  serial_debug_port = 3;
  logger_print(LOG_DEBUG, "SER_SET: debug port COM%d\n", serial_debug_port);
}
