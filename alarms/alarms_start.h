// Start functions of alarms, zones and video analytics that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void act_lib_init_sysvars();
void alarms_init_sysvars();
void alarms_start_task();
void alm_dial_init();
void alm_dial_init_sysvars();
void alm_recv_init_sysvars();
void alm_recv_start();
void analytics_init_resolution();
void analytics_init_vsd_sysvars();
void img_proc_support_init();
void modbus_alarm_init();
void modbus_alarm_load_devices();
void run_analytics();
void sysmon_init_services();
void sysmon_init_sysvars();
void vmd_init();
void vmd_init_sysvars();
void zone_gen_init();
void zone_gen_init_sysvars();
void zones_init_sysvars();
void zones_start_qnc_task();
