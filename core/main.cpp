// The program's entry: mounts /tool, starts MainThread and ends its own
// thread. A signal-waiting thread, started first, stops the unit cleanly
// on SIGINT or SIGTERM (exit status 0); every other thread blocks signals.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"
#include "core/shutdown.h"
#include "core/tool/tool_dev.h"
#include "core/unit_opts.h"
#include "platform/restart.h"

namespace {

os_thread g_main_thread;
alignas(16) uint8_t g_main_stack[MAIN_THREAD_STACK];

void *signal_thread(void *) {
  pthread_setname_np(pthread_self(), "signals");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logger_print(LOG_DEBUG, "MAIN: signal %d, stopping\n", sig);
  // The orderly stop: shutdown hooks (file systems synced), boot count
  // cleared so repeated runs are not taken for a reboot loop, exit 0.
  shutdown_exit();
  logger_flush(2000);
  platform_exit(0);
}

int make_dirs(const std::string &path) {
  std::string part;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    if (i < path.size()) part += path[i];
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string error;
  if (unit_options_parse(argc, argv, &error) != 0) {
    fprintf(stderr, "unit: %s\n%s", error.c_str(), unit_options_usage());
    return 2;
  }
  if (make_dirs(g_unit_options.data_dir) != 0) {
    fprintf(stderr, "unit: cannot create data directory %s: %s\n", g_unit_options.data_dir.c_str(),
            strerror(errno));
    return 1;
  }
  platform_save_args(argc, argv);

  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_t sig_thread;
  pthread_create(&sig_thread, nullptr, signal_thread, nullptr);
  pthread_detach(sig_thread);

  if (tool_mount() != 0)
    logger_print(LOG_ERROR, "DRIVER: Failed to mount /tool (%d, %s)\n", errno, strerror(errno));
  OS_THREAD_CREATE(&g_main_thread, "MainThread", main_thread_entry, 0, nullptr, g_main_stack,
                   MAIN_THREAD_STACK, MAIN_THREAD_PRIORITY);
  pthread_exit(nullptr);
}
