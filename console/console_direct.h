// Output straight to the debug serial port, bypassing the logger.
#pragma once

void console_direct_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
