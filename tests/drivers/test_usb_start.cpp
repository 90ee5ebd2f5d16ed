// Start-up of the USB devices: the console commands that plug simulated
// devices in and out, and the setting that attaches devices at start-up.
#include <gtest/gtest.h>

#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "tests/drivers/usb_test_env.h"

namespace {

class UsbStart : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    usb_drivers_start();
  }
  static std::string console(const char *line) { return run_console_command(line); }
};

}  // namespace

TEST_F(UsbStart, ConsoleAttachesListsAndDetachesDevices) {
  std::string out = console("USB_ATTACH j1708");
  int id = 0;
  ASSERT_EQ(sscanf(out.c_str(), "USB: j1708 attached as device %d", &id), 1) << out;
  EXPECT_TRUE(usb_wait_node("UIF0"));
  EXPECT_NE(console("USB_LIST").find(std::to_string(id) + " 2A4F:0010 j1708 jqw1708\r\n"), std::string::npos);
  EXPECT_EQ(console("USB_ATTACH toaster"), "USB: unknown device kind toaster\r\n");
  std::string detach = "USB_DETACH " + std::to_string(id);
  EXPECT_EQ(console(detach.c_str()), "USB: device " + std::to_string(id) + " detached\r\n");
  EXPECT_TRUE(usb_wait_node("UIF0", false));
  EXPECT_EQ(console("USB_DETACH 9999"), "USB: no device 9999\r\n");
  EXPECT_EQ(console("USB_DETACH"), "Detach a USB device (USB_DETACH id)\r\n");
}

TEST_F(UsbStart, SettingAttachesItsDevicesAtStartUp) {
  ASSERT_EQ(set_sysvar("USB_SIM_DEVICES", "mouse, j1708,unknown"), 0);
  usb_drivers_attach_configured();
  EXPECT_TRUE(usb_wait_node("UIF0"));
  bool mouse = false;
  for (const std::string &line : usb_host_list()) mouse = mouse || line.find(" mouse uhid_mouse") != std::string::npos;
  EXPECT_TRUE(mouse);
  set_sysvar("USB_SIM_DEVICES", "");
}
