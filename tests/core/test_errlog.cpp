// Tests of the error log: the restart path from a system exception to the
// next start's record (restarts are simulated: a board hook takes them and
// the log is stopped and started again as the next run would), the order
// of the request bits, the operator's answers, the archive log as CSV
// (read back with Python's csv module in strict mode), rotation and a
// damaged log.txt, and the operator texts that reach the file.
//
// The log drive is a host directory mounted on the platform at /elog0.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/sys_vars.h"
#include "core/log/errlog.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/rtos_regs.h"
#include "drivers/rtc_drv.h"
#include "platform/fileio.h"
#include "platform/timer_dev.h"
#include "tests/core/os_test_util.h"
#include "tests/core/test_rtos_ram.h"

namespace {

// Runs the error log against a temporary host directory that serves as its drive. Tests raise
// exceptions or answer as the operator, then read back log.txt, the archive, halt.txt and the
// words of the clock model. A restart is only counted by the board hook; next_start() then stops
// and starts the log over the same files and clock words, as the following run would find them.
// The log's tasks work in the background, so tests poll with wait_until or flush before they read.
std::atomic<int> g_restarts{0};
// Runs while the test thread polls the counter, which is why the counter is atomic. Other board
// actions are ignored.
void board_hook(int action, const char *) {
  if (action == OS_BOARD_RESTART) g_restarts++;
}

// A file that does not exist reads as an empty string; log() relies on this before the first
// record is written.
std::string host_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole file but does not create its folder, so tests that write before start() make
// the logs directory first.
void host_write(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Each line of a log file, without its "\r\n".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// The rows of a CSV file as Python's strict csv reader sees them; fails
// the test when Python refuses the file.
std::vector<std::vector<std::string>> csv_rows(const std::string &path) {
  // Fields are joined with '|', so a field containing that character would appear as two. The path
  // sits in single quotes for the shell and must not contain one.
  std::string cmd =
      "python3 -c \"import csv,sys\n"
      "for r in csv.reader(open(sys.argv[1], newline=''), strict=True): print('|'.join(r))\" '" +
      path + "'";
  std::vector<std::vector<std::string>> rows;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "python3 not started";
    return rows;
  }
  // A row longer than this buffer would be split into two.
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
      fields.push_back(line.substr(start, bar - start));
    // The text after the last bar is a field too, so n bars give n + 1 fields, empty ones
    // included.
    fields.push_back(line.substr(start));
    rows.push_back(fields);
  }
  // A strict-mode parse error ends Python with a non-zero status, which only becomes visible here.
  EXPECT_EQ(pclose(p), 0) << "the archive log is not strict CSV";
  return rows;
}

