// Tests of the levelled log print and the logger: the ring primitives, the
// line forming (stamp, cut, bad level, diagnostic console before the start),
// the character rules of delivery, readers and their backlogs, the output
// device switches, the wake-up routes from interrupt level and with
// interrupts masked, the deferred-call ring, and the drain that empties
// every ring without starving any.
//
// The logger is never stopped, so one logger is started once for the whole
// test program (on "/tool/nil") and each test attaches its own readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/iproc.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "platform/kernel.h"

namespace {

// Prints or writes text through one shared logger and checks what arrives at the reader pipes. A
// typical test attaches a pipe, throws away its backlog, logs a mark no other line contains,
// flushes so that the handler moves the text on, and then searches the pipe. The fixture holds the
// attached pipes and detaches them in teardown. Tests of the wake-up routes poll the pipe instead,
// because a flush would wake the handler itself. The ring tests use rings of their own, and the
// early-print test runs in another process.
constexpr int FLUSH_MS = 5000;  // bound of every wait here

// Starts the shared logger the first time it is needed.
void logger_test_start() {
  // A function-local static runs its initialiser once, so later calls reuse the stored result.
  // Success is judged by logger_started alone, since the start may already have happened elsewhere
  // in the program.
  static const bool started = [] {
    if (!logger_started()) logger_init("/tool/nil");
    return logger_started() == 1;
  }();
  // A fatal assertion leaves only this function, which is why SetUp wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_TRUE(started);
  logger_enable_output(1);
}

// Backlogs outlive a single test, so a repeated mark could match an old line. The counter
// separates marks within one run and the millisecond time separates runs, giving for example
// "STAMP-3-1234567".
std::string unique(const char *tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + "-" + std::to_string(++counter) + "-" + std::to_string(timerfn_get_ms());
}

// Everything the pipe holds now, without waiting.
std::string pipe_take(logger_ring *pipe) {
  std::string text;
  char buffer[4096];
  // Reads until the ring reports 0, so text longer than the 4096-byte buffer is gathered in
  // pieces. Appending by length keeps NUL bytes, which the delivery test depends on.
  for (int n; (n = logger_ring_read(pipe, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  return text;
}

// Flushes the logger, then takes what the pipe holds.
std::string pipe_flush_take(logger_ring *pipe) {
  // A failed flush is recorded but the pipe is still read, because a fatal assertion cannot be
  // used in a function that returns a value. The caller's own check then shows what did arrive.
  EXPECT_EQ(logger_flush(FLUSH_MS), 0);
  return pipe_take(pipe);
}

// Collects the pipe's text, without flushing (so without waking the
// handler), until needle shows up or bound_ms passes.
std::string pipe_wait_for(logger_ring *pipe, const std::string &needle, int bound_ms = FLUSH_MS) {
  // Text is accumulated over the polls, so a needle split between two reads is still found. On a
  // timeout the function returns what it has without failing, so the caller must check the result.
  std::string text;
  uint32_t start = timerfn_get_ms();
  // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
  // 0x10 it gives 32.
  while (text.find(needle) == std::string::npos && timerfn_get_ms() - start < uint32_t(bound_ms)) {
    text += pipe_take(pipe);
    if (text.find(needle) == std::string::npos) OS_SLEEP(1);
  }
  return text;
}

bool contains(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(logger_test_start()); }

  // Runs even when a fatal assertion has cut the test short. A pipe in readers_ must not be
  // detached by the test itself, because a second detach returns -1 and would fail here.
  void TearDown() override {
    for (logger_ring *pipe : readers_) EXPECT_EQ(logger_detach(pipe), 0);
    logger_enable_output(1);
  }

  // A reader that has already been sent its backlog.
  logger_ring *attach(uint32_t mask) {
    // A null pipe is recorded as a failure and returned, so callers assert on it before use. Only
    // real pipes enter readers_. The flush gives the handler time to send the backlog before the
    // caller reads.
    logger_ring *pipe = logger_attach(mask);
    EXPECT_NE(pipe, nullptr);
    if (pipe) readers_.push_back(pipe);
    EXPECT_EQ(logger_flush(FLUSH_MS), 0);
    return pipe;
  }

  // A reader that from now on receives only new text.
  logger_ring *attach_fresh(uint32_t mask) {
    // The backlog has already been flushed into the pipe, so emptying it here leaves only later
    // text for the test to see. This is what lets tests compare the whole pipe with an exact
    // string.
    logger_ring *pipe = attach(mask);
    if (pipe) pipe_take(pipe);
    return pipe;
  }

  std::vector<logger_ring *> readers_;
};

// ---- ring primitives ---------------------------------------------------

TEST(LoggerRing, WriteOfMoreThanTheRingStoresOnlyTheRingSize) {
  // The ring works on storage supplied by the caller, so store must live as long as ring. The test
  // needs LOGGER_RING_SIZE to be below 20000.
  std::vector<uint8_t> store(LOGGER_RING_SIZE);
  logger_ring ring{};
  logger_ring_init(&ring, store.data(), LOGGER_RING_SIZE, LOG_DEBUG);
  std::vector<uint8_t> data(20000);
  // The bytes run 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so
  // data shifted by a smaller amount would fail the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);

  // One oversized write keeps the first LOGGER_RING_SIZE bytes and drops the surplus at the end.
  // This differs from overtaking, where a later write pushes out older bytes.
  EXPECT_EQ(logger_ring_write(&ring, data.data(), 20000), LOGGER_RING_SIZE);
  EXPECT_EQ(ring.count, LOGGER_RING_SIZE);
  std::vector<uint8_t> out(20000);
  EXPECT_EQ(logger_ring_read(&ring, out.data(), 20000), LOGGER_RING_SIZE);
  EXPECT_EQ(0, memcmp(out.data(), data.data(), LOGGER_RING_SIZE));
  EXPECT_EQ(logger_ring_read(&ring, out.data(), 20000), 0);
}

TEST(LoggerRing, ReaderOvertakenByTheWriterResumesAtTheOldestByteHeld) {
  uint8_t store[16];
  logger_ring ring{};
  logger_ring_init(&ring, store, sizeof store, LOG_DEBUG);
  char out[32] = {};

  ASSERT_EQ(logger_ring_write(&ring, "0123456789", 10), 10);
  ASSERT_EQ(logger_ring_read(&ring, out, 3), 3);
  EXPECT_EQ(std::string(out, 3), "012");
  // 7 unread + 14 new = 21 > 16: the five oldest unread bytes are lost.
  ASSERT_EQ(logger_ring_write(&ring, "abcdefghijklmn", 14), 14);
  EXPECT_EQ(ring.count, 16);
  // After 24 bytes written in total, the 16 held are the 9th to the 24th, starting at "8". The
  // first read takes "89abc", and the second asks for 32 but gets the 11 that remain.
  ASSERT_EQ(logger_ring_read(&ring, out, 5), 5);
  ASSERT_EQ(logger_ring_read(&ring, out + 5, 32), 11);
  EXPECT_EQ(std::string(out, 16), "89abcdefghijklmn");
  EXPECT_EQ(ring.count, 0);

  // Wrapping writes and reads keep the order.
  for (int round = 0; round < 5; round++) {
    // 11 does not divide 16, so a ring with running positions starts the rounds at different
    // offsets and some of them cross the end of the storage.
    ASSERT_EQ(logger_ring_write(&ring, "ABCDEFGHIJK", 11), 11);
    ASSERT_EQ(logger_ring_read(&ring, out, 32), 11);
    EXPECT_EQ(std::string(out, 11), "ABCDEFGHIJK");
  }
}

TEST(LoggerRing, MissingArgumentsAreRefused) {
  uint8_t store[16];
  char out[16];
  logger_ring ring{};
  logger_ring_init(&ring, store, sizeof store, LOG_DEBUG);
  // This ring is initialised without storage, so a write to it has to be refused even though its
  // size is 16.
  logger_ring unset{};
  logger_ring_init(&unset, nullptr, 16, LOG_DEBUG);

  EXPECT_EQ(logger_ring_write(nullptr, "x", 1), -1);
  EXPECT_EQ(logger_ring_write(&ring, nullptr, 1), -1);
  EXPECT_EQ(logger_ring_write(&ring, "x", -1), -1);
  EXPECT_EQ(logger_ring_write(&unset, "x", 1), -1);
  EXPECT_EQ(logger_ring_write(&ring, "x", 0), 0);
  EXPECT_EQ(logger_ring_read(&ring, out, sizeof out), 0);
  ASSERT_EQ(logger_ring_write(&ring, "xy", 2), 2);
  // The two calls report bad arguments differently: write returns -1, while read returns 0, the
  // same as for an empty ring. The two bytes stored beforehand prove that a refused read consumes
  // nothing.
  EXPECT_EQ(logger_ring_read(nullptr, out, sizeof out), 0);
  EXPECT_EQ(logger_ring_read(&ring, nullptr, sizeof out), 0);
  EXPECT_EQ(logger_ring_read(&ring, out, -4), 0);
  EXPECT_EQ(ring.count, 2);
}

// ---- before the start ----------------------------------------------------

// Runs in a fresh process (the logger of this one may be started already).
TEST(LoggerEarly, LineBeforeTheStartGoesToTheDiagnosticConsoleAsPlainText) {
  // The threadsafe style runs the test program again for the child, so the logger state there is
  // new instead of being copied from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means the logger was already running, and 4 means the print returned non-zero or
  // started it. The pattern is matched against the child's stderr. "%%s" must come out as "%s",
  // which shows that the finished text is not used as a format a second time.
  EXPECT_EXIT(
      {
        if (logger_started()) _exit(3);
        int result = logger_print(LOG_DEBUG, "EARLY: rate 50%%s done %d\n", 7);
        _exit(result == 0 && !logger_started() ? 0 : 4);
      },
      testing::ExitedWithCode(0), "[0-9]{7}: 'None' EARLY: rate 50%s done 7");
}

// ---- line forming ------------------------------------------------------

TEST_F(LoggerTest, ThreadLineCarriesTheStampAndThreadName) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  std::string mark = unique("STAMP");
  const char *name = os_thread_record_name(OS_THREAD_CURRENT_POINTER());
  std::string thread_name = name ? name : "None";
  // The two clock readings bracket the print, so the stamp in the line has to lie between them,
  // both ends included.
  uint32_t before = timerfn_get_ms();
  int queued = logger_print(LOG_DEBUG, "TEST: %s\n", mark.c_str());
  uint32_t after = timerfn_get_ms();

  std::string text = pipe_flush_take(pipe);
  std::smatch m;
  // The thread name goes into the pattern unescaped, so it must not contain regex operators. Ten
  // digits are enough for the largest 32-bit stamp, 4294967295.
  std::regex line("([0-9]{7,10}): '" + thread_name + "' TEST: " + mark + "\r\n");
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  uint32_t stamp = uint32_t(std::stoul(m[1].str()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(queued, int(m[0].length()) - 1);  // the device line has CR LF for LF
}

// At namespace scope because the thread entry is a plain function that cannot capture a local
// semaphore.
os_sem g_named_done;

void named_thread_entry(int, void *arg) {
  // Printing comes before the post, so once the test has been released the line is already queued
  // and a flush will deliver it.
  logger_print(LOG_DEBUG, "TEST: %s\n", static_cast<const char *>(arg));
  os_sem_post(&g_named_done);
}

TEST_F(LoggerTest, OsThreadLineCarriesItsName) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  // Static because the thread may still be finishing after it has posted, when the test body could
  // already have returned. The string is also what the thread's argument points to.
  static std::string mark = unique("NAMED");
  static os_thread record;  // outlives the thread's own clean-up
  static std::vector<uint8_t> stack(8192);
  // The static initialiser creates the semaphore only once, even if the test is repeated in the
  // same process.
  static const int sem_made = OS_SEM_CREATE(&g_named_done, "LogTestDone", 0);
  ASSERT_EQ(sem_made, 0);
  ASSERT_EQ(OS_THREAD_CREATE(&record, "LogTestNamed", named_thread_entry, 0, mark.data(),
                             stack.data(), uint32_t(stack.size()), 10),
            0);
  // The semaphore wait counts in ticks, so the millisecond bound is divided by the length of a
  // tick.
  ASSERT_EQ(os_sem_timedwait(&g_named_done, FLUSH_MS / OS_MS_PER_TICK), 0);
  std::string text = pipe_flush_take(pipe);
  EXPECT_TRUE(std::regex_search(text, std::regex("[0-9]{7}: 'LogTestNamed' TEST: " + mark + "\r\n")))
      << text;
}

TEST_F(LoggerTest, LongMessageIsCutTo187CharactersAndDots) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  std::string mark = unique("CUT");
  std::string message = "TEST: " + mark + " ";
  while (message.size() < 300) message += char('a' + message.size() % 26);
  ASSERT_EQ(message.size(), 300u);

  // Passing the text through "%s" makes the cut act on the formatted result. The 300 characters
  // contain no line feed, so the one expected after the dots is added by the cut.
  int queued = logger_print(LOG_DEBUG, "%s", message.c_str());
  std::string text = pipe_flush_take(pipe);
  size_t at = text.find(message.substr(0, 187));
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at, 187 + 5), message.substr(0, 187) + "...\r\n");
  // The queued line is the stamp and 187 + 4 characters.
  size_t line_start = text.rfind("\n", at);
  // The previous line feed marks where this line's stamp begins; without one, the line starts the
  // text. With the prefix "0012345: 'None' " of 16 characters, the queued length would be 16 + 191
  // = 207.
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  EXPECT_EQ(queued, int(at - line_start) + 191);
}

