// The profile trace: a ring of the last 256 function entries and exits,
// kept in a reserved area that outlasts a restart (a file of the data
// directory mapped into memory, so even a crash leaves it behind), and the
// console command PROFILE_TRACE that prints the copy taken at start-up,
// i.e. the trace of the previous run.
//
// Area layout (3080 bytes, 32-bit words, little-endian):
//   offset  size  field
//   0       4     validity word 0x87162534
//   4       4     index of the oldest entry (signed)
//   8       1024  kind[256]      0 entry, else exit
//   1032    1024  function[256]  function address
//   2056    1024  caller[256]    caller address
//
// Records are added with interrupts masked; the copy is taken once, masked.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t PROFILE_TRACE_VALID = 0x87162534;
constexpr int PROFILE_TRACE_ENTRIES = 256;
constexpr int PROFILE_TRACE_OFF_VALID = 0;
constexpr int PROFILE_TRACE_OFF_INDEX = 4;
constexpr int PROFILE_TRACE_OFF_KIND = 8;
constexpr int PROFILE_TRACE_OFF_FUNCTION = PROFILE_TRACE_OFF_KIND + 4 * PROFILE_TRACE_ENTRIES;
constexpr int PROFILE_TRACE_OFF_CALLER = PROFILE_TRACE_OFF_FUNCTION + 4 * PROFILE_TRACE_ENTRIES;
constexpr int PROFILE_TRACE_SIZE = PROFILE_TRACE_OFF_CALLER + 4 * PROFILE_TRACE_ENTRIES;
static_assert(PROFILE_TRACE_SIZE == 3080, "the trace area is 3080 bytes");

constexpr int PROFILE_TRACE_ENTRY = 0;
constexpr int PROFILE_TRACE_EXIT = 1;

// Maps the area (path; NULL: "profile_trace.bin" in the data directory,
// created zeroed when missing), takes the saved copy and registers the
// console command once. 0, or -1 when the area could not be had (the trace
// then only records in memory).
int profile_trace_init(const char *path);
// Records one entry or exit at the oldest slot and moves the index on.
void profile_trace_record(int kind, uint32_t function, uint32_t caller);
// The command's output from the saved copy.
void profile_trace_print(FILE *stream);
// The saved copy's bytes (PROFILE_TRACE_SIZE), for tests.
const uint8_t *profile_trace_saved();
// Unmaps the area (tests; a later init maps it again).
void profile_trace_close();
