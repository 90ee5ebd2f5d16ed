// The sequence collector (log prefix "SEQCAM:").
//
// Order of collection (collection_control, command 0): while the
// interleave pass runs (ileave_pos >= 0) the next interleave camera is
// taken and the pass ends (-1) after its last camera; then one sequence
// camera is taken, which restarts the interleave pass. So with sequence
// 1-4 and interleave 5 the order is 5,1,5,2,5,3,5,4,5,1,...
//
// A camera is requested only while it has no request in progress: the
// count goes up when it is chosen and down when the engine starts the
// collection (command 1). A refused choice sets the busy flag, and the
// start of the blocking collection then asks the generator again.
//
// Concurrency: the generator thread calls the control callbacks, the
// distribution path calls collect_complete, the owner task reads and waits.
// The lists, positions, requests-in-progress counts and the busy flag are
// read and changed with interrupts masked; the next-collection callback
// runs with the scheduler locked. Only the owner task reads the queue.
#include "compress/seqcoll.h"

#include <cstring>

#include "compress/compress_links.h"
#include "compress/compress_private.h"
#include "compress/reqgen.h"
#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/timerfn.h"
#include "core/util/mask64.h"

namespace {

bool mask_empty(const uint32_t m[2]) { return m[0] == 0 && m[1] == 0; }

int unit_cameras() {
  int n = imgrequest_get_config()->cameras;
  return n < 0 ? 0 : n > MASK64_BITS ? MASK64_BITS : n;
}

// Runs the next-collection callback; 1 rebuilds the lists.
void run_next_collection(seqcam_collector *c) {
  if (c->next_collection == nullptr) return;
  os_scheduler_lock();
  int r = c->next_collection(c, 0, 0);
  os_scheduler_unlock();
  if (r == 1) seqcam_build_sequences(c);
}

int collect_nothing(seqcam_collector *c, collection_request *req) {
  req->camera = -1;
  run_next_collection(c);
  return -1;
}

int request_camera(seqcam_collector *c, collection_request *req, int camera, uint32_t now, bool uncounted) {
  req->camera = camera + 1;
  req->collection_mode = c->collection_mode;
  req->picture_mode = c->picture_mode;
  req->quality[0] = c->quality;
  req->quality[1] = 0;
  req->resolution = c->resolution;
  req->compress_type = c->compress_type;
  req->not_remote = compress_cam_mode(camera + 1) != CAM_MODE_REMOTE;
  req->pending = 0;
  req->stream_index[0] = req->stream_index[1] = -1;
  req->no_start_notice = uncounted ? 1 : 0;
  c->decision_ms = now;
  return 0;
}

// True while the dwell keeps the current step (no count, no advance).
bool dwelling(seqcam_collector *c, uint32_t now) {
  if (c->dwell == 0) return false;
  if (now - c->switch_ms <= uint32_t(c->dwell) * 1000u) return true;
  c->switch_ms = now;
  return false;
}

int next_from_sequence(seqcam_collector *c, collection_request *req, uint32_t now) {
  int camera;
  {
    os_irq_guard masked;
    if (mask_empty(c->seq_mask) || c->seq_length <= 0) camera = -1;
    else camera = c->seq_list[c->seq_pos];
  }
  if (camera < 0) return collect_nothing(c, req);
  if (dwelling(c, now)) return request_camera(c, req, camera, now, true);
  bool requested = false;
  {
    os_irq_guard masked;
    int pos = c->seq_pos;
    if (compress_cam_mode(camera + 1) == CAM_MODE_REMOTE && c->in_progress[camera] > 0) {
      for (int step = 1; step <= c->seq_length; step++) {
        int p = (c->seq_pos + step) % c->seq_length;
        if (c->in_progress[int(c->seq_list[p])] == 0 || step == c->seq_length) {
          pos = p;
          break;
        }
      }
      c->seq_pos = pos;
      camera = c->seq_list[pos];
    }
    if (c->in_progress[camera] == 0) {
      c->in_progress[camera]++;
      c->busy = 0;
      c->seq_pos = (c->seq_pos + 1) % c->seq_length;
      c->ileave_pos = 0;
      requested = true;
    } else {
      c->busy = 1;
    }
  }
  return requested ? request_camera(c, req, camera, now, false) : collect_nothing(c, req);
}

int next_from_interleave(seqcam_collector *c, collection_request *req, uint32_t now) {
  int camera;
  {
    os_irq_guard masked;
    camera = c->ileave_length > 0 && c->ileave_pos >= 0 && c->ileave_pos < c->ileave_length
                 ? c->ileave_list[c->ileave_pos]
                 : -1;
  }
  if (camera < 0) return collect_nothing(c, req);
  if (dwelling(c, now)) return request_camera(c, req, camera, now, true);
  bool requested = false;
  {
    os_irq_guard masked;
    if (c->in_progress[camera] > 0) {
      c->busy = 1;
    } else {
      c->in_progress[camera]++;
      c->busy = 0;
      c->ileave_pos++;
      if (c->ileave_pos >= c->ileave_length) c->ileave_pos = -1;
      requested = true;
    }
  }
  return requested ? request_camera(c, req, camera, now, false) : collect_nothing(c, req);
}

int get_next_collection(seqcam_collector *c, collection_request *req) {
  req->ms_to_next = c->ms_to_next;
  if (c->ms_to_next == 0) return collect_nothing(c, req);
  const uint32_t now = timerfn_get_ms();
  bool interleave;
  {
    os_irq_guard masked;
    if (!mask_empty(c->ileave_mask) && c->ileave_pos >= 0) {
      interleave = true;
    } else if (!mask_empty(c->seq_mask) || mask_empty(c->ileave_mask)) {
      interleave = false;
    } else {
      c->ileave_pos = 0;
      interleave = true;
    }
  }
  return interleave ? next_from_interleave(c, req, now) : next_from_sequence(c, req, now);
}

bool camera_in(const uint32_t mask[2], int camera) { return camera >= 1 && mask64_test_bit(mask, camera - 1); }

void drain_queue(seqcam_collector *c) {
  for (;;) {
    void *data = nullptr;
    int status = 0;
    int r = buffqueue_read(c->queue, &data, &status);
    if (r < 0) break;
    if (r > 0 && data != nullptr) imgrequest_release_image_structure(static_cast<img_struct *>(data));
  }
}

// Pops consumed entries from the head of the queue.
void pop_consumed(seqcam_collector *c) {
  for (;;) {
    buffqueue_entry *head = nullptr;
    if (buffqueue_get_entries(c->queue, &head, 1) != 1 || head == nullptr || head->length != 0) break;
    void *data = nullptr;
    int status = 0;
    buffqueue_read(c->queue, &data, &status);
  }
}

// Lists the queued entries in place; their number, or -1.
int list_entries(seqcam_collector *c) {
  const int queued = buffqueue_entries_queued(c->queue);
  if (queued <= 0) return -1;
  int n = buffqueue_get_entries(c->queue, c->entries, c->n_entries);
  if (n != queued)
    logger_print(LOG_DEBUG, "SEQCAM: seqcam_read buffqueue_handle=%d, buffqueue_get_entries returns %d, expected %d\n",
                 int(c->queue), n, queued);
  return n > 0 ? n : -1;
}

img_struct *entry_image(const buffqueue_entry *e) {
  if (e == nullptr || e->data == nullptr) return nullptr;
  auto *img = static_cast<img_struct *>(e->data);
  return img->magic == IMG_STRUCT_MAGIC ? img : nullptr;
}

// Storage of the record variables.
int32_t g_rec_cam[SEQCAM_CAMERAS];
int32_t g_rec_rate, g_rec_res, g_rec_size, g_alm_rec_rate, g_alm_rec_size, g_alm_rec_res;
int g_rec_registered;

void rec_cam_changed(intptr_t, int, int index, int) {
  logger_print(LOG_DEBUG, "SEQCAM: rec_cam[%d] changed\n", index);
}

}  // namespace

