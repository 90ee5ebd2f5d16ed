// Engineering mode: its commands and timer come with the console.
#include "console/engmode.h"

#include "core/log/logger.h"

void engmode_init() { logger_print(LOG_DEBUG, "ENGMODE: engineering mode started\n"); }

void gdb_port_cmd_register() { logger_print(LOG_DEBUG, "ENGMODE: GDB_PORT command not available\n"); }
