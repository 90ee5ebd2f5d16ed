// USB J1708 module: the class driver `jqw1708` (log prefix "QW1708") that
// owns the module's interrupt IN and bulk OUT pipes, and its device glue
// `USB_J1708` that offers each attached module as a device "UIF%d" of the
// /tool device table (settings word 0x31040820) for the J1708 service.
//
// Input report (module to unit), 28 bytes: byte 0 the length field (the
// message length is byte 0 minus 1), byte 2 the MID, bytes 3 on the PID
// and data. Output message: byte 0 zero, byte 1 the bus priority, byte 2
// the MID, then PID and data; at most 21 bytes.
//
// Class-driver states (flags): 0 not attached -> 1 attaching -> 0x100
// attached (qw1708_attach) -> 0x300 enabled (qw1708_enable, at open) ->
// 0x100 (qw1708_disable, at close) -> 0x2 added detaching, 0x400 while
// detach sleeps (jqw1708_detach) -> dead marker, flags 0.
//
// Lock: the kit lock guards the soft state's flags and active-transfer
// count; the glue's own lock guards its request list.
#pragma once

#include <cstdint>

#include "drivers/usb_module_glue.h"

constexpr uint16_t QW1708_VENDOR_ID = 0x2A4F;  // the unit maker's vendor id
constexpr uint16_t QW1708_PRODUCT_ID = 0x0010;
constexpr uint32_t QW1708_LIVE = 0x51573137;   // "QW17"
constexpr uint32_t QW1708_DEAD = 0x71773030;
constexpr uint32_t USB_J1708_MAGIC = 0x31373038;  // "1708"
constexpr uint32_t USB_J1708_SETTINGS = 0x31040820;
constexpr int QW1708_REPORT = 28;
constexpr int QW1708_MESSAGE_MAX = 21;
// The four bytes after report id 3 that restart the module into its boot
// loader (the module firmware's pattern), and the glue's guard bytes.
constexpr uint8_t QW1708_BOOT_PATTERN[4] = {0x42, 0x4F, 0x4F, 0x54};
constexpr uint8_t QW1708_BOOT_GUARD_A = 0xB0;
constexpr uint8_t QW1708_BOOT_GUARD_B = 0x07;

constexpr uint16_t J1708_STATE_INSTALLED = USB_GLUE_STATE_INSTALLED;
constexpr uint16_t J1708_STATE_INSTALL_FAIL = USB_GLUE_STATE_INSTALL_FAIL;
constexpr uint16_t J1708_STATE_DISCON = USB_GLUE_STATE_DISCON;

// Once: the glue (list, "USB_J1708" flag, thread "JQW1708"), then the J1708
// service's initialiser. 0, or -1 when the thread could not be made.
int _usb_init_j1708();
int _usb_uninit_j1708();
void _usb_unregister_j1708(usb_glue_module *module);
// Hands a 28-byte input report to the module's queue (a full queue or a
// report whose length field does not fit the report drops it).
void qw1708_queue_report(usb_glue_module *module, const uint8_t *report);
// The glue initialiser, then the class driver with the kit: 0 or a status.
int jqw1708_register();
// The glue (tests).
usb_glue *usb_j1708_glue();
// Longest time detach waits for active transfers, in milliseconds
// (10,000; tests shorten it).
extern int qw1708_detach_bound_ms;
