// The USB devices in the running unit: the real `unit` program started on
// a fresh data directory with its debug console on standard input; a
// logged-in console plugs a simulated J1708 module and a mouse in, lists
// them and pulls the module out again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

class unit_console {
 public:
  std::string dir, out_path;
  pid_t pid = -1;
  int to_unit = -1;

  bool start() {
    char tmpl[] = "/tmp/unit-usb-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    out_path = dir + "/out.txt";
    std::ofstream(dir + "/pw") << "usb-test-password\n";
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string data = dir + "/data", pw = dir + "/pw";
    std::string offset = std::to_string(21000 + int(getpid() % 2000) * 10);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[1]);
      FILE *o = freopen(out_path.c_str(), "w", stdout);
      (void)o;
      dup2(1, 2);
      execl(UNIT_BINARY, UNIT_BINARY, "--data", data.c_str(), "--port-offset", offset.c_str(),
            "--admin-password-file", pw.c_str(), "--console", "stdio", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    to_unit = fds[1];
    return true;
  }
  std::string output() const {
    std::ifstream f(out_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits (bounded) until the output holds text after position from.
  bool wait_for(const std::string &text, size_t from = 0, int max_ms = 15000) const {
    for (int i = 0; i < max_ms / 20; i++) {
      std::string o = output();
      if (o.size() > from && o.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void send(const std::string &line) {
    std::string s = line + "\r\n";
    ssize_t n = write(to_unit, s.data(), s.size());
    (void)n;
  }
  ~unit_console() {
    if (to_unit >= 0) close(to_unit);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (testing::Test::HasFailure()) fprintf(stderr, "---- unit output ----\n%s\n", output().c_str());
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace

TEST(UsbUnit, ConsoleCommandsPlugSimulatedDevicesIntoTheRunningUnit) {
  unit_console unit;
  ASSERT_TRUE(unit.start());
  ASSERT_TRUE(unit.wait_for("MAIN: unit running", 0, 30000));
  // The session drops what the line carries first: line ends go until it asks.
  for (int i = 0; i < 200 && unit.output().find("Username: ") == std::string::npos; i++) {
    unit.send("");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(unit.wait_for("Username: "));
  unit.send("admin");
  ASSERT_TRUE(unit.wait_for("Password:"));
  unit.send("usb-test-password");
  ASSERT_TRUE(unit.wait_for("Serial login accepted for admin"));
  unit.send("USB_ATTACH j1708");
  EXPECT_TRUE(unit.wait_for("USB: j1708 attached as device 1"));
  EXPECT_TRUE(unit.wait_for("USB_J1708: Module UIF0 installed (vendor 2A4F, product 10, version 102)"));
  unit.send("USB_ATTACH mouse");
  EXPECT_TRUE(unit.wait_for("USB_MOUSE: Device MOUS_uhid_mouse2 installed"));
  size_t at = unit.output().size();
  unit.send("USB_LIST");
  EXPECT_TRUE(unit.wait_for("1 2A4F:0010 j1708 jqw1708", at));
  EXPECT_TRUE(unit.wait_for("2 04B3:310C mouse uhid_mouse", at));
  unit.send("USB_DETACH 1");
  EXPECT_TRUE(unit.wait_for("USB_J1708: usb_j1708_remove, device UIF0 (vendor 2A4F, product 10, version 102)", at));
}
