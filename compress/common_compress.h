// Common compression (log prefix "COMMON_COMPRESS:"): the logical
// compression channels between the image requesters and the encoders,
// the resolution vocabulary of the system, the picture framing written
// into every picture header, picture completion (`pic_finished`) and the
// video background target sizes ("VIDEO_BG:").
//
// Resolution codes 0..19 (names, three-letter header names and sizes in
// the table of common_compress.cpp); the standard-definition codes take
// the video standard's full width and lines (704 x 576 or 704 x 480).
//
// Locks: each channel's "rqsem" guards its pending requests; the channel
// functions are written once at start-up, before the threads run.
#pragma once

#include <cstdint>

#include "compress/compress.h"

constexpr int COMMON_COMPRESS_RES_CODES = 20;
constexpr int COMMON_COMPRESS_REQ_TYPES = 7;
constexpr uint32_t RECOMPRESS_EVENT(int channel) { return 1u << (4 * channel); }

// Channel functions.
typedef int (*codec_rd_fn)(int channel, void *dst, const void *src, int size);
typedef int (*codec_wr_fn)(int channel, compress_pic_request *request);
typedef int (*codec_tr_fn)(int channel, int camera, void *arg);
typedef void *(*codec_malloc_fn)(int size);

// The video standard of the sizes (0 PAL 625 lines, 1 NTSC 525 lines).
void common_compress_set_standard(int standard);
int common_compress_standard();

// Channels: 0, or -1 (logged). A second call does nothing.
int common_compress_init(int channels);
int common_compress_channels();
int common_compress_add_funcs(int channel, codec_rd_fn rd, codec_wr_fn wr, codec_tr_fn tr, codec_malloc_fn alloc);
codec_wr_fn common_compress_wr_func(int channel);

// Sizes of a code on the current standard; 0, or -1 for a code without a
// size (17, and 20 or more), the outputs then -1.
int common_compress_std_res_size(int code, int *width, int *height);
int common_compress_res_size(int code, int unused, int *width, int *height);
// The code of a picture size.
int common_compress_res_code(int width, int height, int field_mode);
// "4CIF", ...; "BAD" for codes outside 0..19.
const char *common_compress_res_name(int code);
// "4CF", ...; "BAD" for codes outside 0..19.
const char *common_compress_res_short_name(int code);
// The code of a name ("4CIF"); -1 when unknown.
int common_compress_res_by_name(const char *name);

// Fills the framing of a picture header for camera (1-based), code and
// codec kind; *quality gets default_q when it is 0. 0, or -1 for a code of
// 20 or more (logged; the name "BAD" is written).
int build_cif_details(int camera, int code, int codec_kind, pic_header *header, int32_t *quality, int default_q);

// The picture-request source of a channel. Type 0 serves a pending
// request, else the live path; type 3 the live path only. The live path
// asks the image requesters for the next camera due and fills request;
// 0 when it did, -1 when no camera is due (or for an unknown type).
int common_compress_submit_request(int channel, int type, compress_pic_request *request);
// Completion of a request: every picture is copied behind its header and
// text into an image structure and the structures are handed to the image
// requesters. The number of pictures delivered.
int pic_finished(int channel, compress_pic_request *request, int type);

// Per-image comment text for a picture (Site-Id, the camera's text lines,
// FrameNum), padded with zero bytes to a multiple of 4; its length.
uint32_t common_compress_build_text(char *buffer, uint32_t size, int camera, uint32_t frame_number);
// The MPEG-4 VOP type of a picture: 0 I, 1 P, 2 B, 3 S; -1 when none.
int common_compress_vop_type(const uint8_t *data, int size);

// Variables sys_hres, sys_vres, max_resolutions, use_network_capable_codecs.
void common_compress_register_sysvars();

// Video background target sizes: "REC", "HI", "MED", "LO".
void video_bg_set_target_size(const char *type, int bytes);
void video_bg_set_screen_mode(const char *mode);
int video_bg_get_target_size(const char *type);

// Tests: channels forgotten.
void common_compress_reset_for_test();
