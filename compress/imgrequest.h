// Image requesters and distribution.
//
// A consumer that wants compressed pictures (a sequence collector,
// recording, a stream, the live picture server) creates an image requester
// and attaches to it with a buffer queue. The requester's timer (or its
// owner) posts its handle to the request queue "imgreq"; the request
// generator (compress/reqgen.h) asks the requester's control callback what
// to collect, reserves room in every attachment's queue and enters the
// pictures into the request array of the camera's codec. The compression
// engine takes them with imgrequest_get_next_schedule and, once the
// pictures exist, calls imgrequest_distribute_images, which writes one
// reference to each picture into the queue of every attachment that
// qualifies. Each consumer releases every picture it reads once
// (imgrequest_release_image_structure, compress/img_struct.h).
//
// Attachment states (bits of `state`):
//   IMGREQ_ATT_RESTART   set at attach and when a disabled attachment is met
//                        by a normal delivery; the generator's next request
//                        clears it together with DISABLED, marks the
//                        attachment and moves its start point to that request
//   IMGREQ_ATT_DISABLED  set by a full queue (distributor) or by
//                        imgrequest_stop_attachment; nothing is written
//   IMGREQ_ATT_MARKED    set with the start point; cleared by a delivery
//   IMGREQ_ATT_RECEIVED  set by every successful delivery
//   IMGREQ_ATT_STARTED   the caller's flag: with two or more attachments it
//                        does not hold back the requester's requests
//
// Request array entries: FREE -> QUEUED (generator, async request) ->
// COMPLETE (imgrequest_get_next_schedule gave it to the engine) -> FREE
// (distribution); QUEUED or COMPLETE -> ABORTED -> FREE (the next schedule
// or distribution removes it).
//
// Reservations: a request reserves one queue entry per picture in every
// attachment that exists when it is made. Each picture of it uses up that
// reservation in each such attachment, written or not; entries that leave
// the array undelivered give theirs back; a detach gives back what the
// attachment still holds. So buffqueue_space returns to its start once
// every request has gone.
//
// Locks: each requester slot has its lock "imgrq%03d" (os_sem), held by
// every operation on that requester; the slot and active tables, the
// attachments' state words, reserved counts and start points, the request
// arrays, the sequence value and the in-flight and outstanding counts are
// changed with interrupts masked; an image's usage count under its own
// lock. Order: slot lock, then the image's lock, then interrupts masked.
#pragma once

#include <cstdint>

#include "compress/img_struct.h"
#include "core/os/timerfn.h"

constexpr uint32_t IMGREQUEST_MAGIC = 0xEA51FADE;
constexpr int IMGREQUEST_MAX_REQUESTERS = 800;
constexpr int IMGREQUEST_CODECS = 16;
constexpr int IMGREQUEST_ENTRIES_PER_CODEC = 128;
constexpr int IMGREQUEST_MAX_PICTURES = 4;    // pictures of one collection
constexpr int IMGREQUEST_STREAMS = 27;        // stream indices 0..26
constexpr int IMGREQUEST_TYPES_PER_STREAM = 2;
constexpr int IMGREQUEST_QUEUE_MESSAGES = 100;
constexpr int IMGREQUEST_CAMERAS = 32;        // `rec_chan` entries
constexpr int IMGREQUEST_ALARM_TEXT_SIZE = 32;
constexpr int32_t IMGREQUEST_TIMER_PERIOD = 1000;  // first period of a requester's timer, ms
constexpr int IMGREQUEST_STREAM_PARAMS = 19;

// Control callback commands.
constexpr int IMGREQUEST_GET_NEXT_COLLECTION = 0;
constexpr int IMGREQUEST_COLLECTION_STARTED = 1;
constexpr int IMGREQUEST_MATCH_REQUEST = 2;
constexpr int IMGREQUEST_STREAM_INFO = 3;
constexpr int IMGREQUEST_REMOVE_REQUEST = 4;

// Attachment state bits.
constexpr uint32_t IMGREQ_ATT_STARTED = 0x1;
constexpr uint32_t IMGREQ_ATT_DISABLED = 0x2;
constexpr uint32_t IMGREQ_ATT_RESTART = 0x4;
constexpr uint32_t IMGREQ_ATT_MARKED = 0x8;
constexpr uint32_t IMGREQ_ATT_RECEIVED = 0x10;
constexpr uint32_t IMGREQ_ATT_CALLER_20 = 0x20;  // a caller's flag, carried

// Request entry states.
constexpr int32_t IMGREQ_ENTRY_FREE = 0;
constexpr int32_t IMGREQ_ENTRY_QUEUED = 2;
constexpr int32_t IMGREQ_ENTRY_COMPLETE = 3;
constexpr int32_t IMGREQ_ENTRY_ABORTED = 4;

