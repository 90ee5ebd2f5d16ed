// Start functions of the on-screen browser that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void webpilot_add_sysvars();
void create_browser_thread(int display, int font_size, int mouse);
