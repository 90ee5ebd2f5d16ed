// Direct console output: formats into 512 bytes and writes them to the
// debug port (the unit's diagnostic output while no debug port is set).
#include "console/console_direct.h"

#include <stdarg.h>
#include <stdio.h>

#include "core/main_init.h"
#include "drivers/uart.h"
#include "platform/diag.h"

void console_direct_printf(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n >= int(sizeof buf)) n = sizeof buf - 1;
  if (serial_debug_port > 0 && uart_direct_write(serial_debug_port, buf, n) >= 0) return;
  diag_write(buf, size_t(n));
}
