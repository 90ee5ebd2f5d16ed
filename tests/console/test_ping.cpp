// ICMP echo to the loopback address.
#include <gtest/gtest.h>

#include <string>

#include "console/ping.h"
#include "console_test_util.h"

namespace {

// The sizes run evenly from 64 to 766 over the requests. With four of them the step is (766 - 64)
// / 3 = 234, giving 64, 298, 532 and 766. A single request gets the smallest size.
TEST(Ping, DataSizesGrowWithTheRequests) {
  EXPECT_EQ(ping_data_size(0, 1), 64);
  const int four[] = {64, 298, 532, 766};
  for (int i = 0; i < 4; i++) EXPECT_EQ(ping_data_size(i, 4), four[i]) << i;
}

// The tests start result at -1, which is no possible count of replies, so a call that never ran
// cannot pass for one with 0 replies.
struct ping_call {
  const char *host;
  int packets;
  int result;
};

// Runs as the callback of capture. OS_THREAD_STDOUT_GET() has to be evaluated here, on the thread
// whose output is captured, and not in the test body.
void run_ping(void *p) {
  auto *c = static_cast<ping_call *>(p);
  c->result = ping_host(c->host, c->packets, 0, 100, OS_THREAD_STDOUT_GET(), 1);
}

TEST(Ping, LoopbackRepliesAreCounted) {
  if (!ping_permitted()) GTEST_SKIP() << "no ICMP socket: not root and ping_group_range closed";
  ping_call c{"127.0.0.1", 4, -1};
  std::string out = console_test::capture(run_ping, &c);
  EXPECT_EQ(c.result, 4) << out;
  EXPECT_NE(out.find("PING: server 127.0.0.1\r\n"), std::string::npos) << out;
  // The last of four requests has sequence 3, as counting starts at 0, and carries the largest
  // size.
  EXPECT_NE(out.find("PING: 766 bytes from 127.0.0.1: icmp_seq=3"), std::string::npos) << out;
  EXPECT_NE(out.find("PING: Sent 4 packets, received 4 OK, 0 bad\r\n"), std::string::npos) << out;
}

TEST(Ping, NoPacketsSendsNothing) {
  if (!ping_permitted()) GTEST_SKIP() << "no ICMP socket: not root and ping_group_range closed";
  ping_call c{"127.0.0.1", 0, -1};
  std::string out = console_test::capture(run_ping, &c);
  // The 0 must come from ping_host, since the call started with -1. The summary line is printed
  // even when nothing was sent.
  EXPECT_EQ(c.result, 0);
  EXPECT_NE(out.find("Sent 0 packets"), std::string::npos) << out;
}

TEST(Ping, UnresolvableNumericHostGivesZero) {
  if (!ping_permitted()) GTEST_SKIP() << "no ICMP socket: not root and ping_group_range closed";
  // An IPv6 literal resolves without any name server and is not IPv4.
  ping_call c{"::1", 1, -1};
  std::string out = console_test::capture(run_ping, &c);
  EXPECT_EQ(c.result, 0);
  // The 10 in the message is the Linux value of AF_INET6.
  EXPECT_NE(out.find("PING: ::1 resolved to non-IPv4 address (10)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PING: Couldn't resolve ::1\r\n"), std::string::npos) << out;
}

}  // namespace

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <vector>

