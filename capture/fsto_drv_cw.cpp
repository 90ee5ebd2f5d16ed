// The CW5631 framestore driver; see fsto_drv_cw.h.
#include "capture/fsto_drv_cw.h"

#include <stdint.h>
#include <string.h>

#include <deque>
#include <new>
#include <utility>
#include <mutex>
#include <vector>

#include "capture/dispbuff.h"
#include "capture/grab.h"
#include "capture/vstream_rx.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "display/display_port.h"
#include "display/jpeg_decomp.h"

int32_t fsto_cw_framestore_count = 2;
// Camera numbers start at 1, and the per-camera arrays have 33 entries with entry 0 unused, so
// this count must not go above 32.
int32_t fsto_cw_camera_count = 4;
int32_t fsto_cw_video_state[33];
int32_t fsto_cw_adf_deinterlace = 0;
// Bit camera - 1 selects a camera in either mask: camera 3 is bit 0x4. mirror_of reads them for
// every scaled picture, so a change shows from the next frame on.
uint32_t fsto_cw_mirror_h_mask = 0, fsto_cw_mirror_v_mask = 0;

namespace {

int32_t g_sys_hres = DISPLAY_WIDTH, g_sys_vres = DISPLAY_HEIGHT, g_aspect_conv = 0;

// Horizontal and vertical scaling factors (0x100 = 1:1) by fs_scale.
const int SCALE_TABLE[5][2] = {{0x100, 0x100}, {0x200, 0x200}, {0x300, 0x300}, {0x400, 0x400}, {0x200, 0x100}};

// What a segment last showed. scale_enqueue keeps camera and mode up to date, and fsto_cw_submit
// copies that mode into fs_mode, so a decompressed or cleared picture is enqueued with the mode
// the segment last had, or 0 before any live picture.
struct seg_state {
  DISP_BUFF *saved;  // the last scaled buffer (a queue reference of ours)
  int camera;
  uint32_t mode;
  int32_t window[6];
  int has_window;
  // The saved buffer's source for a re-scale.
  DISP_BUFF *source;
  int src_w, src_h;
  int out_w, out_h;
};

struct fs_state;
// One camera's live collection on one framestore. The grab engine gets a pointer to this record as
// callback context, so it has to stay at a fixed address while a grab runs; the static g_fs array
// sees to that.
struct cam_state {
  GRAB_REQ *grab;
  int running;
  DISP_BUFF *live;
  fsto_request *req;
  fs_state *fs;
  int camera;
  int grab_w, grab_h;  // the picture in the live buffer
  int stride;
  int halting;         // a halt waits for this grab to end
  int grab_flag, word;
};

// A queued or running decompression. The decoder is handed a pointer to desc, and desc.user points
// back at the job, so a job must not move or be reused before its completion has run.
struct decomp_job {
  int used;
  jpeg_decomp_desc desc;
  DISP_BUFF *buf;
  fsto_request *req;
  fs_state *fs;
};

// All state of one framestore, guarded by g_lock. Both deques hold raw request or job pointers and
// own nothing: waiting takes requests that arrive during a halt, decomp_queue takes jobs whose
// decoding has not begun.
struct fs_state {
  int num;
  int built;
  int standard;
  int32_t settings[FSTO_CW_SETTINGS_WORDS];
  int bpp, dual_bank;
  int halt_in_progress;
  fsto_request *halt_req;
  int halt_delays;
  std::deque<fsto_request *> waiting;
  std::deque<decomp_job *> decomp_queue;
  int decomp_state;  // 0 idle, 1 starting, 2 running
  os_sem decsem;
  seg_state seg[FSTO_CW_SEGMENTS];
  cam_state cam[33];
  int32_t out_geom[7];
  int own_geometry;
  int32_t fs_word;
  std::vector<void (*)(void *)> scale_cbs;
  std::deque<std::pair<void *, intptr_t>> images;
  int grab_lines, grab_start_line, grab_pixels, grab_start_pixel;
  int32_t fs_window[4];
};

// Guards the framestores and both pools. It has to be recursive: start_halt holds it while
// cancelling grabs, and a grab_done that comes back on the same thread takes it again, as does
// scale_enqueue when called from code that already locked.
std::recursive_mutex g_lock;
fs_state g_fs[MAX_VMUX_OUTPUT_FRAMESTORES];
GRAB_REQ g_grab_pool[FSTO_CW_GRAB_POOL];
int g_grab_used[FSTO_CW_GRAB_POOL];
decomp_job g_decomp_pool[FSTO_CW_DECOMP_POOL];
int g_init_running;
int g_sysvars_registered;

// Fills out with the settings used when the caller gives none. Standard 1 gets 224 lines and an
// offset of 8, standard 0 gets 256 lines and an offset of 16.
const int32_t *default_settings(int standard, int32_t *out) {
  const int32_t d[FSTO_CW_SETTINGS_WORDS] = {704, standard ? 224 : 256, 8, standard ? 8 : 16, standard, 1, 0, 4, 3, 15, 16};
  memcpy(out, d, sizeof d);
  return out;
}

int field_lines(int standard) { return standard == 1 ? 240 : 288; }
// Rounds up to a multiple of 16, so 1440 stays 1440 and 1442 becomes 1456.
int align16(int v) { return (v + 15) & ~15; }
// Strides suit the DMA and scaler engines: 16 bytes, 128 on a single-codec unit.
int stride_of(int bytes) { return fsto_single_codec ? (bytes + 127) & ~127 : align16(bytes); }

// Ends a request. The result is stored before the callback runs so that the callback can read it,
// and r is not touched afterwards because the callback may reuse it. A null request is ignored,
// which lets callers pass on an empty slot.
void complete(int fs, fsto_request *r, int status) {
  if (!r) return;
  r->completed = 1;
  r->status = status;
  if (r->callback_ptr) r->callback_ptr(fs, r, status);
}

// Refused: the callback gets status 1 before the error is returned.
int refuse(int fs, fsto_request *r, int error) {
  // A misaligned callback pointer may be the very reason for the refusal, so it is not called; the
  // caller then learns of the error from the return value alone.
  if (r && r->callback_ptr && (reinterpret_cast<uintptr_t>(r->callback_ptr) & 3) == 0) complete(fs, r, 1);
  return error;
}

bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// Takes the first free slot and wipes it, so that no callback or buffer address of an earlier grab
// is left in it. Returns null when the pool is used up. The caller must hold g_lock.
GRAB_REQ *grab_alloc() {
  for (int i = 0; i < FSTO_CW_GRAB_POOL; i++)
    if (!g_grab_used[i]) {
      g_grab_used[i] = 1;
      g_grab_pool[i] = GRAB_REQ{};
      return &g_grab_pool[i];
    }
  return nullptr;
}

void grab_free(GRAB_REQ *r) {
  for (int i = 0; i < FSTO_CW_GRAB_POOL; i++)
    if (&g_grab_pool[i] == r) g_grab_used[i] = 0;
}

// Same scheme as grab_alloc, but the used mark lives in the job itself, so it is set after the
// wipe. g_lock must be held.
decomp_job *decomp_alloc() {
  for (decomp_job &j : g_decomp_pool)
    if (!j.used) {
      j = decomp_job{};
      j.used = 1;
      return &j;
    }
  return nullptr;
}

// Derives the grab window from the settings and centres it in the field. With standard 1 and the
// default 704 x 224, a field gives 112 lines starting at (240 - 112) / 2 = 64, and 704 pixels
// starting at 8. It must run again whenever the settings or the standard change.
void apply_geometry(fs_state &f) {
  int fl = field_lines(f.standard);
  int lines = f.settings[1] / 2;
  if (f.settings[1] > 575) lines = fl;
  if (lines > fl) lines = fl;
  f.grab_lines = lines;
  f.grab_start_line = f.settings[1] > 575 ? 0 : (fl - lines) / 2;
  int px = f.settings[0] > 720 ? 720 : f.settings[0];
  f.grab_pixels = px;
  // The start pixel is kept even because two neighbouring pixels share one pair of chroma samples
  // in 4:2:2 video.
  f.grab_start_pixel = ((720 - px) / 2) & ~1;
  f.fs_window[0] = f.settings[2];
  f.fs_window[1] = f.settings[3];
  f.fs_window[2] = f.settings[0];
  f.fs_window[3] = f.settings[1];
}

// The variables are bound to static storage and shared by all framestores, so they are created
// once, however many framestores are initialised.
void register_sysvars() {
  if (g_sysvars_registered) return;
  g_sysvars_registered = 1;
  sv_create_system("sys_hres", SV_INT | SV_NO_STORE, &g_sys_hres, 4, 1, nullptr, 0);
  sv_create_system("sys_vres", SV_INT | SV_NO_STORE, &g_sys_vres, 4, 1, nullptr, 0);
  sv_create_system("disp_aspect_conv", SV_INT, &g_aspect_conv, 4, 1, nullptr, 0);
  sv_create_system("adf_deinterlace", SV_INT, &fsto_cw_adf_deinterlace, 4, 1, nullptr, 0);
  sv_create_system("vout_mirror_h_cam_mask", SV_UINT, &fsto_cw_mirror_h_mask, 4, 1, nullptr, 0);
  sv_create_system("vout_mirror_v_cam_mask", SV_UINT, &fsto_cw_mirror_v_mask, 4, 1, nullptr, 0);
}

// ---- scaling ------------------------------------------------------------

int mirror_of(int camera) {
  // Camera numbers outside 1 to 32 have no mask bit, and the shift below would be undefined for
  // them.
  if (camera < 1 || camera > 32) return 0;
  int m = 0;
  if (fsto_cw_mirror_h_mask & (1u << (camera - 1))) m |= 1;
  if (fsto_cw_mirror_v_mask & (1u << (camera - 1))) m |= 2;
  return m;
}

// Scales the source into a fresh buffer for the segment and shows it.
void scale_enqueue(fs_state &f, int segment, int camera, uint32_t mode, const uint8_t *src, int src_w,
                   int src_h, int src_stride, int out_w, int out_h, int deinterlace) {
  if (f.num >= MAX_VMUX_OUTPUT_FRAMESTORES) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: scale_enqueue, fstore_num %d >= MAX_VMUX_OUTPUT_FRAMESTORES %d\n", f.num,
                 MAX_VMUX_OUTPUT_FRAMESTORES);
    return;
  }
  if (segment < 0 || segment >= FSTO_CW_SEGMENTS) return;
  seg_state &s = f.seg[segment];
  // Logged and stored on a change only, otherwise every frame would write a line.
  if (s.camera != camera || s.mode != mode) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: seg %d cam %d -> %d,  display_mode 0x%08X -> 0x%08X\n", segment, s.camera,
                 camera, s.mode, mode);
    s.camera = camera;
    s.mode = mode;
  }
  int stride = align16(out_w * 2);
  // If no buffer is available the frame is dropped, and the segment keeps its saved buffer.
  DISP_BUFF *out = dispbuff_allocate_size(stride * out_h, "fsto_drv_cw.c", __LINE__);
  if (!out) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: scale_enqueue dispbuff_alloc %d x %d FAILED\n", out_w, out_h);
    return;
  }
  // Vertical smoothing needs both a picture woven from two fields (deinterlace 2) and the
  // adf_deinterlace variable set; a single field is scaled without it.
  fsto_cw_scale(src, src_w, src_h, src_stride, out->img_buff, out_w, out_h, stride, mirror_of(camera),
                deinterlace == 2 && fsto_cw_adf_deinterlace ? 1 : 0);
  out->camera = camera;
  out->width = out_w;
  out->height = out_h;
  out->line_length = stride;
  out->format = JPEG_OUT_UYVY;
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: scaler done %d ms mode 0x%08X, flags 0x%08X, deinterlace %d\n", 0, mode, 0u,
               deinterlace);
  // Our own reference for a later re-scale; the display takes the other.
  {
    // The count is raised before display_enqueue, so the buffer cannot vanish between the display
    // letting go of it and it being stored in s.saved.
    os_irq_guard masked;
    out->queued_count++;
  }
  if (display_enqueue(f.num, out, segment, mode) != 0) dispbuff_free(out, 0, "fsto_drv_cw.c", __LINE__);
  // The new buffer is stored before the old one is released, so s.saved does not point at a
  // released buffer. The release with 1 gives back the reference counted when that old buffer was
  // saved.
  DISP_BUFF *old = s.saved;
  s.saved = out;
  s.src_w = src_w;
  s.src_h = src_h;
  s.out_w = out_w;
  s.out_h = out_h;
  if (old) dispbuff_free(old, 1, "fsto_drv_cw.c", __LINE__);
  // The callbacks run with g_lock held and get a record on the stack, so they must copy what they
  // want to keep. They must not add or remove callbacks either, as that could invalidate the
  // iteration over scale_cbs.
  fsto_scale_info info{f.num, segment, camera, src_w, src_h, out_w, out_h, deinterlace};
  for (auto cb : f.scale_cbs) cb(&info);
}

