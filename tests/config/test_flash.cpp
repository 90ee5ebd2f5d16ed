// Named flash partitions, the flash image directory and the boot loader's
// version, settings and image programming.
#include "config/flash.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/flash_fis.h"
#include "config/redboot.h"
#include "platform/fileio.h"
#include "platform/flash_nor.h"
#include "platform/nvd_fs.h"
#include "tests/config/flash_test_env.h"
#include "tests/core/os_test_util.h"

namespace {

// Counters behind the watchdog hooks. A flash operation must enable the watchdog as often as it
// disables it, on its error paths too, and tests compare the two numbers.
int g_wdog_off = 0, g_wdog_on = 0;
void wdog_off(const char *, int) { g_wdog_off++; }
void wdog_on(const char *, int) { g_wdog_on++; }
// Kept at namespace scope because the flash layer is given its address and calls through it during
// the tests.
const flash_wdog_ops g_counting_wdog = {.disable = wdog_off, .enable = wdog_on};

// Adds counted watchdog hooks and direct reads of the flash to the common environment, so a test
// can check what a partition call did without relying on that layer's own answer.
class Flash : public flash_env {
 protected:
  void SetUp() override {
    flash_env::SetUp();
    // Zeroed after the base class has started the flash, so that a test counts only its own
    // operations.
    g_wdog_off = g_wdog_on = 0;
    flash_set_wdog_ops(&g_counting_wdog);
  }
  // Reads by flash address, past the partition names and size checks, so it also shows bytes
  // outside the partition under test.
  std::vector<uint8_t> raw(uint32_t address, uint32_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(flash_nor_read(address, v.data(), n), FLASH_NOR_OK);
    return v;
  }
};

TEST_F(Flash, LookupAnswersFromTheDirectoryThenFromTheCache) {
  flash_log_capture log;
  uint32_t base = 0, size = 0;
  ASSERT_EQ(flash_lookup_partition("calibration", &base, &size), 0);
  boot_fis_desc d = entry("calibration");
  EXPECT_EQ(base, d.flash_base);
  EXPECT_EQ(size, d.size);
  std::string first = log.take();
  EXPECT_NE(first.find("FLASH: Looking up partition calibration in the FIS\n"), std::string::npos);
  EXPECT_NE(first.find("FLASH: Storing partition calibration details\n"), std::string::npos);
  ASSERT_EQ(flash_lookup_partition("calibration", &base, &size), 0);
  EXPECT_NE(log.take().find("FLASH: Found partition calibration\n"), std::string::npos);
  // One disable and enable pair for each lookup, even for the second one, which the cache answers.
  EXPECT_EQ(g_wdog_off, 2);
  EXPECT_EQ(g_wdog_on, 2);
}

TEST_F(Flash, FifthNameIsLookedUpEveryTimeAndStillAnswers) {
  uint32_t base, size;
  // These four names fill the cache, so the next one finds no spare entry.
  for (const char *n : {"RedBoot", "jffs2", "calibration", "calibration2"})
    ASSERT_EQ(flash_lookup_partition(n, &base, &size), 0) << n;
  flash_log_capture log;
  // The second round matters: a name that had been cached after all would no longer log a
  // directory lookup.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(flash_lookup_partition("FIS directory", &base, &size), 0);
    EXPECT_EQ(base, entry("FIS directory").flash_base);
    std::string text = log.take();
    EXPECT_NE(text.find("FLASH: Looking up partition FIS directory in the FIS\n"),
              std::string::npos);
    EXPECT_NE(text.find("FLASH: No spare entries for partition FIS directory\n"),
              std::string::npos);
  }
}

TEST_F(Flash, UnknownPartitionIsNotFound) {
  flash_log_capture log;
  uint32_t base = 1, size = 1;
  EXPECT_EQ(flash_lookup_partition("nosuch", &base, &size), -1);
  EXPECT_NE(log.take().find("FLASH: FIS partition \"nosuch\" not found on device \"/dev/flash2\"\n"),
            std::string::npos);
  uint8_t b[4] = {0};
  EXPECT_EQ(flash_write_partition("nosuch", b, 4), -1);
  EXPECT_EQ(flash_read_partition("nosuch", b, 4), -1);
  EXPECT_EQ(flash_unlock_partition("nosuch"), -1);
  // Four calls failed on the name, and each has to leave the watchdog enabled again.
  EXPECT_EQ(g_wdog_off, g_wdog_on);
}

