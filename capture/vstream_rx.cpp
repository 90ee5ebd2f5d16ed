// The video stream receiver; see vstream_rx.h.
//
// Locking: g.port's request queues, counters and block flags are changed
// with interrupts masked (os_irq_guard); the block handler runs on one
// caller at a time (the port's completion), so the synchronisation state
// is only touched there and by the Servant's recovery job, which runs
// while the port is disabled.
#include "capture/vstream_rx.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "capture/decoder.h"
#include "capture/tvp5158.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "platform/vstream_gen.h"

int32_t vstream_field_swap = 0;

namespace {

const uint8_t SAV[8] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80};

struct channel_state {
  vstream_request_queue q;
  uint64_t current_tick;
  int pending_cancels;
  int continuous;
  int first_field_lines;
  int video_present;
  int last_reported;  // -1 before the first report
  int line0_block;    // blocks_handled when its last frame started
  // The current request's frame in progress.
  int started;
  int lines_copied;
  uint64_t frame_start_tick;
};

struct port_state {
  int initialised;
  int input_standard, output_standard;
  int field_order;
  // Synchronisation.
  vstream_block_sync sync;
  int given_up;
  int misses;
  int vsync_retries, align_restarts, sav_restarts, give_ups;
  channel_state ch[VSTREAM_CHANNELS];
  uint32_t camera_enable_mask;
  // Collection.
  std::vector<uint8_t> area;
  uint8_t *block[VSTREAM_BLOCKS];
  volatile int busy[VSTREAM_BLOCKS];
  std::vector<vstream_desc> desc;  // (lines + 1) per block
  int blocks_handled, lines_sorted, dma_jobs, frames_completed;
  int sync_block;  // blocks_handled when the port synchronised
  int command_added;
};

port_state g;
const grab_engine_ops *g_engine = nullptr;
void (*g_report)(int, int, const char *) = nullptr;
void (*g_attached_done)(int, int) = nullptr;

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t now_ticks() { return os_time_get_ticks(); }

int op2_unsupported(GRAB_REQ *, int) { return -3; }
void op5_nothing() {}

void swap_command(tn_session *) { vstream_cmd_swap(OS_THREAD_STDOUT_GET()); }

void port_restart() {
  vi_stream_enable(0, 0);
  vi_stream_enable(0, 1);
}

void recovery_job() {
  logger_print(LOG_DEBUG, "VSTREAM: vsync_retries: Reset again\n");
  vi_stream_enable(0, 0);
  dmsd_init(0, 0);
  g.given_up = 0;
  vi_stream_enable(0, 1);
}

void finish(GRAB_REQ *r, int status) { vstream_request_finish(r, status); }

// Fails the requests that waited too long for synchronisation.
void fail_waiting() {
  uint64_t now = now_ticks();
  std::vector<GRAB_REQ *> failed;
  {
    os_irq_guard masked;
    for (channel_state &c : g.ch) {
      if (c.q.current && now - c.current_tick > uint64_t(VSTREAM_PRESYNC_TICKS)) {
        failed.push_back(c.q.current);
        c.q.current = nullptr;
        c.started = 0;
      }
      GRAB_REQ **link = &c.q.head;
      GRAB_REQ *prev = nullptr;
      while (*link) {
        GRAB_REQ *r = *link;
        if (now - r->stamp_ms > uint64_t(VSTREAM_PRESYNC_TICKS)) {
          *link = r->next;
          if (c.q.tail == r) c.q.tail = prev;
          r->next = nullptr;
          failed.push_back(r);
        } else {
          prev = r;
          link = &r->next;
        }
      }
    }
  }
  for (GRAB_REQ *r : failed) {
    if (r->repeat_count < 0) {
      os_irq_guard masked;
      channel_state &c = g.ch[(r->camera - 1) % VSTREAM_CHANNELS];
      if (c.continuous > 0) c.continuous--;
    }
    finish(r, -1);
  }
}

// ---- block synchronisation ---------------------------------------------

