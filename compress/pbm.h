// PBM bitmap reader: raw portable bitmaps (binary form "P4") read from the
// unit's file system into a bit buffer, for overlay bitmaps.
//
// The result is one allocation of ceil(width / 8) x height bytes, rows one
// after another, each row ceil(width / 8) bytes as in the file (a P4 row
// is padded to whole bytes), with the bit order of every byte reversed
// against the file: the leftmost pixel of each group of eight is the least
// significant bit. A set bit is a black pixel, as in the file.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PBM_SIZE_LINE_MAX = 69;               // characters of the size line read
constexpr uint64_t PBM_MAX_BYTES = 16u * 1024 * 1024;  // largest bitmap accepted

// Bytes of one row of a bitmap width pixels wide.
inline uint32_t pbm_row_bytes(int width) { return width > 0 ? (uint32_t(width) + 7) / 8 : 0; }

// Reads the file; the bit buffer (free with free()) or NULL (logged).
uint8_t *pbm_read_file(const char *path, int *width, int *height);
// The same over a file's bytes in memory.
uint8_t *pbm_read_buffer(const uint8_t *data, size_t length, int *width, int *height);
// Reverses the bit order of a byte.
uint8_t pbm_reverse_bits(uint8_t value);
