// Image requesters: the requester table and its slot locks, attachments,
// the start-up of the request machinery, and the distribution of finished
// pictures to the attachments. The generator and scheduling are in
// reqgen.cpp; the shared state and its locks in compress_private.h and
// compress/imgrequest.h.
//
// Distribution of one request (imgrequest_distribute_images): the
// distributor first takes a reference of its own on every picture, so no
// consumer's release can destroy a picture while later entries of the same
// request still hand it out; then each entry with the request number is
// delivered under its requester's slot lock; last the distributor drops
// its own references, which destroys every picture nobody took.
//
// Delivery to one attachment writes at most one entry per picture: the
// attachment qualifies when the request's sequence value has reached its
// start point, or when its queue is one of the engine's two pre-trigger
// queues (which take every picture). Its completion callback hears the
// status of its own delivery: 0 written, 1 queue full (the attachment is
// disabled), 2 any other queue fault (nothing written, nothing counted).
#include "compress/imgrequest.h"

#include <cinttypes>
#include <cstring>

#include "compress/compress_links.h"
#include "compress/compress_private.h"
#include "compress/reqgen.h"
#include "config/config_block.h"
#include "console/tn_cmd.h"
#include "core/heap/heap.h"
#include "core/heap/heap_mgr.h"
#include "core/log/logger.h"
#include "core/os/buffqueue.h"
#include "core/os/os_assert.h"
#include "core/util/mask64.h"

imgrq_state g_imgrq;

// Variables and the console command, in reqgen.cpp.
void imgrq_register_variables();

