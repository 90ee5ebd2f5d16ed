// The OSD driver selection front end; see osd_select.h. The selection is
// made once, by the display start-up's first bosd_initialise.
#include "capture/osd_select.h"

#include "capture/decoder.h"

namespace {

// Routes on-screen display calls to one of two driver tables. The tables are handed over first;
// the first bosd_initialise then asks the decoder which kind applies and stores kind and pointer
// for all later calls. Each forwarder tests the chosen table and then its slot, so a call made
// before the selection ends in -1.
const bosd_ops *g_soft;
const bosd_ops *g_tw2836;
const bosd_ops *g_selected;
int g_kind = BOSD_KIND_NONE;

}  // namespace

// Keeps the pointers, not copies, so both tables must outlive their use. A selection already made
// is not revisited.
void bosd_set_tables(const bosd_ops *soft, const bosd_ops *tw2836) {
  g_soft = soft;
  g_tw2836 = tw2836;
}

int bosd_initialise(intptr_t argument) {
  // The kind marks the choice as made, so a repeated call only runs slot 0 again.
  if (g_kind == BOSD_KIND_NONE) {
    if (dmsd_has_tw2836_osd()) {
      g_kind = BOSD_KIND_TW2836;
      g_selected = g_tw2836;
    } else {
      g_kind = BOSD_KIND_SOFT;
      g_selected = g_soft;
    }
  }
  if (!g_selected || !g_selected->initialise) return -1;
  return g_selected->initialise(argument);
}

int bosd_get_type() { return g_kind; }

int bosd_general_cmd(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f,
                     intptr_t g) {
  if (!g_selected || !g_selected->general_cmd) return -1;
  return g_selected->general_cmd(a, b, c, d, e, f, g);
}

int bosd_draw_graphic(int plane, uint8_t *base, int x, int y, int width, int height,
                      int line_length, int, int bits_per_pixel) {
  if (!g_selected || !g_selected->draw_graphic) return -1;
  // line_length counts pixels. With x 10, y 2 and line_length 720 the first pixel is (10 + 1440) *
  // 4 = 5800 bytes in; at 32 bits per pixel the pitch is 2880.
  uint8_t *first = base + (intptr_t(x) + intptr_t(y) * line_length) * 4;
  return g_selected->draw_graphic(plane, x, y, first, width, height,
                                  line_length * (bits_per_pixel / 8));
}

int bosd_set_8bit_mode(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f) {
  if (!g_selected || !g_selected->set_8bit_mode) return -1;
  return g_selected->set_8bit_mode(a, b, c, d, e, f);
}

int bosd_set_transparent(intptr_t a, intptr_t b, intptr_t c) {
  if (!g_selected || !g_selected->set_transparent) return -1;
  return g_selected->set_transparent(a, b, c);
}

int bosd_op11(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g,
              intptr_t h, intptr_t i, intptr_t j) {
  if (!g_selected || !g_selected->op11) return -1;
  return g_selected->op11(a, b, c, d, e, f, g, h, i, j);
}

int bosd_op12(intptr_t a, intptr_t b, intptr_t c) {
  if (!g_selected || !g_selected->op12) return -1;
  return g_selected->op12(a, b, c);
}

int bosd_op13(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  if (!g_selected || !g_selected->op13) return -1;
  g_selected->op13(a, b, c, d);
  return 0;
}

void bosd_reset_for_test() {
  g_selected = nullptr;
  g_kind = BOSD_KIND_NONE;
}
