// Helpers of the network tests: a host directory mounted for the servers'
// output files, loopback clients and bounded reads.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/log/logger.h"
#include "platform/fileio.h"
#include "tests/test_socket.h"

namespace net_test {

// The host folder mounted at /nettest for the whole program.
class environment : public ::testing::Environment {
 public:
  static std::string &dir() {
    static std::string d;
    return d;
  }
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
    logger_enable_output(1);
    char tmpl[] = "/tmp/net-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir() = tmpl;
    ASSERT_EQ(fileio_mount(tmpl, "/nettest", "hostdir"), 0);
  }
  void TearDown() override {
    fileio_umount("/nettest");
    std::string command = "rm -rf '" + dir() + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir().c_str());
  }
};
inline const bool g_environment_registered =
    (::testing::AddGlobalTestEnvironment(new environment), true);

inline std::string host_path(const std::string &name) { return environment::dir() + "/" + name; }

using test_socket::connect_local;
using test_socket::read_until;
using test_socket::send_text;

inline std::string file_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits (bounded) until the host file holds at least min_size bytes.
inline std::string wait_file(const std::string &path, size_t min_size, int timeout_ms = 3000) {
  std::string text;
  for (int i = 0; i < timeout_ms / 10; i++) {
    text = file_text(path);
    if (text.size() >= min_size) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

// Waits (bounded) until cond() holds.
template <typename F>
bool wait_until(F cond, int timeout_ms = 3000) {
  for (int i = 0; i < timeout_ms / 5; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace net_test
