// ICMP echo to the loopback address.
#include <gtest/gtest.h>

#include <string>

#include "console/ping.h"
#include "console_test_util.h"

namespace {

TEST(Ping, DataSizesGrowWithTheRequests) {
  EXPECT_EQ(ping_data_size(0, 1), 64);
  const int four[] = {64, 298, 532, 766};
  for (int i = 0; i < 4; i++) EXPECT_EQ(ping_data_size(i, 4), four[i]) << i;
}

struct ping_call {
  const char *host;
  int packets;
  int result;
};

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
  EXPECT_NE(out.find("PING: 766 bytes from 127.0.0.1: icmp_seq=3"), std::string::npos) << out;
  EXPECT_NE(out.find("PING: Sent 4 packets, received 4 OK, 0 bad\r\n"), std::string::npos) << out;
}

TEST(Ping, NoPacketsSendsNothing) {
  if (!ping_permitted()) GTEST_SKIP() << "no ICMP socket: not root and ping_group_range closed";
  ping_call c{"127.0.0.1", 0, -1};
  std::string out = console_test::capture(run_ping, &c);
  EXPECT_EQ(c.result, 0);
  EXPECT_NE(out.find("Sent 0 packets"), std::string::npos) << out;
}

TEST(Ping, UnresolvableNumericHostGivesZero) {
  if (!ping_permitted()) GTEST_SKIP() << "no ICMP socket: not root and ping_group_range closed";
  // An IPv6 literal resolves without any name server and is not IPv4.
  ping_call c{"::1", 1, -1};
  std::string out = console_test::capture(run_ping, &c);
  EXPECT_EQ(c.result, 0);
  EXPECT_NE(out.find("PING: ::1 resolved to non-IPv4 address (10)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PING: Couldn't resolve ::1\r\n"), std::string::npos) << out;
}

}  // namespace