class Errlog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!logger_started()) logger_init("/tool/nil");
    logger_enable_output(1);
    test_rtc::install();
    previous_ = os_set_board_hook(board_hook);
    g_restarts = 0;
    // mkdtemp overwrites the X characters, so the template has to be a writable array.
    char tmpl[] = "/tmp/test_errlog_XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_EQ(fileio_mount(dir_.c_str(), "/elog0", "hostdir"), 0);
    ASSERT_EQ(errlog_set_log_drive("elog0"), 0);
    errlog_set_reset_wait_ticks(3 * OS_TICKS_PER_SECOND);
    // The settings outlive a test, so TearDown writes this copy back; the rotation test, for one,
    // changes them.
    saved_ = *errlog_get_settings();
    get_system_exception();
  }
  void TearDown() override {
    // The log is stopped first, because its tasks must not write once the drive is unmounted and
    // the directory deleted.
    errlog_stop_for_test();
    if (manual_ticks_) timer_dev_set_manual(0);
    // The variable may not exist when a test never started the log.
    if (sysvar_find("restart_cancel_timer")) set_sysvar("restart_cancel_timer", "0");
    *errlog_get_settings() = saved_;
    get_system_exception();
    EXPECT_EQ(fileio_umount("/elog0"), 0);
    std::filesystem::remove_all(dir_);
    os_set_board_hook(previous_);
    test_rtc::remove();
  }

  std::string log() { return host_read(dir_ + "/logs/log.txt"); }
  std::string path(const char *name) { return dir_ + "/logs/" + name; }
  // Polls, since a line reaches the file some time after the call that caused it.
  bool log_has(const std::string &text, int ms = 5000) {
    return wait_until([&] { return log().find(text) != std::string::npos; }, ms);
  }

  // A start of the unit: the tasks run and the start record is written.
  void start() {
    // A failed ASSERT in this helper returns only from the helper; the calling test carries on.
    ASSERT_EQ(errlog_init(), 0);
    // The record is written in one piece and ends with its status line.
    ASSERT_TRUE(wait_until([&] {
      std::string text = log();
      // Text up to size_before_start_ belongs to earlier runs. Without this bound the status line
      // of a previous start would end the wait too early.
      if (text.size() <= size_before_start_) return false;
      size_t at = text.find("System-Status : ", size_before_start_);
      return at != std::string::npos && text.find(" \r\n", at) != std::string::npos;
    })) << log();
  }
  // The next start after a (simulated) restart.
  void next_start() {
    errlog_stop_for_test();
    // Measured after the stop, so anything the old run still wrote counts as old text.
    size_before_start_ = log().size();
    start();
  }
  // Seconds the operator has before the restart; with 0 the restart follows without waiting. The
  // tests call it after start().
  void set_delay(int seconds) {
    ASSERT_EQ(set_sysvar("restart_cancel_timer", std::to_string(seconds).c_str()), 0);
  }
  void flush() { ASSERT_EQ(errlog_flush_for_test(5000), 0); }

  std::string dir_;
  // Set by a test that takes over the tick source, so TearDown knows to give it back.
  bool manual_ticks_ = false;
  // Length of log.txt before the current start; 0 for the first one.
  size_t size_before_start_ = 0;
  errlog_settings saved_{};
  os_board_hook_fn previous_ = nullptr;
};

TEST_F(Errlog, DiskFailureRestartsWithCode123AndTheNextStartReportsIt) {
  start();
  EXPECT_NE(log().find("Restart code : 0\r\nRestart reason : No recorded code, typically power down\r\n"),
            std::string::npos);
  EXPECT_NE(log().find("System-Halt : Unknown "), std::string::npos) << "no halt was recorded";
  set_delay(0);
  // Bit 0x80 is the disk failure request and leads to restart code 123.
  system_exception(0x80);
  ASSERT_TRUE(wait_until([] { return g_restarts.load() == 1; }));
  EXPECT_EQ(errlog_restarted(), 1);
  // The code is kept in the clock's words, from which the next start reads it.
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_RESTART_CAUSE], 123u);
  EXPECT_NE(log().find("System-Exception : Disk failure: safe system restart "), std::string::npos);
  // halt.txt carries the time and status of the halt to the next start, which removes it after
  // reporting.
  EXPECT_TRUE(std::filesystem::exists(path("halt.txt")));

  next_start();
  const std::string text = log();
  EXPECT_NE(text.find("Restart code : 123\r\n"), std::string::npos);
  EXPECT_NE(text.find("Restart reason : IDE disk failure detected\r\n"), std::string::npos);
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_RESTART_CAUSE], 0u) << "reported once";
  EXPECT_FALSE(std::filesystem::exists(path("halt.txt")));
  // The record's order, as the unit writes it.
  std::vector<std::string> lines = lines_of(text);
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("Restart code : 123", 0) != 0) at++;
  // The checks look back five lines and ahead two from the code line, so both ends are bounded
  // first.
  ASSERT_GE(at, 5u);
  ASSERT_LT(at + 2, lines.size());
  EXPECT_EQ(lines[at - 5], "#");
  EXPECT_EQ(lines[at - 4], "#-------------------------------");
  EXPECT_EQ(lines[at - 3], "#");
  EXPECT_EQ(lines[at - 2].rfind("System-Start : ", 0), 0u);
  EXPECT_EQ(lines[at - 1].rfind("System-Halt : ", 0), 0u);
  EXPECT_EQ(lines[at - 1].find("Unknown"), std::string::npos) << "this halt was recorded";
  EXPECT_EQ(lines[at + 2].rfind("System-Status : Disk failure: safe system restart", 0), 0u);

  auto rows = csv_rows(path("arc_log.txt"));
  // One row for each start: the first without a code, the second with 123.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto &r : rows) ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_EQ(rows[0][3], "No recorded code, typically power down");
  EXPECT_EQ(rows[1][1], "123");
  EXPECT_EQ(rows[1][2], "0");
  EXPECT_EQ(rows[1][3], "IDE disk failure detected");
  EXPECT_EQ(rows[1][4].rfind("System Halt (", 0), 0u);
}

