// USB module boot loader: programming the simulated module's flash from
// Intel HEX files made by objcopy, the checks that stop before the erase,
// the blank check of the application area and the command words.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "drivers/usb_jatboot.h"
#include "platform/fileio.h"
#include "tests/drivers/usb_test_env.h"
#include "tests/test_shell.h"

namespace {

class UsbJatboot : public UsbTest {
 protected:
  temp_dir dir;
  std::string mount;
  usb_sim_device *sim = nullptr;
  fs_dte *boot = nullptr;

  void SetUp() override {
    UsbTest::SetUp();
    static int n = 0;
    mount = "/atb" + std::to_string(n++);
    ASSERT_EQ(fileio_mount(dir.path.c_str(), mount.c_str(), "hostdir"), 0);
    jatboot_set_hex_path(mount + "/usbJ1708.hex");
    sim = usb_sim_j1708_create(1);
    attach(sim);
    boot = open("UATB0");
    ASSERT_NE(boot, nullptr);
  }
  void TearDown() override {
    UsbTest::TearDown();
    fileio_umount(mount.c_str());
  }
  // Writes a command word: the write's result and *status.
  int command(const std::string &text, int *status) {
    *status = 0;
    return fs_device_write(boot, 0, int(text.size()), text.data(), -1, status);
  }
  std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = uint8_t(rng());
    return v;
  }
  // The HEX text objcopy makes of data placed at address.
  std::string objcopy_hex(const std::vector<uint8_t> &data, uint32_t address) {
    std::string bin = dir.path + "/image.bin", hex = dir.path + "/image.hex";
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    char cmd[512];
    snprintf(cmd, sizeof cmd, "objcopy -I binary -O ihex --change-addresses 0x%X %s %s 2>&1", address, bin.c_str(),
             hex.c_str());
    shell_output(cmd);
    std::ifstream in(hex);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void install_hex(const std::string &text) { std::ofstream(dir.path + "/usbJ1708.hex") << text; }
};

// A record line with its checksum.
std::string record(int type, int address, const std::vector<uint8_t> &data) {
  unsigned sum = unsigned(data.size()) + unsigned(address >> 8) + unsigned(address & 0xFF) + unsigned(type);
  char b[600];
  int n = snprintf(b, sizeof b, ":%02X%04X%02X", unsigned(data.size()), unsigned(address), unsigned(type));
  for (uint8_t d : data) {
    n += snprintf(b + n, sizeof b - size_t(n), "%02X", d);
    sum += d;
  }
  snprintf(b + n, sizeof b - size_t(n), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return b;
}

}  // namespace

TEST_F(UsbJatboot, FlashFromObjcopyHexLeavesTheFlashEqualToTheBinary) {
  if (!tool_installed("objcopy")) GTEST_SKIP() << "objcopy (binutils) is not installed";
  std::vector<uint8_t> before = usb_sim_j1708_flash(sim);
  std::vector<uint8_t> image = random_bytes(9000, 1);
  install_hex(objcopy_hex(image, 0));
  int status = 0;
  EXPECT_EQ(command("FLASH", &status), 5) << status;
  usb_host_settle(5000);
  EXPECT_EQ(usb_sim_j1708_in_boot_loader(sim), 0) << "the module runs its new application";
  std::vector<uint8_t> flash = usb_sim_j1708_flash(sim);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  for (size_t a = image.size(); a < size_t(ATBOOT_APP_SIZE); a++) ASSERT_EQ(flash[a], 0xFF) << a;
  EXPECT_TRUE(std::equal(flash.begin() + ATBOOT_APP_SIZE, flash.end(), before.begin() + ATBOOT_APP_SIZE))
      << "the boot loader is untouched";
  EXPECT_TRUE(usb_wait_node("UIF0"));
}

TEST_F(UsbJatboot, StartAddressRecordBeforeTheDataDoesNotMoveIt) {
  // A type-5 record used to become the load offset of the data after it.
  if (!tool_installed("objcopy")) GTEST_SKIP() << "objcopy (binutils) is not installed";
  std::vector<uint8_t> image = random_bytes(3000, 2);
  std::string hex = record(5, 0, {0x00, 0x00, 0x12, 0x34}) + objcopy_hex(image, 0x1000);
  install_hex(hex);
  int status = 0;
  EXPECT_EQ(command("FLASH", &status), 5) << status;
  usb_host_settle(5000);
  std::vector<uint8_t> flash = usb_sim_j1708_flash(sim);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x1000));
  for (size_t a = 0; a < 0x1000; a++) ASSERT_EQ(flash[a], 0xFF) << a;
}

