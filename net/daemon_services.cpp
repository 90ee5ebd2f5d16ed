// Connection handlers of the server daemons: debug log, notifications,
// telnet console, web ports, path, XML and script servers; and the console
// command REMOTE_DBG that reads another unit's debug server.
//
// Path-server packet written to path1 for each received packet:
//   channel prefix  4 bytes  0, 0, 0, channel low byte   (channel >= 0)
//   time prefix     4 bytes  seconds since 1970, least significant byte
//                            first (text input, filter matched, timestamp)
//   body                     binary input: total_field_size bytes; text
//                            input: the received text, or the word after
//                            the filter text
// Binary fields other than "%s" are turned round in the body when they
// arrive in the other byte order than this unit's (little_endian says the
// sender's order), so the body always holds the unit's own order.
//
// The XML server and its reply task share the socket: the server receives,
// the reply task sends; they meet at the context's running flag (atomic)
// and the event bit 1 that the reply task sets when it has finished.
#include "net/daemon_services.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "console/telnet_opt.h"
#include "console/tn_cmd.h"
#include "core/board_placeholders.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/tool/pathdrv.h"
#include "core/tool/time_helpers.h"
#include "fs/fs_posix.h"
#include "fs/util/drives.h"
#include "web/firewall.h"
#include "web/webproc.h"

