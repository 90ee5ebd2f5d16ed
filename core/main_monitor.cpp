// The status monitor. It runs only in the "SEC_TICK" thread; its state is
// static and unlocked. The recording counters are written by other threads
// and read here as plain words.
#include "core/main_monitor.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "config/config_block.h"
#include "config/sys_vars.h"
#include "console/console_start.h"
#include "console/engmode.h"
#include "console/tn_cmd.h"
#include "core/board_platform.h"
#include "core/heap/heap.h"
#include "core/heap/heap_mgr.h"
#include "core/log/errlog.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/timerfn.h"
#include "core/tool/time_helpers.h"
#include "drivers/drivers_start.h"
#include "drivers/rtc_drv.h"
#include "fs/fs_api.h"
#include "fs/fs_path.h"
#include "fs/util/drives.h"
#include "record/record_start.h"

record_stats g_record_stats[MONITOR_DOMAINS];
int32_t system_current_pps = 0;
int32_t conn_min_free_heap = 3145728;
int main_new_connections_disabled = 0;

namespace {

uint32_t g_calls = 0;
int g_last_hour = -1;
int g_last_minute = -1;
int g_minute_done = 0;
int g_crit_raised = 0;
int g_largest_raised = 0;
uint32_t g_lowest_free = 2147483647u;
uint32_t g_lowest_max = 2147483647u;
heap_mallinfo_t g_mem{};
int g_drive_index = 0;
uint32_t g_domain_mask = 1;
uint32_t g_dropped_requests = 0;

struct system_drive {
  const char *path;
  const char *label;
};
const system_drive k_drives[3] = {{"/appdrive", "application"}, {"/datadrive", "data"}, {"/logdrive", "log"}};

void monitor_callback(uint32_t secs, void *) { main_monitor(secs, g_domain_mask); }

void minute_report(uint32_t seconds, uint32_t domain_mask) {
  logger_print(LOG_DEBUG,
               "MAIN: cpu(%2d/%2d) memory total %dM, current (free %dM, max %dM), minimum (free %dM, max %dM)\n",
               0, 0, int(g_mem.arena >> 20), int(g_mem.fordblks >> 20), int(g_mem.maxfree >> 20),
               int(g_lowest_free >> 20), int(g_lowest_max >> 20));
  heap_mgr_report("img_heap");
  int checked = 0, failed = 0;
  for (int d = 0; d < 2; d++) {
    if (domain_mask & (1u << d)) {
      record_stats &r = g_record_stats[d];
      r.updated = seconds;
      system_current_pps = int32_t((r.minute_images + 30) / 60);
      sysvar_changed("system_current_pps");
      FILE *err = OS_THREAD_STDERR_GET();
      if (err) record_stats_print(err, d, "MAIN: ");
      checked++;
      if (record_check_recording(d, r.minute_per_camera, &r.buffer_use) < 0) failed++;
    }
    if (g_dropped_requests)
      logger_print(LOG_DEBUG, "MAIN: dropped %d image requests due to slow client\n", int(g_dropped_requests));
  }
  if (checked > 0 && failed == checked) {
    logger_print(LOG_DEBUG, "MAIN: System stopped recording, system exception (1)\n");
    system_exception(0x1000);
  }
}

void minute_change(const struct tm &lt, uint32_t local_seconds) {
  g_last_minute = lt.tm_min;
  if (safe_mode_reason != 0 && safe_mode_reason != 9) {
    int minutes = engmode_set_value(nullptr);
    if (engmode_countdown_paused()) {
      logger_print(LOG_DEBUG, "MAIN: --SAFE MODE (%s) -- %d minutes before restart - PAUSED\n",
                   main_safe_mode_text(safe_mode_reason), minutes);
    } else if (minutes <= 0) {
      system_exception(0x200);
    } else {
      logger_print(LOG_DEBUG, "MAIN: --SAFE MODE (%s) -- %d minutes before restart\n",
                   main_safe_mode_text(safe_mode_reason), minutes);
      engmode_countdown_step();
    }
  }
  if (safe_mode_reason == 9)
    logger_print(LOG_DEBUG, "MAIN: --SAFE MODE (%s) -- NO RESTART TIMER\n", "User upgrade");
  if (safe_mode_reason == 0 || safe_mode_reason == 9) {
    (void)local_seconds;
    record_minute_service();
  }
  const system_drive &d = k_drives[g_drive_index];
  char canon[FS_PATH_BUF];
  if (fs_canonical_path(canon, d.path) != 0) snprintf(canon, sizeof canon, "%s", d.path);
  logger_print(LOG_DEBUG, "MAIN: check %s drive (%s)\n", d.label, canon);
  if (!fs_is_mounted(canon)) {
    char text[81];
    snprintf(text, sizeof text, "WARNING: %s drive (%s) not mounted", d.label, d.path);
    drive_mgr_critical_warning(text);
  }
  g_drive_index = (g_drive_index + 1) % 3;
}

void record_stats_cmd(tn_session *s) {
  FILE *out = OS_THREAD_STDERR_GET();
  if (!out) out = stderr;
  int domain = -1;
  if (sscanf(s->line, "%*s %d", &domain) != 1) {
    fprintf(out, "Usage: record_stats <domain>\r\n");
    return;
  }
  if (domain > 2 || domain < 0) {
    fprintf(out, "Illegal record domain (range 0 - %d)\r\n", 2);
    return;
  }
  if (!(g_domain_mask & (1u << domain))) {
    fprintf(out, "Illegal record domain (0x%X enabled)\r\n", g_domain_mask);
    return;
  }
  record_stats_print(out, domain, "");
}

}  // namespace