// Delivery status given to completion callbacks.
constexpr int IMGREQ_DELIVERED = 0;
constexpr int IMGREQ_QUEUE_FULL = 1;    // the attachment was disabled
constexpr int IMGREQ_QUEUE_ERROR = 2;   // any other queue fault: not delivered

// One picture of a collection.
struct collection_picture {
  int32_t compress_type;
  int32_t resolution;
  uint32_t quality[2];
  int32_t stream;      // stream index 0..26
  int32_t priority;    // 0..2 (larger counts as 0); 2 is the most urgent class
  int32_t offset_ms;   // added to the due time when judging lateness
};

// The requester's record of one planned collection, passed to the control
// callback; cleared before each use.
struct collection_request {
  uint32_t time_ms;          // the millisecond tick when it was planned
  int32_t restart;           // 1 when an attachment wants a restart
  int32_t camera;            // 1-based; -1 none; -n-1 audio channel n
  int32_t compress_type;
  int32_t collection_mode;
  uint32_t picture_mode;
  uint32_t quality[2];
  int32_t resolution;
  int32_t ms_to_next;
  uint32_t camera_mask[2];
  int32_t not_remote;        // the camera's `cam_mode` is not 3
  int32_t pending;           // must be 0 for a match
  int32_t stream_index[2];   // -1 when not used
  int32_t stream_type;       // engine stream type the pictures are for
  int32_t n_pictures;        // 0: one picture from the fields above
  collection_picture pictures[IMGREQUEST_MAX_PICTURES];
  int32_t codec;             // -1: the camera's default codec
  uint64_t sequence;
  uint32_t restricted;       // deliver only to marked attachments
  uint32_t request_word;     // stamped into the delivered header
  uint32_t flag_bits;        // 3-bit value stamped into header flags bits 5-7
  uint32_t no_start_notice;  // the owner counts nothing for it: no command 1
  char alarm_text[IMGREQUEST_ALARM_TEXT_SIZE];
};

// Control callback: (command, owner data, request). Command 0 returns 0
// with the request filled, or negative for nothing to collect.
typedef int (*imgrequest_control_fn)(int command, void *owner, collection_request *request);

struct imgrequest_entry;
// Completion callback of an attachment: the entry delivered, its two
// callback arguments and the delivery status (IMGREQ_*).
typedef void (*imgrequest_complete_fn)(const imgrequest_entry *entry, intptr_t arg1, void *arg2,
                                       int status);

struct imgrequest_attachment {
  int32_t queue;              // destination buffer queue handle
  uint32_t state;             // IMGREQ_ATT_*
  int32_t reserved;           // reserved queue entries not yet used
  imgrequest_complete_fn complete;
  intptr_t arg1;
  void *arg2;
  uint32_t params[3];
  uint64_t start_point;       // no picture of an earlier request is delivered
  imgrequest_attachment *next;
  uint32_t stream_params[IMGREQUEST_STREAM_PARAMS];
  uint64_t attach_sequence;   // the sequence value when it attached
};

struct imgrequest_requester {
  uint32_t magic;             // IMGREQUEST_MAGIC while valid
  uint32_t creation_word;
  imgrequest_control_fn control;
  os_timer timer;             // posts the handle; made on the first attachment
  int32_t timer_made;
  int32_t timer_period;
  int32_t kind;
  void *owner;
  int32_t outstanding[IMGREQUEST_CODECS];
  int32_t attachment_count;   // attachments made
  uint32_t select1;
  uint32_t select2;
  imgrequest_attachment *attachments;
  uint32_t due_ms;            // the next collection's due time
  int32_t handle;
};

struct imgrequest_entry {
  uint32_t request_no;        // engine request number (0 while queued)
  int32_t state;              // IMGREQ_ENTRY_*
  int32_t handle;
  int32_t codec;
  int32_t compress_type;
  int32_t resolution;
  uint32_t request_word;
  uint32_t flag_bits;
  char alarm_text[IMGREQUEST_ALARM_TEXT_SIZE];
  uint64_t sequence;
  int32_t camera;
  int32_t picture_index;
  int32_t stream;
  int32_t stream_type;
  int32_t priority;
  int32_t offset_ms;
  uint32_t due_ms;
  uint32_t quality[2];
  uint32_t restricted;
  uint32_t no_start_notice;
};

// The engine's request for one camera, filled by imgrequest_get_next_schedule.
struct imgrequest_engine_stream {
  int32_t active;
  int32_t resolution;
  uint32_t quality[2];
  int32_t n_types;
  int32_t compress_type[IMGREQUEST_TYPES_PER_STREAM];
};

struct imgrequest_engine_request {
  uint32_t request_no;
  int32_t codec;
  int32_t camera;
  int32_t stream_type;
  imgrequest_engine_stream streams[IMGREQUEST_STREAMS];
};

