// The web server's socket layer and its TLS session map (see ztsock.h).
#include "web/ztsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/log/logger.h"

namespace {

// One slot of the TLS map, free while sock is -1. The session and chain are borrowed: nothing here
// frees them, so whoever binds them must keep them alive until the socket is unbound.
struct ssl_entry {
  std::atomic<int> sock{-1};
  SSL *session = nullptr;
  BIO *chain = nullptr;
};

ssl_entry g_map[ZTSOCK_SSL_MAP_SIZE];
std::atomic<int> g_bound{0};
std::mutex g_map_mutex;

ssl_entry *find_entry(int sock) {
  // Free slots hold -1, so a negative socket must be turned away before the scan or it would match
  // one of them.
  if (g_bound.load(std::memory_order_acquire) == 0 || sock < 0) return nullptr;
  for (ssl_entry &e : g_map)
    if (e.sock.load(std::memory_order_acquire) == sock) return &e;
  return nullptr;
}

// A chain call that failed: EAGAIN when the chain asks to be retried, else
// the TLS library's error text is logged.
void chain_failed(BIO *chain, const char *what) {
  if (BIO_should_retry(chain)) {
    errno = EAGAIN;
    return;
  }
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  logger_print(LOG_DEBUG, "ZTSOCK: SSL %s error: %s\n", what, text);
}

int chain_write(ssl_entry *e, const void *data, int length) {
  int n = BIO_write(e->chain, data, length);
  if (n <= 0) {
    chain_failed(e->chain, "write");
    return n == 0 && length > 0 ? -1 : n;
  }
  // Pictures are streamed: what is written leaves at once.
  if (BIO_flush(e->chain) <= 0) {
    chain_failed(e->chain, "write");
    return -1;
  }
  return n;
}

// Reads take what the next TLS record holds: the buffering layer of the
// chain would wait until the whole length had arrived.
int chain_read(ssl_entry *e, void *buffer, int length) {
  // A zero-length read ends here, because a 0 from SSL_read would be examined below as a failure.
  if (length == 0) return 0;
  int n = SSL_read(e->session, buffer, length);
  if (n > 0) return n;
  int error = SSL_get_error(e->session, n);
  // The peer closed the TLS session in the regular way, which callers see as the 0 of a plain
  // recv.
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  // A read can also want a write, since TLS may have to send protocol messages of its own before
  // it can go on.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  // With the error queue empty, errno decides: if it is set the read failed, and if it is 0 the
  // connection ended without a TLS close and counts as the end of data.
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return errno ? -1 : 0;
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  logger_print(LOG_DEBUG, "ZTSOCK: SSL read error: %s\n", text);
  return -1;
}

}  // namespace

// A socket should be bound once only, as lookup and removal both stop at the first matching slot.
int sock_assign_ssl(int sock, SSL *session, BIO *chain) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  for (ssl_entry &e : g_map) {
    if (e.sock.load() == -1) {
      e.session = session;
      e.chain = chain;
      // Stored last with release order: a lookup that sees this number also sees the session and
      // chain written before it.
      e.sock.store(sock, std::memory_order_release);
      g_bound.fetch_add(1, std::memory_order_acq_rel);
      return 0;
    }
  }
  logger_print(LOG_DEBUG, "ZTSOCK: No free entries in sock_assign_ssl()\n");
  return -1;
}

// Call this before the descriptor is closed. The system hands out closed numbers again, and a new
// connection with this number would otherwise be matched to the old session.
int sock_remove_ssl(int sock) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  for (ssl_entry &e : g_map) {
    if (e.sock.load() == sock && sock >= 0) {
      e.sock.store(-1, std::memory_order_release);
      e.session = nullptr;
      e.chain = nullptr;
      g_bound.fetch_sub(1, std::memory_order_acq_rel);
      return 0;
    }
  }
  logger_print(LOG_DEBUG, "ZTSOCK: No SSL session entry found for socket %d in sock_remove_ssl()\n", sock);
  return -1;
}