void main_monitor_local_time(uint32_t seconds, int32_t utc_offset, struct tm *out) {
  time_t t = time_t(int64_t(seconds) + utc_offset);
  gmtime_r(&t, out);
}

void main_monitor_memory_check(uint32_t fordblks, uint32_t maxfree) {
  g_mem.fordblks = fordblks;
  g_mem.maxfree = maxfree;
  if (fordblks < g_lowest_free) g_lowest_free = fordblks;
  if (maxfree < g_lowest_max) {
    g_lowest_max = maxfree;
    if (maxfree < crit_min_free_heap && !g_largest_raised) {
      system_exception(8);
      g_largest_raised = 1;
    }
  }
  if (!main_new_connections_disabled && int64_t(fordblks) < conn_min_free_heap) {
    logger_print(LOG_DEBUG, "MAIN: Disabling new connections at critically low memory (%dKB)\n", int(fordblks / 1024));
    main_new_connections_disabled = 1;
  } else if (main_new_connections_disabled && int64_t(fordblks) > conn_min_free_heap) {
    logger_print(LOG_DEBUG, "MAIN: Reenabling new connections due to improved memory (%dKB)\n", int(fordblks / 1024));
    main_new_connections_disabled = 0;
  }
  if (!g_crit_raised && fordblks < warn_min_free_heap) {
    critical_system_warning("Free memory critically low, may restart to recover");
    errlog_print("System-Status: critical memory warning @%dKB (Restart %dKB, warn %dKB)", int(fordblks / 1024),
                 int(crit_min_free_heap / 1024), int(warn_min_free_heap / 1024));
    g_crit_raised = 1;
  } else if (g_crit_raised && fordblks > warn_min_free_heap) {
    errlog_print("System-Status: critical memory warning cleared");
    g_crit_raised = 0;
  }
}

void main_monitor(uint32_t seconds, uint32_t domain_mask) {
  main_monitor_board_hook();
  g_calls++;
  rtc_drv_write_var(RTC_VAR_VALUE_PAIR, g_calls);
  rtc_drv_write_var(RTC_VAR_VALUE_PAIR + 1, seconds);
  struct tm lt;
  main_monitor_local_time(seconds, time_utc_offset(), &lt);
  if (lt.tm_hour != g_last_hour && lt.tm_min == 0 && lt.tm_sec <= 9) {
    g_last_hour = lt.tm_hour;
    char text[64];
    strftime(text, sizeof text, "%c", &lt);
    logger_print(LOG_DEBUG, "MAIN: %s %+05d\n", text, time_offset_hundredths(time_utc_offset()));
  }
  if (safe_mode_reason == 0) {
    if (g_calls % 10 == 0) {
      heap_mallinfo_t mi = heap_mallinfo();
      g_mem = mi;
      main_monitor_memory_check(mi.fordblks, mi.maxfree);
    }
    if (lt.tm_sec <= 9) {
      g_minute_done = 0;
    } else if (!g_minute_done) {
      g_minute_done = 1;
      minute_report(seconds, domain_mask);
    }
    record_check_pictures();
  }
  hdwr_second_service();
  if (lt.tm_min != g_last_minute) minute_change(lt, uint32_t(int64_t(seconds) + time_utc_offset()));
  record_second_service();
}

void main_monitor_start(uint32_t domain_mask) {
  g_domain_mask = domain_mask ? domain_mask : 1;
  timerfn_add_sec_callback(monitor_callback, nullptr, 2727, "main.c");
}

void record_stats_print(FILE *stream, int domain, const char *prefix) {
  if (!stream || domain < 0 || domain >= MONITOR_DOMAINS) return;
  const record_stats &r = g_record_stats[domain];
  fprintf(stream, "%s%d images(J=%d, P=%d, I=%d) stored on disk in last minute @ %d pps\r\n", prefix,
          int(r.minute_images), int(r.minute_j), int(r.minute_p), int(r.minute_i),
          int((r.minute_images + 30) / 60));
  fprintf(stream, "%sRecord statistics for domain %d\r\n", prefix, domain + 1);
  fprintf(stream, "Buffer usage %d %%\r\n", int(r.buffer_use));
  if (r.paused) fprintf(stream, "%s>>>>>>RECORDING PAUSED<<<<<<\r\n", prefix);
  int cams = g_config.sys_local_cams > MONITOR_CAMERAS ? MONITOR_CAMERAS : g_config.sys_local_cams;
  char text[256] = "";
  int first = 0;
  for (int c = 0; c < cams; c++) {
    char one[32];
    snprintf(one, sizeof one, " %d(%d)", int(r.minute_per_camera[c]), int((r.minute_per_camera[c] + 30) / 60));
    strncat(text, one, sizeof text - strlen(text) - 1);
    if ((c + 1) % 8 == 0 || c == cams - 1) {
      fprintf(stream, "%sCams %d-%d:%s\r\n", prefix, first + 1, c + 1, text);
      text[0] = 0;
      first = c + 1;
    }
  }
  fflush(stream);
}

void main_monitor_register_commands() {
  tn_cmd_add("RECORD_STATS", record_stats_cmd, "Display stats for a specified record domain\r\n");
}

void main_monitor_reset_for_test() {
  g_calls = 0;
  g_last_hour = g_last_minute = -1;
  g_minute_done = g_crit_raised = g_largest_raised = 0;
  main_new_connections_disabled = 0;
  g_lowest_free = g_lowest_max = 2147483647u;
  g_drive_index = 0;
}
