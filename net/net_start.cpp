// Placeholders of the start functions of network management and IP services.
#include "net/net_start.h"

#include "core/log/logger.h"

void clock_add_sysvars() {
  logger_print(LOG_DEBUG, "NET: clock_add_sysvars not available yet\n");
}

void clock_timezone_init() {
  logger_print(LOG_DEBUG, "NET: clock_timezone_init not available yet\n");
}

void mailsrv_add_sysvars() {
  logger_print(LOG_DEBUG, "NET: mailsrv_add_sysvars not available yet\n");
}

void mailsrv_init() {
  logger_print(LOG_DEBUG, "NET: mailsrv_init not available yet\n");
}

void mailsrv_mail_init() {
  logger_print(LOG_DEBUG, "NET: mailsrv_mail_init not available yet\n");
}

void netcfg_init() {
  logger_print(LOG_DEBUG, "NET: netcfg_init not available yet\n");
}

void smb_srv_start() {
  logger_print(LOG_DEBUG, "NET: smb_srv_start not available yet\n");
}

void snmp_cpu_profile() {
  logger_print(LOG_DEBUG, "NET: snmp_cpu_profile not available yet\n");
}

void snmp_register_cgis() {
  logger_print(LOG_DEBUG, "NET: snmp_register_cgis not available yet\n");
}

void sntp_server_start() {
  logger_print(LOG_DEBUG, "NET: sntp_server_start not available yet\n");
}

void syslog_init() {
  logger_print(LOG_DEBUG, "NET: syslog_init not available yet\n");
}

void udp_status_add_sysvars() {
  logger_print(LOG_DEBUG, "NET: udp_status_add_sysvars not available yet\n");
}

void udp_status_init() {
  logger_print(LOG_DEBUG, "NET: udp_status_init not available yet\n");
}

void webcam_add_sysvars() {
  logger_print(LOG_DEBUG, "NET: webcam_add_sysvars not available yet\n");
}

void webcam_init() {
  logger_print(LOG_DEBUG, "NET: webcam_init not available yet\n");
}

void clock_compare_rtc() {
  logger_print(LOG_DEBUG, "NET: clock_compare_rtc not available yet\n");
}

void ftp_server_init() {
  logger_print(LOG_DEBUG, "NET: ftp_server_init not available yet\n");
}

void clock_log_time_change(const char *) {
  logger_print(LOG_DEBUG, "NET: clock_log_time_change not available yet\n");
}

void clock_dst_check(uint32_t) {
  logger_print(LOG_DEBUG, "NET: clock_dst_check not available yet\n");
}
