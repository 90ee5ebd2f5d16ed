// The engineering console over a loopback telnet connection: login, the
// built-in commands, line editing and the command table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_block.h"
#include "console/mci.h"
#include "console/tn_builtin.h"
#include "console/tn_cmd.h"
#include "console_test_util.h"
#include "fs/fs_posix.h"
#include "config/hosts.h"
#include "platform/fileio.h"
#include "core/unit_opts.h"

#include <filesystem>

using console_test::capture;
using console_test::read_until;
using console_test::send_text;
using console_test::session_run;

namespace {

// A variable, so that a test can play a unit without users. Set it before the session starts,
// since the session's thread reads it.
int fake_has_users = 1;
int fake_has(const char *) { return fake_has_users; }
// Only admin is known, which lets a test tell a wrong password for a known name from a complete
// login.
int fake_known(const char *user, int) { return strcmp(user, "admin") == 0; }
int fake_valid(const char *user, const char *password, int) {
  return strcmp(user, "admin") == 0 && strcmp(password, "secret") == 0;
}
void fake_log(const char *, int, int) {}
const tn_login_ops FAKE_OPS = {fake_has, fake_known, fake_valid, fake_log};

// Sessions of this fixture run with the fake users, no pause after a refused login and a fixed
// prompt. These are process-wide settings, so they must be in place before a session starts, and
// TearDown puts the login table and the times back.
class TnSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_has_users = 1;
    tn_login_ops_set(&FAKE_OPS);
    tn_cmd_set_login_delay_ms(0);
    tn_cmd_set_idle_limit_ms(0);
    snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "unit> ");
    snprintf(g_config.product, sizeof g_config.product, "%s", "TestUnit");
  }
  void TearDown() override {
    tn_login_ops_set(nullptr);
    tn_cmd_set_login_delay_ms(1000);
    tn_cmd_set_idle_limit_ms(0);
  }

  // Logs in as admin and returns what the server sent up to the prompt.
  std::string login(session_run &run) {
    // The three reads are joined, so the result also covers what came back after the password was
    // sent. The caller needs that to show that the password is not echoed.
    std::string got = read_until(run.client, "Username: ", 3000);
    send_text(run.client, "admin\r\n");
    got += read_until(run.client, "Password: ", 2000);
    send_text(run.client, "secret\r\n");
    got += read_until(run.client, "unit> ", 2000);
    return got;
  }

  std::string command(session_run &run, const std::string &line) {
    send_text(run.client, line + "\r\n");
    // Reads up to the next prompt, so the previous prompt must already have been read. Otherwise
    // the read stops at the old one and each later answer is off by one command.
    return read_until(run.client, "unit> ", 3000);
  }
};

