// Web functions of this subsystem (see vehicle_cgi.h).
#include "vehicle/vehicle_cgi.h"

#include "web/webapi.h"

void evlog_cgi(int sock, int, char **) { http_send_not_available(sock, "eventlog.cgi"); }

void gps_extract_page(int sock, int, char **) { http_send_not_available(sock, "vehiclelog.cgi"); }

void radar_cgi(int sock, int, char **) { http_send_not_available(sock, "radar.cgi"); }