TEST_F(Errlog, CameraBitAloneRestartsNothing) {
  start();
  // Without a delay a wrongly requested restart would not be held back by the operator's timer.
  set_delay(0);
  // The camera bit gets its log line but has no restart code, hence -1.
  EXPECT_EQ(errlog_handle_requests(0x10), -1);
  flush();
  EXPECT_NE(log().find("System-Exception : Camera failed: safe system restart "), std::string::npos);
  EXPECT_EQ(errlog_reset_request(), -1);
  EXPECT_EQ(errlog_kept_code(), -1);
  char value[16];
  find_sysvar_value("restart_required", value, sizeof value, 0);
  EXPECT_STREQ(value, "0");
  EXPECT_EQ(g_restarts, 0);
}

TEST_F(Errlog, EverySetBitHasItsOwnLineInTableOrderAndTheLastGivesTheCode) {
  start();
  set_delay(0);
  // Known bits are logged in table order, 0x8, 0x10, 0x1, 0x100, not by value; unknown bits follow
  // from the lowest up. The code is 126, from 0x100, and the unknown bits do not change it.
  EXPECT_EQ(errlog_handle_requests(0x1 | 0x8 | 0x100 | 0x4 | 0x10000 | 0x10), 126);
  flush();
  std::vector<std::string> got;
  for (const std::string &l : lines_of(log())) {
    const std::string prefix = "System-Exception : ";
    if (l.rfind(prefix, 0) != 0) continue;
    // The line ends with a space, so three cuts are needed to remove two words: the first takes
    // only that space, the next two the time and the date.
    std::string rest = l.substr(prefix.size());
    // Drop the time stamp: the last two words.
    for (int i = 0; i < 3; i++) rest.erase(rest.find_last_of(' '));
    got.push_back(rest);
  }
  const std::vector<std::string> expected = {
      "Memory critically low: safe system restart",
      "Camera failed: safe system restart",
      "SCSI Disk failure: safe system restart",
      "Assert failed: safe system restart",
      "Unknown System-Exception bit mask 00000004",
      "Unknown System-Exception bit mask 00010000",
  };
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(wait_until([] { return g_restarts.load() == 1; }));
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_RESTART_CAUSE], 126u);
}

TEST_F(Errlog, StartRecordReportsEachKindOfCode) {
  struct row {
    uint32_t code;
    const char *reason;
    const char *extra;  // a further line, or NULL
    int counter_after;  // restart counter (from 3) after the start
  };
  // Codes 126 and 313 add the saved file and line, and 303 adds the two saved words, the first in
  // decimal and the second in hex. Unlisted codes get the default text. The counter drops from 3
  // to 2 only for 100 and 600. 0xFFFFFFFF is printed as a signed number, -1.
  const row table[] = {
      {777, "Default error code", nullptr, 3},
      {309, "Default error code", nullptr, 3},
      {126, "Programmed assert failure", "System-Error : os_sync.cpp:42\r\n", 3},
      {313, "Pointer warning", "System-Error : os_sync.cpp:42\r\n", 3},
      {303, "Unhandled LISR", "System-Error : LISR 17/0x2a\r\n", 3},
      {100, "Controlled user RESET from Telnet or the webpages", nullptr, 2},
      {600, "Recording media removed.", nullptr, 2},
      {0xFFFFFFFF, "Default error code", nullptr, 3},
  };
  for (const row &r : table) {
    errlog_stop_for_test();
    test_rtc::install();
    // Saved with a full path, but the record shows only the file name and line: os_sync.cpp:42.
    rtc_drv_save_assert_location("/src/core/os/os_sync.cpp", 42);
    test_rtc::g_words[RTC_VAR_SAVED_A] = 17;
    test_rtc::g_words[RTC_VAR_SAVED_B] = 0x2a;
    test_rtc::g_words[RTC_VAR_COUNTERS] = 3;
    // The clock words have to be in place before start(), which builds the record from them.
    test_rtc::g_words[RTC_VAR_RESTART_CAUSE] = r.code;
    size_before_start_ = log().size();
    start();
    // Cuts off the records of earlier rows, which would otherwise satisfy the searches.
    std::string record = log().substr(size_before_start_);
    EXPECT_NE(record.find("Restart code : " + std::to_string(int32_t(r.code)) + "\r\n"),
              std::string::npos)
        << r.code;
    EXPECT_NE(record.find(std::string("Restart reason : ") + r.reason + "\r\n"), std::string::npos)
        << r.code;
    if (r.extra)
      EXPECT_NE(record.find(r.extra), std::string::npos) << r.code;
    else
      EXPECT_EQ(record.find("System-Error : "), std::string::npos) << r.code;
    // The restart counter is the low byte of this word.
    EXPECT_EQ(int(test_rtc::g_words[RTC_VAR_COUNTERS] & 0xFF), r.counter_after) << r.code;
  }
}

