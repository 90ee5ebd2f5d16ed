// The DSP image file of the data directory and its placeholder.
#include "platform/dsp_image.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// The placeholder: a short text header, then zeros up to the linked size.
int write_placeholder(const std::string &path) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return -1;
  std::vector<uint8_t> data(DSP_IMAGE_LINKED_SIZE, 0);
  const char header[] = "CW5631 DSP image placeholder: the simulated DSP does not run it\n";
  memcpy(data.data(), header, sizeof header - 1);
  size_t n = fwrite(data.data(), 1, data.size(), f);
  int rc = fclose(f);
  return n == data.size() && rc == 0 ? 0 : -1;
}

}  // namespace

int dsp_image_load(const std::string &data_dir, std::vector<uint8_t> *image) {
  image->clear();
  std::string path = data_dir + "/" + DSP_IMAGE_FILE;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && write_placeholder(path) != 0) return -1;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > DSP_IMAGE_MAX)
    return -1;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  image->resize(size_t(st.st_size));
  size_t n = image->empty() ? 0 : fread(image->data(), 1, image->size(), f);
  fclose(f);
  if (n != image->size()) {
    image->clear();
    return -1;
  }
  return 0;
}
