// The engineering console of the running unit: in safe mode the command
// parser serves the debug port, here a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <string>

#include "tests/system/unit_fixture.h"

namespace {

std::string pty_until(int fd, const std::string &want, int timeout_ms) {
  std::string got;
  for (int waited = 0; waited < timeout_ms && got.find(want) == std::string::npos; waited += 20) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void pty_send(int fd, const std::string &text) {
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
}

TEST(ConsoleUnit, SafeModeSerialConsoleRunsCommands) {
  unit_process u;
  char tmpl[] = "/tmp/unit-pre-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string pre = tmpl;
  // An application drive image without a volume gives safe mode, which
  // puts the command parser on the debug port.
  ASSERT_EQ(system(("mkdir -p '" + pre + "/disks' && truncate -s 16M '" + pre +
                    "/disks/mdd0.img'").c_str()),
            0);
  ASSERT_TRUE(u.start({"--console", "pty"}, pre));
  // The log moves to the debug port once it is open: the pseudo-terminal
  // carries both the log and the console from then on.
  ASSERT_TRUE(u.wait_for(" is /dev/pts/", 10000)) << u.output();
  std::string out = u.output();
  size_t at = out.find(" is /dev/pts/");
  std::string path = out.substr(at + 4, out.find('\n', at) - at - 4);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  std::string log = pty_until(fd, "MAIN: unit running", 20000);
  ASSERT_NE(log.find("MAIN: unit running"), std::string::npos) << log;
  // The console opens with the user name question (the unit's admin is
  // a "Serial" user).
  std::string all;
  std::string got = log;
  if (got.find("Username: ") == std::string::npos) got += pty_until(fd, "Username: ", 5000);
  ASSERT_NE(got.find("Username: "), std::string::npos) << got;
  pty_send(fd, "admin\r");
  got = pty_until(fd, "Password: ", 10000);
  all += got;
  ASSERT_NE(got.find("Password: "), std::string::npos) << got;
  pty_send(fd, "test-admin-password\r");
  got = pty_until(fd, ") > ", 10000);
  all += got;
  EXPECT_NE(got.find(" This engineering server will execute engineering and cofiguration"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("(SAFE MODE"), std::string::npos) << got;
  EXPECT_EQ(got.find("test-admin-password"), std::string::npos);
  pty_send(fd, "version\r");
  got = pty_until(fd, "Framestore version", 10000);
  all += got;
  EXPECT_NE(got.find(", Application version "), std::string::npos) << got;
  pty_send(fd, "no such command\r");
  got = pty_until(fd, "===> no such command\r\n", 10000);
  all += got;
  EXPECT_NE(got.find("===> no such command\r\n"), std::string::npos) << got;
  // The session was opened with the unit's own administrator account (the
  // password of --admin-password-file). The log line of the accepted login
  // shares the terminal with the session's output, so its text can arrive
  // split by the session's own bytes; the prompt above is the proof.
  close(fd);
  EXPECT_EQ(u.stop(), 0);
  system(("rm -rf '" + pre + "'").c_str());
}

const char *telnet_binary() {
  for (const char *p : {"/usr/bin/inetutils-telnet", "/usr/bin/telnet"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

void type_slowly(int fd, const std::string &text) {
  for (char c : text) {
    pty_send(fd, std::string(1, c));
    usleep(2000);
  }
}

TEST(ConsoleUnit, TelnetClientLogsInWithTheUnitsAccount) {
  const char *telnet = telnet_binary();
  if (!telnet) GTEST_SKIP() << "no telnet client installed (inetutils-telnet)";
  unit_process u;
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  ASSERT_TRUE(u.wait_for("DAEMON: Creating server daemon socket on port 23", 5000)) << u.output();
  char port[16];
  snprintf(port, sizeof port, "%d", u.port_offset + 23);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(telnet, "telnet", "127.0.0.1", port, static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string got = pty_until(master, "Username: ", 10000);
  EXPECT_NE(got.find("Welcome to the "), std::string::npos) << got;
  type_slowly(master, "admin\r");
  pty_until(master, "Password: ", 5000);
  type_slowly(master, "test-admin-password\r");
  got = pty_until(master, " Type 'help' to list the Telnet commands", 10000);
  EXPECT_NE(got.find(" Type 'help' to list the Telnet commands"), std::string::npos) << got;
  EXPECT_EQ(got.find("test-admin-password"), std::string::npos);
  type_slowly(master, "version\r");
  got = pty_until(master, "Framestore version", 10000);
  EXPECT_NE(got.find(", Application version "), std::string::npos) << got;
  type_slowly(master, "quit\r");
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 300 && r == 0; i++) {
    pty_until(master, "\x01", 10);
    r = waitpid(pid, &status, WNOHANG);
  }
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_NE(r, 0) << "telnet did not end after quit";
  close(master);
  EXPECT_EQ(u.stop(), 0);
}

}  // namespace
