// A real telnet client (inetutils telnet, on a pseudo-terminal) against a
// console session on 127.0.0.1.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "config/config_block.h"
#include "console_test_util.h"

using console_test::read_until;
using console_test::session_run;

namespace {

int has_users(const char *) { return 1; }
int known(const char *user, int) { return strcmp(user, "engineer") == 0; }
int valid(const char *user, const char *password, int) {
  return strcmp(user, "engineer") == 0 && strcmp(password, "pa55word") == 0;
}
void log_access(const char *, int, int) {}
const tn_login_ops OPS = {has_users, known, valid, log_access};

const char *telnet_binary() {
  static const char *const paths[] = {"/usr/bin/inetutils-telnet", "/usr/bin/telnet"};
  for (const char *p : paths)
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Reads the client's terminal until want shows (bounded).
std::string term_until(int master, const std::string &want, int timeout_ms) {
  std::string got;
  uint32_t start = timerfn_get_ms();
  while (int(timerfn_elapsed_ms(start)) < timeout_ms && got.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void type(int master, const std::string &text) {
  for (char c : text) {
    ssize_t n = write(master, &c, 1);
    (void)n;
    usleep(2000);
  }
}

TEST(TelnetClient, LoginAndCommands) {
  const char *telnet = telnet_binary();
  if (!telnet) GTEST_SKIP() << "no telnet client installed (inetutils-telnet)";
  tn_login_ops_set(&OPS);
  tn_cmd_set_login_delay_ms(0);
  snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "ENG> ");
  snprintf(g_config.product, sizeof g_config.product, "%s", "ClientUnit");

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  char port[16];
  snprintf(port, sizeof port, "%d", ntohs(sa.sin_port));

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(telnet, "telnet", "127.0.0.1", port, static_cast<char *>(nullptr));
    _exit(127);
  }
  pollfd p{ls, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "telnet did not connect";
  int fd = accept(ls, nullptr, nullptr);
  close(ls);
  ASSERT_GE(fd, 0);
  session_run run;
  ASSERT_TRUE(run.start_accepted(fd));

  std::string got = term_until(master, "Username: ", 5000);
  EXPECT_NE(got.find("Welcome to the ClientUnit command line processor"), std::string::npos)
      << got;
  type(master, "engineer\r");
  got = term_until(master, "Password: ", 3000);
  type(master, "pa55word\r");
  got = term_until(master, "ENG> ", 3000);
  EXPECT_NE(got.find(" This engineering server will execute engineering and cofiguration"),
            std::string::npos)
      << got;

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
    size_t at = out.find(c.want);
    // The command's output ends with the next prompt.
    if (at == std::string::npos || out.find("ENG> ", at + strlen(c.want)) == std::string::npos)
      out += term_until(master, "ENG> ", 2000);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.line << " gave: " << out;
  }
  type(master, "quit\r");
  EXPECT_TRUE(run.wait_done(3000));
  // The client sees the connection close and ends.
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 200 && r == 0; i++) {
    term_until(master, "\x01", 10);
    r = waitpid(pid, &status, WNOHANG);
  }
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_NE(r, 0) << "telnet did not end after quit";
  close(master);
  tn_login_ops_set(nullptr);
  tn_cmd_set_login_delay_ms(1000);
}

}  // namespace
