// Placeholders of the start functions of disk devices and drive management.
#include "disks/disks_start.h"

#include "core/log/logger.h"

void drv_alloc_register_sysvars() {
  logger_print(LOG_DEBUG, "DISKS: drv_alloc_register_sysvars not available yet\n");
}

void drv_alloc_setup_video_devices() {
  logger_print(LOG_DEBUG, "DISKS: drv_alloc_setup_video_devices not available yet\n");
}

void usb_mon_start() {
  logger_print(LOG_DEBUG, "DISKS: usb_mon_start not available yet\n");
}
