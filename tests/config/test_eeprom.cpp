// Boot and calibration records in the two flash copies: versions,
// checksums, defaults, the repair of a bad record, channel entries, the
// report and the dial-in password's secret.
#include "config/eeprom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/secrets.h"
#include "console/tn_cmd.h"
#include "core/util/checksum.h"
#include "platform/flash_nor.h"
#include "tests/config/flash_test_env.h"
#include "tests/core/os_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stores the low byte first whatever the host's byte order, the layout the image words use: 5
// becomes 05 00 00 00.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
// Inverse of put32. Each byte is widened before the shift, because a byte of 0x80 or more shifted
// left by 24 as a plain int would not fit.
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Builds a calibration record the layer accepts: the magic is copied with its terminator and the
// rest starts as zeros, so short texts end in a zero byte. The serial is copied by its length
// alone, so callers must keep it within its field.
bytes calibration_record(const char *serial) {
  bytes r(EEPROM_CAL_SIZE, 0);
  memcpy(r.data(), "ZTL", 4);
  memcpy(r.data() + EEPROM_CAL_SERIAL, serial, strlen(serial));
  memcpy(r.data() + EEPROM_CAL_PCB_SERIAL, "PCB-77", 6);
  r[EEPROM_CAL_CAMERAS] = 4;
  r[EEPROM_CAL_VIDEO_STD] = 1;
  const uint8_t mac0[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const uint8_t mac1[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  memcpy(r.data() + EEPROM_CAL_MAC0, mac0, 6);
  memcpy(r.data() + EEPROM_CAL_MAC1, mac1, 6);
  return r;
}

// Starts from the platform defaults, which supply the magic and each field not set here, then
// gives the addresses distinct values so that the report test can tell one field from another.
bytes boot_record(const char *site) {
  bytes r(EEPROM_BOOT_SIZE, 0);
  platform_default_boot_data(r.data());
  // The whole field is cleared first, otherwise a name shorter than the default one would keep the
  // default's tail.
  memset(r.data() + EEPROM_BOOT_SITE_NAME, 0, EEPROM_BOOT_SITE_LEN);
  memcpy(r.data() + EEPROM_BOOT_SITE_NAME, site, strlen(site));
  const uint8_t ip[4] = {10, 0, 0, 5}, mask[4] = {255, 0, 0, 0}, gw[4] = {10, 0, 0, 1},
                ppp[4] = {1, 2, 3, 4}, ip1[4] = {172, 16, 0, 9};
  memcpy(r.data() + EEPROM_BOOT_ETHER_IP, ip, 4);
  memcpy(r.data() + EEPROM_BOOT_SUBNET0, mask, 4);
  memcpy(r.data() + EEPROM_BOOT_GATEWAY0, gw, 4);
  memcpy(r.data() + EEPROM_BOOT_PPP_IP, ppp, 4);
  memcpy(r.data() + EEPROM_BOOT_ETH1_IP, ip1, 4);
  return r;
}

// Assembles a full flash image by hand, so a test can choose the version and put bad records
// inside an image that is otherwise valid. The dirty word and the other areas stay zero.
bytes make_image(uint32_t version, const bytes &cal, const bytes &boot) {
  bytes img(EEPROM_IMAGE_SIZE, 0);
  put32(&img[0], version);
  memcpy(&img[EEPROM_IMG_CAL], cal.data(), cal.size());
  memcpy(&img[EEPROM_IMG_BOOT], boot.data(), boot.size());
  // The checksum comes last because it covers the image from its first byte, version and records
  // included. A test that changes a byte afterwards gets an image with a wrong sum.
  put32(&img[EEPROM_IMG_SUM], util_sum32(img.data(), EEPROM_SUM_LENGTH));
  return img;
}

// Indexed by copy number, the same 0 and 1 that eeprom_current_copy holds.
const char *const PART[2] = {"calibration", "calibration2"};

// Searches raw bytes and not a C string, since an image is full of zeros that would end a string
// search early.
bool contains(const bytes &hay, const char *needle) {
  return std::search(hay.begin(), hay.end(), needle, needle + strlen(needle)) != hay.end();
}

// Works on both sides of the layer: put_copy and get_copy handle the flash images directly, while
// early_start and restart drive the layer as a boot does. Tests seed the copies, start the layer,
// then compare what it hands out with what is in flash.
class Eeprom : public flash_env {
 protected:
  // Writes past the record layer, so its version, current copy and dirty state do not change. The
  // partition must be unlocked before the write and is locked again afterwards, as at power-up. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void put_copy(int copy, const bytes &img) {
    ASSERT_GE(flash_unlock_partition(PART[copy]), EEPROM_IMAGE_SIZE);
    ASSERT_EQ(flash_write_partition(PART[copy], img.data(), int(img.size())), int(img.size()));
    flash_lock_partition(PART[copy]);
  }
  // Uses EXPECT because the fatal ASSERT macros need a function that returns void.
  bytes get_copy(int copy) {
    bytes img(EEPROM_IMAGE_SIZE);
    EXPECT_EQ(flash_read_partition(PART[copy], img.data(), EEPROM_IMAGE_SIZE), EEPROM_IMAGE_SIZE);
    return img;
  }
  // Repeats the layer's own test of a copy: the stored sum matches and the version is not 0.
  // Version 0 means no record, as the 4/0 and 0/0 cases further down show.
  bool copy_valid(int copy) {
    bytes img = get_copy(copy);
    return util_sum32(img.data(), EEPROM_SUM_LENGTH) == get32(&img[EEPROM_IMG_SUM]) &&
           get32(&img[0]) != 0;
  }
  // The early start's steps 5, 6 and 8.
  void early_start(bytes *cal, bytes *boot, int *boot_result) {
    // Both buffers are sized and cleared again, so a second start cannot pass on values left over
    // from the first.
    cal->assign(EEPROM_CAL_SIZE, 0);
    boot->assign(EEPROM_BOOT_SIZE, 0);
    eeprom_default_calibration(cal->data());
    *boot_result = eeprom_default_boot_data(boot->data());
    // Records replaced by defaults inside a valid image reach the flash here, not in the two calls
    // above. With nothing to repair it still returns 0.
    ASSERT_EQ(eeprom_write_pending(), 0);
  }
  // A restart of the unit: the layer forgets everything it held.
  void restart() {
    // Only the layer's memory is dropped. The flash contents survive, so what a test sees next has
    // really been read back.
    eeprom_reset();
    boot_monitor_stop();
    ASSERT_EQ(start_flash(), 0);
  }
};

TEST_F(Eeprom, RecordsRoundTripWithVersionsAndChecksums) {
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  EXPECT_EQ(rb, -1);  // nothing in flash yet
  bytes site = boot_record("Depot North");
  ASSERT_EQ(eeprom_set_boot_data(site.data()), 0);
  EXPECT_EQ(eeprom_current_copy, 0);  // no copy before: "calibration" first
  EXPECT_EQ(eeprom_last_version, 1u);
  // The second store changes only the calibration record, yet goes to the other copy as a complete
  // image with version 2, so the boot record stored before must be carried along.
  bytes c = calibration_record("SN-1001");
  ASSERT_EQ(eeprom_set_calibration(c.data()), 0);
  EXPECT_EQ(eeprom_current_copy, 1);
  EXPECT_EQ(eeprom_last_version, 2u);
  EXPECT_TRUE(copy_valid(0));
  EXPECT_TRUE(copy_valid(1));
  // The vector returned by get_copy lives until the end of the full expression, long enough for
  // get32 to read through the pointer.
  EXPECT_EQ(get32(&get_copy(1)[EEPROM_IMG_DIRTY]), 0u);  // never dirty in flash

  restart();
  early_start(&cal, &boot, &rb);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(eeprom_current_copy, 1);
  EXPECT_EQ(eeprom_last_version, 2u);
  EXPECT_EQ(cal, c);
  EXPECT_EQ(boot, site);
}

TEST_F(Eeprom, BadImageGivesDefaultsAndWritesNothing) {
  bytes img = make_image(3, calibration_record("SN-9"), boot_record("X"));
  img[100] ^= 0x40;  // checksum no longer matches
  put_copy(0, img);
  put_copy(1, img);
  // Counted after put_copy, whose own writes would otherwise be included.
  uint32_t programs = flash_nor_program_count();
  flash_log_capture log;
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  EXPECT_EQ(rb, -1);
  EXPECT_EQ(eeprom_current_copy, -1);
  // With no valid image the defaults are only handed out. They are not marked for writing, so
  // damaged copies stay in flash as they are.
  EXPECT_EQ(eeprom_pending_flash_image(), nullptr);
  EXPECT_EQ(flash_nor_program_count(), programs);
  bytes defaults(EEPROM_BOOT_SIZE);
  platform_default_boot_data(defaults.data());
  EXPECT_EQ(boot, defaults);
  // 15 bytes are the 14 letters and the terminating zero, so a longer text would not match.
  EXPECT_EQ(memcmp(cal.data() + EEPROM_CAL_SERIAL, "Not_Calibrated", 15), 0);
  // The MAC address comes from the boot loader's eth0_esa.
  const uint8_t esa[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
  EXPECT_EQ(memcmp(cal.data() + EEPROM_CAL_MAC0, esa, 6), 0);
  EXPECT_EQ(cal[EEPROM_CAL_CAMERAS], 1);
  EXPECT_EQ(cal[EEPROM_CAL_FLAG336], 1);
  EXPECT_EQ(get_copy(0), img);  // both damaged copies as they were
  eeprom_print_report();
  std::string text = log.take();
  EXPECT_NE(text.find("EEPROM: no valid calibration data read\n"), std::string::npos);
  EXPECT_NE(text.find("EEPROM: Setting default Calibration data\n"), std::string::npos);
  EXPECT_NE(text.find("EEPROM: Setting default Boot data\n"), std::string::npos);
}

// Regression: a record with a bad magic inside a valid image was replaced
// by defaults and the image then written as it stood to "calibration",
// over the only valid copy. It goes to the older copy with a new version.
TEST_F(Eeprom, BadMagicInTheOnlyValidCopyIsRepairedIntoTheOtherCopy) {
  bytes good_cal = calibration_record("SN-4242");
  bytes bad_boot = boot_record("Lost");
  memcpy(bad_boot.data() + EEPROM_BOOT_MAGIC, "NO", 2);
  bytes img = make_image(5, good_cal, bad_boot);
  put_copy(0, img);  // copy 1 stays erased
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  EXPECT_EQ(rb, -1);
  EXPECT_EQ(cal, good_cal);
  // Writing to the other copy means a valid image is still in flash if the write is cut short.
  EXPECT_EQ(get_copy(0), img);  // the valid copy is untouched
  ASSERT_TRUE(copy_valid(1));
  bytes repaired = get_copy(1);
  // The repaired image takes the version after the one it was read from, 5 + 1, so the next start
  // prefers it to the copy with the bad record.
  EXPECT_EQ(get32(&repaired[0]), 6u);
  EXPECT_EQ(get32(&repaired[EEPROM_IMG_DIRTY]), 0u);
  EXPECT_EQ(bytes(&repaired[EEPROM_IMG_CAL], &repaired[EEPROM_IMG_CAL + EEPROM_CAL_SIZE]), good_cal);
  EXPECT_EQ(memcmp(&repaired[EEPROM_IMG_BOOT + EEPROM_BOOT_MAGIC], "OK", 3), 0);

  restart();
  early_start(&cal, &boot, &rb);
  // This time the boot record is read from flash: copy 1 with version 6 wins over copy 0 with
  // version 5, and its magic is good.
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(eeprom_current_copy, 1);
  EXPECT_EQ(cal, good_cal);
}

// Here both copies are valid and the newer one, version 7 in copy 0, has a bad calibration magic.
// The older calibration is not brought back: its slot receives the newer image with default
// calibration data.
TEST_F(Eeprom, BadMagicInTheNewerCopyIsRepairedIntoTheOlderOne) {
  bytes old_img = make_image(6, calibration_record("SN-OLD"), boot_record("Old"));
  bytes bad_cal = calibration_record("SN-NEW");
  bad_cal[0] = 'X';
  bytes new_img = make_image(7, bad_cal, boot_record("New"));
  put_copy(0, new_img);
  put_copy(1, old_img);
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  // The result speaks for the boot record alone, and that one was good.
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(memcmp(cal.data() + EEPROM_CAL_SERIAL, "Not_Calibrated", 15), 0);
  EXPECT_EQ(get_copy(0), new_img);
  bytes written = get_copy(1);
  // One more than the newer version, 7 + 1, and not one more than the 6 that was overwritten.
  EXPECT_EQ(get32(&written[0]), 8u);
  EXPECT_EQ(memcmp(&written[EEPROM_IMG_BOOT + EEPROM_BOOT_SITE_NAME], "New", 4), 0);
}

TEST_F(Eeprom, ReadTakesTheValidCopyWithTheHigherVersion) {
  // A tie such as 8/8 goes to copy 1, a damaged copy loses whatever its version, and version 0 is
  // never chosen. Versions compare as plain unsigned numbers without wrap-around, so 0xFFFFFFF0
  // beats 2.
  struct {
    uint32_t v0, v1;
    bool damage0, damage1;
    int expected;
  } cases[] = {
      {7, 8, false, false, 1}, {8, 7, false, false, 0}, {8, 8, false, false, 1},
      {9, 3, true, false, 1},  {3, 9, false, true, 0},  {4, 0, false, false, 0},
      {0, 0, false, false, -1}, {0xFFFFFFF0u, 2, false, false, 0},
  };
  for (auto &c : cases) {
    bytes i0 = make_image(c.v0, calibration_record("A"), boot_record("zero"));
    bytes i1 = make_image(c.v1, calibration_record("B"), boot_record("one"));
    if (c.damage0) i0[50] ^= 1;
    if (c.damage1) i1[50] ^= 1;
    put_copy(0, i0);
    put_copy(1, i1);
    // Forgets the copy chosen in the previous round, so each case is decided from flash alone.
    eeprom_reset();
    EXPECT_EQ(eeprom_read_calibration(), c.expected) << c.v0 << "/" << c.v1;
    EXPECT_EQ(eeprom_current_copy, c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(eeprom_last_version, c.expected ? c.v1 : c.v0);
    }
  }
}

TEST_F(Eeprom, StoringAnEqualRecordWritesNothing) {
  put_copy(0, make_image(4, calibration_record("SN"), boot_record("Same")));
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  uint32_t programs = flash_nor_program_count();
  // 1 tells the caller that the record equals the one held, which spares the flash an erase and
  // leaves version and current copy unchanged.
  EXPECT_EQ(eeprom_set_boot_data(boot.data()), 1);
  EXPECT_EQ(eeprom_set_calibration(cal.data()), 1);
  EXPECT_EQ(flash_nor_program_count(), programs);
  EXPECT_EQ(eeprom_last_version, 4u);
}

// Each store goes to the copy that is not current and adds one to the version: 4 in copy 0, then 5
// in copy 1, then 6 in copy 0 again.
TEST_F(Eeprom, WritesAlternateBetweenTheCopies) {
  put_copy(0, make_image(4, calibration_record("SN"), boot_record("A")));
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  ASSERT_EQ(eeprom_current_copy, 0);
  bytes b = boot_record("B");
  ASSERT_EQ(eeprom_set_boot_data(b.data()), 0);
  EXPECT_EQ(eeprom_current_copy, 1);
  EXPECT_EQ(get32(&get_copy(1)[0]), 5u);
  bytes c = boot_record("C");
  ASSERT_EQ(eeprom_set_boot_data(c.data()), 0);
  EXPECT_EQ(eeprom_current_copy, 0);
  EXPECT_EQ(get32(&get_copy(0)[0]), 6u);
}

TEST_F(Eeprom, FailedWriteKeepsTheCopyAndTheDirtyWord) {
  put_copy(0, make_image(4, calibration_record("SN"), boot_record("A")));
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  flash_log_capture log;
  // Makes just the next program operation fail, so the repeated store at the end of the test can
  // succeed.
  flash_nor_fail_programs(1);
  bytes b = boot_record("B");
  EXPECT_EQ(eeprom_set_boot_data(b.data()), -1);
  EXPECT_NE(log.take().find("EEPROM: failed to update calibration2\n"), std::string::npos);
  // Copy and version advance only after a successful write. Moving them earlier would make the
  // next store aim at copy 0, the only valid one.
  EXPECT_EQ(eeprom_current_copy, 0);
  EXPECT_EQ(eeprom_last_version, 4u);
  // The new record is already held in memory, so the dirty word is what keeps the repeated store
  // from being taken for an equal record and skipped.
  EXPECT_NE(eeprom_pending_flash_image(), nullptr);  // still dirty
  EXPECT_EQ(flash_nor_block_locked(entry("calibration2").flash_base), 1);
  // The next store of the same record still writes it.
  EXPECT_EQ(eeprom_set_boot_data(b.data()), 0);
  EXPECT_EQ(eeprom_current_copy, 1);
}

TEST_F(Eeprom, ChannelEntriesCommitAndReadBack) {
  put_copy(0, make_image(4, calibration_record("SN"), boot_record("A")));
  // Bit 0 of the first word is the commit flag, so 0x12345601 asks for a write and comes back as
  // 0x12345600. The array also hides the entry() lookup used by other tests.
  uint32_t entry[3] = {0x12345601, 0xAABBCCDD, 7};
  EXPECT_EQ(eeprom_set_decoder_entry(3, 1, entry), 0);  // read happens in the write
  EXPECT_EQ(entry[0], 0x12345600u);                      // commit flag cleared
  bytes img = get_copy(eeprom_current_copy);
  // Entry 1 of channel 3 starts at byte 6204 + 84 * 3 = 6456 and its second word at 6460. The
  // first word is stored with the commit flag already cleared.
  EXPECT_EQ(get32(&img[6204 + 84 * 3]), 0x12345600u);
  EXPECT_EQ(get32(&img[6204 + 84 * 3 + 4]), 0xAABBCCDDu);
  // 0x22 has bit 0 clear, so the call returns -1 and commits nothing.
  uint32_t nocommit[3] = {0x22, 1, 2};
  EXPECT_EQ(eeprom_set_decoder_entry(0, 0, nocommit), -1);
  eeprom_reset();
  uint32_t back[3] = {1, 0, 0};  // commit flag: read the flash first
  EXPECT_GE(eeprom_get_decoder_entry(3, 1, back), 0);
  EXPECT_EQ(back[0], 0x12345600u);
  EXPECT_EQ(back[1], 0xAABBCCDDu);
  EXPECT_EQ(back[2], 7u);
  EXPECT_EQ(eeprom_set_decoder_entry(EEPROM_CHANNELS, 0, entry), -1);
  EXPECT_EQ(eeprom_get_decoder_entry(-1, 0, back), -1);
}

TEST_F(Eeprom, ReportTextsAreTheLayersOwn) {
  // Two ports bring the eth1 lines into the report; the end of the test sets one port and expects
  // them gone.
  g_config.cfg_eth_ports = 2;
  put_copy(0, make_image(3, calibration_record("SN-555"), boot_record("Depot")));
  flash_log_capture log;
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  eeprom_print_report();
  std::string text = log.take();
  const char *lines[] = {
      "EEPROM: Initialisation report\n",
      "EEPROM: EEPROM not supported\n",
      "EEPROM: FLASH device used, 2 blocks\n",
      "EEPROM: current cal copy 0, version 3\n",
      "EEPROM: Production/Calibration data\n",
      "EEPROM: ===========================\n",
      "EEPROM:\tmachine serial SN-555\n",
      "EEPROM:\tpcb serial PCB-77\n",
      "EEPROM: cameras 4\n",
      "EEPROM: video standard 1\n",
      "EEPROM: eth0 mac address 00 1A 2B 3C 4D 5E\n",
      "EEPROM: eth1 mac address 00 1A 2B 3C 4D 5F\n",
      "EEPROM: Configuration data\n",
      "EEPROM: ==================\n",
      "EEPROM: site name Depot\n",
      "EEPROM: eth0 ip 10.0.0.5\n",
      "EEPROM: eth0 subnet 255.0.0.0\n",
      "EEPROM: eth0 gateway 10.0.0.1\n",
      "EEPROM: eth1 ip 172.16.0.9\n",
      "EEPROM: eth1 subnet 0.0.0.0\n",
      "EEPROM: eth1 gateway 0.0.0.0\n",
      "EEPROM: base_ip 1.2.3.4\n",
      "EEPROM: application X7QTN.OUT\n",
      "EEPROM: Redboot IP address 192.168.0.100\n",
      "EEPROM: Redboot IP subnet 255.255.255.0\n",
      "EEPROM: Redboot gateway 192.168.0.1\n",
      "EEPROM: Redboot bootp FALSE\n",
  };
  // The search position moves past each line found, so the texts must come in this order and one
  // occurrence cannot satisfy two entries.
  size_t at = 0;
  for (const char *l : lines) {
    size_t found = text.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << text;
    at = found + strlen(l);
  }
  g_config.cfg_eth_ports = 1;
  log.take();
  eeprom_print_report();
  EXPECT_EQ(log.take().find("eth1"), std::string::npos);
}

TEST_F(Eeprom, ConsoleCommandPrintsTheReportText) {
  // The console command can be found only once this has run.
  eeprom_init();
  const tn_cmd_entry *cmd = tn_cmd_find("EEREPORT");
  ASSERT_NE(cmd, nullptr);
  EXPECT_STREQ(cmd->help, "shows EEPROM read information\r\n");
  char *buf = nullptr;
  size_t len = 0;
  // buf and len are valid only after the stream is flushed or closed, which is why fclose comes
  // before the string is built. The buffer then belongs to the test and is freed with free.
  FILE *out = open_memstream(&buf, &len);
  test_thread t;
  ASSERT_TRUE(t.start("EETEST", [&] {
    // The redirection is set and undone inside the thread that runs the handler, so nothing refers
    // to the stream any more when it is closed.
    OS_THREAD_STDOUT_SET(out);
    tn_session s{-1, "EEREPORT"};
    cmd->handler(&s);
    OS_THREAD_STDOUT_SET(nullptr);
  }));
  ASSERT_TRUE(t.join());
  fclose(out);
  std::string text(buf, len);
  // rfind with position 0 can match only at the very start, which makes this a prefix test. Lines
  // end in CR LF here, while the log has a bare line feed.
  free(buf);
  EXPECT_EQ(text.rfind("\r\nEEPROM: Initialisation report\r\nEEPROM: EEPROM not supported\r\n", 0),
            0u);
}

TEST_F(Eeprom, ClearPasswordMovesToTheSecretStoreAndLeavesBothCopies) {
  // The password field is filled in both images, so scrubbing only the current copy would leave
  // the clear text in the older one.
  bytes b = boot_record("Site");
  memcpy(b.data() + EEPROM_BOOT_PASSWORD, "s3cretpw", 8);
  put_copy(0, make_image(5, calibration_record("SN"), b));
  put_copy(1, make_image(4, calibration_record("SN"), b));
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  EXPECT_EQ(rb, 0);
  for (int i = 0; i < EEPROM_BOOT_PASSWORD_LEN; i++)
    EXPECT_EQ(boot[EEPROM_BOOT_PASSWORD + i], 0) << i;
  EXPECT_FALSE(contains(get_copy(0), "s3cretpw"));
  EXPECT_FALSE(contains(get_copy(1), "s3cretpw"));
  // The scrubbed images must carry matching checksums again, or the next start would reject both.
  EXPECT_TRUE(copy_valid(0) && copy_valid(1));
  char pw[16];
  // The result is the length without the terminating zero, which the buffer must also have room
  // for.
  EXPECT_EQ(eeprom_password_get(pw, sizeof pw), 8);
  EXPECT_STREQ(pw, "s3cretpw");
  // The secrets file is read raw to show that the password has not just moved from one clear-text
  // place to another.
  std::ifstream f(dir + "/secrets", std::ios::binary);
  std::stringstream all;
  all << f.rdbuf();
  EXPECT_EQ(all.str().find("s3cretpw"), std::string::npos);
  // The site name and the rest of the record are kept.
  EXPECT_EQ(memcmp(boot.data() + EEPROM_BOOT_SITE_NAME, "Site", 5), 0);
}

TEST_F(Eeprom, PasswordDefaultsToTheBuiltInOneAndStoresNeverWriteItClear) {
  char pw[16];
  EXPECT_EQ(eeprom_password_get(pw, sizeof pw), 8);
  EXPECT_STREQ(pw, EEPROM_PASSWORD_DEFAULT);
  EXPECT_EQ(eeprom_password_get(pw, 8), -1);  // does not fit
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);
  EXPECT_EQ(boot[EEPROM_BOOT_PASSWORD], 0);  // the defaults hold no clear copy
  bytes b = boot_record("Site");
  memcpy(b.data() + EEPROM_BOOT_PASSWORD, "newpass", 7);
  // The password in the record goes to the secret store on the way, and the image is written
  // without it.
  ASSERT_EQ(eeprom_set_boot_data(b.data()), 0);
  EXPECT_FALSE(contains(get_copy(eeprom_current_copy), "newpass"));
  EXPECT_EQ(eeprom_password_get(pw, sizeof pw), 7);
  EXPECT_STREQ(pw, "newpass");
  EXPECT_EQ(eeprom_password_set("abcdefghijk"), -1);  // 11 characters: longer than the field
  EXPECT_EQ(eeprom_password_set("other"), 0);
  EXPECT_EQ(eeprom_password_get(pw, sizeof pw), 5);
}

TEST_F(Eeprom, StoreIntoAnEmptyImageKeepsTheOtherRecord) {
  bytes cal, boot;
  int rb;
  early_start(&cal, &boot, &rb);  // nothing valid: defaults handed out
  bytes b = boot_record("Fresh");
  ASSERT_EQ(eeprom_set_boot_data(b.data()), 0);
  bytes img = get_copy(eeprom_current_copy);
  // An image holds both records, so storing the boot record alone also writes the calibration
  // defaults handed out at start. Otherwise that part of the image would be valid by checksum but
  // empty.
  EXPECT_EQ(bytes(&img[EEPROM_IMG_CAL], &img[EEPROM_IMG_CAL + EEPROM_CAL_SIZE]), cal);
}

}  // namespace
