// Common compression's vocabulary and arithmetic: resolution codes of
// picture sizes, sizes of codes on both standards, the picture framing,
// the video background target sizes, the JPEG size control step, the
// reservations and pool size of the engine, and the grab-request helpers
// of the local channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compress/common_compress.h"
#include "compress/compress.h"
#include "compress/local_compress.h"
#include "core/log/logger.h"

namespace {

// Checks the compression helpers by value, without running the engine: the table-driven tests loop
// over inputs with their expected results and name the failing input. The selected standard and
// the background target sizes outlast the call that sets them, so tests that depend on the
// standard set it first. The request-list test links stack objects directly and follows them from
// one list to another.
TEST(CommonCompress, ResolutionCodeOfSizes) {
  struct row {
    // The field flag can change the answer for one size: 512x288 gives 13 with field 0 but 2 with
    // field 1.
    int w, h, field, code;
  } rows[] = {
      {720, 576, 0, 0},   {704, 576, 0, 0},   {720, 288, 0, 1},  {704, 288, 1, 1},   {352, 288, 0, 2},
      {176, 144, 0, 3},   {640, 480, 0, 4},   {800, 600, 0, 5},  {1024, 768, 0, 9},  {1280, 720, 0, 15},
      {1920, 1072, 0, 16}, {1920, 1080, 0, 16}, {1920, 1088, 0, 16}, {1024, 576, 0, 14}, {512, 288, 0, 13},
      {512, 288, 1, 2},   {768, 432, 0, 18},  {256, 144, 0, 19}, {1600, 1200, 0, 6}, {2048, 1536, 0, 12},
      // Regression: full 525-line frames took the VGA code.
      {704, 480, 0, 0},   {720, 480, 0, 0},   {704, 240, 0, 1},  {352, 240, 0, 2},
      // Sizes no rule names: the smallest code that holds them.
      {300, 230, 1, 2},   {4000, 3000, 0, 12}, {3000, 1000, 0, 16},
  };
  // The last rows cover the fallback, including 4000x3000, which is larger than the 2048x1536 of
  // code 12 and still gets 12 rather than an error.
  for (const row &r : rows)
    EXPECT_EQ(common_compress_res_code(r.w, r.h, r.field), r.code) << r.w << "x" << r.h << " field " << r.field;
}

TEST(CommonCompress, SizesNamesAndShortNames) {
  struct row {
    // A width of -1 marks a code without a fixed size. Code 17 still has a name, while 20 is
    // unknown and reads as BAD.
    int standard, code, w, h;
    const char *name, *short_name;
  } rows[] = {
      {0, 0, 704, 576, "4CIF", "4CF"}, {0, 1, 704, 288, "2CIF", "2CF"}, {0, 2, 352, 288, "CIF", "CIF"},
      {0, 3, 176, 144, "QCIF", "QCF"}, {1, 0, 704, 480, "4CIF", "4CF"}, {1, 2, 352, 240, "CIF", "CIF"},
      {0, 16, 1920, 1080, "HD1080", "H10"}, {0, 15, 1280, 720, "HD720", "H72"}, {0, 17, -1, -1, "Custom", "XXX"},
      {0, 20, -1, -1, "BAD", "BAD"},
  };
  for (const row &r : rows) {
    // The size lookup takes only the code, so the standard must be chosen first: code 2 is 288
    // lines high under 0 and 240 under 1.
    common_compress_set_standard(r.standard);
    // Starting from 0 shows that a failed lookup also writes -1 to both outputs.
    int w = 0, h = 0;
    EXPECT_EQ(common_compress_std_res_size(r.code, &w, &h), r.w > 0 ? 0 : -1) << r.code;
    EXPECT_EQ(w, r.w) << r.code;
    EXPECT_EQ(h, r.h) << r.code;
    EXPECT_STREQ(common_compress_res_name(r.code), r.name);
    EXPECT_STREQ(common_compress_res_short_name(r.code), r.short_name);
  }
  // Puts back standard 0, since the last choice would otherwise carry over into whatever runs
  // next.
  common_compress_set_standard(0);
  EXPECT_EQ(common_compress_res_by_name("cif"), 2);
  EXPECT_EQ(common_compress_res_by_name("nonsense"), -1);
}

TEST(CommonCompress, PictureFramingOfTheHeader) {
  if (!logger_started()) logger_init("/tool/nil");
  common_compress_set_standard(0);
  pic_header h;
  // The quality is both input and output: 0 is replaced by the default passed last, and the 40
  // stored here then goes into the later calls.
  int32_t q = 0;
  ASSERT_EQ(build_cif_details(5, 2, CODEC_KIND_JPEG, &h, &q, 40), 0);
  EXPECT_EQ(h.magic, PIC_HEADER_MAGIC);
  EXPECT_EQ(h.kind, 1u);
  EXPECT_EQ(h.camera, 5u);
  EXPECT_EQ(q, 40) << "a quality of 0 takes the default";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h.bytes52)), "CIF");
  EXPECT_EQ(h.width, 352);
  EXPECT_EQ(h.height, 288);
  EXPECT_EQ(h.geometry0, 640) << "total width at least 640";
  EXPECT_EQ(h.geometry1, 576);
  EXPECT_EQ(h.geometry4, 8) << "first line on PAL";
  EXPECT_EQ(h.geometry5, 0) << "(576 - 2 x 288) / 2";
  EXPECT_EQ(h.data_length, uint32_t(-4));
  // The 576 lines of this size count once, where the 288 of CIF counted twice, so both margins
  // come to 0.
  ASSERT_EQ(build_cif_details(5, 0, CODEC_KIND_MPEG4, &h, &q, 40), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h.bytes52)), "4CF");
  EXPECT_EQ(h.geometry5, 0) << "(576 - 576) / 2";
  // An unknown code fails but still writes the short name, so only the return value tells whether
  // the header is usable.
  EXPECT_EQ(build_cif_details(5, 20, CODEC_KIND_JPEG, &h, &q, 40), -1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h.bytes52)), "BAD");
}