TEST_F(Flash, WriteOfExactlyThePartitionSizeSucceedsOneMoreIsRefusedBeforeErasing) {
  boot_fis_desc cal = entry("calibration");
  boot_fis_desc next = entry("calibration2");
  // The two partitions must touch, otherwise a byte written past the end of the first would not
  // land in the second and the last check would prove nothing.
  ASSERT_EQ(cal.flash_base + cal.size, next.flash_base);
  ASSERT_EQ(flash_unlock_partition("calibration"), int(cal.size));
  // The neighbour is unlocked as well, so a spill into it would not be stopped by the block lock
  // and would show in its marker bytes.
  ASSERT_EQ(flash_unlock_partition("calibration2"), int(next.size));
  std::vector<uint8_t> mark(64, 0x5A);
  ASSERT_EQ(flash_write_partition("calibration2", mark.data(), 64), 64);

  std::vector<uint8_t> data(cal.size, 0x11);
  ASSERT_EQ(flash_write_partition("calibration", data.data(), int(cal.size)), int(cal.size));
  EXPECT_EQ(raw(cal.flash_base, cal.size), data);

  flash_log_capture log;
  // The size must be checked before the erase. The other way round, a refused write would still
  // have destroyed the old contents.
  uint32_t erases = flash_nor_erase_count();
  std::vector<uint8_t> big(cal.size + 1, 0x22);
  EXPECT_EQ(flash_write_partition("calibration", big.data(), int(big.size())), -1);
  char line[128];
  snprintf(line, sizeof line, "FLASH: Write size too large for partition calibration (%d vs %d)\n",
           int(big.size()), int(cal.size));
  EXPECT_NE(log.take().find(line), std::string::npos);
  EXPECT_EQ(flash_nor_erase_count(), erases);  // nothing erased
  EXPECT_EQ(raw(cal.flash_base, cal.size), data);
  EXPECT_EQ(raw(next.flash_base, 64), mark);  // the neighbour is untouched
}

TEST_F(Flash, WriteToALockedPartitionFailsAndReadRefusesOversize) {
  flash_log_capture log;
  std::vector<uint8_t> data(100, 0);
  EXPECT_EQ(flash_write_partition("calibration", data.data(), 100), -1);  // locked at power-up
  EXPECT_NE(log.take().find("FLASH: Error erasing partition calibration"), std::string::npos);
  boot_fis_desc cal = entry("calibration");
  // One byte larger than the partition, so the buffer could hold the oversized read and only the
  // partition's size is a reason to refuse it.
  std::vector<uint8_t> buf(cal.size + 1);
  EXPECT_EQ(flash_read_partition("calibration", buf.data(), int(cal.size) + 1), -1);
  EXPECT_NE(log.take().find("FLASH: Read size too large for partition calibration"),
            std::string::npos);
  EXPECT_EQ(flash_read_partition("calibration", buf.data(), int(cal.size)), int(cal.size));
  EXPECT_EQ(g_wdog_off, g_wdog_on);
}

TEST_F(Flash, LockAndUnlockCoverTheWholePartition) {
  boot_fis_desc d = entry("calibration2");
  ASSERT_EQ(flash_unlock_partition("calibration2"), int(d.size));
  EXPECT_EQ(flash_nor_block_locked(d.flash_base), 0);
  // The last byte of the partition, checked along with the first so that an unlock of only the
  // first block would be noticed. The next address already belongs to the neighbour.
  EXPECT_EQ(flash_nor_block_locked(d.flash_base + d.size - 1), 0);
  EXPECT_EQ(flash_nor_block_locked(d.flash_base + d.size), 1);  // neighbour stays locked
  ASSERT_EQ(flash_lock_partition("calibration2"), int(d.size));
  EXPECT_EQ(flash_nor_block_locked(d.flash_base), 1);
}

