// Staged hardware bring-up: the simulated board needs no pin multiplexing
// or clocks; stage 1 sets the safe-mode reason from the reboot count.
#include "drivers/hdwr_drv.h"

#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/cache_arm.h"

int hdwr_drv_init(int stage) {
  logger_print(LOG_DEBUG, "HDWR_DRV: init stage %d\n", stage);
  // Stage 0 sets up address translation before any driver maps a buffer.
  if (stage == 0) mmu_init(nullptr, 0);
  if (stage == 1 && safe_mode_reason != 0)
    logger_print(LOG_DEBUG, "HDWR_DRV: Safe_mode = %d\n", safe_mode_reason);
  return 0;
}
