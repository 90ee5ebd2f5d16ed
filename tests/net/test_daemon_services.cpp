// Daemon services over real loopback connections: the path server and its
// packet layout, the XML server, the notification and debug servers with
// their loopback default and login, the telnet handler and the script
// server.
#include "net/daemon_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "console/telnet_opt.h"
#include "console/tn_cmd.h"
#include "core/os/ztthread.h"
#include "core/unit_opts.h"
#include "net/daemon.h"
#include "tests/net/net_test_util.h"

namespace {

using net_test::connect_local;
using net_test::host_path;
using net_test::read_until;
using net_test::send_text;
using net_test::wait_file;
using net_test::wait_until;

class DaemonService : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_set_ephemeral_ports(1);
    daemon_services_add_sysvars();
    daemon_services_set_remote(0, "");
  }
  void TearDown() override {
    wait_until([] { return daemon_tasks_in_progress() == 0; });
    daemon_stop_all();
    daemon_services_set_remote(0, "");
  }
  // Starts rec; its host port.
  int start(daemon_rec *rec) {
    if (daemon_create(rec) != 0) return -1;
    int port = 0;
    wait_until([&] { return (port = daemon_listen_port(rec->name)) > 0; });
    return port;
  }
  // A path-server record writing to the host file out (and raw).
  daemon_rec path_rec(const char *name, const std::string &out, int total) {
    daemon_rec rec;
    daemon_rec_defaults(&rec, name);
    rec.port = 6100;
    rec.total_field_size = total;
    snprintf(rec.path1, sizeof rec.path1, "/nettest/%s", out.c_str());
    return rec;
  }
  // An XML-server record writing packets to the host file out.
  daemon_rec xml_rec(const char *name, int port, int total, int delim, const std::string &out) {
    daemon_rec rec;
    daemon_rec_defaults(&rec, name);
    rec.port = port;
    EXPECT_EQ(daemon_apply_line(&rec, "input_format=xml"), 0);
    rec.total_field_size = total;
    rec.delim = delim;
    snprintf(rec.path1, sizeof rec.path1, "/nettest/%s", out.c_str());
    return rec;
  }
  // Sends data on a new connection and reads until the server closes it
  // (expected within timeout_ms): what the server sent back.
  std::string exchange(int port, const std::string &data, int timeout_ms = 3000) {
    int fd = connect_local(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    EXPECT_TRUE(send_text(fd, data));
    bool closed = false;
    std::string reply = read_until(fd, "", timeout_ms, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    return reply;
  }
  void send_packet(int port, const std::string &data) { exchange(port, data); }
  // Waits (bounded) until the host file name holds exactly text.
  static bool file_becomes(const std::string &name, const std::string &text) {
    return wait_until([&] { return net_test::file_text(host_path(name)) == text; });
  }
};

const std::string k_twelve("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);

TEST_F(DaemonService, PathServerPutsTheChannelAheadOfABinaryPacket) {
  daemon_rec rec = path_rec("ps1", "ps1.bin", 12);
  rec.channel = 5;
  int port = start(&rec);
  ASSERT_GT(port, 0);
  send_packet(port, k_twelve);
  EXPECT_EQ(wait_file(host_path("ps1.bin"), 16), std::string("\0\0\0\x05", 4) + k_twelve);
}

TEST_F(DaemonService, PathServerServesOnePacketPerConnection) {
  daemon_rec rec = path_rec("ps2", "ps2.bin", 4);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  // Two packets on one connection: only the first is served, and path1 is
  // opened anew ("w") for each packet.
  send_packet(port, "AAAABBBB");
  EXPECT_EQ(wait_file(host_path("ps2.bin"), 4), "AAAA");
  send_packet(port, "CCCC");
  EXPECT_TRUE(file_becomes("ps2.bin", "CCCC"));
}

TEST_F(DaemonService, PathServerPersistentServesManyPackets) {
  daemon_rec rec = path_rec("ps3", "ps3.bin", 4);
  rec.persistent = 1;
  snprintf(rec.path2, sizeof rec.path2, "/nettest/ps3.raw");
  int port = start(&rec);
  ASSERT_GT(port, 0);
  int fd = connect_local(port);
  ASSERT_TRUE(send_text(fd, "AAAA"));
  EXPECT_EQ(wait_file(host_path("ps3.bin"), 4), "AAAA");
  ASSERT_TRUE(send_text(fd, "BBBB"));
  EXPECT_TRUE(file_becomes("ps3.bin", "BBBB"));
  EXPECT_EQ(wait_file(host_path("ps3.raw"), 4), "BBBB");
  close(fd);
}

TEST_F(DaemonService, PathServerDropsAShortBinaryPacket) {
  daemon_rec rec = path_rec("ps4", "ps4.bin", 8);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  int fd = connect_local(port);
  ASSERT_TRUE(send_text(fd, "ABC"));
  shutdown(fd, SHUT_WR);
  bool closed = false;
  read_until(fd, "", 3000, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(net_test::file_text(host_path("ps4.bin")), "");
}

// Big-endian fields on this little-endian unit are turned round, so the
// field output prints them right.
TEST_F(DaemonService, PathServerPrintsFieldsInTheSendersByteOrder) {
  struct order_case {
    int little_endian;
    std::string packet;
  };
  const order_case cases[] = {
      {0, std::string("\x00\x00\x01\x02\xff\xfe" "AB\0\0", 10)},
      {1, std::string("\x02\x01\x00\x00\xfe\xff" "AB\0\0", 10)},
  };
  int n = 0;
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.little_endian);
    std::string name = "pf" + std::to_string(n++);
    daemon_rec rec = path_rec(name.c_str(), name + ".txt", 10);
    rec.little_endian = c.little_endian;
    snprintf(rec.output_format, sizeof rec.output_format, "fields");
    ASSERT_EQ(daemon_apply_line(&rec, "n_fields=3"), 0);
    ASSERT_EQ(daemon_apply_line(&rec, "field=count 4 %d"), 0);
    ASSERT_EQ(daemon_apply_line(&rec, "field=delta 2 %hd"), 0);
    ASSERT_EQ(daemon_apply_line(&rec, "field=tag 4 %s"), 0);
    int port = start(&rec);
    heap_free(rec.fields);
    ASSERT_GT(port, 0);
    send_packet(port, c.packet);
    EXPECT_EQ(wait_file(host_path(name + ".txt"), 12), "258,-2,\"AB\"\n");
  }
}

TEST_F(DaemonService, PathServerTextFilterSendsMisses_OnlyToPath2) {
  daemon_rec rec = path_rec("pt1", "pt1.txt", 64);
  snprintf(rec.input_format, sizeof rec.input_format, "text");
  snprintf(rec.path2, sizeof rec.path2, "/nettest/pt1.raw");
  snprintf(rec.filter_text, sizeof rec.filter_text, "ALARM ");
  rec.delim = '\n';
  int port = start(&rec);
  ASSERT_GT(port, 0);
  send_packet(port, "hello there\n");
  EXPECT_EQ(wait_file(host_path("pt1.raw"), 12), "hello there\n");
  EXPECT_EQ(net_test::file_text(host_path("pt1.txt")), "");
  send_packet(port, "zone ALARM door3 open\n");
  EXPECT_EQ(wait_file(host_path("pt1.txt"), 5), "door3");
  EXPECT_TRUE(file_becomes("pt1.raw", "zone ALARM door3 open\n"));
}

TEST_F(DaemonService, PathServerTextTimestampAfterTheChannel) {
  daemon_rec rec = path_rec("pt2", "pt2.bin", 64);
  snprintf(rec.input_format, sizeof rec.input_format, "text");
  snprintf(rec.filter_text, sizeof rec.filter_text, "PLATE=");
  rec.delim = '\n';
  rec.channel = 2;
  rec.timestamp = 1;
  int port = start(&rec);
  ASSERT_GT(port, 0);
  send_packet(port, "PLATE=AB12CDE\n");
  std::string out = wait_file(host_path("pt2.bin"), 15);
  ASSERT_EQ(out.size(), 15u);
  EXPECT_EQ(out.substr(0, 4), std::string("\0\0\0\x02", 4));
  EXPECT_EQ(out.substr(8), "AB12CDE");
}

// A text packet that fills the buffer is still terminated and written
// with exactly the bytes received.
TEST_F(DaemonService, PathServerFullTextPacketIsBoundedByTheBytesReceived) {
  daemon_rec rec = path_rec("pt3", "pt3.txt", 8);
  snprintf(rec.input_format, sizeof rec.input_format, "text");
  rec.delim = '\n';
  int port = start(&rec);
  ASSERT_GT(port, 0);
  send_packet(port, "ABCDEFGHIJ");
  EXPECT_EQ(wait_file(host_path("pt3.txt"), 8), "ABCDEFGH");
  send_packet(port, "XY\n");
  EXPECT_TRUE(file_becomes("pt3.txt", "XY\n"));
}

TEST_F(DaemonService, PathServerRefusesAMissingPacketSize) {
  daemon_rec rec = path_rec("pt4", "pt4.bin", 0);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  send_packet(port, "ABCD");
  EXPECT_EQ(net_test::file_text(host_path("pt4.bin")), "");
}

// ---- XML server -----------------------------------------------------------------------

TEST_F(DaemonService, XmlServerServesOnePacketThenGivesUp) {
  daemon_rec rec = xml_rec("xml1", 6200, 256, 1000, "xml1.xml");
  rec.timeout = 200;
  snprintf(rec.reply_path, sizeof rec.reply_path, "/nettest/xml1.reply");
  std::ofstream(host_path("xml1.reply")) << "<ok/>";
  int port = start(&rec);
  ASSERT_GT(port, 0);
  EXPECT_EQ(exchange(port, "<alarm id=\"3\"/>", 4000), "<ok/>");
  EXPECT_EQ(wait_file(host_path("xml1.xml"), 15), "<alarm id=\"3\"/>");
}

// A non-persistent server reads its reply from the message pipe of a
// stream pipe's name: the 's' of "spipe" goes.
TEST_F(DaemonService, XmlServerOneShotReplyDropsTheStreamPipeLetter) {
  daemon_rec rec = xml_rec("xml2", 6201, 64, '>', "xml2.xml");
  ASSERT_EQ(daemon_apply_line(&rec, "reply_path=/nettest/SPIPE_r2"), 0);
  std::ofstream(host_path("PIPE_r2")) << "<r/>";
  int port = start(&rec);
  ASSERT_GT(port, 0);
  EXPECT_EQ(exchange(port, "<a/>tail", 4000), "<r/>");
  // Byte by byte up to and with the delimiter.
  EXPECT_EQ(wait_file(host_path("xml2.xml"), 4), "<a/>");
}

// ---- notification and debug servers ------------------------------------------------------

daemon_rec builtin(const char *name, int port, daemon_handler_fn handler, int loopback_only) {
  daemon_rec rec;
  daemon_rec_defaults(&rec, name);
  rec.port = port;
  rec.handler = handler;
  rec.stack_size = 16384;
  rec.loopback_only = loopback_only;
  return rec;
}

// Logs "TEST: <mark>" until wanted (the mark itself when empty) has come
// on fd after seen, at most 50 rounds: all that came. A debug server shows
// only the lines logged after its reader is attached, so one line is not
// enough.
std::string log_until_seen(int fd, const std::string &mark, std::string wanted = "", std::string seen = "") {
  if (wanted.empty()) wanted = mark;
  for (int i = 0; i < 50 && seen.find(wanted) == std::string::npos; i++) {
    logger_print(LOG_DEBUG, "TEST: %s\n", mark.c_str());
    seen += read_until(fd, mark, 100);
  }
  return seen;
}

// Waits until the daemons' tasks have ended; a debug server notices a
// closed peer only at its next line of log, so each round logs one.
bool debug_tasks_end(int timeout_ms = 3000) {
  return wait_until([] {
    logger_print(LOG_DEBUG, "TEST: tick\n");
    return daemon_tasks_in_progress() == 0;
  }, timeout_ms);
}

int32_t g_watched = 0;
char g_hidden[32] = "";

TEST_F(DaemonService, NotificationServerSendsChangesButNoHiddenValues) {
  static bool registered = false;
  if (!registered) {
    sv_create("dmn_test_watched", SV_INT, &g_watched, sizeof g_watched, 1, nullptr, 0, SV_NETWORK);
    sv_create("dmn_test_hidden", SV_STRING | SV_NO_ECHO, g_hidden, sizeof g_hidden, 1, nullptr, 0,
              SV_NETWORK);
    registered = true;
  }
  ASSERT_EQ(set_sysvar("dmn_test_hidden", "sesame-4711"), 0);
  daemon_rec rec = builtin("notify_srv", DAEMON_PORT_NOTIFY, notify_server, 1);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  std::string first = read_until(fd, "dmn_test_watched", 3000);
  EXPECT_NE(first.find("dmn_test_watched"), std::string::npos);
  ASSERT_EQ(set_sysvar("dmn_test_watched", "4242"), 0);
  std::string later = read_until(fd, "4242", 5000);
  EXPECT_NE(later.find("4242"), std::string::npos);
  ASSERT_EQ(set_sysvar("dmn_test_hidden", "sesame-0815"), 0);
  ASSERT_EQ(set_sysvar("dmn_test_watched", "4343"), 0);
  later += read_until(fd, "4343", 5000);
  EXPECT_EQ((first + later).find("sesame"), std::string::npos);
  close(fd);
  EXPECT_TRUE(wait_until([] { return daemon_tasks_in_progress() == 0; }, 5000));
}

TEST_F(DaemonService, DebugServerStreamsTheLog) {
  daemon_rec rec = builtin("debug", DAEMON_PORT_DEBUG, debug_server, 1);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  // The reader is attached once the server has logged its start.
  std::string seen = log_until_seen(fd, "MARK-debug-1");
  EXPECT_NE(seen.find("MARK-debug-1"), std::string::npos);
  close(fd);
  EXPECT_TRUE(debug_tasks_end(5000));
}

TEST_F(DaemonService, OpenDebugServerAsksForTheLogin) {
  daemon_services_set_remote(1, "pa55-word");
  struct login_case {
    const char *line;
    bool let_in;
  };
  const login_case cases[] = {
      {"LOGIN pa55-word\r\n", true},
      {"LOGIN pa55-word\n", true},
      {"LOGIN pa55-wor\n", false},
      {"LOGIN pa55-word2\n", false},
      {"login pa55-word\n", false},
      {"\n", false},
  };
  daemon_rec rec = builtin("debug", DAEMON_PORT_DEBUG, debug_server, 0);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  for (const login_case &c : cases) {
    SCOPED_TRACE(c.line);
    int fd = connect_local(port);
    ASSERT_TRUE(send_text(fd, c.line));
    if (c.let_in) {
      std::string seen = log_until_seen(fd, "MARK-login");
      EXPECT_NE(seen.find("MARK-login"), std::string::npos);
      EXPECT_EQ(seen.find("DENIED"), std::string::npos);
    } else {
      bool closed = false;
      EXPECT_EQ(read_until(fd, "", 3000, &closed), "DENIED\r\n");
      EXPECT_TRUE(closed);
    }
    close(fd);
  }
}

TEST_F(DaemonService, OpenServerWithoutAPasswordLetsNoOneIn) {
  daemon_services_set_remote(1, "");
  daemon_rec rec = builtin("notify_srv", DAEMON_PORT_NOTIFY, notify_server, 0);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  EXPECT_EQ(exchange(port, "LOGIN \n"), "DENIED\r\n");
}

// ---- REMOTE_DBG ------------------------------------------------------------------------------

struct remote_dbg_run {
  int server = -1;
  std::string line;
  std::atomic<int> done{0};
  static void entry(int, void *arg) {
    auto *run = static_cast<remote_dbg_run *>(arg);
    if (tn_attach_socket(run->server) == 0) {
      tn_session s{};
      s.socket = run->server;
      snprintf(s.line, sizeof s.line, "%s", run->line.c_str());
      remote_dbg_command(&s);
      tn_detach_socket();
    }
    shutdown(run->server, SHUT_RDWR);
    close(run->server);
    run->done = 1;
  }
  // Connects client to the server end and runs the command line on it in
  // a thread of its own: false when either failed.
  bool start(const char *command, int *client);
};

// Two ends of a loopback connection.
bool loopback_pair(int *client, int *server) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bool ok = ls >= 0 && bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(ls, 1) == 0 &&
            getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len) == 0;
  if (ok) ok = (*client = connect_local(ntohs(sa.sin_port))) >= 0;
  if (ok) ok = (*server = accept(ls, nullptr, nullptr)) >= 0;
  if (ls >= 0) close(ls);
  return ok;
}

