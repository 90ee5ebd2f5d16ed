// Placeholders of the start functions of replay, live pictures and archiving.
#include "replay/replay_start.h"

#include "core/log/logger.h"

// Each function writes one debug line and returns, so no call depends on another. Nothing is
// registered or started, and the size given to video_p_set_max_pic_size is dropped.
void download_register_sysvars() {
  logger_print(LOG_DEBUG, "REPLAY: download_register_sysvars not available yet\n");
}

void download_start_task() {
  logger_print(LOG_DEBUG, "REPLAY: download_start_task not available yet\n");
}

void rep_serv_register_cipher_commands() {
  logger_print(LOG_DEBUG, "REPLAY: rep_serv_register_cipher_commands not available yet\n");
}

void video_p_set_max_pic_size(int) {
  logger_print(LOG_DEBUG, "REPLAY: video_p_set_max_pic_size not available yet\n");
}
