// Web functions of this subsystem (see streams_cgi.h).
#include "streams/streams_cgi.h"

#include "web/webapi.h"

// Each handler replies on the given socket that its page is not available, without looking at the
// arguments; the name passed is the page's.
void audio_cgi(int sock, int, char **) { http_send_not_available(sock, "audio.cgi"); }

void proxy_url_cgi(int sock, int, char **) { http_send_not_available(sock, "proxy_url.cgi"); }

void imgtext_cgi(int sock, int, char **) { http_send_not_available(sock, "imgtext.cgi"); }

void zt_mcastdisplaypic_cgi(int sock, int, char **) {
  http_send_not_available(sock, "zt_mcastdisplaypic.cgi");
}
