// Pictures per second through the whole compression engine (picture
// request, Request thread, Compress thread with the encoder call over the
// coprocessor transport, ring, Hostwrite thread, delivery) for JPEG, MPEG-4
// and H.264 at 4CIF and CIF, beside the bare libraries encoding the same
// frames the same way (libswscale then libjpeg-turbo or FFmpeg) in the
// same run. Prints the ratio engine rate / bare rate per case.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_ratio.h"
#include "capture/dispbuff.h"
#include "compress/common_compress.h"
#include "compress/compress.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "drivers/dsp_loader.h"
#include "platform/camera_source.h"
#include "platform/coproc_sim.h"

namespace {

constexpr int WIDTH = 720, BPL = WIDTH * 2, LINES = 576, FRAMES = 8;

struct kind_row {
  const char *name;
  int codec_kind, vid_format;
};
const kind_row KINDS[] = {{"jpeg", CODEC_KIND_JPEG, 0}, {"mpeg4", CODEC_KIND_MPEG4, 2}, {"h264", CODEC_KIND_H264, 8}};

std::vector<std::vector<uint8_t>> g_frames;  // the same frames for both sides
std::vector<DISP_BUFF *> g_held;             // the engine's copies, handed out by reference

std::mutex g_lock;
std::deque<std::pair<int, int>> g_jobs;  // (kind index, res code)
int g_next_frame = 0;
std::atomic<int> g_delivered{0};

int source(int, int, compress_pic_request *req) {
  std::pair<int, int> j;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_jobs.empty()) return -1;
    j = g_jobs.front();
    g_jobs.pop_front();
  }
  req->info.version = PIC_INFO_VERSION;
  req->info.camera = 1;
  req->info.type = PIC_REQ_HELD_FRAME;
  req->stream_active[0] = 1;
  compress_output &o = req->out[0][0];
  o.active = 1;
  o.n_pictures = 1;
  o.codec_kind = KINDS[j.first].codec_kind;
  o.vid_format = KINDS[j.first].vid_format;
  o.res_code = j.second;
  o.quality[0] = o.codec_kind == CODEC_KIND_JPEG ? 50 : 8;
  o.quality[1] = 25;
  o.size = 30000;
  // A second reference to a held frame, as a grab hands over its buffer.
  req->frame = dispbuff_dup(g_held[size_t(g_next_frame++ % FRAMES)], __FILE__, __LINE__);
  if (!req->frame) return -1;
  req->width = WIDTH;
  req->lines = LINES;
  req->line_length = BPL;
  return 0;
}

int putpic(int, uint32_t, compress_pic_request *, void *) {
  g_delivered++;
  return 0;
}

bool setup() {
  static const bool ok = [] {
    logger_init("/tool/nil");
    ints_arm_init();
    coproc_sim_start(nullptr);
    if (cw5631_dsp_start(CW5631_DSP_LOAD_START) != 0) return false;
    for (int i = 0; i < FRAMES; i++) {
      std::vector<uint8_t> f(size_t(BPL) * LINES);
      for (int p = 0; p < 2; p++)
        camera_source_render_field(1, 0, p, 1767225600, i * 40, uint64_t(i) * 40, f.data() + p * BPL, 2 * BPL);
      g_frames.push_back(std::move(f));
    }
    if (compress_init(0, 1, 0, source, putpic, nullptr, nullptr, nullptr) != 0) return false;
    for (int i = 0; i < FRAMES; i++) {
      DISP_BUFF *b = dispbuff_allocate_size(BPL * LINES, __FILE__, __LINE__);
      if (!b) return false;
      memcpy(b->img_buff, g_frames[size_t(i)].data(), size_t(BPL) * LINES);
      g_held.push_back(b);
    }
    return true;
  }();
  return ok;
}

