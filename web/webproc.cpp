// The connection handler (W_SERVER), request reading and GET processing.
#include "web/webproc.h"

#include <errno.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/sys_vars.h"
#include "core/board_platform.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/util.h"
#include "fs/fs_posix.h"
#include "fs/util/file_copy.h"
#include "web/realm.h"
#include "web/userlog.h"
#include "web/webapi.h"
#include "web/webconn.h"
#include "web/webfile.h"
#include "web/webproc_private.h"
#include "web/ztsock.h"

int32_t max_get_request_length = 32768;
int32_t max_post_request_length = 262144;
char wserver_start_time[64];
#ifdef UNIT_DEVELOPMENT_BUILD
int wserver_development_build = 1;
#else
int wserver_development_build = 0;
#endif
int wserver_read_timeout_ms = 10000;
int (*wserver_put_allowed)(int sock) = realm_request_is_admin;

namespace {

constexpr int DRIVE_NAME_MAX = 15;
char g_web_drive[DRIVE_NAME_MAX + 1] = "hdd0";
os_sem g_put_sem;
bool g_initialised = false;

struct method_row {
  const char *name;
  int code;
};
// The method table, in order; HEAD is answered as GET without the body.
const method_row g_methods[] = {
    {"GET", WEBPROC_GET},   {"POST", WEBPROC_POST}, {"PUT", WEBPROC_PUT},
    {"HEAD", WEBPROC_HEAD}, {"", WEBPROC_UNKNOWN},
};

// True while start-up is unfinished and the peer is not the unit itself.
bool peer_is_local(int sock, const char *context_message) {
  if (system_up_level_update() >= WSERVER_UP_STATE_RUNNING) return true;
  uint32_t peer = 0;
  if (ztsock_peer_ipv4(sock, &peer) != 0) {
    logger_print(LOG_DEBUG, "%s", context_message);
    return false;
  }
  return ztsock_is_localhost(peer) != 0;
}

void redact_log(const char *format, const char *text) {
  char safe[LOGGER_MESSAGE_LIMIT];
  userlog_redact(text, safe, sizeof safe);
  logger_print(LOG_DEBUG, format, safe);
}

}  // namespace

// ---- initialisation ------------------------------------------------------------------------

namespace {

// The factory realm settings: one root realm covering the whole tree, so a
// fresh unit serves nothing without the login of a user of the realm
// Admin (the administrator made at the first start). Written only when
// neither the file nor its old-format name exists.
const char k_default_realms[] =
    "[Admin]\r\n"
    "auth_type=1\r\n"
    "connection_type=2\r\n"
    "object=root\r\n";

bool g_factory_realms = false;

void write_default_realms(const char *path) {
  fs_stat_rec st;
  std::string ini = std::string(path) + ".ini";
  if (fs_posix_stat(ini.c_str(), &st) == 0 || fs_posix_stat(path, &st) == 0) return;
  if (!util_write_file_text(ini.c_str(), k_default_realms)) {
    logger_print(LOG_DEBUG, "WEBPROC: cannot write the realm settings %s\n", ini.c_str());
    return;
  }
  logger_print(LOG_DEBUG, "WEBPROC: factory realm settings written to %s\n", ini.c_str());
}

}  // namespace

void wserver_set_factory_realms(int on) { g_factory_realms = on != 0; }

int wserver_init() {
  if (g_initialised) return 0;
  if (OS_SEM_CREATE(&g_put_sem, "web put", 1) != 0) return 5;
  sv_create_system("max_get_request_length", SV_INT, &max_get_request_length, 4, 1, nullptr, 0);
  sv_create_system("max_post_request_length", SV_INT, &max_post_request_length, 4, 1, nullptr, 0);
  char path[64];
  snprintf(path, sizeof path, "/%s/etc/secwebuser", g_web_drive);
  if (g_factory_realms) write_default_realms(path);
  realm_open_database(path);
  time_t now = webapi_time_now();
  struct tm t;
  gmtime_r(&now, &t);
  strftime(wserver_start_time, sizeof wserver_start_time, "%A, %d-%b-%Y %X %z", &t);
  g_initialised = true;
  return 0;
}

void wserver_set_drive(const char *name) {
  if (name == nullptr || name[0] == 0) return;
  util_strncpy_term(g_web_drive, name, DRIVE_NAME_MAX);
}

