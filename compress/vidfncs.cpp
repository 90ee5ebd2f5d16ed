// Camera configuration variables and the per-image text block; see
// vidfncs.h.
#include "compress/vidfncs.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "capture/decoder.h"
#include "compress/camfail.h"
#include "compress/compress_links.h"
#include "compress/jfif.h"
#include "config/safe_defaults.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/mask64.h"

namespace {

struct list_entry {
  vidfncs_header_text_fn fn;
  list_entry *next;
};

struct state {
  int registered;
  int cameras;  // 0: the configuration's count
  int slave;
  uint32_t features;
  vidfncs_sources sources;

  uint32_t alias_base;
  uint32_t alias_last_cam;
  uint32_t alias_mask[2];
  uint32_t alias_number[VIDFNCS_CAMERAS_MAX];
  uint32_t alias_lowest, alias_highest;
  uint32_t cam_fail_report[2];
  uint32_t cam_fail_buzzer[2];
  uint32_t cam_fail_report_limit;
  int32_t cam_mode[VIDFNCS_CAMERAS_MAX];
  int32_t cam_colour[VIDFNCS_CAMERAS_MAX];
  int32_t cam_contrast[VIDFNCS_CAMERAS_MAX];
  uint32_t comb_filter[2];
  uint32_t live_cam[2];
  uint32_t sys_cams, sys_local_cams, sys_ip_cams;
  int32_t exclude_failed_cams;
  uint32_t tw9910_ckiller;
  int32_t cam_flip[VIDFNCS_CAMERAS_MAX];
  int32_t cam_mirror[VIDFNCS_CAMERAS_MAX];
  int32_t cam_wb_mode[VIDFNCS_CAMERAS_MAX];
  int32_t cam_auto_exp_mode[VIDFNCS_CAMERAS_MAX];
  int32_t cam_auto_exp_target[VIDFNCS_CAMERAS_MAX];
  char **c_title;  // the variable's table of title fields

  // Guarded by lock.
  int32_t privacy[VIDFNCS_CAMERAS_MAX][4];
  uint16_t activity[VIDFNCS_DECODER_CAMERAS][VIDFNCS_PROFILE_ROWS][VIDFNCS_ACT_WORDS];
  list_entry pool[VIDFNCS_LIST_POOL];
  int pool_used;
  list_entry *list;
};

state g;
os_lazy_mutex g_lock;

void lock() { os_lazy_mutex_lock(&g_lock, "vidfncs"); }
void unlock() { os_lazy_mutex_unlock(&g_lock); }

// Bounded writer: appends never pass the end; the text stays terminated.
struct writer {
  char *buf;
  size_t size;
  size_t len;

  void printf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (size == 0 || len + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + len, size - len, format, ap);
    va_end(ap);
    if (n < 0) return;
    len += size_t(n) < size - len ? size_t(n) : size - len - 1;
  }
  // Room for a contributor (room includes its NUL).
  char *pos() { return buf + len; }
  size_t room() const { return size > len ? size - len : 0; }
  void advance(int n) {
    if (n <= 0) return;
    size_t r = room();
    if (r == 0) return;
    len += size_t(n) < r ? size_t(n) : r - 1;
    buf[len] = '\0';
  }
  void add(vidfncs_text_fn fn, int camera) {
    if (fn != nullptr && room() > 1) advance(fn(camera, pos(), room()));
  }
};

int cameras() { return vidfncs_camera_count(); }

bool camera_ok(int camera) { return camera >= 1 && camera <= VIDFNCS_CAMERAS_MAX; }

void rebuild_alias() {
  uint32_t mask[2] = {0, 0};
  uint32_t lowest = 0, highest = 0;
  for (int c = 0; c < cameras(); c++) {
    uint32_t a = g.alias_number[c];
    if (a < 1) continue;
    mask64_set_bit(mask, c);
    if (lowest == 0 || a < lowest) lowest = a;
    if (a > highest) highest = a;
  }
  g.alias_mask[0] = mask[0];
  g.alias_mask[1] = mask[1];
  g.alias_lowest = lowest;
  g.alias_highest = highest;
  g.alias_last_cam = highest;
  for (int c = 1; c <= cameras(); c++) compress_set_alias_number(c, int32_t(g.alias_number[c - 1]));
}

void alias_changed(intptr_t, int, int, int) { rebuild_alias(); }

void cam_mode_changed(intptr_t, int, int index, int) {
  if (index >= 0 && index < VIDFNCS_CAMERAS_MAX) compress_set_cam_mode(index + 1, g.cam_mode[index]);
}

