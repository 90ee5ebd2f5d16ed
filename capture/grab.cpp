// The grab engines; see grab.h.
//
// Locking: every engine record (lists, channels, cameras, port state,
// counters), the pending-engines mask and the camera maps are changed with
// interrupts masked. Entry points from IPROC, the timer service, the
// decoder's field interrupt and the port's completion mask first; the
// decoder and port calls they make under the mask never wait. Callbacks
// run in GRAB_CALLBACKS with interrupts enabled. The lock order is the
// system's: interrupts masked first, the bus, port and OS-object locks
// inside.
#include "capture/grab.h"

#include <string.h>

#include "capture/decoder.h"
#include "capture/iproc.h"
#include "capture/tw9910.h"
#include "capture/vi_drv.h"
#include "core/board_detect.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/timerfn.h"

grab_ops img_grab_ops = {img_grab_initialise, grab_request_submit, {}};
int32_t img_grab_camera_map[GRAB_CAMERA_MAP_SIZE];
int32_t img_grab_channels = 1;
int32_t img_grab_field_inversion = 0;
void (*img_grab_field_hook)(int decoder) = nullptr;

namespace {

constexpr int INPUTS_PER_DECODER = 1;  // camera inputs of each decoder on this board
constexpr int DECODERS_PER_ENGINE = 1;
constexpr int CAMERAS_MAX = GRAB_CAMERA_MAP_SIZE - 1;
constexpr int SUBMIT_RETRIES = 10;

struct req_list {
  GRAB_REQ *head = nullptr;
  GRAB_REQ *tail = nullptr;
};

void list_push(req_list &l, GRAB_REQ *r) {
  r->next = nullptr;
  if (l.tail)
    l.tail->next = r;
  else
    l.head = r;
  l.tail = r;
}

void list_push_front(req_list &l, GRAB_REQ *r) {
  r->next = l.head;
  l.head = r;
  if (!l.tail) l.tail = r;
}

GRAB_REQ *list_pop(req_list &l) {
  GRAB_REQ *r = l.head;
  if (!r) return nullptr;
  l.head = r->next;
  if (!l.head) l.tail = nullptr;
  r->next = nullptr;
  return r;
}

bool list_remove(req_list &l, GRAB_REQ *r) {
  GRAB_REQ *prev = nullptr;
  for (GRAB_REQ *p = l.head; p; prev = p, p = p->next) {
    if (p != r) continue;
    if (prev)
      prev->next = p->next;
    else
      l.head = p->next;
    if (l.tail == p) l.tail = prev;
    p->next = nullptr;
    return true;
  }
  return false;
}

// Moves every request of src to the end of dst with a new state.
void list_move_all(req_list &dst, req_list &src, int32_t state) {
  while (GRAB_REQ *r = list_pop(src)) {
    r->status = state;
    list_push(dst, r);
  }
}

struct channel_state {
  int camera;  // 0 none
  int busy;
  int state;
  int settle;
  int first_settle;
  req_list wait;
  req_list ready;
};

struct camera_state {
  int channel;  // -1 none
  int enabled;
  int no_video;
  int last_parity;
  req_list wait;
};

struct engine {
  int index;
  int decoder;
  int port;
  int max_ppl, max_lines;
  int initialised;
  int standard;
  int rate;
  channel_state ch[GRAB_CHANNELS_MAX];
  camera_state cam[GRAB_CAMERA_MAP_SIZE];
  uint64_t video_mask;
  int port_state;
  GRAB_REQ *port_req;
  int port_channel;
  int port_timeout;
  req_list pending, port_queue, held, halt, halt_wait, completion;
  int callbacks_posted;
  int good, failed;
  int halting;
  uint32_t bit;
  int field_int;
  uint32_t field_ms, prev_field_ms;
  int in_scheduler, scheduler_again;
  int serving;
};

struct grab_state {
  int initialised;
  int engine_count;
  int camera_count;
  int cams_per_engine;
  int32_t settle[DMSD_SETTLING_WORDS];
  int camera_engine[GRAB_CAMERA_MAP_SIZE];
  uint32_t pending_engines;
  os_interrupt callbacks;
  int callbacks_made;
  int timers_added;
  engine e[GRAB_ENGINES_MAX];
};

grab_state g;

int channels() {
  int n = img_grab_channels;
  return n < 1 ? 1 : n > GRAB_CHANNELS_MAX ? GRAB_CHANNELS_MAX : n;
}

bool callback_aligned(grab_callback_fn fn) { return (reinterpret_cast<uintptr_t>(fn) & 1) == 0; }

int input_of(int cam) { return cam > 0 ? (cam - 1) % INPUTS_PER_DECODER : 0; }

engine *engine_of_decoder(int decoder) {
  for (int i = 0; i < g.engine_count; i++)
    if (g.e[i].initialised && g.e[i].decoder == decoder) return &g.e[i];
  return nullptr;
}

engine *engine_of_port(int port) {
  for (int i = 0; i < g.engine_count; i++)
    if (g.e[i].initialised && g.e[i].port == port) return &g.e[i];
  return nullptr;
}

bool has_video(engine &e, int cam) {
  return dmsd_check_video_present(e.decoder, input_of(cam), 1) > 0;
}

uint64_t cam_bit(int cam) { return cam > 0 ? (uint64_t(1) << (cam - 1)) : 0; }

void field_int_on(engine &e) {
  e.field_int = 1;
  dmsd_int_control(e.decoder, DMSD_INT_FIELD, 1);
}

void field_int_off(engine &e) {
  e.field_int = 0;
  dmsd_int_control(e.decoder, DMSD_INT_FIELD, DMSD_INT_OFF);
}

int settle_count(int word) {
  int n = g.settle[word];
  return n < 1 ? 1 : n;
}

void run_scheduler(engine &e);
void serve_port(engine &e);
void queue_request(engine &e, GRAB_REQ *r);

// Frees a channel and unmaps its camera.
void unmap_channel(engine &e, int ch) {
  if (ch < 0 || ch >= GRAB_CHANNELS_MAX) return;
  channel_state &c = e.ch[ch];
  if (c.camera > 0 && e.cam[c.camera].channel == ch) e.cam[c.camera].channel = -1;
  c.camera = 0;
  c.busy = 0;
  c.state = 0;
  c.settle = 0;
}

void complete(engine &e, GRAB_REQ *r, int status) { img_grab_complete_request(e.index, r, status); }

// A camera found without video: out of the video mask, its channel freed,
// marked without video; every request waiting for the channel completes
// with -2.
void lose_camera(engine &e, int cam) {
  if (cam <= 0 || cam > CAMERAS_MAX) return;
  e.video_mask &= ~cam_bit(cam);
  e.cam[cam].no_video = 1;
  int ch = e.cam[cam].channel;
  if (ch < 0) return;
  req_list wait = e.ch[ch].wait, ready = e.ch[ch].ready;
  e.ch[ch].wait = {};
  e.ch[ch].ready = {};
  unmap_channel(e, ch);
  while (GRAB_REQ *r = list_pop(wait)) {
    r->channel = -1;
    complete(e, r, GRAB_NO_VIDEO);
  }
  while (GRAB_REQ *r = list_pop(ready)) {
    r->channel = -1;
    complete(e, r, GRAB_NO_VIDEO);
  }
}

// The current request of the port is done: the port is idle again.
void port_done(engine &e, GRAB_REQ *r, int status) {
  e.port_timeout = 0;
  e.port_req = nullptr;
  e.port_state = GPORT_IDLE;
  if (r) complete(e, r, status);
}

// ---- selection and settling ------------------------------------------------

struct select_context {
  engine *e;
  int ch;
};
select_context g_select[GRAB_ENGINES_MAX][GRAB_CHANNELS_MAX];

void select_done_iproc(void *arg) {
  auto *s = static_cast<select_context *>(arg);
  os_irq_guard masked;
  channel_state &c = s->e->ch[s->ch];
  if (c.camera == 0) return;  // freed meanwhile
  list_move_all(c.ready, c.wait, GRQ_READY);
  c.settle = settle_count(1);
  c.state = 1;
}

int select_done(void *arg) {
  iproc_post_call(select_done_iproc, arg);
  return 0;
}

void take_channel(engine &e, int ch, int cam) {
  channel_state &c = e.ch[ch];
  if (c.camera > 0 && e.cam[c.camera].channel == ch) e.cam[c.camera].channel = -1;
  if (e.cam[cam].channel >= 0 && e.cam[cam].channel != ch) unmap_channel(e, e.cam[cam].channel);
  c.busy = 1;
  c.camera = cam;
  e.cam[cam].channel = ch;
  c.state = 0;
  c.settle = 0;
  g_select[e.index][ch] = {&e, ch};
  dmsd_select_input_cb(e.decoder, input_of(cam), select_done, &g_select[e.index][ch]);
}

// The channel for a request, or -1 when it must wait.
int assign_channel(engine &e, GRAB_REQ *r) {
  int cam = r->cam_slot;
  int n = channels();
  if (r->channel_wanted >= 0) {
    int ch = r->channel_wanted >= n ? n - 1 : r->channel_wanted;
    if (e.ch[ch].camera == cam && e.ch[ch].busy > 0) {
      e.ch[ch].busy++;
      return ch;
    }
    if (e.ch[ch].busy > 0) return -1;
    take_channel(e, ch, cam);
    return ch;
  }
  int held = e.cam[cam].channel;
  if (held >= 0 && e.ch[held].camera == cam) {
    e.ch[held].busy++;
    return held;
  }
  int from = e.port_channel >= 0 ? e.port_channel + 1 : 0;
  for (int k = 0; k < n; k++) {
    int ch = (from + k) % n;
    if (e.ch[ch].busy < 1) {
      take_channel(e, ch, cam);
      return ch;
    }
  }
  return -1;
}

// Sorts away held requests and grabs of cameras not enabled; true when
// the request was sorted away.
bool sort_away(engine &e, GRAB_REQ *r) {
  if (r->hold) {
    r->status = GRQ_HELD;
    list_push(e.held, r);
    return true;
  }
  if ((r->operation == GRAB_OP_GRAB || r->operation == GRAB_OP_MODE) && !e.cam[r->cam_slot].enabled) {
    r->status = GRQ_CAM_WAIT;
    list_push(e.cam[r->cam_slot].wait, r);
    return true;
  }
  return false;
}

void run_scheduler(engine &e) {
  if (e.in_scheduler) {
    e.scheduler_again = 1;
    return;
  }
  e.in_scheduler = 1;
  bool to_port = false;
  do {
    e.scheduler_again = 0;
    while (GRAB_REQ *r = list_pop(e.pending)) {
      if (sort_away(e, r)) continue;
      int ch = assign_channel(e, r);
      if (ch < 0) {
        r->status = GRQ_PENDING;
        list_push_front(e.pending, r);
        break;
      }
      r->channel = ch;
      channel_state &c = e.ch[ch];
      if (r->operation == GRAB_OP_CAMTEST && (c.state == 2 || c.state == 3)) {
        if (has_video(e, r->cam_slot)) {
          complete(e, r, GRAB_OK);
        } else {
          complete(e, r, GRAB_NO_VIDEO);
          lose_camera(e, r->cam_slot);
        }
        continue;
      }
      if (c.state == 0) {
        r->status = GRQ_SETTLE_WAIT;
        list_push(c.wait, r);
      } else if (c.state == 1 || c.state == 2) {
        r->status = GRQ_READY;
        list_push(c.ready, r);
      } else {
        r->status = GRQ_PORT_QUEUE;
        list_push(e.port_queue, r);
        to_port = true;
      }
    }
  } while (e.scheduler_again);
  e.in_scheduler = 0;
  if (to_port) serve_port(e);
}

// ---- the port ----------------------------------------------------------------

dmsd_window window_of(const GRAB_REQ *r) {
  return dmsd_window{r->start_line, r->line_count, r->start_pixel, r->pixel_count, r->vscale, r->hscale};
}

int format_done(void *arg) {
  auto *e = static_cast<engine *>(arg);
  os_irq_guard masked;
  if (e->port_state != GPORT_FORMAT || !e->port_req) return 0;
  e->port_req->status = GRQ_FIELD_WAIT;
  e->port_state = GPORT_FIELD_WAIT;
  e->port_timeout = settle_count(5);
  field_int_on(*e);
  return 0;
}

// The image format step: the scheduler runs, then the decoder is given
// the window with a completion.
void format_step(engine &e) {
  GRAB_REQ *r = e.port_req;
  if (!r) return;
  e.port_state = GPORT_FORMAT;
  run_scheduler(e);
  r->status = GRQ_FORMAT;
  dmsd_window w = window_of(r);
  if (dmsd_set_image_format_cb(e.decoder, e.port_channel, r->cam_slot, &w, format_done, &e) != 0 &&
      e.port_state == GPORT_FORMAT) {
    // No decoder took the window: the request cannot be collected.
    port_done(e, r, GRAB_NO_VIDEO);
    run_scheduler(e);
    serve_port(e);
  }
}

void format_step_iproc(void *arg) {
  os_irq_guard masked;
  engine &e = *static_cast<engine *>(arg);
  if (e.port_state == GPORT_SELECTING) format_step(e);
}

void format_timer(void *arg, timerfn_desc *) { iproc_post_call(format_step_iproc, arg); }

void halt_served(engine &e, GRAB_REQ *halt) {
  while (GRAB_REQ *r = list_pop(e.halt)) {
    r->channel = -1;
    complete(e, r, GRAB_HALTED);
  }
  e.halting = 0;
  req_list waiting = e.halt_wait;
  e.halt_wait = {};
  while (GRAB_REQ *r = list_pop(waiting)) queue_request(e, r);
  halt->channel = -1;
  complete(e, halt, GRAB_OK);
}

void serve_port(engine &e) {
  if (e.serving) return;
  e.serving = 1;
  while (e.port_state == GPORT_IDLE) {
    GRAB_REQ *r = list_pop(e.port_queue);
    if (!r) break;
    if (r->operation == GRAB_OP_HALT) {
      halt_served(e, r);
      continue;
    }
    if (r->hold) {
      r->status = GRQ_HELD;
      list_push(e.held, r);
      continue;
    }
    int cam = r->cam_slot;
    bool video = has_video(e, cam);
    if (r->operation == GRAB_OP_VIDRATE) {
      if (!video) {
        complete(e, r, GRAB_NO_VIDEO);
        lose_camera(e, cam);
        continue;
      }
      e.port_req = r;
      e.port_channel = r->channel;
      e.port_state = GPORT_RATE_FIRST;
      r->status = GRQ_FIELD_WAIT;
      e.port_timeout = settle_count(5);
      field_int_on(e);
      break;
    }
    if (!e.cam[cam].enabled && r->operation != GRAB_OP_CAMTEST) {
      r->status = GRQ_CAM_WAIT;
      if (r->channel >= 0 && e.ch[r->channel].busy > 0) e.ch[r->channel].busy--;
      r->channel = -1;
      list_push(e.cam[cam].wait, r);
      continue;
    }
    if (!video) {
      complete(e, r, GRAB_NO_VIDEO);
      lose_camera(e, cam);
      run_scheduler(e);
      continue;
    }
    if (r->operation == GRAB_OP_CAMTEST) {
      complete(e, r, GRAB_OK);
      continue;
    }
    e.port_req = r;
    if (e.port_channel == r->channel) {
      format_step(e);
      continue;
    }
    e.port_state = GPORT_SELECTING;
    r->status = GRQ_SELECTING;
    e.port_channel = r->channel;
    dmsd_window w = window_of(r);
    dmsd_set_image_format(e.decoder, e.port_channel, cam, &w);
    if (g.settle[3] > 0)
      timerfn_start_oneshot(g.settle[3], format_timer, &e);
    else
      format_step(e);
  }
  e.serving = 0;
}

// ---- fields and collections ------------------------------------------------

bool parity_wanted(engine &e, GRAB_REQ *r, int parity) {
  switch (r->ilace) {
    case 0: return parity == 0;
    case 1: return parity == 1;
    case 3: return e.cam[r->cam_slot].last_parity == 2 || parity == e.cam[r->cam_slot].last_parity;
    case 4: return e.cam[r->cam_slot].last_parity == 2 || parity != e.cam[r->cam_slot].last_parity;
    default: return true;
  }
}

// The buffer of a field: parity 0 buff0, parity 1 buff1; a buffer the
// request does not have (ilace 0 or 1) is never written, the other is.
uint8_t *buffer_for(GRAB_REQ *r, int parity) {
  uint8_t *b = parity == 1 ? r->buff1 : r->buff0;
  return b ? b : (parity == 1 ? r->buff0 : r->buff1);
}

void collection_failed(engine &e, GRAB_REQ *r) {
  port_done(e, r, GRAB_NO_VIDEO);
  run_scheduler(e);
  serve_port(e);
}

void field_start(engine &e) {
  GRAB_REQ *r = e.port_req;
  e.port_timeout = 0;
  if (!r) {
    e.port_state = GPORT_IDLE;
    serve_port(e);
    return;
  }
  uint8_t *buffer;
  if (r->field_index == 0) {
    int parity = dmsd_get_field_parity(e.decoder, input_of(r->cam_slot));
    if (img_grab_field_inversion && parity != DMSD_PARITY_UNKNOWN) parity ^= 1;
    r->parity = parity;
    if (!r->skipped && !parity_wanted(e, r, parity)) {
      r->skipped = 1;
      e.port_state = GPORT_FIELD_WAIT;
      r->status = GRQ_FIELD_WAIT;
      e.port_timeout = settle_count(5);
      field_int_on(e);
      return;
    }
    buffer = buffer_for(r, parity);
  } else {
    buffer = buffer_for(r, r->parity == 1 ? 0 : 1);
  }
  r->timestamp = uint16_t(timerfn_get_ms());
  if (r->operation == GRAB_OP_MODE) {
    int bytes = r->line_len * r->line_count;
    if (vi_collect_single(e.port, buffer, bytes) < 0) {
      collection_failed(e, r);
      return;
    }
    e.port_state = GPORT_MODE_COLLECTING;
    r->status = GRQ_COLLECTING;
    e.port_timeout = settle_count(6);
    return;
  }
  if (vi_start_collect(e.port, buffer, r->line_len, r->pixel_count * 2, r->pixel_count, r->line_count) < 0) {
    collection_failed(e, r);
    return;
  }
  e.port_state = GPORT_COLLECTING;
  r->status = GRQ_COLLECTING;
  // The field must end within a field interrupt's allowance.
  e.port_timeout = settle_count(5);
}

void field_interrupt(int decoder, int) {
  os_irq_guard masked;
  engine *pe = engine_of_decoder(decoder);
  if (!pe) return;
  engine &e = *pe;
  bool armed = e.field_int != 0;
  // Without a hook every arrival switches the interrupt off; the states
  // below switch it on again when they want the next field.
  if (!img_grab_field_hook) field_int_off(e);
  if (armed) {
    e.prev_field_ms = e.field_ms;
    e.field_int = 0;
    e.field_ms = timerfn_get_ms();
    switch (e.port_state) {
      case GPORT_FIELD_WAIT:
        if (g.settle[4]) {
          e.port_state = GPORT_SECOND_WAIT;
          dmsd_int_control(e.decoder, DMSD_INT_FIELD_SECOND, 1);
        } else {
          e.port_state = GPORT_FIELD_START;
          field_start(e);
        }
        break;
      case GPORT_RATE_FIRST:
        e.port_state = GPORT_RATE_SECOND;
        e.port_timeout = settle_count(5);
        field_int_on(e);
        break;
      case GPORT_RATE_SECOND: {
        GRAB_REQ *r = e.port_req;
        if (r) r->field_counter = int32_t(e.field_ms - e.prev_field_ms);
        field_int_off(e);
        port_done(e, r, GRAB_OK);
        serve_port(e);
        break;
      }
      default:
        break;
    }
  }
  if (img_grab_field_hook) img_grab_field_hook(decoder);
}

void second_interrupt(int decoder, int) {
  os_irq_guard masked;
  engine *pe = engine_of_decoder(decoder);
  if (!pe) return;
  engine &e = *pe;
  if (e.port_state == GPORT_SECOND_WAIT) {
    e.port_state = GPORT_FIELD_START;
  } else if (e.port_state == GPORT_FIELD_START) {
    dmsd_int_control(e.decoder, DMSD_INT_FIELD_SECOND, 0);
    field_start(e);
  }
}

void collection_done(int port, int, int status) {
  os_irq_guard masked;
  engine *pe = engine_of_port(port);
  if (!pe) return;
  engine &e = *pe;
  if (e.port_state != GPORT_COLLECTING && e.port_state != GPORT_MODE_COLLECTING) return;
  e.port_timeout = 0;
  GRAB_REQ *r = e.port_req;
  if (!r) {
    e.port_state = GPORT_IDLE;
    serve_port(e);
    return;
  }
  int cam = r->cam_slot;  // the camera map was applied at submission
  if (status == 0 && has_video(e, r->cam_slot)) {
    e.cam[cam].no_video = 0;
    e.video_mask |= cam_bit(cam);
    r->field_counter++;
    uint8_t *other = buffer_for(r, r->parity == 1 ? 0 : 1);
    uint8_t *first = buffer_for(r, r->parity);
    if (r->field_pair == 1 && r->field_index == 0 && other != first && r->operation == GRAB_OP_GRAB) {
      r->field_index = 1;
      if (g.settle[8]) {
        field_start(e);
      } else {
        e.port_state = GPORT_FIELD_WAIT;
        e.port_timeout = settle_count(5);
        r->status = GRQ_FIELD_WAIT;
        field_int_on(e);
      }
      return;
    }
    e.cam[r->cam_slot].last_parity = r->parity;
    r->timestamp = uint16_t(timerfn_get_ms());
    port_done(e, r, GRAB_OK);
  } else {
    port_done(e, r, GRAB_NO_VIDEO);
    lose_camera(e, r->cam_slot);
  }
  run_scheduler(e);
  serve_port(e);
}

// ---- the tick and the once-a-second check ---------------------------------

void tick_engine(engine &e) {
  if (e.port_timeout > 0 && --e.port_timeout == 0) {
    GRAB_REQ *r = e.port_req;
    if (e.port_state == GPORT_FIELD_WAIT || e.port_state == GPORT_RATE_FIRST ||
        e.port_state == GPORT_RATE_SECOND || e.port_state == GPORT_SECOND_WAIT)
      field_int_off(e);
    if (e.port_state == GPORT_COLLECTING || e.port_state == GPORT_MODE_COLLECTING)
      vi_abort_collect(e.port, 1);
    if (r) {
      int cam = r->cam_slot;
      int ch = r->channel;
      e.video_mask &= ~cam_bit(cam);
      e.cam[cam].no_video = 1;
      port_done(e, r, GRAB_NO_VIDEO);
      if (ch >= 0 && ch < GRAB_CHANNELS_MAX) {
        if (e.ch[ch].busy == 0) unmap_channel(e, ch);
        e.ch[ch].first_settle = 1;
      }
    } else {
      e.port_state = GPORT_IDLE;
    }
    run_scheduler(e);
    serve_port(e);
  }
  for (int ch = 0; ch < channels(); ch++) {
    channel_state &c = e.ch[ch];
    if (c.settle > 0 && --c.settle == 0) {
      if (c.state == 1) {
        if (c.camera > 0 && has_video(e, c.camera)) {
          c.state = 2;
          if (c.first_settle) {
            c.first_settle = 0;
            c.settle = settle_count(2);
          } else {
            c.settle = settle_count(0);
          }
          req_list keep;
          while (GRAB_REQ *r = list_pop(c.ready)) {
            if (r->operation == GRAB_OP_CAMTEST)
              complete(e, r, GRAB_OK);
            else
              list_push(keep, r);
          }
          c.ready = keep;
        } else {
          lose_camera(e, c.camera);
          unmap_channel(e, ch);
        }
      } else if (c.state == 2) {
        c.state = 3;
        list_move_all(e.port_queue, c.ready, GRQ_PORT_QUEUE);
        serve_port(e);
      }
    }
    if (c.busy == 0 && e.pending.head) run_scheduler(e);
  }
}

void tick(uint32_t) {
  os_irq_guard masked;
  for (int i = 0; i < g.engine_count; i++)
    if (g.e[i].initialised) tick_engine(g.e[i]);
}

void second_check(uint32_t, void *) { img_grab_video_check(); }

// ---- GRAB_CALLBACKS ----------------------------------------------------------

void callbacks_hisr(int, void *) {
  uint32_t mask;
  {
    os_irq_guard masked;
    mask = g.pending_engines;
    g.pending_engines = 0;
  }
  for (int i = 0; i < g.engine_count; i++) {
    if (!(mask & (1u << i))) continue;
    engine &e = g.e[i];
    req_list done;
    {
      os_irq_guard masked;
      e.callbacks_posted = 0;
      done = e.completion;
      e.completion = {};
    }
    while (GRAB_REQ *r = list_pop(done)) {
      bool last = r->last != 0;
      if (last) r->magic = 0;
      if (r->callback) r->callback(r, r->callback_arg, r->callback_context);
      if (!last) {
        os_irq_guard masked;
        queue_request(e, r);
      }
    }
  }
}

// ---- queueing -------------------------------------------------------------

void halt_request(engine &e, GRAB_REQ *h) {
  h->status = GRQ_HALT_COLLECTED;
  e.halting = 1;
  list_move_all(e.halt, e.port_queue, GRQ_HALT_COLLECTED);
  for (int ch = 0; ch < channels(); ch++) {
    channel_state &c = e.ch[ch];
    if (c.busy <= 0) continue;
    list_move_all(e.halt, c.ready, GRQ_HALT_COLLECTED);
    list_move_all(e.halt, c.wait, GRQ_HALT_COLLECTED);
    unmap_channel(e, ch);
  }
  list_move_all(e.halt, e.pending, GRQ_HALT_COLLECTED);
  for (camera_state &c : e.cam) list_move_all(e.halt, c.wait, GRQ_HALT_COLLECTED);
  for (GRAB_REQ *r = e.halt.head; r; r = r->next) r->channel = -1;
  list_push(e.port_queue, h);
  serve_port(e);
}

void queue_request(engine &e, GRAB_REQ *r) {
  r->field_counter = 0;
  r->skipped = 0;
  r->channel = -1;
  r->field_index = 0;
  r->stamp_ms = timerfn_get_ms();
  if (r->hold) {
    r->status = GRQ_HELD;
    list_push(e.held, r);
    return;
  }
  if ((r->operation == GRAB_OP_GRAB || r->operation == GRAB_OP_MODE) && !e.cam[r->cam_slot].enabled) {
    r->status = GRQ_CAM_WAIT;
    list_push(e.cam[r->cam_slot].wait, r);
    return;
  }
  if (r->operation == GRAB_OP_HALT) {
    halt_request(e, r);
    return;
  }
  r->status = GRQ_PENDING;
  list_push(e.pending, r);
  run_scheduler(e);
}

void submit_iproc(void *arg) {
  auto *r = static_cast<GRAB_REQ *>(arg);
  os_irq_guard masked;
  if (r->engine < 0 || r->engine >= g.engine_count) return;
  engine &e = g.e[r->engine];
  if (e.halting) {
    r->status = GRQ_HALT_WAIT;
    list_push(e.halt_wait, r);
    return;
  }
  queue_request(e, r);
}

struct enable_request {
  int camera;
  int on;
};
enable_request g_enable[GRAB_CAMERA_MAP_SIZE][2];

void enable_iproc(void *arg) {
  auto *q = static_cast<enable_request *>(arg);
  os_irq_guard masked;
  int cam = q->camera;
  if (cam < 1 || cam > CAMERAS_MAX) return;
  int ei = g.camera_engine[cam];
  if (ei < 0 || ei >= g.engine_count) return;
  engine &e = g.e[ei];
  e.cam[cam].enabled = q->on;
  if (!q->on) return;
  req_list waiting = e.cam[cam].wait;
  e.cam[cam].wait = {};
  while (GRAB_REQ *r = list_pop(waiting)) queue_request(e, r);
}

int post(iproc_fn fn, void *arg) {
  for (int i = 0; i < SUBMIT_RETRIES; i++) {
    int rc = iproc_post_call(fn, arg);
    if (rc == IPROC_QUEUED) return 0;
    logger_print(LOG_DEBUG, "IMG_GRAB: iproc_post_call failed (%d)\n", rc);
    if (rc != IPROC_RING_FULL || OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD) return -1;
    OS_SLEEP(1);
  }
  return -1;
}

bool valid_camera(int camera) { return camera >= 1 && camera <= g.camera_count; }

// The checks of a grab (operations 0 and 4); messages when loud.
#define GRAB_FAIL(...)                              \
  do {                                              \
    ok = false;                                     \
    if (loud) logger_print(LOG_DEBUG, __VA_ARGS__); \
  } while (0)

bool grab_checks(const GRAB_REQ *r, const engine &e, bool loud) {
  bool ok = true;
  if (!valid_camera(r->camera)) GRAB_FAIL("IMG_GRAB: Bad camera num %d (%d)\n", r->camera, g.camera_count);
  if (r->start_line < 0 || r->start_line >= e.max_lines)
    GRAB_FAIL("IMG_GRAB: Bad start_line %d/%d\n", r->start_line, e.max_lines);
  if (r->start_pixel < 0 || r->start_pixel >= e.max_ppl)
    GRAB_FAIL("IMG_GRAB: Bad start_pixel %d/%d\n", r->start_pixel, e.max_ppl);
  if (r->line_count <= 0 || r->start_line + r->line_count > e.max_lines)
    GRAB_FAIL("IMG_GRAB: Bad line count %d, %d / %d\n", r->line_count, r->start_line, e.max_lines);
  if (r->pixel_count <= 0 || r->start_pixel + r->pixel_count > e.max_ppl)
    GRAB_FAIL("IMG_GRAB: Bad pixel count %d, %d / %d\n", r->pixel_count, r->start_pixel, e.max_ppl);
  if (r->ilace < 0 || r->ilace > 4) GRAB_FAIL("IMG_GRAB: Bad ilace req (%d)\n", r->ilace);
  if (!r->buff0 && r->ilace != 1)
    GRAB_FAIL("IMG_GRAB: Bad buff0 ptr %p, ilace=%d\n", static_cast<void *>(r->buff0), r->ilace);
  if (!r->buff1 && r->ilace != 0)
    GRAB_FAIL("IMG_GRAB: Bad buff1 ptr %p, ilace=%d\n", static_cast<void *>(r->buff1), r->ilace);
  if (r->line_len == 0) GRAB_FAIL("IMG_GRAB: Zero buff line len\n");
  if (!callback_aligned(r->callback))
    GRAB_FAIL("IMG_GRAB: Badly aligned callback %p\n", reinterpret_cast<void *>(r->callback));
  return ok;
}

#undef GRAB_FAIL

// The engine's own check of a grab: nothing further on this board.
int engine_check(const engine &, const GRAB_REQ *) { return 0; }

}  // namespace