namespace {

constexpr int DEBUG_CHUNK = 256;
constexpr int XML_REPLY_STACK = 8192;
constexpr int XML_REPLY_PRIORITY = 10;
constexpr int DEFAULT_TIMEOUT_MS = 500;
constexpr int ALARM_TEXT_SIZE = 32;
constexpr int LOGIN_LINE_MAX = 80;
constexpr int BOOT_SECURITY_BYTE = 361;  // bits 2-3: engineering telnet access

int32_t g_remote_open = 0;
char g_password[DAEMON_PASSWORD_MAX + 1];
std::once_flag g_sysvars_once;

int send_all(int sock, const void *data, int length) {
  const char *p = static_cast<const char *>(data);
  int sent = 0;
  while (sent < length) {
    ssize_t n = send(sock, p + sent, size_t(length - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += int(n);
  }
  return sent;
}

// Receives one byte, waiting at most timeout_ms (< 0: without limit). 1
// when a byte was read, 0 on time-out, -1 when the peer closed or failed.
int recv_byte(int sock, char *out, int timeout_ms) {
  if (timeout_ms >= 0) {
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r == 0) return 0;
    if (r < 0) return -1;
  }
  for (;;) {
    ssize_t n = recv(sock, out, 1, 0);
    if (n == 1) return 1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

// Reads whatever the peer has sent and throws it away; 0, or -1 when the
// peer has closed the connection.
int discard_input(int sock) {
  char buf[DEBUG_CHUNK];
  for (int i = 0; i < 64; i++) {
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  return 0;
}

int write_file(const char *path, const void *data, int length, const char *label) {
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0644);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "DAEMON: failed to open %s (%s, %s)\n", label, path, strerror(errno));
    return -1;
  }
  int n = length > 0 ? fs_posix_write(fd, data, length) : 0;
  fs_posix_close(fd);
  return n == length ? 0 : -1;
}

bool timing_safe_equal(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned diff = unsigned(la ^ lb);
  for (size_t i = 0; i < la; i++) diff |= unsigned(uint8_t(a[i]) ^ uint8_t(i < lb ? b[i] : 0));
  return diff == 0;
}

// The login of a network client of the debug and notification servers.
int login_if_needed(int socket, daemon_connection *connection) {
  if (connection != nullptr && connection->rec != nullptr && connection->rec->loopback_only) return 0;
  return daemon_services_login(socket);
}

int notify_send(intptr_t context, const char *text, int length) {
  int sock = int(context);
  if (!daemon_peer_connected(sock)) {
    logger_print(LOG_DEBUG, "DAEMON: Other end quit the notify connection\n");
    return -1;
  }
  return send_all(sock, text, length) == length ? length : -1;
}

// ---- path server ------------------------------------------------------------

void put_le32(uint8_t *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out[i] = uint8_t(v >> (8 * i));
}

bool host_little_endian() {
  const uint16_t probe = 1;
  return *reinterpret_cast<const uint8_t *>(&probe) == 1;
}

// Turns the non-text fields of a binary body round in place.
void swap_fields(const daemon_rec *rec, uint8_t *body, int length) {
  int offset = 0;
  for (int i = 0; i < rec->n_fields && rec->fields != nullptr; i++) {
    const daemon_field &f = rec->fields[i];
    if (f.size <= 0 || offset + f.size > length) break;
    if (strcmp(f.format, "%s") != 0)
      for (int a = offset, b = offset + f.size - 1; a < b; a++, b--) std::swap(body[a], body[b]);
    offset += f.size;
  }
}

// Prints the fields of body with their formats into out; the length.
int format_fields(const daemon_rec *rec, const uint8_t *body, int length, char *out, int size) {
  int used = 0, offset = 0;
  auto add = [&](const char *text, int n) {
    if (n < 0) return;
    if (n > size - used) n = size - used;
    memcpy(out + used, text, size_t(n));
    used += n;
  };
  for (int i = 0; i < rec->n_fields && rec->fields != nullptr; i++) {
    const daemon_field &f = rec->fields[i];
    if (f.size <= 0 || offset + f.size > length) break;
    char text[DAEMON_PACKET_MAX / 16];
    int n = 0;
    char kind = f.format[0] != 0 ? f.format[1] : 0;
    if (kind == 'h' && f.size >= 2) {
      int16_t v;
      memcpy(&v, body + offset, 2);
      n = snprintf(text, sizeof text, "%d", int(v));
    } else if (kind == 'd' && f.size >= 4) {
      int32_t v;
      memcpy(&v, body + offset, 4);
      n = snprintf(text, sizeof text, "%d", v);
    } else if (kind == 's') {
      int len = 0;
      while (len < f.size && body[offset + len] != 0) len++;
      n = snprintf(text, sizeof text, "\"%.*s\"", len, reinterpret_cast<const char *>(body + offset));
    }
    if (n >= int(sizeof text)) n = int(sizeof text) - 1;
    add(text, n);
    add(i + 1 < rec->n_fields ? "," : "\n", 1);
    offset += f.size;
  }
  return used;
}

struct packet_result {
  int received;   // bytes of rawpkt
  int failed;     // the last receive failed
};

packet_result receive_binary(int sock, uint8_t *raw, int total) {
  packet_result r{0, 0};
  while (r.received < total) {
    ssize_t n = recv(sock, raw + r.received, size_t(total - r.received), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.failed = 1;
      break;
    }
    r.received += int(n);
  }
  return r;
}

// Text up to total bytes or the delimiter (stored as a line feed); raw has
// room for total + 1 bytes and is always terminated.
packet_result receive_text(int sock, uint8_t *raw, int total, int delim) {
  packet_result r{0, 0};
  while (r.received < total) {
    char c;
    if (recv_byte(sock, &c, -1) != 1) {
      r.failed = 1;
      break;
    }
    if (delim <= 255 && uint8_t(c) == uint8_t(delim)) {
      raw[r.received++] = '\n';
      break;
    }
    raw[r.received++] = uint8_t(c);
  }
  raw[r.received] = 0;
  return r;
}

}  // namespace

// ---- settings and login ------------------------------------------------------------

void daemon_services_add_sysvars() {
  std::call_once(g_sysvars_once, [] {
    sv_create("debug_srv_remote", SV_INT, &g_remote_open, sizeof g_remote_open, 1, nullptr, 0,
              SV_NETWORK);
    sv_create("debug_srv_password", SV_STRING | SV_NO_ECHO, g_password, sizeof g_password, 1,
              nullptr, 0, SV_NETWORK);
  });
}

int daemon_services_remote_open() { return g_remote_open != 0; }

void daemon_services_set_remote(int open, const char *password) {
  g_remote_open = open ? 1 : 0;
  snprintf(g_password, sizeof g_password, "%s", password ? password : "");
}

int daemon_services_login(int socket) {
  char line[LOGIN_LINE_MAX + 1];
  int n = 0;
  uint32_t deadline = timerfn_deadline(DAEMON_LOGIN_TIMEOUT_MS);
  bool complete = false;
  while (n < LOGIN_LINE_MAX) {
    int left = int(deadline - timerfn_get_ms());
    if (left <= 0) break;
    char c;
    int r = recv_byte(socket, &c, left);
    if (r < 0) break;
    if (r == 0) continue;
    if (c == '\n') {
      complete = true;
      break;
    }
    line[n++] = c;
  }
  if (n > 0 && line[n - 1] == '\r') n--;
  line[n] = 0;
  char password[DAEMON_PASSWORD_MAX + 1];
  snprintf(password, sizeof password, "%s", g_password);
  bool ok = complete && password[0] != 0 && strncmp(line, "LOGIN ", 6) == 0 &&
            timing_safe_equal(line + 6, password);
  memset(line, 0, sizeof line);
  memset(password, 0, sizeof password);
  if (ok) return 0;
  uint32_t peer = 0;
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getpeername(socket, reinterpret_cast<sockaddr *>(&a), &length) == 0) peer = a.sin_addr.s_addr;
  char address[INET_ADDRSTRLEN] = "unknown";
  inet_ntop(AF_INET, &peer, address, sizeof address);
  logger_print(LOG_DEBUG, "DAEMON: login refused for %s\n", address);
  send_all(socket, "DENIED\r\n", 8);
  return -1;
}

