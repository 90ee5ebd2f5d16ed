// Stand-ins for the entry points of subsystems not built yet (see the
// header); each logs one line.
#include "core/board_placeholders.h"

#include "core/log/logger.h"

int qnc_run_file(const char *path, int, char **) {
  logger_print(LOG_DEBUG, "QNC: no script interpreter, %s not run\n", path ? path : "(null)");
  return -1;
}

void alarms_set_active_mask(const uint32_t mask[2], int mode) {
  if (mask == nullptr) return;
  logger_print(LOG_DEBUG, "ALARMS: active mask 0x%08X%08X, mode %d (no alarm layer)\n",
               unsigned(mask[1]), unsigned(mask[0]), mode);
}

const char *calibration_error_text(int) { return ""; }
