// Shared set-up of the compression tests: the request machinery started
// once per test program with a fixed layout, a frozen millisecond clock
// that tests move by hand, and small helpers.
//
// Layout: 20 cameras, 2 codecs, codec mask 0x3 (odd cameras on codec 1,
// even cameras on codec 2; rec_chan 1,2,1,2,...), 5 requests in flight per
// codec, an image heap of 64 x 64 KiB, and no generator thread: tests run
// the generator themselves (imgrequest_generator_step, imgrequest_generate).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compress/compress_links.h"
#include "compress/img_struct.h"
#include "compress/imgrequest.h"
#include "compress/reqgen.h"
#include "core/heap/heap_mgr.h"
#include "core/os/timerfn.h"

constexpr int TEST_CAMERAS = 20;
constexpr int TEST_CODECS = 2;
constexpr uint32_t TEST_CODEC_MASK = 0x3;
constexpr uint64_t TEST_CLOCK_START = 1000000;

inline int compress_test_init() {
  static const int result = [] {
    // The timer service first: starting it later would let the clock run.
    timerfn_init();
    timerfn_set_ms_for_test(TEST_CLOCK_START);
    imgrequest_config c = imgrequest_default_config();
    c.max_collect_buffs = 64;
    c.max_pic_size = 64 * 1024;
    c.cameras = TEST_CAMERAS;
    c.codecs = TEST_CODECS;
    c.codec_mask = TEST_CODEC_MASK;
    c.max_queued_per_codec = 5;
    c.local_collection_disabled = 1;
    imgrequest_configure(&c);
    return imgrequest_init();
  }();
  return result;
}

// Moves the frozen millisecond clock on.
inline void test_clock_advance(uint32_t ms) { timerfn_set_ms_for_test(timerfn_get_ms64() + ms); }

// Bytes available in the image heap (to see that every picture went).
inline uint32_t img_heap_available() {
  heap_mgr_stats st{};
  if (heap_mgr_get_stats(img_heap(), &st) != 0) return 0;
  return st.available;
}

// Puts the codec layout of the environment back (tests that change it).
inline void restore_codec_layout() { imgrequest_assign_codecs(TEST_CAMERAS, TEST_CODECS, TEST_CODEC_MASK); }

// Drains the generator queue (handles posted by tests or timers).
inline int run_generator_queue() {
  int n = 0;
  while (imgrequest_generator_step(0) == 1) n++;
  return n;
}

// A default image structure holding a picture of camera with text and
// data_length bytes of data behind the header; word6 carries id.
inline img_struct *make_test_picture(int camera, uint32_t id, uint32_t data_length = 256,
                                     const char *text = "FrameNum: 00000001\r\n") {
  img_struct *img = imgrequest_alloc_image_structure();
  if (img == nullptr) return nullptr;
  pic_header *h = img_pic(img);
  h->magic = PIC_HEADER_MAGIC;
  h->kind = 1;
  h->camera = uint32_t(camera);
  h->vid_format = PIC_VID_JPEG_420;
  h->word6 = id;
  h->q_factor = 50;
  h->width = 64;
  h->height = 48;
  const size_t tl = strlen(text);
  h->text_length = uint32_t(tl);
  h->data_length = data_length;
  h->milliseconds = timerfn_get_ms();
  auto *p = reinterpret_cast<uint8_t *>(h) + PIC_HEADER_SIZE;
  memcpy(p, text, tl);
  for (uint32_t i = 0; i < data_length && PIC_HEADER_SIZE + tl + i < size_t(img->buffer_size); i++)
    p[tl + i] = uint8_t(id + i);
  img->image_data = nullptr;
  return img;
}

#define COMPRESS_TEST_INIT() ASSERT_EQ(compress_test_init(), 0)
