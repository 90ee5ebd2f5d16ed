// Placeholders of the start functions of vehicle, GPS and serial inputs.
#include "vehicle/vehicle_start.h"

#include "core/log/logger.h"

// Writes one debug log line per call, naming the function called, and does nothing else: no
// variable is registered, no device is opened and no state is kept. The calls can therefore come
// in any order, and more than once, with the same result. No function here calls another, and only
// gps_sync_clock returns a value.
void eventlog_add_sysvars() {
  logger_print(LOG_DEBUG, "VEHICLE: eventlog_add_sysvars not available yet\n");
}

void gps_add_sysvars() {
  logger_print(LOG_DEBUG, "VEHICLE: gps_add_sysvars not available yet\n");
}

void init_logging() {
  logger_print(LOG_DEBUG, "VEHICLE: init_logging not available yet\n");
}

void j1708_drv_init() {
  logger_print(LOG_DEBUG, "VEHICLE: j1708_drv_init not available yet\n");
}

void led_control_init() {
  logger_print(LOG_DEBUG, "VEHICLE: led_control_init not available yet\n");
}

void ledbox_add_sysvars() {
  logger_print(LOG_DEBUG, "VEHICLE: ledbox_add_sysvars not available yet\n");
}

void ledbox_init() {
  logger_print(LOG_DEBUG, "VEHICLE: ledbox_init not available yet\n");
}

void microbus_add_sysvars() {
  logger_print(LOG_DEBUG, "VEHICLE: microbus_add_sysvars not available yet\n");
}

void microbus_init() {
  logger_print(LOG_DEBUG, "VEHICLE: microbus_init not available yet\n");
}

void radar_add_sysvars() {
  logger_print(LOG_DEBUG, "VEHICLE: radar_add_sysvars not available yet\n");
}

void radar_init() {
  logger_print(LOG_DEBUG, "VEHICLE: radar_init not available yet\n");
}

void sms_drv_init() {
  logger_print(LOG_DEBUG, "VEHICLE: sms_drv_init not available yet\n");
}

void telematics_add_sysvars() {
  logger_print(LOG_DEBUG, "VEHICLE: telematics_add_sysvars not available yet\n");
}

void telematics_init() {
  logger_print(LOG_DEBUG, "VEHICLE: telematics_init not available yet\n");
}

void ti_add_sysvars() {
  logger_print(LOG_DEBUG, "VEHICLE: ti_add_sysvars not available yet\n");
}

// The path has no name because nothing reads it, so its value makes no difference here.
void rs_init(const char *) {
  logger_print(LOG_DEBUG, "VEHICLE: rs_init not available yet\n");
}

void gps_init(const char *) {
  logger_print(LOG_DEBUG, "VEHICLE: gps_init not available yet\n");
}

// The argument is ignored and the result is a constant 0, so it tells the caller nothing about the
// clock.
int gps_sync_clock(int) {
  logger_print(LOG_DEBUG, "VEHICLE: gps_sync_clock not available yet\n");
  return 0;
}