int img_grab_initialise(int video_standard) {
  if (g.initialised) return 0;
  for (int i = 0; i < GRAB_CAMERA_MAP_SIZE; i++) img_grab_camera_map[i] = i;
  if (video_standard != 0 && video_standard != 1) return -1;
  {
    os_irq_guard masked;
    g.initialised = 1;
  }
  iproc_initialise();
  if (!g.callbacks_made) {
    OS_INTERRUPT_CREATE(&g.callbacks, "GRAB_CALLBACKS", -1, 0, nullptr, callbacks_hisr, nullptr);
    g.callbacks_made = 1;
  }
  tw9910_board_attach();
  platform_dmsd_type();

  int decoders = board_decoder_count > 0 ? board_decoder_count : 1;
  int accounted = 0;
  g.engine_count = 0;
  for (int ei = 0; ei < GRAB_ENGINES_MAX && accounted < decoders; ei++) {
    int decoder = ei * DECODERS_PER_ENGINE;
    if (decoder / DECODERS_PER_ENGINE != ei)
      logger_print(LOG_DEBUG, "IMG_GRAB: Error, using incorrect grab engine for decoder %d\n", decoder);
    if (dmsd_init(decoder, video_standard) != 0) {
      logger_print(LOG_DEBUG, "IMG_GRAB: dmsd_init failed\n");
      return -1;
    }
    engine &e = g.e[ei];
    {
      os_irq_guard masked;
      e = engine{};
      e.index = ei;
      e.decoder = decoder;
      e.port = ei;
      e.port_channel = -1;
      for (camera_state &c : e.cam) {
        c.channel = -1;
        c.last_parity = DMSD_PARITY_UNKNOWN;
      }
      e.bit = 1u << ei;
    }
    if (ei == 0 && !g.timers_added) {
      g.timers_added = 1;
      timerfn_add_sec_callback(second_check, nullptr, __LINE__, "img_grab");
      timerfn_add_tick_callback(tick);
    }
    if (vi_port_initialise(e.port) != 0) {
      logger_print(LOG_DEBUG, "IMG_GRAB: dmsd_init failed\n");
      return -1;
    }
    dmsd_int_attach(decoder, DMSD_INT_FIELD, field_interrupt);
    dmsd_int_attach(decoder, DMSD_INT_FIELD_SECOND, second_interrupt);
    vi_set_completion_callback(e.port, collection_done);
    {
      os_irq_guard masked;
      e.max_ppl = GRAB_MAX_PPL;
      e.max_lines = GRAB_MAX_LINES;
      e.standard = video_standard;
      e.rate = video_standard == 0 ? GRAB_RATE_625 : GRAB_RATE_525;
      e.initialised = 1;
      g.engine_count = ei + 1;
    }
    accounted += DECODERS_PER_ENGINE;
    logger_print(LOG_DEBUG,
                 "IMG_GRAB: Initialised %d grab engines. Accounted for %d decoders (%d per engine dmsd count %d)\n",
                 g.engine_count, accounted, DECODERS_PER_ENGINE, decoders);
  }
  // Every settling word the decoder does not give is 0.
  int32_t settle[DMSD_SETTLING_WORDS] = {};
  dmsd_get_settling_details(settle);

  os_irq_guard masked;
  memcpy(g.settle, settle, sizeof settle);
  g.cams_per_engine = INPUTS_PER_DECODER * DECODERS_PER_ENGINE;
  g.camera_count = g.engine_count * g.cams_per_engine;
  for (int c = 0; c < GRAB_CAMERA_MAP_SIZE; c++) g.camera_engine[c] = -1;
  if (g.engine_count > 1) {
    logger_print(LOG_DEBUG, "Init camera mapping.  %d cams %d engines\n", g.camera_count, g.engine_count);
    for (int c = 1; c <= g.camera_count; c++) {
      g.camera_engine[c] = (c - 1) / g.cams_per_engine;
      logger_print(LOG_DEBUG, "Assign cam %d to engine %d\n", c, g.camera_engine[c]);
    }
  } else {
    logger_print(LOG_DEBUG, "Init camera mapping.  assign %d cams to engine 0\n", g.camera_count);
    for (int c = 1; c <= g.camera_count; c++) g.camera_engine[c] = 0;
  }
  return 0;
}

