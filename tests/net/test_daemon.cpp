// Server daemons: the daemons.ini reader, the blocked list, the port
// offset, and listeners on loopback with their connection limit.
#include "net/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/main_monitor.h"
#include "core/os/os.h"
#include "core/unit_opts.h"
#include "net/daemon_services.h"
#include "tests/net/net_test_util.h"

namespace {

using net_test::connect_local;
using net_test::read_until;
using net_test::send_text;
using net_test::wait_until;

// ---- daemons.ini key lines ----------------------------------------------------

struct line_case {
  const char *line;
  int result;
  const char *path1, *path2, *reply_path, *cscript, *filter;
  int port;
  bool script_handler;
};

TEST(DaemonConfig, KeyLinesMatchWholeKeys) {
  const line_case cases[] = {
      {"path=/tool/pipe/pos", 0, "/tool/pipe/pos", "", "default_path", "", "", 0, false},
      {"path1 = /a/one extra", 0, "/a/one", "", "default_path", "", "", 0, false},
      {"path2=/a/two", 0, "srvpath", "/a/two", "default_path", "", "", 0, false},
      {"  port = 6000 ", 0, "srvpath", "", "default_path", "", "", 6000, false},
      // A value that holds another key's name sets only its own key.
      {"cscript=export.c", 0, "srvpath", "", "default_path", "export.c", "", 0, true},
      {"reply_path=/tool/spipe/r", 0, "srvpath", "", "/tool/spipe/r", "", "", 0, false},
      {"filter_text=ALARM port 5", 0, "srvpath", "", "default_path", "", "ALARM port 5", 0, false},
      {"#port=7000", 1, "srvpath", "", "default_path", "", "", 0, false},
      {"  # path=/x", 1, "srvpath", "", "default_path", "", "", 0, false},
      {"xport=7000", 1, "srvpath", "", "default_path", "", "", 0, false},
      {"port 7000", 1, "srvpath", "", "default_path", "", "", 0, false},
      {"port=banana", 0, "srvpath", "", "default_path", "", "", 0, false},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.line);
    daemon_rec rec;
    daemon_rec_defaults(&rec, "t");
    EXPECT_EQ(daemon_apply_line(&rec, c.line), c.result);
    EXPECT_STREQ(rec.path1, c.path1);
    EXPECT_STREQ(rec.path2, c.path2);
    EXPECT_STREQ(rec.reply_path, c.reply_path);
    EXPECT_STREQ(rec.cscript, c.cscript);
    EXPECT_STREQ(rec.filter_text, c.filter);
    EXPECT_EQ(rec.port, c.port);
    EXPECT_EQ(rec.handler == cscript_server, c.script_handler);
  }
}

TEST(DaemonConfig, DefaultsOfASection) {
  daemon_rec rec;
  daemon_rec_defaults(&rec, "pos");
  EXPECT_STREQ(rec.name, "pos");
  EXPECT_STREQ(rec.output_format, "binary");
  EXPECT_STREQ(rec.input_format, "binary");
  EXPECT_EQ(rec.backlog, 10);
  EXPECT_EQ(rec.stack_size, 131072);
  EXPECT_EQ(rec.channel, -1);
  EXPECT_EQ(rec.handler, path_server);
  EXPECT_EQ(daemon_apply_line(&rec, "input_format=xml"), 0);
  EXPECT_EQ(rec.handler, xml_server);
}

TEST(DaemonConfig, FieldsBeyondTheCountStopReading) {
  daemon_rec rec;
  daemon_rec_defaults(&rec, "f");
  EXPECT_EQ(daemon_apply_line(&rec, "field=a 4 %d"), 0);  // no n_fields: ignored
  EXPECT_EQ(daemon_apply_line(&rec, "n_fields=2"), 0);
  EXPECT_EQ(daemon_apply_line(&rec, "field=a 4 %d"), 0);
  EXPECT_EQ(daemon_apply_line(&rec, "field=b 2 %hd"), 0);
  ASSERT_NE(rec.fields, nullptr);
  EXPECT_STREQ(rec.fields[1].name, "b");
  EXPECT_EQ(rec.fields[1].size, 2);
  EXPECT_STREQ(rec.fields[1].format, "%hd");
  EXPECT_EQ(daemon_apply_line(&rec, "field=c 2 %hd"), -1);
}

std::string write_ini(const std::string &name, const std::string &text) {
  std::ofstream(net_test::host_path(name)) << text;
  return "/nettest/" + name;
}

