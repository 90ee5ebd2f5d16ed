// USB bridge chips: the TUSB926x download with its reports and checksum
// bytes, and the OXU310x serial flash found by its JEDEC id, erased,
// programmed in 256-byte pieces, read back and restarted, with the image
// checks that come before the erase.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>

#include "drivers/usb_bridge.h"
#include "platform/fileio.h"
#include "tests/drivers/usb_test_env.h"

namespace {

// Formats the digest as lower-case hex for the digest file. Each byte takes two digits, and the
// third character of the buffer is for the terminating zero.
std::string sha256_hex(const std::vector<uint8_t> &data) {
  uint8_t d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string s;
  char b[3];
  for (unsigned i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Makes a temporary host directory visible to the driver under a mount point. Tests write the
// firmware through the host path, and the driver reads it through the mount. The image must be in
// place before a device is attached, because attaching starts the download.
class UsbBridge : public UsbTest {
 protected:
  temp_dir dir;
  std::string mount;
  void SetUp() override {
    UsbTest::SetUp();
    // The counter outlives the test object, so each test in the process gets a mount name of its
    // own.
    static int n = 0;
    mount = "/oxu" + std::to_string(n++);
    ASSERT_EQ(fileio_mount(dir.path.c_str(), mount.c_str(), "hostdir"), 0);
    oxu310x_set_firmware_dir(mount + "/");
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the USB side ends first, and the mount its download threads read
    // from goes last.
    UsbTest::TearDown();
    fileio_umount(mount.c_str());
  }
  // Writes an image and, if asked, its digest file. The generator is seeded with the size, so
  // equal sizes give equal bytes. For a bad digest one bit of a copy is flipped before hashing,
  // which gives a well-formed file that does not match the image.
  std::vector<uint8_t> write_firmware(size_t size, bool digest = true, bool good_digest = true) {
    std::mt19937 rng{uint32_t(size)};
    std::vector<uint8_t> v(size);
    for (uint8_t &b : v) b = uint8_t(rng());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(dir.path + "/OXU3102.pfi", std::ios::binary)
        .write(reinterpret_cast<const char *>(v.data()), std::streamsize(v.size()));
    if (digest) {
      std::vector<uint8_t> other = v;
      if (!good_digest) other[0] ^= 1;
      std::ofstream(dir.path + "/OXU3102.pfi.sha256") << sha256_hex(other) << "  OXU3102.pfi\n";
    }
    return v;
  }
  // Attaches an OXU310x and waits for its download thread to end.
  usb_sim_oxu_state run_oxu(uint32_t jedec, uint8_t sst_device, drivers_log &log) {
    // The caller creates the log before this point, so the exit line cannot be missed. The state
    // is taken after the thread has finished, when the erase and program records are final.
    usb_sim_device *sim = usb_sim_oxu310x_create(jedec, sst_device);
    attach(sim);
    EXPECT_TRUE(log.wait_for("OXU310x_DOWNLOAD: download thread exiting")) << log.seen();
    return usb_sim_oxu310x_state(sim);
  }
};

}  // namespace

TEST_F(UsbBridge, Tusb926xGetsTheImageWithItsReportsAndChecksums) {
  usb_sim_device *sim = usb_sim_tusb926x_create();
  attach(sim);
  usb_sim_tusb_state st;
  // Polls for up to 400 * 5 ms = 2 s and keeps the last state, so the checks below see the
  // snapshot that ended the loop.
  for (int i = 0; i < 400 && (st = usb_sim_tusb926x_state(sim)).reports.size() < 2; i++) os_nanosleep(0, 5000000);
  ASSERT_EQ(st.reports.size(), 2u);
  // The bytes 0xCE, 0xC0 are the image size, low byte first: 0xC0CE = 49358.
  EXPECT_EQ(st.reports[0], (std::vector<uint8_t>{1, 1, 0, 0, 0, 0xCE, 0xC0, 0, 0}));
  EXPECT_EQ(st.reports[1], (std::vector<uint8_t>{2, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(st.port_requests, 1);
  const std::vector<uint8_t> &img = st.image;
  ASSERT_EQ(img.size(), 49358u);
  // The first section has a header of 7 bytes that ends with its length, low byte first: 0x021C =
  // 540. Its data fill offsets 7 to 546.
  EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 7), (std::vector<uint8_t>{0x60, 0x92, 0x01, 0x1C, 0x02, 0, 0}));
  unsigned sum1 = 0, sum2 = 0;
  for (int i = 7; i < 7 + 540; i++) sum1 += img[size_t(i)];
  // The checksum byte after the data is their sum modulo 256.
  EXPECT_EQ(img[547], uint8_t(sum1));
  // The second section begins right after that checksum with a 5-byte header. Its length is 0xBEA4
  // = 48804, so the data run from 553 to 49356 and the last byte of the image, 49357, is the
  // checksum.
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + 548, img.begin() + 553), (std::vector<uint8_t>{0x02, 0xA4, 0xBE, 0, 0}));
  for (int i = 553; i < 553 + 48804; i++) sum2 += img[size_t(i)];
  EXPECT_EQ(img[49357], uint8_t(sum2));
  EXPECT_EQ(img, tusb926x_build_image());
}

TEST_F(UsbBridge, Oxu310xIsFoundErasedProgrammedAndRestarted) {
  drivers_log log;
  std::vector<uint8_t> image = write_firmware(5000);
  usb_sim_oxu_state st = run_oxu(0xEF3013, 0, log);
  EXPECT_NE(log.seen().find("OXU310x_DOWNLOAD: chip_id = 0x3102"), std::string::npos);
  EXPECT_NE(log.seen().find("OXU310x_DOWNLOAD: flash_type = Winbond W25X40A"), std::string::npos) << log.seen();
  // Bytes 2 and 3 give the number of 4 KB sectors, high byte first: 0x0080 = 128.
  EXPECT_EQ(st.params, (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x03, 0x02, 0x06, 0x04, 0x20,
                                             0xC7, 0x05, 0x01, 0xFF}));
  // 5000 bytes reach into a second 4096-byte sector, so two are erased and the rest of the flash
  // is left alone.
  EXPECT_EQ(st.erased_sectors, (std::vector<uint32_t>{0, 4096}));
  // 19 full pieces cover 4864 bytes, which leaves a last piece of 136.
  std::vector<int> pieces(19, 256);
  pieces.push_back(5000 - 19 * 256);
  EXPECT_EQ(st.piece_sizes, pieces);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), st.flash.begin()));
  EXPECT_EQ(st.resets, 1);
  EXPECT_NE(log.seen().find("OXU310x_DOWNLOAD: Resetting OXU3102 device to run new firmware"), std::string::npos);
}

