// Texts of the runtime's status codes.
#include "core/errors.h"

namespace {
struct code_text {
  int code;
  const char *text;
};
constexpr code_text k_texts[] = {
    {OS_OK, "success"},
    {OS_FAIL, "failed"},
    {OS_TIMEOUT, "timed out"},
    {OS_NOT_CREATED, "queue not created"},
    {OS_ENOENT, "no such entry"},
    {OS_EIO, "reader lock busy"},
    {OS_EBADF, "bad handle"},
    {OS_EAGAIN, "no room or no data"},
    {OS_ENOMEM, "out of memory"},
    {OS_EINVAL, "invalid argument"},
    {OS_ETIMEDOUT, "time-out"},
};
}  // namespace

const char *os_status_text(int code) {
  for (const code_text &t : k_texts)
    if (t.code == code) return t.text;
  return "unknown status";
}
