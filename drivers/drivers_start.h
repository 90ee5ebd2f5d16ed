// Start functions of the board drivers that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void accel_initialise();
void accel_register_sysvars();
void alarm_drv_initialise();
void bb_init();
void dma_init();
void e3sp_register_watchdog_timeout();
void grelay_initialise();
void local_user_drivers_init();
void mmc_bus_initialise();
void powerman_initialise();
void powerman_register_sysvars();
void relays_initialise();
void relays_register_sysvars();
void wdog_initialise();
void hdwr_second_service();
void alarm_drv_set_outputs(int mode, int output, uint32_t mask);
