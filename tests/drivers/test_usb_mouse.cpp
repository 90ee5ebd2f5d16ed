// Pointer device layer: registration and the device node, event words,
// the button machine, 3-point calibration and the .CAL files (on a host
// directory mounted into the file system).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/usb_mouse.h"
#include "fs/fs_api.h"
#include "platform/fileio.h"
#include "tests/drivers/drivers_test_util.h"

namespace {

int g_enables = 0, g_disables = 0;
int count_enable(void *) { return ++g_enables, 0; }
int count_disable(void *) { return ++g_disables, 0; }

class UsbMouse : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string mount;
  std::vector<usb_mouse_dev *> devices;
  std::vector<fs_dte *> open_nodes;

  void SetUp() override {
    drivers_test_power_on();
    _usb_init_mouse();
    static int n = 0;
    mount = "/mcal" + std::to_string(n++);
    ASSERT_EQ(fileio_mount(dir.path.c_str(), mount.c_str(), "hostdir"), 0);
    std::filesystem::create_directories(dir.path + "/DEV_CAL");
    usb_mouse_set_cal_dir(mount + "/DEV_CAL/");
  }
  void TearDown() override {
    for (fs_dte *e : open_nodes) fs_device_close(e);
    for (usb_mouse_dev *d : devices) _usb_unregister_mouse(d);
    // The register thread removes them; wait until every node is gone.
    for (int i = 0; i < 200; i++) {
      fs_device_desc *list = nullptr;
      int n = fs_device_list(0x31040800, &list, 0);
      fs_list_free(list);
      if (n <= 0) break;
      os_nanosleep(0, 5000000);
    }
    fileio_umount(mount.c_str());
  }

