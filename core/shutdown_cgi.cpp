// Web functions of this subsystem (see shutdown_cgi.h).
#include "core/shutdown_cgi.h"

#include "web/webapi.h"

void shutdown_cgi(int sock, int, char **) { http_send_not_available(sock, "shutdown.cgi"); }
