// An SDI camera through the compression engine: a 1920 x 1080 frame
// collected by the SDI input has resolution code 16 ("H10"); its H.264
// picture is 1920 x 1072 (heights round down to multiples of 16, checked
// with ffprobe) and its JPEG 1920 x 1080 (checked with djpeg).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/dispbuff.h"
#include "capture/sdi_in.h"
#include "compress/common_compress.h"
#include "compress/compress.h"
#include "compress/jfif.h"
#include "platform/vstream_gen.h"
#include "tests/capture/compress_env.h"
#include "tests/test_shell.h"

namespace {

// Guards the frame waiting to be compressed, its size and the results, which the test shares with
// the engine's callbacks.
std::mutex g_lock;
DISP_BUFF *g_frame;  // handed to the engine by the source
int g_frame_w, g_frame_h;
// Raised only after both results are stored, so the test can poll it without the lock and read
// g_out once it is 1.
std::atomic<int> g_done{0};
// Holds its own copy of the picture bytes, so the test can decode them after the callback has
// returned.
struct got_output {
  int res_code = -1, size = 0, q_used = 0, vid_format = 0;
  uint32_t packed_wh = 0;
  pic_header header{};
  std::vector<uint8_t> data;
};
got_output g_out[2];  // JPEG, H.264

// Gives the engine one request with two outputs from the same frame, JPEG at index 0 and H.264 at
// index 1. With no frame waiting it returns -1.
int source(int, int, compress_pic_request *req) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_frame) return -1;
  req->info.version = PIC_INFO_VERSION;
  req->info.camera = 1;
  req->stream_active[0] = 1;
  const int kinds[2] = {CODEC_KIND_JPEG, CODEC_KIND_H264};
  const int formats[2] = {int(PIC_VID_JPEG_420), 8};
  for (int t = 0; t < 2; t++) {
    compress_output &o = req->out[0][t];
    o.active = 1;
    o.n_pictures = 1;
    o.codec_kind = kinds[t];
    o.vid_format = formats[t];
    o.res_code = common_compress_res_code(g_frame_w, g_frame_h, 0);
    o.quality[0] = t == 0 ? 60 : 0;
    o.quality[1] = t == 0 ? 0 : 1;
    // Goes in as 400000; putpic later reads the same field as the number of bytes produced.
    o.size = 400000;
    int32_t q = 1;
    build_cif_details(1, o.res_code, kinds[t], &o.header, &q, 0);
    // Set after build_cif_details has filled the header, so that this value is the one that
    // stands.
    o.header.vid_format = uint32_t(formats[t]);
  }
  req->info.type = PIC_REQ_HELD_FRAME;
  req->frame = g_frame;
  req->width = g_frame_w;
  req->lines = g_frame_h;
  // In bytes, not pixels: 1920 x 2 = 3840.
  req->line_length = g_frame_w * 2;
  req->field_mode = 0;
  // The frame is handed over once; the next call finds none and the engine gets no second picture.
  g_frame = nullptr;
  return 0;
}

int putpic(int, uint32_t, compress_pic_request *req, void *) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (int t = 0; t < 2; t++) {
    const compress_output &o = req->out[0][t];
    got_output &g = g_out[t];
    g.res_code = o.res_code;
    g.size = o.size;
    g.q_used = o.q_used;
    g.vid_format = o.vid_format;
    g.packed_wh = o.packed_wh;
    g.header = o.header;
    if (o.pic && o.size > 0) g.data.assign(o.pic, o.pic + o.size);
  }
  g_done++;
  return 0;
}

// Writes the bytes to a temporary file, runs the command on it and returns what it printed. Error
// output is merged in, so a failing tool's message reaches the test. An empty string means the
// file could not be created or fully written.
std::string run_tool(const std::vector<uint8_t> &bytes, const char *suffix, const std::string &command) {
  std::string path = std::string("/tmp/sdi_h10_XXXXXX") + suffix;
  std::vector<char> name(path.begin(), path.end());
  name.push_back(0);
  // mkstemps replaces the X characters in place and must be told the suffix length to find them,
  // hence the writable, zero-terminated copy.
  int fd = mkstemps(name.data(), int(strlen(suffix)));
  if (fd < 0) return "";
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  std::string out = ok ? shell_output(command + " " + name.data() + " 2>&1") : "";
  unlink(name.data());
  return out;
}

// Stores 1 for success and -1 for failure, so that 0 can mean the grab is still running.
void on_grab(GRAB_REQ *r, intptr_t, void *context) {
  *static_cast<std::atomic<int> *>(context) = r->status == 0 ? 1 : -1;
}

