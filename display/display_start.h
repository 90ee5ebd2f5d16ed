// Start functions of display and monitor output that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void status_line_init();
void voutconfig_init(const char *path);