// Applies one value of each of the 32 decoder cameras through a broadcast.
void apply_each(const int32_t *values, int (*op)(int, int)) {
  for (int c = 1; c <= VIDFNCS_DECODER_CAMERAS; c++) op(c, values[c - 1]);
}

void colour_changed(intptr_t, int, int, int) { apply_each(g.cam_colour, dmsd_all_op4); }
void contrast_changed(intptr_t, int, int, int) { apply_each(g.cam_contrast, dmsd_all_op2); }
void flip_changed(intptr_t, int, int, int) { apply_each(g.cam_flip, dmsd_all_op29); }
void mirror_changed(intptr_t, int, int, int) { apply_each(g.cam_mirror, dmsd_all_op30); }
void wb_changed(intptr_t, int, int, int) { apply_each(g.cam_wb_mode, dmsd_all_op31); }
void auto_exp_mode_changed(intptr_t, int, int, int) { apply_each(g.cam_auto_exp_mode, dmsd_all_op32); }
void auto_exp_target_changed(intptr_t, int, int, int) { apply_each(g.cam_auto_exp_target, dmsd_all_op33); }

void comb_filter_changed(intptr_t, int, int, int) {
  logger_print(LOG_DEBUG, "VIDFNCS: setting camera comb filters to 0x%08X%08X\n", g.comb_filter[1],
               g.comb_filter[0]);
  dmsd_all_set_comb_filters(int(g.comb_filter[0]), int(g.comb_filter[1]));
}

bool is_local_camera(int camera) { return camera <= int(g.sys_local_cams); }

void apply_live_cam() {
  for (int c = 1; c <= cameras(); c++) {
    bool live = ((g.live_cam[(c - 1) / 32] >> ((c - 1) % 32)) & 1) != 0;
    int32_t &mode = g.cam_mode[c - 1];
    if (!live)
      mode = VIDFNCS_CAM_OFF;
    else if (mode == VIDFNCS_CAM_OFF)
      mode = is_local_camera(c) ? VIDFNCS_CAM_LOCAL : VIDFNCS_CAM_REMOTE;
    compress_set_cam_mode(c, mode);
  }
  if (g.sources.restart_record_domains) g.sources.restart_record_domains();
}

void live_cam_changed(intptr_t, int, int, int) { apply_live_cam(); }

const char *cam_fail_text(char *buffer, int size) {
  uint32_t mask[2];
  camfail_get_fail_mask(mask);
  snprintf(buffer, size_t(size), "%08X%08X", mask[1], mask[0]);
  return buffer;
}

const char *cam_fail_string_text(char *buffer, int size) {
  uint32_t mask[2];
  camfail_get_fail_mask(mask);
  if (mask64_to_range_text(mask, buffer, size_t(size)) < 0 && size > 0) buffer[0] = 0;
  return buffer;
}

void buzzer_changed(intptr_t, int, int, int) {
  logger_print(LOG_DEBUG, "VIDFNCS: camera fail buzzer mask 0x%08X%08X\n", g.cam_fail_buzzer[1],
               g.cam_fail_buzzer[0]);
}

constexpr uint32_t U_ARRAY = SV_UINT | SV_INDEXED;
constexpr uint32_t I_ARRAY = SV_INT | SV_INDEXED;

}  // namespace

void vidfncs_set_sources(const vidfncs_sources *sources) {
  lock();
  if (sources)
    g.sources = *sources;
  else
    g.sources = vidfncs_sources{};
  unlock();
}

void vidfncs_set_slave_codec(int slave) { g.slave = slave ? 1 : 0; }
int vidfncs_slave_codec() { return g.slave; }
void vidfncs_set_features(uint32_t features) { g.features = features; }

void vidfncs_set_camera_count(int n) { g.cameras = n < 0 ? 0 : n > VIDFNCS_CAMERAS_MAX ? VIDFNCS_CAMERAS_MAX : n; }

int vidfncs_camera_count() {
  int n = g.cameras > 0 ? g.cameras : safe_camera_count();
  return n < 1 ? 1 : n > VIDFNCS_CAMERAS_MAX ? VIDFNCS_CAMERAS_MAX : n;
}

