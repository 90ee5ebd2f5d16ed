// The request generator and codec assignment.
//
// The generator (thread "imgrq") takes requester handles from the request
// queue "imgreq", asks each requester's control callback what to collect,
// gives the collection the next 64-bit sequence value, prepares the
// attachments and enters one request entry per picture into the request
// array of the camera's codec. The compression engine pulls entries with
// imgrequest_get_next_schedule. Cameras are given to codecs by `rec_chan`
// (1-based codec per camera), set by the codec assignment and shown and
// tested by the console command CODECS.
#pragma once

#include <cstdint>
#include <cstdio>

#include "compress/imgrequest.h"

struct tn_session;

// Codec index of camera 1..cameras: 0 on a compression slave, else its
// `rec_chan` entry - 1; -1 (logged) outside the cameras, and -1 when the
// entry names no codec 1..16.
int imgrequest_default_codec_for_camera(int camera);

// Gives cameras to codecs (nothing unless all three are non-zero): four
// per codec on units with the multi-camera codec option, else round-robin
// over the codecs of the mask (bits above codec 16 ignored). Entries from
// `cameras` to 31 become 0; `rec_chan` is announced.
void imgrequest_assign_codecs(int cameras, int codecs, uint32_t codec_mask);
// The `rec_chan` table (IMGREQUEST_CAMERAS entries).
const int32_t *imgrequest_rec_chan();

// The console command CODECS, writing to out.
void imgrequest_codecs_command(const char *line, FILE *out);
void imgrequest_codecs_cmd(tn_session *session);

// One pass of the generator for handle (the body of the thread's loop).
// 0 when a collection was entered, -1 when nothing was requested.
int imgrequest_generate(int handle);
// Receives one handle from "imgreq" (waiting up to wait_ticks; -1 without
// limit) and runs imgrequest_generate for it. 1 when a handle was taken,
// 0 on time-out, -1 when the queue failed.
int imgrequest_generator_step(int wait_ticks);
// Starts the thread "imgrq" (once). 0 or -1.
int imgrequest_start_generator();

// An asynchronous request for one picture of a camera, delivered to the
// requester's attachments. 0, or -1 for a bad handle or requester.
int imgrequest_async_request(int handle, int camera, int resolution, const char *alarm_text);

// The engine's pull of the next request of a codec for a stream type (-1:
// any): fills request and returns its request number (never 0), 0 when
// nothing is due or the codec is busy, -1 for a bad codec.
int64_t imgrequest_get_next_schedule(int codec, imgrequest_engine_request *request, int stream_type,
                                     uint32_t now_ms);
