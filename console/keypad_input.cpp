// Placeholder of the console's keypad input until the console's keypad
// queue is built: it logs the key code it was given.
#include "console/keypad_input.h"

#include "core/log/logger.h"

void console_write_keypad_code(uint16_t code) {
  logger_print(LOG_DEBUG, "CONSOLE: keypad code %u (no keypad input yet)\n", code);
}
