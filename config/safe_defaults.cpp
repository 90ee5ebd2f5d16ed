// System-wide defaults, their system variables and accessors (see
// safe_defaults.h).
#include "config/safe_defaults.h"

#include <stdio.h>
#include <string.h>

#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "drivers/rtc_drv.h"

uint32_t contrast_level[SAFE_CAMERAS_MAX];
int32_t current_dst;
char formpages[SAFE_TEXT_LEN];
uint32_t high_size;
uint32_t last_julian;
uint32_t light_level[SAFE_CAMERAS_MAX];
uint32_t log_connections;
uint32_t low_contrast_detect_enable[2];
uint32_t low_light_detect_enable[2];
uint32_t low_contrast_level[SAFE_CAMERAS_MAX];
uint32_t low_light_level[SAFE_CAMERAS_MAX];
uint32_t low_size;
uint32_t med_size;
uint32_t run_secs;
uint32_t total_secs;
uint32_t start_julian;
uint32_t sys_cam_mask[2];
uint32_t term_on[2];
uint32_t tx_image_buffers;
uint32_t tx_image_buffers_eth1;
uint32_t tx_rate;
uint32_t tx_rate_eth1;
char vid_std[SAFE_VID_STD_LEN];
char webpages[SAFE_TEXT_LEN];

