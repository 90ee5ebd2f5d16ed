// Encoder contexts: the record in shared memory and the four calls.
#include "capture/cw_encoder.h"

#include <string.h>

#include "core/log/logger.h"
#include "core/os/cache_arm.h"
#include "drivers/cwenc_format.h"
#include "drivers/rpc_stubs.h"
#include "platform/soc_mem.h"

namespace {

uint32_t rd(const cw_encoder_context *c, uint32_t off) {
  uint32_t v;
  memcpy(&v, c->record + off, 4);
  return v;
}
void wr(cw_encoder_context *c, uint32_t off, uint32_t v) { memcpy(c->record + off, &v, 4); }

void free_context(cw_encoder_context *c) {
  soc_mem_free(c->address);
  delete c;
}

}  // namespace

cw_encoder_context *cw_encoder_open(int type, int width, int height, int line_length, int intra_q, int inter_q,
                                    int gov_length, uint32_t output, uint32_t output_size, uint32_t context) {
  if (type == CW_ENCODER_MPEG4 && gov_length == 0) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Bad gov_length (%d)\n", gov_length);
    return nullptr;
  }
  uint32_t address = soc_mem_alloc(CWENC_REC_SIZE);
  uint8_t *record = address ? static_cast<uint8_t *>(soc_mem_ptr(address, CWENC_REC_SIZE)) : nullptr;
  if (!record) {
    if (address) soc_mem_free(address);
    logger_print(LOG_DEBUG, "CW_ENCODER: Couldn't allocate space for encoder context\n");
    return nullptr;
  }
  auto *c = new cw_encoder_context{address | CACHE_UNCACHED_BIT, record, type, width, height, context};
  wr(c, CWENC_OFF_TYPE, uint32_t(type));
  wr(c, CWENC_OFF_WIDTH, uint32_t(width));
  wr(c, CWENC_OFF_HEIGHT, uint32_t(height));
  wr(c, CWENC_OFF_LINE_LENGTH, uint32_t(line_length));
  wr(c, CWENC_OFF_INTRA_Q, uint32_t(intra_q));
  wr(c, CWENC_OFF_INTER_Q, uint32_t(inter_q));
  wr(c, CWENC_OFF_GOV_LENGTH, uint32_t(gov_length) & 0xFF);
  wr(c, CWENC_OFF_HEADER_LENGTH, CWENC_HEADER_LENGTH);
  wr(c, CWENC_OFF_CALLER, context);
  wr(c, CWENC_OFF_RECORD, c->address);
  wr(c, CWENC_OFF_INPUT_DESC, c->address + CWENC_OFF_INPUT_COPY);
  wr(c, CWENC_OFF_OUTPUT, output);
  wr(c, CWENC_OFF_OUTPUT_SIZE, output_size);
  wr(c, CWENC_OFF_QUALITY, 50);
  wr(c, CWENC_OFF_MODE, 32);
  uint32_t r = visualEncoderSelect(uint32_t(type));
  if (r != 0) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Error on visualEncoderSelect(%d)\n", int(r));
    free_context(c);
    return nullptr;
  }
  r = visualEncoderOpen(c->address);
  if (r != 0) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Error on visualEncoderOpen(%d)\n", int(r));
    free_context(c);
    return nullptr;
  }
  return c;
}

void cw_encoder_set_quants(cw_encoder_context *ctx, int intra_q, int inter_q) {
  if (!ctx) return;
  wr(ctx, CWENC_OFF_INTRA_Q, uint32_t(intra_q));
  wr(ctx, CWENC_OFF_INTER_Q, uint32_t(inter_q));
}

void cw_encoder_set_jpeg(cw_encoder_context *ctx, int q, int mode, int sampling) {
  if (!ctx) return;
  wr(ctx, CWENC_OFF_QUALITY, uint32_t(q));
  wr(ctx, CWENC_OFF_MODE, uint32_t(mode));
  wr(ctx, CWENC_OFF_SAMPLING, uint32_t(sampling));
}

void cw_encoder_set_size(cw_encoder_context *ctx, int width, int height) {
  if (!ctx) return;
  ctx->width = width;
  ctx->height = height;
  wr(ctx, CWENC_OFF_WIDTH, uint32_t(width));
  wr(ctx, CWENC_OFF_HEIGHT, uint32_t(height));
}

