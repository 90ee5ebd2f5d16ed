// The main start-up sequence: the second and last stage of MainThread. It
// brings every subsystem up in its fixed order, decides between normal,
// upgrade and safe mode, announces the running state, registers the
// once-a-second status monitor and sleeps for ever.
//
// system_up_state passes 2, 3, 4, 6, 5, 7, 8, 9 and 10 as the stages
// complete (0 just before a restart after installed upgrade files).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "alarms/alarms_start.h"
#include "basic/basic_start.h"
#include "browser/browser_start.h"
#include "capture/grab.h"
#include "capture/gv7601.h"
#include "capture/tvp5158.h"
#include "capture/vstream_rx.h"
#include "compress/common_compress.h"
#include "compress/compress.h"
#include "compress/compress_start.h"
#include "compress/imgrequest.h"
#include "compress/local_compress.h"
#include "config/config_block.h"
#include "config/forms.h"
#include "config/config_text.h"
#include "config/eeprom.h"
#include "config/hosts.h"
#include "config/profiles.h"
#include "config/idbase.h"
#include "config/status_server.h"
#include "config/sv_console.h"
#include "config/sv_recorder.h"
#include "config/upgrade.h"
#include "config/webver.h"
#include "config/safe_defaults.h"
#include "config/sys_vars.h"
#include "config/sys_vars_private.h"
#include "console/console_start.h"
#include "console/engmode.h"
#include "console/mci.h"
#include "core/board_platform.h"
#include "core/board_res.h"
#include "core/board_grab.h"
#include "core/log/errlog.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/main_monitor.h"
#include "core/heap/heap.h"
#include "core/os/fast_clk.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/os/ztthread.h"
#include "core/platform_stubs.h"
#include "core/profile_trace.h"
#include "core/os/thread_profile.h"
#include "core/shutdown.h"
#include "core/tool/pathdrv.h"
#include "core/tool/time_helpers.h"
#include "core/unit_opts.h"
#include "core/util/util.h"
#include "cscript/cscript_start.h"
#include "disks/disks_start.h"
#include "display/display_start.h"
#include "drivers/drivers_start.h"
#include "drivers/hdwr_drv.h"
#include "drivers/keyboard_drv.h"
#include "drivers/rtc_drv.h"
#include "drivers/usb_start.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_posix.h"
#include "fs/util/cd_helpers.h"
#include "fs/util/drives.h"
#include "ipcam/ipcam_start.h"
#include "net/daemon.h"
#include "net/ident.h"
#include "net/net_start.h"
#include "platform/camera_source.h"
#include "platform/vstream_gen.h"
#include "platform/restart.h"
#include "platform/rtc_clock.h"
#include "record/record_start.h"
#include "replay/replay_start.h"
#include "streams/streams_start.h"
#include "telemetry/telemetry_start.h"
#include "vehicle/vehicle_start.h"
#include "web/web_start.h"
#include "web/firewall.h"
#include "web/realm.h"
#include "web/useracc.h"
#include "web/webproc.h"