void vidfncs_register_sysvars() {
  if (g.registered) return;
  g.registered = 1;
  const int n = cameras();
  g.sys_cams = uint32_t(n);
  g.sys_local_cams = uint32_t(n);
  g.sys_ip_cams = 0;
  for (int c = 0; c < VIDFNCS_CAMERAS_MAX; c++) {
    g.cam_auto_exp_target[c] = VIDFNCS_AUTO_EXP_TARGET_DEFAULT;
    g.cam_mode[c] = c < n ? VIDFNCS_CAM_LOCAL : VIDFNCS_CAM_OFF;
  }
  for (int c = 0; c < n; c++) mask64_set_bit(g.live_cam, c);
  for (int c = 1; c <= n; c++) compress_set_cam_mode(c, g.cam_mode[c - 1]);

  sv_create_system("alias_base", SV_UINT, &g.alias_base, 4, 1, alias_changed, 0);
  sv_create_system("alias_last_cam", SV_UINT | SV_READ_ONLY, &g.alias_last_cam, 4, 1, nullptr, 0);
  sv_create_system("alias_mask", U_ARRAY, g.alias_mask, 4, 2, alias_changed, 0);
  sv_create_system("alias_number", U_ARRAY | SV_BATCH, g.alias_number, 4, n, alias_changed, 0);
  sv_create_system("cam_fail", SV_F_TEXT | SV_READ_ONLY, reinterpret_cast<void *>(cam_fail_text), 0, 1,
                   nullptr, 0);
  sv_create_system("cam_fail_mask", U_ARRAY | SV_READ_ONLY, camfail_mask_storage(), 4, 2, nullptr, 0);
  sv_create_system("cam_fail_report", U_ARRAY, g.cam_fail_report, 4, 2, nullptr, 0);
  sv_create_system("cam_fail_string", SV_F_TEXT | SV_READ_ONLY,
                   reinterpret_cast<void *>(cam_fail_string_text), 0, 1, nullptr, 0);
  sv_create_system("cam_fail_buzzer", U_ARRAY, g.cam_fail_buzzer, 4, 2, buzzer_changed, 0);
  sv_create_system("cam_mode", I_ARRAY, g.cam_mode, 4, n, cam_mode_changed, 0);
  sv_create_system("cam_colour", I_ARRAY | SV_BATCH, g.cam_colour, 4, n, colour_changed, 0);
  sv_create_system("cam_contrast", I_ARRAY | SV_BATCH, g.cam_contrast, 4, n, contrast_changed, 0);
  sv_create_system("cam_fail_report_limit", SV_UINT, &g.cam_fail_report_limit, 4, 1, nullptr, 0);
  sv_create_system("comb_filter", U_ARRAY | SV_BATCH, g.comb_filter, 4, 2, comb_filter_changed, 0);
  g.c_title = sv_create_string_array(SV_SYSTEM, "c_title", n, VIDFNCS_TITLE_SIZE, 0, nullptr, 0);
  sv_create_system("live_cam", U_ARRAY | SV_BATCH | SV_READ_ONLY | SV_NO_STORE, g.live_cam, 4, 2,
                   live_cam_changed, 0);
  sv_create_system("sys_cams", SV_UINT | SV_READ_ONLY, &g.sys_cams, 4, 1, nullptr, 0);
  sv_create_system("sys_local_cams", SV_UINT | SV_READ_ONLY, &g.sys_local_cams, 4, 1, nullptr, 0);
  sv_create_system("sys_ip_cams", SV_UINT | SV_READ_ONLY, &g.sys_ip_cams, 4, 1, nullptr, 0);
  sv_create_system("exclude_failed_cams", I_ARRAY, &g.exclude_failed_cams, 4, 1, nullptr, 0);
  sv_create_system("tw9910_ckiller", SV_UINT, &g.tw9910_ckiller, 4, 1, nullptr, 0);
  sv_create_system("cam_flip", I_ARRAY | SV_BATCH, g.cam_flip, 4, n, flip_changed, 0);
  sv_create_system("cam_mirror", I_ARRAY | SV_BATCH, g.cam_mirror, 4, n, mirror_changed, 0);
  sv_create_system("cam_wb_mode", I_ARRAY | SV_BATCH, g.cam_wb_mode, 4, n, wb_changed, 0);
  sv_create_system("cam_auto_exp_mode", I_ARRAY | SV_BATCH, g.cam_auto_exp_mode, 4, n, auto_exp_mode_changed,
                   0);
  sv_create_system("cam_auto_exp_target", I_ARRAY | SV_BATCH, g.cam_auto_exp_target, 4, n,
                   auto_exp_target_changed, 0);
}