TEST_F(LoggerTest, EmptyMessageQueuesNothing) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  // Nothing is queued for an empty result, not even a stamp, so the pipe has to stay completely
  // empty.
  EXPECT_EQ(logger_print(LOG_DEBUG, "%s", ""), 0);
  EXPECT_EQ(pipe_flush_take(pipe), "");
}

TEST_F(LoggerTest, BadLevelIsRefusedAndReported) {
  logger_ring *debug = attach_fresh(LOG_DEBUG);
  logger_ring *error = attach_fresh(LOG_ERROR);
  logger_ring *user = attach_fresh(LOG_USER);
  ASSERT_TRUE(debug && error && user);
  std::string mark = unique("BADLVL");

  // The refused line returns 0, but two reports go to the debug readers. The first shows the
  // format as passed, with %s and %d unexpanded, and the second shows the formatted message. The
  // message brings its own line feed, which is why the second report ends in two CR LF pairs.
  EXPECT_EQ(logger_print(2, "TEST: %s value %d\n", mark.c_str(), 5), 0);
  std::string text = pipe_flush_take(debug);
  EXPECT_TRUE(contains(text, "LOGGER: Bad log level 2 (TEST: %s value %d\r\n)\r\n")) << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex("LOGGER: Status was 0 on message [0-9]{7}: '[^']*' TEST: " + mark +
                       " value 5\r\n\r\n")))
      << text;
  // The flush made for the debug pipe covers the other rings too, so these pipes can be read
  // directly.
  EXPECT_EQ(pipe_take(error), "");
  EXPECT_EQ(pipe_take(user), "");
}

