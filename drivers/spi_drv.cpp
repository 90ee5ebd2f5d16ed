// The SPI master driver over the platform's frame link.
#include "drivers/spi_drv.h"

#include <string.h>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/spi_link.h"

namespace {

// A queued read carries no buffer: the byte is handed to done by value, and arg is passed back
// untouched.
struct nowait_request {
  int device;
  spi_done_fn done;
  void *arg;
};

// The no-wait queue: a ring changed with interrupts masked.
struct spi_bus_state {
  bool ready;
  int32_t config[SPI_CONFIG_WORDS];
  os_interrupt hisr;
  nowait_request queue[SPI_NOWAIT_QUEUE];
  int head;
  int count;
};

spi_bus_state g_bus0;

// Before the first initialise config[0] is 0, so each device number is refused.
bool device_ok(int device) {
  return device >= 0 && device < g_bus0.config[0] && device < SPI_LINK_DEVICES;
}

// Common path of the waiting calls and the deferred handler. A null data pointer is accepted only
// when data_len is 0, and a frame must hold at least one byte.
int frame(int device, int cmd_len, uint32_t cmd, int data_len, uint8_t *data, int is_read) {
  if (!g_bus0.ready) return SPI_ERR_NOT_READY;
  if (!device_ok(device) || cmd_len < 0 || cmd_len > SPI_CMD_MAX || data_len < 0 ||
      (data_len > 0 && !data) || cmd_len + data_len == 0)
    return SPI_ERR_PARAM;
  uint8_t bytes[SPI_CMD_MAX];
  // Most significant byte first: cmd_len 2 with cmd 0x1234 gives 0x12, then 0x34.
  for (int i = 0; i < cmd_len; i++) bytes[i] = uint8_t(cmd >> (8 * (cmd_len - 1 - i)));
  return spi_link_frame(0, device, bytes, cmd_len, data, data_len, is_read) == 0 ? SPI_OK
                                                                                 : SPI_ERR_NO_DEVICE;
}

// The deferred handler: runs the queued one-byte reads in order.
void spi_hisr(int, void *) {
  // Drains the queue until it is empty, so one run can serve several posts and a run that finds
  // nothing simply returns.
  for (;;) {
    nowait_request r;
    {
      // Only the removal is masked. The request is copied out because its slot may be reused once
      // count drops, and the frame and done then run unmasked.
      os_irq_guard masked;
      if (g_bus0.count == 0) return;
      r = g_bus0.queue[g_bus0.head];
      g_bus0.head = (g_bus0.head + 1) % SPI_NOWAIT_QUEUE;
      g_bus0.count--;
    }
    uint8_t byte = 0;
    int status = frame(r.device, 0, 0, 1, &byte, 1);
    r.done(r.arg, status, byte);
  }
}

}  // namespace

int spi_bus_initialise(int bus, const int32_t config[SPI_CONFIG_WORDS]) {
  if (bus != 0 || !config) return SPI_ERR_PARAM;
  // Checked before any state changes, so a rejected configuration leaves the bus as it was.
  if (config[0] < 1 || config[0] > SPI_LINK_DEVICES || config[3] < 0 || config[3] > 3 ||
      config[4] < 2 || config[5] < 0)
    return SPI_ERR_PARAM;
  os_irq_guard masked;
  memcpy(g_bus0.config, config, sizeof g_bus0.config);
  if (!g_bus0.ready)
    OS_INTERRUPT_CREATE(&g_bus0.hisr, "SPI0", -1, 0, nullptr, spi_hisr, nullptr);
  g_bus0.head = g_bus0.count = 0;
  g_bus0.ready = true;
  return SPI_OK;
}

int spi_bus_ready(int bus) { return bus == 0 && g_bus0.ready ? 1 : 0; }

int spi_get_wait(int device, int cmd_len, uint32_t cmd, int data_len, uint8_t *data) {
  if (OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD) return SPI_ERR_CONTEXT;
  return frame(device, cmd_len, cmd, data_len, data, 1);
}

int spi_put_wait(int device, int cmd_len, uint32_t cmd, int data_len, const uint8_t *data) {
  if (OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD) return SPI_ERR_CONTEXT;
  // The link only reads the bytes of a write frame.
  return frame(device, cmd_len, cmd, data_len, const_cast<uint8_t *>(data), 0);
}

int spi_get_byte_nowait(int device, spi_done_fn done, void *arg) {
  if (!g_bus0.ready) return SPI_ERR_NOT_READY;
  if (!device_ok(device) || !done) return SPI_ERR_PARAM;
  {
    // The full test and the insertion share one masked section, so two callers cannot take the
    // same slot. With head 14 and count 3 the new request goes to slot 1.
    os_irq_guard masked;
    if (g_bus0.count == SPI_NOWAIT_QUEUE) return SPI_ERR_BUSY;
    g_bus0.queue[(g_bus0.head + g_bus0.count) % SPI_NOWAIT_QUEUE] = {device, done, arg};
    g_bus0.count++;
  }
  return OS_INTERRUPT_POST_HISR(&g_bus0.hisr) == OS_OK ? SPI_OK : SPI_ERR_BUSY;
}

void spi_drv_reset_for_test() {
  os_interrupt_flush();
  os_irq_guard masked;
  g_bus0.ready = false;
  // head may keep its value, since initialising the bus zeroes it before setting ready.
  g_bus0.count = 0;
}