TEST_F(Errlog, SafeModeStartSaysSo) {
  int32_t saved = safe_mode_reason;
  safe_mode_reason = 2;
  start();
  // start() returns once the record is written, so the reason can be put back before the check.
  safe_mode_reason = saved;
  EXPECT_NE(log().find("System-Start (SAFE MODE Disk Error) : "), std::string::npos);
}

TEST_F(Errlog, OperatorCancelsADelayedRestart) {
  start();
  set_delay(30);
  system_exception(0x80);
  ASSERT_TRUE(wait_until([] { return errlog_restart_timer_running() == 1; }));
  // While the operator's time runs the code is only kept; no reset request exists yet, as the next
  // check shows.
  EXPECT_EQ(errlog_kept_code(), 123);
  EXPECT_EQ(errlog_reset_request(), -1);
  char dialog[160];
  find_sysvar_value("last_restart_warning", dialog, sizeof dialog, 0);
  EXPECT_STREQ(dialog,
               "{code:123,description:\"Disk failure: safe system restart request\","
               "butt_ok:true,butt_cancel:true}");
  EXPECT_TRUE(log_has("System-Exception : 123 Disk failure: safe system restart request "));
  // Cancelling stops the timer and drops the kept code. The answer is matched without regard to
  // case.
  EXPECT_EQ(errlog_restart_response("CANCEL", "0"), 0);
  EXPECT_EQ(errlog_restart_timer_running(), 0);
  EXPECT_EQ(errlog_kept_code(), -1);
  // A second cancel is still accepted, but the log notes that no timer was running.
  EXPECT_EQ(errlog_restart_response("cancel", "0"), 0);
  flush();
  EXPECT_NE(log().find("System-Exception: User cancelled restart "), std::string::npos);
  EXPECT_NE(log().find("System-Exception: User cancelled restart but restart timer not running "),
            std::string::npos);
  EXPECT_EQ(g_restarts, 0);
}

TEST_F(Errlog, OperatorAcceptsAndTheKeptCodeRestarts) {
  start();
  set_delay(30);
  system_exception(0x400);
  ASSERT_TRUE(wait_until([] { return errlog_kept_code() == 128; }));
  // Accepting turns the kept code into a restart at once, without waiting out the 30 seconds.
  EXPECT_EQ(errlog_restart_response("ok", "0"), 0);
  ASSERT_TRUE(wait_until([] { return g_restarts.load() == 1; }));
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_RESTART_CAUSE], 128u);
  EXPECT_NE(log().find("System-Exception: User accepted restart 128 "), std::string::npos);
}