TEST_F(LoggerTest, Level0x1000ReachesExactlyTheReadersOfDebug) {
  struct row {
    uint32_t mask;
    bool gets_debug;
  };
  // Level 0x1000 must reach the same readers as LOG_DEBUG. A combined mask gets both lines, while
  // LOG_ERROR, LOG_USER, LOG_DEBUG2 and 0x3 get neither.
  const row rows[] = {{LOG_DEBUG, true},  {LOG_ERROR | LOG_DEBUG, true}, {LOG_ERROR, false},
                      {LOG_USER, false},  {LOG_DEBUG2, false},           {0x3, false},
                      {0xFFFF, true}};
  std::vector<logger_ring *> pipes;
  for (const row &r : rows) pipes.push_back(attach_fresh(r.mask));
  std::string mark_debug = unique("LVLDBG");
  std::string mark_1000 = unique("LVL1000");
  EXPECT_GT(logger_print(LOG_DEBUG, "TEST: %s\n", mark_debug.c_str()), 0);
  EXPECT_GT(logger_print(0x1000, "TEST: %s\n", mark_1000.c_str()), 0);
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);
  for (size_t i = 0; i < pipes.size(); i++) {
    ASSERT_NE(pipes[i], nullptr);
    std::string text = pipe_take(pipes[i]);
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << rows[i].mask);
    EXPECT_EQ(contains(text, mark_debug), rows[i].gets_debug);
    EXPECT_EQ(contains(text, mark_1000), rows[i].gets_debug);
  }
}

