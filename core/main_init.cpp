// MainThread and the early initialisation: brings the unit to the point
// where the logger writes to the debug serial port, with the records read
// or defaulted, the configuration block filled, the safe-mode reason known
// and the banner printed.
#include "core/main_init.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "console/engmode.h"
#include "console/mci.h"
#include "console/ser_set.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "core/os/sysevent.h"
#include "core/unit_opts.h"
#include "drivers/hdwr_drv.h"
#include "platform/soc_regs.h"
#include "platform/uart_host.h"
#include "record/record_drive.h"
#include "web/http_push.h"

void report_cards(FILE *stream);

int32_t safe_mode_reason = 0;
int32_t serial_debug_port = 0;
uint32_t serial_ports = 0;
uint32_t warn_min_free_heap = 0x300000;
uint32_t crit_min_free_heap = 0x100000;
int main_early_phase = 1;
uint8_t main_held_boot_data[EEPROM_BOOT_SIZE];
uint8_t main_held_calibration[EEPROM_CAL_SIZE];

const char *const safe_mode_names[SAFE_MODE_NAMES] = {
    "",        "Reboot count", "Disk Error",     "No codecs",          "User",
    "Boot link", "Init",       "Codec fail",     "Codec incompatible", "User upgrade",
    "",        "App load failed", "ENCODER_MODE", "CONSOLE_MODE",      "DVR_MODE",
    "NVR_MODE",
};

namespace {
uint8_t g_boot_data[EEPROM_BOOT_SIZE];
uint8_t g_calibration[EEPROM_CAL_SIZE];
}  // namespace

const char *main_safe_mode_text(int reason) {
  if (reason < 0 || reason >= SAFE_MODE_NAMES) return "";
  return safe_mode_names[reason];
}

void main_mark_prompt(char *prompt, int size, int reason) {
  char scratch[CFG_PROMPT_LEN * 2];
  snprintf(scratch, sizeof scratch, "%s", prompt);
  char *at = strchr(scratch, '>');
  if (!at) at = scratch + strlen(scratch);
  snprintf(at, sizeof scratch - size_t(at - scratch), " (SAFE MODE %s) > ",
           main_safe_mode_text(reason));
  snprintf(prompt, size_t(size), "%s", scratch);
}

void main_normalise_cams(config_block *cfg) {
  if (cfg->sys_local_cams == 0 || cfg->sys_local_cams > 32)
    cfg->sys_local_cams = cfg->cfg_max_cams;
  else if (cfg->sys_local_cams == -1)
    cfg->sys_local_cams = 0;
  else if (cfg->cfg_no_local_video)
    cfg->sys_local_cams = 0;
  if (cfg->sys_ip_cams == 0) cfg->sys_ip_cams = cfg->cfg_max_cams;
}

void main_memory_thresholds(const config_block *cfg, uint32_t *warn, uint32_t *crit) {
  if (cfg->cfg_heap_warn_base) {
    *warn = cfg->cfg_heap_warn_base + 0x200000;
    *crit = cfg->cfg_heap_warn_base;
  }
  if (cfg->cfg_heap_warn_min > *warn) *warn = cfg->cfg_heap_warn_min;
}

void main_debug_port_rules(int port, config_block *cfg, uint32_t *feature_word) {
  if (port != 5) return;
  cfg->cfg_serial_port_enable_mask |= 1u << 4;
  cfg->serial_port_mask |= 1u << 4;
  *feature_word &= ~FEATURE_RS485_BUS;
}

int main_count_serial_ports(uint32_t mask) { return __builtin_popcount(mask & 0x1FFu); }

uint32_t main_dsp_speed() {
  uint32_t n = soc_reg_read16(0x1250C2) & 0xFFFu;
  uint32_t m = soc_reg_read8(0x1250C1) & 0x3Fu;
  uint32_t p = (soc_reg_read8(0x1250C3) >> 4) & 0x7u;
  return 48000000u * (n + 1) / (m + 1) / (p + 1);
}

void main_thread_entry(int, void *) {
  logger_print(LOG_DEBUG, "Starting Application_Initialize\n");
  main_early_init(0);
  logger_print(LOG_DEBUG, "OS Started (DSP speed = %lu)\r\n", (unsigned long)main_dsp_speed());
  main_application_start(0, 0);
}