// ---- live collection ----------------------------------------------------

void halt_step_done(fs_state &f);

// Called by the grab engine for a delivered picture and for the end of the grab. Good pictures are
// scaled to the segment of the current request; when r->last is set, the camera's buffer, grab
// slot and request are let go and a waiting halt is moved on.
void grab_done(GRAB_REQ *r, intptr_t, void *context) {
  cam_state *c = static_cast<cam_state *>(context);
  fs_state &f = *c->fs;
  fsto_request *req = nullptr;
  // Copied up front because r sits in a pool slot that may be handed out again once grab_free has
  // run.
  bool ended = r->last != 0;
  int status = r->status;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (status == 0 && c->live && c->req) {
      // The request is read afresh under the lock for each picture, since start_live may have put
      // another one in its place while the grab runs.
      fsto_request *q = c->req;
      int deint = r->field_pair ? 2 : 1;
      scale_enqueue(f, q->segment, c->camera, uint32_t(q->col_mode), c->live->img_buff, c->grab_w, c->grab_h,
                    r->field_pair ? c->stride : c->stride, q->col_ppl, q->col_lines, deint);
    }
    if (!ended) return;
    // The camera is made idle before the request completes, so a callback that submits a new live
    // request finds running at 0 and starts a fresh grab instead of joining the ended one.
    req = c->req;
    c->req = nullptr;
    c->running = 0;
    if (c->live) dispbuff_free(c->live, 0, "fsto_drv_cw.c", __LINE__);
    c->live = nullptr;
    grab_free(c->grab);
    c->grab = nullptr;
  }
  complete(f.num, req, status == 0 ? 0 : status);
  bool halting;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    halting = c->halting;
    c->halting = 0;
  }
  // This comes after the request has completed, so the requester of a halt hears of it only after
  // the cancelled live request has ended.
  if (halting) halt_step_done(f);
}