const char *wserver_drive() { return g_web_drive; }

os_sem *webproc_put_sem() { return g_initialised ? &g_put_sem : nullptr; }

// ---- reading -------------------------------------------------------------------------------

int do_web_read_select(int sock) {
  if (webconn_buffered(sock) > 0 || ztsock_ssl_pending(sock) > 0) return 1;
  pollfd p{sock, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, wserver_read_timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    logger_print(LOG_DEBUG, "WEBPROC: do_web_read_select() - socket not set!\n");
    return 0;
  }
  return 1;
}

int http_read_line(int sock, char *buf, int size, int wait) {
  if (buf == nullptr || size < 2) return -1;
  int total = 0;
  for (;;) {
    if (total >= size - 1) {
      logger_print(LOG_DEBUG, "WEBAPI: Truncating request\n");
      buf[size - 1] = 0;
      return size - 1;
    }
    if (wait && !do_web_read_select(sock)) {
      buf[total] = 0;
      return -2;
    }
    char c;
    int n = webconn_read(sock, &c, 1, 0);
    if (n <= 0) {
      buf[total] = 0;
      return total > 0 ? total : n;
    }
    buf[total++] = c;
    if (c == '\n') {
      total--;
      if (total > 0 && buf[total - 1] == '\r') total--;
      buf[total] = 0;
      return total;
    }
  }
}

char *webproc_strtok(char *s, char **next, const char *delims) {
  if (next != nullptr) *next = nullptr;
  if (s == nullptr) return nullptr;
  s += strspn(s, delims);
  if (*s == 0) return nullptr;
  char *end = s + strcspn(s, delims);
  if (*end == 0) return s;
  *end++ = 0;
  end += strspn(end, delims);
  if (next != nullptr) *next = end;
  return s;
}

