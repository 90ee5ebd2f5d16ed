// Telnet option negotiation of a console session, with the raw bytes a
// client sends and receives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "config/config_block.h"
#include "console/telnet_opt.h"
#include "console/tn_cmd.h"
#include "console_test_util.h"

using console_test::read_until;
using console_test::send_text;
using console_test::session_run;

namespace {

// Every name and password is accepted, so the logins here cannot fail on credentials and the tests
// can look at the option bytes alone.
int has_users(const char *) { return 1; }
int known(const char *, int) { return 1; }
int valid(const char *, const char *, int) { return 1; }
void log_access(const char *, int, int) {}
const tn_login_ops OPS = {has_users, known, valid, log_access};

// Takes ints so that 0xFF needs no cast at the call, and builds by push_back so that a 0x00 byte
// stays in the string instead of ending it.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

class TelnetOpt : public ::testing::Test {
 protected:
  void SetUp() override {
    tn_login_ops_set(&OPS);
    tn_cmd_set_login_delay_ms(0);
    snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "unit> ");
  }
  void TearDown() override {
    tn_login_ops_set(nullptr);
    tn_cmd_set_login_delay_ms(1000);
  }
};

TEST_F(TelnetOpt, OpeningNegotiationAndTerminalType) {
  session_run run;
  // Taken before the start so that the session's listening time is counted. The 400 ms limit below
  // leaves slack under the half second.
  uint32_t start = timerfn_get_ms();
  ASSERT_TRUE(run.start(TN_STATE_USER));
  std::string got = read_until(run.client, "Username: ", 3000);
  // The session first listens for half a second, then asks for the
  // terminal type and offers to echo.
  EXPECT_GE(timerfn_elapsed_ms(start), 400u);
  // Stops the test here if fewer than the six compared bytes arrived.
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got.substr(0, 6), bytes({0xFF, 0xFD, 0x18, 0xFF, 0xFB, 0x01}));
  send_text(run.client, "admin\r\n");
  read_until(run.client, "Password: ", 2000);
  send_text(run.client, "secret\r\n");
  read_until(run.client, "unit> ", 3000);

  // All rows run in one session, so option state carries over: BINARY is agreed by the DO row
  // before the DONT row turns it off again. Reordering the rows can change the replies.
  struct {
    std::string sent;
    std::string want;
  } cases[] = {
      // WILL TERMINAL-TYPE after our DO: no reply but the SEND request.
      {bytes({0xFF, 0xFB, 0x18}), bytes({0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0})},
      // SUPPRESS-GO-AHEAD and an unknown option are refused.
      {bytes({0xFF, 0xFD, 0x03}), bytes({0xFF, 0xFC, 0x03})},
      {bytes({0xFF, 0xFB, 0x03}), bytes({0xFF, 0xFE, 0x03})},
      {bytes({0xFF, 0xFD, 0x2A}), bytes({0xFF, 0xFC, 0x2A})},
      // BINARY is agreed.
      {bytes({0xFF, 0xFD, 0x00}), bytes({0xFF, 0xFB, 0x00})},
      {bytes({0xFF, 0xFE, 0x00}), bytes({0xFF, 0xFC, 0x00})},
      // LINEMODE: WONT ECHO (echo mode 1), then the refusal.
      {bytes({0xFF, 0xFB, 0x22}), bytes({0xFF, 0xFC, 0x01, 0xFF, 0xFE, 0x22})},
  };
  for (auto &c : cases) {
    send_text(run.client, c.sent);
    std::string reply = read_until(run.client, c.want, 1000);
    EXPECT_NE(reply.find(c.want), std::string::npos)
        << "sent " << c.sent.size() << " bytes, got " << reply.size();
  }
  // A negative answer to an option that is already off gets no reply.
  send_text(run.client, bytes({0xFF, 0xFC, 0x2A}));
  // Silence is checked by reading for 300 ms and expecting nothing.
  EXPECT_EQ(read_until(run.client, "", 300), "");
}

TEST_F(TelnetOpt, DoEchoAfterOfferIsSilentAndEchoes) {
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  // DO ECHO accepts the session's own offer. Answering an acknowledgement could make the two ends
  // reply to each other without end.
  send_text(run.client, bytes({0xFF, 0xFD, 0x01}));
  EXPECT_EQ(read_until(run.client, "", 300), "");
  send_text(run.client, "ab");
  EXPECT_EQ(read_until(run.client, "ab", 1000), "ab");
}

