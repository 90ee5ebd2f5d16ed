// Web functions of this subsystem (see alarms_cgi.h).
#include "alarms/alarms_cgi.h"

#include "web/webapi.h"

void vmd_pic_cgi(int sock, int, char **) { http_send_not_available(sock, "vmd_pic.cgi"); }

void activity_cgi(int sock, int, char **) { http_send_not_available(sock, "activity.cgi"); }
