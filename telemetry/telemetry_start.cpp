// Placeholders of the start functions of telemetry and peripheral buses.
#include "telemetry/telemetry_start.h"

#include "core/log/logger.h"

// Each function logs a debug line and ignores its arguments. Where a result is due, it is fixed:
// system start and message display report -1, the bus check reports 1.
void add_telem_sysvars() {
  logger_print(LOG_DEBUG, "TELEMETRY: add_telem_sysvars not available yet\n");
}

void baxhand_add_sysvars() {
  logger_print(LOG_DEBUG, "TELEMETRY: baxhand_add_sysvars not available yet\n");
}

void baxhand_init() {
  logger_print(LOG_DEBUG, "TELEMETRY: baxhand_init not available yet\n");
}

void dome_svar_init() {
  logger_print(LOG_DEBUG, "TELEMETRY: dome_svar_init not available yet\n");
}

int tlm_system_init() {
  logger_print(LOG_DEBUG, "TELEMETRY: tlm_system_init not available yet\n");
  return -1;
}

void telem_process(int, void *) {
  logger_print(LOG_DEBUG, "TELEMETRY: telem_process not available yet\n");
}

void cbus_thread(int, void *) {
  // Returns at once instead of looping, so a thread started on it ends right away.
  logger_print(LOG_DEBUG, "TELEMETRY: cbus_thread not available yet\n");
}

int cbus_ready() {
  logger_print(LOG_DEBUG, "TELEMETRY: cbus_ready not available yet\n");
  // Ready is reported although no bus work runs here, so a caller waiting for a non-zero answer
  // goes on.
  return 1;
}

int panel_msg_show(int, const char *) {
  logger_print(LOG_DEBUG, "TELEMETRY: panel_msg_show not available yet\n");
  // No message handle is given out.
  return -1;
}

void panel_msg_update(int, const char *) {
  logger_print(LOG_DEBUG, "TELEMETRY: panel_msg_update not available yet\n");
}

void tlm_mgr_goto_park_preset(void *) {
  logger_print(LOG_DEBUG, "TELEMETRY: tlm_mgr_goto_park_preset not available yet\n");
}
