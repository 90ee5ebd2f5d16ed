// The fast clock: the SoC's free-running hardware counter (it counts down;
// the fast clock is its negation, which rises) for short busy delays, and
// one-shot callbacks at interrupt level after a number of counts, run by
// the compare timer TIMER2 ("fast_clk", vector 65).
//
// Counts wrap at 2^32; comparisons of counts are signed distances, exact
// for distances below 2^31 counts (about 44 s at 48 MHz).
#pragma once

#include <cstdint>

constexpr int FAST_CLK_VECTOR = 65;  // TIMER2
constexpr int FAST_CLK_TIMER = 2;    // its number in the log lines
constexpr int FAST_CLK_PRIORITY = 1;
constexpr int FAST_CLK_POOL_SIZE = 16;
constexpr int32_t FAST_CLK_MIN_DELAY = 50;      // counts; shorter delays are raised to it
constexpr uint32_t FAST_CLK_DEFAULT_HZ = 48000000;

typedef void (*fast_clk_fn)(void *arg);

// Measures the rate, attaches the interrupt and builds the pool (once;
// later calls return 0 at once). 0, or -1 when the interrupt could not be
// set up (logged).
int fast_clk_init();
// Counts per second and per microsecond (the default rate until measured).
uint32_t fast_clk_rate();
uint32_t fast_clk_counts_per_us();

// The rising count.
uint32_t fast_clk_now();
// now + n.
uint32_t fast_clk_deadline(uint32_t n);
// 1 once the clock has reached t, else 0.
int fast_clk_reached(uint32_t t);
// The same test under the name other drivers use.
int fast_clk_expired(uint32_t t);
// Busy-waits until n counts (below 2^31) have passed; returns n.
uint32_t fast_clk_delay(uint32_t n);

// Calls callback(arg) at interrupt level once max(delay, 50) counts have
// passed. 0, or -1 when all 16 records are pending or callback is NULL.
int fast_clk_schedule(int32_t delay, fast_clk_fn callback, void *arg);
// The fast-clock interrupt's handler (attached by fast_clk_init).
int fast_clk_isr(int vector, void *data);

// Microseconds from now until t (negative once t has passed).
int32_t fast_clk_us_until(uint32_t t);
// 1 once at least us microseconds have passed since the count t.
int fast_clk_us_reached(uint32_t t, int32_t us);
// Busy-waits for us microseconds (returns at once for us below 2).
void fast_clk_delay_us(int32_t us);

// Diagnostics and tests: records pending, and the due count of the first
// (0 and the count, or -1 when none is pending).
int fast_clk_pending();
int fast_clk_next_due(uint32_t *due);
