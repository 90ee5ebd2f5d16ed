// Read/write test of mounted drives (DISK_TEST): a mount monitor on the
// drives of one kind starts a test thread "<mount point>_TEST" for each
// drive mounted, which checks raw device transfers at every buffer
// alignment inside a file's own clusters, then writes, reads back and
// compares a test file with growing block sizes until halted.
//
// The raw alignment check writes straight to the device only inside the
// first cluster run of its own file (file controls 260 and 261), so a file
// whose clusters are not one run is never written past its end.
//
// Threads poll the halt flag between block sizes and between loops; the
// count of running test threads is kept with atomic steps, the set of
// mount points under test (one thread each) under its own mutex.
#pragma once

#include <cstdint>

constexpr int DISK_TEST_FIXED = 1;  // /hdd*
constexpr int DISK_TEST_SD = 2;     // /mdd*
constexpr int DISK_TEST_USB = 3;    // /udd*
constexpr int DISK_TEST_MAX_LOOPS = 100000;
constexpr int DISK_TEST_BUFFER = 66048;

// Starts testing every drive of the kind that is or becomes mounted: 0, or
// 16 for an unknown kind.
int disk_test_start(int kind);
// Stops every test: the monitors go, the threads end at their next poll.
void disk_test_halt();

// Test threads still running.
int disk_test_running();
// Errors found by test threads since the last disk_test_start.
int disk_test_errors();
// The pause before a thread starts (ticks, 2 s) and the loop limit; tests
// shorten them. Values below 0 leave a setting as it is.
void disk_test_set_limits(int start_delay_ticks, int max_loops);
// Progress lines on or off (off at start-up).
void disk_test_set_progress(int on);
