// PLACEHOLDERS for values owned by subsystems not built yet (see
// compress_links.h). Each word is read and written with interrupts masked.
#include "compress/compress_links.h"

#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

uint32_t g_zone_active = 0;
uint32_t g_alm_active_low = 0;
int32_t g_cam_mode[COMPRESS_LINK_CAMERAS];
bool g_cam_mode_set[COMPRESS_LINK_CAMERAS];
int32_t g_alias[COMPRESS_LINK_CAMERAS];
int g_pretrig_queue[2] = {-1, -1};

constexpr int32_t CAM_MODE_LOCAL = 2;

bool camera_ok(int camera) { return camera >= 1 && camera <= COMPRESS_LINK_CAMERAS; }

}  // namespace

uint32_t compress_zone_active() {
  os_irq_guard masked;
  return g_zone_active;
}

void compress_set_zone_active(uint32_t mask) {
  os_irq_guard masked;
  g_zone_active = mask;
}

uint32_t compress_alm_active_low() {
  os_irq_guard masked;
  return g_alm_active_low;
}

void compress_set_alm_active_low(uint32_t mask) {
  os_irq_guard masked;
  g_alm_active_low = mask;
}

int32_t compress_cam_mode(int camera) {
  if (!camera_ok(camera)) return 0;
  os_irq_guard masked;
  return g_cam_mode_set[camera - 1] ? g_cam_mode[camera - 1] : CAM_MODE_LOCAL;
}

void compress_set_cam_mode(int camera, int32_t mode) {
  if (!camera_ok(camera)) return;
  os_irq_guard masked;
  g_cam_mode[camera - 1] = mode;
  g_cam_mode_set[camera - 1] = true;
}

int32_t compress_alias_number(int camera) {
  if (!camera_ok(camera)) return 0;
  os_irq_guard masked;
  return g_alias[camera - 1];
}

void compress_set_alias_number(int camera, int32_t alias) {
  if (!camera_ok(camera)) return;
  os_irq_guard masked;
  g_alias[camera - 1] = alias;
}

int compress_pretrig_queue(int index) {
  if (index < 0 || index > 1) return -1;
  os_irq_guard masked;
  return g_pretrig_queue[index];
}

void compress_set_pretrig_queue(int index, int handle) {
  if (index < 0 || index > 1) return;
  os_irq_guard masked;
  g_pretrig_queue[index] = handle;
}

int compress_slave_stream_request(int camera, const uint32_t params[19]) {
  (void)params;
  logger_print(LOG_DEBUG, "IMGREQUEST: stream request for camera %d not sent: no stream layer\n", camera);
  return -1;
}
