// Authentication of web, console and FTP users (see auth.h).
//
// Digest nonces carry a serial, the client's address and 16 random bytes;
// the table entry keeps the random part, so a nonce can be neither guessed
// nor made up from another one. The table is changed under its own mutex.
#include "web/auth.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/log/logger.h"
#include "core/os/timerfn.h"
#include "core/unit_opts.h"
#include "core/util/util.h"
#include "web/realm.h"
#include "web/useracc.h"
#include "web/webapi.h"

namespace {

// Decides whether a caller may use a realm. check_auth applies the realm's connection rule, has
// the account store check the credentials and, for digest, ends in check_nonce; validate_username
// and validate_user instead try the realms of the service a socket belongs to. A digest login
// needs a challenge first, since its nonce must match an entry that auth_issue_nonce put into
// g_nonces. check_auth holds the user lock while check_nonce takes the nonce mutex, so code that
// holds the nonce mutex must not ask for the user lock.
constexpr long NONCE_ISSUED_MAX_AGE = 120;
// Counted from the last accepted use, because check_nonce renews the time; a nonce in steady use
// stays valid. One never used lasts 120 seconds from its issue.
constexpr long NONCE_USED_MAX_AGE = 1800;

digest_nonce g_nonces[AUTH_NONCES];
std::mutex g_nonce_mutex;
std::atomic<uint32_t> g_serial{0};
long g_age_offset = 0;  // test support

long now_seconds() { return long(time(nullptr)) + g_age_offset; }

thread_local auth_request_context t_context;

// In network byte order, like the client addresses it is compared with.
uint32_t loopback() { return htonl(0x7f000001u); }

// The nonce check after a matching response.
int check_nonce(const char *nonce, uint32_t client, const char *nc_text) {
  char decoded[128];
  int n = base64_decode(nonce, decoded, sizeof decoded);
  if (n <= 0) return AUTH_REFUSED;
  long serial = 0;
  int a, b, c, d;
  char token[33] = "";
  // %*d skips the milliseconds without counting them, so a complete nonce gives six values: the
  // serial, four address parts and the token. %d reads 010 as ten, not as octal, and the width 32
  // keeps the token inside its 33 bytes.
  if (sscanf(decoded, "%ld:%*d:%d.%d.%d.%d:%32[0-9a-f]", &serial, &a, &b, &c, &d, token) < 6)
    return AUTH_REFUSED;
  if (serial <= 0 || serial > long(UINT32_MAX) || a < 0 || a > 255 || b < 0 || b > 255 || c < 0 ||
      c > 255 || d < 0 || d > 255)
    return AUTH_REFUSED;
  unsigned long nc = strtoul(nc_text, nullptr, 16);
  uint32_t address = htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d));
  std::lock_guard<std::mutex> lock(g_nonce_mutex);
  digest_nonce *entry = digest_nonce_find(uint32_t(serial));
  if (entry == nullptr || strcmp(entry->token, token) != 0) return AUTH_REFUSED;
  long age = now_seconds() - entry->time;
  if ((entry->state == 1 && age > NONCE_ISSUED_MAX_AGE) ||
      (entry->state == 2 && age > NONCE_USED_MAX_AGE))
    return AUTH_REFUSED;
  if (address != client || entry->client != client) return AUTH_REFUSED;
  // A replayed request count is refused.
  if (nc_text[0] != 0 && (nc == 0 || nc <= entry->last_nc)) return AUTH_REFUSED;
  // With last_nc at 5, a count of 00000005 is refused and 00000006 is accepted and stored; counts
  // are hexadecimal, so 0000000a is 10. An answer without a count skips both the check and this
  // update.
  if (nc_text[0] != 0) entry->last_nc = uint32_t(nc);
  entry->state = 2;
  entry->time = now_seconds();
  return AUTH_ACCEPTED;
}

// The realm list of the service the socket's listener belongs to; NULL
// when the port is none of them.
const char *const *service_realms(int sock) {
  static const char *const ftp[] = {"Admin FTP", "Video FTP", "FTP", nullptr};
  static const char *const telnet[] = {"Telnet", nullptr};
  static const char *const serial[] = {"Serial", nullptr};
  // A negative socket stands for the serial console, which has no port to look up.
  if (sock < 0) return serial;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    logger_print(LOG_DEBUG, "USERACC: Error on getsockname(%d)\n", sock);
    return nullptr;
  }
  // Taking off the configured offset gives the standard port: with an offset of 8000, local port
  // 8021 counts as 21 and selects the FTP realms.
  int port = ntohs(local.sin_port) - g_unit_options.port_offset;
  if (port == 21) return ftp;
  if (port == 23) return telnet;
  return nullptr;
}

}  // namespace

auth_request_context *auth_context_current() { return &t_context; }

