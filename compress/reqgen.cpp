// The request generator ("imgrq"), asynchronous requests, the choice of a
// codec's next request for the compression engine, and the camera-to-codec
// assignment `rec_chan` with its console command CODECS.
//
// A collection is entered in one masked step: the room in the codec's
// array is checked, the sequence value advanced, the attachments prepared
// and reserved and the entries made together, so a collection is either
// entered whole with its reservations or not at all. A collection that
// cannot be entered after the owner chose it (no codec for the camera, no
// room) is handed back to the owner with IMGREQUEST_COLLECTION_STARTED, so
// the owner's count of requests in progress does not stay raised.
#include "compress/reqgen.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "compress/compress_links.h"
#include "compress/compress_private.h"
#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/buffqueue.h"
#include "core/os/timerfn.h"

namespace {

constexpr uint32_t GENERATOR_STACK = 16384;
constexpr int GENERATOR_PRIORITY = 4;
constexpr uint32_t SLOW_CONTROL_MS = 20;
constexpr int32_t LATENESS_START = 1000000;
constexpr int PRIORITY_CLASSES = 3;
constexpr int CAMERAS_PER_MULTI_CODEC = 4;
constexpr int TW_CODEC_MODES = 16;
constexpr int ZMV_THRESHOLDS = 32;
constexpr int32_t CAMERA_CODEC_MODE = 2;

int32_t g_rec_chan[IMGREQUEST_CAMERAS];
uint32_t g_deinterlace_mask;
uint32_t g_deinterlace_type_mask;
uint32_t g_filter_3d_ip_en_mask;
int32_t g_mp4_zmv_threshold[ZMV_THRESHOLDS];
int32_t g_tw_codec_mode[TW_CODEC_MODES];
int32_t g_tw_cams_per_codec;
int32_t g_tw_flexi_framerates;
int32_t g_cif_collect_mode;

os_thread g_generator_thread;
uint8_t g_generator_stack[GENERATOR_STACK];
int g_generator_started;
volatile int g_generator_run = 1;

void tw_codec_mode_changed(intptr_t, int, int index, int) {
  logger_print(LOG_DEBUG, "IMGREQUEST: tw_codec_mode[%d] = %d\n", index,
               index >= 0 && index < TW_CODEC_MODES ? int(g_tw_codec_mode[index]) : -1);
}

void cif_collect_mode_changed(intptr_t value, int, int, int) {
  logger_print(LOG_DEBUG, "IMGREQUEST: Received old svar cif_collect_mode (%d), converting\n", int(value));
  for (int32_t &m : g_tw_codec_mode) m = int32_t(value);
}

void generator_thread(int, void *) {
  logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, starting up\n");
  while (g_generator_run) imgrequest_generator_step(-1);
}

// The room gate of a requester (slot lock held): the smallest number of
// free, unreserved entries among the attachments that count (with two or
// more attachments only those without IMGREQ_ATT_STARTED). When none
// counts, the largest room among all attachments, so a requester whose
// attachments all carry the flag still collects while one has room.
int queue_room(const imgrequest_requester *req) {
  int n = 0;
  for (const imgrequest_attachment *a = req->attachments; a != nullptr; a = a->next) n++;
  int min = -1, max = 0;
  for (const imgrequest_attachment *a = req->attachments; a != nullptr; a = a->next) {
    int space = buffqueue_space(a->queue);
    if (space < 0) space = 0;
    if (space > max) max = space;
    if (n >= 2 && (a->state & IMGREQ_ATT_STARTED)) continue;
    if (min < 0 || space < min) min = space;
  }
  return min >= 0 ? min : max;
}

// The pictures of a request: the list, or one from the request's own fields.
int normalise_pictures(collection_request *cr) {
  if (cr->n_pictures == 0) {
    cr->n_pictures = 1;
    collection_picture &p = cr->pictures[0];
    p = {};
    p.compress_type = cr->compress_type;
    p.resolution = cr->resolution;
    p.quality[0] = cr->quality[0];
    p.quality[1] = cr->quality[1];
  }
  return cr->n_pictures >= 1 && cr->n_pictures <= IMGREQUEST_MAX_PICTURES ? 0 : -1;
}

// Free entry indices of a codec (interrupts masked), at most want of them.
int free_entries(int codec, int *out, int want) {
  int n = 0;
  for (int i = 0; i < IMGREQUEST_ENTRIES_PER_CODEC && n < want; i++)
    if (imgrq_entry(codec, i)->state == IMGREQ_ENTRY_FREE) out[n++] = i;
  return n;
}

void fill_entry(imgrequest_entry *e, const collection_request &cr, const imgrequest_requester *req, int codec,
                int picture, uint32_t due) {
  const collection_picture &p = cr.pictures[picture];
  memset(static_cast<void *>(e), 0, sizeof *e);
  e->state = IMGREQ_ENTRY_QUEUED;
  e->handle = req->handle;
  e->codec = codec;
  e->compress_type = p.compress_type;
  e->resolution = p.resolution;
  e->request_word = cr.request_word;
  e->flag_bits = cr.flag_bits & 7;
  memcpy(e->alarm_text, cr.alarm_text, sizeof e->alarm_text);
  e->alarm_text[sizeof e->alarm_text - 1] = 0;
  e->sequence = cr.sequence;
  e->camera = cr.camera;
  e->picture_index = picture;
  e->stream = p.stream;
  e->stream_type = cr.stream_type;
  e->priority = p.priority;
  e->offset_ms = p.offset_ms;
  e->due_ms = due;
  e->quality[0] = p.quality[0];
  e->quality[1] = p.quality[1];
  e->restricted = cr.restricted;
  e->no_start_notice = cr.no_start_notice;
}

}  // namespace