int daemon_peer_connected(int socket) {
  pollfd p{socket, POLLIN | POLLRDHUP, 0};
  int r = poll(&p, 1, 0);
  if (r < 0) return 0;
  if (r == 0) return 1;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) return 0;
  char c;
  ssize_t n = recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return 0;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 1 : 0;
  return 1;
}

// ---- notification and debug servers ------------------------------------------------

void notify_server(int socket, int, daemon_connection *connection) {
  logger_print(LOG_DEBUG, "DAEMON: launching notification server\n");
  char name[SV_NOTIFY_CLIENT_NAME];
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char address[INET_ADDRSTRLEN];
  if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
      inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) != nullptr)
    snprintf(name, sizeof name, "%s:5202", address);
  else
    snprintf(name, sizeof name, "unknown:5202");
  if (login_if_needed(socket, connection) != 0) {
    logger_print(LOG_DEBUG, "DAEMON: ending notification server\n");
    return;
  }
  int slot = sysvar_notify_attach_all(name, intptr_t(socket), notify_send, 1, nullptr, 0);
  if (slot >= 0) {
    while (daemon_peer_connected(socket) && discard_input(socket) == 0 && sysvar_notify_is_open(slot))
      OS_SLEEP(os_ticks_per_second() / 2);
    logger_print(LOG_DEBUG, "DAEMON: Detaching notification server\n");
    sysvar_notify_detach(slot);
  }
  logger_print(LOG_DEBUG, "DAEMON: ending notification server\n");
}

void debug_server(int socket, int, daemon_connection *connection) {
  logger_print(LOG_DEBUG, "DAEMON: launching debug server\n");
  if (login_if_needed(socket, connection) != 0) {
    logger_print(LOG_DEBUG, "DAEMON: ending debug server\n");
    return;
  }
  logger_ring *reader = logger_attach(LOG_ERROR | LOG_DEBUG);
  if (reader == nullptr) {
    logger_print(LOG_DEBUG, "DAEMON: Error attaching to the logger\n");
    logger_print(LOG_DEBUG, "DAEMON: ending debug server\n");
    return;
  }
  char buf[DEBUG_CHUNK];
  while (daemon_peer_connected(socket)) {
    int n = logger_read(reader, buf, sizeof buf);
    if (n <= 0) continue;
    int sent = send_all(socket, buf, n);
    if (sent < n) {
      logger_print(LOG_DEBUG, "DAEMON: error (socket=%d, n=%d, status=%d)\n", socket, n, sent);
      logger_print(LOG_DEBUG, "DAEMON: send (2) failed (%d/%s)\n", errno, strerror(errno));
      OS_SLEEP(os_ticks_per_second() / 2);
      break;
    }
    if (discard_input(socket) != 0) break;
  }
  logger_detach(reader);
  logger_print(LOG_DEBUG, "DAEMON: ending debug server\n");
}

// ---- telnet --------------------------------------------------------------------------

