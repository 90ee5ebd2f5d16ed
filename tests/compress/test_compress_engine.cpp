// The compression engine end to end over the simulated coprocessor: held
// frames of the simulated cameras are encoded to JPEG, MPEG-4 and H.264 in
// the compressed-image ring and delivered; JPEG pictures framed by the
// JFIF builder are decoded by djpeg, MPEG-4 and H.264 streams are read by
// ffprobe, JPEG size control moves sizes toward the target, automatic
// quantisers stay in range, and pictures reach an image requester with
// their header and text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "compress/jfif.h"
#include "platform/coproc_encoder.h"
#include "platform/soc_mem.h"
#include "core/os/buffqueue.h"
#include "tests/compress/compress_engine_env.h"
#include "tests/compress/compress_test_env.h"
#include "tests/compress/test_codec.h"
#include "tests/core/test_board_support.h"
#include "tests/test_shell.h"

namespace {

using namespace engine_test;

std::string temp_dir() {
  char tmpl[] = "/tmp/compress_engine_XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A JFIF file of one JPEG result, as a sender frames it.
std::vector<uint8_t> jfif_of(const result &r) {
  pic_header h = r.header;
  h.q_factor = r.q_used;
  h.vid_format = uint32_t(r.vid_format);
  h.width = uint16_t(r.packed_wh & 0xFFFF);
  h.height = uint16_t(r.packed_wh >> 16);
  h.data_length = uint32_t(r.data.size());
  h.text_length = 0;
  std::vector<uint8_t> out(r.data.size() + 4096);
  uint32_t n = jfif_img_make_jfif(r.data.data(), out.data(), &h, uint32_t(out.size()));
  out.resize(n);
  return out;
}

// Parses a binary PGM: width, height and the pixels.
bool parse_pgm(const std::vector<uint8_t> &f, int *w, int *h, const uint8_t **pixels) {
  std::string head(f.begin(), f.begin() + std::min<size_t>(f.size(), 64));
  int maxval = 0, consumed = 0;
  if (sscanf(head.c_str(), "P5 %d %d %d%n", w, h, &maxval, &consumed) != 3 || maxval != 255) return false;
  *pixels = f.data() + consumed + 1;
  return size_t(consumed + 1) + size_t(*w) * size_t(*h) <= f.size();
}

class CompressEngine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_up());
    clear();
    dir_ = temp_dir();
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  // Runs n frames of camera through the engine with the given outputs.
  std::vector<result> run(int n, const std::vector<output_spec> &outs, int camera = 1) {
    clear();
    for (int i = 0; i < n; i++) {
      job j;
      j.camera = camera;
      j.frame_index = i;
      j.outputs = outs;
      queue_job(j);
    }
    EXPECT_TRUE(wait_requests(n));
    return results();
  }
  std::string dir_;
};

TEST_F(CompressEngine, JpegPicturesDecodeWithDjpegAtTheirSize) {
  if (!tool_installed("djpeg")) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
  struct row {
    int res, vid_format, width, height;
  } rows[] = {{0, 0, 704, 576}, {0, 1, 704, 576}, {2, 0, 352, 288}, {2, 1, 352, 288}};
  for (const row &r : rows) {
    std::vector<result> got = run(1, {{CODEC_KIND_JPEG, r.vid_format, r.res, 50}});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_GT(got[0].size, 0) << "res " << r.res;
    EXPECT_EQ(got[0].packed_wh, uint32_t(r.width) | uint32_t(r.height) << 16);
    EXPECT_EQ(got[0].q_used, 50);
    // Scan data only: no marker but the stuffing and the restart-free scan.
    EXPECT_FALSE(got[0].data[0] == 0xFF && got[0].data[1] == 0xD8) << "markers are stripped";
    const std::string jpg = dir_ + "/p.jpg", pgm = dir_ + "/p.pgm";
    write_file(jpg, jfif_of(got[0]));
    ASSERT_EQ(system(("djpeg -grayscale -pnm -outfile " + pgm + " " + jpg + " 2>" + dir_ + "/err").c_str()), 0)
        << shell_output("cat " + dir_ + "/err");
    int w = 0, h = 0;
    const uint8_t *pix = nullptr;
    std::vector<uint8_t> f = read_file(pgm);
    ASSERT_TRUE(parse_pgm(f, &w, &h, &pix));
    EXPECT_EQ(w, r.width);
    EXPECT_EQ(h, r.height);
    // The decoded picture is the camera's: luma close to the source (the
    // quantisation tables of the header match the encoder's).
    DISP_BUFF *src = make_frame(1, 0);
    ASSERT_NE(src, nullptr);
    double diff = 0;
    const int sx = WIDTH / w >= 2 ? 2 : 1, sy = LINES / h;
    int count = 0;
    for (int y = 8; y < h - 8; y += 4)
      for (int x = 8; x < w - 8; x += 4) {
        const uint8_t want = src->img_buff[size_t(y * sy) * BPL + size_t(x * sx) * 2 + 1];
        diff += std::abs(int(pix[size_t(y) * w + x]) - int(want));
        count++;
      }
    dispbuff_free(src, 0, __FILE__, __LINE__);
    EXPECT_LT(diff / count, 12.0) << "res " << r.res << " vid_format " << r.vid_format;
  }
}

