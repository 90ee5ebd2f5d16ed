// The millisecond interrupt ("ms_callout", TIMER1 on vector 64) and the
// counters it keeps: milliseconds within the second, seconds since start,
// a 32-bit millisecond count that restarts at 0 when it reaches
// 0xFFFFFED8 (4294967 whole seconds), a 64-bit millisecond count, and
// `soft_secs`, the system's clock in seconds, which the time-keeping code
// sets and the interrupt advances once a second while it is non-zero. Each
// millisecond the interrupt also runs the timer service's tick
// (core/os/timerfn.h); each second it posts the empty deferred handler
// "SEC_HISR".
//
// The counters are changed with interrupts masked (in the interrupt);
// `soft_secs` is read and written elsewhere with interrupts masked too, or
// through ints_get_soft_secs and ints_set_soft_secs.
#pragma once

#include <cstdint>

constexpr int INTS_MS_VECTOR = 64;        // TIMER1
constexpr int INTS_MS_TIMER = 1;          // its number in the log lines
constexpr int INTS_MS_PRIORITY = 1;
constexpr uint32_t INTS_MS_PER_SECOND = 1000;
constexpr uint32_t INTS_MS_RESTART = 0xFFFFFED8;  // the 32-bit count's modulus

// Seconds since 1970 (the time-keeping code sets it); 0 while unknown.
extern uint32_t soft_secs;

// Starts the fast clock, the timer service and the millisecond interrupt
// (once; later calls do nothing).
void ints_arm_init();
// The interrupt's 32-bit millisecond count (starts at 1, restarts at 0
// after 0xFFFFFED7) and 64-bit count.
uint32_t ints_get_ms();
uint64_t ints_get_ms64();
// Seconds since the interrupt started.
uint32_t ints_get_secs();
// Milliseconds within the current second (0..999).
uint32_t ints_get_ms_in_second();
uint32_t ints_get_soft_secs();
void ints_set_soft_secs(uint32_t secs);
// A board hook with no step on this board: returns its argument.
void *platform_nop_ctx(void *context);
// On the way to a restart: masks the processor's interrupts on the calling
// thread and every vector of the interrupt controller; nothing unmasks
// them again.
void ints_disable_all();

// Tests: sets the interrupt's counters.
void ints_set_counts_for_test(uint32_t ms32, uint64_t ms64, uint32_t ms_in_second);
