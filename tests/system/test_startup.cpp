// The unit as a program: it starts, prints its banner on the debug
// console, runs until stopped and exits 0 on SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/system/unit_fixture.h"

namespace {

TEST(UnitStartup, PrintsBannerAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    unit_process u;
    ASSERT_TRUE(u.start());
    ASSERT_TRUE(u.wait_running()) << u.output();
    std::string out = u.output();
    // The vertical tab of the banner's first line reaches the console as ".".
    EXPECT_NE(out.find(".MAIN: ************************************************"), std::string::npos);
    EXPECT_NE(out.find("MAIN: * Product <"), std::string::npos);
    EXPECT_NE(out.find("MAIN: logger started on /tool/com3"), std::string::npos);
    // Lines logged before the port opened were kept and shown.
    EXPECT_NE(out.find("MAIN: get config"), std::string::npos);
    EXPECT_NE(out.find("OS Started (DSP speed = 300000000)"), std::string::npos);
    EXPECT_EQ(u.stop(sig), 0) << "signal " << sig;
    struct stat st;
    EXPECT_EQ(stat((u.data_dir + "/data").c_str(), &st), 0);  // data directory made
  }
}

TEST(UnitStartup, BadArgumentsAreRefusedWithUsage) {
  std::string cmd = std::string(UNIT_BINARY) + " --port-offset banana 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int st = pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(std::string(buf, n).find("usage: unit"), std::string::npos);
}

}  // namespace