TEST_F(TnSession, LoginBannerAndCommands) {
  session_run run;
  ASSERT_TRUE(run.start());
  std::string got = login(run);
  EXPECT_NE(got.find("Welcome to the TestUnit command line processor\r\n"), std::string::npos);
  EXPECT_NE(got.find(" This engineering server will execute engineering and cofiguration\r\n"),
            std::string::npos);
  EXPECT_NE(got.find(" Type 'EscM\\help' to list the MCI commands\r\n"), std::string::npos);
  // The password is never echoed.
  EXPECT_EQ(got.find("secret"), std::string::npos);

  // Upper and lower case are mixed because lookup ignores case. "HELP me" is unknown since HELP
  // has to be the whole line, while "DATABASE-FULL x" is found with text behind the name.
  struct {
    const char *line;
    const char *want;
  } cases[] = {
      {"help", " This engineering server will execute the following commands\r\n"},
      {"VERSION", "TestUnit, Application version "},
      {"heap", "Heap memory:\r\n\tTotal= "},
      {"tcp ports", "\nConnections:\r\nsocket protocol : my_port ->   remote address : his_port\r\n"},
      {"TCP SOCKETS", "Sockets : Available "},
      {"mask 1-3,5", "Input 1-3,5, output 1-3,5\r\n"},
      {"mask", "USAGE: mask <string>\r\n"},
      {"frobnicate now", "===> frobnicate now\r\n"},
      {"HELP me", "===> HELP me\r\n"},
      {"DATABASE-FULL x", "DATABASE: not available on this unit\r\n"},
      {"clearvideo", "CLEARVIDEO: not available on this unit\r\n"},
  };
  for (auto &c : cases) {
    std::string out = command(run, c.line);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.line << " gave: " << out;
    EXPECT_NE(out.find("unit> "), std::string::npos) << c.line;
  }
  // The connection's own socket is listed among the connections.
  std::string ports = command(run, "TCP PORTS");
  EXPECT_NE(ports.find("TCP : "), std::string::npos) << ports;

  send_text(run.client, "quit\r\n");
  bool closed = false;
  // Reads on to the end of the connection; closed tells a real close from a timeout.
  read_until(run.client, "", 3000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(run.wait_done());
}

// Written on the session's thread. The test reads it only after command() has waited for the next
// prompt.
std::string g_mci_message;
int g_mci_source = -1;
int record_mci(const char *message, int source) {
  g_mci_message = message;
  g_mci_source = source;
  // The reply goes to the output of the calling thread, and is left out when the thread has none.
  if (FILE *o = OS_THREAD_STDOUT_GET()) fputs("P\\OK\r\n", o);
  return 0;
}

TEST_F(TnSession, EscapeLinesGoToTheMciWithTheConsoleSource) {
  tn_cmd_set_mci_handler(record_mci);
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  // The handler gets the line without the leading escape byte. The hex escape ends before M
  // because M is not a hex digit; a letter from A to F there would become part of the number.
  command(run, "\x1bM\\ENQUIRE\\X");
  // Put back before the checks, so a failed check cannot leave the recorder installed.
  tn_cmd_set_mci_handler(process_mci_msg);
  EXPECT_EQ(g_mci_message, "M\\ENQUIRE\\X");
  EXPECT_EQ(g_mci_source, TN_MCI_SOURCE_CONSOLE);
}

TEST_F(TnSession, ThreadsListsThisSession) {
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  std::string out = command(run, "threads");
  EXPECT_NE(out.find("tn-test"), std::string::npos) << out;
}

TEST_F(TnSession, FourthUserNameEndsTheSession) {
  session_run run;
  ASSERT_TRUE(run.start());
  read_until(run.client, "Username: ", 3000);
  bool closed = false;
  // Three full rounds must leave the connection open, which shows that it is the fourth name and
  // not an earlier refusal that ends it.
  for (int i = 0; i < 3; i++) {
    // A known name resets the password count, so only the names count.
    send_text(run.client, "admin\r\n");
    read_until(run.client, "Password: ", 2000, &closed);
    ASSERT_FALSE(closed) << i;
    send_text(run.client, "wrong\r\n");
    read_until(run.client, "Username: ", 2000, &closed);
    ASSERT_FALSE(closed) << i;
  }
  send_text(run.client, "admin\r\n");
  // No password is sent: the name alone has to close the session.
  read_until(run.client, "", 3000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(run.wait_done());
}

TEST_F(TnSession, RefusedWithoutTelnetUsers) {
  // Overrides the value from SetUp, and must come before the start because the session decides on
  // it before any login.
  fake_has_users = 0;
  session_run run;
  ASSERT_TRUE(run.start());
  bool closed = false;
  std::string got = read_until(run.client, "", 3000, &closed);
  EXPECT_NE(got.find("access refused"), std::string::npos) << got;
  EXPECT_EQ(got.find("unit> "), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST_F(TnSession, LongLineKeepsFirst126Characters) {
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  std::string line(140, 'q');
  // Replaces the q's with a repeating alphabet so that a lost or shifted character shows. The last
  // one kept has index 125, and 125 % 26 = 21 gives v.
  for (int i = 0; i < 140; i++) line[i] = char('a' + i % 26);
  std::string out = command(run, line);
  // The line end straight after 126 characters shows that the other 14 were dropped and did not
  // become a second part of the line.
  EXPECT_NE(out.find("===> " + line.substr(0, 126) + "\r\n"), std::string::npos) << out;
}

TEST_F(TnSession, BackspaceEditsTheLine) {
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  // The first backspace removes x and the second removes X, which leaves "mask 7".
  std::string out = command(run, "maskx\bX\b 7");
  EXPECT_NE(out.find("Input 7, output 7\r\n"), std::string::npos) << out;
}

TEST_F(TnSession, IdleSessionIsClosed) {
  // Set before the session starts. The 4 s read below is far longer than the 300 ms limit, so a
  // slow machine does not fail the test.
  tn_cmd_set_idle_limit_ms(300);
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  bool closed = false;
  read_until(run.client, "", 4000, &closed);
  EXPECT_TRUE(closed);
}

// ---- the dispatcher without a session ----
int g_seen = 0;
void seen_handler(tn_session *) { g_seen++; }
void second_handler(tn_session *) { g_seen += 100; }

// Carries the line in and the result out through the single pointer that capture passes on.
// Callers preset result to -1, which differs from both 0 (handled) and 1 (unknown).
struct dispatch_call {
  const char *line;
  int result;
};
void run_dispatch(void *p) {
  auto *c = static_cast<dispatch_call *>(p);
  // The session is zeroed and has no socket, so a handler run this way has only the captured
  // output to write to.
  tn_session s{};
  s.socket = -1;
  c->result = tn_cmd_dispatch(c->line, &s);
}

TEST(TnCmdTable, BuiltInRowsComeFirst) {
  ASSERT_NE(tn_cmd_row(0), nullptr);
  EXPECT_STREQ(tn_cmd_row(0)->name, "CBASIC");
  EXPECT_STREQ(tn_cmd_row(TN_CMD_BUILTIN_ROWS - 1)->name, "J1708_GFORCE");
  // Built-in rows carry no help text; a row with null help is left out of the HELP page, as ZZNULL
  // shows in the next test.
  for (int i = 0; i < TN_CMD_BUILTIN_ROWS; i++) EXPECT_EQ(tn_cmd_row(i)->help, nullptr) << i;
  EXPECT_NE(tn_cmd_find("ping"), nullptr);
}

TEST(TnCmdTable, PrefixMatchFirstRowWinsAndHelpListsBoth) {
  // Nothing here removes a row again, so added names stay for the rest of the run. The ZZ prefix
  // keeps them away from real commands.
  ASSERT_EQ(tn_cmd_add("ZZTEST", seen_handler, "First test row\r\n"), 1);
  ASSERT_EQ(tn_cmd_add("ZZTEST", second_handler, "Second test row\r\n"), 1);
  ASSERT_EQ(tn_cmd_add("ZZNULL", nullptr, nullptr), 1);
  g_seen = 0;
  // Lower case and an argument: the row name only has to match the start of the line, without
  // regard to case. Two rows match, and the first one added must win.
  dispatch_call c{"zztest 12", -1};
  capture(run_dispatch, &c);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(g_seen, 1);
  dispatch_call null_row{"ZZNULL", -1};
  capture(run_dispatch, &null_row);
  EXPECT_EQ(null_row.result, 0);  // found without a handler counts as handled
  dispatch_call unknown{"NO SUCH THING", -1};
  capture(run_dispatch, &unknown);
  EXPECT_EQ(unknown.result, 1);

  dispatch_call help{"HELP", -1};
  std::string page = capture(run_dispatch, &help);
  // HELP prints the name in lower case, padded to a column, though the row was added in upper
  // case. Both rows of the same name are listed, even though only the first can run.
  EXPECT_NE(page.find("   zztest                          First test row\r\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("Second test row"), std::string::npos);
  EXPECT_EQ(page.find("zznull"), std::string::npos);
}

TEST(TnCmdTable, AddedCommandsReplaceRowsThatAreNotAvailable) {
  // PCCARDS (whole-line table) and TESTCD (built-in row) have no subsystem
  // here; a subsystem that adds them is run instead of the placeholder.
  ASSERT_EQ(tn_cmd_add("PCCARDS", seen_handler, nullptr), 1);
  ASSERT_EQ(tn_cmd_add("TESTCD", second_handler, nullptr), 1);
  g_seen = 0;
  dispatch_call cards{"pccards", -1};
  // Empty output shows that the placeholder text was not printed along with the handler's run.
  EXPECT_EQ(capture(run_dispatch, &cards), "");
  EXPECT_EQ(g_seen, 1);
  dispatch_call debug{"TESTCD 650", -1};
  EXPECT_EQ(capture(run_dispatch, &debug), "");
  // 1 from PCCARDS plus 100 from TESTCD; another sum would mean that a handler ran twice or not at
  // all.
  EXPECT_EQ(g_seen, 101);
  // Without an added command the placeholder answers.
  dispatch_call other{"USER EVENTS", -1};
  EXPECT_EQ(capture(run_dispatch, &other), "USER EVENTS: not available on this unit\r\n");
  // The firewall answers its status.
  dispatch_call firewall{"FIREWALL", -1};
  EXPECT_NE(capture(run_dispatch, &firewall).find("Ping response "), std::string::npos);
}

// Fills the table: keep this test last in the file.
TEST(TnCmdTable, TableFullRefusesTheAdd) {
  // Counts the rows already in use, whatever earlier tests added, so the check below does not
  // depend on which tests ran before.
  int rows = 0;
  while (tn_cmd_row(rows)) rows++;
  // The limit of 400 ends the loop even if the table never refuses a row.
  int added = 0;
  while (added < 400 && tn_cmd_add("ZZFILL", seen_handler, nullptr)) added++;
  // One row less than the table size can be used. The last index keeps reading as null, which is
  // what ends a walk such as the count above.
  EXPECT_EQ(rows + added, TN_CMD_TABLE_ROWS - 1);
  EXPECT_EQ(tn_cmd_add("ZZFILL", seen_handler, nullptr), 0);
  EXPECT_EQ(tn_cmd_row(TN_CMD_TABLE_ROWS - 1), nullptr);
}

}  // namespace

namespace {
// Declared ahead because the upload tests use it before its body, which comes later in the same
// unnamed namespace.
std::string file_text(const std::string &path);

// Gives each test an empty temporary folder, mounted as /upldrv and named as the application
// drive. What the console writes to the drive can then be read as ordinary host files below dir.
class TnUpload : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/unit-appload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(fileio_mount(dir.c_str(), "/upldrv", "hostdir"), 0);
    hostrd_set_app_drive("upldrv");
    tn_login_ops_set(&FAKE_OPS);
    tn_upload_set_quiet_ms(200);
    snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "unit> ");
  }
  void TearDown() override {
    tn_login_ops_set(nullptr);
    tn_upload_set_quiet_ms(0);
    hostrd_set_app_drive(nullptr);
    // Unmounted before the folder is deleted, so that the drive never points at a missing folder.
    fileio_umount("/upldrv");
    std::filesystem::remove_all(dir);
  }
};

TEST_F(TnUpload, AppLoadWritesTheFileWithoutTheEndByte) {
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  send_text(run.client, "app_load up_test.bin\r\n");
  std::string got = read_until(run.client, "(press any char to cancel) ...\r\n", 2000);
  ASSERT_NE(got.find("Waiting for up_test.bin"), std::string::npos) << got;
  // 250 data bytes (more than two blocks) and the sender's end byte.
  std::string data;
  unsigned sum = 0;
  for (int i = 0; i < 250; i++) {
    data.push_back(char('A' + i % 26));
    // Summed over the 250 data bytes only, because the end byte is not part of the checksum. Nine
    // alphabets of 2015 and sixteen more letters worth 1160 make 19295, printed as 4B5F.
    sum += unsigned('A' + i % 26);
  }
  send_text(run.client, data + "\x04");
  got = read_until(run.client, "checksum", 3000);
  // The first read may stop right behind the word "checksum", before its number has arrived; this
  // one fetches the rest of the line.
  got += read_until(run.client, "\r\n", 1000);
  // The count includes the end byte, 250 + 1, although that byte is not saved.
  EXPECT_NE(got.find("app_loader upload complete, got 251 chars"), std::string::npos) << got;
  char want[32];
  snprintf(want, sizeof want, ", checksum %X\r\n", sum & 0xFFFF);
  EXPECT_NE(got.find(want), std::string::npos) << got;
  size_t at = got.find("saving file ");
  ASSERT_NE(at, std::string::npos);
  // "saving file " is 12 characters long, so the path starts at at + 12 and runs up to the comma
  // before "checksum".
  std::string path = got.substr(at + 12, got.find(", checksum") - at - 12);
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  // Larger than the 250 bytes expected, so a stored end byte would show up as a longer file.
  char buf[400];
  int n = fs_posix_read(fd, buf, sizeof buf);
  fs_posix_close(fd);
  fs_posix_unlink(path.c_str());
  // A failed read gives a negative n; it is turned into an empty string because the cast to size_t
  // would make it a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), data);
}

TEST_F(TnUpload, OtherSessionsNeitherFeedNorDropTheUpload) {
  session_run a;
  ASSERT_TRUE(a.start(TN_STATE_LOGGED_IN));
  read_until(a.client, "unit> ", 3000);
  send_text(a.client, "app_load two.bin\r\n");
  ASSERT_NE(read_until(a.client, "cancel) ...\r\n", 2000).find("Waiting for"), std::string::npos);
  // A second session starts, types a line and ends while the upload waits.
  {
    // The inner block ends the second session completely before the first one sends its data, so
    // both its start and its end fall within the waiting upload.
    session_run b;
    ASSERT_TRUE(b.start(TN_STATE_LOGGED_IN));
    read_until(b.client, "unit> ", 3000);
    send_text(b.client, "typed elsewhere\r\n");
    // The ordinary answer to an unknown line shows that this text went to the command table and
    // not into the waiting upload.
    EXPECT_NE(read_until(b.client, "unit> ", 2000).find("===> typed elsewhere\r\n"),
              std::string::npos);
    send_text(b.client, "quit\r\n");
    EXPECT_TRUE(b.wait_done());
  }
  send_text(a.client, std::string("only this") + "\x04");
  std::string got = read_until(a.client, "checksum", 3000);
  ASSERT_NE(got.find("saving file "), std::string::npos) << got;
  // Read straight from the host folder behind the drive. Text from the other session or the 0x04
  // byte would make the content differ.
  EXPECT_EQ(file_text(dir + "/two.bin"), "only this");
}

TEST_F(TnUpload, AppLoadRefusesPathsOffTheDrive) {
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  send_text(run.client, "app_load ../../etc/passwd\r\n");
  std::string got = read_until(run.client, "unit> ", 2000);
  // The name is turned down with the usage text before the command starts to wait for data, so no
  // upload is left pending.
  EXPECT_NE(got.find("Usage: app_load <filename>\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Waiting for"), std::string::npos) << got;
}

}  // namespace

namespace {

// A web server for a single request, run on its own thread. request is a plain string, so the test
// may read it only after done is set.
struct web_stub {
  int listener = -1;
  std::string request;
  std::atomic<int> done{0};
  static void serve(int, void *p) {
    auto *w = static_cast<web_stub *>(p);
    pollfd pf{w->listener, POLLIN, 0};
    // If nobody connects within 3 s the thread still ends and sets done, with request left empty.
    if (poll(&pf, 1, 3000) == 1) {
      int c = accept(w->listener, nullptr, nullptr);
      w->request = read_until(c, "\r\n\r\n", 2000);
      // The body is 500 bytes, the size the command has to report, so the header must not be
      // counted. There is no Content-Length: closing the connection marks the end of the body.
      std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(500, 'w');
      send_text(c, reply);
      close(c);
    }
    w->done = 1;
  }
};

TEST(TnNetread, ReadsAPageFromTheWebPort) {
  web_stub w;
  w.listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(w.listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(w.listener, 1), 0);
  ASSERT_EQ(getsockname(w.listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  int saved = g_unit_options.port_offset;
  // The web port is 80 plus the offset.
  g_unit_options.port_offset = ntohs(sa.sin_port) - 80;
  ASSERT_NE(ztthread_create("web-stub", web_stub::serve, 0, &w, 65536, 10), nullptr);
  dispatch_call c{"NETREAD index.html", -1};
  std::string out = capture(run_dispatch, &c);
  // Restored before the checks, because the offset applies to the whole process.
  g_unit_options.port_offset = saved;
  // The stub works on the local w and its listener, so the test waits for it, up to 4 s, before
  // closing the socket and reading the request.
  for (int i = 0; i < 400 && !w.done; i++) usleep(10000);
  close(w.listener);
  EXPECT_EQ(c.result, 0);
  // The command puts the slash in front of the name and ends the request with an empty line.
  EXPECT_EQ(w.request, "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_NE(out.find("File size 500 bytes\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Open "), std::string::npos) << out;
}

}  // namespace

namespace {

class TnSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    tn_login_ops_set(&FAKE_OPS);
    snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "unit> ");
  }
  void TearDown() override {
    tn_login_ops_set(nullptr);
    // -1 takes the forced mode away again; 0 and 1 force it off and on.
    tn_engineering_mode_force(-1);
    fake_has_users = 1;
  }
};

TEST_F(TnSerial, WithoutUsersOpenOnlyInEngineeringMode) {
  fake_has_users = 0;
  struct {
    int engmode;
    bool open;
  } cases[] = {{0, false}, {1, true}};
  for (auto &c : cases) {
    // Forced before the session starts, since it decides whether a console without users opens at
    // all.
    tn_engineering_mode_force(c.engmode);
    session_run run;
    // Must be set before start(), which launches the session.
    run.serial = true;
    ASSERT_TRUE(run.start());
    std::string got = read_until(run.client, "unit> ", 2000);
    EXPECT_EQ(got.find("unit> ") != std::string::npos, c.open) << got;
    // No telnet negotiation on a serial console.
    EXPECT_EQ(got.find('\xff'), std::string::npos);
    if (c.open) {
      // A serial console echoes what is typed.
      send_text(run.client, "mask 9\r");
      std::string out = read_until(run.client, "Input 9, output 9\r\n", 2000);
      // The answer starts with the six typed characters, which therefore came back before the
      // command's own output.
      EXPECT_EQ(out.substr(0, 6), "mask 9") << out;
      send_text(run.client, "\x04");
    }
    // The refused row gets no input, so that session has to end by itself; the open one ends on
    // the 0x04 byte.
    EXPECT_TRUE(run.wait_done(3000));
  }
}

TEST_F(TnSerial, WithUsersAsksForTheUserName) {
  fake_has_users = 1;
  session_run run;
  run.serial = true;
  ASSERT_TRUE(run.start());
  std::string got = read_until(run.client, "Username: ", 2000);
  EXPECT_NE(got.find("Username: "), std::string::npos) << got;
  send_text(run.client, "quit\r\x04");
  EXPECT_TRUE(run.wait_done(3000));
}

}  // namespace

#include "config/eeprom.h"
#include "core/os/os_assert.h"

namespace {

TEST(TnHexEeprom, SecretsAreMasked) {
  // Both records are zero except for the four texts copied in below, so each text found in the
  // dump can come from one field only.
  uint8_t cal[EEPROM_CAL_SIZE] = {};
  uint8_t boot[EEPROM_BOOT_SIZE] = {};
  memcpy(cal + EEPROM_CAL_SERIAL, "SER-0042", 8);
  memcpy(cal + EEPROM_CAL_TEXT2, "PIN97531", 8);  // the PIN text
  memcpy(boot + EEPROM_BOOT_SITE_NAME, "SITEALPHA", 9);
  memcpy(boot + EEPROM_BOOT_PASSWORD, "hunter2", 7);
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  tn_hex_eeprom_dump(out, cal, boot);
  // The stream must be closed before buf and len are read, because open_memstream updates them on
  // a flush or close. The buffer then belongs to the caller, who frees it.
  fclose(out);
  std::string text(buf, len);
  free(buf);
  // Other fields show as hex and text.
  EXPECT_NE(text.find("SER-0042"), std::string::npos) << text;
  // The hex of "SER-", the first four characters of the serial number.
  EXPECT_NE(text.find("53 45 52 2D "), std::string::npos) << text;
  EXPECT_NE(text.find("SITEALPHA"), std::string::npos) << text;
  // Neither the secret's text nor its bytes appear.
  for (const char *secret : {"PIN97531", "hunter2", "50 49 4E 39", "68 75 6E 74"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("** ** ** "), std::string::npos);
  // Both records, 16 bytes a row.
  EXPECT_NE(text.find("Calibration data (368 bytes)\r\n"), std::string::npos);
  EXPECT_NE(text.find("Boot data (588 bytes)\r\n"), std::string::npos);
  // 0x240 is 576, the start of the last row of the 588-byte boot record. The 368-byte calibration
  // record ends before that offset, so this row can only belong to the boot data.
  EXPECT_NE(text.find("\r\n0240: "), std::string::npos);
}

TEST(TnFsread, ReadsAFileThrough) {
  char tmpl[] = "/tmp/unit-fsread-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(fileio_mount(dir.c_str(), "/fsrdrv", "hostdir"), 0);
  FILE *f = fopen((dir + "/data.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // With a buffer of 512 the file takes five full reads (2560 bytes) and a last one of 440, so the
  // total must include a partly filled buffer.
  std::string data(3000, 'z');
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  // The rows cover a given buffer size, the default one, a missing file, and size 0, which is
  // refused with the usage text.
  struct {
    const char *line;
    const char *want;
  } cases[] = {
      {"FSREAD /fsrdrv/data.bin 512", "File size 3000 bytes\r\n"},
      {"fsread /fsrdrv/data.bin", "Read file /fsrdrv/data.bin\r\n"},
      {"FSREAD /fsrdrv/none.bin", "Failed to open /fsrdrv/none.bin, "},
      {"FSREAD /fsrdrv/data.bin 0", "Usage: fsread file <buffer size>\r\n"},
  };
  for (auto &c : cases) {
    dispatch_call call{c.line, -1};
    std::string out = capture(run_dispatch, &call);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.line << ": " << out;
  }
  fileio_umount("/fsrdrv");
  std::filesystem::remove_all(dir);
}

// Atomic because the test below polls it after the command has returned, when the restart may come
// from another thread.
std::atomic<int> g_board_action{0};
void board_hook(int action, const char *) { g_board_action = action; }

TEST(TnReset, RestartsTheUnit) {
  // The hook only records the action. The previous one is kept and put back before the checks, so
  // a failure does not leave this one installed.
  os_board_hook_fn previous = os_set_board_hook(board_hook);
  g_board_action = 0;
  dispatch_call c{"RESET", -1};
  std::string out = capture(run_dispatch, &c);
  os_set_board_hook(previous);
  EXPECT_EQ(out, "Syncing drives and shutting down peripherals\r\n");
  EXPECT_EQ(g_board_action, OS_BOARD_RESTART);
}

TEST(TnShutdown, RestartsAfterTheDelay) {
  os_board_hook_fn previous = os_set_board_hook(board_hook);
  g_board_action = 0;
  dispatch_call bad{"SHUTDOWN", -1};
  EXPECT_NE(capture(run_dispatch, &bad).find("Usage: shutdown"), std::string::npos);
  // A line without a delay must print the usage and leave the unit running.
  EXPECT_EQ(g_board_action, 0);
  dispatch_call c{"shutdown 0", -1};
  std::string out = capture(run_dispatch, &c);
  // The restart can come after the command has returned, so the test waits up to 3 s and keeps its
  // hook installed until then.
  for (int i = 0; i < 300 && g_board_action == 0; i++) usleep(10000);
  os_set_board_hook(previous);
  EXPECT_EQ(out, "\r\nSystem shutdown!\r\nRecording halted, system will reboot in 0 seconds...\r\n");
  EXPECT_EQ(g_board_action, OS_BOARD_RESTART);
}

TEST(TnDebug, SwitchesTheDebugPortOutput) {
  // "on" follows "off" so that the debug port does not stay switched off for later tests; the bad
  // word only prints the usage.
  struct {
    const char *line;
    const char *want;
  } cases[] = {
      {"DEBUG OFF", "Debug port output off\r\n"},
      {"debug on", "Debug port output on\r\n"},
      {"DEBUG maybe", "Usage: debug on|off\r\n"},
  };
  for (auto &c : cases) {
    dispatch_call call{c.line, -1};
    EXPECT_EQ(capture(run_dispatch, &call), c.want) << c.line;
  }
}

TEST_F(TnSession, BreakTakesAnAddressOnlyInEngineeringMode) {
  struct {
    int engmode;
    const char *want;
  } cases[] = {
      {0, "BREAK is only allowed in engineering mode\r\n"},
      {1, "User Break 0x1F00\n"},
  };
  for (auto &c : cases) {
    tn_engineering_mode_force(c.engmode);
    session_run run;
    ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
    read_until(run.client, "unit> ", 3000);
    send_text(run.client, "break\r\n");
    // The address is asked for only in engineering mode. In the other row the refusal comes at
    // once, and an address sent there would be read as a command.
    if (c.engmode) {
      std::string ask = read_until(run.client, "Break address (hex): ", 2000);
      EXPECT_NE(ask.find("Break address (hex): "), std::string::npos) << ask;
      send_text(run.client, "1F00\r\n");
    }
    std::string out = read_until(run.client, "unit> ", 3000);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    if (c.engmode) {
      // The typed digits are read as hex without a 0x in front: "1F00" is 7936.
      EXPECT_EQ(tn_user_break_address(), 0x1F00u);
    }
  }
  // The fixture's TearDown does not touch the forced mode, so it is released here.
  tn_engineering_mode_force(-1);
}

TEST(TnListings, ServedByTheirModules) {
  struct {
    const char *line;
    const char *want;
  } cases[] = {
      {"hosts", "Host table\r\n"},
      {"CONNECTIONS", "Profile table\r\n"},
      {"firewall log", "Firewall log\r\n"},
      {"COMMUNICATOR M\\STATUS", "Communicator not supported on this product\r\n"},
  };
  for (auto &c : cases) {
    dispatch_call call{c.line, -1};
    std::string out = capture(run_dispatch, &call);
    EXPECT_EQ(call.result, 0) << c.line;
    // The placeholder for a missing subsystem says "not available", so its absence shows that a
    // real module answered. The communicator's "not supported" text does not contain those words.
    EXPECT_EQ(out.find("not available"), std::string::npos) << c.line << ": " << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.line << ": " << out;
  }
}

}  // namespace

#include "core/log/logger.h"
#include "tests/config/flash_test_env.h"

namespace {

std::string file_text(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  // A missing file gives a text of its own, so it is not mistaken for an empty one.
  if (!f) return "<none>";
  std::string text;
  char buf[4096];
  // Appends by count and not as a C string, so zero bytes in the file are kept. The loop ends on
  // 0, at the end of the file or on an error.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

TEST_F(TnUpload, LogfileWritesTheDebugTextOnTheApplicationDrive) {
  flash_log_capture log;  // the logger runs and keeps its debug backlog
  // Written before any command, so that it is already in the debug text that each accepted row
  // saves.
  logger_print(LOG_DEBUG, "TNTEST: marker for the log file\n");
  // Without a name the text goes to logs/tn_log.txt, and the drive name matches in either case. A
  // path that climbs out of the drive or names another drive is refused.
  struct {
    const char *line;
    const char *want;
    const char *file;  // under the drive's folder, "" when none is written
  } cases[] = {
      {"LOGFILE", "Saved ", "logs/tn_log.txt"},
      {"logfile saved.txt", "Saved ", "saved.txt"},
      {"LOGFILE saved2.txt UPLDRV", "Saved ", "saved2.txt"},
      {"LOGFILE ../../tmp/escape.txt", "Usage: logfile", ""},
      {"LOGFILE x.txt hdd0", "LOGFILE writes only to the application drive upldrv\r\n", ""},
  };
  for (auto &c : cases) {
    dispatch_call call{c.line, -1};
    std::string out = capture(run_dispatch, &call);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.line << ": " << out;
    if (c.file[0]) {
      EXPECT_NE(out.find("Please wait while debug buffer is saved ...\r\n"), std::string::npos);
      EXPECT_NE(file_text(dir + "/" + c.file).find("TNTEST: marker for the log file"),
                std::string::npos)
          << c.line;
    } else {
      // A refusal must come before the save is announced.
      EXPECT_EQ(out.find("Please wait"), std::string::npos) << c.line;
    }
  }
  // Two levels up from the drive's folder below /tmp is the root, so the refused name would have
  // ended up as /tmp/escape.txt.
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape.txt"));
}

}  // namespace

namespace {

TEST_F(TnSession, EachRefusedPasswordPausesLonger) {
  flash_log_capture log;
  // Replaces the 0 from SetUp, which would leave no pause to see. The nth refusal waits n times
  // this value, so three of them give 20, 40 and 60 ms.
  tn_cmd_set_login_delay_ms(20);
  session_run run;
  ASSERT_TRUE(run.start());
  read_until(run.client, "Username: ", 3000);
  // Three rounds are the most possible here, because the fourth user name ends the session.
  for (int i = 0; i < 3; i++) {
    send_text(run.client, "admin\r\n");
    read_until(run.client, "Password: ", 2000);
    send_text(run.client, "wrong\r\n");
    read_until(run.client, "Username: ", 2000);
  }
  std::string text = log.take();
  size_t a = text.find("TN_CMD: login refused, pausing 20 ms\n");
  size_t b = text.find("TN_CMD: login refused, pausing 40 ms\n");
  size_t c = text.find("TN_CMD: login refused, pausing 60 ms\n");
  EXPECT_NE(a, std::string::npos) << text;
  EXPECT_NE(b, std::string::npos) << text;
  EXPECT_NE(c, std::string::npos) << text;
  // The positions in the log must rise too, so the pauses grow in the order of the attempts.
  EXPECT_TRUE(a < b && b < c);
}

}  // namespace

namespace {

TEST_F(TnSession, MciSecretsStayOutOfTheActivityLog) {
  flash_log_capture started;  // the logger runs
  // Attached before the session starts, so that the ring receives every line the session logs.
  logger_ring *user_log = logger_attach(LOG_USER);
  ASSERT_NE(user_log, nullptr);
  tn_cmd_set_mci_handler(record_mci);
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  command(run, "\x1bM\\PASSWORD\\oldpw1\\newpw2\\newpw2");
  // Lower case, to show that the masking does not depend on how the command is typed.
  command(run, "\x1bm\\pin_num\\4711");
  // A command without a secret, as a counter-check: it must appear in the log in full.
  command(run, "\x1bM\\ENQUIRE\\SNUM");
  tn_cmd_set_mci_handler(process_mci_msg);
  // The log is written out first; without this the ring could be read before the last commands
  // reach it, and a missing secret would prove nothing.
  EXPECT_EQ(logger_flush(5000), 0);
  std::string text;
  char buf[4096];
  for (int n; (n = logger_ring_read(user_log, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  logger_detach(user_log);
  for (const char *secret : {"oldpw1", "newpw2", "4711"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  // The command name stays readable, and one mask stands for all three passwords, so not even
  // their number is logged.
  EXPECT_NE(text.find("<esc>M\\PASSWORD\\****"), std::string::npos) << text;
  EXPECT_NE(text.find("<esc>m\\pin_num\\****"), std::string::npos) << text;
  EXPECT_NE(text.find("<esc>M\\ENQUIRE\\SNUM"), std::string::npos) << text;
  // The masking affects the log only: the handler still receives its message unchanged.
  EXPECT_EQ(g_mci_message, "M\\ENQUIRE\\SNUM");
}

}  // namespace

#include "console/ping.h"

namespace {

TEST(TnPing, ConsoleCommandPingsTheHost) {
  dispatch_call usage{"PING", -1};
  // The usage check needs no ICMP socket, so it runs before the test may be skipped.
  EXPECT_EQ(capture(run_dispatch, &usage), "Usage: ping <host> [count]\r\n");
  if (!ping_permitted()) GTEST_SKIP() << "no ICMP socket: not root and ping_group_range closed";
  dispatch_call c{"ping 127.0.0.1 1", -1};
  std::string out = capture(run_dispatch, &c);
  EXPECT_NE(out.find("PING: server 127.0.0.1\r\n"), std::string::npos) << out;
  // Numbering starts at 0, so a count of 1 gives only icmp_seq=0 and the summary reports one
  // packet.
  EXPECT_NE(out.find("PING: 64 bytes from 127.0.0.1: icmp_seq=0, time="), std::string::npos) << out;
  EXPECT_NE(out.find("PING: Sent 1 packets, received 1 OK, 0 bad\r\n"), std::string::npos) << out;
}

}  // namespace

#include "fs/fs_path.h"

namespace {

void logical_names_call(void *p) {
  // Sets the name just before the command and sets it back to null right after, so that the entry
  // does not show up in other tests.
  fs_set_logname("/TNLOGTEST", "/tnlogdrv/dir");
  run_dispatch(p);
  fs_set_logname("/TNLOGTEST", nullptr);
}

TEST(TnLogicalNames, ListsTheLogNames) {
  dispatch_call c{"logical names", -1};
  std::string out = capture(logical_names_call, &c);
  EXPECT_EQ(c.result, 0);
  EXPECT_NE(out.find("Logical names: "), std::string::npos) << out;
  // Searched without its leading slash, so the check does not depend on whether the listing prints
  // one.
  EXPECT_NE(out.find("TNLOGTEST"), std::string::npos) << out;
  EXPECT_NE(out.find("/tnlogdrv/dir\r\n"), std::string::npos) << out;
}

}  // namespace