// ---- delivery ------------------------------------------------------------

TEST_F(LoggerTest, DeliveryTurnsLineFeedsIntoCrLfAndUnprintablesIntoDots) {
  struct row {
    std::string raw;
    std::string delivered;
  };
  // A line feed gains a CR only if none precedes it. Tab, CR and NUL pass unchanged, while bytes
  // such as 0x01, 0x1b, 0x7f, 0x80 and 0xff each become one dot. The explicit lengths 16 and 17
  // are needed because of the embedded NUL, and they include the closing NUL of each literal.
  const row rows[] = {
      {"line feed\n", "line feed\r\n"},
      {"cr lf stays\r\n", "cr lf stays\r\n"},
      {"high \x80 byte\n", "high . byte\r\n"},
      {std::string("tab\tcr\rnul\0end\n", 16), std::string("tab\tcr\rnul\0end\r\n", 17)},
      {"ctl \x01\x1b\x7f\xff\n", "ctl ....\r\n"},
      {"two\nlines\n", "two\r\nlines\r\n"},
  };
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  for (const row &r : rows) {
    SCOPED_TRACE(r.delivered);
    std::string mark = unique("RAW");
    std::string raw = mark + " " + r.raw;
    // The return value counts the bytes taken in, so it equals the raw length even when delivery
    // makes the text longer.
    EXPECT_EQ(logger_raw_write_debug(0, raw.data(), int(raw.size())), int(raw.size()));
    std::string text = pipe_flush_take(pipe);
    EXPECT_TRUE(contains(text, mark + " " + r.delivered)) << text;
  }
}

TEST_F(LoggerTest, LongRawLineArrivesWholeAcrossPieces) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  // Raw text is not subject to the 187-character cut of logger_print. Finding the whole run of 900
  // letters also shows that no break or stamp is put between pieces.
  std::string line = unique("LONG") + " " + std::string(900, 'q') + "\n";
  ASSERT_EQ(logger_raw_write_debug(0, line.data(), int(line.size())), int(line.size()));
  std::string text = pipe_flush_take(pipe);
  EXPECT_TRUE(contains(text, line.substr(0, line.size() - 1) + "\r\n"));
}

