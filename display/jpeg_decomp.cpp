// The JPEG decompression task; see jpeg_decomp.h.
#include "display/jpeg_decomp.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "core/log/logger.h"

namespace {

struct error_mgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void on_error(j_common_ptr cinfo) {
  error_mgr *e = reinterpret_cast<error_mgr *>(cinfo->err);
  longjmp(e->jump, 1);
}
void on_message(j_common_ptr) {}

struct task_state {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<jpeg_decomp_desc *> queue;
  bool running = false;
  bool stop = false;
  std::thread thread;
};

task_state &t() {
  static task_state *p = new task_state{};
  return *p;
}

uint8_t avg(uint8_t a, uint8_t b) { return uint8_t((a + b + 1) / 2); }

int decode(jpeg_decomp_desc *d) {
  jpeg_decompress_struct cinfo;
  error_mgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;
  std::vector<uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, d->data, static_cast<unsigned long>(d->length));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  cinfo.out_color_space = d->format == JPEG_OUT_RGBX ? JCS_EXT_RGBX : JCS_YCbCr;
  cinfo.scale_num = 1;
  cinfo.scale_denom = 1;
  while (cinfo.scale_denom < 8 && (cinfo.image_width / cinfo.scale_denom > unsigned(d->out_width) ||
                                   cinfo.image_height / cinfo.scale_denom > unsigned(d->out_height)))
    cinfo.scale_denom *= 2;
  jpeg_start_decompress(&cinfo);
  int w = int(cinfo.output_width) < d->out_width ? int(cinfo.output_width) : d->out_width;
  int h = int(cinfo.output_height) < d->out_height ? int(cinfo.output_height) : d->out_height;
  row.resize(size_t(cinfo.output_width) * size_t(cinfo.output_components) + 8);
  while (cinfo.output_scanline < cinfo.output_height) {
    int y = int(cinfo.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (y >= h) continue;
    uint8_t *dst = d->out + size_t(y) * size_t(d->out_line_length);
    if (d->format == JPEG_OUT_RGBX) {
      memcpy(dst, row.data(), size_t(w) * 4);
    } else {
      for (int x = 0; x + 1 < w; x += 2) {
        const uint8_t *p = row.data() + size_t(x) * 3;
        dst[x * 2] = avg(p[1], p[4]);
        dst[x * 2 + 1] = p[0];
        dst[x * 2 + 2] = avg(p[2], p[5]);
        dst[x * 2 + 3] = p[3];
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  d->width = w & (d->format == JPEG_OUT_RGBX ? ~0 : ~1);
  d->height = h;
  return 0;
}

void task_main() {
  task_state &s = t();
  std::unique_lock<std::mutex> lk(s.lock);
  for (;;) {
    s.wake.wait(lk, [&] { return s.stop || !s.queue.empty(); });
    if (s.queue.empty()) break;
    jpeg_decomp_desc *d = s.queue.front();
    s.queue.pop_front();
    lk.unlock();
    jpeg_decomp_run(d);
    if (d->completion) d->completion(d);
    lk.lock();
  }
  s.running = false;
}

}  // namespace

int jpeg_decomp_run(jpeg_decomp_desc *d) {
  d->width = d->height = 0;
  d->status = decode(d);
  if (d->status != 0) logger_print(LOG_DEBUG, "JPEG_DECOMP: picture of %d bytes could not be decoded\n", d->length);
  return d->status;
}

int jpeg_decomp_start() {
  task_state &s = t();
  std::lock_guard<std::mutex> lk(s.lock);
  if (s.running) return 0;
  if (s.thread.joinable()) s.thread.join();
  s.stop = false;
  s.running = true;
  s.thread = std::thread(task_main);
  return 0;
}

void jpeg_decomp_stop() {
  task_state &s = t();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.stop = true;
    s.wake.notify_all();
  }
  if (s.thread.joinable()) s.thread.join();
}

int jpeg_decompress_image(jpeg_decomp_desc *d) {
  if (!d || !d->data || d->length < 4 || !d->out || d->out_width <= 0 || d->out_height <= 0 ||
      d->out_line_length < d->out_width * (d->format == JPEG_OUT_RGBX ? 4 : 2))
    return JPEG_DECOMP_BAD_DESC;
  task_state &s = t();
  std::lock_guard<std::mutex> lk(s.lock);
  if (!s.running || s.stop) return JPEG_DECOMP_NOT_RUNNING;
  if (int(s.queue.size()) >= JPEG_DECOMP_QUEUE) return JPEG_DECOMP_QUEUE_FULL;
  s.queue.push_back(d);
  s.wake.notify_all();
  return 0;
}
