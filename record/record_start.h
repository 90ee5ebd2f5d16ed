// Start functions of recording and the video store that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void addtext_init();
void addtext_init_sysvars();
void fs_init_sysvars();
void partition_init_sysvars();
void record_init();
void recprof_init();
void wonce_init();
void timer_init_sysvars();
void record_check_pictures();
void record_minute_service();
void record_second_service();
void dbase_task(int arg1, void *arg2);
void init_dbase_file(const char *path);
int record_check_recording(int domain, const uint32_t *per_camera_counts, int *buffer_use_out);
void record_set_video_event(int domain_mask, int flags);
