// The levelled log print and the logger: stamps each message, keeps it in
// the ring of its level, and a handler thread ("LoggerHandler") moves the
// text to the output device, the backlogs and every attached reader.
#pragma once

#include <cstdarg>
#include <cstdint>

constexpr uint32_t LOG_ERROR = 0x1;
constexpr uint32_t LOG_DEBUG = 0x10;
constexpr uint32_t LOG_DEBUG2 = 0x1000;  // taken exactly like LOG_DEBUG
constexpr uint32_t LOG_USER = 0x2000;

int logger_print(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int logger_vprint(uint32_t level, const char *format, va_list args);
int logger_init(const char *device_name);
void logger_set_output_device(const char *name);
int logger_enable_output(int flag);
int logger_started();

struct logger_ring;
logger_ring *logger_attach(uint32_t mask);
int logger_read(logger_ring *pipe, void *buffer, int length);
int logger_detach(logger_ring *pipe);
void logger_set_priority(int priority);

// Raw writers behind the /tool rows DBG, NDBG (debug ring) and ERRLOG
// (error ring): append bytes unchanged and wake the handler.
int logger_raw_write_debug(int handle, const void *data, int length);
int logger_raw_write_error(int handle, const void *data, int length);

// Waits (bounded by timeout_ms) until the handler has delivered everything
// queued in the rings so far; 0 when drained, -1 on time-out. Used before
// a restart or exit so the last lines reach the device.
int logger_flush(int timeout_ms);