int grab_request_submit(GRAB_REQ *r, int repeat_count) {
  if (!r || !g.initialised || g.engine_count == 0) return GRAB_BAD_REQUEST;
  if (repeat_count == 0) return GRAB_ZERO_REPEAT;
  if (repeat_count < 0) return GRAB_BAD_REQUEST;
  bool aligned = callback_aligned(r->callback);
  bool cam_ok = valid_camera(r->camera);
  int ei = cam_ok ? g.camera_engine[r->camera] : 0;
  if (ei < 0 || ei >= g.engine_count) ei = 0;
  engine &e = g.e[ei];
  switch (r->operation) {
    case GRAB_OP_GRAB:
      if (!grab_checks(r, e, true)) return GRAB_BAD_REQUEST;
      if (int rc = engine_check(e, r)) return rc;
      break;
    case GRAB_OP_CAMTEST:
      if (!cam_ok || !aligned) {
        logger_print(LOG_DEBUG, "IMG_GRAB: Bad camtest request (cam %d, cb %p)\n", r->camera,
                     reinterpret_cast<void *>(r->callback));
        return GRAB_BAD_REQUEST;
      }
      break;
    case GRAB_OP_HALT:
      if (!aligned) {
        logger_print(LOG_DEBUG, "IMG_GRAB: Bad halt request (cb %p)\n", reinterpret_cast<void *>(r->callback));
        return GRAB_BAD_REQUEST;
      }
      repeat_count = 1;
      break;
    case GRAB_OP_VIDRATE:
      if (!cam_ok || !aligned) {
        logger_print(LOG_DEBUG, "IMG_GRAB: Bad vidrate request (cam %d, cb %p)\n", r->camera,
                     reinterpret_cast<void *>(r->callback));
        return GRAB_BAD_REQUEST;
      }
      break;
    case GRAB_OP_MODE:
      if (!grab_checks(r, e, false) || !(r->flags & GRAB_FLAG_MODE)) return GRAB_BAD_REQUEST;
      if (int rc = engine_check(e, r)) return rc;
      break;
    default:
      logger_print(LOG_DEBUG, "IMG_GRAB: Bad oepration (%d)\n", r->operation);
      return GRAB_BAD_REQUEST;
  }
  int slot = cam_ok ? img_grab_camera_map[r->camera] : 0;
  r->cam_slot = slot >= 0 && slot <= CAMERAS_MAX ? slot : 0;
  r->repeat_count = repeat_count;
  r->magic = GRAB_REQ_MAGIC;
  r->engine = ei;
  r->last = 0;
  r->in_use = 1;
  r->next = nullptr;
  r->channel = -1;
  return post(submit_iproc, r) == 0 ? 0 : GRAB_BAD_REQUEST;
}