TEST(DaemonConfig, FileAddsSectionsAfterTheBuiltIns) {
  std::string path = write_ini("d1.ini",
                               "# a comment [not a section]\n"
                               "port=1\n"  // before any section: ignored
                               "[pos]\r\n"
                               "port=6001\r\n"
                               "path=/tool/pipe/pos\n"
                               "filter_text=[ALARM]\n"
                               "  [export]\n"
                               "cscript=export.c\n"
                               "port=6002\n");
  ASSERT_EQ(daemon_read_config(path.c_str()), 9);
  const char *names[] = {"debug", "telnet", "sshd", "www", "https", "notify_srv", "rtsp", "pos", "export"};
  const int ports[] = {5201, 23, 22, 80, 443, 5202, 554, 6001, 6002};
  for (int i = 0; i < 9; i++) {
    const daemon_rec *r = daemon_table_row(i);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, names[i]);
    EXPECT_EQ(r->port, ports[i]);
    EXPECT_EQ(r->backlog, 10);
  }
  EXPECT_STREQ(daemon_table_row(7)->path1, "/tool/pipe/pos");
  EXPECT_STREQ(daemon_table_row(7)->filter_text, "[ALARM]");
  EXPECT_EQ(daemon_table_row(8)->handler, cscript_server);
  EXPECT_EQ(daemon_table_row(9), nullptr);
}

TEST(DaemonConfig, MissingFileGivesTheBuiltIns) {
  EXPECT_EQ(daemon_read_config("/nettest/none.ini"), 7);
  EXPECT_EQ(daemon_read_config(""), 7);
}

TEST(DaemonConfig, ReadingEndsAtFiftyRecords) {
  std::string text;
  for (int i = 0; i < 60; i++) text += "[s" + std::to_string(i) + "]\nport=" + std::to_string(7000 + i) + "\n";
  std::string path = write_ini("d2.ini", text);
  EXPECT_EQ(daemon_read_config(path.c_str()), DAEMON_TABLE_MAX);
  EXPECT_STREQ(daemon_table_row(DAEMON_TABLE_MAX - 1)->name, "s42");
}

TEST(DaemonConfig, FieldMismatchKeepsTheRecordsRead) {
  std::string path = write_ini("d3.ini",
                               "[a]\nport=6001\nn_fields=1\nfield=x 4 %d\nfield=y 4 %d\n"
                               "[b]\nport=6002\n");
  EXPECT_EQ(daemon_read_config(path.c_str()), 8);
  EXPECT_EQ(daemon_table_row(7)->port, 6001);
}

// ---- blocked list and offset ---------------------------------------------------------

TEST(DaemonBlocked, CommaListOfPorts) {
  EXPECT_EQ(daemon_parse_blocked("23, 80,abc,0,-5,21"), 3);
  EXPECT_TRUE(daemon_port_blocked(23));
  EXPECT_TRUE(daemon_port_blocked(80));
  EXPECT_TRUE(daemon_port_blocked(21));
  EXPECT_FALSE(daemon_port_blocked(0));
  EXPECT_FALSE(daemon_port_blocked(5201));
  std::string many;
  for (int i = 1; i <= 30; i++) many += std::to_string(i) + ",";
  EXPECT_EQ(daemon_parse_blocked(many.c_str()), DAEMON_BLOCKED_MAX);
  EXPECT_FALSE(daemon_port_blocked(26));
  EXPECT_EQ(daemon_parse_blocked(""), 0);
}

TEST(DaemonPorts, OffsetAddedOnlyForTheHost) {
  int saved = g_unit_options.port_offset;
  g_unit_options.port_offset = 8000;
  EXPECT_EQ(daemon_host_port(80), 8080);
  EXPECT_EQ(daemon_host_port(23), 8023);
  EXPECT_EQ(daemon_host_port(60000), -1);
  g_unit_options.port_offset = 0;
  EXPECT_EQ(daemon_host_port(5201), 5201);
  EXPECT_EQ(daemon_host_port(0), -1);
  g_unit_options.port_offset = saved;
}

// ---- listeners ----------------------------------------------------------------------------

std::atomic<int> g_release{0};
std::atomic<int> g_served{0};

// Greets, then holds the connection until released.
void holding_handler(int socket, int, daemon_connection *) {
  g_served++;
  send(socket, "hello\n", 6, MSG_NOSIGNAL);
  for (int i = 0; i < 500 && !g_release.load(); i++) OS_SLEEP(1);
}

