// Little-endian fields of records that go to files, flash and the
// coprocessor's shared memory: read and written byte by byte, whatever
// the host's own byte order.
#pragma once

#include <cstdint>

inline uint16_t le_get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

inline uint32_t le_get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t le_get64(const uint8_t *p) { return uint64_t(le_get32(p)) | uint64_t(le_get32(p + 4)) << 32; }

inline void le_put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline void le_put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

inline void le_put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