// Each case must stop with its own message before the flash is touched, so that a refused image
// leaves the old firmware in place.
TEST_F(UsbBridge, ImageChecksComeBeforeTheErase) {
  struct image_case {
    const char *what;
    bool digest, good;
    size_t size;
    uint32_t jedec;
    const char *line;
  };
  const image_case cases[] = {
      {"digest does not match", true, false, 3000, 0xEF3013, "does not match its digest, refused"},
      {"no digest file", false, true, 3000, 0xEF3013, "no valid digest file"},
      // 16 sectors of 4 KB: 70,000 bytes do not fit (32 sectors would let them through).
      {"image larger than the flash", true, true, 70000, 0x1C3110, "not big enough for firmware size 70000 bytes"},
  };
  for (const image_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the digest left by the previous case; otherwise the case without a digest file would
    // find one and fail for another reason.
    std::filesystem::remove(dir.path + "/OXU3102.pfi.sha256");
    write_firmware(c.size, c.digest, c.good);
    drivers_log log;
    usb_sim_oxu_state st = run_oxu(c.jedec, 0, log);
    EXPECT_NE(log.seen().find(c.line), std::string::npos) << log.seen();
    EXPECT_TRUE(st.erased_sectors.empty());
    EXPECT_TRUE(st.piece_sizes.empty());
    EXPECT_EQ(st.resets, 0);
  }
}

