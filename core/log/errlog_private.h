// Helpers shared by the error log's own files; not part of its interface.
#pragma once

#include <cstdint>

// Seconds since 1970 from the system clock.
uint32_t errlog_now();
// "dd/mm/yyyy hh:mm:ss" of utc_seconds, in local time when local is set.
void errlog_time_text(char *buffer, int size, uint32_t utc_seconds, int local);
// The UTC offset in hundredths of an hour, as the log prints it.
int errlog_offset_now();
// The status text a halt record keeps ("last_critical_warning", or "OK").
const char *errlog_status_text();
// Appends to a named file of the log directory. 0 or -1.
int errlog_append_named(const char *name, const char *data, int length);
