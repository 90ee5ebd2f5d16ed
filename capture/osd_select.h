// On-screen display driver selection. The OSD (text, boxes and graphics
// over the video) is drawn by the hardware OSD of a TW2836 multiplexer or
// by the system's soft OSD. The front end picks one driver table on the
// first bosd_initialise and forwards every OSD call to a slot of it.
#pragma once

#include <cstdint>

constexpr int BOSD_KIND_NONE = 0;
constexpr int BOSD_KIND_SOFT = 1;
constexpr int BOSD_KIND_TW2836 = 2;

// An OSD driver's table. The soft OSD fills slots 0-10, the TW2836 OSD
// slots 0-13; an empty slot is NULL.
struct bosd_ops {
  // 0: initialise (argument); its result.
  int (*initialise)(intptr_t argument);
  // 1-5: driver operations not reached through the front end.
  int (*op1)(intptr_t a);
  int (*op2)(intptr_t a);
  int (*op3)(intptr_t a);
  int (*op4)(intptr_t a);
  int (*op5)(intptr_t a);
  // 6: general command (seven arguments); its result.
  int (*general_cmd)(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f,
                     intptr_t g);
  // 7: draw graphic (plane, x, y, first pixel, width, height, bytes per line).
  int (*draw_graphic)(int plane, int x, int y, uint8_t *first_pixel, int width, int height,
                      int pitch);
  // 8: not reached through the front end.
  int (*op8)(intptr_t a);
  // 9: 8-bit mode (six arguments).
  int (*set_8bit_mode)(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f);
  // 10: set transparent colour (three arguments).
  int (*set_transparent)(intptr_t a, intptr_t b, intptr_t c);
  // 11-13: TW2836 operations (ten, three and four arguments).
  int (*op11)(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g,
              intptr_t h, intptr_t i, intptr_t j);
  int (*op12)(intptr_t a, intptr_t b, intptr_t c);
  int (*op13)(intptr_t a, intptr_t b, intptr_t c, intptr_t d);
};

// The two driver tables (the display code hands over the soft OSD's; the
// TW2836's when one is built). Either may be NULL.
void bosd_set_tables(const bosd_ops *soft, const bosd_ops *tw2836);

// Selects the table if none is yet (TW2836 when the decoder hardware
// reports a TW2836 OSD, else soft) and calls slot 0; -1 when it is empty.
int bosd_initialise(intptr_t argument);
// The driver kind: BOSD_KIND_*.
int bosd_get_type();

// Forwarders: -1 when no table is selected or the slot is empty, else the
// slot's result (bosd_op13 returns 0 after the call).
int bosd_general_cmd(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f,
                     intptr_t g);
// Passes (plane, x, y, base + (x + y * line_length) * 4, width, height,
// line_length * (bits_per_pixel / 8)) to slot 7.
int bosd_draw_graphic(int plane, uint8_t *base, int x, int y, int width, int height,
                      int line_length, int unused, int bits_per_pixel);
int bosd_set_8bit_mode(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f);
int bosd_set_transparent(intptr_t a, intptr_t b, intptr_t c);
int bosd_op11(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g,
              intptr_t h, intptr_t i, intptr_t j);
int bosd_op12(intptr_t a, intptr_t b, intptr_t c);
int bosd_op13(intptr_t a, intptr_t b, intptr_t c, intptr_t d);

// Tests: back to no selection.
void bosd_reset_for_test();
