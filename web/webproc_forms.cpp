// Forms, POST and PUT requests, server-side includes and the .fn functions.
//
// POST: the header lines are read through the connection's reader; a body
// of Content-Length bytes (application/x-www-form-urlencoded, or no type)
// is read the same way and its fields follow those of the query; then the
// request goes through the same realm decision and dispatch as a GET (a
// POST to a plain file is answered 405). Other body types are malformed.
//
// Forms (.frm, .var with a query): the raw query is split at "&" (a double
// quote toggles quoting, and an "&" inside quotes does not split), then
// each item is decoded; a function of the table with the form's name gets
// the items unparsed, any other form goes to log_form_data.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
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
#include "web/realm.h"
#include "web/userlog.h"
#include "web/webapi.h"
#include "web/webconn.h"
#include "web/webfile.h"
#include "web/webproc.h"
#include "web/webproc_private.h"
#include "web/ztsock.h"

namespace {

constexpr int USERLOG_KIND_FORM = 2;
constexpr int64_t PUT_MAX_BYTES = 64ll << 20;

int user_logging_enabled() {
  char text[32];
  if (find_sysvar_value("user_logging_enable", text, sizeof text, 0) < 0) return 0;
  return int(strtol(text, nullptr, 0) != 0);
}

// Splits a raw form query into decoded items.
std::vector<std::string> split_form_items(const char *query) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (const char *p = query;; p++) {
    if (*p == 0 || (*p == '&' && !quoted)) {
      if (!item.empty() && items.size() < size_t(WEBPROC_MAX_ARGS)) {
        item.resize(size_t(http_url_decode_len(item.data())));
        items.push_back(item);
      }
      item.clear();
      if (*p == 0) break;
      continue;
    }
    if (*p == '"') quoted = !quoted;
    item += *p;
  }
  return items;
}

// Reads exactly length bytes through the connection's reader: 0 or -1.
int read_body(int sock, char *out, int length) {
  int got = 0;
  while (got < length) {
    if (!do_web_read_select(sock)) return -1;
    int n = webconn_read(sock, out + got, length - got, 0);
    if (n <= 0) return -1;
    got += n;
  }
  return 0;
}

// A Content-Length value: digits only, at most limit. -1 when malformed.
int64_t parse_length(const char *value, int64_t limit) {
  while (*value == ' ' || *value == '\t') value++;
  if (*value == 0) return -1;
  int64_t n = 0;
  for (; *value >= '0' && *value <= '9'; value++) {
    n = n * 10 + (*value - '0');
    if (n > limit) return -1;
  }
  while (*value == ' ' || *value == '\t') value++;
  return *value == 0 ? n : -1;
}

struct body_headers {
  int64_t content_length = -1;
  std::string content_type;
};

// Reads the header lines of a POST or PUT: 0, or -1 when they are broken.
int read_body_headers(int sock, char *buf, int size, web_request *req, body_headers *out,
                      int64_t limit) {
  for (;;) {
    int length = http_read_line(sock, buf, size, 1);
    if (length == 0) return 0;
    if (length < 0) return length == -2 ? -1 : 0;
    if (webproc_strnicmp(buf, "Content-Length:", 15) == 0) {
      out->content_length = parse_length(buf + 15, limit);
      if (out->content_length < 0) return -1;
    } else if (webproc_strnicmp(buf, "Content-Type:", 13) == 0) {
      const char *v = buf + 13;
      while (*v == ' ' || *v == '\t') v++;
      out->content_type = v;
    } else {
      webproc_take_header(buf, length, req);
    }
  }
}

}  // namespace

// ---- forms ----------------------------------------------------------------------------------