// Turns a checked live request into grab parameters and a display window, without starting
// anything. Needs g_lock, and fs_scale within 0 to 4, since it indexes SCALE_TABLE. The grab slot
// stays with the camera until grab_done returns it.
int setup_collection(fs_state &f, fsto_request *r) {
  int cam = r->camera_num;
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: setup_collection_details, fs %d, cam %d, seg %d, %d,%d %dx%d, i %d o %d s %d\n",
               f.num, cam, r->segment, r->x, r->y, r->width, r->height, r->ilace_req, r->overlay_plane, r->fs_scale);
  cam_state &c = f.cam[cam];
  if (!c.grab) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: setup_collection_details: new grab for camera %d\n", cam);
    c.grab = grab_alloc();
    if (!c.grab) {
      logger_print(LOG_DEBUG, "FSTO_DRV_CW: setup_collection_details: no GRAB_REQ\n");
      return FSTO_CW_NO_GRAB;
    }
  }
  int fl = field_lines(f.standard);
  int pixels = 720, lines = fl;
  int start_line = (fl - lines) / 2, start_pixel = ((720 - pixels) / 2) & ~1;
  // Scaled pictures take the full 720-pixel field; a full-size one uses the window that
  // apply_geometry worked out.
  if (r->fs_scale == 0 || f.own_geometry) {
    pixels = f.grab_pixels & ~1;
    lines = f.grab_lines;
    start_line = f.grab_start_line & ~1;
    start_pixel = f.grab_start_pixel & ~1;
  }
  // A collection that runs keeps its grab; the new request only changes
  // where its frames are shown.
  GRAB_REQ scratch{};
  GRAB_REQ &gr = c.running ? scratch : *c.grab;
  gr.operation = GRAB_OP_GRAB;
  gr.camera = cam;
  gr.channel_wanted = -1;
  gr.start_line = start_line;
  gr.start_pixel = start_pixel;
  gr.line_count = lines;
  gr.pixel_count = pixels;
  gr.hscale = SCALE_TABLE[r->fs_scale][0];
  gr.vscale = SCALE_TABLE[r->fs_scale][1];
  // Scale 0 needs the lines of both fields for full height, as do interlace requests of 2 and up.
  // start_live sizes the buffer by this flag, and grab_done derives the deinterlace value from it.
  gr.field_pair = (r->fs_scale == 0 || r->ilace_req >= 2) ? 1 : 0;
  gr.ilace = r->fs_scale == 0 ? 2 : r->ilace_req;
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: grab %d,%d %dx%d h_scaling%d, v_scaling %d\n", start_pixel, start_line, pixels,
               lines, gr.hscale, gr.vscale);
  // Collection window, aligned for the display port.
  int x = r->x & ~(DISPLAY_X_ALIGN - 1), w = r->width & ~1, h = r->height;
  if (x != r->x || w != r->width) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: setup_collection_details, adjusting  horiz = %d, vert = %d, pix/line = %d, lines = %d\n",
                 r->x, r->y, r->width, r->height);
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: setup_collection_details, to  horiz = %d, vert = %d, pix/line = %d, lines = %d\n",
                 x, r->y, w, h);
  }
  if (r->fs_scale != 0) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: setup_collection_details, display  horiz = %d, vert = %d, pix/line = %d, lines = %d\n",
                 x, r->y, w, h);
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: fs_scale = %d, multiscreen_ilace = %d\n", r->fs_scale, r->ilace_req);
  }
  // The col_ fields are what grab_done reads for each picture, so a request that takes over a
  // running grab brings its own window and mode. The mode comes to 0x310 for scale 0 and 0x210
  // otherwise.
  r->col_hstart = x;
  r->col_vstart = r->y;
  r->col_ppl = w;
  r->col_lines = h;
  r->col_mode = (r->fs_scale == 0 ? 272u : 16u) | 0x200u;
  r->grab_req = c.grab;
  return 0;
}

