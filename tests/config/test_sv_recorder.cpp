// The variable recorder: only the variables named are recorded (strings
// quoted), an empty or unknown list follows nothing, and a full buffer
// gives way a whole line at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/sv_recorder.h"
#include "config/sys_vars.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::contains;
using sv_test::log_capture;
using sv_test::uname;
using sv_test::wait_for;

std::string drain() {
  std::string text;
  char buffer[8192];
  for (int n; (n = svars_recorder_read(buffer, int(sizeof buffer))) > 0;) text.append(buffer, size_t(n));
  return text;
}

void name_list(std::initializer_list<std::string> names) {
  memset(recorded_svars, 0, sizeof recorded_svars);
  int i = 0;
  for (const std::string &n : names) snprintf(recorded_svars[i++], SVREC_NAME_LEN, "%s", n.c_str());
}

struct SvRecorder : ::testing::Test {
  void TearDown() override {
    svars_recorder_stop();
    drain();
  }
};

TEST_F(SvRecorder, RecordsOnlyTheNamedVariables) {
  std::string a = uname("reca"), b = uname("recb");
  static char text_a[16];
  snprintf(text_a, sizeof text_a, "%s", "start");
  static uint32_t value_b;
  value_b = 0;
  ASSERT_NE(sv_create_system(a.c_str(), SV_STRING, text_a, 16, 1, nullptr, 0), nullptr);
  ASSERT_NE(sv_create_system(b.c_str(), SV_UINT, &value_b, 4, 1, nullptr, 0), nullptr);
  name_list({a, "no_such_variable"});
  log_capture log;
  ASSERT_EQ(svars_recorder_init(), 0);
  EXPECT_TRUE(log.has("SVARS_RECORDER: adding variable " + a + " to record list"));
  EXPECT_TRUE(log.has("SVARS_RECORDER: couldn't find system variable no_such_variable"));
  EXPECT_NE(sysvar_find("recorded_svars"), nullptr);
  std::string text;
  ASSERT_TRUE(wait_for([&] {
    text += drain();
    return contains(text, a + "=\"start\"\r\n");
  }));
  ASSERT_EQ(set_sysvar(a.c_str(), "next"), 0);
  ASSERT_EQ(set_sysvar(b.c_str(), "9"), 0);
  ASSERT_TRUE(wait_for([&] {
    text += drain();
    return contains(text, a + "=\"next\"\r\n");
  }));
  EXPECT_FALSE(contains(text, b + "=")) << text;
}

TEST_F(SvRecorder, NoNamedVariableFollowsNothing) {
  std::string a = uname("recn");
  static uint32_t value;
  value = 0;
  ASSERT_NE(sv_create_system(a.c_str(), SV_UINT, &value, 4, 1, nullptr, 0), nullptr);
  name_list({"not_registered_at_all"});
  EXPECT_EQ(svars_recorder_create(), 0);
  name_list({});
  EXPECT_EQ(svars_recorder_create(), 0);
  ASSERT_EQ(set_sysvar(a.c_str(), "3"), 0);
  OS_SLEEP(20);
  EXPECT_EQ(svars_recorder_held(), 0) << "an empty list must not mean every variable";
  EXPECT_EQ(svars_recorder_stop(), -1);
}

TEST_F(SvRecorder, FullBufferDropsWholeOldestLines) {
  std::string a = uname("recbig");
  static char big[4000];
  ASSERT_NE(sv_create_system(a.c_str(), SV_STRING, big, int(sizeof big), 1, nullptr, 0), nullptr);
  name_list({a});
  drain();
  ASSERT_EQ(svars_recorder_create(), 1);
  uint32_t dropped = svars_recorder_dropped();
  std::string value(3000, 'v');
  for (int i = 0; i < 400 && svars_recorder_dropped() == dropped; i++) {
    value[0] = char('a' + i % 26);
    ASSERT_EQ(set_sysvar(a.c_str(), value.c_str()), 0);
    OS_SLEEP(1);
  }
  ASSERT_GT(svars_recorder_dropped(), dropped);
  EXPECT_LE(svars_recorder_held(), SVREC_BUFFER);
  std::string text = drain();
  EXPECT_EQ(text.rfind(a + "=\"", 0), 0u) << "the buffer starts at a whole line";
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

}  // namespace
