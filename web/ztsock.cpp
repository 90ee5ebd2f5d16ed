// The plain path of the web server's socket layer (see ztsock.h).
#include "web/ztsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

int ztsock_ssl_write(int sock, const void *data, int length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return int(send(sock, data, size_t(length), MSG_NOSIGNAL));
}

int ztsock_ssl_send(int sock, const void *data, int length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return int(send(sock, data, size_t(length), flags | MSG_NOSIGNAL));
}

int ztsock_ssl_read(int sock, void *buffer, int length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = recv(sock, buffer, size_t(length), flags);
  } while (n < 0 && errno == EINTR);
  return int(n);
}

int ztsock_ssl_read_plain(int sock, void *buffer, int length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = read(sock, buffer, size_t(length));
  } while (n < 0 && errno == EINTR);
  return int(n);
}

int ztsock_select(int count, fd_set *read_set, fd_set *write_set, fd_set *error_set,
                  struct timeval *timeout) {
  return select(count, read_set, write_set, error_set, timeout);
}

int ztsock_close(int sock) { return close(sock); }

int ztsock_setsockopt(int sock, int level, int name, const void *value, socklen_t length) {
  return setsockopt(sock, level, name, value, length);
}

int ztsock_getpeername(int sock, struct sockaddr *address, socklen_t *length) {
  return getpeername(sock, address, length);
}

int ztsock_is_link_local(uint32_t address) {
  return (ntohl(address) & 0xFFFF0000u) == 0xA9FE0000u ? 1 : 0;
}

int ztsock_peer_ipv4(int sock, uint32_t *address) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (ztsock_getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return -1;
  if (peer.sin_family != AF_INET) return -1;
  if (address != nullptr) *address = peer.sin_addr.s_addr;
  return 0;
}

int ztsock_local_ipv4(int sock, uint32_t *address) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &length) != 0) return -1;
  if (local.sin_family != AF_INET) return -1;
  if (address != nullptr) *address = local.sin_addr.s_addr;
  return 0;
}

void ztsock_format_ipv4(uint32_t address, char out[16]) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&address);
  snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

int ztsock_is_localhost(uint32_t address) { return address == htonl(INADDR_LOOPBACK) ? 1 : 0; }