void telnet_server(int socket, int, daemon_connection *connection) {
  int port = connection != nullptr && connection->rec != nullptr ? connection->rec->port : -1;
  const uint8_t *boot = eeprom_held_boot_data();
  int access = boot != nullptr ? (boot[BOOT_SECURITY_BYTE] >> 2) & 3 : TN_ENG_TELNET_PASSWORD;
  // The console serves the session: the login first on both ports, the
  // socket left blocking so output to a slow client waits.
  tn_serve_socket(socket, port, access);
}

// ---- web ---------------------------------------------------------------------------------

void web_serve_connection(int socket, int, daemon_connection *) {
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The IP firewall sees every connection before the web server does.
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  bool allowed = getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 ||
                 peer.sin_family != AF_INET || firewall_check_address(ntohl(peer.sin_addr.s_addr)) == 0;
  if (allowed) wserver_serve_connection(socket);
  // Close without a reset: the sending side first, then unread bytes.
  shutdown(socket, SHUT_WR);
  char discard[4096];
  for (int i = 0; i < 16; i++)
    if (recv(socket, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
}

void daemon_unavailable_service(int, int, daemon_connection *connection) {
  logger_print(LOG_DEBUG, "DAEMON: %s service not available\n",
               connection != nullptr && connection->rec != nullptr ? connection->rec->name : "?");
}

// ---- path server ------------------------------------------------------------------------

namespace {

// The raw packet buffer of a service (its total field size and a NUL):
// NULL after a log line when the size is out of range or no memory is
// left (fail_format gets the size).
uint8_t *raw_packet(const daemon_rec *rec, const char *fail_format) {
  int total = rec->total_field_size;
  if (total <= 0 || total > DAEMON_PACKET_MAX) {
    logger_print(LOG_DEBUG, "DAEMON: bad total field size %d for %s\n", total, rec->name);
    return nullptr;
  }
  auto *raw = static_cast<uint8_t *>(heap_malloc(size_t(total) + 1));
  if (raw == nullptr) logger_print(LOG_ERROR, fail_format, total);
  return raw;
}

}  // namespace

void path_server(int socket, int, daemon_connection *connection) {
  const daemon_rec *rec = connection->rec;
  const int total = rec->total_field_size;
  uint8_t *raw = raw_packet(rec, "DAEMON: Error allocating rawpkt (%d bytes)\n");
  if (raw == nullptr) return;
  uint8_t *pkt = static_cast<uint8_t *>(heap_malloc(size_t(total) + 8));
  if (pkt == nullptr) {
    logger_print(LOG_ERROR, "DAEMON: Error allocating pkt (%d bytes)\n", total + 8);
    heap_free(raw);
    return;
  }
  logger_print(LOG_DEBUG, "DAEMON: Starting path_server, total field size = %d\n", total);
  const bool text_input = strcmp(rec->input_format, "text") == 0;
  const bool plain_output = strcmp(rec->output_format, "binary") == 0 || strcmp(rec->output_format, "text") == 0;
  // The fields are turned round when the sender's order is not the unit's.
  const bool swap = !text_input && (rec->little_endian != 0) != host_little_endian();
  do {
    char alarm[ALARM_TEXT_SIZE + 1] = "";
    memset(pkt, 0, size_t(total) + 8);
    int prefix = 0;
    if (rec->channel >= 0) {
      pkt[3] = uint8_t(rec->channel);
      prefix = 4;
    }
    packet_result r;
    const uint8_t *body = raw;
    int body_length = 0;
    bool matched = true;
    if (!text_input) {
      r = receive_binary(socket, raw, total);
      if (!r.failed && swap) swap_fields(rec, raw, r.received);
      body_length = r.received;
    } else {
      r = receive_text(socket, raw, total, rec->delim);
      const char *text = reinterpret_cast<const char *>(raw);
      body_length = r.received;
      if (!r.failed && rec->filter_text[0] != 0) {
        const char *hit = strstr(text, rec->filter_text);
        if (hit == nullptr) {
          logger_print(LOG_DEBUG, "DAEMON: Skipping rawpkt = %s", text);
          matched = false;
        } else {
          if (rec->timestamp) {
            uint32_t seconds = 0;
            time_ms_all(&seconds, nullptr, nullptr);
            put_le32(pkt + prefix, seconds);
            prefix += 4;
          }
          logger_print(LOG_DEBUG, "DAEMON: Match on rawpkt = %s", text);
          const char *word = hit + strlen(rec->filter_text);
          while (*word == ' ' || *word == '\t') word++;
          int n = 0;
          while (word[n] != 0 && !isspace(uint8_t(word[n]))) n++;
          body = reinterpret_cast<const uint8_t *>(word);
          body_length = n;
          snprintf(alarm, sizeof alarm, "%.*s", n, word);
        }
      }
    }
    if (r.failed) continue;  // to the end test
    if (matched) {
      char out[DAEMON_PACKET_MAX + 8];
      int out_length = prefix;
      memcpy(out, pkt, size_t(prefix));
      if (plain_output) {
        memcpy(out + prefix, body, size_t(body_length));
        out_length += body_length;
      } else {
        out_length += format_fields(rec, body, body_length, out + prefix, int(sizeof out) - prefix);
      }
      int fd = fs_posix_open(rec->path1, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0644);
      if (fd < 0) {
        logger_print(LOG_DEBUG, "DAEMON: failed to open path1 (%s, %s)\n", rec->path1, strerror(errno));
      } else {
        if (fs_posix_write(fd, out, out_length) != out_length)
          logger_print(LOG_DEBUG, "DAEMON: error writing to %s, byte_count=%d\n", rec->path1, out_length);
        fs_posix_close(fd);
      }
      if (rec->picevent) {
        uint32_t seconds = 0;
        time_ms_all(&seconds, nullptr, nullptr);
        time_t now = time_t(seconds);
        struct tm local {};
        localtime_r(&now, &local);
        char when[64];
        strftime(when, sizeof when, "%c", &local);
        logger_print(LOG_DEBUG, "DAEMON:async_record on channel %d at time %s, ALARMSTR=<%s>\n",
                     rec->channel, when, alarm);
        logger_print(LOG_DEBUG, "DAEMON: event recording not available\n");
      }
    }
    if (rec->path2[0] != 0) write_file(rec->path2, raw, r.received, "path2");
  } while (rec->persistent && daemon_peer_connected(socket));
  logger_print(LOG_DEBUG, "DAEMON: Closing path_server\n");
  heap_free(pkt);
  heap_free(raw);
}

// ---- XML server -----------------------------------------------------------------------------

namespace {

struct xml_reply_ctx {
  os_thread thread;
  os_event_flag done;
  const daemon_rec *rec;
  int socket;
  std::atomic<int> running;
  uint8_t stack[XML_REPLY_STACK];
};

void xml_reply_entry(int, void *arg) {
  xml_reply_ctx *ctx = static_cast<xml_reply_ctx *>(arg);
  const daemon_rec *rec = ctx->rec;
  int total = rec->total_field_size;
  uint8_t *buf = static_cast<uint8_t *>(heap_malloc(size_t(total)));
  if (buf == nullptr) {
    logger_print(LOG_ERROR, "DAEMON: no space for rawpkt in xml_reply (%d bytes)\n", total);
    os_event_flag_set(&ctx->done, 1, 1);
    OS_THREAD_AWAIT_DELETION();
    return;
  }
  logger_print(LOG_DEBUG, "DAEMON: Starting XML reply task\n");
  char path[64];
  snprintf(path, sizeof path, "%s", rec->reply_path);
  if (!rec->persistent) {
    // The stream pipe becomes the message pipe of the same name.
    for (char *p = path; *p != 0; p++) {
      if (strncasecmp(p, "spipe", 5) == 0) {
        memmove(p, p + 1, strlen(p));
        break;
      }
    }
  }
  int fd = fs_posix_open(path, FS_O_RDONLY | FS_O_NONBLOCK);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "DAEMON: Unable to open reply path %s\n", path);
  } else {
    logger_print(LOG_DEBUG, "DAEMON: Reply path %s opened successfully\n", path);
    int limit = -1;
    if (!rec->persistent) {
      int timeout = rec->timeout > 0 ? rec->timeout : DEFAULT_TIMEOUT_MS;
      limit = timeout / os_ms_per_tick();
      logger_print(LOG_DEBUG, "DAEMON: Reply path made non-blocking, timeout %d ticks\n", limit);
    }
    while (ctx->running.load() && limit != 0) {
      int n = fs_posix_read(fd, buf, total);
      if (n > 0) {
        send_all(ctx->socket, buf, n);
      } else {
        OS_SLEEP(1);
        if (limit > 0) limit--;
      }
    }
    fs_posix_close(fd);
  }
  logger_print(LOG_DEBUG, "DAEMON: Finishing XML reply task\n");
  heap_free(buf);
  os_event_flag_set(&ctx->done, 1, 1);
  OS_THREAD_AWAIT_DELETION();
}

}  // namespace

