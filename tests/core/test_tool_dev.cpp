// The /tool device table: row matching, the named pipes, the null device,
// the logger reader and the serial ports with a real terminal program.
#include <gtest/gtest.h>

#include "tests/test_shell.h"
#include <errno.h>

#include <cstring>
#include <string>

#include "core/log/logger.h"
#include "core/tool/pipe_drv.h"
#include "core/tool/tool_dev.h"
#include "platform/uart_host.h"
#include "tests/core/os_test_util.h"

namespace {

struct open_case {
  const char *path;
  int want_errno;  // 0: the open succeeds
};

// Each row is opened through tool_open: a want_errno of 0 expects a usable descriptor that closes
// with 0, any other value expects -1 with exactly that errno. Names match whatever their case, so
// nil and NIL both open.
TEST(ToolDev, OpenMatchesRowsByPrefixAndRefusesOthers) {
  const open_case cases[] = {
      {"/tool/nil", 0},
      {"/tool/NIL", 0},
      {"/tool/dbg", 0},
      {"/tool/errlog", 0},
      {"/tool/xyz", EINVAL},
      {"/tool/abcdefghijklmnopq", EINVAL},  // 17 characters
      {"/tool/", EINVAL},
      {"/other/nil", EINVAL},
      {"/tool/telnet0", ENOENT},  // the row's driver refuses
      {"/tool/pipe", ENOENT},     // no pipe name
  };
  for (const open_case &c : cases) {
    // A value left by an earlier row could satisfy the check below, so errno is cleared first.
    errno = 0;
    int fd = tool_open(c.path, TOOL_O_RDWR);
    if (c.want_errno == 0) {
      EXPECT_GE(fd, 0) << c.path;
      EXPECT_EQ(tool_close(fd), 0);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.want_errno) << c.path;
    }
  }
}

