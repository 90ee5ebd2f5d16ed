// The UART driver over the platform's serial port backing.
#include "drivers/uart.h"

#include <ctype.h>

#include "platform/uart_host.h"

int uart_drv_open(const char *path, int, int) {
  // The /tool table matched "COMn" by prefix; the digit after "com" names
  // the port (so "com12" is COM1, as the prefix rule gives).
  if (!path || !(path[0] == 'c' || path[0] == 'C') || !isdigit((unsigned char)path[3])) return -1;
  int port = path[3] - '0';
  if (port < 1 || port > UART_PORT_COUNT) return -1;
  return uart_host_open(port) == 0 ? port : -1;
}

int uart_drv_close(int port) {
  uart_host_close(port);
  return 0;
}

int uart_drv_read(int port, void *buffer, int length) {
  return uart_host_read(port, buffer, length, -1);
}

int uart_drv_write(int port, const void *data, int length) {
  return uart_host_write(port, data, length);
}

int uart_drv_ioctl(int, int, void *) { return -1; }

int uart_direct_write(int port, const void *data, int length) {
  if (uart_host_path(port)[0] == 0 && uart_host_open(port) != 0) return -1;
  return uart_host_write(port, data, length);
}