int webproc_frm_dispatch(int sock, char *path, int is_frm, int from_client) {
  if (path == nullptr) return WEBPROC_NOT_FOUND;
  uint32_t peer = 0;
  bool have_peer = ztsock_peer_ipv4(sock, &peer) == 0;
  if (system_up_level_update() < WSERVER_UP_STATE_RUNNING) {
    if (!have_peer) {
      logger_print(LOG_DEBUG, "WEBPROC: getpeername returned error\n");
      return WEBPROC_AUTH;
    }
    if (!ztsock_is_localhost(peer)) return WEBPROC_STARTING;
  }
  if (user_logging_enabled()) {
    std::vector<char> safe(strlen(path) + 1);
    userlog_redact(path, safe.data(), int(safe.size()));
    size_t length = strlen(safe.data());
    int pieces = int((length + WEBPROC_USER_LOG_PIECE - 1) / WEBPROC_USER_LOG_PIECE);
    if (pieces == 0) pieces = 1;
    char client[16];
    ztsock_format_ipv4(peer, client);
    for (int i = 0; i < pieces; i++) {
      std::string piece(
          safe.data() + size_t(i) * WEBPROC_USER_LOG_PIECE,
          std::min(size_t(WEBPROC_USER_LOG_PIECE), length - size_t(i) * WEBPROC_USER_LOG_PIECE));
      if (i == 0)
        user_log_event(USERLOG_KIND_FORM, nullptr, "(%d of %d) \"%s\" %s", i + 1, pieces, client,
                       piece.c_str());
      else
        user_log_event(USERLOG_KIND_FORM, nullptr, "(%d of %d) %s", i + 1, pieces, piece.c_str());
    }
  }
  const char *question = strchr(path, '?');
  size_t name_length = question ? size_t(question - path) : strlen(path);
  if (name_length > size_t(WEBPROC_FRM_NAME_MAX)) name_length = WEBPROC_FRM_NAME_MAX;
  std::string name(path, name_length);
  std::vector<std::string> items = split_form_items(question ? question + 1 : "");
  std::vector<char *> argv(items.size() + 1, nullptr);
  for (size_t i = 0; i < items.size(); i++) argv[i] = items[i].data();
  const webproc_cgi_entry *row = webproc_find_function(name.c_str());
  if (row != nullptr) {
    row->handler(sock, int(items.size()), argv.data());
    return WEBPROC_DONE;
  }
  char logged[WEBPROC_FRM_NAME_MAX + 1];
  util_strncpy_term(logged, name.c_str(), WEBPROC_FRM_NAME_MAX);
  logger_print(LOG_DEBUG, "WEBPROC: FRM function <%s>not found\n", logged);
  log_form_data(sock, name.c_str(), int(items.size()), argv.data(), is_frm, from_client);
  return WEBPROC_NOT_FOUND;
}

void log_form_data(int sock, const char *name, int count, char **items, int is_frm,
                   int from_client) {
  logger_print(LOG_DEBUG, "WEBPROC: form %.80s (%s, %s) with %d fields not handled\n", name,
               is_frm ? "frm" : "var", from_client ? "client" : "internal", count);
  for (int i = 0; i < count && items != nullptr; i++) {
    char safe[LOGGER_MESSAGE_LIMIT];
    userlog_redact(items[i], safe, sizeof safe);
    logger_print(LOG_DEBUG, "WEBPROC: form field %d: %s\n", i + 1, safe);
  }
  http_send_status(sock, HTTP_STATUS_NOT_FOUND);
}

// ---- POST -------------------------------------------------------------------------------------

