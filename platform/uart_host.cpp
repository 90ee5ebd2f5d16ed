// Host backing of the serial ports: pseudo-terminals or the process's own
// terminal. g_lock guards the port table; reads and writes use the file
// descriptors without it (they are only closed by uart_host_close).
#include "platform/uart_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "platform/diag.h"

namespace {

struct host_port {
  int opens;
  int in_fd;     // read side
  int out_fd;    // write side
  int slave_fd;  // kept open so the terminal never hangs up
  bool stdio;
  char path[64];
  // Nobody has read the terminal for a while: writes that find it full
  // are dropped at once until it takes bytes again.
  bool stalled;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
host_port g_ports[UART_HOST_PORTS + 1];
int g_stdio_port = 0;

bool port_ok(int port) { return port >= 1 && port <= UART_HOST_PORTS; }

int open_pty(host_port *p) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -1;
  if (grantpt(m) != 0 || unlockpt(m) != 0) {
    close(m);
    return -1;
  }
  const char *name = ptsname(m);
  if (!name) {
    close(m);
    return -1;
  }
  snprintf(p->path, sizeof p->path, "%s", name);
  int s = open(p->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s >= 0) {
    struct termios t;
    if (tcgetattr(s, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(s, TCSANOW, &t);
    }
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  p->in_fd = m;
  p->out_fd = m;
  p->slave_fd = s;
  return 0;
}

}  // namespace

void uart_host_use_stdio(int port) {
  pthread_mutex_lock(&g_lock);
  g_stdio_port = port_ok(port) ? port : 0;
  pthread_mutex_unlock(&g_lock);
}

int uart_host_open(int port) {
  if (!port_ok(port)) return -1;
  pthread_mutex_lock(&g_lock);
  host_port *p = &g_ports[port];
  int r = 0;
  if (p->opens == 0) {
    if (port == g_stdio_port) {
      p->stdio = true;
      p->in_fd = 0;
      p->out_fd = 1;
      p->slave_fd = -1;
      snprintf(p->path, sizeof p->path, "stdio");
    } else if (open_pty(p) != 0) {
      r = -1;
    } else {
      diag_printf("UART: COM%d is %s\n", port, p->path);
    }
  }
  if (r == 0) p->opens++;
  pthread_mutex_unlock(&g_lock);
  return r;
}

void uart_host_close(int port) {
  if (!port_ok(port)) return;
  pthread_mutex_lock(&g_lock);
  host_port *p = &g_ports[port];
  if (p->opens > 0 && --p->opens == 0 && !p->stdio) {
    close(p->in_fd);
    if (p->slave_fd >= 0) close(p->slave_fd);
    p->path[0] = 0;
  }
  pthread_mutex_unlock(&g_lock);
}

int uart_host_read(int port, void *buffer, int length, int wait_ms) {
  if (!port_ok(port) || length < 0) return -1;
  int fd = g_ports[port].opens ? g_ports[port].in_fd : -1;
  if (fd < 0) return -1;
  if (length == 0) return 0;
  struct pollfd pfd = {fd, POLLIN, 0};
  int pr = poll(&pfd, 1, wait_ms);
  if (pr <= 0) return 0;
  if (!(pfd.revents & POLLIN)) return pfd.revents & (POLLHUP | POLLERR) ? -1 : 0;
  ssize_t n = read(fd, buffer, size_t(length));
  return n < 0 ? 0 : int(n);
}

int uart_host_write(int port, const void *data, int length) {
  if (!port_ok(port) || length < 0) return -1;
  host_port *p = &g_ports[port];
  if (!p->opens) return -1;
  const char *c = static_cast<const char *>(data);
  int left = length;
  while (left > 0) {
    ssize_t n = write(p->out_fd, c, size_t(left));
    if (n > 0) {
      c += n;
      left -= int(n);
      p->stalled = false;
      continue;
    }
    // A full terminal is waited for, as a serial line drains at its own
    // rate; one that nobody reads for a second drops the rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !p->stalled) {
      struct pollfd pfd = {p->out_fd, POLLOUT, 0};
      if (poll(&pfd, 1, 1000) == 1 && (pfd.revents & POLLOUT)) continue;
      p->stalled = true;
    }
    break;
  }
  return length;
}

const char *uart_host_path(int port) {
  if (!port_ok(port)) return "";
  return g_ports[port].path;
}
