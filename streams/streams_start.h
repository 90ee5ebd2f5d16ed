// Start functions of video streams, audio and IP transport that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void audio_init_sysvars();
void init_audio();
void ipcam_streams_init();
void multicast_init_sysvars();
void stream_presentation_init();
void streams_init();