int vidfncs_build_image_text(char *buffer, size_t size, int camera, int kind, int profile_row,
                             const char *site_id, uint32_t *flags, uint32_t frame_number,
                             const char *analytics, int take_hint) {
  if (flags) *flags = 0;
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (!camera_ok(camera)) return 0;
  writer w{buffer, size, 0};
  lock();
  const vidfncs_sources s = g.sources;
  const bool master = !g.slave;
  const bool master_k1 = master && kind == 1;

  w.printf("Site-Id: %s\r\n", site_id ? site_id : "");
  char comments[JFIF_IMG_STATUS_MSG_SIZE];
  jfif_img_get_status_msg(comments, sizeof comments);
  if (comments[0]) w.printf("Comments: %s\r\n", comments);
  if (g.alias_number[camera - 1] >= 1) w.printf("Alias: %d\r\n", int(g.alias_number[camera - 1]));

  // The camera's image text.
  if (master && kind != 2) {
    if (s.image_text && w.room() > 1) {
      int new_lines = 0;
      w.advance(s.image_text(camera - 1, take_hint, w.pos(), w.room(), &new_lines));
      if (new_lines && flags) *flags |= VIDFNCS_FLAG_NEW_TEXT;
    }
  } else {
    w.add(s.stream_text, camera);
  }
  w.add(s.stream_text2, camera);
  for (list_entry *e = g.list; e != nullptr; e = e->next)
    if (w.room() > 1) w.advance(e->fn(camera, w.pos(), w.room()));

  w.add(master ? s.detector_text : s.vmd_zone_text, camera);

  if (master_k1) {
    w.add(s.activity_text, camera);
  } else if (camera <= VIDFNCS_DECODER_CAMERAS && profile_row >= 0 && profile_row < VIDFNCS_PROFILE_ROWS) {
    uint16_t *words = g.activity[camera - 1][profile_row];
    w.printf("Actmask:");
    for (int i = 0; i < VIDFNCS_ACT_WORDS; i++) {
      w.printf("0x%04X%s", unsigned(words[i]), i + 1 < VIDFNCS_ACT_WORDS ? "," : "\n");
      words[i] = 0;
    }
  }

  if (master_k1) {
    w.add(s.detector_state_text, camera);
  } else if (s.detector_state) {
    uint32_t st = s.detector_state(camera);
    if (st) w.printf("Detector-state: %08X\r\n", unsigned(st));
  }

  if (master_k1) {
    w.add(s.gps_text, camera);
  } else if ((g.features & VIDFNCS_FEATURE_GPS) && s.gps) {
    vidfncs_gps_text t{};
    if (s.gps(&t) == 1) {
      auto line = [&](const char *label, const char *v) {
        if (v && v[0]) w.printf("%s: %s\n", label, v);
      };
      line("GPSTime", t.time);
      line("Lat", t.lat);
      line("Long", t.lon);
      line("Speed", t.speed);
      line("Course", t.course);
      line("Zone", t.zone);
    }
  }

  if (!master || kind == 2) {
    const char *speed = s.speed ? s.speed() : nullptr;
    if ((g.features & VIDFNCS_FEATURE_SPEED) && speed && speed[0])
      w.printf("%s\n", speed);
    else
      w.add(s.vehicle_line, camera);
  }

  if (master_k1) {
    w.add(s.radar_text, camera);
  } else if (g.features & VIDFNCS_FEATURE_RADAR) {
    const char *radar = s.radar ? s.radar() : nullptr;
    if (radar && radar[0]) w.printf("RADAR: %s\n", radar);
  }

  if (master_k1) {
    w.add(s.vehicle_data_text, camera);
  } else if ((g.features & VIDFNCS_FEATURE_EVENT_LOG) && s.event_log_line) {
    for (int i = 0; i < 3; i++) {
      const char *l = s.event_log_line(i);
      if (l && l[0]) w.printf("%s\r\n", l);
    }
  }

  if (master_k1)
    w.add(s.zone_text, camera);
  else
    w.printf("Active-zones: %d\r\n", s.active_zones ? s.active_zones() : 0);

  const int32_t *z = g.privacy[camera - 1];
  if (z[0] != z[2] && z[1] != z[3])
    w.printf("PrivZone:%0.2f,%0.2f,%0.2f,%0.2f\r\n", z[0] / 10.0, z[1] / 10.0, z[2] / 10.0, z[3] / 10.0);

  w.printf("FrameNum: %08lu\r\n", static_cast<unsigned long>(frame_number));

  if (analytics != nullptr) {
    if (s.analytics_lines && w.room() > 1) w.advance(s.analytics_lines(camera, analytics, w.pos(), w.room()));
  } else {
    if (s.analytics_forensics && s.analytics_forensics(camera) == 1) w.printf("VSD:ForensicsMode,1\r\n");
    if (s.analytics_paused && s.analytics_paused(camera)) w.printf("Analytics: Paused\r\n");
  }
  unlock();
  return int(w.len);
}