void xml_server(int socket, int, daemon_connection *connection) {
  const daemon_rec *rec = connection->rec;
  const int total = rec->total_field_size;
  uint8_t *raw = raw_packet(rec, "DAEMON: no space for rawpkt in xml_server (%d bytes)\n");
  if (raw == nullptr) return;
  logger_print(LOG_DEBUG, "DAEMON: Starting xml_server, total field size = %d, path=%s, reply_path=%s\n",
               total, rec->path1, rec->reply_path);
  xml_reply_ctx *ctx = new (std::nothrow) xml_reply_ctx();
  bool reply_started = false;
  if (ctx == nullptr) {
    logger_print(LOG_DEBUG, "DAEMON: Unable to allocate memory\n");
  } else {
    ctx->rec = rec;
    ctx->socket = socket;
    ctx->running.store(1);
    if (OS_EVENT_FLAG_CREATE(&ctx->done, "xmlreply") != 0) {
      logger_print(LOG_DEBUG, "DAEMON: Unable to create reply event group %s\n", "xmlreply");
      delete ctx;
      ctx = nullptr;
    } else if (OS_THREAD_CREATE(&ctx->thread, "xmlreply", xml_reply_entry, 0, ctx, ctx->stack,
                                XML_REPLY_STACK, XML_REPLY_PRIORITY) != OS_OK) {
      logger_print(LOG_DEBUG, "DAEMON: Unable to create reply task %s\n", "xmlreply");
      os_event_flag_delete(&ctx->done);
      delete ctx;
      ctx = nullptr;
    } else {
      reply_started = true;
    }
  }
  int timeout = rec->persistent ? -1 : (rec->timeout > 0 ? rec->timeout : DEFAULT_TIMEOUT_MS);
  int fd = fs_posix_open(rec->path1, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0644);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "DAEMON: failed to open path1 (%s, %s)\n", rec->path1, strerror(errno));
  } else {
    do {
      int count = 0;
      if (rec->delim > 255) {
        if (timeout < 0 || poll(std::array<pollfd, 1>{pollfd{socket, POLLIN, 0}}.data(), 1, timeout) > 0) {
          ssize_t n = recv(socket, raw, size_t(total), 0);
          count = n > 0 ? int(n) : 0;
        }
      } else {
        while (count < total) {
          char c;
          if (recv_byte(socket, &c, timeout) != 1) break;
          raw[count++] = uint8_t(c);
          if (uint8_t(c) == uint8_t(rec->delim)) break;
        }
        raw[count < total ? count : total] = 0;
      }
      if (count > 0) {
        logger_print(LOG_DEBUG, "DAEMON: valid, byte_count=%d\n", count);
        if (fs_posix_write(fd, raw, count) != count)
          logger_print(LOG_DEBUG, "DAEMON: error writing to %s, byte_count=%d\n", rec->path1, count);
        OS_SLEEP(os_ticks_per_second() / 20);
      }
    } while (rec->persistent && daemon_peer_connected(socket));
    fs_posix_close(fd);
  }
  if (reply_started) {
    ctx->running.store(0);
    uint32_t bits = 0;
    OS_EVENT_FLAG_WAIT(&ctx->done, 1, 1, &bits);
    OS_THREAD_DELETE_WAIT(&ctx->thread);
    os_event_flag_delete(&ctx->done);
    delete ctx;
  }
  logger_print(LOG_DEBUG, "DAEMON: Closing xml_server\n");
  heap_free(raw);
}