int webproc_strnicmp(const char *a, const char *b, int n) {
  for (int i = 0; i < n; i++) {
    int ca = util_ascii_upper(static_cast<unsigned char>(a[i]));
    int cb = util_ascii_upper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int webproc_parse_method(char *request, char **rest) {
  if (rest != nullptr) *rest = nullptr;
  char *next = nullptr;
  char *token = webproc_strtok(request, &next, " \t\n\r");
  if (rest != nullptr) *rest = next;
  if (token == nullptr) return WEBPROC_UNKNOWN;
  for (const method_row &row : g_methods) {
    if (row.name[0] == 0) break;
    if (util_stricmp(token, row.name) == 0) return row.code;
  }
  return WEBPROC_UNKNOWN;
}

// ---- the connection handler --------------------------------------------------------------

void wserver_serve_connection(int sock) {
  webconn conn;
  webconn_begin(&conn, sock);
  bool local = peer_is_local(sock, "W_SERVER: getpeername returned error\n");
  // The old stack's socket control 0x80047350 (set to 0 before reading)
  // has no counterpart on the host's sockets and is left out.
  char *buf = static_cast<char *>(heap_malloc(WEBPROC_REQUEST_BUFFER));
  if (buf == nullptr) {
    logger_print(LOG_DEBUG, "W_SERVER: failed to allocate buffer\n");
    webconn_end(&conn);
    return;
  }
  int length = http_read_line(sock, buf, WEBPROC_REQUEST_BUFFER, 1);
  if (length > 0) {
    redact_log("W_SERVER: %s\n", buf);
    char *rest = nullptr;
    int method = webproc_parse_method(buf, &rest);
    if (rest == nullptr) {
      redact_log("W_SERVER: No args in %s\n", buf);
    } else {
      switch (method) {
        case WEBPROC_HEAD:
          conn.head_only = 1;
          process_get_command(sock, rest, buf, WEBPROC_REQUEST_BUFFER, 0);
          break;
        case WEBPROC_GET: process_get_command(sock, rest, buf, WEBPROC_REQUEST_BUFFER, 0); break;
        case WEBPROC_POST:
          logger_print(LOG_DEBUG, "W_SERVER: process POST command\n");
          if (!local) {
            http_send_status(sock, HTTP_STATUS_UNAVAILABLE);
          } else if (process_post_command(sock, rest, &buf, WEBPROC_REQUEST_BUFFER) < 0) {
            http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
          }
          break;
        case WEBPROC_PUT:
          if (!local) {
            http_send_status(sock, HTTP_STATUS_UNAVAILABLE);
          } else if (wserver_development_build) {
            process_put_command(sock, rest, buf, WEBPROC_REQUEST_BUFFER);
          } else {
            logger_print(LOG_DEBUG, "W_SERVER: process PUT command: not authorised\n");
            http_send_status(sock, HTTP_STATUS_NOT_ALLOWED);
          }
          break;
        default: {
          uint32_t peer = 0;
          if (ztsock_peer_ipv4(sock, &peer) != 0) {
            logger_print(LOG_DEBUG, "W_SERVER: getpeername returned %d\n", -1);
            peer = 0;
          }
          const uint8_t *b = reinterpret_cast<const uint8_t *>(&peer);
          logger_print(LOG_DEBUG, "W_SERVER: illegal command\n");
          logger_print(LOG_DEBUG, "W_SERVER: Foreign IP %d.%d.%d.%d\n", b[0], b[1], b[2], b[3]);
          http_send_status(sock, HTTP_STATUS_NOT_IMPLEMENTED);
          break;
        }
      }
    }
  }
  heap_free(buf);
  webconn_end(&conn);
}

// ---- GET processing ---------------------------------------------------------------------------

int webproc_parse_target(int sock, char *rest, int size, web_request *req) {
  req->sock = sock;
  while (*rest == ' ' || *rest == '\t') rest++;
  if (*rest != '/') {
    logger_print(LOG_DEBUG, "WEBPROC: process_get_command - return failure\n");
    webproc_log_access_attempt(sock, rest, "GET malformed request");
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return WEBPROC_MALFORMED;
  }
  // Forbidden folders: the whole line, upper case, "\" as "/", decoded.
  size_t line_length = strnlen(rest, size_t(size > 0 ? size : 0));
  std::string check(rest, line_length);
  for (char &c : check) {
    c = char(util_ascii_upper(static_cast<unsigned char>(c)));
    if (c == '\\') c = '/';
  }
  http_url_decode(check.data());
  check.resize(strlen(check.c_str()));
  for (char &c : check)
    if (c == '\\') c = '/';
  if (check.find("/ETC/") != std::string::npos || check.find("/ETC ") != std::string::npos) {
    redact_log("WEBPROC: process_get_command - forbidden access to file = %s\n", rest);
    webproc_log_access_attempt(sock, rest, "GET forbidden access");
    http_send_status(sock, HTTP_STATUS_FORBIDDEN);
    return WEBPROC_FORBIDDEN;
  }
  // The target: without its "/", up to the first blank; split at "?".
  const char *target = rest + 1;
  size_t target_length = strcspn(target, " \t");
  std::string raw(target, target_length);
  size_t question = raw.find('?');
  std::string path = raw.substr(0, question);
  req->has_query = question != std::string::npos;
  req->query = req->has_query ? raw.substr(question + 1) : std::string();
  int decoded = http_url_decode_len(path.data());
  path.resize(size_t(decoded));
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '?') {
      logger_print(LOG_DEBUG, "WEBPROC: process_get_command - return failure\n");
      webproc_log_access_attempt(sock, rest, "GET malformed request");
      http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
      return WEBPROC_MALFORMED;
    }
  }
  if (path.empty()) path = "index.html";
  req->path = path;
  return 0;
}

int webproc_take_header(char *line, int length, web_request *req) {
  static const char ims_name[] = "If-Modified-Since:";
  if (webproc_strnicmp(line, ims_name, int(sizeof ims_name - 1)) == 0) {
    const char *value = line + sizeof ims_name - 1;
    while (*value == ' ' || *value == '\t') value++;
    std::string text(value, strcspn(value, ";"));
    if (text.size() > size_t(WEBPROC_IMS_MAX)) text.resize(WEBPROC_IMS_MAX);
    req->ims = text;
    return 1;
  }
  char *value = webproc_find_auth_header(line, length);
  if (value == nullptr) return 0;
  if (req->auth_seen) return 2;
  req->auth_seen = true;
  const char *user = strstr(value, "username=");
  if (user != nullptr) {
    user += 9;
    if (*user == '"') user++;
    std::string name(user, strcspn(user, "\"&"));
    if (!name.empty()) req->user = name;
  }
  if (strncmp(value, "Basic ", 6) == 0 || strncmp(value, "Digest ", 7) == 0) {
    const char *data = value + (value[0] == 'B' ? 6 : 7);
    req->credentials.assign(data, strnlen(data, WEBPROC_CREDENTIALS_MAX));
  } else {
    char scheme[32];
    util_strncpy_term(scheme, value, strcspn(value, " ") < 31 ? strcspn(value, " ") : 31);
    logger_print(LOG_DEBUG, "WEBPROC: Unsupported authorisation method %s\n", scheme);
  }
  return 2;
}

