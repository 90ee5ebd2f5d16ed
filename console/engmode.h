// Engineering mode (safe and upgrade modes): its commands, and the
// safe-mode restart count-down that the status monitor runs once a minute.
#pragma once

constexpr int ENGMODE_RESTART_MINUTES = 30;

void engmode_init();
// Registers the console command GDB_PORT.
void gdb_port_cmd_register();
// With NULL: the minutes left before a safe-mode restart; otherwise sets
// them from *value and returns them.
int engmode_set_value(int *value);
// Non-zero while an engineer has paused the count-down.
int engmode_countdown_paused();
void engmode_countdown_pause(int paused);
// One minute down.
void engmode_countdown_step();