// ---- script server ------------------------------------------------------------------------

void cscript_server(int socket, int argc, daemon_connection *connection) {
  const daemon_rec *rec = connection->rec;
  logger_print(LOG_DEBUG, "DAEMON: cscript_server script = %s\n", rec->cscript);
  if (rec->cscript[0] == 0) {
    logger_print(LOG_DEBUG, "DAEMON: cscript_server No script specified\n");
    return;
  }
  // The script name comes from a settings file: it may only name a file
  // of the script folder.
  if (!pathdrv_script_name_ok(rec->cscript)) {
    logger_print(LOG_DEBUG, "DAEMON: cscript_server refusing script name %s\n", rec->cscript);
    return;
  }
  if (rec->blocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0) fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  }
  char data[16], app[16], temp[16];
  drives_get_drive_names(data, app, temp);
  char path[160];
  snprintf(path, sizeof path, "/%s/qnc/%s", app, rec->cscript);
  FILE *own_in = OS_THREAD_STDIN_GET();
  FILE *own_out = OS_THREAD_STDOUT_GET();
  char device[32];
  snprintf(device, sizeof device, "/tool/telnet/%d", socket);
  if (tn_attach_socket(socket) != 0) {
    logger_print(LOG_DEBUG, "DAEMON: cscript_server failed to open %s for stdin\n", device);
    OS_THREAD_STDIN_SET(own_in);
    OS_THREAD_STDOUT_SET(own_out);
    return;
  }
  char *argv[1] = {reinterpret_cast<char *>(connection)};
  if (qnc_run_file(path, argc, argv) < 0) logger_print(LOG_DEBUG, "DAEMON: Failed to run %s \r\n", path);
  if (FILE *out = OS_THREAD_STDOUT_GET()) fflush(out);
  tn_detach_socket();
  OS_THREAD_STDIN_SET(own_in);
  OS_THREAD_STDOUT_SET(own_out);
}

