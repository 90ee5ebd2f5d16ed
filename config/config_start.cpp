// Placeholders of the start functions of the system variable forms.
#include "config/config_start.h"

#include "core/log/logger.h"

void sysvars_read_from_disk() {
  logger_print(LOG_DEBUG, "SYS_VARS: sysvars_read_from_disk not available yet\n");
}
