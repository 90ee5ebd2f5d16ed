// The variable reader: copies system variables of another unit (read from
// its status server over TCP) or of this unit's own "/tool/svars" stream
// into memory that modules registered for them. Each registered entry
// names a variable, a local address, the element size and count, the type
// (sv_type, 0x2000 for an array) and the readers that may fill it.
//
// A line "name=value" (or "name[k]=v1,v2,..." from element k on) is applied
// to every entry of that name whose source mask has the reader's bit; an
// entry is never written past element_size x count bytes, and strings are
// cut to their element size with a NUL. Lines longer than SVR_LINE_MAX are
// dropped.
//
// Threads: "rsrv" (the remote reader; svars_reader_start / _stop) and
// "svar_reader_local" (svars_reader_local_start / _stop). States of each:
// stopped -> running (start) -> stopping (stop: flag set, socket shut) ->
// stopped (the thread has offered itself and was deleted).
#pragma once

#include <cstdint>

constexpr int SVR_ENTRIES = 4096;
constexpr int SVR_NAME_SIZE = 32;
constexpr int SVR_LINE_MAX = 4096;                 // characters of one line
constexpr uint32_t SVR_ELEMENT_MAX = 65536;       // bytes of one element
constexpr uint32_t SVR_ARRAY = 0x2000;             // type flag: an array
constexpr uint32_t SVR_SOURCE_REMOTE = 0x1;        // filled by "rsrv"
constexpr uint32_t SVR_SOURCE_LOCAL = 0x2;         // filled by "svar_reader_local"
constexpr uint32_t SVR_RSRV_STACK = 4096;
constexpr int SVR_RSRV_PRIORITY = 20;
constexpr int SVR_IDLE_TIMEOUT_MS = 90000;  // no byte (not even a keep-alive) for this long

struct svars_reader_entry {
  char name[SVR_NAME_SIZE];
  void *address;
  uint32_t element_size;
  uint32_t count;
  uint32_t type;  // sv_type | SVR_ARRAY
  uint32_t reserved;
  uint32_t source_mask;
};

// Appends an entry. 0, or -1 ("SVARS_READER: exceeded svars table entries\n"
// when 4096 are used; also for a bad name, address, size or type).
int svars_reader_register(const char *name, void *address, int element_size, int count,
                          uint32_t type, uint32_t reserved, uint32_t source_mask);
// Applies one line for the reader whose bit is source. The number of
// entries written (0 when none matched), or -1 for a line without "=" or a
// value that did not convert.
int svars_reader_parse_line(const char *line, uint32_t source);
// Entries registered.
int svars_reader_count();
// Forgets every entry (tests).
void svars_reader_clear();

// Stops a running remote reader, then starts "rsrv" for the server
// "%d.%d.%d.%d:%d". 0, or -1 for a bad server text or when the thread
// could not start.
int svars_reader_start(const char *server);
// Stops the remote reader (waits for it). 0, or -1 when none ran.
int svars_reader_stop();
// 1 while "rsrv" holds a connection.
int svars_reader_connected();
// Sets how long a connection may stay silent before it is dropped and made
// again (ms, > 0; SVR_IDLE_TIMEOUT_MS by default; tests shorten it).
void svars_reader_set_idle_timeout_ms(int ms);
// Starts / stops "svar_reader_local" on the local stream. 0 or -1.
int svars_reader_local_start();
int svars_reader_local_stop();