TEST(CommonCompress, VideoBackgroundTargetsAreClamped) {
  if (!logger_started()) logger_init("/tool/nil");
  struct row {
    const char *type;
    // Stored sizes are held between 6000 and 24576, and the type is accepted in upper, lower or
    // mixed case.
    int bytes, stored;
  } rows[] = {{"rec", 5000, 6000}, {"REC", 30000, 24576}, {"hi", 10000, 10000}, {"Lo", 7000, 7000}};
  for (const row &r : rows) {
    video_bg_set_target_size(r.type, r.bytes);
    EXPECT_EQ(video_bg_get_target_size(r.type), r.stored) << r.type;
  }
  // A screen mode overwrites the REC target left at 24576 by the loop.
  video_bg_set_screen_mode("med");
  EXPECT_EQ(video_bg_get_target_size("REC"), 12000);
  video_bg_set_screen_mode("odd");
  EXPECT_EQ(video_bg_get_target_size("REC"), 20000);
}

TEST(CompressEngineArithmetic, JpegQStepPoolAndReservations) {
  EXPECT_EQ(compress_jpeg_next_q(50, 10000, 10000, 2, 255), 50) << "on target: unchanged";
  // The divisor is the sum of both sizes plus one, shifted: 40001 >> 5 is 1250, so the step is
  // 20000 / 1250 = 16 and Q becomes 66.
  EXPECT_EQ(compress_jpeg_next_q(50, 30000, 10000, 2, 255), 50 + 20000 / (40001 >> 5));
  EXPECT_EQ(compress_jpeg_next_q(3, 100, 100000, 2, 255), 2) << "never below 2";
  EXPECT_EQ(compress_jpeg_next_q(250, 4000000, 1000, 2, 255), 255) << "never above 255";
  EXPECT_EQ(compress_pool_size(2), 6);
  EXPECT_EQ(compress_pool_size(3), 4);
  // The expected reservation is based on 704x576 although 580 lines are passed, giving 811008
  // bytes.
  EXPECT_EQ(compress_reservation(CODEC_KIND_JPEG, 704, 580), 704u * 576 * 2);
  EXPECT_EQ(compress_reservation(CODEC_KIND_MPEG4, 720, 576), 704u * 576 * 2);
  // Multiplying by 24 before dividing by 10 keeps the 2.4 bytes per pixel in integers: 4939776
  // bytes.
  EXPECT_EQ(compress_reservation(CODEC_KIND_H264, 1920, 1072), 1920u * 1072 * 24 / 10);
}

TEST(LocalCompress, HelpersOfGrabRequests) {
  EXPECT_STREQ(local_compress_error_text(0), "no error");
  EXPECT_STREQ(local_compress_error_text(-5), "overlap with uncompleted operation");
  EXPECT_STREQ(local_compress_error_text(-9), "unknown error");
  const int sizes[] = {256, 384, 512, 768, 1024, 256};
  for (int code = 0; code <= 5; code++) EXPECT_EQ(local_compress_scale_size(code), sizes[code]);
  // Code 1 keeps two thirds and code 4 a quarter; a code with no rule, such as 9, returns the size
  // unchanged.
  EXPECT_EQ(local_compress_scale_divide(720, 1), 480);
  EXPECT_EQ(local_compress_scale_divide(720, 4), 180);
  EXPECT_EQ(local_compress_scale_divide(720, 9), 720);
  GRAB_REQ a{}, b{}, c{};
  grab_req_list l{}, m{};
  grab_list_append(&l, &a);
  grab_list_append(&l, &b);
  grab_list_push(&l, &c);  // c a b
  EXPECT_EQ(grab_list_head(&l), &c);
  EXPECT_EQ(grab_list_remove(&l, &a), 0);  // c b
  EXPECT_EQ(grab_list_remove(&l, &a), -1);
  // Removing the tail must move the tail pointer back to c, or the next append would link behind a
  // request no longer in the list.
  EXPECT_EQ(grab_list_remove(&l, &b), 0);  // the tail
  EXPECT_EQ(l.tail, &c);
  grab_list_append(&m, &a);
  // Splicing moves the whole chain behind a and empties the source, so no request is reachable
  // from both lists.
  grab_list_splice(&m, &l);  // a c
  EXPECT_EQ(l.head, nullptr);
  EXPECT_EQ(grab_list_pop(&m), &a);
  EXPECT_EQ(grab_list_pop(&m), &c);
  EXPECT_EQ(grab_list_pop(&m), nullptr);
  // The last pop must clear the tail as well as the head, so that a later append starts a fresh
  // list.
  EXPECT_EQ(m.tail, nullptr);
}

}  // namespace