int process_get_command(int sock, char *rest, char *buf, int size, int internal) {
  if (rest == nullptr || buf == nullptr || size < 2) return WEBPROC_MALFORMED;
  web_request req;
  req.internal = internal;
  req.method = WEBPROC_GET;
  int result = webproc_parse_target(sock, rest, size, &req);
  if (result != 0) return result;
  if (!internal) {
    bool have_ims = false, have_auth = false;
    while (!(have_ims && have_auth)) {
      int length = http_read_line(sock, buf, size, 1);
      if (length <= 0) break;
      int kind = webproc_take_header(buf, length, &req);
      if (kind == 1) have_ims = true;
      if (kind == 2) have_auth = true;
    }
  }
  return webproc_dispatch(&req, buf, size);
}

char *webproc_find_auth_header(char *line, int len) {
  static const char basic[] = "Authorization: Basic ";
  static const char digest[] = "Authorization: Digest ";
  if (line == nullptr || len <= 0) return nullptr;
  if ((len >= int(sizeof basic - 1) && webproc_strnicmp(line, basic, int(sizeof basic - 1)) == 0) ||
      (len >= int(sizeof digest - 1) &&
       webproc_strnicmp(line, digest, int(sizeof digest - 1)) == 0)) {
    char *blank = strchr(line, ' ');
    return blank ? blank + 1 : nullptr;
  }
  return nullptr;
}

// ---- queries ----------------------------------------------------------------------------------

void webproc_split_query(const std::string &query, std::vector<std::string> *names,
                         std::vector<std::string> *values) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    name.resize(size_t(http_url_decode_len(name.data())));
    value.resize(size_t(http_url_decode_len(value.data())));
    if (!name.empty()) {
      names->push_back(name);
      values->push_back(value);
    }
    start = end + 1;
  }
}

std::string webproc_canonical_query(const std::string &query) {
  std::vector<std::string> names, values;
  webproc_split_query(query, &names, &values);
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += '&';
    std::vector<char> piece(names[i].size() * 3 + 1);
    http_url_encode_component(names[i].c_str(), piece.data(), int(piece.size()));
    out += piece.data();
    out += '=';
    piece.assign(values[i].size() * 3 + 1, 0);
    http_url_encode_component(values[i].c_str(), piece.data(), int(piece.size()));
    out += piece.data();
  }
  return out;
}

void webproc_call_cgi(int sock, const webproc_cgi_entry *row, const std::string &query) {
  int count = 0;
  while (row->param_defaults[count] != nullptr && count < WEBPROC_MAX_ARGS) count++;
  std::vector<std::string> storage(size_t(count) + 1);
  for (int i = 0; i < count; i++) storage[size_t(i)] = row->param_defaults[i];
  std::vector<std::string> names, values;
  webproc_split_query(query, &names, &values);
  for (size_t i = 0; i < names.size(); i++) {
    int index = webproc_find_param(row->param_names, names[i].c_str());
    if (index < 0 || index >= count) {
      char name[64];
      util_strncpy_term(name, names[i].c_str(), sizeof name - 1);
      logger_print(LOG_DEBUG, "WEBPROC: CGI parameter <%s> not found\n", name);
      continue;
    }
    storage[size_t(index)] = values[i];
  }
  std::vector<char *> argv(size_t(count) + 1, nullptr);
  for (int i = 0; i < count; i++) argv[size_t(i)] = storage[size_t(i)].data();
  row->handler(sock, count, argv.data());
}

// ---- dispatch (steps 5-10) ----------------------------------------------------------------------

namespace {
thread_local int t_request_method = WEBPROC_UNKNOWN;

// Keeps the method of the request being served for the functions it calls.
struct method_scope {
  explicit method_scope(int method) { t_request_method = method; }
  ~method_scope() { t_request_method = WEBPROC_UNKNOWN; }
};
}  // namespace

int webproc_request_method() { return t_request_method; }