TEST_F(UsbBridge, FirmwareThatDoesNotReadBackIsNotStarted) {
  drivers_log log;
  std::vector<uint8_t> image = write_firmware(2000);
  // Clears the low bit of one byte, so that the stuck bit makes a difference there whatever the
  // generator produced.
  image[777] &= 0xFE;
  std::ofstream(dir.path + "/OXU3102.pfi", std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
  // The digest is made from the changed image, so the file passes the digest check and the fault
  // is found only on reading back.
  std::ofstream(dir.path + "/OXU3102.pfi.sha256") << sha256_hex(image) << "\n";
  usb_sim_device *sim = usb_sim_oxu310x_create(0xEF3013, 0);
  // Set before attaching, because the download begins as soon as the device is on the bus.
  usb_sim_oxu310x_stuck_bit(sim, 777);
  attach(sim);
  ASSERT_TRUE(log.wait_for("OXU310x_DOWNLOAD: download thread exiting"));
  // The address is the start of the 256-byte piece that holds byte 777: 3 * 256 = 768 = 0x300.
  EXPECT_NE(log.seen().find("OXU310x: program_device_flash, read back differs at address 0x300"), std::string::npos)
      << log.seen();
  usb_sim_oxu_state st = usb_sim_oxu310x_state(sim);
  EXPECT_FALSE(st.piece_sizes.empty());
  // The pieces were written, but the chip is not restarted into firmware that failed its check.
  EXPECT_EQ(st.resets, 0);
}

TEST_F(UsbBridge, OlderFlashWithoutJedecReadIsIdentifiedBy0x90) {
  drivers_log log;
  write_firmware(1000);
  usb_sim_oxu_state st = run_oxu(0, 0x8D, log);
  // The device code 0x8D from the older command appears as the third byte of the reported type. No
  // part matches it, so nothing is erased.
  EXPECT_NE(log.seen().find("OXU310x_DOWNLOAD: flash_type = 0x00BF8DFF"), std::string::npos) << log.seen();
  EXPECT_NE(log.seen().find("OXU310x_DOWNLOAD: unrecognised flash type"), std::string::npos);
  EXPECT_TRUE(st.erased_sectors.empty());
}

// Checks the parameter block built for each part. The rows differ in the sector count in bytes 2
// and 3, where 1, 0 means 256 sectors, and in bytes 11 and 12.
TEST(UsbBridgeParts, CommandSetsAndSizeCodes) {
  struct part_case {
    uint32_t jedec;
    const char *name;
    std::vector<uint8_t> params;
  };
  const part_case cases[] = {
      {0x620612, "LE25FU206", {0x10, 0, 0, 64, 1, 0, 0, 0x03, 0x02, 0x06, 0x04, 0xD7, 0xC7, 0x05, 0x01, 0xFF}},
      {0x7F9D22, "Pm25LD20", {0x10, 0, 0, 64, 1, 0, 0, 0x03, 0x02, 0x06, 0x04, 0x20, 0x60, 0x05, 0x01, 0xFF}},
      {0x1C3110, "EN25F05", {0x10, 0, 0, 16, 1, 0, 0, 0x03, 0x02, 0x06, 0x04, 0x20, 0x60, 0x05, 0x01, 0xFF}},
      {0x207114, "M25PX80", {0x10, 0, 1, 0, 1, 0, 0, 0x03, 0x02, 0x06, 0x04, 0x20, 0xC7, 0x05, 0x01, 0xFF}},
  };
  for (const part_case &c : cases) {
    const oxu310x_part *p = oxu310x_find_part(c.jedec);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_STREQ(p->name, c.name);
    EXPECT_EQ(oxu310x_flash_params(p), c.params) << c.name;
  }
  // An unknown id gives a null pointer, which callers have to test before building parameters.
  EXPECT_EQ(oxu310x_find_part(0x123456), nullptr);
}
