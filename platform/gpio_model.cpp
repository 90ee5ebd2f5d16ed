// The GPIO banks and the external latch over the board's line table.
// g_lock guards g_output, g_dir, g_latch and g_edges.
#include "platform/gpio_model.h"

#include <mutex>

#include "core/board_io.h"
#include "core/os/os.h"
#include "platform/soc_mmio.h"

namespace {

// Translates register accesses into line table calls. A bank write stores the new register value
// and then forwards the bits that changed; a read of the input register gathers 32 lines into one
// word. The latch works alike on 16 lines, without a direction register. The mutex stays held
// across the line table calls, so a register read cannot fall between the steps of a register
// write.
std::mutex g_lock;
uint32_t g_output[GPIO_MODEL_BANKS];
uint32_t g_dir[GPIO_MODEL_BANKS];
uint16_t g_latch;
bool g_latch_written;
uint32_t g_edges;
bool g_started;

// Passes the changed bits of one bank to the line table.
void push_bank(int bank, uint32_t old_output, uint32_t old_dir) {
  for (int bit = 0; bit < 32; bit++) {
    int line = bank * 32 + bit;
    uint32_t m = 1u << bit;
    bool out = g_dir[bank] & m;
    if ((old_dir ^ g_dir[bank]) & m) {
      board_io_set_dir(line, out ? 1 : 0);
      // A line that has just become an output takes its stored bit, even one written while it was
      // still an input.
      if (out) board_io_set(line, (g_output[bank] & m) ? 1 : 0);
    } else if (out && ((old_output ^ g_output[bank]) & m)) {
      board_io_set(line, (g_output[bank] & m) ? 1 : 0);
    }
  }
}

uint32_t compose(int first, int count) {
  uint32_t v = 0;
  for (int i = 0; i < count; i++)
    if (board_io_get(first + i) == 1) v |= 1u << i;
  return v;
}

uint32_t bank_read(void *, uint32_t offset, int) {
  int bank = int(offset / GPIO_MODEL_BANK_STRIDE);
  // The remainder is taken before the mask, so offset 0x46 gives bank 1 and register 0x04.
  uint32_t reg = offset % GPIO_MODEL_BANK_STRIDE & ~3u;
  if (bank >= GPIO_MODEL_BANKS) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  switch (reg) {
    case GPIO_REG_INPUT:
      return compose(bank * 32, 32);
    case GPIO_REG_OUTPUT:
      return g_output[bank];
    case GPIO_REG_DIR:
      return g_dir[bank];
    default:
      return 0;
  }
}

void bank_write(void *, uint32_t offset, uint32_t value, int) {
  int bank = int(offset / GPIO_MODEL_BANK_STRIDE);
  uint32_t reg = offset % GPIO_MODEL_BANK_STRIDE & ~3u;
  if (bank >= GPIO_MODEL_BANKS) return;
  std::lock_guard<std::mutex> hold(g_lock);
  uint32_t old_output = g_output[bank], old_dir = g_dir[bank];
  if (reg == GPIO_REG_OUTPUT)
    g_output[bank] = value;
  else if (reg == GPIO_REG_DIR)
    g_dir[bank] = value;
  else
    return;
  push_bank(bank, old_output, old_dir);
}

uint32_t latch_read(void *, uint32_t, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  return compose(GPIO_MODEL_LATCH16_FIRST_LINE, 16);
}

void latch_write(void *, uint32_t, uint32_t value, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  uint16_t v = uint16_t(value);
  for (int bit = 0; bit < 16; bit++) {
    uint16_t m = uint16_t(1u << bit);
    if (g_latch_written && !((g_latch ^ v) & m)) continue;
    int line = GPIO_MODEL_LATCH16_FIRST_LINE + bit;
    if (!g_latch_written && !(v & m)) continue;  // untouched lines keep what the board drives
    if (board_io_is_output(line) != 1) board_io_set_dir(line, 1);
    board_io_set(line, (v & m) ? 1 : 0);
  }
  g_latch = v;
  g_latch_written = true;
}

const soc_mmio_ops g_bank_ops = {.read = bank_read, .write = bank_write};
const soc_mmio_ops g_latch_ops = {.read = latch_read, .write = latch_write};

}  // namespace

int gpio_model_start() {
  std::lock_guard<std::mutex> hold(g_lock);
  // Only the shadow values are cleared: nothing is pushed to the line table, and g_edges keeps its
  // count.
  for (int b = 0; b < GPIO_MODEL_BANKS; b++) g_output[b] = g_dir[b] = 0;
  g_latch = 0;
  g_latch_written = false;
  if (g_started) return 0;
  if (soc_mmio_map(GPIO_MODEL_BASE, GPIO_MODEL_BANK_STRIDE * GPIO_MODEL_BANKS, &g_bank_ops,
                   nullptr) != 0 ||
      soc_mmio_map(GPIO_MODEL_LATCH16, 4, &g_latch_ops, nullptr) != 0)
    return -1;
  g_started = true;
  return 0;
}

int gpio_model_drive_input(int line, int level) {
  if (line < 0 || line >= GPIO_MODEL_BANKS * 32) return -1;
  bool rising;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    int before = board_io_get(line);
    if (board_io_apply_input(line, level ? 1 : 0) != 0) return -1;
    // The level from before the change decides, so a line already at 1 raises nothing, nor does
    // one set as an output.
    rising = before == 0 && level && board_io_is_output(line) == 0;
    if (rising) g_edges++;
  }
  if (rising) os_interrupt_raise(line + GPIO_MODEL_IRQ_BASE);
  return 0;
}

uint32_t gpio_model_edges() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_edges;
}
