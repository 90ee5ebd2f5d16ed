// Per-connection reader and reply filter (see webconn.h).
#include "web/webconn.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "web/ztsock.h"

namespace {
thread_local webconn *t_conn = nullptr;

// The HEAD filter: the number of leading bytes of data that still belong
// to the reply's header. The header ends at the first empty line, "\r\n\r\n"
// or a bare "\n\n".
int head_part(webconn *conn, const char *data, int length) {
  if (conn->body_started) return 0;
  for (int i = 0; i < length; i++) {
    char c = data[i];
    if (c == '\n') {
      if (++conn->header_newlines == 2) {
        conn->body_started = 1;
        return i + 1;
      }
    } else if (c != '\r') {
      conn->header_newlines = 0;
    }
  }
  return length;
}
}  // namespace

void webconn_begin(webconn *conn, int sock) {
  conn->magic = WEBCONN_MAGIC;
  conn->sock = sock;
  conn->head_only = 0;
  conn->header_newlines = 0;
  conn->body_started = 0;
  conn->read_pos = 0;
  conn->read_len = 0;
  conn->bytes_sent = 0;
  conn->peer_known = ztsock_peer_ipv4(sock, &conn->peer_addr) == 0;
  if (!conn->peer_known) conn->peer_addr = 0;
  t_conn = conn;
}

void webconn_end(webconn *conn) {
  if (t_conn == conn) t_conn = nullptr;
  if (conn != nullptr) conn->magic = WEBCONN_DEAD;
}

webconn *webconn_current(int sock) {
  webconn *conn = t_conn;
  if (conn != nullptr && conn->magic == WEBCONN_MAGIC && conn->sock == sock) return conn;
  return nullptr;
}

int webconn_read(int sock, void *buffer, int length, int flags) {
  if (length <= 0) return 0;
  webconn *conn = webconn_current(sock);
  if (conn == nullptr) return ztsock_ssl_read(sock, buffer, length, flags);
  if (conn->read_pos >= conn->read_len) {
    // Large reads bypass the buffer once it is empty.
    if (length >= WEBCONN_READ_BUFFER) return ztsock_ssl_read(sock, buffer, length, flags);
    int n = ztsock_ssl_read(sock, conn->read_buffer, WEBCONN_READ_BUFFER, flags);
    if (n <= 0) return n;
    conn->read_pos = 0;
    conn->read_len = n;
  }
  int take = conn->read_len - conn->read_pos;
  if (take > length) take = length;
  memcpy(buffer, conn->read_buffer + conn->read_pos, size_t(take));
  conn->read_pos += take;
  return take;
}

int webconn_buffered(int sock) {
  webconn *conn = webconn_current(sock);
  return conn == nullptr ? 0 : conn->read_len - conn->read_pos;
}

int webconn_send(int sock, const void *data, int length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  webconn *conn = webconn_current(sock);
  if (conn == nullptr) return ztsock_ssl_send(sock, data, length, 0);
  if (!conn->head_only) {
    int n = ztsock_ssl_send(sock, data, length, 0);
    if (n > 0) conn->bytes_sent += uint64_t(n);
    return n;
  }
  // HEAD: the header part goes out whole here (the filter has counted its
  // bytes), the rest is dropped and counts as sent.
  const char *bytes = static_cast<const char *>(data);
  if (conn->body_started) {
    // Only body bytes: dropped. A peer that has gone is reported, so a
    // handler that streams (a push) ends as it would after a GET.
    char probe;
    if (recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      errno = EPIPE;
      return -1;
    }
    return length;
  }
  int to_send = head_part(conn, bytes, length);
  int sent = 0;
  while (sent < to_send) {
    int n = ztsock_ssl_send(sock, bytes + sent, to_send - sent, 0);
    if (n <= 0) return -1;
    sent += n;
    conn->bytes_sent += uint64_t(n);
  }
  return length;
}
