// The status monitor: the system's once-a-second supervisor. It keeps the
// local wall-clock record, watches free memory and raises and clears the
// memory warnings, prints the minute report and the record statistics,
// runs the safe-mode restart count-down and checks the system drives one
// a minute.
//
// States: new connections enabled <-> disabled and the critical memory
// warning clear <-> raised switch both ways with each memory check; the
// largest-block exception is raised at most once per run.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int MONITOR_DOMAINS = 3;
constexpr int MONITOR_CAMERAS = 32;

struct record_stats {
  uint32_t prev_images, prev_j, prev_p, prev_i;
  uint32_t minute_per_camera[MONITOR_CAMERAS];
  uint32_t prev_per_camera[MONITOR_CAMERAS];
  uint32_t minute_images, minute_j, minute_p, minute_i;
  uint32_t updated;
  int32_t buffer_use;
  int32_t paused;
};

extern record_stats g_record_stats[MONITOR_DOMAINS];
extern int32_t system_current_pps;
extern int32_t conn_min_free_heap;
extern int main_new_connections_disabled;

// The second callback.
void main_monitor(uint32_t seconds, uint32_t domain_mask);
// Registers the monitor with the once-a-second tick (the last start-up step).
void main_monitor_start(uint32_t domain_mask);
// Memory check on one statistics record (the monitor's step every tenth
// second); exposed for tests.
void main_monitor_memory_check(uint32_t fordblks, uint32_t maxfree);
// The local time record for seconds + utc_offset (UTC arithmetic, no host
// time zone).
void main_monitor_local_time(uint32_t seconds, int32_t utc_offset, struct tm *out);
void record_stats_print(FILE *stream, int domain, const char *prefix);
// Registers RECORD_STATS.
void main_monitor_register_commands();
// Registers the system's own variables of the main start-up.
void main_register_system_sysvars();
// Tests: the flags back to their start.
void main_monitor_reset_for_test();
