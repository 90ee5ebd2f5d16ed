// The server daemons of the running unit: every TCP service on its port
// plus the offset, the secondary web port, blocked ports, a path server
// added by daemons.ini, and the debug and notification servers.
//
// Settings and daemons.ini go onto the application drive image (FAT, first
// partition) with mtools between a first start, which creates the image,
// and the start under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/system/unit_fixture.h"
#include "tests/test_shell.h"
#include "tests/test_socket.h"

namespace {

using test_socket::read_until;
using test_socket::send_text;
using test_socket::connect_local;

std::string quote(const std::string &s) { return "'" + s + "'"; }

// Prepares a data directory: a first start creates the drive image, then
// the settings lines are added to the saved forms and daemons_ini (when
// not empty) is written to /etc/daemons.ini. Returns the folder to use as
// the preset of the start under test, or "" on failure.
std::string prepare(const std::string &settings, const std::string &daemons_ini,
                    const std::string &extra_target = "", const std::string &extra_text = "") {
  std::string preset;
  {
    unit_process first;
    if (!first.start() || !first.wait_running(20000) || first.stop() != 0) return "";
    preset = first.data_dir + "-preset";
    if (std::system(("cp -r " + quote(first.data_dir + "/data") + " " + quote(preset)).c_str()) != 0)
      return "";
  }
  std::string image = quote(preset + "/disks/mdd0.img@@1048576");
  std::string form = preset + "/form.sfm";
  for (const char *name : {"safevars.sfm", "safevars.sfm_upd", "master.sfm"}) {
    std::string target = std::string("::/frm_data/") + name;
    if (std::system(("mtype -i " + image + " " + target + " > " + quote(form) + " 2>/dev/null").c_str()) != 0)
      continue;
    // The lines go after the first one (the save time): the file may end
    // in a trailer of the safe-update layer.
    std::string text;
    {
      std::ifstream in(form, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    // A later line of the same name would win at the full load: drop it.
    for (size_t at = 0, end; (end = settings.find("\r\n", at)) != std::string::npos; at = end + 2) {
      std::string key = settings.substr(at, settings.find('=', at) - at + 1);
      size_t line = text.find("\n" + key);
      if (line != std::string::npos) text.erase(line + 1, text.find('\n', line + 1) - line);
    }
    size_t first = text.find("\r\n");
    text.insert(first == std::string::npos ? 0 : first + 2, settings);
    std::ofstream(form, std::ios::binary | std::ios::trunc) << text;
    if (std::system(("mcopy -o -i " + image + " " + quote(form) + " " + target).c_str()) != 0) return "";
  }
  if (!extra_target.empty()) {
    std::string file = preset + "/extra.txt";
    std::ofstream(file, std::ios::binary) << extra_text;
    if (std::system(("mcopy -o -i " + image + " " + quote(file) + " " + extra_target).c_str()) != 0)
      return "";
  }
  if (!daemons_ini.empty()) {
    std::string ini = preset + "/daemons.ini";
    std::ofstream(ini) << daemons_ini;
    if (std::system(("mcopy -o -i " + image + " " + quote(ini) + " ::/etc/daemons.ini").c_str()) != 0)
      return "";
  }
  return preset;
}

void remove_preset(const std::string &preset) {
  if (!preset.empty() && std::system(("rm -rf " + quote(preset)).c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", preset.c_str());
}

std::string http_code(int port) {
  return shell_output("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" +
                      std::to_string(port) + "/");
}

TEST(UnitDaemons, BuiltInServicesListenOnTheirPortsPlusTheOffset) {
  unit_process u;
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  for (int port : {5201, 23, 80, 443, 5202}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(u.wait_for("DAEMON: Creating server daemon socket on port " + std::to_string(port) + "\r\n"));
    int fd = connect_local(u.port_offset + port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
  // The web server answers through its daemon.
  // The web server answers through its daemon (with a page or a login).
  if (tool_installed("curl")) {
    EXPECT_NE(http_code(u.port_offset + 80), "000");
  }
  // HTTPS answers through its daemon with the same web server.
  if (tool_installed("curl")) {
    EXPECT_NE(shell_output("curl -k -s -o /dev/null -w '%{http_code}' --max-time 5 https://127.0.0.1:" +
                           std::to_string(u.port_offset + 443) + "/"),
              "000");
  }
  // The telnet daemon runs the console.
  int fd = connect_local(u.port_offset + 23);
  ASSERT_GE(fd, 0);
  EXPECT_NE(read_until(fd, "command line processor", 5000).find("command line processor"),
            std::string::npos);
  close(fd);
  EXPECT_EQ(u.stop(), 0);
}

TEST(UnitDaemons, DebugAndNotificationServersOnLoopbackWithoutLogin) {
  unit_process u;
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  int debug = connect_local(u.port_offset + 5201);
  ASSERT_GE(debug, 0);
  // New log lines reach the client: each web request logs its request line.
  std::string seen;
  for (int i = 0; i < 20 && seen.find("daemon-test-mark") == std::string::npos; i++) {
    shell_output("curl -s -o /dev/null --max-time 2 http://127.0.0.1:" + std::to_string(u.port_offset + 80) +
                 "/daemon-test-mark");
    seen += read_until(debug, "daemon-test-mark", 250);
  }
  EXPECT_NE(seen.find("daemon-test-mark"), std::string::npos);
  close(debug);

  int notify = connect_local(u.port_offset + 5202);
  ASSERT_GE(notify, 0);
  // The client first receives the full list of variables.
  EXPECT_NE(read_until(notify, "secondary_web_srv", 5000).find("secondary_web_srv"), std::string::npos);
  close(notify);
  EXPECT_EQ(u.stop(), 0);
}

TEST(UnitDaemons, DaemonsIniPathServerSecondaryWebPortAndBlockedPorts) {
  if (!tool_installed("mcopy") || !tool_installed("cmp")) GTEST_SKIP() << "mtools or cmp missing";
  std::string preset = prepare(
      "secondary_web_srv=8087\r\nblocked_net_services=23,554\r\n",
      "# path server of the test\n"
      "[pos]\n"
      "port = 6007\n"
      "path=/nvd0/pos.bin\n"
      "total_field_size=12\n"
      "channel=5\n"
      "#port=6008\n"
      "[dup]\n"
      "cscript=export.c\n"
      "port=6009\n");
  ASSERT_FALSE(preset.empty());
  unit_process u;
  ASSERT_TRUE(u.start({}, preset));
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  std::string out = u.output();
  EXPECT_NE(out.find("DAEMON: blocked services 23,554\r\n"), std::string::npos);
  EXPECT_NE(out.find("DAEMON: service on port 23 has been disabled\r\n"), std::string::npos);
  EXPECT_NE(out.find("DAEMON: service on port 554 has been disabled\r\n"), std::string::npos);
  EXPECT_NE(out.find("DAEMON : start ww2 daemon\r\n"), std::string::npos);
  EXPECT_TRUE(u.wait_for("DAEMON: pos listening on port " + std::to_string(u.port_offset + 6007)));
  EXPECT_TRUE(u.wait_for("DAEMON: dup listening on port " + std::to_string(u.port_offset + 6009)));

  // The blocked telnet port is closed.
  EXPECT_LT(connect_local(u.port_offset + 23), 0);
  // The secondary web port serves the web pages.
  ASSERT_TRUE(u.wait_for("DAEMON: ww2 listening on port"));
  if (tool_installed("curl")) {
    EXPECT_NE(http_code(u.port_offset + 8087), "000");
  }

  // The path server writes what it is sent, after the channel prefix.
  std::string sent = u.data_dir + "/sent.bin";
  std::string expected = u.data_dir + "/expected.bin";
  std::ofstream(sent, std::ios::binary) << "PACKET-12345";
  std::ofstream(expected, std::ios::binary) << std::string("\0\0\0\x05", 4) << "PACKET-12345";
  int fd = connect_local(u.port_offset + 6007);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, "PACKET-12345"));
  bool closed = false;
  read_until(fd, "", 5000, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  std::string written = u.data_dir + "/data/nvd0/pos.bin";
  for (int i = 0; i < 200 && shell_output("cmp -s " + quote(written) + " " + quote(expected) + " && echo same") != "same\n"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shell_output("cmp " + quote(written) + " " + quote(expected) + " && echo same"), "same\n");
  EXPECT_EQ(u.stop(), 0);
  remove_preset(preset);
}

// A console user changes a setting (PARSEFORM of a small form on the
// application drive); the notification client sees the new value.
TEST(UnitDaemons, NotificationServerShowsAChangedSetting) {
  if (!tool_installed("mcopy")) GTEST_SKIP() << "mtools missing";
  std::string preset = prepare("", "", "::/frm_data/change.sfm", "secondary_web_srv=4321\r\n");
  ASSERT_FALSE(preset.empty());
  unit_process u;
  ASSERT_TRUE(u.start({}, preset));
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  int notify = connect_local(u.port_offset + 5202);
  ASSERT_GE(notify, 0);
  std::string seen = read_until(notify, "secondary_web_srv", 5000);
  ASSERT_NE(seen.find("secondary_web_srv"), std::string::npos);
  EXPECT_EQ(seen.find("4321"), std::string::npos);

  int telnet = connect_local(u.port_offset + 23);
  ASSERT_GE(telnet, 0);
  ASSERT_NE(read_until(telnet, "Username: ", 5000).find("Username: "), std::string::npos);
  ASSERT_TRUE(send_text(telnet, "admin\r\n"));
  ASSERT_NE(read_until(telnet, "Password: ", 5000).find("Password: "), std::string::npos);
  ASSERT_TRUE(send_text(telnet, "test-admin-password\r\n"));
  ASSERT_NE(read_until(telnet, "> ", 5000).find("> "), std::string::npos);
  ASSERT_TRUE(send_text(telnet, "PARSEFORM change.sfm\r\n"));
  EXPECT_NE(read_until(telnet, "Parseform complete", 5000).find("Parseform complete"), std::string::npos);
  close(telnet);

  seen = read_until(notify, "4321", 5000);
  EXPECT_NE(seen.find("secondary_web_srv"), std::string::npos) << seen;
  EXPECT_NE(seen.find("4321"), std::string::npos) << seen;
  close(notify);
  EXPECT_EQ(u.stop(), 0);
  remove_preset(preset);
}

TEST(UnitDaemons, OpenDebugServerAsksForALogin) {
  std::string preset = prepare("debug_srv_remote=1\r\ndebug_srv_password=Remote-Pass-1\r\n", "");
  ASSERT_FALSE(preset.empty());
  unit_process u;
  ASSERT_TRUE(u.start({}, preset));
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  int bad = connect_local(u.port_offset + 5201);
  ASSERT_GE(bad, 0);
  ASSERT_TRUE(send_text(bad, "LOGIN wrong\r\n"));
  bool closed = false;
  EXPECT_EQ(read_until(bad, "", 5000, &closed), "DENIED\r\n");
  EXPECT_TRUE(closed);
  close(bad);

  int good = connect_local(u.port_offset + 5201);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(send_text(good, "LOGIN Remote-Pass-1\r\n"));
  std::string seen;
  for (int i = 0; i < 20 && seen.find("daemon-login-mark") == std::string::npos; i++) {
    shell_output("curl -s -o /dev/null --max-time 2 http://127.0.0.1:" + std::to_string(u.port_offset + 80) +
                 "/daemon-login-mark");
    seen += read_until(good, "daemon-login-mark", 250);
  }
  EXPECT_NE(seen.find("daemon-login-mark"), std::string::npos);
  close(good);
  // The password itself never reaches the log.
  EXPECT_EQ(u.output().find("Remote-Pass-1"), std::string::npos);
  EXPECT_EQ(u.stop(), 0);
  remove_preset(preset);
}

}  // namespace