// Returns 1 when the port is synchronised after this block (and the block
// is to be sorted).
int synchronise(int block) {
  const uint8_t *b = g.block[block];
  if (g.sync.sav_offset < 0) {
    int off = vstream_find_pattern(b, VSTREAM_BLOCK_BYTES, 0, VSTREAM_BLOCK_BYTES, SAV);
    if (off < 0) {
      if (++g.misses > VSTREAM_SAV_MISSES) {
        if (g.sav_restarts > VSTREAM_SAV_RESTARTS_MAX) {
          logger_print(LOG_DEBUG,
                       "VSTREAM_RECEIVER_DRV: No SAV, too many vsync_retries giving up! (align %d, SAV %d)\n",
                       g.align_restarts, g.sav_restarts);
          vi_stream_enable(0, 0);
          g.given_up = 1;
          g.give_ups++;
          g.misses = g.vsync_retries = g.align_restarts = g.sav_restarts = 0;
          servant_msg msg{};
          msg.code = SERVANT_CALL;
          msg.function = recovery_job;
          if (servant_request(&msg, 0) != 0)
            logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: Error posting to servant queue\n");
        } else {
          g.vsync_retries++;
          g.sav_restarts++;
          g.misses = 0;
          port_restart();
        }
      }
      return 0;
    }
    g.misses = 0;
    logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: found SAV at offset %d\n", off);
    if (off % 4 != 0) {
      g.vsync_retries++;
      g.align_restarts++;
      port_restart();
      return 0;
    }
    logger_print(LOG_DEBUG,
                 "VSTREAM_RECEIVER_DRV: good alignment, initial offset = %d, vsync_retries %d (%d align, %d sav) "
                 "attempting block synchronisation\n",
                 off, g.vsync_retries, g.align_restarts, g.sav_restarts);
    int next = vstream_find_pattern(b, VSTREAM_BLOCK_BYTES, off + 8, 2 * VSTREAM_LINE_BYTES, SAV);
    if (next >= 0)
      logger_print(LOG_DEBUG, "VSTREAM_DRV: next SAV at %d => line length %d pixels\n", next, (next - off) / 2);
    else
      logger_print(LOG_DEBUG, "VSTREAM_DRV: No next SAV\n");
    return vstream_sync_found(&g.sync, block, off, VSTREAM_BLOCKS, VSTREAM_LINE_BYTES, VSTREAM_BLOCK_BYTES,
                              "VSTREAM_RECEIVER_DRV");
  }
  return vstream_sync_check(&g.sync, block, b, VSTREAM_BLOCK_BYTES, SAV, "VSTREAM_RECEIVER_DRV");
}

// ---- line sorting ------------------------------------------------------

bool wants_frame(const GRAB_REQ *r) { return r->field_pair == 1 || r->ilace >= 2; }
int wanted_field(const GRAB_REQ *r) { return r->ilace == 1 ? 1 : 0; }

void dma_done(intptr_t block) {
  os_irq_guard masked;
  g.busy[block] = 0;
  g.dma_jobs++;
}

void report_video(int camera, int present) {
  channel_state *c = nullptr;
  for (int i = 0; i < VSTREAM_CHANNELS; i++)
    if (tvp5158_channel_map[i] == camera) c = &g.ch[i];
  if (!c || c->last_reported == present) return;
  c->last_reported = present;
  if (g_report) g_report(camera, present, "COLLECTION");
}