// ---- REMOTE_DBG --------------------------------------------------------------------------

void remote_dbg_command(tn_session *session) {
  FILE *out = OS_THREAD_STDOUT_GET();
  if (out == nullptr) return;
  char host[32] = "";
  int camera = 0;
  int fields = sscanf(session->line, "%*s %31s %d", host, &camera);
  if (fields < 1) {
    fputs("Usage: \r\n", out);
    fputs("    remote_dbg <IP or name>\r\n", out);
    fputs("    remote_dbg -c camera number\r\n", out);
    fputs("<Ctrl>d to exit\r\n", out);
    fflush(out);
    return;
  }
  if (strcmp(host, "-c") == 0) {
    // IP camera addresses come from the IP camera settings, not built here.
    fprintf(out, "Failed to open connection to camera %d\r\n", camera);
    fflush(out);
    return;
  }
  fprintf(out, "Report debug from %s\r\n", host);
  fflush(out);
  int sock = -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  char service[16];
  int port = daemon_host_port(DAEMON_PORT_DEBUG);
  snprintf(service, sizeof service, "%d", port > 0 ? port : DAEMON_PORT_DEBUG);
  if (getaddrinfo(host, service, &hints, &found) == 0) {
    for (addrinfo *a = found; a != nullptr && sock < 0; a = a->ai_next) {
      sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (sock >= 0 && connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
        close(sock);
        sock = -1;
      }
    }
    freeaddrinfo(found);
  }
  if (sock < 0) {
    fprintf(out, "Failed to open connection to %s\r\n", host);
    fflush(out);
    return;
  }
  char password[DAEMON_PASSWORD_MAX + 1];
  snprintf(password, sizeof password, "%s", g_password);
  if (password[0] != 0) {
    char line[DAEMON_PASSWORD_MAX + 16];
    int n = snprintf(line, sizeof line, "LOGIN %s\r\n", password);
    send_all(sock, line, n);
    memset(line, 0, sizeof line);
  }
  memset(password, 0, sizeof password);
  tn_cmd_idle_suspend(1);
  int wait = 1;
  for (;;) {
    int key = tn_read_byte(session);
    if (key == 4 || key == -2) break;
    char buf[255];
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) {
      fprintf(out, "%s: %.*s", host, int(n), buf);
      fflush(out);
      wait = 1;
      continue;
    }
    OS_SLEEP(wait);
    if (wait < os_ticks_per_second()) wait++;
  }
  tn_cmd_idle_suspend(0);
  close(sock);
}