TEST_F(Errlog, RestartTimerRunsOutAfterTheOperatorsNewTime) {
  // Manual ticks are switched on before the log starts, so time moves only through timer_dev_tick.
  timer_dev_set_manual(1);
  manual_ticks_ = true;
  ints_arm_init();
  start();
  set_delay(1);
  system_exception(0x800);
  ASSERT_TRUE(wait_until([] { return errlog_kept_code() == 130; }));
  // Replaces the remaining time of the 1 second delay with a full 2 seconds.
  EXPECT_EQ(errlog_restart_response("reset", "2"), 0);
  EXPECT_EQ(errlog_restart_timer_remaining_ms(), 2000);
  // 1500 ms is past the first delay of 1000 ms but short of the new 2000 ms, so nothing may happen
  // yet.
  ASSERT_EQ(timer_dev_tick(1500), 1500);
  // Lets the pending timer work finish, so the check that follows sees its effect.
  os_interrupt_flush();
  EXPECT_EQ(errlog_reset_request(), -1);
  EXPECT_EQ(errlog_restart_timer_running(), 1);
  // 1500 + 600 = 2100 ms, just past the new limit.
  ASSERT_EQ(timer_dev_tick(600), 600);
  os_interrupt_flush();
  EXPECT_EQ(errlog_reset_request(), 130);
  ASSERT_TRUE(wait_until([] { return g_restarts.load() == 1; }));
  EXPECT_EQ(test_rtc::g_words[RTC_VAR_RESTART_CAUSE], 130u);
  EXPECT_NE(log().find("System-Exception: User reset the restart timer to 2 seconds "),
            std::string::npos);
}

TEST_F(Errlog, RestartAnswersRefuseBadTimes) {
  struct row {
    const char *response;
    const char *time;
    int expected;
  };
  // A time is digits only, from 0 to 86400, one day in seconds; an empty one is accepted. Signs,
  // blanks and trailing letters are refused, and this holds for "ok" as well, as "+3" shows.
  // Unknown or empty answers are refused whatever the time.
  const row table[] = {
      {"reset", "abc", -1}, {"reset", "-5", -1},  {"reset", "86401", -1}, {"reset", "12x", -1},
      {"reset", " 5", -1},  {"ok", "+3", -1},     {"reset", "86400", 0},  {"reset", "", 0},
      {"OK", "0", 0},       {"bogus", "0", -1},   {"", "0", -1},
  };
  for (const row &r : table)
    EXPECT_EQ(errlog_restart_response(r.response, r.time), r.expected)
        << r.response << " / " << r.time;
}

