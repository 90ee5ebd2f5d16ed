// Device glue of the system's USB modules: turns each module that a class
// driver attaches into a character device of the /tool device table
// ("UIF%d" for J1708 modules, "UATB%d" for modules in their boot loader).
// One glue instance per device family holds the request list, the
// register thread woken by an event flag, and the bitmap of device
// numbers; the family's own module (usb_j1708, usb_jatboot) gives the
// names, the magic and the device operations.
//
// States of a module record: pending install (on the request list) ->
// INSTALLED (its device in the table) or INSTALL_FAIL -> DISCON (set by
// usb_glue_unregister, remove pending) -> removed: the table's remove
// operation frees the record (a record never installed is freed by the
// register thread at once). A module is usable only while
// (status & (INSTALLED | INSTALL_FAIL | DISCON)) == INSTALLED.
//
// Lock: each glue's lock (the stand-in for masking interrupts) guards its
// request list, the links and request words of its records and its number
// bitmap; the kit lock is held around the status changes of unregister and
// around every call into the class driver's operations.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/os/os.h"
#include "fs/fs_api.h"

constexpr uint16_t USB_GLUE_STATE_INSTALLED = 0x0001;
constexpr uint16_t USB_GLUE_STATE_INSTALL_FAIL = 0x0002;
constexpr uint16_t USB_GLUE_STATE_DISCON = 0x8000;
constexpr uint16_t USB_GLUE_RES_READ_SEM = 0x0100;
constexpr uint16_t USB_GLUE_RES_WRITE_SEM = 0x0200;
constexpr uint16_t USB_GLUE_RES_FLAG = 0x0400;
constexpr uint16_t USB_GLUE_RES_QUEUE = 0x0800;
constexpr uint16_t USB_GLUE_REQ_INSTALL = 0x0001;
constexpr uint16_t USB_GLUE_REQ_REMOVE = 0x0002;

constexpr int USB_GLUE_DEVICES = 32;
constexpr int USB_GLUE_REPORT = 28;         // bytes of one input report
constexpr int USB_GLUE_QUEUE_COUNT = 30;    // reports the queue holds
constexpr uint32_t USB_GLUE_IOC_INFO = 0x807C0000;  // 124-byte device information
constexpr uint32_t USB_GLUE_IOC_BOOT = 0x40100010;  // enter the boot loader

struct usb_hid_device;
struct usb_host_dev;
struct usb_sleep;
struct usb_interface_desc;
struct usb_attach_arg;

// Operations of a module's class driver, called with the kit lock held.
struct usb_hid_device_ops {
  // Opens the pipes: 0 or a class status (10 refused).
  int (*enable)(usb_hid_device *hid);
  // Closes them: 0 or 10.
  int (*disable)(usb_hid_device *hid);
  // Restarts the module into its boot loader when both guard bytes match: status (may be empty).
  int (*set_boot)(usb_hid_device *hid, uint8_t guard_a, uint8_t guard_b);
  // Sends a message: the byte count sent, 0 when nothing went (may be empty).
  int (*transfer)(usb_hid_device *hid, const uint8_t *data, int length);
  // Runs one programming command text: 0, or a non-zero status (may be empty).
  int (*prog_cmd)(usb_hid_device *hid, const char *text, int length);
};

// What the class driver hands the glue (kept in its soft state).
struct usb_hid_device {
  int type;
  const char *name;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  const usb_hid_device_ops *ops;
  void *sc;  // the class driver's soft state
  char manufacturer[9];
  char product[17];
  char release[26];  // "%X" of the release, the serial number from the sixth character
};

struct usb_glue_config {
  const char *prefix;        // "USB_J1708"
  const char *state_prefix;  // "J1708" (state names in log lines)
  const char *thread_fn;     // "j1708_register_thread" (log lines)
  uint32_t magic;
  uint32_t settings;         // device-table type word
  const char *node_format;   // "UIF%d"
  const char *write_sem;
  const char *read_sem;
  const char *flag;
  const char *queue;         // NULL: no message queue
  const char *wake;          // the register thread's wake-up flag
  const char *thread;        // the register thread's name
  const fs_dev_ops *ops;     // the module device's operations
};

struct usb_glue;

struct usb_glue_module {
  uint32_t magic;
  uint32_t settings;
  int number;
  char name[16];
  uint16_t vendor, product, version;
  os_sem write_sem;
  os_sem read_sem;
  os_event_flag flag;
  os_queue queue;
  uint8_t queue_store[USB_GLUE_QUEUE_COUNT * USB_GLUE_REPORT];
  usb_hid_device *hid;
  uint16_t status;
  uint16_t requests;
  usb_glue_module *prev, *next;
  usb_glue *glue;
};

struct usb_glue {
  const usb_glue_config *cfg;
  std::mutex lock;
  usb_glue_module head;  // ring head of the request list
  os_event_flag wake;
  os_thread thread;
  uint8_t stack[8192];
  uint32_t numbers;
  bool initialised;
};

