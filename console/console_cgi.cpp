// Web functions of this subsystem (see console_cgi.h).
#include "console/console_cgi.h"

#include "web/webapi.h"

void mci_cgi(int sock, int, char **) { http_send_not_available(sock, "mci.cgi"); }