void imgrq_register_variables() {
  const imgrequest_config &cfg = g_imgrq.config;
  for (int32_t &m : g_tw_codec_mode) m = CAMERA_CODEC_MODE;
  sv_create_system("rec_chan", SV_INT | SV_INDEXED, g_rec_chan, 4, cfg.cameras, nullptr, 0);
  sv_create_system("deinterlace_mask", SV_UINT, &g_deinterlace_mask, 4, 1, nullptr, 0);
  sv_create_system("deinterlace_type_mask", SV_UINT, &g_deinterlace_type_mask, 4, 1, nullptr, 0);
  sv_create_system("filter_3d_ip_en_mask", SV_UINT, &g_filter_3d_ip_en_mask, 4, 1, nullptr, 0);
  sv_create_system("mp4_zmv_threshold", SV_INT | SV_INDEXED, g_mp4_zmv_threshold, 4, ZMV_THRESHOLDS, nullptr, 0);
  if (cfg.multi_camera_codec) {
    sv_create_system("tw_codec_mode", SV_INT | SV_INDEXED, g_tw_codec_mode, 4, TW_CODEC_MODES, tw_codec_mode_changed,
                     0);
    sv_create_system("tw_cams_per_codec", SV_INT, &g_tw_cams_per_codec, 4, 1, nullptr, 0);
    sv_create_system("tw_flexi_framerates", SV_INT, &g_tw_flexi_framerates, 4, 1, nullptr, 0);
    sv_create_system("cif_collect_mode", SV_INT, &g_cif_collect_mode, 4, 1, cif_collect_mode_changed, 0);
  }
}

const int32_t *imgrequest_rec_chan() { return g_rec_chan; }

int imgrequest_default_codec_for_camera(int camera) {
  const imgrequest_config *cfg = imgrequest_get_config();
  if (camera < 1 || camera > cfg->cameras || camera > IMGREQUEST_CAMERAS) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_default_codec_for_camera() invalid camera %d\n", camera);
    return -1;
  }
  if (cfg->slave_codec) return 0;
  int32_t chan;
  {
    os_irq_guard masked;
    chan = g_rec_chan[camera - 1];
  }
  return chan >= 1 && chan <= IMGREQUEST_CODECS ? chan - 1 : -1;
}

void imgrequest_assign_codecs(int cameras, int codecs, uint32_t codec_mask) {
  if (cameras == 0 || codecs == 0 || codec_mask == 0) return;
  if (cameras < 0 || cameras > IMGREQUEST_CAMERAS) cameras = cameras < 0 ? 0 : IMGREQUEST_CAMERAS;
  const uint32_t mask = codec_mask & ((1u << IMGREQUEST_CODECS) - 1);
  int32_t chan[IMGREQUEST_CAMERAS] = {};
  if (g_imgrq.config.multi_camera_codec) {
    const int n = codecs < 0 || codecs > IMGREQUEST_CODECS ? IMGREQUEST_CODECS : codecs;
    for (int c = 0; c < cameras; c++) chan[c] = 1 + (c / CAMERAS_PER_MULTI_CODEC) % n;
  } else if (mask != 0) {
    int bit = -1;
    for (int c = 0; c < cameras; c++) {
      do bit = (bit + 1) % IMGREQUEST_CODECS;
      while (!(mask & (1u << bit)));
      chan[c] = bit + 1;
    }
    std::string line;
    for (int c = 0; c < cameras; c++) {
      char item[16];
      snprintf(item, sizeof item, "%02d ", int(chan[c] - 1));
      line += item;
    }
    logger_print(LOG_DEBUG, "IMGREQUEST: rec_chan (%d,%d,%x) : %s\n", cameras, codecs, unsigned(codec_mask),
                 line.c_str());
  }
  {
    os_irq_guard masked;
    memcpy(g_rec_chan, chan, sizeof g_rec_chan);
  }
  sysvar_changed("rec_chan");
}

