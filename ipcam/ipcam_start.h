// Start functions of IP cameras and the managed switch that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void ipcam_init();
void ipcam_types_init();