// One picture the engine produced for a request.
struct imgrequest_image {
  int32_t resolution;
  int32_t compress_type;
  img_struct *image;  // NULL: the picture failed
};

// The product's settings of the request machinery.
struct imgrequest_config {
  int32_t max_collect_buffs;      // pictures the image heap holds (> 0)
  int32_t max_pic_size;           // bytes of the largest picture
  int32_t collect_retries;        // 0: 5
  int32_t max_queued_per_codec;   // requests in flight per codec; 0: 5
  int32_t cameras;                // 1..32
  int32_t codecs;                 // 1..16
  uint32_t codec_mask;            // codecs cameras are given to (bit n: codec n+1)
  int32_t slave_codec;            // the unit is a compression slave
  int32_t multi_camera_codec;     // four cameras per codec
  int32_t image_streaming;        // "Image streaming enabled"
  int32_t local_collection_disabled;  // no generator thread
};

// The built-in settings: 32 buffers of 512 KiB, 5 retries, 5 requests per
// codec, the unit's cameras (at most 32), one codec.
imgrequest_config imgrequest_default_config();
// Takes the settings imgrequest_init uses (before it runs).
void imgrequest_configure(const imgrequest_config *config);
const imgrequest_config *imgrequest_get_config();

// One-time start (later calls return its first result): request array,
// image heap, variables, slot locks, the queue "imgreq", the generator and
// statistics threads, the console command CODECS. 0, or -1 (logged).
int imgrequest_init();
int imgrequest_initialised();

// A new requester: its handle 0..799, or -1.
int imgrequest_create_requester(imgrequest_control_fn control, int kind, void *owner,
                                uint32_t creation_word, uint32_t select1, uint32_t select2);
// Attaches a buffer queue. flags become the state (RESTART added); params
// are three words, or NULL. The attachment, or NULL.
imgrequest_attachment *imgrequest_attach_to_requester(int handle, int queue, imgrequest_complete_fn complete,
                                                      intptr_t arg1, void *arg2, uint32_t flags,
                                                      const uint32_t *params);
imgrequest_attachment *imgrequest_attach_to_demux_requester(int handle, int queue,
                                                            imgrequest_complete_fn complete, intptr_t arg1,
                                                            void *arg2, uint32_t flags, const uint32_t *params);
// Removes the attachment, gives back its reservations and releases the
// images still in its queue; then frees it. 0, or -1 (logged) when it is
// not attached there.
int imgrequest_detach_from_requester(int handle, imgrequest_attachment *attachment);
// Asks for a fresh start: RESTART set, DISABLED cleared. 0 or -1.
int imgrequest_restart_attachment(int handle, imgrequest_attachment *attachment);
// DISABLED set and RESTART cleared, unless already DISABLED. 0, -1 for NULL.
int imgrequest_stop_attachment(imgrequest_attachment *attachment);
// Waits up to about a second for the attachments to go, then removes them;
// clears the requester's request entries, stops its timer, frees it.
void imgrequest_destroy_requester(int handle);
// Releases the images still queued for the attachment; their count.
int imgrequest_return_image_structures(imgrequest_attachment *attachment);

// The slot lock, recording the caller for the "already locked" message.
// 0, or -1 (bad handle, lock failure).
int imgrequest_take_sem(int handle, const char *caller, const char *file = __builtin_FILE());
int imgrequest_give_sem(int handle);

// Posts the handle to "imgreq" without waiting (callable from the timer's
// deferred handler). 0 or -1.
int imgrequest_post_request(int handle);

// The engine's delivery of one finished request of a codec: every entry
// with this request number is delivered to its requester's attachments.
// The call takes over the images: each is handed out or destroyed. Returns
// the number of entries handled.
int imgrequest_distribute_images(int codec, uint32_t request_no, const imgrequest_image *images, int count);

// Diagnostics and tests.
struct imgrequest_stats {
  uint32_t generated;       // collections entered by the generator
  uint32_t skipped;         // held back: too little queue room
  uint32_t async_requests;  // asynchronous requests entered
  uint32_t scheduled;       // requests given to the engine
  uint32_t distributed;     // entries distributed
  uint32_t deliveries;      // references written into queues
};
imgrequest_stats imgrequest_get_stats();
// The requester of a handle (NULL for a free slot or a bad handle). The
// record may change unless the caller holds the slot lock.
imgrequest_requester *imgrequest_requester_of(int handle);
// Entries in use in a codec's array / requests in flight on a codec (and,
// for codec -1, in all).
int imgrequest_entries_in_use(int codec);
int imgrequest_in_flight(int codec);
// Sum of a requester's outstanding counts over all codecs.
int imgrequest_outstanding(int handle);
uint64_t imgrequest_sequence_value();
