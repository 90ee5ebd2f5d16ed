// The status server client: listener procedures, the TCP connections, the
// secret variables that never leave, and a reader of another unit fed by
// this status server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/status_server.h"
#include "config/sv_remote.h"
#include "config/sys_vars.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::contains;
using sv_test::log_capture;
using sv_test::uname;
using sv_test::wait_for;

std::mutex g_calls_lock;
std::vector<std::string> g_calls;

void record_proc(const char *name, const char *value, int flag) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  g_calls.push_back(std::string(name) + "=" + value + "/" + std::to_string(flag));
}

bool called(const std::string &text) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  for (const std::string &c : g_calls)
    if (c == text) return true;
  return false;
}

struct StatusServer : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(statserv_init(), 0);
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls.clear();
  }
  void TearDown() override {
    svars_reader_stop();
    svars_reader_clear();
    statserv_shutdown();
  }
};

TEST_F(StatusServer, ProcsGetTheValueNowAndOnEachChange) {
  std::string name = uname("ssproc");
  static uint32_t value;
  value = 11;
  ASSERT_NE(sv_create_system(name.c_str(), SV_UINT, &value, 4, 1, nullptr, 0), nullptr);
  ASSERT_EQ(statserv_register(name.c_str(), record_proc, 3), 0);
  EXPECT_TRUE(called(name + "=11/3"));
  ASSERT_EQ(set_sysvar(name.c_str(), "12"), 0);
  EXPECT_TRUE(wait_for([&] { return called(name + "=12/3"); }));
  log_capture log;
  EXPECT_EQ(statserv_deregister(name.c_str(), record_proc), 0);
  EXPECT_TRUE(log.has("STAT_SERV: deregistered proc for var '" + name + "'"));
  EXPECT_EQ(statserv_deregister(name.c_str(), record_proc), -1);
  EXPECT_EQ(statserv_register("no_such_variable_here", record_proc, 0), -1);
}

TEST_F(StatusServer, SecretVariablesNeverLeave) {
  std::string open_name = uname("ssopen"), secret_name = uname("sssecret");
  static uint32_t open_value;
  open_value = 0;
  static char secret_value[16];
  snprintf(secret_value, sizeof secret_value, "%s", "hunter2");
  ASSERT_NE(sv_create_system(open_name.c_str(), SV_UINT, &open_value, 4, 1, nullptr, 0), nullptr);
  ASSERT_NE(sv_create_system(secret_name.c_str(), SV_STRING | SV_NO_ECHO, secret_value, 16, 1,
                             nullptr, 0),
            nullptr);
  EXPECT_EQ(statserv_register(secret_name.c_str(), record_proc, 0), -1);
  EXPECT_FALSE(called(secret_name + "=hunter2/0"));

  int port = statserv_listen("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  timeval tv{0, 20000};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_TRUE(wait_for([] { return statserv_connection_count() == 1; }));
  std::string text;
  auto receive_until = [&](const std::string &needle) {
    return wait_for([&] {
      char buffer[8192];
      ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n > 0) text.append(buffer, size_t(n));
      return contains(text, needle);
    });
  };
  // A new connection gets every value first.
  EXPECT_TRUE(receive_until(open_name + "=0\r\n"));
  ASSERT_EQ(set_sysvar(secret_name.c_str(), "hunter3"), 0);
  ASSERT_EQ(set_sysvar(open_name.c_str(), "5"), 0);
  EXPECT_TRUE(receive_until(open_name + "=5\r\n"));
  EXPECT_FALSE(contains(text, secret_name)) << "secret variable sent";
  EXPECT_FALSE(contains(text, "hunter"));
  close(c);
}

TEST_F(StatusServer, ReaderOfAnotherUnitFollowsThisServer) {
  std::string name = uname("ssfeed");
  static int32_t value;
  value = 1;
  ASSERT_NE(sv_create_system(name.c_str(), SV_INT, &value, 4, 1, nullptr, 0), nullptr);
  int32_t copy = 0;
  ASSERT_EQ(svars_reader_register(name.c_str(), &copy, 4, 1, SV_INT, 0, SVR_SOURCE_REMOTE), 0);
  int port = statserv_listen("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  ASSERT_EQ(svars_reader_start(("127.0.0.1:" + std::to_string(port)).c_str()), 0);
  EXPECT_TRUE(wait_for([&] { return copy == 1; }));
  ASSERT_EQ(set_sysvar(name.c_str(), "-8"), 0);
  EXPECT_TRUE(wait_for([&] { return copy == -8; }));
}

}  // namespace
