// The DSP loader, the start sequence with good, wrong and silent
// coprocessors, the DSP log's line splitting and the heap report.
#include "drivers/dsp_loader.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "drivers/rpc_stubs.h"
#include "drivers/rpc_transport.h"
#include "platform/soc_mem.h"
#include "tests/drivers/drivers_test_util.h"

namespace {

// Checks the DSP support code from the bottom up: the log splitter on plain strings, the image
// loader on coprocessor memory, then the whole start against simulated cores whose version and
// silence each test chooses. The helper here gathers the splitter's lines through its callback and
// void pointer, copying each into a string. The start fixture clears the running flag and resets
// the RPC link before and after a test, because both are shared with the next one. Its start()
// sets up the simulation first and then runs the driver on an OS thread.
std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> lines;
  cwrpc_log_split(text.c_str(), [](const char *line, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(line);
  }, &lines);
  return lines;
}

// The limit counts characters before the newline. With 127 letters the first line takes 126 and an
// added newline, and "a\n" is left over. The 300 letters split into 126, 126 and 48, the last
// without a newline because the text had none.
TEST(CwrpcLogSplit, LinesAreCutAt126CharactersAndKeptAsText) {
  const std::string a126(126, 'a'), a127(127, 'a');
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } rows[] = {
      {"abc\n", {"abc\n"}},
      {a126 + "\n", {a126 + "\n"}},
      {a127 + "\n", {a126 + "\n", "a\n"}},
      {"tail without newline", {"tail without newline"}},
      {"%s %n %d\n", {"%s %n %d\n"}},
      {"a\n\nb", {"a\n", "\n", "b"}},
      {std::string(300, 'z'), {std::string(126, 'z') + "\n", std::string(126, 'z') + "\n", std::string(48, 'z')}},
      {"", {}},
  };
  for (const auto &r : rows) EXPECT_EQ(split(r.text), r.lines) << r.text.substr(0, 20);
}

TEST(Cw5631DspLoad, ImageIsCopiedOverAClearedRange) {
  const uint32_t start = 0x16000000, end = start + 0x10000;
  uint8_t *window = static_cast<uint8_t *>(soc_mem_ptr(start, end - start));
  ASSERT_NE(window, nullptr);
  // A non-zero fill makes the clearing visible: the bytes behind the image must have been set to 0
  // by the loader.
  memset(window, 0xEE, end - start);
  const uint8_t image[5] = {1, 2, 3, 4, 5};
  drivers_log log;
  EXPECT_EQ(cw5631_dsp_load_image(image, 5, start, end), 0);
  EXPECT_EQ(0, memcmp(window, image, 5));
  for (uint32_t i = 5; i < end - start; i++) ASSERT_EQ(window[i], 0) << i;
  EXPECT_NE(log.take().find("CW5631_DSP: Loaded dsp.bin (5 bytes, start address 0x16000000, end address "
                            "0x16010000)\n"),
            std::string::npos);
  // The end address is exclusive, so the range holds 0x10000 bytes and this size is one too many.
  EXPECT_EQ(cw5631_dsp_load_image(image, 0x10001, start, end), -1) << "larger than the range";
  EXPECT_EQ(cw5631_dsp_load_image(image, 5, 0x10000000, 0x10001000), -1) << "not coprocessor memory";
}

class Cw5631DspStart : public ::testing::Test {
 protected:
  // Copied when the fixture is constructed, before SetUp shortens the timings.
  cw5631_dsp_timings saved = cw5631_dsp_timing;
  void SetUp() override {
    cw5631_coprocs_running = 0;
    drivers_test_power_on();
    cwrpc_reset_for_test();
    // This limit is quoted in the driver's timeout message, so the silent test's expected text
    // must change with it.
    cw5631_dsp_timing.link_wait_ms = 300;
    cw5631_dsp_timing.heap_period_ms = 50;
  }
  void TearDown() override {
    cw5631_coprocs_running = 0;
    cw5631_dsp_timing = saved;
    cwrpc_reset_for_test();
  }
  int start(uint32_t version, int silent, drivers_log &log) {
    coproc_settings s;
    s.api_version = version;
    s.silent = silent;
    coproc_sim_start(&s);
    int rc = -9;
    run_on_os_thread([&] { rc = cw5631_dsp_start(CW5631_DSP_LOAD_START); });
    // Gives log output time to arrive; the result is ignored, and each test checks for its own
    // lines.
    log.wait_for("CW5631_DSP: ", 100);
    return rc;
  }
};

