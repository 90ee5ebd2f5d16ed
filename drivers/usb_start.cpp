// Start-up of the USB class drivers and the simulated bus commands (see
// usb_start.h).
#include "drivers/usb_start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "drivers/usb_bridge.h"
#include "drivers/usb_hid_class.h"
#include "drivers/usb_j1708.h"
#include "drivers/usb_jatboot.h"
#include "platform/usb_host.h"
#include "platform/usb_sim_device.h"

namespace {

constexpr int SIM_DEVICES_LENGTH = 128;
char *g_sim_devices;  // the setting's text


void cmd_usb_attach(tn_session *session) {
  char kind[32] = {};
  if (sscanf(session->line, "%*s %31s", kind) != 1) {
    tn_cmd_say("Attach a simulated USB device (USB_ATTACH mouse|keyboard|touch|j1708|j1708boot|tusb926x|oxu310x)\r\n");
    return;
  }
  usb_sim_device *sim = usb_sim_create(kind);
  if (!sim) {
    tn_cmd_say("USB: unknown device kind %s\r\n", kind);
    return;
  }
  int id = usb_host_attach(sim);
  if (id < 0) {
    tn_cmd_say("USB: attach of %s failed\r\n", kind);
    return;
  }
  tn_cmd_say("USB: %s attached as device %d\r\n", kind, id);
}

void cmd_usb_detach(tn_session *session) {
  int id = 0;
  if (sscanf(session->line, "%*s %d", &id) != 1 || id <= 0) {
    tn_cmd_say("Detach a USB device (USB_DETACH id)\r\n");
    return;
  }
  if (usb_host_detach(id) != 0) {
    tn_cmd_say("USB: no device %d\r\n", id);
    return;
  }
  tn_cmd_say("USB: device %d detached\r\n", id);
}

void cmd_usb_list(tn_session *) {
  for (const std::string &line : usb_host_list()) tn_cmd_say("%s\r\n", line.c_str());
}

}  // namespace

int usb_drivers_register() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    if (usb_host_start() != 0) {
      result = -1;
      return;
    }
    int r = usb_hid_class_register();
    int j = jqw1708_register();
    int b = jatboot_register();
    int t = usb_bridge_register();
    result = r ? r : j ? j : b ? b : t;
    if (result) logger_print(LOG_DEBUG, "USB: class driver registration failed, status %d\n", result);
  });
  return result;
}

int usb_attach_list(const char *kinds) {
  if (!kinds) return 0;
  int n = 0;
  std::string list(kinds);
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string kind = list.substr(at, end - at);
    while (!kind.empty() && kind.front() == ' ') kind.erase(0, 1);
    while (!kind.empty() && kind.back() == ' ') kind.pop_back();
    if (!kind.empty()) {
      usb_sim_device *sim = usb_sim_create(kind.c_str());
      if (!sim)
        logger_print(LOG_DEBUG, "USB: unknown device kind %s in USB_SIM_DEVICES\n", kind.c_str());
      else if (usb_host_attach(sim) > 0)
        n++;
    }
    at = end + 1;
  }
  return n;
}

void usb_drivers_start() {
  usb_drivers_register();
  tn_cmd_add("USB_ATTACH", cmd_usb_attach, "Attach a simulated USB device (USB_ATTACH kind)\r\n");
  tn_cmd_add("USB_DETACH", cmd_usb_detach, "Detach a USB device (USB_DETACH id)\r\n");
  tn_cmd_add("USB_LIST", cmd_usb_list, "List the USB devices\r\n");
  if (!g_sim_devices) g_sim_devices = sv_create_string(SV_SYSTEM, "USB_SIM_DEVICES", SIM_DEVICES_LENGTH, 0);
}

void usb_drivers_attach_configured() {
  if (g_sim_devices && g_sim_devices[0]) {
    char copy[SIM_DEVICES_LENGTH + 1] = {};
    strncpy(copy, g_sim_devices, SIM_DEVICES_LENGTH);
    logger_print(LOG_DEBUG, "USB: %d simulated devices attached from USB_SIM_DEVICES\n", usb_attach_list(copy));
  }
}