namespace {

constexpr int DEFAULT_COLLECT_RETRIES = 5;
constexpr int DEFAULT_MAX_QUEUED = 5;
constexpr int DESTROY_WAIT_TICKS = 100;  // a second for the attachments to go
constexpr int STATS_PERIOD_TICKS = 60 * OS_TICKS_PER_SECOND;
constexpr uint32_t STATS_STACK = 16384;
constexpr int STATS_PRIORITY = 10;
constexpr uint64_t IMG_HEAP_MAX = 1ull << 30;

uint32_t g_queue_buffer[IMGREQUEST_QUEUE_MESSAGES];
os_thread g_stats_thread;
uint8_t g_stats_stack[STATS_STACK];

bool handle_ok(int handle) { return handle >= 0 && handle < IMGREQUEST_MAX_REQUESTERS; }

void requester_timer(void *arg, timerfn_desc *) { imgrequest_post_request(int(intptr_t(arg))); }

int list_length(const imgrequest_requester *req) {
  int n = 0;
  for (const imgrequest_attachment *a = req->attachments; a != nullptr; a = a->next) n++;
  return n;
}

void stats_thread(int, void *) {
  imgrequest_stats last{};
  for (;;) {
    imgrequest_stats now = imgrequest_get_stats();
    if (memcmp(&now, &last, sizeof now) != 0)
      logger_print(LOG_DEBUG,
                   "IMGREQUEST: request_stats generated %u, skipped %u, async %u, scheduled %u, "
                   "distributed %u, deliveries %u\n",
                   unsigned(now.generated), unsigned(now.skipped), unsigned(now.async_requests),
                   unsigned(now.scheduled), unsigned(now.distributed), unsigned(now.deliveries));
    last = now;
    OS_SLEEP(STATS_PERIOD_TICKS);
  }
}

// Camera mask bits of a stream-information answer, for the slave's check.
void slave_stream_setup(imgrequest_requester *req, imgrequest_attachment *att) {
  collection_request cr{};
  cr.camera = -1;
  cr.stream_index[0] = cr.stream_index[1] = -1;
  if (req->control != nullptr) req->control(IMGREQUEST_STREAM_INFO, req->owner, &cr);
  if (mask64_count_bits(cr.camera_mask) > 1) {
    char text[MASK64_RANGE_TEXT_SIZE];
    mask64_to_range_text(cr.camera_mask, text, sizeof text);
    logger_print(LOG_DEBUG, "IMGREQUEST: more than one camera selected %s\n", text);
  }
  const int camera = mask64_first_bit(cr.camera_mask) + 1;
  att->stream_params[0] = uint32_t(camera);
  att->stream_params[1] = uint32_t(cr.compress_type);
  att->stream_params[2] = uint32_t(cr.resolution);
  att->stream_params[3] = uint32_t(cr.ms_to_next);
  att->stream_params[4] = cr.quality[0];
  att->stream_params[5] = cr.quality[1];
  compress_slave_stream_request(camera, att->stream_params);
}

// Gives back one attachment's reservation for a picture it was not written.
void give_back_one(imgrequest_attachment *att) {
  bool give = false;
  {
    os_irq_guard masked;
    if (att->reserved > 0) {
      att->reserved--;
      give = true;
    }
  }
  if (give) buffqueue_free_reserved_space(att->queue, 1);
}

bool is_pretrig_queue(int queue) {
  if (queue < 0) return false;
  return queue == compress_pretrig_queue(0) || queue == compress_pretrig_queue(1);
}

void copy_alarm_text(pic_header *pic, const char *text) {
  // At most 30 characters and the NUL fit the header's field.
  size_t n = strnlen(text, PIC_ALARM_TEXT_SIZE - 1);
  memcpy(pic->alarm_text, text, n);
  memset(pic->alarm_text + n, 0, PIC_ALARM_TEXT_SIZE - n);
}

// Delivers one picture of entry e to the attachments of req (slot lock held).
void deliver_entry(imgrequest_requester *req, const imgrequest_entry &e, img_struct *img) {
  pic_header *pic = img_pic(img);
  const int32_t length = img_entry_length(img);
  if (img->magic != IMG_STRUCT_MAGIC || pic == nullptr || length < 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Bad MAGIC number in distributed image (%X)\n", unsigned(img->magic));
    imgrq_give_back_reservation(req, e.sequence);
    return;
  }
  img->dist_ms = pic->milliseconds;
  if (OS_SEM_WAIT(&img->lock) != 0) {
    imgrq_give_back_reservation(req, e.sequence);
    return;
  }
  pic->flags = (pic->flags & ~PIC_FLAG_REQUEST_MASK) | ((e.flag_bits << PIC_FLAG_REQUEST_SHIFT) & PIC_FLAG_REQUEST_MASK);
  pic->request_word = e.request_word;
  const int attachments = list_length(req);
  const char alarm_text_present = e.alarm_text[0];
  for (imgrequest_attachment *att = req->attachments; att != nullptr; att = att->next) {
    uint32_t state;
    {
      os_irq_guard masked;
      state = att->state;
    }
    const bool reserved_here = e.sequence > att->attach_sequence;
    bool used_reservation = false, attempted = false;
    int status = IMGREQ_DELIVERED;
    if (state & IMGREQ_ATT_RESTART) {
      logger_print(LOG_DEBUG, "IMGREQUEST: flags ATTACHMENT RESTART\n");
    } else {
      bool qualifies = e.sequence >= att->start_point || is_pretrig_queue(att->queue);
      if (e.restricted) qualifies = qualifies && (state & IMGREQ_ATT_MARKED) != 0;
      if (qualifies) {
        if (alarm_text_present) {
          copy_alarm_text(pic, e.alarm_text);
          logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_distribute_images, cam %d, found alarm text \"%s\"\n",
                       int(e.camera), pic->alarm_text);
        }
        if (state & IMGREQ_ATT_DISABLED) {
          logger_print(LOG_DEBUG, "IMGREQUEST: attachment disabled\n");
          if (!e.restricted) {
            os_irq_guard masked;
            att->state |= IMGREQ_ATT_RESTART;
          }
        } else {
          attempted = true;
          {
            os_irq_guard masked;
            used_reservation = reserved_here && att->reserved > 0;
            if (used_reservation) att->reserved--;
          }
          int r = used_reservation ? buffqueue_write_reserved(att->queue, img, length)
                                   : buffqueue_write(att->queue, img, length);
          if (r >= 0) {
            img->usage_count++;
            {
              os_irq_guard masked;
              att->state = (att->state | IMGREQ_ATT_RECEIVED) & ~IMGREQ_ATT_MARKED;
              g_imgrq.stats.deliveries++;
            }
          } else {
            if (!(attachments > 1 && (state & IMGREQ_ATT_STARTED)))
              logger_print(LOG_DEBUG,
                           "IMGREQUEST: imgrequest_distribute_images, start/restart buffqueue_write failed to "
                           "handle %d err=%d\n",
                           int(att->queue), r);
            if (r == BUFFQUEUE_FULL) {
              os_irq_guard masked;
              att->state |= IMGREQ_ATT_DISABLED;
              status = IMGREQ_QUEUE_FULL;
            } else {
              logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_distribute_images buffqueue_write_reserved %d\n", r);
              status = IMGREQ_QUEUE_ERROR;
            }
          }
        }
      }
    }
    if (reserved_here && !used_reservation) give_back_one(att);
    // Each attachment hears its own delivery's status, not another's.
    if (attempted && att->complete != nullptr)
      att->complete(&e, att->arg1, att->arg2, e.restricted ? IMGREQ_DELIVERED : status);
  }
  os_sem_post(&img->lock);
}

