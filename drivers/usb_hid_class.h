// HID class drivers of the USB host kit for the unit's input devices: the
// boot mouse, the boot keyboard and single-touch screens. Each reads the
// device's report descriptor at attach, finds its coordinates, buttons
// and keys with the HID report-descriptor parser, and turns interrupt IN
// reports into pointer events (drivers/usb_mouse.h); keyboard keys are
// logged ("USB_KBD: ..."), there being no keyboard layer to hand them to.
#pragma once

#include <cstdint>

// Registers the three drivers ("uhid_mouse", "uhid_kbd", "uhid_touch"):
// 0, or the kit's status of the first that failed.
int usb_hid_class_register();

// Reads size bits at bit position from a little-endian report (0 past its
// end); sign-extended when is_signed.
int32_t usb_hid_field_value(const uint8_t *report, int length, uint32_t position, uint32_t size, bool is_signed);
