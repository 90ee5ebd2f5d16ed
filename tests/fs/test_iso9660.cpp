// The ISO9660 reader over images made by the real xorriso: every file read
// byte-exact by its primary name, listings, depth, partial-sector reads,
// and hostile images (extents past the end, bad record lengths, looping
// directories, bad descriptors) refused without a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "fs/iso9660.h"
#include "fs/util/treewalk.h"
#include "platform/cd_sim.h"
#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

constexpr uint32_t CD_TYPE = 0x10000300;  // a block device of kind 3 (CD drive)

// Registers the type before any test runs: other tests of the program fill
// the switch's type table.
class iso_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (fs_lib_init() == 0) iso9660_register();
  }
};
::testing::Environment *const g_iso_environment = ::testing::AddGlobalTestEnvironment(new iso_environment);

// Common ground of the disc tests: make_iso turns a host tree into an image, mount_iso installs
// that image as a drive and mounts it, and what was installed is remembered so that TearDown can
// undo it.
class Iso : public ::testing::Test {
 protected:
  temp_dir tmp;
  std::vector<std::string> devices, mounts;
  // Shared by all tests of the process and raised by both make_iso and mount_iso, so image files,
  // devices and mount points do not reuse a number.
  static inline int serial = 0;

  void SetUp() override {
    ASSERT_EQ(sh("command -v xorriso"), 0) << "xorriso is needed (scripts/setup installs it)";
    ASSERT_EQ(fs_lib_init(), 0);
    iso9660_register();
    ASSERT_NE(fs_filesys_find("ISO9660"), nullptr);
  }
  void TearDown() override {
    // Mounts go before the devices they stand on. Some tests unmount for themselves, hence the
    // question whether the mount is still there.
    for (auto &m : mounts)
      if (fs_is_mounted(m.c_str())) {
        EXPECT_EQ(fs_umount(m.c_str()), 0);
      }
    for (auto &d : devices) fs_device_remove(d.c_str());
    // Finds descriptors a test forgot to close, including those left behind on an error path of
    // the reader.
    EXPECT_EQ(fs_files_in_use(), 0);
  }
  // xorriso over a host tree: the image path.
  std::string make_iso(const std::string &root, const std::string &args = "", const std::string &volume = "TESTVOL") {
    std::string iso = tmp / ("i" + std::to_string(++serial) + ".iso");
    // Collects xorriso's output, which is shown only if the image could not be made.
    std::string out;
    EXPECT_EQ(sh("xorriso -as mkisofs " + args + " -V " + volume + " -o " + quote(iso) + " " + quote(root), &out), 0)
        << out;
    return iso;
  }
  // Installs the image as a CD drive and mounts it: mount point or "".
  std::string mount_iso(const std::string &iso, int *status = nullptr) {
    char name[32], mp[32];
    snprintf(name, sizeof name, "CDT%d", ++serial);
    snprintf(mp, sizeof mp, "/CDT%d", serial);
    blockdev_file_config cfg{name, iso.c_str(), 0, CD_TYPE, uint16_t(serial), 1, 1};
    EXPECT_EQ(blockdev_file_install(&cfg), 0);
    // Noted before the mount is tried, so that the device is removed even when the image is
    // refused.
    devices.push_back(name);
    int st = fs_mount(name, mp, "ISO9660") == 0 ? 0 : errno;
    // A caller that passes status wants to judge the error itself, as the hostile-image tests do.
    // Without it a refused mount fails the test.
    if (status) *status = st;
    else EXPECT_EQ(st, 0);
    if (st) return "";
    mounts.push_back(mp);
    return mp;
  }
  void host_file(const std::string &path, const bytes &data) {
    // Makes the parents first, so a test can name a deep path such as root/sub/inner.txt at once.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(write_host(path, data));
  }
  // Reads a whole file in 3000-byte pieces; *status 0 or errno.
  static bytes read_all(const std::string &path, int *status = nullptr) {
    bytes b;
    int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
    if (fd < 0) {
      if (status) *status = errno;
      return b;
    }
    // 3000 is no multiple of the 2048-byte sector, so the pieces start and end inside sectors: the
    // second begins 952 bytes into sector 1.
    uint8_t buf[3000];
    for (;;) {
      int n = fs_posix_read(fd, buf, int(sizeof buf));
      if (n < 0) {
        // errno is saved before the close, which may change it. The bytes read so far are still
        // returned.
        if (status) *status = errno;
        fs_posix_close(fd);
        return b;
      }
      if (n == 0) break;
      b.insert(b.end(), buf, buf + n);
    }
    fs_posix_close(fd);
    if (status) *status = 0;
    return b;
  }
  // A directory's names.
  static std::vector<std::string> list(const std::string &path) { return FatFixture::list(path); }