void img_grab_complete_request(int engine_index, GRAB_REQ *r, int status) {
  OS_FATAL_ASSERT(os_irq_masked());
  if (!r || engine_index < 0 || engine_index >= g.engine_count) return;
  engine &e = g.e[engine_index];
  int ch = r->channel;
  bool freed = false;
  if (ch >= 0 && ch < GRAB_CHANNELS_MAX && e.ch[ch].busy > 0) {
    if (--e.ch[ch].busy == 0) freed = true;
  }
  r->channel = -1;
  r->status = status;
  r->timestamp = uint16_t(timerfn_get_ms());
  r->repeat_count--;
  if (r->repeat_count <= 0 || r->magic != GRAB_REQ_MAGIC || e.halting) r->last = 1;
  if (status == GRAB_OK)
    e.good++;
  else
    e.failed++;
  list_push(e.completion, r);
  if (!e.callbacks_posted) {
    e.callbacks_posted = 1;
    g.pending_engines |= e.bit;
    OS_INTERRUPT_POST_HISR(&g.callbacks);
  }
  if (freed) run_scheduler(e);
}

int grab_request_cancel(GRAB_REQ *r) {
  if (!r) return -1;
  os_irq_guard masked;
  if (r->engine < 0 || r->engine >= g.engine_count) {
    r->magic = 0;
    return 1;
  }
  engine &e = g.e[r->engine];
  if (e.port_req == r) {
    r->magic = 0;
    return 1;
  }
  bool found = list_remove(e.pending, r) || list_remove(e.port_queue, r) || list_remove(e.held, r) ||
               list_remove(e.halt, r) || list_remove(e.halt_wait, r);
  for (int ch = 0; !found && ch < GRAB_CHANNELS_MAX; ch++)
    found = list_remove(e.ch[ch].wait, r) || list_remove(e.ch[ch].ready, r);
  for (int c = 0; !found && c < GRAB_CAMERA_MAP_SIZE; c++) found = list_remove(e.cam[c].wait, r);
  r->magic = 0;
  if (!found) return 1;
  complete(e, r, GRAB_HALTED);
  return 0;
}