// Clears array entry index of codec when it still holds e (interrupts
// masked), and drops the requester's outstanding count.
void clear_entry(int codec, int index, const imgrequest_entry &e, imgrequest_requester *req) {
  OS_FATAL_ASSERT(codec >= 0);
  os_irq_guard masked;
  imgrequest_entry *slot = imgrq_entry(codec, index);
  if (slot->state == IMGREQ_ENTRY_FREE || slot->handle != e.handle || slot->sequence != e.sequence ||
      slot->request_no != e.request_no)
    return;
  memset(static_cast<void *>(slot), 0, sizeof *slot);
  if (g_imgrq.entries_used[codec] > 0) g_imgrq.entries_used[codec]--;
  if (req != nullptr && req->outstanding[codec] > 0) req->outstanding[codec]--;
}

void distribute_entry(int codec, int index, const imgrequest_entry &e, const imgrequest_image *images, int count) {
  if (imgrequest_take_sem(e.handle, "imgrequest_distribute_images") != 0) return;
  imgrequest_requester *req = g_imgrq.slots[e.handle];
  if (e.state == IMGREQ_ENTRY_COMPLETE) {
    if (req == nullptr) {
      logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_distribute_images, NULL ireq for handle %d\n", int(e.handle));
    } else if (req->magic != IMGREQUEST_MAGIC) {
      logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_distribute_images failed, image requester %d is invalid\n",
                   int(e.handle));
      req = nullptr;
    } else {
      const imgrequest_image *found = nullptr;
      for (int i = 0; i < count && found == nullptr; i++)
        if (images[i].compress_type == e.compress_type && images[i].resolution == e.resolution) found = &images[i];
      if (found == nullptr) {
        logger_print(LOG_DEBUG,
                     "IMGREQUEST: Error, didn't find a valid compressed image in the stream (%d vs %d/%d)\n",
                     count, int(e.resolution), int(e.compress_type));
        imgrq_give_back_reservation(req, e.sequence);
      } else if (found->image == nullptr) {
        logger_print(LOG_DEBUG,
                     "IMGREQUEST: imgrequest_distribute_images, request_no = %u, no picture for resolution=%d, "
                     "compress_type = %d\n",
                     unsigned(e.request_no), int(e.resolution), int(e.compress_type));
        imgrq_give_back_reservation(req, e.sequence);
      } else {
        deliver_entry(req, e, found->image);
      }
    }
    clear_entry(codec, index, e, req);
    os_irq_guard masked;
    g_imgrq.stats.distributed++;
  } else if (e.state == IMGREQ_ENTRY_ABORTED) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_distribute_images, collection aborted\n");
    req = imgrq_valid(e.handle);
    if (req != nullptr) imgrq_give_back_reservation(req, e.sequence);
    clear_entry(codec, index, e, req);
  } else {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_distribute_images, request_no = %u, state = %d, should be %d\n",
                 unsigned(e.request_no), int(e.state), int(IMGREQ_ENTRY_COMPLETE));
  }
  imgrequest_give_sem(e.handle);
}

}  // namespace