// Joins the camera's running grab if there is one, otherwise allocates a buffer and submits a new
// grab. The request is held by pointer, so it must stay valid until its callback.
void start_live(fs_state &f, fsto_request *r) {
  cam_state &c = f.cam[r->camera_num];
  fsto_request *replaced = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (c.running) {
      // The camera's collection goes on for the new request; the request
      // it served is done.
      replaced = c.req;
      c.req = r;
    }
  }
  // Reached with the lock released, so that the callback of the replaced request does not run
  // under this function's lock. Submitting the same request again while it runs does not complete
  // it.
  if (replaced || c.req == r) {
    if (replaced && replaced != r) complete(f.num, replaced, 0);
    return;
  }
  std::lock_guard<std::recursive_mutex> g(g_lock);
  GRAB_REQ &gr = *c.grab;
  int stride = stride_of(gr.pixel_count * 2);
  // With a field pair the buffer holds both fields: 240 lines each give 480 rows. 720 pixels need
  // 1440 bytes per row, or 1536 when rounded to 128 on a single-codec unit.
  int lines = gr.line_count * (gr.field_pair ? 2 : 1);
  // A buffer left behind by an earlier start that failed is released here.
  if (c.live) dispbuff_free(c.live, 0, "fsto_drv_cw.c", __LINE__);
  c.live = dispbuff_allocate_size(lines * stride, "fsto_drv_cw.c", __LINE__);
  if (!c.live) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: Dispbuf allocate fail (queue livecam grab cam %d, seg %d)\n", r->camera_num,
                 r->segment);
    return;
  }
  c.fs = &f;
  c.camera = r->camera_num;
  c.stride = stride;
  c.grab_w = gr.pixel_count;
  c.grab_h = lines;
  c.req = r;
  gr.buff0 = c.live->img_buff;
  gr.buff1 = gr.field_pair ? c.live->img_buff + stride : c.live->img_buff;
  gr.line_len = gr.field_pair ? 2 * stride : stride;
  gr.callback = grab_done;
  gr.callback_arg = r->camera_num;
  gr.callback_context = &c;
  // Set before the submit because the grab may call back, or even end, before the call returns;
  // setting it afterwards could mark an ended grab as running.
  c.running = 1;
  int rc = grab_engine_submit(&gr, r->repeat_count);
  if (rc != 0) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: Error submitting grab req (%d)\n", rc);
    c.running = 0;
    c.req = nullptr;
  }
}

// ---- decompression ------------------------------------------------------

void start_next_decompress(fs_state &f);

// Runs when the decoder is done with a job: shows or drops the picture, frees the job, completes
// the request and starts the next job. Request and framestore are copied out first because the job
// may be reused as soon as used is 0.
void image_decomp_completed(jpeg_decomp_desc *d) {
  decomp_job *j = static_cast<decomp_job *>(d->user);
  fs_state &f = *j->fs;
  fsto_request *req = j->req;
  int status = d->status == 0 ? 0 : -2;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    DISP_BUFF *buf = j->buf;
    if (!buf || buf->magic != DISPBUFF_MAGIC) {
      logger_print(LOG_DEBUG, "FSTO_DRV_CW: Invalid dispbuff in image_decomp_completed()\n");
    } else if (f.halt_in_progress) {
      logger_print(LOG_DEBUG, "FSTO_DRV_CW: image_decomp_completed, halt_in_progress\n");
      dispbuff_free(buf, 0, "fsto_drv_cw.c", __LINE__);
    } else {
      buf->width = d->width;
      buf->height = d->height;
      buf->camera = req->camera_num;
      if (d->status != 0 || display_enqueue(f.num, buf, req->segment, uint32_t(req->fs_mode)) != 0)
        dispbuff_free(buf, 0, "fsto_drv_cw.c", __LINE__);
    }
    j->used = 0;
    f.decomp_state = 0;
  }
  complete(f.num, req, status);
  start_next_decompress(f);
}

// Starts the oldest queued job if the decoder is idle for this framestore. A job that cannot start
// ends its request with -2 and the loop tries the next one, so one bad image does not hold up the
// queue.
void start_next_decompress(fs_state &f) {
  for (;;) {
    decomp_job *j;
    {
      std::lock_guard<std::recursive_mutex> g(g_lock);
      if (f.decomp_state != 0 || f.decomp_queue.empty()) return;
      j = f.decomp_queue.front();
      f.decomp_queue.pop_front();
      f.decomp_state = 1;
      fsto_request *r = j->req;
      // The buffer is rounded up while the picture keeps its size: 700 x 500 is decoded into 704 x
      // 512 at 4 bytes per pixel, a row length of 2816. On a single-codec unit the height goes to
      // a multiple of 128, so 500 becomes 512 and 1088 becomes 1152.
      int w = align16(r->width), h = fsto_single_codec ? (r->height + 127) & ~127 : align16(r->height);
      int bpp = 4;
      int size = w * h * bpp;
      j->buf = dispbuff_allocate_size(size, "fsto_drv_cw.c", __LINE__);
      if (j->buf) {
        j->buf->line_length = w * bpp;
        j->buf->format = JPEG_OUT_RGBX;
        j->desc = jpeg_decomp_desc{};
        // The compressed data is used in place, so the requester must keep it unchanged until the
        // request completes.
        j->desc.data = static_cast<const uint8_t *>(r->image_ptr);
        j->desc.length = r->len;
        j->desc.out = j->buf->img_buff;
        j->desc.out_width = r->width;
        j->desc.out_height = r->height;
        j->desc.out_line_length = w * bpp;
        j->desc.format = JPEG_OUT_RGBX;
        j->desc.completion = image_decomp_completed;
        j->desc.user = j;
        int rc = jpeg_decompress_image(&j->desc);
        if (rc == 0) {
          // g_lock is held from taking the job to this point, so a completion on another thread
          // has to wait and cannot set the state to 0 before it becomes 2.
          f.decomp_state = 2;
          return;
        }
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: start_next_decompress, jpeg_decompress_image returned %d\n", rc);
        dispbuff_free(j->buf, 0, "fsto_drv_cw.c", __LINE__);
      } else {
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: start_next_decompress, no display buffer available, requested size %d\n",
                     size);
      }
      j->used = 0;
      f.decomp_state = 0;
    }
    // Done outside the lock, and before the next job is taken, so failures are reported in queue
    // order.
    complete(f.num, j->req, -2);
  }
}

// ---- halts --------------------------------------------------------------

int submit_accepted(fs_state &f, fsto_request *r);

// Ends a halt once no grab is left to wait for. Decompressions that had not started end with -3,
// then the halt itself completes with 0, and only then do the held requests run.
void halt_complete(fs_state &f) {
  fsto_request *halt;
  std::deque<fsto_request *> waiting;
  std::deque<decomp_job *> decomps;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    halt = f.halt_req;
    f.halt_req = nullptr;
    // This must be cleared before the held requests are resubmitted, or submit_accepted would put
    // them straight back into the waiting queue.
    f.halt_in_progress = 0;
    // Both queues are emptied by swapping under the lock, so the callbacks below can submit new
    // work without changing the lists being walked.
    waiting.swap(f.waiting);
    decomps.swap(f.decomp_queue);
  }
  for (decomp_job *j : decomps) {
    fsto_request *r = j->req;
    j->used = 0;
    complete(f.num, r, -3);
  }
  complete(f.num, halt, 0);
  // The requests that waited go in again in order, until one starts a halt.
  while (!waiting.empty()) {
    fsto_request *r = waiting.front();
    waiting.pop_front();
    submit_accepted(f, r);
    std::lock_guard<std::recursive_mutex> g(g_lock);
    // A held halt that finds nothing running finishes inside submit_accepted, and the loop goes
    // on. If it has to wait for a grab, the rest goes back to the queue in the same order.
    if (f.halt_in_progress) {
      for (auto *w : waiting) f.waiting.push_back(w);
      break;
    }
  }
}