int auth_context_camera_allowed(int cam) {
  // The context belongs to the current thread. Without a valid one no limit applies; with one, the
  // camera must be in the user's list and in the realm's list.
  if (!t_context.valid) return 1;
  return util_range_list_contains(t_context.live_cams, cam) &&
         util_range_list_contains(t_context.realm_live_cams, cam);
}

// For callers that use digest_nonce_find, which does not lock and returns a pointer into the
// table. The mutex is not recursive, so auth_issue_nonce, auth_age_nonces, auth_reset_nonces and
// check_auth must not be called while it is held.
void auth_nonce_lock() { g_nonce_mutex.lock(); }
void auth_nonce_unlock() { g_nonce_mutex.unlock(); }

digest_nonce *digest_nonce_find(uint32_t serial) {
  for (digest_nonce &entry : g_nonces)
    if (entry.state != 0 && entry.serial == serial) return &entry;
  return nullptr;
}

int auth_issue_nonce(uint32_t client, char *out, int size) {
  uint32_t serial = ++g_serial;
  // Skips 0 when the counter wraps, because check_nonce refuses a serial of 0.
  if (serial == 0) serial = ++g_serial;
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return -1;
  char token[33];
  for (int i = 0; i < 16; i++) snprintf(token + 2 * i, 3, "%02x", random[i]);
  {
    std::lock_guard<std::mutex> lock(g_nonce_mutex);
    digest_nonce *slot = nullptr;
    for (digest_nonce &entry : g_nonces)
      if (entry.state == 0) {
        slot = &entry;
        break;
      }
    if (slot == nullptr) {
      // The table is full: the oldest entry is reused.
      slot = &g_nonces[0];
      // The time is renewed on use, so the entry dropped is the one idle longest. Its client fails
      // the next check and needs a new challenge.
      for (digest_nonce &entry : g_nonces)
        if (entry.time < slot->time) slot = &entry;
    }
    *slot = digest_nonce{};
    slot->serial = serial;
    slot->state = 1;
    slot->time = now_seconds();
    slot->client = client;
    memcpy(slot->token, token, sizeof token);
  }
  // The address is in network order, so its bytes in memory are already the parts from left to
  // right, whatever the processor's byte order.
  const unsigned char *a = reinterpret_cast<const unsigned char *>(&client);
  char text[96];
  snprintf(text, sizeof text, "%010lu:%03u:%03d.%03d.%03d.%03d:%s", static_cast<unsigned long>(serial),
           unsigned(timerfn_get_ms() % 1000), a[0], a[1], a[2], a[3], token);
  return base64_encode(text, int(strlen(text)), out, size) < 0 ? -1 : 0;
}

void auth_age_nonces(long seconds) {
  std::lock_guard<std::mutex> lock(g_nonce_mutex);
  for (digest_nonce &entry : g_nonces) entry.time -= seconds;
}

void auth_reset_nonces() {
  std::lock_guard<std::mutex> lock(g_nonce_mutex);
  for (digest_nonce &entry : g_nonces) entry = digest_nonce{};
}

int check_auth(uint32_t client, const char *realm, const char *auth, int cam_kind, char *cams,
               int *auth_type, char *user, const char *uri) {
  // Set before any check, so both outputs are defined on each return. cams needs room for
  // USERACC_CAMS_MAX + 1 bytes.
  if (cams != nullptr) snprintf(cams, USERACC_CAMS_MAX + 1, "1-999");
  if (user != nullptr) user[0] = 0;
  if (!useracc_store_ready() || useracc_lock() != 0) return AUTH_REFUSED;
  int result = AUTH_REFUSED;
  realm_users *r = useracc_find_realm(realm, 0);
  if (r == nullptr) {
    logger_print(LOG_DEBUG, "USERACC: check_auth, unable to find realm >%s<\n", realm ? realm : "");
    useracc_unlock();
    return AUTH_NO_REALM;
  }
  if (auth_type != nullptr) *auth_type = r->auth_type;
  bool local = client == loopback();
  // Type 0 turns away the unit itself and type 1 everyone else; other values admit both. This
  // comes before the credentials, so a correct password does not help.
  if ((r->connection_type == 0 && local) || (r->connection_type == 1 && !local)) {
    useracc_unlock();
    return AUTH_FORBIDDEN;
  }
  char nonce[129] = "";
  char verified[USERACC_USER_NAME_MAX + 1] = "";
  switch (r->auth_type) {
    case 1:
      result = useracc_check_credentials_ex(realm, auth, 1, cam_kind, cams, verified, nullptr,
                                            nullptr);
      break;
    case 2: {
      result = useracc_check_credentials_ex(realm, auth, 2, cam_kind, cams, verified, nonce, uri);
      if (result == AUTH_ACCEPTED) {
        // The credentials check hands back the nonce but not the request count, so the header is
        // parsed once more for it. The nonce is looked at only after the response matched; a wrong
        // password does not use it up.
        char nc[11] = "";
        useracc_parse_digest(auth, nullptr, nullptr, nullptr, nullptr, nullptr, nc, nullptr,
                             nullptr);
        result = check_nonce(nonce, client, nc);
      }
      break;
    }
    case 3:
      result = AUTH_ACCEPTED;
      break;
    case 4:
      logger_print(LOG_DEBUG, "USERACC: Realm %s, auth type is forbidden\n", realm);
      result = AUTH_FORBIDDEN;
      break;
    default:
      logger_print(LOG_DEBUG, "USERACC: Realm %s, unsupported auth type\n", realm);
      result = AUTH_FORBIDDEN;
  }
  // A realm with no users refuses: nobody can be let in by default.
  if (result == AUTH_NO_REALM) result = AUTH_REFUSED;
  useracc_unlock();
  // verified is a local copy, so it can be read after the unlock. For type 3 no name was checked
  // and user stays empty.
  if (result == AUTH_ACCEPTED && user != nullptr) util_strncpy_term(user, verified, 32);
  return result;
}

