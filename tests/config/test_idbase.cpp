// Indexed flat-file databases: the ini file, storing through the pipes,
// the hash index and its rotation, restarts, the sequential ring, damaged
// files, and the exact replies of idbase.cgi.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/idbase.h"
#include "core/os/ints_arm.h"
#include "core/tool/tool_dev.h"
#include "platform/fileio.h"
#include "tests/config/test_sys_vars_support.h"
#include "web/webapi.h"
#include "tests/test_socket.h"

namespace {

using sv_test::contains;
using sv_test::log_capture;
using sv_test::wait_for;

// Runs the indexed database module against a temporary host directory mounted as a drive, with a
// clock that the tests set by hand. Before each test this ini text is written to that directory
// and the module is started from it. Records go in directly through store() or through the tool
// pipes, and come back through ask(), which builds a CGI reply in memory whose text can be
// compared exactly. A piped record is stored some time after the write returns, so those tests
// poll for it. File sizes and contents are checked on the host side, past the module.
const char *const INI = R"(# databases of the tests
[plates]
type = hashed
path = dbase
bin_pipe = /tool/pipe/PLATES_BIN
csv_pipe = /tool/pipe/PLATES_CSV
nfiles = 24
file_time = 3600
index_length = 16
oversizing = 2
n_fields = 3
total_field_size = 16
hash_offset = 0
hash_size = 8
field = key 8 %s
field = time 4 %d
field = value 4 %u

[events]
type = sequential
path = dbase
bin_pipe = /tool/pipe/EVENTS_BIN
index_length = 3
n_fields = 2
total_field_size = 12
active_field = 0
field = time 4 %d
field = text 8 %s

[small]
type = hashed
path = nfiles_here
bin_pipe = /tool/pipe/SMALL_BIN
nfiles = 2
file_time = 3600
index_length = 2
oversizing = 2
n_fields = 3
total_field_size = 16
hash_offset = 0
hash_size = 8
field = key 8 %s
field = time 4 %d
field = value 4 %u

[rev]
type = hashed
path = dbase
bin_pipe = /tool/pipe/REV_BIN
little_endian = 1
nfiles = 2
file_time = 3600
index_length = 8
oversizing = 1
n_fields = 2
total_field_size = 8
hash_offset = 0
hash_size = 4
field = key 4 %s
field = count 4 %d

[tmpl*]
nfiles = 3

[badfmt]
type = hashed
bin_pipe = /tool/pipe/BAD_BIN
nfiles = 2
file_time = 10
index_length = 2
oversizing = 1
n_fields = 1
total_field_size = 4
hash_size = 4
field = x 4 %n
)";

// T0 / 3600 is 472222, and 472222 % 24 is 22, so with 24 files of 3600 seconds a record stored now
// lands in plates022.DBF. T0 lies 800 seconds into its hour, so the steps of a few seconds used
// below stay inside one period.
constexpr uint32_t T0 = 1700000000;  // hour 22 of its day, UTC

// The module is reached by plain functions without a handle, so its state is shared by the whole
// process. The fixture therefore starts and stops it around each test and gives every test a
// directory of its own; no data file or index can leak from one test into the next.
struct IdBase : ::testing::Test {
  std::string dir;
  // The order matters: the ini file must exist and the drive must be mounted before start() reads
  // it, and the clock is set before the first record can be stored, so that no record is filed
  // under the real time.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/unit-idbase-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/etc");
    std::filesystem::create_directories(dir + "/dbase");
    write("etc/idbase.ini", INI);
    ASSERT_EQ(fileio_mount(dir.c_str(), "/dbdrv", "hostdir"), 0);
    // TearDown has no counterpart to this call, so when several tests run in one process it must
    // return 0 on repeated calls too.
    ASSERT_EQ(tool_mount(), 0);
    idbase_set_drive("dbdrv");
    ints_set_soft_secs(T0);
    start();
  }
  void TearDown() override {
    // The module is stopped while its drive is still mounted; the mount and then the directory go
    // only after nothing uses them.
    idbase_shutdown();
    idbase_set_drive(nullptr);
    fileio_umount("/dbdrv");
    std::filesystem::remove_all(dir);
  }
  // Four sections of INI become databases: [tmpl*] counts as a template and [badfmt] is refused.
  // ASSERT_EQ returns from this helper only, so a test that calls start() itself runs on after a
  // failure here.
  void start() { ASSERT_EQ(idbase_init("/dbdrv/etc/idbase.ini"), 4); }
  // Replaces the whole file. The folder must already exist, and the stream closes on return, so
  // the module sees the full text at its next call.
  void write(const std::string &name, const std::string &text) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f << text;
  }
  // A missing file reads as an empty string, not as a failure.
  std::string read(const std::string &name) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Gives -1 for a file that does not exist, which keeps it apart from an empty file of size 0;
  // the error_code overload is used so that nothing is thrown.
  int64_t size(const std::string &name) {
    std::error_code ec;
    auto n = std::filesystem::file_size(dir + "/" + name, ec);
    return ec ? -1 : int64_t(n);
  }
};