namespace {

// An echo message: type, identifier bytes, sequence, then 8 stamp bytes
// and data; with ip set, a 20-byte IPv4 header in front.
std::vector<uint8_t> datagram(bool ip, int type, uint8_t id0, uint8_t id1, int seq,
                              int data = 56) {
  std::vector<uint8_t> d;
  if (ip) {
    d.assign(20, 0);
    // 0x45 means IP version 4 and a header of 5 words, which is the 20 bytes assigned above. Byte
    // 9 is the protocol, 1 for ICMP.
    d[0] = 0x45;
    d[9] = 1;
  }
  // The checksum bytes stay 0. The sequence goes high byte first, so 2 becomes 0, 2.
  uint8_t icmp[8] = {uint8_t(type), 0, 0, 0, id0, id1, uint8_t(seq >> 8), uint8_t(seq)};
  d.insert(d.end(), icmp, icmp + 8);
  for (int i = 0; i < data; i++) d.push_back(uint8_t(i));
  return d;
}

TEST(Ping, ReplyChecks) {
  const uint32_t target = htonl(0x7F000001);
  const uint32_t other = htonl(0x7F000002);
  const uint16_t ident = 0x1234;  // bytes 0x34 0x12 as read here
  // In the wrong-id row the bytes 0x99 0x12 are read as 1299, by the same byte order that makes
  // 0x34 0x12 the expected 1234.
  struct {
    const char *what;
    std::vector<uint8_t> d;
    int raw;
    uint32_t from;
    int verdict;
    const char *text;  // expected on out, "" for nothing
  } cases[] = {
      {"good raw reply", datagram(true, 0, 0x34, 0x12, 2), 1, target, PING_REPLY_GOOD, ""},
      {"good datagram reply", datagram(false, 0, 0x34, 0x12, 2), 0, target, PING_REPLY_GOOD, ""},
      {"from another address", datagram(true, 0, 0x34, 0x12, 2), 1, other, PING_REPLY_BAD, ""},
      {"other identifier", datagram(true, 0, 0x99, 0x12, 2), 1, target, PING_REPLY_INVALID,
       "PING: 127.0.0.1: ICMP received for wrong id - sent: 1234, recvd: 1299\r\n"},
      {"old sequence", datagram(true, 0, 0x34, 0x12, 1), 1, target, PING_REPLY_INVALID, ""},
      {"own request", datagram(true, 8, 0x34, 0x12, 2), 1, target, PING_REPLY_SKIP, ""},
      {"unreachable", datagram(true, 3, 0x34, 0x12, 2), 1, target, PING_REPLY_BAD,
       "PING: 127.0.0.1: Invalid ICMP - type: 3\r\n"},
      {"short raw", std::vector<uint8_t>(12, 0x45), 1, target, PING_REPLY_BAD,
       "PING: 127.0.0.1: Short packet or not IP! - Len: 12, Version: 4\r\n"},
      {"not IPv4", datagram(true, 0, 0x34, 0x12, 2), 1, target, PING_REPLY_BAD,
       "Version: 6\r\n"},
      {"short datagram", std::vector<uint8_t>(5, 0), 0, target, PING_REPLY_BAD,
       "PING: 127.0.0.1: Short packet or not IP! - Len: 5, Version: 0\r\n"},
  };
  // Index 8 is the "not IPv4" row, so this line depends on the order of the table. 0x65 changes
  // the version to 6 and keeps the header length.
  cases[8].d[0] = 0x65;
  for (auto &c : cases) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    ping_reply_info info{};
    int v = ping_check_reply(c.d.data(), int(c.d.size()), c.raw, ident, 2, c.from, target,
                             "127.0.0.1", out, &info);
    // The buffer and length of a memory stream can be relied on only after a flush or close, so
    // the stream is closed before text is built. The buffer then belongs to the caller and is
    // freed.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    EXPECT_EQ(v, c.verdict) << c.what;
    if (c.text[0]) {
      EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, "") << c.what;
    }
    if (v == PING_REPLY_GOOD) {
      // Both good replies carry 56 data bytes. The raw one is 84 bytes in all, so neither the
      // 20-byte IP header nor the 8-byte ICMP header may be counted.
      EXPECT_EQ(info.shown_len, 56) << c.what;
    }
  }
}

// The unprivileged ICMP socket, in a network namespace of its own where
// the ping group range may be opened without touching the host's.
struct netns_ping {
  // A non-empty why means that the namespace could not be prepared, and the test is then skipped
  // instead of failing.
  int result = -2;
  std::string why;
};

void run_unprivileged(void *p) {
  auto *c = static_cast<netns_ping *>(p);
  // unshare moves only the calling thread into the new namespace, so the other threads of the test
  // program keep their network.
  if (unshare(CLONE_NEWNET) != 0) {
    c->why = "unshare";
    return;
  }
  int fd = open("/proc/thread-self/net/../../../sys/net/ipv4/ping_group_range", O_WRONLY);
  if (fd < 0) fd = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
  // The text is 12 characters long, and a shorter write counts as a failure. The descriptor may be
  // negative here, hence the check before it is closed.
  if (fd < 0 || write(fd, "0 2147483647", 12) != 12) {
    if (fd >= 0) close(fd);
    c->why = "ping_group_range";
    return;
  }
  close(fd);
  // Any IPv4 socket will do here, as it only carries the interface requests.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  // A new namespace starts with its loopback interface down. The flags are read first so that
  // IFF_UP is added to those already set.
  ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  int up = ioctl(s, SIOCSIFFLAGS, &ifr);
  close(s);
  if (up != 0) {
    c->why = "lo up";
    return;
  }
  ping_set_socket_kind(PING_SOCKET_UNPRIVILEGED);
  c->result = ping_host("127.0.0.1", 4, 0, 100, OS_THREAD_STDOUT_GET(), 1);
  // Puts the automatic choice back, so that later pings do not stay with the unprivileged socket.
  ping_set_socket_kind(PING_SOCKET_AUTO);
}

TEST(Ping, UnprivilegedSocketRepliesAreCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  netns_ping c;
  std::string out = console_test::capture(run_unprivileged, &c);
  if (!c.why.empty()) GTEST_SKIP() << "no namespace for the test: " << c.why;
  EXPECT_EQ(c.result, 4) << out;
  // No IP header on this socket: the length shown is the data size.
  EXPECT_NE(out.find("PING: 766 bytes from 127.0.0.1: icmp_seq=3"), std::string::npos) << out;
  EXPECT_NE(out.find("PING: Sent 4 packets, received 4 OK, 0 bad\r\n"), std::string::npos) << out;
}

}  // namespace
