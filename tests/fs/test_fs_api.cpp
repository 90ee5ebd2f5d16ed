// The switch's device, type and mount tables and their monitors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_posix.h"
#include "platform/blockdev_file.h"
#include "tests/fs/memfs.h"
#include "tests/test_support.h"

namespace {

using fs_test::fs_fixture;
using fs_test::temp_dir;

// A driver that counts what the device table asks of it. Its instance is
// the first driver word.
struct counting_driver {
  // Calls that reached the driver itself. They differ from the opens and closes of table entries
  // as soon as two partitions share one disk.
  int opens = 0;
  int closes = 0;
  std::vector<std::string> released;  // entry names, in order
  // Copied out whole as the answer to FS_IOC_GET_MEDIAINFO. A test changes it between queries to
  // stand for another medium.
  fs_media_info media{};
  fs_geometry geometry{};  // answered when its capacity is not 0
};

// install() puts the driver's address in this word. Partition entries carry it too: the release of
// RDA is recorded in the same counting_driver as the release of RD.
counting_driver *drv(fs_dte *e) { return reinterpret_cast<counting_driver *>(e->driver_words[0]); }

int c_open(fs_dte *e) {
  drv(e)->opens++;
  return 0;
}
// Reads and writes report a complete transfer without touching the buffer, so tests can check
// counts and status here but not data.
int c_read(fs_dte *, uint64_t, int count, void *, int, int *) { return count; }
int c_write(fs_dte *, uint64_t, int count, const void *, int, int *) { return count; }
// Media information is always answered, geometry only once a test has set a capacity. Until then
// the refusal leaves fs_device_get_geometry to work the shape out from the media information. A
// refusal is -1 with the code in *status.
int c_ioctl(fs_dte *e, uint32_t command, void *argument, int *status) {
  if (command == FS_IOC_GET_MEDIAINFO) {
    memcpy(argument, &drv(e)->media, sizeof(fs_media_info));
    return 0;
  }
  if (command == FS_IOC_GEOMETRY && drv(e)->geometry.capacity) {
    memcpy(argument, &drv(e)->geometry, sizeof(fs_geometry));
    return 0;
  }
  *status = FS_ENOTSUP;
  return -1;
}
// There is no status argument here, so the refusal is the return value itself.
int c_sync(fs_dte *, intptr_t, intptr_t) { return FS_ENOTSUP; }
int c_close(fs_dte *e) {
  drv(e)->closes++;
  return 0;
}
// Runs when the table gives an entry up, which can be later than its removal by name. The order in
// released therefore shows when each entry really went. The name is copied into a string because
// the entry is free for reuse afterwards.
void c_release(fs_dte *e, void *) { drv(e)->released.push_back(e->name); }

const fs_dev_ops k_counting_ops = {
    .open = c_open,
    .read = c_read,
    .write = c_write,
    .ioctl = c_ioctl,
    .sync = c_sync,
    .close = c_close,
    .release = c_release,
};

// Installs a device whose operations work on *d, so d has to outlive the device. Returns 0, or -1
// with the reason in errno. The default type is the one the tests use for disks; the 0x20000600
// that some pass instead is turned down as no disk.
int install(const char *name, counting_driver *d, uint32_t type = 0x10000100,
            uint16_t settings = 16) {
  fs_device_info info{};
  info.type = type;
  info.unit = 7;
  info.settings_size = settings;
  info.driver_words[0] = reinterpret_cast<uintptr_t>(d);
  return fs_device_install(name, &info, &k_counting_ops);
}

// Type mask 0 accepts any device, and a last argument of 0 includes partitions, so false means the
// name is neither a disk nor a partition. The list belongs to the caller and goes back through
// fs_list_free.
bool listed(const char *name) {
  fs_device_desc *list = nullptr;
  int n = fs_device_list(0, &list, 0);
  bool found = false;
  for (int i = 0; i < n; i++) found |= strcmp(list[i].name, name) == 0;
  fs_list_free(list);
  return found;
}

using FsDevices = fs_fixture;

// The entry keeps the spelling it was installed with, while install, open and remove compare names
// without regard to case. With no user left the removal releases the entry at once, hence the one
// name in released.
TEST_F(FsDevices, NamesAreUniqueIgnoringCase) {
  counting_driver d;
  ASSERT_EQ(install("TDEV0", &d), 0);
  errno = 0;
  EXPECT_EQ(install("tdev0", &d), -1);
  EXPECT_EQ(errno, FS_EEXIST);
  int st;
  fs_dte *e = fs_device_open("TdEv0", &st);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "TDEV0");
  EXPECT_EQ(fs_device_close(e), 0);
  EXPECT_EQ(fs_device_remove("tdev0"), 0);
  // A failed open returns null and hands its code back through st rather than errno.
  EXPECT_EQ(fs_device_open("TDEV0", &st), nullptr);
  EXPECT_EQ(st, FS_ENODEV);
  EXPECT_EQ(d.released, std::vector<std::string>{"TDEV0"});
}