// Takes one off the count of things the halt waits for; whoever brings it to 0 finishes the halt.
// The decision is made under the lock, the completion outside this function's guard.
void halt_step_done(fs_state &f) {
  bool done;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (f.halt_delays > 0) f.halt_delays--;
    done = f.halt_delays == 0 && f.halt_in_progress;
  }
  if (done) halt_complete(f);
}

// Cancels one camera's live grab; 1 when the halt has to wait for it.
int halt_camera(fs_state &f, int cam) {
  cam_state &c = f.cam[cam];
  if (!c.grab || !c.running) return 0;
  int rc = grab_engine_cancel(c.grab);
  // running is read again after the cancel because grab_done may already have run within the call.
  // In that case nothing is left to wait for, and halting must stay 0 or a later grab would count
  // down a halt by mistake.
  int delay = c.running ? 1 : 0;
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: start_live_halt, fsto %d, cam %d: cancelled=%d, delay=%d\n", f.num, cam,
               rc == 0 ? 1 : 0, delay);
  if (delay) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: delay_halt_completion, grab_request_cancel returned %d\n", rc);
    c.halting = 1;
  }
  return delay;
}

// Cancels the grabs of one or all cameras. From the moment halt_in_progress is set, new requests
// are held in the waiting queue by submit_accepted.
void start_halt(fs_state &f, fsto_request *r) {
  int delays = 0;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    f.halt_in_progress = 1;
    f.halt_req = r;
    f.halt_delays = 0x10000;  // held until every cancel is made
    if (r->operation == FSTO_OP_HALT) {
      logger_print(LOG_DEBUG, "FSTO_DRV_CW: start_framestore_halt %d\n", f.num);
      for (int cam = 1; cam <= 32; cam++) delays += halt_camera(f, cam);
    } else {
      delays += halt_camera(f, r->camera_num);
    }
    // The extra 1 belongs to start_halt itself and is taken off by the call below. With two grabs
    // still running the count is 3, drops to 2 here, and reaches 0 at the second grab_done; with
    // none running the halt completes at once.
    f.halt_delays = delays + 1;
  }
  halt_step_done(f);
}

// ---- submit -------------------------------------------------------------

void clear_segment(fs_state &f, fsto_request *r) {
  // A size of 0 stands for a full 720 x 576 picture, which takes 1440 x 576 = 829440 bytes.
  int w = r->width > 0 ? r->width : 720, h = r->height > 0 ? r->height : 576;
  int stride = align16(w * 2);
  DISP_BUFF *buf = dispbuff_allocate_size(stride * h, "fsto_drv_cw.c", __LINE__);
  if (!buf) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: Dispbuf allocate %d fail (queue framestore clear seg %d)\n", stride * h,
                 r->segment);
    complete(f.num, r, -2);
    return;
  }
  for (int i = 0; i + 1 < stride * h; i += 2) {
    // In UYVY order the even bytes are chroma and the odd ones luma, so 0x80 and 0x10 give video
    // black; filling with zeros would show green.
    buf->img_buff[i] = 0x80;
    buf->img_buff[i + 1] = 0x10;
  }
  buf->width = w;
  buf->height = h;
  buf->line_length = stride;
  buf->format = JPEG_OUT_UYVY;
  if (display_enqueue(f.num, buf, r->segment, uint32_t(r->fs_mode)) != 0) dispbuff_free(buf, 0, "fsto_drv_cw.c", __LINE__);
  complete(f.num, r, 0);
}

// Runs a checked request, or holds it while a halt is pending. The result 0 says only that the
// request was taken, not that the operation succeeded. halt_complete uses this same entry for held
// requests, so they skip the checks of fsto_cw_submit.
int submit_accepted(fs_state &f, fsto_request *r) {
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (f.halt_in_progress) {
      f.waiting.push_back(r);
      return 0;
    }
  }
  switch (r->operation) {
    case FSTO_OP_LIVE:
      start_live(f, r);
      break;
    case FSTO_OP_DECOMPRESS:
    case FSTO_OP_DECOMPRESS2: {
      decomp_job *j;
      {
        std::lock_guard<std::recursive_mutex> g(g_lock);
        j = decomp_alloc();
        if (j) {
          j->req = r;
          j->fs = &f;
          f.decomp_queue.push_back(j);
        }
      }
      if (!j) {
        logger_print(LOG_DEBUG, "setup_decompress_details: no DECOMP_REQ\n");
        complete(f.num, r, -2);
        break;
      }
      // Called for each new job; it returns at once if a decode is in progress, and
      // image_decomp_completed picks the job up later.
      start_next_decompress(f);
      break;
    }
    case FSTO_OP_CLEAR:
      clear_segment(f, r);
      break;
    case FSTO_OP_HALT:
    case FSTO_OP_HALT_CAMERA:
      start_halt(f, r);
      break;
    default:
      break;
  }
  return 0;
}

// ---- other slots ---------------------------------------------------------

bool fs_ok(int fs) { return fs >= 0 && fs < fsto_cw_framestore_count && fs < MAX_VMUX_OUTPUT_FRAMESTORES; }

int slot_status(int fs, intptr_t, intptr_t) { return fs_ok(fs) ? g_fs[fs].built : 0; }

int slot_set_standard(int fs, intptr_t standard, intptr_t) {
  if (!fs_ok(fs) || (standard != 0 && standard != 1)) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  fs_state &f = g_fs[fs];
  // Setting the current standard again leaves the grab engine alone, so it does not get
  // initialised for nothing.
  if (f.standard == standard) return 0;
  f.standard = int(standard);
  grab_engine_initialise(f.standard);
  apply_geometry(f);
  return 0;
}

// Kind 0 fills the record with the grab size for the standard, kind 1 with the display size, and
// kind 2 stores the caller's seven words. Other kinds change nothing and still return 0.
int slot_geometry(int fs, intptr_t record, intptr_t kind) {
  if (!fs_ok(fs)) return -1;
  int32_t *rec = reinterpret_cast<int32_t *>(record);
  if (!rec) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  fs_state &f = g_fs[fs];
  if (kind == 0) {
    const int32_t d[7] = {720, f.standard ? 224 : 256, 0, 0, 1, 2, 2};
    memcpy(rec, d, sizeof d);
  } else if (kind == 1) {
    const int32_t d[7] = {DISPLAY_WIDTH, DISPLAY_HEIGHT, 0, 0, 1, 2, 2};
    memcpy(rec, d, sizeof d);
  } else if (kind == 2) {
    memcpy(f.out_geom, rec, sizeof f.out_geom);
  }
  return 0;
}

