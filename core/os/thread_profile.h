// The thread profiler behind the console command PROFILE: threads attach
// themselves and mark which point of their work they are at; while a run
// is active a per-millisecond sampler counts, for each attached thread,
// the milliseconds spent at each point. A report lists each thread's load
// (its processor time as a share of the run's elapsed time, in hundredths
// of a percent), its priorities and its name, and for attached threads
// the share of each point.
//
// Forms of the command: "profile off" (report, then stop), "profile all"
// (report every attached thread, start a new run), "profile <name>" (that
// thread), "profile" (threads with load).
//
// Interrupts masked guard the table, the enabled flag and the run's start,
// since the sampler runs in the millisecond interrupt.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int THREAD_PROFILE_ROWS = 10;
constexpr int THREAD_PROFILE_POINTS = 256;
constexpr uint32_t THREAD_PROFILE_STACK = 8192;
constexpr int THREAD_PROFILE_PRIORITY = 2;
constexpr uint32_t THREAD_PROFILE_RESTART_BIT = 0x1;  // "profile_event": new run
constexpr uint32_t THREAD_PROFILE_REPORT_BIT = 0x2;   // "profile_event": report

// Once: the console command, "profile_event" and the task "profile_thread".
// 0, or -1.
int thread_profile_init();
// The calling thread takes a free row with zeroed counters: 0, or -1 (not
// an OS thread, table full, "THREAD_PROFILE: Malloc fail").
int thread_profile_attach();
// Gives the calling thread's row back: 0, or -1 when not attached. An
// attached thread detaches before it ends.
int thread_profile_detach();
// Sets the caller's current point (0..255); the previous point, or -1 when
// not attached or the point is out of range (nothing changes then).
int thread_profile_set_point(int point);
// The report for argument ("all", "off", a thread name, or NULL/"" for the
// threads with load) to stream, or to the log when stream is NULL; then
// "off" stops sampling and anything else starts a new run.
void thread_profile_report(const char *argument, FILE *stream);
// Asks "profile_thread" for a new run (report "off", then report) / for a
// report to the log.
void thread_profile_request_restart();
void thread_profile_request_report();
// 1 while a run is active.
int thread_profile_enabled();
// One sampler step, as the millisecond interrupt gives it (tests).
void thread_profile_sample(uint32_t ms);
