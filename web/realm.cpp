// Placeholders of the realm and authentication module (see realm.h).
#include "web/realm.h"

#include <cstdio>
#include <cstring>

#include "core/log/logger.h"
#include "web/webapi.h"

int realm_open_database(const char *path) {
  logger_print(LOG_DEBUG, "REALM: realm settings %s not read: no realms defined\n",
               path ? path : "");
  return -1;
}

web_realm *realm_best_match(uint32_t, const char *, int *auth_type, const char *, int *decision,
                            char *user_cams) {
  if (auth_type != nullptr) *auth_type = REALM_AUTH_NONE;
  if (decision != nullptr) *decision = REALM_ACCEPTED;
  if (user_cams != nullptr) snprintf(user_cams, REALM_CAMS_MAX + 1, "1-999");
  return nullptr;
}

const char *realm_name(const web_realm *) { return ""; }

void realm_filter_camera_params(const web_realm *, char *, int, const char *) {}

void realm_set_cam_svars(uint32_t, const web_realm *, const char *, int) {}

int http_send_basic_challenge(int sock, const char *realm) {
  static const char body[] =
      "<HTML><TITLE>Error</TITLE><BODY><H1>\r\n\r\nYour username and/or password are invalid."
      "\r\n\r\n</H1></BODY></HTML>\r\n";
  static_assert(sizeof body - 1 == 107, "challenge body is 107 bytes");
  return http_printf(sock,
                     "HTTP/1.0 401  Unauthorized access\r\nWWW-Authenticate: Basic realm=\"%s\"\r\n"
                     "Server: ZTL-Web\r\nContent-Type: text/html\r\nContent-Length: 107\r\n\r\n%s",
                     realm ? realm : "", body);
}

int http_send_digest_challenge(int sock, const char *realm, const char *) {
  return http_send_basic_challenge(sock, realm);
}

int realm_request_is_admin(int) { return 0; }