// Builds a 16-byte record in the layout of [plates] and [small]: key at 0, time at 8, value at 12.
// A key of 8 characters fills its field with no terminator, a shorter one is padded with zeros,
// and a longer one is cut. Numbers go lowest byte first whatever the host, so time 100 becomes 64
// 00 00 00 in hex.
std::vector<uint8_t> plate(const char *key, int32_t time, uint32_t value) {
  std::vector<uint8_t> r(16, 0);
  memcpy(r.data(), key, strnlen(key, 8));
  for (int i = 0; i < 4; i++) r[size_t(8 + i)] = uint8_t(uint32_t(time) >> (8 * i));
  for (int i = 0; i < 4; i++) r[size_t(12 + i)] = uint8_t(value >> (8 * i));
  return r;
}

// Stores at once, without the pipes, so the result can be checked on the next line. A name that is
// not found is passed on as -1.
int store(const char *db, const std::vector<uint8_t> &r) {
  return idbase_store_record(idbase_find(db), r.data(), int(r.size()));
}

// The initializer follows the member order of idbase_cgi_request, which differs from the parameter
// order here. The defaults ask for a plain read with no time field and no right to change
// anything.
idbase_cgi_reply ask(const char *db, const char *data, const char *listlength,
                     const char *format = "js", const char *timefield = "", const char *time = "0",
                     const char *range = nullptr, const char *mode = "read", int may_change = 0) {
  idbase_cgi_request q{mode, time, range, format, listlength, data, db, timefield, may_change};
  idbase_cgi_reply r;
  idbase_cgi_build(&q, &r);
  return r;
}

TEST_F(IdBase, IniKeysMatchWholeKeys) {
  EXPECT_EQ(idbase_count(), 4);
  EXPECT_EQ(idbase_template_count(), 1);
  // The section's only field uses %n, which in printf writes through a pointer instead of printing
  // a value. The whole section is dropped, not just the field.
  EXPECT_EQ(idbase_find("badfmt"), -1) << "a format that is not one conversion is refused";
  const idbase_desc *small = idbase_get(idbase_find("small"));
  ASSERT_NE(small, nullptr);
  // The path begins with the name of the key nfiles. A reader that searched for key names anywhere
  // in a line would take this line for nfiles.
  EXPECT_STREQ(small->path, "nfiles_here");
  EXPECT_EQ(small->nfiles, 2) << "a value holding a key's name sets nothing else";
  EXPECT_EQ(small->n_fields, 3);
  EXPECT_EQ(small->total_field_size, 16);
  const idbase_desc *plates = idbase_get(idbase_find("plates"));
  ASSERT_NE(plates, nullptr);
  EXPECT_TRUE(plates->hashed);
  // Offsets are not given in the ini file; they are the running sum of the field sizes, so time
  // follows the 8-byte key.
  EXPECT_EQ(plates->fields[1].offset, 8);
  EXPECT_STREQ(plates->fields[2].name, "value");
  EXPECT_STREQ(plates->csv_pipe, "/tool/pipe/PLATES_CSV");
  const idbase_desc *events = idbase_get(idbase_find("events"));
  ASSERT_NE(events, nullptr);
  EXPECT_FALSE(events->hashed);
  log_capture log;
  idbase_print_summary(plates);
  EXPECT_TRUE(log.has("IDBASE: Summary\r\n\tname = plates\r\n\tpath = dbase\r\n"));
}