// Each call breaks one rule: an empty name, a name of 32 characters, no info, no operations, a
// settings size of 1025. The last check shows that a refused install leaves no entry behind.
TEST_F(FsDevices, InstallRefusesBadArguments) {
  counting_driver d;
  fs_device_info info{};
  info.driver_words[0] = reinterpret_cast<uintptr_t>(&d);
  EXPECT_EQ(fs_device_install("", &info, &k_counting_ops), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_device_install(std::string(32, 'N').c_str(), &info, &k_counting_ops), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_device_install("X", nullptr, &k_counting_ops), -1);
  EXPECT_EQ(fs_device_install("X", &info, nullptr), -1);
  info.settings_size = 1025;
  EXPECT_EQ(fs_device_install("X", &info, &k_counting_ops), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_FALSE(listed("X"));
}

// The first open of a partition opens the parent's driver, the second only adds a user to the
// parent, and the driver is closed when the last of them goes.
TEST_F(FsDevices, PartitionsOpenTheParentDriverOnce) {
  counting_driver d;
  ASSERT_EQ(install("TD", &d), 0);
  int st;
  fs_dte *disk = fs_device_open("TD", &st);
  ASSERT_NE(disk, nullptr);
  // Changed before the partitions exist, so finding 0x5A in one of them shows that the parent's
  // current settings were copied and not a fresh block.
  static_cast<uint8_t *>(disk->settings)[0] = 0x5A;
  fs_device_close(disk);
  ASSERT_EQ(fs_device_duplicate("TDA", "TD"), 0);
  ASSERT_EQ(fs_device_duplicate("TDB", "td"), 0);
  // Duplicating returns its error code directly, where installing returns -1 and sets errno.
  EXPECT_EQ(fs_device_duplicate("tda", "TD"), FS_EEXIST);
  EXPECT_EQ(fs_device_duplicate("TDC", "NOPE"), FS_ENODEV);
  // Counted from here because opening TD above has already reached the driver.
  int opens_before = d.opens;
  fs_dte *a = fs_device_open("TDA", &st);
  fs_dte *b = fs_device_open("TDB", &st);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(d.opens, opens_before + 1);
  // TD is still installed, so disk still points at its entry. Its own open was closed above; the
  // two users are TDA and TDB.
  EXPECT_EQ(disk->ucount, 2u);
  EXPECT_EQ(static_cast<uint8_t *>(a->settings)[0], 0x5A) << "settings copied from the parent";
  EXPECT_EQ(a->unit, 7);
  char phys[32];
  ASSERT_EQ(fs_get_phys_devname("TDB", phys), 0);
  EXPECT_STREQ(phys, "TD");
  fs_device_desc *list = nullptr;
  int n = fs_device_list(0, &list, 1);
  for (int i = 0; i < n; i++) { EXPECT_STRNE(list[i].name, "TDA") << "physical only"; }
  fs_list_free(list);
  int closes_before = d.closes;
  fs_device_close(a);
  EXPECT_EQ(d.closes, closes_before);
  fs_device_close(b);
  EXPECT_EQ(d.closes, closes_before + 1);
  // Removing the disk takes its closed partitions along, with no separate calls for them.
  EXPECT_EQ(fs_device_remove("TD"), 0);
  EXPECT_FALSE(listed("TDA"));
  EXPECT_FALSE(listed("TDB"));
}

// Removal succeeds while a partition is in use and works in two stages. The names leave the list
// at once and transfers through the open entry fail with FS_EACCES, but the entries themselves are
// released only by the last close.
TEST_F(FsDevices, RemovingADiskWithAnOpenPartition) {
  counting_driver d;
  ASSERT_EQ(install("RD", &d), 0);
  ASSERT_EQ(fs_device_duplicate("RDA", "RD"), 0);
  int st;
  fs_dte *a = fs_device_open("RDA", &st);
  ASSERT_NE(a, nullptr);
  char buf[512];
  EXPECT_EQ(fs_device_read(a, 0, 512, buf, -1, &st), 512);
  EXPECT_EQ(a->bytes, 512u);
  ASSERT_EQ(fs_device_remove("RD"), 0);
  EXPECT_FALSE(listed("RD"));
  EXPECT_FALSE(listed("RDA"));
  EXPECT_TRUE(d.released.empty()) << "both stay while the partition is open";
  EXPECT_EQ(fs_device_read(a, 0, 512, buf, -1, &st), -1);
  EXPECT_EQ(st, FS_EACCES);
  EXPECT_EQ(fs_device_write(a, 0, 512, buf, -1, &st), -1);
  EXPECT_EQ(st, FS_EACCES);
  EXPECT_EQ(fs_device_ioctl(a, FS_IOC_GET_MEDIAINFO, buf, &st), -1);
  EXPECT_EQ(st, FS_EACCES);
  EXPECT_EQ(fs_device_close(a), 0);
  // The partition goes first, so a driver never sees its device released
  // while a partition over it still exists.
  EXPECT_EQ(d.released, (std::vector<std::string>{"RDA", "RD"}));
  EXPECT_EQ(fs_device_close(a), FS_ENXIO) << "the entry is free again";
}

TEST_F(FsDevices, GeometryFromMediaInformation) {
  counting_driver d;
  ASSERT_EQ(install("GD", &d), 0);
  int st;
  fs_dte *e = fs_device_open("GD", &st);
  ASSERT_NE(e, nullptr);
  struct row {
    uint64_t blocks;
    uint16_t heads, sectors, cylinders;
  };
  // Cylinders are the blocks divided by heads * sectors, rounded down: 8100 / (16 * 63) is 8.03,
  // so 8. At 255 heads and 63 sectors, 1024 cylinders would be exactly 16450560 blocks; one block
  // less still gives 1023, while that size itself changes to 16, 63, 1024, the same shape as for
  // 2^33 blocks.
  const row rows[] = {
      {100, 1, 2, 50},          {1000, 2, 4, 125},       {8000, 2, 16, 250},
      {8100, 16, 63, 8},        {2000000, 32, 63, 992},  {16450559, 255, 63, 1023},
      {16450560, 16, 63, 1024}, {1ull << 33, 16, 63, 1024},
  };
  fs_geometry g;
  for (const row &r : rows) {
    // The first field is the size in bytes, so the block count is multiplied by the block size of
    // 512.
    d.media = {r.blocks * 512, 512, FS_MEDIA_PRESENT, 1, 1, 0};
    ASSERT_EQ(fs_device_get_geometry(e, &g), 0);
    EXPECT_EQ(g.heads, r.heads) << r.blocks;
    EXPECT_EQ(g.sectors, r.sectors) << r.blocks;
    EXPECT_EQ(g.cylinders, r.cylinders) << r.blocks;
    // The capacity follows the rounded shape, not the medium: 8100 blocks are reported as 8064 *
    // 512 bytes.
    EXPECT_EQ(g.capacity, 512ull * r.heads * r.sectors * r.cylinders);
    EXPECT_EQ(g.media_descriptor, 0xF8);
  }
  d.media.flags |= FS_MEDIA_REMOVABLE;
  ASSERT_EQ(fs_device_get_geometry(e, &g), 0);
  EXPECT_EQ(g.media_descriptor, 0xF0);
  // With a block size of 0 no block count can be worked out. The call still succeeds and reports a
  // capacity of 0.
  d.media.block_size = 0;
  ASSERT_EQ(fs_device_get_geometry(e, &g), 0);
  EXPECT_EQ(g.capacity, 0u);
  // The media block size is still 0, which gave capacity 0 just above, so the 99 cylinders can
  // only come from c_ioctl's own answer.
  d.geometry = {1234 * 512, 512, 4, 8, 99, 0xF8, 0};
  ASSERT_EQ(fs_device_get_geometry(e, &g), 0);
  EXPECT_EQ(g.cylinders, 99) << "the driver's own geometry wins";
  fs_device_close(e);
  fs_device_remove("GD");

  counting_driver c;
  ASSERT_EQ(install("GC", &c, 0x20000600), 0);
  e = fs_device_open("GC", &st);
  EXPECT_EQ(fs_device_get_geometry(e, &g), FS_ENOTBLK);
  fs_device_close(e);
  fs_device_remove("GC");
}

// Global because the monitor callback is given no user pointer. A test clears it before each step
// whose events it compares.
std::vector<std::pair<std::string, int>> g_device_events;
void record_device(const fs_device_desc *d, int event) {
  // Name and parent in one string: partition MCA of disk MC reads "MCA<MC", and a disk, whose
  // parent name is empty, reads "MC<".
  g_device_events.emplace_back(std::string(d->name) + "<" + d->parent, event);
}

// Registering with 1 adds the monitor and at once reports the matching devices already present.
// With 0 it removes the monitor with the same callback and type, and a second removal finds
// nothing.
TEST_F(FsDevices, MonitorsHearArrivalsAndRemovals) {
  counting_driver d;
  ASSERT_EQ(install("MA", &d, 0x10000100), 0);
  ASSERT_EQ(install("MB", &d, 0x20000600), 0);
  g_device_events.clear();
  ASSERT_EQ(fs_device_monitor_register(record_device, 0x10000100, 1), 0);
  EXPECT_EQ(g_device_events, (std::vector<std::pair<std::string, int>>{{"MA<", 1}}))
      << "devices present are reported, those of another type are not";
  g_device_events.clear();
  ASSERT_EQ(install("MC", &d), 0);
  ASSERT_EQ(fs_device_duplicate("MCA", "MC"), 0);
  ASSERT_EQ(fs_device_remove("MC"), 0);
  // Arrivals go from the disk to its partition and removals the other way round, so a listener
  // knows the parent for as long as it knows the partition.
  EXPECT_EQ(g_device_events, (std::vector<std::pair<std::string, int>>{
                                 {"MC<", 1}, {"MCA<MC", 1}, {"MCA<MC", 0}, {"MC<", 0}}));
  EXPECT_EQ(fs_device_monitor_register(record_device, 0x10000100, 0), 0);
  EXPECT_EQ(fs_device_monitor_register(record_device, 0x10000100, 0), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  g_device_events.clear();
  // MA matches the type the monitor had asked for, so the silence shows that the monitor is really
  // gone.
  fs_device_remove("MA");
  fs_device_remove("MB");
  EXPECT_TRUE(g_device_events.empty());
}

// The first argument is a mask of separate fields, and a field left 0 accepts any value.
// 0x10000100 against 0x14080103 compares the leading 1 and the 01 in the second lowest byte and
// ignores the 4, the 08 and the 03. 0x14080203 fails because it has 02 where the mask asks for 01.
TEST_F(FsDevices, TypeMaskFields) {
  EXPECT_TRUE(fs_devtype_match(0, 0x12345678));
  EXPECT_TRUE(fs_devtype_match(0x10000100, 0x14080103));
  EXPECT_FALSE(fs_devtype_match(0x10000100, 0x14080203));
  EXPECT_FALSE(fs_devtype_match(0x20000000, 0x10000100));
  EXPECT_TRUE(fs_devtype_match(0x00080000, 0x14080103));
}

// The argument selects a separate set of numbers; 8 and -1 select none and are refused. A set
// holds 64 numbers, which the loop shows by drawing until it is refused.
TEST_F(FsDevices, DeviceNumbers) {
  int a = fs_device_number_alloc(3);
  int b = fs_device_number_alloc(3);
  EXPECT_EQ(b, a + 1);
  fs_device_number_release(3, a);
  EXPECT_EQ(fs_device_number_alloc(3), a) << "lowest free first";
  EXPECT_EQ(fs_device_number_alloc(8), -1);
  EXPECT_EQ(fs_device_number_alloc(-1), -1);
  std::vector<int> all;
  int n;
  while ((n = fs_device_number_alloc(5)) >= 0) all.push_back(n);
  EXPECT_EQ(all.size(), 64u);
  // Numbers stay taken until they are given back, and a repetition of this test expects all 64 to
  // be free again.
  for (int x : all) fs_device_number_release(5, x);
  fs_device_number_release(3, a);
  fs_device_number_release(3, b);
}

using FsTypes = fs_fixture;

TEST_F(FsTypes, RegistrationLimitsAndNames) {
  const fs_fs_ops ops{};
  errno = 0;
  EXPECT_EQ(fs_filesys_register("", 1, 0, 0, &ops), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_filesys_register("SIXTEEN_CHARS_XX", 1, 0, 0, &ops), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  // A full table is reported before a duplicate name (T0 is there only
  // when an earlier repetition of this test filled the table).
  bool full = fs_filesys_find("T0") != nullptr;
  EXPECT_EQ(fs_filesys_register("memfs", 1, 0, 0, &ops), -1);
  EXPECT_EQ(errno, full ? FS_ENFILE : FS_EEXIST);
  int n = 0;
  char name[16];
  for (;;) {  // names left by an earlier repetition are skipped
    snprintf(name, sizeof name, "T%d", n++);
    // errno is looked at only after a failure. FS_EEXIST moves on to the next number; another
    // error ends the loop, and the check below then insists that it was the full table.
    if (fs_filesys_register(name, 50, 0, 0, &ops) != 0 && errno != FS_EEXIST) break;
  }
  EXPECT_EQ(errno, FS_ENFILE);
  EXPECT_EQ(fs_filesys_register("TFULL", 50, 0, 0, &ops), -1);
  EXPECT_EQ(errno, FS_ENFILE);
  EXPECT_EQ(fs_filesys_find("TFULL"), nullptr);
  EXPECT_NE(fs_filesys_find("t0"), nullptr);
  EXPECT_EQ(fs_filesys_find("dev_fs")->words[0], FS_TYPE_DEV_FS);
}

using FsMounts = fs_fixture;

// The refused forms are a trailing separator, the root, a missing leading '/', and a ':' or a
// backslash inside the name. The type is looked up as well, so an unknown one fails with
// FS_ENOENT.
TEST_F(FsMounts, MountPointChecks) {
  errno = 0;
  EXPECT_EQ(fs_mount("", "/MP/", "MEMFS"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_mount("", "/", "MEMFS"), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  EXPECT_EQ(fs_mount("", "MP", "MEMFS"), -1);
  EXPECT_EQ(fs_mount("", "/M:P", "MEMFS"), -1);
  EXPECT_EQ(fs_mount("", "/M\\P", "MEMFS"), -1);
  EXPECT_EQ(fs_mount("", "/MP", "NOSUCHFS"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  ASSERT_EQ(fs_mount("", "/mp", "MEMFS"), 0);
  EXPECT_EQ(fs_mount("", "/MP", "MEMFS"), -1);
  EXPECT_EQ(errno, FS_EEXIST);
  EXPECT_TRUE(fs_is_mounted("/MP"));
  // Unmounting needs the exact mount point. A path below a mounted one gives FS_ENOENT, whereas
  // /MP, once nothing is mounted there, gives FS_ENODEV.
  EXPECT_EQ(fs_umount("/MP/x"), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_umount("/MP"), 0);
  EXPECT_EQ(fs_umount("/MP"), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  EXPECT_EQ(fs_umount("/"), -1) << "the root is never unmounted";
  EXPECT_EQ(errno, FS_EINVAL);
}

TEST_F(FsMounts, LookupFindsTheLongestMountPoint) {
  for (const char *p : {"/HDD0", "/HDD0/SUB", "/A", "/A/B", "/A/C", "/A/D", "/B"})
    ASSERT_EQ(fs_mount("", p, "MEMFS"), 0) << p;
  struct row {
    const char *path;
    const char *mount;  // NULL: none
    const char *rest;
  };
  // A mount point matches only up to a component boundary: /hdd0/subx belongs to /HDD0 and not to
  // /HDD0/SUB, and /hdd0x to nothing. The root mount answers for "/" alone, so /file does not fall
  // back to it. The rest keeps its leading '/'.
  const row rows[] = {
      {"/hdd0/sub/x", "/HDD0/SUB", "/x"}, {"/hdd0/subx", "/HDD0", "/subx"},
      {"/hdd0", "/HDD0", ""},             {"/hdd0/", "/HDD0", "/"},
      {"/hdd0x", nullptr, nullptr},       {"/A/CC/x", "/A", "/CC/x"},
      {"/a/d/e", "/A/D", "/e"},           {"/", "/", ""},
      {"/file", nullptr, nullptr},        {"//hdd0", nullptr, nullptr},
  };
  for (const row &r : rows) {
    const char *rest = nullptr;
    fs_mte *m = fs_mount_lookup(r.path, &rest);
    if (!r.mount) {
      EXPECT_EQ(m, nullptr) << r.path;
      // The expectation above does not stop the test, so a mount found by mistake is given back
      // here before the next row.
      fs_mte_put(m);
      continue;
    }
    ASSERT_NE(m, nullptr) << r.path;
    EXPECT_STREQ(m->mount_point, r.mount) << r.path;
    EXPECT_STREQ(rest, r.rest) << r.path;
    fs_mte_put(m);
  }
  int n = 0;
  // The '*' also runs across '/', so "/A*" takes in /A itself and the three mounts below it.
  fs_mount_desc *list = fs_mount_list(nullptr, "/A*", nullptr, &n);
  ASSERT_EQ(n, 4);
  EXPECT_STREQ(list[0].mount_point, "/A");
  EXPECT_STREQ(list[3].mount_point, "/A/D");
  EXPECT_STREQ(list[1].type_name, "MEMFS");
  fs_list_free(list);
  for (const char *p : {"/HDD0", "/HDD0/SUB", "/A", "/A/B", "/A/C", "/A/D", "/B"})
    EXPECT_EQ(fs_umount(p), 0) << p;
}

// A lookup takes one user on the entry and one put gives it back. The unmount at the end shows
// that the refused second put left the entry in working order.
TEST_F(FsMounts, ReleasingAMountUserTwiceIsFatal) {
  ASSERT_EQ(fs_mount("", "/TWICE", "MEMFS"), 0);
  fs_mte *m = fs_mount_lookup("/TWICE", nullptr);
  ASSERT_NE(m, nullptr);
  fs_mte_put(m);
  EXPECT_THROW(fs_mte_put(m), os_fatal_exception);
  EXPECT_EQ(fs_umount("/TWICE"), 0);
}

// The loop has no bound of its own and ends with the first refused mount. Mounts that were there
// before the test take places too, hence mounts_before in the sum.
TEST_F(FsMounts, TableFullAt256Entries) {
  std::vector<std::string> done;
  char p[32];
  for (int i = 0;; i++) {
    snprintf(p, sizeof p, "/M%03d", i);
    if (fs_mount("", p, "MEMFS") != 0) break;
    done.push_back(p);
  }
  EXPECT_EQ(errno, FS_ENFILE);
  EXPECT_EQ(int(done.size()) + mounts_before, FS_MOUNTS_MAX);
  for (auto &d : done) { EXPECT_EQ(fs_umount(d.c_str()), 0); }
}

std::vector<std::string> g_mount_events;
void record_mount(const char *dev, const char *mp, const char *type, int event) {
  // Mount point, device and type after the sign. An empty device name leaves two spaces side by
  // side, as in "+/MON0  MEMFS".
  g_mount_events.push_back(std::string(event ? "+" : "-") + mp + " " + dev + " " + type);
}

// The patterns ignore case: "/mon*" and "memfs" hear /MON0 on MEMFS, and the same monitor can be
// removed as "/MON*". A null device pattern sets no condition on the device.
TEST_F(FsMounts, MonitorsSeeMountsMatchingTheirPatterns) {
  ASSERT_EQ(fs_mount("", "/MON0", "MEMFS"), 0);
  g_mount_events.clear();
  ASSERT_EQ(fs_mount_monitor_register(record_mount, nullptr, "/mon*", "memfs", 1), 0);
  EXPECT_EQ(g_mount_events, std::vector<std::string>{"+/MON0  MEMFS"});
  ASSERT_EQ(fs_mount("", "/MON1", "MEMFS"), 0);
  ASSERT_EQ(fs_mount("", "/OTHER", "MEMFS"), 0);
  ASSERT_EQ(fs_umount("/MON0"), 0);
  EXPECT_EQ(g_mount_events,
            (std::vector<std::string>{"+/MON0  MEMFS", "+/MON1  MEMFS", "-/MON0  MEMFS"}));
  EXPECT_EQ(fs_mount_monitor_register(record_mount, nullptr, "/MON*", "MEMFS", 0), 0);
  EXPECT_EQ(fs_mount_monitor_register(record_mount, nullptr, "/MON*", "MEMFS", 0), -1);
  EXPECT_EQ(errno, FS_ENOENT);
  EXPECT_EQ(fs_mount_monitor_register(nullptr, nullptr, nullptr, nullptr, 1), -1);
  EXPECT_EQ(errno, FS_EINVAL);
  fs_umount("/MON1");
  fs_umount("/OTHER");
}

// Several drives on file-backed block devices, each mounted, written,
// listed and unmounted; the type holds its device open while mounted.
TEST_F(FsMounts, SeveralDrivesOnFileBlockDevices) {
  temp_dir tmp;
  const char *names[] = {"DH0", "DH1", "DH2"};
  for (int i = 0; i < 3; i++) {
    std::string img = tmp / (std::string(names[i]) + ".img");
    blockdev_file_config cfg{names[i], img.c_str(), 1 << 20, 0, uint16_t(i), 0, 0};
    ASSERT_EQ(blockdev_file_install(&cfg), 0);
    char mp[16];
    snprintf(mp, sizeof mp, "/hdd%d", i);
    ASSERT_EQ(fs_mount(names[i], mp, "MEMFS"), 0);
  }
  for (int i = 0; i < 3; i++) {
    char path[32];
    snprintf(path, sizeof path, "/hdd%d/f.txt", i);
    int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT);
    ASSERT_GE(fd, FS_POSIX_FD_BASE);
    // Each file holds its own path. For /hdd1/f.txt that is 11 bytes, the size checked further
    // down.
    EXPECT_EQ(fs_posix_write(fd, path, int(strlen(path))), int(strlen(path)));
    EXPECT_EQ(fs_posix_close(fd), 0);
  }
  int n = 0;
  fs_mount_desc *list = fs_mount_list("DH*", nullptr, nullptr, &n);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::string(list[i].mount_point), "/HDD" + std::to_string(i));
    EXPECT_STREQ(list[i].device_name, names[i]);
  }
  fs_list_free(list);
  fs_stat_rec st;
  ASSERT_EQ(fs_posix_stat("/HDD1/F.TXT", &st), 0);
  EXPECT_EQ(st.size, 11);
  int status;
  // This open counts as a user itself, so 2 means that the mount holds one, and 1 after the
  // unmount means that it has let go.
  fs_dte *dh1 = fs_device_open("DH1", &status);
  ASSERT_NE(dh1, nullptr);
  EXPECT_EQ(dh1->ucount, 2u) << "held by the mount";
  fs_device_close(dh1);
  for (int i = 0; i < 3; i++) {
    char mp[16];
    snprintf(mp, sizeof mp, "/hdd%d", i);
    EXPECT_EQ(fs_umount(mp), 0);
  }
  dh1 = fs_device_open("DH1", &status);
  EXPECT_EQ(dh1->ucount, 1u) << "released by the unmount";
  fs_device_close(dh1);
  EXPECT_EQ(fs_posix_stat("/hdd1/f.txt", &st), -1);
  for (const char *d : names) { EXPECT_EQ(fs_device_remove(d), 0); }
}

// A failed mount must leave nothing behind. Since /TTY is still unused after the first refusal,
// the second attempt at the same point gets as far as the missing device.
TEST_F(FsMounts, TypeRefusesADeviceThatIsNoDisk) {
  counting_driver d;
  ASSERT_EQ(install("TTY9", &d, 0x20000600), 0);
  EXPECT_EQ(fs_mount("TTY9", "/TTY", "MEMFS"), -1);
  EXPECT_EQ(errno, FS_ENOTBLK);
  EXPECT_FALSE(fs_is_mounted("/TTY"));
  EXPECT_EQ(fs_mount("NODEV", "/TTY", "MEMFS"), -1);
  EXPECT_EQ(errno, FS_ENODEV);
  fs_device_remove("TTY9");
}

}  // namespace
