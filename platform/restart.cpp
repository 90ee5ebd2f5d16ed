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
// The program's own file, resolved at start: the path /proc/self/exe names
// cannot be executed on every kernel (some sandboxes refuse it).
char g_exe[4096] = "";
}

void platform_save_args(int, char **argv) {
  g_argv = argv;
  ssize_t n = readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
  g_exe[n > 0 ? n : 0] = 0;
}

void platform_restart(const char *reason) {
  diag_printf("UNIT: restarting (%s)\n", reason ? reason : "");
  if (g_argv && g_argv[0]) {
    execv(g_exe[0] ? g_exe : "/proc/self/exe", g_argv);
    diag_printf("UNIT: restart failed (%s), exiting\n", strerror(errno));
  }
  _exit(1);
}

void platform_exit(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
