// Web functions of this subsystem: IP camera discovery.
// Until the subsystem is built each answers "not available".
#pragma once

// sunell_scan.cgi
void sunell_camera_dection_cgi(int sock, int argc, char **argv);
