// The camera grabber; see cam_grab.h.
//
// Locking: everything in g (buffers and their user counts, the free
// queue, the current buffer, both request lists, the collection state and
// counters) is changed with interrupts masked. The field interrupt and the
// DMA completion run masked at interrupt level; callbacks run in
// CGRAB_CALLBACKS with interrupts enabled.
#include "capture/cam_grab.h"

#include <string.h>

#include "capture/decoder.h"
#include "capture/vi_drv.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"

namespace {

constexpr const char *CGRAB_FILE = "cam_grab.c";
// Marks a DISP_BUFF as one of the grabber's frames (user_ptr[0]).
int g_frame_marker;

struct cgrab_req {
  uint32_t magic;
  int camera;
  int mode;
  cgrab_callback_fn callback;
  void *argument;
  DISP_BUFF *buffer;
  uint32_t deadline;
  cgrab_req *next;
  uint8_t payload[16];
  void *data;
};

struct cgrab_state {
  int initialised;
  int port, decoder, standard;
  uint32_t camera_mask;
  int four_cif;
  int disabled;
  DISP_BUFF *buffers[CGRAB_BUFFERS];
  DISP_BUFF *free_queue[CGRAB_BUFFERS];
  int free_count;
  DISP_BUFF *current;
  DISP_BUFF *collecting;
  int requests_queued;  // DMA requests of the frame being collected
  int dma_first, dma_second;
  uint32_t dma_started;
  int dma_timeouts;
  cgrab_req records[CGRAB_REQUESTS];
  cgrab_req *free_list;
  int free_requests;
  cgrab_req *pending;
  cgrab_req *done_head, *done_tail;
  os_interrupt callbacks;
  int callbacks_made;
  cgrab_counters counters;
};

cgrab_state g;

int frame_lines() { return g.standard == 1 ? 480 : 576; }
int bytes_per_line() { return CGRAB_WIDTH * 2; }

void push_free(DISP_BUFF *b) {
  if (g.free_count < CGRAB_BUFFERS) g.free_queue[g.free_count++] = b;
}

DISP_BUFF *pop_free() { return g.free_count > 0 ? g.free_queue[--g.free_count] : nullptr; }

cgrab_req *take_record() {
  if (g.disabled || !g.free_list) return nullptr;
  cgrab_req *r = g.free_list;
  g.free_list = r->next;
  g.free_requests--;
  memset(r, 0, sizeof *r);
  r->magic = CGRAB_REQ_MAGIC;
  r->data = r->payload;
  return r;
}

void give_record(cgrab_req *r) {
  r->magic = 0;
  r->next = g.free_list;
  g.free_list = r;
  g.free_requests++;
}

// Hands a request to the callback service; called masked.
void finish(cgrab_req *r, DISP_BUFF *buffer) {
  r->buffer = buffer;
  r->next = nullptr;
  if (g.done_tail)
    g.done_tail->next = r;
  else
    g.done_head = r;
  g.done_tail = r;
  OS_INTERRUPT_POST_HISR(&g.callbacks);
}

void callbacks_hisr(int, void *) {
  for (;;) {
    cgrab_req *r;
    {
      os_irq_guard masked;
      r = g.done_head;
      if (!r) return;
      g.done_head = r->next;
      if (!g.done_head) g.done_tail = nullptr;
    }
    if (r->magic != CGRAB_REQ_MAGIC) {
      logger_print(LOG_DEBUG, "CGRAB: No matching request found for %p\n", static_cast<void *>(r));
      continue;
    }
    if (r->callback) r->callback(r->argument, r->buffer);
    os_irq_guard masked;
    give_record(r);
  }
}

// Drops the frame being collected; called masked.
void drop_collecting() {
  if (g.collecting) push_free(g.collecting);
  g.collecting = nullptr;
  g.requests_queued = 0;
  g.dma_first = g.dma_second = -1;
}

void expire_requests() {
  cgrab_req **link = &g.pending;
  while (cgrab_req *r = *link) {
    if (timerfn_expired(r->deadline)) {
      *link = r->next;
      logger_print(LOG_DEBUG, "CGRAB: Request for cam %d timed out\n", r->camera);
      g.counters.timeouts++;
      finish(r, nullptr);
    } else {
      link = &r->next;
    }
  }
}

// Starts the collection of a frame at a field of parity 0; called masked.
void start_collection() {
  if (g.requests_queued >= 2 || (!g.four_cif && g.requests_queued >= 1)) {
    logger_print(LOG_DEBUG, "CGRAB: Two fields already enqueued\n");
    return;
  }
  logger_print(LOG_DEBUG2, "CGRAB: Start collection\n");
  DISP_BUFF *b = pop_free();
  if (!b) {
    logger_print(LOG_DEBUG, "CGRAB: No free buffs, try again later\n");
    return;
  }
  int bpl = bytes_per_line();
  int field_lines = frame_lines() / 2;
  b->camera = 0;
  for (int c = 0; c < 32; c++)
    if (g.camera_mask & (1u << c)) {
      b->camera = c + 1;
      break;
    }
  b->width = CGRAB_WIDTH;
  b->line_length = bpl;
  b->height = g.four_cif ? frame_lines() : field_lines;
  int first, second = -1;
  if (g.four_cif) {
    first = vi_start_collect(g.port, b->img_buff, 2 * bpl, bpl, CGRAB_WIDTH, field_lines);
    if (first >= 0) second = vi_start_collect(g.port, b->img_buff + bpl, 2 * bpl, bpl, CGRAB_WIDTH, field_lines);
  } else {
    first = vi_start_collect(g.port, b->img_buff, bpl, bpl, CGRAB_WIDTH, field_lines);
  }
  if (first < 0 || (g.four_cif && second < 0)) {
    logger_print(LOG_DEBUG, "CGRAB: DMA enqueue failed, try again later\n");
    vi_abort_collect(g.port, 1);
    push_free(b);
    return;
  }
  g.collecting = b;
  g.dma_first = first;
  g.dma_second = second;
  g.requests_queued = g.four_cif ? 2 : 1;
  g.dma_started = timerfn_get_ms();
}

void restart_port() {
  logger_print(LOG_DEBUG, "CGRAB: Restart VI\n");
  if (vi_abort_collect(g.port, 1) != 0) logger_print(LOG_DEBUG, "CGRAB: vi_abort_collect error\n");
  logger_print(LOG_DEBUG, "CGRAB: Restarting VI\n");
  g.counters.restarts++;
  g.dma_timeouts = 0;
}

void field_interrupt(int decoder, int) {
  os_irq_guard masked;
  if (!g.initialised || decoder != g.decoder) return;
  expire_requests();
  if (g.collecting && timerfn_elapsed_ms(g.dma_started) > CGRAB_DMA_TIMEOUT_MS) {
    logger_print(LOG_DEBUG, "CGRAB: DMA timed out, starting another\n");
    vi_abort_collect(g.port, 1);
    drop_collecting();
    if (++g.dma_timeouts >= CGRAB_RESTART_AFTER) restart_port();
  }
  if (!g.collecting && !g.disabled && dmsd_get_field_parity(decoder, 0) == 0) start_collection();
}

void frame_complete(DISP_BUFF *b) {
  DISP_BUFF *old = g.current;
  if (old && old != b && old->user_count == 0) push_free(old);
  g.current = b;
  g.counters.frames++;
  g.dma_timeouts = 0;
  b->timestamp = timerfn_get_ms();
  cgrab_req **link = &g.pending;
  while (cgrab_req *r = *link) {
    if (r->camera == b->camera) {
      *link = r->next;
      b->user_count++;
      finish(r, b);
    } else {
      link = &r->next;
    }
  }
}

void dma_done(int, int request, int status) {
  os_irq_guard masked;
  if (!g.initialised || !g.collecting) return;
  if (status != 0) {
    drop_collecting();
    restart_port();
    return;
  }
  if (request == g.dma_first) {
    g.dma_first = -1;
    g.requests_queued--;
    if (g.four_cif && g.dma_second < 0) {
      int second = vi_start_collect(g.port, g.collecting->img_buff + bytes_per_line(), 2 * bytes_per_line(),
                                    bytes_per_line(), CGRAB_WIDTH, frame_lines() / 2);
      if (second < 0) {
        logger_print(LOG_DEBUG, "CGRAB: DMA enqueue on 2nd field failed, try again later\n");
        drop_collecting();
        return;
      }
      g.dma_second = second;
      g.requests_queued++;
    }
    if (g.four_cif) return;
  } else if (request == g.dma_second) {
    g.dma_second = -1;
    g.requests_queued--;
  } else {
    logger_print(LOG_DEBUG, "CGRAB: Bad buffer received on second field\n");
    return;
  }
  if (g.requests_queued > 0) return;
  DISP_BUFF *b = g.collecting;
  g.collecting = nullptr;
  frame_complete(b);
}

}  // namespace

