// Placeholders of the start functions of recording and the video store.
#include "record/record_start.h"

#include "core/log/logger.h"

void addtext_init() {
  logger_print(LOG_DEBUG, "RECORD: addtext_init not available yet\n");
}

void addtext_init_sysvars() {
  logger_print(LOG_DEBUG, "RECORD: addtext_init_sysvars not available yet\n");
}

void fs_init_sysvars() {
  logger_print(LOG_DEBUG, "RECORD: fs_init_sysvars not available yet\n");
}

void partition_init_sysvars() {
  logger_print(LOG_DEBUG, "RECORD: partition_init_sysvars not available yet\n");
}

void record_init() {
  logger_print(LOG_DEBUG, "RECORD: record_init not available yet\n");
}

void recprof_init() {
  logger_print(LOG_DEBUG, "RECORD: recprof_init not available yet\n");
}

void wonce_init() {
  logger_print(LOG_DEBUG, "RECORD: wonce_init not available yet\n");
}

void timer_init_sysvars() {
  logger_print(LOG_DEBUG, "RECORD: timer_init_sysvars not available yet\n");
}

void record_check_pictures() {
  logger_print(LOG_DEBUG, "RECORD: record_check_pictures not available yet\n");
}

void record_minute_service() {
  logger_print(LOG_DEBUG, "RECORD: record_minute_service not available yet\n");
}

void record_second_service() {
  logger_print(LOG_DEBUG, "RECORD: record_second_service not available yet\n");
}

void dbase_task(int, void *) {
  logger_print(LOG_DEBUG, "RECORD: dbase_task not available yet\n");
}

void init_dbase_file(const char *) {
  logger_print(LOG_DEBUG, "RECORD: init_dbase_file not available yet\n");
}

int record_check_recording(int, const uint32_t *, int *) {
  logger_print(LOG_DEBUG, "RECORD: record_check_recording not available yet\n");
  return 0;
}

void record_set_video_event(int, int) {
  logger_print(LOG_DEBUG, "RECORD: record_set_video_event not available yet\n");
}
