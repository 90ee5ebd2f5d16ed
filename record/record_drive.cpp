// The video store's drive name.
#include "record/record_drive.h"

#include <stdio.h>

#include "core/log/logger.h"

namespace {
char g_video_drive[16] = "hdd0";
}

void record_set_video_drive_name(const char *name) {
  if (name && name[0]) snprintf(g_video_drive, sizeof g_video_drive, "%s", name);
  logger_print(LOG_DEBUG, "RECORD: video drive %s\n", g_video_drive);
}

const char *record_video_drive_name() { return g_video_drive; }
