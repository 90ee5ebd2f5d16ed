// Pre-trigger picture buffers and the archiver; see pretrig.h.
#include "compress/pretrig.h"

#include <cstdlib>
#include <cstring>

#include "compress/reqgen.h"
#include "config/sys_vars.h"
#include "core/os/os_assert.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/os/ztthread.h"

namespace {

struct slot {
  uint32_t buffer_size;
  uint8_t *buffer;  // text, then data, then PRETRIG_SPARE bytes
  uint8_t state;
  int channel;
  uint32_t data_length;
  uint32_t kind;
  uint32_t text_length;
  uint32_t time;
  uint32_t ms;
  uint32_t format;
};

struct store {
  int count;   // pictures kept; the ring has count + 1 slots
  slot *slots;
  int write;
  int read;
  int held;
  int archiving;
  int sending;
};

struct state {
  int initialised;
  int registered;
  int sem_made;
  os_sem sem;
  pretrig_host_fn host;
  int32_t pictures[PRETRIG_CAMERAS];
  store stores[PRETRIG_CAMERAS];
  int queue_made;
  os_queue queue;
  void *queue_buffer[PRETRIG_QUEUE_DEPTH];
};

state g;

// Takes "pretrig" once the semaphore exists; 0 when taken.
int take() { return g.sem_made ? OS_SEM_WAIT(&g.sem) : 0; }
void give() {
  if (g.sem_made) os_sem_post(&g.sem);
}

void free_store(store &s) {
  if (s.slots)
    for (int i = 0; i <= s.count; i++) free(s.slots[i].buffer);
  free(s.slots);
  s = store{};
}

int32_t rec_chan_of(int camera0) {
  const int32_t *chan = imgrequest_rec_chan();
  return chan ? chan[camera0] : 0;
}

void update_buffers_locked() {
  for (int c = 0; c < PRETRIG_CAMERAS; c++) {
    store &s = g.stores[c];
    int32_t want = g.pictures[c];
    if (want < 0) want = 0;
    if (want > PRETRIG_MAX_PICTURES) want = PRETRIG_MAX_PICTURES;
    const int32_t chan = rec_chan_of(c);
    const bool should_exist = want > 0 && chan >= 1;
    const bool exists = s.slots != nullptr;
    if (exists == should_exist && (!exists || s.count == want)) continue;
    if (exists) {
      logger_print(LOG_DEBUG, "PRETRIG_CODEC: SN=>%d update_buffers, resetting storage for camera %d\n", 0, c + 1);
      free_store(s);
    }
    if (!should_exist) continue;
    s.slots = static_cast<slot *>(calloc(size_t(want) + 1, sizeof(slot)));
    if (s.slots == nullptr) continue;
    s.count = want;
    logger_print(LOG_DEBUG,
                 "PRETRIG_CODEC: update_buffers, setting up storage for %d images for camera %d on recchan[%d]=>%d\n",
                 int(want), c + 1, c, int(chan));
  }
}

void update_buffers(intptr_t, int, int, int) { pretrig_update_buffers(); }

int next(const store &s, int i) { return i >= s.count ? 0 : i + 1; }

void archiver_thread(int, void *) {
  for (;;) {
    void *message = nullptr;
    if (OS_QUEUE_RECV_WAIT(&g.queue, &message, sizeof message) <= 0) {
      logger_print(LOG_DEBUG, "PRETRIG_CODEC: Error getting a free buffer (%d)\r\n", -1);
      OS_SLEEP(10);
      continue;
    }
    int camera = message ? *static_cast<int *>(message) : 0;
    free(message);
    pretrig_archive_camera(camera);
  }
}

}  // namespace

void pretrig_register_sysvars() {
  if (g.registered) return;
  g.registered = 1;
  sv_create_system("rec_prof_pretrig_pictures", SV_INT | SV_INDEXED, g.pictures, 4, PRETRIG_CAMERAS, update_buffers,
                   0);
}

void pretrig_update_buffers() {
  if (g.initialised && take() != 0) {
    logger_print(LOG_DEBUG, "PRETRIG_CODEC: update_buffers, failed to get semaphore (%d)\n", -1);
    return;
  }
  update_buffers_locked();
  if (g.initialised) give();
}

