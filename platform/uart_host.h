// Stand-in for the SoC's UARTs: each serial port COM1..COM9 is backed by a
// host pseudo-terminal (created on first open; its slave path is logged
// and kept), or, for the port chosen as the unit's own terminal, by the
// process's standard input and output. Writes never block: when the
// terminal's buffer is full the bytes are dropped, as a UART with nobody
// listening drops them.
#pragma once

constexpr int UART_HOST_PORTS = 9;

// Makes `port` (1-based) the unit's own terminal: reads come from standard
// input and writes go to standard output.
void uart_host_use_stdio(int port);
// Opens the port's backing; 0, or -1 for a bad port or a pty failure.
int uart_host_open(int port);
void uart_host_close(int port);
// Reads up to length bytes, waiting at most wait_ms (-1 without limit);
// returns the count, 0 when nothing came, -1 on error.
int uart_host_read(int port, void *buffer, int length, int wait_ms);
// Writes all bytes it can without blocking; returns length (dropped bytes
// count as written), -1 for a port that is not open.
int uart_host_write(int port, const void *data, int length);
// The pseudo-terminal's slave path, "stdio", or "" when not open.
const char *uart_host_path(int port);
