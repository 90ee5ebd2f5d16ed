// Stand-in for the audio codec interface (ACI) stream layer: audio channels
// as WAV files (16-bit PCM, mono) in one directory. Input channel n reads
// the samples of "in<n>.wav" (silence-free end: a read at the end returns
// 0 samples); output channel n writes "out<n>.wav", whose header is
// completed at close. The stream operations count 16-bit samples, as the
// audio device above them expects.
//
// Locking: g_lock of audio_sim.cpp guards the stream table; each stream is
// used by one thread at a time (the device's handle owner).
#pragma once

#include <cstdint>
#include <string>

constexpr int ACI_CHANNELS = 8;
constexpr int ACI_STREAMS = 16;
constexpr int ACI_MODE_INPUT = 0;
constexpr int ACI_MODE_OUTPUT = 1;
constexpr int ACI_SAMPLE_RATE = 8000;

// The directory of the channel files (default: the working directory).
void aci_sim_set_directory(const std::string &dir);
// Opens channel (0..ACI_CHANNELS-1) in mode: a handle (0 or more), or -1
// (bad channel or mode), -2 (the file cannot be opened or is not 16-bit
// PCM), -3 (no free stream).
int aci_open_stream(int channel, int mode);
// Reads up to count samples: the number read (0 at the end), or -1.
int aci_read_stream(int handle, int16_t *samples, int count);
// Writes count samples: the number written, or -1.
int simple_write_stream(int handle, const int16_t *samples, int count);
// Closes a stream: 0, or -1 for a bad handle.
int aci_close_stream(int handle);
