// The /tool/svars variable streams: change lines through the ring, the
// ring's wrap and its waiting writer, closing under a waiting reader, and
// the /tool row.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/sv_streams.h"
#include "config/sys_vars.h"
#include "core/tool/tool_dev.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::contains;
using sv_test::uname;
using sv_test::wait_for;

// Reads from the stream until needle has arrived (bounded).
bool read_until(int stream, std::string &text, const std::string &needle) {
  // Each read waits only briefly, so wait_for keeps control of the time limit. The text
  // accumulates across reads and calls, so a line split between two reads is still found, but a
  // needle that arrived earlier matches at once.
  char buffer[8192];
  return wait_for([&] {
    int n = svars_read_timed(stream, buffer, int(sizeof buffer), 1);
    if (n > 0) text.append(buffer, size_t(n));
    return contains(text, needle);
  });
}

TEST(SvStreams, StreamCarriesChangeLines) {
  std::string name = uname("strm");
  static uint32_t value;
  value = 0;
  ASSERT_NE(sv_create_system(name.c_str(), SV_UINT, &value, 4, 1, nullptr, 0), nullptr);
  int before = svars_stream_count();
  // The argument 1 asks for the full list ahead of the changes; streams opened with 0 start empty,
  // as the next test shows.
  int s = sysvar_stream_open(1);
  ASSERT_GE(s, 0);
  EXPECT_EQ(svars_stream_count(), before + 1);
  EXPECT_TRUE(svars_stream_state(s) & SVS_OPEN);
  std::string text;
  ASSERT_TRUE(read_until(s, text, name + "=0\r\n")) << "the full list comes first";
  ASSERT_EQ(set_sysvar(name.c_str(), "77"), 0);
  // The needle includes the line end, so a longer number such as 770 would not match.
  ASSERT_TRUE(read_until(s, text, name + "=77\r\n"));
  EXPECT_EQ(sysvar_stream_close(s), 0);
  EXPECT_EQ(svars_stream_state(s), 0u);
  EXPECT_EQ(svars_stream_count(), before);
  // The index is no longer open, so closing it again is refused.
  EXPECT_EQ(sysvar_stream_close(s), -1);
}

TEST(SvStreams, ReadRefusesBadIndexAndClosedStream) {
  char buffer[16];
  // The first index past the table, followed by one far outside and a negative one.
  EXPECT_EQ(svars_read(SVS_STREAMS, buffer, 16), -1);
  EXPECT_EQ(svars_read(1000, buffer, 16), -1);
  EXPECT_EQ(svars_read(-1, buffer, 16), -1);
  int s = sysvar_stream_open(0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(svars_read_timed(s, buffer, 16, 0), 0) << "empty, no wait";
  ASSERT_EQ(sysvar_stream_close(s), 0);
  EXPECT_EQ(svars_read(s, buffer, 16), -1);
  EXPECT_EQ(svars_stream_write(s, "x", 1), -1);
}

TEST(SvStreams, CloseWakesWaitingReader) {
  int s = sysvar_stream_open(0);
  ASSERT_GE(s, 0);
  // Starts at 1, a value the test never expects, so the -1 must come from the reader's call.
  std::atomic<int> result{1};
  std::thread reader([&] {
    char buffer[16];
    result = svars_read(s, buffer, 16);
  });
  // Closing before the reader waits would prove nothing, since a read on a closed stream returns
  // -1 anyway.
  ASSERT_TRUE(wait_for([&] { return (svars_stream_state(s) & SVS_READER_WAITING) != 0; }));
  EXPECT_EQ(sysvar_stream_close(s), 0);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(svars_stream_state(s), 0u);
}

TEST(SvStreams, WriterWaitsForRoomAndRingWraps) {
  int s = sysvar_stream_open(0);
  ASSERT_GE(s, 0);
  // More than three rings, so the writer cannot finish without a reader and the data wraps several
  // times.
  const int total = 3 * SVS_RING_SIZE + 1234;
  std::vector<uint8_t> data(static_cast<size_t>(total));
  // i * 7 alone repeats every 256 bytes. The slow i / 251 term shifts each round, so byte 0 is 0
  // but byte 256 is 1 (1792 + 1, low eight bits), and a block from the wrong lap is noticed.
  for (int i = 0; i < total; i++) data[size_t(i)] = uint8_t((i * 7 + i / 251) & 0xFF);
  std::atomic<int> written{0};
  std::thread writer([&] { written = svars_stream_write(s, data.data(), total); });
  // The writer fills the ring and waits for room.
  ASSERT_TRUE(wait_for([&] { return (svars_stream_state(s) & SVS_WRITER_WAITING) != 0; }));
  std::vector<uint8_t> got;
  char buffer[5000];  // not a divisor of the ring size: reads cross the wrap
  ASSERT_TRUE(wait_for([&] {
    int n = svars_read_timed(s, buffer, int(sizeof buffer), 1);
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
    return got.size() >= data.size();
  }));
  writer.join();
  // One call reports the full length, although it had to wait for room on the way.
  EXPECT_EQ(written.load(), total);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(sysvar_stream_close(s), 0);
}

TEST(SvStreams, CloseReleasesWaitingWriter) {
  int s = sysvar_stream_open(0);
  ASSERT_GE(s, 0);
  // Ten bytes more than the ring holds and no reader, so only the close can release the writer.
  std::vector<uint8_t> data(size_t(SVS_RING_SIZE) + 10, 'a');
  std::atomic<int> written{0};
  std::thread writer([&] { written = svars_stream_write(s, data.data(), int(data.size())); });
  ASSERT_TRUE(wait_for([&] { return (svars_stream_state(s) & SVS_WRITER_WAITING) != 0; }));
  EXPECT_EQ(sysvar_stream_close(s), 0);
  writer.join();
  // The result is -1 even though a ring's worth of bytes had been taken in.
  EXPECT_EQ(written.load(), -1);
}

TEST(SvStreams, ToolPathOpensAStream) {
  ASSERT_EQ(tool_mount(), 0);
  int before = svars_stream_count();
  int fd = tool_open("/tool/svars", TOOL_O_RDONLY);
  ASSERT_GE(fd, 0);
  // Opening the path takes one of the same streams that sysvar_stream_open hands out, and closing
  // the descriptor gives it back.
  EXPECT_EQ(svars_stream_count(), before + 1);
  char buffer[256];
  int n = tool_read(fd, buffer, int(sizeof buffer));
  EXPECT_GT(n, 0) << "the full list of variables";
  // The path is read only: text written to it does not set variables.
  EXPECT_EQ(tool_write(fd, "x=1\r\n", 5), -1);
  EXPECT_EQ(tool_close(fd), 0);
  EXPECT_EQ(svars_stream_count(), before);
}

}  // namespace
