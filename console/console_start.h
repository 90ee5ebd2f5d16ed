// Start functions of the console and command interfaces that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void process_serial_commands(int arg1, void *arg2);  // built in its own module
void console_init();
void engmode_channel_table_mask();
void engmode_read_loader_version();
void ser_set_register_sysvars();
void tn_drv_init();
