// USB host-stack stand-in: the host kit that the system's USB class
// drivers plug into. It keeps the table of registered class drivers and of
// attached devices, probes each new device's interfaces against the
// drivers (the strongest match wins), allocates the winner's zero-filled
// soft state and calls attach; detach calls the driver's detach and frees
// the soft state once no transfer holds it any more. Pipes, control,
// bulk and interrupt transfers, HID and vendor requests are passed to the
// simulated device behind the handle (platform/usb_sim_*.h).
//
// Lock: one global kit lock (recursive). Attach, detach and the drivers'
// entry points run under it; a transfer or a sleep on a sleep handle
// releases it while waiting, so a detach can run while a transfer is in
// progress. The device and driver tables are guarded by the kit lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Kit status codes (small positive numbers, 0 success).
constexpr int USB_OK = 0;
constexpr int USB_ERR_INVAL = 6;
constexpr int USB_ERR_NOMEM = 7;
constexpr int USB_ERR_IO = 10;
constexpr int USB_ERR_TIMEOUT = 15;
constexpr int USB_ERR_STALLED = 17;
constexpr int USB_ERR_NO_DEVICE = 18;
constexpr int USB_ERR_CANCELLED = 19;
const char *usb_status_name(int status);

constexpr int USB_DRIVER_TYPE_INTERFACE = 2;
constexpr int USB_MATCH_STRENGTH = 14;

// Standard descriptors, host order.
struct usb_endpoint_desc {
  uint8_t address;     // bit 7: IN
  uint8_t attributes;  // bits 0-1: 0 control, 1 iso, 2 bulk, 3 interrupt
  uint16_t max_packet;
};
constexpr uint8_t USB_EP_BULK = 2;
constexpr uint8_t USB_EP_INTERRUPT = 3;

struct usb_interface_desc {
  uint8_t number;
  uint8_t klass;
  uint8_t subclass;
  uint8_t protocol;
  uint8_t num_endpoints;
  usb_endpoint_desc endpoints[4];
};

struct usb_device_desc {
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
};

// One configuration of a device.
struct usb_config_desc {
  int num_interfaces;
  usb_interface_desc interfaces[4];
};

// 8-byte setup packet.
struct usb_setup {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};
constexpr uint8_t USB_DIR_IN = 0x80;
constexpr uint8_t USB_TYPE_CLASS = 0x20;
constexpr uint8_t USB_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_RECIP_INTERFACE = 0x01;

struct usb_sim_device;
struct usb_host_dev;   // one attached device (a handle of the kit)
struct usb_pipe;
struct usb_sleep;

// What a driver's probe and attach get.
struct usb_attach_arg {
  usb_host_dev *device;
  const usb_device_desc *device_desc;
  const usb_interface_desc *iface;  // the interface being probed
  int port;
  int configno;  // the configuration selected (index)
  int nifaces;
};

// A class driver's operation table.
struct usb_driver_ops {
  // Match strength for the interface (0 no match).
  int (*probe)(usb_attach_arg *arg);
  // Takes the device: 0, or a status (the soft state is freed again).
  int (*attach)(void *softc, usb_attach_arg *arg);
  // The device is gone: 0 or a status; the kit frees the soft state after
  // it returns and the last hold is released.
  int (*detach)(void *softc);
  int (*suspend)(void *softc);
  int (*resume)(void *softc);
  int (*ioctl)(void *softc, uint32_t code, void *argument);
  // The driver is being removed: 0 (may be empty).
  int (*uninit)();
};

// Registers a class driver: 0, or USB_ERR_NOMEM / USB_ERR_INVAL (name
// registered already, bad table).
int usb_host_driver_register(const char *name, int type, const usb_driver_ops *ops, size_t softc_size);

// ---- the kit lock and sleep handles ----------------------------------------
void usb_host_lock();
void usb_host_unlock();
// Sleep handle: a wake-up object that a detach sleeps on.
int usb_sleep_init(usb_sleep **out);
void usb_sleep_release(usb_sleep *sleep);
// Sleeps at most ms (the kit lock is released meanwhile): 0 woken, USB_ERR_TIMEOUT.
int usb_sleep_wait(usb_sleep *sleep, int ms);
void usb_sleep_wakeup(usb_sleep *sleep);

