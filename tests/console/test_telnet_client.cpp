// A real telnet client (inetutils telnet, on a pseudo-terminal) against a
// console session on 127.0.0.1.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <string>

#include "config/config_block.h"
#include "console_test_util.h"
#include "tests/config/flash_test_env.h"

using console_test::read_until;
using console_test::session_run;

namespace {

// Login answers for the sessions in these tests: users exist, the one account is engineer with
// pa55word, and log_access drops its record. No configured user list is needed.
int has_users(const char *) { return 1; }
int known(const char *user, int) { return strcmp(user, "engineer") == 0; }
int valid(const char *user, const char *password, int) {
  return strcmp(user, "engineer") == 0 && strcmp(password, "pa55word") == 0;
}
void log_access(const char *, int, int) {}
// The initialisers are positional, so they must follow the member order of tn_login_ops. Static
// storage keeps the table alive while a session thread uses it.
const tn_login_ops OPS = {has_users, known, valid, log_access};

const char *telnet_binary() {
  // The inetutils path is tried first because /usr/bin/telnet may be a different client. Null
  // makes the tests skip instead of fail.
  static const char *const paths[] = {"/usr/bin/inetutils-telnet", "/usr/bin/telnet"};
  for (const char *p : paths)
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Reads the client's terminal until want shows (bounded).
std::string term_until(int master, const std::string &want, int timeout_ms) {
  // Returns all that was read, including bytes after want that came in the same chunk; a later
  // call will not see those again. On a timeout or a closed terminal it returns what it has, so
  // callers must search the result themselves.
  std::string got;
  uint32_t start = timerfn_get_ms();
  while (int(timerfn_elapsed_ms(start)) < timeout_ms && got.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    // Short 20 ms waits let the loop check its deadline while the terminal is quiet.
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    // On Linux, reading the master after the client's side has closed fails with EIO instead of
    // returning 0, so both count as the end.
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void type(int master, const std::string &text) {
  for (char c : text) {
    // Sends one character at a time, like a keyboard: "engineer\r" is nine writes and takes at
    // least 18 ms.
    ssize_t n = write(master, &c, 1);
    (void)n;
    usleep(2000);
  }
}


// inetutils telnet on a pseudo-terminal, connected to a listener of ours
// on 127.0.0.1; fd is the accepted connection.
struct telnet_client {
  // The value -1 (for pid, anything not above 0) means there is nothing to release. A test that
  // hands fd to a session must set it to -1 here, or the destructor closes it too.
  int master = -1;
  int fd = -1;
  pid_t pid = -1;

  bool start(const char *telnet) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back into sa.
    // Listening before the fork lets the client connect before accept is reached.
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
      close(ls);
      return false;
    }
    char port[16];
    snprintf(port, sizeof port, "%d", ntohs(sa.sin_port));
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
      close(ls);
      return false;
    }
    if (pid == 0) {
      execl(telnet, "telnet", "127.0.0.1", port, static_cast<char *>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and the stdio buffers that the
      // child copied from the test process.
      _exit(127);
    }
    pollfd p{ls, POLLIN, 0};
    // The bounded wait keeps a client that never connects from blocking accept. In that case fd
    // stays -1, start returns false and the destructor ends the child.
    if (poll(&p, 1, 5000) == 1) fd = accept(ls, nullptr, nullptr);
    close(ls);
    return fd >= 0;
  }

  // Waits (bounded) for the client to end after the connection closed.
  bool wait_exit() {
    int status = 0;
    pid_t r = 0;
    for (int i = 0; i < 200 && r == 0; i++) {
      // Draining the terminal keeps the client from blocking on its last output; the wanted byte
      // only serves to let the read run on.
      term_until(master, "\x01", 10);
      r = waitpid(pid, &status, WNOHANG);
    }
    // The process has been reaped, so its number may be reused; clearing pid keeps the destructor
    // from killing a stranger.
    if (r != 0) pid = -1;
    return r != 0;
  }

  ~telnet_client() {
    if (pid > 0) {
      // waitpid after the kill collects the child so that no zombie stays behind.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
    if (master >= 0) close(master);
  }
};

TEST(TelnetClient, LoginAndCommands) {
  const char *telnet = telnet_binary();
  if (!telnet) GTEST_SKIP() << "no telnet client installed (inetutils-telnet)";
  tn_login_ops_set(&OPS);
  tn_cmd_set_login_delay_ms(0);
  snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "ENG> ");
  snprintf(g_config.product, sizeof g_config.product, "%s", "ClientUnit");

  telnet_client client;
  ASSERT_TRUE(client.start(telnet));
  int master = client.master;
  int fd = client.fd;
  client.fd = -1;  // the session closes it
  // Declared before run, so it captures from before the session starts and is destroyed after run.
  flash_log_capture log;
  session_run run;
  ASSERT_TRUE(run.start_accepted(fd));

  std::string got = term_until(master, "Username: ", 5000);
  EXPECT_NE(got.find("Welcome to the ClientUnit command line processor"), std::string::npos)
      << got;
  type(master, "engineer\r");
  got = term_until(master, "Password: ", 3000);
  type(master, "pa55word\r");
  got = term_until(master, "ENG> ", 3000);
  // "cofiguration" is the spelling the server sends, and the match is exact.
  EXPECT_NE(got.find(" This engineering server will execute engineering and cofiguration"),
            std::string::npos)
      << got;

  // The wanted texts differ from what is typed, so the echo of a command cannot satisfy its own
  // row. The logger row waits only for the prompt; its text is checked in the log after the loop.
  struct {
    const char *line;
    const char *want;
  } cases[] = {
      {"help", " This engineering server will execute the following commands"},
      {"version", "ClientUnit, Application version"},
      {"heap", "Heap memory:"},
      {"tcp ports", "socket protocol : my_port ->   remote address : his_port"},
      {"mask 2,4-6", "Input 2,4-6, output 2,4-6"},
      {"threads", "tn-test"},
      {"logger hello from the telnet test", "ENG> "},
      {"what is this", "===> what is this"},
  };
  for (auto &c : cases) {
    type(master, std::string(c.line) + "\r");
    std::string out = term_until(master, c.want, 3000);
    // The prompt is searched for behind the wanted text. Output left unread here would be taken
    // for the answer to the next command.
    size_t at = out.find(c.want);
    // The command's output ends with the next prompt.
    if (at == std::string::npos || out.find("ENG> ", at + strlen(c.want)) == std::string::npos)
      out += term_until(master, "ENG> ", 2000);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.line << " gave: " << out;
  }
  // LOGGER's text reaches the log.
  EXPECT_NE(log.take().find("hello from the telnet test\n"), std::string::npos);
  type(master, "quit\r");
  EXPECT_TRUE(run.wait_done(3000));
  // The client sees the connection close and ends.
  EXPECT_TRUE(client.wait_exit()) << "telnet did not end after quit";
  // The login table and the delay are global, so they are put back for the tests that follow.
  tn_login_ops_set(nullptr);
  tn_cmd_set_login_delay_ms(1000);
}

}  // namespace

namespace {

// The telnet daemon's entry on the accepted connection.
struct daemon_run {
  // Must be set before the thread starts, and the object must outlive the thread, which works on
  // it through the pointer.
  int fd = -1;
  std::atomic<int> done{0};
  static void entry(int, void *p) {
    auto *d = static_cast<daemon_run *>(p);
    tn_serve_socket(d->fd, TN_PORT_TELNET, 0);
    shutdown(d->fd, SHUT_RDWR);
    close(d->fd);
    // Set last, so whoever sees done knows that the socket is already closed.
    d->done = 1;
  }
};

TEST(TelnetClient, FourthUserNameEndsTheSession) {
  const char *telnet = telnet_binary();
  if (!telnet) GTEST_SKIP() << "no telnet client installed (inetutils-telnet)";
  tn_login_ops_set(&OPS);
  tn_cmd_set_login_delay_ms(0);
  snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "ENG> ");
  telnet_client client;
  ASSERT_TRUE(client.start(telnet));
  daemon_run d;
  d.fd = client.fd;
  client.fd = -1;
  ASSERT_NE(ztthread_create("tn-daemon", daemon_run::entry, 0, &d, 65536, 10), nullptr);
  std::string got = term_until(client.master, "Username: ", 5000);
  ASSERT_NE(got.find("Username: "), std::string::npos) << got;
  // Three known names with wrong passwords: a known name resets the
  // password count, so the names decide.
  for (int i = 0; i < 3; i++) {
    type(client.master, "engineer\r");
    got = term_until(client.master, "Password: ", 3000);
    ASSERT_NE(got.find("Password: "), std::string::npos) << i << got;
    type(client.master, "guess\r");
    got = term_until(client.master, "Username: ", 3000);
    ASSERT_NE(got.find("Username: "), std::string::npos) << i << got;
    // got holds everything since the password prompt, so an echo of the typed password would be in
    // it.
    EXPECT_EQ(got.find("guess"), std::string::npos) << "password echoed";
  }
  type(client.master, "engineer\r");
  // Waits up to 300 x 10 ms = 3 s. The loop above used three names, so this one is the fourth and
  // no password is sent for it.
  for (int i = 0; i < 300 && !d.done; i++) usleep(10000);
  EXPECT_TRUE(d.done) << "the 4th user name did not end the session";
  EXPECT_TRUE(client.wait_exit());
  tn_login_ops_set(nullptr);
  tn_cmd_set_login_delay_ms(1000);
}

}  // namespace
