// Tests of the system variable store: registration and the name index,
// element indexes, text writes and reads of every type, binary writes,
// change callbacks, masking of secret variables, quiet writes, groups and
// listings, and the refusal of the store's lock at interrupt level.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/os/os.h"
#include "core/util/util.h"
#include "platform/kernel.h"
#include "tests/config/test_sys_vars_support.h"

using namespace sv_test;

namespace {

// Records every change callback.
struct call {
  // What value holds depends on the variable: the number itself for a single numeric element, the
  // address of the storage for indexed variables and strings, and 0 for a batch.
  intptr_t value;
  int offset, index, stride;
};
// Shared by all tests that register record_call, and emptied by the fixture before each one. Tests
// that make several writes also clear it in between.
std::vector<call> g_calls;
void record_call(intptr_t value, int offset, int index, int stride) {
  g_calls.push_back({value, offset, index, stride});
}

// Only the recorded calls and the log capture are fresh for each test. The store itself keeps its
// variables, which is why names go through uname and the storage is static or never freed.
class SysVars : public testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  log_capture log;
};

// ---- registration and lookup -----------------------------------------------------

TEST_F(SysVars, RegisteredVariableIsFoundIgnoringCase) {
  // The descriptor outlives the test and keeps this address, so a local variable would leave it
  // pointing into a dead stack frame.
  static int32_t v = 5;
  std::string name = uname("MixedCase");
  sv_desc *sv = sv_create_system(name.c_str(), SV_INT, &v, 4, 1, nullptr, 0);
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(sv->magic, SV_MAGIC);
  EXPECT_EQ(sv->group, SV_SYSTEM);
  std::string upper = name, lower = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(sysvar_find(upper.c_str()), sv);
  EXPECT_EQ(sysvar_find(lower.c_str()), sv);
  EXPECT_EQ(value_of(lower), "5");
}

TEST_F(SysVars, DuplicateNameIsCompletedButLookupsFindTheFirst) {
  static int32_t first = 1, second = 2;
  std::string name = uname("dup");
  sv_desc *a = sv_create_system(name.c_str(), SV_INT, &first, 4, 1, nullptr, 0);
  std::string other = name;
  std::transform(other.begin(), other.end(), other.begin(), ::toupper);
  int before = sysvar_count();
  // The duplicate differs only in case. It gets a complete descriptor of its own, but neither the
  // count nor the lookup knows of it.
  sv_desc *b = sv_create_system(other.c_str(), SV_INT, &second, 4, 1, nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(b->magic, SV_MAGIC);
  EXPECT_EQ(sysvar_count(), before);  // not listed twice
  EXPECT_TRUE(log.has("SYS_VARS: WARNING, duplicate system variable " + other));
  EXPECT_EQ(sysvar_find(other.c_str()), a);
  // A write by name reaches the first registration, whichever spelling is used; second keeps its
  // 2.
  EXPECT_EQ(set_sysvar(other.c_str(), "7"), 0);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 2);
  // The second descriptor still works through itself.
  EXPECT_EQ(write_sysvar_value(b, 0, "9"), 0);
  EXPECT_EQ(second, 9);
}

TEST_F(SysVars, LongNameIsCutTo29Characters) {
  static int32_t v;
  std::string name = uname("long") + std::string(40, 'x');
  sv_desc *sv = sv_create_system(name.c_str(), SV_INT, &v, 4, 1, nullptr, 0);
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(strlen(sv->name), size_t(SV_NAME_MAX));
  // Only registration cuts the name. A lookup compares the text as given, so the cut name is found
  // and the full one is not.
  EXPECT_EQ(sysvar_find(name.substr(0, SV_NAME_MAX).c_str()), sv);
  EXPECT_EQ(sysvar_find(name.c_str()), nullptr);
}

// The index gives what the walk of the list in order would give.
struct walk_arg {
  // The input and the result of walk_match, passed through the walk's single void pointer.
  const char *name;
  sv_desc *found;
};
// The slow reference for the index: compares each name without regard to case and keeps the
// descriptor that matched.
int walk_match(sv_desc *sv, void *arg) {
  auto *w = static_cast<walk_arg *>(arg);
  if (strcasecmp(sv->name, w->name) == 0) {
    w->found = sv;
    return 1;
  }
  return 0;
}
// Copies every name in walk order; returning 0 keeps the walk going to the end.
int collect(sv_desc *sv, void *arg) {
  static_cast<std::vector<std::string> *>(arg)->push_back(sv->name);
  return 0;
}

// Registers 300 names with repeats, then compares the index with a plain walk of the list and
// checks the order of the list itself.
TEST_F(SysVars, NameIndexAgreesWithTheListWalkAndTheListIsSorted) {
  static int32_t storage[300];
  // A fixed seed, so the random numbers are the same on every run.
  std::mt19937 rng(7);
  std::vector<std::string> names;
  std::string base = uname("idx");
  for (int i = 0; i < 300; i++) {
    // 300 draws from 1000 numbers make repeats very likely, so duplicates are part of the test.
    // The two endings mix upper case, lower case and an underscore, which puts the case-blind sort
    // order to work.
    std::string n = base + "_" + std::to_string(rng() % 1000) + (i % 3 ? "a_B" : "Z");
    // Cut here just as registration would cut it; otherwise the later lookup with the longer text
    // would find nothing.
    if (n.size() > size_t(SV_NAME_MAX)) n.resize(SV_NAME_MAX);
    names.push_back(n);
    sv_create_system(n.c_str(), SV_INT, &storage[i], 4, 1, nullptr, 0);  // some are duplicates
  }
  for (std::string probe : names) {
    // Flips the case of about half the letters. The probe is a copy, so the names stay as they
    // were registered.
    for (char &c : probe)
      if (rng() % 2) c = char(islower(c) ? toupper(c) : tolower(c));
    walk_arg w{probe.c_str(), nullptr};
    sysvar_for_each(walk_match, &w);
    // Holds for the duplicates too, since their first registration is in the list.
    ASSERT_NE(w.found, nullptr);
    EXPECT_EQ(sysvar_find(probe.c_str()), w.found) << probe;
  }
  std::vector<std::string> listed;
  sysvar_for_each(collect, &listed);
  EXPECT_EQ(int(listed.size()), sysvar_count());
  // Strictly less, not less or equal: two equal neighbours would mean that a duplicate had been
  // listed.
  for (size_t i = 1; i < listed.size(); i++)
    EXPECT_LT(util_stricmp(listed[i - 1].c_str(), listed[i].c_str()), 0)
        << listed[i - 1] << " / " << listed[i];
}

