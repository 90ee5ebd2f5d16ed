// Stand-in for the kernel services under the OS layer: the processor
// interrupt mask, the execution context of the running code, the deferred
// interrupt handler (DSR) queue and the kernel clock.
//
// On the board "interrupts masked" means the processor ignores IRQ and FIQ.
// On the host it means holding one process-wide recursive lock: every code
// path that the board runs masked runs under this lock, and a simulated
// interrupt service routine takes the same lock before it runs, so the two
// exclude each other exactly as on the board.
//
// The execution context is kept per host thread. Threads default to the
// thread context; the simulated interrupt paths set the interrupt and
// deferred contexts around the handlers they run.
//
// Deferred handlers run one at a time, in the order posted, on one host
// thread ("DSR") in the deferred context; they never run concurrently with
// each other.
//
// The clock counts nanoseconds from the first use. Tests may step it by
// hand (kernel_clock_step_ns); every clock of the system is derived from it.
#pragma once

#include <cstdint>

namespace kernel {

constexpr int CONTEXT_SYSTEM_INIT = 0;
constexpr int CONTEXT_ISR = 1;
constexpr int CONTEXT_DSR = 2;
constexpr int CONTEXT_THREAD = 3;

// Masks interrupts (nestable); returns the previous mask depth.
uint32_t irq_disable();
// Restores the mask depth returned by irq_disable.
void irq_restore(uint32_t previous);
// Non-zero when the calling code runs with interrupts masked.
int irq_masked();

// Context of the calling code.
int context_get();
// Sets the calling thread's context; returns the previous one.
int context_set(int context);

// Queues fn(data) to run in deferred context; callable from anywhere.
// Returns 0, -1 when fn is NULL.
int dsr_post(void (*fn)(void *data), void *data);
// Waits until every deferred handler posted so far has run (tests, shutdown).
void dsr_flush();

// Runs an interrupt service routine in interrupt context with interrupts
// masked; when it returns non-zero, dsr(data) is queued (if given).
void isr_run(int (*isr)(void *data), void (*dsr)(void *data), void *data);

// Nanoseconds of the kernel clock since the process started.
uint64_t clock_ns();
// Moves the kernel clock forward by ns (tests).
void clock_step_ns(uint64_t ns);

}  // namespace kernel
