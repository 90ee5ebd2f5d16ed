// Helpers of the web server tests: one server for the whole test program
// (a host directory as drive hdd0, the listener on an ephemeral port of
// 127.0.0.1), a raw HTTP client over real sockets, a curl runner, a log
// reader and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "platform/fileio.h"
#include "web/webproc.h"
#include "web/wserver_listen.h"
#include "tests/test_log.h"

namespace web_test {

inline bool contains(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// Waits (bounded) for pred to hold.
inline bool wait_for(const std::function<bool()> &pred, int max_ms = 5000) {
  uint32_t start = timerfn_get_ms();
  while (!pred()) {
    if (timerfn_get_ms() - start > uint32_t(max_ms)) return pred();
    os_nanosleep(0, 1000000);
  }
  return true;
}

// The drive and the server shared by every test.
struct server_state {
  std::string drive_dir;  // host directory behind /hdd0
  int port = 0;
};
inline server_state &state() {
  static server_state s;
  return s;
}

class web_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
    logger_enable_output(1);
    char tmpl[] = "/tmp/web-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    state().drive_dir = tmpl;
    ASSERT_EQ(fileio_mount(tmpl, "/hdd0", "hostdir"), 0);
    ASSERT_EQ(wserver_init(), 0);
    state().port = wserver_listen_start_host("127.0.0.1", 0);
    ASSERT_GT(state().port, 0);
  }
  void TearDown() override {
    wserver_listen_stop();
    fileio_umount("/hdd0");
    std::string command = "rm -rf '" + state().drive_dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", command.c_str());
  }
};
inline const bool g_environment_registered =
    (::testing::AddGlobalTestEnvironment(new web_environment), true);

inline int port() { return state().port; }
inline std::string url(const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Writes a file under the drive (relative path, folders made as needed).
inline void write_file(const std::string &relative, const std::string &data) {
  std::string full = state().drive_dir + "/" + relative;
  for (size_t slash = full.find('/', state().drive_dir.size() + 1); slash != std::string::npos;
       slash = full.find('/', slash + 1))
    mkdir(full.substr(0, slash).c_str(), 0755);
  std::ofstream(full, std::ios::binary) << data;
}

// A connected TCP socket to the server, optionally from a given local
// address; -1 on failure.
inline int connect_server(const char *from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port()));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (bounded by max_ms).
inline std::string read_all(int fd, int max_ms = 5000) {
  std::string out;
  char buffer[65536];
  uint32_t start = timerfn_get_ms();
  for (;;) {
    int left = max_ms - int(timerfn_get_ms() - start);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  return out;
}

// Sends request bytes, ends the sending side and returns the whole answer.
inline std::string http_raw(const std::string &request, const char *from = nullptr,
                            int max_ms = 5000) {
  int fd = connect_server(from);
  if (fd < 0) return "connect failed";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  shutdown(fd, SHUT_WR);  // the request is complete
  std::string answer = read_all(fd, max_ms);
  close(fd);
  return answer;
}

inline std::string http_get(const std::string &path) {
  return http_raw("GET " + path + " HTTP/1.0\r\n\r\n");
}

// The body of an answer (after the first empty line).
inline std::string body_of(const std::string &answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Runs a shell command and returns its standard output.
inline std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

inline bool have_program(const char *name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Collects the log lines written while it is attached, user events too.
class log_capture : public test_log::log_collector {
 public:
  log_capture() : log_collector(LOG_DEBUG | LOG_ERROR | LOG_USER) {}
};

}  // namespace web_test
