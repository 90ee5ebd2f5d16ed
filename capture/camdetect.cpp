// The camera-detect service; see camdetect.h.
#include "capture/camdetect.h"

#include <mutex>

#include "capture/decoder.h"
#include "core/board_grab.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"

namespace {

struct state {
  int started = 0;
  int cameras = 0;
  int period = CAMDETECT_DEFAULT_PERIOD;
  int stop = 0;
  int thread_running = 0;
  camdetect_probe_fn probe = nullptr;
  int cam_state[CAMDETECT_CAMERAS_MAX] = {};
  int mode[CAMDETECT_CAMERAS_MAX] = {};
};

state g;

bool camera_ok(int camera) { return camera >= 1 && camera <= CAMDETECT_CAMERAS_MAX; }

void poll_thread(int, void *) {
  for (;;) {
    int period;
    {
      os_irq_guard masked;
      if (g.stop) break;
      period = g.period;
    }
    camdetect_poll();
    // Sleep in short steps so a shorter period takes effect soon.
    for (int t = 0; t < period; t++) {
      {
        os_irq_guard masked;
        if (g.stop || g.period < period) break;
      }
      OS_SLEEP(1);
    }
  }
  {
    os_irq_guard masked;
    g.thread_running = 0;
  }
}

}  // namespace

int camdetect_decoder_probe(int camera) {
  if (dmsd_find_ops(0) == nullptr) return -1;  // no decoder on this board
  uint32_t mask = dmsd_get_chan_mask();
  if (mask == 0) {
    if (camera != 1) return -1;
  } else if (camera > 32 || ((mask >> (camera - 1)) & 1) == 0) {
    return -1;
  }
  int present = dmsd_check_video_present(0, camera - 1, 1);
  if (present < 0) return -1;
  return present > 0 ? 1 : 0;
}

int camdetect_init(int cameras) {
  if (cameras < 0) cameras = 0;
  if (cameras > CAMDETECT_CAMERAS_MAX) cameras = CAMDETECT_CAMERAS_MAX;
  {
    os_irq_guard masked;
    g.cameras = cameras;
    if (g.started) return 0;
  }
  if (cam_dtct_init() != 0) return -1;
  {
    os_irq_guard masked;
    g.started = 1;
    g.stop = 0;
    g.thread_running = 1;
  }
  if (ztthread_create("CAM_DTCT_TASK", poll_thread, 0, nullptr, 16384, 10) == nullptr) {
    logger_print(LOG_DEBUG, "CAM_DTCT: failed to create the detect task\n");
    os_irq_guard masked;
    g.thread_running = 0;
    return -1;
  }
  return 0;
}

int camdetect_add_callback(camdetect_callback_fn fn) { return cam_dtct_add_callback(fn); }

int camdetect_state(int camera) {
  if (!camera_ok(camera)) return CAMDETECT_UNKNOWN;
  os_irq_guard masked;
  return g.cam_state[camera - 1];
}

void camdetect_set_detect_mode(int camera, int mode) {
  if (!camera_ok(camera)) return;
  os_irq_guard masked;
  g.mode[camera - 1] = mode;
}

int camdetect_detect_mode(int camera) {
  if (!camera_ok(camera)) return 0;
  os_irq_guard masked;
  return g.mode[camera - 1];
}

void camdetect_set_poll_period(int ticks) {
  os_irq_guard masked;
  g.period = ticks < 1 ? 1 : ticks;
}

int camdetect_poll_period() {
  os_irq_guard masked;
  return g.period;
}

void camdetect_set_probe(camdetect_probe_fn probe) {
  os_irq_guard masked;
  g.probe = probe;
}

void camdetect_poll() {
  // One round at a time: the reports of a round are never mixed with
  // another caller's.
  static std::mutex round;
  std::lock_guard<std::mutex> one_round(round);
  int cameras;
  camdetect_probe_fn probe;
  {
    os_irq_guard masked;
    cameras = g.cameras;
    probe = g.probe ? g.probe : camdetect_decoder_probe;
  }
  for (int c = 1; c <= cameras; c++) {
    int present = probe(c);
    int st = present < 0 ? CAMDETECT_UNKNOWN : present ? CAMDETECT_VIDEO : CAMDETECT_NO_VIDEO;
    {
      os_irq_guard masked;
      g.cam_state[c - 1] = st;
    }
    if (st != CAMDETECT_UNKNOWN) cam_dtct_notify(c, st == CAMDETECT_VIDEO ? CAMDETECT_PRESENT : CAMDETECT_LOST);
  }
}

void camdetect_reset_for_test() {
  int running;
  {
    os_irq_guard masked;
    g.stop = 1;
    running = g.thread_running;
  }
  for (int i = 0; i < 500 && running; i++) {
    OS_SLEEP(1);
    os_irq_guard masked;
    running = g.thread_running;
  }
  cam_dtct_clear();
  os_irq_guard masked;
  g.started = 0;
  g.stop = 0;
  g.cameras = 0;
  g.period = CAMDETECT_DEFAULT_PERIOD;
  g.probe = nullptr;
  for (int &s : g.cam_state) s = CAMDETECT_UNKNOWN;
  for (int &m : g.mode) m = 0;
}
