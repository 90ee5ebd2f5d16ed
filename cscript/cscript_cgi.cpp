// Web functions of this subsystem (see cscript_cgi.h).
#include "cscript/cscript_cgi.h"

#include "web/webapi.h"

void cscript_cgi(int sock, int, char **) { http_send_not_available(sock, "cscript.cgi"); }