TEST_F(CompressEngine, Mpeg4AndH264StreamsHaveTheirSizeAndGopLength) {
  if (!tool_installed("ffprobe")) GTEST_SKIP() << "ffprobe (ffmpeg) is not installed";
  struct row {
    int kind, vid_format, res, gov, width, height;
    const char *ext;
  } rows[] = {
      {CODEC_KIND_MPEG4, 2, 0, 10, 704, 576, "m4v"},
      {CODEC_KIND_MPEG4, 2, 2, 5, 352, 288, "m4v"},
      {CODEC_KIND_H264, 8, 0, 10, 704, 576, "h264"},
      {CODEC_KIND_H264, 8, 2, 6, 352, 288, "h264"},
  };
  int camera = 2;
  for (const row &r : rows) {
    const int frames = 2 * r.gov + 2;
    // A camera of its own per row: each gets a new encoder session.
    std::vector<result> got = run(frames, {{r.kind, r.vid_format, r.res, 0, r.gov, 20000}}, camera++);
    ASSERT_EQ(got.size(), size_t(frames));
    std::vector<uint8_t> stream;
    for (const result &x : got) {
      ASSERT_GT(x.size, 0);
      stream.insert(stream.end(), x.data.begin(), x.data.end());
      if (r.kind == CODEC_KIND_H264) {
        EXPECT_EQ(x.size % 4, 0) << "H.264 pictures are padded to 4 bytes";
      }
    }
    const std::string path = dir_ + "/s." + r.ext;
    write_file(path, stream);
    std::string out = shell_output("ffprobe -v error -select_streams v -show_frames -show_entries "
                                   "frame=width,height,key_frame -of csv=p=0 " + path);
    std::istringstream lines(out);
    std::string line;
    std::vector<int> keys;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      int key = -1, w = 0, h = 0;
      ASSERT_EQ(sscanf(line.c_str(), "%d,%d,%d", &key, &w, &h), 3) << line;
      EXPECT_EQ(w, r.width);
      EXPECT_EQ(h, r.height);
      keys.push_back(key);
    }
    ASSERT_EQ(keys.size(), size_t(frames)) << out;
    for (int i = 0; i < frames; i++) EXPECT_EQ(keys[size_t(i)], i % r.gov == 0 ? 1 : 0) << r.ext << " frame " << i;
  }
}

TEST_F(CompressEngine, JpegSizeControlMovesSizesTowardTheTarget) {
  const int wanted = 12000, target = wanted - COMPRESS_JPEG_TARGET_SLACK;
  std::vector<result> got = run(24, {{CODEC_KIND_JPEG, 0, 0, 0, wanted, wanted}}, 7);
  ASSERT_EQ(got.size(), 24u);
  int q = 50;
  for (const result &r : got) {
    ASSERT_GT(r.size, 0);
    // Each picture is made with the Q the formula gave after the last one.
    EXPECT_EQ(r.q_used, q);
    q = compress_jpeg_next_q(q, r.size, target, 2, 255);
  }
  // The last eight pictures lie near the target; the first was far off.
  double late = 0;
  std::string sizes;
  for (size_t i = 0; i < got.size(); i++) {
    sizes += std::to_string(got[i].size) + " ";
    if (i >= got.size() - 8) late += std::abs(got[i].size - target) / 8.0;
  }
  const int first = std::abs(got.front().size - target);
  EXPECT_LT(late, first / 2.0) << sizes;
  EXPECT_LT(late, target * 0.25) << sizes;
}