  usb_mouse_dev *add(uint16_t kind, const char *name, const char *id2 = "Sim Pointer") {
    usb_mouse_reg reg{};
    reg.kind = kind;
    reg.vendor = 0x1234;
    reg.product = 0x5678;
    reg.version = 0x0100;
    snprintf(reg.id1, sizeof reg.id1, "SIM");
    snprintf(reg.id2, sizeof reg.id2, "%s", id2);
    snprintf(reg.id3, sizeof reg.id3, "1.00");
    snprintf(reg.name, sizeof reg.name, "%s", name);
    reg.enable = count_enable;
    reg.disable = count_disable;
    usb_mouse_dev *d = nullptr;
    EXPECT_EQ(_usb_register_mouse(&d, &reg), 0);
    for (int i = 0; i < 500 && !(usb_mouse_state(d) & (MOUSE_STATE_INSTALLED | MOUSE_STATE_INSTALL_FAIL)); i++)
      os_nanosleep(0, 2000000);
    EXPECT_EQ(usb_mouse_state(d) & (MOUSE_STATE_INSTALLED | MOUSE_STATE_INSTALL_FAIL), MOUSE_STATE_INSTALLED);
    devices.push_back(d);
    return d;
  }
  fs_dte *open(usb_mouse_dev *d) {
    int status = 0;
    fs_dte *e = fs_device_open(usb_mouse_node_name(d), &status);
    EXPECT_NE(e, nullptr) << status;
    if (e) open_nodes.push_back(e);
    return e;
  }
  // Every event word queued now.
  std::vector<uint32_t> events(fs_dte *e) {
    uint32_t words[USB_MOUSE_RING];
    int status = 0;
    int n = fs_device_read(e, 0, sizeof words, words, 0, &status);
    if (n < 0) return {};
    return std::vector<uint32_t>(words, words + n / 4);
  }
  void set_id(fs_dte *e, const char *text) {
    usb_mouse_id_arg arg{};
    snprintf(arg.text, sizeof arg.text, "%s", text);
    int status = 0;
    ASSERT_EQ(fs_device_ioctl(e, IOC_MOUSE_SET_ID, &arg, &status), 0);
  }
  int calibrate(fs_dte *e, const usb_mouse_cal_arg &cal) {
    int status = 0;
    usb_mouse_cal_arg copy = cal;
    return fs_device_ioctl(e, IOC_MOUSE_SET_CAL, &copy, &status) == 0 ? 0 : status;
  }
  std::string file(const char *name) {
    std::ifstream in(dir.path + "/DEV_CAL/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

bool node_exists(const char *name) {
  fs_device_desc *list = nullptr;
  int n = fs_device_list(0, &list, 0);
  bool found = false;
  for (int i = 0; i < n; i++) found = found || strcmp(list[i].name, name) == 0;
  fs_list_free(list);
  return found;
}

uint32_t word(int code, int value) { return uint32_t(code) << 16 | (uint32_t(value) & 0xFFFF); }

}  // namespace

TEST_F(UsbMouse, TouchScreenDefaultScalingGivesAbsoluteEvents) {
  drivers_log log;
  usb_mouse_dev *d = add(3, "TS1");
  EXPECT_STREQ(usb_mouse_node_name(d), "TSCREEN_TS1");
  fs_dte *e = open(d);
  EXPECT_GE(g_enables, 1);
  set_id(e, "monitor 1");
  EXPECT_TRUE(log.wait_for(" using default scaling")) << log.seen();
  usb_mouse_event(d, USB_MOUSE_EV_ABS, 100 | 200u << 16);
  EXPECT_EQ(events(e), (std::vector<uint32_t>{word(8, 10), word(9, 20)}));
}

TEST_F(UsbMouse, RelativeMovesRoundToNearestSoSmallNegativeStepsAreKept) {
  // Truncating x + 0.5 toward zero made a step of -1 vanish, so the pointer
  // drifted one way only.
  usb_mouse_dev *d = add(1, "M1");
  fs_dte *e = open(d);
  usb_mouse_event(d, USB_MOUSE_EV_REL, 0xFFFF | 0x0001u << 16);  // dx -1, dy +1
  usb_mouse_event(d, USB_MOUSE_EV_REL, 0);                          // nothing to queue
  usb_mouse_event(d, USB_MOUSE_EV_REL, 3 | 0xFFFDu << 16);
  EXPECT_EQ(events(e), (std::vector<uint32_t>{word(1, -1), word(2, 1), word(1, 3), word(2, -3)}));
}

TEST_F(UsbMouse, PassedOnKindsAndUnknownKinds) {
  drivers_log log;
  usb_mouse_dev *d = add(1, "M2");
  fs_dte *e = open(d);
  usb_mouse_event(d, 5, 0x12345);
  usb_mouse_event(d, 20, 7);
  usb_mouse_event(d, 50, 0x1FF);
  usb_mouse_event(d, 99, 1);
  EXPECT_EQ(events(e), (std::vector<uint32_t>{word(5, 0x2345), word(11, 7), word(0x12, 0xFF)}));
  EXPECT_TRUE(log.wait_for("unrecognised event type 0x63, val 0x1"));
}

TEST_F(UsbMouse, FullRingDropsTheOldestEvent) {
  usb_mouse_dev *d = add(1, "M3");
  fs_dte *e = open(d);
  for (int i = 0; i < USB_MOUSE_RING + 1; i++) usb_mouse_event(d, 3, uint32_t(i));
  std::vector<uint32_t> got = events(e);
  ASSERT_EQ(got.size(), size_t(USB_MOUSE_RING));
  EXPECT_EQ(got.front(), word(3, 1));
  EXPECT_EQ(got.back(), word(3, USB_MOUSE_RING));
}

TEST_F(UsbMouse, ReadErrorsFollowTheTimeOut) {
  usb_mouse_dev *d = add(1, "M4");
  fs_dte *e = open(d);
  uint32_t w[4];
  int status = 0;
  EXPECT_EQ(fs_device_read(e, 0, sizeof w, w, 0, &status), -1);
  EXPECT_EQ(status, 11);
  EXPECT_EQ(fs_device_read(e, 0, sizeof w, w, 30, &status), -1);
  EXPECT_EQ(status, 11);
  usb_mouse_event(d, 4, 9);
  EXPECT_EQ(fs_device_read(e, 0, sizeof w, w, -1, &status), 4);
  EXPECT_EQ(w[0], word(4, 9));
  EXPECT_EQ(fs_device_write(e, 0, 4, w, 0, &status), -1);
  EXPECT_EQ(status, 95);
}

TEST_F(UsbMouse, ClickWithinTheTimerGivesPressThenRelease) {
  usb_mouse_dev *d = add(1, "M5");
  fs_dte *e = open(d);
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON, 1);
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON, 0);
  EXPECT_TRUE(events(e).empty());
  std::vector<uint32_t> got;
  for (int i = 0; i < 300 && got.size() < 2; i++) {
    os_nanosleep(0, 5000000);
    auto more = events(e);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{word(0x11, 1), word(0x11, 0)}));
}