TEST_F(LoggerTest, RawWritersGoToTheirRingsUnstamped) {
  logger_ring *debug = attach_fresh(LOG_DEBUG);
  logger_ring *error = attach_fresh(LOG_ERROR);
  ASSERT_TRUE(debug && error);
  std::string to_debug = unique("RAWDBG") + "\n";
  std::string to_error = unique("RAWERR") + "\n";
  EXPECT_EQ(logger_raw_write_debug(0, to_debug.data(), int(to_debug.size())), int(to_debug.size()));
  EXPECT_EQ(logger_raw_write_error(0, to_error.data(), int(to_error.size())), int(to_error.size()));
  // These calls must queue nothing: a zero length returns 0, and a null pointer or negative length
  // returns -1. The exact comparisons below would fail if a stray byte or a stamp got in.
  EXPECT_EQ(logger_raw_write_debug(0, "x", 0), 0);
  EXPECT_EQ(logger_raw_write_debug(0, nullptr, 4), -1);
  EXPECT_EQ(logger_raw_write_error(0, "x", -1), -1);

  std::string debug_text = pipe_flush_take(debug);
  std::string error_text = pipe_take(error);
  EXPECT_EQ(debug_text, to_debug.substr(0, to_debug.size() - 1) + "\r\n");
  EXPECT_EQ(error_text, to_error.substr(0, to_error.size() - 1) + "\r\n");
}

// ---- readers and backlogs ------------------------------------------------

TEST_F(LoggerTest, ReaderOfErrorAndDebugGetsTheBacklogFromALineBoundaryThenLiveText) {
  std::string error_mark = unique("BACKERR");
  // Printed before the debug lines so that it is the oldest text. Error and debug lines share a
  // backlog for this reader, so the later lines push it out.
  logger_print(LOG_ERROR, "TEST: %s\n", error_mark.c_str());
  // More than the backlog holds, so its start has moved to a line boundary.
  std::string last;
  // The letters alone come to 300 x 120 = 36000 bytes. Flushing after every 50 lines keeps what is
  // queued at one time small, so old text is lost from the backlog and not from the ring.
  for (int i = 0; i < 300; i++) {
    last = unique("BACKDBG");
    logger_print(LOG_DEBUG, "TEST: %s %s\n", last.c_str(), std::string(120, 'b').c_str());
    if (i % 50 == 49) {
      ASSERT_EQ(logger_flush(FLUSH_MS), 0);  // no ring overflow
    }
  }
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);

  // Uses attach and not attach_fresh, because the backlog itself is what gets examined.
  logger_ring *pipe = attach(LOG_ERROR | LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  std::string backlog = pipe_take(pipe);
  EXPECT_GT(backlog.size(), 30000u);
  EXPECT_LT(backlog.size(), size_t(LOGGER_BACKLOG_SIZE));
  EXPECT_TRUE(contains(backlog, last)) << "newest line missing";
  EXPECT_FALSE(contains(backlog, error_mark)) << "pushed out by the newer lines";
  // Just after a CR: the LF that ends the cut line, then whole lines.
  std::string from = backlog[0] == '\n' ? backlog.substr(1) : backlog;
  // Only the first 40 characters are searched, so the match must be the stamp and the opening
  // quote at the very start of the text.
  EXPECT_TRUE(std::regex_search(from.substr(0, 40), std::regex("^[0-9]{7}: '")))
      << from.substr(0, 40);

  std::string live_error = unique("LIVEERR");
  std::string live_debug = unique("LIVEDBG");
  logger_print(LOG_ERROR, "TEST: %s\n", live_error.c_str());
  logger_print(LOG_DEBUG, "TEST: %s\n", live_debug.c_str());
  std::string live = pipe_flush_take(pipe);
  EXPECT_TRUE(contains(live, live_error));
  EXPECT_TRUE(contains(live, live_debug));
  // Finding the newest backlog line again would mean the handler had replayed old text along with
  // the live lines.
  EXPECT_FALSE(contains(live, last)) << "backlog sent twice";
}

TEST_F(LoggerTest, UserReaderGetsOnlyUserLines) {
  // Printed before the reader exists, so it can reach the pipe only through the user backlog. The
  // three later marks test live text.
  std::string early_user = unique("EARLYUSR");
  logger_print(LOG_USER, "USER: %s\n", early_user.c_str());
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);

  logger_ring *pipe = attach(LOG_USER);
  ASSERT_NE(pipe, nullptr);
  std::string debug_mark = unique("NOTUSRD");
  std::string error_mark = unique("NOTUSRE");
  std::string user_mark = unique("ISUSR");
  logger_print(LOG_DEBUG, "TEST: %s\n", debug_mark.c_str());
  logger_print(LOG_ERROR, "TEST: %s\n", error_mark.c_str());
  logger_print(LOG_USER, "USER: %s\n", user_mark.c_str());
  std::string text = pipe_flush_take(pipe);
  EXPECT_TRUE(contains(text, early_user)) << "user backlog";
  EXPECT_TRUE(contains(text, user_mark));
  EXPECT_FALSE(contains(text, debug_mark));
  EXPECT_FALSE(contains(text, error_mark));
}