namespace {

bool g_registered = false;
uint32_t g_alarm_mask[2][2];
uint32_t g_event_mask[2];
void (*g_recorder_signal)() = nullptr;
uint32_t g_contrast_state = 0;
uint16_t g_flags = 0;
os_event_flag *g_signal_owner = nullptr;
factory_reset_fn g_reset_hooks[SAFE_RESET_HOOKS + 1];  // the last stays 0
safe_rec_values g_rec = {20000, 20000, {}, {}};

// Stand-in MTU calls until the network layer sets its own: the requested
// value is recorded, as an unprivileged host cannot change interfaces.
int g_host_mtu[2] = {SAFE_MTU_MAX, SAFE_MTU_MAX};
int host_mtu_set(int port, int mtu) {
  if (port < 0 || port > 1) return 19;
  g_host_mtu[port] = mtu;
  return 0;
}
int host_mtu_get(int port, int *mtu) {
  if (port < 0 || port > 1 || !mtu) return 19;
  *mtu = g_host_mtu[port];
  return 0;
}
const safe_net_ops g_host_net = {.mtu_set = host_mtu_set, .mtu_get = host_mtu_get};
const safe_net_ops *g_net = &g_host_net;

void mask_and(uint32_t out[2], const uint32_t other[2]) {
  if (sys_cam_mask[0] == 0 && sys_cam_mask[1] == 0) safe_init_cam_mask();
  out[0] = sys_cam_mask[0] & other[0];
  out[1] = sys_cam_mask[1] & other[1];
}

// term_on is written in one batch: both words go back to their RTC RAM
// variables.
void term_on_changed(intptr_t, int, int, int) {
  rtc_drv_write_var(RTC_VAR_TERM_ON_LOW, term_on[0]);
  rtc_drv_write_var(RTC_VAR_TERM_ON_HIGH, term_on[1]);
}

struct var_row {
  const char *name;
  uint32_t type;
  void *value;
  int size;
  int count;  // 0: one per camera
  sv_change_fn callback;
};

void register_variables(int cameras) {
  const int per_camera = cameras > 0 ? cameras : 1;
  const var_row rows[] = {
      {"contrast_level", 0x3002, contrast_level, 4, 0, nullptr},
      {"current_dst", 0x9001, &current_dst, 4, 1, nullptr},
      {"formpages", 0x9, formpages, SAFE_TEXT_LEN, 1, nullptr},
      {"high_size", 0x2, &high_size, 4, 1, nullptr},
      {"last_julian", 0x8002, &last_julian, 4, 1, nullptr},
      {"light_level", 0xa002, light_level, 4, 0, nullptr},
      {"log_connections", 0x2, &log_connections, 4, 1, nullptr},
      {"low_contrast_detect_enable", 0x2002, low_contrast_detect_enable, 4, 2, nullptr},
      {"low_light_detect_enable", 0x2002, low_light_detect_enable, 4, 2, nullptr},
      {"low_contrast_level", 0x2002, low_contrast_level, 4, 0, nullptr},
      {"low_light_level", 0x2002, low_light_level, 4, 0, nullptr},
      {"low_size", 0x2, &low_size, 4, 1, nullptr},
      {"med_size", 0x2, &med_size, 4, 1, nullptr},
      {"run_secs", 0x8002, &run_secs, 4, 1, nullptr},
      {"total_secs", 0x8002, &total_secs, 4, 1, nullptr},
      {"start_julian", 0x8002, &start_julian, 4, 1, nullptr},
      {"sys_cam_mask", 0xb002, sys_cam_mask, 4, 2, nullptr},
      {"term_on", 0x28002, term_on, 4, 2, term_on_changed},
      {"tx_image_buffers", 0x2, &tx_image_buffers, 4, 1, nullptr},
      {"tx_image_buffers_eth1", 0x2, &tx_image_buffers_eth1, 4, 1, nullptr},
      {"tx_rate", 0x2, &tx_rate, 4, 1, nullptr},
      {"tx_rate_eth1", 0x2, &tx_rate_eth1, 4, 1, nullptr},
      {"vid_std", 0x1009, vid_std, SAFE_VID_STD_LEN, 1, nullptr},
      {"webpages", 0x9, webpages, SAFE_TEXT_LEN, 1, nullptr},
  };
  for (const var_row &r : rows) {
    if (!sv_create_system(r.name, r.type, r.value, r.size, r.count ? r.count : per_camera,
                          r.callback, 0))
      logger_print(LOG_DEBUG, "SAFE: failed to register %s\n", r.name);
  }
}

void set_config_defaults(config_block *cfg, int cameras) {
  cfg->utc_offset = 0;
  cfg->locale[0] = 0;
  const uint8_t *boot = eeprom_held_boot_data();
  if (memcmp(boot + EEPROM_BOOT_MAGIC, "OK", 2) == 0) {
    memcpy(cfg->site_name, boot + EEPROM_BOOT_SITE_NAME, EEPROM_BOOT_SITE_LEN);
    cfg->site_name[EEPROM_BOOT_SITE_LEN] = 0;
  }
  snprintf(cfg->model, sizeof cfg->model, "Unknown");
  for (int i = 0; i < CFG_TITLES; i++) {
    memset(cfg->cam_title[i], 0, CFG_TITLE_LEN);
    if (i < cameras) snprintf(cfg->cam_title[i], CFG_TITLE_LEN, "Camera %d", i + 1);
  }
  // Zone n watches camera n until the recorder's zone map says otherwise.
  for (int i = 0; i < CFG_ZONES; i++) {
    cfg_zone &z = cfg->zones[i];
    memset(&z, 0, sizeof z);
    snprintf(z.name, sizeof z.name, "Zone %d", i + 1);
    z.camera_mask[i / 32] = 1u << (i % 32);
    z.word_a = 2;
    z.word_b = 10;
  }
  for (int i = 0; i < CFG_AUDIO_NAMES; i++)
    snprintf(cfg->audio_name[i], CFG_AUDIO_NAME_LEN, "Audio%d", i + 1);
  for (int i = 0; i < CFG_INPUTS; i++) cfg->input_number[i] = uint8_t(i + 1);
  snprintf(cfg->alarm_db_path, sizeof cfg->alarm_db_path, "dbase/alarm.dbf");
  bool network_only = cfg->cfg_no_local_video != 0 || cfg->sys_local_cams == 0;
  for (int i = 0; i < CFG_REC_PROFILES; i++)
    cfg->rec_profile[i] = !network_only && i < cameras ? 2 : 0;
  cfg->image_size_words[0] = cfg->image_size_words[1] = 20000;
  cfg->words_160[0] = cfg->words_160[1] = 160;
  cfg->word_255 = 255;
  cfg->word_16 = 16;
  cfg->max_count = network_only ? 96 : 1;
  cfg->mtu_eth0 = cfg->mtu_eth1 = SAFE_MTU_MAX;
  if (cfg->image_width == 0 || cfg->image_height == 0) {
    cfg->image_width = 640;
    cfg->image_height = 640;
  }
  cfg->image2_width = 512;
  cfg->image2_height = 480;
  cfg->period_60 = 60;
  cfg->period_180 = 180;
  cfg->tick_interval = uint32_t(250 / os_ms_per_tick());
}

int set_mtu(int port, int mtu, uint32_t *kept) {
  if (mtu > SAFE_MTU_MAX) mtu = SAFE_MTU_MAX;
  if (mtu < SAFE_MTU_MIN) mtu = SAFE_MTU_SMALL;
  const safe_net_ops *ops = g_net;
  int rc = ops && ops->mtu_set ? ops->mtu_set(port, mtu) : 19;
  if (rc == 0) *kept = uint32_t(mtu);
  return rc;
}

int get_mtu(int port, const char *format) {
  const safe_net_ops *ops = g_net;
  int mtu = 0;
  int rc = ops && ops->mtu_get ? ops->mtu_get(port, &mtu) : 19;
  if (rc != 0) {
    logger_print(LOG_DEBUG, format, rc, strerror(rc));
    return 0;
  }
  return mtu;
}

}  // namespace