void vidfncs_set_camera_title(int camera, const char *title) {
  if (camera < 1 || camera > cameras() || g.c_title == nullptr || title == nullptr) return;
  lock();
  char *field = g.c_title[camera - 1];
  strncpy(field, title, VIDFNCS_TITLE_SIZE - 1);
  field[VIDFNCS_TITLE_SIZE - 1] = '\0';
  unlock();
  sysvar_changed("c_title");
}

void vidfncs_get_camera_title(int camera, char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (camera < 1 || camera > cameras() || g.c_title == nullptr) return;
  lock();
  snprintf(out, size, "%.*s", VIDFNCS_TITLE_SIZE - 1, g.c_title[camera - 1]);
  unlock();
}

int vidfncs_add_header_text_func(vidfncs_header_text_fn fn) {
  if (fn == nullptr) return 0;
  lock();
  if (g.pool_used >= VIDFNCS_LIST_POOL) {
    unlock();
    return 0;
  }
  list_entry *e = &g.pool[g.pool_used++];
  e->fn = fn;
  e->next = nullptr;
  if (g.list == nullptr) {
    logger_print(LOG_DEBUG, "VIDFNCS: Adding first list entry\n");
    g.list = e;
  } else {
    logger_print(LOG_DEBUG, "VIDFNCS: Adding another list entry\n");
    list_entry *last = g.list;
    while (last->next) last = last->next;
    last->next = e;
  }
  unlock();
  return 1;
}

int32_t vidfncs_cam_mode(int camera) { return camera_ok(camera) ? g.cam_mode[camera - 1] : 0; }

void vidfncs_set_cam_mode(int camera, int32_t mode) {
  if (!camera_ok(camera)) return;
  g.cam_mode[camera - 1] = mode;
  compress_set_cam_mode(camera, mode);
  sysvar_changed("cam_mode");
}

int32_t vidfncs_alias_number(int camera) { return camera_ok(camera) ? int32_t(g.alias_number[camera - 1]) : 0; }

void vidfncs_live_cam_mask(uint32_t out[2]) {
  os_irq_guard masked;
  out[0] = g.live_cam[0];
  out[1] = g.live_cam[1];
}

void vidfncs_add_live_cam(int camera) {
  if (!camera_ok(camera)) return;
  {
    os_irq_guard masked;
    mask64_set_bit(g.live_cam, camera - 1);
  }
  apply_live_cam();
  sysvar_changed("live_cam");
  sysvar_changed("cam_mode");
}

void vidfncs_set_privacy_zone(int camera, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!camera_ok(camera)) return;
  lock();
  int32_t *z = g.privacy[camera - 1];
  z[0] = x1, z[1] = y1, z[2] = x2, z[3] = y2;
  unlock();
}

void vidfncs_set_activity_word(int camera, int row, int index, uint16_t value) {
  if (camera < 1 || camera > VIDFNCS_DECODER_CAMERAS || row < 0 || row >= VIDFNCS_PROFILE_ROWS || index < 0 ||
      index >= VIDFNCS_ACT_WORDS)
    return;
  lock();
  g.activity[camera - 1][row][index] = value;
  unlock();
}

void vidfncs_reset_for_test() {
  lock();
  char **titles = g.c_title;
  int registered = g.registered;
  int32_t modes[VIDFNCS_CAMERAS_MAX];
  memcpy(modes, g.cam_mode, sizeof modes);
  uint32_t live[2] = {g.live_cam[0], g.live_cam[1]};
  g.sources = vidfncs_sources{};
  g.slave = 0;
  g.features = 0;
  memset(g.alias_number, 0, sizeof g.alias_number);
  memset(g.privacy, 0, sizeof g.privacy);
  memset(g.activity, 0, sizeof g.activity);
  g.pool_used = 0;
  g.list = nullptr;
  // Registered storage stays registered (the store keeps its address).
  g.registered = registered;
  g.c_title = titles;
  if (titles)
    for (int c = 0; c < cameras(); c++) titles[c][0] = '\0';
  memcpy(g.cam_mode, modes, sizeof modes);
  g.live_cam[0] = live[0];
  g.live_cam[1] = live[1];
  unlock();
  rebuild_alias();
}
