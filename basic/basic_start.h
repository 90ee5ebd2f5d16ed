// Start functions of the BASIC interpreter that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void bas_main_task(int arg1, void *arg2);
