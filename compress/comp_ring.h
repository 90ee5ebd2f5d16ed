// The compressed-image ring (`compressed_image_buffer`): one ring of shared
// memory per unit into which the coprocessor's encoder writes every
// compressed picture, and from which the Hostwrite thread frees each
// picture once it is delivered.
//
// Pointers: base <= rd, wr < end. rd == wr means empty. Free space is
// rd - wr, plus size when that is zero or negative. Every advance is
// rounded up to the alignment unit (the data-cache line).
//
// One writer (the Compress thread) moves wr, one reader (the Hostwrite
// thread) moves rd. Both are atomics: the writer reads rd with acquire
// and publishes wr with release, and the reader the other way round.
// Space is reserved only while at least one unit stays free, so a full
// ring never reads as empty and an undelivered picture is never written
// over. When the writer finds the ring empty it moves both pointers back
// to base; rd is moved by compare-and-swap, so a reader's store that came
// first wins and the reset is skipped.
#pragma once

#include <atomic>
#include <cstdint>

struct compressed_image_buffer {
  uint8_t *base;                // first data byte
  uint8_t *end;                 // base + size
  std::atomic<uint8_t *> rd;    // oldest picture not yet delivered
  std::atomic<uint8_t *> wr;    // where the next picture goes
  uint32_t size;                // data bytes
  uint32_t unit;                // alignment unit (0: none)
  uint32_t base_address;        // board address of base (uncached alias)
  uint32_t block;               // the shared-memory block holding it all
};

constexpr uint32_t COMPRESS_RING_DEFAULT_SIZE = 2097152;
constexpr uint32_t COMPRESS_RING_UNIT = 32;  // the data-cache line

// Builds the ring of size bytes (0: 2 MiB) in shared memory. NULL on
// failure (logged).
compressed_image_buffer *create_compressed_image_buffer(uint32_t size);
void destroy_compressed_image_buffer(compressed_image_buffer *ring);

// An address at which need bytes may be written, or NULL after one second
// without space (logged).
uint8_t *get_compressed_image_buffer_write_pointer(compressed_image_buffer *ring, uint32_t need);
// Commits nbytes written at the write pointer: 0, or -1 (logged) when the
// pointer would reach the end; wr is then unchanged.
int advance_compressed_image_buffer_write_pointer(compressed_image_buffer *ring, uint32_t nbytes);
// Frees a delivered picture: rd moves behind it. A picture outside the
// ring is logged and rd left alone; 0 or -1.
int set_compressed_image_buffer_read_pointer(compressed_image_buffer *ring, const uint8_t *picture, uint32_t size);

// The board address of a byte of the ring (the encoder's output address).
uint32_t compressed_image_buffer_address(const compressed_image_buffer *ring, const uint8_t *p);
// Free bytes now (diagnostics, tests).
uint32_t compressed_image_buffer_free(const compressed_image_buffer *ring);
// The ring size that holds `pictures` (at least 2) of the largest
// reservations (bytes) and the units kept free: at least the configured
// size (0: the default), larger for large pictures.
uint32_t compressed_image_buffer_size_for(uint32_t largest_reservation, uint32_t configured, int pictures = 2);
