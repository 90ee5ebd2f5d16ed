// Path servers: the path file, port checks, line forming, and a server
// copying prefixed lines between two serial ports driven by socat.
#include <gtest/gtest.h>

#include "tests/test_shell.h"
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config/config_block.h"
#include "core/main_init.h"
#include "core/tool/pathdrv.h"
#include "core/tool/tool_dev.h"
#include "fs/fs_posix.h"
#include "platform/uart_host.h"

namespace {

struct PathDrv : testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/pathdrv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    tool_mount();
    ASSERT_EQ(fs_posix_mount(dir.c_str(), "/ptest", "hostdir"), 0);
    g_config.serial_port_mask = 0x1FF;
  }
  void TearDown() override {
    fs_posix_umount("/ptest");
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  void write_file(const std::string &text) { std::ofstream(dir + "/paths.ini") << text; }
};

TEST_F(PathDrv, MissingFileStartsNothing) { EXPECT_EQ(pathdrv_init("/ptest/none.ini"), 0); }

TEST_F(PathDrv, ScriptNamesThatLeaveTheScriptFolderAreRefused) {
  for (const char *bad : {"", "../x.c", "a/b.c", "a\\b.c", "..", "x..c"})
    EXPECT_EQ(pathdrv_script_name_ok(bad), 0) << bad;
  EXPECT_EQ(pathdrv_script_name_ok("pos.c"), 1);
}

TEST_F(PathDrv, LineFormingAddsPrefixAndBlanksHighBytes) {
  pathdrv_server s{};
  strcpy(s.prefix, "P:");
  char out[32];
  const char line[] = "a\x80z\n";
  EXPECT_EQ(pathdrv_format_line(&s, line, 4, out, sizeof out), 6);
  EXPECT_STREQ(out, "P:a z\n");
  s.keep_high = 1;
  pathdrv_format_line(&s, line, 4, out, sizeof out);
  EXPECT_EQ((unsigned char)out[3], 0x80);
  EXPECT_EQ(pathdrv_format_line(&s, line, 4, out, 4), 3);  // cut to fit
}

TEST_F(PathDrv, PortUsedTwiceOrDisabledStartsNoSecondServer) {
  g_config.serial_port_mask = 0x1FF & ~(1u << 7);  // COM8 not enabled
  write_file(
      "[PSERVER]\ninput_path=/tool/com6\noutput_path=/tool/nil\n"
      "[PSERVER]\ninput_path=/tool/com6\noutput_path=/tool/nil\n"
      "[PSERVER]\ninput_path=/tool/com8\noutput_path=/tool/nil\n"
      "[GPS_PATH]\ninput_path=/tool/spipe/GPS\n");
  EXPECT_EQ(pathdrv_init("/ptest/paths.ini"), 1);
  EXPECT_STREQ(pathdrv_gps_path(), "/tool/spipe/GPS");
}

TEST_F(PathDrv, CopiesPrefixedLinesBetweenTwoSerialPorts) {
  if (!tool_installed("socat")) GTEST_SKIP() << "socat is not installed";
  // Open both ports first so their terminals exist and can be named.
  int a = tool_open("/tool/com2", TOOL_O_RDWR), b = tool_open("/tool/com3", TOOL_O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string in_tty = uart_host_path(2), out_tty = uart_host_path(3);
  write_file("[PSERVER]\ninput_path=/tool/com2\noutput_path=/tool/com3\nprefix=TILL1:\nbuffer_size=64\n");
  ASSERT_EQ(pathdrv_init("/ptest/paths.ini"), 1);
  shell_output("printf 'sale 1.99\\nrefund\\n' | timeout 5 socat -u STDIN " + in_tty + ",rawer");
  std::string got = shell_output("timeout 5 socat -u " + out_tty + ",rawer,readbytes=29 STDOUT");
  EXPECT_EQ(got, "TILL1:sale 1.99\nTILL1:refund\n");
  tool_close(a);
  tool_close(b);
}

}  // namespace
