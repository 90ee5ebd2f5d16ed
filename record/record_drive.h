// The video store's drive name, handed over by the early start from the
// boot data.
#pragma once

void record_set_video_drive_name(const char *name);
const char *record_video_drive_name();