int safe_camera_count() {
  int n = g_config.sys_local_cams;
  if (n < 0) return 0;
  return n > SAFE_CAMERAS_MAX ? SAFE_CAMERAS_MAX : n;
}

void safe_init_defaults() {
  int cameras = safe_camera_count();
  memset(contrast_level, 0, sizeof contrast_level);
  memset(light_level, 0, sizeof light_level);
  memset(low_contrast_level, 0, sizeof low_contrast_level);
  memset(low_light_level, 0, sizeof low_light_level);
  current_dst = 0;
  snprintf(formpages, sizeof formpages, "frmpages");
  snprintf(webpages, sizeof webpages, "webpages");
  high_size = 20000;
  med_size = 12000;
  low_size = 6000;
  last_julian = run_secs = total_secs = start_julian = 0;
  log_connections = 0;
  low_contrast_detect_enable[0] = low_contrast_detect_enable[1] = 0;
  low_light_detect_enable[0] = low_light_detect_enable[1] = 0;
  tx_image_buffers = tx_image_buffers_eth1 = 3;
  tx_rate = 1000;
  tx_rate_eth1 = 0;
  const uint8_t *cal = eeprom_held_calibration();
  snprintf(vid_std, sizeof vid_std, "%s", cal[EEPROM_CAL_VIDEO_STD] ? "NTSC" : "PAL");
  rtc_drv_read_var(RTC_VAR_TERM_ON_LOW, &term_on[0]);
  rtc_drv_read_var(RTC_VAR_TERM_ON_HIGH, &term_on[1]);
  set_config_defaults(&g_config, cameras);
  safe_init_cam_mask();
  if (!g_registered) {
    g_registered = true;
    register_variables(cameras);
  }
}

void safe_init_cam_mask() {
  int n = safe_camera_count();
  sys_cam_mask[0] = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
  sys_cam_mask[1] = n >= 64 ? 0xFFFFFFFFu : n > 32 ? (1u << (n - 32)) - 1 : 0;
  logger_print(LOG_DEBUG, "SAFE: sys cam mask 0x%x:0x%x, cameras %d\n", sys_cam_mask[1],
               sys_cam_mask[0], n);
}

void safe_installed_cam_mask(uint32_t out[2]) {
  if (safe_camera_count() == 1) {
    out[0] = out[1] = 0xFFFFFFFFu;
    return;
  }
  out[0] = out[1] = 0;
  for (int i = 0; i < CFG_REC_PROFILES; i++)
    if (g_config.rec_profile[i]) out[i / 32] |= 1u << (i % 32);
}

void safe_active_cam_mask(uint32_t out[2]) {
  uint32_t installed[2];
  safe_installed_cam_mask(installed);
  mask_and(out, installed);
}

void safe_low_light_cam_mask(uint32_t out[2]) { mask_and(out, low_light_detect_enable); }

void safe_low_contrast_cam_mask(uint32_t out[2]) { mask_and(out, low_contrast_detect_enable); }

void safe_alarm_cam_mask(uint32_t out[2]) {
  uint32_t either[2] = {g_alarm_mask[0][0] | g_alarm_mask[1][0],
                        g_alarm_mask[0][1] | g_alarm_mask[1][1]};
  mask_and(out, either);
}