int seqcam_assign_codecs(const uint32_t mask[2], int dwell, int8_t list[SEQCAM_LIST_MAX]) {
  const int cameras = unit_cameras();
  int n = 0;
  if (dwell != 0) {
    for (int c = 0; c < cameras && n < SEQCAM_LIST_MAX; c++)
      if (mask64_test_bit(mask, c)) list[n++] = int8_t(c);
    return n;
  }
  const int codecs = imgrequest_get_config()->codecs;
  int8_t group[IMGREQUEST_CODECS][SEQCAM_CODEC_GROUP];
  int group_len[IMGREQUEST_CODECS] = {};
  for (int c = 0; c < cameras; c++) {
    if (!mask64_test_bit(mask, c)) continue;
    const int codec = imgrequest_default_codec_for_camera(c + 1);
    if (codec >= codecs)
      logger_print(LOG_DEBUG, "SEQCAM: Warning: imgrequest_default_codec_for_camera return illegal value %d\n", codec);
    if (codec < 0 || codec >= codecs || codec >= IMGREQUEST_CODECS) {
      if (n < SEQCAM_LIST_MAX) list[n++] = int8_t(c);
    } else if (group_len[codec] >= SEQCAM_CODEC_GROUP) {
      logger_print(LOG_DEBUG, "SEQCAM: Warning : Attempting to assign too many cameras to codec %d\n", codec);
    } else {
      group[codec][group_len[codec]++] = int8_t(c);
    }
  }
  for (int round = 0; round < SEQCAM_CODEC_GROUP; round++)
    for (int codec = 0; codec < IMGREQUEST_CODECS; codec++)
      if (round < group_len[codec] && n < SEQCAM_LIST_MAX) list[n++] = group[codec][round];
  return n;
}

