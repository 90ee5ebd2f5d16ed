// Web functions of this subsystem (see record_cgi.h).
#include "record/record_cgi.h"

#include "web/webapi.h"

void partition_info_cgi(int sock, int, char **) {
  http_send_not_available(sock, "partition_info.cgi");
}

void addtext_search_cgi(int sock, int, char **) {
  http_send_not_available(sock, "display_text.cgi");
}

void async_record_cgi(int sock, int, char **) { http_send_not_available(sock, "async_record.cgi"); }

void vindex_cgi(int sock, int, char **) { http_send_not_available(sock, "vindex.cgi"); }

void vparts_cgi(int sock, int, char **) { http_send_not_available(sock, "vparts.cgi"); }

void vrealms_cgi(int sock, int, char **) { http_send_not_available(sock, "vrealms.cgi"); }

void events_cgi(int sock, int, char **) { http_send_not_available(sock, "events.cgi"); }

void eventadd_cgi(int sock, int, char **) { http_send_not_available(sock, "eventadd.cgi"); }

void eventmod_cgi(int sock, int, char **) { http_send_not_available(sock, "eventmod.cgi"); }

void eventdebug_cgi(int sock, int, char **) { http_send_not_available(sock, "eventdebug.cgi"); }

void vidcfg_cgi(int sock, int, char **) { http_send_not_available(sock, "vidcfg.cgi"); }

void vidcfg_create_cgi(int sock, int, char **) {
  http_send_not_available(sock, "vidcfg_create.cgi");
}

void holiday_cgi(int sock, int, char **) { http_send_not_available(sock, "holiday.cgi"); }