class DaemonListener : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_set_ephemeral_ports(1);
    g_release = 0;
    g_served = 0;
  }
  void TearDown() override {
    g_release = 1;
    wait_until([] { return daemon_tasks_in_progress() == 0; });
    daemon_stop_all();
    daemon_set_task_limit(DAEMON_TASK_LIMIT);
    main_new_connections_disabled = 0;
  }
  int start(const char *name) {
    daemon_rec rec;
    daemon_rec_defaults(&rec, name);
    rec.port = 7100;
    rec.handler = holding_handler;
    if (daemon_create(&rec) != 0) return -1;
    int port = 0;
    wait_until([&] { return (port = daemon_listen_port(name)) > 0; });
    return port;
  }
};

TEST_F(DaemonListener, ServesEachConnectionInATaskOfItsOwn) {
  int port = start("hold1");
  ASSERT_GT(port, 0);
  int a = connect_local(port), b = connect_local(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(read_until(a, "hello\n", 2000), "hello\n");
  EXPECT_EQ(read_until(b, "hello\n", 2000), "hello\n");
  EXPECT_EQ(daemon_tasks_in_progress(), 2);
  g_release = 1;
  bool closed = false;
  read_until(a, "", 2000, &closed);
  EXPECT_TRUE(closed);  // the connection task closes the socket
  close(a);
  close(b);
  EXPECT_TRUE(wait_until([] { return daemon_tasks_in_progress() == 0; }));
}

TEST_F(DaemonListener, ConnectionOverTheLimitIsClosedAtOnce) {
  daemon_set_task_limit(2);
  int port = start("hold2");
  ASSERT_GT(port, 0);
  int a = connect_local(port), b = connect_local(port);
  EXPECT_EQ(read_until(a, "hello\n", 2000), "hello\n");
  EXPECT_EQ(read_until(b, "hello\n", 2000), "hello\n");
  int c = connect_local(port);
  ASSERT_GE(c, 0);
  bool closed = false;
  EXPECT_EQ(read_until(c, "", 2000, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(g_served.load(), 2);
  EXPECT_EQ(daemon_tasks_in_progress(), 2);  // the refusal left the count alone
  g_release = 1;
  EXPECT_TRUE(wait_until([] { return daemon_tasks_in_progress() == 0; }));
  // Room again: a new connection is served.
  g_release = 0;
  int d = connect_local(port);
  EXPECT_EQ(read_until(d, "hello\n", 2000), "hello\n");
  for (int fd : {a, b, c, d}) close(fd);
}

// The count is raised by the listener before a task exists, so a burst of
// connections can never start more tasks than the limit.
TEST_F(DaemonListener, ConnectionBurstNeverExceedsTheLimit) {
  daemon_set_task_limit(3);
  int port = start("hold4");
  ASSERT_GT(port, 0);
  int fds[8];
  for (int &fd : fds) fd = connect_local(port);
  int greeted = 0, refused = 0;
  for (int fd : fds) {
    bool closed = false;
    std::string text = read_until(fd, "hello\n", 2000, &closed);
    if (text == "hello\n") greeted++;
    else if (closed) refused++;
  }
  EXPECT_EQ(greeted, 3);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(g_served.load(), 3);
  for (int fd : fds) close(fd);
}

// The kill task deletes each finished connection task and frees its record
// and stack (128 KiB each here): nothing of them is left behind.
TEST_F(DaemonListener, FinishedConnectionsAreFreed) {
  int port = start("hold5");
  ASSERT_GT(port, 0);
  g_release = 1;
  int threads = os_thread_tracked_count();
  uint32_t in_use = heap_mallinfo().uordblks;
  for (int i = 0; i < 20; i++) {
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until(fd, "hello\n", 2000), "hello\n");
    close(fd);
  }
  EXPECT_TRUE(wait_until([] { return daemon_tasks_in_progress() == 0; }));
  EXPECT_TRUE(wait_until([&] { return heap_mallinfo().uordblks <= in_use + 262144; }))
      << heap_mallinfo().uordblks - in_use;
  EXPECT_TRUE(wait_until([&] { return os_thread_tracked_count() <= threads; }));
  EXPECT_EQ(g_served.load(), 20);
}

TEST_F(DaemonListener, LowMemoryRefusesNewConnections) {
  int port = start("hold3");
  ASSERT_GT(port, 0);
  main_new_connections_disabled = 1;
  int a = connect_local(port);
  bool closed = false;
  EXPECT_EQ(read_until(a, "", 2000, &closed), "");
  EXPECT_TRUE(closed);
  main_new_connections_disabled = 0;
  int b = connect_local(port);
  EXPECT_EQ(read_until(b, "hello\n", 2000), "hello\n");
  close(a);
  close(b);
  EXPECT_EQ(g_served.load(), 1);
}

TEST_F(DaemonListener, ListenerCopiesTheRecord) {
  daemon_rec rec;
  daemon_rec_defaults(&rec, "copy1");
  rec.port = 7101;
  rec.handler = holding_handler;
  ASSERT_EQ(daemon_create(&rec), 0);
  memset(&rec, 0xEE, sizeof rec);  // the caller may reuse its record
  int port = 0;
  ASSERT_TRUE(wait_until([&] { return (port = daemon_listen_port("copy1")) > 0; }));
  int a = connect_local(port);
  EXPECT_EQ(read_until(a, "hello\n", 2000), "hello\n");
  close(a);
}

TEST_F(DaemonListener, InitSkipsBlockedPortsAndAddsTheSecondaryWebPort) {
  daemon_add_sysvars();
  ASSERT_EQ(set_sysvar("blocked_net_services", "23,80"), 0);
  ASSERT_EQ(set_sysvar("secondary_web_srv", "8081"), 0);
  std::string path = write_ini("d4.ini", "[pos]\nport=6010\ntotal_field_size=4\n");
  EXPECT_EQ(daemon_init(path.c_str()), 9);
  EXPECT_STREQ(daemon_table_row(8)->name, "ww2");
  EXPECT_EQ(daemon_table_row(8)->port, 8081);
  EXPECT_EQ(daemon_table_row(8)->handler, web_serve_connection);
  for (const char *name : {"debug", "sshd", "https", "notify_srv", "rtsp", "pos", "ww2"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(wait_until([&] { return daemon_listen_port(name) > 0; }));
  }
  EXPECT_EQ(daemon_listen_port("telnet"), -1);
  EXPECT_EQ(daemon_listen_port("www"), -1);
  char text[64] = "";
  find_sysvar_value("blocked_net_services", text, sizeof text, 0);
  EXPECT_STREQ(text, "23,80");  // the setting's text is left as it was
  daemon_stop_all();

  // A secondary port that a record of the file uses is switched off.
  ASSERT_EQ(set_sysvar("blocked_net_services", ""), 0);
  ASSERT_EQ(set_sysvar("secondary_web_srv", "6010"), 0);
  EXPECT_EQ(daemon_init(path.c_str()), 8);
  find_sysvar_value("secondary_web_srv", text, sizeof text, 0);
  EXPECT_STREQ(text, "0");
  daemon_stop_all();

  // Nor is the FTP or RS text port ever taken for it, nor a built-in one.
  for (const char *secondary : {"21", "5050", "80"}) {
    ASSERT_EQ(set_sysvar("secondary_web_srv", secondary), 0);
    EXPECT_EQ(daemon_init(""), 7) << secondary;
    daemon_stop_all();
  }
  set_sysvar("secondary_web_srv", "0");
}

// The local address (hex, as the kernel lists it) a port listens on, or "".
std::string listening_address(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[16];
  snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
      return local.substr(0, local.size() - 5);
  }
  return "";
}

// The debug and notification servers bind loopback until they are opened
// to the network; the other services bind every address.
TEST_F(DaemonListener, DebugAndNotifyServersListenOnLoopbackUntilOpened) {
  if (!std::ifstream("/proc/net/tcp")) GTEST_SKIP() << "no /proc/net/tcp";
  struct open_case {
    int open;
    const char *debug_address;
  };
  for (const open_case &c : {open_case{0, "0100007F"}, open_case{1, "00000000"}}) {
    SCOPED_TRACE(c.open);
    daemon_services_set_remote(c.open, "pw");
    ASSERT_EQ(daemon_init(""), 7);
    for (const char *name : {"debug", "notify_srv", "www", "telnet"}) {
      SCOPED_TRACE(name);
      int port = 0;
      ASSERT_TRUE(wait_until([&] { return (port = daemon_listen_port(name)) > 0; }));
      bool closed_service = strcmp(name, "debug") == 0 || strcmp(name, "notify_srv") == 0;
      EXPECT_EQ(listening_address(port), closed_service ? c.debug_address : "00000000");
    }
    daemon_stop_all();
  }
  daemon_services_set_remote(0, "");
}

}  // namespace
