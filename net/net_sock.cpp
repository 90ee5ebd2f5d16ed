// Socket helpers of the network layer (see net_sock.h).
#include "net/net_sock.h"

#include <sys/socket.h>

int OS_SOCK_IS_CONNECTED(int sock) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &length) == 0 ? 1 : 0;
}