void imgrequest_codecs_command(const char *line, FILE *out) {
  if (out == nullptr) return;
  const int cameras = imgrequest_get_config()->cameras;
  int codecs = 0, cams = 0;
  unsigned mask = 0;
  const char *args = line ? line : "";
  // A line of the command word alone lists the assignment.
  char word[32];
  char rest = 0;
  int words = sscanf(args, "%31s %c", word, &rest);
  if (words <= 1) {
    fprintf(out, "Codec assignment by camera : ");
    for (int c = 0; c < cameras; c++) fprintf(out, "%02d ", int(imgrequest_rec_chan()[c] - 1));
    fprintf(out, "\r\n ");
  } else if (sscanf(args, "%*s %d %d %x", &codecs, &cams, &mask) == 3) {
    imgrequest_assign_codecs(cams, codecs, mask);
    fprintf(out, "Codec assignment by camera (%d, %d, 0x%x): ", codecs, cams, mask);
    const int shown = cams < 0 ? 0 : cams > IMGREQUEST_CAMERAS ? IMGREQUEST_CAMERAS : cams;
    for (int c = 0; c < shown; c++) fprintf(out, "%02d ", int(imgrequest_rec_chan()[c] - 1));
    fprintf(out, "\r\n");
  } else {
    fprintf(out, "Usage: CODECS to list current assignment\r\n");
    fprintf(out, "Usage: CODECS codecs cams mask to test assignment\r\n");
  }
}

void imgrequest_codecs_cmd(tn_session *session) {
  FILE *out = OS_THREAD_STDOUT_GET();
  imgrequest_codecs_command(session ? session->line : "", out ? out : stdout);
  if (out) fflush(out);
}

