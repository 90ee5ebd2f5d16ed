// Whole-file copies and tree walks on FAT images: copies are byte-exact as
// mtools reads them, the report gives the byte count line, errors give
// their lines; walks visit files and directories in order, stop at the
// depth, and go deep without recursion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/util/disk_qos.h"
#include "fs/util/file_copy.h"
#include "fs/util/treewalk.h"
#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

// Captures what a copy prints on its report stream.
struct report_capture {
  // The order of these fields matters: members are initialised in declaration order and
  // open_memstream keeps the addresses of text and len, so both must be set before stream opens.
  // For the same reason a capture must not be copied.
  char *text = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&text, &len);
  // Closing the stream is what makes text final, so it comes before the read. The buffer is
  // malloc'd and freed here; both pointers are nulled so the destructor does nothing more. Call it
  // once per capture.
  std::string take() {
    fclose(stream);
    stream = nullptr;
    std::string s(text ? text : "");
    free(text);
    text = nullptr;
    return s;
  }
  // Cleans up when a fatal assertion leaves the test before take() ran.
  ~report_capture() {
    if (stream) fclose(stream);
    free(text);
  }
};

TEST(FileCopyBuffer, RoundsDownToWholeUnitsOfAtLeast2048) {
  const struct {
    // Anything under one 2048-byte unit is raised to one; above that the remainder is dropped:
    // 5000 holds two whole units, giving 4096, and 65537 loses its last byte.
    size_t requested, used;
  } cases[] = {{0, 2048}, {100, 2048}, {2047, 2048}, {2048, 2048}, {5000, 4096}, {65536, 65536},
               {65537, 65536}};
  for (auto &c : cases) EXPECT_EQ(util_copy_buffer_size(c.requested), c.used) << c.requested;
}

class FileCopy : public FatFixture {
 protected:
  std::string img, mp, scratch;
  void SetUp() override {
    FatFixture::SetUp();
    img = image("c.img");
    MKFS(img, 40000, "-F 16 -s 2");
    mp = attach(img);
    // A fatal failure in SetUp keeps the test body from running on an empty mount path.
    ASSERT_FALSE(mp.empty());
    scratch = tmp / "scratch";
  }
};

