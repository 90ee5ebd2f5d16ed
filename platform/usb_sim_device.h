// Simulated USB devices behind the host-stack stand-in (platform/usb_host.h):
// the common device record and its operations, and the makers of the
// devices the unit meets: a boot mouse, a boot keyboard, a touch screen,
// the J1708 vehicle-bus module (application firmware and its DFU boot
// loader), and the TUSB926x and OXU310x bridge chips.
//
// A device answers control requests and OUT transfers through its
// operations and sends interrupt IN reports with usb_sim_interrupt_in.
// Each device's own lock guards its model state; the kit calls into a
// device without holding its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb_host.h"

struct usb_sim_device;

struct usb_sim_ops {
  // A control request: 0 with *actual bytes in data (IN) or taken (OUT),
  // or a kit status (USB_ERR_STALLED for a request the device refuses).
  int (*control)(usb_sim_device *sim, const usb_setup *setup, uint8_t *data, int *actual);
  // An OUT transfer on endpoint: 0 with *actual, or a status. May wait (the
  // device is slow); timeout_ms bounds it.
  int (*transfer_out)(usb_sim_device *sim, uint8_t endpoint, const uint8_t *data, int length, int *actual,
                      int timeout_ms);
  // Frees the model (may be empty).
  void (*destroy)(usb_sim_device *sim);
};

struct usb_sim_device {
  const usb_sim_ops *ops;
  std::string kind;  // "mouse", "j1708", ...
  usb_device_desc device{};
  std::vector<usb_config_desc> configs;
  std::vector<std::string> strings;  // index 1 = strings[0]; empty entries do not exist
  std::vector<uint8_t> report_desc;  // of interface 0, when a HID interface
  int id = 0;                        // the kit's id while attached
  bool gone = false;                 // unplugged: transfers fail
  std::mutex lock;
  std::condition_variable changed;
  virtual ~usb_sim_device() = default;
};

// Sends an interrupt IN report to the pipe open on endpoint: 0, or
// USB_ERR_IO when no enabled pipe listens.
int usb_sim_interrupt_in(usb_sim_device *sim, uint8_t endpoint, const uint8_t *data, int length);

// ---- HID input devices ------------------------------------------------------
usb_sim_device *usb_sim_mouse_create();
usb_sim_device *usb_sim_keyboard_create();
usb_sim_device *usb_sim_touch_create();
// A boot-protocol mouse report: buttons, dx, dy (-127..127).
int usb_sim_mouse_move(usb_sim_device *sim, int buttons, int dx, int dy);
// A touch report: tip switch and absolute x, y (0..4095).
int usb_sim_touch_report(usb_sim_device *sim, int touching, int x, int y);
// A boot keyboard report: modifiers and up to six key codes.
int usb_sim_keyboard_keys(usb_sim_device *sim, int modifiers, const uint8_t keys[6]);

// ---- the J1708 module --------------------------------------------------------
constexpr uint16_t USB_SIM_SYSTEM_VENDOR = 0x2A4F;  // the unit maker's vendor id
constexpr uint16_t USB_SIM_J1708_PRODUCT = 0x0010;
constexpr uint16_t USB_SIM_ATMEL_VENDOR = 0x03EB;
constexpr uint16_t USB_SIM_ATMEL_DFU_PRODUCT = 0x2FF9;
constexpr int USB_SIM_J1708_FLASH = 0x10000;       // bytes of the module's flash
constexpr int USB_SIM_J1708_BOOT_START = 0xE000;   // the boot loader's own area
// The four bytes after report id 3 of the feature report that restarts the
// module into its boot loader.
constexpr uint8_t USB_SIM_J1708_BOOT_PATTERN[4] = {0x42, 0x4F, 0x4F, 0x54};

// A module in its application firmware (boot_loader 0) or in its boot loader.
usb_sim_device *usb_sim_j1708_create(int boot_loader);
// A bus message arriving at the module: sent to the unit as a 28-byte report.
int usb_sim_j1708_receive(usb_sim_device *sim, const uint8_t *report, int length);
// Messages the unit sent, oldest first (taken).
std::vector<std::vector<uint8_t>> usb_sim_j1708_sent(usb_sim_device *sim);
// While held, OUT transfers wait (a slow bus) until released or timed out.
void usb_sim_j1708_hold_writes(usb_sim_device *sim, bool hold);
// The module's flash (64 KB; the boot loader's area is never blank).
std::vector<uint8_t> usb_sim_j1708_flash(usb_sim_device *sim);
// How often the application area was erased, and whether it runs the
// boot loader now.
int usb_sim_j1708_erase_count(usb_sim_device *sim);
int usb_sim_j1708_in_boot_loader(usb_sim_device *sim);

// ---- bridge chips -------------------------------------------------------------
usb_sim_device *usb_sim_tusb926x_create();
struct usb_sim_tusb_state {
  std::vector<std::vector<uint8_t>> reports;  // output reports received, in order
  std::vector<uint8_t> image;                 // the bulk download
  int port_requests = 0;
};
usb_sim_tusb_state usb_sim_tusb926x_state(usb_sim_device *sim);

// An OXU310x with a serial flash of JEDEC id jedec (0 answers 0xFF: no
// JEDEC read, the older 0x90 read gives 0xBF and device).
usb_sim_device *usb_sim_oxu310x_create(uint32_t jedec, uint8_t sst_device);
struct usb_sim_oxu_state {
  std::vector<uint8_t> flash;             // the chip's serial flash
  std::vector<uint8_t> params;            // the 16 bytes of operating parameters
  std::vector<uint32_t> erased_sectors;   // erase addresses, in order
  std::vector<int> piece_sizes;           // bytes of each upload piece
  int resets = 0;                          // upload address 0x80000000 seen
};
usb_sim_oxu_state usb_sim_oxu310x_state(usb_sim_device *sim);
// A flash cell that keeps bit 0 set whatever is programmed (a worn part).
void usb_sim_oxu310x_stuck_bit(usb_sim_device *sim, uint32_t address);

// A device by kind name ("mouse", "keyboard", "touch", "j1708", "j1708boot",
// "tusb926x", "oxu310x"), or NULL.
usb_sim_device *usb_sim_create(const char *kind);