int imgrequest_generate(int handle) {
  if (handle < 0 || handle >= IMGREQUEST_MAX_REQUESTERS) return -1;
  if (imgrequest_take_sem(handle, "request_generator") != 0) return -1;
  imgrequest_requester *req = g_imgrq.slots[handle];
  auto nothing = [handle]() {
    imgrequest_give_sem(handle);
    return -1;
  };
  if (req == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, NULL ireq for handle = %d\n", handle);
    return nothing();
  }
  if (req->magic != IMGREQUEST_MAGIC) {
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator failed, image requester %d is invalid\n", handle);
    return nothing();
  }
  if (req->attachments == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, requester %d has no attachments\n", handle);
    return nothing();
  }
  if (req->control == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, No next collection function for requester %d\n", handle);
    return nothing();
  }
  // 3.
  const uint32_t now = timerfn_get_ms();
  collection_request cr{};
  cr.time_ms = now;
  cr.camera = -1;
  cr.codec = -1;
  cr.stream_index[0] = cr.stream_index[1] = -1;
  {
    os_irq_guard masked;
    for (const imgrequest_attachment *a = req->attachments; a != nullptr; a = a->next)
      if (a->state & IMGREQ_ATT_RESTART) cr.restart = 1;
  }
  // 4.
  if (queue_room(req) < 2) {
    os_irq_guard masked;
    g_imgrq.stats.skipped++;
    imgrequest_give_sem(handle);
    return -1;
  }
  const uint32_t t0 = timerfn_get_ms();
  const int result = req->control(IMGREQUEST_GET_NEXT_COLLECTION, req->owner, &cr);
  const uint32_t took = timerfn_get_ms() - t0;
  if (took > SLOW_CONTROL_MS)
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, warning !. handle %d, collection_control function took %d ms\n",
                 handle, int(took));
  if (result < 0) return nothing();
  cr.alarm_text[sizeof cr.alarm_text - 1] = 0;
  if (normalise_pictures(&cr) != 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, bad picture count %d for requester %d\n",
                 int(cr.n_pictures), handle);
    if (!cr.no_start_notice) imgrq_collection_started(req, cr.camera);
    return nothing();
  }
  // 8 (first part): the codec, before anything is reserved.
  int codec = cr.codec;
  if (codec == -1) codec = imgrequest_default_codec_for_camera(cr.camera);
  if (codec < 0 || codec >= IMGREQUEST_CODECS) {
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, no codec for camera %d, nothing requested\n",
                 int(cr.camera));
    if (!cr.no_start_notice) imgrq_collection_started(req, cr.camera);
    return nothing();
  }
  // 5 and 8: one masked step.
  const int n = cr.n_pictures;
  const uint32_t due = req->due_ms;
  bool entered = false;
  {
    os_irq_guard masked;
    int slots[IMGREQUEST_MAX_PICTURES];
    if (free_entries(codec, slots, n) == n) {
      g_imgrq.sequence += uint64_t(n);
      cr.sequence = g_imgrq.sequence;
      for (imgrequest_attachment *a = req->attachments; a != nullptr; a = a->next) {
        if (a->state & IMGREQ_ATT_RESTART) {
          a->state = (a->state & ~(IMGREQ_ATT_DISABLED | IMGREQ_ATT_RESTART)) | IMGREQ_ATT_MARKED;
          a->start_point = cr.sequence;
        }
        // The queue call masks interrupts itself; the mask nests.
        a->reserved += n;
        buffqueue_reserve_space(a->queue, n);
      }
      for (int p = 0; p < n; p++) fill_entry(imgrq_entry(codec, slots[p]), cr, req, codec, p, due);
      g_imgrq.entries_used[codec] += n;
      req->outstanding[codec] += n;
      g_imgrq.stats.generated++;
      entered = true;
    }
  }
  if (!entered) {
    logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, Insufficient space in request arrray\n");
    if (!cr.no_start_notice) imgrq_collection_started(req, cr.camera);
    return nothing();
  }
  // 6.
  if (req->timer_made && cr.ms_to_next > 1 && cr.ms_to_next != req->timer_period + 1) {
    logger_print(LOG_DEBUG,
                 "IMGREQUEST: request_generator, handle %d (tcb %p), resetting timer from %d to %d for camera %d\n",
                 handle, static_cast<void *>(&req->timer), int(req->timer_period), int(cr.ms_to_next - 1),
                 int(cr.camera));
    if (os_timer_reset(&req->timer, req->timer.desc.callback, req->timer.desc.arg, cr.ms_to_next - 1,
                       uint32_t(cr.ms_to_next - 1), 1, OS_TIMER_DEFERRED) != 0)
      logger_print(LOG_DEBUG, "IMGREQUEST: timer_reset_timer_period failed\n");
    req->timer_period = cr.ms_to_next - 1;
  }
  // 7.
  const uint32_t next = due + uint32_t(cr.ms_to_next > 0 ? cr.ms_to_next : 0);
  req->due_ms = int32_t(next - now) > 0 ? next : now;
  imgrequest_give_sem(handle);
  return 0;
}

int imgrequest_generator_step(int wait_ticks) {
  if (!g_imgrq.queue_made) return -1;
  uint32_t message = 0;
  int st;
  if (wait_ticks == 0) {
    // Polling: an empty queue is no failure.
    st = os_queue_recv_trywait(&g_imgrq.queue, &message, sizeof message);
    if (st < int(sizeof message)) return 0;
  } else {
    st = wait_ticks < 0 ? OS_QUEUE_RECV_WAIT(&g_imgrq.queue, &message, sizeof message)
                        : os_queue_recv_timedwait(&g_imgrq.queue, &message, sizeof message, wait_ticks);
    if (st == OS_TIMEOUT) return 0;
    if (st < int(sizeof message)) {
      logger_print(LOG_DEBUG, "IMGREQUEST: Failed receive from imgrequestqueue, status = %d", st);
      return -1;
    }
  }
  if (message <= uint32_t(IMGREQUEST_MAX_REQUESTERS - 1)) imgrequest_generate(int(message));
  return 1;
}

int imgrequest_start_generator() {
  if (g_generator_started) return 0;
  g_generator_run = 1;
  if (OS_THREAD_CREATE(&g_generator_thread, "imgrq", generator_thread, 0, nullptr, g_generator_stack,
                       GENERATOR_STACK, GENERATOR_PRIORITY) != 0)
    return -1;
  g_generator_started = 1;
  return 0;
}

