// Additive checksums of byte runs.
#include "core/util/checksum.h"

uint32_t util_sum32(const void *data, size_t length) {
  const auto *p = static_cast<const int8_t *>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i++) sum += uint32_t(int32_t(p[i]));
  return sum;
}

uint16_t util_sum16(const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint16_t sum = 0;
  for (size_t i = 0; i < length; i++) sum = uint16_t(sum + p[i]);
  return sum;
}
