// Fuzz target: the JPEG/JFIF parser and its neighbours, fed any bytes as a
// picture from outside the unit. Each input is copied into a buffer of its
// exact size so a read past the end is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "compress/jfif.h"

namespace {

struct reader {
  const uint8_t *data;
  size_t size;
  size_t pos;
  static int read(void *context, uint8_t *buffer, int length) {
    auto *r = static_cast<reader *>(context);
    size_t n = r->size - r->pos < size_t(length) ? r->size - r->pos : size_t(length);
    memcpy(buffer, r->data + r->pos, n);
    r->pos += n;
    return int(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> file(data, data + size);
  const uint32_t length = uint32_t(size);

  pic_header header;
  uint8_t luma[JFIF_TABLE_ENTRIES], chroma[JFIF_TABLE_ENTRIES];
  char site[JFIF_IMG_SITE_ID_SIZE];
  int comment_result = 0;
  const int offset = parse_jfif_header(file.data(), &header, length, luma, chroma, site, 1, &comment_result);
  if (offset > int(length)) __builtin_trap();

  reader r{file.data(), size, 0};
  pic_header piecewise;
  jfif_img_parse_header_from_reader(reader::read, &r, length, &piecewise, site, 1);

  int width = 0, height = 0;
  jfif_img_get_size(file.data(), length, &width, &height);

  pic_header comment{};
  jfif_img_parse_comment_header(reinterpret_cast<const char *>(file.data()), size, &comment, site);

  std::vector<uint8_t> out(size + 2048);
  uint32_t rest = 0;
  const uint32_t written = jfif_img_replace_comment_header(file.data(), length, out.data(), uint32_t(out.size()),
                                                           &header, site, 1, &rest);
  if (written > out.size() || rest > length) __builtin_trap();

  // A parsed header builds again (its Q may be -1: then nothing is built).
  std::vector<uint8_t> built(8192);
  header.text_length = 0;
  jfif_img_build_header_text(built.data(), &header, nullptr, uint32_t(built.size()));

  const uint8_t *end = nullptr;
  uint32_t trimmed = 0;
  jfif_img_trim_to_eoi(file.data(), length, &end, &trimmed);
  if (trimmed > length) __builtin_trap();
  return 0;
}