void main_early_init(int) {
  hdwr_drv_init(0);
  // The debugger stub has no serial link on the host.
  gdb_port_cmd_register();
  logger_init("/tool/nil");
  logger_print(LOG_DEBUG, "MAIN: Starting up\n");

  logger_print(LOG_DEBUG, "MAIN: get cal_eeprom\n");
  eeprom_default_calibration(g_calibration);
  logger_print(LOG_DEBUG, "MAIN: get boot_eeprom\n");
  if (eeprom_default_boot_data(g_boot_data) < 0) {
    logger_print(LOG_DEBUG, "MAIN: No boot data, setting defaults\n");
    platform_default_boot_data(g_boot_data);
  }
  // The video drive's name: the boot data's data_drive text (8 bytes at 465).
  char video_drive[9] = {0};
  memcpy(video_drive, g_boot_data + EEPROM_BOOT_DATA_DRIVE, 8);
  record_set_video_drive_name(video_drive);
  // A pending calibration image goes out as a new version to the older copy.
  eeprom_write_pending();

  logger_print(LOG_DEBUG, "MAIN: get config\n");
  config_load_builtin(&g_config);
  main_normalise_cams(&g_config);
  main_memory_thresholds(&g_config, &warn_min_free_heap, &crit_min_free_heap);

  ser_set_init();
  ints_arm_init();
  hdwr_drv_init(1);

  if (safe_mode_reason) serial_debug_port = g_config.cfg_debug_port_index + 1;
  if (serial_debug_port == 0) {
    logger_print(LOG_DEBUG, "MAIN: serial_debug not defined\n");
  } else {
    if (serial_debug_port == 5) {
      logger_print(LOG_DEBUG, "MAIN: stdio port on Com5, disable 485 bus\n");
      main_debug_port_rules(5, &g_config, &features);
    }
    // The debug port is the terminal the unit was started in (or, by
    // setting, always its standard input and output); otherwise a
    // pseudo-terminal whose path is printed when it opens.
    bool stdio = g_unit_options.console == UNIT_CONSOLE_STDIO ||
                 (g_unit_options.console == UNIT_CONSOLE_AUTO && isatty(0) && isatty(1));
    if (stdio) uart_host_use_stdio(serial_debug_port);
    char path[32];
    snprintf(path, sizeof path, "/tool/com%d", serial_debug_port);
    logger_set_output_device(path);
    logger_print(LOG_DEBUG, "MAIN: logger started on %s\n", path);
  }
  logger_enable_output(1);
  serial_ports += uint32_t(main_count_serial_ports(g_config.serial_port_mask));

  logger_print(LOG_DEBUG, "\n\vMAIN: ************************************************\n");
  logger_print(LOG_DEBUG, "MAIN: *\n");
  logger_print(LOG_DEBUG, "MAIN: * Product <%s>, Version <%s>\n", g_config.product,
               g_config.sw_version);
  logger_print(LOG_DEBUG, "MAIN: *\n");
  logger_print(LOG_DEBUG, "MAIN: ************************************************\n");

  if (safe_mode_reason) {
    main_mark_prompt(g_config.prompt, sizeof g_config.prompt, safe_mode_reason);
    logger_print(LOG_DEBUG,
                 "MAIN: >>>>>>>>>>>--------RUNNING IN SAFE MODE------------<<<<<<<<<<<<<<<\n");
    engmode_init();
  }
  eeprom_print_report();
  // The site name is a text of up to 41 bytes inside the record.
  memcpy(g_config.site_name, g_boot_data + EEPROM_BOOT_SITE_NAME, CFG_SITE_LEN - 1);
  g_config.site_name[CFG_SITE_LEN - 1] = 0;
  memcpy(main_held_boot_data, g_boot_data, sizeof main_held_boot_data);
  memcpy(main_held_calibration, g_calibration, sizeof main_held_calibration);
  // The machine control interface edits copies of the live records.
  mci_edit_init(main_held_boot_data, main_held_calibration);
  report_cards(OS_THREAD_STDERR_GET());
  http_push_mark_started();
  sysevent_init(100);
  main_early_phase = 0;
}
