// Placeholders of the start functions of alarms, zones and video analytics.
#include "alarms/alarms_start.h"

#include "core/log/logger.h"

void act_lib_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: act_lib_init_sysvars not available yet\n");
}

void alarms_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: alarms_init_sysvars not available yet\n");
}

void alarms_start_task() {
  logger_print(LOG_DEBUG, "ALARMS: alarms_start_task not available yet\n");
}

void alm_dial_init() {
  logger_print(LOG_DEBUG, "ALARMS: alm_dial_init not available yet\n");
}

void alm_dial_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: alm_dial_init_sysvars not available yet\n");
}

void alm_recv_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: alm_recv_init_sysvars not available yet\n");
}

void alm_recv_start() {
  logger_print(LOG_DEBUG, "ALARMS: alm_recv_start not available yet\n");
}

void analytics_init_resolution() {
  logger_print(LOG_DEBUG, "ALARMS: analytics_init_resolution not available yet\n");
}

void analytics_init_vsd_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: analytics_init_vsd_sysvars not available yet\n");
}

void img_proc_support_init() {
  logger_print(LOG_DEBUG, "ALARMS: img_proc_support_init not available yet\n");
}

void modbus_alarm_init() {
  logger_print(LOG_DEBUG, "ALARMS: modbus_alarm_init not available yet\n");
}

void modbus_alarm_load_devices() {
  logger_print(LOG_DEBUG, "ALARMS: modbus_alarm_load_devices not available yet\n");
}

void run_analytics() {
  logger_print(LOG_DEBUG, "ALARMS: run_analytics not available yet\n");
}

void sysmon_init_services() {
  logger_print(LOG_DEBUG, "ALARMS: sysmon_init_services not available yet\n");
}

void sysmon_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: sysmon_init_sysvars not available yet\n");
}

void vmd_init() {
  logger_print(LOG_DEBUG, "ALARMS: vmd_init not available yet\n");
}

void vmd_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: vmd_init_sysvars not available yet\n");
}

void zone_gen_init() {
  logger_print(LOG_DEBUG, "ALARMS: zone_gen_init not available yet\n");
}

void zone_gen_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: zone_gen_init_sysvars not available yet\n");
}

void zones_init_sysvars() {
  logger_print(LOG_DEBUG, "ALARMS: zones_init_sysvars not available yet\n");
}

void zones_start_qnc_task() {
  logger_print(LOG_DEBUG, "ALARMS: zones_start_qnc_task not available yet\n");
}