int cgrab_initialise(int port, int decoder, uint32_t camera_mask, int four_cif, int standard) {
  if (g.initialised) return 0;
  if (standard != 0 && standard != 1) return -1;
  dispbuff_initialise(CGRAB_POOL_SEGMENTS);
  if (vi_port_initialise(port) != 0) return -1;
  if (!g.callbacks_made) {
    OS_INTERRUPT_CREATE(&g.callbacks, "CGRAB_CALLBACKS", -1, 0, nullptr, callbacks_hisr, nullptr);
    g.callbacks_made = 1;
  }
  int size = bytes_per_line() * (standard == 1 ? 480 : 576);
  DISP_BUFF *buffers[CGRAB_BUFFERS] = {};
  for (int i = 0; i < CGRAB_BUFFERS; i++) {
    buffers[i] = dispbuff_allocate_size(size, CGRAB_FILE, __LINE__);
    if (!buffers[i]) {
      logger_print(LOG_DEBUG, "CGRAB: Dispbuff allocate fail\n");
      for (int k = 0; k < i; k++) dispbuff_free(buffers[k], 0, CGRAB_FILE, __LINE__);
      return -1;
    }
    buffers[i]->user_ptr[0] = &g_frame_marker;
  }
  {
    os_irq_guard masked;
    g.port = port;
    g.decoder = decoder;
    g.standard = standard;
    g.camera_mask = camera_mask;
    g.four_cif = four_cif ? 1 : 0;
    g.disabled = 0;
    g.free_count = 0;
    for (int i = 0; i < CGRAB_BUFFERS; i++) {
      g.buffers[i] = buffers[i];
      push_free(buffers[i]);
    }
    g.current = nullptr;
    g.collecting = nullptr;
    g.requests_queued = 0;
    g.dma_first = g.dma_second = -1;
    g.free_list = nullptr;
    g.free_requests = 0;
    for (cgrab_req &r : g.records) give_record(&r);
    g.pending = nullptr;
    g.done_head = g.done_tail = nullptr;
    g.counters = {};
  }
  vi_set_completion_callback(port, dma_done);
  dmsd_window w{0, (standard == 1 ? 480 : 576) / 2, 0, CGRAB_WIDTH, 0x100, 0x100};
  dmsd_set_image_format(decoder, 0, 1, &w);
  dmsd_int_attach(decoder, DMSD_INT_FIELD, field_interrupt);
  {
    os_irq_guard masked;
    g.initialised = 1;
  }
  dmsd_int_control(decoder, DMSD_INT_FIELD, 1);
  return 0;
}

