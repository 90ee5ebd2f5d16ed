// Web functions of this subsystem (see replay_cgi.h).
#include "replay/replay_cgi.h"

#include "web/webapi.h"

// Answers each of these web requests with the not-available reply on the request's socket, passing
// the page's name and ignoring the request arguments.
void replay_pic_cgi(int sock, int, char **) { http_send_not_available(sock, "replay_pic.cgi"); }

void arc_pic_archive(int sock, int, char **) { http_send_not_available(sock, "arc_pic.cgi"); }

void get_ptime(int sock, int, char **) { http_send_not_available(sock, "get_reptime.cgi"); }

void dload_manual_cgi(int sock, int, char **) {
  http_send_not_available(sock, "manual_archive.cgi");
}
