// The drive and CD helpers over the simulated CD drive with images made by
// the real xorriso: handles, tray lock and eject, media and drive status
// records, mounting at /<drive>, the device list, file information, find
// records, the console disc commands and the burn entry without a writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "core/os/ztthread.h"
#include "core/os/timerfn.h"
#include "console/tn_cmd.h"
#include "fs/iso9660.h"
#include "fs/util/cd_burn.h"
#include "fs/util/cd_helpers.h"
#include "platform/cd_sim.h"
#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

// Goes up by one in each SetUp before the drive is made, so tests run in one process get different
// names and units: the first has CDH1 and unit 41, the second CDH2 and unit 42. Test bodies
// rebuild the unit as 40 + g_drive_serial and rely on the value staying put until the next SetUp.
int g_drive_serial = 0;

// Every test starts with its own drive and no disc in it; the body inserts what it needs. The two
// images are built from the same tree and differ in volume name, so a disc can be swapped while
// the same file path stays valid.
class CdHelpers : public ::testing::Test {
 protected:
  temp_dir tmp;
  std::string drive, iso, iso2;
  // 5000 bytes are two whole 2048-byte blocks and 904 bytes more, which lets the tests tell a byte
  // size from a rounded block count.
  bytes readme = pattern(5000, 7);

  void SetUp() override {
    // A fatal failure in SetUp skips the test body, but TearDown still runs, so TearDown has to
    // cope with a half-made fixture.
    ASSERT_EQ(sh("command -v xorriso"), 0) << "xorriso is needed (scripts/setup installs it)";
    ASSERT_EQ(fs_lib_init(), 0);
    iso9660_register();
    drive = "CDH" + std::to_string(++g_drive_serial);
    ASSERT_EQ(cd_sim_install(drive.c_str(), uint16_t(40 + g_drive_serial)), 0);
    std::filesystem::create_directories(tmp / "root/sub");
    ASSERT_TRUE(write_host(tmp / "root/readme.txt", readme));
    ASSERT_TRUE(write_host(tmp / "root/sub/a.bin", pattern(100, 8)));
    iso = make_iso(tmp / "root", "DISC1");
    iso2 = make_iso(tmp / "root", "DISC2");
  }
  // Clears up in order of dependence: the volume, then the tray lock, then the device under both.
  // The open-file count is taken last, so a descriptor leaked by the test body shows as a failure
  // here.
  void TearDown() override {
    std::string mp = "/" + drive;
    if (fs_is_mounted(mp.c_str())) {
      EXPECT_EQ(fs_umount(mp.c_str()), 0);
    }
    cdrw_handle h = cdrw_open_drive(drive.c_str());
    // The lock is released even when a failed assertion ended the body between locking and
    // unlocking. A drive that does not open is passed over.
    if (h != CDRW_NO_DRIVE) {
      cd_drive_lock(h, 0);
      cdrw_close_drive(h);
    }
    fs_device_remove(drive.c_str());
    EXPECT_EQ(fs_files_in_use(), 0);
  }
  // The volume name also names the file, so "DISC1" gives DISC1.iso in the temporary directory.
  // The check is an EXPECT because gtest's fatal assertions cannot be used in a function that
  // returns a value; after a failure the path is still returned and the tool's output is in the
  // message.
  std::string make_iso(const std::string &root, const std::string &volume) {
    std::string out, path = tmp / (volume + ".iso");
    EXPECT_EQ(sh("xorriso -as mkisofs -V " + volume + " -o " + quote(path) + " " + quote(root), &out), 0) << out;
    return path;
  }
};

