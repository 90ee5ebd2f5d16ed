// ICMP echo over a raw socket (as root) or the host's unprivileged ICMP
// datagram socket. The datagram socket returns the ICMP message without
// its IP header and the kernel sets and filters the identifier, so the
// reply checks follow what each socket returns.
#include "console/ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

constexpr int ICMP_HEADER = 8;
constexpr int IP_HEADER = 20;
constexpr int ICMP_ECHO_REPLY = 0;
constexpr int ICMP_ECHO_REQUEST = 8;
constexpr int REPLY_BUFFER = 1096;
constexpr int REQUEST_MAX = ICMP_HEADER + 1000;
constexpr int FOREIGN_MAX = 32;  // other replies taken while waiting for one

os_mutex g_lock;
bool g_lock_ready = false;
uint8_t g_request[REQUEST_MAX];
uint8_t g_reply[REPLY_BUFFER];

uint16_t checksum(const uint8_t *data, int n) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < n; i += 2) sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8;
  if (n & 1) sum += data[n - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The ICMP socket; *raw tells which kind.
int g_socket_kind = PING_SOCKET_AUTO;

int open_socket(int *raw) {
  int s = -1;
  if (g_socket_kind != PING_SOCKET_UNPRIVILEGED) s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s >= 0) {
    *raw = 1;
    return s;
  }
  if (g_socket_kind == PING_SOCKET_RAW) return -1;
  s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (s >= 0) *raw = 0;
  return s;
}

void say(FILE *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(FILE *out, const char *format, ...) {
  if (!out) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fflush(out);
}

int build_request(int seq, int data_size) {
  int len = ICMP_HEADER + data_size;
  memset(g_request, 0, len);
  g_request[0] = ICMP_ECHO_REQUEST;
  g_request[1] = 0;
  g_request[4] = 0x34;  // identifier 0x1234 as read on a little-endian processor
  g_request[5] = 0x12;
  g_request[6] = static_cast<uint8_t>(seq >> 8);
  g_request[7] = static_cast<uint8_t>(seq);
  uint64_t ticks = os_time_get_ticks();
  memcpy(g_request + ICMP_HEADER, &ticks, sizeof ticks);
  for (int off = ICMP_HEADER + 8; off + 4 <= len; off += 4) {
    uint32_t word = static_cast<uint32_t>(off);
    memcpy(g_request + off, &word, 4);
  }
  uint16_t sum = checksum(g_request, len);
  memcpy(g_request + 2, &sum, 2);
  return len;
}

}  // namespace

int ping_check_reply(const uint8_t *d, int n, int raw, uint16_t expect_ident, int expect_seq,
                     uint32_t from, uint32_t target, const char *dotted, FILE *out,
                     ping_reply_info *info) {
  const uint8_t *icmp = d;
  int icmp_len = n;
  if (raw) {
    int ihl = n > 0 ? (d[0] & 0x0F) * 4 : 0;
    if (n < IP_HEADER || (d[0] & 0xF0) != 0x40 || ihl < IP_HEADER || n < ihl + ICMP_HEADER) {
      say(out, "PING: %s: Short packet or not IP! - Len: %d, Version: %d\r\n", dotted, n,
          n > 0 ? d[0] >> 4 : 0);
      return PING_REPLY_BAD;
    }
    icmp = d + ihl;
    icmp_len = n - ihl;
    info->shown_len = n - IP_HEADER - ICMP_HEADER;
    // A raw socket also sees this unit's own requests to a local target.
    if (icmp[0] == ICMP_ECHO_REQUEST) return PING_REPLY_SKIP;
  } else {
    if (n < ICMP_HEADER) {
      say(out, "PING: %s: Short packet or not IP! - Len: %d, Version: %d\r\n", dotted, n, 0);
      return PING_REPLY_BAD;
    }
    info->shown_len = n - ICMP_HEADER;
  }
  if (icmp[0] != ICMP_ECHO_REPLY) {
    say(out, "PING: %s: Invalid ICMP - type: %d\r\n", dotted, icmp[0]);
    return PING_REPLY_BAD;
  }
  uint16_t ident;
  memcpy(&ident, icmp + 4, sizeof ident);
  info->seq = icmp[6] << 8 | icmp[7];
  info->stamp = 0;
  if (icmp_len >= ICMP_HEADER + 8) memcpy(&info->stamp, icmp + ICMP_HEADER, sizeof info->stamp);
  if (ident != expect_ident) {
    // Another program's echo: reported, and not a reply to this request.
    say(out, "PING: %s: ICMP received for wrong id - sent: %x, recvd: %x\r\n", dotted,
        expect_ident, ident);
    return PING_REPLY_INVALID;
  }
  // A late reply to an earlier request is no answer to this one.
  if (info->seq != expect_seq) return PING_REPLY_INVALID;
  return from == target ? PING_REPLY_GOOD : PING_REPLY_BAD;
}

