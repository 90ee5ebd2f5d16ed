// The local compression channel (log prefix "LOCAL_COMPRESS:"): joins the
// unit's own coprocessor compression to common compression, and supplies
// the engine's picture-request source and `putpic` for it; beside it the
// small helpers of grab requests (lists, error texts, scale arithmetic,
// per-camera grab control).
#pragma once

#include <cstdint>

#include "capture/grab.h"
#include "compress/compress.h"

constexpr int LOCAL_COMPRESS_CHANNELS = 1;  // "Number of local compress channels"
constexpr int EHOST_SLAVE_CHANNELS = 0;     // "Number of ehost slace compress channels"

// Common compression for all channels and the local channels' functions.
// 0, or -1 (logged).
int local_compress_init(int image_streaming);
// The engine's picture-request source and delivery for the local channel.
int local_compress_source(int a, int b, compress_pic_request *request);
int local_compress_putpic(int a, uint32_t camera, compress_pic_request *request, void *arg);
// The transcode function of a streaming unit.
int local_compress_request_transcode(int channel, int camera, void *arg);
// The local allocator.
void *local_compress_malloc(int size);

// Grab request lists (links `next`; a list is a head and a tail).
struct grab_req_list {
  GRAB_REQ *head;
  GRAB_REQ *tail;
};
void grab_list_append(grab_req_list *list, GRAB_REQ *request);
GRAB_REQ *grab_list_head(const grab_req_list *list);
GRAB_REQ *grab_list_pop(grab_req_list *list);
void grab_list_push(grab_req_list *list, GRAB_REQ *request);
void grab_list_splice(grab_req_list *to, grab_req_list *from);
// Unlinks request wherever it is; 0, or -1 when it is not on the list.
int grab_list_remove(grab_req_list *list, GRAB_REQ *request);

// Text of a grab or framestore error 0..-6 (beyond -6: the last text).
const char *local_compress_error_text(int code);
// Scale code 1..4 -> 384, 512, 768, 1024; others 256.
int local_compress_scale_size(int code);
// value x 2 / 3 (code 1), / 2, / 3, / 4 (codes 2..4), else unchanged.
int local_compress_scale_divide(int value, int code);
// Passes bit 0 of flag to the installed grab engine (or the analogue
// engines) for camera 1..n through the deferred-call service; 0, or -1 for
// a camera outside the configured cameras.
int local_compress_set_camera_grab(int camera, int flag);
// Cancels an active request (its magic the four characters "Grab")
// through the deferred-call service. The cancel never finishes at once,
// so the result is -4 (the framestore halt waits for the completion on
// it); -1 for NULL or a request that is not queued.
int local_compress_cancel_request(GRAB_REQ *request);