void pretrig_codec_init(int, int pretrig_default, void *host_callback) {
  if (g.initialised) return;
  g.host = reinterpret_cast<pretrig_host_fn>(host_callback);
  if (pretrig_default > 0)
    for (int32_t &p : g.pictures)
      if (p == 0) p = pretrig_default > PRETRIG_MAX_PICTURES ? PRETRIG_MAX_PICTURES : pretrig_default;
  pretrig_register_sysvars();
  if (!g.sem_made) {
    if (OS_SEM_CREATE(&g.sem, "pretrig", 1) != 0) {
      logger_print(LOG_DEBUG, "PRETRIG_CODEC: Error creating semaphore\r\n");
      system_exception(0xa0071);
      return;
    }
    g.sem_made = 1;
  }
  if (!g.queue_made) {
    if (OS_QUEUE_CREATE(&g.queue, "pretrig_q", g.queue_buffer, PRETRIG_QUEUE_DEPTH, sizeof(void *)) != 0) {
      logger_print(LOG_DEBUG, "PRETRIG_CODEC: Error creating arch_req_q\n");
    } else {
      g.queue_made = 1;
      if (ztthread_create("Archiver", archiver_thread, 0, nullptr, 16384, 10) == nullptr) {
        logger_print(LOG_DEBUG, "PRETRIG_CODEC: Error creating Archiver task\r\n");
        system_exception(0xa0001);
      }
    }
  }
  g.initialised = 1;
  pretrig_update_buffers();
}

int pretrig_codec_data_write(uint32_t time, uint32_t ms, int channel, uint32_t data_length, const uint8_t *data,
                             uint32_t text_length, const uint8_t *text, uint32_t kind, uint32_t format) {
  if (!g.initialised) {
    logger_print(LOG_DEBUG, "PRETRIG_CODEC: pretrig_data_write, pretrig not initialised\n");
    return -1;
  }
  // `rec_chan` changes have no callback here: a store that the variables
  // now call for (or no longer do) is rebuilt at the next picture.
  if (channel >= 0 && channel < PRETRIG_CAMERAS &&
      (g.stores[channel].slots != nullptr) != (g.pictures[channel] > 0 && rec_chan_of(channel) >= 1))
    pretrig_update_buffers();
  if (channel < 0 || channel >= PRETRIG_CAMERAS || g.stores[channel].slots == nullptr) {
    logger_print(LOG_DEBUG, "PRETRIG_CODEC: pretrig_data_write, channel %d not initialised\n", channel);
    return -1;
  }
  if ((data_length && data == nullptr) || (text_length && text == nullptr)) return -1;
  store &s = g.stores[channel];
  for (int tries = 0;; tries++) {
    int waiting;
    int write;
    {
      os_irq_guard masked;
      waiting = s.archiving && s.slots && s.slots[s.write].state == PRETRIG_WRITTEN;
      write = s.write;
    }
    if (!waiting) break;
    if (tries >= PRETRIG_WAIT_TRIES) {
      logger_print(LOG_DEBUG, "PRETRIG_CODEC: pretrig_data_write, channel %d error count reached - moving on\n",
                   channel);
      return -1;
    }
    logger_print(LOG_DEBUG,
                 "PRETRIG_CODEC: channel %d waiting for archive process on write pointer %d because archive flag %d \n",
                 channel, write, s.archiving);
    OS_SLEEP(PRETRIG_WAIT_TICKS);
  }
  int err = take();
  if (err != 0) {
    logger_print(LOG_DEBUG, "PRETRIG_CODEC: pretrig_data_write, Failed to get semaphore, error = %d\n", err);
    return -1;
  }
  if (s.slots == nullptr) {  // rebuilt away meanwhile
    give();
    return -1;
  }
  slot &w = s.slots[s.write];
  free(w.buffer);
  w = slot{};
  const uint64_t size = uint64_t(text_length) + data_length + PRETRIG_SPARE;
  w.buffer = size <= 0x7FFFFFFF ? static_cast<uint8_t *>(malloc(size_t(size))) : nullptr;
  if (w.buffer == nullptr) {
    logger_print(LOG_DEBUG, "PRETRIG_CODEC: p_malloc failed, buff_size = %d\n", int(size));
    give();
    return -1;
  }
  w.buffer_size = uint32_t(size);
  w.time = time;
  w.ms = ms % 1000;
  w.channel = channel;
  w.data_length = data_length;
  w.text_length = text_length;
  w.kind = kind;
  w.format = format;
  if (text_length) memcpy(w.buffer, text, text_length);
  if (data_length) memcpy(w.buffer + text_length, data, data_length);
  w.state = PRETRIG_WRITTEN;
  {
    os_irq_guard masked;
    s.write = next(s, s.write);
    if (s.held < s.count) s.held++;
  }
  give();
  return 0;
}