TEST_F(CompressEngine, AutomaticQuantisersStayInRange) {
  // A wanted size far below what the pictures need drives the quantisers
  // to their top and no further; a huge one to their bottom.
  struct row {
    int kind, vid_format, wanted, lo, hi;
  } rows[] = {{CODEC_KIND_MPEG4, 2, 3700, 2, 31}, {CODEC_KIND_H264, 8, 3700, 2, 50},
              {CODEC_KIND_MPEG4, 2, 4000000, 2, 31}};
  int camera = 10;
  for (const row &r : rows) {
    std::vector<result> got = run(40, {{r.kind, r.vid_format, 2, 0, 4, r.wanted}}, camera++);
    ASSERT_EQ(got.size(), 40u);
    int top = 0, bottom = 100;
    for (const result &x : got) {
      EXPECT_GE(x.q_used, r.lo);
      EXPECT_LE(x.q_used, r.hi);
      top = std::max(top, x.q_used);
      bottom = std::min(bottom, x.q_used);
    }
    if (r.wanted < 10000) {
      EXPECT_GT(top, 12) << "the quantiser rose";
    } else {
      EXPECT_EQ(bottom, r.lo) << "the quantiser fell to its floor";
    }
  }
}

TEST_F(CompressEngine, NothingIsLeftBehindAfterManyPictures) {
  const std::vector<output_spec> outs = {{CODEC_KIND_JPEG, 0, 2, 40}, {CODEC_KIND_MPEG4, 2, 2, 8, 5}};
  run(4, outs, 19);  // sessions open, buffers made
  const uint32_t shared = soc_mem_heap_used();
  const int sessions = coproc_encoder_sessions();
  std::vector<result> got = run(40, outs, 19);
  ASSERT_EQ(got.size(), 80u);
  for (const result &r : got) EXPECT_GT(r.size, 0);
  EXPECT_EQ(soc_mem_heap_used(), shared) << "call messages and records are given back";
  EXPECT_EQ(coproc_encoder_sessions(), sessions);
  EXPECT_EQ(dispbuff_get_counters().buffs_allocated, 0) << "every frame reference was given up";
  compressed_image_buffer *ring = compress_ring();
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->rd.load(), ring->wr.load()) << "every picture was freed from the ring";
}

TEST_F(CompressEngine, BadPicInfoVersionIsRefusedAndThePoolKept) {
  board_test::log_capture log;
  clear();
  // More refusals than the pool has requests: none may be lost.
  for (int i = 0; i < 12; i++) {
    job bad;
    bad.version = 0x00010001;
    queue_job(bad);
  }
  job good;
  good.outputs = {{CODEC_KIND_JPEG, 0, 2, 50}};
  queue_job(good);
  ASSERT_TRUE(wait_requests(1));
  EXPECT_EQ(results().size(), 1u) << "only the good request is delivered";
  EXPECT_EQ(log.lines("REQUEST: Bad version of pic_info structure received (0x10001 wanted 0x10002)").size(), 12u);
}

int other_source(int, int, compress_pic_request *) { return -1; }
int other_putpic(int, uint32_t, compress_pic_request *, void *) { return 0; }

// The running engine keeps the callbacks it started with: a second start
// with others is refused (not reported as a start that would never see a
// picture), one with the same is harmless, and pictures still reach the
// first delivery.
TEST_F(CompressEngine, SecondStartWithOtherCallbacksIsRefused) {
  board_test::log_capture log;
  struct row {
    compress_source_fn source;
    compress_putpic_fn putpic;
    int rc;
  } rows[] = {{other_source, other_putpic, -1}, {source, other_putpic, -1}, {other_source, putpic, -1}, {source, putpic, 0}};
  for (const row &r : rows)
    EXPECT_EQ(compress_init(0, 1, 0, r.source, r.putpic, nullptr, nullptr, nullptr), r.rc);
  EXPECT_EQ(log.lines("COMPRESS: Already running with other source/putpic functions").size(), 3u);
  const std::vector<result> got = run(1, {{CODEC_KIND_JPEG, 0, 2, 50}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0].size, 0);
}