TEST_F(IdBase, TooManyFieldLinesEndTheReading) {
  // SetUp has already started the module with the normal ini file, so it is stopped before another
  // one is read.
  idbase_shutdown();
  // Section [one] announces one field and then lists two. The second field line ends the reading
  // of the whole file, so [two], which comes after it, is not found.
  write("etc/idbase.ini",
        "[one]\ntype = hashed\nbin_pipe = /tool/pipe/ONE\nnfiles = 1\nfile_time = 60\n"
        "index_length = 1\noversizing = 1\nn_fields = 1\ntotal_field_size = 4\nhash_size = 4\n"
        "field = a 4 %d\nfield = b 4 %d\n[two]\nbin_pipe = /tool/pipe/TWO\n");
  log_capture log;
  EXPECT_EQ(idbase_init("/dbdrv/etc/idbase.ini"), 1);
  EXPECT_TRUE(log.has("IDBASE: mismatch between specified and actual number of fields"));
  EXPECT_EQ(idbase_find("two"), -1);
  idbase_shutdown();
  EXPECT_EQ(idbase_init("/dbdrv/etc/none.ini"), -1);
  EXPECT_TRUE(log.has("IDBASE: Warning, Unable to read indexed database ini file /dbdrv/etc/none.ini"));
  write("etc/idbase.ini", INI);
}

TEST_F(IdBase, JsAndTextRepliesAreExact) {
  ASSERT_EQ(store("plates", plate("AB12", 100, 7)), 0);
  ints_set_soft_secs(T0 + 1);
  ASSERT_EQ(store("plates", plate("ZZ99", 150, 1)), 0);
  ints_set_soft_secs(T0 + 2);
  ASSERT_EQ(store("plates", plate("AB12", 200, 8)), 0);
  idbase_cgi_reply r = ask("plates", "AB12", "100");
  EXPECT_EQ(r.status, HTTP_STATUS_OK);
  // Both lengths are one more than the count, as the arrays start at 1: three fields give 4, two
  // matching records give 3. ZZ99 is stored between the two AB12 records and must neither show up
  // nor use up a number.
  EXPECT_EQ(r.body,
            "var plates_data = new plates_array();\r\n"
            "function plates_entry(key ,time ,value )\r\n{\r\n"
            "this.length = 4;\r\nthis.key=key;\r\nthis.time=time;\r\nthis.value=value;\r\n};\r\n"
            "function plates_array()\r\n{\r\nthis.length=3;\r\n"
            "this[1] = plates_entry(\"AB12\",100,7);\r\n"
            "this[2] = plates_entry(\"AB12\",200,8);\r\n"
            "}\r\n");
  // A negative list length turns the order round: up to 100 records, starting from the newest.
  r = ask("plates", "AB12", "-100", "csv");
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "1, AB12,200,8 \r\n2, AB12,100,7 \r\n") << "newest first";
  r = ask("plates", "NONE", "10", "text");
  EXPECT_EQ(r.body, "");
  // Database names are matched with their case, unlike the mode and format words, which later
  // tests also send in capitals.
  r = ask("PLATES", "AB12", "10");
  EXPECT_EQ(r.status, HTTP_STATUS_NOT_FOUND);
}

TEST_F(IdBase, NegativeListLengthGivesTheNewest) {
  for (int i = 1; i <= 8; i++) {
    ints_set_soft_secs(T0 + uint32_t(i));
    ASSERT_EQ(store("plates", plate("K1", 1000 + i, uint32_t(i))), 0) << i;
  }
  log_capture log;
  // Eight records carry the times 1001 to 1008, so the newest five are 1008 down to 1004. The
  // limit cuts off the oldest ones, not the first ones found.
  idbase_cgi_reply r = ask("plates", "K1", "-5", "text", "time");
  EXPECT_EQ(r.body, "1, K1,1008,8 \r\n2, K1,1007,7 \r\n3, K1,1006,6 \r\n4, K1,1005,5 \r\n"
                    "5, K1,1004,4 \r\n");
  EXPECT_TRUE(log.has("IDBASE: found field time, offset 8"));
  // A time window on the time field: (1002, 1002 + 3].
  r = ask("plates", "K1", "10", "text", "time", "1002", "3");
  EXPECT_EQ(r.body, "1, K1,1003,3 \r\n2, K1,1004,4 \r\n3, K1,1005,5 \r\n");
}