int process_post_command(int sock, char *rest, char **buf, int size) {
  if (rest == nullptr || buf == nullptr || *buf == nullptr || size < 2) return -1;
  web_request req;
  req.method = WEBPROC_POST;
  int result = webproc_parse_target(sock, rest, size, &req);
  if (result != 0) return result;
  body_headers headers;
  if (read_body_headers(sock, *buf, size, &req, &headers, max_post_request_length) != 0) {
    logger_print(LOG_DEBUG, "WEBPROC: POST header malformed\n");
    return -1;
  }
  int64_t body_length = headers.content_length < 0 ? 0 : headers.content_length;
  int64_t total = int64_t(req.path.size()) + body_length + 2;
  if (total >= int64_t(max_post_request_length)) {
    logger_print(LOG_DEBUG, "WEBPROC: POST request too long (%lld bytes)\n",
                 static_cast<long long>(total));
    return -1;
  }
  if (body_length > 0 && !headers.content_type.empty() &&
      util_strnicmp(headers.content_type.c_str(), "application/x-www-form-urlencoded", 33) != 0) {
    char type[64];
    util_strncpy_term(type, headers.content_type.c_str(), sizeof type - 1);
    logger_print(LOG_DEBUG, "WEBPROC: POST content type %s not supported\n", type);
    return -1;
  }
  std::string body(size_t(body_length), 0);
  if (body_length > 0 && read_body(sock, body.data(), int(body_length)) != 0) {
    logger_print(LOG_DEBUG, "WEBPROC: POST body incomplete\n");
    return -1;
  }
  body.resize(strlen(body.c_str()));
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n' || body.back() == ' '))
    body.pop_back();
  if (!body.empty()) {
    if (!req.query.empty()) req.query += '&';
    req.query += body;
    req.has_query = true;
  }
  return webproc_dispatch(&req, *buf, size);
}

// ---- PUT --------------------------------------------------------------------------------------

int process_put_command(int sock, char *rest, char *buf, int size) {
  if (rest == nullptr || buf == nullptr || size < 2) return HTTP_STATUS_BAD_REQUEST;
  web_request req;
  req.method = WEBPROC_PUT;
  int result = webproc_parse_target(sock, rest, size, &req);
  if (result != 0) return result;
  body_headers headers;
  if (read_body_headers(sock, buf, size, &req, &headers, PUT_MAX_BYTES) != 0 ||
      headers.content_length < 0) {
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return HTTP_STATUS_BAD_REQUEST;
  }
  if (wserver_put_allowed == nullptr || !wserver_put_allowed(sock)) {
    logger_print(LOG_DEBUG, "W_SERVER: process PUT command: not authorised\n");
    http_send_status(sock, HTTP_STATUS_NOT_ALLOWED);
    return HTTP_STATUS_NOT_ALLOWED;
  }
  char target[WEBFILE_PATH_MAX + 2], drive[32];
  if (webfile_map_path(req.path.c_str(), target, sizeof target, drive, sizeof drive) != 0) {
    webproc_log_access_attempt(sock, req.path.c_str(), "PUT forbidden access");
    http_send_status(sock, HTTP_STATUS_FORBIDDEN);
    return HTTP_STATUS_FORBIDDEN;
  }
  os_sem *put_sem = webproc_put_sem();
  if (put_sem == nullptr || OS_SEM_WAIT(put_sem) != 0) {
    http_send_status(sock, HTTP_STATUS_UNAVAILABLE);
    return HTTP_STATUS_UNAVAILABLE;
  }
  int fd = fs_posix_open(target, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, FS_S_IRWXALL);
  int status = HTTP_STATUS_OK;
  if (fd < 0) {
    logger_print(LOG_DEBUG, "WEBPROC: PUT could not create %s (%d)\n", target, errno);
    status = HTTP_STATUS_NOT_FOUND;
  } else {
    int64_t left = headers.content_length;
    while (left > 0 && status == HTTP_STATUS_OK) {
      int piece = int(left < size ? left : size);
      if (!do_web_read_select(sock)) {
        status = HTTP_STATUS_BAD_REQUEST;
        break;
      }
      int n = webconn_read(sock, buf, piece, 0);
      if (n <= 0) {
        status = HTTP_STATUS_BAD_REQUEST;
      } else if (fs_posix_write(fd, buf, n) != n) {
        status = HTTP_STATUS_UNAVAILABLE;
      } else {
        left -= n;
      }
    }
    fs_posix_close(fd);
    if (status != HTTP_STATUS_OK) fs_posix_unlink(target);
  }
  os_sem_post(put_sem);
  if (status == HTTP_STATUS_OK)
    logger_print(LOG_DEBUG, "WEBPROC: PUT stored %lld bytes in %s\n",
                 static_cast<long long>(headers.content_length), target);
  http_send_status(sock, status);
  return status;
}

