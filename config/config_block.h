// The configuration block: the product's settings (name, version, console
// prompt, camera counts, memory levels, serial port masks), filled from
// the product's built-in settings at start-up and adjusted by the early
// initialisation.
#pragma once

#include <cstdint>

constexpr int CFG_PROMPT_LEN = 64;
constexpr int CFG_TEXT_LEN = 80;
constexpr int CFG_SITE_LEN = 42;

// Bit of `features`: the RS-485 peripheral bus on serial port 5.
constexpr uint32_t FEATURE_RS485_BUS = 1u << 4;

struct config_block {
  char prompt[CFG_PROMPT_LEN];
  char product[CFG_TEXT_LEN];
  char sw_version[CFG_TEXT_LEN];
  char site_name[CFG_SITE_LEN];
  int32_t cfg_max_cams;
  int32_t sys_local_cams;
  int32_t sys_ip_cams;
  int32_t cfg_no_local_video;
  uint32_t cfg_heap_warn_base;
  uint32_t cfg_heap_warn_min;
  int32_t cfg_debug_port_index;  // 0-based
  uint32_t cfg_serial_port_enable_mask;
  uint32_t serial_port_mask;  // bit n-1 for port n
};

extern config_block g_config;
extern uint32_t features;

// Fills the block and `features` with the product's built-in settings.
void config_load_builtin(config_block *cfg);
