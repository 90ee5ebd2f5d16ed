// Register model of the SoC's GPIO controller (three banks of 32 lines at
// 0x00124800 + 0x40 x bank) and of the board's 16-bit output latch on the
// external bus at 0x0B000000 (lines 2048-2063), over the board's line
// table (core/board_io.h), which holds the level and direction of every
// pin.
//
// Bank registers: +0x00 input level (read), +0x04 output value, +0x08
// direction (1 = output). A direction or output write passes the lines
// whose bits changed on to the line table; an input read composes the
// levels the table holds (an output reads back what it drives). The latch
// has no direction register: its lines become outputs when first written.
//
// A device on the board that drives a SoC input (the AVR supervisor's
// event line) calls gpio_model_drive_input: a rising edge raises the line's
// interrupt vector (line + 68), which the interrupt controller delivers
// when it is attached and unmasked.
//
// The model's mutex guards its latches; the line table has its own lock.
#pragma once

#include <cstdint>

constexpr uint32_t GPIO_MODEL_BASE = 0x00124800;
constexpr uint32_t GPIO_MODEL_BANK_STRIDE = 0x40;
constexpr int GPIO_MODEL_BANKS = 3;
constexpr uint32_t GPIO_REG_INPUT = 0x00;
constexpr uint32_t GPIO_REG_OUTPUT = 0x04;
constexpr uint32_t GPIO_REG_DIR = 0x08;
constexpr uint32_t GPIO_MODEL_LATCH16 = 0x0B000000;
constexpr int GPIO_MODEL_LATCH16_FIRST_LINE = 2048;
constexpr int GPIO_MODEL_IRQ_BASE = 68;

// Maps the banks and the latch (once; later calls reset the latches). 0 or -1.
int gpio_model_start();
// Drives SoC input line (0-95) to level; a rising edge raises its vector.
// 0, or -1 for a bad line.
int gpio_model_drive_input(int line, int level);
// Rising edges raised so far (tests).
uint32_t gpio_model_edges();
