// The compression engine as its tests need it: the coprocessor link up
// (simulated DSP released and answering), the engine started once per
// test program with a test picture-request source and delivery, frames of
// the simulated cameras in frame buffers, and the real tools' checks.
//
// The source hands out jobs queued by the test: a held frame (request
// type 6) with its outputs; the delivery records a copy of every output
// and, when the job asks for it, completes the request through common
// compression to the image requesters.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/dispbuff.h"
#include "compress/common_compress.h"
#include "compress/compress.h"
#include "compress/local_compress.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "drivers/dsp_loader.h"
#include "platform/camera_source.h"
#include "platform/coproc_sim.h"

namespace engine_test {

constexpr int WIDTH = 720;
constexpr int BPL = WIDTH * 2;
constexpr int LINES = 576;

struct output_spec {
  int codec_kind;
  int vid_format;
  int res_code;
  int q0 = 0;
  int q1 = 0;
  int wanted = 20000;
};

struct job {
  int camera = 1;
  int frame_index = 0;   // moves the picture
  bool deliver = false;  // through common compression from `request`
  uint32_t version = PIC_INFO_VERSION;
  compress_pic_request filled{};  // outputs filled by common compression
  std::vector<output_spec> outputs;
};

struct result {
  int camera;
  int status;
  int stream, type;
  int codec_kind, vid_format, res_code;
  int size;
  int q_used;
  int frame_type;
  uint32_t packed_wh;
  pic_header header;
  std::vector<uint8_t> data;
};

inline std::mutex g_lock;
inline std::deque<job> g_jobs;
inline std::vector<result> g_results;
inline std::atomic<int> g_requests_done{0};

// A frame of camera with both fields of the test picture.
inline DISP_BUFF *make_frame(int camera, int frame_index) {
  DISP_BUFF *b = dispbuff_allocate_size(BPL * LINES, __FILE__, __LINE__);
  if (!b) return nullptr;
  for (int parity = 0; parity < 2; parity++)
    camera_source_render_field(camera, 0, parity, 1767225600 + frame_index / 25, (frame_index % 25) * 40,
                               uint64_t(frame_index) * 40, b->img_buff + parity * BPL, 2 * BPL);
  return b;
}

inline int source(int, int, compress_pic_request *req) {
  job j;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_jobs.empty()) return -1;
    j = std::move(g_jobs.front());
    g_jobs.pop_front();
  }
  if (j.deliver) {
    *req = j.filled;
  } else {
    req->info.version = j.version;
    req->info.camera = j.camera;
    req->stream_active[0] = 1;
    for (size_t t = 0; t < j.outputs.size() && t < size_t(COMPRESS_TYPES); t++) {
      compress_output &o = req->out[0][t];
      const output_spec &s = j.outputs[t];
      o.active = 1;
      o.n_pictures = 1;
      o.codec_kind = s.codec_kind;
      o.vid_format = s.vid_format;
      o.res_code = s.res_code;
      o.quality[0] = s.q0;
      o.quality[1] = s.q1;
      o.size = s.wanted;
      int32_t q = 1;
      build_cif_details(j.camera, s.res_code, s.codec_kind, &o.header, &q, 0);
      o.header.vid_format = uint32_t(s.vid_format);
    }
  }
  req->info.type = PIC_REQ_HELD_FRAME;
  if (j.version != PIC_INFO_VERSION) return 0;  // refused before any frame is taken
  req->frame = make_frame(j.camera, j.frame_index);
  req->width = WIDTH;
  req->lines = LINES;
  req->line_length = BPL;
  req->field_mode = 0;
  return 0;
}

inline int putpic(int, uint32_t, compress_pic_request *req, void *) {
  std::vector<result> got;
  for (int s = 0; s < COMPRESS_STREAMS; s++)
    for (int t = 0; t < COMPRESS_TYPES; t++) {
      const compress_output &o = req->out[s][t];
      if (!o.active) continue;
      result r{req->info.camera, req->info.status, s, t, o.codec_kind, o.vid_format, o.res_code, o.size,
               o.q_used, o.frame_type, o.packed_wh, o.header, {}};
      if (o.pic && o.size > 0) r.data.assign(o.pic, o.pic + o.size);
      got.push_back(std::move(r));
    }
  if (req->request_no != 0) pic_finished(req->channel, req, PIC_REQ_LIVE);
  std::lock_guard<std::mutex> hold(g_lock);
  for (result &r : got) g_results.push_back(std::move(r));
  g_requests_done++;
  return 0;
}

// The link and the engine, once per program. false when either failed.
inline bool engine_up() {
  static const bool ok = [] {
    if (!logger_started() && !getenv("COMPRESS_TEST_LOG")) logger_init("/tool/nil");
    ints_arm_init();
    coproc_sim_start(nullptr);
    if (cw5631_dsp_start(CW5631_DSP_LOAD_START) != 0) return false;
    compress_config c = compress_default_config();
    c.cameras = 20;
    compress_configure(&c);
    return compress_init(0, 1, 0, source, putpic, nullptr, nullptr, nullptr) == 0;
  }();
  return ok;
}

inline void clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_jobs.clear();
  g_results.clear();
  g_requests_done = 0;
}

inline void queue_job(job j) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_jobs.push_back(std::move(j));
}

// Waits (real time, bounded) until n requests were delivered.
inline bool wait_requests(int n, int limit_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (g_requests_done.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::vector<result> results() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_results;
}

}  // namespace engine_test
