// The sequence collector: the consumer object through which a task
// collects the compressed pictures of a set of cameras. It owns one image
// requester, one attachment with its own buffer queue and one event flag
// group "SEQCAM". Each time the request generator asks, it names the next
// camera: the cameras of the sequence mask in turn, with every camera of
// the interleave mask collected between two steps of the sequence, and
// optionally a dwell of some seconds on each step. Finished pictures arrive
// in its queue; bit 0 of the event group wakes the owner, who reads them
// in queue order or, optionally, oldest time stamp first.
//
// Masks are two words, low first; bit n is camera n + 1.
#pragma once

#include <cstdint>

#include "compress/imgrequest.h"
#include "core/os/buffqueue.h"
#include "core/os/os.h"

constexpr int SEQCAM_LIST_MAX = 32;      // cameras of a list
constexpr int SEQCAM_CAMERAS = 32;       // requests-in-progress counts
constexpr int SEQCAM_CODEC_GROUP = 16;   // cameras one codec takes in an interleaved list
constexpr uint32_t SEQCAM_VIDEO_EVENT = 0x1;  // set by every completed collection
constexpr int SEQCAM_HOLD_BACK_MS = 100;      // oldest-first: hold a picture this long
constexpr int SEQCAM_HOLD_BACK_ENTRIES = 64;  // ... while fewer entries are queued

// Flags of the init record.
constexpr uint32_t SEQCAM_FLAG_MODE_MASK = 0x3;    // collection mode
constexpr uint32_t SEQCAM_FLAG_ATT_STARTED = 0x4;  // attach with IMGREQ_ATT_STARTED
constexpr uint32_t SEQCAM_FLAG_ATT_20 = 0x8;       // attach with flag 0x20
constexpr uint32_t SEQCAM_FLAG_TYPE7 = 0x10;       // compression type 7
constexpr uint32_t SEQCAM_FLAG_OLDEST = 0x20;      // read oldest time stamp first
constexpr uint32_t SEQCAM_FLAG_TYPE17 = 0x40;      // compression type 17 (bit 4 clear)
constexpr int32_t SEQCAM_TYPE_DEFAULT = 8;

struct seqcam_collector;
// Called after each completed collection and when nothing is collected;
// 1 makes the collector rebuild its camera lists.
typedef int (*seqcam_next_fn)(seqcam_collector *collector, int a, int b);
// Picks the entry to deliver among count listed entries (consumed ones
// have length 0): its index, or -1.
typedef int (*seqcam_select_fn)(buffqueue_entry **entries, int count, void *arg);

struct seqcam_init_record {
  uint32_t seq_mask[2];
  uint32_t ileave_mask[2];
  uint32_t audio_mask[2];
  uint32_t picture_mode;
  int32_t dwell;           // seconds on one step; 0 none
  int32_t buffqueue_size;  // entries wanted; 0 is refused
  int32_t resolution;
  uint32_t quality;
  int32_t ms_to_next;      // 0: nothing is ever collected
  uint32_t flags;          // SEQCAM_FLAG_*
  seqcam_next_fn next_collection;
};

struct seqcam_collector {
  int32_t seq_length;
  int32_t seq_pos;
  int32_t ileave_length;
  int32_t ileave_pos;          // -1: the interleave pass is finished
  uint32_t ileave_mask[2];
  uint32_t seq_mask[2];
  uint32_t audio_mask[2];
  int32_t resolution;
  uint32_t quality;
  int32_t ms_to_next;
  uint32_t decision_ms;        // time of the last collection decision
  int32_t dwell;
  uint32_t picture_mode;
  int32_t collection_mode;
  int32_t busy;                // the last request was refused: one was in progress
  uint32_t switch_ms;          // last switch of camera, for the dwell
  int32_t compress_type;
  int32_t handle;
  imgrequest_attachment *attachment;
  int32_t queue;
  int32_t n_entries;
  buffqueue_entry **entries;
  int8_t seq_list[SEQCAM_LIST_MAX];
  int8_t ileave_list[SEQCAM_LIST_MAX];
  int32_t in_progress[SEQCAM_CAMERAS];
  seqcam_next_fn next_collection;
  seqcam_select_fn select;
  os_event_flag event;
};

// A new collector, or NULL (each failure logged, everything undone).
seqcam_collector *seqcam_init(const seqcam_init_record *init);
// Stops, detaches, destroys the requester, releases the queued pictures,
// deletes the queue and the event group, frees the collector.
void seqcam_destroy(seqcam_collector *c);

// 0 and the image of an entry (status: the queue's read status), or -1
// when none is available. Without a selection callback it waits for an
// entry; with one it never waits.
int seqcam_read(seqcam_collector *c, img_struct **image, int *status, void *select_arg);
// Waits for any of bits and clears those that satisfied the wait: timeout
// -1 without limit, 0 only polls, else at most that many ticks. 0 with
// *seen set, or -2 (OS_TIMEOUT) when the bits did not come.
int seqcam_wait_event(seqcam_collector *c, uint32_t bits, uint32_t *seen, int timeout);
// ORs bits into the event group. 0 or -1.
int seqcam_signal(seqcam_collector *c, uint32_t bits);
void seqcam_set_audio_mask(seqcam_collector *c, uint32_t low, uint32_t high);
// Installs a selection callback (NULL: queue order); the previous one.
seqcam_select_fn seqcam_set_selector(seqcam_collector *c, seqcam_select_fn select);
// Entries queued and the queue's size (either may be NULL). 0 or -1.
int seqcam_queue_state(seqcam_collector *c, int *queued, int *size);
// Releases every queued picture of camera (1-based). 0, or -1.
int seqcam_flush_camera(seqcam_collector *c, int camera);
void seqcam_stop_attachment(seqcam_collector *c);
// Counts a request in progress for the camera and posts an asynchronous
// request. The request's result.
int seqcam_async_request(seqcam_collector *c, int camera, int resolution, const char *alarm_text);

// The oldest-first selection (flags SEQCAM_FLAG_OLDEST).
int seqcam_select_oldest(buffqueue_entry **entries, int count, void *arg);

// Builds the sequence and interleave lists from the masks (also used when
// the next-collection callback returns 1).
void seqcam_build_sequences(seqcam_collector *c);
// A camera list from a mask (see the algorithm in seqcoll.cpp); its length.
int seqcam_assign_codecs(const uint32_t mask[2], int dwell, int8_t list[SEQCAM_LIST_MAX]);

// The control callbacks given to the requester and the attachment's
// completion callback.
int collection_control(int command, void *owner, collection_request *request);
int async_collection_control(int command, void *owner, collection_request *request);
void collect_complete(const imgrequest_entry *entry, intptr_t arg1, void *arg2, int status);

// Registers `rec_cam` (one per camera) and `rec_rate`, `rec_res`,
// `rec_size`, `alm_rec_rate`, `alm_rec_size`, `alm_rec_res` (once).
void seqcam_register_rec_sysvars();