int imgrequest_async_request(int handle, int camera, int resolution, const char *alarm_text) {
  if (handle < 0 || handle >= IMGREQUEST_MAX_REQUESTERS) return -1;
  if (imgrequest_take_sem(handle, "imgrequest_async_request") != 0) return -1;
  imgrequest_requester *req = imgrq_valid(handle);
  if (req == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_async_request failed, image requester %d is invalid\n", handle);
    imgrequest_give_sem(handle);
    return -1;
  }
  logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_async_request, handle = %d, camera %d, res %d\n", handle, camera,
               resolution);
  // The owner tells the compression type and quality of its pictures.
  collection_request info{};
  info.camera = -1;
  info.stream_index[0] = info.stream_index[1] = -1;
  if (req->control != nullptr) req->control(IMGREQUEST_STREAM_INFO, req->owner, &info);
  collection_request cr{};
  cr.time_ms = timerfn_get_ms();
  cr.camera = camera;
  cr.resolution = resolution;
  cr.compress_type = info.compress_type;
  cr.quality[0] = info.quality[0];
  cr.quality[1] = info.quality[1];
  cr.not_remote = compress_cam_mode(camera) != CAM_MODE_REMOTE;
  cr.stream_index[0] = cr.stream_index[1] = -1;
  normalise_pictures(&cr);
  if (alarm_text != nullptr && alarm_text[0] != 0) {
    size_t len = strnlen(alarm_text, sizeof cr.alarm_text - 1);
    memcpy(cr.alarm_text, alarm_text, len);
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_async_request, cam %d, adding alarm text \"%s\"\n", camera,
                 cr.alarm_text);
  }
  const int codec = imgrequest_default_codec_for_camera(camera);
  if (codec < 0 || codec >= IMGREQUEST_CODECS) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_async_request, no codec for camera %d\n", camera);
    imgrequest_give_sem(handle);
    return 0;
  }
  bool entered = false;
  {
    os_irq_guard masked;
    int slot;
    if (free_entries(codec, &slot, 1) == 1) {
      g_imgrq.sequence += 1;
      cr.sequence = g_imgrq.sequence;
      for (imgrequest_attachment *a = req->attachments; a != nullptr; a = a->next) {
        a->start_point = cr.sequence;
        if (!(a->state & IMGREQ_ATT_RECEIVED))
          a->state = (a->state & ~(IMGREQ_ATT_DISABLED | IMGREQ_ATT_RESTART)) | IMGREQ_ATT_MARKED;
        a->reserved += 1;
        buffqueue_reserve_space(a->queue, 1);
      }
      fill_entry(imgrq_entry(codec, slot), cr, req, codec, 0, cr.time_ms);
      g_imgrq.entries_used[codec]++;
      req->outstanding[codec]++;
      g_imgrq.stats.async_requests++;
      entered = true;
    }
  }
  if (!entered) logger_print(LOG_DEBUG, "IMGREQUEST: request_generator, Failed to add entry to request arrray\n");
  imgrequest_give_sem(handle);
  return 0;
}

