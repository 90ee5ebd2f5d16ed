// The console's keypad input, as far as the board drivers use it: a key
// code injected as if typed on the front keypad. The console subsystem
// replaces this placeholder with its input queue.
#pragma once

#include <cstdint>

void console_write_keypad_code(uint16_t code);