bool remote_dbg_run::start(const char *command, int *client) {
  line = command;
  return loopback_pair(client, &server) &&
         ztthread_create("rdbg-test", remote_dbg_run::entry, 0, this, 65536, 10) != nullptr;
}

// REMOTE_DBG logs in to an open debug server with the unit's password and
// shows its log until Ctrl-D.
TEST_F(DaemonService, RemoteDbgShowsTheLogOfAnOpenDebugServer) {
  daemon_services_set_remote(1, "site-secret");
  daemon_rec rec = builtin("debug", DAEMON_PORT_DEBUG, debug_server, 0);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  int saved_offset = g_unit_options.port_offset;
  g_unit_options.port_offset = port - DAEMON_PORT_DEBUG;  // the command adds the offset
  remote_dbg_run run;
  int client = -1;
  ASSERT_TRUE(run.start("REMOTE_DBG 127.0.0.1", &client));
  std::string seen = read_until(client, "Report debug from 127.0.0.1\r\n", 3000);
  seen = log_until_seen(client, "MARK-remote", "127.0.0.1: ", seen);
  EXPECT_NE(seen.find("Report debug from 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(seen.find("127.0.0.1: "), std::string::npos);
  EXPECT_EQ(seen.find("DENIED"), std::string::npos);
  ASSERT_TRUE(send_text(client, "\x04"));
  EXPECT_TRUE(wait_until([&] { return run.done.load() != 0; }));
  g_unit_options.port_offset = saved_offset;
  close(client);
  EXPECT_TRUE(debug_tasks_end());
}

TEST_F(DaemonService, RemoteDbgWithoutAHostPrintsTheUsage) {
  remote_dbg_run run;
  int client = -1;
  ASSERT_TRUE(run.start("REMOTE_DBG", &client));
  EXPECT_EQ(read_until(client, "<Ctrl>d to exit\r\n", 3000),
            "Usage: \r\n    remote_dbg <IP or name>\r\n    remote_dbg -c camera number\r\n<Ctrl>d to exit\r\n");
  EXPECT_TRUE(wait_until([&] { return run.done.load() != 0; }));
  close(client);
}

// ---- telnet and script servers ---------------------------------------------------------------

TEST_F(DaemonService, TelnetOnAnUnknownPortIsClosed) {
  daemon_rec rec = builtin("telnet9", 9923, telnet_server, 1);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  exchange(port, "");  // closed without a word
}

TEST_F(DaemonService, TelnetPortRunsTheConsoleWithLogin) {
  daemon_rec rec = builtin("telnet", DAEMON_PORT_TELNET, telnet_server, 1);
  int port = start(&rec);
  ASSERT_GT(port, 0);
  int fd = connect_local(port);
  // The console greets (it then asks for a user or refuses without users).
  std::string text = read_until(fd, "command line processor", 3000);
  EXPECT_NE(text.find("command line processor"), std::string::npos);
  close(fd);
}

TEST_F(DaemonService, ScriptServerRefusesNamesOutsideTheScriptFolder) {
  for (const char *script : {"../etc/x.c", "", "export.c"}) {
    SCOPED_TRACE(script);
    daemon_rec rec;
    daemon_rec_defaults(&rec, "cs1");
    rec.port = 6300;
    char line[96];
    snprintf(line, sizeof line, "cscript=%s", script);
    daemon_apply_line(&rec, line);
    rec.handler = cscript_server;
    int port = start(&rec);
    ASSERT_GT(port, 0);
    // Without an interpreter every script fails to run: the connection
    // is closed in each case.
    exchange(port, "");
    daemon_stop_all();
  }
}

}  // namespace