TEST_F(CdHelpers, HandlesByNameWithOrWithoutTheColon) {
  cdrw_handle a = cdrw_open_drive((drive + ":").c_str());
  // Both opens yield the same value, so a handle stands for the drive and not for one particular
  // open. Each open is still paired with a close below.
  cdrw_handle b = cdrw_open_drive(drive.c_str());
  ASSERT_NE(a, CDRW_NO_DRIVE);
  EXPECT_EQ(a, b);
  EXPECT_EQ(cdrw_open_drive("NOSUCH:"), CDRW_NO_DRIVE);
  EXPECT_EQ(cdrw_open_drive(":"), CDRW_NO_DRIVE);
  EXPECT_EQ(cdrw_open_drive(std::string(50, 'A').c_str()), CDRW_NO_DRIVE);  // past 49 characters
  EXPECT_EQ(cdrw_close_drive(a), 0);
  EXPECT_EQ(cdrw_close_drive(b), 0);
  // Bad handles are refused before anything reaches a drive.
  const cdrw_handle bad[] = {CDRW_NO_DRIVE, a + 1, a + 2};
  for (cdrw_handle h : bad) {
    EXPECT_EQ(cd_drive_lock(h, 1), CDRW_INVALID_PARAMETER);
    EXPECT_EQ(cd_drive_eject(h), CDRW_INVALID_PARAMETER);
    EXPECT_EQ(cd_drive_erase(h), CDRW_INVALID_PARAMETER);
    cdrw_media_status ms;
    EXPECT_EQ(cdrw_check_media(h, &ms), CDRW_INVALID_PARAMETER);
    // Closing reports a bad handle with another code than the four calls above, so a caller cannot
    // test for CDRW_INVALID_PARAMETER alone.
    EXPECT_EQ(cdrw_close_drive(h), CDRW_HARDWARE_ERROR);
  }
}

TEST_F(CdHelpers, LockedTrayKeepsTheDiscUntilUnlocked) {
  ASSERT_EQ(cd_sim_insert(drive.c_str(), iso.c_str()), 0);
  cdrw_handle h = cdrw_open_drive(drive.c_str());
  ASSERT_NE(h, CDRW_NO_DRIVE);
  EXPECT_EQ(cd_drive_lock(h, 1), 0);
  EXPECT_EQ(cd_drive_eject(h), CDRW_HARDWARE_ERROR);  // the drive answers busy
  // The lock sits in the drive itself: ejecting through the simulator, without the handle, is
  // refused as well.
  EXPECT_EQ(cd_sim_eject(drive.c_str()), FS_EBUSY);
  EXPECT_EQ(cdrw_media_present(drive.c_str()), 1);
  EXPECT_EQ(cd_drive_lock(h, 0), 0);
  EXPECT_EQ(cd_drive_eject(h), 0);
  EXPECT_EQ(cdrw_media_present(drive.c_str()), 0);
  EXPECT_EQ(cd_drive_erase(h), CDRW_HARDWARE_ERROR);  // a pressed disc is not erased
  EXPECT_EQ(cdrw_close_drive(h), 0);
  // An unknown drive gives the same 0 as an empty one, so this call cannot tell the two apart.
  EXPECT_EQ(cdrw_media_present("NOSUCH"), 0);
}

TEST_F(CdHelpers, MediaAndDriveStatusRecords) {
  cdrw_handle h = cdrw_open_drive(drive.c_str());
  ASSERT_NE(h, CDRW_NO_DRIVE);
  cdrw_media_status ms;
  // A field the call left untouched would keep 0x5A bytes and fail the zero checks below.
  memset(&ms, 0x5A, sizeof ms);
  ASSERT_EQ(cdrw_check_media(h, &ms), 0);
  EXPECT_EQ(ms.present, 0);
  EXPECT_EQ(ms.capacity, 0u);
  EXPECT_EQ(ms.spare, 0);  // zeroed first
  const uint16_t empty_count = ms.change_count;
  cdrw_drive_state ds;
  ASSERT_EQ(cdrw_drive_status(h, &ds), 0);
  // The status byte is compared with the low byte of the error code; once a disc is in, the same
  // byte reads 0.
  EXPECT_EQ(ds.status[0], FS_ENOMEDIUM & 0xFF);

  ASSERT_EQ(cd_sim_insert(drive.c_str(), iso.c_str()), 0);
  ASSERT_EQ(cdrw_check_media(h, &ms), 0);
  EXPECT_EQ(ms.removable, 1);
  EXPECT_EQ(ms.present, 1);
  EXPECT_EQ(ms.writable, 0);  // a pressed disc
  EXPECT_EQ(ms.blank, 0);
  EXPECT_EQ(ms.block_size, 2048u);
  // Capacity counts 2048-byte blocks. It is widened to 64 bits before the multiplication so that
  // the product cannot wrap at 4 GiB.
  EXPECT_EQ(uint64_t(ms.capacity) * 2048, std::filesystem::file_size(iso));
  // The sum is an int, so it is cut back to 16 bits: after a count of 65535 the expected next
  // value is 0, not 65536.
  EXPECT_EQ(ms.change_count, uint16_t(empty_count + 1));
  EXPECT_EQ(ms.dvd, 0);

  ASSERT_EQ(cdrw_drive_status(h, &ds), 0);
  EXPECT_EQ(ds.valid, 1);
  EXPECT_EQ(ds.interface, 2);  // not an attachment 1 or 7 drive
  EXPECT_EQ(ds.unit, 40 + g_drive_serial);
  EXPECT_EQ(ds.removable, 1);
  EXPECT_EQ(ds.change_count, ms.change_count);
  EXPECT_EQ(ds.status[0], 0);
  EXPECT_EQ(ds.status[1], 0);
  EXPECT_EQ(cdrw_close_drive(h), 0);
}

