// Board I/O lines: one numbering for every single-bit line of the board,
// whether a pin of the SoC's GPIO controller or a bit of a memory-mapped
// register or latch on the external bus.
//
//   lines       kind                               value / second register
//   0-95        SoC GPIO, 3 banks of 32            bank 0x00124800 + 0x40 x (line / 32):
//                                                  read +0x00 (input level), write +0x04
//                                                  (output); direction +0x08 (1 output)
//   1024-1279   32-bit external registers, 8 words  pointer tables of 8 entries
//   2048-2175   16-bit external registers, 8 words  pointer tables of 8 entries
//   3072-3135   8-bit external latches, 8 bytes     pointer tables of 8 entries
//
// The bit within a word is line mod 32, 16 or 8. An external word is
// present when its pointer table entry is set (by the board bring-up); the
// registers are written whole and never read back for a change, so each
// table has a shadow of the last value written.
//
// Every read-modify-write of a SoC register and every shadow update with
// its register write runs with interrupts masked; reads take no lock.
#pragma once

#include <cstdint>

constexpr int GPIO_SOC_LINES = 96;
constexpr int GPIO_EXT32_FIRST = 1024;
constexpr int GPIO_EXT16_FIRST = 2048;
constexpr int GPIO_EXT8_FIRST = 3072;
constexpr int GPIO_EXT_WORDS = 8;
constexpr uint32_t GPIO_SOC_BASE = 0x00124800;
constexpr uint32_t GPIO_SOC_BANK_STRIDE = 0x40;
constexpr int GPIO_SOC_IRQ_BASE = 68;

// The line's level: 0 or 1; absent lines read 0.
int gpio_line_get(int line);
// value 0 clears the line, any other value sets it; absent lines are
// ignored. Returns 0.
int gpio_line_set(int line, int value);
// The same on the direction registers (1 = output). Returns 0.
int gpio_line_set_dir(int line, int value);
// The interrupt vector of a SoC line (line + 68), -1 for other lines.
int gpio_soc_irq_vector(int line);
// 1 for lines 0-95, else 0.
int gpio_is_soc_line(int line);

// Fits an external word: width 32, 16 or 8, index 0-7, the board addresses
// of its value and direction registers (0: none). 0, or -1 for a bad width
// or index. The shadows of the word start at 0.
int gpio_ext_set_register(int width, int index, uint32_t value_reg, uint32_t dir_reg);
// Tests: every pointer table entry and shadow back to empty.
void gpio_ext_clear();

// Pin helpers of the Ethernet management interface, SoC lines only (others
// ignored): the direction bit from bit 0 of value; the output bit from bit 0
// of value, returning the output register as read back; the input bit (0
// for lines above 95).
void gpio_pin_set_dir(int line, int value);
uint32_t gpio_pin_write(int line, int value);
int gpio_pin_read(int line);

// Display-output hooks of the framestore and on-screen display code.
struct board_output_size {
  uint32_t width;
  uint32_t height;
};
// Writes 1280 x 720; returns 0.
int board_get_output_size_720p(board_output_size *size);
// The three hooks this board does not support (output timing, overlay
// and palette): each returns -1.
int board_display_hook_unsupported();
// Does nothing and returns its first argument.
int bosd_stub_display_enable(int first, int second);
