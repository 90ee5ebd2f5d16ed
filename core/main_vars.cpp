// The system's own variables that the main start-up registers, in
// alphabetical order, over the values this module keeps.
#include <string.h>

#include "config/config_block.h"
#include "config/sys_vars.h"
#include "core/board_platform.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/main_monitor.h"

namespace {

char g_safemode[16];
char g_script_language[32] = "NOSCRIPT";
char g_notice[3][32] = {"Notice1", "Notice2", "Notice3"};
char g_copyright_date[32] = "2026";
char g_qw_copyright[64] = "Copyright (c) the unit's makers";
char g_zt_copyright[64] = "All rights reserved";
char g_mci_response[1024];
char g_response[132];
char g_user_type[80];
char g_workgroup[16] = "WORKGROUP";
char g_log_filename[128] = "log.txt";
char g_log_backup[128] = "bak.txt";
int32_t g_force_engmode = 0;
int32_t g_script_disable = 0;
int32_t g_user_data[256];
uint32_t g_dropped_img_requests = 0;
uint32_t g_language = 0;
uint32_t g_log_filesize = 65536;

struct var_row {
  const char *name;
  uint32_t type;
  void *value;
  int size;
  int count;
};

}  // namespace

void main_register_system_sysvars() {
  snprintf(g_safemode, sizeof g_safemode, "%s", main_safe_mode_text(safe_mode_reason));
  const var_row rows[] = {
      {"copyright_date", SV_STRING | SV_READ_ONLY, g_copyright_date, sizeof g_copyright_date, 1},
      {"dropped_img_requests", SV_UINT | SV_READ_ONLY | SV_NO_STORE, &g_dropped_img_requests, 4, 1},
      {"features", SV_UINT, &features, 4, 1},
      {"force_engmode", SV_INT, &g_force_engmode, 4, 1},
      {"language", SV_UINT, &g_language, 4, 1},
      {"log_backup", SV_STRING | SV_READ_ONLY, g_log_backup, sizeof g_log_backup, 1},
      {"log_filename", SV_STRING | SV_READ_ONLY, g_log_filename, sizeof g_log_filename, 1},
      {"log_filesize", SV_UINT, &g_log_filesize, 4, 1},
      {"mci_response", SV_STRING | SV_READ_ONLY, g_mci_response, sizeof g_mci_response, 1},
      {"notice_1", SV_STRING | SV_READ_ONLY, g_notice[0], 32, 1},
      {"notice_2", SV_STRING | SV_READ_ONLY, g_notice[1], 32, 1},
      {"notice_3", SV_STRING | SV_READ_ONLY, g_notice[2], 32, 1},
      {"qw_copyright", SV_STRING | SV_READ_ONLY, g_qw_copyright, sizeof g_qw_copyright, 1},
      {"RESPONSE", SV_STRING | SV_READ_ONLY, g_response, sizeof g_response, 1},
      {"safemode", SV_STRING | SV_READ_ONLY | SV_NO_STORE, g_safemode, sizeof g_safemode, 1},
      {"script_disable", SV_INT, &g_script_disable, 4, 1},
      {"script_language", SV_STRING | SV_READ_ONLY, g_script_language, sizeof g_script_language, 1},
      {"system_current_pps", SV_INT | SV_READ_ONLY, &system_current_pps, 4, 1},
      {"system_up_level", SV_INT | SV_READ_ONLY, &system_up_level, 4, 1},
      {"system_up_state", SV_INT | SV_READ_ONLY, &system_up_state, 4, 1},
      {"user_data", SV_INT, g_user_data, 4, 256},
      {"user_type", SV_STRING | SV_READ_ONLY, g_user_type, sizeof g_user_type, 1},
      {"warn_min_free_heap", SV_UINT, &warn_min_free_heap, 4, 1},
      {"workgroup", SV_STRING, g_workgroup, sizeof g_workgroup, 1},
      {"zt_copyright", SV_STRING | SV_READ_ONLY, g_zt_copyright, sizeof g_zt_copyright, 1},
  };
  for (const var_row &r : rows)
    if (!sysvar_find(r.name) && !sv_create_system(r.name, r.type, r.value, r.size, r.count, nullptr, 0))
      logger_print(LOG_DEBUG, "MAIN: failed to register %s\n", r.name);
}
