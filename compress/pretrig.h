// Pre-trigger picture buffers and the archiver.
//
// Each camera (1-32) can keep the last few compressed pictures taken
// before an alarm, so that a recording started by the alarm also holds
// what led up to it. The compression engine's delivery thread copies every
// picture marked for pre-trigger into the camera's store
// (pretrig_codec_data_write); when recording asks for the pre-trigger
// pictures of a camera (pretrig_request_archive), the "Archiver" thread
// hands them, oldest first, to the host callback as pre-trigger picture
// requests (type 5) whose mode word carries PRETRIG_MODE_PRETRIG, with
// PRETRIG_MODE_FIRST on the first and PRETRIG_MODE_LAST on the last.
//
// A camera's store is a ring of rec_prof_pretrig_pictures + 1 slots that
// holds at most rec_prof_pretrig_pictures pictures. A store exists for a
// camera whose count is above 0 and whose `rec_chan` names one of the
// unit's codecs (1 or more: `rec_chan` is the camera's 1-based codec
// number, registered once by the request generator).
//
// Slot states: PRETRIG_EMPTY -> PRETRIG_WRITTEN (pretrig_codec_data_write)
// -> PRETRIG_ARCHIVED (the Archiver sent it, or the archive's end mark).
// The writer never overwrites a picture still waiting to be archived: it
// waits up to 30 x 4 ticks and then drops the new picture.
//
// Locking: the semaphore "pretrig" guards every store; the writer, the
// Archiver and the variable-change callback take it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PRETRIG_CAMERAS = 32;
constexpr int PRETRIG_MAX_PICTURES = 250;  // pictures kept per camera at most
constexpr uint32_t PRETRIG_SPARE = 1024;   // spare bytes of each slot buffer
constexpr uint32_t PRETRIG_REQUEST_TYPE = 5;
constexpr uint32_t PRETRIG_MODE_PRETRIG = 0x40;
constexpr uint32_t PRETRIG_MODE_FIRST = 0x100;
constexpr uint32_t PRETRIG_MODE_LAST = 0x200;
constexpr int PRETRIG_QUEUE_DEPTH = 128;
constexpr int PRETRIG_WAIT_TRIES = 30;
constexpr int PRETRIG_WAIT_TICKS = 4;

constexpr uint8_t PRETRIG_EMPTY = 0;
constexpr uint8_t PRETRIG_WRITTEN = 1;
constexpr uint8_t PRETRIG_ARCHIVED = 2;

// A pre-trigger picture request handed to the host callback; the pointers
// are valid during the call only.
struct pretrig_picture_request {
  uint32_t type;         // PRETRIG_REQUEST_TYPE
  uint32_t camera;       // 1-based
  uint32_t mode;         // PRETRIG_MODE_* bits
  uint32_t time;         // seconds
  uint32_t milliseconds;
  uint32_t kind;
  uint32_t format;
  uint32_t text_length;
  uint32_t data_length;
  const uint8_t *text;
  const uint8_t *data;
};
typedef int (*pretrig_host_fn)(const pretrig_picture_request *request);

// Once: registers the variables, creates "pretrig" and the Archiver.
// host_callback is a pretrig_host_fn.
void pretrig_codec_init(int flags, int pretrig_default, void *host_callback);
// Registers `rec_prof_pretrig_pictures` (32 elements; once).
void pretrig_register_sysvars();
// Rebuilds the stores whose count or codec changed (the change callback of
// `rec_prof_pretrig_pictures`; a `rec_chan` change is also found by the
// next picture written for the camera).
void pretrig_update_buffers();
// Stores one picture of channel (camera - 1): 0, or -1 (not initialised,
// no store, archive did not free the slot, no memory).
int pretrig_codec_data_write(uint32_t time, uint32_t ms, int channel, uint32_t data_length, const uint8_t *data,
                             uint32_t text_length, const uint8_t *text, uint32_t kind, uint32_t format);
// Asks the Archiver for the pictures of camera (1-based); 0 or -1.
int pretrig_request_archive(int camera);
// Runs one archive of camera now on the caller's thread: the number of
// pictures sent (the Archiver's work).
int pretrig_archive_camera(int camera);

// State of a camera's store (tests and diagnostics): slots (0: none), held
// pictures, write and read slots.
struct pretrig_store_info {
  int slots;
  int held;
  int write_slot;
  int read_slot;
  int sending;
};
pretrig_store_info pretrig_store_state(int camera);
// Sets the count of a camera (1-based) as the variable would.
void pretrig_set_pictures(int camera, int32_t count);

// Tests: frees every store and forgets the initialisation.
void pretrig_reset_for_test();
