// Texts of framestore request states and errors, indexed by the (negated,
// for final states and errors) number.
#include "core/util/fsto_text.h"

#include <iterator>

namespace {

// By the negated state number (0 and below: the request is over).
constexpr const char *FINAL_STATE_TEXT[] = {
    "operation completed with no error",
    "timeout during operation",
    "incoming video signal failure (live cameras only)",
    "framestore operation halted",
    "error in decompress operation",
};
constexpr const char FINAL_STATE_UNKNOWN[] = "unknown status, request completed";

// By the positive state number, from 1 (the request is still running).
constexpr const char *ACTIVE_STATE_TEXT[] = {
    "request queued on hold",
    "request queued on disabled camera",
    "request queued for preclamping",
    "waiting for preclamp settling",
    "request queued for collection",
    "waiting for vsync",
    "collecting into the framestore",
    "halt request being actioned",
    "request queued waiting for post-halt",
    "request queued for the JPEG codec",
    "JPEG decompression in progress",
    "request queued for IP camera collection",
    "acquiring image from IP camera",
    "image received from IP camera",
    "request queued for IP camera delay",
};
constexpr const char ACTIVE_STATE_UNKNOWN[] = "unknown status, request in progress";

// By the negated error number.
constexpr const char *ERROR_TEXT[] = {
    "no error",
    "invalid parameter",
    "framestore has not been initialised",
    "operation not yet implemented",
    "invalid option within framestore request",
    "overlap with uncompleted operation",
    "memory allocation failure",
    "framestore hardware not responding",
    "too many simultaneous requests",
    "invalid call from non-task context",
    "framestore access is inhibited",
};
constexpr const char ERROR_UNKNOWN[] = "unknown error";

static_assert(std::size(FINAL_STATE_TEXT) == 5);
static_assert(std::size(ACTIVE_STATE_TEXT) == 15);
static_assert(std::size(ERROR_TEXT) == 11);

}  // namespace

const char *fsto_status_text(int state) {
  if (state <= 0) {
    // -(long) so INT_MIN does not overflow.
    long index = -static_cast<long>(state);
    return index < static_cast<long>(std::size(FINAL_STATE_TEXT)) ? FINAL_STATE_TEXT[index]
                                                                  : FINAL_STATE_UNKNOWN;
  }
  return state <= static_cast<int>(std::size(ACTIVE_STATE_TEXT)) ? ACTIVE_STATE_TEXT[state - 1]
                                                                 : ACTIVE_STATE_UNKNOWN;
}

const char *fsto_error_text(int error) {
  if (error > 0) return ERROR_UNKNOWN;
  long index = -static_cast<long>(error);
  return index < static_cast<long>(std::size(ERROR_TEXT)) ? ERROR_TEXT[index] : ERROR_UNKNOWN;
}
