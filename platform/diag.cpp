// Diagnostic output on the host's standard error.
#include "platform/diag.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void diag_write(const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(2, text, length);
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}

void diag_printf(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  diag_write(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}