TEST_F(Flash, NoFlashGivesErrorNineteen) {
  g_config.cfg_no_flash = 1;
  uint32_t base, size;
  // A call that succeeds need not clear errno, so it is set to 0 before each call to be sure the
  // value comes from that call.
  errno = 0;
  EXPECT_EQ(flash_lookup_partition("calibration", &base, &size), -1);
  EXPECT_EQ(errno, FLASH_ENODEV);
  uint8_t b = 0;
  errno = 0;
  EXPECT_EQ(flash_read_partition("calibration", &b, 1), -1);
  EXPECT_EQ(errno, FLASH_ENODEV);
  g_config.cfg_no_flash = 0;
}

// ---- flash image directory ----------------------------------------------------

TEST_F(Flash, FisLookupIgnoresCase) {
  // The directory functions return 0 or a positive code: 2 for a name that is not there and 22 for
  // an argument they refuse.
  flash_fis_entry e;
  int index = -1;
  ASSERT_EQ(flash_fis_lookup("redboot", &e, &index), 0);
  EXPECT_STREQ(e.name, "RedBoot");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(flash_fis_lookup("nosuch", &e, &index), 2);
  EXPECT_EQ(flash_fis_lookup("", &e, &index), 22);
  // The literal is split because a hex escape runs on over hex digits and would swallow the
  // letters abc. A name starting with 0xFF, the value erased NOR flash reads as, is refused like
  // an empty one.
  EXPECT_EQ(flash_fis_lookup("\xFF" "abc", &e, &index), 22);
}

TEST_F(Flash, CreatedEntriesAreListedAfterCommitAndRestart) {
  uint32_t base = 0, length = 0;
  // The free area found may be longer than asked for, so the entry below takes only two blocks of
  // it.
  ASSERT_EQ(flash_fis_find_space(2 * TEST_FLASH_BLOCK, 0, &base, &length), 0);
  EXPECT_GE(length, 2 * TEST_FLASH_BLOCK);
  flash_fis_entry e{};
  e.flash_base = base;
  e.size = 2 * TEST_FLASH_BLOCK;
  int index = -1;
  ASSERT_EQ(flash_fis_create("keystore", &e, &index), 0);
  // Creating an entry changes only the directory held in memory. It counts as pending until the
  // commit writes it to flash.
  EXPECT_EQ(flash_fis_pending(), 1);
  ASSERT_EQ(flash_fis_commit(), 0);
  EXPECT_EQ(flash_fis_pending(), 0);
  // Starting again makes the lookups below read the directory from flash, so an entry that was
  // never committed would be missing.
  boot_monitor_stop();
  ASSERT_EQ(start_flash(), 0);
  flash_fis_entry got;
  int got_index = -1;
  ASSERT_EQ(flash_fis_lookup("KEYSTORE", &got, &got_index), 0);
  EXPECT_EQ(got_index, index);
  EXPECT_EQ(got.flash_base, base);
  EXPECT_EQ(got.size, 2 * TEST_FLASH_BLOCK);
  // The space is taken now: the next search starts after it.
  uint32_t next = 0;
  ASSERT_EQ(flash_fis_find_space(TEST_FLASH_BLOCK, 0, &next, &length), 0);
  EXPECT_GE(next, base + 2 * TEST_FLASH_BLOCK);
  // And the named partition layer sees it.
  uint32_t b, s;
  EXPECT_EQ(flash_lookup_partition("keystore", &b, &s), 0);
  EXPECT_EQ(b, base);
}

TEST_F(Flash, SetEntryRefusesBadIndexAndExtents) {
  flash_fis_entry e{};
  strcpy(e.name, "bad");
  e.flash_base = FLASH_NOR_BASE + 1;  // not on a block
  e.size = TEST_FLASH_BLOCK;
  EXPECT_EQ(flash_fis_set_entry(20, &e), 22);
  // The start is now the last block, on a block boundary and inside the flash, so only the
  // two-block size is left as a reason to refuse.
  e.flash_base = FLASH_NOR_BASE + TEST_FLASH_SIZE - TEST_FLASH_BLOCK;
  e.size = 2 * TEST_FLASH_BLOCK;  // past the end of the flash
  EXPECT_EQ(flash_fis_set_entry(20, &e), 22);
  // Start and size are both valid from here on, which leaves the index, and then the null entry,
  // as what is refused. BOOT_FIS_SLOTS is one past the last slot.
  e.size = TEST_FLASH_BLOCK;
  EXPECT_EQ(flash_fis_set_entry(BOOT_FIS_SLOTS, &e), 22);
  EXPECT_EQ(flash_fis_set_entry(-1, &e), 22);
  EXPECT_EQ(flash_fis_set_entry(20, nullptr), 22);
  EXPECT_EQ(flash_fis_pending(), 0);
}

