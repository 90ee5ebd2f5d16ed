// Pointer device layer (`USB_MOUSE`): between the pointer drivers (the USB
// mouse and touch-screen class drivers, a serial touch screen) and the
// applications. Each registered device gets a node in the /tool device
// table ("MOUS_%s", "TSCREEN_%s", "TPAD_%s"), a queue of 32-bit input
// events (code << 16 | value) that the browser reads, the click timing of
// its buttons, and a per-device affine calibration kept in files under
// the calibration directory ("/APPDRIVE/SYS_DATA/DEV_CAL/").
//
// Install states of a device: pending (queued with the install request)
// -> MOUSE_STATE_INSTALLED (node in the device table) or
// MOUSE_STATE_INSTALL_FAIL -> MOUSE_STATE_DISCON added at unregister
// (remove pending) -> removed: the table's remove operation frees it.
// The register thread "MOUSE" makes every transition but DISCON, which
// _usb_unregister_mouse sets.
//
// Button machine per button (state 0 idle): idle + press -> 1 (timer
// started); 1 + release -> 2; 1 + timer -> 3, queue 1; 2 + press -> 3,
// queue 2 (double press); 2 + timer -> 0, queue 1 then 0; 3 + release -> 0,
// queue 0.
//
// Calibration file "<dir><node>.CAL", text lines:
//   $0x<type code %8.8X>/<id1 %.9s>/<id2 %.17s>/<id3 %.5s>/    key line
//   ><identification text>/A,B,D,E,C,F   each "%+12.4e"           under its key
//
// Lock: g_lock (the stand-in for masking interrupts) guards the pending
// list, every device's ring, positions, button states and click position.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t USB_MOUSE_MAGIC = 0x4D4F5553;  // "MOUS"
constexpr uint32_t USB_MOUSE_TYPE_MOUSE = 0x31040802;
constexpr uint32_t USB_MOUSE_TYPE_TSCREEN = 0x31040803;
constexpr uint32_t USB_MOUSE_TYPE_TPAD = 0x31040804;
constexpr uint32_t USB_KEYBOARD_TYPE = 0x31040801;

constexpr uint16_t MOUSE_STATE_INSTALLED = 0x0001;
constexpr uint16_t MOUSE_STATE_INSTALL_FAIL = 0x0002;
constexpr uint16_t MOUSE_STATE_OWN_CAL = 0x0004;
constexpr uint16_t MOUSE_STATE_SEM = 0x0100;
constexpr uint16_t MOUSE_STATE_FLAG = 0x0200;
constexpr uint16_t MOUSE_STATE_TIMERS = 0x0400;
constexpr uint16_t MOUSE_STATE_DISCON = 0x8000;

constexpr int USB_MOUSE_RING = 128;       // event words
constexpr int USB_MOUSE_BUTTONS = 8;
constexpr int USB_MOUSE_CLICK_MS = 100;   // button timer
constexpr int USB_MOUSE_DEVICES = 32;
constexpr int USB_MOUSE_LIMIT = 16383;    // positions and calibrated values

// ioctl codes of the device node.
constexpr uint32_t IOC_MOUSE_SET_MODE = 0x4004A300;
constexpr uint32_t IOC_MOUSE_GET_MODE = 0x8004A301;
constexpr uint32_t IOC_MOUSE_GET_CLICK = 0x8008A302;
constexpr uint32_t IOC_MOUSE_SET_ID = 0xC044A303;
constexpr uint32_t IOC_MOUSE_SET_CAL = 0x4018A304;
constexpr uint32_t IOC_MOUSE_INFO = 0x807C0000;

// Event kinds a driver passes to usb_mouse_event (low byte).
constexpr int USB_MOUSE_EV_REL = 1;      // value dx (low 16) | dy (high 16)
constexpr int USB_MOUSE_EV_ABS = 17;     // value x (low 16) | y (high 16)
constexpr int USB_MOUSE_EV_BUTTON = 33;  // + button 0-7, value non-zero pressed
constexpr int USB_MOUSE_EV_CLICK = 49;   // + 0-7, passed on with the low byte

// Event codes queued (upper 16 bits of an event word).
constexpr int USB_MOUSE_CODE_REL_X = 1;
constexpr int USB_MOUSE_CODE_REL_Y = 2;
constexpr int USB_MOUSE_CODE_ABS_X = 8;
constexpr int USB_MOUSE_CODE_ABS_Y = 9;
constexpr int USB_MOUSE_CODE_BUTTON = 0x11;  // + button

// Filled by the class driver and kept by it.
struct usb_mouse_reg {
  uint16_t kind;  // 3 or 6 touch screen, 4 touch pad, other values mouse
  uint16_t vendor;
  uint16_t product;
  uint16_t version;
  char id1[10];
  char id2[18];
  char id3[6];
  char name[21];
  int (*enable)(void *arg);   // 0 or a status
  int (*disable)(void *arg);  // 0 or a status
  void *arg;
  int no_lock;  // the callbacks may run without the USB stack's lock
};

// ioctl arguments.
struct usb_mouse_id_arg {
  char text[64];
  int32_t status;
};
static_assert(sizeof(usb_mouse_id_arg) == 0x44, "identification argument is 68 bytes");
struct usb_mouse_cal_point {
  int16_t raw_x, raw_y, target_x, target_y;
};
struct usb_mouse_cal_arg {
  usb_mouse_cal_point points[3];
};
static_assert(sizeof(usb_mouse_cal_arg) == 0x18, "calibration argument is 24 bytes");

struct usb_mouse_dev;

// Once: the pending list, the "USB_MOUSE" flag group and the "MOUSE" thread.
void _usb_init_mouse();
// Queues a new device for installation: 0, or 7 when memory runs out.
int _usb_register_mouse(usb_mouse_dev **out, const usb_mouse_reg *reg);
// Marks the device disconnected and queues its removal.
void _usb_unregister_mouse(usb_mouse_dev *dev);
int _usb_uninit_mouse();
// A raw event of a driver.
void usb_mouse_event(usb_mouse_dev *dev, int kind, uint32_t value);

// The calibration transform of a device: each result rounded to the
// nearest integer and limited to +-16383.
void usb_mouse_transform(const usb_mouse_dev *dev, int x, int y, int *out_x, int *out_y);
// The record's node name and install state (tests, diagnostics).
const char *usb_mouse_node_name(const usb_mouse_dev *dev);
uint16_t usb_mouse_state(const usb_mouse_dev *dev);
// Coefficients A, B, D, E, C, F.
void usb_mouse_coefficients(const usb_mouse_dev *dev, float out[6]);
// The directory of the calibration files (with its trailing '/'); tests
// point it elsewhere.
void usb_mouse_set_cal_dir(const std::string &dir);
const std::string &usb_mouse_cal_dir();
// Node-name text: '/', ' ' and every character other than letters, digits,
// '-' and '_' become '_' (the name becomes a file name).
std::string usb_mouse_sanitise(const char *text, size_t max);
