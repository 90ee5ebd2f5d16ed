// Placeholders of the start functions of the board drivers.
#include "drivers/drivers_start.h"

#include "core/log/logger.h"

void accel_initialise() {
  logger_print(LOG_DEBUG, "DRIVERS: accel_initialise not available yet\n");
}

void accel_register_sysvars() {
  logger_print(LOG_DEBUG, "DRIVERS: accel_register_sysvars not available yet\n");
}

void alarm_drv_initialise() {
  logger_print(LOG_DEBUG, "DRIVERS: alarm_drv_initialise not available yet\n");
}

void bb_init() {
  logger_print(LOG_DEBUG, "DRIVERS: bb_init not available yet\n");
}

void dma_init() {
  logger_print(LOG_DEBUG, "DRIVERS: dma_init not available yet\n");
}

void e3sp_register_watchdog_timeout() {
  logger_print(LOG_DEBUG, "DRIVERS: e3sp_register_watchdog_timeout not available yet\n");
}

void grelay_initialise() {
  logger_print(LOG_DEBUG, "DRIVERS: grelay_initialise not available yet\n");
}

void local_user_drivers_init() {
  logger_print(LOG_DEBUG, "DRIVERS: local_user_drivers_init not available yet\n");
}

void mmc_bus_initialise() {
  logger_print(LOG_DEBUG, "DRIVERS: mmc_bus_initialise not available yet\n");
}

void powerman_initialise() {
  logger_print(LOG_DEBUG, "DRIVERS: powerman_initialise not available yet\n");
}

void powerman_register_sysvars() {
  logger_print(LOG_DEBUG, "DRIVERS: powerman_register_sysvars not available yet\n");
}

void relays_initialise() {
  logger_print(LOG_DEBUG, "DRIVERS: relays_initialise not available yet\n");
}

void relays_register_sysvars() {
  logger_print(LOG_DEBUG, "DRIVERS: relays_register_sysvars not available yet\n");
}

void wdog_initialise() {
  logger_print(LOG_DEBUG, "DRIVERS: wdog_initialise not available yet\n");
}

void hdwr_second_service() {
  logger_print(LOG_DEBUG, "DRIVERS: hdwr_second_service not available yet\n");
}

void alarm_drv_set_outputs(int, int, uint32_t) {
  logger_print(LOG_DEBUG, "DRIVERS: alarm_drv_set_outputs not available yet\n");
}