  // The byte offset in the image of the record named id in the directory
  // at extent/size.
  static uint64_t find_record(const std::string &iso, uint32_t extent, uint32_t size, const std::string &id) {
    // Used on images as xorriso made them, before a test damages them: the walk trusts the record
    // lengths it finds.
    raw_image raw(iso);
    bytes dir = raw.read_at(uint64_t(extent) * 2048, size);
    for (size_t at = 0; at < dir.size();) {
      uint8_t len = dir[at];
      // Records do not cross a sector, and a length of 0 marks the unused rest of one. From offset
      // 2000 the search goes on at (0 + 1) * 2048 = 2048.
      if (len == 0) {
        at = (at / 2048 + 1) * 2048;
        continue;
      }
      // Byte 32 of a record holds the length of the identifier, which starts at byte 33.
      std::string name(reinterpret_cast<const char *>(&dir[at + 33]), dir[at + 32]);
      if (name == id) return uint64_t(extent) * 2048 + at;
      at += len;
    }
    // Offset 0 lies in the system area and can hold no directory record, so it can stand for "not
    // found".
    return 0;
  }
  static uint32_t u32(const bytes &b, size_t at) {
    // Low byte first. A both-endian field begins with its little-endian half, so this reads such a
    // field from its start.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  }
  // Writes a both-endian 32-bit field.
  static void poke_both(const std::string &iso, uint64_t at, uint32_t v) {
    raw_image raw(iso);
    // The value is stored low byte first and then high byte first: 5 becomes 05 00 00 00 00 00 00
    // 05. Both halves agree, so a refusal is due to the value and not to a mismatch.
    raw.write_at(at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), uint8_t(v >> 24),
                      uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
};

struct sample {
  const char *host_name;
  const char *iso_name;  // the primary identifier
  size_t size;
};
// The sizes lie around the sector limits: nothing, one byte, one short of a sector, exactly one,
// and 300001 bytes, which is 146 full sectors and 993 bytes.
const sample k_samples[] = {
    {"readme.txt", "README.TXT;1", 13},  {"empty.dat", "EMPTY.DAT;1", 0},   {"one.bin", "ONE.BIN;1", 1},
    {"sector.bin", "SECTOR.BIN;1", 2048}, {"under.bin", "UNDER.BIN;1", 2047}, {"big.bin", "BIG.BIN;1", 300001},
};

// The parameter is the extra xorriso options, so the same checks run on images with and without
// the extension names.
class IsoImages : public Iso, public ::testing::WithParamInterface<const char *> {};

TEST_P(IsoImages, EveryFileReadByteExactByItsPrimaryName) {
  const std::string root = tmp / "tree";
  uint32_t seed = 1;
  // Each file gets its own seed, so one file's data cannot pass for another's. The second loop
  // restarts at 1 and must go through the samples in the same order.
  for (auto &s : k_samples) host_file(root + "/" + s.host_name, pattern(s.size, seed++));
  host_file(root + "/sub/inner.txt", pattern(5000, 99));
  const std::string mp = mount_iso(make_iso(root, GetParam()));
  ASSERT_FALSE(mp.empty());
  seed = 1;
  for (auto &s : k_samples) {
    int st = -1;
    // The lookup takes the host's lower-case name without a version, although the record says
    // README.TXT;1. The full identifier is tried just after.
    EXPECT_TRUE(read_all(mp + "/" + s.host_name, &st) == pattern(s.size, seed)) << s.host_name;
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(read_all(mp + "/" + s.iso_name) == pattern(s.size, seed)) << s.iso_name;
    fs_stat_rec sr{};
    ASSERT_EQ(fs_posix_stat((mp + "/" + s.host_name).c_str(), &sr), 0);
    EXPECT_EQ(sr.size, int64_t(s.size));
    EXPECT_EQ(sr.mode & FS_S_IFMT, FS_S_IFREG);
    // The files were written moments before the image was made, so a zero or badly converted date
    // falls below this bound.
    EXPECT_GT(sr.mtime, 1700000000u) << "the record's date";
    seed++;
  }
  EXPECT_TRUE(read_all(mp + "/SUB/INNER.TXT") == pattern(5000, 99));
  std::vector<std::string> names = list(mp);
  EXPECT_NE(std::find(names.begin(), names.end(), "README.TXT;1"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "SUB"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), ".."), names.end());
  // Writes and changes are refused.
  EXPECT_LT(fs_posix_open((mp + "/NEW.TXT").c_str(), FS_O_WRONLY | FS_O_CREAT), 0);
  EXPECT_EQ(fs_posix_unlink((mp + "/readme.txt").c_str()), -1);
  EXPECT_EQ(errno, FS_EROFS);
  int fd = fs_posix_open((mp + "/readme.txt").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  // The handle itself is good, but the answer is the read-only file system's error and not a bad
  // descriptor.
  EXPECT_EQ(fs_posix_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, FS_EROFS);
  fs_posix_close(fd);
}

// With Rock Ridge and Joliet the image also carries other names for the same files. The reader
// must still find and list the primary ones.
INSTANTIATE_TEST_SUITE_P(Kinds, IsoImages, ::testing::Values("", "-R -J"),
                         [](const auto &info) { return std::string(info.param[0] ? "rock_ridge_joliet" : "plain"); });

TEST_F(Iso, ReadsAcrossSectorsFromAnyPosition) {
  const std::string root = tmp / "tree";
  const bytes data = pattern(20000, 5);
  host_file(root + "/data.bin", data);
  const std::string mp = mount_iso(make_iso(root));
  ASSERT_FALSE(mp.empty());
  int fd = fs_posix_open((mp + "/DATA.BIN").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  // Position, length asked and length expected. 100 + 5000 starts inside sector 0 and ends inside
  // sector 2, 2047 + 2 takes one byte on each side of a limit, and 19990 + 100 is cut to the 10
  // bytes left. At or past the end the read gives 0, not an error.
  const struct {
    int64_t at;
    int length;
    int got;
  } cases[] = {{100, 5000, 5000}, {0, 4096, 4096}, {2047, 2, 2}, {19990, 100, 10}, {20000, 10, 0},
               {30000, 10, 0},    {4096, 8192, 8192}, {1, 19999, 19999}};
  for (auto &c : cases) {
    ASSERT_EQ(fs_posix_lseek(fd, c.at, FS_SEEK_SET), c.at);
    bytes back(size_t(c.length));
    ASSERT_EQ(fs_posix_read(fd, back.data(), c.length), c.got) << c.at;
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.got, data.begin() + c.at)) << c.at;
  }
  EXPECT_EQ(fs_posix_lseek(fd, -1, FS_SEEK_SET), -1);
  // From the end: 20000 - 10 = 19990.
  EXPECT_EQ(fs_posix_lseek(fd, -10, FS_SEEK_END), 19990);
  fs_stat_rec sr{};
  EXPECT_EQ(fs_posix_fstat(fd, &sr), 0);
  EXPECT_EQ(sr.size, 20000);
  fs_posix_close(fd);
  iso9660_volume_info vi{};
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), ISO9660_PATHCTL_VOLUME_INFO, &vi), 0);
  EXPECT_STREQ(vi.fs_name, "ISO9660");
  // The address is in bytes. The descriptors begin at sector 16, so the root directory must lie
  // beyond its start.
  EXPECT_GT(vi.root_address, 16u * 2048);
  EXPECT_EQ(vi.volume_bytes % 2048, 0u);
}