// Once: the list, the wake-up flag and the register thread. 0, or -1 when
// the thread could not be made.
int usb_glue_init(usb_glue *glue, const usb_glue_config *cfg);
// Queues a new module: 0, or 7 when memory runs out; *out its record.
int usb_glue_register(usb_glue *glue, usb_hid_device *hid, usb_glue_module **out);
// Marks the module disconnected and queues its removal (a bad record is
// logged and ignored).
void usb_glue_unregister(usb_glue *glue, usb_glue_module *module);
// The module of a device-table entry, checked (magic, HID record,
// installed state): NULL with *error 19 after the log line.
usb_glue_module *usb_glue_check(usb_glue *glue, fs_dte *entry, int *error);
// true for a live record of this glue (non-NULL, aligned, magic).
bool usb_glue_valid(const usb_glue *glue, const usb_glue_module *module);
bool usb_glue_installed(const usb_glue_module *module);
// Common device operations: open (enable under the kit lock), close
// (disable unless disconnected), the 124-byte information block, the spare
// slot, remove (frees the record).
int usb_glue_open(usb_glue *glue, fs_dte *entry);
int usb_glue_close(usb_glue *glue, fs_dte *entry);
void usb_glue_info(const usb_glue_module *module, uint8_t out[124]);
void usb_glue_remove(usb_glue *glue, fs_dte *entry, const char *fn);
// The information ioctl: the 124-byte block into argument; 0, or -1 with
// *status FS_EINVAL when there is no buffer.
int usb_glue_ioctl_info(const usb_glue_module *module, void *argument, int *status);
// The spare device slot no module uses: FS_ENOTSUP.
int usb_glue_spare(fs_dte *entry, intptr_t a, intptr_t b);
// Takes the module's semaphore for a read or write: 0, or 301 (a waiting
// take failed) / 11 (busy, non-negative time-out).
int usb_glue_take(os_sem *sem, int timeout_ms);
// The checked module of an entry with its write (write true) or read
// semaphore taken: NULL with *status set when the check or the take failed.
usb_glue_module *usb_glue_take_module(usb_glue *glue, fs_dte *entry, bool write, int timeout_ms, int *status);
// Records installed now (tests).
int usb_glue_count(usb_glue *glue);

// ---- the class-driver side ---------------------------------------------------------

// Flags of a module's soft state.
constexpr uint32_t USB_GLUE_SC_ATTACHING = 0x1;
constexpr uint32_t USB_GLUE_SC_DETACHING = 0x2;
constexpr uint32_t USB_GLUE_SC_ATTACHED = 0x100;
constexpr uint32_t USB_GLUE_SC_ENABLED = 0x200;
constexpr uint32_t USB_GLUE_SC_SLEEPING = 0x400;  // a detach waits for the active transfers

// What every module class driver keeps in its soft state (each driver's
// soft state derives from it and adds its own fields).
struct usb_glue_softc {
  uint32_t magic;
  usb_host_dev *dev;
  usb_host_dev *udev;
  const usb_interface_desc *iface;
  usb_hid_device hid;
  usb_glue_module *module;
  usb_sleep *sleep;
  int32_t active;
  uint32_t flags;
};

// true for a soft state with the live magic; else logs
// "<prefix><what>: sc_magic invalid, ..." and gives false.
bool usb_glue_sc_ok(const usb_glue_softc *sc, uint32_t live, const char *prefix, const char *what);
// true for a live soft state that is not detaching; else false after the
// log line ("<prefix>: module detaching" for a detaching one).
bool usb_glue_sc_usable(const usb_glue_softc *sc, uint32_t live, const char *prefix);
// Logs the interface's class, subclass and protocol ("<tag>: id->bInterfaceClass %d", ...).
void usb_glue_log_iface(const char *tag, const usb_interface_desc *iface);
// The first steps of an attach: the device, the interface, ATTACHING and
// the detach sleep. 0, or the kit status of the sleep.
int usb_glue_attach_begin(usb_glue_softc *sc, usb_attach_arg *a);
// The last steps of a good attach: the HID record (see usb_glue_fill_hid),
// ATTACHED, the live magic and the registration. The status of usb_glue_register.
int usb_glue_attach_register(usb_glue *glue, usb_glue_softc *sc, usb_attach_arg *a, int type, const char *name,
                             const usb_hid_device_ops *ops, void *owner, uint32_t live);
// Undoes a failed attach: the detach sleep released, the dead magic, no flags.
void usb_glue_attach_undo(usb_glue_softc *sc, uint32_t dead);
// The end of a detach once the transfers are done: the sleep released, the
// dead magic, "<tag> DETACH: unregister module", the module unregistered,
// no module and no flags.
void usb_glue_detach_finish(usb_glue *glue, usb_glue_softc *sc, uint32_t dead, const char *tag);
// The suspend and resume entries of the module drivers: nothing to do, 0.
int usb_glue_driver_none(void *softc);
// Fills the HID record from the device descriptor and its strings
// (release "%X" of bcdDevice, serial number from the sixth character, the
// product string index when there is no serial number); owner is the
// driver's soft state the operations get back in hid->sc.
void usb_glue_fill_hid(usb_hid_device *hid, usb_attach_arg *a, int type, const char *name,
                       const usb_hid_device_ops *ops, void *owner);
// The checks an enable (enable true) or a disable runs first: -1 to go on,
// else the status to return (after its "<prefix> ENABLE: ..." log line).
int usb_glue_switch_check(const usb_glue_softc *sc, uint32_t live, const char *prefix, bool enable);
// Counts a transfer in (holds the device) and out: the end of the last one
// wakes a waiting detach ("<prefix>: bootloader, waking detach process")
// and releases the device, which may free the soft state.
void usb_glue_transfer_begin(usb_glue_softc *sc);
void usb_glue_transfer_done(usb_glue_softc *sc, const char *prefix);
// A detach's wait for the active transfers: at most bound_ms in slices of
// 5 s. Log lines start with tag; woken is the line of a wake with none left.
void usb_glue_wait_transfers(usb_glue_softc *sc, int bound_ms, const char *tag, const char *woken);