int pretrig_request_archive(int camera) {
  if (!g.queue_made) return -1;
  auto *message = static_cast<int *>(malloc(sizeof(int)));
  if (message == nullptr) return -1;
  *message = camera;
  void *p = message;
  if (OS_QUEUE_SEND_TRYWAIT(&g.queue, &p, sizeof p) != 0) {
    free(message);
    return -1;
  }
  return 0;
}

int pretrig_archive_camera(int camera) {
  logger_print(LOG_DEBUG, "PRETRIG_CODEC: archiver, starting archive for camera %d\n", camera);
  if (camera < 1 || camera > PRETRIG_CAMERAS || g.stores[camera - 1].slots == nullptr) {
    logger_print(LOG_DEBUG, "PRETRIG_CODEC: archiver, No pretrigger data for camera %d\n", camera);
    return 0;
  }
  store &s = g.stores[camera - 1];
  const uint32_t start_ms = timerfn_get_ms();
  int err = take();
  if (err != 0) {
    logger_print(LOG_DEBUG, "PRETRIG_CODEC: archiver, failed to get semaphore, err=%d\n", err);
    return 0;
  }
  int to_send = 0;
  {
    os_irq_guard masked;
    s.archiving = 1;
    s.sending = 1;
  }
  // The oldest picture not yet sent: the first written slot after the
  // write slot (the ring is in time order from there).
  int start = 0;
  if (s.slots[s.write].state != PRETRIG_EMPTY) {
    start = -1;
    for (int i = next(s, s.write), n = 0; n < s.count; i = next(s, i), n++)
      if (s.slots[i].state == PRETRIG_WRITTEN) {
        start = i;
        break;
      }
    s.slots[s.write].state = PRETRIG_ARCHIVED;  // the end mark
    if (start < 0) start = s.write;
  }
  for (int i = start, n = 0; n <= s.count && i != s.write; i = next(s, i), n++)
    if (s.slots[i].state == PRETRIG_WRITTEN) to_send++;
  s.read = start;
  give();

  int sent = 0;
  while (sent < to_send) {
    if (take() != 0) {
      logger_print(LOG_DEBUG, "PRETRIG_CODEC: archiver, failed to get semaphore, err=%d\n", -1);
      break;
    }
    slot &r = s.slots[s.read];
    if (r.state == PRETRIG_WRITTEN) {
      pretrig_picture_request req{};
      req.type = PRETRIG_REQUEST_TYPE;
      req.camera = uint32_t(r.channel + 1);
      req.mode = PRETRIG_MODE_PRETRIG | (sent == 0 ? PRETRIG_MODE_FIRST : 0) |
                 (sent + 1 == to_send ? PRETRIG_MODE_LAST : 0);
      req.time = r.time;
      req.milliseconds = r.ms;
      req.kind = r.kind;
      req.format = r.format;
      req.text_length = r.text_length;
      req.data_length = r.data_length;
      req.text = r.buffer;
      req.data = r.buffer + r.text_length;
      if (g.host) g.host(&req);
      r.state = PRETRIG_ARCHIVED;
      sent++;
    }
    s.read = next(s, s.read);
    give();
    if (sent % 100 == 0 && sent > 0 && sent < to_send) {
      logger_print(LOG_DEBUG, "PRETRIG_CODEC: pretrig pictures %d sent to host(%d mS)\n", sent,
                   int(timerfn_get_ms() - start_ms));
      OS_SLEEP(os_ticks_per_second() / 5);
    }
  }
  logger_print(LOG_DEBUG, "PRETRIG_CODEC: Total pretrig pictures %d sent to host(%d mS)\n", sent,
               int(timerfn_get_ms() - start_ms));
  os_irq_guard masked;
  s.held = 0;
  s.archiving = 0;
  s.sending = 0;
  return sent;
}

pretrig_store_info pretrig_store_state(int camera) {
  pretrig_store_info info{};
  if (camera < 1 || camera > PRETRIG_CAMERAS) return info;
  const store &s = g.stores[camera - 1];
  os_irq_guard masked;
  info.slots = s.slots ? s.count + 1 : 0;
  info.held = s.held;
  info.write_slot = s.write;
  info.read_slot = s.read;
  info.sending = s.sending;
  return info;
}

void pretrig_set_pictures(int camera, int32_t count) {
  if (camera < 1 || camera > PRETRIG_CAMERAS) return;
  g.pictures[camera - 1] = count;
  pretrig_update_buffers();
}

void pretrig_reset_for_test() {
  take();
  for (store &s : g.stores) free_store(s);
  for (int32_t &p : g.pictures) p = 0;
  give();
  g.host = nullptr;
  g.initialised = 0;
}
