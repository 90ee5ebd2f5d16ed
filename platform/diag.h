// Stand-in for the kernel's diagnostic output: text written here goes
// straight to the host's standard error, unbuffered. Used before the
// logger runs and for messages that must bypass it.
#pragma once

#include <cstddef>

void diag_write(const char *text, size_t length);
void diag_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
