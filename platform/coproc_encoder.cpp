// The coprocessor's encoder sessions over libjpeg-turbo, libavcodec and
// libswscale.
#include "platform/coproc_encoder.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/log/logger.h"
#include "drivers/cwenc_format.h"
#include "platform/coproc_sim.h"
#include "platform/soc_mem.h"

namespace {

// Copying the bytes avoids alignment and aliasing trouble; the word is taken in host byte order.
// Neither helper checks the offset, so p must cover it.
uint32_t rd32(const uint8_t *p, uint32_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}
void wr32(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }

// Annex K base tables, natural order.
const unsigned int LUMA_BASE[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const unsigned int CHROMA_BASE[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The manager must stay the first member: libjpeg holds only a pointer to it, and jpeg_fail_exit
// casts that back to reach env.
struct jpeg_fail {
  jpeg_error_mgr mgr;
  jmp_buf env;
};

// libjpeg does not allow error_exit to return, so control jumps to the last setjmp on env. The
// function that called setjmp must still be running, which is why serve_open and guarded_jpeg each
// set their own.
void jpeg_fail_exit(j_common_ptr cinfo) {
  jpeg_fail *f = reinterpret_cast<jpeg_fail *>(cinfo->err);
  longjmp(f->env, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// A growing memory destination.
struct vec_dest {
  jpeg_destination_mgr mgr;
  std::vector<uint8_t> *out;
};
// Keeps the buffer of the previous picture and offers all of it, with at least 65536 bytes. The
// vector's size is therefore room, not picture length.
void vd_init(j_compress_ptr c) {
  vec_dest *d = reinterpret_cast<vec_dest *>(c->dest);
  if (d->out->size() < 65536) d->out->resize(65536);
  d->mgr.next_output_byte = d->out->data();
  d->mgr.free_in_buffer = d->out->size();
}
// Called when the buffer is full, so its whole size is data: 65536 bytes grow to 131072 and
// writing goes on at 65536. The resize may move the data, so both manager fields must be set anew.
boolean vd_empty(j_compress_ptr c) {
  vec_dest *d = reinterpret_cast<vec_dest *>(c->dest);
  size_t used = d->out->size();
  d->out->resize(used * 2);
  d->mgr.next_output_byte = d->out->data() + used;
  d->mgr.free_in_buffer = d->out->size() - used;
  return TRUE;
}
// Nothing to flush; encode_jpeg works out the length from the room left over.
void vd_term(j_compress_ptr) {}

// One open encoder with its scaler and buffers. cinfo.err points at err in the same object, so a
// JPEG session must not be copied or moved; the map holds it by pointer. The destructor frees just
// what was made, so a session that failed halfway can simply be dropped.
struct session {
  uint32_t type = 0;
  int width = 0, height = 0;
  int gov = 1;
  uint32_t frames = 0;  // pictures since the last intra picture
  SwsContext *sws = nullptr;
  // JPEG
  jpeg_compress_struct cinfo{};
  jpeg_fail err{};
  bool jpeg_made = false;
  std::vector<uint8_t> planes;
  std::vector<uint8_t> jpeg_out;
  // MPEG-4 / H.264
  AVCodecContext *av = nullptr;
  AVFrame *frame = nullptr;
  AVPacket *pkt = nullptr;
  // Quantiser the encoder was opened with; serve_encode compares it to see when an H.264 encoder
  // must be opened again.
  int q = 0;

  ~session() {
    if (jpeg_made) jpeg_destroy_compress(&cinfo);
    if (sws) sws_freeContext(sws);
    if (frame) av_frame_free(&frame);
    if (pkt) av_packet_free(&pkt);
    if (av) avcodec_free_context(&av);
  }
};

// Guards the session map and the selected type. serve_encode holds it for a whole picture, so
// pictures are encoded one at a time and a close cannot destroy a session in use.
std::mutex g_lock;
// Keyed by the record's address with the top bit cleared, so 0x80001000 and 0x00001000 name the
// same session.
std::map<uint32_t, std::unique_ptr<session>> g_sessions;
uint32_t g_selected = 0;

uint8_t *record_of(uint32_t address) { return static_cast<uint8_t *>(soc_mem_ptr(address, CWENC_REC_SIZE)); }

// Opens the FFmpeg encoder of s at quantiser q; false on failure.
bool open_av(session *s, int q) {
  const bool h264 = s->type == CWENC_TYPE_H264;
  const AVCodec *codec = h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) return false;
  s->av = avcodec_alloc_context3(codec);
  if (!s->av) return false;
  s->av->width = s->width;
  s->av->height = s->height;
  s->av->pix_fmt = AV_PIX_FMT_YUV420P;
  s->av->time_base = AVRational{1, 25};
  s->av->framerate = AVRational{25, 1};
  // Both values lie above 255, the longest interval serve_open accepts, so the session's own count
  // comes first.
  s->av->gop_size = h264 ? 100000 : 600;  // intra pictures are placed by the session
  // Without B pictures, lookahead or frame threads, each picture gives its packet at once.
  // serve_encode relies on this, as it sends one frame and receives one packet.
  s->av->max_b_frames = 0;
  s->av->thread_count = 1;
  if (h264) {
    av_opt_set(s->av->priv_data, "preset", "veryfast", 0);
    av_opt_set(s->av->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(s->av->priv_data, "qp", q, 0);
    // Makes a forced intra picture an IDR picture, from which a decoder can start; scenecut=0
    // below stops x264 from inserting intra pictures of its own.
    av_opt_set_int(s->av->priv_data, "forced-idr", 1, 0);
    av_opt_set(s->av->priv_data, "x264-params", "scenecut=0:log=-1", 0);
  } else {
    // Takes the quantiser from each frame's quality field, so MPEG-4 can change it per picture
    // without opening the encoder again.
    s->av->flags |= AV_CODEC_FLAG_QSCALE;
    s->av->global_quality = FF_QP2LAMBDA * q;
  }
  if (avcodec_open2(s->av, codec, nullptr) < 0) return false;
  s->frame = av_frame_alloc();
  s->pkt = av_packet_alloc();
  if (!s->frame || !s->pkt) return false;
  s->frame->format = AV_PIX_FMT_YUV420P;
  s->frame->width = s->width;
  s->frame->height = s->height;
  if (av_frame_get_buffer(s->frame, 32) < 0) return false;
  s->q = q;
  return true;
}

void serve_select(coproc_call *call) {
  uint32_t type = coproc_call_word(call, 0);
  bool ok = type == CWENC_TYPE_MPEG4 || type == CWENC_TYPE_H264 || type == CWENC_TYPE_JPEG;
  std::lock_guard<std::mutex> hold(g_lock);
  // An unknown type answers 1 and leaves the earlier selection in place.
  if (ok) g_selected = type;
  coproc_call_set_result(call, ok ? 0 : 1);
}

// Builds the session before taking the lock, so opening a codec does not hold up pictures of other
// sessions. The session word of the record is written only on success.
void serve_open(coproc_call *call) {
  uint32_t address = coproc_call_word(call, 0);
  uint8_t *rec = record_of(address);
  if (!rec) {
    coproc_call_set_result(call, CWENC_ERR_BAD_RECORD);
    return;
  }
  auto s = std::make_unique<session>();
  s->type = rd32(rec, CWENC_OFF_TYPE);
  s->width = int(rd32(rec, CWENC_OFF_WIDTH));
  s->height = int(rd32(rec, CWENC_OFF_HEIGHT));
  s->gov = int(rd32(rec, CWENC_OFF_GOV_LENGTH) & 0xFF);
  // A zero interval would divide by zero in serve_encode; 1 makes each picture an intra picture.
  if (s->gov <= 0) s->gov = 1;
  // Even sizes let 4:2:0 halve both directions exactly. A word too large for int turns negative
  // and fails the lower bound.
  bool ok = s->width >= 16 && s->height >= 16 && s->width <= 4096 && s->height <= 4096 && !(s->width & 1) &&
            !(s->height & 1);
  if (ok && s->type == CWENC_TYPE_JPEG) {
    // The error manager must be set before jpeg_create_compress, which can already fail and keeps
    // this pointer.
    s->cinfo.err = jpeg_std_error(&s->err.mgr);
    s->err.mgr.error_exit = jpeg_fail_exit;
    s->err.mgr.emit_message = jpeg_quiet;
    if (setjmp(s->err.env) == 0) {
      jpeg_create_compress(&s->cinfo);
      s->jpeg_made = true;
    } else {
      ok = false;
    }
  } else if (ok && (s->type == CWENC_TYPE_MPEG4 || s->type == CWENC_TYPE_H264)) {
    int q = int(rd32(rec, CWENC_OFF_INTRA_Q));
    ok = open_av(s.get(), q);
  } else {
    ok = false;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  if (!ok) {
    coproc_call_set_result(call, CWENC_ERR_CODEC);
    return;
  }
  // Opening a record again replaces its session, and the assignment destroys the old one.
  g_sessions[address & 0x7FFFFFFF] = std::move(s);
  wr32(rec, CWENC_OFF_SESSION, address & 0x7FFFFFFF);
  coproc_call_set_result(call, 0);
}

void serve_close(coproc_call *call) {
  uint32_t address = coproc_call_word(call, 0) & 0x7FFFFFFF;
  // Declared outside the locked block, so the codec is torn down after the lock is released.
  // Closing an unknown record also answers 0.
  std::unique_ptr<session> gone;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_sessions.find(address);
    if (it != g_sessions.end()) {
      gone = std::move(it->second);
      g_sessions.erase(it);
    }
  }
  coproc_call_set_result(call, 0);
}

// Joins a host pointer from two words, the low one first: 0x00001000 and 0x00007F00 give
// 0x00007F0000001000.
const uint8_t *host_plane(const uint8_t *desc, uint32_t off) {
  uint64_t v = uint64_t(rd32(desc, off)) | uint64_t(rd32(desc, off + 4)) << 32;
  return reinterpret_cast<const uint8_t *>(uintptr_t(v));
}

// Scales the packed frame of desc into the planes dst (strides given) of
// format fmt at the session's size. false for a descriptor that does not
// describe a usable frame.
bool scale_frame(session *s, const uint8_t *desc, AVPixelFormat fmt, uint8_t *const dst[3], const int stride[3]) {
  // Width, height and offsets count pixels and lines, while the line length counts bytes at two
  // per pixel. A 720-pixel frame without an offset needs at least 1440.
  const int w = int(rd32(desc, YUV_OFF_WIDTH));
  const int h = int(rd32(desc, YUV_OFF_HEIGHT));
  const int ll = int(rd32(desc, YUV_OFF_LUMA_LL));
  const int xoff = int(rd32(desc, YUV_OFF_XOFF));
  const int yoff = int(rd32(desc, YUV_OFF_YOFF));
  const uint8_t *y = host_plane(desc, YUV_OFF_Y);
  if (rd32(desc, YUV_OFF_KIND) != YUV_KIND_PACKED422 || !y || w < 2 || h < 2 || w > 4096 || h > 4096 ||
      xoff < 0 || yoff < 0 || ll < 2 * (w + xoff))
    return false;
  // Reuses the scaler while sizes and format stay the same and builds a new one otherwise. The
  // result must be stored back, because the old context may have been freed.
  s->sws = sws_getCachedContext(s->sws, w, h, AV_PIX_FMT_UYVY422, s->width, s->height, fmt, SWS_BILINEAR, nullptr,
                                nullptr, nullptr);
  if (!s->sws) return false;
  // With a line length of 1440, offsets of 2 lines and 8 pixels start 2 * 1440 + 16 = 2896 bytes
  // in.
  const uint8_t *src[1] = {y + size_t(yoff) * size_t(ll) + size_t(xoff) * 2};
  const int src_stride[1] = {ll};
  sws_scale(s->sws, src, src_stride, 0, h, dst, stride);
  return true;
}

// Strips the markers from a whole JPEG: the bytes between the scan header
// and the final EOI. false when no scan is found.
bool scan_data(const uint8_t *jpg, size_t n, size_t *start, size_t *end) {
  // Starts after the two bytes of the SOI marker and hops from segment to segment. A segment's
  // length includes its own two length bytes but not the marker, hence the step of 2 + len. For
  // three components the scan header has length 12, so the data starts 14 bytes after its marker.
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (jpg[pos] != 0xFF) return false;
    uint8_t kind = jpg[pos + 1];
    size_t len = size_t(jpg[pos + 2]) << 8 | jpg[pos + 3];
    if (kind == 0xDA) {
      *start = pos + 2 + len;
      *end = n >= 2 && jpg[n - 2] == 0xFF && jpg[n - 1] == 0xD9 ? n - 2 : n;
      return *start <= *end;
    }
    pos += 2 + len;
  }
  return false;
}

// cw and ch are the size of one chroma plane, and dst points into the session's planes buffer.
// h2v2 means 4:2:0; otherwise the picture is 4:2:2.
struct jpeg_job {
  int w, h, cw, ch, q;
  bool h2v2;
  uint8_t *dst[3];
  vec_dest dest;
};

// The libjpeg calls of one picture (errors leave through longjmp).
void run_jpeg(session *s, jpeg_job *j) {
  jpeg_compress_struct *c = &s->cinfo;
  c->dest = &j->dest.mgr;
  c->image_width = JDIMENSION(j->w);
  c->image_height = JDIMENSION(j->h);
  c->input_components = 3;
  c->in_color_space = JCS_YCbCr;
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, JCS_YCbCr);
  c->raw_data_in = TRUE;
  c->optimize_coding = FALSE;
  c->restart_interval = 0;
  c->write_JFIF_header = FALSE;
  c->comp_info[0].h_samp_factor = 2;
  c->comp_info[0].v_samp_factor = j->h2v2 ? 2 : 1;
  for (int i = 1; i < 3; i++) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
  // The scale is a percentage: q 50 gives 100 and the base table itself, and q 25 halves it.
  // libjpeg keeps the entries within 1 to 255 because of the last argument.
  jpeg_add_quant_table(c, 0, LUMA_BASE, 2 * j->q, TRUE);
  jpeg_add_quant_table(c, 1, CHROMA_BASE, 2 * j->q, TRUE);
  jpeg_start_compress(c, TRUE);
  // Raw data goes in one row of MCUs at a time: 16 luma lines when chroma is halved vertically,
  // else 8, with 8 lines of each chroma plane in both cases.
  const int rows = j->h2v2 ? 16 : 8;
  JSAMPROW yrows[16], urows[8], vrows[8];
  JSAMPARRAY arrays[3] = {yrows, urows, vrows};
  while (c->next_scanline < c->image_height) {
    const int base = int(c->next_scanline);
    for (int i = 0; i < rows; i++) yrows[i] = j->dst[0] + size_t(std::min(base + i, j->h - 1)) * j->w;
    const int cbase = j->h2v2 ? base / 2 : base;
    for (int i = 0; i < 8; i++) {
      const int r = std::min(cbase + i, j->ch - 1);
      urows[i] = j->dst[1] + size_t(r) * j->cw;
      vrows[i] = j->dst[2] + size_t(r) * j->cw;
    }
    jpeg_write_raw_data(c, arrays, JDIMENSION(rows));
  }
  jpeg_finish_compress(c);
}

// Runs the job; false when libjpeg gave up.
bool guarded_jpeg(session *s, jpeg_job *j) {
  if (setjmp(s->err.env) != 0) {
    jpeg_abort_compress(&s->cinfo);
    return false;
  }
  run_jpeg(s, j);
  return true;
}

// JPEG of one frame into s->jpeg_out; its length, or 0 on failure.
size_t encode_jpeg(session *s, uint8_t *rec, const uint8_t *desc) {
  jpeg_job j{};
  j.w = s->width;
  j.h = s->height;
  j.h2v2 = rd32(rec, CWENC_OFF_SAMPLING) == 1;
  // At least 1, as a huge word turns negative in the cast and would otherwise give a negative
  // scale.
  j.q = std::clamp(int(rd32(rec, CWENC_OFF_QUALITY)), 1, 255);
  j.cw = (j.w + 1) / 2;
  j.ch = j.h2v2 ? (j.h + 1) / 2 : j.h;
  // Holds Y, U and V one after the other without padding: 720 x 576 in 4:2:0 takes 414720 + 2 *
  // 103680 = 622080 bytes.
  s->planes.resize(size_t(j.w) * j.h + 2 * size_t(j.cw) * j.ch);
  j.dst[0] = s->planes.data();
  j.dst[1] = j.dst[0] + size_t(j.w) * j.h;
  j.dst[2] = j.dst[1] + size_t(j.cw) * j.ch;
  const int stride[3] = {j.w, j.cw, j.cw};
  if (!scale_frame(s, desc, j.h2v2 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P, j.dst, stride)) return 0;
  j.dest.mgr.init_destination = vd_init;
  j.dest.mgr.empty_output_buffer = vd_empty;
  j.dest.mgr.term_destination = vd_term;
  j.dest.out = &s->jpeg_out;
  if (!guarded_jpeg(s, &j)) return 0;
  // Buffer size less the unused room: 65536 with 50000 free means a picture of 15536 bytes.
  return s->jpeg_out.size() - j.dest.mgr.free_in_buffer;
}

// Takes the record, the frame descriptor, and the output address and size from the call. The early
// returns write just the error word, so the other result words keep their previous contents; past
// the session lookup all are written.
void serve_encode(coproc_call *call) {
  const uint32_t address = coproc_call_word(call, 0);
  uint8_t *rec = record_of(address);
  const uint8_t *desc = static_cast<const uint8_t *>(soc_mem_ptr(coproc_call_word(call, 1), YUV_DESC_SIZE));
  const uint32_t out_addr = coproc_call_word(call, 2);
  const uint32_t out_size = coproc_call_word(call, 3);
  // A size of zero leaves out null and is answered as a bad frame.
  uint8_t *out = out_size ? static_cast<uint8_t *>(soc_mem_ptr(out_addr, out_size)) : nullptr;
  if (!rec || !desc || !out) {
    if (rec) wr32(rec, CWENC_OFF_ERROR, CWENC_ERR_BAD_FRAME);
    coproc_call_set_result(call, CWENC_ERR_BAD_FRAME);
    return;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_sessions.find(address & 0x7FFFFFFF);
  if (it == g_sessions.end()) {
    wr32(rec, CWENC_OFF_ERROR, CWENC_ERR_NO_SESSION);
    coproc_call_set_result(call, CWENC_ERR_NO_SESSION);
    return;
  }
  session *s = it->second.get();
  uint32_t produced = 0;
  uint32_t err = CWENC_ERR_NONE;
  int overrun = 0;
  int frame_type = 0;
  if (s->type == CWENC_TYPE_JPEG) {
    // JPEG pictures take their size from the record each time.
    const int w = int(rd32(rec, CWENC_OFF_WIDTH)), h = int(rd32(rec, CWENC_OFF_HEIGHT));
    size_t n = 0;
    if (w >= 16 && h >= 16 && w <= 4096 && h <= 4096 && !(w & 1) && !(h & 1)) {
      s->width = w;
      s->height = h;
      n = encode_jpeg(s, rec, desc);
    }
    size_t a = 0, b = 0;
    if (n == 0 || !scan_data(s->jpeg_out.data(), n, &a, &b)) {
      err = CWENC_ERR_CODEC;
    } else if (b - a > out_size) {
      overrun = 1;
    } else {
      memcpy(out, s->jpeg_out.data() + a, b - a);
      produced = uint32_t(b - a);
    }
  } else {
    const uint32_t flags = rd32(rec, CWENC_OFF_FLAGS);
    // With an interval of 12, counts 0 to 11 cover one intra and eleven other pictures, and count
    // 12 makes the next intra.
    const bool intra = (flags & CWENC_FLAG_INTRA) || s->frames % uint32_t(s->gov) == 0;
    // Restarts the interval, so after a forced intra picture the next scheduled one is a full
    // interval away.
    if (intra) s->frames = 0;
    int q = int(rd32(rec, intra ? CWENC_OFF_INTRA_Q : CWENC_OFF_INTER_Q));
    if (s->type == CWENC_TYPE_H264 && q != s->q) {
      // x264 keeps its constant quantiser for the session: a new one starts
      // the session again (and with it an intra picture).
      session fresh;
      fresh.type = s->type;
      fresh.width = s->width;
      fresh.height = s->height;
      std::swap(s->av, fresh.av);
      std::swap(s->frame, fresh.frame);
      std::swap(s->pkt, fresh.pkt);
      if (!open_av(s, q)) err = CWENC_ERR_CODEC;
    }
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // private one before the scaler overwrites it.
    if (err == CWENC_ERR_NONE && av_frame_make_writable(s->frame) >= 0 &&
        scale_frame(s, desc, AV_PIX_FMT_YUV420P, s->frame->data, s->frame->linesize)) {
      s->frame->pts = int64_t(rd32(rec, CWENC_OFF_FRAME_COUNT));
      s->frame->pict_type = intra ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      s->frame->quality = FF_QP2LAMBDA * q;
      if (avcodec_send_frame(s->av, s->frame) < 0 || avcodec_receive_packet(s->av, s->pkt) < 0) {
        err = CWENC_ERR_CODEC;
      } else {
        if (uint32_t(s->pkt->size) > out_size) {
          overrun = 1;
        } else {
          memcpy(out, s->pkt->data, size_t(s->pkt->size));
          produced = uint32_t(s->pkt->size);
        }
        // Read from the packet, not from the request, so an intra picture the encoder made by
        // itself is also reported as 0.
        frame_type = (s->pkt->flags & AV_PKT_FLAG_KEY) ? 0 : 1;
        av_packet_unref(s->pkt);
        // Counts pictures the encoder has taken, including one that did not fit the output.
        s->frames++;
      }
    } else if (err == CWENC_ERR_NONE) {
      err = CWENC_ERR_BAD_FRAME;
    }
  }
  wr32(rec, CWENC_OFF_PRODUCED, produced);
  wr32(rec, CWENC_OFF_OVERRUN, uint32_t(overrun));
  wr32(rec, CWENC_OFF_ERROR, err);
  wr32(rec, CWENC_OFF_FRAME_TYPE, uint32_t(frame_type));
  wr32(rec, CWENC_OFF_COARSER, 0);
  coproc_call_set_result(call, err);
}

}  // namespace

// Maps a function number to its handler; null means the number is not an encoder function, so the
// caller must test for it.
void (*coproc_encoder_handler(uint16_t function))(coproc_call *call) {
  switch (function) {
    case CWENC_FN_SELECT:
      return serve_select;
    case CWENC_FN_OPEN:
      return serve_open;
    case CWENC_FN_ENCODE:
      return serve_encode;
    case CWENC_FN_CLOSE:
      return serve_close;
    default:
      return nullptr;
  }
}

int coproc_encoder_sessions() {
  std::lock_guard<std::mutex> hold(g_lock);
  return int(g_sessions.size());
}
