// Tests of the assertions and system exception bits, the processor
// exception hook, the debug stop, the orderly restart path (through a
// board hook, so nothing re-executes), and the file stubs and form-file
// load of the earlier platform interface.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/rtos_regs.h"
#include "core/os/rtos_stubs.h"
#include "drivers/rtc_drv.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"
#include "tests/core/test_rtos_ram.h"
#include "tests/test_support.h"

namespace {

// Every Assertions test runs behind a board hook that only counts restart and halt requests, so
// the restart, exception and stop paths return to the test, which then reads the counters. The
// exception bits, the debug stop, the hook and the simulated RTC words outlive a single test, so
// the fixture resets them around each one. The RtosStubs tests use no fixture and call the path,
// directory and form-file helpers directly. Where those need real files, a temporary host
// directory is mounted first and results are checked from both sides of the mount.
std::atomic<int> g_restarts{0};
std::atomic<int> g_halts{0};

void board_hook(int action, const char *) {
  if (action == OS_BOARD_RESTART) g_restarts++;
  if (action == OS_BOARD_HALT) g_halts++;
}

class Assertions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The restart path waits for the logger to deliver its last lines.
    if (logger_started()) logger_enable_output(1);
    test_rtc::install();
    previous_ = os_set_board_hook(board_hook);
    g_restarts = 0;
    g_halts = 0;
    // Reading the bits also clears them, so this discarded read drops whatever an earlier test
    // left pending.
    get_system_exception();
  }
  void TearDown() override {
    // Detaches the interrupt a test may have registered, which is a local of its body. Later tests
    // must start with posting off.
    os_exception_handling_enable(nullptr);
    // A stop left in force would make the next test's exceptions be noted only, and its restart
    // count would stay 0.
    os_debug_stop_clear();
    get_system_exception();
    os_set_board_hook(previous_);
    test_rtc::remove();
  }
  os_board_hook_fn previous_ = nullptr;
};

TEST_F(Assertions, UserAssertionKeepsThePlaceAndRaisesBit256) {
  // The expected number is that of the very next line, so nothing may be inserted between this
  // line and the assertion.
  int line = __LINE__ + 1;
  OS_USER_ASSERT(1 == 2, 7);
  char file[RTC_DRV_ASSERT_FILE_LEN + 1];
  EXPECT_EQ(rtc_drv_read_assert_location(file), line);
  EXPECT_STREQ(file, "test_assert.cpp");
  EXPECT_EQ(get_system_exception(), SYSTEM_EXCEPTION_ASSERT);
  EXPECT_EQ(get_system_exception(), 0u) << "reading clears the bits";
  // Reading cleared the current bits, but the seen mask and the pending flag are kept apart from
  // them and still report the assertion.
  EXPECT_TRUE(os_system_exception_seen() & SYSTEM_EXCEPTION_ASSERT);
  EXPECT_EQ(os_system_exception_pending(), 1);
}

std::atomic<int> g_posts{0};
void count_post(int, void *) { g_posts++; }

TEST_F(Assertions, BitsAreOnlyRecordedUntilHandlingIsEnabled) {
  os_interrupt hisr;
  ASSERT_EQ(OS_INTERRUPT_CREATE(&hisr, "test_ex_hisr", -1, 0, nullptr, count_post, nullptr), 0);
  g_posts = 0;
  system_exception(0x8);
  // The flush lets any post run before the count is checked; without it a zero could just mean
  // that the post was late.
  os_interrupt_flush();
  EXPECT_EQ(g_posts, 0);
  os_exception_handling_enable(&hisr);
  EXPECT_EQ(os_exception_handling_enabled(), 1);
  system_exception(0x80);
  system_exception(0x100);
  os_interrupt_flush();
  // One post for each bit raised after enabling. The earlier 0x8 is not posted afterwards, or this
  // would be 3.
  EXPECT_EQ(g_posts, 2);
  // 0x8 + 0x80 + 0x100 = 0x188.
  EXPECT_EQ(get_system_exception(), 0x188u) << "the bits recorded before are kept";
}

TEST_F(Assertions, FatalAssertionGoesToTheFatalEntry) {
  EXPECT_THROW(OS_FATAL_ASSERT(0 == 1), os_fatal_exception);
  // The bit is raised before the exception is thrown, so it can still be read after the throw.
  EXPECT_TRUE(get_system_exception() & SYSTEM_EXCEPTION_ASSERT);
}

TEST_F(Assertions, OrderlyRestartClearsTheBootCount) {
  test_rtc::g_words[RTC_VAR_BOOT_COUNT] = 9;
  os_system_restart();
  EXPECT_EQ(g_restarts, 1);
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_BOOT_COUNT], 0u);
}

TEST_F(Assertions, ExceptionRestartsButKeepsTheBootCount) {
  test_rtc::g_words[RTC_VAR_BOOT_COUNT] = 9;
  const uint32_t frame[4] = {1, 2, 3, 4};
  // The fixture does not reset this counter, so the test checks the step and not an absolute
  // value.
  uint32_t handled = os_exceptions_handled();
  os_exception_handler(frame);
  EXPECT_EQ(os_exceptions_handled(), handled + 1);
  EXPECT_EQ(g_restarts, 1);
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_BOOT_COUNT], 9u) << "a crash is not an orderly restart";
}