int cgrab_request(int camera, cgrab_callback_fn callback, void *argument, int mode) {
  if (!g.initialised) {
    logger_print(LOG_DEBUG, "CGRAB: Request made while not initialised\n");
    return -1;
  }
  if (camera < 1 || camera > 32 || !(g.camera_mask & (1u << (camera - 1)))) {
    logger_print(LOG_DEBUG, "CGRAB: Bad camera number requested on this codec (%d, avail mask 0x%X)\n",
                 camera, g.camera_mask);
    return -1;
  }
  if (mode == CGRAB_MODE_4CIF && !g.four_cif) {
    logger_print(LOG_DEBUG, "CGRAB: Requesting 4CIF when not in 4CIF mode (%d)\n", mode);
    return -1;
  }
  os_irq_guard masked;
  cgrab_req *r = take_record();
  if (!r) {
    logger_print(LOG_DEBUG, "CGRAB: No free callback requests\n");
    return -1;
  }
  r->camera = camera;
  r->mode = mode;
  r->callback = callback;
  r->argument = argument;
  if (g.current && g.current->camera == camera) {
    g.current->user_count++;
    finish(r, g.current);
    return 0;
  }
  r->deadline = timerfn_deadline(CGRAB_REQUEST_TIMEOUT_MS);
  r->next = g.pending;
  g.pending = r;
  return 0;
}

int cgrab_release_buffer(DISP_BUFF *b) {
  if (!b || b->magic != DISPBUFF_MAGIC || b->user_ptr[0] != &g_frame_marker) return 0;
  bool negative = false;
  {
    os_irq_guard masked;
    g.counters.releases++;
    if (--b->user_count < 0) {
      negative = true;
      b->user_count = 0;
    } else if (b->user_count == 0) {
      if (g.current == b) g.current = nullptr;
      if (g.collecting != b) push_free(b);
    }
  }
  if (negative) logger_print(LOG_DEBUG, "CGRAB: Buffer user_count has gone negative\n");
  return 1;
}

void cgrab_set_4cif(int on) {
  os_irq_guard masked;
  if ((on ? 1 : 0) == g.four_cif) return;
  if (g.collecting) {
    logger_print(LOG_DEBUG, "CGRAB: Discarding half-frame dispbuff on changing modes\n");
    vi_abort_collect(g.port, 1);
    drop_collecting();
  }
  g.four_cif = on ? 1 : 0;
}

void cgrab_disable(int disabled) {
  os_irq_guard masked;
  g.disabled = disabled ? 1 : 0;
  if (!g.disabled) return;
  cgrab_req **link = &g.pending;
  while (cgrab_req *r = *link) {
    if (r->mode == CGRAB_MODE_VMD) {
      *link = r->next;
      logger_print(LOG_DEBUG, "CGRAB: Cancelling VMD grab during disable\n");
      finish(r, nullptr);
    } else {
      link = &r->next;
    }
  }
}

cgrab_counters cgrab_get_counters() {
  os_irq_guard masked;
  cgrab_counters c = g.counters;
  c.free_buffers = g.free_count;
  return c;
}

void cgrab_shutdown() {
  if (!g.initialised) return;
  dmsd_int_attach(g.decoder, DMSD_INT_FIELD, nullptr);
  vi_abort_collect(g.port, 1);
  os_interrupt_flush();
  DISP_BUFF *buffers[CGRAB_BUFFERS];
  {
    os_irq_guard masked;
    g.initialised = 0;
    memcpy(buffers, g.buffers, sizeof buffers);
    memset(g.buffers, 0, sizeof g.buffers);
    g.current = g.collecting = nullptr;
    g.free_count = 0;
  }
  for (DISP_BUFF *b : buffers)
    if (b) dispbuff_free(b, 0, CGRAB_FILE, __LINE__);
}
