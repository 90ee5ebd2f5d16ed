// Placeholders of the start functions of image compression and image requests.
#include "compress/compress_start.h"

#include "core/log/logger.h"

void cam_masking_register_display_sysvars() {
  logger_print(LOG_DEBUG, "COMPRESS: cam_masking_register_display_sysvars not available yet\n");
}

void cam_masking_register_sysvars() {
  logger_print(LOG_DEBUG, "COMPRESS: cam_masking_register_sysvars not available yet\n");
}

void cam_masking_start_task() {
  logger_print(LOG_DEBUG, "COMPRESS: cam_masking_start_task not available yet\n");
}

void hkm_init() {
  logger_print(LOG_DEBUG, "COMPRESS: hkm_init not available yet\n");
}
