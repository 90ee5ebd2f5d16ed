// Engineering mode (safe and upgrade modes).
#pragma once

void engmode_init();
// Registers the console command GDB_PORT.
void gdb_port_cmd_register();