void sort_block(int block) {
  uint8_t *b = g.block[block];
  vstream_desc *d0 = &g.desc[size_t(block) * (VSTREAM_LINES_PER_BLOCK + 1)];
  int nd = 0;
  GRAB_REQ *finished[VSTREAM_LINES_PER_BLOCK];
  int finished_status[VSTREAM_LINES_PER_BLOCK];
  int nf = 0;
  int field_lines = (g.input_standard == 1 ? 480 : VSTREAM_MAX_HEIGHT) / 2;
  for (int l = 0; l < VSTREAM_LINES_PER_BLOCK; l++) {
    const uint8_t *line = b + size_t(l) * VSTREAM_LINE_BYTES;
    if (le32(line) != 0x0000FFFFu || le32(line + 4) != 0x80800000u || !(line[8] & 0x80)) continue;
    if (line[14] & 0x20) continue;
    int chn = line[8] & 3;
    int number = ((line[10] << 7) & 0x1FF) | (line[12] & 0x7F);
    int parity = (line[14] >> 6) & 1;
    channel_state &c = g.ch[chn];
    if (number == 0 && (line[10] & 0x10) == 0) {
      c.video_present = 1;
      c.line0_block = g.blocks_handled;
    }
    if (number == 60) c.first_field_lines = 0;
    if (((line[10] >> 4) & 1) == 0) c.first_field_lines++;
    g.lines_sorted++;
    GRAB_REQ *r;
    {
      os_irq_guard masked;
      if (vstream_queue_take(&c.q)) {
        c.current_tick = now_ticks();
        c.started = 0;
      }
      r = c.q.current;
    }
    if (!r) continue;
    if (number >= field_lines) {
      logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: rx_handler, bad line number\n");
      continue;
    }
    if (number < r->start_line || number >= r->start_line + r->line_count) continue;
    int field = parity ^ (g.field_order ? 0 : 1) ^ (vstream_field_swap ? 1 : 0);
    bool frame = wants_frame(r);
    if (!frame && field != wanted_field(r)) continue;
    int first_field = frame ? 0 : wanted_field(r);
    int last_field = frame ? 1 : wanted_field(r);
    if (field == first_field && number == r->start_line) {
      c.started = 1;
      c.lines_copied = 0;
      c.frame_start_tick = now_ticks();
    }
    if (!c.started) continue;
    uint8_t *plane = (frame ? field : wanted_field(r)) == 0 ? r->buff0 : r->buff1;
    if (r->ilace == 1 && !frame) plane = r->buff1 ? r->buff1 : r->buff0;
    vstream_desc_add(d0, &nd, line + VSTREAM_HEADER_BYTES + r->start_pixel * 2,
                     plane + size_t(number - r->start_line) * size_t(r->line_len), uint32_t(2 * r->pixel_count));
    c.lines_copied++;
    if (field == last_field && number == r->start_line + r->line_count - 1) {
      int expected = r->line_count * (frame ? 2 : 1);
      c.started = 0;
      if (c.lines_copied != expected) continue;  // lines were lost: collect the next frame
      int status = 0;
      bool ends;
      {
        os_irq_guard masked;
        if (r->repeat_count > 0) r->repeat_count--;
        ends = r->repeat_count == 0;
        if (c.pending_cancels > 0 && r->repeat_count < 0) {
          c.pending_cancels--;
          status = -2;
          ends = true;
        }
        if (ends) c.q.current = nullptr;
      }
      g.frames_completed++;
      finished[nf] = r;
      finished_status[nf] = ends ? status : 1;  // 1: a frame of a request that goes on
      nf++;
    }
  }
  if (nd > 0) vstream_chain_run(d0, nd, &g.busy[block], "VSTREAM_RECEIVER_DRV", dma_done, block);
  // A channel whose frames stopped (no frame start for two frames' worth
  // of blocks) has lost its video; one whose frames flow has it.
  int frame_blocks = VSTREAM_CHANNELS * (g.input_standard == 1 ? 525 : 625) / VSTREAM_LINES_PER_BLOCK + 1;
  for (int i = 0; i < VSTREAM_CHANNELS; i++) {
    channel_state &c = g.ch[i];
    if (c.video_present && g.blocks_handled - c.line0_block > 2 * frame_blocks) c.video_present = 0;
    if (c.video_present || g.blocks_handled - g.sync_block > 2 * frame_blocks)
      report_video(tvp5158_channel_map[i], c.video_present);
  }
  for (int i = 0; i < nf; i++) {
    GRAB_REQ *r = finished[i];
    if (finished_status[i] == 1)
      vstream_request_frame(r);
    else
      finish(r, finished_status[i]);
  }
}