void seqcam_build_sequences(seqcam_collector *c) {
  int8_t seq[SEQCAM_LIST_MAX], ileave[SEQCAM_LIST_MAX];
  uint32_t seq_mask[2], ileave_mask[2];
  int dwell;
  {
    os_irq_guard masked;
    memcpy(seq_mask, c->seq_mask, sizeof seq_mask);
    memcpy(ileave_mask, c->ileave_mask, sizeof ileave_mask);
    dwell = c->dwell;
  }
  const int seq_n = seqcam_assign_codecs(seq_mask, dwell, seq);
  const int ileave_n = seqcam_assign_codecs(ileave_mask, dwell, ileave);
  os_irq_guard masked;
  memcpy(c->seq_list, seq, sizeof seq);
  memcpy(c->ileave_list, ileave, sizeof ileave);
  c->seq_length = seq_n;
  c->ileave_length = ileave_n;
  c->seq_pos = 0;
  c->ileave_pos = 0;
}

int collection_control(int command, void *owner, collection_request *req) {
  auto *c = static_cast<seqcam_collector *>(owner);
  if (c == nullptr || req == nullptr) return 0;
  switch (command) {
    case IMGREQUEST_GET_NEXT_COLLECTION:
      return get_next_collection(c, req);
    case IMGREQUEST_COLLECTION_STARTED: {
      const int camera = req->camera - 1;
      if (camera < 0 || camera >= SEQCAM_CAMERAS) return 0;
      os_irq_guard masked;
      if (c->in_progress[camera] == 0) {
        logger_print(LOG_DEBUG, "SEQCAM: collection_control, request_in_progress for camera %d is already zero\n",
                     camera + 1);
        return 0;
      }
      c->in_progress[camera]--;
      return c->busy ? 1 : 0;
    }
    case IMGREQUEST_MATCH_REQUEST: {
      bool match;
      if (req->camera < 0) {
        match = mask64_test_bit(c->audio_mask, -req->camera - 1) != 0;
      } else if (req->pending != 0) {
        match = false;
      } else if (req->compress_type < 0) {
        match = camera_in(c->ileave_mask, req->camera) || camera_in(c->seq_mask, req->camera);
      } else {
        match = req->compress_type == c->compress_type;
      }
      if (!match) return 0;
      req->ms_to_next = c->ms_to_next;
      return c->ms_to_next != 0 ? 1 : 0;
    }
    case IMGREQUEST_STREAM_INFO:
      req->camera = -1;
      req->compress_type = c->compress_type;
      mask64_or(req->camera_mask, c->seq_mask, c->ileave_mask);
      req->quality[0] = c->quality;
      req->quality[1] = 0;
      req->ms_to_next = c->ms_to_next;
      req->resolution = c->resolution;
      req->pending = 0;
      req->stream_index[0] = req->stream_index[1] = -1;
      return 0;
    case IMGREQUEST_REMOVE_REQUEST:
      logger_print(LOG_DEBUG, "SEQCAM: collection_control unexpected REMOVE_REQUEEST\n");
      return 0;
    default:
      logger_print(LOG_DEBUG, "SEQCAM: collection_control unrecognised command %d\n", command);
      return 0;
  }
}