TEST_F(IdBase, PipesDeliverBinaryRecordsAndTextLines) {
  int fd = tool_open("/tool/pipe/PLATES_BIN", TOOL_O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> r = plate("PIPE1", 5, 6);
  ASSERT_EQ(tool_write(fd, r.data(), int(r.size())), int(r.size()));
  tool_close(fd);
  fd = tool_open("/tool/pipe/PLATES_CSV", TOOL_O_RDWR);
  ASSERT_GE(fd, 0);
  // The middle line has three values, but "a" does not convert to the number that the time field
  // wants. It must be dropped without losing the line after it.
  std::string lines = "\"PIPE1\",6,7\nnot,a,number\n\"PIPE1\",7,8\n";
  ASSERT_EQ(tool_write(fd, lines.data(), int(lines.size())), int(lines.size()));
  tool_close(fd);
  std::string body;
  // The write to a pipe returns before the records are stored, so the query is repeated until a
  // third record appears. The body is kept outside the lambda so that the last answer can be
  // printed and compared.
  EXPECT_TRUE(wait_for([&] {
    body = ask("plates", "PIPE1", "10", "text").body;
    return contains(body, "3, ");
  })) << body;
  EXPECT_EQ(body, "1, PIPE1,5,6 \r\n2, PIPE1,6,7 \r\n3, PIPE1,7,8 \r\n");
}

TEST_F(IdBase, NewPeriodEmptiesItsFileAndTheHourPicksTheFile) {
  uint32_t hour = (T0 / 3600) % 24;
  char name[64];
  snprintf(name, sizeof name, "dbase/plates%03u.DBF", hour);
  ASSERT_EQ(store("plates", plate("OLD", 1, 1)), 0);
  ASSERT_EQ(store("plates", plate("OLD", 2, 2)), 0);
  // Two records of 16 bytes each; the data file has no header.
  EXPECT_EQ(size(name), 32);
  // One period later, hour 23, so the record must go to the next file in the ring of 24.
  ints_set_soft_secs(T0 + 3600);
  ASSERT_EQ(store("plates", plate("NEXT", 3, 3)), 0);
  char next[64];
  snprintf(next, sizeof next, "dbase/plates%03u.DBF", (hour + 1) % 24);
  EXPECT_EQ(size(next), 16);
  EXPECT_EQ(size(name), 32) << "the other hour's file is kept";
  // The same hour a day later: its file is emptied first.
  ints_set_soft_secs(T0 + 86400);
  // 86400 seconds are 24 periods of 3600, so the file number comes round to 22 again. Sixteen
  // bytes afterwards mean that the two old records were removed before the new one was written.
  ASSERT_EQ(store("plates", plate("NEW", 4, 4)), 0);
  EXPECT_EQ(size(name), 16);
  EXPECT_EQ(ask("plates", "OLD", "10", "text").body, "") << "expired with its file";
  EXPECT_EQ(ask("plates", "NEW", "10", "text").body, "1, NEW,4,4 \r\n");
}

TEST_F(IdBase, RestartInTheSamePeriodKeepsItsFile) {
  ASSERT_EQ(store("plates", plate("KEEP", 1, 1)), 0);
  // After a restart the module has only the files to tell it which period they belong to. T0 + 5
  // is still in the same hour, so the file must be continued and not emptied.
  idbase_shutdown();
  start();
  ints_set_soft_secs(T0 + 5);
  ASSERT_EQ(store("plates", plate("KEEP", 2, 2)), 0);
  EXPECT_EQ(ask("plates", "KEEP", "10", "text").body, "1, KEEP,1,1 \r\n2, KEEP,2,2 \r\n");
}

TEST_F(IdBase, FullTableDropsTheRecordAndQueriesEnd) {
  log_capture log;
  const char *keys[] = {"A", "B", "C", "D"};
  // The table of [small] has index_length 2 x oversizing 2 = 4 slots, so these four different keys
  // fill it to the last one.
  for (const char *k : keys) ASSERT_EQ(store("small", plate(k, 1, 1)), 0) << k;
  EXPECT_EQ(store("small", plate("E", 1, 1)), -1);
  EXPECT_TRUE(log.has("IDBASE: database full startpoint = "));
  EXPECT_TRUE(log.has("n_tested = 4"));
  // Every slot is taken, none free: the walk still ends.
  EXPECT_EQ(ask("small", "E", "10", "text").body, "");
  EXPECT_EQ(ask("small", "C", "10", "text").body, "1, C,1,1 \r\n");
  // Expired entries are reused.
  ints_set_soft_secs(T0 + 2 * 3600 + 1);
  // Two periods and a second later the clock is in period 472224, which uses the same one of the
  // two files as 472222 did. The old entries no longer count, so a slot can be found for a key
  // that was refused before.
  EXPECT_EQ(store("small", plate("E", 2, 2)), 0);
  EXPECT_EQ(ask("small", "E", "10", "text").body, "1, E,2,2 \r\n");
}

TEST_F(IdBase, RecordNumberOfTheFreeMarkerIsNeverUsed) {
  uint32_t hour = (T0 / 3600) % 24;
  char name[64];
  snprintf(name, sizeof name, "dbase/plates%03u.DBF", hour);
  ASSERT_EQ(store("plates", plate("FIRST", 1, 1)), 0);
  // Grow the file to 0xFFFF records: the next would be number 0xFFFF.
  std::filesystem::resize_file(dir + "/" + name, uintmax_t(0xFFFF) * 16);
  // Index entry 0xFFFF marks a free slot, so a record with that number would look like no record
  // at all. The file now holds records 0 to 0xFFFE; the store has to fill position 0xFFFF and put
  // the record after it, giving 0x10001 records in all.
  ASSERT_EQ(store("plates", plate("NEXT", 2, 2)), 0);
  EXPECT_EQ(size(name), int64_t(0x10001) * 16) << "position 0xFFFF filled, record at 0x10000";
  EXPECT_EQ(ask("plates", "NEXT", "10", "text").body, "1, NEXT,2,2 \r\n");
  EXPECT_EQ(ask("plates", "FIRST", "10", "text").body, "1, FIRST,1,1 \r\n");
}

TEST_F(IdBase, SequentialRingKeepsTheNewest) {
  log_capture log;
  for (int i = 1; i <= 5; i++) {
    // A record of [events] is a 4-byte time followed by 8 bytes of text. The times are the small
    // numbers 1 to 5, so only their lowest byte needs setting.
    std::vector<uint8_t> r(12, 0);
    r[0] = uint8_t(i);
    snprintf(reinterpret_cast<char *>(&r[4]), 8, "ev%d", i);
    ASSERT_EQ(store("events", r), 0) << i;
  }
  EXPECT_TRUE(log.has("IDBASE: create sequential database"));
  std::string file = read("dbase/events.DBF");
  // A header of one record size comes before the ring: 12 x (1 + 3) = 48 bytes. The file keeps
  // this size however many records are stored.
  ASSERT_EQ(file.size(), 48u);
  EXPECT_EQ(file[0], 3) << "records stored";
  EXPECT_EQ(file[8], 2) << "last record written (5 wraps to 2)";
  // After five records, slot 1 holds 4, slot 2 holds 5 and slot 3 still holds 3. Reading back from
  // slot 2 and wrapping at slot 1 gives 5, 4, 3.
  EXPECT_EQ(ask("events", "", "-10", "text").body, "1, 5,ev5 \r\n2, 4,ev4 \r\n3, 3,ev3 \r\n");
  EXPECT_EQ(ask("events", "", "10", "text").body, "1, 3,ev3 \r\n2, 4,ev4 \r\n3, 5,ev5 \r\n");
  // The window leaves out its start and includes its end, so time 3 with range 1 matches 4 alone.
  // No time field is named in the request; the active_field setting of [events] points at field 0.
  EXPECT_EQ(ask("events", "", "10", "text", "", "3", "1").body, "1, 4,ev4 \r\n");
  EXPECT_EQ(ask("events", "", "-2", "text").body, "1, 5,ev5 \r\n2, 4,ev4 \r\n");
}

TEST_F(IdBase, DamagedFilesAreLeftAloneAndRefused) {
  log_capture log;
  // A sequential file of the wrong length.
  write("dbase/events.DBF", std::string(30, 'x'));
  std::vector<uint8_t> r(12, 1);
  // The store must fail without repairing or cutting the file: a file that is not understood may
  // hold data worth keeping.
  EXPECT_EQ(store("events", r), -1);
  EXPECT_TRUE(log.has("IDBASE: Failed to read record zero from /dbdrv/dbase/events.DBF"));
  EXPECT_EQ(read("dbase/events.DBF"), std::string(30, 'x'));
  // The right length with counts past the ring.
  std::string bad(48, '\0');
  // The header claims 9 stored records where the ring has room for 3. Trusting it would lead to
  // reads past the end of the file.
  bad[0] = 9;
  bad[8] = 1;
  write("dbase/events.DBF", bad);
  EXPECT_EQ(store("events", r), -1);
  EXPECT_EQ(read("dbase/events.DBF"), bad);
  EXPECT_EQ(ask("events", "", "-10", "text").body, "");
  // An index of the wrong length.
  write("dbase/plates.DBI", std::string(100, '\0'));
  // The expected 256 bytes are 16 x 2 = 32 slots of 8 bytes each.
  EXPECT_EQ(store("plates", plate("X", 1, 1)), -1);
  EXPECT_TRUE(log.has("IDBASE: index file /dbdrv/dbase/plates.DBI has 100 bytes, expected 256"));
  EXPECT_EQ(size("dbase/plates.DBI"), 100);
  // Records of the wrong size, lines that do not convert.
  std::vector<uint8_t> big(17, 0);
  EXPECT_EQ(store("plates", big), -1);
  uint8_t record[16];
  int plates = idbase_find("plates");
  EXPECT_EQ(idbase_line_to_record(plates, "\"A\",1", record), -1) << "too few values";
  EXPECT_EQ(idbase_line_to_record(plates, "\"A\",1,2,3", record), -1) << "too many";
  EXPECT_EQ(idbase_line_to_record(plates, "\"A\",x,2", record), -1) << "not a number";
  EXPECT_EQ(idbase_line_to_record(plates, ("\"" + std::string(1100, 'a') + "\",1,2").c_str(), record),
            -1)
      << "longer than a line";
  // Blanks around a number are accepted. The key is cut to the 8 bytes of its field and does not
  // run on into the time.
  ASSERT_EQ(idbase_line_to_record(plates, "\"LONGERTHAN8\", -5 ,4000000000", record), 0);
  EXPECT_EQ(memcmp(record, "LONGERTH", 8), 0) << "text cut to the field";
  // -5 is FFFFFFFB in hex with its lowest byte first at offset 8; 4000000000 is EE6B2800 with its
  // highest byte last at offset 15. The second value does not fit a signed 32-bit number, so it
  // also proves that %u is converted as unsigned.
  EXPECT_EQ(record[8], 0xFB);
  EXPECT_EQ(record[15], 0xEE);
}

TEST_F(IdBase, LittleEndianFlagReversesNumbers) {
  std::vector<uint8_t> r = {'R', 'E', 'V', 0, 0x00, 0x00, 0x01, 0x02};  // 258 byte-reversed
  ASSERT_EQ(store("rev", r), 0);
  EXPECT_EQ(ask("rev", "REV", "10", "text").body, "1, REV,258 \r\n");
  uint8_t record[8];
  // The way in must mirror the way out: a line converted for this database also gets its number
  // highest byte first, so 1 ends up in the last byte.
  ASSERT_EQ(idbase_line_to_record(idbase_find("rev"), "\"ABC\",1", record), 0);
  EXPECT_EQ(record[7], 1);
  EXPECT_EQ(record[4], 0);
}

TEST_F(IdBase, ChangesNeedAnAuthenticatedPost) {
  ASSERT_EQ(store("plates", plate("STAY", 1, 1)), 0);
  log_capture log;
  // With may_change 0 both changing modes are refused, and the query after them shows that neither
  // took effect.
  idbase_cgi_reply r = ask("plates", "", "100", "js", "", "0", nullptr, "reset", 0);
  EXPECT_EQ(r.status, HTTP_STATUS_FORBIDDEN);
  r = ask("plates", "\"EVIL\",1,1", "100", "js", "", "0", nullptr, "insert", 0);
  EXPECT_EQ(r.status, HTTP_STATUS_FORBIDDEN);
  EXPECT_EQ(ask("plates", "STAY", "10", "text").body, "1, STAY,1,1 \r\n");
  // Allowed: an injected record goes through the pipe.
  r = ask("plates", "\"ADDED\",2,3", "100", "js", "", "0", nullptr, "insert", 1);
  EXPECT_EQ(r.status, HTTP_STATUS_OK);
  // An accepted insert is only handed to the pipe, so status 200 does not yet mean that the record
  // can be read.
  EXPECT_TRUE(wait_for([] { return contains(ask("plates", "ADDED", "10", "text").body, "1, "); }));
  r = ask("plates", "\"BAD\",x,3", "100", "js", "", "0", nullptr, "insert", 1);
  EXPECT_EQ(r.status, HTTP_STATUS_BAD_REQUEST);
  // Reset deletes the data files and makes the index again.
  uint32_t hour = (T0 / 3600) % 24;
  // The mode is sent in capitals here and must work like "reset".
  r = ask("plates", "", "100", "js", "", "0", nullptr, "RESET", 1);
  EXPECT_EQ(r.status, HTTP_STATUS_OK);
  EXPECT_TRUE(log.has("IDBASE: idbase_cgi, resetting database\"plates\"..."));
  char deleted[96];
  snprintf(deleted, sizeof deleted, "IDBASE: idbase_cgi, Deleted \"/dbdrv/dbase/plates%03u.DBF\"...",
           hour);
  EXPECT_TRUE(log.has(deleted));
  // Reset goes through all possible file numbers and logs the ones that do not exist. Only the
  // file of hour 22 was ever written, hence one deleted file.
  EXPECT_TRUE(log.has("IDBASE: idbase_cgi, Did not delete \"/dbdrv/dbase/plates000.DBF\"..."));
  EXPECT_TRUE(log.has("IDBASE: idbase_cgi, Deleted 1 data files"));
  EXPECT_EQ(size("dbase/plates.DBI"), 256);
  EXPECT_EQ(ask("plates", "STAY", "10", "text").body, "");
  // A database never written: nothing deleted, the index made.
  r = ask("small", "", "100", "js", "", "0", nullptr, "reset", 1);
  EXPECT_EQ(r.status, HTTP_STATUS_OK);
  EXPECT_TRUE(log.has("IDBASE: idbase_cgi, Deleted 0 data files"));
  // SetUp makes no folder nfiles_here, so it must be created along with the index: 4 slots x 8
  // bytes = 32.
  EXPECT_EQ(size("nfiles_here/small.DBI"), 32);
}

TEST_F(IdBase, RecordTextIsEscapedInTheJavaScriptReply) {
  ASSERT_EQ(store("plates", plate("a\"<b>\\", 1, 2)), 0);
  idbase_cgi_reply r = ask("plates", "a\"<b>\\", "10");
  // The quote and backslash would end or bend the string literal, and the angle brackets could
  // close a script element, so the first two get a backslash and the others become \x3C and \x3E.
  EXPECT_TRUE(contains(r.body, "this[1] = plates_entry(\"a\\\"\\x3Cb\\x3E\\\\\",1,2);\r\n")) << r.body;
}

int g_may_change = 0;
// Takes the place of the real permission check, so that a test can choose its answer through
// g_may_change.
int check(int) { return g_may_change; }

TEST_F(IdBase, WebFunctionSendsHeaderAndBody) {
  ASSERT_EQ(store("plates", plate("WEB", 3, 4)), 0);
  idbase_set_change_check(check);
  // The arguments are positional: mode, time, range, format, list length, data, database and time
  // field. The range begins with a blank and the format is in capitals, and both must be accepted.
  std::vector<std::string> args = {"read", "0", " 2147483647", "TEXT", "100", "WEB", "plates", ""};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  // argv is captured by reference, so the same lambda serves the second request after the list has
  // been rebuilt.
  auto serve = [&](int fd) { idbase_cgi_serve(fd, int(argv.size()), argv.data()); };
  std::string got = test_socket::socketpair_output(serve);
  // The length is written with six digits and counts the body alone: 11 characters of text plus CR
  // LF make 13.
  EXPECT_EQ(got, "HTTP/1.0 200 Document follows\r\nServer: ZTL-Web\r\nContent-type: text/plain\r\n"
                 "Content-length: 000013\r\n\r\n1, WEB,3,4 \r\n");
  // A reset by a request that may not change anything is refused.
  g_may_change = 0;
  args[0] = "reset";
  argv.clear();
  // Assigning a new string may move its characters, so the old pointers cannot be kept and the
  // list is built again.
  for (std::string &a : args) argv.push_back(a.data());
  got = test_socket::socketpair_output(serve);
  EXPECT_EQ(got.rfind("HTTP/1.0 403", 0), 0u) << got;
  EXPECT_EQ(ask("plates", "WEB", "10", "text").body, "1, WEB,3,4 \r\n");
  // The check is global to the module and would otherwise still be set in later tests.
  idbase_set_change_check(nullptr);
}

TEST_F(IdBase, ScriptTakeAndRelease) {
  int plates = idbase_find("plates");
  log_capture log;
  // Both calls return 0 on success and 1 on refusal. A release without a take must be refused and
  // must not leave the database with one permit too many.
  EXPECT_EQ(idbase_release(plates), 1);
  EXPECT_TRUE(log.has("IDBASE: Attempting to release a free semaphore"));
  EXPECT_EQ(idbase_take(plates), 0);
  EXPECT_TRUE(log.has("IDBASE: semaphore taken"));
  EXPECT_EQ(idbase_take(plates), 1) << "already held";
  EXPECT_EQ(idbase_release(plates), 0);
  EXPECT_TRUE(log.has("IDBASE: semaphore released"));
  EXPECT_EQ(idbase_take(99), 1);
}

TEST_F(IdBase, RecordsWaitWhileAScriptHoldsTheDatabase) {
  int plates = idbase_find("plates");
  // While the database is taken, the record written below can be accepted by the pipe but must not
  // reach the files.
  ASSERT_EQ(idbase_take(plates), 0);
  int fd = tool_open("/tool/pipe/PLATES_BIN", TOOL_O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> r = plate("HELD", 1, 2);
  ASSERT_EQ(tool_write(fd, r.data(), int(r.size())), int(r.size()));
  tool_close(fd);
  OS_SLEEP(5);
  // The index file is made by the first store, so its absence shows that nothing has been stored
  // yet.
  EXPECT_EQ(size("dbase/plates.DBI"), -1) << "nothing stored while the script holds it";
  ASSERT_EQ(idbase_release(plates), 0);
  // The waiting record must not be lost: once released, it is stored without being sent again.
  EXPECT_TRUE(wait_for([] { return ask("plates", "HELD", "10", "text").body == "1, HELD,1,2 \r\n"; }));
}

TEST_F(IdBase, ResetOfASequentialDatabaseEmptiesItsRing) {
  std::vector<uint8_t> r(12, 0);
  r[0] = 1;
  ASSERT_EQ(store("events", r), 0);
  log_capture log;
  idbase_cgi_reply reply = ask("events", "", "100", "js", "", "0", nullptr, "reset", 1);
  EXPECT_EQ(reply.status, HTTP_STATUS_OK);
  EXPECT_TRUE(log.has("IDBASE: idbase_cgi, Deleted \"/dbdrv/dbase/events.DBF\"..."));
  EXPECT_TRUE(log.has("IDBASE: idbase_cgi, Deleted 1 data files"));
  // Unlike a hashed database, whose index is made again at once, a sequential one has no file left
  // after a reset. A query on the missing file must give an empty list, not an error.
  EXPECT_EQ(size("dbase/events.DBF"), -1);
  EXPECT_EQ(ask("events", "", "-10", "text").body, "");
}

}  // namespace