int webproc_dispatch(web_request *req, char *buf, int size) {
  method_scope scope(req->method);
  int sock = req->sock;
  if (ztsock_peer_ipv4(sock, &req->peer) != 0) {
    logger_print(LOG_DEBUG, "WEBPROC: Error getpeername returned %d\n", -1);
    return WEBPROC_AUTH;
  }
  ztsock_format_ipv4(req->peer, req->peer_text);
  bool localhost = ztsock_is_localhost(req->peer) != 0;

  int auth_type = 0, decision = REALM_ACCEPTED;
  char user_cams[REALM_CAMS_MAX + 1] = "1-999";
  const char *credentials = req->credentials.empty() ? nullptr : req->credentials.c_str();
  web_realm *realm =
      realm_best_match(req->peer, req->path.c_str(), &auth_type, credentials, &decision, user_cams);
  if (!req->internal) {
    if (decision == REALM_REFUSED) {
      if (credentials != nullptr)
        webproc_log_access_attempt(sock, req->path.c_str(), "GET Authentication fail");
      if (auth_type == REALM_AUTH_DIGEST)
        http_send_digest_challenge(sock, realm_name(realm), "/");
      else
        http_send_basic_challenge(sock, realm_name(realm));
      return WEBPROC_AUTH;
    }
    if (decision == REALM_FORBIDDEN) {
      webproc_log_access_attempt(sock, req->path.c_str(), "GET Authentication forbidden");
      http_send_status(sock, HTTP_STATUS_FORBIDDEN);
      return WEBPROC_FORBIDDEN;
    }
  }
  const char *extension = webfile_extension(req->path.c_str());
  if (realm != nullptr && localhost) realm_set_cam_svars(req->peer, realm, credentials, auth_type);

  bool is_cgi = extension != nullptr && webproc_strnicmp(extension, "cgi", 3) == 0;
  bool is_frm = extension != nullptr && webproc_strnicmp(extension, "frm", 3) == 0;
  bool is_var = extension != nullptr && webproc_strnicmp(extension, "var", 3) == 0;

  if ((is_frm || is_var) && req->has_query) {
    std::string form = req->path + "?" + req->query;
    int result = webproc_frm_dispatch(sock, form.data(), is_frm ? 1 : 0,
                                      is_frm ? (req->internal ? 0 : 1) : 1);
    if (result == WEBPROC_STARTING) http_send_status(sock, HTTP_STATUS_UNAVAILABLE);
    return result;
  }
  if (!is_cgi) {
    if (req->method == WEBPROC_POST) {
      http_send_status(sock, HTTP_STATUS_NOT_ALLOWED);
      return HTTP_STATUS_NOT_ALLOWED;
    }
    return execute_get_command(req->ims.c_str(), req->path.c_str(), sock, buf, size);
  }

  // A CGI call.
  if (localhost) req->user.clear();
  std::string query = webproc_canonical_query(req->query);
  if (req->path.compare(0, 10, "sqlite.cgi") != 0) {
    std::string full = req->path + "?" + query;
    int room = int(full.size()) + 128;
    std::vector<char> rewritten(size_t(room), 0);
    memcpy(rewritten.data(), full.c_str(), full.size());
    realm_filter_camera_params(realm, rewritten.data(), room, user_cams);
    rewritten[size_t(room) - 1] = 0;
    const char *q = strchr(rewritten.data(), '?');
    query = q ? q + 1 : "";
  }
  std::string logged = req->path + (query.empty() ? "" : "?" + query);
  user_log_cgi_request(req->peer_text, req->user.c_str(), logged.c_str());

  size_t slash = req->path.rfind('/');
  std::string name = req->path;
  if (slash != std::string::npos && slash + 1 < req->path.size()) {
    name = req->path.substr(slash + 1);
    redact_log("WEBPROC: new function=%s\n", name.c_str());
  }
  const webproc_cgi_entry *row = webproc_find_cgi(name.c_str());
  if (row == nullptr) {
    redact_log("WEBPROC: CGI function <%s> not found\n", name.c_str());
    webproc_log_access_attempt(sock, req->path.c_str(), "CGI does not exist");
    http_send_status(sock, HTTP_STATUS_NOT_FOUND);
    return WEBPROC_NOT_FOUND;
  }
  webproc_call_cgi(sock, row, query);
  return WEBPROC_DONE;
}
