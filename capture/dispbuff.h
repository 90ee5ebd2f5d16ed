// Frame buffers: the reference-counted descriptors (DISP_BUFF) over runs of
// contiguous fixed-size segments of one pool, built once at start-up.
//
// Every uncompressed picture that passes between the capture side, the
// compression engine, display and streams lives in a DISP_BUFF. The pool
// never grows and never gives memory back; allocation is a first-fit scan
// for contiguous free segments. A descriptor can be duplicated (a second
// descriptor sharing the run) and queued to several consumers through its
// queued count.
//
// Pool memory: one heap block of max_segments x 51852 bytes: the segment
// table (max_segments entries of 12 bytes on the board) followed by the
// segments, segment i at table start + 12 x max_segments + 51840 x i. On
// the board the pool is used through its uncached alias; the host has no
// cache, so the block is used as it is.
//
// Record states: pooled (magic set, queued count -999, on the free list) and
// allocated (queued count 0 or more). A run of segments is free (run length
// 0 in its first entry) or owned (owner count 1 or more).
#pragma once

#include <cstdint>

constexpr int DISPBUFF_SEGMENT_SIZE = 51840;
constexpr int DISPBUFF_TABLE_ENTRY_SIZE = 12;   // one dispbuff_segment on the board
constexpr int DISPBUFF_RECORD_BLOCK = 4096;     // each descriptor is its own block
constexpr int DISPBUFF_DESC_SIZE = 152;          // the board's descriptor size
constexpr uint32_t DISPBUFF_MAGIC = 0xDBFF1234;
constexpr int32_t DISPBUFF_FREE_QUEUED = -999;   // queued count of a pooled record
constexpr int DISPBUFF_LARGE_SIZE = 847872;      // dispbuff_allocate_large: 17 segments

struct DISP_BUFF;
// Run once when the record returns to the pool, with interrupts masked.
typedef void (*dispbuff_release_fn)(DISP_BUFF *buf);

// One segment table entry.
struct dispbuff_segment {
  uint8_t *address;      // the segment's memory
  int32_t run_length;    // segments of the run starting here; 0 free or inner entry
  int32_t owner_count;   // descriptors sharing the run starting here
};

// The descriptor. The pool sets magic, size, segment count, img_buff, file
// and line, and manages next and queued_count; every other word belongs
// to the users (cleared on allocation, copied on duplication).
struct DISP_BUFF {
  uint32_t magic;          // DISPBUFF_MAGIC
  int32_t camera;          // camera number of the picture (users)
  int32_t width;           // picture geometry and state of the users
  int32_t height;
  int32_t line_length;     // bytes from one line to the next
  int32_t format;
  int32_t field_parity;
  int32_t user_state;
  uint32_t display_mode;   // a bit word of the users
  DISP_BUFF *next;         // free-list link; a user's own queue while allocated
  DISP_BUFF *link2;        // a further link of the users, cleared by duplication
  int32_t queued_count;    // outstanding queue references; -999 while pooled
  uint32_t timestamp;      // further user words
  uint32_t sequence;
  int32_t user_count;
  int32_t user_flags;
  dispbuff_release_fn release;  // run once when the record returns to the pool
  void *user_ptr[2];       // further user words (pointers of the users)
  int32_t size;            // requested size in bytes
  int32_t segment_count;   // segments of the run, 0 without memory
  uint8_t *img_buff;       // first segment of the run, NULL for none
  uint32_t user_words[4];  // further user words
  const char *file;        // allocation or duplication site
  int32_t line;
};

// Builds the pool once (later calls return 0 at once). 0, or -1 when an
// allocation failed; the pool is then marked initialised without records
// or segments, so allocations fail.
int dispbuff_initialise(int max_segments);
// A new descriptor whose run covers size bytes (size 0: no segments), or
// NULL (not initialised, negative size, no run or no record free).
DISP_BUFF *dispbuff_allocate_size(int size, const char *file, int line);
// dispbuff_allocate_size(847872, "dispbuff.c", 365): the compression engine's buffer.
DISP_BUFF *dispbuff_allocate_large();
// A second descriptor sharing buf's run, or NULL.
DISP_BUFF *dispbuff_dup(DISP_BUFF *buf, const char *file, int line);
// Gives up one reference: with decrement_queued 1 a consumer's queue
// reference, with 0 the holder's own.
void dispbuff_free(DISP_BUFF *buf, int decrement_queued, const char *file, int line);
// Lowers the owner count of the run starting at address: 1 when the run
// became free, 0 when owners remain, -1 for NULL or an address that
// starts no entry.
int dispbuff_segment_release(const uint8_t *address);
// Copies the three counts (each pointer may be NULL); returns 0.
int dispbuff_get_stats(int *max_segments, int *segments_allocated, int *max_segments_allocated);

// The DBINFO report, written to out.
void dispbuff_report(void *out_stream);

// Further counters (diagnostics, tests and the benchmark).
struct dispbuff_counters {
  int buffs_allocated, max_buffs_allocated;
  int segments_allocated, max_segments_allocated;
  int64_t bytes_allocated, max_bytes_allocated;
  int free_list_length;
};
dispbuff_counters dispbuff_get_counters();
// The segment table entry i, or NULL (tests).
const dispbuff_segment *dispbuff_table_entry(int i);

// Tests: gives the pool's memory back and forgets it, so it can be built
// again with another size. Every descriptor must be back in the pool.
void dispbuff_reset_for_test();