namespace {

const char k_dashes[] = "MAIN: >>>>>>>>>>>---------------------------------------<<<<<<<<<<<<<<<\n";

char g_home_url[32] = "http://127.0.0.1/";
uint32_t g_start_time = 0;
os_sem g_startup_sem;
main_startup_script g_startup_script;
uint32_t g_record_domain_mask = 1;

void set_state(int32_t value) { system_up_state_set(&value); }

bool normal_mode() { return safe_mode_reason == 0; }

// The application drive's name from the boot data ("mdd0" by default).
void app_drive_name(char out[9]) {
  memcpy(out, main_held_boot_data + EEPROM_BOOT_APP_DRIVE, 8);
  out[8] = 0;
  if (!out[0]) strcpy(out, "mdd0");
}

void mark_prompt() { main_mark_prompt(g_config.prompt, sizeof g_config.prompt, safe_mode_reason); }

// Creates a task with its stack from the heap; exits 102/103 as specified.
void start_task_or_exit(const char *name, os_thread_entry_fn entry, void *arg, uint32_t stack,
                        int priority, const char *no_memory, const char *no_task) {
  void *probe = heap_malloc(stack);
  if (!probe) {
    if (no_memory) logger_print(LOG_DEBUG, "%s", no_memory);
    logger_flush(1000);
    platform_exit(EXIT_NO_TASK_MEMORY);
  }
  heap_free(probe);
  if (!ztthread_create(name, entry, 0, arg, stack, priority)) {
    if (no_task) logger_print(LOG_DEBUG, "%s", no_task);
    logger_flush(1000);
    platform_exit(EXIT_TASK_NOT_CREATED);
  }
}

void format_local(char *out, size_t size, const char *fmt, uint32_t utc) {
  time_t t = time_t(utc) + time_utc_offset();
  struct tm tmv;
  gmtime_r(&t, &tmv);
  strftime(out, size, fmt, &tmv);
}

// Step 9: a USB drive holding "upgrade.shtml", else an upgrade CD.
void search_upgrade_media() {
  for (int n = 0; n < 16; n++) {
    char drive[16], path[64];
    snprintf(drive, sizeof drive, "/udd%d", n);
    logger_print(LOG_DEBUG, "MAIN: locate upgrade file on: %s\n", drive);
    if (drives_query_volume_info(drive) != 0) continue;
    snprintf(path, sizeof path, "/udd%d/upgrade.shtml", n);
    int fd = fs_posix_open(path, FS_O_RDONLY);
    if (fd >= 0) {
      fs_posix_close(fd);
      safe_mode_reason = 9;
      strcpy(g_home_url, "http://127.0.0.1/upgrade.shtml");
      mark_prompt();
      logger_print(LOG_DEBUG, "%s", k_dashes);
      logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>------FOUND UPGRADE UDD%d DRIVE-------<<<<<<<<<<<<<<<\n", n);
      logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>------SWITCHING TO UPGRADE MODE-------<<<<<<<<<<<<<<<\n");
      logger_print(LOG_DEBUG, "%s", k_dashes);
      return;
    }
    logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>-------NO UPGRADE SCRIPT FOUND-------<<<<<<<<<<<<<<<\n");
  }
  logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>------NO USB UPGRADE FOUND-----------<<<<<<<<<<<<<<<\n");
  logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>------NO CD UPGRADE FOUND-----------<<<<<<<<<<<<<<<\n");
}

// Step 10: archives in the application drive's upgrade folder.
void install_upgrade_files(const char *app) {
  char drive[16];
  snprintf(drive, sizeof drive, "/%s", app);
  if (drives_query_volume_info(drive) != 0) return;
  logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>------CHECK %s FOR UPGRADE FILES-----------<<<<<<<<<<<<<<<\n", app);
  char folder[32];
  snprintf(folder, sizeof folder, "/%s/upgrade", app);
  if (upgrade_find_files(folder) & 0xFFFF) {
    logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>------UPGRADE FILES FOUND & INSTALLED-----------<<<<<<<<<<<<<<<\n");
    logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>------REBOOT REQUIRED-----------<<<<<<<<<<<<<<<\n");
    set_state(0);
    shutdown_restart(100);
    return;
  }
  logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>-------NO UPGRADE FILES FOUND-------<<<<<<<<<<<<<<<\n");
}

void wait_for_drives() {
  logger_print(LOG_DEBUG, "MAIN: Wait for drives to mount\n");
  int wait = g_config.cfg_drive_wait > 0 ? g_config.cfg_drive_wait : 5;
  // The hosted drives are image files mounted synchronously: once every
  // image is mounted the wait ends early.
  for (int i = 0; i < wait * OS_TICKS_PER_SECOND && !drives_all_mounted(); i += 10) OS_SLEEP(10);
  while (drives_chkdsk_running()) {
    logger_print(LOG_DEBUG, "MAIN: Waiting for CHKDSK to complete\n");
    OS_SLEEP(2 * OS_TICKS_PER_SECOND);
  }
}

void check_app_drive(const char *app) {
  set_state(7);
  drives_default_drive_names();
  char drive[16];
  snprintf(drive, sizeof drive, "/%s", app);
  int st = drives_query_volume_info(drive);
  logger_print(LOG_DEBUG, "MAIN: app drive %s, %d\n", app, st);
  if (normal_mode() && st != 0) {
    safe_mode_reason = 2;
    mark_prompt();
    logger_print(LOG_DEBUG, "%s", k_dashes);
    logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>----APPLICATION DRIVE NOT FORMATTED----<<<<<<<<<<<<<<<\n");
    logger_print(LOG_DEBUG, "MAIN: >>>>>>>>>>>--------SWITCHING TO SAFE MODE---------<<<<<<<<<<<<<<<\n");
    logger_print(LOG_DEBUG, "%s", k_dashes);
    engmode_init();
  }
}

void read_rtc(uint32_t *start) {
  int64_t t = rtc_clock_read();
  if (t < 0 || t > 0xFFFFFFFFll) {
    logger_print(LOG_ERROR, "MAIN:>>>>>>>Illegal time read from RTC, reset to 00:00 01/01/1970<<<<<<\n");
    clock_log_time_change("Illegal time");
    t = 0;
  } else {
    char text[80];
    time_t tt = time_t(t);
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    strftime(text, sizeof text, "%I:%M:%S %p, %A %d %B %Y", &tmv);
    logger_print(LOG_DEBUG, "MAIN: RTC => %s\n", text);
  }
  *start = uint32_t(t);
  if (ints_get_soft_secs() == 0) adjust_time_and_set(*start);
}

void start_script_and_wait(const char *app) {
  OS_SEM_CREATE(&g_startup_sem, "startup.c", 0);
  bool started = false;
  if (!g_config.cfg_script_disable && normal_mode()) {
    qnc_init();
    snprintf(g_startup_script.drive, sizeof g_startup_script.drive, "%s", app);
    g_startup_script.done = &g_startup_sem;
    started = ztthread_create("startup.c", main_startup_script_entry, 0, &g_startup_script, 16384,
                              10) != nullptr;
    if (!started) logger_print(LOG_DEBUG, "MAIN: Error starting startup.c thread\n");
  }
  if (!started) os_sem_post(&g_startup_sem);
}

void wait_startup_script() {
  if (!normal_mode()) return;
  run_analytics();
  int count = 0;
  os_sem_peek(&g_startup_sem, &count);
  if (count == 0) logger_print(LOG_DEBUG, "MAIN: Wait for startup.c to complete\n");
  if (os_sem_timedwait(&g_startup_sem, 15 * OS_TICKS_PER_SECOND) != OS_OK)
    logger_print(LOG_DEBUG,
                 "MAIN: Timed out waiting for startup.c to complete, problem with QNC script\n");
}

}  // namespace

