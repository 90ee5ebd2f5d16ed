// Server push: a continuing sequence of parts (live images, status
// updates) on one HTTP connection.
//
// Two transports: stream mode, a multipart/x-mixed-replace body on the TCP
// connection itself, and packet mode, where the data goes as numbered
// datagrams over UDP while the TCP connection carries the viewer's 2-byte
// resend and keep-alive requests. A push may be paced to a bit rate and cut
// into packets of a fixed size.
//
// Stream mode on the wire: the response header (status 200, the stream
// content type), then per part the part boundary, a part header (status
// line, Server, Content-type, Content-length as six zero-padded digits, an
// empty line) and the data; at the end the closing boundary. The boundary
// starts and ends with a bare "\n".
//
// Packet mode: each datagram is the image number (0-127), the packet number
// (low 8 bits) and at most packet-size bytes of payload; the last 40
// packets are kept in a resend ring. The network layer's UDP path driver
// is not built yet, so the datagrams go out on a UDP socket connected to
// the viewer; the datagrams are the same.
//
// A push context belongs to the one thread that serves the connection.
#pragma once

#include <cstdint>

constexpr char HTTP_PUSH_BOUNDARY[] = "\n--0plm(Orvan-Connected:Server-Push:Boundary-String)1qaz\n";
constexpr char HTTP_PUSH_FINAL_BOUNDARY[] =
    "\n--0plm(Orvan-Connected:Server-Push:Boundary-String)1qaz--\n";
constexpr char HTTP_PUSH_CONTENT_TYPE[] =
    "multipart/x-mixed-replace;boundary=0plm(Orvan-Connected:Server-Push:Boundary-String)1qaz";
static_assert(sizeof HTTP_PUSH_BOUNDARY - 1 == 57, "part boundary is 57 bytes");
static_assert(sizeof HTTP_PUSH_FINAL_BOUNDARY - 1 == 59, "closing boundary is 59 bytes");

constexpr int HTTP_PUSH_STREAM = 1;
constexpr int HTTP_PUSH_PACKET = 2;
constexpr int HTTP_PUSH_RING_SLOTS = 40;
constexpr int HTTP_PUSH_PACKET_MAX = 65000;  // payload bytes of one datagram at most
constexpr int HTTP_PUSH_WRITE_PIECE = 32768;
constexpr uint32_t HTTP_PUSH_MAGIC = 0x50555348;  // "PUSH"
constexpr uint32_t HTTP_PUSH_DEAD = 0xDEAD5054;

struct push_context {
  uint32_t magic;      // HTTP_PUSH_MAGIC while open
  int data_socket;     // TCP socket (stream) or UDP socket (packet)
  int control_socket;  // the TCP connection
  uint32_t spare;
  uint32_t next_send_ms;    // the next write must not start before this
  int bit_rate;             // bits per second, 0 unpaced
  int packet_size;          // payload bytes per packet, 0 no cutting
  uint32_t packet_no;       // next packet within the image (low 8 bits on the wire)
  int image_no;             // current image 0-127; -1 before the first
  int mode;                 // HTTP_PUSH_STREAM or HTTP_PUSH_PACKET
  int suppress_boundaries;  // no boundaries and part headers
  int no_keepalive_count;   // packets since the viewer last sent a request
  uint8_t *packet_buffer;   // packet size + 2 bytes
  int ring_write;           // next resend slot
  uint8_t *ring;            // 40 slots of packet size + 6 bytes
  uint8_t last_request[2];  // image number, packet number
  uint32_t sleeps;          // pacing sleeps taken (diagnostics and tests)
};

// Starts a push on sock: stream mode for udp_port 0, else packet mode
// (udp_port > 0: datagrams to that port of the peer; < 0: a local port is
// chosen and sent to the viewer as 2 bytes, high byte first, and the
// viewer's first 2-byte datagram fixes where the datagrams go). NULL on
// failure.
push_context *http_begin_controlled_push(int sock, int bit_rate, int packet_size,
                                         int suppress_boundaries, int udp_port);
// Pushes one part made of count pieces: the bytes sent, or negative.
int http_push_data(push_context *context, const void *const *pieces, const int *lengths, int count,
                   const char *content_type);
// Pushes one part (content length -1: the data length): 0 or negative.
int controlled_push_data(push_context *context, const void *data, int length,
                         const char *content_type, int content_length);
// Ends the push (closing boundary in stream mode) and releases the context.
int http_end_controlled_push(push_context *context);

// A push without a context: the stream header, parts, the closing boundary.
int http_push_begin_socket(int sock);
int http_push_data_socket(int sock, const void *data, int length, int paced,
                          const char *content_type, int content_length);
int http_put_final_boundary(int sock);

// The senders: 0 when all was sent, non-zero otherwise.
int http_push_send(push_context *context, const void *data, int length);
// The total bytes, or -1.
int http_push_send_iov(push_context *context, const void *const *pieces, const int *lengths,
                       int count);
// Paces, then writes in pieces of at most 32768: the bytes written or the
// failing result.
int write_with_is_connected(push_context *context, const void *data, int length);

// Send time-out of a stream push in milliseconds (10000).
extern int http_push_send_timeout_ms;
// Packets without a viewer request before a packet push fails (100).
extern int http_push_keepalive_limit;

// The start flag of the push layer (set by the main start-up).
void http_push_mark_started();
int http_push_started();
