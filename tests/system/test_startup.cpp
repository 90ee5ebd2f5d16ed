// The unit as a program: it starts, prints its banner on the debug
// console, runs until stopped and exits 0 on SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/system/unit_fixture.h"
#include "tests/test_shell.h"

namespace {

// Runs the real program as a child process and judges it from outside, by its console log, its
// exit status and its web answers. Apart from the argument test, which needs only a short popen
// run, the tests follow one path: start a unit_process, wait for its running line, copy the log,
// check texts in that copy, then stop. The copy does not grow, so anything logged later needs a
// fresh output() call. Disk images placed in the data directory before the start decide which
// start-up mode is expected.
TEST(UnitStartup, PrintsBannerAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    // A new object for each signal gives a new data directory, but the port offset comes from the
    // test's own pid and so repeats. The first unit must therefore be gone before the second
    // starts, which stop() ensures by waiting for the exit.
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
    // stop() returns 128 plus the signal number when the signal itself ended the process, for
    // example 143 for SIGTERM, so 0 shows that the unit caught it and exited by itself.
    EXPECT_EQ(u.stop(sig), 0) << "signal " << sig;
    // The orderly stop ran the shutdown hooks.
    EXPECT_NE(u.output().find("SHUTDOWN: stopping"), std::string::npos);
    struct stat st;
    // The fixture only names this directory on the command line when no preset is given, so its
    // existence shows that the unit created it.
    EXPECT_EQ(stat((u.data_dir + "/data").c_str(), &st), 0);  // data directory made
  }
}

TEST(UnitStartup, BadArgumentsAreRefusedWithUsage) {
  // popen captures standard output only, so standard error is joined to it to catch the usage text
  // on either stream.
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

namespace {

TEST(UnitStartup, FirstStartMakesTheApplicationDriveAndASecondStartReusesIt) {
  unit_process u;
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  std::string out = u.output();
  EXPECT_NE(out.find("DRIVES: creating application drive image"), std::string::npos);
  EXPECT_NE(out.find("MAIN: app drive mdd0, 0"), std::string::npos);
  EXPECT_EQ(out.find("SWITCHING TO SAFE MODE"), std::string::npos);
  // The steps appear in their order.
  size_t a = out.find("MAIN: Init watchdog"), b = out.find("MAIN: Initialise network"),
         c = out.find("MAIN: Init video"), d = out.find("MAIN: start alarm receiver"),
         e = out.find("MAIN: create dbase task"), f = out.find("MAIN: Started @");
  // All six offsets come from the same copy of the log, so comparing them compares the order of
  // the first occurrences.
  EXPECT_TRUE(a < b && b < c && c < d && d < e && e < f) << out;
  EXPECT_NE(out.find("MAIN: start-up took "), std::string::npos);
  EXPECT_EQ(u.stop(), 0);
  // A second start on the same data directory mounts what the first made.
  std::string data = u.data_dir + "/data";
  // Forked by hand because start() would make a new data directory, while this run must see the
  // image left by the first unit.
  pid_t pid = fork();
  if (pid == 0) {
    FILE *o = freopen((u.data_dir + "/second.log").c_str(), "w", stdout);
    (void)o;
    dup2(1, 2);
    execl(UNIT_BINARY, UNIT_BINARY, "--data", data.c_str(), "--console", "stdio", "--port-offset",
          "29000", (char *)nullptr);
    // Reached only when execl fails; _exit keeps the forked copy from running on as a second test
    // program.
    _exit(127);
  }
  // Its data_dir stays empty, so its destructor ends the process but removes no files. Being
  // declared after u, it is destroyed first, before u removes the directory both runs used.
  unit_process second;
  second.pid = pid;
  second.log_path = u.data_dir + "/second.log";
  ASSERT_TRUE(second.wait_running(20000)) << second.output();
  std::string out2 = second.output();
  EXPECT_EQ(out2.find("DRIVES: creating application drive image"), std::string::npos);
  EXPECT_NE(out2.find("MAIN: app drive mdd0, 0"), std::string::npos) << out2;
  EXPECT_EQ(second.stop(), 0);
}

TEST(UnitStartup, UnformattedApplicationDriveGivesSafeMode) {
  unit_process u;
  char tmpl[] = "/tmp/unit-pre-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string pre = tmpl;
  // An application drive image that holds no volume.
  ASSERT_EQ(system(("mkdir -p '" + pre + "/disks' && truncate -s 16M '" + pre + "/disks/mdd0.img'").c_str()), 0);
  ASSERT_TRUE(u.start({}, pre));
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  std::string out = u.output();
  EXPECT_NE(out.find("MAIN: >>>>>>>>>>>----APPLICATION DRIVE NOT FORMATTED----<<<<<<<<<<<<<<<"), std::string::npos);
  EXPECT_NE(out.find("MAIN: >>>>>>>>>>>--------SWITCHING TO SAFE MODE---------<<<<<<<<<<<<<<<"), std::string::npos);
  EXPECT_EQ(u.stop(), 0);
  // The fixture worked on a copy and removes only that, so the preset folder is deleted here.
  system(("rm -rf '" + pre + "'").c_str());
}

TEST(UnitStartup, UpgradeMediaGiveUpgradeMode) {
  if (!tool_installed("mkfs.fat") || !tool_installed("mcopy")) GTEST_SKIP() << "dosfstools and mtools are needed";
  unit_process u;
  char tmpl[] = "/tmp/unit-pre-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string pre = tmpl;
  std::string img = pre + "/disks/udd0.img";
  // mkfs.fat -C creates the image file itself, with a size in 1024-byte blocks: 8192 gives 8 MiB.
  ASSERT_EQ(system(("mkdir -p '" + pre + "/disks' && mkfs.fat -C '" + img + "' 8192 >/dev/null && "
                    "echo '<html>upgrade</html>' > '" + pre + "/upgrade.shtml' && "
                    "mcopy -i '" + img + "' '" + pre + "/upgrade.shtml' ::/upgrade.shtml").c_str()),
            0);
  ASSERT_TRUE(u.start({}, pre));
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  std::string out = u.output();
  EXPECT_NE(out.find("MAIN: >>>>>>>>>>>------FOUND UPGRADE UDD0 DRIVE-------<<<<<<<<<<<<<<<"), std::string::npos)
      << out;
  EXPECT_NE(out.find("SWITCHING TO UPGRADE MODE"), std::string::npos);
  EXPECT_EQ(u.stop(), 0);
  system(("rm -rf '" + pre + "'").c_str());
}

}  // namespace

namespace {

TEST(UnitStartup, WebServerAnswersOnTheOffsetPort) {
  if (!tool_installed("curl")) GTEST_SKIP() << "curl is not installed";
  unit_process u;
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  // The offset is added to the standard port: with offset 23210 the web server is at 23290.
  std::string url = "http://127.0.0.1:" + std::to_string(u.port_offset + 80) + "/";
  // The factory realm settings protect the whole tree.
  EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + url), "401")
      << u.output();
  EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{http_code}' --max-time 5 -u admin:wrong " + url), "401");
  // The variable notification function too.
  EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + url + "notify.cgi"), "401");
  // This password is the one the fixture writes to the admin password file before the start.
  EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{http_code}' --max-time 5 "
                         "-u admin:test-admin-password " + url),
            "200")
      << u.output();
  EXPECT_EQ(u.stop(), 0);
}

}  // namespace