TEST_F(Iso, TenLevelsFoundTheEleventhNot) {
  const std::string root = tmp / "tree";
  std::string dir = root;
  for (int i = 1; i <= 11; i++) {
    dir += "/D" + std::to_string(i);
    // The file at level i holds i bytes made with seed i, so a lookup that stopped at the wrong
    // level would return the wrong data.
    host_file(dir + "/F.TXT", pattern(size_t(i), uint32_t(i)));
  }
  // ISO9660 allows eight directory levels, and deeper ones are normally moved elsewhere. -D keeps
  // them in place, so the image really has eleven.
  const std::string mp = mount_iso(make_iso(root, "-D"));
  ASSERT_FALSE(mp.empty());
  std::string path = mp;
  for (int i = 1; i <= 11; i++) {
    path += "/D" + std::to_string(i);
    int st = 0;
    bytes got = read_all(path + "/F.TXT", &st);
    // /D1 to /D10 is the deepest path the lookup follows. One more component is answered as
    // missing, although the record exists.
    if (i <= 10) {
      EXPECT_EQ(st, 0) << i;
      EXPECT_TRUE(got == pattern(size_t(i), uint32_t(i))) << i;
    } else {
      EXPECT_EQ(st, FS_ENOENT) << i;
    }
  }
  // A tree walk over the disc.
  int files = cd_walk_tree((mp + "/D1").c_str(), "*", 0, nullptr, nullptr, nullptr, nullptr);
  // The walk lists D11 (a final component) and so sees its file, which
  // the lookup does not open.
  EXPECT_EQ(files, 11);
}

