// Encoder contexts over the call transport and the simulated coprocessor:
// the quantiser and GOV checks made before each frame, refused opens, the
// size returned by an encode, and running out of output space.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/cw_encoder.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "drivers/cwenc_format.h"
#include "drivers/dsp_loader.h"
#include "platform/camera_source.h"
#include "platform/coproc_sim.h"
#include "platform/soc_mem.h"
#include "tests/capture/capture_test_support.h"

namespace {

using capture_test::log_capture;

// A line of the source field is 1440 bytes, 720 pixels at two bytes each in packed 4:2:2, while
// the encoders are opened for a width of 352.
constexpr int W = 352, H = 288, BPL = 720 * 2;

// The coprocessor is started once for the process and the result kept, so after a failed start
// every test of this fixture stops in SetUp(). The logger is started only if nothing else has done
// so.
bool link_up() {
  static const bool ok = [] {
    if (!logger_started()) logger_init("/tool/nil");
    ints_arm_init();
    coproc_sim_start(nullptr);
    return cw5631_dsp_start(CW5631_DSP_LOAD_START) == 0;
  }();
  return ok;
}

// Copying bytes avoids any alignment demand on the descriptor; the value is stored in the
// machine's own byte order.
void put(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }

// A field of camera 1 and its frame descriptor in shared memory.
struct frame {
  // The pixels live on the ordinary heap, while the descriptor and the output block come from
  // shared memory and are known by 32-bit addresses.
  std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(BPL) * H);
  uint32_t desc = soc_mem_alloc(YUV_DESC_SIZE);
  uint32_t out = soc_mem_alloc(1 << 20);
  explicit frame(int index = 0) {
    camera_source_render_field(1, 0, 0, 1767225600, index * 40, uint64_t(index) * 40, pixels.data(), BPL);
    uint8_t *d = static_cast<uint8_t *>(soc_mem_ptr(desc, YUV_DESC_SIZE));
    put(d, YUV_OFF_WIDTH, 720);
    put(d, YUV_OFF_HEIGHT, H);
    put(d, YUV_OFF_LUMA_LL, BPL);
    put(d, YUV_OFF_CHROMA_LL, BPL / 2);
    put(d, YUV_OFF_KIND, YUV_KIND_PACKED422);
    // The descriptor holds only the address of the pixels, split into a low and a high word, so
    // the frame must stay alive until the encode has returned.
    const uint64_t p = reinterpret_cast<uintptr_t>(pixels.data());
    put(d, YUV_OFF_Y, uint32_t(p));
    put(d, YUV_OFF_Y + 4, uint32_t(p >> 32));
  }
  // Each frame owns its two shared blocks and frees them here, so it is used in place and never
  // copied.
  ~frame() {
    soc_mem_free(desc);
    soc_mem_free(out);
  }
};

class CwEncoder : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link_up()); }
};

TEST_F(CwEncoder, QuantisersOutOfRangeAreReplaced) {
  // One bad value replaces both quantisers: in the first row intra 1 is bad and inter 10 becomes
  // 31 as well. In the last row 52 exceeds the H.264 limit of 51, and the valid 30 is also
  // replaced. The second and third rows sit on the limits and pass unchanged.
  struct row {
    int type, intra, inter, want_i, want_p;
    bool logged;
  } rows[] = {
      {CW_ENCODER_MPEG4, 1, 10, 31, 31, true},  // an MPEG-4 quantiser of 1 turns both into 31
      {CW_ENCODER_MPEG4, 2, 31, 2, 31, false},
      {CW_ENCODER_H264, 51, 51, 51, 51, false},
      {CW_ENCODER_H264, 52, 30, 51, 51, true},
  };
  for (const row &r : rows) {
    frame f;
    cw_encoder_context *c = cw_encoder_open(r.type, W, H, BPL, r.intra, r.inter, 10, f.out, 1 << 20, 0);
    ASSERT_NE(c, nullptr);
    // The capture starts after the open, so a logged message can only come from the check made by
    // the encode.
    log_capture log;
    EXPECT_GT(cw_encoder_encode(c, f.desc, f.out, 1 << 20, CWENC_FLAG_INTRA, 0), 0);
    int i = 0, p = 0;
    // The values are read back after the encode, because the replacement is made when a frame is
    // encoded.
    cw_encoder_get_quants(c, &i, &p);
    EXPECT_EQ(i, r.want_i) << r.type << " " << r.intra;
    EXPECT_EQ(p, r.want_p);
    EXPECT_EQ(log.lines("CW_ENCODER: Bad quants").size(), r.logged ? 1u : 0u);
    cw_encoder_close(c);
  }
}