TEST_F(UsbMouse, SecondPressWithinTheTimerIsADoublePress) {
  usb_mouse_dev *d = add(1, "M6");
  fs_dte *e = open(d);
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON + 2, 1);
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON + 2, 0);
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON + 2, 1);
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON + 2, 0);
  EXPECT_EQ(events(e), (std::vector<uint32_t>{word(0x13, 2), word(0x13, 0)}));
}

TEST_F(UsbMouse, HeldButtonGivesPressAfterTheTimer) {
  usb_mouse_dev *d = add(6, "TS2");
  fs_dte *e = open(d);
  usb_mouse_event(d, USB_MOUSE_EV_ABS, 40 | 50u << 16);
  events(e);
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON, 1);
  std::vector<uint32_t> got;
  for (int i = 0; i < 300 && got.empty(); i++) {
    os_nanosleep(0, 5000000);
    got = events(e);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{word(0x11, 1)}));
  usb_mouse_event(d, USB_MOUSE_EV_BUTTON, 0);
  EXPECT_EQ(events(e), (std::vector<uint32_t>{word(0x11, 0)}));
  int16_t click[4];
  int status = 0;
  ASSERT_EQ(fs_device_ioctl(e, IOC_MOUSE_GET_CLICK, click, &status), 0);
  EXPECT_EQ(click[0], 40);
  EXPECT_EQ(click[1], 50);
}

TEST_F(UsbMouse, ThreePointCalibrationIsExactOnItsPoints) {
  struct cal_case {
    const char *what;
    usb_mouse_cal_arg cal;
  };
  const cal_case cases[] = {
      {"scale 4096 to 800 x 600", {{{200, 300, 40, 44}, {3900, 400, 762, 59}, {2000, 3800, 391, 557}}}},
      {"axes swapped", {{{100, 100, 100, 100}, {1100, 100, 100, 1100}, {100, 1100, 1100, 100}}}},
      {"mirrored with offset", {{{0, 0, 800, 0}, {4000, 0, 0, 0}, {0, 3000, 800, 600}}}},
      {"negative targets", {{{500, 500, -300, -200}, {1500, 600, 700, -150}, {700, 1800, -80, 900}}}},
  };
  usb_mouse_dev *d = add(3, "TS3");
  fs_dte *e = open(d);
  set_id(e, "panel");
  for (const cal_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(calibrate(e, c.cal), 0);
    EXPECT_TRUE(usb_mouse_state(d) & MOUSE_STATE_OWN_CAL);
    for (const usb_mouse_cal_point &p : c.cal.points) {
      int x, y;
      usb_mouse_transform(d, p.raw_x, p.raw_y, &x, &y);
      EXPECT_EQ(x, p.target_x);
      EXPECT_EQ(y, p.target_y);
    }
  }
}

TEST_F(UsbMouse, BadTrianglesAreRefused) {
  struct bad_case {
    usb_mouse_cal_arg cal;
    const char *line;
  };
  const bad_case cases[] = {
      {{{{0, 0, 0, 0}, {50, 0, 500, 0}, {0, 50, 0, 500}}}, "USB_MOUSE: check_valid_triangle, fail too small"},
      {{{{0, 0, 0, 0}, {1000, 0, 500, 0}, {0, 50, 0, 500}}}, "USB_MOUSE: check_valid_triangle, fail aspect ratio"},
      {{{{0, 0, 0, 0}, {1000, 1000, 500, 0}, {500, 520, 0, 500}}}, "USB_MOUSE: check_valid_triangle, fail area"},
      {{{{0, 0, 0, 0}, {500, 0, 50, 0}, {0, 500, 0, 50}}}, "USB_MOUSE: check_valid_triangle, fail too small"},
  };
  usb_mouse_dev *d = add(3, "TS4");
  fs_dte *e = open(d);
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.line);
    drivers_log log;
    EXPECT_EQ(calibrate(e, c.cal), 22);
    EXPECT_TRUE(log.wait_for(c.line)) << log.seen();
  }
  float k[6];
  usb_mouse_coefficients(d, k);
  EXPECT_EQ(k[0], 1.0f);
}