int slot_set_window(int fs, intptr_t segment, intptr_t window) {
  if (!fs_ok(fs) || (segment != 0 && segment != 1) || !window) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  // Copies a fixed number of bytes, so the caller's record must be at least that long;
  // slot_seg_window hands the same bytes back.
  memcpy(g_fs[fs].seg[segment].window, reinterpret_cast<const int32_t *>(window), FSTO_WINDOW_RECORD);
  g_fs[fs].seg[segment].has_window = 1;
  return 0;
}

int slot_grab_flag(int fs, intptr_t camera, intptr_t flag) {
  if (!fs_ok(fs) || camera < 1 || camera > fsto_cw_camera_count) return -1;
  grab_engine_camera_enable(int(camera), int(flag));
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_fs[fs].cam[camera].grab_flag = int(flag);
  return 0;
}

int slot_cam_word(int fs, intptr_t camera, intptr_t value) {
  if (!fs_ok(fs) || camera < 1 || camera > fsto_cw_camera_count) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_fs[fs].cam[camera].word = int(value);
  return 0;
}

// Null settings mean the defaults for the current standard. The geometry is worked out again only
// if a word differs.
int slot_settings(int fs, intptr_t settings) {
  if (!fs_ok(fs)) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  fs_state &f = g_fs[fs];
  int32_t next[FSTO_CW_SETTINGS_WORDS];
  if (settings)
    memcpy(next, reinterpret_cast<const int32_t *>(settings), sizeof next);
  else
    default_settings(f.standard, next);
  if (memcmp(next, f.settings, sizeof next) != 0) {
    memcpy(f.settings, next, sizeof next);
    apply_geometry(f);
  }
  return 0;
}

int slot_minus_one(int fs, intptr_t, intptr_t, intptr_t) { return fs_ok(fs) ? -1 : -1; }
int slot_minus_one2(int fs, intptr_t, intptr_t) { return fs_ok(fs) ? -1 : -1; }

int slot_fs_word(int fs, intptr_t value, intptr_t) {
  // Odd values are refused, so the stored word has bit 0 clear.
  if (!fs_ok(fs) || (value & 1)) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_fs[fs].fs_word = int32_t(value);
  return 0;
}

int slot_display_desc(int fs, intptr_t record, intptr_t) {
  if (!fs_ok(fs)) return -1;
  int32_t *rec = reinterpret_cast<int32_t *>(record);
  if (!rec) return -1;
  // Five words are cleared and three set, so the caller's record needs room for 20 bytes.
  memset(rec, 0, 5 * sizeof(int32_t));
  rec[0] = DISPLAY_WIDTH;
  rec[1] = DISPLAY_HEIGHT;
  rec[2] = DISPLAY_X_ALIGN;
  return 0;
}

int slot_encoder(int fs, intptr_t first, intptr_t) {
  if (!fs_ok(fs)) return -1;
  return first != 0 ? -1 : FSTO_CW_NOT_SUPPORTED;
}

void slot_seg_window(int codec, int fs, int seg, void *out) {
  (void)codec;
  if (!fs_ok(fs) || seg < 0 || seg >= FSTO_CW_SEGMENTS || !out) return;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  memcpy(out, g_fs[fs].seg[seg].window, FSTO_WINDOW_RECORD);
}

int slot_queue_image(int codec, int fs, void *image, intptr_t argument) {
  (void)codec;
  if (!fs_ok(fs)) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_fs[fs].images.emplace_back(image, argument);
  return 0;
}

int slot_op23(int fs, intptr_t) { return fs_ok(fs) ? 0 : -1; }
int slot_op5(int fs, intptr_t, intptr_t) { return fs_ok(fs) ? 0 : -1; }

}  // namespace

// The table through which the generic framestore layer reaches this driver; the same table serves
// every framestore, which is why each entry takes a framestore number. op15 and op16 share one
// function.
const FSTO_VECS fsto_drv_cw_vecs = {
    .kind = FSTO_KIND_CW5631,
    .initialise = fsto_initialise,
    .op2 = slot_status,
    .op3 = slot_set_standard,
    .submit = fsto_cw_submit,
    .op5 = slot_op5,
    .op6 = slot_geometry,
    .op7 = slot_set_window,
    .op8 = slot_grab_flag,
    .op9 = slot_cam_word,
    .op10 = slot_settings,
    .op11 = slot_minus_one,
    .op12 = slot_minus_one2,
    .op13 = slot_fs_word,
    .op14 = slot_display_desc,
    .op15 = slot_encoder,
    .op16 = slot_encoder,
    .get_seg_info = fsto_get_seg_info,
    .get_seg_window = slot_seg_window,
    .set_scale_info_callback = fsto_set_scale_info_callback,
    .remove_scale_info_callback = fsto_remove_scale_info_callback,
    .queue_image = slot_queue_image,
    .scale_reenqueue = fsto_scale_reenqueue,
    .op23 = slot_op23,
    .end = nullptr,
};

void fsto_drv_cw_register() {
  // Registers the driver as the default and also for each framestore in the count at the time of
  // the call; a count raised later is not picked up here.
  fsto_drv_set_default(&fsto_drv_cw_vecs);
  for (int fs = 0; fs < fsto_cw_framestore_count; fs++) fsto_drv_register(fs, &fsto_drv_cw_vecs);
}

// Builds a framestore, or just switches the standard of one already built, in which case the
// settings argument is not used. built is set last, so after a failure fsto_cw_submit keeps
// refusing requests and a later call starts again from scratch.
int fsto_initialise(int fs, int video_standard, void *settings) {
  if (!fs_ok(fs) || (video_standard != 0 && video_standard != 1)) return FSTO_CW_BAD_FS;
  for (int i = 0; i < 1000; i++) {
    {
      // The flag is tested and set under the lock, but the lock is dropped for the sleep so that
      // the initialisation in progress can finish.
      std::lock_guard<std::recursive_mutex> g(g_lock);
      if (!g_init_running) {
        g_init_running = 1;
        break;
      }
    }
    OS_SLEEP(10);
  }
  int rc = 0;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    fs_state &f = g_fs[fs];
    if (f.built) {
      f.standard = video_standard;
      grab_engine_initialise(video_standard);
      apply_geometry(f);
    } else {
      // The state holds deques and vectors, so it is destroyed and constructed again in place;
      // clearing it with memset would corrupt them. This also puts every flag and pointer at zero.
      f.~fs_state();
      new (&f) fs_state{};
      f.num = fs;
      f.standard = video_standard;
      if (settings)
        memcpy(f.settings, settings, sizeof f.settings);
      else
        default_settings(video_standard, f.settings);
      // Word 4 of the settings picks the pixel size: 10 to 12 give 4 bytes, other values 2. The
      // defaults put the standard there, 0 or 1, and so get 2.
      f.bpp = (f.settings[4] >= 10 && f.settings[4] <= 12) ? 4 : 2;
      f.dual_bank = f.bpp == 4;
      if (dispbuff_initialise(FSTO_CW_POOL_SEGMENTS) != 0) {
        logger_print(LOG_DEBUG, "SLAVE:FSTO_DRV_CW: fsto_initialise, display buffer pool init fail\n");
        rc = FSTO_CW_NO_RESOURCES;
      } else if (OS_SEM_CREATE(&f.decsem, "decsem", 1) != 0) {
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: decomp semaphore creation failed\n");
        rc = FSTO_CW_NO_RESOURCES;
      } else if (jpeg_decomp_start() != 0) {
        rc = FSTO_CW_NO_RESOURCES;
      } else {
        register_sysvars();
        if (grab_engine_initialise(video_standard) != 0)
          logger_print(LOG_DEBUG, "FSTO_DRV_CW: fsto_initialise, grab engine initialise failed\n");
        apply_geometry(f);
        f.built = 1;
      }
    }
    g_init_running = 0;
  }
  return rc;
}

