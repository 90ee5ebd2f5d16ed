// The form reader: which lines a form file gives (complete lines only, so
// a cut last line is never applied), the one-variable reader, the size
// limit, and applying a file to the system variables.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/sys_vars.h"
#include "platform/fileio.h"
#include "tests/config/test_sys_vars_support.h"
#include "web/dfile.h"

namespace {

using lines = std::vector<std::pair<std::string, std::string>>;

int record_line(const char *name, const char *value, void *arg) {
  static_cast<lines *>(arg)->emplace_back(name, value);
  return 0;
}

TEST(Dfile, CompleteLinesOnly) {
  struct parse_case {
    const char *what;
    std::string text;
    lines want;
    int cut;
    int malformed;
  };
  const parse_case cases[] = {
      {"CR LF lines", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, 0, 0},
      {"LF lines", "a=1\nb=2\n", {{"a", "1"}, {"b", "2"}}, 0, 0},
      {"last line cut", "a=1\r\nb=2", {{"a", "1"}}, 1, 0},
      {"cut inside the line end", "a=1\r\nb=23\r", {{"a", "1"}}, 1, 0},
      {"empty lines passed over", "\r\n\r\na=1\r\n", {{"a", "1"}}, 0, 0},
      {"no name or no '='", "novalue\r\na=\r\n=x\r\n", {{"a", ""}}, 0, 2},
      {"value holds '='", "x=a=b\r\n", {{"x", "a=b"}}, 0, 0},
      {"NUL byte", std::string("a=1\0z\r\nb=2\r\n", 12), {{"b", "2"}}, 0, 1},
      {"indexed name", "cam[0]=\"a\",\"b\"\r\n", {{"cam[0]", "\"a\",\"b\""}}, 0, 0},
      {"nothing", "", {}, 0, 0},
  };
  for (const parse_case &c : cases) {
    lines got;
    dfile_stats stats{};
    EXPECT_EQ(dfile_parse("test", c.text, record_line, &got, &stats), 0) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(stats.cut, c.cut) << c.what;
    EXPECT_EQ(stats.malformed, c.malformed) << c.what;
    EXPECT_EQ(stats.applied, int(c.want.size())) << c.what;
  }
}

int stop_at_b(const char *name, const char *, void *arg) {
  ++*static_cast<int *>(arg);
  if (std::string(name) == "b") return -7;
  return name[0] == 's' ? 1 : 0;
}

TEST(Dfile, LineFunctionCanSkipOrStop) {
  int calls = 0;
  dfile_stats stats{};
  EXPECT_EQ(dfile_parse("test", "s=1\r\na=1\r\nb=2\r\nc=3\r\n", stop_at_b, &calls, &stats), -7);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(stats.skipped, 1);
  EXPECT_EQ(stats.applied, 1);
}

// A host directory mounted on the platform at /dfl.
struct DfileFiles : testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/unit-dfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(fileio_mount(dir.c_str(), "/dfl", "hostdir"), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fileio_umount("/dfl"), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void put(const std::string &name, const std::string &text) {
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    f << text;
  }
};

int refuse(const char *, const char *, void *) { return 1; }

TEST_F(DfileFiles, SpecificLineByNameIgnoringCaseAndIndex) {
  put("f.sfm", "frm_write_time=5\r\nfoo[0]=1,2\r\nbar=3\r\n");
  lines got;
  EXPECT_EQ(dfile_specific_apply("/dfl/f.sfm", "FOO", record_line, &got), 0);
  EXPECT_EQ(got, (lines{{"foo[0]", "1,2"}}));
  EXPECT_EQ(dfile_specific_apply("/dfl/f.sfm", "fo", record_line, &got), DFILE_ERR_NOT_FOUND);
  EXPECT_EQ(dfile_specific_apply("/dfl/f.sfm", "bar", refuse, nullptr), DFILE_ERR_REFUSED);
  EXPECT_EQ(dfile_specific_apply("/dfl/none.sfm", "bar", record_line, &got), DFILE_ERR_OPEN);
}

TEST_F(DfileFiles, FileAboveTheLimitIsNotRead) {
  put("big.sfm", std::string(5000, 'x'));
  std::string text;
  EXPECT_EQ(dfile_read("/dfl/big.sfm", &text, 4096), DFILE_ERR_SIZE);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(dfile_read("/dfl/big.sfm", &text, 5000), 0);
  EXPECT_EQ(text.size(), 5000u);
}

TEST_F(DfileFiles, AppliesLinesToTheVariables) {
  static int32_t number = 0;
  static char text[24] = {};
  std::string n = sv_test::uname("dfnum"), t = sv_test::uname("dftext");
  ASSERT_NE(sv_create_system(n.c_str(), SV_INT, &number, 4, 1, nullptr, 0), nullptr);
  ASSERT_NE(sv_create_system(t.c_str(), SV_STRING, text, sizeof text, 1, nullptr, 0), nullptr);
  put("apply.sfm", n + "=17\r\n" + t + "=some words\r\nnot_a_variable_here=1\r\n" + n + "=99");
  EXPECT_EQ(dfile("/dfl/apply.sfm"), 0);
  EXPECT_EQ(number, 17) << "the cut last line is not applied";
  EXPECT_STREQ(text, "some words");
  EXPECT_EQ(dfile_specific("/dfl/apply.sfm", t.c_str()), 0);
  EXPECT_EQ(dfile("/dfl/missing.sfm"), DFILE_ERR_OPEN);
}

}  // namespace
