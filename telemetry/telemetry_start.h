// Start functions of telemetry and peripheral buses that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void add_telem_sysvars();
void baxhand_add_sysvars();
void baxhand_init();
void dome_svar_init();
int tlm_system_init();
void telem_process(int arg1, void *arg2);
void cbus_thread(int arg1, void *arg2);
int cbus_ready();
int panel_msg_show(int line, const char *text);
void panel_msg_update(int handle, const char *text);
void tlm_mgr_goto_park_preset(void *object);