imgrequest_requester *imgrq_valid(int handle) {
  if (!handle_ok(handle)) return nullptr;
  imgrequest_requester *req = g_imgrq.slots[handle];
  return req != nullptr && req->magic == IMGREQUEST_MAGIC ? req : nullptr;
}

void imgrq_give_back_reservation(imgrequest_requester *req, uint64_t sequence) {
  for (imgrequest_attachment *att = req->attachments; att != nullptr; att = att->next)
    if (sequence > att->attach_sequence) give_back_one(att);
}

void imgrq_collection_started(imgrequest_requester *req, int camera) {
  if (req->control == nullptr) return;
  collection_request cr{};
  cr.camera = camera;
  cr.stream_index[0] = cr.stream_index[1] = -1;
  if (req->control(IMGREQUEST_COLLECTION_STARTED, req->owner, &cr) == 1) imgrequest_post_request(req->handle);
}

int imgrq_max_queued() {
  const int n = g_imgrq.config.max_queued_per_codec;
  return n > 0 ? n : DEFAULT_MAX_QUEUED;
}

imgrequest_config imgrequest_default_config() {
  imgrequest_config c{};
  c.max_collect_buffs = 32;
  c.max_pic_size = 512 * 1024;
  c.collect_retries = DEFAULT_COLLECT_RETRIES;
  c.max_queued_per_codec = DEFAULT_MAX_QUEUED;
  c.cameras = g_config.sys_local_cams > 0 ? g_config.sys_local_cams : 1;
  if (c.cameras > IMGREQUEST_CAMERAS) c.cameras = IMGREQUEST_CAMERAS;
  c.codecs = 1;
  c.codec_mask = 1;
  return c;
}

void imgrequest_configure(const imgrequest_config *config) {
  if (config == nullptr || g_imgrq.init_ran) return;
  g_imgrq.config = *config;
  g_imgrq.configured = 1;
}

const imgrequest_config *imgrequest_get_config() {
  if (!g_imgrq.configured) {
    g_imgrq.config = imgrequest_default_config();
    g_imgrq.configured = 1;
  }
  return &g_imgrq.config;
}

int imgrequest_initialised() { return g_imgrq.initialised; }

int imgrequest_init() {
  if (g_imgrq.init_ran) return g_imgrq.init_result;
  g_imgrq.init_ran = 1;
  g_imgrq.init_result = -1;
  const imgrequest_config &cfg = *imgrequest_get_config();
  auto finish = [](int result) {
    tn_cmd_add("CODECS", imgrequest_codecs_cmd, "<# codecs> <# cams> <codec mask> \r\n");
    g_imgrq.init_result = result;
    return result;
  };
  // 1.
  if (cfg.max_collect_buffs <= 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Initialisation fail - in valid max_collect_buffs = %d\n",
                 int(cfg.max_collect_buffs));
    return finish(-1);
  }
  if (cfg.cameras < 1 || cfg.cameras > IMGREQUEST_CAMERAS || cfg.codecs < 1 || cfg.codecs > IMGREQUEST_CODECS ||
      cfg.max_pic_size <= 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Initialisation fail - bad layout: %d cameras, %d codecs, picture size %d\n",
                 int(cfg.cameras), int(cfg.codecs), int(cfg.max_pic_size));
    return finish(-1);
  }
  // 2.
  for (int32_t &a : g_imgrq.active) a = -1;
  g_imgrq.stats = {};
  g_imgrq.collect_retries = cfg.collect_retries > 0 ? cfg.collect_retries : DEFAULT_COLLECT_RETRIES;
  // 3.
  const size_t array_bytes = sizeof(imgrequest_entry) * IMGREQUEST_CODECS * IMGREQUEST_ENTRIES_PER_CODEC;
  g_imgrq.entries = static_cast<imgrequest_entry *>(heap_calloc(1, array_bytes));
  if (g_imgrq.entries == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Failed to allocate request_array buffer\n");
    return finish(-1);
  }
  const uint64_t heap_bytes = uint64_t(cfg.max_collect_buffs) * uint64_t(cfg.max_pic_size);
  heap_mgr_heap *heap = heap_bytes <= IMG_HEAP_MAX ? heap_mgr_init_heap(size_t(heap_bytes), "IMG_HEAP") : nullptr;
  if (heap == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Failed to allocate config.max_collect_buffs*size (%d*%d)\n",
                 int(cfg.max_collect_buffs), int(cfg.max_pic_size));
    return finish(-1);
  }
  img_heap_set(heap);
  // 4.
  imgrq_register_variables();
  // 5.
  for (int i = 0; i < IMGREQUEST_MAX_REQUESTERS; i++) {
    char name[16];
    snprintf(name, sizeof name, "imgrq%03d", i);
    if (OS_SEM_CREATE(&g_imgrq.slot_locks[i], name, 1) != 0) {
      logger_print(LOG_DEBUG, "IMGREQUEST: failed to create imgrequest semaphore\n");
      return finish(-1);
    }
  }
  // 6.
  int st = OS_QUEUE_CREATE(&g_imgrq.queue, "imgreq", g_queue_buffer, IMGREQUEST_QUEUE_MESSAGES, sizeof(uint32_t));
  if (st != 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Couldn't create image request queue, status = %d\n", st);
    return finish(-1);
  }
  g_imgrq.queue_made = 1;
  // 7.
  for (uint32_t &c : g_imgrq.request_counter) c = 1;
  imgrequest_assign_codecs(cfg.cameras, cfg.codecs, cfg.codec_mask);
  if (cfg.slave_codec) {
    logger_print(LOG_DEBUG, "IMGREQUEST: compression slave: host link not available\n");
  } else if (!cfg.local_collection_disabled) {
    imgrequest_start_generator();
  }
  OS_THREAD_CREATE(&g_stats_thread, "request_stats", stats_thread, 0, nullptr, g_stats_stack, STATS_STACK,
                   STATS_PRIORITY);
  // 8.
  g_imgrq.initialised = 1;
  return finish(0);
}

