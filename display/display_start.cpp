// Placeholders of the start functions of display and monitor output.
#include "display/display_start.h"

#include "core/log/logger.h"

void status_line_init() {
  logger_print(LOG_DEBUG, "DISPLAY: status_line_init not available yet\n");
}

void voutconfig_init(const char *) {
  logger_print(LOG_DEBUG, "DISPLAY: voutconfig_init not available yet\n");
}