TEST_F(CdHelpers, IsoMountNamesAndFiles) {
  ASSERT_EQ(cd_sim_insert(drive.c_str(), iso.c_str()), 0);
  // "CDH1:", "/CDH1" and "CDH1" would all lead to the mount point /CDH1. The result is 0 when the
  // volume is mounted by this call, 1 when it was there already and -1 on failure, so a caller
  // must not take non-zero for an error.
  EXPECT_EQ(iso_mount((drive + ":").c_str()), 0);
  EXPECT_EQ(iso_mount(("/" + drive).c_str()), 1);  // the same mount point
  EXPECT_EQ(iso_mount(drive.c_str()), 1);
  const std::string mp = "/" + drive;
  EXPECT_TRUE(fs_is_mounted(mp.c_str()));

  int fd = fs_app_open((mp + "/README.TXT").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  fs_app_file_rec info;
  ASSERT_EQ(fs_app_file_info(fd, &info), 0);
  EXPECT_EQ(info.size, 5000u);
  EXPECT_EQ(info.block_size, 2048u);
  // 5000 / 2048 gives 2 and drops the last 904 bytes; the file's length has to come from size, not
  // from blocks * block_size.
  EXPECT_EQ(info.blocks, 2u);  // rounded down
  EXPECT_EQ(info.device, uint32_t(40 + g_drive_serial));
  bytes got(6000);
  // The read asks for 1000 bytes more than the file has and stops at its end. The buffer is then
  // cut to 5000, since comparing vectors compares their lengths too.
  EXPECT_EQ(fs_app_read(fd, got.data(), 6000), 5000);
  got.resize(5000);
  EXPECT_EQ(got, readme);
  EXPECT_EQ(fs_app_close(fd), 0);
  EXPECT_NE(fs_app_file_info(fd, &info), 0);  // closed

  fs_app_find f;
  ASSERT_EQ(fs_app_findfirst(&f, (mp + "/*").c_str()), 0);
  std::map<std::string, fs_app_find> seen;
  // Ends the loop after 20 records if findnext should keep reporting success.
  int guard = 0;
  // findnext reuses f, so the record is copied into the map before the next call. Only f is
  // closed; the copies serve for their size and attributes.
  do seen[f.name] = f;
  while (fs_app_findnext(&f) == 0 && ++guard < 20);
  EXPECT_EQ(fs_app_findclose(&f), 0);
  // Find records carry the ";1" version suffix, although the open above took the name without it.
  ASSERT_TRUE(seen.count("README.TXT;1")) << seen.size();
  EXPECT_EQ(seen["README.TXT;1"].size, 5000);
  EXPECT_EQ(seen["README.TXT;1"].attributes & 0x10, 0);
  ASSERT_TRUE(seen.count("SUB"));
  EXPECT_EQ(seen["SUB"].attributes & 0x10, 0x10);
  EXPECT_NE(fs_app_findfirst(&f, (mp + "/NOTHERE*").c_str()), 0);
  EXPECT_EQ(f.record, nullptr);  // nothing is left to free
  EXPECT_EQ(fs_app_findclose(&f), 0);

  EXPECT_EQ(iso_umount(drive.c_str()), 0);
  EXPECT_FALSE(fs_is_mounted(mp.c_str()));
  EXPECT_EQ(iso_umount(drive.c_str()), -1);
  // An empty drive does not mount.
  ASSERT_EQ(cd_sim_eject(drive.c_str()), 0);
  EXPECT_EQ(iso_mount(drive.c_str()), -1);
}

TEST_F(CdHelpers, DeviceListRowsEndWithAZeroedRow) {
  int count = -1;
  fs_app_device_row *rows = fs_app_device_list(&count);
  ASSERT_NE(rows, nullptr);
  ASSERT_GT(count, 0);
  const fs_app_device_row zero{};
  // The row at index count lies past the reported ones but may be read, so a walk can stop at the
  // zeroed row without knowing the count.
  EXPECT_EQ(memcmp(&rows[count], &zero, sizeof zero), 0);
  bool found = false;
  for (int i = 0; i < count; i++) {
    // Other installed devices may be listed too, so the row is looked up by name. The found flag
    // keeps the test from passing when no row matches.
    if (std::string(rows[i].name) != drive) continue;
    found = true;
    EXPECT_EQ(rows[i].valid, 1);
    EXPECT_STREQ(rows[i].drive_name, (drive + ":").c_str());
    EXPECT_EQ(rows[i].kind, 0);  // a kind 3 drive
    EXPECT_EQ(rows[i].unit, 40 + g_drive_serial);
    EXPECT_EQ(rows[i].unit2, rows[i].unit);
    EXPECT_EQ(rows[i].bit25, 0);
  }
  EXPECT_TRUE(found);
  // The array belongs to the caller and is released with free.
  free(rows);
}

TEST(CdResultText, TableAndUnknownCodes) {
  // Covers both edges of the table: 0 and -20 have their own texts, while -21, just past the end,
  // and the positive 1 fall back to "unknown error".
  const struct {
    int code;
    const char *text;
  } cases[] = {{0, "no error"},
               {-1, "drive busy"},
               {-5, "invalid parameter"},
               {-10, "disk spin up (drive becoming ready)"},
               {-13, "no disk loaded"},
               {-20, "error deferred from previous command"},
               {-21, "unknown error"},
               {-30, "unknown error"},
               {1, "unknown error"}};
  for (auto &c : cases) EXPECT_STREQ(cd_result_text(c.code), c.text) << c.code;
}

TEST_F(CdHelpers, BurnWithoutAWriterFailsAndLeavesTheTrayUnlocked) {
  ASSERT_EQ(cd_sim_insert(drive.c_str(), iso.c_str()), 0);
  const std::string src = tmp / "root/readme.txt";
  // The target drive travels inside the name, as in "CDH1:README.TXT"; the burn call has no drive
  // argument of its own.
  const std::string name = drive + ":README.TXT";
  const char *sources[] = {src.c_str(), nullptr};
  const char *names[] = {name.c_str(), nullptr};
  EXPECT_EQ(file_op_cd_writer_available(), 0);
  // Unlike the drive calls, the burn answers 0 when it fails.
  EXPECT_EQ(file_op_burn_to_cd(sources, names, 1, "ARCHIVE"), 0);
  EXPECT_EQ(cd_sim_eject(drive.c_str()), 0);  // not left locked
  EXPECT_EQ(file_op_burn_to_cd(sources, names, 1, "ARCHIVE"), 0);  // empty drive
  const char *unknown[] = {"NODRIVE:X.TXT", nullptr};
  EXPECT_EQ(file_op_burn_to_cd(sources, unknown, 1, "ARCHIVE"), 0);
}

TEST_F(CdHelpers, BlankAndEmptyDrives) {
  const std::string mp = "/" + drive;
  // An empty drive has no medium, a blank disc no volume.
  EXPECT_NE(fs_mount(drive.c_str(), mp.c_str(), "ISO9660"), 0);
  EXPECT_EQ(errno, FS_ENOMEDIUM);
  ASSERT_EQ(cd_sim_insert_blank(drive.c_str()), 0);
  EXPECT_NE(fs_mount(drive.c_str(), mp.c_str(), "ISO9660"), 0);
  EXPECT_EQ(errno, FS_EBADFORMAT);
  // iso_mount gives -1 for an empty drive and for a blank disc alike; telling them apart takes
  // fs_mount and errno, as above.
  EXPECT_EQ(iso_mount(drive.c_str()), -1);
  // A blank disc counts as not present here, while the media record below has both present and
  // blank set. Code looking for a disc to write on needs the record.
  EXPECT_EQ(cdrw_media_present(drive.c_str()), 0);
  cdrw_handle h = cdrw_open_drive(drive.c_str());
  ASSERT_NE(h, CDRW_NO_DRIVE);
  cdrw_media_status ms;
  ASSERT_EQ(cdrw_check_media(h, &ms), 0);
  EXPECT_EQ(ms.present, 1);
  EXPECT_EQ(ms.blank, 1);
  EXPECT_EQ(ms.writable, 1);
  EXPECT_EQ(cdrw_close_drive(h), 0);
  // A blank disc passes the burn's checks and meets the missing writer.
  const std::string src = tmp / "root/readme.txt";
  // No null entry ends these two arrays, so the call has to go by the count of 1.
  const char *sources[] = {src.c_str()};
  const std::string named = drive + ":README.TXT";
  const char *on_drive[] = {named.c_str()};
  EXPECT_EQ(file_op_burn_to_cd(sources, on_drive, 1, "ARCHIVE"), 0);
  EXPECT_EQ(cd_sim_eject(drive.c_str()), 0);  // unlocked again
  // A disc put in later mounts.
  ASSERT_EQ(cd_sim_insert(drive.c_str(), iso.c_str()), 0);
  EXPECT_EQ(iso_mount(drive.c_str()), 0);
}

// Runs a console line on an OS thread whose standard output is captured.
struct console_call {
  std::string line, text;
  // Set on the console thread and polled by the test thread. The text is complete before the
  // store, so a reader that sees 1 also sees the whole text.
  std::atomic<int> done{0};
  static void entry(int, void *p) {
    auto *c = static_cast<console_call *>(p);
    FILE *f = tmpfile();
    OS_THREAD_STDOUT_SET(f);
    tn_session s{};
    s.socket = -1;
    tn_cmd_dispatch(c->line.c_str(), &s);
    fflush(f);
    // C requires a reposition between writing and reading one stream; this also goes back to the
    // first byte printed.
    rewind(f);
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) c->text.append(buf, n);
    // Undone before the close, so the thread's output does not point at a closed stream.
    OS_THREAD_STDOUT_SET(nullptr);
    fclose(f);
    // Has to stay the last access to c: the waiting function may return and destroy the object as
    // soon as it sees this.
    c->done = 1;
  }
};
std::string console(const std::string &line) {
  console_call c;
  c.line = line;
  if (!ztthread_create("cd-console", console_call::entry, 0, &c, 65536, 10)) return "<no thread>";
  uint32_t start = timerfn_get_ms();
  while (!c.done && timerfn_elapsed_ms(start) < 20000) usleep(2000);
  return c.text;
}

