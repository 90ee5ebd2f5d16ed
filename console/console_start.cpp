// Placeholders of the start functions of the console and command interfaces.
#include "console/console_start.h"

#include "core/log/logger.h"

void console_init() {
  logger_print(LOG_DEBUG, "CONSOLE: console_init not available yet\n");
}

void engmode_channel_table_mask() {
  logger_print(LOG_DEBUG, "CONSOLE: engmode_channel_table_mask not available yet\n");
}

void engmode_read_loader_version() {
  logger_print(LOG_DEBUG, "CONSOLE: engmode_read_loader_version not available yet\n");
}

void ser_set_register_sysvars() {
  logger_print(LOG_DEBUG, "CONSOLE: ser_set_register_sysvars not available yet\n");
}

void tn_drv_init() {
  logger_print(LOG_DEBUG, "CONSOLE: tn_drv_init not available yet\n");
}
