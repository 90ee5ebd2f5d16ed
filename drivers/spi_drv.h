// The SoC's SPI master driver, as far as the board uses it: bus 0 carries
// the AVR supervisor. A transfer is one chip-select frame: command bytes
// (0-4, the command value sent most significant byte first), then data
// bytes sent (put) or received (get).
//
// The configuration words of a bus, in order:
//   0  devices on the bus (1-4)
//   1  the controller's frame format word (0x801: 8-bit words, master)
//   2  chip-select line, -1 for the controller's own select
//   3  clock mode (polarity and phase, 0-3)
//   4  clock divider of the 48 MHz input (375: 128 kHz)
//   5  gap between bytes in microseconds
// The simulated link does not need the timing words; they are checked and
// kept.
//
// The waiting calls need thread context and block their caller for the
// frame; the one-byte read without waiting queues the frame for the bus's
// deferred handler, which runs it and calls the completion. The queue is
// changed with interrupts masked.
#pragma once

#include <cstdint>

constexpr int SPI_BUSES = 1;
constexpr int SPI_CONFIG_WORDS = 6;
constexpr int SPI_CMD_MAX = 4;
constexpr int SPI_NOWAIT_QUEUE = 16;

// Results.
constexpr int SPI_OK = 0;
constexpr int SPI_ERR_NOT_READY = 1;  // bus not initialised
constexpr int SPI_ERR_PARAM = 2;      // bad bus, device, length or buffer
constexpr int SPI_ERR_NO_DEVICE = 3;  // the device did not take the frame
constexpr int SPI_ERR_CONTEXT = 4;    // a waiting call outside a thread
constexpr int SPI_ERR_BUSY = 5;       // the no-wait queue is full

// Sets bus up; SPI_OK or SPI_ERR_PARAM.
int spi_bus_initialise(int bus, const int32_t config[SPI_CONFIG_WORDS]);
int spi_bus_ready(int bus);

// device is the device on bus 0.
int spi_get_wait(int device, int cmd_len, uint32_t cmd, int data_len, uint8_t *data);
int spi_put_wait(int device, int cmd_len, uint32_t cmd, int data_len, const uint8_t *data);

// Completion of a no-wait read: the frame's status and the byte read.
typedef void (*spi_done_fn)(void *arg, int status, uint8_t byte);
// Queues a one-byte read without command bytes; done runs in deferred
// context. SPI_OK, or an error (done is then not called).
int spi_get_byte_nowait(int device, spi_done_fn done, void *arg);

// Tests: the bus back to "not initialised".
void spi_drv_reset_for_test();