void handle_block(int block) {
  if (block < 0 || block >= VSTREAM_BLOCKS) return;
  g.blocks_handled++;
  if (!g.sync.synchronised) {
    fail_waiting();
    if (g.given_up || !synchronise(block)) return;
    g.sync_block = g.blocks_handled;
  }
  sort_block(block);
}

}  // namespace

// ---- grab engine table ---------------------------------------------------

const grab_engine_ops vstream_grab_ops = {
    .initialise = vstream_rx_initialise,
    .submit = vstream_grab_request_submit,
    .op2 = op2_unsupported,
    .cancel = vstream_grab_request_cancel,
    .camera_enable = vstream_rx_camera_enable,
    .op5 = op5_nothing,
};

void grab_engine_install(const grab_engine_ops *ops) {
  g_engine = ops;
  if (ops) {
    img_grab_ops.initialise = ops->initialise;
    img_grab_ops.submit = ops->submit;
  } else {
    img_grab_ops.initialise = img_grab_initialise;
    img_grab_ops.submit = grab_request_submit;
  }
}

const grab_engine_ops *grab_engine_installed() { return g_engine; }

int grab_engine_initialise(int standard) {
  return g_engine && g_engine->initialise ? g_engine->initialise(standard) : img_grab_initialise(standard);
}

int grab_engine_submit(GRAB_REQ *request, int count) {
  return g_engine && g_engine->submit ? g_engine->submit(request, count) : grab_request_submit(request, count);
}

int grab_engine_cancel(GRAB_REQ *request) {
  return g_engine && g_engine->cancel ? g_engine->cancel(request) : grab_request_cancel(request);
}

void grab_engine_camera_enable(int camera, int on) {
  if (g_engine && g_engine->camera_enable)
    g_engine->camera_enable(camera, on);
  else
    img_grab_set_camera_enable(camera, on);
}

void vstream_rx_install_grab_engine() { grab_engine_install(&vstream_grab_ops); }

// ---- port calls --------------------------------------------------------

int vi_stream_initialise(int port) { return port == 0 ? 0 : -1; }
int vi_stream_set_width(int port, int bits) { return port == 0 && (bits == 8 || bits == 16) ? 0 : -1; }
int vi_stream_set_sync_polarity(int port, int) { return port == 0 ? 0 : -1; }
int vi_stream_set_flip(int port, int) { return port == 0 ? 0 : -1; }
int vi_stream_collect_attach(int port, void (*done)(int, int)) {
  if (port != 0) return -1;
  g_attached_done = done;
  return 0;
}
int vi_stream_collect(int port, uint8_t *const *blocks, int count, int block_size) {
  if (port != 0 || !g_attached_done) return -1;
  return vstream_port_collect(port, blocks, count, block_size, g_attached_done);
}
int vi_set_cwdma_block_size(int port, int block, int size) { return vstream_port_set_block_size(port, block, size); }
int vi_stream_enable(int port, int on) { return vstream_port_enable(port, on); }
int vi_stream_stop(int port) { return vstream_port_stop(port); }

void vstream_dma_execute(const vstream_desc *chain, void (*done)(intptr_t), intptr_t argument) {
  for (const vstream_desc *d = chain; d; d = d->link) {
    if (d->length && d->source && d->destination) memcpy(d->destination, d->source, d->length);
    if (d->flags & VSTREAM_DESC_FLAG_END && !d->link) break;
  }
  if (done) done(argument);
}

int vstream_find_pattern(const uint8_t *block, int block_bytes, int from, int span, const uint8_t pattern[8]) {
  if (from < 0) from = 0;
  if (from & 1) from++;
  int end = from + span;
  if (end > block_bytes - 8) end = block_bytes - 8;
  for (int off = from; off <= end; off += 2)
    if (block[off] == pattern[0] && memcmp(block + off, pattern, 8) == 0) return off;
  return -1;
}

