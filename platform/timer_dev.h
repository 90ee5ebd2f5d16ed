// Stand-in for the SoC's timers: TIMER1, the periodic timer that raises
// the millisecond interrupt (vector 64); TIMER2, the one-shot compare timer
// of the fast clock (vector 65); and the free-running fast counter, which
// counts down at 48,000,000 counts a second.
//
// Every count is derived from the kernel clock (platform/kernel.h). One
// host thread ("TIMER_DEV") plays the hardware: it raises TIMER1's vector
// once for each period of the kernel clock that has passed (catching up
// after the clock was stepped) and TIMER2's vector when the fast counter
// reaches the compare value.
//
// Manual mode (tests): the thread raises nothing; timer_dev_tick runs the
// TIMER1 interrupt by hand, each time after stepping the kernel clock by one
// period, and timer_dev_timer2_fire raises an armed TIMER2 at once. Leaving
// manual mode starts the periods afresh from the present kernel time, so
// the ticks given by hand are not given again.
#pragma once

#include <cstdint>

constexpr int TIMER_DEV_TIMER1_VECTOR = 64;
constexpr int TIMER_DEV_TIMER2_VECTOR = 65;
constexpr uint32_t TIMER_DEV_FAST_HZ = 48000000;
constexpr uint32_t TIMER_DEV_TIMER1_MAX_HZ = 10000;
constexpr int TIMER_DEV_TICK_MAX = 10000000;  // ticks one timer_dev_tick call may give

// Programs TIMER1 for per_second interrupts a second (1..10000) and starts
// it; 0, or -1 for a rate out of range.
int timer_dev_timer1_start(uint32_t per_second);
// Stops TIMER1.
void timer_dev_timer1_stop();

// The fast counter's register: counts down, wrapping at 2^32.
uint32_t timer_dev_fast_count();
// The fast counter's rate in counts per second.
uint32_t timer_dev_fast_hz();

// Arms TIMER2 to interrupt once when counts (at least 1) fast counts have
// passed; replaces an earlier setting.
void timer_dev_timer2_start(uint32_t counts);
// Disarms TIMER2.
void timer_dev_timer2_stop();
// 1 while TIMER2 is armed.
int timer_dev_timer2_armed();

// Manual mode on (non-zero) or off. Switching it on waits for an interrupt
// that the device thread is raising at that moment, so call it from thread
// context with interrupts not masked.
void timer_dev_set_manual(int on);
int timer_dev_manual();
// Manual mode: n times (0..TIMER_DEV_TICK_MAX), step the kernel clock by
// one TIMER1 period and run the TIMER1 interrupt on the calling thread.
// Returns the number of interrupts taken (fewer when the vector is masked
// or not attached), or -1 outside manual mode or for n out of range.
int timer_dev_tick(int n);
// Manual mode: raises an armed TIMER2 now (it is disarmed first, as the
// hardware does). 0 when the interrupt was taken, -1 when not in manual
// mode, not armed, or the vector did not take it.
int timer_dev_timer2_fire();

// Stops the device thread and waits for it (shutdown and tests). A later
// start makes a new one.
void timer_dev_shutdown();
