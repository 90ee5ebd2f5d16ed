// Model of the board's AVR supervisor micro-controller on SPI bus 0,
// device 0, with its event line on SoC GPIO line 33 (vector 101).
//
// Application mode: 64 byte registers. A read frame is one command byte
// 0x80 | r and one byte back; a write frame is one command byte
// 0xC0 | (r & 0x1F) | (bit 7 of the value >> 2) and one data byte with the
// low seven bits; only registers 0-31 take writes. Reading the event
// register (2) hands over its bits and clears them. When an event arrives
// (an IR remote code, or an event a test raises) and bit 0x10 of register 1
// enables the event interrupt, the model pulses its event line.
// Writing a value with bit 0x20 to register 0 starts the boot loader.
//
// Boot-loader mode: frames without command bytes carry boot-loader bytes,
// an AVR109-style self-programming loader:
//   0x1B escape       ignored            0x6A wake      ignored
//   'S'  identifier   "AVRBOOT"          'e'  erase     application area to 0xFF, '\r'
//   'A' hi lo         word address, '\r'
//   'B' hi lo 'F' + n data bytes         n bytes into flash at the address, which
//                                        advances by n / 2 words; '\r', or '?' when
//                                        the block does not fit the application area
//   'E'  leave        '\r', the application starts
//   0x69 release      back to the application without an answer
//   anything else     '?'
// Each byte of an answer is fetched by a one-byte read frame; the model
// pulses its event line when a byte is ready and after each read that
// leaves more.
//
// Flash: 16 KB; the top 2 KB hold the boot loader, so the application area
// is the first 14336 bytes (112 pages of 128 bytes).
//
// The model's mutex guards its state; it is held inside a frame (under the
// link's lock) and never while the event line is pulsed.
#pragma once

#include <cstdint>
#include <vector>

constexpr int AVR_MODEL_BUS = 0;
constexpr int AVR_MODEL_DEVICE = 0;
constexpr int AVR_MODEL_EVENT_LINE = 33;
constexpr int AVR_MODEL_REGS = 64;
constexpr uint32_t AVR_MODEL_FLASH_SIZE = 16384;
constexpr uint32_t AVR_MODEL_APP_SIZE = 14336;
constexpr uint32_t AVR_MODEL_PAGE_SIZE = 128;

// Attaches the model to its bus (once) and puts it in its reset state:
// application mode, the registers at their power-on values, the
// application area erased.
int spi_avr_model_start();

// A register's value, as the model holds it (0-63).
uint8_t spi_avr_model_reg(int reg);
void spi_avr_model_set_reg(int reg, uint8_t value);
// An IR remote code arrives: registers 14 and 15 take the address and
// command, event bit 0x10 is set.
void spi_avr_model_ir(uint8_t address, uint8_t command);
// Events (bits of register 2) arrive.
void spi_avr_model_event(uint8_t bits);

// 1 while the boot loader runs.
int spi_avr_model_in_bootloader();
// Times the application was started from the boot loader ('E').
int spi_avr_model_app_starts();
// The flash contents (AVR_MODEL_FLASH_SIZE bytes).
std::vector<uint8_t> spi_avr_model_flash();
// Fault settings: the boot loader answers nothing at all (silent 1), or
// answers '?' to the page write number fail_page (0-based; -1 none).
void spi_avr_model_set_silent(int silent);
void spi_avr_model_fail_page(int page);
