// Burning files to a CD; see cd_burn.h.
#include "fs/util/cd_burn.h"

#include <cstdio>
#include <cstring>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/util/cd_helpers.h"

namespace {

// Internal failure codes, logged with the failure.
constexpr int k_not_writable = 250;
constexpr int k_not_blank = 248;
constexpr int k_no_writer = 239;

}  // namespace

// The burn asks this last, after the media checks, so with the constant 0 a present, writable and
// blank disc still ends in k_no_writer (239).
int file_op_cd_writer_available() { return 0; }

int file_op_burn_to_cd(const char *const *sources, const char *const *names, int count, const char *volume_name) {
  char drive[52] = "CD0:";
  if (names && names[0]) {
    const char *colon = strchr(names[0], ':');
    // At most 50 characters before the colon pass, so prefix, colon and terminating NUL fit the 52
    // bytes. A longer prefix, or an empty one as in ":a.bin", leaves "CD0:" in force.
    if (colon && colon != names[0] && size_t(colon - names[0]) < sizeof drive - 1)
      snprintf(drive, sizeof drive, "%.*s", int(colon - names[0] + 1), names[0]);
  }
  cdrw_handle h = cdrw_open_drive(drive);
  if (h == CDRW_NO_DRIVE) {
    logger_print(LOG_DEBUG, "FILE_OP: no CD drive %s\n", drive);
    return 0;
  }
  cdrw_media_status ms{};
  int st = cdrw_check_media(h, &ms);
  if (st == CDRW_DRIVE_BUSY || st == CDRW_SPIN_UP) {
    logger_print(LOG_DEBUG, "FILE_OP: cdrw_check_media returned status = %d (count=%d, now trying again)\n", st, 1);
    OS_SLEEP(OS_TICKS_PER_SECOND);
    st = cdrw_check_media(h, &ms);
  }
  // From here on each outcome is recorded in code instead of returned, so control reaches the
  // unlock and the close below. An early return would leave the tray locked and the handle open.
  cd_drive_lock(h, 1);
  int code = 0;
  if ((st != CDRW_OK && st != CDRW_DISK_NOW_LOADED) || !ms.present || !ms.writable)
    code = k_not_writable;
  else if (!ms.blank)
    code = k_not_blank;
  else if (!file_op_cd_writer_available())
    code = k_no_writer;
  if (code == k_no_writer)
    logger_print(LOG_DEBUG, "FILE_OP: no CD writer available, %d file(s) for volume %s not burnt\n",
                 count < 0 ? 0 : count, volume_name ? volume_name : "");
  else if (code)
    logger_print(LOG_DEBUG, "FILE_OP: burn to %s refused, %s (%d)\n", drive,
                 code == k_not_writable ? "no writable disc" : "disc not blank", code);
  (void)sources;
  // The unlock goes through the handle, so it has to come before the close.
  cd_drive_lock(h, 0);
  cdrw_close_drive(h);
  return 0;
}
