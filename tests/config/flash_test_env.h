// Shared set-up of the flash, record and secret tests: a temporary data
// folder with a small flash chip laid out by the boot monitor, the caches
// of the layers above emptied, and a reader of the log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "config/flash.h"
#include "config/redboot.h"
#include "config/secrets.h"
#include "core/log/logger.h"
#include "platform/boot_monitor.h"
#include "platform/flash_nor.h"
#include "tests/test_log.h"

using flash_log_capture = test_log::log_reader;

constexpr uint32_t TEST_FLASH_SIZE = 1u << 20;
constexpr uint32_t TEST_FLASH_BLOCK = 16u << 10;

// A fresh flash in a temporary folder for each test.
class flash_env : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/unit-flash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    g_config.cfg_no_flash = 0;
    g_config.cfg_eth_ports = 1;
    snprintf(g_config.platform, sizeof g_config.platform, "NVR16");
    boot_monitor_set_banner(boot_monitor_default_banner());
    ASSERT_EQ(start_flash(), 0);
    redboot_parse_version();
    secrets_set_dir(dir.c_str());
    eeprom_reset();
  }

  void TearDown() override {
    flash_set_wdog_ops(nullptr);
    boot_monitor_stop();
    flash_reset_cache();
    secrets_set_dir(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // (Re)starts the boot monitor on the folder's flash, as after a restart.
  int start_flash() {
    flash_reset_cache();
    return boot_monitor_start((dir + "/flash.bin").c_str(), TEST_FLASH_SIZE, TEST_FLASH_BLOCK);
  }

  // Base and size of a partition straight from the directory.
  boot_fis_desc entry(const char *name) {
    boot_fis_desc d{};
    int n = boot_monitor_fis_op(BOOT_FIS_OP_COUNT, 0, nullptr);
    for (int i = 0; i < n; i++) {
      boot_fis_desc e;
      if (boot_monitor_fis_op(BOOT_FIS_OP_GET, i, &e) == 0 &&
          strncmp(e.name, name, BOOT_FIS_NAME_SIZE) == 0)
        return e;
    }
    return d;
  }
};
