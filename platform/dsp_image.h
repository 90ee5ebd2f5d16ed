// Stand-in for the video DSP's program image, which the board links into
// the host program as a data object. Its contents belong to the DSP (a
// separate program that cannot be had here), so the host program takes
// the image from the data directory's file dsp.bin; a first start writes a
// placeholder of the linked image's size. A file of size 0 stands for a
// build without an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char *DSP_IMAGE_FILE = "dsp.bin";
constexpr uint32_t DSP_IMAGE_LINKED_SIZE = 1067040;
constexpr uint32_t DSP_IMAGE_MAX = 0x03EFF000;  // the coprocessors' program memory

// Reads data_dir/dsp.bin into *image, writing the placeholder first when
// the file is missing. 0, or -1 when it can be neither read nor written or
// is larger than DSP_IMAGE_MAX (*image is then empty).
int dsp_image_load(const std::string &data_dir, std::vector<uint8_t> *image);