TEST_F(Errlog, OperatorTextsLoseControlCharacters) {
  start();
  // Only the control bytes go: the printable rest of the escape sequence, "[31m", stays in the log
  // line.
  ASSERT_EQ(set_sysvar("opname$", "Bob\x07\x1b[31m"), 0);
  ASSERT_EQ(set_sysvar("code$", "cca"), 0);
  // Set last, after name and code, as the one reply line checked below contains all three.
  ASSERT_EQ(set_sysvar("comment$", "line1\r\nline2\t"), 0);
  flush();
  const std::string text = log();
  EXPECT_NE(text.find("System-Status: Reply received from operator Bob[31m, cause code cca, "
                      "line1line2 "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The variables keep their sizes.
  std::string long_name(300, 'n');
  ASSERT_EQ(set_sysvar("opname$", long_name.c_str()), 0);
  char value[400];
  find_sysvar_value("opname$", value, sizeof value, 0);
  // The 300 characters are cut to the variable's size less one for the terminator.
  EXPECT_EQ(strlen(value), size_t(ERRLOG_OPNAME_LEN - 1));
}

TEST_F(Errlog, ArchiveFieldsNeverHoldAQuote) {
  std::filesystem::create_directories(dir_ + "/logs");
  // Written by hand in place of a halt record, with quotes in two of its values. The comma in the
  // time must survive without splitting the archive field.
  host_write(path("halt.txt"), "TIME 12/01/2024, \"10:00\"\nOFFSET 100\nSTATUS a \"b\" c\n");
  start();
  auto rows = csv_rows(path("arc_log.txt"));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 5u);
  EXPECT_EQ(rows[0][4], "System Halt (12/01/2024, 10:00)");
  // The offset 100 is shown with a sign and four digits.
  EXPECT_NE(log().find("System-Halt : 12/01/2024, 10:00 +0100\r\n"), std::string::npos);
  EXPECT_NE(log().find("System-Status : a b c \r\n"), std::string::npos);
}

TEST_F(Errlog, RotationKeepsThePreviousGeneration) {
  std::filesystem::create_directories(dir_ + "/logs");
  // One byte above the limit, the smallest size that rotates.
  const std::string old(ERRLOG_ROTATE_SIZE + 1, 'a');
  host_write(path("log.txt"), old);
  host_write(path("bak.txt"), "older");
  ASSERT_EQ(errlog_append("new line\r\n", 10), 0);
  // The full log replaces the older backup, so just one earlier generation is kept.
  EXPECT_EQ(host_read(path("bak.txt")), old);
  EXPECT_EQ(log(), "new line\r\n");
  // Exactly 20480 bytes is not above the limit.
  host_write(path("log.txt"), std::string(ERRLOG_ROTATE_SIZE, 'b'));
  ASSERT_EQ(errlog_append("x", 1), 0);
  EXPECT_EQ(log().size(), size_t(ERRLOG_ROTATE_SIZE + 1));
  // With rotation off the file keeps growing past the limit.
  errlog_get_settings()->rotate = 0;
  ASSERT_EQ(errlog_append("y", 1), 0);
  EXPECT_EQ(log().size(), size_t(ERRLOG_ROTATE_SIZE + 2));
}

TEST_F(Errlog, DamagedLogIsMovedToBakNeverLost) {
  std::filesystem::create_directories(dir_ + "/logs");
  // The zero byte is added as a character, because inside a literal it would end the string there.
  const std::string damaged = std::string("good line\r\n") + '\0' + "\x01\x02 garbage";
  host_write(path("log.txt"), damaged);
  start();
  // The damaged file is moved whole, including the part that was still readable.
  EXPECT_EQ(host_read(path("bak.txt")), damaged);
  // The new log begins at offset 0 with the header of the start record.
  EXPECT_EQ(log().rfind("#\r\n#-------------------------------\r\n#\r\n", 0), 0u);
}

TEST_F(Errlog, LinesBeforeTheStartWaitInThePipe) {
  // Printed before any task runs; the line has to be held until start() brings up the task that
  // writes it.
  errlog_print("early line %d", 5);
  start();
  flush();
  EXPECT_NE(log().find("early line 5 "), std::string::npos);
}

TEST_F(Errlog, ExceptionsBeforeTheStartAreOnlyRecorded) {
  system_exception(0x80);
  EXPECT_EQ(os_exception_handling_enabled(), 0);
  start();
  EXPECT_EQ(os_exception_handling_enabled(), 1);
  // Something that must not happen cannot be waited for, so the tasks get some ticks in which a
  // wrong reaction would show.
  OS_SLEEP(20);
  EXPECT_EQ(errlog_reset_request(), -1) << "nothing acted on the early bit";
  EXPECT_EQ(g_restarts, 0);
}

TEST_F(Errlog, DebugLogCopyReportsItsSize) {
  start();
  logger_print(LOG_DEBUG, "ERRLOG_TEST: a line for the debug copy\n");
  // Makes sure the line has reached the debug log before that log is copied.
  logger_flush(2000);
  char report[160];
  ASSERT_EQ(errlog_debug_to_file(report, sizeof report), 0) << report;
  const std::string copy = host_read(path("DBGLOG.TXT"));
  EXPECT_EQ(copy.rfind("Debug log @ ", 0), 0u);
  EXPECT_NE(copy.find("ERRLOG_TEST: a line for the debug copy"), std::string::npos);
  char expected[160];
  // The size is in whole kilobytes, rounded down, and is compared with the copy actually written.
  snprintf(expected, sizeof expected, "Debug (%u kBytes) written to file /elog0/logs/DBGLOG.TXT",
           unsigned(copy.size() / 1024));
  EXPECT_STREQ(report, expected);
}

TEST_F(Errlog, RefusedAccessGoesToTheSecurityLogWithThePeer) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system pick a free port; getsockname then reads back which one it was.
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // Connecting before accept works on one thread because the listen queue completes the
  // connection.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  int conn = accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  sockaddr_in peer{};
  len = sizeof peer;
  // The client's own address is the peer that the log sees on the accepted socket.
  getsockname(client, reinterpret_cast<sockaddr *>(&peer), &len);

  errlog_log_access_attempt(conn, "/etc/\x01passwd", "GET malformed request");
  // Read without a flush: the security log is complete when the call returns.
  const std::string text = host_read(path("seclog.txt"));
  EXPECT_EQ(text.rfind("Attempt to access to /etc/passwd at ", 0), 0u) << text;
  EXPECT_NE(text.find(", action GET malformed request\r\nForeign IP 127.0.0.1\r\n"),
            std::string::npos);
  char ports[96];
  // Ports are logged in host byte order, "myport" being the server's and "hisport" the client's.
  snprintf(ports, sizeof ports, "Socket no %d, myport %d, hisport %d\r\n\n", conn,
           int(ntohs(addr.sin_port)), int(ntohs(peer.sin_port)));
  EXPECT_NE(text.find(ports), std::string::npos) << text;
  close(conn);
  close(client);
  close(server);
}