void grab_request_release_hold(GRAB_REQ *r) {
  if (!r) return;
  bool requeue = false;
  {
    os_irq_guard masked;
    r->hold = 0;
    if (r->engine >= 0 && r->engine < g.engine_count) requeue = list_remove(g.e[r->engine].held, r);
  }
  if (requeue) post(submit_iproc, r);
}

void img_grab_set_camera_enable(int camera, int on) {
  if (camera < 1 || camera > CAMERAS_MAX) return;
  enable_request *q = &g_enable[camera][on ? 1 : 0];
  *q = {camera, on ? 1 : 0};
  post(enable_iproc, q);
}

int img_grab_engine_count() { return g.engine_count; }
int img_grab_camera_count() { return g.camera_count; }

int img_grab_port_state(int engine_index) {
  if (engine_index < 0 || engine_index >= g.engine_count) return -1;
  os_irq_guard masked;
  return g.e[engine_index].port_state;
}

void img_grab_frame_counts(int engine_index, int *good, int *failed) {
  if (engine_index < 0 || engine_index >= g.engine_count) return;
  os_irq_guard masked;
  if (good) *good = g.e[engine_index].good;
  if (failed) *failed = g.e[engine_index].failed;
}

void img_grab_settling(int32_t *out) {
  if (out) memcpy(out, g.settle, sizeof g.settle);
}