int imgrequest_take_sem(int handle, const char *caller, const char *file) {
  if (!handle_ok(handle) || !g_imgrq.init_ran || g_imgrq.init_result != 0) return -1;
  os_sem *sem = &g_imgrq.slot_locks[handle];
  if (os_sem_trywait(sem) != 0) {
    const char *holder = g_imgrq.holder_fn[handle], *holder_file = g_imgrq.holder_file[handle];
    logger_print(LOG_DEBUG, "IMGREQUEST: %s() Error taking sem, already locked by '%s()' in '%s'\n",
                 caller ? caller : "", holder ? holder : "", holder_file ? holder_file : "");
    if (OS_SEM_WAIT(sem) != 0) {
      logger_print(LOG_DEBUG, "IMGREQUEST: Error taking sem\n");
      return -1;
    }
  }
  g_imgrq.holder_fn[handle] = caller;
  g_imgrq.holder_file[handle] = file;
  return 0;
}

int imgrequest_give_sem(int handle) {
  if (!handle_ok(handle) || g_imgrq.init_result != 0) return -1;
  if (os_sem_post(&g_imgrq.slot_locks[handle]) != 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Error posting sem\n");
    return -1;
  }
  return 0;
}

int imgrequest_create_requester(imgrequest_control_fn control, int kind, void *owner, uint32_t creation_word,
                                uint32_t select1, uint32_t select2) {
  if ((reinterpret_cast<uintptr_t>(owner) & 3) != 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_create_requester, owner %p not word aligned\n", owner);
    return -1;
  }
  auto *req = static_cast<imgrequest_requester *>(heap_calloc(1, sizeof(imgrequest_requester)));
  if (req == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: failed to request structure (%d bytes)\n", int(sizeof(imgrequest_requester)));
    logger_print(LOG_DEBUG, "IMGREQUEST: Failed to allocate a request structure in imgrequest_create_requester()\n");
    return -1;
  }
  req->magic = IMGREQUEST_MAGIC;
  req->creation_word = creation_word;
  req->control = control;
  req->kind = kind;
  req->owner = owner;
  req->select1 = select1;
  req->select2 = select2;
  req->due_ms = creation_word;
  req->timer_period = IMGREQUEST_TIMER_PERIOD;
  int handle = -1;
  {
    os_irq_guard masked;
    for (int i = 0; i < IMGREQUEST_MAX_REQUESTERS; i++)
      if (g_imgrq.slots[i] == nullptr) {
        handle = i;
        req->handle = i;
        g_imgrq.slots[i] = req;
        break;
      }
  }
  if (handle < 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: No spare entries found in imgrequest_create_requester()\n");
    req->magic = 0;
    heap_free(req);
  }
  return handle;
}

