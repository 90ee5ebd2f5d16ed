// ICMP echo: sends echo requests to a host and counts the replies.
#pragma once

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