int async_collection_control(int command, void *owner, collection_request *req) {
  auto *c = static_cast<seqcam_collector *>(owner);
  if (c == nullptr || req == nullptr) return 0;
  switch (command) {
    case IMGREQUEST_GET_NEXT_COLLECTION:
      logger_print(LOG_DEBUG, "SEQCAM: requested IMGREQUEST_GET_NEXT_COLLECTION when using streaming!!!\n");
      return 0;
    case IMGREQUEST_COLLECTION_STARTED:
      logger_print(LOG_DEBUG, "SEQCAM: requested IMGREQUEST_COLLECTION_STARTED when using streaming!!!\n");
      return 0;
    case IMGREQUEST_MATCH_REQUEST:
      return req->camera >= 1 && req->pending == 0 && camera_in(c->seq_mask, req->camera) &&
                     req->compress_type == c->compress_type
                 ? 1
                 : 0;
    case IMGREQUEST_STREAM_INFO:
      *req = collection_request{};
      req->camera = -1;
      req->compress_type = c->compress_type;
      req->camera_mask[0] = c->seq_mask[0];
      req->camera_mask[1] = c->seq_mask[1];
      req->quality[0] = c->quality;
      req->ms_to_next = c->ms_to_next;
      req->resolution = c->resolution;
      return 0;
    case IMGREQUEST_REMOVE_REQUEST:
      logger_print(LOG_DEBUG, "SEQCAM: async_collection_control unexpected REMOVE_REQUEST\n");
      return 0;
    default:
      logger_print(LOG_DEBUG, "SEQCAM: async_collection_control unrecognised command %d\n", command);
      return 0;
  }
}

void collect_complete(const imgrequest_entry *, intptr_t, void *arg2, int status) {
  auto *c = static_cast<seqcam_collector *>(arg2);
  if (c == nullptr) return;
  if (status != 0) logger_print(LOG_DEBUG, "SEQCAM: collect_complete, status=%d\n", status);
  if (os_event_flag_set(&c->event, SEQCAM_VIDEO_EVENT, OS_FLAG_OR) != 0)
    logger_print(LOG_DEBUG, "SEQCAM: failed to set video event flag\n");
  run_next_collection(c);
}

seqcam_collector *seqcam_init(const seqcam_init_record *init) {
  if (init == nullptr) return nullptr;
  logger_print(LOG_DEBUG,
               "SEQCAM: seqcam_init seq_mask = 0x%04X, ileave_mask = 0x%04x, dwell = %d, buffqueue_size = %d, "
               "ms_to_next=%d \n",
               unsigned(init->seq_mask[0]), unsigned(init->ileave_mask[0]), int(init->dwell),
               int(init->buffqueue_size), int(init->ms_to_next));
  // 1.
  auto *c = static_cast<seqcam_collector *>(heap_calloc(1, sizeof(seqcam_collector)));
  if (c == nullptr) {
    logger_print(LOG_DEBUG, "SEQCAM: Couldn't allocate memory\n");
    return nullptr;
  }
  if (OS_EVENT_FLAG_CREATE(&c->event, "SEQCAM") != 0) {
    logger_print(LOG_DEBUG, "SEQCAM: Couldn't create event group\n");
    heap_free(c);
    return nullptr;
  }
  // 2.
  memcpy(c->seq_mask, init->seq_mask, sizeof c->seq_mask);
  memcpy(c->ileave_mask, init->ileave_mask, sizeof c->ileave_mask);
  memcpy(c->audio_mask, init->audio_mask, sizeof c->audio_mask);
  c->picture_mode = init->picture_mode;
  c->dwell = init->dwell;
  c->resolution = init->resolution;
  c->quality = init->quality;
  c->ms_to_next = init->ms_to_next;
  c->collection_mode = int32_t(init->flags & SEQCAM_FLAG_MODE_MASK);
  c->next_collection = init->next_collection;
  c->compress_type = (init->flags & SEQCAM_FLAG_TYPE7)    ? 7
                     : (init->flags & SEQCAM_FLAG_TYPE17) ? 17
                                                          : SEQCAM_TYPE_DEFAULT;
  c->switch_ms = timerfn_get_ms();
  if (init->flags & SEQCAM_FLAG_OLDEST) c->select = seqcam_select_oldest;
  c->queue = -1;
  c->handle = -1;
  seqcam_build_sequences(c);
  // 3.
  const imgrequest_config *cfg = imgrequest_get_config();
  const bool streaming = cfg->image_streaming != 0;
  imgrequest_control_fn control =
      streaming && (c->compress_type == 7 || c->compress_type == 17) ? async_collection_control : collection_control;
  c->handle = imgrequest_create_requester(control, 1, c, timerfn_get_ms(), c->seq_mask[0], c->seq_mask[1]);
  auto fail = [c]() -> seqcam_collector * {
    if (c->queue >= 0) buffqueue_delete(c->queue);
    if (c->handle >= 0) imgrequest_destroy_requester(c->handle);
    if (c->entries != nullptr) heap_free(c->entries);
    os_event_flag_delete(&c->event);
    heap_free(c);
    return nullptr;
  };
  if (c->handle < 0) {
    logger_print(LOG_DEBUG, "SEQCAM: Couldn't create requester\n");
    return fail();
  }
  // 4.
  if (init->buffqueue_size <= 0) {
    logger_print(LOG_DEBUG, "SEQCAM: seqcam_init called with zero buffqueue_size, ignoring\n");
    return fail();
  }
  int64_t size = init->buffqueue_size;
  if (!streaming) size += int64_t(imgrq_max_queued()) * cfg->codecs + 1;
  if (size > MAX_BUFFQUEUES * 64) size = MAX_BUFFQUEUES * 64;
  c->n_entries = int32_t(size);
  c->entries = static_cast<buffqueue_entry **>(heap_calloc(size_t(size), sizeof(buffqueue_entry *)));
  if (c->entries == nullptr) {
    logger_print(LOG_DEBUG, "SEQCAM: Couldn't allocate buffqueue_entry_array\n");
    return fail();
  }
  c->queue = buffqueue_create(c->n_entries);
  if (c->queue < 0) {
    logger_print(LOG_DEBUG, "SEQCAM: Couldn't create buffqueue\n");
    c->queue = -1;
    return fail();
  }
  // 5.
  uint32_t att_flags = 0;
  if (init->flags & SEQCAM_FLAG_ATT_STARTED) att_flags |= IMGREQ_ATT_STARTED;
  if (init->flags & SEQCAM_FLAG_ATT_20) att_flags |= IMGREQ_ATT_CALLER_20;
  c->attachment = imgrequest_attach_to_requester(c->handle, c->queue, collect_complete, 1, c, att_flags, nullptr);
  if (c->attachment == nullptr) {
    logger_print(LOG_DEBUG, "SEQCAM: Couldn't attach to requester\n");
    return fail();
  }
  // 6.
  logger_print(LOG_DEBUG, "SEQCAM: seqcam_init img handle %d, attachment ptr %p, buffqueue_handle %d\n",
               int(c->handle), static_cast<void *>(c->attachment), int(c->queue));
  return c;
}

