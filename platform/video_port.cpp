// The video-input port model; see video_port.h. g_lock guards g_ports.
#include "platform/video_port.h"

#include <string.h>

#include <deque>
#include <mutex>

#include "core/os/os.h"

namespace {

constexpr int QUEUE_MAX = 4;
constexpr int RING_WALK_MAX = 1 << 16;  // descriptors of one ring at most

struct dma_request {
  int number;
  video_port_desc *chain;
  int ring;
  int ppl;
  bool armed;
  video_port_desc *ring_pos;  // next buffer of a ring
  int ring_index;
  int ring_buffers;
};

struct done_entry {
  int request, status, ring_index;
};

struct port_state {
  uint32_t ctl;
  std::deque<dma_request> queue;
  std::deque<done_entry> done;
  bool in_field_start;
};

std::mutex g_lock;
port_state g_ports[VIDEO_PORT_COUNT];

bool port_valid(int port) { return port >= 0 && port < VIDEO_PORT_COUNT; }
bool running(const port_state &p) { return (p.ctl & VIDEO_PORT_CTL_RUN) != 0; }

bool any_armed(const port_state &p) {
  for (const dma_request &r : p.queue)
    if (r.armed) return true;
  return false;
}

// Streams one field into the descriptors from *pos on; stops at the end of
// the chain or after a descriptor that ends a buffer. Returns the
// descriptor after the last one filled.
video_port_desc *stream_field(video_port_desc *pos, const video_port_field &f, int ppl) {
  if (ppl <= 0) ppl = f.width;
  uint32_t offset = 0;
  static thread_local uint8_t line[4096];
  int line_bytes = ppl * 2;
  if (line_bytes > int(sizeof line)) line_bytes = int(sizeof line);
  for (int y = 0; y < f.lines && pos; y++) {
    int have = f.width < ppl ? f.width : ppl;
    if (have * 2 > line_bytes) have = line_bytes / 2;
    memcpy(line, f.data + size_t(y) * size_t(f.stride), size_t(have) * 2);
    for (int x = have * 2; x + 1 < line_bytes; x += 2) {
      line[x] = 128;  // U or V: no colour
      line[x + 1] = 16;  // Y: black
    }
    int left = line_bytes;
    const uint8_t *src = line;
    while (left > 0 && pos) {
      uint32_t space = pos->count > offset ? pos->count - offset : 0;
      uint32_t n = uint32_t(left) < space ? uint32_t(left) : space;
      if (n > 0 && pos->address) memcpy(pos->address + offset, src, n);
      offset += n;
      src += n;
      left -= int(n);
      if (offset >= pos->count) {
        bool end = (pos->flags & VIDEO_PORT_DESC_END_BUFFER) != 0;
        pos = pos->next;
        offset = 0;
        if (end) return pos;
      }
    }
  }
  // The field ended inside a buffer: a ring goes on at the next buffer.
  while (pos && offset != 0 && !(pos->flags & VIDEO_PORT_DESC_END_BUFFER)) pos = pos->next;
  return pos && offset != 0 ? pos->next : pos;
}

int ring_buffer_count(video_port_desc *chain) {
  int n = 0;
  video_port_desc *d = chain;
  for (int i = 0; d && i < RING_WALK_MAX; i++) {
    if (d->flags & VIDEO_PORT_DESC_END_BUFFER) n++;
    d = d->next;
    if (d == chain) break;
  }
  return n > 0 ? n : 1;
}

}  // namespace

void video_port_write_ctl(int port, uint32_t value) {
  if (!port_valid(port)) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_ports[port].ctl = value;
}

uint32_t video_port_read_ctl(int port) {
  if (!port_valid(port)) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return g_ports[port].ctl;
}

int video_port_dma_submit(int port, int request, video_port_desc *chain, int ring,
                          int pixels_per_line) {
  if (!port_valid(port) || !chain) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  port_state &p = g_ports[port];
  if (int(p.queue.size()) >= QUEUE_MAX) return -1;
  dma_request r{request, chain, ring ? 1 : 0, pixels_per_line, false, chain, 0, 1};
  if (r.ring) r.ring_buffers = ring_buffer_count(chain);
  // Submitted by the handler of this field's start: this field is its own.
  if (p.in_field_start && running(p) && !any_armed(p)) r.armed = true;
  p.queue.push_back(r);
  return 0;
}

int video_port_dma_abort(int port) {
  if (!port_valid(port)) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  g_ports[port].queue.clear();
  return 0;
}

int video_port_dma_take_done(int port, int *request, int *status, int *ring_index) {
  if (!port_valid(port)) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  port_state &p = g_ports[port];
  if (p.done.empty()) return 0;
  done_entry d = p.done.front();
  p.done.pop_front();
  if (request) *request = d.request;
  if (status) *status = d.status;
  if (ring_index) *ring_index = d.ring_index;
  return 1;
}

int video_port_dma_queued(int port) {
  if (!port_valid(port)) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return int(g_ports[port].queue.size());
}

void video_port_field_start(int port) {
  if (!port_valid(port)) return;
  std::lock_guard<std::mutex> g(g_lock);
  port_state &p = g_ports[port];
  p.in_field_start = true;
  if (running(p) && !any_armed(p) && !p.queue.empty()) p.queue.front().armed = true;
}

void video_port_field_start_done(int port) {
  if (!port_valid(port)) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_ports[port].in_field_start = false;
}

void video_port_field_end(int port, const video_port_field *field) {
  if (!port_valid(port) || !field || !field->data) return;
  bool raise = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    port_state &p = g_ports[port];
    if (!running(p)) return;
    for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
      if (!it->armed) continue;
      if (it->ring) {
        it->ring_pos = stream_field(it->ring_pos, *field, it->ppl);
        if (!it->ring_pos) it->ring_pos = it->chain;
        int index = it->ring_index;
        it->ring_index = (it->ring_index + 1) % it->ring_buffers;
        if (int(p.done.size()) < VIDEO_PORT_DONE_MAX) p.done.push_back({it->number, 0, index});
      } else {
        stream_field(it->chain, *field, it->ppl);
        if (int(p.done.size()) < VIDEO_PORT_DONE_MAX) p.done.push_back({it->number, 0, 0});
        p.queue.erase(it);
      }
      raise = true;
      break;
    }
  }
  if (raise) os_interrupt_raise(VIDEO_PORT_DMA_VECTOR);
}

void video_port_reset(int port) {
  if (!port_valid(port)) return;
  std::lock_guard<std::mutex> g(g_lock);
  port_state &p = g_ports[port];
  p.queue.clear();
  p.done.clear();
  p.ctl = 0;
  p.in_field_start = false;
}
