// Helpers of the capture tests: the log text written while a test runs
// (from the board tests), a stream that collects what a console command
// prints, the picture checks and the PNG writer for frames.
#pragma once

#include <png.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/grab.h"
#include "capture/tw9910.h"
#include "platform/vstream_gen.h"
#include "tests/core/test_board_support.h"

namespace capture_test {

using board_test::log_capture;

// What a grab request's callback saw (on_grab_done with the record as
// the callback context): the calls, the last status and last flag.
struct grab_completion {
  int calls = 0;
  int status = 99;
  int last = -1;
};
inline void on_grab_done(GRAB_REQ *r, intptr_t, void *context) {
  auto *c = static_cast<grab_completion *>(context);
  c->calls++;
  c->status = r->status;
  c->last = r->last;
}

// The COLLECTION video reports of a stream receiver, in order (with
// on_collection_report as its video report): camera and present flag.
inline std::vector<std::pair<int, int>> collection_reports;
inline void on_collection_report(int camera, int present, const char *process) {
  if (std::string(process) == "COLLECTION") collection_reports.emplace_back(camera, present);
}

// A calibration record store in memory for the decoder drivers
// (mem_cal_store): the records by name, and how many bytes a write moves
// at most. mem_cal_reset empties it.
inline std::map<std::string, std::vector<uint8_t>> mem_records;
inline int mem_write_limit = 1 << 30;
inline void mem_cal_reset() {
  mem_records.clear();
  mem_write_limit = 1 << 30;
}
inline int mem_cal_read(const char *name, uint8_t *buffer, int length) {
  auto it = mem_records.find(name);
  if (it == mem_records.end()) return 0;
  int n = std::min(length, int(it->second.size()));
  memcpy(buffer, it->second.data(), size_t(n));
  return n;
}
inline int mem_cal_write(const char *name, const uint8_t *buffer, int length) {
  int n = std::min(length, mem_write_limit);
  mem_records[name].assign(buffer, buffer + n);
  return n;
}
inline const tw9910_cal_store mem_cal_store = {mem_cal_read, mem_cal_write};

// Runs blocks of the generated stream until pred holds (at most limit
// blocks, fewer when the stream stops); pred's last answer.
template <typename P>
bool run_blocks_until(P pred, int limit) {
  for (int i = 0; i < limit && !pred(); i++)
    if (vstream_gen_run_blocks(1) != 1) return pred();
  return pred();
}

// Runs fn with a memory stream and returns what it wrote, "\r\n" kept.
template <typename F>
std::string printed(F fn) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  fn(f);
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

// 4:2:2 YUV (U Y0 V Y1) to RGB, BT.601.
inline void uyvy_to_rgb(const uint8_t *src, int width, int height, int stride,
                        std::vector<uint8_t> *rgb) {
  rgb->resize(size_t(width) * size_t(height) * 3);
  auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (int y = 0; y < height; y++) {
    const uint8_t *s = src + size_t(y) * size_t(stride);
    uint8_t *d = rgb->data() + size_t(y) * size_t(width) * 3;
    for (int x = 0; x < width; x++) {
      const uint8_t *pair = s + (x & ~1) * 2;
      int yy = pair[(x & 1) ? 3 : 1] - 16, u = pair[0] - 128, v = pair[2] - 128;
      d[x * 3] = clamp((298 * yy + 409 * v + 128) >> 8);
      d[x * 3 + 1] = clamp((298 * yy - 100 * u - 208 * v + 128) >> 8);
      d[x * 3 + 2] = clamp((298 * yy + 516 * u + 128) >> 8);
    }
  }
}

// Writes a UYVY picture as an RGB PNG file; true on success.
inline bool write_png(const std::string &path, const uint8_t *uyvy, int width, int height,
                      int stride) {
  std::vector<uint8_t> rgb;
  uyvy_to_rgb(uyvy, width, height, stride, &rgb);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, uint32_t(width), uint32_t(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; y++)
    png_write_row(png, rgb.data() + size_t(y) * size_t(width) * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fclose(f) == 0;
}

// Mean luma of a rectangle of a UYVY picture.
inline double mean_luma(const uint8_t *uyvy, int stride, int x0, int y0, int w, int h) {
  double sum = 0;
  for (int y = y0; y < y0 + h; y++)
    for (int x = x0; x < x0 + w; x++) sum += uyvy[size_t(y) * size_t(stride) + size_t(x) * 2 + 1];
  return sum / (double(w) * h);
}

}  // namespace capture_test