// The frame goes from the generated stream through the receiver into a pool buffer, then through
// source, the engine and putpic. djpeg is required, while the ffprobe check is left out if that
// tool is missing.
TEST(SdiCompress, SdiCameraCompressesAs1920x1072CodeH10) {
  if (!tool_installed("djpeg")) GTEST_SKIP() << "djpeg is not installed";
  ASSERT_TRUE(capture_test::compress_engine_up());
  capture_test::engine_callbacks mine(source, putpic);
  // The frame, collected from the SDI stream.
  sdi_rx_reset_for_test();
  vstream_gen_config c;
  vstream_gen_defaults(&c);
  c.kind = VSG_SDI;
  c.sdi_total_samples = 2640;
  c.first_offset = 0;
  vstream_gen_configure(&c);
  ASSERT_EQ(sdi_rx_initialise(0), 0);
  sdi_rx_status s{};
  for (int i = 0; i < 200 && !s.synchronised; i++) {
    vstream_gen_run_blocks(1);
    sdi_rx_get_status(&s);
  }
  ASSERT_EQ(s.synchronised, 1);
  ASSERT_EQ(s.format, 5);
  int w, h;
  sdi_compress_size(&sdi_formats[s.format], &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1072);
  DISP_BUFF *frame = dispbuff_allocate_size(1920 * 2 * 1080, "test", __LINE__);
  ASSERT_NE(frame, nullptr) << "the segment pool holds an HD frame";
  GRAB_REQ r{};
  std::atomic<int> grabbed{0};
  r.operation = GRAB_OP_GRAB;
  r.camera = 1;
  r.line_count = 1080;
  r.pixel_count = 1920;
  // The receiver writes straight into the buffer the engine will compress, with no copy between.
  r.buff0 = frame->img_buff;
  r.callback = on_grab;
  r.callback_context = &grabbed;
  ASSERT_EQ(sdi_grab_request_submit(&r, 1), 0);
  for (int i = 0; i < 40 && grabbed == 0; i++) vstream_gen_run_blocks(1);
  ASSERT_EQ(grabbed.load(), 1);
  sdi_rx_reset_for_test();
  vstream_gen_configure(nullptr);

  {
    // Frame and size change under one lock, so source cannot pair the new frame with an old size.
    std::lock_guard<std::mutex> hold(g_lock);
    g_frame = frame;
    g_frame_w = 1920;
    g_frame_h = 1080;
  }
  // The engine works in its own time, so the wait is by clock; after 20 seconds the assertion
  // below fails.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_done == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(g_done.load(), 1);
  std::lock_guard<std::mutex> hold(g_lock);
  for (const got_output &g : g_out) {
    EXPECT_EQ(g.res_code, 16);
    EXPECT_STREQ(common_compress_res_short_name(g.res_code), "H10");
    ASSERT_GT(g.size, 1000);
  }
  // Width is in the low 16 bits and height in the high 16: 1920 + 1072 x 65536 = 70256512.
  EXPECT_EQ(g_out[1].packed_wh, 1920u | 1072u << 16) << "H.264: whole macroblock rows";
  EXPECT_EQ(g_out[0].packed_wh, 1920u | 1080u << 16) << "JPEG: every line";
  if (tool_installed("ffprobe")) {
    std::string out = run_tool(g_out[1].data, ".h264",
                               "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0");
    EXPECT_NE(out.find("1920,1072"), std::string::npos) << out;
  }
  pic_header hd = g_out[0].header;
  // The file must be built with the quality the engine reports it used, not the 60 requested.
  hd.q_factor = uint32_t(g_out[0].q_used);
  hd.vid_format = uint32_t(g_out[0].vid_format);
  hd.width = 1920;
  hd.height = 1080;
  hd.data_length = uint32_t(g_out[0].data.size());
  hd.text_length = 0;
  // The extra 4096 bytes leave room for the headers put before the picture data; the resize then
  // trims to the length returned.
  std::vector<uint8_t> jfif(g_out[0].data.size() + 4096);
  jfif.resize(jfif_img_make_jfif(g_out[0].data.data(), jfif.data(), &hd, uint32_t(jfif.size())));
  std::string ppm = run_tool(jfif, ".jpg", "djpeg -pnm");
  // P6 opens a binary colour PPM, with the width and height next. An error message from djpeg
  // would fail here.
  EXPECT_EQ(ppm.substr(0, 2), "P6");
  EXPECT_NE(ppm.substr(0, 20).find("1920 1080"), std::string::npos) << ppm.substr(0, 40);
}

}  // namespace