// The same name is used for all refusals and then registered with success at the end, so none of
// the failed attempts may have left it behind.
TEST_F(SysVars, RegistrationRefusesBadSizesCountsAndGroups) {
  static int32_t v;
  std::string n = uname("bad");
  EXPECT_EQ(sv_create_system(n.c_str(), SV_INT, &v, 0, 1, nullptr, 0), nullptr);
  EXPECT_TRUE(log.has("SYS_VARS: Illegal sizes for " + n + ", element size 0, n_elements 1"));
  EXPECT_EQ(sv_create_system(n.c_str(), SV_INT, &v, 2, 1, nullptr, 0), nullptr);  // too small
  // A function type may have element size 0, but it still needs at least one element.
  EXPECT_EQ(sv_create_system(n.c_str(), SV_F_UINT, nullptr, 0, 0, nullptr, 0), nullptr);
  EXPECT_TRUE(log.has("SYS_VARS: No elements for " + n));
  // The group must lie in range as well; 5000 and -1 fall on either side of it.
  EXPECT_EQ(sv_create(n.c_str(), SV_INT, &v, 4, 1, nullptr, 0, 5000), nullptr);
  EXPECT_EQ(sv_create(n.c_str(), SV_INT, &v, 4, 1, nullptr, 0, -1), nullptr);
  EXPECT_EQ(sysvar_find(n.c_str()), nullptr);
  // Function types need no storage.
  EXPECT_NE(sv_create_system(n.c_str(), SV_F_UINT, nullptr, 0, 1, nullptr, 0), nullptr);
}

// ---- element indexes ------------------------------------------------------------------

TEST_F(SysVars, BracketIndexes) {
  static int32_t arr[3];
  std::string n = uname("arr3");
  sv_desc *sv = sv_create_system(n.c_str(), SV_INT | SV_INDEXED, arr, 4, 3, nullptr, 0);
  ASSERT_NE(sv, nullptr);
  // An index is accepted when it is a short run of digits with a value below 3, and leading zeros
  // do no harm. 4294967296 is 2^32 and would turn into 0 in 32 bits. The 31 zeros have the value 0
  // and are refused for their length alone.
  struct {
    std::string suffix;
    bool found;
    int index;
  } cases[] = {
      {"[0]", true, 0},
      {"[2]", true, 2},
      {"[002]", true, 2},
      {"[3]", false, 0},
      {"[]", false, 0},
      {"[-1]", false, 0},
      {"[x]", false, 0},
      {"[4294967296]", false, 0},
      {"[99999999999999999999999]", false, 0},
      {"[" + std::string(31, '0') + "]", false, 0},
  };
  for (const auto &c : cases) {
    std::string name = n + c.suffix;
    sv_desc *got = sysvar_find(name.c_str());
    if (c.found) {
      EXPECT_EQ(got, sv) << name;
      if (got) {
        // The lookup returns only the descriptor; the parsed index is left in its current_index
        // for the caller.
        EXPECT_EQ(got->current_index, c.index) << name;
      }
    } else {
      EXPECT_EQ(got, nullptr) << name;
      EXPECT_TRUE(log.has("SYS_VARS: Index out of bounds (" + name + ")")) << name;
      EXPECT_EQ(set_sysvar(name.c_str(), "1"), -1) << name;
    }
  }
  // Each refused name was also written with "1", so a zero array shows that no bad index fell back
  // to a real element.
  EXPECT_EQ(arr[0] | arr[1] | arr[2], 0);
}

TEST_F(SysVars, BracketNameMatchesOnlyAWholeName) {
  static int32_t arr[2];
  std::string n = uname("whole");
  // The registered name is longer than the one looked up. Comparing only the part before the
  // bracket would match it wrongly.
  sv_create_system((n + "xyz").c_str(), SV_INT | SV_INDEXED, arr, 4, 2, nullptr, 0);
  EXPECT_EQ(sysvar_find((n + "[0]").c_str()), nullptr);
  EXPECT_TRUE(log.has("SYS_VARS: Couldn't find " + n + "[0]"));
  EXPECT_NE(sysvar_find((n + "xyz[1]").c_str()), nullptr);
}

// The steps share two arrays, so each expected list includes what earlier steps stored.
TEST_F(SysVars, CommaListsWriteFromTheIndexAndStopAtTheEnd) {
  static int32_t four[4];
  static int32_t three[3];
  std::string a = uname("four"), b = uname("three");
  sv_desc *sa = sv_create_system(a.c_str(), SV_INT | SV_INDEXED, four, 4, 4, nullptr, 0);
  sv_create_system(b.c_str(), SV_INT | SV_INDEXED, three, 4, 3, nullptr, 0);
  EXPECT_EQ(set_sysvar(a.c_str(), "1,2"), 0);
  EXPECT_EQ(sa->current_index, 2);  // behind the last element written
  EXPECT_EQ(all_of(a), "1,2,0,0");
  // Starts at the last of three elements: 7 is stored, 8 and 9 have no place and are dropped, and
  // the write still counts as a success.
  EXPECT_EQ(set_sysvar((b + "[2]").c_str(), "7,8,9"), 0);
  EXPECT_EQ(all_of(b), "0,0,7");
  EXPECT_EQ(value_of(b + "[2]"), "7");
  EXPECT_EQ(write_sysvar_value(sa, 3, "5"), 0);
  EXPECT_EQ(four[3], 5);
  // 4 is the count and so the first index outside. Unlike surplus pieces of a list, a start index
  // out of range is an error.
  EXPECT_EQ(write_sysvar_value(sa, 4, "5"), -1);
  EXPECT_TRUE(log.has("SYS_VARS: Index out of bounds (" + a + ") index = 4, n_elements = 4"));
  EXPECT_EQ(write_sysvar_value(sa, -1, "5"), -1);
  // A piece that is no number stops the walk and fails; earlier ones stay.
  EXPECT_EQ(set_sysvar(a.c_str(), "11,x,13"), -1);
  // 11 was stored before the x stopped the walk, 13 was never reached, and the 5 comes from the
  // write to element 3 above.
  EXPECT_EQ(all_of(a), "11,2,0,5");
}

