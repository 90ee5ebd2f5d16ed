// Server push (see http_push.h).
#include "web/http_push.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/os/rtos_helpers.h"
#include "web/webapi.h"
#include "web/webconn.h"
#include "web/ztsock.h"

int http_push_send_timeout_ms = 10000;
int http_push_keepalive_limit = 100;

namespace {

int g_started = 0;
constexpr int RING_HEADER = 6;  // image, packet, 32-bit little-endian length

bool context_ok(const push_context *c) { return c != nullptr && c->magic == HTTP_PUSH_MAGIC; }

int ring_slot_size(const push_context *c) { return c->packet_size + RING_HEADER; }

// Waits for the pacing time of a write of n bytes and sets the next one.
void pace(push_context *c, int n) {
  if (c->bit_rate <= 0) return;
  int32_t left = int32_t(c->next_send_ms - timerfn_get_ms());
  uint32_t rest = 0;
  if (left > 0) {
    int ms_per_tick = os_ms_per_tick();
    int ticks = left / ms_per_tick;
    rest = uint32_t(left % ms_per_tick);
    if (ticks > 0) {
      c->sleeps++;
      OS_SLEEP(ticks);
    }
  }
  // 64-bit: 8000 x n overflows 32 bits for parts above 268 kB.
  int64_t ms = (int64_t(c->bit_rate) + 8000 * int64_t(n) + 15999) / c->bit_rate;
  c->next_send_ms = rest + timerfn_get_ms() + uint32_t(ms);
}

void set_send_timeout(int sock, int ms, const char *failure) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (ztsock_setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    logger_print(LOG_DEBUG, "%s", failure);
}

// The part boundary and the part header as one text.
int part_header(char *out, const char *content_type, int content_length) {
  memcpy(out, HTTP_PUSH_BOUNDARY, sizeof HTTP_PUSH_BOUNDARY - 1);
  http_resp_header header;
  http_init_response_header(&header, 0);
  snprintf(header.content_type, sizeof header.content_type, "%s", content_type ? content_type : "");
  header.content_length = content_length;
  return int(sizeof HTTP_PUSH_BOUNDARY - 1) +
         http_format_response_header(&header, out + sizeof HTTP_PUSH_BOUNDARY - 1);
}

int send_part_header(push_context *c, const char *content_type, int content_length) {
  if (c->suppress_boundaries) {
    logger_print(LOG_DEBUG, "WEBAPI: suppress push boundaries\n");
    return 0;
  }
  char text[sizeof HTTP_PUSH_BOUNDARY + HTTP_HEADER_TEXT_MAX];
  int length = part_header(text, content_type, content_length);
  if (http_put_line(c->data_socket, text, length) != 0) {
    logger_print(LOG_DEBUG, "WEBAPI: http_push_data - send boundary out\n");
    return -1;
  }
  return 0;
}

void new_image(push_context *c) {
  c->image_no = (c->image_no + 1) & 0x7F;
  c->packet_no = 0;
}

// Reads one viewer request in packet mode (never waits for one): 0, or -1
// when the push must stop.
int viewer_request(push_context *c) {
  uint8_t request[2];
  int n = webconn_read(c->control_socket, request, 2, MSG_DONTWAIT);
  if (n == 1) {
    pollfd p{c->control_socket, POLLIN, 0};
    if (webconn_buffered(c->control_socket) > 0 || poll(&p, 1, 100) == 1)
      n += webconn_read(c->control_socket, request + 1, 1, MSG_DONTWAIT) == 1 ? 1 : 0;
  }
  if (n == 0) return -1;  // the viewer closed the connection
  if (n < 2) {
    if (++c->no_keepalive_count > http_push_keepalive_limit) {
      logger_print(LOG_DEBUG, "WEBAPI: No keep alive requests\n");
      return -1;
    }
    return 0;
  }
  memcpy(c->last_request, request, 2);
  if (request[0] & 0x80) {
    logger_print(LOG_DEBUG, "WEBAPI: keep alive request\n");
  } else {
    logger_print(LOG_DEBUG, "WEBAPI: resend request img_no = %d, pkt_no = %d\n", request[0],
                 request[1]);
    for (int slot = 0; slot < HTTP_PUSH_RING_SLOTS; slot++) {
      uint8_t *s = c->ring + slot * ring_slot_size(c);
      uint32_t length =
          uint32_t(s[2]) | uint32_t(s[3]) << 8 | uint32_t(s[4]) << 16 | uint32_t(s[5]) << 24;
      if (length == 0 || s[0] != request[0] || s[1] != request[1]) continue;
      if (length > uint32_t(c->packet_size)) break;
      c->packet_buffer[0] = s[0];
      c->packet_buffer[1] = s[1];
      memcpy(c->packet_buffer + 2, s + RING_HEADER, length);
      pace(c, int(length) + 2);
      send(c->data_socket, c->packet_buffer, length + 2, MSG_NOSIGNAL);
      logger_print(LOG_DEBUG, "WEBAPI: resending img_no = %d, pkt_no = %d\n", s[0], s[1]);
      break;
    }
  }
  c->no_keepalive_count = 1;
  return 0;
}

// Sends one packet: stream mode writes the bytes, packet mode keeps them in
// the resend ring and sends one datagram. 0, or -1 on a short write.
int send_packet(push_context *c, const uint8_t *data, int length) {
  if (c->mode == HTTP_PUSH_STREAM)
    return write_with_is_connected(c, data, length) == length ? 0 : -1;
  int limit = c->packet_size > 0 ? c->packet_size : HTTP_PUSH_PACKET_MAX;
  if (length > limit) return -1;
  if (c->packet_size > 0) {
    uint8_t *slot = c->ring + c->ring_write * ring_slot_size(c);
    slot[0] = uint8_t(c->image_no);
    slot[1] = uint8_t(c->packet_no);
    for (int i = 0; i < 4; i++) slot[2 + i] = uint8_t(uint32_t(length) >> (8 * i));
    memcpy(slot + RING_HEADER, data, size_t(length));
    c->ring_write = (c->ring_write + 1) % HTTP_PUSH_RING_SLOTS;
  }
  uint8_t stack[2 + 1500];
  uint8_t *datagram = c->packet_size > 0 ? c->packet_buffer
                      : length <= 1500   ? stack
                                         : static_cast<uint8_t *>(heap_malloc(size_t(length) + 2));
  if (datagram == nullptr) return -1;
  datagram[0] = uint8_t(c->image_no);
  datagram[1] = uint8_t(c->packet_no);
  memcpy(datagram + 2, data, size_t(length));
  pace(c, length + 2);
  ssize_t n = send(c->data_socket, datagram, size_t(length) + 2, MSG_NOSIGNAL);
  if (datagram != c->packet_buffer && datagram != stack) heap_free(datagram);
  c->packet_no++;
  return n == length + 2 ? 0 : -1;
}

// The UDP socket of a packet push.
int open_udp_path(push_context *c, uint32_t peer, int udp_port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&peer);
  if (udp_port > 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(udp_port));
    to.sin_addr.s_addr = peer;
    logger_print(LOG_DEBUG, "WEB_API: UDP path = /tool/udp/%d/%u.%u.%u.%u\n", udp_port, b[0], b[1],
                 b[2], b[3]);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t length = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
    logger_print(LOG_DEBUG, "WEB_API: error on UDP_ENQUIRE_LOCAL_PORT\n");
    close(fd);
    return -1;
  }
  uint16_t port = ntohs(local.sin_port);
  uint8_t wire[2] = {uint8_t(port >> 8), uint8_t(port)};
  if (http_put_line(c->control_socket, wire, 2) != 0) {
    close(fd);
    return -1;
  }
  logger_print(LOG_DEBUG, "WEB_API: UDP path = /tool/udp/0 (port %u)\n", port);
  // The viewer's first datagram tells where the data must go.
  pollfd p{fd, POLLIN, 0};
  uint8_t hello[2] = {0, 0};
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  int rv = -1;
  if (poll(&p, 1, http_push_send_timeout_ms) == 1)
    rv = int(recvfrom(fd, hello, 2, 0, reinterpret_cast<sockaddr *>(&from), &from_length));
  logger_print(LOG_DEBUG, "WEBAPI: UDP read, rv=%d, data= 0x%04X\n", rv, hello[0] << 8 | hello[1]);
  if (rv != 2 || connect(fd, reinterpret_cast<sockaddr *>(&from), from_length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- contexts ---------------------------------------------------------------------------------

push_context *http_begin_controlled_push(int sock, int bit_rate, int packet_size,
                                         int suppress_boundaries, int udp_port) {
  if (bit_rate < 0 || packet_size < 0 || packet_size > HTTP_PUSH_PACKET_MAX) {
    logger_print(LOG_DEBUG, "WEBAPI: push refused: bit rate %d, packet size %d\n", bit_rate,
                 packet_size);
    return nullptr;
  }
  size_t block = sizeof(push_context) + size_t(packet_size) + 2 +
                 size_t(HTTP_PUSH_RING_SLOTS) * size_t(packet_size + RING_HEADER);
  push_context *c = static_cast<push_context *>(heap_calloc(1, block));
  if (c == nullptr) {
    logger_print(LOG_DEBUG, "Couldn't allocate memory\n");
    return nullptr;
  }
  c->magic = HTTP_PUSH_MAGIC;
  c->bit_rate = bit_rate;
  c->packet_size = packet_size;
  c->image_no = -1;
  c->suppress_boundaries = suppress_boundaries ? 1 : 0;
  c->packet_buffer = reinterpret_cast<uint8_t *>(c + 1);
  c->ring = c->packet_buffer + packet_size + 2;
  c->control_socket = sock;
  c->next_send_ms = timerfn_get_ms();
  if (udp_port == 0) {
    c->mode = HTTP_PUSH_STREAM;
    c->data_socket = sock;
    if (packet_size != 0) {
      int one = 1;
      if (ztsock_setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        logger_print(LOG_DEBUG, "WEBAPI: error setting TCP_NODELAY (%d)\n", errno);
    }
    set_send_timeout(sock, http_push_send_timeout_ms, "WEBAPI: Error setting snd timo\n");
    if (!c->suppress_boundaries) http_push_begin_socket(sock);
  } else {
    c->mode = HTTP_PUSH_PACKET;
    uint32_t peer = 0;
    if (ztsock_peer_ipv4(sock, &peer) != 0) {
      logger_print(LOG_DEBUG, "WEB_API: getpeername returned %d\n", -1);
      c->magic = HTTP_PUSH_DEAD;
      heap_free(c);
      return nullptr;
    }
    c->data_socket = open_udp_path(c, peer, udp_port);
    if (c->data_socket < 0) {
      c->magic = HTTP_PUSH_DEAD;
      heap_free(c);
      return nullptr;
    }
  }
  logger_print(LOG_DEBUG, "WEBAPI: http_begin_controlled_push, bit rate = %d, pkt_size = %d\n",
               bit_rate, packet_size);
  return c;
}

int http_push_data(push_context *c, const void *const *pieces, const int *lengths, int count,
                   const char *content_type) {
  if (!context_ok(c) || count < 0 || (count > 0 && (pieces == nullptr || lengths == nullptr)))
    return -1;
  int64_t total = 0;
  for (int i = 0; i < count; i++) {
    if (lengths[i] < 0) return -1;
    total += lengths[i];
  }
  if (total > INT32_MAX) return -1;
  if (c->mode == HTTP_PUSH_STREAM) {
    if (send_part_header(c, content_type, int(total)) != 0) return -1;
  } else {
    new_image(c);
  }
  int sent = 0;
  for (int i = 0; i < count; i++) {
    if (lengths[i] == 0) continue;
    if (http_push_send(c, pieces[i], lengths[i]) != 0) return -1;
    sent += lengths[i];
  }
  return sent;
}

int controlled_push_data(push_context *c, const void *data, int length, const char *content_type,
                         int content_length) {
  if (!context_ok(c) || length < 0 || (length > 0 && data == nullptr)) return -1;
  if (c->mode == HTTP_PUSH_STREAM) {
    if (!OS_SOCK_IS_CONNECTED(c->control_socket)) {
      logger_print(LOG_DEBUG, "WEBAPI: controlled_push_data stopping due to getpeername() (%d)\n",
                   errno);
      return -1;
    }
    if (send_part_header(c, content_type, content_length == -1 ? length : content_length) != 0)
      return -1;
  } else {
    new_image(c);
  }
  if (length > 0 && http_push_send(c, data, length) != 0) return -1;
  return 0;
}

int http_end_controlled_push(push_context *c) {
  if (!context_ok(c)) return -1;
  logger_print(LOG_DEBUG, "WEBAPI: http_end_controlled_push\n");
  int result = 0;
  if (c->mode == HTTP_PUSH_STREAM) {
    if (OS_SOCK_IS_CONNECTED(c->control_socket)) {
      if (!c->suppress_boundaries) result = http_put_final_boundary(c->data_socket);
      set_send_timeout(c->data_socket, 0, "WEBAPI: Error clearing snd timo\n");
    }
  } else {
    close(c->data_socket);
  }
  c->magic = HTTP_PUSH_DEAD;
  heap_free(c);
  return result;
}

// ---- pushes without a context -----------------------------------------------------------------

int http_push_begin_socket(int sock) {
  http_resp_header header;
  http_init_response_header(&header, 0);
  snprintf(header.content_type, sizeof header.content_type, "%s", HTTP_PUSH_CONTENT_TYPE);
  return http_send_response_header(sock, &header);
}

int http_push_data_socket(int sock, const void *data, int length, int paced,
                          const char *content_type, int content_length) {
  if (length < 0 || (length > 0 && data == nullptr)) return -1;
  if (!OS_SOCK_IS_CONNECTED(sock)) {
    logger_print(LOG_DEBUG, "WEBAPI: Stopping due to getpeername() (%d)\n", errno);
    return -1;
  }
  if (http_put_line(sock, HTTP_PUSH_BOUNDARY, sizeof HTTP_PUSH_BOUNDARY - 1) != 0) {
    logger_print(LOG_DEBUG, "WEBAPI: http_push_data - send boundary out\n");
    return -1;
  }
  http_resp_header header;
  http_init_response_header(&header, 0);
  snprintf(header.content_type, sizeof header.content_type, "%s", content_type ? content_type : "");
  header.content_length = content_length == -1 ? length : content_length;
  if (http_send_response_header(sock, &header) != 0) {
    logger_print(LOG_DEBUG, "WEBAPI: http_push_data - state mime header timed out\n");
    return -1;
  }
  const char *bytes = static_cast<const char *>(data);
  int done = 0;
  if (paced) {
    while (length - done > 512) {
      if (http_put_line(sock, bytes + done, 512) != 0) return -1;
      done += 512;
      OS_SLEEP(2);
    }
  }
  return length > done ? http_put_line(sock, bytes + done, length - done) : 0;
}

int http_put_final_boundary(int sock) {
  if (http_put_line(sock, HTTP_PUSH_FINAL_BOUNDARY, sizeof HTTP_PUSH_FINAL_BOUNDARY - 1) != 0) {
    logger_print(LOG_DEBUG, "WEBAPI: http_put_line - send returned error\n");
    return -1;
  }
  return 0;
}

// ---- senders -----------------------------------------------------------------------------------

int http_push_send(push_context *c, const void *data, int length) {
  if (!context_ok(c) || length < 0) return 1;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  int left = length;
  while (c->packet_size != 0 && left > c->packet_size) {
    if (!OS_SOCK_IS_CONNECTED(c->control_socket)) return 1;
    if (send_packet(c, p, c->packet_size) != 0) return 1;
    if (c->mode == HTTP_PUSH_PACKET && viewer_request(c) != 0) return 1;
    p += c->packet_size;
    left -= c->packet_size;
  }
  if (left > 0) {
    if (!OS_SOCK_IS_CONNECTED(c->control_socket)) return 1;
    if (send_packet(c, p, left) != 0) return 1;
  }
  return 0;
}

int http_push_send_iov(push_context *c, const void *const *pieces, const int *lengths, int count) {
  if (!context_ok(c) || count < 0 || (count > 0 && (pieces == nullptr || lengths == nullptr)))
    return -1;
  int64_t total = 0;
  for (int i = 0; i < count; i++) {
    if (lengths[i] < 0) return -1;
    total += lengths[i];
  }
  if (total > INT32_MAX) return -1;
  webconn *conn = webconn_current(c->data_socket);
  if (c->mode == HTTP_PUSH_STREAM && c->packet_size == 0 && count <= 15 &&
      !(conn != nullptr && conn->head_only)) {
    pace(c, int(total));
    iovec vectors[16];
    for (int i = 0; i < count; i++)
      vectors[i] = {const_cast<void *>(pieces[i]), size_t(lengths[i])};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = size_t(count);
    ssize_t n = sendmsg(c->data_socket, &message, MSG_NOSIGNAL);
    if (n != total) {
      logger_print(LOG_DEBUG, "WEBAPI: Failed to push %d bytes via scatter-gather (got %d/%s)\n",
                   int(total), int(n), strerror(errno));
      return -1;
    }
    if (conn != nullptr) conn->bytes_sent += uint64_t(n);
    return int(total);
  }
  for (int i = 0; i < count; i++)
    if (lengths[i] > 0 && http_push_send(c, pieces[i], lengths[i]) != 0) return -1;
  return int(total);
}

int write_with_is_connected(push_context *c, const void *data, int length) {
  if (!context_ok(c) || length < 0) return -1;
  pace(c, length);
  const char *bytes = static_cast<const char *>(data);
  int written = 0;
  while (written < length) {
    pollfd p{c->data_socket, POLLOUT, 0};
    int ready = poll(&p, 1, http_push_send_timeout_ms);
    if (ready == 0) {
      logger_print(LOG_DEBUG,
                   "WEBAPI: write_with_is_connected() select timed out on socket %d (%d/%s)\r\n",
                   c->data_socket, ETIMEDOUT, strerror(ETIMEDOUT));
      return -1;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      logger_print(LOG_DEBUG, "WEBAPI: write_with_is_connected() select errno %d, socket %d\r\n",
                   errno, c->data_socket);
      return -1;
    }
    if (p.revents & (POLLERR | POLLHUP)) {
      logger_print(LOG_DEBUG, "WEBAPI: write_with_is_connected() other end quit (socket %d)\r\n",
                   c->data_socket);
      return -1;
    }
    int piece = length - written;
    if (piece > HTTP_PUSH_WRITE_PIECE) piece = HTTP_PUSH_WRITE_PIECE;
    int n = webconn_send(c->data_socket, bytes + written, piece);
    if (n < 1) {
      logger_print(LOG_DEBUG, "WEBAPI: write %d returned %d (%s)\n", piece, n, strerror(errno));
      return n < 0 ? n : -1;
    }
    written += n;
  }
  return written;
}

// ---- start flag ---------------------------------------------------------------------------------

void http_push_mark_started() { g_started = 1; }
int http_push_started() { return g_started; }
