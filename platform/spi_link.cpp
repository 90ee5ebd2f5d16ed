// The SPI frame link: device table and frame log, guarded by g_lock.
#include "platform/spi_link.h"

#include <string.h>

#include <deque>
#include <mutex>

namespace {

struct slot {
  const spi_device_ops *ops;
  void *context;
};

std::mutex g_lock;
slot g_devices[SPI_LINK_BUSES][SPI_LINK_DEVICES];
std::deque<spi_frame_record> g_log;
uint32_t g_frames;

bool numbers_ok(int bus, int device) {
  return bus >= 0 && bus < SPI_LINK_BUSES && device >= 0 && device < SPI_LINK_DEVICES;
}

}  // namespace

int spi_link_attach(int bus, int device, const spi_device_ops *ops, void *context) {
  if (!numbers_ok(bus, device) || !ops || !ops->frame) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_devices[bus][device].ops) return -1;
  g_devices[bus][device] = {ops, context};
  return 0;
}

int spi_link_detach(int bus, int device) {
  if (!numbers_ok(bus, device)) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  g_devices[bus][device] = slot{};
  return 0;
}

int spi_link_frame(int bus, int device, const uint8_t *cmd, int cmd_len, uint8_t *data,
                   int data_len, int is_read) {
  if (!numbers_ok(bus, device) || cmd_len < 0 || data_len < 0 || (cmd_len && !cmd) ||
      (data_len && !data))
    return -1;
  slot s;
  int rc;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    s = g_devices[bus][device];
    if (!s.ops) return -1;
    rc = s.ops->frame(s.context, cmd, cmd_len, data, data_len, is_read ? 1 : 0);
    g_frames++;
    spi_frame_record r{bus, device, is_read ? 1 : 0, cmd_len, data_len, {}};
    int n = 0;
    for (int i = 0; i < cmd_len && n < SPI_LINK_FRAME_MAX; i++) r.bytes[n++] = cmd[i];
    for (int i = 0; i < data_len && n < SPI_LINK_FRAME_MAX; i++) r.bytes[n++] = data[i];
    if (g_log.size() >= size_t(SPI_LINK_LOG_MAX)) g_log.pop_front();
    g_log.push_back(r);
  }
  if (s.ops->after_frame) s.ops->after_frame(s.context);
  return rc;
}

std::vector<spi_frame_record> spi_link_log() {
  std::lock_guard<std::mutex> hold(g_lock);
  return std::vector<spi_frame_record>(g_log.begin(), g_log.end());
}

void spi_link_log_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_log.clear();
}

uint32_t spi_link_frames() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_frames;
}
