// The boot monitor stand-in: first-start layout, directory operations and
// the typed configuration, across restarts.
#include "platform/boot_monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/flash_nor.h"
#include "tests/config/flash_test_env.h"

namespace {

class BootMonitor : public flash_env {
 protected:
  std::map<std::string, boot_fis_desc> directory() {
    std::map<std::string, boot_fis_desc> out;
    int n = boot_monitor_fis_op(BOOT_FIS_OP_COUNT, 0, nullptr);
    EXPECT_EQ(n, BOOT_FIS_SLOTS);
    for (int i = 0; i < n; i++) {
      boot_fis_desc d;
      EXPECT_EQ(boot_monitor_fis_op(BOOT_FIS_OP_GET, i, &d), 0);
      if (uint8_t(d.name[0]) == 0xFF || d.name[0] == 0) continue;
      out[std::string(d.name, strnlen(d.name, 16))] = d;
    }
    return out;
  }
};

TEST_F(BootMonitor, FirstStartPutsEveryPartitionOnItsOwnBlocks) {
  auto dir = directory();
  for (const char *name :
       {"RedBoot", "jffs2", "calibration", "calibration2", "RedBoot config", "FIS directory"})
    ASSERT_TRUE(dir.count(name)) << name;
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  for (auto &[name, d] : dir) {
    EXPECT_EQ((d.flash_base - FLASH_NOR_BASE) % TEST_FLASH_BLOCK, 0u) << name;
    EXPECT_EQ(d.size % TEST_FLASH_BLOCK, 0u) << name;
    EXPECT_GT(d.size, 0u) << name;
    EXPECT_LE(uint64_t(d.flash_base) + d.size, uint64_t(FLASH_NOR_BASE) + TEST_FLASH_SIZE) << name;
    for (auto &[b, s] : extents)
      EXPECT_TRUE(d.flash_base >= b + s || d.flash_base + d.size <= b) << name << " overlaps";
    extents.push_back({d.flash_base, d.size});
  }
  // The two record copies hold a whole image each and never share a block.
  EXPECT_GE(dir["calibration"].size, 8204u);
  EXPECT_NE(dir["calibration"].flash_base / TEST_FLASH_BLOCK,
            dir["calibration2"].flash_base / TEST_FLASH_BLOCK);
}

TEST_F(BootMonitor, DirectoryChangesReachFlashOnlyAtFinishUpdate) {
  boot_fis_desc d{};
  strcpy(d.name, "keystore");
  d.flash_base = FLASH_NOR_BASE + 40 * TEST_FLASH_BLOCK;
  d.size = TEST_FLASH_BLOCK;
  ASSERT_EQ(boot_monitor_fis_op(BOOT_FIS_OP_SET, 10, &d), 0);
  boot_monitor_stop();
  ASSERT_EQ(start_flash(), 0);
  EXPECT_FALSE(directory().count("keystore"));  // never written back
  ASSERT_EQ(boot_monitor_fis_op(BOOT_FIS_OP_SET, 10, &d), 0);
  ASSERT_EQ(boot_monitor_fis_op(BOOT_FIS_OP_START_UPDATE, 0, nullptr), 0);
  ASSERT_EQ(boot_monitor_fis_op(BOOT_FIS_OP_FINISH_UPDATE, 0, nullptr), 0);
  boot_monitor_stop();
  ASSERT_EQ(start_flash(), 0);
  auto dir = directory();
  ASSERT_TRUE(dir.count("keystore"));
  EXPECT_EQ(dir["keystore"].flash_base, d.flash_base);
  EXPECT_EQ(dir["keystore"].size, d.size);
  EXPECT_EQ(boot_monitor_fis_op(BOOT_FIS_OP_GET, BOOT_FIS_SLOTS, &d), -1);
  EXPECT_EQ(boot_monitor_fis_op(9, 0, &d), -1);
}

TEST_F(BootMonitor, ConfigurationReadsAndWritesByKeyAndType) {
  uint8_t ip[4];
  boot_config_rec rec{"bootp_my_ip", ip, BOOT_CFG_IP, 0};
  ASSERT_EQ(boot_monitor_config_op(BOOT_CFG_OP_READ, &rec), 0);
  const uint8_t fresh[4] = {10, 1, 2, 3};
  memcpy(ip, fresh, 4);
  ASSERT_EQ(boot_monitor_config_op(BOOT_CFG_OP_WRITE, &rec), 0);
  EXPECT_EQ(boot_monitor_config_writes(), 1u);
  // Wrong type and unknown key are refused and write nothing.
  int32_t word = 1;
  boot_config_rec wrong{"bootp_my_ip", &word, BOOT_CFG_INT, 0};
  EXPECT_EQ(boot_monitor_config_op(BOOT_CFG_OP_WRITE, &wrong), -1);
  boot_config_rec unknown{"no_such_key", &word, BOOT_CFG_INT, 0};
  EXPECT_EQ(boot_monitor_config_op(BOOT_CFG_OP_READ, &unknown), -1);
  EXPECT_EQ(boot_monitor_config_writes(), 1u);
  // The value is in flash: it survives a restart of the monitor.
  boot_monitor_stop();
  ASSERT_EQ(start_flash(), 0);
  memset(ip, 0, 4);
  ASSERT_EQ(boot_monitor_config_op(BOOT_CFG_OP_READ, &rec), 0);
  EXPECT_EQ(memcmp(ip, fresh, 4), 0);
  uint8_t esa[6];
  boot_config_rec mac{"eth0_esa", esa, BOOT_CFG_ESA, 0};
  EXPECT_EQ(boot_monitor_config_op(BOOT_CFG_OP_READ, &mac), 0);
}

TEST_F(BootMonitor, DamagedConfigurationBlockFallsBackToDefaults) {
  boot_fis_desc cfg = entry("RedBoot config");
  ASSERT_NE(cfg.size, 0u);
  boot_monitor_stop();
  ASSERT_EQ(flash_nor_open((dir + "/flash.bin").c_str(), TEST_FLASH_SIZE, TEST_FLASH_BLOCK,
                           nullptr),
            FLASH_NOR_OK);
  const uint8_t junk[4] = {0, 0, 0, 0};
  ASSERT_EQ(flash_nor_unlock(cfg.flash_base, 4), FLASH_NOR_OK);
  ASSERT_EQ(flash_nor_program(cfg.flash_base + 8, junk, 4), FLASH_NOR_OK);
  flash_nor_close();
  ASSERT_EQ(start_flash(), 0);
  int32_t baud = 0;
  boot_config_rec rec{"console_baud_rate", &baud, BOOT_CFG_INT, 0};
  ASSERT_EQ(boot_monitor_config_op(BOOT_CFG_OP_READ, &rec), 0);
  EXPECT_EQ(baud, 115200);
}

}  // namespace
