// The web server's own listener (see wserver_listen.h).
#include "web/wserver_listen.h"

#include "web/firewall.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "core/unit_opts.h"
#include "web/webproc.h"

namespace {

// State shared by the caller that starts or stops the listener and its worker threads, all of it
// read and written under lock. A worker counts in workers from start_worker until its loop ends,
// and in idle except while it serves a connection. fd is -1 when nothing listens.
struct listener {
  std::mutex lock;
  int fd = -1;
  int port = 0;
  int workers = 0;  // running
  int idle = 0;     // waiting in accept
  int stopping = 0;
};
listener g_listen;

void worker_entry(int, void *);

// Starts one worker; the caller holds the lock. 0 or -1.
int start_worker() {
  if (g_listen.workers >= WSERVER_WORKERS_MAX) return -1;
  // Counted before the thread exists, so a worker still on its way to accept is already idle. With
  // the caller holding the lock, the new thread waits at its first lock until these counts are
  // settled.
  g_listen.workers++;
  g_listen.idle++;
  if (ztthread_create("web worker", worker_entry, 0, nullptr, WSERVER_WORKER_STACK,
                      WSERVER_WORKER_PRIORITY) == nullptr) {
    g_listen.workers--;
    g_listen.idle--;
    logger_print(LOG_DEBUG, "W_SERVER: could not start a worker\n");
    return -1;
  }
  return 0;
}

// Closes a served connection without discarding what the reply still has
// in flight: the sending side is shut first and unread request bytes are
// drained, so the close sends no reset.
void finish_connection(int sock) {
  // Without MSG_DONTWAIT a silent client would block the worker here. The drain stops at 16 reads
  // of 4096 bytes, 65536 in all, so a client that keeps sending cannot hold the worker either.
  shutdown(sock, SHUT_WR);
  char discard[4096];
  for (int i = 0; i < 16; i++)
    if (recv(sock, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
  close(sock);
}

// Takes connections one at a time until stopping is set. Each way out of the loop leaves this
// worker counted as idle, which is why the end lowers both counts.
void worker_entry(int, void *) {
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(g_listen.lock);
      if (g_listen.stopping) break;
      fd = g_listen.fd;
    }
    // Accept blocks outside the lock; otherwise no other worker could update the counts and stop
    // could not set its flag.
    int sock = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard<std::mutex> guard(g_listen.lock);
      if (g_listen.stopping) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        logger_print(LOG_DEBUG, "W_SERVER: accept failed (%d)\n", errno);
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(g_listen.lock);
      g_listen.idle--;
      // With workers 1 and idle 1, an accepted connection brings idle to 0 and a second worker
      // starts: workers 2, idle 1. At the maximum none starts, and new connections wait in the
      // listen queue. None starts during a stop, so workers can fall to 0.
      if (g_listen.idle == 0 && !g_listen.stopping) start_worker();
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The IP firewall sees every connection before the web server does.
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    bool allowed = getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 ||
                   peer.sin_family != AF_INET || firewall_check_address(ntohl(peer.sin_addr.s_addr)) == 0;
    if (allowed) wserver_serve_connection(sock);
    finish_connection(sock);
    std::lock_guard<std::mutex> guard(g_listen.lock);
    g_listen.idle++;
  }
  std::lock_guard<std::mutex> guard(g_listen.lock);
  g_listen.idle--;
  g_listen.workers--;
}

}  // namespace

int wserver_listen_start_host(const char *address, int host_port) {
  std::lock_guard<std::mutex> guard(g_listen.lock);
  // Workers left over from a stop that ran out of time also block a restart: clearing stopping
  // below would send them back to accept.
  if (g_listen.fd >= 0 || g_listen.workers > 0) return -1;
  if (host_port < 0 || host_port > 65535) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(uint16_t(host_port));
  if (inet_pton(AF_INET, address ? address : "0.0.0.0", &local.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t length = sizeof local;
  // getsockname overwrites local with the bound address, which is how a host_port of 0 becomes the
  // real port.
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || listen(fd, 512) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
    logger_print(LOG_DEBUG, "W_SERVER: cannot listen on port %d (%d)\n", host_port, errno);
    close(fd);
    return -1;
  }
  g_listen.fd = fd;
  g_listen.port = ntohs(local.sin_port);
  g_listen.stopping = 0;
  if (start_worker() != 0) {
    close(fd);
    g_listen.fd = -1;
    g_listen.port = 0;
    return -1;
  }
  logger_print(LOG_DEBUG, "W_SERVER: listening on port %d\n", g_listen.port);
  return g_listen.port;
}

int wserver_listen_start(int port) {
  int host_port = port + g_unit_options.port_offset;
  // Port 80 with offset 8000 listens on 8080. A sum of 0 is refused here, since the call below
  // would take it as a request for any free port.
  if (host_port <= 0 || host_port > 65535) {
    logger_print(LOG_DEBUG, "W_SERVER: port %d with offset %d is out of range\n", port,
                 g_unit_options.port_offset);
    return -1;
  }
  return wserver_listen_start_host("0.0.0.0", host_port) > 0 ? 0 : -1;
}

void wserver_listen_stop() {
  int fd;
  {
    std::lock_guard<std::mutex> guard(g_listen.lock);
    if (g_listen.fd < 0) return;
    // Set before the shutdown, so that a worker whose accept fails finds the flag and ends instead
    // of trying again.
    g_listen.stopping = 1;
    fd = g_listen.fd;
  }
  // The descriptor stays open until the wait is over, so its number cannot be reused while a
  // worker may still pass it to accept.
  shutdown(fd, SHUT_RDWR);  // wakes the workers in accept
  // Waits at most about 5 seconds (500 times 10 ms), releasing the lock between checks because the
  // workers need it to leave.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard<std::mutex> guard(g_listen.lock);
      if (g_listen.workers == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> guard(g_listen.lock);
  if (g_listen.workers != 0)
    logger_print(LOG_DEBUG, "W_SERVER: %d workers still serving at stop\n", g_listen.workers);
  close(g_listen.fd);
  g_listen.fd = -1;
  g_listen.port = 0;
}

int wserver_listen_port() {
  std::lock_guard<std::mutex> guard(g_listen.lock);
  return g_listen.port;
}

int wserver_listen_workers(int *idle) {
  std::lock_guard<std::mutex> guard(g_listen.lock);
  if (idle != nullptr) *idle = g_listen.idle;
  return g_listen.workers;
}
