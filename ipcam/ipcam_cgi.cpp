// Web functions of this subsystem (see ipcam_cgi.h).
#include "ipcam/ipcam_cgi.h"

#include "web/webapi.h"

void sunell_camera_dection_cgi(int sock, int, char **) {
  http_send_not_available(sock, "sunell_scan.cgi");
}