TEST_F(Iso, DiscChangesInTheSimulatedDrive) {
  const std::string root_a = tmp / "a", root_b = tmp / "b";
  host_file(root_a + "/a.bin", pattern(9000, 1));
  host_file(root_b + "/b.bin", pattern(100, 2));
  const std::string iso_a = make_iso(root_a, "", "DISC_A"), iso_b = make_iso(root_b, "", "DISC_B");
  char name[32], mp[32];
  snprintf(name, sizeof name, "CDS%d", ++serial);
  snprintf(mp, sizeof mp, "/CDS%d", serial);
  ASSERT_EQ(cd_sim_install(name, uint16_t(serial)), 0);
  // The drive is installed without mount_iso, so it is noted here by hand for TearDown.
  devices.push_back(name);
  // The drive exists but holds no disc, so the mount must report a missing medium and not a bad
  // format. The same mount succeeds once a disc is in.
  EXPECT_EQ(fs_mount(name, mp, "ISO9660"), -1) << "an empty drive";
  EXPECT_EQ(errno, FS_ENOMEDIUM);
  ASSERT_EQ(cd_sim_insert(name, iso_a.c_str()), 0);
  ASSERT_EQ(fs_mount(name, mp, "ISO9660"), 0);
  mounts.push_back(mp);
  const std::string m = mp;
  int fd = fs_posix_open((m + "/A.BIN").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[100];
  ASSERT_EQ(fs_posix_read(fd, buf, 100), 100);
  // The same disc out and back: the volume stays, the handle reads on.
  ASSERT_EQ(cd_sim_eject(name), 0);
  ASSERT_EQ(cd_sim_insert(name, iso_a.c_str()), 0);
  fs_stat_rec sr{};
  // The first access after the swap makes the reader look at the disc again. It recognises the
  // same volume, so the open handle remains usable.
  EXPECT_EQ(fs_posix_stat((m + "/A.BIN").c_str(), &sr), 0);
  EXPECT_EQ(fs_posix_read(fd, buf, 100), 100);
  // Another disc: the old handle answers 301 and closes cleanly.
  ASSERT_EQ(cd_sim_eject(name), 0);
  ASSERT_EQ(cd_sim_insert(name, iso_b.c_str()), 0);
  // The mount belongs to the drive and not to one disc, so the new files appear under the same
  // mount point without a new fs_mount.
  EXPECT_TRUE(read_all(m + "/B.BIN") == pattern(100, 2));
  EXPECT_EQ(fs_posix_read(fd, buf, 100), -1);
  EXPECT_EQ(errno, FS_EACCES);
  EXPECT_EQ(fs_posix_close(fd), 0);
  // A locked tray keeps its disc.
  int st = 0;
  fs_dte *dev = fs_device_open(name, &st);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(fs_device_ioctl(dev, FS_IOC_LOCK_MEDIUM, nullptr, &st), 0);
  // The simulated drive returns the error itself, while the eject request through the device
  // returns -1. Both must be refused while the lock is held.
  EXPECT_EQ(cd_sim_eject(name), FS_EBUSY);
  EXPECT_EQ(fs_device_ioctl(dev, FS_IOC_EJECT, nullptr, &st), -1);
  // The lock is released before the device is closed, so it does not outlast this part of the
  // test.
  EXPECT_EQ(fs_device_ioctl(dev, FS_IOC_UNLOCK_MEDIUM, nullptr, &st), 0);
  fs_device_close(dev);
  // What was read is in the drive's disk statistics.
  disk_qos_stats stats{};
  ASSERT_EQ(disk_qos_get_stats(cd_sim_stats(name), &stats), 0);
  // The test received only 300 bytes of file data, so this bound is met only if the drive counts
  // all it transferred, descriptors and directories included.
  EXPECT_GE(stats.total_read, 9000u);
  EXPECT_EQ(stats.total_written, 0u);
  // A file open while the disc is unmounted closes and frees the volume.
  fd = fs_posix_open((m + "/B.BIN").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  // Unlike the platform's drives, a volume with an open file can be unmounted. The volume then has
  // to live until the close that follows.
  EXPECT_EQ(fs_umount(mp), 0);
  EXPECT_EQ(fs_posix_close(fd), 0);
}

// ---- hostile images ---------------------------------------------------------------

class IsoHostile : public Iso {
 protected:
  std::string iso;
  // Taken from the intact image's primary descriptor, so that the tests can find the records they
  // damage and can place extents near the real end.
  uint32_t root_extent = 0, root_size = 0, blocks = 0;
  void SetUp() override {
    Iso::SetUp();
    const std::string root = tmp / "tree";
    host_file(root + "/file.bin", pattern(10000, 3));
    host_file(root + "/dir/inner.bin", pattern(10, 3));
    iso = make_iso(root);
    raw_image raw(iso);
    // The primary descriptor is sector 16, byte 32768 of the image. The volume's size in blocks is
    // at byte 80 and the root's record at 156, with its extent at +2 and its size at +10.
    bytes pvd = raw.read_at(16 * 2048, 2048);
    blocks = u32(pvd, 80);
    root_extent = u32(pvd, 156 + 2);
    root_size = u32(pvd, 156 + 10);
  }
};

TEST_F(IsoHostile, BadDescriptorsAndRootRecordsAreRefused) {
  // One field is wrong in each case: 0x00FFFFFF blocks are far more than this small image has, and
  // block 5 lies before sector 16, where the descriptors begin. The last case changes only the low
  // 16-bit half of its field.
  const struct {
    const char *label;
    uint64_t at;
    uint32_t value;
    bool both;
  } cases[] = {
      {"volume larger than the medium", 16 * 2048 + 80, 0x00FFFFFF, true},
      {"root extent past the end", 16 * 2048 + 156 + 2, 0x00FFFFFF, true},
      {"root extent in the system area", 16 * 2048 + 156 + 2, 5, true},
      {"root size past the end", 16 * 2048 + 156 + 10, 0x7FFFFFFF, true},
      {"block size", 16 * 2048 + 128, 512, false},
  };
  for (auto &c : cases) {
    std::string bad = tmp / "bad.iso";
    // Each case starts from a fresh copy, so that its own damage alone explains the refusal.
    std::filesystem::copy_file(iso, bad, std::filesystem::copy_options::overwrite_existing);
    if (c.both) poke_both(bad, c.at, c.value);
    else raw_image(bad).poke16(c.at, c.value);
    int st = 0;
    EXPECT_EQ(mount_iso(bad, &st), "") << c.label;
    EXPECT_EQ(st, FS_EBADFORMAT) << c.label;
  }
  std::string blank = tmp / "blank.iso";
  // Forty sectors are enough to reach the descriptor at sector 16, but they are all zero and carry
  // no signature.
  write_host(blank, bytes(40 * 2048, 0));
  int st = 0;
  EXPECT_EQ(mount_iso(blank, &st), "");
  EXPECT_EQ(st, FS_EBADFORMAT);
}

TEST_F(IsoHostile, FileExtentsPastTheEndAreRefused) {
  const uint64_t rec = find_record(iso, root_extent, root_size, "FILE.BIN;1");
  ASSERT_NE(rec, 0u);
  // 10000 bytes need five sectors, and only two are left from blocks - 2.
  poke_both(iso, rec + 2, blocks - 2);  // the 10000 bytes would run past the end
  const std::string mp = mount_iso(iso);
  // The mount succeeds, because the damage is in a file's record. It is found when the file is
  // used.
  ASSERT_FALSE(mp.empty());
  int st = 0;
  read_all(mp + "/FILE.BIN", &st);
  EXPECT_EQ(st, FS_EBADFORMAT);
  poke_both(iso, rec + 2, 20);
  // The start is good now, but the size is nearly 4 GiB. In 32 bits the end would wrap, 20 * 2048
  // + 4294967280 giving 40944, and look as if it were inside the image; the check has to be made
  // in wider numbers.
  poke_both(iso, rec + 10, 0xFFFFFFF0u);
  read_all(mp + "/FILE.BIN", &st);
  EXPECT_EQ(st, FS_EBADFORMAT);
  EXPECT_TRUE(read_all(mp + "/DIR/INNER.BIN", &st) == pattern(10, 3)) << "the rest stays readable";
}

TEST_F(IsoHostile, BadRecordLengthsAreRefused) {
  const uint64_t rec = find_record(iso, root_extent, root_size, "FILE.BIN;1");
  ASSERT_NE(rec, 0u);
  // FILE.BIN;1 has 10 characters, so its record needs at least 33 + 10 = 43 bytes. A length of 5
  // does not cover the fixed part and 34 cuts the identifier, while an identifier length of 200
  // runs into what follows.
  const struct {
    const char *label;
    uint64_t at;
    uint8_t value;
  } cases[] = {{"record shorter than its header", rec, 5},
               {"record shorter than its identifier", rec, 34},
               {"identifier longer than the record", rec + 32, 200}};
  for (auto &c : cases) {
    std::string bad = tmp / "bad.iso";
    std::filesystem::copy_file(iso, bad, std::filesystem::copy_options::overwrite_existing);
    raw_image(bad).write_at(c.at, {c.value});
    const std::string mp = mount_iso(bad);
    // The root's own record in the descriptor is intact, so the volume mounts and the bad record
    // is met only in lookups and listings.
    ASSERT_FALSE(mp.empty()) << c.label;
    int st = 0;
    read_all(mp + "/FILE.BIN", &st);
    // The test asks only for a failure, since which error comes depends on where the damage is
    // met.
    EXPECT_NE(st, 0) << c.label;
    list(mp);  // must end
    fs_umount(mp.c_str());
  }
}

TEST_F(IsoHostile, LoopingDirectoriesEnd) {
  // DIR's record points back at the root: DIR/DIR/DIR/... is the root again.
  const uint64_t rec = find_record(iso, root_extent, root_size, "DIR");
  ASSERT_NE(rec, 0u);
  // The extent and the size must both be the root's, or DIR would show only a part of it.
  poke_both(iso, rec + 2, root_extent);
  poke_both(iso, rec + 10, root_size);
  const std::string mp = mount_iso(iso);
  ASSERT_FALSE(mp.empty());
  int st = 0;
  EXPECT_TRUE(read_all(mp + "/DIR/DIR/FILE.BIN", &st) == pattern(10000, 3));
  std::string deep = mp;
  // FILE.BIN exists at every turn of the loop, yet twelve levels are beyond the ten that the
  // lookup follows, so the answer is "missing".
  for (int i = 0; i < 12; i++) deep += "/DIR";
  read_all(deep + "/FILE.BIN", &st);
  EXPECT_EQ(st, FS_ENOENT);
  int files = cd_walk_tree(mp.c_str(), "*", 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_GT(files, 0) << "the walk ends at the longest path";
}

TEST(IsoDates, WholeRangeConvertsWith64BitSeconds) {
  // The year byte counts from 1900, so it covers 1900 to 2155. The first row is the zero of the
  // seconds and the second lies before it, hence its negative value.
  const struct {
    uint8_t year, month, day, hour, minute, second;
    int64_t secs;
  } cases[] = {{70, 1, 1, 0, 0, 0, 0},
               {0, 1, 1, 0, 0, 0, -2208988800},
               {138, 1, 19, 3, 14, 8, 2147483648},  // one second after the 32-bit limit
               {255, 12, 31, 23, 59, 59, 5869583999}};
  for (auto &c : cases) {
    uint8_t rec[34] = {};
    // The date starts at byte 18 of a record. The rest of the record is zero, including the zone
    // byte after the seconds, so the times are UTC.
    uint8_t *d = rec + 18;
    d[0] = c.year, d[1] = c.month, d[2] = c.day, d[3] = c.hour, d[4] = c.minute, d[5] = c.second;
    EXPECT_EQ(iso_date_to_secs(rec), c.secs) << int(c.year);
    uint8_t back[7];
    ASSERT_EQ(iso_date_from_secs(back, c.secs), 0);
    // Compares the six date and time bytes and leaves out the seventh, the zone.
    EXPECT_EQ(memcmp(back, d, 6), 0) << int(c.year);
  }
  uint8_t out[7];
  // One second before the first date and one after the last: the year would no longer fit its
  // byte.
  EXPECT_EQ(iso_date_from_secs(out, -2208988801), -1);
  EXPECT_EQ(iso_date_from_secs(out, 5869584000), -1);
  uint8_t bad[34] = {};
  // Month 13 is the only bad part, since the day is set to a valid 1.
  bad[18 + 1] = 13;
  bad[18 + 2] = 1;
  EXPECT_EQ(iso_date_to_secs(bad), -1);
}

}  // namespace

namespace {

// Path components are cut to 37 characters before they are compared: a
// 37-character identifier is found by a longer component that begins with
// it, and a component that differs only after its 37th character finds the
// same record. xorriso records at most 36 characters, so the record's pad
// byte becomes the 37th.
TEST_F(Iso, ComponentsAreCutTo37Characters) {
  const std::string root = tmp / "long";
  const std::string name36(36, 'A');
  host_file(root + "/" + name36, pattern(700, 5));
  // These options let xorriso keep the long name as it is, without cutting it to the short form or
  // adding a version.
  const std::string iso = make_iso(root, "-max-iso9660-filenames -untranslated-filenames");
  raw_image raw(iso);
  bytes pvd = raw.read_at(16 * 2048, 2048);
  const uint32_t extent = u32(pvd, 156 + 2), size = u32(pvd, 156 + 10);
  const uint64_t rec = find_record(iso, extent, size, name36);
  ASSERT_NE(rec, 0u);
  bytes head = raw.read_at(rec, 34);
  // The byte after the 36 characters must belong to this record, or the change below would damage
  // the next one.
  ASSERT_GE(head[0], 70);  // 33 + 36 identifier bytes + 1 pad, then system use
  ASSERT_EQ(head[32], 36);
  // The length and the new character go together. With 37 characters the identifier ends at 33 +
  // 37 = 70, where the pad ended before, so the system-use data after it does not move.
  raw.write_at(rec + 32, {37});
  raw.write_at(rec + 33 + 36, {'A'});
  const std::string mp = mount_iso(iso);
  ASSERT_FALSE(mp.empty());
  const std::string name37(37, 'A');
  // The first three cases all shrink to the 37 characters of the record. The last two stay
  // different after the cut, one by its length and one by its last character.
  const struct {
    std::string component;
    bool found;
  } cases[] = {
      {name37, true},
      {name37 + "XYZ", true},       // cut to 37
      {name37 + ";1", true},        // cut before the version
      {name36, false},              // one short
      {std::string(36, 'A') + "B", false},
  };
  for (auto &c : cases) {
    int st = 0;
    bytes got = read_all(mp + "/" + c.component, &st);
    if (c.found) {
      EXPECT_EQ(st, 0) << c.component;
      EXPECT_TRUE(got == pattern(700, 5)) << c.component;
    } else {
      EXPECT_EQ(st, FS_ENOENT) << c.component;
    }
  }
  // The listing shows the whole 37-character identifier.
  auto names = list(mp);
  EXPECT_NE(std::find(names.begin(), names.end(), name37), names.end());
}

}  // namespace

namespace {

// Random damage to the descriptors and directories of a real image: each
// damaged copy is mounted (or refused), walked to the end and every file it
// lists read; nothing may crash, hang or read outside the medium.
TEST_F(IsoHostile, RandomlyDamagedDirectoriesNeverCrash) {
  const std::string tree = tmp / "deep";
  for (int i = 0; i < 4; i++) host_file(tree + "/d" + std::to_string(i) + "/s/f" + std::to_string(i) + ".bin",
                                        pattern(3000 + size_t(i) * 997, uint32_t(i)));
  host_file(tree + "/top.txt", pattern(50, 9));
  const std::string good = make_iso(tree, "-R -J");
  // The good image is kept in memory, so every round starts from it and damage does not add up.
  const bytes original = raw_image(good).read_at(0, size_t(std::filesystem::file_size(good)));
  raw_image pvd_view(good);
  const uint32_t first_dir = u32(pvd_view.read_at(16 * 2048, 2048), 156 + 2);
  // From the first descriptor to twelve sectors past the start of the root directory. This aims
  // the damage at the structures the reader interprets and not at the rest of the image.
  const uint64_t span_start = 16 * 2048, span_end = uint64_t(first_dir + 12) * 2048;
  ASSERT_LT(span_end, original.size());
  // The fixed seed gives the same damage in each run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  const std::string bad = tmp / "damaged.iso";
  int mounted = 0;
  for (int round = 0; round < 120; round++) {
    bytes img = original;
    // Between 1 and 24 bytes are hit in a round.
    const int flips = 1 + int(rng() % 24);
    for (int k = 0; k < flips; k++) {
      uint64_t at = span_start + rng() % (span_end - span_start);
      // About one hit in three puts in a random byte. The others flip a single bit, which leaves
      // values close to valid ones and so gets past the coarse checks.
      img[at] = (rng() % 3 == 0) ? uint8_t(rng()) : uint8_t(img[at] ^ (1u << (rng() % 8)));
    }
    ASSERT_TRUE(write_host(bad, img));
    char name[32], mp[32];
    snprintf(name, sizeof name, "CDR%d", round);
    snprintf(mp, sizeof mp, "/CDR%d", round);
    // Installed here and not through mount_iso, because a refused mount is a good result and the
    // device must go at the end of the round.
    blockdev_file_config cfg{name, bad.c_str(), 0, CD_TYPE, uint16_t(round), 1, 1};
    ASSERT_EQ(blockdev_file_install(&cfg), 0);
    if (fs_mount(name, mp, "ISO9660") == 0) {
      mounted++;
      struct reader {
        static void file(void *, const char *dir, const fs_find_rec *e) {
          std::string path = std::string(dir) + "/" + e->name;
          int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
          // A refused file is fine as well. What matters is that the walk goes on.
          if (fd < 0) return;
          uint8_t buf[4096];
          // A damaged record may claim a huge size, so a file is read for at most 64 * 4096 =
          // 262144 bytes.
          for (int guard = 0; guard < 64 && fs_posix_read(fd, buf, int(sizeof buf)) > 0; guard++) {
          }
          fs_posix_close(fd);
        }
      };
      fs_walk_tree(mp, "*", 0, nullptr, reader::file, nullptr, nullptr);
      // Must succeed in every round, however badly the walk went.
      EXPECT_EQ(fs_umount(mp), 0);
    }
    // The next round writes the same image file again, so the device over it has to be gone by
    // then.
    EXPECT_EQ(fs_device_remove(name), 0);
  }
  // If every copy were refused at the mount, the walk and the reads would not have been tested at
  // all.
  EXPECT_GT(mounted, 0) << "some damage leaves the volume mountable";
  EXPECT_EQ(fs_files_in_use(), 0);
}

}  // namespace
