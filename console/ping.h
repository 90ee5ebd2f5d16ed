// ICMP echo: sends echo requests to a host and counts the replies.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int PING_FIRST_DATA = 64;  // data bytes of the first request
constexpr int PING_GROWTH = 936;     // spread over the requests
constexpr int PING_IDENT = 0x1234;

// Sends packets echo requests to host (name or dotted address, IPv4 only),
// sleeping pause_ticks after each reply or time-out, waiting timeout_ticks
// for each reply. Messages go to out (may be NULL); per-packet lines and
// the summary only when verbose. Returns the good replies, or -1 when no
// ICMP socket could be made. One ping runs at a time.
int ping_host(const char *host, int packets, int pause_ticks, int timeout_ticks, FILE *out,
              int verbose);
// Data bytes of request i of packets.
int ping_data_size(int i, int packets);
// 1 when this process may open an ICMP socket (raw as root, or the
// unprivileged datagram kind allowed by net.ipv4.ping_group_range).
int ping_permitted();
// The ICMP socket ping_host opens: PING_SOCKET_AUTO (raw when the process
// may, else the unprivileged kind), or only the one named (tests).
constexpr int PING_SOCKET_AUTO = 0;
constexpr int PING_SOCKET_RAW = 1;
constexpr int PING_SOCKET_UNPRIVILEGED = 2;
void ping_set_socket_kind(int kind);

// What a received datagram is to the request waiting for its reply.
enum ping_verdict {
  PING_REPLY_GOOD = 0,     // the echo reply to this request, from the target
  PING_REPLY_BAD = 1,      // counted bad; the wait for this request ends
  PING_REPLY_INVALID = 2,  // another identifier or an old sequence: counted
                           // bad, and the wait for this request goes on
  PING_REPLY_SKIP = 3,     // this unit's own echo request (raw socket, local
                           // target): not counted, the wait goes on
};

struct ping_reply_info {
  int seq;         // sequence of the echo reply
  int shown_len;   // the length the per-packet line shows
  uint64_t stamp;  // the tick count the request carried (0 when cut short)
};

// Checks one received datagram. raw: it came from a raw socket and begins
// with the IP header; otherwise it is the ICMP message alone (the
// unprivileged ICMP socket). expect_ident is the identifier as the header
// carries it; from and target are IPv4 addresses in network order. The
// failure lines go to out (may be NULL) with dotted, the target's address.
int ping_check_reply(const uint8_t *datagram, int n, int raw, uint16_t expect_ident,
                     int expect_seq, uint32_t from, uint32_t target, const char *dotted,
                     FILE *out, ping_reply_info *info);
