// File watermark: a 16-byte digest that identifies the content of a file,
// such as an archived recording, cheaply enough for large files: the MD5
// digest of the bytes at positions 0, step, 2 x step, ... of each 32 KiB
// block read (the sampling restarts with every block). With step 1 it is
// the MD5 digest of the whole file.
//
// A watermark identifies a file so that a listing or a later check can
// compare it; it is not a proof against tampering (MD5 of a sample can be
// matched by anyone who changes the other bytes or forges a collision).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t WATERMARK_BLOCK = 32768;
constexpr size_t WATERMARK_DIGEST_SIZE = 16;

// Computes the watermark of the file into digest. 0; -1 when the file
// cannot be opened, memory is short or the step is below 1.
int watermark_hash_file(const char *path, int step, uint8_t digest[WATERMARK_DIGEST_SIZE]);
// The digest as 32 upper-case hexadecimal digits (out holds 33 bytes).
void watermark_to_text(const uint8_t digest[WATERMARK_DIGEST_SIZE], char out[2 * WATERMARK_DIGEST_SIZE + 1]);
