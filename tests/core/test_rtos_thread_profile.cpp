// Tests of the thread profiler: attaching, points, and the report's lines.
// Samples are given by hand (the profiler's millisecond callback is only
// installed by thread_profile_init).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/os/os.h"
#include "core/os/thread_profile.h"
#include "tests/core/os_test_util.h"

namespace {

// Feeds the profiler a known number of samples and checks the percentages it prints. The helper
// captures a report in memory and splits it into lines, which keep their carriage return. A worker
// thread and the test take turns through the atomic stage: the worker sets 1 and 3 after choosing
// a point, the test sets 2 and 4 to let it go on.
std::vector<std::string> report(const char *arg) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  thread_profile_report(arg, f);
  // The stream's buffer and length are valid only after a flush or close, so the close must come
  // before they are read.
  fclose(f);
  std::vector<std::string> lines;
  std::istringstream in(std::string(buf, len));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  free(buf);
  return lines;
}

TEST(ThreadProfile, PointsShareTheThreadsSamples) {
  EXPECT_EQ(thread_profile_attach(), -1) << "only OS threads attach";
  EXPECT_EQ(thread_profile_set_point(1), -1);
  std::atomic<int> stage{0};
  std::atomic<int> results[4];
  test_thread t;
  ASSERT_TRUE(t.start("tp_worker", [&] {
    results[0] = thread_profile_attach();
    results[1] = thread_profile_set_point(3);
    // The valid points end one below this value. The refusal leaves point 3 current, as results[3]
    // shows later.
    results[2] = thread_profile_set_point(THREAD_PROFILE_POINTS);
    stage = 1;
    wait_until([&] { return stage.load() == 2; });
    results[3] = thread_profile_set_point(5);
    stage = 3;
    wait_until([&] { return stage.load() == 4; });
    thread_profile_detach();
  }, 12));
  ASSERT_TRUE(wait_until([&] { return stage.load() == 1; }));
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0) << "the previous point";
  EXPECT_EQ(results[2], -1) << "a point beyond the counters is refused";

  report("off");  // whatever ran before, no run is active now
  EXPECT_EQ(thread_profile_enabled(), 0);
  EXPECT_EQ(report("all"), (std::vector<std::string>{"Initialising counters for profile run\r"}));
  EXPECT_EQ(thread_profile_enabled(), 1);
  // These 100 samples fall on point 3 and the 300 after stage 3 on point 5, so the report must
  // show 100/400 = 25% and 300/400 = 75%.
  for (int i = 0; i < 100; i++) thread_profile_sample(0);
  stage = 2;
  ASSERT_TRUE(wait_until([&] { return stage.load() == 3; }));
  EXPECT_EQ(results[3], 3);
  for (int i = 0; i < 300; i++) thread_profile_sample(0);

  std::vector<std::string> lines = report("tp_worker");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "load    prio task\r");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d\.\d\d%  12/12   tp_worker\r)")))
      << lines[1];
  EXPECT_EQ(lines[2], "\tState 3: 25.00%\r");
  EXPECT_EQ(lines[3], "\tState 5: 75.00%\r");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\d+ tasks, use PROFILE ALL to list all tasks\r)")));
  EXPECT_EQ(lines[5], "Initialising counters for profile run\r");

  lines = report("off");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Disabling profile\r");
  EXPECT_EQ(thread_profile_enabled(), 0);
  for (int i = 0; i < 10; i++) thread_profile_sample(0);  // nothing counts while off
  // The worker stays attached until the last report is done, then detaches and ends.
  stage = 4;
  ASSERT_TRUE(t.join());
}

}  // namespace
