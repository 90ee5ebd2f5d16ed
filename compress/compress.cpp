// The compression engine: start-up, the Request, Compress, Hostwrite and
// Compress Diag threads, the grab completions and the codec steps.
#include "compress/compress.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "capture/cw_encoder.h"
#include "capture/vstream_rx.h"
#include "capture/vstream_rx.h"
#include "compress/common_compress.h"
#include "compress/jfif.h"
#include "compress/pbm.h"
#include "compress/pretrig.h"
#include "compress/local_compress.h"
#include "config/sv_remote.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "drivers/cwenc_format.h"
#include "platform/soc_mem.h"

namespace {

// Bytes of stack for each engine thread; engine::stacks holds one block per row of the thread
// table in compress_init.
constexpr uint32_t STACK = 16384;
constexpr int DEFAULT_JPEG_Q = 50;
constexpr int DEFAULT_MPEG4_Q = 8;
constexpr int DEFAULT_H264_Q = 28;
constexpr int MPEG4_Q_MAX = 31;
constexpr int H264_Q_MAX = 50;
// Lower bound of the adaptive quantisers. For video it is also the lowest fixed quality accepted:
// a request with quality 1 is handled as adaptive, while compress_jpeg accepts a fixed 1.
constexpr int Q_MIN = 2;
// Pixels per grabbed line. At two bytes a pixel a line takes 1408 bytes, the line length used by
// both grab paths.
constexpr int SOURCE_WIDTH = 704;

// Read by the engine threads without a lock. That works because compress_configure ignores changes
// once the engine is initialised.
compress_config g_cfg = compress_default_config();

// Encoder state of one camera and output, owned by the Compress thread.
struct enc_state {
  // Null means no open session. compress_video then opens one and makes its first picture intra,
  // so closing the session is how the code forces a restart.
  cw_encoder_context *ctx = nullptr;
  int kind = -1;
  // What the open session was started with. compress_video compares these with each new picture
  // and restarts the session when one differs.
  int res = -1, w = 0, h = 0, src_mode = 0;
  // Quantisers carried from picture to picture: MPEG-4 passes qi and qp to the encoder, H.264
  // passes qh for both. They survive close_session, so a restarted session continues from the
  // adapted values.
  int qi = DEFAULT_MPEG4_Q, qp = DEFAULT_MPEG4_Q, qh = DEFAULT_H264_Q;
  // Adaptive JPEG quality. It is kept here per camera and output because the JPEG encoder context
  // itself is shared by all of them.
  int jpeg_q = DEFAULT_JPEG_Q;
  uint32_t frames = 0;  // pictures of the open session
};

// State shared by the threads. A request belongs to one holder at a time: it moves from empty_q
// through the grab to compress_q, then host_q, and back to empty_q. Whoever takes it off a queue
// may change it without a lock until it is sent on.
struct engine {
  int initialised = 0;
  int video_standard = 0;
  compress_source_fn source = nullptr;
  compress_putpic_fn putpic = nullptr;
  compressed_image_buffer *ring = nullptr;
  int n = 0;
  // Each queue has n slots and the pool has n requests, so the whole pool fits in any one of them.
  // Only pointers travel through the queues.
  os_queue empty_q, compress_q, host_q;
  std::vector<compress_pic_request *> empty_buf, compress_buf, host_buf;
  // Limits the live grabs in flight. request_task takes a count before each request and
  // grab_engine_done gives it back for a submitted grab. Motion-detection grabs do not use it.
  os_sem grabcnt;
  os_queue vmd_q;
  std::vector<compress_vmd_request *> vmd_buf;
  os_mutex vmd_mutex;
  os_thread vmd_thread;
  os_thread request_thread, compress_thread, host_thread, diag_thread;
  alignas(16) uint8_t stacks[5][STACK];
  // Board addresses from soc_mem_alloc, not pointers; soc_mem_ptr turns them into something the
  // CPU can write through.
  uint32_t yuv[2] = {0, 0};  // two frame descriptors in shared memory
  // One JPEG encoder for every camera and output, opened on first use and touched only by the
  // Compress thread. Size and quality are therefore set again before each picture.
  cw_encoder_context *jpeg = nullptr;
  // Indexed by the 1-based camera number. Slot 0 takes any number outside 1 to
  // COMPRESS_MAX_CAMERAS.
  enc_state state[COMPRESS_MAX_CAMERAS + 1][COMPRESS_STREAMS][COMPRESS_TYPES];
  // Motion detection per camera (0-based), guarded by vmd_mutex.
  struct vmd_record {
    std::vector<uint8_t> buffer;
    int32_t width = 0, height = 0, stride = 0;
    // Set when a new field is stored and cleared when it is handed out, so a stored field answers
    // at most one request directly.
    int fresh = 0;
    // Set by the first field stored and not cleared afterwards. Until then the buffer is empty and
    // vmd_fill hands out a null frame.
    int collected = 0;
    uint32_t last_ms = 0;
    // The request parked until a new field arrives. vmd_collect takes it out under the mutex, and
    // from then on it is either posted back to vmd_q or called back as failed.
    compress_vmd_request *waiting = nullptr;
    uint32_t waiting_since = 0;
    compress_vmd_counts counts{};
    // The delivery count seen at the previous compress_diag_check; an equal count at the next
    // check means nothing was delivered in between.
    uint32_t diag_deliveries = 0;
  } vmd[COMPRESS_MAX_CAMERAS];
  std::atomic<uint32_t> requests{0}, grabs{0}, grab_failures{0}, compressed{0}, failed_outputs{0}, delivered{0},
      putpic_errors{0}, ring_waits{0};
};

// Created by the first compress_init and kept from then on. The threads use it without a null
// check, so it has to exist before they are started.
engine *g = nullptr;

// Tunable tables filled by the variable reader.
int32_t g_deinterlace_mask = 0;
int32_t g_deinterlace_type_mask = 0;
int32_t g_filter_3d_ip_en_mask = 0;
// Highest MPEG-4 quantiser per resolution code, indexed by res_code. The default of 31 equals
// MPEG4_Q_MAX and so restricts nothing; compress_video clamps what it reads from here to 2..31.
int32_t g_mp4_dequant_range[20] = {31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31};
int32_t g_mp4_zmv_threshold[32] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                   2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

// Hands the reader pointers to the globals themselves, which is why they have static storage. The
// row table only carries the arguments and may vanish on return.
void register_tunables() {
  struct row {
    const char *name;
    int32_t *value;
    int count;
  } rows[] = {{"deinterlace_mask", &g_deinterlace_mask, 1},
              {"deinterlace_type_mask", &g_deinterlace_type_mask, 1},
              {"filter_3d_ip_en_mask", &g_filter_3d_ip_en_mask, 1},
              {"mp4_dequant_range", g_mp4_dequant_range, 20},
              {"mp4_zmv_threshold", g_mp4_zmv_threshold, 32}};
  for (const row &r : rows)
    svars_reader_register(r.name, r.value, 4, r.count, r.count > 1 ? SV_INT | SVR_ARRAY : SV_INT, 0,
                          SVR_SOURCE_REMOTE | SVR_SOURCE_LOCAL);
}

// Copies through memcpy so that the offset need not be aligned for a 32-bit store. The value is
// written in the CPU's own byte order.
void put_word(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }

// Queues the pointer, not the request, and does not wait for room. On false the caller still owns
// the request and has to dispose of it.
bool send(os_queue *q, compress_pic_request *req) { return OS_QUEUE_SEND_TRYWAIT(q, &req, sizeof req) == 0; }
// Blocks until a request arrives. A result of any size but one whole pointer becomes null, which
// the thread loops log before trying again.
compress_pic_request *receive(os_queue *q) {
  compress_pic_request *req = nullptr;
  if (OS_QUEUE_RECV_WAIT(q, &req, sizeof req) != int(sizeof req)) return nullptr;
  return req;
}

void back_to_pool(compress_pic_request *req) {
  if (!send(&g->empty_q, req)) logger_print(LOG_DEBUG, "HOSTWRITE: Error freeing used buffer\n");
}

// Clears the pointer after freeing, so a second call on the same request does nothing. The error
// paths and the Compress thread rely on this.
void release_frame(compress_pic_request *req) {
  if (req->frame) dispbuff_free(req->frame, 0, __FILE__, __LINE__);
  req->frame = nullptr;
}

// ---- grabs -------------------------------------------------------------------------

bool needs_full_frame(const compress_pic_request *req) {
  const int field_lines = common_compress_standard() == 1 ? 240 : 288;
  for (int s = 0; s < COMPRESS_STREAMS; s++)
    for (int t = 0; t < COMPRESS_TYPES; t++) {
      const compress_output &o = req->out[s][t];
      int w, h;
      if (o.active && common_compress_std_res_size(o.res_code, &w, &h) == 0 && h > field_lines) return true;
    }
  return false;
}

// Grab-engine completion (GRAB_CALLBACKS context): never waits.
void grab_engine_done(GRAB_REQ *grab, intptr_t argument, void *) {
  auto *req = reinterpret_cast<compress_pic_request *>(argument);
  // The grab must be the one embedded in the request named by the argument. Otherwise neither can
  // be matched to a pool entry, and nothing is queued or counted.
  if (!req || &req->grab != grab) {
    logger_print(LOG_DEBUG, "COMPRESS: Assertion failed, compress.c: completion of an unknown request\n");
    return;
  }
  if (grab->status != GRAB_OK) {
    // The failed request is still sent on. compress_task sees the status, encodes nothing and
    // passes it to the Hostwrite thread, so the requester learns of the failure.
    req->info.status = grab->status == -1 ? PIC_STATUS_GRAB_NO_FRAME : PIC_STATUS_GRAB_FAILED;
    g->grab_failures++;
  }
  // Cleared before the send, because the Compress thread may already be working on the request
  // once it is queued.
  req->grab_in_use = 0;
  if (!send(&g->compress_q, req)) {
    release_frame(req);
    send(&g->empty_q, req);
  }
  // Returns the count that request_task took for this grab. It is posted on failed grabs too, or
  // each failure would permanently lower the number of grabs allowed in flight.
  os_sem_post(&g->grabcnt);
}

// Submits the grab of a live request; false when it could not be.
bool submit_grab(compress_pic_request *req) {
  const bool full = needs_full_frame(req);
  const int field_lines = common_compress_standard() == 1 ? 240 : 288;
  const int bpl = SOURCE_WIDTH * 2;
  // With standard 1 this asks for 1408 * 240 = 337920 bytes for a field and 675840 for a full
  // frame.
  req->frame = dispbuff_allocate_size(bpl * field_lines * (full ? 2 : 1), __FILE__, __LINE__);
  if (!req->frame) {
    // Shortages are counted and logged at most once every ten seconds.
    static int failures = 0;
    // Plain statics suffice because only the Request thread gets here. Zero means nothing has been
    // logged yet, so the first shortage is reported at once; later ones add up until ten seconds
    // have passed.
    static uint64_t last_log = 0;
    failures++;
    const uint64_t now = os_time_get_ticks();
    if (last_log == 0 || now - last_log >= uint64_t(10 * os_ticks_per_second())) {
      logger_print(LOG_DEBUG, "COMPRESS: Dispbuff alloc failed %d times\r\n", failures);
      failures = 0;
      last_log = now;
    }
    return false;
  }
  req->owns_frame = 1;
  // Tells the codec steps that the frame holds a single field. compress_video also treats a change
  // of this value as a reason to start a new session.
  req->field_mode = full ? 0 : 1;
  req->width = SOURCE_WIDTH;
  req->lines = full ? 2 * field_lines : field_lines;
  req->line_length = bpl;
  GRAB_REQ &gr = req->grab;
  memset(&gr, 0, sizeof gr);
  gr.operation = GRAB_OP_GRAB;
  gr.camera = req->info.camera;
  gr.channel_wanted = -1;
  gr.line_count = field_lines;
  gr.pixel_count = SOURCE_WIDTH;
  gr.vscale = gr.hscale = 0x100;
  gr.field_pair = full ? 1 : 0;
  gr.ilace = full ? 2 : 0;
  gr.buff0 = req->frame->img_buff;
  // Interleaves the two fields: the second starts one line down and both advance by two lines, so
  // they fill alternate rows of the buffer. A single field uses consecutive rows and no second
  // buffer.
  gr.buff1 = full ? req->frame->img_buff + bpl : nullptr;
  gr.line_len = full ? 2 * bpl : bpl;
  gr.callback = grab_engine_done;
  gr.callback_arg = reinterpret_cast<intptr_t>(req);
  // Set before submitting, since the completion can run on its own thread and clear it before the
  // call below returns.
  req->grab_in_use = 1;
  int rc = grab_engine_submit(&gr, 1);
  if (rc != 0) {
    if (rc != -2) logger_print(LOG_DEBUG, "REQUEST: Error submitting grab request (%d/%s)\r\n", rc, local_compress_error_text(rc));
    // The grab engine did not accept the request, so the frame is given back here. request_task
    // then marks the request as failed and returns the semaphore count itself.
    req->grab_in_use = 0;
    release_frame(req);
    return false;
  }
  g->grabs++;
  return true;
}


// Motion-detection grab completion (GRAB_CALLBACKS context): the request
// goes to the Compress thread, which only decimates its frame.
void vmd_grab_done(GRAB_REQ *grab, intptr_t argument, void *) {
  auto *req = reinterpret_cast<compress_pic_request *>(argument);
  if (!req || &req->grab != grab) return;
  if (grab->status != GRAB_OK) req->info.status = PIC_STATUS_GRAB_FAILED;
  req->grab_in_use = 0;
  // No grabcnt post here, unlike grab_engine_done: a motion-detection grab never took a count, and
  // posting one would let an extra live grab through.
  if (!send(&g->compress_q, req)) {
    release_frame(req);
    send(&g->empty_q, req);
  }
}

// Hands out a pointer into the record's own buffer, not a copy. The next field collected for the
// camera rewrites that memory. Call with vmd_mutex held.
void vmd_fill(compress_vmd_request *r, const engine::vmd_record &rec) {
  r->frame = rec.collected ? rec.buffer.data() : nullptr;
  r->width = rec.width;
  r->height = rec.height;
  r->stride = rec.stride;
}

// The Compress thread's part of a motion-detection grab: one luma sample in
// eight across each line of the field into the camera's buffer; a waiting
// request is posted again to be delivered.
void vmd_collect(compress_pic_request *req) {
  const int cam = req->info.camera - 1;
  if (cam < 0 || cam >= COMPRESS_MAX_CAMERAS) return;
  os_mutex_lock(&g->vmd_mutex);
  engine::vmd_record &rec = g->vmd[cam];
  compress_vmd_request *waiting = rec.waiting;
  // Taken out of the record while the lock is held, so that the VMD thread cannot start another
  // grab for the same request. This function alone settles its fate from here on.
  rec.waiting = nullptr;
  if (req->frame && req->info.status == PIC_STATUS_DONE) {
    // Only the width is reduced: 704 pixels become 88 samples, while all 240 or 288 lines of the
    // field are kept.
    const int w = req->width / 8, h = req->lines;
    // Rounds the line up to a multiple of four bytes. A width of 88 stays 88, while 90 would
    // become 92.
    rec.stride = (w + 3) & ~3;
    rec.width = w;
    rec.height = h;
    rec.buffer.assign(size_t(rec.stride) * size_t(h), 0);
    for (int y = 0; y < h; y++) {
      const uint8_t *line = req->frame->img_buff + size_t(y) * size_t(req->line_length);
      // Eight pixels occupy 16 bytes in the packed format, and luma sits at the odd offsets.
      // Sample 0 comes from byte 1, sample 1 from byte 17, and sample 87 from byte 1393 of the
      // 1408-byte line.
      for (int x = 0; x < w; x++) rec.buffer[size_t(y) * rec.stride + x] = line[size_t(x) * 16 + 1];
    }
    rec.fresh = 1;
    rec.collected = 1;
    rec.last_ms = timerfn_get_ms();
  }
  const bool failed = !(req->frame && req->info.status == PIC_STATUS_DONE);
  if (waiting && failed) {
    rec.counts.timeouts++;
    rec.counts.state = VMD_STATE_TIMEOUT;
  }
  os_mutex_unlock(&g->vmd_mutex);
  // Without a waiting request the field just stays in the record, marked fresh, for the next
  // request to pick up. The mutex is already released, so a callback below may call functions that
  // take it, such as compress_vmd_state.
  if (!waiting) return;
  if (failed) {
    // A null frame with zero dimensions is how the requester is told of a failed grab. This
    // callback runs on the Compress thread, whereas successful deliveries run on the VMD thread.
    waiting->frame = nullptr;
    waiting->width = waiting->height = waiting->stride = 0;
    if (waiting->callback) waiting->callback(waiting);
    return;
  }
  // Makes vmd_task deliver the stored field straight away instead of checking its age and possibly
  // starting another grab.
  waiting->deliver_now = 1;
  if (OS_QUEUE_SEND_TRYWAIT(&g->vmd_q, &waiting, sizeof waiting) != 0)
    logger_print(LOG_DEBUG, "COMPRESS: Error posting deferred VMD request to VMD queue\r\n");
}

// Answers a request from the stored field if that is recent and not yet handed out. Otherwise it
// parks the request, starting a grab at once when the field is missing or old, or after a further
// interval when it was already used.
void vmd_task(int, void *) {
  for (;;) {
    compress_vmd_request *req = nullptr;
    // The wait ends after a tenth of a second even without a request, so that the loop over parked
    // requests below keeps running on an idle queue.
    const int n = os_queue_recv_timedwait(&g->vmd_q, &req, sizeof req, os_ticks_per_second() / 10);
    const uint32_t now = timerfn_get_ms();
    os_mutex_lock(&g->vmd_mutex);
    // Requests that waited a second without a new frame get a grab.
    for (int c = 0; c < COMPRESS_MAX_CAMERAS; c++) {
      engine::vmd_record &rec = g->vmd[c];
      // The unsigned subtraction gives the right age even after the millisecond counter wraps.
      // Records in VMD_STATE_GRAB are skipped because their grab is already under way.
      if (rec.waiting && rec.counts.state == VMD_STATE_WAITING && now - rec.waiting_since >= COMPRESS_VMD_INTERVAL_MS) {
        rec.counts.state = VMD_STATE_GRAB;
        // A non-zero result means no grab was started, for example because the pool was empty. The
        // interval starts afresh, so the next attempt comes one interval later.
        if (compress_submit_vmd_grab(c + 1) != 0) rec.counts.state = VMD_STATE_WAITING, rec.waiting_since = now;
      }
    }
    if (n != int(sizeof req) || !req) {
      if (n > 0) logger_print(LOG_DEBUG, "VMD: Error getting a request (vc_ptr=%p,)\r\n", static_cast<void *>(req));
      os_mutex_unlock(&g->vmd_mutex);
      continue;
    }
    const int cam = req->camera_index;
    // Checked against the array size as well as the configured count, because the configuration
    // could name more cameras than there are records. The requester gets a null frame, with the
    // lock released before its callback.
    if (cam < 0 || cam >= COMPRESS_MAX_CAMERAS || cam >= g_cfg.cameras) {
      os_mutex_unlock(&g->vmd_mutex);
      req->frame = nullptr;
      if (req->callback) req->callback(req);
      continue;
    }
    engine::vmd_record &rec = g->vmd[cam];
    rec.counts.requests++;
    compress_vmd_request *deliver = nullptr;
    // The second visit of a request that vmd_collect posted back. The flag is cleared so that the
    // same object can later be used for an ordinary request.
    if (req->deliver_now) {
      req->deliver_now = 0;
      rec.fresh = 0;
      vmd_fill(req, rec);
      rec.counts.deliveries++;
      rec.counts.state = VMD_STATE_DELIVERED;
      deliver = req;
    } else if (!rec.collected || now - rec.last_ms >= COMPRESS_VMD_INTERVAL_MS) {
      rec.waiting = req;
      rec.waiting_since = now;
      rec.counts.state = VMD_STATE_GRAB;
      // When no grab could be started the request stays parked as waiting, and the loop at the top
      // tries again after the interval.
      if (compress_submit_vmd_grab(cam + 1) != 0) rec.counts.state = VMD_STATE_WAITING;
    } else if (rec.fresh) {
      rec.fresh = 0;
      vmd_fill(req, rec);
      rec.counts.deliveries++;
      rec.counts.state = VMD_STATE_DELIVERED;
      deliver = req;
    } else {
      // The stored field is recent but has already been delivered. The request waits for a newer
      // one, and if none arrives within the interval the loop above starts a grab.
      rec.waiting = req;
      rec.waiting_since = now;
      rec.counts.state = VMD_STATE_WAITING;
    }
    os_mutex_unlock(&g->vmd_mutex);
    // Called after unlocking, so a slow callback does not hold up vmd_collect, and one that asks
    // for the camera's counts does not block on a mutex its own thread holds.
    if (deliver && deliver->callback) deliver->callback(deliver);
  }
}

// Pairs a semaphore count with a free request, then lets the source fill it. A submitted live grab
// keeps the count until its completion; each other path gives it back here.
void request_task(int, void *) {
  logger_print(LOG_DEBUG, "COMPRESS: Request task started\r\n");
  for (;;) {
    if (OS_SEM_WAIT(&g->grabcnt) != 0) {
      logger_print(LOG_DEBUG, "REQUEST: Error downing grabCntSem (%d)\r\n", -1);
      OS_SLEEP(1);
      continue;
    }
    compress_pic_request *req = receive(&g->empty_q);
    if (!req) {
      logger_print(LOG_DEBUG, "REQUEST: Error getting a free buffer (%d)\r\n", -1);
      // The count was taken but no request is using it, so it goes back before the retry.
      os_sem_post(&g->grabcnt);
      continue;
    }
    // The request comes back from the pool with old contents. Zeroing it keeps earlier output
    // flags, picture pointers and frames from being taken as part of the new request.
    memset(static_cast<void *>(req), 0, sizeof *req);
    while (!g->source || g->source(0, 0, req) < 0) OS_SLEEP(1);
    g->requests++;
    // The source fills in the structure, so a different version would mean a different layout. The
    // request goes back to the pool before any other field is acted on.
    if (req->info.version != PIC_INFO_VERSION) {
      logger_print(LOG_DEBUG, "REQUEST: Bad version of pic_info structure received (0x%X wanted 0x%X)\n",
                   req->info.version, PIC_INFO_VERSION);
      send(&g->empty_q, req);
      if (os_sem_post(&g->grabcnt) != 0) logger_print(LOG_DEBUG, "REQUEST: Error upping grabCntSem (%d)\r\n", -1);
      continue;
    }
    if (req->info.type == PIC_REQ_LIVE) {
      if (!submit_grab(req)) {
        // The request still goes on, failed, so its requesters hear of it.
        req->info.status = PIC_STATUS_GRAB_FAILED;
        g->grab_failures++;
        if (!send(&g->compress_q, req)) send(&g->empty_q, req);
        // No completion will come for a grab that was not submitted, so the count is returned
        // here. After a successful submit_grab it must not be posted, as grab_engine_done does
        // that.
        os_sem_post(&g->grabcnt);
      }
      continue;
    }
    if (req->info.type == PIC_REQ_HELD_FRAME) {
      // The frame is already attached, so the grab is skipped. The type is rewritten so that the
      // later stages handle the request like a live one.
      req->info.type = PIC_REQ_LIVE;
      if (!send(&g->compress_q, req)) {
        logger_print(LOG_DEBUG, "REQUEST: Failed post to compressReqQ\n");
        release_frame(req);
        send(&g->empty_q, req);
      }
    } else {
      logger_print(LOG_DEBUG, "REQUEST: Unknown request type %d \n", req->info.type);
      send(&g->empty_q, req);
    }
    os_sem_post(&g->grabcnt);
  }
}

// ---- codec steps ------------------------------------------------------------------

void close_session(enc_state *st) {
  cw_encoder_close(st->ctx);
  st->ctx = nullptr;
  st->frames = 0;
}

// The descriptor of a packed 4:2:2 frame, at board address yuv.
void fill_yuv_frame(uint32_t yuv, const uint8_t *pixels, int width, int lines, int line_length, int xoff, int yoff) {
  uint8_t *d = static_cast<uint8_t *>(soc_mem_ptr(yuv, YUV_DESC_SIZE));
  memset(d, 0, YUV_DESC_SIZE);
  put_word(d, YUV_OFF_WIDTH, uint32_t(width));
  put_word(d, YUV_OFF_HEIGHT, uint32_t(lines));
  put_word(d, YUV_OFF_CHROMA_LL, uint32_t(line_length / 2));
  put_word(d, YUV_OFF_LUMA_LL, uint32_t(line_length));
  put_word(d, YUV_OFF_XOFF, uint32_t(xoff));
  put_word(d, YUV_OFF_YOFF, uint32_t(yoff));
  d[YUV_OFF_FORMAT] = 2;
  d[YUV_OFF_FORMAT + 1] = 1;
  put_word(d, YUV_OFF_KIND, YUV_KIND_PACKED422);
  const uint64_t p = reinterpret_cast<uintptr_t>(pixels);
  // All three plane pointers get the same base address, as the samples are interleaved in one
  // packed buffer. Each 64-bit address is stored as two words, low half first: 0x123456789 becomes
  // 0x23456789 and then 0x1.
  for (uint32_t off : {YUV_OFF_Y, YUV_OFF_U, YUV_OFF_V}) {
    put_word(d, off, uint32_t(p));
    put_word(d, off + 4, uint32_t(p >> 32));
  }
}

void fill_yuv(uint32_t yuv, const compress_pic_request *req) {
  fill_yuv_frame(yuv, req->frame->img_buff, req->width, req->lines, req->line_length, req->xoff, req->yoff);
}

// Returns the encoded size, or -1 on failure. A quality of 1 to 255 is used as it stands; any
// other value selects the adaptive quality, which is then steered towards the wanted size.
int compress_jpeg(compress_pic_request *req, compress_output *o, enc_state *st, int w, int h, uint32_t yuv,
                  uint32_t out, uint32_t reserve) {
  if (!g->jpeg) {
    g->jpeg = cw_encoder_open(CW_ENCODER_JPEG, w, h, req->line_length, 0, 0, 0, out, reserve, 0);
    if (!g->jpeg) {
      logger_print(LOG_DEBUG, "COMPRESS: compress_jpeg, failed cw_encoder_init\r\n");
      return -1;
    }
  }
  const bool fixed = o->quality[0] >= 1 && o->quality[0] <= 255;
  int q = fixed ? o->quality[0] : std::clamp(st->jpeg_q, Q_MIN, 255);
  const bool interlaced = !req->field_mode && h > (common_compress_standard() == 1 ? 240 : 288);
  // The shared encoder may have last worked for another camera or size, so size and quality are
  // set for each picture.
  cw_encoder_set_size(g->jpeg, w, h);
  cw_encoder_set_jpeg(g->jpeg, q, interlaced ? 33 : 32, o->vid_format == int(PIC_VID_JPEG_420) ? 1 : 0);
  int n = cw_encoder_encode(g->jpeg, yuv, out, reserve, 0, 0);
  o->q_used = q;
  // Aims below the wanted size by a fixed slack. The lower bound of 1 keeps the target positive
  // when the wanted size is smaller than the slack.
  const int target = std::max(o->size - COMPRESS_JPEG_TARGET_SLACK, 1);
  if (n == -2) {
    // The picture did not fit, so its true size is unknown and the whole reservation stands in for
    // it. With 811008 reserved, a target of 20000 and q 50, the next picture uses 80. The encoder
    // stays open, as this is not a codec error.
    if (!fixed) st->jpeg_q = compress_jpeg_next_q(q, int(reserve), target, Q_MIN, 255);
    return -1;
  }
  if (n <= 0) {
    logger_print(LOG_DEBUG, "COMPRESS: compress_jpeg, Error encoding MJPEG frame\r\n");
    // Any other failure drops the shared encoder; the next JPEG picture opens a new one.
    cw_encoder_close(g->jpeg);
    g->jpeg = nullptr;
    return -1;
  }
  if (!fixed) st->jpeg_q = compress_jpeg_next_q(q, n, target, Q_MIN, 255);
  return n;
}

// Keeps one encoder session per camera and output across pictures. Returns the size, or -1 after
// closing the session, or when none could be opened. A closed session makes the next picture start
// a new one with an intra picture.
int compress_video(compress_pic_request *req, compress_output *o, enc_state *st, int w, int h, uint32_t yuv,
                   uint32_t out, uint32_t reserve) {
  const bool h264 = o->codec_kind == CODEC_KIND_H264;
  // MPEG-4: the quantiser range of the resolution (mp4_dequant_range).
  const int range = o->res_code >= 0 && o->res_code < 20 ? g_mp4_dequant_range[o->res_code] : MPEG4_Q_MAX;
  // For MPEG-4 this limits both the fixed quality accepted and the adaptation. With a range of 20,
  // a requested quality of 25 is not taken as fixed and the adaptive quantisers apply.
  const int qmax = h264 ? H264_Q_MAX : std::clamp(range, Q_MIN, MPEG4_Q_MAX);
  const bool fixed = o->quality[0] >= Q_MIN && o->quality[0] <= qmax;
  // A positive value in the request wins over the configured default. If both are 0, the GOV kind
  // gets 2 below and the other kinds end up with 1 through the clamp.
  int gov = o->quality[1] > 0 ? o->quality[1] : g_cfg.default_gov;
  if (o->codec_kind == CODEC_KIND_MPEG4_GOV && o->quality[1] == 0 && g_cfg.default_gov == 0) {
    logger_print(LOG_DEBUG, "COMPRESS: Misconfigured: requesting GOV mode with GOV len 0, forcing to 2\n");
    gov = 2;
  }
  gov = std::clamp(gov, 1, CW_ENCODER_MAX_GOV);
  const int kind = h264 ? CW_ENCODER_H264 : CW_ENCODER_MPEG4;
  const int src_mode = req->field_mode;
  // A session is tied to its codec, dimensions and field mode. Any change closes it here, and the
  // block further down opens a new one in the same call.
  if (st->ctx && (st->kind != kind || st->res != o->res_code || st->w != w || st->h != h || st->src_mode != src_mode)) {
    if (h264)
      logger_print(LOG_DEBUG,
                   "COMPRESS: compress_h264, starting new session due to mid-stream resolution change or restart (res %d "
                   "vs %d, w %d vs %d, h %d vs %d, restart %d)\r\n",
                   st->res, o->res_code, st->w, w, st->h, h, 0);
    else if (st->res >= 2 && st->res <= 3 && o->res_code == 0 && !fixed && st->qi == 1) {
      st->qi++;
      logger_print(LOG_DEBUG, "COMPRESS: Increasing Q due to switching from res %d to %d\n", st->res, o->res_code);
    }
    close_session(st);
  }
  // A fixed quality overwrites the adaptive values as well, so a later adaptive request starts
  // from it.
  if (fixed) st->qi = st->qp = st->qh = o->quality[0];
  const int qi = h264 ? st->qh : st->qi, qp = h264 ? st->qh : st->qp;
  bool intra = false;
  if (!st->ctx) {
    if (h264) logger_print(LOG_DEBUG, "COMPRESS: compress_h264, cw_encoder_init, res=%d, cam=%d\r\n", o->res_code, req->info.camera);
    st->ctx = cw_encoder_open(kind, w, h, req->line_length, qi, qp, gov, out, reserve, 0);
    if (!st->ctx) {
      logger_print(LOG_DEBUG, h264 ? "COMPRESS: compress_h264, failed cw_encoder_init, res=%d, cam=%d\r\n"
                                   : "COMPRESS: compress_mpeg4, failed cw_encoder_init, res=%d, cam=%d\r\n",
                   o->res_code, req->info.camera);
      return -1;
    }
    st->kind = kind;
    st->res = o->res_code;
    st->w = w;
    st->h = h;
    st->src_mode = src_mode;
    st->frames = 0;
    // The first picture of a session has no earlier picture to be predicted from.
    intra = true;
  }
  // Set before each picture, not only at opening, because the adaptation or a new request may have
  // changed them since.
  cw_encoder_set_quants(st->ctx, qi, qp);
  cw_encoder_set_gov(st->ctx, gov);
  const uint32_t flags = (intra ? CWENC_FLAG_INTRA : 0) | (h264 && src_mode ? CWENC_FLAG_SOURCE_MODE : 0);
  int n = cw_encoder_encode(st->ctx, yuv, out, reserve, flags, 0);
  o->q_used = qp;
  if (n == -1) {
    logger_print(LOG_DEBUG, h264 ? "COMPRESS: compress_h264, Error encoding H264 frame\n"
                                 : "COMPRESS: compress_mpeg4, Error encoding MPEG4 frame\n");
    close_session(st);
    return -1;
  }
  if (n == -2) {
    if (h264) {
      logger_print(LOG_DEBUG, "COMPRESS: compress_h264, out of buffer space\n");
      // The picture overflowed its reservation, so a coarser quantiser is chosen for the next one.
      // The session is closed because this picture is lost and later ones could not be predicted
      // from it.
      st->qh = std::min(st->qh + 1, H264_Q_MAX);
      close_session(st);
      logger_print(LOG_DEBUG, "COMPRESS: compress_h264, reducing quality (q=%d)\n", st->qh);
    } else {
      logger_print(LOG_DEBUG, "COMPRESS: compress_mpeg4, out of buffer space\n");
      st->qi = std::min(st->qi + 1, MPEG4_Q_MAX);
      st->qp = std::min(st->qp + 1, MPEG4_Q_MAX);
      close_session(st);
      logger_print(LOG_DEBUG, "COMPRESS: compress_mpeg4, reducing quality (i=%d, q=%d)\n", st->qi, st->qp);
    }
    return -1;
  }
  o->frame_type = cw_encoder_frame_type(st->ctx);
  st->frames++;
  // H.264 pictures are padded with zeros to a multiple of four bytes: 1001 bytes grow to 1004. The
  // padding counts towards the size returned and so towards the space taken in the ring.
  if (h264 && n % 4) {
    const int padded = (n + 3) & ~3;
    // A reservation need not be a multiple of four. For 704x576 it is 973209 bytes, so a picture
    // of exactly that size would pad to 973212 and overrun it. This is handled like an encoder
    // overflow.
    if (uint32_t(padded) > reserve) {
      st->qh = std::min(st->qh + 1, H264_Q_MAX);
      close_session(st);
      logger_print(LOG_DEBUG, "COMPRESS: compress_h264, compressed_image_size %d (max %d) reducing quality (q=%d)\n",
                   padded, int(reserve), st->qh);
      return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(soc_mem_ptr(out, uint32_t(padded)));
    memset(p + n, 0, size_t(padded - n));
    n = padded;
  }
  if (!fixed) {
    // Moves the quantisers towards the wanted size: MPEG-4 after every
    // picture, H.264 at the end of a group (a new quantiser restarts the
    // coprocessor's session).
    const int target = std::max(o->size - COMPRESS_MPEG4_TARGET_SLACK, 1);
    // Sizes within a fifth of the target leave the quantisers alone, which avoids constant small
    // changes. For a target of 10000, more than 12000 bytes raises the quantiser by one and fewer
    // than 8000 lowers it by one.
    const int step = n > target + target / 5 ? 1 : n < target - target / 5 ? -1 : 0;
    if (h264) {
      // With a group length of 25 the quantiser can move after pictures 25, 50 and so on of the
      // session.
      if (st->frames % uint32_t(gov) == 0) st->qh = std::clamp(st->qh + step, Q_MIN, H264_Q_MAX);
    } else if (o->frame_type == 1) {
      st->qp = std::clamp(st->qp + step, Q_MIN, qmax);
      st->qi = std::clamp(st->qp - 1, Q_MIN, qmax);
    }
  }
  return n;
}

// The request status it sets also stops compress_task from encoding the remaining outputs of this
// request. Outputs finished earlier keep their picture and are still delivered.
void fail_output(compress_pic_request *req, compress_output *o) {
  o->size = -1;
  o->pic = nullptr;
  req->info.status = PIC_STATUS_COMPRESS_FAILED;
  g->failed_outputs++;
}

// Encodes one output straight into the ring: reserve the worst case, let the codec write there,
// then advance by the bytes actually used. On failure the write pointer is not moved, so the space
// is available again for the next picture.
void compress_one(compress_pic_request *req, int s, int t, uint32_t yuv) {
  compress_output *o = &req->out[s][t];
  int w, h;
  if (o->codec_kind < 0 || common_compress_std_res_size(o->res_code, &w, &h) != 0) {
    fail_output(req, o);
    return;
  }
  if (o->codec_kind != CODEC_KIND_JPEG) {
    // Video is cut down to whole multiples of 32 by 16 pixels: a width of 176 becomes 160, while
    // 704x576 is unchanged. JPEG only needs an even height.
    w = w / 32 * 32;
    h = h / 16 * 16;
  } else {
    h &= ~1;
  }
  const uint32_t reserve = compress_reservation(o->codec_kind, w, h);
  // Null means the ring has no room for the reservation. This output is then failed and the thread
  // carries on, rather than waiting for the Hostwrite thread.
  uint8_t *p = get_compressed_image_buffer_write_pointer(g->ring, reserve);
  if (!p) {
    g->ring_waits++;
    if (o->codec_kind == CODEC_KIND_JPEG)
      logger_print(LOG_DEBUG, "COMPRESS: Out of memory allocating JPEG image buffer\r\n");
    else if (o->codec_kind == CODEC_KIND_H264)
      logger_print(LOG_DEBUG, "COMPRESS: Out of memory allocating H264 image buffer %d bytes\r\n", int(reserve));
    else
      logger_print(LOG_DEBUG, "COMPRESS: Out of memory allocating MPEG4G image buffer %d bytes\r\n", int(reserve));
    fail_output(req, o);
    return;
  }
  const int cam = req->info.camera >= 1 && req->info.camera <= COMPRESS_MAX_CAMERAS ? req->info.camera : 0;
  enc_state *st = &g->state[cam][s][t];
  // The codec is given the board address of the same memory that p points to, so the picture needs
  // no copy.
  const uint32_t out = compressed_image_buffer_address(g->ring, p);
  const int n = o->codec_kind == CODEC_KIND_JPEG ? compress_jpeg(req, o, st, w, h, yuv, out, reserve)
                                                 : compress_video(req, o, st, w, h, yuv, out, reserve);
  if (n <= 0 || advance_compressed_image_buffer_write_pointer(g->ring, uint32_t(n)) != 0) {
    fail_output(req, o);
    return;
  }
  o->pic = p;
  o->size = n;
  // Width in the low half and height in the high half: 704x576 gives 0x024002C0. These are the
  // sizes after rounding, not those of the resolution code.
  o->packed_wh = uint32_t(w) | uint32_t(h) << 16;
  g->compressed++;
}

// The only thread that runs the ring's encoders and writes pictures into the ring. Failed requests
// pass through as well, with their outputs marked -1, so that the Hostwrite thread can report
// them.
void compress_task(int, void *) {
  logger_print(LOG_DEBUG, "Compress task started\r\n");
  for (;;) {
    compress_pic_request *req = receive(&g->compress_q);
    if (!req) {
      logger_print(LOG_DEBUG, "COMPRESS: Error getting a free buffer\r\n");
      continue;
    }
    // Taken before the camera check, so the loop below also tests the status. That second test is
    // what keeps a request with a bad camera number, or one whose earlier output failed, from
    // being encoded.
    const bool usable = req->frame && req->info.status == PIC_STATUS_DONE;
    if (req->info.camera < 1 || req->info.camera > g_cfg.cameras) {
      logger_print(LOG_DEBUG, "COMPRESS: Error, bad camera number (%d/%d)\r\n", req->info.camera, g_cfg.cameras);
      req->info.status = PIC_STATUS_COMPRESS_FAILED;
    }
    // One descriptor serves all outputs, since they are made from the same frame.
    if (usable) fill_yuv(g->yuv[0], req);
    for (int s = 0; s < COMPRESS_STREAMS; s++) {
      if (!req->stream_active[s]) continue;
      for (int t = 0; t < COMPRESS_TYPES; t++) {
        if (!req->out[s][t].active) continue;
        if (usable && req->info.status != PIC_STATUS_COMPRESS_FAILED)
          compress_one(req, s, t, g->yuv[0]);
        else
          req->out[s][t].size = -1, req->out[s][t].pic = nullptr;
      }
    }
    // Has to come before release_frame, because it reads the frame's pixels. These requests were
    // zeroed and have no active outputs, so the loops above do nothing for them.
    if (req->vmd_only) vmd_collect(req);
    release_frame(req);
    if (req->vmd_only) {
      if (!send(&g->empty_q, req)) logger_print(LOG_DEBUG, "COMPRESS: Error freeing VMD-used buffer\n");
      continue;
    }
    if (!send(&g->host_q, req)) {
      logger_print(LOG_DEBUG, "COMPRESS: Error sending buffer to host write task\n");
      send(&g->empty_q, req);
    }
  }
}

// The last stage: hands the request to the putpic function, then frees its ring space and returns
// it to the pool.
void hostwrite_task(int, void *) {
  for (;;) {
    compress_pic_request *req = receive(&g->host_q);
    if (!req) {
      logger_print(LOG_DEBUG, "HOSTWRITE: Error getting a write buffer\r\n");
      continue;
    }
    const int cam = req->info.camera;
    // Camera 1 sets bit 0 and camera 64 sets bit 63. Numbers outside that range give an empty
    // mask, which also avoids an invalid shift.
    req->camera_mask = cam >= 1 && cam <= 64 ? 1ull << (cam - 1) : 0;
    int rc;
    if (g->putpic) {
      rc = g->putpic(0, uint32_t(cam), req, req);
    } else {
      logger_print(LOG_ERROR, "HOSTWRITE: No putpic func\n");
      rc = -1;
    }
    if (rc != 0) {
      logger_print(LOG_DEBUG, "HOSTWRITE: Error on putpic (%d)\r\n", rc);
      g->putpic_errors++;
    }
    // Counts each request that gets this far, including those for which putpic reported an error.
    g->delivered++;
    // Pictures were written in this order, so rd follows them in order.
    for (int s = 0; s < COMPRESS_STREAMS; s++)
      for (int t = 0; t < COMPRESS_TYPES; t++) {
        compress_output &o = req->out[s][t];
        if (!o.pic) continue;
        // The space becomes writable for the Compress thread, so putpic must have finished with
        // the picture data when it returns. The loops have to run in the same stream and type
        // order as those in compress_task.
        set_compressed_image_buffer_read_pointer(g->ring, o.pic, uint32_t(o.size));
        o.pic = nullptr;
      }
    if (req->heap_block) {
      os_mem_free(req->heap_block);
      req->heap_block = nullptr;
    }
    back_to_pool(req);
  }
}

void diag_task(int, void *) {
  logger_print(LOG_DEBUG, "Diag task started\r\n");
  for (;;) {
    // 1800 seconds, so the check runs every half hour and the first one comes half an hour after
    // the start.
    OS_SLEEP(os_ticks_per_second() * 1800);
    compress_diag_check();
  }
}

// The queue uses the vector's memory as its storage, so the vector must not be resized or freed
// while the queue is in use.
bool make_queue(os_queue *q, const char *name, std::vector<compress_pic_request *> *buf, int n, const char *err) {
  buf->assign(size_t(n) + 1, nullptr);
  if (OS_QUEUE_CREATE(q, name, buf->data(), n, int(sizeof(compress_pic_request *))) != 0) {
    logger_print(LOG_DEBUG, "%s", err);
    return false;
  }
  return true;
}

}  // namespace

compress_config compress_default_config() {
  compress_config c{};
  c.max_outstanding_grabs = 3;
  c.disp_buff_alloc = 200;
  // Zero means no size was configured; compress_init then works it out from the picture size and
  // the pool without logging a correction.
  c.ring_size = 0;
  c.max_width = 704;
  c.max_height = 576;
  c.cameras = 16;
  c.default_gov = 25;
  c.video_wanted = 24000;
  return c;
}

// Takes a copy. A null pointer, or a call while the engine is running, changes nothing.
void compress_configure(const compress_config *config) {
  if (config && !(g && g->initialised)) g_cfg = *config;
}
const compress_config *compress_get_config() { return &g_cfg; }

// More requests than grabs, so that some can be in the codec or delivery stages while others are
// being grabbed. The default of 3 gives 4, while 1 gives 5 and 2 gives 6.
int compress_pool_size(int max) { return max <= 2 ? max + 4 : max + 1; }

// Moves q by the size error relative to the mean of size and target, about 16 steps for a full
// mean, so the step stays near 32 at most. Size 30000 with target 20000 gives a divisor of 1562
// and raises q by 6. For very small sums the divisor is 0 and q is only clamped.
int compress_jpeg_next_q(int q, int size, int target, int lo, int hi) {
  const int div = (size + target + 1) >> 5;
  if (div != 0) q += (size - target) / div;
  return std::clamp(q, lo, hi);
}

// Worst-case bytes for one picture: two per pixel for JPEG and MPEG-4, 2.4 for H.264. At 704x576
// that is 811008 and 973209 bytes.
uint32_t compress_reservation(int kind, int width, int height) {
  if (kind == CODEC_KIND_JPEG) return uint32_t(width) * uint32_t(height / 16 * 16) * 2;
  const uint32_t w = uint32_t(width / 32 * 32), h = uint32_t(height / 16 * 16);
  return kind == CODEC_KIND_H264 ? w * h * 24 / 10 : w * h * 2;
}

int compress_init(int video_standard, int, int pretrig_default, compress_source_fn source, compress_putpic_fn putpic,
                  void *, void *pretrig_host, void *) {
  if (g && g->initialised) {
    // The running engine keeps its threads, ring and callbacks: a second
    // start with other callbacks would never see its pictures.
    if (source == g->source && putpic == g->putpic) return 0;
    logger_print(LOG_ERROR, "COMPRESS: Already running with other source/putpic functions\n");
    return -1;
  }
  if (g_cfg.max_outstanding_grabs <= 0 || g_cfg.disp_buff_alloc <= 0) {
    const std::string bang(98, '!');
    logger_print(LOG_DEBUG, "COMPRESS: %s\n", bang.c_str());
    logger_print(LOG_DEBUG,
                 "COMPRESS: Uninitialised config items. At least one of max_outstanding_grabs, disp_buff_alloc is zero\n");
    logger_print(LOG_DEBUG, "COMPRESS: %s\n", bang.c_str());
    return -1;
  }
  if (!g) g = new engine;
  g->video_standard = video_standard;
  g->source = source;
  g->putpic = putpic;
  common_compress_set_standard(video_standard);
  // The ring holds a reservation of the largest picture configured for
  // every request in flight and one more, whatever the configured size
  // says: the writer then never waits for space the reservations alone
  // would take.
  const uint32_t largest = compress_reservation(CODEC_KIND_H264, g_cfg.max_width, g_cfg.max_height);
  const int pool = compress_pool_size(g_cfg.max_outstanding_grabs);
  const uint32_t size = compressed_image_buffer_size_for(largest, g_cfg.ring_size, pool + 1);
  if (g_cfg.ring_size && size != g_cfg.ring_size)
    logger_print(LOG_DEBUG, "COMPRESS: image compress buffer of %u bytes cannot hold %dx%d pictures, using %u\n",
                 g_cfg.ring_size, g_cfg.max_width, g_cfg.max_height, size);
  g->ring = create_compressed_image_buffer(size);
  if (!g->ring) return -1;
  if (dispbuff_initialise(g_cfg.disp_buff_alloc) != 0) {
    logger_print(LOG_DEBUG, "COMPRESS: dispbuff_init failed\r\n");
    return -1;
  }
  for (uint32_t &y : g->yuv) {
    y = soc_mem_alloc(YUV_DESC_SIZE);
    if (!y) {
      logger_print(LOG_DEBUG, "COMPRESS: Error allocating yuvImage structures\n");
      return -1;
    }
  }
  register_tunables();
  g->n = compress_pool_size(g_cfg.max_outstanding_grabs);
  make_queue(&g->empty_q, "empty_pic_q", &g->empty_buf, g->n, "COMPRESS: Error creating emptyPicReqQ\n");
  make_queue(&g->compress_q, "compress_q", &g->compress_buf, g->n, "COMPRESS: Error creating compressReqQ\n");
  make_queue(&g->host_q, "host_write_q", &g->host_buf, g->n, "COMPRESS: Error creating hostWriteReqQ\n");
  // Fills the pool. No other requests are created, so one that is not returned to empty_q is
  // missing for good.
  for (int i = 0; i < g->n; i++) {
    auto *req = new (std::nothrow) compress_pic_request();
    if (!req || !send(&g->empty_q, req))
      logger_print(LOG_DEBUG, "COMPRESS: Error allocating PICREQ buffer (%d/%d)\r\n", i, g->n);
  }
  g->vmd_buf.assign(COMPRESS_VMD_QUEUE + 1, nullptr);
  if (OS_QUEUE_CREATE(&g->vmd_q, "vmd_req_q", g->vmd_buf.data(), COMPRESS_VMD_QUEUE, int(sizeof(compress_vmd_request *))) != 0)
    logger_print(LOG_DEBUG, "COMPRESS: Error creating vmdReqQ\n");
  if (os_mutex_create(&g->vmd_mutex, "vmd_mutex") != 0)
    logger_print(LOG_DEBUG, "COMPRESS: Error creating vmd_scale_in_progress (%d)\r\n", -1);
  if (OS_SEM_CREATE(&g->grabcnt, "grabcnt", g_cfg.max_outstanding_grabs) != 0)
    logger_print(LOG_DEBUG, "COMPRESS: Error creating grabCntSem (%d)\r\n", -1);
  pretrig_codec_init(0, pretrig_default, pretrig_host);
  char app[64] = "appdrive";
  // Falls back to the default name when the variable cannot be read or is empty, as the path below
  // needs a directory.
  if (sv_sysvar_value("app_drive", app, sizeof app) != 0 || !app[0]) snprintf(app, sizeof app, "appdrive");
  char path[128];
  snprintf(path, sizeof path, "/%s/bin/bg_mask_1.pbm", app);
  int mw = 0, mh = 0;
  if (uint8_t *mask = pbm_read_file(path, &mw, &mh)) {
    logger_print(LOG_DEBUG, "COMPRESS: read a %dx%d background mask\r\n", mw, mh);
    free(mask);
  }
  for (int c = 1; c <= g_cfg.cameras; c++) local_compress_set_camera_grab(c, 1);
  struct thread_row {
    os_thread *rec;
    const char *name;
    os_thread_entry_fn entry;
    int priority;
    const char *err;
  };
  const thread_row rows[] = {
      {&g->request_thread, "Request", request_task, 6, "COMPRESS: Error creating Request task\r\n"},
      {&g->host_thread, "Hostwrite", hostwrite_task, 10, "COMPRESS: Error creating Host Write task\r\n"},
      {&g->compress_thread, "Compress", compress_task, 7, "COMPRESS: Error creating Compress task\r\n"},
      {&g->vmd_thread, "VMD Coll", vmd_task, 10, "COMPRESS: Error creating VMD collection task\r\n"},
      {&g->diag_thread, "Compress Diag", diag_task, 10, "COMPRESS: Error creating diag task\r\n"},
  };
  int i = 0;
  // Started last, because the threads use the queues, the mutex and the semaphore as soon as they
  // run. Each row takes the next block of g->stacks.
  for (const thread_row &r : rows)
    if (OS_THREAD_CREATE(r.rec, r.name, r.entry, 0, nullptr, g->stacks[i++], STACK, r.priority) != 0)
      logger_print(LOG_DEBUG, "%s", r.err);
  // Until this is set, compress_post_vmd_request and compress_submit_vmd_grab turn callers away.
  g->initialised = 1;
  return 0;
}

int compress_initialised() { return g && g->initialised; }
compressed_image_buffer *compress_ring() { return g ? g->ring : nullptr; }

// The counters are atomic but are read one after another, so the values may belong to slightly
// different moments. Before the first start all are zero.
compress_stats compress_get_stats() {
  compress_stats s{};
  if (!g) return s;
  s.requests = g->requests;
  s.grabs = g->grabs;
  s.grab_failures = g->grab_failures;
  s.compressed = g->compressed;
  s.failed_outputs = g->failed_outputs;
  s.delivered = g->delivered;
  s.putpic_errors = g->putpic_errors;
  s.ring_waits = g->ring_waits;
  return s;
}

// Only queues the request; the result comes later through its callback. After 0 the object must
// stay alive until then, while after -1 it has not been queued and no callback follows.
int compress_post_vmd_request(compress_vmd_request *req) {
  if (!compress_initialised()) {
    const std::string bang(98, '!');
    logger_print(LOG_DEBUG, "COMPRESS: %s\n", bang.c_str());
    logger_print(LOG_DEBUG, "COMPRESS: Compress has not been correctly initialised (check dispbuff_init() has not failed)\n");
    logger_print(LOG_DEBUG, "COMPRESS: %s\n", bang.c_str());
    return -1;
  }
  if (!req) {
    logger_print(LOG_DEBUG, "COMPRESS: NULL request on vmd_enqueue()\n");
    return -1;
  }
  req->deliver_now = 0;
  if (OS_QUEUE_SEND_TRYWAIT(&g->vmd_q, &req, sizeof req) != 0) {
    logger_print(LOG_DEBUG, "COMPRESS: Error posting VMD request onto queue\r\n");
    return -1;
  }
  return 0;
}

// Takes the 1-based camera number. vmd_task calls it with vmd_mutex held, so it takes no lock
// itself and must not wait; that lock also covers the grab counter below.
int compress_submit_vmd_grab(int camera) {
  if (!compress_initialised()) return -1;
  compress_pic_request *req = nullptr;
  // Uses the same pool as live requests, but gives up at once when it is empty instead of blocking
  // the VMD thread.
  if (os_queue_recv_trywait(&g->empty_q, &req, sizeof req) != int(sizeof req) || !req) return -1;
  memset(static_cast<void *>(req), 0, sizeof *req);
  req->info.version = PIC_INFO_VERSION;
  req->info.camera = camera;
  req->info.type = PIC_REQ_LIVE;
  req->vmd_only = 1;
  const int field_lines = common_compress_standard() == 1 ? 240 : 288;
  const int bpl = SOURCE_WIDTH * 2;
  // One field is enough here whatever the camera's outputs need, as the samples are only used for
  // motion detection.
  req->frame = dispbuff_allocate_size(bpl * field_lines, __FILE__, __LINE__);
  if (!req->frame) {
    logger_print(LOG_DEBUG, "COMPRESS: Could not get a dispbuff\n");
    send(&g->empty_q, req);
    return -1;
  }
  req->width = SOURCE_WIDTH;
  req->lines = field_lines;
  req->line_length = bpl;
  req->field_mode = 1;
  GRAB_REQ &gr = req->grab;
  gr.operation = GRAB_OP_GRAB;
  gr.camera = camera;
  gr.channel_wanted = -1;
  gr.line_count = field_lines;
  gr.pixel_count = SOURCE_WIDTH;
  gr.vscale = gr.hscale = 0x100;
  gr.ilace = 0;
  gr.buff0 = req->frame->img_buff;
  gr.line_len = bpl;
  gr.callback = vmd_grab_done;
  gr.callback_arg = reinterpret_cast<intptr_t>(req);
  req->grab_in_use = 1;
  const int rc = grab_engine_submit(&gr, 1);
  if (rc != 0) {
    logger_print(LOG_DEBUG, "COMPRESS: Error submitting a VMD cgrab request (%d)\n", rc);
    // The failed grab still reaches the Compress thread, so a waiting
    // request hears of it.
    req->grab_in_use = 0;
    req->info.status = PIC_STATUS_GRAB_FAILED;
    if (!send(&g->compress_q, req)) {
      release_frame(req);
      send(&g->empty_q, req);
    }
    // Reported as started, because the request is on its way through the Compress thread.
    // vmd_collect will find the failed status, count a timeout and call the waiting requester
    // back.
    return 0;
  }
  if (camera >= 1 && camera <= COMPRESS_MAX_CAMERAS) g->vmd[camera - 1].counts.grabs++;
  return 0;
}

// Takes a 0-based index, unlike compress_submit_vmd_grab. The counts are copied under the lock so
// they belong together; an index out of range yields zeros.
compress_vmd_counts compress_vmd_state(int camera_index) {
  compress_vmd_counts c{};
  if (!g || camera_index < 0 || camera_index >= COMPRESS_MAX_CAMERAS) return c;
  os_mutex_lock(&g->vmd_mutex);
  c = g->vmd[camera_index].counts;
  os_mutex_unlock(&g->vmd_mutex);
  return c;
}

// Returns how many cameras had no delivery since the previous call. Each call moves the reference
// point, so an additional call shortens the period that the next one covers.
int compress_diag_check() {
  if (!compress_initialised()) return 0;
  int logged = 0;
  os_mutex_lock(&g->vmd_mutex);
  for (int c = 0; c < COMPRESS_MAX_CAMERAS; c++) {
    engine::vmd_record &rec = g->vmd[c];
    // Cameras that were never asked for motion data are not reported as silent.
    if (rec.counts.requests == 0 && rec.counts.deliveries == 0 && rec.counts.timeouts == 0) continue;
    if (rec.counts.deliveries == rec.diag_deliveries) {
      logger_print(LOG_DEBUG, "Cam%02d: No recent VMDs\r\n", c + 1);
      logged++;
    }
    rec.diag_deliveries = rec.counts.deliveries;
  }
  os_mutex_unlock(&g->vmd_mutex);
  return logged;
}

// Makes a complete JPEG file in dest, with its own encoder and shared memory, so it does not
// disturb the engine's JPEG encoder. Returns the total size, 0 without a destination, or -1 for
// bad arguments or a failed encode.
int compress_frame_to_jpeg(const DISP_BUFF *frame, int width, int height, int line_length, int q, uint8_t *dest,
                           int dest_size, int camera) {
  if (!dest) {
    logger_print(LOG_DEBUG, "COMPRESS: compress_frame_to_jpeg() - no destination buffer\r\n");
    return 0;
  }
  if (reinterpret_cast<uintptr_t>(dest) & 3) {
    logger_print(LOG_DEBUG, "COMPRESS: JPEG data not long-aligned\r\n");
    return -1;
  }
  if (!frame || !frame->img_buff || width < 16 || height < 16 || width > 4096 || height > 4096 ||
      line_length < 2 * width || dest_size <= 0)
    return -1;
  q = std::clamp(q, 1, 255);
  // Lets one conversion run at a time, which also means at most one extra encoder and output
  // buffer. For the largest accepted picture, 4096x4096, that buffer is 33554432 bytes.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  const int w = width & ~1, h = height & ~1;
  const uint32_t reserve = uint32_t(w) * uint32_t(h) * 2;
  const uint32_t out = soc_mem_alloc(reserve);
  const uint32_t desc = soc_mem_alloc(YUV_DESC_SIZE);
  int result = -1;
  cw_encoder_context *ctx = out && desc ? cw_encoder_open(CW_ENCODER_JPEG, w, h, line_length, 0, 0, 0, out, reserve, 0)
                                        : nullptr;
  if (ctx) {
    fill_yuv_frame(desc, frame->img_buff, width, height, line_length, 0, 0);
    cw_encoder_set_jpeg(ctx, q, 32, 0);
    const int n = cw_encoder_encode(ctx, desc, out, reserve, 0, 0);
    if (n <= 0) {
      logger_print(LOG_DEBUG, "COMPRESS: Error encoding to JPEG (%d)\r\n", n);
    } else {
      pic_header hdr{};
      hdr.magic = PIC_HEADER_MAGIC;
      hdr.camera = uint32_t(camera);
      hdr.vid_format = PIC_VID_JPEG_422;
      hdr.q_factor = q;
      hdr.width = uint16_t(w);
      hdr.height = uint16_t(h);
      const uint32_t head = jfif_img_build_jpeg_tables(dest, &hdr, uint32_t(dest_size));
      // Tables, picture data and the two-byte end marker must all fit. The sum is made in 64 bits
      // so that it cannot overflow before the comparison.
      if (head > 0 && int64_t(head) + n + 2 <= dest_size) {
        memcpy(dest + head, soc_mem_ptr(out, uint32_t(n)), size_t(n));
        // 0xFF 0xD9 is the JPEG end-of-image marker, which closes the file.
        dest[head + uint32_t(n)] = 0xFF;
        dest[head + uint32_t(n) + 1] = 0xD9;
        result = int(head) + n + 2;
      }
    }
    cw_encoder_close(ctx);
  }
  // Freed only after the encoder is closed, since it was opened on this output buffer. Either
  // address may be 0 if its allocation failed.
  if (out) soc_mem_free(out);
  if (desc) soc_mem_free(desc);
  return result;
}