// ---- receiver ----------------------------------------------------------

int vstream_rx_initialise(int input_standard) {
  if (g.initialised) return 0;
  for (int i = 0; i < TVP5158_CHANNELS; i++) tvp5158_channel_map[i] = i;
  int output_standard = input_standard;
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vstream_rx_initialise, Main board (input) vid std %d, output vid_std %d\n",
               input_standard, output_standard);
  int added = g.command_added;
  g.~port_state();
  new (&g) port_state{};
  g.command_added = added;
  g.input_standard = input_standard;
  g.output_standard = output_standard;
  g.field_order = input_standard == 0 ? 1 : 0;
  g.sync.sav_offset = -1;
  g.sync.stripe = g.sync.test_block = -1;
  for (channel_state &c : g.ch) c.last_reported = -1;
  dmsd_init(0, 0);
  g.area.assign(size_t(VSTREAM_BLOCKS) * VSTREAM_BLOCK_BYTES + VSG_SPARE_BYTES, 0);
  g.desc.assign(size_t(VSTREAM_BLOCKS) * (VSTREAM_LINES_PER_BLOCK + 1), vstream_desc{});
  for (int i = 0; i < VSTREAM_BLOCKS; i++) g.block[i] = g.area.data() + size_t(i) * VSTREAM_BLOCK_BYTES;
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_initialise\n");
  vi_stream_initialise(0);
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_set_width 16\n");
  vi_stream_set_width(0, 16);
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_set_sync_polarity 0\n");
  vi_stream_set_sync_polarity(0, 0);
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_set_flip 2\n");
  vi_stream_set_flip(0, 2);
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_initialise\n");
  vi_stream_initialise(0);
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_collect_attach\n");
  vi_stream_collect_attach(0, vstream_rx_complete);
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_collect\n");
  if (vi_stream_collect(0, g.block, VSTREAM_BLOCKS, VSTREAM_BLOCK_BYTES) != 0) {
    g.area.clear();
    g.desc.clear();
    return -1;
  }
  if (!g.command_added) {
    g.command_added = 1;
    tn_cmd_add("TVPSWAP", swap_command, "Switch first TVP field for frame grabs\r\n");
  }
  g.initialised = 1;
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vi_enable\n");
  vi_stream_enable(0, 1);
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vstream_rx_initialise, done\n");
  return 0;
}

int vstream_grab_request_submit(GRAB_REQ *r, int count) {
  if (!r) return GRAB_BAD_REQUEST;
  int camera = r->camera;
  int chn = camera >= 1 ? (camera - 1) % VSTREAM_CHANNELS : 0;
  if (r->operation == GRAB_OP_CAMTEST) {
    r->status = g.ch[chn].pending_cancels > 0 ? -2 : 0;
    if (r->callback) r->callback(r, r->callback_arg, r->callback_context);
    return 0;
  }
  if (r->operation != GRAB_OP_GRAB) {
    logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: grab_request_submit, camera %d, channel %d, operation %d, status %d\n",
                 camera, chn, r->operation, -3);
    return -3;
  }
  // The lines go by DMA into the caller's planes: the window must lie in
  // the field and the planes must be there.
  int field_lines = (g.input_standard == 1 ? 480 : VSTREAM_MAX_HEIGHT) / 2;
  bool frame = wants_frame(r);
  if (camera < 1 || count == 0 || r->pixel_count <= 0 || r->line_count <= 0 || r->start_pixel < 0 ||
      r->start_line < 0 || r->start_pixel + r->pixel_count > VSTREAM_MAX_WIDTH ||
      r->start_line + r->line_count > field_lines || !r->buff0 || (frame && !r->buff1)) {
    logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: grab_request_submit, camera %d, channel %d, operation %d, status %d\n",
                 camera, chn, r->operation, GRAB_BAD_REQUEST);
    return count == 0 ? GRAB_ZERO_REPEAT : GRAB_BAD_REQUEST;
  }
  r->start_pixel &= ~1;  // whole pixel pairs: 4-byte aligned in the line
  bool continuous_current;
  {
    os_irq_guard masked;
    channel_state &c = g.ch[chn];
    continuous_current = c.q.current && c.q.current->repeat_count < 0;
    r->repeat_count = count;
    if (count < 0) {
      r->repeat_count = -1;
      c.continuous++;
    }
    vstream_request_arm(r, chn);
    r->stamp_ms = uint32_t(now_ticks());
    vstream_queue_append(&c.q, r);
  }
  if (continuous_current)
    logger_print(LOG_DEBUG,
                 "VSTREAM_RECEIVER_DRV: vstream_grab_request_submit, there is a continuous grab in progress, channel %d (camera %d)\n",
                 chn, camera);
  return 0;
}

