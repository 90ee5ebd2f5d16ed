// Start functions of network management and IP services that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void clock_add_sysvars();
void clock_timezone_init();
void mailsrv_add_sysvars();
void mailsrv_init();
void mailsrv_mail_init();
void netcfg_init();
void smb_srv_start();
void snmp_cpu_profile();
void snmp_register_cgis();
void sntp_server_start();
void syslog_init();
void udp_status_add_sysvars();
void udp_status_init();
void webcam_add_sysvars();
void webcam_init();
void clock_compare_rtc();
void ftp_server_init();
void clock_log_time_change(const char *text);
void clock_dst_check(uint32_t local_seconds);
