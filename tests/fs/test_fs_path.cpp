// Path canonicalisation, log names, wildcards, attribute conversion and path
// joining.
//
// Two expectations differ on purpose from the old behaviour: a ".." that
// would climb above the root resolves to the root ("/../x" is "/x", where it
// used to stay "/../x"; "/hdd0/.." is "/", where it used to be the empty
// string), and dot components are removed before the log name is
// substituted, so the drive a path names is that of its canonical form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fs_attr.h"
#include "fs/fs_path.h"
#include "platform/fileio.h"
#include "platform/kernel.h"

namespace {

struct canon_case {
  const char *in;
  const char *out;  // expected form, or NULL when status is expected
  int status;
};

std::string canon(const char *in, int *status) {
  char out[FS_PATH_BUF];
  *status = fs_canonical_path(out, in);
  return *status ? std::string() : std::string(out);
}

// Defines log names for one test and removes them at its end.
struct lognames {
  std::vector<std::string> names;
  void set(const char *name, const char *target) {
    ASSERT_EQ(fs_set_logname(name, target), 0);
    names.push_back(name);
  }
  ~lognames() {
    for (auto &n : names) fs_set_logname(n.c_str(), nullptr);
  }
};

TEST(FsCanonical, Table) {
  const canon_case cases[] = {
      {"/hdd0/a/./b/../c", "/hdd0/a/c", 0},
      {"/hdd0/..", "/", 0},             // was "": a ".." above the root resolves to "/"
      {"/../x", "/x", 0},               // was "/../x"
      {"/a/b/../../..", "/", 0},
      {"/hdd0/../hdd1/x", "/hdd1/x", 0},  // the drive is that of the canonical form
      {"/hdd0//../hdd1/x", "/hdd1/x", 0}, // with "/." repeated separators collapse
      {"/hdd0//x", "/hdd0//x", 0},        // without "/." they stay
      {"/hdd0/x/", "/hdd0/x/", 0},
      {"/hdd0/x/.", "/hdd0/x", 0},
      {"/hdd0/.hidden", "/hdd0/.hidden", 0},
      {"C:\\rec\\a.txt", "/C/rec/a.txt", 0},
      {"C:dir", "/C/dir", 0},
      {"C:/dir", "/C/dir", 0},
      {"CD0:", "/CD0/", 0},
      {"/CD0:/dir", "/CD0/dir", 0},
      {"/CD0:dir", "/CD0/dir", 0},
      {"/CD0:", "/CD0", 0},
      {"/a/b:c", "/a/b:c", 0},  // a ':' after the second '/' stays
      {"x.txt", "/x.txt", 0},    // relative to the current directory "/"
      {":x", nullptr, FS_EINVAL},
      {"/:x", nullptr, FS_EINVAL},
      {"/a\tb", nullptr, FS_EINVAL},
      {"/a\x7f", nullptr, FS_EINVAL},
      {"/caf\xc3\xa9", nullptr, FS_EINVAL},
  };
  for (const canon_case &c : cases) {
    int st;
    std::string got = canon(c.in, &st);
    EXPECT_EQ(st, c.status) << c.in;
    if (c.out) { EXPECT_EQ(got, c.out) << c.in; }
  }
}

TEST(FsCanonical, LengthLimits) {
  std::string p = "/" + std::string(253, 'a');
  int st;
  EXPECT_EQ(canon(p.c_str(), &st), p);
  EXPECT_EQ(st, 0);
  p += "a";  // 255
  canon(p.c_str(), &st);
  EXPECT_EQ(st, FS_ENAMETOOLONG);
  // The drive form's inserted '/' may push a path past the limit.
  std::string d = "C:" + std::string(252, 'x');  // 254 in, 255 out
  canon(d.c_str(), &st);
  EXPECT_EQ(st, FS_ENAMETOOLONG);
  std::string d2 = "C:/" + std::string(251, 'x');  // 254 in and out
  EXPECT_EQ(canon(d2.c_str(), &st), "/C/" + std::string(251, 'x'));
}

TEST(FsCanonical, DotsBeyondTheComponentLimitAreRefused) {
  // 40 components: only 32 are split, so a ".." in the unsplit tail could
  // not be resolved; such a path is refused instead of passed on.
  std::string p;
  for (int i = 0; i < 40; i++) p += "/d";
  int st;
  std::string early_dot = "/d/." + p;
  EXPECT_EQ(canon(early_dot.c_str(), &st), "/d" + p) << "a dot among the first components";
  std::string deep = p + "/../x";
  canon(deep.c_str(), &st);
  EXPECT_EQ(st, FS_ENAMETOOLONG);
  std::string deep_ok = "/." + p + "/x";
  EXPECT_EQ(canon(deep_ok.c_str(), &st), p + "/x");
}

TEST(FsCanonical, LightFormKeepsDotsAndRelativePaths) {
  char out[FS_PATH_BUF];
  ASSERT_EQ(fs_canonical_light(out, "C:\\rec\\..\\x"), 0);
  EXPECT_STREQ(out, "/C/rec/../x");
  ASSERT_EQ(fs_canonical_light(out, "rec/x"), 0);
  EXPECT_STREQ(out, "rec/x");
}

TEST(FsLogname, SubstitutesDriveLetters) {
  lognames ln;
  ln.set("/C", "/hdd15");
  int st;
  EXPECT_EQ(canon("C:\\rec\\a.txt", &st), "/hdd15/rec/a.txt");
  EXPECT_EQ(canon("/c", &st), "/hdd15");
  EXPECT_EQ(canon("/CD0/x", &st), "/CD0/x");  // /C is no prefix of /CD0
}

TEST(FsLogname, MatchesWholeComponentsIgnoringCase) {
  lognames ln;
  ln.set("/app", "/nvd0/bin");
  int st;
  EXPECT_EQ(canon("/apple/x", &st), "/apple/x");
  EXPECT_EQ(canon("/APP/x", &st), "/nvd0/bin/x");
}

TEST(FsLogname, DotsGoBeforeTheSubstitution) {
  lognames ln;
  ln.set("/appdrive", "/hdd1");
  ln.set("/webdrive", "/hdd2");
  int st;
  // Was "/hdd2/../appdrive/x", an alias left unresolved.
  EXPECT_EQ(canon("/webdrive/../appdrive/x", &st), "/hdd1/x");
}

TEST(FsLogname, OneSubstitutionOfTheLongestName) {
  lognames ln;
  ln.set("/A", "/one");
  ln.set("/A/B", "/two");
  ln.set("/A/C", "/three");
  ln.set("/A/D", "/four");
  ln.set("/B", "/A");
  int st;
  EXPECT_EQ(canon("/a/b/c", &st), "/two/c");
  EXPECT_EQ(canon("/a/bb", &st), "/one/bb");
  // Between /A and /A/CC lie /A/C and /A/D in the sorted table; the
  // longest matching name is still found.
  EXPECT_EQ(canon("/A/CC/x", &st), "/one/CC/x");
  EXPECT_EQ(canon("/B/x", &st), "/A/x");  // not substituted again
}

TEST(FsLogname, LongResultIsRefused) {
  lognames ln;
  std::string target = "/" + std::string(200, 't');
  ln.set("/L", target.c_str());
  std::string p = "/L/" + std::string(60, 'p');
  int st;
  canon(p.c_str(), &st);
  EXPECT_EQ(st, FS_ENAMETOOLONG);
}

TEST(FsLogname, SetReplaceRemoveAndErrors) {
  EXPECT_EQ(fs_set_logname("/Q", "/hdd0"), 0);
  EXPECT_EQ(fs_set_logname("/q", "/hdd1"), 0);  // replaces, ignoring case
  int st;
  EXPECT_EQ(canon("/Q/x", &st), "/hdd1/x");
  int n = 0;
  fs_logname *list = fs_logname_list(&n);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(list[0].target, "/hdd1");
  free(list);
  EXPECT_EQ(fs_set_logname("/Q", nullptr), 0);
  EXPECT_EQ(canon("/Q/x", &st), "/Q/x");
  errno = 0;
  EXPECT_EQ(fs_set_logname("/Q", nullptr), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_set_logname("Q", "/x"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_set_logname("/Q", "x"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  int prev = kernel::context_set(kernel::CONTEXT_ISR);
  int r = fs_set_logname("/Q", "/x");
  int e = errno;
  kernel::context_set(prev);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(e, FS_ENODEV);
}

TEST(FsLogname, TableFull) {
  char name[16];
  for (int i = 0; i < FS_LOGNAMES_MAX; i++) {
    snprintf(name, sizeof name, "/N%04d", i);
    ASSERT_EQ(fs_set_logname(name, "/t"), 0) << i;
  }
  errno = 0;
  EXPECT_EQ(fs_set_logname("/OVER", "/t"), -1);
  EXPECT_EQ(errno, FS_ENOMEM);
  int n = 0;
  fs_logname *list = fs_logname_list(&n);
  EXPECT_EQ(n, FS_LOGNAMES_MAX);
  EXPECT_STREQ(list[0].name, "/N0000");
  EXPECT_STREQ(list[n - 1].name, "/N1023");
  free(list);
  for (int i = 0; i < FS_LOGNAMES_MAX; i++) {
    snprintf(name, sizeof name, "/N%04d", i);
    ASSERT_EQ(fs_set_logname(name, nullptr), 0);
  }
}

TEST(FsPath, PrefixCompare) {
  size_t len = 99;
  fs_path_prefix_compare("/apple/x", "/app", &len);
  EXPECT_EQ(len, 0u);
  fs_path_prefix_compare("/APP/x", "/app", &len);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(fs_path_prefix_compare("/app", "/APP", &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_LT(fs_path_prefix_compare("/a", "/b", &len), 0);
  EXPECT_GT(fs_path_prefix_compare("/b/x", "/b", &len), 0);
}

struct wild_case {
  const char *pattern;
  const char *name;
  int match;
};

TEST(FsWildcard, Table) {
  const wild_case cases[] = {
      {"*.TXT", "a.txt", 1},   {"*.TXT", "A.TXT;1", 1}, {"a?c", "abc", 1},
      {"a?c", "a.c", 0},       {"a*", "a", 1},          {"*.*", "abc", 0},
      {"*.*", "a.b", 1},       {"*", "", 1},            {"**x", "abx", 1},
      {"*a", "aba", 1},        {"a*b*c", "axxbyyc", 1}, {"a*b*c", "axxbyy", 0},
      {"abc", "ab", 0},        {"ab", "abc", 0},        {"ab", "ab;1", 1},
      {"", "", 1},             {"?", "", 0},            {"/HDD*", "/hdd0", 1},
      {"*X*", "aaXbb", 1},     {"*.dat", "rec.dat.bak", 0},
  };
  for (const wild_case &c : cases)
    EXPECT_EQ(fs_wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(FsAttr, AttributesToMode) {
  struct row {
    uint8_t attr;
    uint32_t mode;
  };
  const row rows[] = {
      {0x00, 0x1FF0008}, {0x20, 0x1FF0008}, {0x01, 0x16D0008}, {0x02, 0x0DB0008},
      {0x04, 0x0070008}, {0x10, 0x1FF0001}, {0x08, 0x1FF0000}, {0x07, 0x0010008},
      {0x11, 0x16D0001},
  };
  for (const row &r : rows) { EXPECT_EQ(fs_dos_attr_to_mode(r.attr), r.mode) << int(r.attr); }
  for (uint8_t a = 0; a < 0x20; a++) {
    if (a & FS_ATTR_VOLUME) continue;
    EXPECT_EQ(fs_mode_to_dos_attr(fs_dos_attr_to_mode(a)), a) << int(a);
  }
}

TEST(FsAttr, PathJoin) {
  char out[32];
  ASSERT_EQ(fs_path_join(out, sizeof out, "/hdd0", "a"), 0);
  EXPECT_STREQ(out, "/hdd0/a");
  ASSERT_EQ(fs_path_join(out, sizeof out, "/hdd0/", "/a"), 0);
  EXPECT_STREQ(out, "/hdd0/a");
  ASSERT_EQ(fs_path_join(out, sizeof out, "\\hdd0\\x", "b\\c"), 0);
  EXPECT_STREQ(out, "/hdd0/x/b/c");
  ASSERT_EQ(fs_path_join(out, sizeof out, "/", "a"), 0);
  EXPECT_STREQ(out, "/a");
  // A name that does not fit is refused rather than cut into another name.
  EXPECT_EQ(fs_path_join(out, sizeof out, "/hdd0/dir", "a-longer-file-name.txt"), FS_ENAMETOOLONG);
  EXPECT_STREQ(out, "");
}

}  // namespace
