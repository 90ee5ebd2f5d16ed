// The configuration block: the product's settings (name, version, console
// prompt, platform, camera counts, memory levels, serial port masks),
// filled from the product's built-in settings at start-up and adjusted by
// the early initialisation, and the system-wide defaults that every
// start-up sets (safe mode included, config/safe_defaults.h): the UTC
// offset, locale, Site-Id, camera titles, zones, audio names, the input
// table, record profiles and the network and image defaults.
#pragma once

#include <cstdint>

constexpr int CFG_PROMPT_LEN = 64;
constexpr int CFG_TEXT_LEN = 80;
constexpr int CFG_SITE_LEN = 42;
constexpr int CFG_PLATFORM_LEN = 16;
constexpr int CFG_LOCALE_LEN = 16;
constexpr int CFG_MODEL_LEN = 8;
constexpr int CFG_CAMERAS_MAX = 64;   // cameras a mask can name
constexpr int CFG_TITLES = 32;        // camera titles kept
constexpr int CFG_TITLE_LEN = 30;
constexpr int CFG_ZONES = 32;
constexpr int CFG_ZONE_NAME_LEN = 32;
constexpr int CFG_AUDIO_NAMES = 36;
constexpr int CFG_AUDIO_NAME_LEN = 32;
constexpr int CFG_INPUTS = 32;
constexpr int CFG_REC_PROFILES = 32;
constexpr int CFG_PATH_LEN = 32;

// Bit of `features`: the RS-485 peripheral bus on serial port 5.
constexpr uint32_t FEATURE_RS485_BUS = 1u << 4;

// One alarm zone: its name, the camera bit it belongs to, and two words
// whose defaults are 2 and 10.
struct cfg_zone {
  char name[CFG_ZONE_NAME_LEN];
  uint32_t camera_mask[2];  // low word first
  uint32_t word_a;
  uint32_t word_b;
};

struct config_block {
  // Product settings.
  char prompt[CFG_PROMPT_LEN];
  char product[CFG_TEXT_LEN];
  char sw_version[CFG_TEXT_LEN];
  char platform[CFG_PLATFORM_LEN];  // its first 3 characters name the boot loader image
  char site_name[CFG_SITE_LEN];     // the Site-Id, a copy of the boot data's site name
  int32_t cfg_max_cams;
  int32_t sys_local_cams;  // the unit's camera count
  int32_t sys_ip_cams;
  int32_t cfg_no_local_video;
  int32_t cfg_no_flash;   // non-zero: the unit has no flash (partition calls give 19)
  int32_t cfg_eth_ports;  // Ethernet ports, 1 or 2
  uint32_t cfg_heap_warn_base;
  uint32_t cfg_heap_warn_min;
  int32_t cfg_debug_port_index;  // 0-based
  int32_t cfg_drive_wait;        // seconds the start-up waits for drives (0: 5)
  int32_t cfg_script_disable;    // non-zero: no start-up or default script
  uint32_t cfg_serial_port_enable_mask;
  uint32_t serial_port_mask;  // bit n-1 for port n

  // System-wide defaults (config/safe_defaults.cpp sets them).
  int32_t utc_offset;  // seconds
  char locale[CFG_LOCALE_LEN];
  char model[CFG_MODEL_LEN];
  char cam_title[CFG_TITLES][CFG_TITLE_LEN];
  cfg_zone zones[CFG_ZONES];
  char audio_name[CFG_AUDIO_NAMES][CFG_AUDIO_NAME_LEN];
  uint8_t input_number[CFG_INPUTS];  // 1-based number of each input
  char alarm_db_path[CFG_PATH_LEN];
  uint32_t rec_profile[CFG_REC_PROFILES];  // per camera; 0: not recorded
  uint32_t image_size_words[2];
  uint32_t words_160[2];
  uint32_t word_255;
  uint32_t word_16;
  uint32_t max_count;  // 1, or 96 on a unit without inputs
  uint32_t mtu_eth0;
  uint32_t mtu_eth1;
  uint32_t image_width;  // 640 x 640 unless configured
  uint32_t image_height;
  uint32_t image2_width;  // 512 x 480
  uint32_t image2_height;
  uint32_t period_60;
  uint32_t period_180;     // seconds
  uint32_t tick_interval;  // ticks (a quarter second)
};

extern config_block g_config;
extern uint32_t features;

// Fills the block and `features` with the product's built-in settings.
void config_load_builtin(config_block *cfg);