int64_t imgrequest_get_next_schedule(int codec, imgrequest_engine_request *request, int stream_type,
                                     uint32_t now_ms) {
  if (codec < 0 || codec >= IMGREQUEST_CODECS) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Bad codec number for get_next_schedule (%d)\n", codec);
    return -1;
  }
  if (request == nullptr || g_imgrq.entries == nullptr) return 0;
  struct started_item {
    int handle;
    int camera;
  };
  started_item started[IMGREQUEST_ENTRIES_PER_CODEC];
  int n_started = 0, removed = 0, invalid_handle = -1, bad_stream = -1, too_many = 0;
  uint32_t request_no = 0;
  int camera = 0;
  {
    os_irq_guard masked;
    if (g_imgrq.in_flight[codec] >= imgrq_max_queued()) return 0;
    int best_index[PRIORITY_CLASSES] = {-1, -1, -1};
    int32_t best_late[PRIORITY_CLASSES] = {LATENESS_START, LATENESS_START, LATENESS_START};
    for (int i = 0; i < IMGREQUEST_ENTRIES_PER_CODEC; i++) {
      imgrequest_entry *e = imgrq_entry(codec, i);
      if (e->state == IMGREQ_ENTRY_ABORTED) {
        imgrequest_requester *req = imgrq_valid(e->handle);
        if (req != nullptr) {
          imgrq_give_back_reservation(req, e->sequence);
          if (req->outstanding[codec] > 0) req->outstanding[codec]--;
        }
        memset(static_cast<void *>(e), 0, sizeof *e);
        if (g_imgrq.entries_used[codec] > 0) g_imgrq.entries_used[codec]--;
        removed++;
        continue;
      }
      if (e->state != IMGREQ_ENTRY_QUEUED) continue;
      if (stream_type >= 0 && e->stream_type != stream_type) continue;
      if (imgrq_valid(e->handle) == nullptr) {
        invalid_handle = e->handle;
        continue;
      }
      const int p = e->priority >= 0 && e->priority < PRIORITY_CLASSES ? e->priority : 0;
      const int32_t late = int32_t(e->due_ms + uint32_t(e->offset_ms) - now_ms);
      if (late < best_late[p]) {
        best_late[p] = late;
        best_index[p] = i;
      }
    }
    int chosen = -1;
    for (int p = PRIORITY_CLASSES - 1; p >= 0 && chosen < 0; p--) chosen = best_index[p];
    if (chosen >= 0) {
      camera = imgrq_entry(codec, chosen)->camera;
      request_no = g_imgrq.request_counter[codec];
      g_imgrq.request_counter[codec] = request_no == 0xFFFFFFFFu ? 1 : request_no + 1;
      memset(static_cast<void *>(request), 0, sizeof *request);
      request->request_no = request_no;
      request->codec = codec;
      request->camera = camera;
      request->stream_type = stream_type;
      for (int i = 0; i < IMGREQUEST_ENTRIES_PER_CODEC; i++) {
        imgrequest_entry *e = imgrq_entry(codec, i);
        if (e->state != IMGREQ_ENTRY_QUEUED || e->camera != camera) continue;
        if (stream_type >= 0 && e->stream_type != stream_type) continue;
        if (imgrq_valid(e->handle) == nullptr) continue;
        if (e->stream < 0 || e->stream >= IMGREQUEST_STREAMS) {
          bad_stream = e->stream;
          continue;
        }
        imgrequest_engine_stream &s = request->streams[e->stream];
        if (s.active && s.resolution != e->resolution) continue;  // a later request takes it
        // One picture serves a requester once: its next collection of the
        // same stream and type waits for the next request.
        bool taken = false;
        for (int j = 0; j < i && !taken; j++) {
          const imgrequest_entry *o = imgrq_entry(codec, j);
          taken = o->state == IMGREQ_ENTRY_COMPLETE && o->request_no == request_no && o->handle == e->handle &&
                  o->stream == e->stream && o->compress_type == e->compress_type;
        }
        if (taken) continue;
        int t = 0;
        while (t < s.n_types && s.compress_type[t] != e->compress_type) t++;
        if (t == s.n_types) {
          if (s.n_types >= IMGREQUEST_TYPES_PER_STREAM) {
            too_many++;
            continue;
          }
          s.compress_type[s.n_types++] = e->compress_type;
        }
        if (!s.active) {
          s.active = 1;
          s.resolution = e->resolution;
          s.quality[0] = e->quality[0];
          s.quality[1] = e->quality[1];
        }
        e->state = IMGREQ_ENTRY_COMPLETE;
        e->request_no = request_no;
        if (e->picture_index == 0 && !e->no_start_notice) started[n_started++] = {e->handle, e->camera};
      }
      g_imgrq.in_flight[codec]++;
      g_imgrq.in_flight_total++;
      g_imgrq.stats.scheduled++;
    }
  }
  if (removed > 0) logger_print(LOG_DEBUG, "IMGREQUEST: get_next_schedule removed %d aborted requesters\n", removed);
  if (invalid_handle >= 0)
    logger_print(LOG_DEBUG, "IMGREQUEST: find_most_urgent_request_for_codec failed, image requester %d is invalid\n",
                 invalid_handle);
  if (bad_stream != -1)
    logger_print(LOG_DEBUG,
                 "IMG_REQUEST: imgrequest_get_next_schedule, codec %d, camera %d, invalid stream ID (%d) found for "
                 "requester\n",
                 codec, camera, bad_stream);
  if (too_many > 0) logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_get_next_schedule, Error, too many comp types\n");
  for (int i = 0; i < n_started; i++) {
    if (imgrequest_take_sem(started[i].handle, "imgrequest_get_next_schedule") != 0) continue;
    if (imgrequest_requester *req = imgrq_valid(started[i].handle)) imgrq_collection_started(req, started[i].camera);
    imgrequest_give_sem(started[i].handle);
  }
  return request_no;
}
