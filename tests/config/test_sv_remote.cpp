// The variable reader: applying lines into registered memory (bounds,
// types, sources), the table limit, the remote reader "rsrv" against a
// loopback server, and the local reader on the variable stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/sv_remote.h"
#include "config/sys_vars.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::log_capture;
using sv_test::uname;
using sv_test::wait_for;

// The reader's table belongs to the process, not to a test, so it is emptied on both sides of each
// test. Otherwise entries left by one test would use up slots and keep pointers into a stack frame
// that is gone.
struct SvRemote : ::testing::Test {
  void SetUp() override { svars_reader_clear(); }
  void TearDown() override {
    // Both readers are stopped before the table they fill is cleared. The results are ignored
    // because a test may have stopped its reader already, and a second stop returns -1.
    svars_reader_stop();
    svars_reader_local_stop();
    svars_reader_clear();
  }
};

// Targets for the registered entries. The order of the fields matters: guard directly follows arr,
// so a fifth int written through "r_arr" would land in it and show up.
struct memory {
  int32_t i = 0;
  uint32_t u = 0;
  int16_t sh = 0;
  uint16_t ush = 0;
  char str[8] = {};
  int32_t arr[4] = {};
  // Serves twice: as the tripwire behind arr, and as the storage of "r_local", which remote lines
  // must not reach.
  int32_t guard = 0x5A5A5A5A;
  char strs[3][5] = {};
  uint32_t ip = 0;
};

// Each line goes straight into the parser without a connection. The result is 1 when a value was
// applied, 0 when the source has no entry of that name, and -1 when the line, its index, its value
// or the entry's type is refused.
TEST_F(SvRemote, ParseLineTable) {
  memory m;
  ASSERT_EQ(svars_reader_register("r_int", &m.i, 4, 1, SV_INT, 0, SVR_SOURCE_REMOTE), 0);
  ASSERT_EQ(svars_reader_register("r_uint", &m.u, 4, 1, SV_UINT, 0, SVR_SOURCE_REMOTE), 0);
  ASSERT_EQ(svars_reader_register("r_short", &m.sh, 2, 1, SV_SHORT, 0, SVR_SOURCE_REMOTE), 0);
  ASSERT_EQ(svars_reader_register("r_ushort", &m.ush, 2, 1, SV_USHORT, 0, SVR_SOURCE_REMOTE), 0);
  ASSERT_EQ(svars_reader_register("r_str", m.str, 8, 1, SV_STRING, 0, SVR_SOURCE_REMOTE), 0);
  // Element size and element count are separate arguments, and SVR_ARRAY is what goes with a
  // bracket index and a comma list.
  ASSERT_EQ(svars_reader_register("r_arr", m.arr, 4, 4, SV_INT | SVR_ARRAY, 0, SVR_SOURCE_REMOTE),
            0);
  ASSERT_EQ(svars_reader_register("r_strs", m.strs, 5, 3, SV_STRING | SVR_ARRAY, 0,
                                  SVR_SOURCE_REMOTE),
            0);
  // Registration accepts this type; the refusal comes only when a line is applied to it, which the
  // "r_ip" row below expects.
  ASSERT_EQ(svars_reader_register("r_ip", &m.ip, 4, 1, SV_IPADDR, 0, SVR_SOURCE_REMOTE), 0);
  ASSERT_EQ(svars_reader_register("r_local", &m.guard, 4, 1, SV_INT, 0, SVR_SOURCE_LOCAL), 0);

  struct row {
    const char *line;
    int result;
  } rows[] = {
      {"r_int=-42", 1},
      {"R_UINT=4000000000\r", 1},
      {"r_short=-7", 1},
      {"r_ushort=65535", 1},
      {"r_str=\"hello world\"", 1},
      {"r_arr[0]=1,2,3,4,5,6", 1},
      {"r_arr[2]=9", 1},
      {"r_arr[4]=1", -1},
      {"r_strs[0]=\"ab,c\",\"toolong\",x", 1},
      {"r_int=abc", -1},
      {"r_ip=1.2.3.4", -1},
      {"no_equals_sign", -1},
      {"unknown_var=5", 0},
      {"r_local=5", 0},
  };
  log_capture log;
  // The rows share one memory and build on each other, so their order counts:
  // "r_arr[0]=1,2,3,4,5,6" stores 1,2,3,4, then "r_arr[2]=9" replaces the 3, leaving 1,2,9,4.
  for (const row &r : rows)
    EXPECT_EQ(svars_reader_parse_line(r.line, SVR_SOURCE_REMOTE), r.result) << r.line;
  EXPECT_EQ(m.i, -42);
  // 4000000000 is above the signed limit of 2147483647, so it arrives only if parsed as unsigned.
  // Its line also has an upper-case name and a trailing '\r', neither of which may matter.
  EXPECT_EQ(m.u, 4000000000u);
  EXPECT_EQ(m.sh, -7);
  EXPECT_EQ(m.ush, 65535);
  EXPECT_STREQ(m.str, "hello w") << "cut to the element with its NUL";
  EXPECT_EQ(m.arr[0], 1);
  EXPECT_EQ(m.arr[1], 2);
  EXPECT_EQ(m.arr[2], 9);
  EXPECT_EQ(m.arr[3], 4);
  EXPECT_EQ(m.guard, 0x5A5A5A5A) << "nothing written past the array, local entry untouched";
  // A comma inside quotes belongs to the text, so three pieces fill three elements. "toolong" is
  // cut to four characters plus the NUL in its five bytes, and the unquoted x is accepted as well.
  EXPECT_STREQ(m.strs[0], "ab,c");
  EXPECT_STREQ(m.strs[1], "tool");
  EXPECT_STREQ(m.strs[2], "x");
  EXPECT_EQ(m.ip, 0u);
  EXPECT_TRUE(log.has("SVARS_READER: no '=' sign in definition of \"no_equals_sign\""));
  EXPECT_TRUE(log.has("SVARS_READER: Unsupported data type (12) for \"r_ip\""));
  // A plain string keeps its commas.
  ASSERT_EQ(svars_reader_parse_line("r_str=a, b", SVR_SOURCE_REMOTE), 1);
  EXPECT_STREQ(m.str, "a, b");
  // The local reader fills its own entry.
  ASSERT_EQ(svars_reader_parse_line("r_local=5", SVR_SOURCE_LOCAL), 1);
  EXPECT_EQ(m.guard, 5);
}