void seqcam_destroy(seqcam_collector *c) {
  if (c == nullptr) return;
  if (c->attachment == nullptr) {
    logger_print(LOG_DEBUG, "SEQCAM: seqcam_destroy NULL attachment ptr\n");
    return;
  }
  imgrequest_stop_attachment(c->attachment);
  imgrequest_detach_from_requester(c->handle, c->attachment);
  c->attachment = nullptr;
  imgrequest_destroy_requester(c->handle);
  drain_queue(c);
  buffqueue_delete(c->queue);
  os_event_flag_delete(&c->event);
  heap_free(c->entries);
  heap_free(c);
}

int seqcam_read(seqcam_collector *c, img_struct **image, int *status, void *select_arg) {
  if (c == nullptr) return -1;
  if (c->select == nullptr) {
    for (;;) {
      void *data = nullptr;
      int st = 0;
      int r = buffqueue_read(c->queue, &data, &st);
      if (r > 0 && data != nullptr) {
        if (image) *image = static_cast<img_struct *>(data);
        if (status) *status = st;
        return 0;
      }
      if (r == BUFFQUEUE_EMPTY) {
        OS_SLEEP(1);
      } else if (r < 0) {
        return -1;
      }
    }
  }
  const int n = list_entries(c);
  if (n <= 0) return -1;
  const int chosen = c->select(c->entries, n, select_arg);
  int result = -1;
  if (chosen >= 0 && chosen < n && c->entries[chosen]->length != 0) {
    if (image) *image = static_cast<img_struct *>(c->entries[chosen]->data);
    if (status) *status = 0;
    c->entries[chosen]->length = 0;
    result = 0;
  }
  pop_consumed(c);
  return result;
}

int seqcam_select_oldest(buffqueue_entry **entries, int count, void *) {
  const uint32_t now = timerfn_get_ms();
  int best = -1;
  uint32_t best_stamp = 0;
  for (int i = 0; i < count; i++) {
    buffqueue_entry *e = entries[i];
    if (e == nullptr || e->length == 0) continue;
    img_struct *img = entry_image(e);
    if (img == nullptr) {
      // An entry without a picture is never chosen; it leaves the queue
      // as consumed so the entries behind it can go.
      e->length = 0;
      continue;
    }
    const pic_header *pic = img_pic(img);
    if (pic != nullptr && pic->milliseconds != img->dist_ms)
      logger_print(LOG_DEBUG, "SEQCAM: image/generic timestamp mismatch %u, %u\n", unsigned(pic->milliseconds),
                   unsigned(img->dist_ms));
    if (best < 0 || int32_t(img->dist_ms - best_stamp) < 0) {
      best = i;
      best_stamp = img->dist_ms;
    }
  }
  if (best < 0) return -1;
  const int32_t age = int32_t(now - best_stamp);
  if (count < SEQCAM_HOLD_BACK_ENTRIES && age >= 0 && age <= SEQCAM_HOLD_BACK_MS) return -1;
  return best;
}