imgrequest_attachment *imgrequest_attach_to_demux_requester(int handle, int queue, imgrequest_complete_fn complete,
                                                            intptr_t arg1, void *arg2, uint32_t flags,
                                                            const uint32_t *params) {
  if (!g_imgrq.initialised) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Attempt to attach while not initialised\n");
    return nullptr;
  }
  if (!handle_ok(handle)) return nullptr;
  if (imgrequest_take_sem(handle, "imgrequest_attach_to_demux_requester") != 0) return nullptr;
  imgrequest_requester *req = g_imgrq.slots[handle];
  if (req == nullptr) {
    imgrequest_give_sem(handle);
    return nullptr;
  }
  if (req->magic != IMGREQUEST_MAGIC) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_attach_to_requester failed, image requester %d is invalid\n",
                 handle);
    imgrequest_give_sem(handle);
    return nullptr;
  }
  auto *att = static_cast<imgrequest_attachment *>(heap_calloc(1, sizeof(imgrequest_attachment)));
  if (att == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: failed to allocate attachment structure (%d bytes)\n",
                 int(sizeof(imgrequest_attachment)));
    logger_print(LOG_DEBUG,
                 "IMGREQUEST: imgrequest_attach_to_requester failed to create a new attachment structure for "
                 "request handle %d\n",
                 handle);
    imgrequest_give_sem(handle);
    return nullptr;
  }
  att->queue = queue;
  att->state = flags | IMGREQ_ATT_RESTART;
  att->complete = complete;
  att->arg1 = arg1;
  att->arg2 = arg2;
  if (params != nullptr) memcpy(att->params, params, sizeof att->params);
  bool first = false;
  {
    os_irq_guard masked;
    att->attach_sequence = g_imgrq.sequence;
    imgrequest_attachment **tail = &req->attachments;
    while (*tail != nullptr) tail = &(*tail)->next;
    first = tail == &req->attachments;
    *tail = att;
    req->attachment_count++;
    if (first) {
      bool listed = false;
      for (int32_t a : g_imgrq.active) listed = listed || a == handle;
      for (int i = 0; i < IMGREQUEST_MAX_REQUESTERS && !listed; i++)
        if (g_imgrq.active[i] < 0) {
          g_imgrq.active[i] = handle;
          listed = true;
        }
    }
  }
  if (first) {
    if (g_imgrq.config.slave_codec) {
      slave_stream_setup(req, att);
    } else if (!req->timer_made) {
      char name[16];
      snprintf(name, sizeof name, "imgrq%03d", handle);
      if (OS_TIMER_CREATE(&req->timer, name, requester_timer, reinterpret_cast<void *>(intptr_t(handle)),
                          IMGREQUEST_TIMER_PERIOD, IMGREQUEST_TIMER_PERIOD, 1, OS_TIMER_DEFERRED) != 0) {
        logger_print(LOG_DEBUG, "IMGREQUEST: Couldn't set timer (no TCBs)\n");
      } else {
        req->timer_made = 1;
        req->timer_period = IMGREQUEST_TIMER_PERIOD;
      }
    }
  }
  imgrequest_give_sem(handle);
  return att;
}

imgrequest_attachment *imgrequest_attach_to_requester(int handle, int queue, imgrequest_complete_fn complete,
                                                      intptr_t arg1, void *arg2, uint32_t flags,
                                                      const uint32_t *params) {
  return imgrequest_attach_to_demux_requester(handle, queue, complete, arg1, arg2, flags, params);
}

int imgrequest_return_image_structures(imgrequest_attachment *attachment) {
  if (attachment == nullptr) return 0;
  int returned = 0;
  for (;;) {
    void *data = nullptr;
    int status = 0;
    int length = buffqueue_read(attachment->queue, &data, &status);
    if (length < 0) break;
    if (length > 0 && data != nullptr) {
      imgrequest_release_image_structure(static_cast<img_struct *>(data));
      returned++;
    }
  }
  logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_return_image_structures, returned %d image structures\n",
               returned);
  return returned;
}