TEST_F(Assertions, ExceptionsWhileStoppedForTheDebuggerAreOnlyNoted) {
  os_debug_stop();
  EXPECT_EQ(g_halts, 1);
  EXPECT_EQ(os_debug_stop_marker(), OS_DEBUG_STOP_MARKER);
  uint32_t noted = os_exceptions_noted();
  os_exception_handler(nullptr);
  EXPECT_EQ(os_exceptions_noted(), noted + 1);
  EXPECT_EQ(g_restarts, 0);
  os_debug_stop_clear();
  os_exception_handler(nullptr);
  EXPECT_EQ(g_restarts, 1);
}

// ---- stubs ---------------------------------------------------------------------------

TEST(RtosStubs, FileExtensionTable) {
  struct row {
    const char *path;
    const char *expected;  // NULL: none
  };
  // The extension is what follows the last dot of the last path component, with the query cut off
  // first. So "page.cgi?x=1.5" gives "cgi" and not "5", the dot in "/dir.d/name" does not count,
  // and a trailing dot gives an empty string rather than null.
  const row table[] = {
      {"safevars.sfm", "sfm"},      {"/a/b/c.tar.gz", "gz"},  {"page.cgi?x=1.5", "cgi"},
      {"/dir.d/name", nullptr},     {"noext", nullptr},       {"trailing.", ""},
      {"/a/b.c?q", "c"},            {"?x.y", nullptr},
  };
  for (const row &r : table) {
    const char *got = nukestub_file_extension(r.path);
    if (!r.expected)
      EXPECT_EQ(got, nullptr) << r.path;
    else
      EXPECT_STREQ(got, r.expected) << r.path;
  }
  EXPECT_EQ(nukestub_file_extension(nullptr), nullptr);
  EXPECT_EQ(report_heap(), -1);
}

TEST(RtosStubs, ListDirWritesItsLine) {
  char text[128] = {0};
  // One byte is held back from the stream, so the text stays terminated by its initial zero.
  FILE *f = fmemopen(text, sizeof text - 1, "w");
  ASSERT_NE(f, nullptr);
  list_dir("/hdd0", f);
  // Closing flushes the stream into the buffer; the comparison must come after it.
  fclose(f);
  EXPECT_STREQ(text, "NUKESTUBS: list_dir(/hdd0)\n");
}

// A host directory mounted on the platform at mount.
struct host_mount {
  std::string dir;
  std::string mount;
  explicit host_mount(const char *mount_point) : mount(mount_point) {
    char tmpl[] = "/tmp/test_assert_XXXXXX";
    dir = mkdtemp(tmpl);
    mounted = fileio_mount(dir.c_str(), mount_point, "hostdir") == 0;
  }
  ~host_mount() {
    // Unmount first, so the platform never has a mount whose host directory is gone.
    if (mounted) fileio_umount(mount.c_str());
    std::filesystem::remove_all(dir);
  }
  void write(const std::string &rel, const std::string &data) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the platform reads it.
    std::ofstream(dir + "/" + rel) << data;
  }
  bool mounted = false;
};

TEST(RtosStubs, BuildTreeMakesEveryMissingDirectory) {
  host_mount m("/stubt");
  ASSERT_TRUE(m.mounted);
  EXPECT_EQ(build_tree("/stubt/a/b/c"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(m.dir + "/a/b/c"));
  EXPECT_EQ(build_tree("/stubt/a/b/c"), 0) << "nothing missing is fine";
  m.write("file", "x");
  EXPECT_EQ(build_tree("/stubt/file/sub"), -1) << "a file in the way";
  EXPECT_EQ(nukestub_build_parent_tree("/stubt/p/q/name.txt"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(m.dir + "/p/q"));
  EXPECT_FALSE(std::filesystem::exists(m.dir + "/p/q/name.txt"));
  // The directory still holds b/c, so the whole subtree has to be removed.
  EXPECT_EQ(nukestub_deltree("/stubt/a"), 0);
  EXPECT_FALSE(std::filesystem::exists(m.dir + "/a"));
}

std::vector<std::string> g_applied;
int record_form(const char *path) {
  g_applied.push_back(path);
  return 0;
}

TEST(RtosStubs, FormFilesAreAppliedInNameOrder) {
  host_mount m("/appdrive");
  ASSERT_TRUE(m.mounted);
  m.write("frm_data/b.sfm", "x=1\r\n");
  m.write("frm_data/a.sfm", "x=2\r\n");
  m.write("frm_data/C.SFM", "x=3\r\n");
  m.write("frm_data/notes.txt", "not a form");
  m.write("frm_data/dir.sfm/inner.sfm", "a directory named like a form");
  g_applied.clear();
  sfm_set_reader(record_form);
  // The three plain files count, C.SFM among them, so the extension matches in either case. The
  // text file and the directory dir.sfm are skipped, and inner.sfm is not searched for.
  EXPECT_EQ(sfm_load_all(), 3);
  sfm_set_reader(nullptr);
  // Order is by byte value: "C" (0x43) sorts before "a" (0x61). The files were written as b, a, C,
  // so creation order would not pass.
  const std::vector<std::string> expected = {
      "/appdrive/frm_data/C.SFM", "/appdrive/frm_data/a.sfm", "/appdrive/frm_data/b.sfm"};
  EXPECT_EQ(g_applied, expected);
}

TEST(RtosStubs, NoFormDirectoryAppliesNothing) {
  host_mount m("/appdrive");
  ASSERT_TRUE(m.mounted);
  g_applied.clear();
  sfm_set_reader(record_form);
  // The mount exists but has no frm_data directory, which gives -1 and not a count of 0.
  EXPECT_EQ(sfm_load_all(), -1);
  sfm_set_reader(nullptr);
  EXPECT_TRUE(g_applied.empty());
}

}  // namespace
