// The older pre-trigger path: one shared ring of the last pictures and
// audio blocks of all cameras, and the console command SAVEVIDEO that
// saves it, and what follows for a time-out, into a file.
//
// The file is a picture stream (compress/ztpic.h): a type-9 start packet,
// then the ring's items oldest first and every later one until the
// time-out: JPEG pictures as type-0 packets, MPEG-4 pictures as type-2
// (type 3 for key frames), audio blocks as type-4 packets. So a saved file
// is read back by the unit's own stream reader.
//
// SAVEVIDEO names the file; it is written only in engineering mode and
// only inside the dump folder "/<app drive>/dump": the name is a plain file
// name (no directory separators, no "..", at most 64 characters), lower-
// cased. The command carries the name by value to the ARCHIVER thread.
//
// Locking: the semaphore "archive" guards the ring and the archive state;
// writers (pretrig_data_write), the ARCHIVER and SAVEVIDEO take it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/img_struct.h"

constexpr int PRETRIG_RING_DEFAULT = 50;    // entries when the setting is below 2
constexpr int PRETRIG_RING_MAX = 1000;
constexpr int PRETRIG_NAME_MAX = 64;        // characters of a SAVEVIDEO file name
constexpr int PRETRIG_AUDIO_INPUTS = 2;
constexpr int PRETRIG_ERROR_LIMIT = 10;     // failed writes before pictures are skipped
constexpr uint8_t PRETRIG_ITEM_PICTURE = 0;
constexpr uint8_t PRETRIG_ITEM_AUDIO = 1;

// Once: the semaphore "archive", the ARCHIVER thread and SAVEVIDEO; then
// (again on every call) the ring of count entries (PRETRIG_RING_DEFAULT
// when below 2) and the audio inputs of audio_mask (bits 0 and 1). 0 or -1.
int pretrig_archiver_init(int count, uint32_t audio_mask);
// Stores a picture (buffer: host-order pic_header, text, data) or an audio
// block of 16-bit samples (byte-swapped to big-endian as stored) of
// channel (0-based). 0, or -1 (not initialised, bad item, no memory).
int pretrig_data_write(uint8_t item, int channel, const void *data, uint32_t length, uint32_t time, uint32_t ms);
// The SAVEVIDEO command's work on a line "SAVEVIDEO <file> <timeout>";
// replies go to out. 0, or -1 (refused).
int pretrig_savevideo(const char *line, void *out_stream);
// The file of the archive in progress ("" when none).
void pretrig_archive_file(char *out, size_t size);
// Items in the ring.
int pretrig_ring_count();
// Tests: waits (bounded) until no archive runs; 0 when none runs.
int pretrig_wait_archive_idle(int ticks);