TEST_F(Flash, FindSpaceHonoursTheMinimumAndRefusesTooLarge) {
  uint32_t base = 0, length = 0;
  boot_fis_desc cal2 = entry("calibration2");
  ASSERT_EQ(flash_fis_find_space(1, 0, &base, &length), 0);
  EXPECT_EQ(base, cal2.flash_base + cal2.size);  // the first free block
  // A request for 1 byte is rounded up to a whole block.
  EXPECT_EQ(length, TEST_FLASH_BLOCK);
  // Three blocks and 5 bytes past the first free block is not on a boundary, so the result is
  // rounded up, never down below the minimum: four blocks on.
  uint32_t min = base + 3 * TEST_FLASH_BLOCK + 5;
  ASSERT_EQ(flash_fis_find_space(1, min, &base, &length), 0);
  EXPECT_EQ(base, cal2.flash_base + cal2.size + 4 * TEST_FLASH_BLOCK);
  // Existing partitions take part of the flash, so an area of its full size can never be free.
  // That gives 28, while a size of zero is refused with 22.
  EXPECT_EQ(flash_fis_find_space(TEST_FLASH_SIZE, 0, &base, &length), 28);
  EXPECT_EQ(flash_fis_find_space(0, 0, &base, &length), 22);
}

// ---- boot loader ------------------------------------------------------------------

TEST_F(Flash, VersionBannerGivesVersionCapabilitiesAndSecondLine) {
  // The kept text is the banner's second line without its line end, and in the second case without
  // the trailing 0xC0 byte. The numbers are read whole, so 3.14 gives minor 14. Text that is not a
  // number gives 0 and 0 but is kept, and a missing capabilities line gives 0.
  struct {
    const char *banner;
    const char *kept;
    int major, minor;
    uint32_t caps;
  } cases[] = {
      {"RedBoot(tm) x\nRelease, version 2.9 ecos ancestor - built\nCapabilities: 0x5\n",
       "Release, version 2.9 ecos ancestor - built", 2, 9, 5},
      {"line one\nversion 3.14 ecos ancestor\xC0\n", "version 3.14 ecos ancestor", 3, 14, 0},
      {"line one\nversion x.y ecos ancestor\n", "version x.y ecos ancestor", 0, 0, 0},
  };
  for (auto &c : cases) {
    boot_monitor_set_banner(c.banner);
    redboot_parse_version();
    EXPECT_STREQ(boot_sw_version, c.kept) << c.banner;
    EXPECT_EQ(redboot_version_major, c.major) << c.banner;
    EXPECT_EQ(redboot_version_minor, c.minor) << c.banner;
    EXPECT_EQ(redboot_capabilities, c.caps) << c.banner;
  }
  // The second line has 120 characters, more than the version buffer keeps, and is cut to
  // REDBOOT_VERSION_MAX.
  std::string long_line = "first\n" + std::string(120, 'v') + "\n";
  boot_monitor_set_banner(long_line.c_str());
  redboot_parse_version();
  EXPECT_EQ(strlen(boot_sw_version), size_t(REDBOOT_VERSION_MAX));
  boot_monitor_set_banner(nullptr);
  redboot_parse_version();
  EXPECT_STREQ(boot_sw_version, "Boot version unknown\n");
}