TEST_F(LoggerTest, ReaderWithAMaskOfNoBacklogGetsOnlyLiveText) {
  std::string old_error = unique("OLDERR");
  logger_print(LOG_ERROR, "TEST: %s\n", old_error.c_str());
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);

  // This mask matches live error lines but not debug ones. It receives no backlog, even though an
  // error line was delivered just before, so the pipe must be empty right after the attach.
  logger_ring *pipe = attach(0x3);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe_take(pipe), "");
  std::string error_mark = unique("MASK3E");
  std::string debug_mark = unique("MASK3D");
  logger_print(LOG_ERROR, "TEST: %s\n", error_mark.c_str());
  logger_print(LOG_DEBUG, "TEST: %s\n", debug_mark.c_str());
  std::string text = pipe_flush_take(pipe);
  EXPECT_TRUE(contains(text, error_mark));
  EXPECT_FALSE(contains(text, debug_mark));
  EXPECT_FALSE(contains(text, old_error));
}

TEST_F(LoggerTest, ReadWaitsUntilTextArrives) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  std::string mark = unique("WAITREAD");
  // The delay gives the main thread time to enter logger_read before any text exists. No flush is
  // made, so the print has to get the text to the waiting reader by itself.
  std::thread writer([&] {
    OS_SLEEP(5);
    logger_print(LOG_DEBUG, "TEST: %s\n", mark.c_str());
  });
  std::string text;
  char buffer[512];
  uint32_t start = timerfn_get_ms();
  while (!contains(text, mark) && timerfn_get_ms() - start < uint32_t(FLUSH_MS)) {
    int n = logger_read(pipe, buffer, sizeof buffer);
    ASSERT_GE(n, 0);
    text.append(buffer, size_t(n));
  }
  writer.join();
  EXPECT_TRUE(contains(text, mark));
}

TEST_F(LoggerTest, DetachRefusesWhatIsNotAttached) {
  EXPECT_EQ(logger_detach(nullptr), -1);
  logger_ring stranger{};
  EXPECT_EQ(logger_detach(&stranger), -1);
  // Attached directly so that it stays out of readers_; otherwise teardown would detach it again
  // and fail.
  logger_ring *pipe = logger_attach(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  logger_ring *other = attach_fresh(LOG_DEBUG);
  EXPECT_EQ(logger_detach(pipe), 0);
  EXPECT_EQ(logger_detach(pipe), -1);
  // The reader after it in the list still receives text.
  std::string mark = unique("AFTERDETACH");
  logger_print(LOG_DEBUG, "TEST: %s\n", mark.c_str());
  EXPECT_TRUE(contains(pipe_flush_take(other), mark));
}

TEST_F(LoggerTest, AttachingAndDetachingLeavesNoMemoryBehind) {
  attach_fresh(LOG_DEBUG);  // the list is not empty
  uint32_t before = heap_mallinfo().uordblks;
  for (int i = 0; i < 20; i++) {
    logger_ring *pipe = logger_attach(i % 2 ? LOG_DEBUG : LOG_USER);
    ASSERT_NE(pipe, nullptr);
    // Flushing before each detach lets the backlog be sent, so the loop also covers whatever
    // memory that delivery uses. Even rounds attach a user reader and odd ones a debug reader.
    ASSERT_EQ(logger_flush(FLUSH_MS), 0);
    ASSERT_EQ(logger_detach(pipe), 0);
  }
  EXPECT_EQ(heap_mallinfo().uordblks, before);
}

// ---- output device -------------------------------------------------------

TEST_F(LoggerTest, WithOutputDisabledReadersStillGetTextAndTheDeviceNone) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  std::string on_mark = unique("OUTON");
  uint32_t before = logger_output_bytes();
  logger_print(LOG_DEBUG, "TEST: %s\n", on_mark.c_str());
  EXPECT_TRUE(contains(pipe_flush_take(pipe), on_mark));
  uint32_t after_on = logger_output_bytes();
  EXPECT_GE(after_on - before, on_mark.size());

  EXPECT_EQ(logger_enable_output(0), 0);
  // Text queued while output was on must be finished before the count is taken, otherwise it could
  // raise the counter later and break the equality check.
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);
  uint32_t off_before = logger_output_bytes();
  std::string off_mark = unique("OUTOFF");
  logger_print(LOG_DEBUG, "TEST: %s\n", off_mark.c_str());
  EXPECT_TRUE(contains(pipe_flush_take(pipe), off_mark));
  EXPECT_EQ(logger_output_bytes(), off_before);

  // The return value is the new state reduced to 0 or 1, so 5 gives 1.
  EXPECT_EQ(logger_enable_output(5), 1);
  std::string back_mark = unique("OUTBACK");
  logger_print(LOG_DEBUG, "TEST: %s\n", back_mark.c_str());
  EXPECT_TRUE(contains(pipe_flush_take(pipe), back_mark));
  EXPECT_GT(logger_output_bytes(), off_before);
}