void safe_event_cam_mask(uint32_t out[2]) { mask_and(out, g_event_mask); }

void safe_set_alarm_cam_mask(const uint32_t mask[2], int kind) {
  if (!mask || (kind != 1 && kind != 2)) return;
  g_alarm_mask[kind - 1][0] = mask[0];
  g_alarm_mask[kind - 1][1] = mask[1];
  if (g_recorder_signal) g_recorder_signal();
}

void safe_set_event_cam_mask(const uint32_t mask[2]) {
  if (!mask) return;
  g_event_mask[0] = mask[0];
  g_event_mask[1] = mask[1];
}

void safe_set_recorder_signal(void (*signal)()) { g_recorder_signal = signal; }

int32_t safe_utc_offset() { return g_config.utc_offset; }
int32_t safe_utc_offset_secs() { return g_config.utc_offset; }
const char *safe_locale() { return g_config.locale; }
const char *safe_site_id() { return g_config.site_name; }

const char *safe_camera_title(int n) {
  if (n < 0 || n >= CFG_TITLES) return "";
  return g_config.cam_title[n];
}

uint32_t safe_tx_rate(int port) {
  if (port == 0) return 0;
  return port == 2 ? tx_rate_eth1 : tx_rate;
}

uint32_t safe_tx_image_buffers(int port) {
  if (port == 0) return 3;
  return port == 2 ? tx_image_buffers_eth1 : tx_image_buffers;
}

void safe_set_light_level(int camera, uint32_t level) {
  if (camera >= 0 && camera < SAFE_CAMERAS_MAX) light_level[camera] = level;
}

void safe_set_contrast_level(int camera, uint32_t level) {
  if (camera >= 0 && camera < SAFE_CAMERAS_MAX) contrast_level[camera] = level;
}

int safe_low_contrast(int camera) {
  if (camera < 0 || camera >= SAFE_CAMERAS_MAX) return 0;
  if (!(low_contrast_detect_enable[camera / 32] >> (camera % 32) & 1)) return 0;
  return low_contrast_level[camera] >= contrast_level[camera] ? 1 : 0;
}

int safe_low_contrast_changed(int camera) {
  if (camera < 0 || camera >= 32) return 0;
  uint32_t bit = 1u << camera;
  uint32_t now = safe_low_contrast(camera) ? bit : 0;
  if ((g_contrast_state & bit) == now) return 0;
  g_contrast_state = (g_contrast_state & ~bit) | now;
  return 1;
}

void safe_set_net_ops(const safe_net_ops *ops) { g_net = ops ? ops : &g_host_net; }

int safe_set_mtu_eth0(int mtu) { return set_mtu(0, mtu, &g_config.mtu_eth0); }
int safe_set_mtu_eth1(int mtu) { return set_mtu(1, mtu, &g_config.mtu_eth1); }
int safe_mtu_eth0() { return get_mtu(0, "SAFE: error getting MTU for Eth0: %d/%s\n"); }
int safe_mtu_eth1() { return get_mtu(1, "SAFE: error getting MTU for Eth1: %d/%s\n"); }

void safe_set_tick_interval_ms(uint32_t ms) {
  g_config.tick_interval = ms / uint32_t(os_ms_per_tick());
}

uint32_t safe_tick_interval_ms() { return g_config.tick_interval * uint32_t(os_ms_per_tick()); }

uint32_t safe_period_180_ticks() {
  return g_config.period_180 * uint32_t(os_ticks_per_second());
}

void safe_set_rec_values(const safe_rec_values *values) {
  if (values) g_rec = *values;
}

uint32_t safe_rec_size_now() {
  bool alarm = (g_alarm_mask[0][0] | g_alarm_mask[0][1] | g_alarm_mask[1][0] |
                g_alarm_mask[1][1]) != 0;
  return alarm ? g_rec.alarm_size : g_rec.normal_size;
}

uint32_t safe_camera_rec_res(int n) {
  if (n < 1 || n > 32) return 0;
  int bit = n - 1;
  bool alarm = ((g_alarm_mask[0][bit / 32] | g_alarm_mask[1][bit / 32]) >> (bit % 32)) & 1;
  return alarm ? g_rec.alarm_res[bit] : g_rec.normal_res[bit];
}

