// The product configuration record's published fields and its text dump.
//
// configtext_init publishes a few fields of the product configuration as
// read-only system variables (group SV_SYSTEM) and adds the console
// command CONFIG_TEXT, which writes the whole record as a readable text
// file "/rdd0/<platform>_<product>.txt" (lines end in CR LF).
//
// The configuration block (config/config_block.h) holds the product's
// name, version, platform and serial port mask; the record below holds the
// rest of the product configuration that these fields and the dump need,
// filled with the product's built-in values by configtext_load_builtin.
#pragma once

#include <cstdint>

constexpr int CFGT_TEXT_LEN = 80;
constexpr int CFGT_PLATFORM_VAR_LEN = 9;
constexpr int CFGT_RESOLUTIONS = 16;
constexpr int CFGT_NAME_LEN = 32;

// Product configuration fields beyond the configuration block.
struct product_config {
  uint32_t avi_rec;                     // AVI recorder
  char boot_sw_version[CFGT_TEXT_LEN];  // boot loader version text
  uint32_t coax_telm_type;
  uint32_t compress_codec_mask;
  uint32_t decompress_codec_mask;
  uint32_t jpeg_enabled;
  uint32_t n_codecs;
  uint32_t max_supported_resolution;
  uint32_t mpeg_enabled;
  int32_t qw_web;
  uint32_t relay_local;
  uint32_t relay_local_options;
  uint32_t relay_exp;
  uint32_t sys_features;
  uint32_t unicode;
  uint32_t decoder;
  uint32_t partial_full_duplex;
  int32_t browser;  // the unit hosts the on-screen browser
  // Identity.
  int32_t product_type;
  char sensor[CFGT_NAME_LEN];
  char default_user[CFGT_NAME_LEN];
  uint32_t development_build;
  char application[CFGT_NAME_LEN];
  char main_board[CFGT_NAME_LEN];
  char default_form[CFGT_NAME_LEN];
  uint32_t master_form;
  char oem_product[CFGT_NAME_LEN];
  // Disks.
  uint32_t drive_kinds;  // bit mask of supported drive kinds
  uint32_t sata_count;
  uint32_t pata_count;
  uint32_t ide_retries;
  uint32_t cd_detected;
  uint32_t drive_mapping;
  uint32_t single_ide;
  uint32_t boot_drive_wait;
  int32_t flash_fs_type;  // -1 none, 0 JFFS2
  // Audio masks, 64-bit, low word first.
  uint32_t audio_out[2];
  uint32_t audio_cam_in[2];
  uint32_t audio_variable_rate;
  // Scripts, hardware, telemetry, alarms.
  uint32_t basic_scripts;
  char default_script[CFGT_NAME_LEN];
  uint32_t lcd_panel;
  uint32_t hardware_rtc;
  uint32_t serial_telemetry;
  uint32_t coax_telemetry;
  uint32_t alarm_inputs;
  uint32_t relay_outputs;
  int32_t alarm_board;  // alarm expansion board configuration
  // Networking.
  uint32_t ppp_mode;  // 0 disabled, 1 enabled, 2 dial out
  uint32_t ppp_ports;
  uint32_t ppp_com[2];  // serial port of each PPP link (1-based, 0 none)
  uint32_t vlan_count;
  // Video.
  uint32_t recording_enabled;
  uint32_t default_partition_mb;
  uint32_t motion_detection;
  uint32_t stream_buffer_k;
  uint32_t heap_restart;
  char resolutions[CFGT_RESOLUTIONS][CFGT_NAME_LEN];  // empty names end the list
  char camera_class[CFGT_NAME_LEN];
};

extern product_config g_product;

// Fills the record with the product's built-in values.
void configtext_load_builtin(product_config *config);
// Registers the variables (once) and the console command CONFIG_TEXT.
void configtext_init();
// Writes the dump to path (the command's file when NULL). 0, or -1 when
// the file cannot be created or written. The path used goes to used
// (size bytes) when given.
int configtext_write_file(const char *path, char *used, int size);
