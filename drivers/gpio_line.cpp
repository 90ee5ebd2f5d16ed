// Board I/O lines over the SoC's GPIO banks and the external registers.
// The pointer tables and shadows are changed with interrupts masked.
#include "drivers/gpio_line.h"

#include "core/os/os.h"
#include "platform/soc_mmio.h"

namespace {

constexpr uint32_t REG_INPUT = 0x00;
constexpr uint32_t REG_OUTPUT = 0x04;
constexpr uint32_t REG_DIR = 0x08;

// One width of external words: value and direction tables with shadows.
struct ext_table {
  int first;
  int width;  // bits per word
  uint32_t value_reg[GPIO_EXT_WORDS];
  uint32_t dir_reg[GPIO_EXT_WORDS];
  uint32_t value_shadow[GPIO_EXT_WORDS];
  uint32_t dir_shadow[GPIO_EXT_WORDS];
};

ext_table g_ext[3] = {
    {GPIO_EXT32_FIRST, 32, {}, {}, {}, {}},
    {GPIO_EXT16_FIRST, 16, {}, {}, {}, {}},
    {GPIO_EXT8_FIRST, 8, {}, {}, {}, {}},
};

uint32_t bank_base(int line) { return GPIO_SOC_BASE + GPIO_SOC_BANK_STRIDE * uint32_t(line / 32); }

// The table and word index of an external line, or NULL.
ext_table *ext_of(int line, int *word, int *bit) {
  for (ext_table &t : g_ext) {
    if (line < t.first || line >= t.first + GPIO_EXT_WORDS * t.width) continue;
    *word = (line - t.first) / t.width;
    *bit = (line - t.first) % t.width;
    return &t;
  }
  return nullptr;
}

uint32_t ext_read(const ext_table &t, uint32_t reg) {
  switch (t.width) {
    case 32:
      return soc_mmio_read32(reg);
    case 16:
      return soc_mmio_read16(reg);
    default:
      return soc_mmio_read8(reg);
  }
}

void ext_write(const ext_table &t, uint32_t reg, uint32_t value) {
  switch (t.width) {
    case 32:
      soc_mmio_write32(reg, value);
      break;
    case 16:
      soc_mmio_write16(reg, uint16_t(value));
      break;
    default:
      soc_mmio_write8(reg, uint8_t(value));
      break;
  }
}

void soc_rmw(int line, uint32_t reg, int value) {
  uint32_t address = bank_base(line) + reg;
  uint32_t m = 1u << (line % 32);
  os_irq_guard masked;
  uint32_t v = soc_mmio_read32(address);
  soc_mmio_write32(address, value ? (v | m) : (v & ~m));
}

// Sets or clears a line in one of the register sets (value or direction).
void line_change(int line, int value, bool direction) {
  if (line >= 0 && line < GPIO_SOC_LINES) {
    soc_rmw(line, direction ? REG_DIR : REG_OUTPUT, value);
    return;
  }
  int word = 0, bit = 0;
  ext_table *t = ext_of(line, &word, &bit);
  if (!t) return;
  os_irq_guard masked;
  uint32_t reg = direction ? t->dir_reg[word] : t->value_reg[word];
  if (!reg) return;
  uint32_t &shadow = direction ? t->dir_shadow[word] : t->value_shadow[word];
  uint32_t m = 1u << bit;
  shadow = value ? (shadow | m) : (shadow & ~m);
  ext_write(*t, reg, shadow);
}

}  // namespace

int gpio_line_get(int line) {
  if (line >= 0 && line < GPIO_SOC_LINES)
    return (soc_mmio_read32(bank_base(line) + REG_INPUT) >> (line % 32)) & 1;
  int word = 0, bit = 0;
  ext_table *t = ext_of(line, &word, &bit);
  if (!t || !t->value_reg[word]) return 0;
  return int((ext_read(*t, t->value_reg[word]) >> bit) & 1);
}

int gpio_line_set(int line, int value) {
  line_change(line, value, false);
  return 0;
}

int gpio_line_set_dir(int line, int value) {
  line_change(line, value, true);
  return 0;
}

int gpio_soc_irq_vector(int line) {
  return line >= 0 && line < GPIO_SOC_LINES ? line + GPIO_SOC_IRQ_BASE : -1;
}

int gpio_is_soc_line(int line) { return line >= 0 && line < GPIO_SOC_LINES ? 1 : 0; }

int gpio_ext_set_register(int width, int index, uint32_t value_reg, uint32_t dir_reg) {
  if (index < 0 || index >= GPIO_EXT_WORDS) return -1;
  for (ext_table &t : g_ext) {
    if (t.width != width) continue;
    os_irq_guard masked;
    t.value_reg[index] = value_reg;
    t.dir_reg[index] = dir_reg;
    t.value_shadow[index] = 0;
    t.dir_shadow[index] = 0;
    return 0;
  }
  return -1;
}

void gpio_ext_clear() {
  os_irq_guard masked;
  for (ext_table &t : g_ext)
    for (int i = 0; i < GPIO_EXT_WORDS; i++)
      t.value_reg[i] = t.dir_reg[i] = t.value_shadow[i] = t.dir_shadow[i] = 0;
}

void gpio_pin_set_dir(int line, int value) {
  if (line < 0 || line >= GPIO_SOC_LINES) return;
  soc_rmw(line, REG_DIR, value & 1);
}

uint32_t gpio_pin_write(int line, int value) {
  if (line < 0 || line >= GPIO_SOC_LINES) return 0;
  soc_rmw(line, REG_OUTPUT, value & 1);
  return soc_mmio_read32(bank_base(line) + REG_OUTPUT);
}

int gpio_pin_read(int line) {
  if (line < 0 || line >= GPIO_SOC_LINES) return 0;
  return (soc_mmio_read32(bank_base(line) + REG_INPUT) >> (line % 32)) & 1;
}

int board_get_output_size_720p(board_output_size *size) {
  if (size) {
    size->width = 1280;
    size->height = 720;
  }
  return 0;
}

int board_display_hook_unsupported() { return -1; }

int bosd_stub_display_enable(int first, int) { return first; }
