// Buffer queues: numbered queues (handles 0..MAX_BUFFQUEUES-1) of
// (data pointer, length) entries, built on an interrupt-mode word ring, for
// producers in interrupts, deferred handlers and threads and consumer
// threads. Nothing ever waits: a full or empty queue is reported at once.
//
// Reservation: a producer that must not fail later reserves entries first
// (buffqueue_reserve_space) and then writes into them
// (buffqueue_write_reserved); buffqueue_space counts reserved entries as
// taken.
//
// Overflow: the first write that finds the ring full sets the overflow mark;
// from then on writes are refused until a reader has taken one entry, whose
// status then carries BUFFQUEUE_STATUS_OVERFLOW. So a consumer learns that
// entries were lost.
//
// The handle table, every control block's counts and flags and its ring are
// changed only with interrupts masked (os_irq_guard); the search for a free
// handle and its claim are one masked step.
#pragma once

#include <cstdint>

#include "core/os/xqueue.h"

constexpr int MAX_BUFFQUEUES = 1024;

// Results.
constexpr int BUFFQUEUE_INVALID = -1;        // invalid handle (or argument)
constexpr int BUFFQUEUE_FULL = -2;           // full, or overflow mark set
constexpr int BUFFQUEUE_NO_HANDLE = -3;      // all handles in use
constexpr int BUFFQUEUE_NOT_CREATED = -4;    // the ring could not be made
constexpr int BUFFQUEUE_NO_MEMORY = -5;      // no memory for the control block
constexpr int BUFFQUEUE_EMPTY = -6;          // nothing to read
constexpr int BUFFQUEUE_NO_ENTRIES = -7;     // get_entries: none queued or count <= 0

// Read status bits.
constexpr int BUFFQUEUE_STATUS_OVERFLOW = 1;  // entries were lost since the last read
constexpr int BUFFQUEUE_STATUS_EMPTY_ENTRY = 2;  // the entry had length 0

constexpr uint32_t BUFFQUEUE_FLAG_OVERFLOW = 1;

// One queued entry, kept in place in the ring. A consumer that listed it
// with buffqueue_get_entries may set length to 0 to mark it consumed.
struct buffqueue_entry {
  void *data;
  int32_t length;
};

// Words of the ring taken by one entry.
constexpr int BUFFQUEUE_ENTRY_WORDS = static_cast<int>((sizeof(buffqueue_entry) + 3) / 4);

struct buffqueue {
  xqueue *queue;      // interrupt mode, BUFFQUEUE_ENTRY_WORDS per entry
  int32_t size;       // entries
  int32_t reserved;   // entries reserved for later reserved writes
  uint32_t flags;     // BUFFQUEUE_FLAG_OVERFLOW
};

// A new queue of entries entries; the lowest free handle, or -3, -4, -5.
int buffqueue_create(int entries);

// Appends (data, length); the length, -2 when full or the overflow mark is
// set (a full ring sets it), -1 for an invalid handle or negative length.
int buffqueue_write(int handle, void *data, int32_t length);

// Adds count to the reserved count. 0, or -1 for an invalid handle or a
// negative count.
int buffqueue_reserve_space(int handle, int count);

// As buffqueue_write, then takes one entry off the reserved count (never
// below 0).
int buffqueue_write_reserved(int handle, void *data, int32_t length);

// Takes count off the reserved count and returns the result (a negative
// result is logged and the count kept at 0); -1 for an invalid handle.
int buffqueue_free_reserved_space(int handle, int count);

// Entries free and not reserved; -1 for an invalid handle.
int buffqueue_space(int handle);

// Entries queued; -1 for an invalid handle.
int buffqueue_entries_queued(int handle);

// Removes the oldest entry: *data its pointer, returns its length, status 0
// or BUFFQUEUE_STATUS_EMPTY_ENTRY; with nothing queued *data is NULL and the
// result -6. In both cases a set overflow mark is added to the status and
// cleared. Records the calling thread's name for the handle. -1 for an
// invalid handle.
int buffqueue_read(int handle, void **data, int *status);

// Points entries[0..] at up to count queued entries in place, oldest first,
// removing nothing; returns how many; -7 for count <= 0 or none queued,
// -1 for an invalid handle.
int buffqueue_get_entries(int handle, buffqueue_entry **entries, int count);

// Deletes the queue and frees its handle; 0 (also for an invalid handle,
// after a log line).
int buffqueue_delete(int handle);

// Name of the thread that last read the queue ("" before any read, or when
// the reader was not an OS thread); NULL for an invalid handle.
const char *buffqueue_reader_name(int handle);