void BM_Engine(benchmark::State &state) {
  if (!setup()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const int kind = int(state.range(0)), res = int(state.range(1));
  // One batch of 16 stays queued ahead of the one being waited for, so the
  // engine never runs dry between iterations.
  auto push = [&] {
    std::lock_guard<std::mutex> hold(g_lock);
    for (int i = 0; i < 16; i++) g_jobs.push_back({kind, res});
  };
  int target = g_delivered.load();
  push();
  for (auto _ : state) {
    push();
    target += 16;
    while (g_delivered.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  while (g_delivered.load() < target + 16) std::this_thread::sleep_for(std::chrono::microseconds(20));
  state.SetItemsProcessed(state.iterations() * 16);
  state.SetLabel(std::string(KINDS[kind].name) + (res == 0 ? " 4CIF" : " CIF"));
}

// The bare libraries: the same scaling and encoding the coprocessor does.
struct bare {
  SwsContext *sws = nullptr;
  std::vector<uint8_t> planes, out;
  AVCodecContext *av = nullptr;
  AVFrame *frame = nullptr;
  AVPacket *pkt = nullptr;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
};

const unsigned int LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const unsigned int CHROMA[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                                 99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

void BM_Bare(benchmark::State &state) {
  const int kind = int(state.range(0)), res = int(state.range(1));
  const int w = res == 0 ? 704 : 352, h = res == 0 ? 576 : 288;
  const int srch = LINES;  // both sides scale the whole frame
  bare b;
  const bool jpeg = KINDS[kind].codec_kind == CODEC_KIND_JPEG;
  AVPixelFormat fmt = jpeg ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
  b.sws = sws_getContext(WIDTH, srch, AV_PIX_FMT_UYVY422, w, h, fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int cw = w / 2;
  b.planes.resize(size_t(w) * h * 2);
  uint8_t *dst[3] = {b.planes.data(), b.planes.data() + size_t(w) * h, b.planes.data() + size_t(w) * h * 3 / 2};
  int stride[3] = {w, cw, cw};
  if (jpeg) {
    b.cinfo.err = jpeg_std_error(&b.jerr);
    jpeg_create_compress(&b.cinfo);
  } else {
    const bool h264 = KINDS[kind].codec_kind == CODEC_KIND_H264;
    const AVCodec *c = h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    b.av = avcodec_alloc_context3(c);
    b.av->width = w;
    b.av->height = h;
    b.av->pix_fmt = AV_PIX_FMT_YUV420P;
    b.av->time_base = AVRational{1, 25};
    b.av->gop_size = 25;
    b.av->max_b_frames = 0;
    b.av->thread_count = 1;
    if (h264) {
      av_opt_set(b.av->priv_data, "preset", "veryfast", 0);
      av_opt_set(b.av->priv_data, "tune", "zerolatency", 0);
      av_opt_set_int(b.av->priv_data, "qp", 8, 0);
      av_opt_set(b.av->priv_data, "x264-params", "scenecut=0:log=-1", 0);
    } else {
      b.av->flags |= AV_CODEC_FLAG_QSCALE;
      b.av->global_quality = FF_QP2LAMBDA * 8;
    }
    avcodec_open2(b.av, c, nullptr);
    b.frame = av_frame_alloc();
    b.frame->format = AV_PIX_FMT_YUV420P;
    b.frame->width = w;
    b.frame->height = h;
    av_frame_get_buffer(b.frame, 32);
    b.pkt = av_packet_alloc();
  }
  int64_t pts = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; i++) {
      const uint8_t *frame = g_frames.empty() ? nullptr : g_frames[size_t(i % FRAMES)].data();
      std::vector<uint8_t> local;
      if (!frame) {
        local.assign(size_t(BPL) * LINES, 128);
        frame = local.data();
      }
      const uint8_t *src[1] = {frame};
      const int src_stride[1] = {BPL};
      if (jpeg) {
        sws_scale(b.sws, src, src_stride, 0, srch, dst, stride);
        unsigned char *mem = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&b.cinfo, &mem, &size);
        b.cinfo.image_width = JDIMENSION(w);
        b.cinfo.image_height = JDIMENSION(h);
        b.cinfo.input_components = 3;
        b.cinfo.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&b.cinfo);
        jpeg_set_colorspace(&b.cinfo, JCS_YCbCr);
        b.cinfo.raw_data_in = TRUE;
        b.cinfo.comp_info[0].h_samp_factor = 2;
        b.cinfo.comp_info[0].v_samp_factor = 1;
        for (int k = 1; k < 3; k++) b.cinfo.comp_info[k].h_samp_factor = b.cinfo.comp_info[k].v_samp_factor = 1;
        jpeg_add_quant_table(&b.cinfo, 0, LUMA, 100, TRUE);
        jpeg_add_quant_table(&b.cinfo, 1, CHROMA, 100, TRUE);
        jpeg_start_compress(&b.cinfo, TRUE);
        JSAMPROW y[8], u[8], v[8];
        JSAMPARRAY arr[3] = {y, u, v};
        while (b.cinfo.next_scanline < b.cinfo.image_height) {
          const int base = int(b.cinfo.next_scanline);
          for (int r = 0; r < 8; r++) {
            const int row = std::min(base + r, h - 1);
            y[r] = dst[0] + size_t(row) * w;
            u[r] = dst[1] + size_t(row) * cw;
            v[r] = dst[2] + size_t(row) * cw;
          }
          jpeg_write_raw_data(&b.cinfo, arr, 8);
        }
        jpeg_finish_compress(&b.cinfo);
        bytes += size;
        free(mem);
      } else {
        av_frame_make_writable(b.frame);
        sws_scale(b.sws, src, src_stride, 0, srch, b.frame->data, b.frame->linesize);
        b.frame->pts = pts++;
        b.frame->quality = FF_QP2LAMBDA * 8;
        avcodec_send_frame(b.av, b.frame);
        if (avcodec_receive_packet(b.av, b.pkt) == 0) {
          bytes += size_t(b.pkt->size);
          av_packet_unref(b.pkt);
        }
      }
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * 16);
  state.SetLabel(std::string(KINDS[kind].name) + (res == 0 ? " 4CIF" : " CIF"));
  if (jpeg) jpeg_destroy_compress(&b.cinfo);
  if (b.av) avcodec_free_context(&b.av);
  if (b.frame) av_frame_free(&b.frame);
  if (b.pkt) av_packet_free(&b.pkt);
  sws_freeContext(b.sws);
}

void cases(benchmark::internal::Benchmark *b) {
  for (int k = 0; k < 3; k++)
    for (int res : {0, 2}) b->Args({k, res});
}

BENCHMARK(BM_Engine)->Apply(cases)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Bare)->Apply(cases)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (int k = 0; k < 3; k++)
    for (int res : {0, 2}) {
      const std::string args = "/" + std::to_string(k) + "/" + std::to_string(res) + "/";
      const double engine = rep.time_of("BM_Engine" + args), lib = rep.time_of("BM_Bare" + args);
      if (engine > 0 && lib > 0)
        printf("ratio engine/bare %s %s: %.2f (%.0f vs %.0f pictures/s)\n", KINDS[k].name, res == 0 ? "4CIF" : "CIF",
               lib / engine, 16e9 / engine, 16e9 / lib);
    }
  // The engine's threads run on: leave without static destructors.
  fflush(stdout);
  _exit(0);
}
