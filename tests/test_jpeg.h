// Making JPEG pictures in tests with libjpeg: an RGB picture compressed
// into memory, as a camera or a peer would send it.
#pragma once

#include <jpeglib.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

// Compresses the width x height RGB picture at rgb (stride bytes from one
// row to the next) at the given quality (75 is libjpeg's default) and
// returns the JPEG.
inline std::vector<uint8_t> test_jpeg_encode(const uint8_t *rgb, int width, int height, size_t stride,
                                             int quality = 75) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = unsigned(width);
  c.image_height = unsigned(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> jpeg(out, out + size);
  free(out);
  jpeg_destroy_compress(&c);
  return jpeg;
}