void cw_encoder_set_gov(cw_encoder_context *ctx, int gov_length) {
  if (ctx) wr(ctx, CWENC_OFF_GOV_LENGTH, uint32_t(gov_length) & 0xFF);
}

int cw_encoder_encode(cw_encoder_context *ctx, uint32_t frame, uint32_t output, uint32_t output_size,
                      uint32_t flags, uint32_t word2) {
  if (!ctx) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Encoder not initialised\n");
    return -1;
  }
  if (ctx->type == CW_ENCODER_MPEG4 || ctx->type == CW_ENCODER_H264) {
    if (ctx->type == CW_ENCODER_MPEG4) {
      int gov = int(rd(ctx, CWENC_OFF_GOV_LENGTH));
      if (gov > CW_ENCODER_MAX_GOV) {
        logger_print(LOG_DEBUG, "CW_ENCODER: GOV length is too high (%d/%d)\n", gov, CW_ENCODER_MAX_GOV);
        wr(ctx, CWENC_OFF_GOV_LENGTH, CW_ENCODER_MAX_GOV);
      }
    }
    const int hi = ctx->type == CW_ENCODER_MPEG4 ? 31 : 51;
    int i = int(rd(ctx, CWENC_OFF_INTRA_Q)), p = int(rd(ctx, CWENC_OFF_INTER_Q));
    if (i < 2 || i > hi || p < 2 || p > hi) {
      logger_print(LOG_DEBUG, "CW_ENCODER: Bad quants (i=%d, p=%d)\n", i, p);
      wr(ctx, CWENC_OFF_INTRA_Q, uint32_t(hi));
      wr(ctx, CWENC_OFF_INTER_Q, uint32_t(hi));
    }
  }
  if (output) {
    wr(ctx, CWENC_OFF_OUTPUT, output);
    wr(ctx, CWENC_OFF_OUTPUT_SIZE, output_size);
    wr(ctx, CWENC_OFF_PRODUCED, 0);
    wr(ctx, CWENC_OFF_OVERRUN, 0);
  }
  const uint8_t *desc = static_cast<const uint8_t *>(soc_mem_ptr(frame, YUV_DESC_SIZE));
  if (desc) memcpy(ctx->record + CWENC_OFF_INPUT_COPY, desc, YUV_DESC_SIZE);
  wr(ctx, CWENC_OFF_FRAME_DESC, frame);
  wr(ctx, CWENC_OFF_FLAGS, flags);
  wr(ctx, CWENC_OFF_FRAME_COUNT, rd(ctx, CWENC_OFF_FRAME_COUNT) + 1);
  const uint32_t size = rd(ctx, CWENC_OFF_OUTPUT_SIZE);
  const uint32_t err = cw_rpc64_encoder_encode(ctx->address, frame, rd(ctx, CWENC_OFF_OUTPUT), size, flags, word2);
  const uint32_t overrun = rd(ctx, CWENC_OFF_OVERRUN);
  if (overrun) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Ran out of buffer space for compressed video\n");
    return -2;
  }
  if (err != 0) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Error during frame encode (errCode %d, overrun %d)\n", int(err),
                 int(overrun));
    return -1;
  }
  const uint32_t produced = rd(ctx, CWENC_OFF_PRODUCED);
  if (produced >= size) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Encoder overran buffer (%d/%d)\n", int(produced), int(size));
    return -2;
  }
  if (produced == 0) {
    logger_print(LOG_DEBUG, "CW_ENCODER: Error during frame encode (errCode %d, overrun %d)\n", int(err),
                 int(overrun));
    return -1;
  }
  if (ctx->type == CW_ENCODER_MPEG4) wr(ctx, CWENC_OFF_FIRST_DONE, 1);
  return int(produced);
}

void cw_encoder_get_quants(const cw_encoder_context *ctx, int *intra_q, int *inter_q) {
  if (!ctx) return;
  if (intra_q) *intra_q = int(rd(ctx, CWENC_OFF_INTRA_Q));
  if (inter_q) *inter_q = int(rd(ctx, CWENC_OFF_INTER_Q));
}

int cw_encoder_frame_type(const cw_encoder_context *ctx) { return ctx ? int(rd(ctx, CWENC_OFF_FRAME_TYPE)) : -1; }

void cw_encoder_close(cw_encoder_context *ctx) {
  if (!ctx) return;
  cw_rpc64_encoder_close(ctx->address);
  free_context(ctx);
}
