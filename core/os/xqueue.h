// The word ring: a queue of 32-bit words into which blocks of bytes are
// written and from which they are read whole, for passing work between
// interrupts, deferred handlers and threads without waiting. A block of n
// bytes takes ceil(n / 4) words and always starts on a word; the bytes after
// the data in its last word are undefined. A full or empty ring is reported
// at once, never waited for.
//
// One heap block holds the control record and, behind it, the ring.
//
// Locking: a queue made in interrupt mode masks interrupts (os_irq_guard)
// around every change of its pointers and count, so interrupt handlers,
// deferred handlers and threads may share it. A queue made in semaphore mode
// holds its own semaphore "xqueue" instead, so it is for threads only.
#pragma once

#include <cstdint>

#include "core/os/os.h"

struct xqueue {
  uint32_t *base;        // first word of the ring
  uint32_t *read_ptr;    // next word to read; may equal base + size until next use
  uint32_t *write_ptr;   // next word to write; the same rule
  uint32_t used;         // words queued
  uint32_t size;         // ring size in words
  uint32_t irq_mode;     // 1: interrupt mode (masked), 0: semaphore mode
  os_sem sem;            // "xqueue", count 1; semaphore mode only
};

// A new ring of words 32-bit words; interrupt_mode non-zero masks
// interrupts, zero uses the queue's semaphore. NULL after a log line when
// there is no memory (or words is not a usable size) or the semaphore could
// not be made.
xqueue *xqueue_create(int words, int interrupt_mode);

// Appends a block of bytes (ceil(bytes / 4) words), splitting it at the
// ring's end; 0, or -1 when there is not enough room (nothing written).
int xqueue_write(xqueue *queue, const void *data, int bytes);

// Removes a block of ceil(bytes / 4) words and copies its first bytes bytes
// to buffer; 0, or -1 when fewer words are queued (nothing removed).
int xqueue_read(xqueue *queue, void *buffer, int bytes);

// Sets *out to the address (wrapped at the ring's end) that lies bytes,
// rounded up to words, past the read pointer, without removing anything:
// with 0 it is the oldest word, with k blocks of equal size it is the start
// of block k. -1 when fewer words than that are queued.
int xqueue_peek(xqueue *queue, void **out, int bytes);

// Discards bytes / 4 words (rounded down) from the head; 0, or -1 when fewer
// are queued.
int xqueue_skip(xqueue *queue, int bytes);

// Words queued.
int xqueue_count(xqueue *queue);

// Deletes the semaphore (semaphore mode) and frees the block; 0.
int xqueue_delete(xqueue *queue);
