// IPROC: deferred calls at interrupt level. Code that runs with interrupts
// masked (or in an interrupt service routine) may not post semaphores or
// wake threads; it queues function(argument) here instead, and a software
// interrupt runs the queued calls soon after, in deferred (HISR) context,
// with interrupts enabled. The ring holds IPROC_RING_ENTRIES calls.
#pragma once

#include <cstdint>

typedef void (*iproc_fn)(void *argument);

constexpr int IPROC_RING_ENTRIES = 100;

// Results of iproc_post_call.
constexpr int IPROC_QUEUED = 0;
constexpr int IPROC_RING_FULL = 1;  // the call was dropped, overflow flag set
constexpr int IPROC_NULL_FUNCTION = 2;  // null function, null flag set
constexpr int IPROC_NOT_INITIALISED = -1;

// One-time set-up of the ring and its software interrupt "IPROC"; later
// calls do nothing. 0, or -1 when the interrupt record could not be made.
int iproc_initialise();

// Queues function(argument) with interrupts masked and raises the software
// interrupt. Callable from any context. Returns one of the codes above.
int iproc_post_call(iproc_fn function, void *argument);

// Diagnostics: the overflow and null-function flags (each set by the
// failure above, never cleared except by iproc_clear_flags) and the number
// of calls waiting in the ring.
int iproc_overflow_flag();
int iproc_null_flag();
void iproc_clear_flags();
int iproc_queued();
