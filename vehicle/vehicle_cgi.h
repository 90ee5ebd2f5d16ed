// Web functions of this subsystem: the vehicle event log, GPS extraction and the radar unit.
// Until the subsystem is built each answers "not available".
#pragma once

// eventlog.cgi
void evlog_cgi(int sock, int argc, char **argv);
// vehiclelog.cgi
void gps_extract_page(int sock, int argc, char **argv);
// radar.cgi
void radar_cgi(int sock, int argc, char **argv);
