// Placeholders of the start functions of IP cameras and the managed switch.
#include "ipcam/ipcam_start.h"

#include "core/log/logger.h"

void ipcam_init() {
  logger_print(LOG_DEBUG, "IPCAM: ipcam_init not available yet\n");
}

void ipcam_types_init() {
  logger_print(LOG_DEBUG, "IPCAM: ipcam_types_init not available yet\n");
}
