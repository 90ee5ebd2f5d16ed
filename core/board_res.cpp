// Capture resolution options. The option variables change through the
// system variable store, whose lock is held while platform_res_apply runs
// as their change callback; the store is the only writer after start-up.
#include "core/board_res.h"

#include <string.h>

#include "config/sys_vars.h"
#include "core/log/logger.h"

const board_res_option board_pal_res[BOARD_PAL_OPTIONS] = {
    {640, 512, "640 x 512"},
    {704, 512, "704 x 512"},
    {640, 576, "640 x 576"},
    {704, 576, "704 x 576"},
};
const board_res_option board_ntsc_res[BOARD_NTSC_OPTIONS] = {
    {640, 480, "640 x 480"},
    {704, 480, "704 x 480"},
};

int32_t use_fixed_res_options = 1;
int32_t current_sys_res[2] = {BOARD_RES_DEFAULT_OPTION, BOARD_RES_DEFAULT_OPTION};
int32_t pal_res_options = BOARD_PAL_OPTIONS;
int32_t ntsc_res_options = BOARD_NTSC_OPTIONS;
int32_t board_res_system[4];

namespace {

constexpr board_res_target OWN_TARGET = {
    &board_res_system[0], &board_res_system[1], &board_res_system[2], &board_res_system[3]};
board_res_target g_target = OWN_TARGET;

char g_pal_text[BOARD_RES_NAME_ENTRIES][BOARD_RES_NAME_SIZE];
char g_ntsc_text[BOARD_RES_NAME_ENTRIES][BOARD_RES_NAME_SIZE];
char *g_pal_names[BOARD_RES_NAME_ENTRIES];
char *g_ntsc_names[BOARD_RES_NAME_ENTRIES];

// One standard's step of the apply rule.
void apply_one(const char *standard, const board_res_option *table, int rows, int32_t *index,
               int32_t *hres, int32_t *vres) {
  if (*index < 0 || *index >= rows) {
    logger_print(LOG_DEBUG, "COMMON_COMPRESS: attempting to select illegal %s res option %d\n",
                 standard, *index);
    *index = BOARD_RES_DEFAULT_OPTION;
    logger_print(LOG_DEBUG, "COMMON_COMPRESS: default %s res option to %d (%s)\n", standard,
                 *index, table[*index].name);
  }
  const board_res_option &row = table[*index];
  logger_print(LOG_DEBUG, "COMMON_COMPRESS: setting %s %s\n", standard, row.name);
  *hres = row.width;
  *vres = row.height;
}

void fill_names(char text[][BOARD_RES_NAME_SIZE], char **names, const board_res_option *table,
                int rows) {
  for (int i = 0; i < BOARD_RES_NAME_ENTRIES; i++) {
    memset(text[i], 0, BOARD_RES_NAME_SIZE);
    if (i < rows) memcpy(text[i], table[i].name, BOARD_RES_NAME_SIZE);
    names[i] = text[i];
  }
}

void res_changed(intptr_t, int, int, int) { platform_res_apply(); }

}  // namespace

void board_res_set_target(const board_res_target *target) {
  if (target && target->pal_hres && target->pal_vres && target->ntsc_hres && target->ntsc_vres)
    g_target = *target;
  else
    g_target = OWN_TARGET;
}

void platform_res_apply() {
  if (use_fixed_res_options == 0) {
    logger_print(LOG_DEBUG, "COMMON_COMPRESS: allow free resolutions settings\n");
    return;
  }
  apply_one("NTSC", board_ntsc_res, BOARD_NTSC_OPTIONS, &current_sys_res[1], g_target.ntsc_hres,
            g_target.ntsc_vres);
  apply_one("PAL", board_pal_res, BOARD_PAL_OPTIONS, &current_sys_res[0], g_target.pal_hres,
            g_target.pal_vres);
}

int platform_register_res_sysvars() {
  fill_names(g_pal_text, g_pal_names, board_pal_res, BOARD_PAL_OPTIONS);
  fill_names(g_ntsc_text, g_ntsc_names, board_ntsc_res, BOARD_NTSC_OPTIONS);
  constexpr uint32_t NAMES = SV_STRING | SV_INDEXED | SV_READ_ONLY;
  const bool ok =
      sv_create("use_fixed_res_options", SV_INT, &use_fixed_res_options, 4, 1, nullptr, 0,
                SV_IMAGE) != nullptr &&
      sv_create("current_sys_res", SV_INT | SV_INDEXED, current_sys_res, 4, 2, res_changed, 0,
                SV_IMAGE) != nullptr &&
      sv_create("pal_res_options", SV_INT | SV_READ_ONLY, &pal_res_options, 4, 1, nullptr, 0,
                SV_IMAGE) != nullptr &&
      sv_create("ntsc_res_options", SV_INT | SV_READ_ONLY, &ntsc_res_options, 4, 1, nullptr, 0,
                SV_IMAGE) != nullptr &&
      sv_create("pal_name", NAMES, g_pal_names, BOARD_RES_NAME_SIZE, BOARD_RES_NAME_ENTRIES,
                nullptr, 0, SV_IMAGE) != nullptr &&
      sv_create("ntsc_name", NAMES, g_ntsc_names, BOARD_RES_NAME_SIZE, BOARD_RES_NAME_ENTRIES,
                nullptr, 0, SV_IMAGE) != nullptr;
  return ok ? 0 : -1;
}

void board_res_reset() {
  use_fixed_res_options = 1;
  current_sys_res[0] = BOARD_RES_DEFAULT_OPTION;
  current_sys_res[1] = BOARD_RES_DEFAULT_OPTION;
  memset(board_res_system, 0, sizeof board_res_system);
  g_target = OWN_TARGET;
}