TEST_F(UsbJatboot, BadChecksumEndsFlashBeforeTheErase) {
  drivers_log log;
  std::vector<uint8_t> before = usb_sim_j1708_flash(sim);
  std::string good = record(0, 0, std::vector<uint8_t>(16, 0x11));
  std::string bad = record(0, 0x10, std::vector<uint8_t>(16, 0x22));
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';  // the checksum's last digit
  install_hex(good + bad + record(1, 0, {}));
  int status = 0;
  EXPECT_EQ(command("FLASH", &status), -1);
  EXPECT_EQ(status, 5);
  EXPECT_TRUE(log.wait_for("ATBOOT: Error parsing the line."));
  EXPECT_EQ(usb_sim_j1708_erase_count(sim), 0);
  EXPECT_EQ(usb_sim_j1708_flash(sim), before);
  EXPECT_EQ(usb_sim_j1708_in_boot_loader(sim), 1);
}

TEST_F(UsbJatboot, HexRefusals) {
  struct refusal {
    const char *what;
    std::string hex;
    const char *line;
  };
  const refusal cases[] = {
      {"data in the boot loader's area", record(0, 0, {1, 2}) + record(0, 0xE000, {3}) + record(1, 0, {}),
       "ATBOOT: Bootloader and code overlap. @ (0xE000)"},
      {"record type 6", record(0, 0, {1}) + record(6, 0, {}) + record(1, 0, {}), "ATBOOT: Unsupported type. 6"},
      {"data beyond 64 KB", record(4, 0, {0x00, 0x01}) + record(0, 0, {1}) + record(1, 0, {}),
       "ATBOOT: Address error."},
      {"no end record", record(0, 0, {1}), "ATBOOT: Error parsing the line."},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    drivers_log log;
    install_hex(c.hex);
    int status = 0;
    EXPECT_EQ(command("FLASH", &status), -1);
    EXPECT_TRUE(log.wait_for(c.line)) << log.seen();
    EXPECT_EQ(usb_sim_j1708_erase_count(sim), 0);
  }
  drivers_log log;
  std::filesystem::remove(dir.path + "/usbJ1708.hex");
  int status = 0;
  EXPECT_EQ(command("FLASH", &status), -1) << "a missing file is a failure, not success";
  EXPECT_TRUE(log.wait_for("ATBOOT: Error opening file"));
}

TEST_F(UsbJatboot, TwoRunsAreSentInBlocksOf256Bytes) {
  drivers_log log;
  std::string hex;
  for (int a = 0; a < 0x100; a += 16) hex += record(0, a, std::vector<uint8_t>(16, uint8_t(a)));
  for (int a = 0x1000; a < 0x1100; a += 16) hex += record(0, a, std::vector<uint8_t>(16, uint8_t(a >> 4)));
  install_hex(hex + record(1, 0, {}));
  int status = 0;
  EXPECT_EQ(command("FLASH", &status), 5);
  std::string text = log.take();
  EXPECT_NE(text.find("ATBOOT: atmel_flash_block 256 bytes to MCU 000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ATBOOT: atmel_flash_block 256 bytes to MCU 001000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ATBOOT: Restart Application"), std::string::npos);
  usb_host_settle(5000);
  std::vector<uint8_t> flash = usb_sim_j1708_flash(sim);
  EXPECT_EQ(flash[0x0F0], 0xF0);
  EXPECT_EQ(flash[0x10F0], 0x0F);
  EXPECT_EQ(flash[0x200], 0xFF);
}

TEST_F(UsbJatboot, BlankCheckCoversTheApplicationAreaOnly) {
  // The old block checked 0x0000-0xFFFF, the boot loader included, so it
  // could never pass.
  int status = 0;
  EXPECT_EQ(command("BLANK", &status), -1) << "the old application is still there";
  EXPECT_EQ(command("CLEAR", &status), 5);
  EXPECT_EQ(command("ERASE", &status), 5);
  EXPECT_EQ(command("BLANK", &status), 5);
}

TEST_F(UsbJatboot, CommandWordsAndTheirLimits) {
  drivers_log log;
  int status = 0;
  EXPECT_EQ(command("STATUS", &status), 6);
  EXPECT_TRUE(log.wait_for("status.bStatus: OK (0x00)")) << log.seen();
  EXPECT_TRUE(log.wait_for("status->bState: dfuIDLE (0x02)"));
  EXPECT_EQ(command(std::string(81, 'S'), &status), -1);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(command("REBOOT", &status), -1);
  EXPECT_TRUE(log.wait_for("ATBOOT: Command error REBOOT"));
  uint8_t b[28];
  EXPECT_EQ(fs_device_read(boot, 0, 28, b, 0, &status), -1);
  EXPECT_EQ(status, 5);
  char arg[] = "J1708_BOOT";
  EXPECT_EQ(fs_device_ioctl(boot, 0x40100010, arg, &status), -1);
  EXPECT_EQ(status, 22);
}
