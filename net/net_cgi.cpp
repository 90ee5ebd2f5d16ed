// Web functions of this subsystem (see net_cgi.h).
#include "net/net_cgi.h"

#include "web/webapi.h"

void mdns_query_complete(int sock, int, char **) { http_send_not_available(sock, "mdns_scan.cgi"); }