int vstream_grab_request_cancel(GRAB_REQ *r) {
  if (!r) return -1;
  int camera = r->camera;
  int chn = camera >= 1 ? (camera - 1) % VSTREAM_CHANNELS : 0;
  bool noted = false;
  {
    os_irq_guard masked;
    channel_state &c = g.ch[chn];
    if (c.continuous > 0) {
      c.continuous--;
      c.pending_cancels++;
      noted = true;
    }
  }
  if (noted) {
    logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vstream_grab_request_cancel, current grab on channel %d (camera %d)\n",
                 chn, camera);
    return 0;
  }
  logger_print(LOG_DEBUG, "VSTREAM_RECEIVER_DRV: vstream_grab_request_cancel, nothing to cancel on channel %d (camera %d)\n",
               chn, camera);
  return VSTREAM_NOTHING_TO_CANCEL;
}

void vstream_rx_camera_enable(int camera, int on) { vstream_camera_mask_set(&g.camera_enable_mask, camera, on); }

void vstream_cmd_swap(void *out) {
  vstream_field_swap = !vstream_field_swap;
  fprintf(static_cast<FILE *>(out), "Field swap is %s\r\n", vstream_field_swap ? "On" : "Off");
}

void vstream_rx_complete(int port, int block) {
  if (port != 0 || !g.initialised) return;
  handle_block(block);
}

void vstream_rx_get_status(vstream_rx_status *out) {
  out->initialised = g.initialised;
  out->sav_offset = g.sync.sav_offset;
  out->synchronised = g.sync.synchronised;
  out->given_up = g.given_up;
  out->misses = g.misses;
  out->vsync_retries = g.vsync_retries;
  out->align_restarts = g.align_restarts;
  out->sav_restarts = g.sav_restarts;
  out->give_ups = g.give_ups;
  out->blocks_handled = g.blocks_handled;
  out->lines_sorted = g.lines_sorted;
  out->dma_jobs = g.dma_jobs;
  out->frames_completed = g.frames_completed;
}

void vstream_rx_set_video_report(void (*report)(int, int, const char *)) { g_report = report; }
void (*vstream_rx_video_report())(int, int, const char *) { return g_report; }

void vstream_rx_reset_for_test() {
  vstream_port_stop(0);
  int added = g.command_added;
  g.~port_state();
  new (&g) port_state{};
  g.command_added = added;
  g.sync.sav_offset = -1;
  vstream_field_swap = 0;
  g_report = nullptr;
  grab_engine_install(nullptr);
}

int vstream_sync_found(vstream_block_sync *s, int block, int off, int blocks, int line_bytes, int block_bytes,
                       const char *prefix) {
  s->stripe = block == 0 ? blocks - 1 : block - 1;
  s->test_block = block;
  off %= line_bytes;
  if (off == 0) {
    s->sav_offset = 0;
    s->synchronised = 1;
    return 1;
  }
  s->sav_offset = off;
  if (vi_set_cwdma_block_size(0, s->stripe, off + block_bytes) != 0)
    logger_print(LOG_DEBUG, "%s: vi_set_cwdma_block_size failed\n", prefix);
  return 0;
}