// Checks a request and passes it to submit_accepted. Refusals return an error and also call an
// aligned callback with status 1; without a request there is nothing to call, so null is turned
// away first.
int fsto_cw_submit(int fs, fsto_request *r, int repeat_count) {
  if (!r) return FSTO_CW_BAD_FS;
  if (!fs_ok(fs) || repeat_count == 0) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: fs_num >= framestore_count %d, %d, req_ptr %p, repeat_count %d\n", fs,
                 fsto_cw_framestore_count, static_cast<void *>(r), repeat_count);
    return refuse(fs, r, FSTO_CW_BAD_FS);
  }
  fs_state &f = g_fs[fs];
  if (!f.built) return refuse(fs, r, FSTO_CW_NOT_SET_UP);
  r->fs_num = fs;
  // The segment has not been checked yet, so a number out of range reads segment 0 here instead of
  // memory outside the array.
  r->fs_mode = int32_t(f.seg[r->segment >= 0 && r->segment < FSTO_CW_SEGMENTS ? r->segment : 0].mode);
  r->completed = 0;
  r->repeat_count = repeat_count;
  bool cb_ok = aligned(reinterpret_cast<const void *>(r->callback_ptr));
  switch (r->operation) {
    case FSTO_OP_LIVE: {
      if (r->camera_num < 1 || r->camera_num > fsto_cw_camera_count || r->ilace_req < 0 || r->ilace_req > 4 ||
          r->fs_scale < 0 || r->fs_scale > 4 || r->overlay_plane < 0 || r->overlay_plane > 1 || !cb_ok ||
          r->segment < 0 || r->segment >= FSTO_CW_SEGMENTS || r->width <= 0 || r->height <= 0 ||
          r->width > DISPLAY_WIDTH || r->height > 1080) {
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: camera_num %d \n", r->camera_num);
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: ilace_req %d \n", r->ilace_req);
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: fs_scale %d \n", r->fs_scale);
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: overlay_plane %d \n", r->overlay_plane);
        logger_print(LOG_DEBUG, "FSTO_DRV_CW: callback_ptr %p \n", reinterpret_cast<void *>(r->callback_ptr));
        return refuse(fs, r, FSTO_CW_BAD_PARAMS);
      }
      // With a video state of 3 or more no grab is started: the request is recorded and completed
      // with status 1, yet the call returns 0. force_live skips this check.
      if (fsto_cw_video_state[r->camera_num] >= 3 && !r->force_live) {
        fsto_drv_set_fs_record(r->camera_num, fs, r);
        complete(fs, r, 1);
        return 0;
      }
      int rc;
      {
        std::lock_guard<std::recursive_mutex> g(g_lock);
        // The grab is set up here, while an error can still be returned to the caller; start_live
        // later works from these values.
        rc = setup_collection(f, r);
      }
      if (rc != 0) return refuse(fs, r, rc);
      break;
    }
    case FSTO_OP_DECOMPRESS:
    case FSTO_OP_DECOMPRESS2: {
      OS_SEM_WAIT(&f.decsem);
      bool bad = r->fs_scale < 0 || r->fs_scale > 4 || r->overlay_plane < 0 || r->overlay_plane > 1 || !cb_ok ||
                 !r->image_ptr || !aligned(r->image_ptr) || r->len < 4 || !r->data_ptr2 || !aligned(r->data_ptr2) ||
                 r->len2 < 32 || r->segment < 0 || r->segment >= FSTO_CW_SEGMENTS || r->width <= 0 ||
                 r->height <= 0 || r->width > 1920 || r->height > 1088;
      os_sem_post(&f.decsem);
      if (bad) {
        logger_print(LOG_DEBUG,
                     "FSTO_DRV_CW: Bad decompression params (len=%d) data_ptr=%p data_ptr2=%p overlay_plane=%d "
                     "callback_ptr=%p, fs_scale=%d\r\n",
                     r->len, r->image_ptr, r->data_ptr2, r->overlay_plane, reinterpret_cast<void *>(r->callback_ptr),
                     r->fs_scale);
        return refuse(fs, r, FSTO_CW_BAD_PARAMS);
      }
      break;
    }
    case FSTO_OP_CLEAR:
      if (!cb_ok || r->segment < 0 || r->segment >= FSTO_CW_SEGMENTS || r->width < 0 || r->height < 0 ||
          r->width > 1920 || r->height > 1088)
        return refuse(fs, r, FSTO_CW_BAD_PARAMS);
      // Clears and halts run once, whatever repeat count the caller gave.
      r->repeat_count = 1;
      break;
    case FSTO_OP_HALT:
      // The halt is recorded for every camera, as it stops all of them; the single-camera halt
      // below records only its own.
      for (int cam = 1; cam <= FSTO_CAMERAS; cam++) fsto_drv_set_fs_record(cam, fs, r);
      r->repeat_count = 1;
      break;
    case FSTO_OP_HALT_CAMERA:
      if (r->camera_num < 1 || r->camera_num > 32 || !cb_ok) return refuse(fs, r, FSTO_CW_BAD_PARAMS);
      fsto_drv_set_fs_record(r->camera_num, fs, r);
      r->repeat_count = 1;
      break;
    default:
      return refuse(fs, r, FSTO_CW_BAD_PARAMS);
  }
  return submit_accepted(f, r);
}

int fsto_get_seg_info(int, intptr_t, intptr_t) {
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: fsto_get_seg_info() called on unsupported platform\n");
  return -1;
}