int validate_username(const char *name, int sock) {
  const char *const *realms = service_realms(sock);
  if (realms == nullptr || name == nullptr) return 0;
  if (useracc_lock() != 0) return 0;
  bool any_users = false, found = false;
  for (int i = 0; realms[i] != nullptr; i++) {
    realm_users *r = useracc_find_realm(realms[i], 0);
    if (r == nullptr || r->users == nullptr) continue;
    any_users = true;
    for (user_list_item *u = r->users; u; u = u->next)
      if (strcmp(u->name, name) == 0) found = true;
  }
  useracc_unlock();
  // Also 1 when none of the service's realms has a user, which matches the default in
  // validate_user.
  return found || !any_users ? 1 : 0;
}

int validate_user(const char *name, const char *password, int sock, char *realm_out) {
  if (realm_out != nullptr) realm_out[0] = 0;
  const char *const *realms = service_realms(sock);
  if (realms == nullptr || name == nullptr || password == nullptr) return 0;
  // Overlong input is refused before the two parts are joined as name:password.
  if (strlen(name) > size_t(USERACC_USER_NAME_MAX) || strlen(password) > 64) return 0;
  std::string credentials = std::string(name) + ":" + password;
  bool any_users = false;
  for (int i = 0; realms[i] != nullptr; i++) {
    if (!useracc_realm_has_users(realms[i])) continue;
    any_users = true;
    // The first realm that accepts wins, so the order in service_realms decides which name is
    // reported: Admin FTP is tried before Video FTP. realm_out needs 132 bytes and stays empty
    // when access is given by default.
    if (useracc_check_credentials(realms[i], credentials.c_str(), 0) == 0) {
      if (realm_out != nullptr) snprintf(realm_out, 132, "%s", realms[i]);
      return 1;
    }
  }
  if (!any_users) {
    logger_print(LOG_DEBUG, "USERACC: Allowing access by default with no defined users\n");
    return 1;
  }
  return 0;
}

int http_send_basic_challenge(int sock, const char *realm) {
  static const char body[] =
      "<HTML><TITLE>Error</TITLE><BODY><H1>\r\n\r\nYour username and/or password are invalid."
      "\r\n\r\n</H1></BODY></HTML>\r\n";
  // sizeof counts the terminating zero, hence the - 1. The header states 107 as fixed text, so a
  // changed body stops the build here and does not go out with a wrong length.
  static_assert(sizeof body - 1 == 107, "challenge body is 107 bytes");
  return http_printf(sock,
                     "HTTP/1.0 401  Unauthorized access\r\nWWW-Authenticate: Basic realm=\"%s\"\r\n"
                     "Server: ZTL-Web\r\nContent-Type: text/html\r\nContent-Length: 107\r\n\r\n%s",
                     realm ? realm : "", body);
}

int http_send_digest_challenge(int sock, const char *realm, const char *domain) {
  // The same text as in the basic challenge, whose assertion covers the 107 bytes announced below;
  // change both together.
  static const char body[] =
      "<HTML><TITLE>Error</TITLE><BODY><H1>\r\n\r\nYour username and/or password are invalid."
      "\r\n\r\n</H1></BODY></HTML>\r\n";
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  uint32_t client = 0;
  int rc = getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len);
  if (rc != 0)
    logger_print(LOG_DEBUG, "WEBAPI: getpeername returned %d\n", rc);
  else
    client = peer.sin_addr.s_addr;
  char nonce[160];
  // Without a nonce the 401 is still sent, with an empty nonce field.
  if (auth_issue_nonce(client, nonce, sizeof nonce) != 0) nonce[0] = 0;
  return http_printf(sock,
                     "HTTP/1.0 401  Unauthorized access\r\nWWW-Authenticate: Digest realm=\"%s\", "
                     "nonce=\"%s\", algorithm=MD5, domain=\"%s\", qop=\"auth\"\r\n"
                     "Server: ZTL-Web\r\nContent-Type: text/html\r\nContent-Length: 107\r\n\r\n%s",
                     realm ? realm : "", nonce, domain ? domain : "", body);
}