// A hold on the soft state of a device (a transfer or a command in
// progress): the soft state outlives its detach until the last hold goes.
void usb_host_hold(usb_host_dev *device);
void usb_host_release(usb_host_dev *device);

// ---- device information --------------------------------------------------
const char *usb_host_nameunit(usb_host_dev *device);
const char *usb_host_description(usb_host_dev *device);
// String descriptor index as ASCII: 0, or a status.
int usb_host_get_string(usb_host_dev *device, int index, char *out, size_t size);
// Selects configuration index: 0 or a status; the kit is told to drop the
// device with usb_host_drop.
int usb_host_set_config(usb_host_dev *device, int index, usb_config_desc *out);
void usb_host_drop(usb_host_dev *device);
// The kit's request on the port the device hangs on (after a firmware
// download the device restarts on it).
int usb_host_parent_port_request(usb_host_dev *device);

// ---- requests -------------------------------------------------------------
// A control transfer: 0 with *actual, or a status.
int usb_host_control(usb_host_dev *device, const usb_setup *setup, void *data, int *actual, int timeout_ms);
// HID class requests on an interface.
int usb_host_hid_get_report_desc(usb_host_dev *device, int iface, std::vector<uint8_t> *out);
int usb_host_hid_get_report(usb_host_dev *device, int iface, int type, int id, void *data, int length);
int usb_host_hid_set_report(usb_host_dev *device, int iface, int type, int id, const void *data, int length);
int usb_host_vendor_out(usb_host_dev *device, uint8_t request, uint16_t value, uint16_t index,
                        const void *data, int length);
int usb_host_vendor_in(usb_host_dev *device, uint8_t request, uint16_t value, uint16_t index, void *data,
                       int length);
// Clears the endpoint state of the device's control endpoint.
int usb_host_reset_endpoint(usb_host_dev *device);

// ---- pipes ------------------------------------------------------------------
typedef void (*usb_intr_fn)(void *arg, int status, const uint8_t *data, int length);
int usb_pipe_open(usb_host_dev *device, uint8_t endpoint, usb_pipe **out);
// An interrupt IN pipe that fills buffer and calls done for each report.
int usb_pipe_open_intr(usb_host_dev *device, uint8_t endpoint, uint8_t *buffer, int length, usb_intr_fn done,
                       void *arg, usb_pipe **out);
int usb_pipe_enable(usb_pipe *pipe);
int usb_pipe_disable(usb_pipe *pipe);
int usb_pipe_abort(usb_pipe *pipe);
int usb_pipe_clear_stall(usb_pipe *pipe);
void usb_pipe_close(usb_pipe *pipe);
// A bulk or interrupt OUT transfer: 0 with *actual, or a status.
int usb_pipe_transfer(usb_pipe *pipe, const void *data, int length, int *actual, int timeout_ms);

// ---- the simulated bus (tests, the console command, start-up) ---------------
// Attaches a simulated device: its kit id (1 up), or -1 when the kit is
// not started or the device is NULL. The kit owns the device from here.
int usb_host_attach(usb_sim_device *sim);
// Detaches the device of that id and destroys its simulation: 0, or -1.
int usb_host_detach(int id);
// Detaches the device but keeps its simulation, which attaches again (a
// restart into another firmware) on the kit's hub thread.
void usb_host_reenumerate(usb_sim_device *sim);
// Waits (bounded) until the hub thread has nothing pending.
void usb_host_settle(int max_ms);
// The simulation of id, or NULL.
usb_sim_device *usb_host_sim(int id);
// Lines "<id> <vendor>:<product> <driver>" of the attached devices.
std::vector<std::string> usb_host_list();
// The id of the attached device of that vendor and product, or -1.
int usb_host_find(uint16_t vendor, uint16_t product);
// Starts the kit (hub thread): 0.
int usb_host_start();
// Waits for the hub and detaches every device (tests); drivers stay registered.
void usb_host_reset();