TEST_F(Flash, SettersWriteOnlyChangedValues) {
  flash_log_capture log;
  // Each changed value costs one write of the boot configuration: bootp makes it +1, the address
  // +2, and port and baud rate together +4. Calls that change nothing or are refused add none.
  uint32_t writes = boot_monitor_config_writes();
  EXPECT_EQ(redboot_set_bootp(0), 0);  // already off
  EXPECT_EQ(boot_monitor_config_writes(), writes);
  EXPECT_EQ(redboot_set_bootp(1), 0);
  EXPECT_EQ(boot_monitor_config_writes(), writes + 1);
  EXPECT_NE(log.take().find("REDBOOT: setting bootP ON\n"), std::string::npos);
  const uint8_t ip[4] = {10, 20, 30, 40};
  EXPECT_EQ(redboot_update_setting("bootp_my_ip", ip), 0);
  EXPECT_NE(log.take().find("REDBOOT: updating RedBoot settings from 192.168.0.100 to 10.20.30.40\n"),
            std::string::npos);
  EXPECT_EQ(redboot_update_setting("bootp_my_ip", ip), 0);
  EXPECT_EQ(boot_monitor_config_writes(), writes + 2);
  // Ports count from 0 while the log counts from COM1, so port 1 appears as COM2 and the refused
  // port 2 as COM3.
  EXPECT_EQ(redboot_set_debug_port(1, 57600), 0);
  std::string text = log.take();
  EXPECT_NE(text.find("REDBOOT: setting debug port COM2\n"), std::string::npos);
  EXPECT_NE(text.find("REDBOOT: setting debug port COM2 baudrate 57600\n"), std::string::npos);
  EXPECT_EQ(boot_monitor_config_writes(), writes + 4);
  EXPECT_EQ(redboot_set_debug_port(2, 57600), -1);
  EXPECT_NE(log.take().find("REDBOOT: Redboot port COM3 invalid\n"), std::string::npos);
  EXPECT_EQ(boot_monitor_config_writes(), writes + 4);
}

TEST_F(Flash, CapabilitiesBitZeroLeavesTheConfigurationUntouched) {
  boot_monitor_set_banner("RedBoot\nversion 2.9 ecos ancestor\nCapabilities: 0x1\n");
  redboot_parse_version();
  ASSERT_EQ(redboot_capabilities, 1u);
  // With bit 0 set the setters report success without touching the configuration, so callers need
  // no special case, but a read fails with -1.
  uint32_t writes = boot_monitor_config_writes();
  const uint8_t ip[4] = {1, 2, 3, 4};
  EXPECT_EQ(redboot_set_bootp(1), 0);
  EXPECT_EQ(redboot_set_debug_port(1, 9600), 0);
  EXPECT_EQ(redboot_update_setting("bootp_my_ip", ip), 0);
  EXPECT_EQ(boot_monitor_config_writes(), writes);
  int32_t bootp = 7;
  EXPECT_EQ(redboot_config_read("bootp", &bootp, BOOT_CFG_BOOL), -1);
}

TEST_F(Flash, RedbootImageLargerThanThePartitionIsRefused) {
  flash_log_capture log;
  boot_fis_desc rb = entry("RedBoot");
  // The whole partition is compared afterwards, so an erase made before the size check would be
  // caught too.
  std::vector<uint8_t> before = raw(rb.flash_base, rb.size);
  std::vector<uint8_t> image(rb.size + 1, 0x33);
  EXPECT_LT(redboot_write_partition(image.data(), int(image.size())), 0);
  char line[128];
  snprintf(line, sizeof line, "REDBOOT: New image size (%d) exceeds partition size (%d)\n",
           int(image.size()), int(rb.size));
  EXPECT_NE(log.take().find(line), std::string::npos);
  EXPECT_EQ(raw(rb.flash_base, rb.size), before);
  EXPECT_EQ(g_wdog_off, g_wdog_on);
}

TEST_F(Flash, RedbootImageIsProgrammedAndReadBack) {
  boot_fis_desc rb = entry("RedBoot");
  std::vector<uint8_t> image(3000);
  // Neighbouring bytes differ, so data programmed at a shifted address would not compare equal as
  // it could with a constant fill.
  for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 7);
  EXPECT_EQ(redboot_write_partition(image.data(), int(image.size())), int(image.size()));
  EXPECT_EQ(raw(rb.flash_base, uint32_t(image.size())), image);
  EXPECT_EQ(flash_nor_block_locked(rb.flash_base), 1);  // locked again
  // A program that fails leaves the partition locked and reports it.
  flash_nor_fail_programs(1);
  // The lock must be restored on the error path as well, or a failed update would leave the boot
  // loader's blocks open to other writes.
  EXPECT_LT(redboot_write_partition(image.data(), int(image.size())), 0);
  EXPECT_EQ(flash_nor_block_locked(rb.flash_base), 1);
}

