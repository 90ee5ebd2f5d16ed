// The serial command parser: the engineering command line on a serial
// port (the debug port), one session after another.
#include <cstring>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/tool/tool_dev.h"

void process_serial_commands(int, void *arg2) {
  const char *path = static_cast<const char *>(arg2);
  if (!path || strncmp(path, "/tool/", 6) != 0) {
    logger_print(LOG_DEBUG, "CONSOLE: no serial port for the command parser\n");
    return;
  }
  FILE *in = tool_fopen(path, "r");
  FILE *out = tool_fopen(path, "w");
  if (!in || !out) {
    logger_print(LOG_DEBUG, "CONSOLE: cannot open %s for the command parser\n", path);
    if (in) fclose(in);
    if (out) fclose(out);
    return;
  }
  setvbuf(in, nullptr, _IONBF, 0);
  OS_THREAD_STDIN_SET(in);
  OS_THREAD_STDOUT_SET(out);
  logger_print(LOG_DEBUG, "CONSOLE: command parser on %s\n", path);
  for (;;) {
    tn_session session{};
    session.socket = -1;
    process_telnet_requests(&session);
    // Wait for a key before the next session, so that a refused or ended
    // console does not spin.
    for (;;) {
      int c = fgetc(in);
      if (c != EOF) break;
      clearerr(in);
      OS_SLEEP(10);
    }
  }
}