// ---- server-side includes -------------------------------------------------------------------

namespace {

// Parses ` name="value" -->` at p: the attribute name, the value and the
// end of the directive; false when malformed.
bool parse_directive(const char *p, std::string *command, std::string *attribute,
                     std::string *value, const char **end) {
  size_t n = strspn(p, "abcdefghijklmnopqrstuvwxyz");
  if (n == 0) return false;
  command->assign(p, n);
  p += n;
  p += strspn(p, " \t");
  n = strspn(p, "abcdefghijklmnopqrstuvwxyz");
  if (n == 0) return false;
  attribute->assign(p, n);
  p += n;
  if (*p++ != '=' || *p++ != '"') return false;
  const char *close = strchr(p, '"');
  if (close == nullptr) return false;
  value->assign(p, size_t(close - p));
  p = close + 1;
  p += strspn(p, " \t");
  if (strncmp(p, "-->", 3) != 0) return false;
  *end = p + 3;
  return true;
}

int run_directive(int sock, const std::string &command, const std::string &attribute,
                  const std::string &value) {
  if (command == "echo" && attribute == "var") {
    char text[4096];
    if (find_sysvar_value(value.c_str(), text, sizeof text, 1) < 0) return 0;
    return http_put_line(sock, text, int(strlen(text)));
  }
  if (command == "exec" && attribute == "fn") {
    size_t question = value.find('?');
    std::string name = value.substr(0, question);
    std::string query = question == std::string::npos ? "" : value.substr(question + 1);
    const webproc_cgi_entry *row = nullptr;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".fn") == 0)
      row = webproc_find_function(name.c_str());
    if (row == nullptr) {
      char logged[64];
      util_strncpy_term(logged, name.c_str(), sizeof logged - 1);
      logger_print(LOG_DEBUG, "WEBPROC: SSI function <%s> not found\n", logged);
      return 0;
    }
    webproc_call_cgi(sock, row, webproc_canonical_query(query));
    return 0;
  }
  logger_print(LOG_DEBUG, "WEBPROC: SSI directive %.20s not known\n", command.c_str());
  return 0;
}

}  // namespace

int webproc_process_ssi(int sock, const char *line) {
  if (line == nullptr) return 0;
  const char *p = line;
  for (;;) {
    const char *start = strstr(p, "<!--#");
    if (start == nullptr) break;
    std::string command, attribute, value;
    const char *end = nullptr;
    if (!parse_directive(start + 5, &command, &attribute, &value, &end)) {
      // Not a directive: sent as it stands.
      if (http_put_line(sock, p, int(start + 5 - p)) != 0) return -1;
      p = start + 5;
      continue;
    }
    if (start > p && http_put_line(sock, p, int(start - p)) != 0) return -1;
    if (run_directive(sock, command, attribute, value) != 0) return -1;
    p = end;
  }
  size_t rest = strlen(p);
  return rest > 0 ? http_put_line(sock, p, int(rest)) : 0;
}

// ---- .fn functions --------------------------------------------------------------------------

void display_time_fn(int sock, int, char **) {
  time_t now = webapi_time_now();
  struct tm t;
  gmtime_r(&now, &t);
  char text[64];
  strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &t);
  http_printf(sock, "%s", text);
}

void get_put_ip(int sock, int, char **) {
  uint32_t address = 0;
  ztsock_local_ipv4(sock, &address);
  char text[16];
  ztsock_format_ipv4(address, text);
  http_printf(sock, "%s", text);
}

void get_client_ip_fn(int sock, int, char **) {
  uint32_t address = 0;
  ztsock_peer_ipv4(sock, &address);
  char text[16];
  ztsock_format_ipv4(address, text);
  http_printf(sock, "%s", text);
}