int imgrequest_detach_from_requester(int handle, imgrequest_attachment *attachment) {
  if (!handle_ok(handle) || attachment == nullptr) return -1;
  if (imgrequest_take_sem(handle, "imgrequest_detach_from_requester") != 0) return -1;
  imgrequest_requester *req = imgrq_valid(handle);
  bool found = false;
  int32_t reserved = 0;
  if (req != nullptr) {
    os_irq_guard masked;
    for (imgrequest_attachment **p = &req->attachments; *p != nullptr; p = &(*p)->next)
      if (*p == attachment) {
        *p = attachment->next;
        attachment->next = nullptr;
        reserved = attachment->reserved;
        attachment->reserved = 0;
        found = true;
        break;
      }
  }
  imgrequest_give_sem(handle);
  if (!found) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_detach_from_requester, attachment %p not found for handle %d\n",
                 static_cast<void *>(attachment), handle);
    return -1;
  }
  if (reserved > 0) buffqueue_free_reserved_space(attachment->queue, reserved);
  imgrequest_return_image_structures(attachment);
  heap_free(attachment);
  return 0;
}

int imgrequest_restart_attachment(int handle, imgrequest_attachment *attachment) {
  if (!handle_ok(handle) || attachment == nullptr) return -1;
  if (imgrequest_take_sem(handle, "imgrequest_restart_attachment") != 0) return -1;
  int result = -1;
  if (imgrequest_requester *req = imgrq_valid(handle)) {
    os_irq_guard masked;
    for (imgrequest_attachment *a = req->attachments; a != nullptr; a = a->next)
      if (a == attachment) {
        a->state = (a->state | IMGREQ_ATT_RESTART) & ~IMGREQ_ATT_DISABLED;
        result = 0;
      }
  }
  imgrequest_give_sem(handle);
  return result;
}

int imgrequest_stop_attachment(imgrequest_attachment *attachment) {
  if (attachment == nullptr) return -1;
  os_irq_guard masked;
  if (!(attachment->state & IMGREQ_ATT_DISABLED))
    attachment->state = (attachment->state | IMGREQ_ATT_DISABLED) & ~IMGREQ_ATT_RESTART;
  return 0;
}

void imgrequest_destroy_requester(int handle) {
  if (!handle_ok(handle) || imgrq_valid(handle) == nullptr) return;
  if (!g_imgrq.initialised) {
    // Before start-up nothing can have attached or requested.
    imgrequest_requester *req;
    {
      os_irq_guard masked;
      req = g_imgrq.slots[handle];
      g_imgrq.slots[handle] = nullptr;
    }
    req->magic = 0;
    heap_free(req);
    return;
  }
  for (int i = 0; i < DESTROY_WAIT_TICKS; i++) {
    bool empty;
    {
      os_irq_guard masked;
      imgrequest_requester *req = g_imgrq.slots[handle];
      empty = req == nullptr || req->attachments == nullptr;
    }
    if (empty) break;
    OS_SLEEP(1);
  }
  if (imgrequest_requester *req = imgrq_valid(handle)) {
    int left = list_length(req);
    if (left > 0) {
      logger_print(LOG_DEBUG,
                   "IMGREQUEST: imgrequest_destroy_requester, handle = %d, unable to destroy %d attachments still "
                   "active\n",
                   handle, left);
      for (;;) {
        imgrequest_attachment *att;
        {
          os_irq_guard masked;
          att = req->attachments;
        }
        if (att == nullptr || imgrequest_detach_from_requester(handle, att) != 0) break;
      }
    }
  }
  if (imgrequest_take_sem(handle, "imgrequest_destroy_requester") != 0) return;
  imgrequest_requester *req = imgrq_valid(handle);
  if (req == nullptr) {
    imgrequest_give_sem(handle);
    return;
  }
  if (req->timer_made) os_timer_delete(&req->timer);
  {
    os_irq_guard masked;
    g_imgrq.slots[handle] = nullptr;
    for (int32_t &a : g_imgrq.active)
      if (a == handle) a = -1;
    if (g_imgrq.entries != nullptr)
      for (int c = 0; c < IMGREQUEST_CODECS; c++)
        for (int i = 0; i < IMGREQUEST_ENTRIES_PER_CODEC; i++) {
          imgrequest_entry *e = imgrq_entry(c, i);
          if (e->state != IMGREQ_ENTRY_FREE && e->handle == handle) {
            memset(static_cast<void *>(e), 0, sizeof *e);
            if (g_imgrq.entries_used[c] > 0) g_imgrq.entries_used[c]--;
          }
        }
  }
  req->magic = 0;
  imgrequest_give_sem(handle);
  heap_free(req);
}