TEST_F(CdHelpers, ConsoleCommandsInsertMountAndEject) {
  cd_helpers_start();
  cd_helpers_start();  // once only
  ASSERT_NE(tn_cmd_find("CD_INSERT"), nullptr);
  ASSERT_NE(tn_cmd_find("CD_EJECT"), nullptr);
  EXPECT_EQ(console("CD_INSERT " + drive + " " + iso), "CD: disc in " + drive + ", mounted at /" + drive + "\r\n");
  const std::string file = "/" + drive + "/README.TXT";
  EXPECT_EQ(FatFixture::list("/" + drive).size() > 0, true);
  fs_stat_rec sr{};
  EXPECT_EQ(fs_posix_stat(file.c_str(), &sr), 0);
  EXPECT_EQ(sr.size, 5000);
  // Another disc: the mounted volume follows the change.
  EXPECT_EQ(console("CD_INSERT " + drive + " " + iso2), "CD: disc in " + drive + ", mounted at /" + drive + "\r\n");
  EXPECT_EQ(fs_posix_stat(file.c_str(), &sr), 0);
  EXPECT_EQ(console("CD_EJECT " + drive), "CD: " + drive + " is empty\r\n");
  EXPECT_NE(fs_posix_stat(file.c_str(), &sr), 0);
  EXPECT_EQ(errno, FS_ENOMEDIUM);
  EXPECT_NE(console("CD_INSERT " + drive + " " + tmp / "missing.iso").find("insert into " + drive + " failed"),
            std::string::npos);
  EXPECT_NE(console("CD_INSERT").find("CD_INSERT [drive] image"), std::string::npos);
  // The drive the start function installs.
  cdrw_handle h = cdrw_open_drive("CD0:");
  EXPECT_NE(h, CDRW_NO_DRIVE);
  // The check above is not fatal, so the close is guarded. CD0 stays installed after the test,
  // since TearDown removes just the fixture's own drive.
  if (h != CDRW_NO_DRIVE) {
    EXPECT_EQ(cdrw_close_drive(h), 0);
  }
}

}  // namespace
