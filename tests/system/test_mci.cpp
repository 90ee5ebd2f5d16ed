// Machine control over the real unit: the same message over the serial
// console (the debug port's pseudo-terminal, reached through socat) and
// over mci.cgi (curl, raw_response=1) gets the same bytes; a change made
// on the console reaches the calibration record in the flash image within
// the save task's delay and survives a restart.
//
// Telnet: the same messages on a telnet session of the unit's telnet port
// (plain loopback socket; the client answers no options, which the server
// allows).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/system/unit_fixture.h"
#include "tests/test_shell.h"

namespace {

const char ADMIN_PASSWORD[] = "test-admin-password";  // the fixture's

// socat between a pair of pipes and the pseudo-terminal; a thread keeps
// what the unit writes.
class serial_link {
 public:
  bool open(const std::string &pty) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      execlp("socat", "socat", "-", (pty + ",raw,echo=0").c_str(), (char *)nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(lock_);
        text_.append(buf, size_t(n));
      }
    });
    return true;
  }

  void send(const std::string &s) {
    ssize_t n = write(in_, s.data(), s.size());
    (void)n;
  }

  std::string text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

  // Waits (bounded) until want appears after offset from.
  bool wait_for(const std::string &want, size_t from = 0, int max_ms = 10000) {
    for (int i = 0; i < max_ms / 20; i++) {
      std::string t = text();
      if (t.size() > from && t.find(want, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Logs in on the serial console. The session first reads and drops
  // what the line carries, so carriage returns go until it asks.
  bool login() {
    for (int i = 0; i < 200 && text().find("Username: ") == std::string::npos; i++) {
      send("\r");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!wait_for("Username: ", 0, 2000)) return false;
    size_t mark = text().size();
    send("admin\r");
    if (!wait_for("Password: ", mark)) return false;
    mark = text().size();
    send(std::string(ADMIN_PASSWORD) + "\r");
    return wait_for("> ", mark);
  }

  // Sends ESC and the message and returns the first ESC "P\" reply line
  // (with its CR LF) that follows, or "" after a bounded wait.
  std::string mci(const std::string &message) {
    size_t mark = text().size();
    send("\033" + message + "\r");
    for (int i = 0; i < 250; i++) {
      std::string t = text();
      size_t at = t.find("\033P\\", mark);
      if (at != std::string::npos) {
        size_t end = t.find("\r\n", at);
        if (end != std::string::npos) return t.substr(at, end + 2 - at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  ~serial_link() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
};

// A telnet session on 127.0.0.1.
class telnet_link {
 public:
  bool open(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  void send(const std::string &s) {
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    (void)n;
  }
  // Reads (bounded) until want appears after from; the text so far.
  bool wait_for(const std::string &want, size_t from = 0, int max_ms = 5000) {
    for (int i = 0; i < max_ms / 20; i++) {
      if (text_.size() > from && text_.find(want, from) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      text_.append(buf, size_t(n));
    }
    return false;
  }
  bool login() {
    if (!wait_for("Username: ")) return false;
    size_t mark = text_.size();
    send("admin\r\n");
    if (!wait_for("Password: ", mark)) return false;
    mark = text_.size();
    send(std::string(ADMIN_PASSWORD) + "\r\n");
    return wait_for("> ", mark);
  }
  std::string mci(const std::string &message) {
    size_t mark = text_.size();
    send("\033" + message + "\r\n");
    if (!wait_for("\033P\\", mark)) return "";
    size_t at = text_.find("\033P\\", mark);
    if (!wait_for("\r\n", at)) return "";
    return text_.substr(at, text_.find("\r\n", at) + 2 - at);
  }
  const std::string &text() const { return text_; }
  ~telnet_link() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
  std::string text_;
};

// The debug port's pseudo-terminal path from the unit's first output line.
std::string pty_path(const unit_process &u) {
  if (!u.wait_for("UART: COM3 is /dev/")) return "";
  std::string out = u.output();
  size_t at = out.find("UART: COM3 is ") + 14;
  return out.substr(at, out.find('\n', at) - at);
}

std::string url_encode_message(const std::string &m) {
  std::string out;
  for (char c : m) {
    if (c == '\\')
      out += "%5C";
    else if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

// The whole body of mci.cgi for a message, as the administrator.
std::string cgi(const unit_process &u, const std::string &message) {
  return shell_output("curl -s --max-time 5 -u admin:" + std::string(ADMIN_PASSWORD) +
                      " 'http://127.0.0.1:" + std::to_string(80 + u.port_offset) +
                      "/mci.cgi?command=" + url_encode_message(message) + "&raw_response=1'");
}

std::string first_reply(const std::string &body) {
  size_t end = body.find("\r\n");
  return end == std::string::npos ? body : body.substr(0, end + 2);
}

std::string file_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct running_unit {
  unit_process unit;
  serial_link serial;
  bool start(const std::string &preset = "") {
    if (!unit.start({"--console", "pty"}, preset)) return false;
    std::string pty = pty_path(unit);
    if (pty.empty() || !serial.open(pty)) return false;
    return serial.wait_for("MAIN: unit running", 0, 30000) &&
           serial.wait_for("listening on port " + std::to_string(80 + unit.port_offset), 0, 5000);
  }
};

TEST(MciSystem, SerialAndCgiGiveTheSameBytesAndASettingIsSavedAndKept) {
  if (!tool_installed("socat") || !tool_installed("curl")) GTEST_SKIP() << "needs socat and curl";
  std::string kept;
  {
    running_unit r;
    ASSERT_TRUE(r.start()) << r.serial.text();
    ASSERT_TRUE(r.serial.login()) << r.serial.text();
    telnet_link telnet;
    ASSERT_TRUE(r.serial.wait_for("listening on port " + std::to_string(23 + r.unit.port_offset)))
        << r.serial.text();
    ASSERT_TRUE(telnet.open(23 + r.unit.port_offset));
    ASSERT_TRUE(telnet.login()) << telnet.text();

    struct same_case {
      const char *message;
      const char *want;  // the first reply line, "" for any
    } cases[] = {
        {"M\\ENQUIRE\\SNUM", "\033P\\SNUM\\Not_Calibrated\r\n"},
        {"M\\ENQUIRE\\STANDARD", "\033P\\STANDARD\\PAL\r\n"},
        {"M\\ENQUIRE\\MAX_REBOOT", "\033P\\MAX_REBOOT\\15\r\n"},
        {"M\\ENQUIRE\\ETHER_IP\\ETH7", "\033P\\NOK\\INVALID ARGUMENT\\2\\OUT OF RANGE\r\n"},
        {"M\\FORMAT\\c", "\033P\\NOK\\Format not currently supported\r\n"},
        {"M\\MAX_REBOOT\\0", "\033P\\NOK\\INVALID RANGE (0-254)\r\n"},
        {"M\\ENQUIRE\\SYS_VAR\\serial_no", "\033P\\SYS_VAR\\serial_no\\Not_Calibrated\r\n"},
    };
    for (const same_case &c : cases) {
      std::string serial = r.serial.mci(c.message);
      std::string body = cgi(r.unit, c.message);
      EXPECT_EQ(telnet.mci(c.message), c.want) << c.message << telnet.text();
      EXPECT_EQ(serial, c.want) << c.message;
      EXPECT_EQ(first_reply(body), c.want) << c.message;
    }
    // A failing command is followed by the main help page.
    std::string body = cgi(r.unit, "M\\MAX_REBOOT\\0");
    EXPECT_NE(body.find("\r\nHELP          show this help screen\r\n"), std::string::npos) << body;
    EXPECT_EQ(cgi(r.unit, "M\\FORMAT\\c"), "\033P\\NOK\\Format not currently supported\r\n");
    // Without raw_response the ESC bytes are left out.
    EXPECT_EQ(shell_output("curl -s --max-time 5 -u admin:" + std::string(ADMIN_PASSWORD) +
                           " 'http://127.0.0.1:" + std::to_string(80 + r.unit.port_offset) +
                           "/mci.cgi?command=M%5CENQUIRE%5CSTANDARD'"),
              "P\\STANDARD\\PAL\r\n");
    // response=html: the text in a page; a request without a command is refused.
    std::string base = "curl -s --max-time 5 -u admin:" + std::string(ADMIN_PASSWORD) +
                       " 'http://127.0.0.1:" + std::to_string(80 + r.unit.port_offset) + "/mci.cgi";
    EXPECT_EQ(shell_output(base + "?command=M%5CENQUIRE%5CSTANDARD&response=html&raw_response=1'"),
              "<html><body><pre>&#27;P\\STANDARD\\PAL\r\n</pre></body></html>\r\n");
    EXPECT_EQ(shell_output(base + "' -o /dev/null -w '%{http_code}'"), "400");
    // The page needs the administrator's credentials.
    std::string refused = shell_output("curl -s -o /dev/null -w '%{http_code}' --max-time 5 "
                                       "'http://127.0.0.1:" + std::to_string(80 + r.unit.port_offset) +
                                       "/mci.cgi?command=M%5CSNUM%5CX'");
    EXPECT_EQ(refused, "401");

    // A change on the console reaches the record in flash within the
    // save task's delay; SAVE then has nothing left to do.
    EXPECT_EQ(r.serial.mci("M\\SNUM\\MCI-SYS-42"), "\033P\\OK\r\n");
    std::string flash = r.unit.data_dir + "/data/flash.bin";
    bool stored = false;
    for (int i = 0; i < 250 && !stored; i++) {
      stored = file_text(flash).find("MCI-SYS-42") != std::string::npos;
      if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(stored) << r.serial.text();
    EXPECT_EQ(r.serial.mci("M\\SAVE"), "\033P\\NOK\\NOTHING TO SAVE, ALREADY SAVED\r\n");
    EXPECT_EQ(first_reply(cgi(r.unit, "M\\ENQUIRE\\SNUM")), "\033P\\SNUM\\MCI-SYS-42\r\n");
    EXPECT_EQ(first_reply(cgi(r.unit, "M\\ENQUIRE\\CAL_COUNTER")), "\033P\\CAL_COUNTER\\1\r\n");
    EXPECT_EQ(r.unit.stop(), 0);
    kept = "/tmp/unit-mci-kept-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("rm -rf '" + kept + "' && cp -r '" + r.unit.data_dir + "/data' '" +
                           kept + "'").c_str()),
              0);
  }
  // The value survives a restart on the same data.
  running_unit again;
  ASSERT_TRUE(again.start(kept)) << again.serial.text();
  std::system(("rm -rf '" + kept + "'").c_str());
  EXPECT_EQ(first_reply(cgi(again.unit, "M\\ENQUIRE\\SNUM")), "\033P\\SNUM\\MCI-SYS-42\r\n");
  EXPECT_EQ(again.unit.stop(), 0);
}

}  // namespace