TEST_F(Cw5631DspStart, GoodDspStartsWithItsVersionAndLog) {
  drivers_log log;
  cw5631_coprocs_running = 0;
  EXPECT_EQ(start(CW5631_DSP_API_VERSION, 0, log), 0);
  EXPECT_EQ(cw5631_coprocs_running, 1u);
  // Waiting for the last line of the sequence first means the earlier ones are there when their
  // order is checked.
  EXPECT_TRUE(log.wait_for("CW5631_DSP: API version 0x10003\n"));
  const char *order[] = {"CW5631_DSP: Initialise RPC (shared data at 0x", "CW5631_DSP: Initialise IPC\n",
                         "CW5631_DSP: Starting DSP\n", "CW5631_DSP: Wait for DSP to start\n",
                         "CW5631_DSP: Wait for SAP to start\n", "CW5631_DSP: DSP and SAP started!\n",
                         "CW5631_DSP: API version 0x10003\n"};
  size_t at = 0;
  for (const char *line : order) {
    // Each search starts at the previous match, which enforces the order. After one missing line
    // the position is npos, so the lines behind it are reported as well.
    at = log.seen().find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  // dsplog passes DSP text on as it is, a format directive included.
  coproc_sim_log_push("DSP: 50%s done %n\n");
  EXPECT_TRUE(log.wait_for("DSP: 50%s done %n\n"));
}

TEST_F(Cw5631DspStart, WrongApiVersionFailsTheStart) {
  // One version below and one above the expected 0x10003: the match must be exact, and a newer DSP
  // is refused too.
  for (uint32_t version : {0x10002u, 0x10004u}) {
    drivers_log log;
    EXPECT_EQ(start(version, 0, log), -1) << version;
    char want[80];
    snprintf(want, sizeof want, "CW5631_DSP: Error! Bad DSP API version (0x%X)\n", version);
    EXPECT_TRUE(log.wait_for(want)) << want;
  }
}

TEST_F(Cw5631DspStart, SilentDspEndsTheWaitForItsEcho) {
  drivers_log log;
  EXPECT_EQ(start(CW5631_DSP_API_VERSION, 1, log), -1);
  EXPECT_TRUE(log.wait_for("CW5631_DSP: DSP did not answer the link check within 300 ms\n"));
  // The DSP is waited for first, so its timeout must end the start before the SAP's turn.
  EXPECT_EQ(log.seen().find("Wait for SAP"), std::string::npos);
}

TEST_F(Cw5631DspStart, HeapIsReportedEveryFifthPollOrWhenFreeSpaceIsLow) {
  drivers_log log;
  ASSERT_EQ(start(CW5631_DSP_API_VERSION, 0, log), 0);
  // The poll count is kept by the caller and carries over between calls, so calls five and ten
  // report.
  int polls = 0;
  std::vector<int> logged;
  coproc_sim_set_heap(64u << 20, 12u << 20);
  run_on_os_thread([&] {
    for (int i = 0; i < 10; i++) logged.push_back(zt_tools_heap_poll(&polls));
  });
  EXPECT_EQ(logged, (std::vector<int>{0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(log.wait_for("ZT_TOOLS: DSP heap used 12MB/64MB\n"));
  // Free space is now 1 KB short of 8 MB. The count stands just after a fifth poll, so the next
  // three reports can only come from the low space.
  coproc_sim_set_heap(64u << 20, (64u << 20) - (8191u << 10));  // 8191 KB free
  logged.clear();
  run_on_os_thread([&] {
    for (int i = 0; i < 3; i++) logged.push_back(zt_tools_heap_poll(&polls));
  });
  EXPECT_EQ(logged, (std::vector<int>{1, 1, 1}));
}

}  // namespace
