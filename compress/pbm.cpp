// PBM bitmap reader; see pbm.h.
#include "compress/pbm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log/logger.h"
#include "fs/fs_posix.h"

namespace {

struct reverse_table {
  uint8_t v[256];
  reverse_table() {
    for (int i = 0; i < 256; i++) {
      uint8_t r = 0;
      for (int b = 0; b < 8; b++)
        if (i & (1 << b)) r |= uint8_t(0x80 >> b);
      v[i] = r;
    }
  }
};

const reverse_table &table() {
  static const reverse_table t;
  return t;
}

// Reads one number of the size line; false when there is none or it does
// not fit an int.
bool read_number(const char *&p, long long *out) {
  while (*p == ' ' || *p == '\t') p++;
  if (!(*p == '-' || *p == '+' || (*p >= '0' && *p <= '9'))) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(p, &end, 10);
  if (end == p) return false;
  p = end;
  if (errno == ERANGE || v > 0x7FFFFFFFLL || v < -0x7FFFFFFFLL) v = -1;  // refused as a bad size
  *out = v;
  return true;
}

}  // namespace

uint8_t pbm_reverse_bits(uint8_t value) { return table().v[value]; }

uint8_t *pbm_read_buffer(const uint8_t *data, size_t length, int *width, int *height) {
  if (data == nullptr) return nullptr;
  if (length < 3 || data[0] != 'P' || data[1] != '4' || data[2] != '\n') {
    logger_print(LOG_DEBUG, "PBM: no magic number\n");
    return nullptr;
  }
  size_t pos = 3;
  // Comment lines.
  while (pos < length && data[pos] == '#') {
    while (pos < length && data[pos] != '\n') pos++;
    if (pos < length) pos++;
  }
  if (pos >= length) {
    logger_print(LOG_DEBUG, "PBM: Reached end of file before finding width & height\n");
    return nullptr;
  }
  char line[PBM_SIZE_LINE_MAX + 1];
  size_t n = 0;
  while (pos < length && n < size_t(PBM_SIZE_LINE_MAX) && data[pos] != '\n') line[n++] = char(data[pos++]);
  line[n] = '\0';
  // The rest of an over-long line is not part of the bitmap.
  while (pos < length && data[pos] != '\n') pos++;
  if (pos < length) pos++;
  const char *p = line;
  long long w = 0, h = 0;
  if (!read_number(p, &w) || !read_number(p, &h)) {
    logger_print(LOG_DEBUG, "PBM: Failed to read pixel_width & height\n");
    return nullptr;
  }
  if (w < 1 || h < 1) {
    logger_print(LOG_DEBUG, "PBM: Bad pixel_width & height (%d %d)\n", int(w), int(h));
    return nullptr;
  }
  const uint64_t row = (uint64_t(w) + 7) / 8;
  const uint64_t total = row * uint64_t(h);
  if (total > PBM_MAX_BYTES) {
    logger_print(LOG_DEBUG, "PBM: Failed to allocate image buffer for %d x %d image\n", int(w), int(h));
    return nullptr;
  }
  auto *buffer = static_cast<uint8_t *>(malloc(size_t(total)));
  if (buffer == nullptr) {
    logger_print(LOG_DEBUG, "PBM: Failed to allocate image buffer for %d x %d image\n", int(w), int(h));
    return nullptr;
  }
  const uint64_t rows_there = (length - pos) / row;
  if (rows_there < uint64_t(h)) {
    logger_print(LOG_DEBUG, "PBM: Failed to read whole %d x %d image, read %d lines\n", int(w), int(h),
                 int(rows_there));
    free(buffer);
    return nullptr;
  }
  const reverse_table &t = table();
  for (uint64_t i = 0; i < total; i++) buffer[i] = t.v[data[pos + i]];
  if (width) *width = int(w);
  if (height) *height = int(h);
  return buffer;
}

uint8_t *pbm_read_file(const char *path, int *width, int *height) {
  if (path == nullptr) return nullptr;
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) return nullptr;
  std::vector<uint8_t> bytes;
  uint8_t piece[8192];
  for (;;) {
    int r = fs_posix_read(fd, piece, int(sizeof piece));
    if (r <= 0) break;
    bytes.insert(bytes.end(), piece, piece + r);
    // A file larger than any accepted bitmap and its header is cut here;
    // the row count check then refuses it if the bitmap was not whole.
    if (bytes.size() > PBM_MAX_BYTES + 4096) break;
  }
  fs_posix_close(fd);
  return pbm_read_buffer(bytes.data(), bytes.size(), width, height);
}