TEST_F(TelnetOpt, EraseSequenceFollowsTerminalType) {
  struct {
    const char *type;
    std::string erase;
  } cases[] = {
      {"VT100", bytes({0x1B, 0x5B, 0x44, 0x20, 0x1B, 0x5B, 0x44})},
      {"TTY-33", bytes({0x08, 0x20, 0x08})},
  };
  for (auto &c : cases) {
    session_run run;
    ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
    read_until(run.client, "unit> ", 3000);
    send_text(run.client, bytes({0xFF, 0xFB, 0x18}));
    // Reads through the closing FF F0 of the SEND request so that those bytes do not turn up in
    // the later comparison.
    read_until(run.client, bytes({0xFF, 0xF0}), 1000);
    // The subnegotiation carries the name between FF FA 18 00 and FF F0; for VT100 that is 4 + 5 +
    // 2 = 11 bytes.
    std::string sb = bytes({0xFF, 0xFA, 0x18, 0x00}) + c.type + bytes({0xFF, 0xF0});
    send_text(run.client, sb + bytes({0xFF, 0xFD, 0x01}));
    // Gives the session time to take in the type and the echo option before the backspace arrives.
    usleep(100000);
    send_text(run.client, std::string("x") + char(8));
    std::string got = read_until(run.client, "unit> ", 1000);
    // Compares the echoed x and the erase sequence only: 1 + 7 bytes for VT100 (cursor left,
    // space, cursor left), 1 + 3 for TTY-33 (backspace, space, backspace).
    EXPECT_EQ(got.substr(0, 1 + c.erase.size()), "x" + c.erase) << c.type;
  }
}

TEST_F(TelnetOpt, ClosedPeerEndsTheSession) {
  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  close(run.client);
  // The descriptor is already closed, and its number may be reused, so it must not be closed again
  // through run.
  run.client = -1;
  EXPECT_TRUE(run.wait_done(3000));
}

}  // namespace

namespace {

// The telnet daemon's handler on one end of a loopback connection.
struct serve_run {
  int client = -1;
  int server = -1;
  int port = 0;
  int access = 0;
  // Starts at 99, which no row expects, so a handler that never returned cannot pass for 0 or -1.
  std::atomic<int> result{99};
  std::atomic<int> done{0};
  static void entry(int, void *p) {
    auto *r = static_cast<serve_run *>(p);
    r->result = tn_serve_socket(r->server, r->port, r->access);
    shutdown(r->server, SHUT_RDWR);
    close(r->server);
    // Stored after result and after the close, so a waiter that sees done can read the final
    // result.
    r->done = 1;
  }
  bool start(int p, int a) {
    // The fields are filled before the thread is created because entry reads them at once.
    port = p;
    access = a;
    if (!console_test::loopback_pair(&client, &server)) return false;
    return ztthread_create("tn-serve", entry, 0, this, 65536, 10) != nullptr;
  }
  bool wait_done() {
    // Gives up after 500 x 10 ms = 5 s, so a handler that hangs fails the test instead of stopping
    // it.
    for (int i = 0; i < 500 && !done; i++) usleep(10000);
    return done != 0;
  }
  ~serve_run() {
    // Closing the client end lets a handler that is still reading finish. The wait then keeps the
    // thread from using this object after it is gone.
    if (client >= 0) close(client);
    wait_done();
  }
};

TEST_F(TelnetOpt, ServeSocketByPort) {
  struct {
    int port;
    int eng_access;
    bool asks_login;
    int result;
  } cases[] = {
      {TN_PORT_TELNET, 0, true, 0},
      {TN_PORT_ENG_TELNET, 0, false, -1},  // "echo server disabled"
      {TN_PORT_ENG_TELNET, 1, true, 0},    // "open" still logs in
      {TN_PORT_ENG_TELNET, 2, true, 0},    // "password" asks for it
      {TN_PORT_ENG_TELNET, 3, true, 0},
      {2323, 1, false, -1},                // unknown port
  };
  for (auto &c : cases) {
    serve_run run;
    ASSERT_TRUE(run.start(c.port, c.eng_access));
    bool closed = false;
    std::string got = read_until(run.client, "Username: ", 3000, &closed);
    EXPECT_EQ(got.find("Username: ") != std::string::npos, c.asks_login) << c.port << got;
    // Not even the "open" setting may give a prompt before the login.
    EXPECT_EQ(got.find("unit> "), std::string::npos) << c.port;
    // The 0x04 byte ends the session at the user name prompt, which gives result 0; the refused
    // rows must return -1 without any input.
    if (c.asks_login) send_text(run.client, "\x04");
    EXPECT_TRUE(run.wait_done()) << c.port;
    EXPECT_EQ(run.result, c.result) << c.port;
  }
}

}  // namespace
