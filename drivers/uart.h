// The SoC UART driver: serial ports COM1..COM9 (1-based), opened through
// the /tool device table as "/tool/com%d". Handles are the port numbers.
#pragma once

constexpr int UART_PORT_COUNT = 9;

int uart_drv_open(const char *path, int mode, int arg);  // "comN..." -> N, or -1
int uart_drv_close(int port);
int uart_drv_read(int port, void *buffer, int length);
int uart_drv_write(int port, const void *data, int length);
int uart_drv_ioctl(int port, int request, void *argument);
// Writes straight to a port, opening it when needed (the direct console).
int uart_direct_write(int port, const void *data, int length);
