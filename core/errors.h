// Status codes shared by the runtime: the OS call results and the error
// numbers that the OS layer stores in the calling thread's errno. The
// numbers are the system's own; 11, 22, 5 and 9 happen to equal Linux's.
#pragma once

// Results of the OS calls.
constexpr int OS_OK = 0;
constexpr int OS_FAIL = -1;
constexpr int OS_TIMEOUT = -2;
constexpr int OS_NOT_CREATED = -3;

// errno values set by the pipe, queue and device calls.
constexpr int OS_EIO = 5;          // reader lock busy in a non-waiting receive
constexpr int OS_EBADF = 9;        // bad handle
constexpr int OS_EAGAIN = 11;      // no room or no data without waiting
constexpr int OS_ENOMEM = 12;      // out of memory
constexpr int OS_EINVAL = 22;      // message larger than the pipe, bad argument
constexpr int OS_ENOENT = 2;       // no such entry
constexpr int OS_ETIMEDOUT = 360;  // time-out

// Exit statuses of fatal start-up failures.
constexpr int EXIT_NO_TASK_MEMORY = 102;
constexpr int EXIT_TASK_NOT_CREATED = 103;

// A short text for one of the codes above (for log lines and tests).
const char *os_status_text(int code);