TEST_F(UsbMouse, CalibrationFileRoundTripsWithinItsPrecision) {
  usb_mouse_dev *d = add(3, "TS5");
  fs_dte *e = open(d);
  set_id(e, "monitor/2 A ");
  const usb_mouse_cal_arg cal = {{{123, 456, 10, 20}, {3777, 321, 790, 31}, {2000, 3500, 400, 580}}};
  ASSERT_EQ(calibrate(e, cal), 0);
  float want[6];
  usb_mouse_coefficients(d, want);
  std::string text = file("TSCREEN_TS5.CAL");
  EXPECT_EQ(text.rfind("$0x31040803/SIM/Sim Pointer/1.00/\n>monitor_2_A/", 0), 0u) << text;

  // A second device of the same kind and name loads the coefficients again.
  fs_device_close(e);
  open_nodes.clear();
  _usb_unregister_mouse(d);
  devices.clear();
  for (int i = 0; i < 200 && node_exists("TSCREEN_TS5"); i++) os_nanosleep(0, 5000000);
  ASSERT_FALSE(node_exists("TSCREEN_TS5"));
  usb_mouse_dev *d2 = add(3, "TS5");
  fs_dte *e2 = open(d2);
  set_id(e2, "monitor/2 A");
  EXPECT_TRUE(usb_mouse_state(d2) & MOUSE_STATE_OWN_CAL);
  float got[6];
  usb_mouse_coefficients(d2, got);
  for (int i = 0; i < 6; i++) EXPECT_NEAR(got[i], want[i], std::fabs(want[i]) * 1e-4 + 1e-30) << i;
}

TEST_F(UsbMouse, RecordWithZeroCoefficientsIsRejected) {
  drivers_log log;
  {
    std::ofstream out(dir.path + "/DEV_CAL/TSCREEN_TS6.CAL");
    out << "$0x31040803/SIM/Sim Pointer/1.00/\n>panel/+0.0000e+00,+0.0000e+00,+0.0000e+00,+0.0000e+00,+5.0e+00,+5.0e+00\n";
  }
  usb_mouse_dev *d = add(3, "TS6");
  fs_dte *e = open(d);
  set_id(e, "panel");
  EXPECT_FALSE(usb_mouse_state(d) & MOUSE_STATE_OWN_CAL);
  EXPECT_TRUE(log.wait_for("using default scaling"));
  float k[6];
  usb_mouse_coefficients(d, k);
  EXPECT_EQ(k[0], 0.1f);
}

TEST_F(UsbMouse, StoringKeepsOtherEntriesOfALargeFile) {
  // A file over 65535 bytes used to be rewritten with the new entry only.
  std::string other;
  {
    std::ofstream out(dir.path + "/DEV_CAL/TSCREEN_TS7.CAL");
    out << "$0x31040803/OTHER/Panel/2.00/\n";
    for (int i = 0; i < 1200; i++) {
      char line[128];
      snprintf(line, sizeof line, ">screen%04d/+1.0000e+00,+0.0000e+00,+0.0000e+00,+1.0000e+00,+0.0000e+00,+0.0000e+00\n",
               i);
      out << line;
    }
    out << "$0x31040803/SIM/Sim Pointer/1.00/\n>old/+2.0000e+00,+0.0000e+00,+0.0000e+00,+2.0000e+00,+0.0000e+00,+0.0000e+00\n";
  }
  ASSERT_GT(std::filesystem::file_size(dir.path + "/DEV_CAL/TSCREEN_TS7.CAL"), 65535u);
  usb_mouse_dev *d = add(3, "TS7");
  fs_dte *e = open(d);
  set_id(e, "new");
  ASSERT_EQ(calibrate(e, {{{100, 100, 10, 10}, {3000, 200, 700, 20}, {1500, 3000, 350, 560}}}), 0);
  std::string text = file("TSCREEN_TS7.CAL");
  EXPECT_NE(text.find(">screen0000/"), std::string::npos);
  EXPECT_NE(text.find(">screen1199/"), std::string::npos);
  EXPECT_NE(text.find(">old/+2.0000e+00"), std::string::npos);
  size_t key = text.find("$0x31040803/SIM/Sim Pointer/1.00/\n");
  ASSERT_NE(key, std::string::npos);
  EXPECT_NE(text.find(">new/", key), std::string::npos);
}