void fsto_set_scale_info_callback(int, int fs, void (*callback)(void *)) {
  if (!fs_ok(fs) || !callback) return;
  int n;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_fs[fs].scale_cbs.push_back(callback);
    n = int(g_fs[fs].scale_cbs.size());
  }
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: fsto_set_scale_info_callback fs_num %d, n= %d\n", fs, n);
}

// Callbacks are not told apart: the one added last is removed, whichever caller asks. With an
// empty list nothing happens.
void fsto_remove_scale_info_callback(int, int fs) {
  if (!fs_ok(fs)) return;
  int n;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (!g_fs[fs].scale_cbs.empty()) g_fs[fs].scale_cbs.pop_back();
    n = int(g_fs[fs].scale_cbs.size());
  }
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: fsto_remove_scale_info_callback fs_num %d, n= %d\n", fs, n);
}

// Repeats the first segment that has a saved buffer and stops there; returns -1 if no segment has
// one.
int fsto_scale_reenqueue(int, int fs) {
  if (!fs_ok(fs)) return -1;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  fs_state &f = g_fs[fs];
  for (int s = 0; s < FSTO_CW_SEGMENTS; s++) {
    seg_state &seg = f.seg[s];
    if (!seg.saved) continue;
    // The saved buffer is scaled again at its own size: the display gets a
    // fresh buffer of the same picture.
    DISP_BUFF *src = seg.saved;
    {
      os_irq_guard masked;
      // Keeps src alive through scale_enqueue, which releases the segment's own reference once it
      // has saved the new buffer. The dispbuff_free after the call gives this extra one back.
      src->queued_count++;
    }
    scale_enqueue(f, s, seg.camera, seg.mode, src->img_buff, seg.out_w, seg.out_h, src->line_length, seg.out_w,
                  seg.out_h, 0);
    dispbuff_free(src, 1, "fsto_drv_cw.c", __LINE__);
    return 0;
  }
  logger_print(LOG_DEBUG, "FSTO_DRV_CW: fsto_scale_reenqueue, saved_curr_disp_buff is NULL\n");
  return -1;
}

// Nearest-neighbour scaler for UYVY that works on pairs of pixels, 4 bytes each, so both pixels of
// a pair keep their shared chroma. An odd width loses its last pixel. Bit 0 of mirror flips left
// to right, bit 1 top to bottom.
void fsto_cw_scale(const uint8_t *in, int in_w, int in_h, int in_stride, uint8_t *out, int out_w, int out_h,
                   int out_stride, int mirror, int smooth) {
  if (!in || !out || in_w < 2 || in_h < 1 || out_w < 2 || out_h < 1) return;
  int in_pairs = in_w / 2, out_pairs = out_w / 2;
  for (int y = 0; y < out_h; y++) {
    // The product is taken in 64 bits so it cannot overflow. With 240 rows in and 480 out, output
    // row 100 comes from row 50, or from row 189 when flipped.
    int sy = int(int64_t(y) * in_h / out_h);
    if (mirror & 2) sy = in_h - 1 - sy;
    const uint8_t *row = in + size_t(sy) * size_t(in_stride);
    // At the top and bottom edge the row stands in for its missing neighbour, so smoothing does
    // not read outside the picture.
    const uint8_t *up = in + size_t(sy > 0 ? sy - 1 : sy) * size_t(in_stride);
    const uint8_t *down = in + size_t(sy + 1 < in_h ? sy + 1 : sy) * size_t(in_stride);
    uint8_t *dst = out + size_t(y) * size_t(out_stride);
    for (int p = 0; p < out_pairs; p++) {
      // With 360 pairs in and 180 out, output pair 10 comes from pair 20, or from pair 339 when
      // mirrored.
      int sp = int(int64_t(p) * in_pairs / out_pairs);
      if (mirror & 1) sp = in_pairs - 1 - sp;
      const uint8_t *s = row + sp * 4;
      uint8_t px[4];
      if (smooth) {
        // Weights 1, 2, 1 over three rows, with 2 added for rounding: 10, 20 and 30 give 82 / 4 =
        // 20. This blends each line with its neighbours from the other field.
        for (int k = 0; k < 4; k++) px[k] = uint8_t((up[sp * 4 + k] + 2 * s[k] + down[sp * 4 + k] + 2) / 4);
      } else {
        memcpy(px, s, 4);
      }
      // Reversing the pairs is not enough: the two luma bytes within each pair have to change
      // places as well, while U and V stay where they are.
      if (mirror & 1) std::swap(px[1], px[3]);
      memcpy(dst + p * 4, px, 4);
    }
  }
}

// Accepts only type 2 with a 4-byte aligned address and a size from 4 up to and including
// FSTO_CW_MAX_IMAGE. The image content is not looked at.
int fsto_cw_check_image(int type, const void *data, int size) {
  if (type != 2 || !data || !aligned(data) || size <= 3 || size > FSTO_CW_MAX_IMAGE) {
    logger_print(LOG_DEBUG, "FSTO_DRV_CW: invalid image, type %d image_data 0x%X image_size %d\n", type,
                 unsigned(reinterpret_cast<uintptr_t>(data)), size);
    return -1;
  }
  return 0;
}

int fsto_cw_halt_in_progress(int fs) {
  if (!fs_ok(fs)) return 0;
  std::lock_guard<std::recursive_mutex> g(g_lock);
  return g_fs[fs].halt_in_progress;
}

int fsto_cw_grabs_in_use() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  int n = 0;
  // The marks are 0 or 1, so their sum is the number of slots taken.
  for (int u : g_grab_used) n += u;
  return n;
}

// Puts the driver back to its starting values. Buffers are released before the state that points
// at them is destroyed, saved ones as queue references and live ones as plain buffers. The system
// variables stay registered, since the storage they are bound to remains.
void fsto_cw_reset_for_test() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  for (fs_state &f : g_fs) {
    for (seg_state &s : f.seg)
      if (s.saved) dispbuff_free(s.saved, 1, "fsto_drv_cw.c", __LINE__);
    for (cam_state &c : f.cam)
      if (c.live) dispbuff_free(c.live, 0, "fsto_drv_cw.c", __LINE__);
    if (f.built) os_sem_delete(&f.decsem);
    f.~fs_state();
    new (&f) fs_state{};
  }
  memset(g_grab_used, 0, sizeof g_grab_used);
  for (decomp_job &j : g_decomp_pool) j.used = 0;
  memset(fsto_cw_video_state, 0, sizeof fsto_cw_video_state);
  fsto_cw_framestore_count = 2;
  fsto_cw_camera_count = 4;
  fsto_cw_adf_deinterlace = 0;
  fsto_cw_mirror_h_mask = fsto_cw_mirror_v_mask = 0;
}