// The first half feeds one bad argument per call, the second fills the table to its limit.
TEST_F(SvRemote, RegisterRefusesBadEntriesAndAFullTable) {
  int32_t word = 0;
  char text[4];
  EXPECT_EQ(svars_reader_register(nullptr, &word, 4, 1, SV_INT, 0, 1), -1);
  EXPECT_EQ(svars_reader_register("x", nullptr, 4, 1, SV_INT, 0, 1), -1);
  EXPECT_EQ(svars_reader_register("x", &word, 2, 1, SV_INT, 0, 1), -1) << "an int is 4 bytes";
  EXPECT_EQ(svars_reader_register("x", text, 0, 1, SV_STRING, 0, 1), -1);
  EXPECT_EQ(svars_reader_register("x", text, 4, 0, SV_STRING, 0, 1), -1);
  // Brackets are refused in a registered name, since in a line they carry the element index.
  EXPECT_EQ(svars_reader_register("x[1]", text, 4, 1, SV_STRING, 0, 1), -1);
  EXPECT_EQ(svars_reader_register(std::string(40, 'n').c_str(), text, 4, 1, SV_STRING, 0, 1), -1);
  // A refused registration must not use up a slot.
  EXPECT_EQ(svars_reader_count(), 0);
  // The same name is accepted again and again, each time taking a new slot, so the limit counts
  // entries and not distinct names.
  for (int i = 0; i < SVR_ENTRIES; i++)
    ASSERT_EQ(svars_reader_register("x", &word, 4, 1, SV_INT, 0, 1), 0) << i;
  log_capture log;
  EXPECT_EQ(svars_reader_register("x", &word, 4, 1, SV_INT, 0, 1), -1);
  EXPECT_TRUE(log.has("SVARS_READER: exceeded svars table entries"));
  EXPECT_EQ(svars_reader_count(), SVR_ENTRIES);
}

// A loopback listener the reader connects to.
struct listener {
  // The port stays 0 when any step of the setup fails, so a test checks for port > 0 before it
  // starts the reader.
  int sock = -1;
  int port = 0;
  listener() {
    sock = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port asked for is 0 and the kernel picks a free one. getsockname
    // then reads the chosen port back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(sock, 4) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  // Closes the listening socket only; a connection returned by take belongs to the test that took
  // it.
  ~listener() { close(sock); }
  // Waits with poll before accepting, because accept alone would block the test forever if the
  // reader never connected. Returns -1 when the time runs out.
  int take(int ms = 5000) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept(sock, nullptr, nullptr);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }
};