TEST_F(UsbMouse, NodeNamesAreSanitised) {
  usb_mouse_dev *d = add(1, "../a b/c");
  EXPECT_STREQ(usb_mouse_node_name(d), "MOUS____a_b_c");
  EXPECT_EQ(usb_mouse_sanitise("ok-Name_1", 20), "ok-Name_1");
}

TEST_F(UsbMouse, UnregisteredDeviceWakesItsReader) {
  usb_mouse_dev *d = add(1, "M8");
  fs_dte *e = open(d);
  int status = 0, n = 0;
  test_thread reader;
  ASSERT_TRUE(reader.start("mreader", [&] {
    uint32_t w[2];
    n = fs_device_read(e, 0, sizeof w, w, -1, &status);
  }));
  os_nanosleep(0, 20000000);
  _usb_unregister_mouse(d);
  devices.clear();
  EXPECT_TRUE(reader.join(5000));
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(status == 19 || status == 301) << status;
}

TEST_F(UsbMouse, IoctlsOfTheNode) {
  usb_mouse_dev *d = add(4, "TP1", "Glide Pad");
  EXPECT_STREQ(usb_mouse_node_name(d), "TPAD_TP1");
  fs_dte *e = open(d);
  int status = 0;
  uint8_t mode = 7;
  ASSERT_EQ(fs_device_ioctl(e, IOC_MOUSE_SET_MODE, &mode, &status), 0);
  mode = 0;
  ASSERT_EQ(fs_device_ioctl(e, IOC_MOUSE_GET_MODE, &mode, &status), 0);
  EXPECT_EQ(mode, 7);
  uint8_t info[124];
  memset(info, 0xAA, sizeof info);
  ASSERT_EQ(fs_device_ioctl(e, IOC_MOUSE_INFO, info, &status), 0);
  uint32_t type;
  memcpy(&type, info, 4);
  EXPECT_EQ(type, USB_MOUSE_TYPE_TPAD);
  EXPECT_STREQ(reinterpret_cast<char *>(info + 8), "SIM");
  EXPECT_STREQ(reinterpret_cast<char *>(info + 20), "Glide Pad");
  EXPECT_STREQ(reinterpret_cast<char *>(info + 60), "1.00");
  EXPECT_STREQ(reinterpret_cast<char *>(info + 68), "TP1");
  EXPECT_EQ(info[123], 0);
  EXPECT_EQ(fs_device_ioctl(e, 0x1234, info, &status), -1);
  EXPECT_EQ(status, 95);
  EXPECT_EQ(fs_device_ioctl(e, IOC_MOUSE_GET_MODE, nullptr, &status), -1);
  EXPECT_EQ(status, 22);
  // A click position is recorded by kind 49 and read back with its calibrated value.
  usb_mouse_event(d, USB_MOUSE_EV_ABS, 300 | 400u << 16);
  usb_mouse_event(d, USB_MOUSE_EV_CLICK, 1);
  int16_t click[4];
  ASSERT_EQ(fs_device_ioctl(e, IOC_MOUSE_GET_CLICK, click, &status), 0);
  EXPECT_EQ(click[0], 300);
  EXPECT_EQ(click[1], 400);
  EXPECT_EQ(click[2], 300);  // default coefficients until an identification is set
  EXPECT_EQ(click[3], 400);
}
