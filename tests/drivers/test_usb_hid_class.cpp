// HID class drivers over the host-stack stand-in: a boot mouse and a touch
// screen attached on the simulated bus become pointer nodes whose events
// follow their reports; a keyboard's keys are logged.
#include <gtest/gtest.h>

#include "drivers/usb_hid_class.h"
#include "drivers/usb_mouse.h"
#include "tests/drivers/usb_test_env.h"

namespace {

// Adds reading of pointer events to the USB fixture. The tests compare the complete list that
// wait_events returns, so an unexpected extra event in it fails them as much as a missing one.
class UsbHidClass : public UsbTest {
 protected:
  std::vector<uint32_t> wait_events(fs_dte *e, size_t count) {
    std::vector<uint32_t> got;
    // The number of reads is bounded, so missing events end in a failed comparison and not in a
    // hang. One read may bring several events, so the list can grow past count.
    for (int i = 0; i < 200 && got.size() < count; i++) {
      uint32_t w[64];
      int status = 0;
      int n = fs_device_read(e, 0, sizeof w, w, 10, &status);
      // n is in bytes and each event takes four. A negative n adds nothing.
      for (int k = 0; k < n / 4; k++) got.push_back(w[k]);
    }
    return got;
  }
};

// The code goes into the upper half and the value, cut to 16 bits, into the lower: word(2, -3) is
// 0x0002FFFD. Without the mask the sign bits would overwrite the code.
uint32_t word(int code, int value) { return uint32_t(code) << 16 | (uint32_t(value) & 0xFFFF); }

}  // namespace

TEST(UsbHidField, ValuesAtBitPositions) {
  const uint8_t r[4] = {0x81, 0xFF, 0x34, 0x12};
  struct field_case {
    uint32_t position, size;
    bool is_signed;
    int32_t want;
  };
  // Fields are little-endian bit runs, so 16 bits at position 16 give 0x1234. The field at 24 runs
  // past the four bytes and keeps just the bits that exist, 0x12; one wholly outside, or of size
  // 0, gives 0.
  const field_case cases[] = {
      {0, 1, false, 1}, {1, 1, false, 0}, {7, 1, false, 1}, {8, 8, true, -1}, {8, 8, false, 255},
      {16, 16, false, 0x1234}, {0, 3, false, 1}, {24, 16, false, 0x12}, {40, 8, false, 0}, {0, 0, false, 0},
  };
  for (const field_case &c : cases)
    EXPECT_EQ(usb_hid_field_value(r, 4, c.position, c.size, c.is_signed), c.want) << c.position << "/" << c.size;
}

TEST_F(UsbHidClass, BootMouseMovesAndClicks) {
  usb_sim_device *mouse = usb_sim_mouse_create();
  int id = attach(mouse);
  std::string node = "MOUS_uhid_mouse" + std::to_string(id);
  fs_dte *e = open(node);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(usb_sim_mouse_move(mouse, 0, 5, -3), 0);
  ASSERT_EQ(usb_sim_mouse_move(mouse, 0, -1, 0), 0);
  // Two reports give three events, because the second has no vertical movement and an axis at 0
  // sends none.
  EXPECT_EQ(wait_events(e, 3), (std::vector<uint32_t>{word(1, 5), word(2, -3), word(1, -1)}));
  // Press and release of the left button: a click once the timer ends.
  usb_sim_mouse_move(mouse, 1, 0, 0);
  usb_sim_mouse_move(mouse, 0, 0, 0);
  EXPECT_EQ(wait_events(e, 2), (std::vector<uint32_t>{word(0x11, 1), word(0x11, 0)}));
}

TEST_F(UsbHidClass, TouchScreenGivesCalibratedAbsolutePositions) {
  usb_sim_device *touch = usb_sim_touch_create();
  int id = attach(touch);
  fs_dte *e = open("TSCREEN_uhid_touch" + std::to_string(id));
  ASSERT_NE(e, nullptr);
  usb_mouse_id_arg arg{};
  snprintf(arg.text, sizeof arg.text, "front panel");
  int status = 0;
  ASSERT_EQ(fs_device_ioctl(e, IOC_MOUSE_SET_ID, &arg, &status), 0);  // default scaling 0.1
  // Scaled by 0.1, the raw position 1000, 2500 becomes 100, 250.
  ASSERT_EQ(usb_sim_touch_report(touch, 0, 1000, 2500), 0);
  EXPECT_EQ(wait_events(e, 2), (std::vector<uint32_t>{word(8, 100), word(9, 250)}));
}

TEST_F(UsbHidClass, DetachRemovesThePointerNode) {
  int id = attach(usb_sim_mouse_create());
  std::string node = "MOUS_uhid_mouse" + std::to_string(id);
  // The node has to be seen first; otherwise its absence after the detach would prove nothing.
  ASSERT_TRUE(usb_wait_node(node));
  ASSERT_EQ(usb_host_detach(id), 0);
  EXPECT_TRUE(usb_wait_node(node, false));
}

TEST_F(UsbHidClass, KeyboardKeysAreLogged) {
  drivers_log log;
  usb_sim_device *kbd = usb_sim_keyboard_create();
  attach(kbd);
  const uint8_t keys[6] = {0x04, 0, 0, 0, 0, 0};
  ASSERT_EQ(usb_sim_keyboard_keys(kbd, 0x02, keys), 0);
  EXPECT_TRUE(log.wait_for("USB_KBD: key 0x4 down, modifiers 0x2")) << log.seen();
}
