// Additive checksums of byte runs, used by the stored records (the
// calibration image, NVM records) to detect damaged copies.
#pragma once

#include <cstddef>
#include <cstdint>

// 32-bit sum of the bytes, each taken as a signed 8-bit value (0xFF adds
// -1). The sum wraps modulo 2^32.
uint32_t util_sum32(const void *data, size_t length);
// 16-bit sum of the bytes, each taken as an unsigned value; wraps modulo
// 2^16.
uint16_t util_sum16(const void *data, size_t length);
