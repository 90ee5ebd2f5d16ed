// Web functions of the web subsystem itself (see web_cgis.h).
#include "web/web_cgis.h"

#include <cstring>

#include "config/sys_vars.h"
#include "web/webapi.h"
#include "web/webconn.h"
#include "web/ztsock.h"

void webproc_notify_cgi(int sock, int argc, char **argv) {
  if (argc < 3 || argv == nullptr) {
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return;
  }
  // A group list of "SV_NONE" (the default) names no group.
  const char *groups = strcmp(argv[0], "SV_NONE") == 0 ? "" : argv[0];
  uint32_t peer = 0;
  char peer_text[16] = "";
  if (ztsock_peer_ipv4(sock, &peer) == 0) ztsock_format_ipv4(peer, peer_text);
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  strcpy(header.content_type, "text/plain");
  if (http_send_response_header(sock, &header) != 0) return;
  webconn *conn = webconn_current(sock);
  if (conn != nullptr && conn->head_only) return;  // HEAD: the header only
  sv_notify_cgi_request request{sock, peer_text[0] ? peer_text : nullptr, groups, argv[1], argv[2]};
  notify_cgi(&request);
}

void sqlite_cgi(int sock, int, char **) { http_send_not_available(sock, "sqlite.cgi"); }

void seclog_cgi(int sock, int, char **) { http_send_not_available(sock, "seclog.cgi"); }
