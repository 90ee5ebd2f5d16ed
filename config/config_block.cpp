// The product's built-in settings.
#include "config/config_block.h"

#include <string.h>

// Holds the global settings block and feature word, and fills a given block with fixed product
// values.
config_block g_config;
uint32_t features;

void config_load_builtin(config_block *cfg) {
  // Fields not set below stay zero or empty.
  memset(cfg, 0, sizeof *cfg);
  strcpy(cfg->prompt, "DVR> ");
  strcpy(cfg->product, "Network Video Recorder NVR-16");
  strcpy(cfg->sw_version, "1.0.0");
  strcpy(cfg->platform, "NVR16");
  cfg->cfg_max_cams = 16;
  cfg->sys_local_cams = 16;
  cfg->sys_ip_cams = 16;
  cfg->cfg_no_local_video = 0;
  cfg->cfg_no_flash = 0;
  cfg->cfg_eth_ports = 1;
  cfg->cfg_heap_warn_base = 0;
  cfg->cfg_heap_warn_min = 0;
  cfg->cfg_debug_port_index = 2;  // COM3
  cfg->cfg_drive_wait = 1;        // the hosted drives are image files
  cfg->cfg_script_disable = 0;
  // Bits 0 to 2 stand for ports 1 to 3, which includes the debug port at index 2.
  cfg->cfg_serial_port_enable_mask = 0x07;
  cfg->serial_port_mask = 0x07;
  features = FEATURE_RS485_BUS;
}
