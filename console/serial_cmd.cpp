// The serial command parser: the engineering command line on a serial
// port (the debug port), one session after another.
//
// A serial port's read waits until bytes arrive, but the session must see
// "no byte" to run its time-outs (the negotiation drain at the start, the
// end of an APP_LOAD upload). So a reader thread ("Command reader") copies
// what the port receives into a pipe, and the session reads the pipe,
// which it can poll.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "core/tool/tool_dev.h"

namespace {

constexpr int READER_STACK = 16384;
constexpr int READER_PRIORITY = 9;

struct serial_feed {
  int port_fd;  // the /tool descriptor of the port, read side
  int pipe_w;   // where the session reads it
};

void feed_entry(int, void *arg) {
  auto *feed = static_cast<serial_feed *>(arg);
  char buf[128];
  for (;;) {
    int n = tool_read(feed->port_fd, buf, sizeof buf);
    if (n <= 0) {
      OS_SLEEP(n < 0 ? 10 : 1);
      continue;
    }
    for (int done = 0; done < n;) {
      ssize_t w = write(feed->pipe_w, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += int(w);
    }
  }
}

}  // namespace

void process_serial_commands(int, void *arg2) {
  const char *path = static_cast<const char *>(arg2);
  if (!path || strncmp(path, "/tool/", 6) != 0) {
    logger_print(LOG_DEBUG, "CONSOLE: no serial port for the command parser\n");
    return;
  }
  int port_fd = tool_open(path, TOOL_O_RDONLY);
  FILE *out = tool_fopen(path, "w");
  int fds[2] = {-1, -1};
  FILE *in = nullptr;
  if (port_fd >= 0 && out && pipe(fds) == 0) in = fdopen(fds[0], "r");
  // The feed lives as long as the parser, which runs for ever.
  static serial_feed feed;
  if (in) {
    feed.port_fd = port_fd;
    feed.pipe_w = fds[1];
    if (!ztthread_create("Command reader", feed_entry, 0, &feed, READER_STACK, READER_PRIORITY)) {
      fclose(in);
      in = nullptr;
      fds[0] = -1;
    }
  }
  if (!in) {
    logger_print(LOG_DEBUG, "CONSOLE: cannot open %s for the command parser\n", path);
    if (port_fd >= 0) tool_close(port_fd);
    if (out) fclose(out);
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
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
