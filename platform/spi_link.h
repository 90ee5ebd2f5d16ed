// Stand-in for the SoC's SPI masters at the level of one chip-select
// frame: the master selects a device, clocks out a number of command
// bytes, then clocks a number of data bytes out (a write frame) or in (a
// read frame), and deselects it. A simulated chip attaches to a bus and
// device number with one operations table and sees each frame whole.
//
// Every frame is kept in a bounded frame log for tests.
//
// The link's mutex guards the device table and the log, and is held while
// a device's slot runs, so frames never overlap. A device slot must not
// start a frame itself, and must raise its interrupt line only after the
// slot has returned (spi_link_after_frame).
#pragma once

#include <cstdint>
#include <vector>

constexpr int SPI_LINK_BUSES = 2;
constexpr int SPI_LINK_DEVICES = 4;
constexpr int SPI_LINK_FRAME_MAX = 8;  // command bytes + data bytes kept per record
constexpr int SPI_LINK_LOG_MAX = 4096;

struct spi_device_ops {
  // One frame: cmd_len command bytes from cmd, then data_len data bytes
  // sent from data (is_read 0) or received into data (is_read 1). 0, or
  // non-zero when the device did not take the frame. May not be empty.
  int (*frame)(void *context, const uint8_t *cmd, int cmd_len, uint8_t *data, int data_len,
               int is_read);
  // Called after each frame with the link unlocked: where a device raises
  // its interrupt line. May be empty.
  void (*after_frame)(void *context);
};

// Attaches a device; 0, or -1 (bad numbers, no ops, taken).
int spi_link_attach(int bus, int device, const spi_device_ops *ops, void *context);
int spi_link_detach(int bus, int device);
// Runs one frame; 0, -1 for no such device or bad lengths, or the device's
// non-zero answer.
int spi_link_frame(int bus, int device, const uint8_t *cmd, int cmd_len, uint8_t *data,
                   int data_len, int is_read);

struct spi_frame_record {
  int bus;
  int device;
  int is_read;
  int cmd_len;
  int data_len;
  uint8_t bytes[SPI_LINK_FRAME_MAX];  // command bytes, then data bytes (as far as they fit)
};
std::vector<spi_frame_record> spi_link_log();
void spi_link_log_clear();
// Frames run since the start (tests: "no bus traffic").
uint32_t spi_link_frames();