int seqcam_wait_event(seqcam_collector *c, uint32_t bits, uint32_t *seen, int timeout) {
  if (c == nullptr) return -1;
  const uint32_t options = OS_FLAG_ANY | OS_FLAG_CONSUME;
  if (timeout == 0) {
    uint32_t got = 0;
    return OS_EVENT_FLAG_TRYWAIT(&c->event, bits, options, &got) != 0 ? (seen ? (*seen = got, 0) : 0) : OS_TIMEOUT;
  }
  if (timeout < 0) return OS_EVENT_FLAG_WAIT(&c->event, bits, options, seen);
  return OS_EVENT_FLAG_TIMEDWAIT(&c->event, bits, options, seen, timeout);
}

int seqcam_signal(seqcam_collector *c, uint32_t bits) {
  if (c == nullptr) return -1;
  return os_event_flag_set(&c->event, bits, OS_FLAG_OR) == 0 ? 0 : -1;
}

void seqcam_set_audio_mask(seqcam_collector *c, uint32_t low, uint32_t high) {
  if (c == nullptr) return;
  os_irq_guard masked;
  c->audio_mask[0] = low;
  c->audio_mask[1] = high;
}

seqcam_select_fn seqcam_set_selector(seqcam_collector *c, seqcam_select_fn select) {
  if (c == nullptr) return nullptr;
  seqcam_select_fn old = c->select;
  c->select = select;
  return old;
}

int seqcam_queue_state(seqcam_collector *c, int *queued, int *size) {
  if (c == nullptr) return -1;
  if (queued) *queued = buffqueue_entries_queued(c->queue);
  if (size) *size = c->n_entries;
  return 0;
}

int seqcam_flush_camera(seqcam_collector *c, int camera) {
  if (c == nullptr || buffqueue_entries_queued(c->queue) < 0) return -1;
  const int n = list_entries(c);
  for (int i = 0; i < n; i++) {
    buffqueue_entry *e = c->entries[i];
    if (e->length == 0) continue;
    img_struct *img = entry_image(e);
    const pic_header *pic = img_pic(img);
    if (pic == nullptr || int(pic->camera) != camera) continue;
    e->length = 0;
    imgrequest_release_image_structure(img);
  }
  pop_consumed(c);
  return 0;
}

void seqcam_stop_attachment(seqcam_collector *c) {
  if (c != nullptr) imgrequest_stop_attachment(c->attachment);
}

int seqcam_async_request(seqcam_collector *c, int camera, int resolution, const char *alarm_text) {
  if (c == nullptr) return -1;
  if (camera >= 1 && camera <= SEQCAM_CAMERAS) {
    os_irq_guard masked;
    c->in_progress[camera - 1]++;
  }
  return imgrequest_async_request(c->handle, camera, resolution, alarm_text);
}

void seqcam_register_rec_sysvars() {
  if (g_rec_registered) return;
  g_rec_registered = 1;
  int cameras = unit_cameras();
  if (cameras > SEQCAM_CAMERAS) cameras = SEQCAM_CAMERAS;
  if (cameras < 1) cameras = 1;
  sv_create_system("rec_cam", SV_INT | SV_INDEXED, g_rec_cam, 4, cameras, rec_cam_changed, 0);
  sv_create_system("rec_rate", SV_INT, &g_rec_rate, 4, 1, nullptr, 0);
  sv_create_system("rec_res", SV_INT, &g_rec_res, 4, 1, nullptr, 0);
  sv_create_system("rec_size", SV_INT, &g_rec_size, 4, 1, nullptr, 0);
  sv_create_system("alm_rec_rate", SV_INT, &g_alm_rec_rate, 4, 1, nullptr, 0);
  sv_create_system("alm_rec_size", SV_INT, &g_alm_rec_size, 4, 1, nullptr, 0);
  sv_create_system("alm_rec_res", SV_INT, &g_alm_rec_res, 4, 1, nullptr, 0);
}
