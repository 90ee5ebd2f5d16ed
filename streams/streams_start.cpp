// Placeholders of the start functions of video streams, audio and IP transport.
#include "streams/streams_start.h"

#include "core/log/logger.h"

// Stands in for the stream and audio start-up calls: each function logs a debug line with its own
// name and returns. No state is set up and no result is returned, so only the log shows the call.
void audio_init_sysvars() {
  logger_print(LOG_DEBUG, "STREAMS: audio_init_sysvars not available yet\n");
}

void init_audio() {
  logger_print(LOG_DEBUG, "STREAMS: init_audio not available yet\n");
}

void ipcam_streams_init() {
  logger_print(LOG_DEBUG, "STREAMS: ipcam_streams_init not available yet\n");
}

void multicast_init_sysvars() {
  logger_print(LOG_DEBUG, "STREAMS: multicast_init_sysvars not available yet\n");
}

void stream_presentation_init() {
  logger_print(LOG_DEBUG, "STREAMS: stream_presentation_init not available yet\n");
}

void streams_init() {
  logger_print(LOG_DEBUG, "STREAMS: streams_init not available yet\n");
}
