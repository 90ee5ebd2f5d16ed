// Web page version variables and the posting and reading of system events.
//
// The version variables are written through the store (its lock guards
// them); the event ring is the interrupt-safe ring of core/os/sysevent.h,
// so posting works in any context and needs no lock here.
#include "config/webver.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_text.h"
#include "config/hosts.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/sysevent.h"
#include "core/os/xqueue.h"
#include "core/tool/time_helpers.h"
#include "core/util/util.h"
#include "drivers/rtc_drv.h"
#include "fs/fs_posix.h"

char webpage_version[WP_VERSION_LEN] = "UNVERSIONED";
char webpage_platform[WP_VERSION_LEN] = "UNVERSIONED";
char applet_version[WP_VERSION_LEN] = "UNVERSIONED";
char previous_webpage_version[WP_VERSION_LEN];
uint32_t no_engmode_on_reboot;

namespace {

int32_t enc_config_enabled;
uint32_t ibus_seq_mask;
uint32_t prefix_camera_number;

char gendrik_officer_id[WP_OFFICER_LEN];
int32_t gendrik_mode;
int32_t gendrik_selective_rec;
int32_t gendrik_hide_gps_speed;
int32_t gendrik_cams[WP_GENDRIK_CAMS];
int32_t gendrik_cams_locked;
int32_t gendrik_show_config;
int32_t gendrik_mark_alarms;
int32_t gendrik_alm_input;
char gendrik_alm_title[WP_ALARM_TITLE_LEN] = "Gendrik Alarm";
int32_t gendrik_large_radar_font;
int32_t gendrik_icon_bar;

int g_registered = 0;
int g_patrol_registered = 0;
int g_engmode_checked = 0;

// One version file: its name, the word its messages use, its variable.
struct version_file {
  const char *file;
  const char *word;
  const char *variable;
  char *value;
};
const version_file VERSION_FILES[] = {
    {"webpage_version.ver", "webpage", "webpage_version", webpage_version},
    {"webpage_platform.ver", "platform", "webpage_platform", webpage_platform},
    {"applet_version.ver", "applet", "applet_version", applet_version},
};

void register_patrol_set() {
  sv_create("gendrik_officer_id", SV_STRING, gendrik_officer_id, WP_OFFICER_LEN, 1, nullptr, 0,
            SV_CONSOLE);
  struct number {
    const char *name;
    int32_t *value;
    int count;
  } numbers[] = {
      {"gendrik_mode", &gendrik_mode, 1},
      {"gendrik_selective_rec", &gendrik_selective_rec, 1},
      {"gendrik_hide_gps_speed", &gendrik_hide_gps_speed, 1},
      {"gendrik_cams", gendrik_cams, WP_GENDRIK_CAMS},
      {"gendrik_cams_locked", &gendrik_cams_locked, 1},
      {"gendrik_show_config", &gendrik_show_config, 1},
      {"gendrik_mark_alarms", &gendrik_mark_alarms, 1},
      {"gendrik_alm_input", &gendrik_alm_input, 1},
      {"gendrik_large_radar_font", &gendrik_large_radar_font, 1},
      {"gendrik_icon_bar", &gendrik_icon_bar, 1},
  };
  for (const number &n : numbers)
    sv_create(n.name, SV_INT | (n.count > 1 ? SV_INDEXED : 0), n.value, 4, n.count, nullptr, 0,
              SV_CONSOLE);
  sv_create("gendrik_alm_title", SV_STRING, gendrik_alm_title, WP_ALARM_TITLE_LEN, 1, nullptr, 0,
            SV_CONSOLE);
}

int read_version(const version_file &v) {
  char path[96];
  snprintf(path, sizeof path, "/%s/%s", hostrd_app_drive(), v.file);
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "WP_VARS: unable to find %s verison file: %s\n", v.word, path);
    return -1;
  }
  logger_print(LOG_DEBUG, "WP_VARS: found %s verison file, parsing\n", v.word);
  char line[WP_LINE_MAX + 1];
  int n = fs_posix_read(fd, line, WP_LINE_MAX);
  fs_posix_close(fd);
  if (n < 0) n = 0;
  line[n] = 0;
  line[strcspn(line, "\r\n")] = 0;
  logger_print(LOG_DEBUG, "WP_VARS: specified version: %s\n", line);
  // The variable keeps WP_VERSION_LEN - 1 characters: compare what it can
  // hold, or a long version would count as new at every start.
  char version[WP_VERSION_LEN];
  util_strncpy_term(version, line, WP_VERSION_LEN - 1);
  if (util_stricmp(version, v.value) == 0) return 0;
  if (v.value == webpage_version) {
    char old[WP_VERSION_LEN];
    snprintf(old, sizeof old, "%s", webpage_version);
    set_sysvar("previous_webpage_version", old);
    set_sysvar(v.variable, version);
    logger_print(LOG_DEBUG, "WP_VARS: new webpage version: %s, old version: %s\n", version, old);
  } else {
    set_sysvar(v.variable, version);
    logger_print(LOG_DEBUG, "WP_VARS: new %s version: %s\n", v.word, version);
  }
  return 0;
}