int ping_data_size(int i, int packets) {
  if (packets <= 0 || i < 0) return PING_FIRST_DATA;
  return PING_FIRST_DATA + i * (PING_GROWTH / packets);
}

void ping_set_socket_kind(int kind) { g_socket_kind = kind; }

int ping_permitted() {
  int raw = 0;
  int s = open_socket(&raw);
  if (s < 0) return 0;
  close(s);
  return 1;
}

int ping_host(const char *host, int packets, int pause_ticks, int timeout_ticks, FILE *out,
              int verbose) {
  {
    os_irq_guard masked;
    if (!g_lock_ready) {
      os_mutex_create(&g_lock, "ping");
      g_lock_ready = true;
    }
  }
  if (!host) return 0;
  if (packets < 0) packets = 0;
  if (timeout_ticks < 1) timeout_ticks = 1;
  if (pause_ticks < 0) pause_ticks = 0;

  int raw = 0;
  int sock = open_socket(&raw);
  if (sock < 0) {
    logger_print(LOG_DEBUG, "\"PING: socket\": %s\n", strerror(errno));
    return -1;
  }
  int tps = os_ticks_per_second();
  timeval tv{};
  tv.tv_sec = timeout_ticks / tps;
  tv.tv_usec = (timeout_ticks % tps) * (1000000 / tps);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo *list = nullptr;
  int r = getaddrinfo(host, nullptr, &hints, &list);
  if (r != 0) {
    if (r == EAI_NONAME)
      say(out, "PING: Name %s not known\r\n", host);
    else
      say(out, "PING: getaddrinfo(%s) failed (%s) (errno=%d/%s)\r\n", host, gai_strerror(r),
          errno, strerror(errno));
    close(sock);
    return 0;
  }
  sockaddr_in target{};
  bool found = false;
  for (addrinfo *a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) {
      say(out, "PING: %s resolved to non-IPv4 address (%d)\r\n", host, a->ai_family);
      continue;
    }
    memcpy(&target, a->ai_addr, sizeof target);
    found = true;
    break;
  }
  if (!found) {
    say(out, "PING: Couldn't resolve %s\r\n", host);
    freeaddrinfo(list);
    close(sock);
    return 0;
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &target.sin_addr, dotted, sizeof dotted);
  if (verbose) say(out, "PING: server %s\r\n", dotted);

  os_mutex_lock(&g_lock);
  int good = 0;
  int bad = 0;
  int size_step = 0;
  uint16_t local_ident = 0;
  for (int i = 0; i < packets; i++) {
    int data_size = PING_FIRST_DATA + size_step * (PING_GROWTH / packets);
    if (data_size > REQUEST_MAX - ICMP_HEADER) data_size = REQUEST_MAX - ICMP_HEADER;
    size_step++;
    int len = build_request(i, data_size);
    if (sendto(sock, g_request, len, 0, reinterpret_cast<sockaddr *>(&target), sizeof target) <
        0)
      logger_print(LOG_DEBUG, "\"PING: sendto\": %s\n", strerror(errno));
    if (!raw && local_ident == 0) {
      // The kernel replaces the identifier with the socket's port.
      sockaddr_in me{};
      socklen_t ml = sizeof me;
      if (getsockname(sock, reinterpret_cast<sockaddr *>(&me), &ml) == 0)
        local_ident = me.sin_port;  // as the header carries it
    }
    int foreign = 0;
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      int n = static_cast<int>(recvfrom(sock, g_reply, sizeof g_reply, 0,
                                        reinterpret_cast<sockaddr *>(&from), &fl));
      if (n < 0) {
        logger_print(LOG_DEBUG, "\"PING: recvfrom\": %s\n", strerror(errno));
        size_step = 0;  // the next request starts small again
        break;
      }
      uint16_t expect = raw ? static_cast<uint16_t>(PING_IDENT) : local_ident;
      ping_reply_info info{};
      int verdict = ping_check_reply(g_reply, n, raw, expect, i, from.sin_addr.s_addr,
                                     target.sin_addr.s_addr, dotted, out, &info);
      if (verdict == PING_REPLY_SKIP) {
        if (++foreign > FOREIGN_MAX) break;
        continue;
      }
      if (verdict == PING_REPLY_INVALID) {
        bad++;
        if (++foreign > FOREIGN_MAX) break;
        continue;
      }
      if (verdict == PING_REPLY_BAD) {
        bad++;
        break;
      }
      if (verbose) {
        uint64_t now = os_time_get_ticks();
        say(out, "PING: %d bytes from %s: ", info.shown_len, dotted);
        say(out, "icmp_seq=%d", info.seq);
        say(out, ", time=%dms\r\n", static_cast<int>((now - info.stamp) * 10));
      }
      good++;
      break;
    }
    if (pause_ticks > 0) OS_SLEEP(pause_ticks);
  }
  if (verbose) say(out, "PING: Sent %d packets, received %d OK, %d bad\r\n", packets, good, bad);
  os_mutex_unlock(&g_lock);
  freeaddrinfo(list);
  close(sock);
  return good;
}
