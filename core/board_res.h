// Capture resolution options of the board: the fixed option tables for PAL
// and NTSC, the option variables of the image group, and the rule that
// turns the chosen options into the system's PAL and NTSC resolutions.
//
// Option row layout (24 bytes):
//   offset  size  field
//   0       4     width
//   4       4     height
//   8       16    name, NUL-padded
//
// Variables (group SV_IMAGE):
//   use_fixed_res_options  signed, initial 1; 0 lets resolutions be set freely
//   current_sys_res        two signed (PAL index, NTSC index), initial 1, 1;
//                          each change applies the options
//   pal_res_options        read-only, 4 (PAL rows)
//   ntsc_res_options       read-only, 2 (NTSC rows)
//   pal_name, ntsc_name    read-only lists of 10 texts of up to 16
//                          characters, entry i naming row i
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int BOARD_RES_NAME_SIZE = 16;
constexpr int BOARD_PAL_OPTIONS = 4;
constexpr int BOARD_NTSC_OPTIONS = 2;
constexpr int BOARD_RES_NAME_ENTRIES = 10;
constexpr int BOARD_RES_DEFAULT_OPTION = 1;

struct board_res_option {
  int32_t width;
  int32_t height;
  char name[BOARD_RES_NAME_SIZE];
};
static_assert(offsetof(board_res_option, width) == 0);
static_assert(offsetof(board_res_option, height) == 4);
static_assert(offsetof(board_res_option, name) == 8);
static_assert(sizeof(board_res_option) == 24);

extern const board_res_option board_pal_res[BOARD_PAL_OPTIONS];
extern const board_res_option board_ntsc_res[BOARD_NTSC_OPTIONS];

extern int32_t use_fixed_res_options;
extern int32_t current_sys_res[2];  // [0] PAL option, [1] NTSC option
extern int32_t pal_res_options;
extern int32_t ntsc_res_options;

// Where the applied resolutions go: the system's PAL and NTSC horizontal
// and vertical resolution. The image code points them at its own
// variables; until then they are the board layer's own words.
struct board_res_target {
  int32_t *pal_hres;
  int32_t *pal_vres;
  int32_t *ntsc_hres;
  int32_t *ntsc_vres;
};
// Sets the target (NULL: back to the board layer's own words).
void board_res_set_target(const board_res_target *target);
// The board layer's own words (PAL width, PAL height, NTSC width, NTSC height).
extern int32_t board_res_system[4];

// Applies current_sys_res: with use_fixed_res_options 0 nothing changes;
// else NTSC then PAL, an index outside its table becomes 1 (and is stored
// back), and the row's width and height become the system's resolution.
void platform_res_apply();
// Registers the option variables; 0, or -1 when a registration failed.
int platform_register_res_sysvars();
// Values back to their initial state (tests).
void board_res_reset();