TEST_F(CwEncoder, GovLengthAboveOneHundredIsCut) {
  frame f;
  cw_encoder_context *c = cw_encoder_open(CW_ENCODER_MPEG4, W, H, BPL, 8, 8, 150, f.out, 1 << 20, 0);
  ASSERT_NE(c, nullptr);
  log_capture log;
  EXPECT_GT(cw_encoder_encode(c, f.desc, f.out, 1 << 20, 0, 0), 0);
  EXPECT_EQ(log.lines("CW_ENCODER: GOV length is too high (150/100)").size(), 1u);
  // The record is what the coprocessor is given, so reading it shows that the length was really
  // cut and not just reported.
  uint32_t gov;
  memcpy(&gov, c->record + CWENC_OFF_GOV_LENGTH, 4);
  EXPECT_EQ(gov, 100u);
  cw_encoder_close(c);
}

TEST_F(CwEncoder, OpenIsRefusedForMpeg4WithoutGovAndForUnknownTypes) {
  log_capture log;
  EXPECT_EQ(cw_encoder_open(CW_ENCODER_MPEG4, W, H, BPL, 8, 8, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(log.lines("CW_ENCODER: Bad gov_length (0)").size(), 1u);
  // The GOV length of 10 is valid here, so the unknown type is the sole reason for the refusal.
  EXPECT_EQ(cw_encoder_open(5, W, H, BPL, 8, 8, 10, 0, 0, 0), nullptr);
  EXPECT_EQ(log.lines("CW_ENCODER: Error on visualEncoderSelect").size(), 1u);
}

TEST_F(CwEncoder, EncodeReturnsTheSizeProduced) {
  // Regression: an encode reported 0 for success, so the engine had no
  // size to advance the ring by.
  frame f;
  for (int type : {CW_ENCODER_JPEG, CW_ENCODER_MPEG4, CW_ENCODER_H264}) {
    cw_encoder_context *c = cw_encoder_open(type, W, H, BPL, 10, 10, 5, f.out, 1 << 20, 0);
    ASSERT_NE(c, nullptr);
    int n = cw_encoder_encode(c, f.desc, f.out, 1 << 20, CWENC_FLAG_INTRA, 0);
    uint32_t produced;
    memcpy(&produced, c->record + CWENC_OFF_PRODUCED, 4);
    // More than 100 bytes rules out a status code such as 0 or 1, and the comparison below ties
    // the result to the size stored in the record.
    EXPECT_GT(n, 100) << type;
    EXPECT_EQ(uint32_t(n), produced);
    cw_encoder_close(c);
  }
}

TEST_F(CwEncoder, TooLittleOutputSpaceGivesMinusTwo) {
  frame f;
  // A JPEG of a 352 by 288 picture cannot fit in 64 bytes, so the encode must run out of space.
  cw_encoder_context *c = cw_encoder_open(CW_ENCODER_JPEG, W, H, BPL, 0, 0, 0, f.out, 64, 0);
  ASSERT_NE(c, nullptr);
  log_capture log;
  EXPECT_EQ(cw_encoder_encode(c, f.desc, f.out, 64, 0, 0), -2);
  EXPECT_EQ(log.lines("CW_ENCODER: Ran out of buffer space for compressed video").size(), 1u);
  // The -2 does not spoil the context: the same encoder succeeds once it is given the full block.
  EXPECT_GT(cw_encoder_encode(c, f.desc, f.out, 1 << 20, 0, 0), 0) << "a new buffer starts afresh";
  cw_encoder_close(c);
}

TEST_F(CwEncoder, NullContextAndBadFrameFail) {
  log_capture log;
  EXPECT_EQ(cw_encoder_encode(nullptr, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(log.lines("CW_ENCODER: Encoder not initialised").size(), 1u);
  frame f;
  cw_encoder_context *c = cw_encoder_open(CW_ENCODER_JPEG, W, H, BPL, 0, 0, 0, f.out, 1 << 20, 0);
  ASSERT_NE(c, nullptr);
  uint8_t *d = static_cast<uint8_t *>(soc_mem_ptr(f.desc, YUV_DESC_SIZE));
  // The descriptor is spoiled after the open, so the refusal comes from the encode. 100 bytes
  // cannot hold 352 pixels.
  put(d, YUV_OFF_LUMA_LL, 100);  // shorter than a line of the frame
  EXPECT_EQ(cw_encoder_encode(c, f.desc, f.out, 1 << 20, 0, 0), -1);
  EXPECT_EQ(log.lines("CW_ENCODER: Error during frame encode").size(), 1u);
  cw_encoder_close(c);
}

}  // namespace