TEST_F(Errlog, RestartPageAnswersOverTheConnection) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Arrays rather than literals, because argv takes pointers to writable characters.
  char response[] = "bogus", time_text[] = "0";
  char *argv[] = {response, time_text};
  // An unknown answer yields a 400 reply. The connection stays open, so the next request can use
  // the same socket.
  restart_cgi(pair[0], 2, argv);
  char reply[512] = {0};
  ASSERT_GT(read(pair[1], reply, sizeof reply - 1), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.0 400", 0), 0u) << reply;
  char ok[] = "cancel";
  argv[0] = ok;
  // No restart timer is running here, and a cancel still answers 200.
  restart_cgi(pair[0], 2, argv);
  memset(reply, 0, sizeof reply);
  ASSERT_GT(read(pair[1], reply, sizeof reply - 1), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.0 200", 0), 0u) << reply;
  close(pair[0]);
  close(pair[1]);
}

// On Linux each thread of the process has one entry in this directory.
int host_threads() {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

TEST_F(Errlog, StoppingLeavesNoThreadBehind) {
  // Services started on first use (timers, the variable store's tasks)
  // stay: the count is taken after one whole run.
  start();
  set_delay(0);
  system_exception(0x80);  // a restart ends two of the tasks on their own
  ASSERT_TRUE(wait_until([] { return g_restarts.load() == 1; }));
  errlog_stop_for_test();
  const int baseline = host_threads();
  start();
  system_exception(0x80);
  // The counter continues from the first run, so the second restart brings it to 2.
  ASSERT_TRUE(wait_until([] { return g_restarts.load() == 2; }));
  errlog_stop_for_test();
  // Polled, because a finished thread can remain in the listing for a moment.
  EXPECT_TRUE(wait_until([&] { return host_threads() <= baseline; })) << host_threads();
}

TEST(ErrlogTables, ReasonLookupAndRequestOrder) {
  EXPECT_STREQ(errlog_restart_reason(123)->text, "IDE disk failure detected");
  EXPECT_EQ(errlog_restart_reason(205)->good, 1);
  EXPECT_EQ(errlog_restart_reason(0)->good, 0);
  // -1 and 134 have no row of their own and get the default text instead of a null pointer.
  EXPECT_STREQ(errlog_restart_reason(-1)->text, "Default error code");
  EXPECT_STREQ(errlog_restart_reason(134)->text, "Default error code");
  // The order is deliberate and not numeric: it sets the order of the log lines and which code
  // wins when several bits are set.
  const uint32_t order[] = {0x8,   0x10,  0x20,  0x80,  0x1,    0x40,   0x1000,
                            0x100, 0x200, 0x400, 0x800, 0x2000, 0x4000, 0x8000};
  for (int i = 0; i < ERRLOG_REQUEST_ROWS; i++) EXPECT_EQ(errlog_request_table[i].bit, order[i]);
  char clean[16];
  // The literal is split because "\x01c" would be read as one longer hex escape. Quote and control
  // byte are dropped, while the comma stays.
  errlog_clean_text(clean, sizeof clean, "a\"b\x01" "c,d", 1);
  EXPECT_STREQ(clean, "abc,d");
  // A size of 4 leaves room for three characters and the terminator.
  errlog_clean_text(clean, 4, "abcdef", 0);
  EXPECT_STREQ(clean, "abc");
}

}  // namespace