int ztsock_ssl_bound_count() { return g_bound.load(); }

int ztsock_ssl_pending(int sock) {
  ssl_entry *e = find_entry(sock);
  if (!e) return 0;
  // Records read ahead but not yet decrypted count as waiting too.
  int n = int(BIO_ctrl_pending(e->chain)) + SSL_pending(e->session);
  // The 1 is only a mark that something waits, not a byte count: the undecrypted record may hold
  // any amount.
  return n > 0 ? n : (SSL_has_pending(e->session) ? 1 : 0);
}

int ztsock_ssl_write(int sock, const void *data, int length) {
  // A negative length would turn into a huge size_t in the send below.
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (ssl_entry *e = find_entry(sock)) return chain_write(e, data, length);
  return int(send(sock, data, size_t(length), MSG_NOSIGNAL));
}

// The flags reach plain sockets only; on a bound socket this behaves exactly like
// ztsock_ssl_write.
int ztsock_ssl_send(int sock, const void *data, int length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (ssl_entry *e = find_entry(sock)) return chain_write(e, data, length);
  return int(send(sock, data, size_t(length), flags | MSG_NOSIGNAL));
}

// The flags are dropped for a bound socket, so MSG_PEEK there would still consume the data and
// MSG_DONTWAIT would have no effect. On a plain socket, a read interrupted by a signal is
// repeated.
int ztsock_ssl_read(int sock, void *buffer, int length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (ssl_entry *e = find_entry(sock)) return chain_read(e, buffer, length);
  ssize_t n;
  do {
    n = recv(sock, buffer, size_t(length), flags);
  } while (n < 0 && errno == EINTR);
  return int(n);
}

// Differs from ztsock_ssl_read in using read, which takes no flags and also accepts descriptors
// that are not sockets.
int ztsock_ssl_read_plain(int sock, void *buffer, int length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (ssl_entry *e = find_entry(sock)) return chain_read(e, buffer, length);
  ssize_t n;
  do {
    n = read(sock, buffer, size_t(length));
  } while (n < 0 && errno == EINTR);
  return int(n);
}

int ztsock_select(int count, fd_set *read_set, fd_set *write_set, fd_set *error_set,
                  struct timeval *timeout) {
  if (g_bound.load(std::memory_order_acquire) != 0) {
    // Bytes already decrypted (or waiting to be sent) in a chain make the
    // socket ready at once: the host select cannot see them.
    for (int fd = 0; fd < count; ++fd) {
      // Both bits are noted before the sets are cleared below, because the sets serve as input and
      // result alike.
      bool in_read = read_set && FD_ISSET(fd, read_set);
      bool in_write = write_set && FD_ISSET(fd, write_set);
      if (!in_read && !in_write) continue;
      ssl_entry *e = find_entry(fd);
      if (!e) continue;
      bool ready = (in_read && ztsock_ssl_pending(fd) > 0) ||
                   (in_write && BIO_ctrl_wpending(e->chain) > 0);
      if (!ready) continue;
      // Only the lowest-numbered ready TLS socket is reported, without looking at the host
      // sockets. The others drop out of the sets, so the caller must fill them again before the
      // next call.
      if (read_set) FD_ZERO(read_set);
      if (write_set) FD_ZERO(write_set);
      if (error_set) FD_ZERO(error_set);
      if (in_read && read_set) FD_SET(fd, read_set);
      if (in_write && write_set) FD_SET(fd, write_set);
      return 1;
    }
  }
  return select(count, read_set, write_set, error_set, timeout);
}

// Closes the descriptor alone and leaves the TLS map as it is; a bound socket needs
// sock_remove_ssl first.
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
  // An IPv6 peer's address would not fit in sockaddr_in, but the system cuts it short and the
  // family at its start can still be tested. On failure the caller's address is left untouched.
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
