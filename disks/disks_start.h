// Start functions of disk devices and drive management that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void drv_alloc_register_sysvars();
void drv_alloc_setup_video_devices();
void usb_mon_start();
