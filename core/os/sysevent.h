// The system event channel: an interrupt-safe word ring of events that
// modules post (alarms, telemetry, video, board drivers), the event flag
// "sysevent" its consumer waits on, and the deferred handler "sysevent"
// that sets the flag's bit 0 from any context.
//
// sysevent_init runs once at start-up; the posting and reading calls are
// built over the three objects it makes.
#pragma once

#include <cstdint>

#include "core/os/os.h"
#include "core/os/xqueue.h"

constexpr int SYSEVENT_WORDS_PER_EVENT = 60;  // ring words reserved per event
constexpr int SYSEVENT_COUNT_MAX = 4096;      // events a ring can be made for
constexpr uint32_t SYSEVENT_BIT = 0x1;        // "sysevent": events queued
constexpr int SYSEVENT_HISR_FAILED = 103;     // exit status when the handler cannot be made

// Makes the flag, a ring of count x 60 words and the handler. 0 (also when
// already made), or -1 (bad count, no flag, no ring).
int sysevent_init(int count);
// The channel's objects (NULL before sysevent_init).
os_event_flag *sysevent_event_flag();
xqueue *sysevent_queue();
// Posts the handler, which sets SYSEVENT_BIT: 0, or -1 before the start.
int sysevent_activate();
