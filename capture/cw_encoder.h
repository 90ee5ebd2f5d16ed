// Video encoder contexts on the coprocessor (log prefix "CW_ENCODER:").
//
// The compression engine opens one context per stream (MPEG-4, H.264) or
// one for all JPEG pictures, encodes frame after frame into its output
// buffers and closes it. The context record lives in shared memory (its
// uncached alias) because the coprocessor reads and writes it; its layout
// and the calls are in drivers/cwenc_format.h.
//
// A context belongs to one thread at a time (the Compress thread); nothing
// here takes a lock beyond the call transport's own.
#pragma once

#include <cstdint>

constexpr int CW_ENCODER_MPEG4 = 2;
constexpr int CW_ENCODER_H264 = 3;
constexpr int CW_ENCODER_JPEG = 8;
constexpr int CW_ENCODER_MAX_GOV = 100;

struct cw_encoder_context {
  uint32_t address;   // the record's board address (uncached alias)
  uint8_t *record;    // its bytes
  int type;
  int width, height;
  uint32_t caller;
};

// Opens an encoder of type (2, 3 or 8) producing width x height pictures
// from frames of line_length bytes a line. MPEG-4 refuses gov_length 0.
// The context, or NULL (logged).
cw_encoder_context *cw_encoder_open(int type, int width, int height, int line_length, int intra_q, int inter_q,
                                    int gov_length, uint32_t output, uint32_t output_size, uint32_t context);
// Sets the quantisers of the next picture (checked on encode).
void cw_encoder_set_quants(cw_encoder_context *ctx, int intra_q, int inter_q);
// The JPEG settings of the next picture: Q factor (1..255), mode (32, or
// 33 for an interlaced frame) and sampling (0 4:2:2, 1 4:2:0).
void cw_encoder_set_jpeg(cw_encoder_context *ctx, int q, int mode, int sampling);
// The picture size of the next JPEG picture.
void cw_encoder_set_size(cw_encoder_context *ctx, int width, int height);
// The GOV length of the next pictures (MPEG-4).
void cw_encoder_set_gov(cw_encoder_context *ctx, int gov_length);
// Encodes the frame whose descriptor (`yuvImage`, 14 words) is at board
// address frame. A non-zero output starts a new output buffer of
// output_size bytes. flags: bit 0 intra, bit 2 source mode. Returns the
// bytes produced (at least 1), -1 (not initialised or an encode error) or
// -2 (out of output space).
int cw_encoder_encode(cw_encoder_context *ctx, uint32_t frame, uint32_t output, uint32_t output_size,
                      uint32_t flags, uint32_t word2);
// The quantisers the encoder ended with, and the last picture's type
// (0 intra, 1 predicted).
void cw_encoder_get_quants(const cw_encoder_context *ctx, int *intra_q, int *inter_q);
int cw_encoder_frame_type(const cw_encoder_context *ctx);
// Closes the encoder on the coprocessor and frees the record (NULL: no-op).
void cw_encoder_close(cw_encoder_context *ctx);
