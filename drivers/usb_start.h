// Start-up of the unit's USB devices: the host-stack stand-in, the class
// drivers (HID mouse, keyboard and touch screen, the J1708 module, its
// boot loader, the TUSB926x and OXU310x bridges), the console commands
// that plug simulated devices in and out, and the setting
// "USB_SIM_DEVICES" (a comma-separated list of device kinds attached at
// start-up: mouse, keyboard, touch, j1708, j1708boot, tusb926x, oxu310x).
#pragma once

// The kit and every class driver (once; later calls return the first
// result): 0, or the status of the first that failed.
int usb_drivers_register();
// usb_drivers_register, the console commands USB_ATTACH, USB_DETACH and
// USB_LIST, and the setting (registered with the other settings).
void usb_drivers_start();
// Attaches the devices the setting names (once its saved value is read).
void usb_drivers_attach_configured();
// Attaches each kind of the comma-separated list: the number attached.
int usb_attach_list(const char *kinds);
