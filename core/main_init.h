// Program entry and early initialisation: MainThread, the early start that
// reads the records and configuration, opens the debug port for the logger
// and prints the banner, and the small rules it applies.
#pragma once

#include <cstdint>

#include "config/config_block.h"
#include "config/eeprom.h"

constexpr int SAFE_MODE_NAMES = 16;
constexpr uint32_t MAIN_THREAD_STACK = 0x10000;
constexpr int MAIN_THREAD_PRIORITY = 10;

extern int32_t safe_mode_reason;
extern int32_t serial_debug_port;  // 0: none; n: "/tool/com%d"
extern uint32_t serial_ports;
extern uint32_t warn_min_free_heap;
extern uint32_t crit_min_free_heap;
extern int main_early_phase;
extern const char *const safe_mode_names[SAFE_MODE_NAMES];
extern uint8_t main_held_boot_data[EEPROM_BOOT_SIZE];
extern uint8_t main_held_calibration[EEPROM_CAL_SIZE];

void main_thread_entry(int argc, void *argv);
void main_early_init(int unused);
uint32_t main_dsp_speed();
[[noreturn]] void main_application_start(int a, int b);

// The text of a safe-mode reason ("" for an index without one).
const char *main_safe_mode_text(int reason);
// Marks the prompt with " (SAFE MODE %s) > " at its first '>' (or its end).
void main_mark_prompt(char *prompt, int size, int reason);
// Step rules of the early start, applied to a configuration block.
void main_normalise_cams(config_block *cfg);
void main_memory_thresholds(const config_block *cfg, uint32_t *warn, uint32_t *crit);
// Applies the debug port choice (port 5 takes the RS-485 bus's port).
void main_debug_port_rules(int port, config_block *cfg, uint32_t *feature_word);
// Number of the set bits 0-8 of a serial port mask.
int main_count_serial_ports(uint32_t mask);
