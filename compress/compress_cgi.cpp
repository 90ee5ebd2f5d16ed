// Web functions of this subsystem (see compress_cgi.h).
#include "compress/compress_cgi.h"

#include "web/webapi.h"

void hkm_set_cgi(int sock, int, char **) { http_send_not_available(sock, "hmac_set.cgi"); }