TEST_F(LoggerTest, DeviceThatFailsToOpenDisablesOutputAndIsReported) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  // Capture covers both the change of device and the flush, so the error is seen wherever in that
  // span the open is tried. It ends before the assertion on the flush, so a failure cannot leave
  // stderr captured.
  testing::internal::CaptureStderr();
  logger_set_output_device("/tool/xyz");
  int flushed = logger_flush(FLUSH_MS);
  std::string diag = testing::internal::GetCapturedStderr();
  ASSERT_EQ(flushed, 0);
  EXPECT_TRUE(contains(diag, "LOGGER: Error opening /tool/xyz (22)\n")) << diag;

  uint32_t before = logger_output_bytes();
  std::string mark = unique("NODEV");
  logger_print(LOG_DEBUG, "TEST: %s\n", mark.c_str());
  EXPECT_TRUE(contains(pipe_flush_take(pipe), mark));
  EXPECT_EQ(logger_output_bytes(), before);

  logger_set_output_device("/tool/nil");
  // A failed open switches output off, so after naming a usable device the test turns it on again
  // before expecting the count to rise.
  EXPECT_EQ(logger_enable_output(1), 1);
  logger_print(LOG_DEBUG, "TEST: %s\n", unique("NILAGAIN").c_str());
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);
  EXPECT_GT(logger_output_bytes(), before);
}

TEST_F(LoggerTest, DeviceNameOver64CharactersChangesNothing) {
  // A path of a row that does not exist: taken, it would disable output.
  std::string name64 = "/tool/xyz/" + std::string(54, 'n');
  std::string name65 = name64 + "n";
  ASSERT_EQ(name64.size(), 64u);

  logger_set_output_device(name65.c_str());
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);
  uint32_t before = logger_output_bytes();
  logger_print(LOG_DEBUG, "TEST: %s\n", unique("NAME65").c_str());
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);
  EXPECT_GT(logger_output_bytes(), before) << "output still on /tool/nil";

  // 64 characters are taken (and here fail to open).
  testing::internal::CaptureStderr();
  logger_set_output_device(name64.c_str());
  int flushed = logger_flush(FLUSH_MS);
  std::string diag = testing::internal::GetCapturedStderr();
  ASSERT_EQ(flushed, 0);
  EXPECT_TRUE(contains(diag, "LOGGER: Error opening " + name64)) << diag;
  logger_set_output_device("/tool/nil");
  logger_enable_output(1);
}

// ---- wake-up routes ------------------------------------------------------

std::string *g_isr_mark;

int isr_logs(void *) {
  logger_print(LOG_DEBUG, "ISR: %s\n", g_isr_mark->c_str());
  return 0;
}

TEST_F(LoggerTest, LineFromInterruptLevelWakesTheHandlerThroughItsHisr) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  std::string mark = unique("INISR");
  g_isr_mark = &mark;
  kernel::isr_run(isr_logs, nullptr, nullptr);
  // Polling is essential here: a flush would wake the handler and hide a broken wake-up from
  // interrupt level.
  std::string text = pipe_wait_for(pipe, mark);
  // No thread name at interrupt level.
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)[0-9]{7,10}: ISR: " + mark + "\r\n"))) << text;
}

TEST_F(LoggerTest, LineWithInterruptsMaskedWakesTheHandlerThroughTheDeferredCallRing) {
  logger_ring *pipe = attach_fresh(LOG_DEBUG);
  ASSERT_NE(pipe, nullptr);
  std::string mark = unique("MASKED");
  {
    os_irq_guard masked;
    // Taken with interrupts already masked, so queued calls cannot run between the two readings.
    // The print must add exactly one call, which runs after the guard's scope ends and wakes the
    // handler.
    int queued_before = iproc_queued();
    EXPECT_GT(logger_print(LOG_DEBUG, "TEST: %s\n", mark.c_str()), 0);
    EXPECT_EQ(iproc_queued(), queued_before + 1);
  }
  EXPECT_TRUE(contains(pipe_wait_for(pipe, mark), mark));
}

// ---- the drain -----------------------------------------------------------

TEST_F(LoggerTest, RegressionDrainDeliversEverythingQueuedNotAPiecePerWakeUp) {
  logger_ring *debug = attach_fresh(LOG_DEBUG);
  logger_ring *user = attach_fresh(LOG_USER);
  ASSERT_TRUE(debug && user);
  // 160 lines of 100 bytes in one write: one wake-up for 16000 bytes.
  std::string block;
  std::string expected;
  std::string tag = unique("BULK");
  for (int i = 0; i < 160; i++) {
    char line[101];
    // Each line has 20 + 1 + 3 + 1 + 74 = 99 characters, plus a line feed for 100. The buffer
    // needs 101 or fewer bytes, including the terminator.
    snprintf(line, sizeof line, "%-20.20s %03d %s", tag.c_str(), i, std::string(74, 'z').c_str());
    block += std::string(line) + "\n";
    expected += std::string(line) + "\r\n";
  }
  ASSERT_EQ(block.size(), 16000u);
  std::string user_mark = unique("BULKUSR");
  ASSERT_EQ(logger_raw_write_debug(0, block.data(), int(block.size())), 16000);
  logger_print(LOG_USER, "USER: %s\n", user_mark.c_str());

  ASSERT_EQ(logger_flush(FLUSH_MS), 0);
  std::string debug_text = pipe_take(debug);
  std::string user_text = pipe_take(user);
  // The expected text is one unbroken string of 160 x 101 = 16160 bytes, so a lost piece or a
  // changed order fails the search.
  EXPECT_TRUE(contains(debug_text, expected)) << debug_text.size() << " bytes";
  EXPECT_TRUE(contains(user_text, user_mark));
}