// ---- text of every type -------------------------------------------------------------

TEST_F(SysVars, TextWritesAndReadsOfEveryStoredType) {
  struct row {
    uint32_t type;
    int size;
    // Numbers may have a leading blank and sign and end at the first character that does not fit,
    // so "12abc" gives 12. Addresses and hex text may be quoted, and the last row shows that a
    // lone opening quote is accepted.
    const char *text;
    // Differs from the written text where the value was converted or cut: 200 in a signed byte
    // reads as 200 - 256 = -56, 300 in an unsigned byte as 300 - 256 = 44, and hex digits come
    // back in upper case.
    const char *read;
    std::vector<uint8_t> bytes;  // expected storage (little-endian host)
  };
  // 16909060 is 0x01020304 and is stored as the bytes 1, 2, 3, 4, in network order. Short hex text
  // leaves zeros behind it, and digits beyond the element's four bytes are dropped.
  const row rows[] = {
      {SV_INT, 4, "-2147483648", "-2147483648", {0x00, 0x00, 0x00, 0x80}},
      {SV_INT, 4, " +42", "42", {42, 0, 0, 0}},
      {SV_INT, 4, "12abc", "12", {12, 0, 0, 0}},
      {SV_UINT, 4, "4294967295", "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
      {SV_UINT, 4, "-1", "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
      {SV_SHORT, 2, "-32768", "-32768", {0x00, 0x80}},
      {SV_USHORT, 2, "65535", "65535", {0xFF, 0xFF}},
      {SV_CHAR, 1, "x", "x", {'x'}},
      {SV_UCHAR, 1, "Q", "Q", {'Q'}},
      {SV_CHAR_NUM, 1, "-1", "-1", {0xFF}},
      {SV_CHAR_NUM, 1, "200", "-56", {200}},
      {SV_UCHAR_NUM, 1, "300", "44", {44}},
      {SV_STRING, 8, "hello", "hello", {'h', 'e', 'l', 'l', 'o', 0, 0, 0}},
      {SV_USTRING, 4, "abcdef", "abc", {'a', 'b', 'c', 0}},
      {SV_IPADDR, 4, "16909060", "16909060", {1, 2, 3, 4}},
      {SV_IPADDR_STR, 4, "10.1.2.254", "10.1.2.254", {10, 1, 2, 254}},
      {SV_IPADDR_STR, 4, "\"192.168.0.1\"", "192.168.0.1", {192, 168, 0, 1}},
      {SV_HEXSTR, 4, "0102", "01020000", {1, 2, 0, 0}},
      {SV_HEXSTR, 4, "\"a0B1c2d3e4", "A0B1C2D3", {0xA0, 0xB1, 0xC2, 0xD3}},
  };
  for (const row &r : rows) {
    // A new name for each row; reusing one would make the row a duplicate, and the write by name
    // would reach the first row's storage.
    std::string n = uname("type");
    uint8_t *storage = static_cast<uint8_t *>(calloc(1, size_t(r.size)));
    // Filled with a pattern so that bytes a write leaves alone are visible. The zeros expected
    // behind "hello" must therefore come from the write.
    memset(storage, 0x5A, size_t(r.size));
    ASSERT_NE(sv_create_system(n.c_str(), r.type, storage, r.size, 1, nullptr, 0), nullptr);
    EXPECT_EQ(set_sysvar(n.c_str(), r.text), 0) << r.type << " " << r.text;
    EXPECT_EQ(std::vector<uint8_t>(storage, storage + r.size), r.bytes) << r.type << " " << r.text;
    EXPECT_EQ(value_of(n), r.read) << r.type << " " << r.text;
    // Descriptors are never freed, so neither is their storage.
  }
}

TEST_F(SysVars, IpAddressTextRoundTripsThroughItsNetworkOrderStorage) {
  static uint32_t ip;
  std::string n = uname("ip");
  sv_create_system(n.c_str(), SV_IPADDR, &ip, 4, 1, nullptr, 0);
  ASSERT_EQ(set_sysvar(n.c_str(), "3232235777"), 0);  // 192.168.1.1
  // 3232235777 is 192 * 2^24 + 168 * 2^16 + 1 * 2^8 + 1. The storage holds it in network order,
  // while the text is the plain host number.
  EXPECT_EQ(ip, htonl(3232235777u));
  std::string read = value_of(n);
  // Writes back what was read: if only one direction swapped the bytes, the second read would give
  // another number.
  ASSERT_EQ(set_sysvar(n.c_str(), read.c_str()), 0);
  EXPECT_EQ(value_of(n), "3232235777");
}

TEST_F(SysVars, ReadsOfBadAndMissingVariables) {
  char buffer[16];
  std::string n = uname("missing");
  EXPECT_EQ(find_sysvar_value(n.c_str(), buffer, sizeof buffer, 1), -1);
  // The failed read still fills the buffer, so a caller that ignores the -1 prints a word and not
  // leftover bytes.
  EXPECT_STREQ(buffer, "undefined");
  EXPECT_EQ(set_sysvar(n.c_str(), "1"), -1);
  EXPECT_TRUE(log.has("SYS_VARS: Couldn't find " + n));
  // A zeroed descriptor that was never registered: writes and formatting must refuse it, just as
  // the write refuses a null pointer.
  sv_desc fake{};
  EXPECT_EQ(write_sysvar_value(&fake, 0, "1"), -1);
  EXPECT_EQ(write_sysvar_value(nullptr, 0, "1"), -1);
  EXPECT_TRUE(log.has("SYS_VARS: invalid system variable, sv = 0x"));
  EXPECT_EQ(sysvar_format_value(&fake, 0, buffer, sizeof buffer), -1);
}

TEST_F(SysVars, ReadsAreCutToTheCallersBuffer) {
  static char text[64];
  std::string n = uname("cut");
  sv_create_system(n.c_str(), SV_STRING, text, sizeof text, 1, nullptr, 0);
  set_sysvar(n.c_str(), "0123456789abcdef");
  char small[8];
  // Filled with a letter so that a missing NUL would show in the comparison.
  memset(small, 'Z', sizeof small);
  // The result is the number of characters delivered, 7 of the 16, with the eighth byte kept for
  // the NUL.
  EXPECT_EQ(find_sysvar_value(n.c_str(), small, sizeof small, 0), 7);
  EXPECT_STREQ(small, "0123456");
}

TEST_F(SysVars, StringsAreAlwaysTerminated) {
  static char text[6];
  std::string n = uname("term");
  sv_create_system(n.c_str(), SV_STRING, text, sizeof text, 1, nullptr, 0);
  EXPECT_EQ(set_sysvar(n.c_str(), "abcdefghij"), 0);
  EXPECT_STREQ(text, "abcde");
  // Filled to the last byte by its owner, it still reads within its size.
  memset(text, 'q', sizeof text);
  // The six bytes hold no NUL at all, so the read has to stop at the element size and not at a
  // terminator.
  EXPECT_EQ(value_of(n), "qqqqqq");
}

TEST_F(SysVars, UnicodeStringsAreCutAtWholeCharacters) {
  // Stands in as storage only when no variable named "unicode" exists yet; otherwise the
  // registered one is used.
  static uint32_t unicode_own = 0;
  sv_desc *u = sysvar_find("unicode");
  if (u == nullptr) u = sv_create_system("unicode", SV_UINT, &unicode_own, 4, 1, nullptr, 0);
  ASSERT_NE(u, nullptr);
  // The setting affects string writes everywhere, so its value is kept and put back before the
  // last check, which relies on it.
  std::string previous = value_of("unicode");
  static char text[6];
  std::string n = uname("utf");
  sv_create_system(n.c_str(), SV_STRING, text, sizeof text, 1, nullptr, 0);
  ASSERT_EQ(set_sysvar("unicode", "1"), 0);
  EXPECT_EQ(set_sysvar(n.c_str(), "ab\xC3\xA9\xC3\xA9"), 0);  // "abéé": 6 bytes
  EXPECT_STREQ(text, "ab\xC3\xA9");                          // 4 of the 5 that fit
  // Seven bytes for a room of five: "a" and the first euro sign take four, and the second sign,
  // three bytes long, is dropped whole.
  EXPECT_EQ(set_sysvar(n.c_str(), "a\xE2\x82\xAC\xE2\x82\xAC"), 0);  // "a€€"
  EXPECT_STREQ(text, "a\xE2\x82\xAC");
  // A two-byte character without its second byte. The write reports success but leaves an empty
  // string.
  EXPECT_EQ(set_sysvar(n.c_str(), "a\xC3"), 0);  // not valid UTF-8
  EXPECT_STREQ(text, "");
  set_sysvar("unicode", previous.c_str());
  EXPECT_EQ(set_sysvar(n.c_str(), "ab\xC3\xA9\xC3\xA9"), 0);  // bytes, without unicode
  // Now the cut falls after exactly five bytes and splits the second character, leaving its first
  // byte behind.
  EXPECT_STREQ(text, "ab\xC3\xA9\xC3");
}

TEST_F(SysVars, StringArraysTakeQuotedListsOrOneText) {
  std::string n = uname("strarr");
  // Returns a table of pointers, one for each of the three elements. Each element has five bytes,
  // so four characters and the NUL.
  char **table = sv_create_string_array(SV_TEXT, n.c_str(), 3, 5, 0, record_call, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(set_sysvar(n.c_str(), "\"ab\",\"cdefgh\",\"x,y\""), 0);
  EXPECT_STREQ(table[0], "ab");
  EXPECT_STREQ(table[1], "cdef");
  EXPECT_STREQ(table[2], "x,y");
  // One call for each element written, in index order.
  ASSERT_EQ(g_calls.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(g_calls[size_t(i)].index, i);
  // Text without quotes goes whole into the one element that the index names; its neighbours keep
  // their text.
  EXPECT_EQ(set_sysvar((n + "[1]").c_str(), "plain text"), 0);
  EXPECT_STREQ(table[1], "plai");
  EXPECT_STREQ(table[2], "x,y");
  char buffer[64];
  sysvar_format_all(n.c_str(), buffer, sizeof buffer, ",", 1, 0);
  EXPECT_STREQ(buffer, "\"ab\",\"plai\",\"x,y\"");
}

// ---- function types -------------------------------------------------------------------

std::string g_function_text;
// Target of an SV_FUNCTION write; it keeps a copy of the text so the test can compare it after the
// call.
int text_function(const char *text) {
  g_function_text = text;
  return 0;
}
uint32_t uint_function() { return 4242; }
// Supplies 10, 20, 30 but never more than count values, and returns how many it wrote.
int array_function(uint32_t *values, int count) {
  for (int i = 0; i < count && i < 3; i++) values[i] = uint32_t(10 * (i + 1));
  return count < 3 ? count : 3;
}
const char *text_read_function(char *buffer, int size) {
  snprintf(buffer, size_t(size), "state %d", 3);
  return buffer;
}

// For these types the registered pointer is a function and not storage, so the element size is 0.
// Reads call the function; writes go to it or to the change callback, depending on the type.
TEST_F(SysVars, FunctionTypes) {
  std::string f = uname("fn"), u = uname("fuint"), a = uname("farr"), t = uname("ftext"),
              nocb = uname("fnocb");
  sv_create_system(f.c_str(), SV_FUNCTION, reinterpret_cast<void *>(text_function), 0, 1, nullptr,
                   0);
  sv_create_system(u.c_str(), SV_F_UINT, reinterpret_cast<void *>(uint_function), 0, 1,
                   record_call, 0);
  sv_create_system(a.c_str(), SV_F_UINT_ARRAY | SV_INDEXED,
                   reinterpret_cast<void *>(array_function), 0, 3, record_call, 0);
  sv_desc *st = sv_create_system(t.c_str(), SV_F_TEXT,
                                 reinterpret_cast<void *>(text_read_function), 0, 1, nullptr, 0);
  // The same reader function without a callback: there is nothing to receive a written value, so
  // the write below must fail.
  sv_create_system(nocb.c_str(), SV_F_UINT, reinterpret_cast<void *>(uint_function), 0, 1,
                   nullptr, 0);

  EXPECT_EQ(set_sysvar(f.c_str(), "run this"), 0);
  EXPECT_EQ(g_function_text, "run this");
  // An SV_FUNCTION variable can only be run; reading it gives empty text.
  EXPECT_EQ(value_of(f), "");

  EXPECT_EQ(value_of(u), "4242");
  // The 77 goes to the callback and is not stored, as uint_function has no memory for it.
  EXPECT_EQ(set_sysvar(u.c_str(), "77"), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].value, 77);
  EXPECT_EQ(set_sysvar(nocb.c_str(), "1"), -1);
  EXPECT_TRUE(log.has("SYS_VARS: cannot set SV_F_UINT type (" + nocb +
                      ") without an associated function"));

  EXPECT_EQ(all_of(a), "10,20,30");
  EXPECT_EQ(value_of(a + "[1]"), "20");
  g_calls.clear();
  // The whole list arrives in a single call, with the address of the parsed numbers as value and
  // their count as index, unlike stored arrays, which get one call per element.
  EXPECT_EQ(set_sysvar(a.c_str(), "5,6"), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].index, 2);  // the count of numbers
  const uint32_t *numbers = reinterpret_cast<const uint32_t *>(g_calls[0].value);
  (void)numbers;  // valid only during the call

  EXPECT_EQ(value_of(t), "state 3");
  // A read must not mark the variable as changed, and neither must the refused write further down.
  EXPECT_EQ(st->changed, 0u);
  EXPECT_EQ(set_sysvar(t.c_str(), "x"), -1);
  EXPECT_TRUE(log.has("SYS_VARS: undefined type 15"));
  EXPECT_EQ(st->changed, 0u);
}

// ---- read only, masking, quiet writes ---------------------------------------------------

TEST_F(SysVars, ReadOnlyIsRefusedByTextWritesOnly) {
  static int32_t v = 3;
  std::string n = uname("ro");
  sv_desc *sv = sv_create_system(n.c_str(), SV_INT | SV_READ_ONLY, &v, 4, 1, nullptr, 0);
  EXPECT_EQ(set_sysvar(n.c_str(), "4"), -1);
  EXPECT_TRUE(log.has("SYS_VARS: attempting to set a read only system variable '" + n + "'"));
  // The flag is checked below the lookup too, so going through the descriptor does not get around
  // it.
  EXPECT_EQ(write_sysvar_value(sv, 0, "4"), -1);
  EXPECT_EQ(v, 3);
  int32_t four = 4;
  // Binary writes do not look at the read-only flag, which lets the owning code publish values
  // that text input cannot alter.
  EXPECT_EQ(write_sysvar_binary(sv, 0, 1, &four), 0);  // the owner's own path
  EXPECT_EQ(v, 4);
}

TEST_F(SysVars, SecretVariablesAreMaskedInReadsAndNeverListed) {
  static char pin[16];
  std::string n = uname("secret_pin");
  sv_create(n.c_str(), SV_STRING | SV_NO_ECHO, pin, sizeof pin, 1, nullptr, 0, SV_SYSTEM);
  ASSERT_EQ(set_sysvar(n.c_str(), "s3cr3tPIN"), 0);
  char buffer[64];
  // The last argument asks for masking. The mask is eight stars for a text of nine characters, so
  // it does not show the real length.
  find_sysvar_value(n.c_str(), buffer, sizeof buffer, 1);
  EXPECT_STREQ(buffer, "********");
  sysvar_format_all(n.c_str(), buffer, sizeof buffer, ",", 1, 1);
  EXPECT_STREQ(buffer, "********");
  find_sysvar_value(n.c_str(), buffer, sizeof buffer, 0);  // the owner reads it
  EXPECT_STREQ(buffer, "s3cr3tPIN");

  char *listing = nullptr;
  size_t length = 0;
  // The stream owns the growing buffer until fclose, after which listing and length are final and
  // the test must free the memory.
  FILE *stream = open_memstream(&listing, &length);
  // Group -1 lists every group and names the group in each entry; a single group leaves that name
  // out. Both forms have to keep the value hidden.
  sysvar_list(stream, -1);
  sysvar_list(stream, SV_SYSTEM);
  fclose(stream);
  std::string text(listing, length);
  free(listing);
  EXPECT_TRUE(contains(text, "variable <" + n + ">, group SV_SYSTEM\t"));
  EXPECT_TRUE(contains(text, "variable <" + n + ">\t"));
  EXPECT_TRUE(contains(text, "No echo\tNon-Echo variable\r\n"));
  EXPECT_FALSE(contains(text, "s3cr3tPIN"));
  EXPECT_FALSE(log.has("s3cr3tPIN"));
}

TEST_F(SysVars, ListingShowsTypesAttributesAndValues) {
  static int32_t arr[2] = {4, 5};
  std::string n = uname("listed");
  sv_create(n.c_str(), SV_INT | SV_INDEXED | SV_READ_ONLY | SV_NO_STORE, arr, 4, 2, nullptr, 0,
            SV_DISK);
  std::string s = uname("nullstr");
  // A string variable may be registered without storage, and the listing has to print a marker for
  // it instead of following the null pointer.
  sv_create(s.c_str(), SV_STRING, nullptr, 8, 1, nullptr, 0, SV_DISK);
  char *listing = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&listing, &length);
  sysvar_list(stream, SV_DISK);
  fclose(stream);
  std::string text(listing, length);
  free(listing);
  EXPECT_TRUE(contains(text, "variable <" + n +
                                 ">\tArray of SIGNED INTEGER, Read only, Indexed[2], No Store\t4,5\r\n"))
      << text;
  EXPECT_TRUE(contains(text, "variable <" + s + ">\tSIGNED CHAR PTR\t<null ptr>\r\n")) << text;
}

TEST_F(SysVars, QuietWriteCallsNothingAndKeepsTheMarks) {
  static int32_t arr[3];
  std::string n = uname("quiet");
  sv_desc *sv = sv_create_system(n.c_str(), SV_INT | SV_INDEXED, arr, 4, 3, record_call, 0);
  // Values set by hand, so that any change made by the quiet write is visible afterwards.
  sv->current_index = 2;
  sv->changed = 0;
  uint32_t stale = sv->text_stale;
  // Starts at element 1, so 8 and 9 go into elements 1 and 2.
  EXPECT_EQ(sysvar_set_quiet((n + "[1]").c_str(), "8,9"), 0);
  EXPECT_EQ(arr[1], 8);
  EXPECT_EQ(arr[2], 9);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(sv->changed, 0u);
  EXPECT_EQ(sv->text_stale, stale);
  // An ordinary write would leave 3 here, one behind the last element written; the quiet one puts
  // the old 2 back.
  EXPECT_EQ(sv->current_index, 2);
  EXPECT_EQ(all_of(n), "0,8,9");  // the cached text follows the value
  EXPECT_EQ(sysvar_set_quiet(uname("nothere").c_str(), "1"), -1);
}

TEST_F(SysVars, DirectStoresNeverReadBackAsOldCachedText) {
  static int32_t arr[2];
  std::string n = uname("cache");
  sv_create_system(n.c_str(), SV_INT | SV_INDEXED, arr, 4, 2, nullptr, 0);
  // This read may leave its text in the cache, which makes the next one a real test: returning the
  // cached "0,0" would miss the 77.
  EXPECT_EQ(all_of(n), "0,0");
  arr[1] = 77;  // stored by the owner, not announced
  EXPECT_EQ(all_of(n), "0,77");
  EXPECT_EQ(value_of(n + "[1]"), "77");
}

// ---- interrupt level -------------------------------------------------------------------------

struct isr_results {
  const char *name;
  sv_desc *sv;
  // Set to 0 by the test, so a -1 can only come from the refused call.
  int set, quiet, binary;
};

// Runs at interrupt level and only collects the three results; they are compared after isr_run has
// returned.
int isr_body(void *data) {
  auto *r = static_cast<isr_results *>(data);
  r->set = set_sysvar(r->name, "5");
  r->quiet = sysvar_set_quiet(r->name, "5");
  int32_t five = 5;
  r->binary = write_sysvar_binary(r->sv, 0, 1, &five);
  return 0;
}

TEST_F(SysVars, TheLockIsRefusedAtInterruptLevelAndEveryWriteSaysSo) {
  static int32_t v = 1;
  std::string n = uname("isr");
  sv_desc *sv = sv_create_system(n.c_str(), SV_INT, &v, 4, 1, nullptr, 0);
  isr_results r{n.c_str(), sv, 0, 0, 0};
  // r lives on this stack frame and is read on the next line, so the body must have finished by
  // then.
  kernel::isr_run(isr_body, nullptr, &r);
  EXPECT_EQ(r.set, -1);
  EXPECT_EQ(r.quiet, -1);
  EXPECT_EQ(r.binary, -1);
  // The refused writes carried a 5, so the old 1 shows that none of them stored before giving up.
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(log.has("SYS_VARS: set_sysvar, mutex lock failed"));
  EXPECT_TRUE(log.has("SYS_VARS: write_sysvar_binary, mutex lock failed"));
}

// ---- binary writes ---------------------------------------------------------------------------

TEST_F(SysVars, BinaryWritesOfEveryType) {
  struct row {
    uint32_t type;
    int size;
    int result;
    const char *message;  // logged on refusal
  };
  // Types with fixed-size data accept raw bytes. Strings and function types are refused as
  // unsupported, while 15 and the unknown 40 are reported as undefined.
  const row rows[] = {
      {SV_INT, 4, 0, nullptr},          {SV_UINT, 4, 0, nullptr},
      {SV_SHORT, 2, 0, nullptr},        {SV_USHORT, 2, 0, nullptr},
      {SV_CHAR, 1, 0, nullptr},         {SV_UCHAR, 1, 0, nullptr},
      {SV_CHAR_NUM, 1, 0, nullptr},     {SV_UCHAR_NUM, 1, 0, nullptr},
      {SV_IPADDR, 4, 0, nullptr},       {SV_IPADDR_STR, 4, 0, nullptr},
      {SV_HEXSTR, 8, 0, nullptr},       {SV_STRING, 8, -1, "unsupported type 9"},
      {SV_USTRING, 8, -1, "unsupported type 10"}, {SV_FUNCTION, 0, -1, "unsupported type 11"},
      {SV_F_UINT, 0, -1, "unsupported type 13"},  {SV_F_UINT_ARRAY, 0, -1, "unsupported type 14"},
      {SV_F_TEXT, 0, -1, "undefined type 15"},    {40, 4, -1, "undefined type 40"},
  };
  // Eight different bytes, so a copy of the wrong width or order cannot pass the comparison.
  const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  for (const row &r : rows) {
    std::string n = uname("bin");
    // Each row takes its own slot from a static pool, since the descriptors keep their pointers
    // after the test.
    static uint8_t storage[64][8];
    static int used = 0;
    uint8_t *mem = storage[used++];
    memset(mem, 0, 8);
    void *value = mem;
    // Function types are registered with a real function, so that a call through the pointer would
    // land in code and not in data.
    if (r.type == SV_FUNCTION) value = reinterpret_cast<void *>(text_function);
    if (r.type == SV_F_UINT) value = reinterpret_cast<void *>(uint_function);
    if (r.type == SV_F_UINT_ARRAY) value = reinterpret_cast<void *>(array_function);
    if (r.type == SV_F_TEXT) value = reinterpret_cast<void *>(text_read_function);
    sv_desc *sv = sv_create_system(n.c_str(), r.type, value, r.size, 1, nullptr, 0);
    // Registration accepts even the unknown type 40; the refusal belongs to the write.
    ASSERT_NE(sv, nullptr) << r.type;
    EXPECT_EQ(write_sysvar_binary(sv, 0, 1, data), r.result) << r.type;
    if (r.result == 0) {
      // The bytes are copied as they are. Unlike a text write, this does no conversion to network
      // order for addresses.
      EXPECT_EQ(memcmp(mem, data, size_t(r.size)), 0) << r.type;
    } else {
      EXPECT_TRUE(log.has("SYS_VARS: write_sysvar_binary, " + n + " " + r.message)) << r.type;
      // The update path has to refuse the same types and to log under its own name.
      EXPECT_EQ(update_sysvar_binary(sv, 0, 1, data), -1);
      EXPECT_TRUE(log.has("SYS_VARS: update_sysvar_binary, " + n + " " + r.message)) << r.type;
    }
  }
}

TEST_F(SysVars, BinaryWritesCheckTheDescriptorIndexAndCount) {
  static int32_t arr[4];
  static int32_t single[2];
  std::string a = uname("binarr"), s = uname("binone");
  sv_desc *sa = sv_create_system(a.c_str(), SV_INT | SV_INDEXED, arr, 4, 4, record_call, 0);
  sv_desc *ss = sv_create_system(s.c_str(), SV_INT, single, 4, 2, nullptr, 0);
  const int32_t values[4] = {1, 2, 3, 4};
  // Four values from index 2 of a four-element array: only the first two fit, and they are stored
  // as success with one call each.
  EXPECT_EQ(write_sysvar_binary(sa, 2, 4, values), 0);  // cut at the end
  EXPECT_EQ(arr[2], 1);
  EXPECT_EQ(arr[3], 2);
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(write_sysvar_binary(sa, 4, 1, values), -1);
  EXPECT_TRUE(log.has("SYS_VARS: write_sysvar_binary, index out of bounds (" + a +
                      ") index = 4, n_elements = 4"));
  EXPECT_EQ(write_sysvar_binary(sa, -1, 1, values), -1);
  // Two elements exist, but without SV_INDEXED a binary write covers just the first, so the second
  // value is left out.
  EXPECT_EQ(write_sysvar_binary(ss, 0, 2, values), 0);  // not indexed: one element
  EXPECT_EQ(single[0], 1);
  EXPECT_EQ(single[1], 0);
  sv_desc fake{};
  EXPECT_EQ(write_sysvar_binary(&fake, 0, 1, values), -1);
  EXPECT_TRUE(log.has("SYS_VARS: write_sysvar_binary, invalid system variable, sv = 0x"));
  EXPECT_EQ(write_sysvar_binary(sa, 0, 1, nullptr), -1);

  g_calls.clear();
  memset(arr, 0, sizeof arr);
  const int32_t update[4] = {0, 9, 0, 8};
  // The array was zeroed, so only the 9 and the 8 differ from what is stored. Equal elements cause
  // no callback.
  EXPECT_EQ(update_sysvar_binary(sa, 0, 4, update), 0);
  ASSERT_EQ(g_calls.size(), 2u);  // only the elements that differ
  EXPECT_EQ(g_calls[0].index, 1);
  EXPECT_EQ(g_calls[1].index, 3);
  EXPECT_EQ(all_of(a), "0,9,0,8");
}

// ---- change callbacks ------------------------------------------------------------------------

TEST_F(SysVars, CallbacksRunOncePerElementOrOncePerBatch) {
  static int16_t strided[8];  // every other short
  static int32_t batch[3];
  static int8_t single = 0;
  static char text[8];
  std::string a = uname("cbidx"), b = uname("cbbatch"), c = uname("cbone"), d = uname("cbstr");
  // Elements of 2 bytes placed 4 bytes apart. The descriptor keeps the distance in elements, 4 / 2
  // = 2, so element k is strided[2 * k].
  sv_desc *sa = sv_create_ex(a.c_str(), SV_SHORT | SV_INDEXED, strided, 2, 4, 4, record_call, 0,
                             SV_SYSTEM);
  sv_create_system(b.c_str(), SV_INT | SV_BATCH, batch, 4, 3, record_call, 0);
  sv_create_system(c.c_str(), SV_CHAR_NUM, &single, 1, 1, record_call, 0);
  sv_create_system(d.c_str(), SV_STRING, text, sizeof text, 1, record_call, 0);
  ASSERT_EQ(sa->stride, 2u);

  EXPECT_EQ(set_sysvar((a + "[1]").c_str(), "5,6,7"), 0);
  EXPECT_EQ(strided[2], 5);
  EXPECT_EQ(strided[4], 6);
  EXPECT_EQ(strided[6], 7);
  // The shorts between the elements belong to someone else and must stay untouched.
  EXPECT_EQ(strided[1] | strided[3] | strided[5] | strided[7], 0);
  ASSERT_EQ(g_calls.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(g_calls[size_t(i)].value, intptr_t(strided));
    EXPECT_EQ(g_calls[size_t(i)].index, i + 1);
    // The offset counts shorts from the start of the storage, not bytes: index 1 has offset 2,
    // index 3 has offset 6.
    EXPECT_EQ(g_calls[size_t(i)].offset, (i + 1) * 2);
    EXPECT_EQ(g_calls[size_t(i)].stride, 2);
  }
  g_calls.clear();
  EXPECT_EQ(set_sysvar(b.c_str(), "1,2,3"), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  // A batch reports once for the whole list and passes no value, so the callback has to read the
  // storage itself.
  EXPECT_EQ(g_calls[0].value, 0);
  g_calls.clear();
  EXPECT_EQ(set_sysvar(c.c_str(), "-3"), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].value, -3);  // sign-extended
  g_calls.clear();
  EXPECT_EQ(set_sysvar(d.c_str(), "abc"), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  // For a string the callback receives the address of the text.
  EXPECT_EQ(g_calls[0].value, intptr_t(text));
}

TEST_F(SysVars, CallbackOnAPlainMultiElementVariableRaisesTheUserAssertion) {
  static int32_t pair[2];
  std::string n = uname("cbpair");
  sv_create_system(n.c_str(), SV_INT, pair, 4, 2, record_call, 0);
  // Two elements without SV_INDEXED or SV_BATCH leave it unclear what to pass. The assertion is
  // only logged; the value is stored and the callback still runs once.
  EXPECT_EQ(set_sysvar(n.c_str(), "1"), 0);
  EXPECT_TRUE(log.has("User assertion failed: \"(1 == sv->n_elements)\" (2)"));
  EXPECT_EQ(g_calls.size(), 1u);
}

// Carries the number in the target's name to the callback, whose arguments have no room for user
// data.
int nested_value = 0;
// Doubles the value and writes it to the second variable while the write of the first is still in
// progress.
void nested_callback(intptr_t value, int, int, int) {
  // A callback may use the store again from the same thread.
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%d", int(value) * 2);
  std::string n = "nested_target_" + std::to_string(nested_value);
  set_sysvar(n.c_str(), buffer);
}

TEST_F(SysVars, CallbacksMayUseTheStore) {
  static int32_t source, target;
  // The name has to be known to the callback as well, so it is built from the clock here and not
  // by uname.
  nested_value = int(timerfn_get_ms() % 100000);
  std::string t = "nested_target_" + std::to_string(nested_value);
  // Registered ahead of the write, as the callback finds it by name.
  sv_create_system(t.c_str(), SV_INT, &target, 4, 1, nullptr, 0);
  std::string s = uname("nested");
  sv_create_system(s.c_str(), SV_INT, &source, 4, 1, nested_callback, 0);
  EXPECT_EQ(set_sysvar(s.c_str(), "21"), 0);
  // Only the nested write can have produced 42 from 21. If the store's lock shut out its own
  // thread, target would stay 0 or the test would hang.
  EXPECT_EQ(target, 42);
}

// ---- groups and helpers ------------------------------------------------------------------------

TEST_F(SysVars, GroupsAreCreatedFoundAndCounted) {
  EXPECT_EQ(sysvar_group_by_name("SV_ANPR"), SV_ANPR);
  EXPECT_EQ(sysvar_group_by_name("sv_network"), SV_NETWORK);
  std::string g = "G_" + uname("grp");
  int created = create_sysvar_group(g.c_str());
  ASSERT_GE(created, SV_GROUP_INITIAL);
  // Creating an existing group returns its number and does not make a second one.
  EXPECT_EQ(create_sysvar_group(g.c_str()), created);
  EXPECT_EQ(sysvar_group_by_name(g.c_str()), created);
  EXPECT_EQ(create_sysvar_group(""), -1);
  EXPECT_EQ(create_sysvar_group(std::string(40, 'g').c_str()), -1);
  EXPECT_TRUE(log.has("- illegal name"));
  EXPECT_EQ(sysvar_group_by_name("NO_SUCH_GROUP_X"), -1);

  // Starts at -1 to show that the call writes the 0 itself when it returns no list.
  int count = -1;
  EXPECT_EQ(build_group_svar_list(created, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log.has("SYS_VARS: build_group_svar_list: " + g + " group has no members"));
  static int32_t v1, v2;
  // Registered with "gm_b" ahead of "gm_a", so a list in registration order would fail the
  // comparison below.
  std::string n1 = uname("gm_b"), n2 = uname("gm_a");
  sv_create(n1.c_str(), SV_INT, &v1, 4, 1, nullptr, 0, created);
  sv_create(n2.c_str(), SV_INT, &v2, 4, 1, nullptr, 0, created);
  sv_desc **list = build_group_svar_list(created, &count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 2);
  // The list ends with a null pointer behind the counted entries, so it can be walked without the
  // count.
  EXPECT_EQ(list[2], nullptr);
  EXPECT_LT(util_stricmp(list[0]->name, list[1]->name), 0);
  // The caller owns the array and frees it; the descriptors it points to stay with the store.
  heap_free(list);

  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  sysvar_print_group_sizes(stream);
  fclose(stream);
  char expect[96];
  // The name is padded on the right to 15 characters, which is why SV_NONE, with seven, is
  // followed by eight blanks in the check below.
  snprintf(expect, sizeof expect, "Group %-15s, contains %d system variables\r\n", g.c_str(), 2);
  EXPECT_TRUE(contains(std::string(text, length), expect));
  EXPECT_TRUE(contains(std::string(text, length), "Group SV_NONE        , contains "));
  free(text);
}

TEST_F(SysVars, TypedHelpers) {
  std::string n = uname("num"), s = uname("str"), a = uname("sarr"), h = uname("hex");
  int32_t *numbers = sv_create_numeric(SV_CONFIG, n.c_str(), 3, 1);
  ASSERT_NE(numbers, nullptr);
  sv_desc *sn = sysvar_find(n.c_str());
  // The helper adds the flags itself: SV_INDEXED goes with the three elements and SV_NO_STORE with
  // the final 1.
  EXPECT_EQ(sn->type, SV_INT | SV_INDEXED | SV_NO_STORE);
  EXPECT_EQ(set_sysvar(n.c_str(), "1,2,3"), 0);
  EXPECT_EQ(numbers[2], 3);
  char *text = sv_create_string(SV_CONFIG, s.c_str(), 10, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(set_sysvar(s.c_str(), "hi"), 0);
  EXPECT_STREQ(text, "hi");
  char **strings = sv_create_string_array_plain(SV_CONFIG, a.c_str(), 2, 4, 0);
  ASSERT_NE(strings, nullptr);
  EXPECT_EQ(set_sysvar(a.c_str(), "\"x\",\"y\""), 0);
  EXPECT_STREQ(strings[1], "y");
  // Asks for 40 bytes per element and gets the limit instead, without an error.
  sv_desc *hex = sv_create_hexstr(SV_CONFIG, h.c_str(), 2, 40, 0, nullptr, 0);
  ASSERT_NE(hex, nullptr);
  EXPECT_EQ(hex->element_size, SV_HEXSTR_MAX);
  EXPECT_EQ(set_sysvar((h + "[1]").c_str(), "ff"), 0);
  // Element 1 starts at byte 32, directly behind the 32 bytes that element 0 was limited to.
  EXPECT_EQ(static_cast<uint8_t *>(hex->value)[32], 0xFF);

  // Each helper gets one illegal argument: no name, length 0, an unknown group or no elements. It
  // returns null and logs its own name and the group number.
  EXPECT_EQ(sv_create_numeric(SV_CONFIG, nullptr, 1, 0), nullptr);
  EXPECT_TRUE(log.has("SYS_VARS: failed sv_create_numeric 3 (null) [1] - illegal parameter"));
  EXPECT_EQ(sv_create_string(SV_CONFIG, uname("s0").c_str(), 0, 0), nullptr);
  EXPECT_TRUE(log.has("SYS_VARS: failed sv_create_string 3 "));
  EXPECT_EQ(sv_create_hexstr(9999, uname("h0").c_str(), 1, 4, 0, nullptr, 0), nullptr);
  EXPECT_TRUE(log.has("SYS_VARS: failed sv_create_hexstr 9999 "));
  EXPECT_EQ(sv_create_string_array(SV_CONFIG, uname("a0").c_str(), 0, 4, 0, nullptr, 0), nullptr);
  EXPECT_TRUE(log.has("SYS_VARS: failed sv_create_string_array 3 "));
}

TEST_F(SysVars, TheStoreRegistersItsOwnVariables) {
  EXPECT_NE(sysvar_find("frm_write_time"), nullptr);
  // Expects the default, so a test in the same process that changes this variable has to put it
  // back.
  EXPECT_EQ(value_of("notify_keepalive"), "30");
}

}  // namespace
