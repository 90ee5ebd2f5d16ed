// Placeholders of the start functions the bring-up calls (see the header).
#include "drivers/bringup_placeholders.h"

#include "core/log/logger.h"

int wdog_enable(const char *file, int line) {
  logger_print(LOG_DEBUG, "STUB: wdog_enable (%s:%d)\n", file ? file : "", line);
  return 0;
}

void display_set_video_defaults(int load_line, int data_line, int spare, int clock_line) {
  logger_print(LOG_DEBUG, "STUB: display_set_video_defaults %d %d %d %d\n", load_line, data_line,
               spare, clock_line);
}

void sw_conn_register_sysvars() { logger_print(LOG_DEBUG, "STUB: sw_conn_register_sysvars\n"); }

int switch_attach(const char *interface_name) {
  logger_print(LOG_DEBUG, "STUB: switch_attach %s\n", interface_name ? interface_name : "");
  return 0;
}

int sw_conn_mgr_start() {
  logger_print(LOG_DEBUG, "STUB: sw_conn_mgr_start\n");
  return 0;
}

void cbus_kbd_register_sysvars() { logger_print(LOG_DEBUG, "STUB: cbus_kbd_register_sysvars\n"); }

int aoe_initiator_start(const char *interface_name, int shelves) {
  logger_print(LOG_DEBUG, "STUB: aoe_initiator_start %s %d\n", interface_name ? interface_name : "",
               shelves);
  return 0;
}

void aoe_monitor_start() { logger_print(LOG_DEBUG, "STUB: aoe_monitor_start\n"); }

void prodcal_test_setup() { logger_print(LOG_DEBUG, "STUB: prodcal_test_setup\n"); }
