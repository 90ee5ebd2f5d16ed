// Helpers of the console tests: a loopback connection to a session thread
// and a command run on a thread whose output is captured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "console/telnet_opt.h"
#include "console/tn_cmd.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/os/ztthread.h"
#include "tests/test_socket.h"

namespace console_test {

// Two ends of a TCP connection over 127.0.0.1.
inline bool loopback_pair(int *client, int *server) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      listen(ls, 1) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    if (ls >= 0) close(ls);
    return false;
  }
  *client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*client, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(ls);
    close(*client);
    return false;
  }
  *server = accept(ls, nullptr, nullptr);
  close(ls);
  return *server >= 0;
}

using test_socket::read_until;
using test_socket::send_text;

// Logins for sessions started logged in by a test that installed no
// checks of its own: admin with the password "secret".
inline int test_has_users(const char *) { return 1; }
inline int test_known(const char *user, int) { return strcmp(user, "admin") == 0; }
inline int test_valid(const char *user, const char *password, int) {
  return strcmp(user, "admin") == 0 && strcmp(password, "secret") == 0;
}
inline void test_log_access(const char *, int, int) {}
inline const tn_login_ops TEST_LOGIN_OPS = {test_has_users, test_known, test_valid,
                                            test_log_access};

// A session thread on the server end of a loopback connection.
struct session_run {
  int client = -1;
  int server = -1;
  int start_state = 0;
  bool serial = false;  // run the session as a serial console over the connection
  bool own_ops = false;  // TEST_LOGIN_OPS installed by start(), removed at the end
  std::atomic<int> done{0};

  static void entry(int, void *arg) {
    auto *run = static_cast<session_run *>(arg);
    if (tn_attach_socket(run->server) == 0) {
      tn_session s{};
      s.socket = run->serial ? -1 : run->server;
      s.state = run->start_state;
      process_telnet_requests(&s);
      tn_detach_socket();
    }
    shutdown(run->server, SHUT_RDWR);
    close(run->server);
    run->done = 1;
  }

  // state TN_STATE_LOGGED_IN on a telnet session: logs in as admin with
  // the password "secret" (every telnet session logs in), leaving the
  // banner and the prompt to be read.
  bool start(int state = 0) {
    start_state = state;
    if (!loopback_pair(&client, &server)) return false;
    if (!ztthread_create("tn-test", entry, 0, this, 65536, 10)) return false;
    if (serial || state < TN_STATE_LOGGED_IN) return true;
    if (!tn_login_ops_get()) {
      tn_login_ops_set(&TEST_LOGIN_OPS);
      own_ops = true;
    }
    if (read_until(client, "Username: ", 3000).find("Username: ") == std::string::npos)
      return false;
    send_text(client, "admin\r\n");
    if (read_until(client, "Password: ", 3000).find("Password: ") == std::string::npos)
      return false;
    send_text(client, "secret\r\n");
    return true;
  }

  // The same on a connection accepted elsewhere (client not owned).
  bool start_accepted(int fd, int state = 0) {
    start_state = state;
    server = fd;
    return ztthread_create("tn-test", entry, 0, this, 65536, 10) != nullptr;
  }

  // Waits (bounded) for the session to end.
  bool wait_done(int timeout_ms = 5000) {
    uint32_t start = timerfn_get_ms();
    while (!done && int(timerfn_elapsed_ms(start)) < timeout_ms) usleep(5000);
    return done != 0;
  }

  ~session_run() {
    if (client >= 0) close(client);
    wait_done();
    if (own_ops) tn_login_ops_set(nullptr);
  }
};

// Runs fn on an OS thread whose standard output is a temporary file and
// returns what it wrote.
struct captured_call {
  void (*fn)(void *);
  void *arg;
  std::string text;
  std::atomic<int> done{0};

  static void entry(int, void *p) {
    auto *c = static_cast<captured_call *>(p);
    FILE *f = tmpfile();
    OS_THREAD_STDOUT_SET(f);
    c->fn(c->arg);
    fflush(f);
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) c->text.append(buf, n);
    OS_THREAD_STDOUT_SET(nullptr);
    fclose(f);
    c->done = 1;
  }
};

inline std::string capture(void (*fn)(void *), void *arg) {
  captured_call c;
  c.fn = fn;
  c.arg = arg;
  if (!ztthread_create("tn-capture", captured_call::entry, 0, &c, 65536, 10)) return "<no thread>";
  uint32_t start = timerfn_get_ms();
  while (!c.done && timerfn_elapsed_ms(start) < 20000) usleep(2000);
  return c.text;
}

}  // namespace console_test