void img_grab_video_check() {
  // Live reads wait on the bus: made here, in a thread, they refresh what
  // the interrupt-level checks read.
  for (int i = 0; i < g.engine_count; i++) {
    engine &e = g.e[i];
    if (!e.initialised) continue;
    for (int in = 0; in < INPUTS_PER_DECODER; in++) {
      int present = dmsd_check_video_present(e.decoder, in, 1);
      os_irq_guard masked;
      for (int c = 1; c <= g.camera_count; c++) {
        if (g.camera_engine[c] != i || input_of(c) != in) continue;
        if (present > 0) continue;
        e.video_mask &= ~cam_bit(c);
        e.cam[c].no_video = 1;
      }
    }
  }
}

void img_grab_reset_for_test() {
  for (int i = 0; i < g.engine_count; i++) {
    if (!g.e[i].initialised) continue;
    dmsd_int_attach(g.e[i].decoder, DMSD_INT_FIELD, nullptr);
    dmsd_int_attach(g.e[i].decoder, DMSD_INT_FIELD_SECOND, nullptr);
    vi_abort_collect(g.e[i].port, 1);
  }
  os_interrupt_flush();
  os_irq_guard masked;
  for (engine &e : g.e) e = engine{};
  g.engine_count = 0;
  g.camera_count = 0;
  g.initialised = 0;
  g.pending_engines = 0;
  img_grab_channels = 1;
  img_grab_field_inversion = 0;
  img_grab_field_hook = nullptr;
}
