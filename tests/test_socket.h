// Socket helpers of the tests that talk to a server over loopback TCP: a
// client connection, a whole send and a bounded read; and the output of a
// handler that writes its answer on a socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace test_socket {

// A TCP connection to 127.0.0.1:port, or -1.
inline int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// true when all of text was sent.
inline bool send_text(int fd, const std::string &text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Reads until want is seen (empty: until the peer closes), the peer closes
// or timeout_ms pass; *closed tells whether the peer closed.
inline std::string read_until(int fd, const std::string &want, int timeout_ms, bool *closed = nullptr) {
  std::string got;
  if (closed) *closed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!want.empty() && got.find(want) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, size_t(n));
  }
  return got;
}

// Runs serve(fd) with one end of a socket pair and returns all it wrote
// (the handler's answer must fit the pair's buffer: it is read after).
template <typename serve_fn>
std::string socketpair_output(serve_fn serve) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
  serve(sv[0]);
  shutdown(sv[0], SHUT_WR);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = recv(sv[1], buffer, sizeof buffer, 0)) > 0;) got.append(buffer, size_t(n));
  close(sv[0]);
  close(sv[1]);
  return got;
}

}  // namespace test_socket
