// Start functions of the C-script interpreter that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void qnc_init();
int qnc_spawn_script(const char *path, int argc, char **argv, uint32_t stack_size);
