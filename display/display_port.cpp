// The display port's segment table; see display_port.h.
#include "display/display_port.h"

#include <mutex>

#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

struct port_state {
  DISP_BUFF *shown[DISPLAY_SEGMENTS];
  int enqueued;
};

std::mutex g_lock;
port_state g_ports[DISPLAY_PORTS];

void take_reference(DISP_BUFF *buf) {
  os_irq_guard masked;
  buf->queued_count++;
}

}  // namespace

int display_enqueue(int port, DISP_BUFF *buf, int segment, uint32_t flags) {
  if (port < 0 || port >= DISPLAY_PORTS || segment < 0 || segment >= DISPLAY_SEGMENTS || !buf ||
      buf->magic != DISPBUFF_MAGIC || buf->queued_count < 0) {
    logger_print(LOG_DEBUG, "DISPLAY: display_enqueue refused, port %d, segment %d\n", port, segment);
    return -1;
  }
  buf->display_mode = flags;
  take_reference(buf);
  DISP_BUFF *old;
  {
    std::lock_guard<std::mutex> g(g_lock);
    old = g_ports[port].shown[segment];
    g_ports[port].shown[segment] = buf;
    g_ports[port].enqueued++;
  }
  if (old) dispbuff_free(old, 1, "display_port.c", __LINE__);
  return 0;
}

DISP_BUFF *display_port_take_shown(int port, int segment) {
  if (port < 0 || port >= DISPLAY_PORTS || segment < 0 || segment >= DISPLAY_SEGMENTS) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  DISP_BUFF *buf = g_ports[port].shown[segment];
  if (buf) take_reference(buf);
  return buf;
}

int display_port_enqueued(int port) {
  if (port < 0 || port >= DISPLAY_PORTS) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return g_ports[port].enqueued;
}

void display_port_reset() {
  DISP_BUFF *old[DISPLAY_PORTS][DISPLAY_SEGMENTS];
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (int p = 0; p < DISPLAY_PORTS; p++) {
      for (int s = 0; s < DISPLAY_SEGMENTS; s++) {
        old[p][s] = g_ports[p].shown[s];
        g_ports[p].shown[s] = nullptr;
      }
      g_ports[p].enqueued = 0;
    }
  }
  for (auto &row : old)
    for (DISP_BUFF *b : row)
      if (b) dispbuff_free(b, 1, "display_port.c", __LINE__);
}