// With MSG_NOSIGNAL a closed connection makes the assertion fail instead of ending the whole test
// process with SIGPIPE. The assertion leaves only this helper, not the calling test.
void send_text(int s, const std::string &text) {
  ASSERT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

TEST_F(SvRemote, RemoteReaderAppliesServerLinesAndReconnects) {
  int32_t value = 0;
  char text[16] = {};
  ASSERT_EQ(svars_reader_register("rem_value", &value, 4, 1, SV_INT, 0, SVR_SOURCE_REMOTE), 0);
  ASSERT_EQ(svars_reader_register("rem_text", text, 16, 1, SV_STRING, 0, SVR_SOURCE_REMOTE), 0);
  listener server;
  ASSERT_GT(server.port, 0);
  log_capture log;
  ASSERT_EQ(svars_reader_start(server.server().c_str()), 0);
  EXPECT_TRUE(log.wait("SVARS_READER: Starting remote svar reader"));
  int c = server.take();
  ASSERT_GE(c, 0);
  // The reader sets this in its own time, so it is polled and not checked once.
  EXPECT_TRUE(wait_for([] { return svars_reader_connected() == 1; }));
  EXPECT_TRUE(log.wait("SVARS_READER: server connected to " + server.server() + "\r\n"));
  // Lines end in "\r\n" or "\n\r"; a line past the limit is dropped whole.
  send_text(c, "rem_value=5\r\nrem_text=\"abc\"\n\r");
  // If the overlong line were cut instead of dropped, its nines would replace the 5 that is
  // checked below.
  send_text(c, "rem_value=" + std::string(SVR_LINE_MAX + 10, '9') + "\r\n");
  send_text(c, "rem_text=\"after\"\r\n");
  // "after" is the last line sent, so its arrival shows that the earlier lines were handled, and
  // value can then be compared without another wait.
  EXPECT_TRUE(wait_for([&] { return strcmp(text, "after") == 0; }));
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(log.wait("SVARS_READER: svars line overflow"));
  // The server goes: the reader says so and connects again.
  close(c);
  EXPECT_TRUE(log.wait("SVARS_READER: server disconnected from " + server.server()));
  // The listener was never closed, so the reader can connect a second time. The entries stay
  // registered across the gap, as the 6 shows.
  c = server.take();
  ASSERT_GE(c, 0);
  send_text(c, "rem_value=6\r\n");
  EXPECT_TRUE(wait_for([&] { return value == 6; }));
  EXPECT_EQ(svars_reader_stop(), 0);
  EXPECT_TRUE(log.wait("SVARS_READER: rss "));
  EXPECT_TRUE(log.has("terminating ( status="));
  EXPECT_EQ(svars_reader_connected(), 0);
  // No reader is running any more, so the second stop reports -1.
  EXPECT_EQ(svars_reader_stop(), -1);
  close(c);
}

TEST_F(SvRemote, SilentServerTimesOut) {
  listener server;
  // Shortened before the start so the test need not sit through the default. The server accepts
  // and then sends nothing, which is what makes the reader give up.
  svars_reader_set_idle_timeout_ms(300);
  log_capture log;
  ASSERT_EQ(svars_reader_start(server.server().c_str()), 0);
  int c = server.take();
  ASSERT_GE(c, 0);
  EXPECT_TRUE(log.wait("SVARS_READER: Server connection timed out from " + server.server()));
  int again = server.take();
  EXPECT_GE(again, 0) << "connects again after the time-out";
  // The setting outlives the test and the fixture does not reset it, so the default is put back
  // here.
  svars_reader_set_idle_timeout_ms(SVR_IDLE_TIMEOUT_MS);
  EXPECT_EQ(svars_reader_stop(), 0);
  close(c);
  if (again >= 0) close(again);
}

// Each text breaks one rule: empty, three octets, no port, an octet above 255, port 0, a port
// above 65535, or a character behind the port.
TEST_F(SvRemote, StartRefusesBadServerText) {
  for (const char *bad : {"", "1.2.3:80", "1.2.3.4", "1.2.3.256:80", "1.2.3.4:0",
                          "1.2.3.4:70000", "1.2.3.4:80x"})
    EXPECT_EQ(svars_reader_start(bad), -1) << bad;
  EXPECT_EQ(svars_reader_start(nullptr), -1);
}

TEST_F(SvRemote, LocalReaderFollowsTheStore) {
  std::string name = uname("local");
  // Static because the store keeps the pointer after the test ends; the assignment below resets it
  // when the test is run again in one process.
  static int32_t stored;
  stored = 0;
  ASSERT_NE(sv_create_system(name.c_str(), SV_INT, &stored, 4, 1, nullptr, 0), nullptr);
  // Starts at -1 so that the 0 expected later can only have come from the stream's initial list.
  int32_t copy = -1;
  ASSERT_EQ(svars_reader_register(name.c_str(), &copy, 4, 1, SV_INT, 0, SVR_SOURCE_LOCAL), 0);
  log_capture log;
  ASSERT_EQ(svars_reader_local_start(), 0);
  EXPECT_TRUE(log.wait("SVARS_READER: Opened svars stream successfully (/tool/svars)"));
  EXPECT_TRUE(wait_for([&] { return copy == 0; }));
  // The change travels from the store through the variable stream to the local reader, which
  // writes it into copy; nothing here touches copy directly.
  ASSERT_EQ(set_sysvar(name.c_str(), "1234"), 0);
  EXPECT_TRUE(wait_for([&] { return copy == 1234; }));
  EXPECT_EQ(svars_reader_local_stop(), 0);
}

}  // namespace