void register_base_set() {
  for (const version_file &v : VERSION_FILES)
    sv_create(v.variable, SV_STRING, v.value, WP_VERSION_LEN, 1, nullptr, 0, SV_CONSOLE);
  sv_create("previous_webpage_version", SV_STRING, previous_webpage_version, WP_VERSION_LEN, 1,
            nullptr, 0, SV_CONSOLE);
  sv_create("enc_config_enabled", SV_INT, &enc_config_enabled, 4, 1, nullptr, 0, SV_CONSOLE);
  sv_create("ibus_seq_mask", SV_UINT, &ibus_seq_mask, 4, 1, nullptr, 0, SV_CONSOLE);
  sv_create("prefix_camera_number", SV_UINT, &prefix_camera_number, 4, 1, nullptr, 0, SV_CONSOLE);
  sv_create("no_engmode_on_reboot", SV_UINT, &no_engmode_on_reboot, 4, 1, nullptr, 0, SV_CONSOLE);
}

// Writes the current time into the event.
void stamp(sysevent *event) {
  uint16_t ms = 0;
  event->seconds = time_now_secs_ms(&ms);
  event->ms = ms;
}

int post(sysevent *event) {
  xqueue *queue = sysevent_queue();
  if (queue == nullptr) return -1;
  event->flag = 0;
  if (xqueue_write(queue, event, SYSEVENT_SIZE) != 0) {
    logger_print(LOG_DEBUG, "SYSEVENT: queue full, event %u dropped\n", event->kind);
    return -1;
  }
  sysevent_activate();
  return 0;
}

}  // namespace

void wp_vars_init() {
  if (!g_registered) {
    g_registered = 1;
    register_base_set();
  }
  if (g_product.browser == 0) {
    logger_print(LOG_DEBUG, "WP_VARS: no config.browser, skipping init_wp_sysvars\n");
    return;
  }
  logger_print(LOG_DEBUG, "WP_VARS: set up wp vars\n");
  if (!g_patrol_registered) {
    g_patrol_registered = 1;
    register_patrol_set();
  }
}


int wp_vars_read_webpage_version() { return read_version(VERSION_FILES[0]); }
int wp_vars_read_platform_version() { return read_version(VERSION_FILES[1]); }
int wp_vars_read_applet_version() { return read_version(VERSION_FILES[2]); }

void wp_vars_check_engmode() {
  if (g_engmode_checked || no_engmode_on_reboot == 0) return;
  g_engmode_checked = 1;
  uint32_t count = 0;
  rtc_drv_read_var(RTC_VAR_BOOT_COUNT, &count);
  logger_print(LOG_DEBUG, "WP_VARS: engmode is disabled, resetting boot count %d to 0.\n",
               int(count));
  rtc_drv_write_var(RTC_VAR_BOOT_COUNT, 0);
}

// ---- system events ------------------------------------------------------------------

int sysevent_post(uint32_t kind, uint32_t value1, uint32_t value2, uint32_t value3) {
  sysevent event;
  memset(&event, 0, sizeof event);
  event.kind = kind;
  event.value[0] = value1;
  event.value[1] = value2;
  event.value[2] = value3;
  stamp(&event);
  return post(&event);
}

int sysevent_post_record(sysevent *event, int stamp_it) {
  if (event == nullptr) return -1;
  if (stamp_it) stamp(event);
  return post(event);
}

int sysevent_get(sysevent *event, int wait) {
  xqueue *queue = sysevent_queue();
  os_event_flag *flag = sysevent_event_flag();
  if (event == nullptr || queue == nullptr || flag == nullptr) return -1;
  for (;;) {
    if (xqueue_read(queue, event, SYSEVENT_SIZE) == 0) return 0;
    if (!wait) return -1;
    uint32_t bits = 0;
    OS_EVENT_FLAG_TIMEDWAIT(flag, SYSEVENT_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits,
                            SYSEVENT_GET_SLICE);
  }
}