TEST_F(CompressEngine, FrameToJpegOutsideTheTaskFlowIsAWholeJpeg) {
  DISP_BUFF *f = make_frame(1, 3);
  ASSERT_NE(f, nullptr);
  std::vector<uint32_t> words(256 * 1024 / 4);
  uint8_t *dest = reinterpret_cast<uint8_t *>(words.data());
  const int n = compress_frame_to_jpeg(f, WIDTH, LINES, BPL, 50, dest, int(words.size() * 4), 1);
  ASSERT_GT(n, 623);
  EXPECT_EQ(dest[0], 0xFF);
  EXPECT_EQ(dest[1], 0xD8);
  EXPECT_EQ(compress_frame_to_jpeg(f, WIDTH, LINES, BPL, 50, nullptr, 100, 1), 0) << "no destination";
  EXPECT_EQ(compress_frame_to_jpeg(f, WIDTH, LINES, BPL, 50, dest + 1, 1000, 1), -1) << "not long-aligned";
  EXPECT_EQ(compress_frame_to_jpeg(f, WIDTH, LINES, BPL, 50, dest, 800, 1), -1) << "too little room";
  dispbuff_free(f, 0, __FILE__, __LINE__);
  if (!tool_installed("djpeg")) GTEST_SKIP() << "djpeg";
  const std::string jpg = dir_ + "/f.jpg";
  write_file(jpg, std::vector<uint8_t>(dest, dest + n));
  std::string out = shell_output("djpeg -pnm " + jpg + " 2>&1 | head -c 15");
  EXPECT_EQ(out.substr(0, 2), "P6") << out;
  EXPECT_NE(out.find("720 576"), std::string::npos) << out;
}

TEST_F(CompressEngine, PicturesReachTheImageRequesterWithHeaderAndText) {
  ASSERT_EQ(compress_test_init(), 0);
  ASSERT_EQ(local_compress_init(0), 0);
  test_owner owner;
  owner.camera = 3;
  owner.compress_type = 0;  // JPEG 4:2:2
  owner.resolution = 0;     // 4CIF
  const int handle = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  ASSERT_GE(handle, 0);
  const int queue = buffqueue_create(8);
  ASSERT_GE(queue, 0);
  imgrequest_attachment *att = imgrequest_attach_to_requester(handle, queue, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_NE(att, nullptr);
  clear();
  ASSERT_EQ(imgrequest_post_request(handle), 0);
  run_generator_queue();
  job j;
  j.camera = 3;
  j.deliver = true;
  ASSERT_EQ(common_compress_submit_request(0, 3, &j.filled), 0) << "a camera is due";
  EXPECT_EQ(j.filled.info.camera, 3);
  queue_job(j);
  ASSERT_TRUE(wait_requests(1));
  void *data = nullptr;
  int status = 0;
  ASSERT_GT(buffqueue_read(queue, &data, &status), 0);
  auto *img = static_cast<img_struct *>(data);
  ASSERT_NE(img, nullptr);
  const pic_header *h = img_pic(img);
  EXPECT_EQ(h->magic, PIC_HEADER_MAGIC);
  EXPECT_EQ(h->camera, 3u);
  EXPECT_EQ(h->width, 704);
  EXPECT_EQ(h->height, 576);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(h->bytes52), 3), "4CF");
  EXPECT_GT(h->data_length, 1000u);
  const char *text = reinterpret_cast<const char *>(h) + PIC_HEADER_SIZE;
  EXPECT_NE(std::string(text, h->text_length).find("FrameNum: "), std::string::npos);
  EXPECT_EQ(h->text_length % 4, 0u);
  // The delivered picture is a JPEG once framed.
  std::vector<uint8_t> out(h->data_length + 8192);
  uint32_t n = jfif_img_make_jfif(reinterpret_cast<const uint8_t *>(text) + h->text_length, out.data(), h,
                                  uint32_t(out.size()));
  EXPECT_GT(n, h->data_length);
  imgrequest_release_image_structure(img);
  EXPECT_EQ(imgrequest_detach_from_requester(handle, att), 0);
  imgrequest_destroy_requester(handle);
  buffqueue_delete(queue);
}

}  // namespace
