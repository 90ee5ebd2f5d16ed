// Shared set-up of the USB tests: the host-stack stand-in and the class
// drivers started once, devices attached through the simulated bus and
// detached when the test ends, and waits for device-table nodes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/usb_start.h"
#include "fs/fs_api.h"
#include "platform/usb_host.h"
#include "platform/usb_sim_device.h"
#include "tests/drivers/drivers_test_util.h"

inline bool usb_node_exists(const std::string &name) {
  fs_device_desc *list = nullptr;
  int n = fs_device_list(0, &list, 0);
  bool found = false;
  for (int i = 0; i < n; i++) found = found || name == list[i].name;
  fs_list_free(list);
  return found;
}

// Waits (bounded) until the node exists (or, with present false, is gone).
inline bool usb_wait_node(const std::string &name, bool present = true, int max_ms = 3000) {
  for (int i = 0; i < max_ms / 5; i++) {
    if (usb_node_exists(name) == present) return true;
    os_nanosleep(0, 5000000);
  }
  return usb_node_exists(name) == present;
}

class UsbTest : public ::testing::Test {
 protected:
  std::vector<fs_dte *> opened;
  void SetUp() override {
    drivers_test_power_on();
    ASSERT_EQ(usb_drivers_register(), 0);
  }
  void TearDown() override {
    for (fs_dte *e : opened) fs_device_close(e);
    opened.clear();
    usb_host_reset();
    // Every module and pointer node goes with its device.
    for (int i = 0; i < 600; i++) {
      fs_device_desc *list = nullptr;
      int n = fs_device_list(0x31040800, &list, 0);
      fs_list_free(list);
      if (n <= 0) break;
      os_nanosleep(0, 5000000);
    }
  }
  int attach(usb_sim_device *sim) {
    int id = usb_host_attach(sim);
    EXPECT_GT(id, 0);
    return id;
  }
  fs_dte *open(const std::string &name) {
    EXPECT_TRUE(usb_wait_node(name)) << name;
    int status = 0;
    fs_dte *e = fs_device_open(name.c_str(), &status);
    EXPECT_NE(e, nullptr) << name << " status " << status;
    if (e) opened.push_back(e);
    return e;
  }
  void close(fs_dte *e) {
    fs_device_close(e);
    for (auto it = opened.begin(); it != opened.end(); ++it)
      if (*it == e) {
        opened.erase(it);
        break;
      }
  }
};