const char *main_home_url() { return g_home_url; }

void main_application_start(int, int) {
  uint64_t t0 = os_time_get_ticks();
  char app[9];
  app_drive_name(app);
  char path[128];

  // 1. Core services.
  OS_THREAD_YIELD();
  set_state(2);
  mci_save_start();
  safe_init_defaults();
  fs_lib_init();
  hdwr_drv_init(2);
  dma_init();
  servant_init();
  profile_trace_init(nullptr);

  // 2. Command parser on the debug port, USB, thread profiling.
  if (serial_debug_port > 0) {
    static char port_path[32];
    snprintf(port_path, sizeof port_path, "/tool/com%d", serial_debug_port);
    ztthread_create("Command parser", process_serial_commands, 0, port_path, 32768, 9);
  }
  thread_profile_init();

  // 3. Drives and clocks.
  drives_mount_system();
  // The simulated CD drive and its console commands, over the ISO9660 type.
  cd_helpers_start();
  mmc_bus_initialise();
  logger_print(LOG_DEBUG, "MAIN: %d SD slots supported\n", 2);
  usb_mon_start();
  clock_compare_rtc();
  util_random15_seed(uint32_t(rtc_clock_read()) ^ fast_clk_now());
  util_random32_seed(uint32_t(rtc_clock_read()) ^ fast_clk_now());

  // 4-5. Watchdog and the drive wait.
  logger_print(LOG_DEBUG, "MAIN: Init watchdog\n");
  set_state(3);
  wdog_initialise();
  wait_for_drives();

  // 6. Network.
  ipcam_types_init();
  firewall_init();
  logger_print(LOG_DEBUG, "MAIN: Initialise network\n");
  set_state(4);
  netcfg_init();
  url_load_profiles();
  hostrd_read_hosts();
  hostrd_read_profiles();
  hdwr_drv_init(3);

  // 7. System variables.
  sysvars_ensure_init();
  sv_console_init();
  read_user_store();
  common_compress_register_sysvars();
  vidfncs_register_sysvars();

  // 8. Video output configuration.
  snprintf(path, sizeof path, "/%s/etc/voutconfig.ini", app);
  voutconfig_init(normal_mode() ? path : "");
  video_p_set_max_pic_size(0x18000);

  // 9-10. Upgrade media and upgrade files.
  if (safe_mode_reason != 9) search_upgrade_media();
  install_upgrade_files(app);
  upgrade_register_command();

  // 11-12. Video.
  logger_print(LOG_DEBUG, "MAIN: Init video\n");
  set_state(6);
  // The simulated cameras feed the video-input port; the grab engines
  // serve the compression and detection clients.
  camera_source_start(g_unit_options.data_dir);
  // The board's decoders: the four-channel TVP5158 and the GV7601 SDI
  // receiver feed the stream receiver, the TW9910 the analogue engine.
  vstream_gen_board_start();
  tvp5158_board_attach();
  gv7601_board_attach();
  platform_dmsd_type();
  grab_engine_initialise(0);
  if (normal_mode()) {
    imgrequest_init();
    // The compression engine and the local channel compress the cameras'
    // frames for the image requesters.
    local_compress_init(0);
    compress_init(0, 1, 0, local_compress_source, local_compress_putpic, nullptr, nullptr, nullptr);
    set_state(5);
  }
  status_line_init();

  // 13. Masks and the clock.
  read_rtc(&g_start_time);
  char when[96];
  format_local(when, sizeof when, "System Startup at %H:%M:%S on %d-%m-%Y", g_start_time);
  panel_msg_show(1, "Starting....");

  // 14. Application drive.
  check_app_drive(app);

  // 15-16. Early services, alarm receiver and syslog.
  sqlite_cgi_init();
  statserv_init();
  set_state(8);
  alm_recv_init_sysvars();
  logger_print(LOG_DEBUG, "MAIN: start alarm receiver\n");
  alm_recv_start();
  syslog_init();
  svars_recorder_init();

  // 17. Servers.
  tn_drv_init();
  // The web drive of the boot data holds the pages and the realm settings.
  char web_drive[9] = {0};
  memcpy(web_drive, main_held_boot_data + EEPROM_BOOT_WEB_DRIVE, 8);
  if (web_drive[0]) wserver_set_drive(web_drive);
  wserver_set_factory_realms(1);
  wserver_init();
  https_init();
  snprintf(path, sizeof path, "/%s/etc/daemons.ini", app);
  daemons_start(normal_mode() ? path : "");
  if (normal_mode()) {
    ipcam_streams_init();
    ipcam_init();
  }

  // 18-19. Error log and the event database task.
  errlog_init();
  snprintf(path, sizeof path, "/%s", app);
  init_dbase_file(path);
  logger_print(LOG_DEBUG, "MAIN: create dbase task\n");
  start_task_or_exit("DBASE", dbase_task, nullptr, 16384, 10,
                     "MAIN: Error allocating dbase task stack\n", "MAIN: Error starting dbase task\n");

  // 20-21. Time zone, masks, module variables.
  clock_timezone_init();
  drv_alloc_setup_video_devices();
  alarms_init_sysvars();
  zones_init_sysvars();
  relays_register_sysvars();
  configtext_load_builtin(&g_product);
  configtext_init();
  add_telem_sysvars();
  failhand_register_sysvars();
  fs_init_sysvars();
  partition_init_sysvars();
  pretrig_register_sysvars();
  eventlog_add_sysvars();
  cam_masking_register_sysvars();
  gps_add_sysvars();
  ser_set_register_sysvars();
  drives_load_config();
  udp_status_add_sysvars();
  drv_alloc_register_sysvars();
  wp_vars_init();
  telematics_add_sysvars();
  webpilot_add_sysvars();
  sysmon_init_sysvars();
  seclog_register_svars();
  clock_add_sysvars();
  ident_add_sysvars();
  accel_register_sysvars();
  ledbox_add_sysvars();
  radar_add_sysvars();
  microbus_add_sysvars();
  time_register_sysvars();
  main_register_system_sysvars();
  platform_register_res_sysvars();
  usb_drivers_start();

  // 22. The start-up script.
  start_script_and_wait(app);

  // 23-26. Local drivers, audio, write-once.
  local_user_drivers_init();
  snmp_cpu_profile();
  snmp_register_cgis();
  if (normal_mode()) {
    vmd_init_sysvars();
    multicast_init_sysvars();
  }
  logger_print(LOG_DEBUG, "MAIN: Don't initialise audio driver (config.audio_in 0x%x%08x), forced disable = %d\n",
               0u, 0u, 0);

  // 27-28. Wait for the script; saved values; boot loader version.
  wait_startup_script();
  sysvars_read_from_disk(0);
  usb_drivers_attach_configured();

  // 29-31. Serial ports, telemetry, camera masking, power manager.
  if (normal_mode() && tlm_system_init() == 0) {
    start_task_or_exit("TELEM", telem_process, nullptr, 16384, 10,
                       "MAIN: Error allocating telemetry task stack\n", nullptr);
  }
  cam_masking_start_task();
  powerman_initialise();
  hkm_init();

  // 32. Recording.
  drives_get_record_domain_count(&g_record_domain_mask);
  if (normal_mode()) {
    check_required_record_domains();
    record_init();
    main_monitor_register_commands();
    vmd_init();
  }

  // 33-35. Form directory, the flat-file databases, scripts, alarm services.
  if (normal_mode()) fs_mkdir_path("/appdrive/frm_data");
  snprintf(path, sizeof path, "/%s/etc/idbase.ini", app);
  idbase_init(path);
  sysvar_set_quiet("script_language", "NOSCRIPT");
  logger_print(LOG_DEBUG, "MAIN: run watchdog\n");
  sysmon_init_services();
  zone_gen_init();
  hdwr_drv_init(4);
  relays_initialise();
  modbus_alarm_init();

  // 36. Time report.
  char text[96];
  format_local(text, sizeof text, "%c", g_start_time);
  logger_print(LOG_DEBUG, "MAIN: Started @ %s %+05d\n", text, time_offset_hundredths(time_utc_offset()));
  logger_print(LOG_DEBUG, "MAIN: Representable time range:-\n");
  format_local(text, sizeof text, "%c", 0 - uint32_t(time_utc_offset()));
  logger_print(LOG_DEBUG, "MAIN: Earliest time: %s\n", text);
  format_local(text, sizeof text, "%c", 2147483647u - uint32_t(time_utc_offset()));
  logger_print(LOG_DEBUG, "MAIN: Latest time: %s\n\n", text);

  // 37-38. Paths, serial text, default script, GPS.
  snprintf(path, sizeof path, "/%s/etc/paths.ini", app);
  pathdrv_init(normal_mode() ? path : "");
  rs_init(normal_mode() ? path : "");
  if (normal_mode() && !g_config.cfg_script_disable) {
    snprintf(path, sizeof path, "/%s/qnc/default.c", app);
    qnc_spawn_script(path, 0, nullptr, 32768);
  }

  // 40. User-activity log.
  user_log_init();

  // 42. Keyboard, LEDs, alarm outputs, realms.
  keyboard_drv_initialise();
  led_control_init();
  failhand_init();
  if (normal_mode()) {
    alarm_drv_set_outputs(0, 2, 0x80000000u);
  } else {
    alarm_drv_set_outputs(2, 2, 0x80000000u);
    engmode_init();
  }
  realm_init_svars();

  // 44-45. Running.
  set_state(10);
  sysvar_changed("system_up_state");
  wp_vars_read_webpage_version();
  wp_vars_read_applet_version();
  wp_vars_read_platform_version();
  ledbox_init();
  radar_init();
  microbus_init();
  hdwr_drv_init(5);
  uint64_t took = os_time_get_ticks() - t0;
  logger_print(LOG_DEBUG, "MAIN: start-up took %u.%02u s\n", unsigned(took / OS_TICKS_PER_SECOND),
               unsigned(took % OS_TICKS_PER_SECOND));
  main_monitor_start(g_record_domain_mask);
  logger_print(LOG_DEBUG, "MAIN: unit running\n");
  for (;;) OS_SLEEP(8 * OS_TICKS_PER_SECOND);
}