void safe_flag_set(int bit) {
  if (bit >= 0 && bit < 16) g_flags = uint16_t(g_flags | (1u << bit));
}

void safe_flag_clear(int bit) {
  if (bit >= 0 && bit < 16) g_flags = uint16_t(g_flags & ~(1u << bit));
}

uint16_t safe_flags() { return g_flags; }

void safe_set_signal_owner(os_event_flag *flag) { g_signal_owner = flag; }

void safe_signal() {
  os_event_flag *flag = g_signal_owner;
  if (flag) os_event_flag_set(flag, 1u << 1, OS_FLAG_OR);
}

int factory_reset_hook_register(factory_reset_fn callback) {
  if (!callback) return -1;
  os_irq_guard masked;
  for (int i = 0; i < SAFE_RESET_HOOKS; i++) {
    if (!g_reset_hooks[i]) {
      g_reset_hooks[i] = callback;
      return 0;
    }
  }
  return -1;
}

intptr_t factory_reset_run(intptr_t argument) {
  intptr_t value = argument;
  for (int i = 0; i < SAFE_RESET_HOOKS && g_reset_hooks[i]; i++) value = g_reset_hooks[i](value);
  return value;
}

void factory_reset_clear() {
  os_irq_guard masked;
  memset(g_reset_hooks, 0, sizeof g_reset_hooks);
}

// ---- text-input filters -----------------------------------------------------------------

namespace {

// The common rules; returns the character to go on with, or a result.
// *done is set when the result is final.
int filter_common(int c, safe_filter_state *s, bool *done) {
  *done = false;
  if (c == '\r' || c == '\n') {
    *done = true;
    if (s->eol == 0) {
      s->eol = c;
      s->repeats = 0;
      return c;
    }
    if (c == s->eol) {
      if (s->repeats < 3) {
        s->repeats++;
        return SAFE_FILTER_EOL;
      }
      s->repeats = 0;  // a fourth repeat starts a new line
      return c;
    }
    s->eol = 0;  // the other line-end character closes the run
    s->repeats = 0;
    return SAFE_FILTER_EOL;
  }
  s->eol = 0;
  s->repeats = 0;
  return c == '\t' ? ' ' : c;
}

bool printable(int c) { return c >= 0x20 && c < 0x7F; }

int filter_printable(int c, safe_filter_state *s) {
  bool done;
  c = filter_common(c, s, &done);
  return done || printable(c) ? c : SAFE_FILTER_DROP;
}

int filter_numeric(int c, safe_filter_state *s) {
  bool done;
  c = filter_common(c, s, &done);
  return done || (c >= '0' && c <= '9') || c == '.' ? c : SAFE_FILTER_DROP;
}

int filter_upper(int c, safe_filter_state *s) {
  bool done;
  c = filter_common(c, s, &done);
  if (done) return c;
  if (!printable(c)) return SAFE_FILTER_DROP;
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

int filter_alnum(int c, safe_filter_state *s) {
  bool done;
  c = filter_common(c, s, &done);
  bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return done || ok ? c : SAFE_FILTER_DROP;
}

int filter_upper_fields(int c, safe_filter_state *s) {
  bool done;
  c = filter_common(c, s, &done);
  if (done) return c;
  if (!printable(c)) return SAFE_FILTER_DROP;
  if (c >= 'A' && c <= 'Z') s->field = c;
  return c;
}

int filter_jc_fields(int c, safe_filter_state *s) {
  bool done;
  c = filter_common(c, s, &done);
  if (done) return c;
  if (!printable(c)) return SAFE_FILTER_DROP;
  if (c == 'J' || c == 'C') s->field = c;
  return c;
}

const safe_text_filter_fn g_filters[SAFE_FILTERS] = {
    filter_printable, filter_numeric,      filter_upper,
    filter_alnum,     filter_upper_fields, filter_jc_fields,
};

}  // namespace

safe_text_filter_fn safe_text_filter(int index) {
  if (index < 0 || index >= SAFE_FILTERS) return nullptr;
  return g_filters[index];
}