// Image files on a drive of the platform file layer.
class RedbootImage : public Flash {
 protected:
  std::string drive_dir;
  // The base class goes first because it supplies dir, under which the drive's folder is made.
  void SetUp() override {
    Flash::SetUp();
    drive_dir = dir + "/drive";
    std::filesystem::create_directories(drive_dir + "/bin");
    ASSERT_EQ(fileio_mount(drive_dir.c_str(), "/tdrv", "hostdir"), 0);
    // Takes out the waits while programming so the tests run quickly. TearDown puts 50 back
    // because the setting outlasts the test.
    redboot_set_pause_ticks(0);
  }
  void TearDown() override {
    fileio_umount("/tdrv");
    redboot_set_pause_ticks(50);
    Flash::TearDown();
  }
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  void write(const std::string &name, const std::vector<uint8_t> &data) {
    std::ofstream(drive_dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  }
  static std::string sha256_hex(const std::vector<uint8_t> &data) {
    uint8_t d[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    char hex[65];
    // Each call writes two digits and a terminator that the next one overwrites. The last
    // terminator lands in hex[64], which is why the array has 65 characters.
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
  }
  // Puts the image on the drive, runs the programming with one end of a socket pair as the client
  // and returns everything sent to it. An empty digest writes no digest file, but does not remove
  // one left by an earlier call.
  std::string program(const std::vector<uint8_t> &image, const std::string &digest, int *rc) {
    write("bin/redboot_NVR.bin", image);
    if (!digest.empty()) {
      std::string line = digest + "  redboot_NVR.bin\n";
      write("bin/redboot_NVR.bin.sha256", std::vector<uint8_t>(line.begin(), line.end()));
    }
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    *rc = redboot_program_image(sv[0], "tdrv");
    // Closing the sending end lets the loop below drain the buffered reply and stop at end of
    // stream. Nobody reads while the image is programmed, so the reply has to fit the socket's
    // buffer.
    close(sv[0]);
    std::string reply;
    char buf[512];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) reply.append(buf, size_t(n));
    close(sv[1]);
    return reply;
  }
};

TEST_F(RedbootImage, ImageMatchingItsDigestIsProgrammed) {
  std::vector<uint8_t> image(5000, 0x42);
  int rc = -1;
  std::string reply = program(image, sha256_hex(image), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(reply.find("This will overwrite the Redboot image in flash. DO NOT remove\n"),
            std::string::npos);
  EXPECT_NE(reply.find(".....Finished\n"), std::string::npos);
  EXPECT_EQ(raw(entry("RedBoot").flash_base, 5000), image);
}

TEST_F(RedbootImage, ImageWithoutOrAgainstItsDigestIsRefused) {
  boot_fis_desc rb = entry("RedBoot");
  std::vector<uint8_t> before = raw(rb.flash_base, 64);
  std::vector<uint8_t> image(5000, 0x42);
  std::vector<uint8_t> other(5000, 0x43);
  flash_log_capture log;
  int rc = 0;
  // This case has to run first, since the next call leaves a digest file on the drive.
  std::string reply = program(image, "", &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(log.take().find("REDBOOT: no digest file"), std::string::npos);
  reply = program(image, sha256_hex(other), &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(log.take().find("does not match its digest"), std::string::npos);
  // The digest is checked before the client is told that the flash will be overwritten.
  EXPECT_EQ(reply.find("This will overwrite"), std::string::npos);
  EXPECT_EQ(raw(rb.flash_base, 64), before);
}

TEST_F(RedbootImage, MissingImageIsReportedOnTheSocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(redboot_program_image(sv[0], "tdrv"), -1);
  // Zero-filled and read with one byte to spare, so the reply is always a terminated string.
  char buf[256] = {0};
  ssize_t n = recv(sv[1], buf, sizeof buf - 1, MSG_DONTWAIT);
  close(sv[0]);
  close(sv[1]);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "Failed to open Redboot image (/tdrv/bin/redboot_NVR.bin)\n");
}

TEST_F(RedbootImage, FlashloadAsksTwiceThenProgramsTheImage) {
  redboot_register_commands(0);
  EXPECT_EQ(tn_cmd_find("FLASHLOAD"), nullptr);  // only with a start-up mode
  redboot_register_commands(1);
  const tn_cmd_entry *cmd = tn_cmd_find("FLASHLOAD");
  ASSERT_NE(cmd, nullptr);
  EXPECT_STREQ(cmd->help, " <drive> updates FLASH from <drive>/bin/redboot_xxx.bin\r\n");
  std::vector<uint8_t> image(4000, 0x24);
  write("bin/redboot_NVR.bin", image);
  // This digest file holds only the digest, without the file name that program() adds. Both forms
  // are accepted.
  std::string digest = sha256_hex(image) + "\n";
  write("bin/redboot_NVR.bin.sha256", std::vector<uint8_t>(digest.begin(), digest.end()));
  // Runs the command in a thread of its own with the given answers as its input and returns all it
  // printed. Both redirections are undone in that thread before the streams are closed.
  auto run = [&](const char *answers) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    // The cast only satisfies the signature: a stream opened with "r" does not write to the
    // answers.
    FILE *in = fmemopen(const_cast<char *>(answers), strlen(answers), "r");
    test_thread t;
    EXPECT_TRUE(t.start("FLTEST", [&] {
      OS_THREAD_STDOUT_SET(out);
      OS_THREAD_STDIN_SET(in);
      tn_session s{-1, "FLASHLOAD /tdrv"};
      cmd->handler(&s);
      OS_THREAD_STDOUT_SET(nullptr);
      OS_THREAD_STDIN_SET(nullptr);
    }));
    EXPECT_TRUE(t.join());
    fclose(in);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
  };
  boot_fis_desc rb = entry("RedBoot");
  std::vector<uint8_t> before = raw(rb.flash_base, 4000);
  // The first answer gets past the first question and the A stops at the second, after the image
  // was read into RAM but before anything is erased. The later run shows that capital and small
  // letters both count.
  std::string text = run("y\nA\n");  // aborted at the second question
  EXPECT_NE(text.find("Read Redboot image into RAM (4000 bytes)\r\n\n"), std::string::npos);
  EXPECT_NE(text.find("Abort (A) or Continue(C)?"), std::string::npos);
  EXPECT_EQ(text.find("Erasing"), std::string::npos);
  EXPECT_EQ(raw(rb.flash_base, 4000), before);
  text = run("Y\nc\n");
  EXPECT_NE(text.find("Erasing & reprogramming RedBoot image...... \r\n"), std::string::npos);
  EXPECT_NE(text.find(".....Finished\r\n"), std::string::npos);
  EXPECT_EQ(raw(rb.flash_base, 4000), image);
}

TEST_F(Flash, FlashDriveMountsAsAFolderOfTheDataDirectory) {
  // The drive becomes the nvd0 folder below this directory, which lets the test look for the
  // written file through the host's file system.
  nvd_fs_set_root(dir.c_str());
  flash_log_capture log;
  ASSERT_EQ(flash_mount_partition(0), 0);
  EXPECT_NE(log.take().find("FLASH: mount  drive /nvd0\n"), std::string::npos);
  int fd = fileio_open("/nvd0/loader.txt", FS_O_WRONLY | FS_O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fileio_write(fd, "v1", 2), 2);
  fileio_close(fd);
  EXPECT_TRUE(std::filesystem::exists(dir + "/nvd0/loader.txt"));
  boot_fis_desc j = entry("jffs2");
  EXPECT_EQ(flash_nor_block_locked(j.flash_base), 0);  // unlocked for the file system
  // The second mount must fail and leave the first in place, as the successful unmount at the end
  // shows.
  EXPECT_EQ(flash_mount_partition(0), -1);  // mounted already
  EXPECT_NE(log.take().find("FLASH: Failed to mount /nvd0"), std::string::npos);
  EXPECT_EQ(fileio_umount("/nvd0"), 0);
  nvd_fs_set_root(nullptr);
}

}  // namespace