TEST(ToolDev, NilReadLeavesBufferAndCountsLength) {
  int fd = tool_open("/tool/nil", TOOL_O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[8] = "abcdefg";
  // The read reports the full 7 bytes asked for but stores none, so the text and its terminator at
  // index 7 stay as they were.
  EXPECT_EQ(tool_read(fd, buf, 7), 7);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(tool_write(fd, "xyz", 3), 3);
  EXPECT_EQ(tool_ioctl(fd, 5, nullptr), 1);
  tool_close(fd);
  EXPECT_EQ(tool_read(fd, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(tool_close(-1), -1);
  EXPECT_EQ(tool_close(100000), -1);
}

TEST(ToolDev, PipeOpenedTwiceIsOnePipeAndSurvivesFirstClose) {
  int a = tool_open("/tool/pipe/shared", TOOL_O_RDWR);
  int b = tool_open("/tool/SPIPE/SHARED", TOOL_O_RDWR);  // same pipe, other row
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Counted while both handles are open, so the shared pipe is in it once. Closing a must leave
  // the number alone; closing b, the last handle, takes it down by one.
  int before = pipe_drv_count();
  EXPECT_EQ(tool_write(a, "hello", 5), 5);
  tool_close(a);
  EXPECT_EQ(pipe_drv_count(), before);  // still linked once
  char buf[16] = {};
  EXPECT_EQ(tool_read(b, buf, sizeof buf), 5);  // SPIPE waits, data is there
  EXPECT_STREQ(buf, "hello");
  tool_close(b);
  EXPECT_EQ(pipe_drv_count(), before - 1);
}

TEST(ToolDev, PipeReadsAreCutAndNonBlockingReadsReturnZero) {
  int fd = tool_open("/tool/pipe/bigread", TOOL_O_RDWR);
  ASSERT_GE(fd, 0);
  std::string big(40000, 'z');
  // 32768 bytes fill the pipe exactly, so one more byte is refused. A read of 100000 then returns
  // those 32768 rather than waiting for the rest.
  EXPECT_EQ(tool_write(fd, big.data(), 32768), 32768);
  EXPECT_EQ(tool_write(fd, "x", 1), 0);  // refused by a full pipe: 0
  std::string out(100000, 0);
  EXPECT_EQ(tool_read(fd, out.data(), 100000), 32768);
  EXPECT_EQ(tool_read(fd, out.data(), 10), 0);  // PIPE without blocking read
  tool_close(fd);
}

TEST(ToolDev, LongPipeNameUsesFirst31UpperCased) {
  std::string name(40, 'q');
  int a = tool_open(("/tool/pipe/" + name).c_str(), TOOL_O_RDWR);
  // The 40 q's are cut to 31 and folded to upper case, which gives the same name as 31 Q's; the
  // tail lies past the cut, so a and b share one pipe.
  int b = tool_open(("/tool/pipe/" + std::string(31, 'Q') + "different").c_str(), TOOL_O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(tool_write(a, "1", 1), 1);
  char c = 0;
  EXPECT_EQ(tool_read(b, &c, 1), 1);
  EXPECT_EQ(c, '1');
  tool_close(a);
  tool_close(b);
}

TEST(ToolDev, PipeHandlesOutOfRangeAreRefused) {
  char c;
  for (int h : {-1, 256, 1000}) {
    errno = 0;
    EXPECT_EQ(pipe_write(h, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pipe_read(h, &c, 1), -1);
    EXPECT_EQ(pipe_sread(h, &c, 1), -1);
    EXPECT_EQ(pipe_drv_close(h), -1);
  }
  EXPECT_EQ(pipe_read(200, &c, 1), -1);  // a free slot
  EXPECT_EQ(errno, EBADF);
}

TEST(ToolDev, BlockingReadWaitsForAWriter) {
  int r = tool_open("/tool/pipe/blocking", TOOL_O_RDWR);
  ASSERT_GE(r, 0);
  int on = 1;
  // The PIPE row reads without blocking until told otherwise, so without this request the read
  // below could return 0 before the writer has sent anything.
  EXPECT_EQ(tool_ioctl(r, PIPE_IOCTL_BLOCKING_READ, &on), 0);
  EXPECT_EQ(tool_ioctl(r, 99, &on), EINVAL);
  test_thread t;
  ASSERT_TRUE(t.start("pipewriter", [] {
    int w = tool_open("/tool/pipe/blocking", TOOL_O_RDWR);
    // The pause gives the reader time to enter its wait. The main thread keeps r open until after
    // the join, so the writer's close does not remove the pipe.
    OS_SLEEP(2);
    tool_write(w, "late", 4);
    tool_close(w);
  }));
  char buf[8] = {};
  EXPECT_EQ(tool_read(r, buf, 8), 4);
  EXPECT_STREQ(buf, "late");
  EXPECT_TRUE(t.join());
  tool_close(r);
}

TEST(ToolDev, LoggerReaderDeviceGetsDebugText) {
  ASSERT_EQ(logger_init("/tool/nil"), 0);
  logger_enable_output(1);
  int fd = tool_open("/tool/vdbg", TOOL_O_RDONLY);
  ASSERT_GE(fd, 0);
  logger_print(LOG_DEBUG, "TOOLTEST: marker %d\n", 4242);
  std::string got;
  char buf[4096];
  // One read may bring other log text or just part of the marker, so pieces are gathered for up to
  // 50 reads. The printed \n is expected back as \r\n.
  for (int i = 0; i < 50 && got.find("TOOLTEST: marker 4242") == std::string::npos; i++) {
    int n = tool_read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("TOOLTEST: marker 4242\r\n"), std::string::npos);
  EXPECT_EQ(tool_close(fd), 0);
}

TEST(ToolDev, SerialPortTalksToARealTerminalProgram) {
  if (!tool_installed("socat")) GTEST_SKIP() << "socat is not installed";
  int fd = tool_open("/tool/com7", TOOL_O_RDWR);
  ASSERT_GE(fd, 0);
  std::string path = uart_host_path(7);
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  // The unit writes; socat on the terminal reads it.
  EXPECT_EQ(tool_write(fd, "from-unit\n", 10), 10);
  // rawer switches off terminal processing so the newline passes unchanged, readbytes=10 ends
  // socat after the 10 bytes written, and timeout bounds the wait if they do not arrive.
  std::string got = shell_output("timeout 5 socat -u " + path + ",rawer,readbytes=10 STDOUT");
  EXPECT_EQ(got, "from-unit\n");
  // socat writes; the unit reads it.
  shell_output("printf 'from-socat' | timeout 5 socat -u STDIN " + path + ",rawer");
  std::string in;
  char buf[64];
  // Serial bytes may come in several pieces, so up to 20 reads are joined until the 10 characters
  // of from-socat are in.
  for (int i = 0; i < 20 && in.size() < 10; i++) {
    int n = tool_read(fd, buf, sizeof buf);
    if (n > 0) in.append(buf, size_t(n));
  }
  EXPECT_EQ(in, "from-socat");
  // com12 matches the COM1 row by prefix; com1 and COM1 are one port.
  int a = tool_open("/tool/com1", TOOL_O_RDWR), b = tool_open("/tool/COM1", TOOL_O_RDWR),
      c = tool_open("/tool/com12", TOOL_O_RDWR);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_GE(c, 0);
  EXPECT_EQ(std::string(uart_host_path(1)).rfind("/dev/pts/", 0), 0u);
  for (int h : {a, b, c, fd}) tool_close(h);
}

}  // namespace