int vstream_sync_check(vstream_block_sync *s, int block, const uint8_t *data, int block_bytes,
                       const uint8_t pattern[8], const char *prefix) {
  if (block == s->stripe) {
    logger_print(LOG_DEBUG, "%s: resetting last stripe size for stripe %d\n", prefix, block);
    if (vi_set_cwdma_block_size(0, block, block_bytes) != 0)
      logger_print(LOG_DEBUG, "%s: rx_handler, vi_set_cwdma_block_size failed\n", prefix);
  } else if (block == s->test_block) {
    logger_print(LOG_DEBUG, "%s: testing for block synchronisation on block %d\n", prefix, block);
    if (memcmp(data, pattern, 8) == 0) {
      logger_print(LOG_DEBUG, "%s: synchronisation successful\n", prefix);
      s->synchronised = 1;
      return 1;
    }
    logger_print(LOG_DEBUG, "%s: synchronisation failed, retrying\n", prefix);
    s->sav_offset = -1;
  }
  return 0;
}

void vstream_desc_add(vstream_desc *chain, int *count, const uint8_t *source, uint8_t *destination, uint32_t length) {
  vstream_desc &d = chain[*count];
  d.source = source;
  d.destination = destination;
  d.length = length;
  d.flags = VSTREAM_DESC_FLAG_LINE;
  d.link = nullptr;
  if (*count > 0) chain[*count - 1].link = &d;
  ++*count;
}

void vstream_chain_run(vstream_desc *chain, int count, volatile int *busy, const char *prefix,
                       void (*done)(intptr_t), intptr_t block) {
  {
    os_irq_guard masked;
    if (*busy) logger_print(LOG_DEBUG, "%s: rx_handler, collection buffer overrun\n", prefix);
    *busy = 1;
  }
  vstream_desc &close = chain[count];
  close = vstream_desc{nullptr, nullptr, 0, VSTREAM_DESC_FLAG_LINE | VSTREAM_DESC_FLAG_END, nullptr};
  chain[count - 1].link = &close;
  chain[count - 1].flags |= VSTREAM_DESC_FLAG_END;
  vstream_dma_execute(chain, done, block);
}

void vstream_request_frame(GRAB_REQ *r) {
  r->status = 0;
  r->last = 0;
  r->timestamp = uint16_t((os_time_get_ticks() * uint64_t(os_ms_per_tick())) & 0xFFFF);
  if (r->callback) r->callback(r, r->callback_arg, r->callback_context);
}

void vstream_request_finish(GRAB_REQ *r, int status) {
  r->status = status;
  r->last = 1;
  r->magic = 0;
  r->in_use = 0;
  r->timestamp = uint16_t((os_time_get_ticks() * uint64_t(os_ms_per_tick())) & 0xFFFF);
  if (r->callback) r->callback(r, r->callback_arg, r->callback_context);
}

void vstream_request_arm(GRAB_REQ *r, int channel) {
  if (r->line_len == 0) r->line_len = 2 * r->pixel_count;
  r->status = GRQ_PENDING;
  r->last = 0;
  r->next = nullptr;
  r->magic = GRAB_REQ_MAGIC;
  r->in_use = 1;
  r->channel = channel;
}

void vstream_camera_mask_set(uint32_t *mask, int camera, int on) {
  if (camera < 1 || camera > 32) return;
  os_irq_guard masked;
  if (on)
    *mask |= 1u << (camera - 1);
  else
    *mask &= ~(1u << (camera - 1));
}

void vstream_queue_append(vstream_request_queue *q, GRAB_REQ *r) {
  if (q->tail)
    q->tail->next = r;
  else
    q->head = r;
  q->tail = r;
}

bool vstream_queue_take(vstream_request_queue *q) {
  if (q->current || !q->head) return false;
  q->current = q->head;
  q->head = q->head->next;
  if (!q->head) q->tail = nullptr;
  q->current->next = nullptr;
  return true;
}