TEST_F(FileCopy, CopiesAreByteExactForMtoolsWithReport) {
  // Sizes around the buffer boundaries: empty, one byte, a buffer less and
  // more one, several buffers and a tail.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 4096 + 17, 200000};
  int n = 0;
  for (size_t size : sizes) {
    // The seed follows from the size, so the check after the unmount can rebuild the same bytes
    // instead of keeping them.
    const bytes data = pattern(size, uint32_t(size + 7));
    const std::string src = "/SRC" + std::to_string(n) + ".BIN";
    // No step here makes /DIR, yet the copy into it has to succeed. The increment sits in this
    // line because src has already used n.
    const std::string dst = "/DIR/DST" + std::to_string(n++) + ".BIN";
    ASSERT_EQ(put_file(mp + src, data), 0);
    report_capture cap;
    // A request of 5000 becomes a 4096-byte buffer, which is why the sizes cluster around 4096; 3
    // * 4096 + 17 takes three full buffers and a 17-byte tail.
    EXPECT_EQ(util_copy_file_report((mp + src).c_str(), (mp + dst).c_str(), 5000, cap.stream), 1);
    EXPECT_EQ(cap.take(), std::to_string(size) + " bytes copied in 0 seconds\r\n");
  }
  // A copy over an existing longer file truncates it.
  ASSERT_EQ(put_file(mp + "/BIG.BIN", pattern(50000, 1)), 0);
  ASSERT_EQ(put_file(mp + "/SMALL.BIN", pattern(300, 2)), 0);
  EXPECT_EQ(util_copy_file((mp + "/SMALL.BIN").c_str(), (mp + "/BIG.BIN").c_str(), 100), 1);
  // fsck and mtools read the image itself, not the mount, so the volume is detached first to have
  // everything written to it.
  detach(mp);
  std::string report;
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
  n = 0;
  for (size_t size : sizes) {
    // For size 0 an empty result alone would not show that the file exists, so the success flag is
    // checked as well.
    bool ok = false;
    EXPECT_EQ(mread(img, "/DIR/DST" + std::to_string(n++) + ".BIN", scratch, &ok),
              pattern(size, uint32_t(size + 7)))
        << size;
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(mread(img, "/BIG.BIN", scratch), pattern(300, 2));
}

TEST_F(FileCopy, DiskStatisticsCountTheCopy) {
  // The source goes in with mtools before the mount, so the copy reads it
  // from the device rather than from the engine's buffers.
  detach(mp);
  const bytes data = pattern(300000, 11);
  ASSERT_EQ(mcopy_in(img, data, "/SRC.BIN", scratch), 0);
  mp = mount_device(devices.back());
  ASSERT_FALSE(mp.empty());
  // The counters are reached through the device and not the mount, and q is used again after the
  // detach below.
  const disk_qos_block *q = blockdev_file_stats(devices.back().c_str());
  ASSERT_NE(q, nullptr);
  disk_qos_stats before{}, after{};
  // Taken after the mount, so the sectors read by mounting are not counted as part of the copy.
  ASSERT_EQ(disk_qos_get_stats(q, &before), 0);
  ASSERT_EQ(util_copy_file((mp + "/SRC.BIN").c_str(), (mp + "/DST.BIN").c_str(), 65536), 1);
  detach(mp);  // everything written back
  ASSERT_EQ(disk_qos_get_stats(q, &after), 0);
  EXPECT_GE(after.total_read - before.total_read, data.size());
  // Only differences are compared, since the counters already hold earlier traffic. The lower
  // bound is the data alone; the upper one is 300000 + 65536 = 365536 bytes, so writing the data
  // twice would fail.
  EXPECT_GE(after.total_written - before.total_written, data.size());
  // Whole clusters and the directory and FAT sectors, not much more.
  EXPECT_LT(after.total_written - before.total_written, data.size() + 64 * 1024);
  EXPECT_EQ(mread(img, "/DST.BIN", scratch), data);
}

TEST_F(FileCopy, ErrorsGiveTheirReportLines) {
  ASSERT_EQ(put_file(mp + "/A.BIN", pattern(10, 1)), 0);
  ASSERT_EQ(fs_posix_mkdir((mp + "/SUB").c_str(), 0), 0);
  {
    report_capture cap;
    const std::string missing = mp + "/NONE.BIN";
    EXPECT_EQ(util_copy_file_report(missing.c_str(), (mp + "/B.BIN").c_str(), 4096, cap.stream), 0);
    EXPECT_EQ(cap.take(), "Can't open input file " + missing + "\r\n");
  }
  {
    report_capture cap;
    // An existing directory cannot be opened as an output file, which forces the create error
    // while the input opens normally.
    const std::string dir = mp + "/SUB";
    EXPECT_EQ(util_copy_file_report((mp + "/A.BIN").c_str(), dir.c_str(), 4096, cap.stream), 0);
    EXPECT_EQ(cap.take(), "Can't create output file " + dir + "\r\n");
  }
  // No report stream: the same result, nothing printed.
  EXPECT_EQ(util_copy_file((mp + "/NONE.BIN").c_str(), (mp + "/B.BIN").c_str(), 4096), 0);
}

TEST_F(FileCopy, FullVolumeIsAWriteErrorNotASuccess) {
  // A small FAT12 volume that holds less than the source.
  const std::string small_img = image("small.img");
  MKFS(small_img, 400, "-F 12 -s 1");
  const std::string small = attach(small_img);
  ASSERT_FALSE(small.empty());
  // The source is 400 * 512 = 204800 bytes, as much as all the sectors of the small volume, whose
  // FATs and root directory also need room.
  ASSERT_EQ(put_file(mp + "/HUGE.BIN", pattern(400 * 512, 3)), 0);
  report_capture cap;
  EXPECT_EQ(util_copy_file_report((mp + "/HUGE.BIN").c_str(), (small + "/H.BIN").c_str(), 8192, cap.stream), 0);
  std::string text = cap.take();
  // rfind with position 0 matches only at the start, so this is a prefix test. The text between
  // prefix and ending is left open, as it depends on how much fitted.
  EXPECT_EQ(text.rfind("Error writing output file, ", 0), 0u) << text;
  EXPECT_NE(text.find(" bytes copied in 0 seconds\r\n"), std::string::npos) << text;
  detach(small);
  std::string report;
  // A copy that ran out of space must still leave a consistent file system behind.
  EXPECT_TRUE(fsck_clean(small_img, &report)) << report;
}

TEST_F(FileCopy, CdToDiskCopyChecksTheSize) {
  const bytes data = pattern(70000, 9);
  ASSERT_EQ(put_file(mp + "/CD.BIN", data), 0);
  EXPECT_TRUE(cd_to_disk_file_copy((mp + "/CD.BIN").c_str(), (mp + "/OUT.BIN").c_str(), 100));
  EXPECT_EQ(get_file(mp + "/OUT.BIN"), data);
  EXPECT_FALSE(cd_to_disk_file_copy((mp + "/NONE.BIN").c_str(), (mp + "/O2.BIN").c_str(), 100));
  // The destination is the mount's own root directory, so no output file can be created there.
  EXPECT_FALSE(cd_to_disk_file_copy((mp + "/CD.BIN").c_str(), mp.c_str(), 100));
}

// ---- tree walks ----------------------------------------------------------------

struct walk_log {
  std::vector<std::string> events;
  // Mount path that rel() and on_done() strip from each directory; set it before the walk starts.
  std::string base;
  int deepest = 0;
  // Counts each directory entered, also those no longer logged, and never goes down.
  int dirs = 0;
};
// Expects dir to begin with base; substr throws if dir is shorter.
std::string rel(const walk_log *w, const char *dir) { return std::string(dir).substr(w->base.size()); }
void on_dir(void *u, const char *dir, int depth) {
  auto *w = static_cast<walk_log *>(u);
  w->dirs++;
  // The count is raised first, so the first 19 directories are logged and a very deep tree does
  // not flood the list.
  if (w->dirs < 20) w->events.push_back("D " + rel(w, dir) + " " + std::to_string(depth));
}
void on_file(void *u, const char *dir, const fs_find_rec *e) {
  auto *w = static_cast<walk_log *>(u);
  w->events.push_back("F " + rel(w, dir) + "/" + e->name + " " + std::to_string(e->size));
}
void on_done(void *u, const char *dir) {
  auto *w = static_cast<walk_log *>(u);
  int levels = 0;
  // Depth is the number of slashes after the base: "/T/A" gives 2.
  for (const char *p = dir + w->base.size(); *p; p++) levels += *p == '/';
  if (levels > w->deepest) w->deepest = levels;
  // Since dirs never falls, a walk that reached 20 directories logs no more endings, even for
  // those entered early.
  if (w->dirs < 20) w->events.push_back("E " + rel(w, dir));
}

class TreeWalk : public FileCopy {
 protected:
  void SetUp() override {
    FileCopy::SetUp();
    // Parents come before their children, as each call makes one level.
    for (const char *d : {"/T", "/T/A", "/T/A/B", "/T/.HID", "/T/C"})
      ASSERT_EQ(fs_posix_mkdir((mp + d).c_str(), 0), 0) << d;
    // Each file has its own size, so the size in a logged event also identifies the file.
    const struct {
      const char *path;
      size_t size;
    } files[] = {{"/T/ONE.TXT", 1}, {"/T/TWO.DAT", 2}, {"/T/A/THREE.TXT", 3},
                 {"/T/A/B/FOUR.TXT", 4}, {"/T/.HID/FIVE.TXT", 5}, {"/T/C/SIX.TXT", 6}};
    for (auto &f : files) ASSERT_EQ(put_file(mp + f.path, pattern(f.size, 1)), 0) << f.path;
  }
  // Sorting keeps the comparison independent of the order in which a directory lists its entries.
  std::vector<std::string> sorted_files(const walk_log &w) {
    std::vector<std::string> f;
    for (auto &e : w.events)
      if (e[0] == 'F') f.push_back(e);
    std::sort(f.begin(), f.end());
    return f;
  }
};

TEST_F(TreeWalk, VisitsMatchingFilesAndSkipsDotDirectories) {
  walk_log w;
  w.base = mp;
  // Four of the six files count: TWO.DAT misses the pattern and FIVE.TXT lies under a dot
  // directory.
  EXPECT_EQ(fs_walk_tree((mp + "/T").c_str(), "*.TXT", 0, on_dir, on_file, on_done, &w), 4);
  EXPECT_EQ(sorted_files(w), (std::vector<std::string>{"F /T/A/B/FOUR.TXT 4", "F /T/A/THREE.TXT 3",
                                                       "F /T/C/SIX.TXT 6", "F /T/ONE.TXT 1"}));
  // Each directory's callback comes first, its done callback last, its
  // subdirectories between them.
  ASSERT_FALSE(w.events.empty());
  // The depth passed to the callback counts down: 254 for the start directory, 253 for /T/A, 252
  // for /T/A/B.
  EXPECT_EQ(w.events.front(), "D /T 254");
  EXPECT_EQ(w.events.back(), "E /T");
  // Gives an event's position, or the list's size when it is absent, which is how the last check
  // proves that .HID was not entered.
  auto at = [&](const std::string &s) {
    return std::find(w.events.begin(), w.events.end(), s) - w.events.begin();
  };
  EXPECT_LT(at("D /T/A 253"), at("D /T/A/B 252"));
  EXPECT_LT(at("E /T/A/B"), at("E /T/A"));
  EXPECT_LT(at("F /T/A/THREE.TXT 3"), at("D /T/A/B 252"));
  EXPECT_EQ(at("D /T/.HID 253"), long(w.events.size())) << "dot directories are not walked";
}

TEST_F(TreeWalk, DepthOneStaysInTheDirectory) {
  const struct {
    int depth;
    int files;
  } cases[] = {{1, 2}, {2, 4}, {3, 5}, {0, 5}, {-3, 5}};
  for (auto &c : cases) {
    walk_log w;
    w.base = mp;
    EXPECT_EQ(fs_walk_tree((mp + "/T").c_str(), "*", c.depth, on_dir, on_file, on_done, &w), c.files)
        << c.depth;
  }
  walk_log w;
  w.base = mp;
  // A null pattern matches like "*", and files are counted even with no callbacks.
  EXPECT_EQ(fs_walk_tree((mp + "/T").c_str(), nullptr, 1, nullptr, nullptr, nullptr, nullptr), 2);
}

TEST_F(TreeWalk, DeepTreeWalkedWithoutRecursionOrSearchSlots) {
  // As deep as a path can go: one-letter names.
  std::string dir = mp;
  int levels = 0;
  // Each round adds two characters, so the finished path has at most 239.
  while (dir.size() + 2 < 240) {
    dir += "/D";
    ASSERT_EQ(fs_posix_mkdir(dir.c_str(), 0), 0) << dir;
    levels++;
  }
  ASSERT_EQ(put_file(dir + "/LAST.TXT", pattern(7, 1)), 0);
  walk_log w;
  w.base = mp;
  EXPECT_EQ(fs_walk_tree((mp + "/D").c_str(), "*", 0, on_dir, on_file, on_done, &w), 1);
  EXPECT_EQ(w.dirs, levels);
  // on_done must have run for the innermost directory too, as it alone updates deepest.
  EXPECT_EQ(w.deepest, levels);
}

TEST_F(TreeWalk, CdTwinReportsAFailedFirstSearch) {
  walk_log w;
  w.base = mp;
  // The error line goes to standard output, so it is captured there; the capture ends before the
  // second walk.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cd_walk_tree((mp + "/NONE").c_str(), "*", 0, on_dir, on_file, on_done, &w), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "error - 2 \n");
  EXPECT_EQ(cd_walk_tree((mp + "/T").c_str(), "*", 1, nullptr, nullptr, nullptr, nullptr), 2);
}

}  // namespace