TEST_F(LoggerTest, RegressionBusyDebugRingDoesNotStarveTheUserRing) {
  logger_ring *user = attach_fresh(LOG_USER);
  logger_ring *debug = attach_fresh(LOG_DEBUG);
  ASSERT_TRUE(user && debug);
  std::atomic<bool> stop{false};
  std::atomic<int> chunks{0};
  std::string chunk;
  while (chunk.size() < 4000) chunk += "HAMMER: busy debug ring line\n";
  // The writer never pauses, so the debug ring is refilled while the handler drains it. The lambda
  // refers to locals by reference, so it must be joined before they go out of scope.
  std::thread hammer([&] {
    while (!stop) {
      logger_raw_write_debug(0, chunk.data(), int(chunk.size()));
      chunks++;
    }
  });
  while (chunks < 20) std::this_thread::yield();
  // By now at least 20 chunks of 4002 bytes, 138 whole lines each, have been offered, so the user
  // line meets a debug ring already in use.
  std::string mark = unique("STARVE");
  logger_print(LOG_USER, "USER: %s\n", mark.c_str());
  // Taking a piece from each ring in turn, the line is out in milliseconds;
  // a drain that empties the debug ring first holds it back for seconds.
  std::string text = pipe_wait_for(user, mark, 1000);
  stop = true;
  hammer.join();
  EXPECT_TRUE(contains(text, mark)) << "user line held back by the busy debug ring";

  // Once the writer stops, the debug ring drains too; the reader's pipe was
  // overrun but holds whole text from its oldest byte on.
  ASSERT_EQ(logger_flush(FLUSH_MS), 0);
  std::string debug_text = pipe_take(debug);
  EXPECT_LE(debug_text.size(), size_t(LOGGER_PIPE_SIZE));
  std::string tail = "HAMMER: busy debug ring line\r\n";
  ASSERT_GE(debug_text.size(), tail.size());
  // An overrun discards the oldest bytes, so the newest line must still be complete at the end of
  // the pipe.
  EXPECT_EQ(debug_text.substr(debug_text.size() - tail.size()), tail);
}

TEST_F(LoggerTest, FlushRefusesToWaitOutsideThreadContext) {
  int old = kernel::context_set(kernel::CONTEXT_DSR);
  // The result is stored so that the old context can be restored before the expectation runs; a
  // failure report would otherwise be made in the wrong context.
  int result = logger_flush(100);
  kernel::context_set(old);
  EXPECT_EQ(result, -1);
}

// ---- deferred-call ring ----------------------------------------------------

std::atomic<int> g_iproc_calls{0};
void iproc_count(void *) { g_iproc_calls++; }

TEST(Iproc, FullRingRefusesTheNextCallAndRunsTheQueuedOnes) {
  ASSERT_EQ(iproc_initialise(), 0);
  // Runs calls left over from earlier tests before the counter is reset, and the flags are then
  // cleared so that they show only what this test causes.
  os_interrupt_flush();
  iproc_clear_flags();
  g_iproc_calls = 0;
  int room = 0;
  {
    // Masked, the software interrupt cannot run in between.
    os_irq_guard masked;
    // Computed from what is already queued, so the loop fills the ring exactly even if some
    // entries are in use.
    room = IPROC_RING_ENTRIES - iproc_queued();
    for (int i = 0; i < room; i++) ASSERT_EQ(iproc_post_call(iproc_count, nullptr), IPROC_QUEUED);
    EXPECT_EQ(iproc_post_call(iproc_count, nullptr), IPROC_RING_FULL);
    EXPECT_EQ(iproc_queued(), IPROC_RING_ENTRIES);
    EXPECT_EQ(iproc_overflow_flag(), 1);
  }
  uint32_t start = timerfn_get_ms();
  while (iproc_queued() > 0 && timerfn_get_ms() - start < uint32_t(FLUSH_MS)) os_interrupt_flush();
  // The count equals room and not room + 1, which shows that the refused call was dropped and
  // every accepted one ran.
  EXPECT_EQ(g_iproc_calls.load(), room);
  EXPECT_EQ(iproc_post_call(nullptr, nullptr), IPROC_NULL_FUNCTION);
  EXPECT_EQ(iproc_null_flag(), 1);
  iproc_clear_flags();
}

}  // namespace
