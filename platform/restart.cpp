// Restart by re-execution and immediate exit.
#include "platform/restart.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/diag.h"

namespace {
char **g_argv = nullptr;
}

void platform_save_args(int, char **argv) { g_argv = argv; }

void platform_restart(const char *reason) {
  diag_printf("UNIT: restarting (%s)\n", reason ? reason : "");
  if (g_argv && g_argv[0]) {
    execv("/proc/self/exe", g_argv);
    diag_printf("UNIT: restart failed (%s), exiting\n", strerror(errno));
  }
  _exit(1);
}

void platform_exit(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
