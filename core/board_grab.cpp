// Grab-engine answers and the camera-detect callback list. g_cam_lock (a
// recursive OS mutex, so a callback may add another) guards g_callbacks;
// g_cam_started is set once, with interrupts masked.
#include "core/board_grab.h"

#include "core/board_io.h"
#include "core/board_video.h"
#include "core/log/logger.h"
#include "core/os/os.h"

namespace {
os_mutex g_cam_lock;
int g_cam_started;
cam_dtct_fn g_callbacks[CAM_DTCT_CALLBACKS];
}  // namespace

int platform_grab_true() { return 1; }
int platform_grab_identity(int value) { return value; }
int platform_grab_false() { return 0; }
int platform_grab_one(int) { return 1; }
int platform_grab_minus_one(int) { return -1; }

int platform_grab_check_video(int input, int arg) {
  const board_decoder_ops *ops = board_decoder_ops_get();
  if (ops->check_video_present == nullptr) return 0;
  return ops->check_video_present(input, arg, 0);
}

int platform_grab_complete(int, int value, void (*fn)(void *object, int value), void *object) {
  if (fn == nullptr) return 0;
  fn(object, value);
  return 1;
}

int platform_grab_select_input(int input, int b, int c, board_select_fn fn, void *user) {
  if (fn == nullptr) return 0;
  fn(user, b, c);
  const board_decoder_ops *ops = board_decoder_ops_get();
  if (ops->select_input) ops->select_input(input, c, fn, user);
  return 1;
}

int platform_grab_input_sense(int input) {
  if (input != 0) return 1;
  int level = board_io_get(BOARD_LINE_INPUT_SENSE) == 1 ? 1 : 0;
  return platform_vo_60hz ? level : !level;
}

int platform_map_camera(int camera) { return camera; }
int platform_map_channel(int channel) { return channel; }

int cam_dtct_init() {
  os_irq_guard masked;
  if (g_cam_started) return 0;
  if (os_mutex_create(&g_cam_lock, "cam_dtct") != 0) return -1;
  g_cam_started = 1;
  return 0;
}

int cam_dtct_is_initialised() {
  os_irq_guard masked;
  return g_cam_started;
}

int cam_dtct_stub(int) { return 0; }

int cam_dtct_add_callback(cam_dtct_fn fn) {
  if (fn == nullptr || !cam_dtct_is_initialised()) return -1;
  os_mutex_lock(&g_cam_lock);
  int result = -1;
  for (cam_dtct_fn &slot : g_callbacks) {
    if (slot == nullptr) {
      slot = fn;
      result = 0;
      break;
    }
  }
  os_mutex_unlock(&g_cam_lock);
  if (result != 0) logger_print(LOG_DEBUG, "CAM_DTCT: callback table full\n");
  return result;
}

void cam_dtct_notify(int camera, int state) {
  if (!cam_dtct_is_initialised()) return;
  os_mutex_lock(&g_cam_lock);
  for (int i = 0; i < CAM_DTCT_CALLBACKS && g_callbacks[i] != nullptr; i++)
    g_callbacks[i](camera, state);
  os_mutex_unlock(&g_cam_lock);
}

void cam_dtct_clear() {
  if (!cam_dtct_is_initialised()) return;
  os_mutex_lock(&g_cam_lock);
  for (cam_dtct_fn &slot : g_callbacks) slot = nullptr;
  os_mutex_unlock(&g_cam_lock);
}