int imgrequest_post_request(int handle) {
  if (!g_imgrq.queue_made) return -1;
  uint32_t message = uint32_t(handle);
  int st = OS_QUEUE_SEND_TRYWAIT(&g_imgrq.queue, &message, sizeof message);
  if (st != 0) {
    logger_print(LOG_DEBUG, "IMGREQUEST: Failed to send to imgrequestqueue, status = %d\n", st);
    return -1;
  }
  return 0;
}

int imgrequest_distribute_images(int codec, uint32_t request_no, const imgrequest_image *images, int count) {
  if (images == nullptr || count < 0) count = 0;
  // The distributor's own reference on each picture.
  for (int i = 0; i < count; i++) {
    img_struct *img = images[i].image;
    if (img == nullptr || img->magic != IMG_STRUCT_MAGIC) continue;
    if (OS_SEM_WAIT(&img->lock) == 0) {
      img->usage_count++;
      os_sem_post(&img->lock);
    }
  }
  int handled = 0;
  if (codec >= 0 && codec < IMGREQUEST_CODECS && g_imgrq.entries != nullptr && request_no != 0) {
    for (int i = 0; i < IMGREQUEST_ENTRIES_PER_CODEC; i++) {
      imgrequest_entry e;
      {
        os_irq_guard masked;
        const imgrequest_entry *slot = imgrq_entry(codec, i);
        if (slot->state == IMGREQ_ENTRY_FREE || slot->request_no != request_no || !handle_ok(slot->handle))
          continue;
        e = *slot;
      }
      distribute_entry(codec, i, e, images, count);
      handled++;
    }
    os_irq_guard masked;
    if (g_imgrq.in_flight[codec] > 0) g_imgrq.in_flight[codec]--;
    if (g_imgrq.in_flight_total > 0) g_imgrq.in_flight_total--;
  } else {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_distribute_images, bad codec %d or request %u\n", codec,
                 unsigned(request_no));
  }
  for (int i = 0; i < count; i++) {
    img_struct *img = images[i].image;
    if (img != nullptr && img->magic == IMG_STRUCT_MAGIC) imgrequest_release_image_structure(img);
  }
  return handled;
}

imgrequest_stats imgrequest_get_stats() {
  os_irq_guard masked;
  return g_imgrq.stats;
}

imgrequest_requester *imgrequest_requester_of(int handle) {
  if (!handle_ok(handle)) return nullptr;
  os_irq_guard masked;
  return g_imgrq.slots[handle];
}

int imgrequest_entries_in_use(int codec) {
  os_irq_guard masked;
  if (codec < 0) {
    int n = 0;
    for (int32_t u : g_imgrq.entries_used) n += u;
    return n;
  }
  return codec < IMGREQUEST_CODECS ? g_imgrq.entries_used[codec] : -1;
}

int imgrequest_in_flight(int codec) {
  os_irq_guard masked;
  if (codec < 0) return g_imgrq.in_flight_total;
  return codec < IMGREQUEST_CODECS ? g_imgrq.in_flight[codec] : -1;
}

int imgrequest_outstanding(int handle) {
  os_irq_guard masked;
  imgrequest_requester *req = handle_ok(handle) ? g_imgrq.slots[handle] : nullptr;
  if (req == nullptr) return 0;
  int n = 0;
  for (int32_t o : req->outstanding) n += o;
  return n;
}

uint64_t imgrequest_sequence_value() {
  os_irq_guard masked;
  return g_imgrq.sequence;
}
