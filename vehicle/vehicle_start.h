// Start functions of vehicle, GPS and serial inputs that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void eventlog_add_sysvars();
void gps_add_sysvars();
void init_logging();
void j1708_drv_init();
void led_control_init();
void ledbox_add_sysvars();
void ledbox_init();
void microbus_add_sysvars();
void microbus_init();
void radar_add_sysvars();
void radar_init();
void sms_drv_init();
void telematics_add_sysvars();
void telematics_init();
void ti_add_sysvars();
void rs_init(const char *path);
void gps_init(const char *path);
int gps_sync_clock(int reason);
