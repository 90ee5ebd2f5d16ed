// The levelled log print and the logger: stamps each message, keeps it in
// the ring of its level, and a handler thread ("LoggerHandler") moves the
// text to the output device, the backlogs and every attached reader.
//
// States: not started (lines go straight to the diagnostic console) ->
// started (logger_init returned 0; lines queue in the rings) -> output
// running (after the first logger_enable_output(1) the handler delivers).
// The logger is never stopped.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/os/os.h"

constexpr uint32_t LOG_ERROR = 0x1;
constexpr uint32_t LOG_DEBUG = 0x10;
constexpr uint32_t LOG_DEBUG2 = 0x1000;  // taken exactly like LOG_DEBUG
constexpr uint32_t LOG_USER = 0x2000;

constexpr int LOGGER_RING_SIZE = 16384;     // each of the three level rings
constexpr int LOGGER_PIPE_SIZE = 32768;     // each reader's pipe
constexpr int LOGGER_BACKLOG_SIZE = 32768;  // each backlog queue
constexpr int LOGGER_NAME_MAX = 64;         // output device name
constexpr int LOGGER_MESSAGE_LIMIT = 192;   // formatted message, with its NUL
constexpr int LOGGER_MESSAGE_CUT = 187;     // longer messages end in "...\n"
constexpr int LOGGER_STACK_SIZE = 16384;
constexpr int LOGGER_PRIORITY = 8;

// A byte ring with its control words: the three level rings and every
// reader's pipe. The level rings use only the first six fields.
struct logger_ring {
  uint8_t *data;
  int32_t size;
  int32_t write_pos;
  int32_t read_pos;
  int32_t count;  // unread bytes, never more than size
  uint32_t mask;  // level bits of the ring, or the bits a reader wants
  int32_t backlog_pending;
  os_event_flag event;  // "LoggerEvent": the level bits of new text
  os_thread *owner;     // the thread that attached
  logger_ring *next;    // next reader in the list
};

int logger_print(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Bytes queued; 0 for an empty message, a bad level or before the start
// (the line then went to the diagnostic console); negative when the ring
// refused the line.
int logger_vprint(uint32_t level, const char *format, va_list args);
// One-time start with the output device at device_name (at most 64
// characters, may be NULL for none). 0 on success (also when the logger
// was already started, which changes nothing), -1 on failure.
int logger_init(const char *device_name);
// Asks the handler to switch the output device; ignored for NULL, a name
// over 64 characters, before the start, or the name already in use.
void logger_set_output_device(const char *name);
// Sets the "output enabled" flag to 1 (flag non-zero) or 0; returns it.
int logger_enable_output(int flag);
// 1 once logger_init has succeeded.
int logger_started();

// Attaches a reader for the level bits in mask: it first receives the
// backlog of its kind (for the masks 0x1, 0x10, 0x11 and 0x2000), then new
// text. NULL before the start or when out of memory.
logger_ring *logger_attach(uint32_t mask);
// Waits while the pipe is empty until text for its mask arrives; then
// returns up to length bytes (possibly 0).
int logger_read(logger_ring *pipe, void *buffer, int length);
// 0, or -1 (not started, NULL, not attached, event group not deleted).
int logger_detach(logger_ring *pipe);
void logger_set_priority(int priority);

// Raw writers behind the /tool rows DBG, NDBG (debug ring) and ERRLOG
// (error ring): append bytes unchanged and wake the handler. Bytes queued,
// 0 for a length of 0 or before the start, -1 for NULL data or a negative
// length.
int logger_raw_write_debug(int handle, const void *data, int length);
int logger_raw_write_error(int handle, const void *data, int length);

// Waits (bounded by timeout_ms) until the handler has delivered everything
// queued in the rings so far; 0 when drained (or not started: nothing is
// queued), -1 on time-out. Used before a restart or exit so the last lines
// reach the device. Thread context only.
int logger_flush(int timeout_ms);
// Bytes the output device has accepted since the start (diagnostics and
// tests: it shows whether text goes to the device, even to "/tool/nil").
uint32_t logger_output_bytes();

// The ring primitives, each with interrupts masked for its whole length.
// Sets a ring up empty over data (size bytes) with the level mask.
void logger_ring_init(logger_ring *ring, void *data, int size, uint32_t mask);
// Appends length bytes (cut to the ring's size), overwriting the oldest
// unread bytes when full: the read position then moves to the oldest byte
// still held. Returns the length written, -1 for a missing ring or data or
// a negative length.
int logger_ring_write(logger_ring *ring, const void *data, int length);
// Takes up to length unread bytes, oldest first; the number taken, 0 when
// empty or for a missing ring or buffer.
int logger_ring_read(logger_ring *ring, void *buffer, int length);
