// The store's console commands: the texts of svars, PARSEFORM and
// WRITEFORM, secret values masked, the output file under the data drive.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/sv_console.h"
#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "platform/fileio.h"
#include "tests/config/test_sys_vars_support.h"
#include "tests/core/os_test_util.h"

namespace {

using sv_test::contains;
using sv_test::uname;

// Runs the command row of line's first word on an OS thread; its output.
std::string run(const std::string &line) {
  sv_console_init();
  std::string word = line.substr(0, line.find(' '));
  const tn_cmd_entry *cmd = tn_cmd_find(word.c_str());
  EXPECT_NE(cmd, nullptr) << word;
  if (cmd == nullptr) return "";
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  test_thread t;
  EXPECT_TRUE(t.start("SVCTEST", [&] {
    OS_THREAD_STDOUT_SET(out);
    tn_session s{-1, {}};
    snprintf(s.line, sizeof s.line, "%s", line.c_str());
    cmd->handler(&s);
    OS_THREAD_STDOUT_SET(nullptr);
  }));
  EXPECT_TRUE(t.join());
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

const char *const USAGE =
    "Usage: svars [-AGM] [-f output file] [-g group] [-v variable] [-n newvalue]\r\n"
    "\toutput file will be on <data drive>/logs or to stdout if not specified\r\n";

TEST(SvConsole, CommandsAndHelpTexts) {
  sv_console_init();
  const tn_cmd_entry *svars = tn_cmd_find("svars");
  ASSERT_NE(svars, nullptr);
  EXPECT_STREQ(svars->help, "Find & list system variables\r\n");
  const tn_cmd_entry *write = tn_cmd_find("WRITEFORM");
  ASSERT_NE(write, nullptr);
  EXPECT_STREQ(write->help, "Write sys_vars to a form file\r\n");
  EXPECT_NE(tn_cmd_find("PARSEFORM"), nullptr);
}

TEST(SvConsole, UsageAndMissingParameter) {
  EXPECT_EQ(run("svars"), USAGE);
  EXPECT_EQ(run("svars -?"), USAGE);
  EXPECT_EQ(run("svars -x"), USAGE);
  EXPECT_EQ(run("svars -v"), USAGE) << "an option without its argument";
  EXPECT_EQ(run("svars -n 5"), "Missing parameter\r\n");
}

TEST(SvConsole, ShowAndSetOneVariable) {
  std::string name = uname("svc");
  static uint32_t value;
  value = 5;
  ASSERT_NE(sv_create_system(name.c_str(), SV_UINT, &value, 4, 1, nullptr, 0), nullptr);
  EXPECT_EQ(run("svars -v " + name), name + " = 5\r\n\n");
  EXPECT_EQ(run("svars -v" + name + " -n 9"), name + " = 9\r\n\n");
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(run("svars -v no_such_variable_x"), "no_such_variable_x not found\r\n\n");
  std::string text_name = uname("svct");
  static char text[32];
  snprintf(text, sizeof text, "%s", "");
  ASSERT_NE(sv_create_system(text_name.c_str(), SV_STRING, text, 32, 1, nullptr, 0), nullptr);
  EXPECT_EQ(run("svars -v " + text_name + " -n \"two words\""), text_name + " = two words\r\n\n");
}

TEST(SvConsole, SecretValuesAreMasked) {
  std::string name = uname("svcsec");
  static char secret[16];
  snprintf(secret, sizeof secret, "%s", "letmein");
  ASSERT_NE(sv_create_system(name.c_str(), SV_STRING | SV_NO_ECHO, secret, 16, 1, nullptr, 0),
            nullptr);
  EXPECT_EQ(run("svars -v " + name), name + " = ********\r\n\n");
  std::string listing = run("svars -A -M");
  EXPECT_TRUE(contains(listing, name + "\tSV_SYSTEM\t1\tSTRING\tNE\t********\n"));
  EXPECT_FALSE(contains(listing, "letmein"));
  EXPECT_FALSE(contains(run("svars -A"), "letmein"));
}

TEST(SvConsole, GroupListings) {
  std::string g = "G" + uname("svcgrp");
  int group = create_sysvar_group(g.c_str());
  ASSERT_GT(group, 0);
  std::string name = uname("svcg");
  static uint32_t value;
  value = 3;
  ASSERT_NE(sv_create(name.c_str(), SV_UINT | SV_READ_ONLY, &value, 4, 1, nullptr, 0, group),
            nullptr);
  EXPECT_EQ(run("svars -M -g " + g), name + "\t" + g + "\t1\tUINT\tRO\t3\n");
  EXPECT_TRUE(contains(run("svars -g " + g), "variable <" + name + ">"));
  char line[96];
  snprintf(line, sizeof line, "Group %-15s, contains 1 system variables\r\n", g.c_str());
  EXPECT_TRUE(contains(run("svars -G"), line));
  EXPECT_EQ(run("svars -g NO_SUCH_GROUP"), "NO_SUCH_GROUP not found\r\n\n");
}

TEST(SvConsole, OutputFileUnderTheDataDrive) {
  char tmpl[] = "/tmp/unit-svc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(fileio_mount(dir.c_str(), "/svcdrv", "hostdir"), 0);
  sv_console_set_data_drive("svcdrv");
  std::string name = uname("svcf");
  static uint32_t value;
  value = 17;
  ASSERT_NE(sv_create_system(name.c_str(), SV_UINT, &value, 4, 1, nullptr, 0), nullptr);
  EXPECT_EQ(run("svars -f out.txt -v " + name), "Logging variables to /svcdrv/logs/out.txt\r\n");
  std::ifstream f(dir + "/logs/out.txt", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), name + " = 17\r\n\n");
  EXPECT_EQ(run("svars -f ../escape.txt -A"), "Bad file name ../escape.txt\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/escape.txt"));
  sv_console_set_data_drive(nullptr);
  EXPECT_EQ(fileio_umount("/svcdrv"), 0);
  std::filesystem::remove_all(dir);
}

std::string g_form_path;
int g_form_result = 0;
int fake_reader(const char *path) {
  g_form_path = path;
  return g_form_result;
}

TEST(SvConsole, ParseformTexts) {
  sv_console_set_form_reader(fake_reader);
  EXPECT_EQ(run("PARSEFORM"), "No filename specified\r\n");
  g_form_result = 0;
  EXPECT_EQ(run("PARSEFORM a.sfm"), "Parseform complete\r\n");
  EXPECT_EQ(g_form_path, "/appdrive/frm_data/a.sfm");
  g_form_result = 5;
  EXPECT_EQ(run("PARSEFORM b.sfm"),
            "Parseform - error reading file /appdrive/frm_data/b.sfm (dfile returned 5)\n");
  g_form_path.clear();
  EXPECT_EQ(run("PARSEFORM ../../etc/x"), "Bad file name ../../etc/x\r\n");
  EXPECT_TRUE(g_form_path.empty());
  sv_console_set_form_reader(nullptr);
}

int g_writes = 0;
int fake_writer() { return ++g_writes, 0; }

TEST(SvConsole, WriteformWritesAtOnce) {
  sv_console_set_form_writer(fake_writer);
  g_writes = 0;
  EXPECT_EQ(run("WRITEFORM"), "");
  EXPECT_EQ(g_writes, 1);
  sv_console_set_form_writer(nullptr);
}

}  // namespace
