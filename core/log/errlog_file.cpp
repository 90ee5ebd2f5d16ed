// The error log's files under "/<drive>/logs/" of the log drive: log.txt and
// its rotation to bak.txt, the start and halt records, the archive log, the
// error-code file, the security log and the debug log copy.
//
// g_file_lock guards every file written here and the log drive name, so the
// ERRLOG task, a shutdown hook and the security log never interleave their
// writes.
//
// The halt record ("halt.txt") carries the halt time and status of a run to
// the next start's record; it is deleted once reported, so a power-down
// (no halt record) is reported as such. Its lines:
//   TIME <local time text>
//   OFFSET <offset in hundredths of an hour>
//   STATUS <text>
// Archive log line: start time (seconds since 1970), restart code, 0, the
// reason text and "System Halt (<halt time>)", the last two quoted.
#include <errno.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <time.h>

#include <mutex>
#include <string>

#include "config/eeprom.h"
#include "core/log/errlog.h"
#include "core/log/errlog_private.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"
#include "core/os/rtos_regs.h"
#include "core/tool/time_helpers.h"
#include "drivers/rtc_drv.h"
#include "fs/fs_posix.h"

namespace {

// Not recursive: functions ending in _locked expect the caller to hold it, and nothing that holds
// it may call errlog_log_drive, errlog_path or errlog_append, which take it themselves.
std::mutex g_file_lock;
// Empty until the first use or the first errlog_set_log_drive; once filled, the boot data is not
// looked at again.
char g_drive[ERRLOG_DRIVE_MAX + 1] = "";

constexpr int HALT_TEXT_MAX = 64;

// Letters, digits and '_' only, so a name can add no '/' or '.' to the paths built from it. "mdd0"
// passes; "a/b" and a name of nine characters are refused.
bool valid_drive(const char *name) {
  if (!name || !*name || strlen(name) > size_t(ERRLOG_DRIVE_MAX)) return false;
  for (const char *p = name; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
          *p == '_'))
      return false;
  return true;
}

// The drive, from the boot data when nobody set one. Caller holds the lock.
const char *drive_locked() {
  if (!g_drive[0]) {
    // One zeroed byte more than is copied, so a boot name that fills all eight bytes without a NUL
    // still ends as a string.
    char boot[ERRLOG_DRIVE_MAX + 1] = {0};
    memcpy(boot, main_held_boot_data + EEPROM_BOOT_LOG_DRIVE, ERRLOG_DRIVE_MAX);
    snprintf(g_drive, sizeof g_drive, "%s", valid_drive(boot) ? boot : "mdd0");
  }
  return g_drive;
}

int path_locked(char *buffer, int size, const char *name) {
  // snprintf returns the length it wanted, so n equal to size already means the last character was
  // cut. "/mdd0/logs/log.txt" needs 18 characters and the NUL.
  int n = snprintf(buffer, size_t(size), "/%s/logs/%s", drive_locked(), name);
  return n < 0 || n >= size ? -1 : 0;
}

// Returns -1 when the path cannot be examined, and then leaves is_dir untouched, so callers preset
// it.
int64_t file_size(const char *path, bool *is_dir) {
  fs_stat_rec st;
  if (fs_posix_stat(path, &st) != 0) return -1;
  if (is_dir) *is_dir = (st.mode & FS_S_IFMT) == FS_S_IFDIR;
  return st.size;
}

// A write may take only part of the data, so the rest is offered again. A result of 0 counts as
// failure, which keeps the loop from spinning; bytes already written stay in the file.
int write_all(int fd, const char *data, int length) {
  while (length > 0) {
    int n = fs_posix_write(fd, data, length);
    if (n <= 0) return -1;
    data += n;
    length -= n;
  }
  return 0;
}

// Appends to any file of the log directory, creating it.
int append_locked(const char *name, const char *data, int length) {
  char path[128];
  if (path_locked(path, sizeof path, name) != 0) return -1;
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_APPEND | FS_O_CREAT);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "ERRLOG: failed to open %s\n", path);
    return -1;
  }
  int rc = write_all(fd, data, length);
  fs_posix_close(fd);
  return rc;
}

// log.txt holds text only: a NUL or a control byte other than tab, CR and
// LF means the file was damaged.
bool log_is_corrupt(const char *path) {
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) return false;
  bool corrupt = false;
  char buf[1024];
  int64_t total = 0;
  for (;;) {
    int n = fs_posix_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (int i = 0; i < n && !corrupt; i++) {
      // Unsigned, so bytes from 0x80 up are not taken for negative values below 0x20; accented
      // text does not count as damage.
      unsigned char c = static_cast<unsigned char>(buf[i]);
      if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) corrupt = true;
    }
    total += n;
    // Bounds the time spent on a huge file: twenty full reads make exactly 20480 bytes and
    // continue, and the next one ends the check. Damage beyond that point is not looked for.
    if (corrupt || total > ERRLOG_ROTATE_SIZE) break;
  }
  fs_posix_close(fd);
  return corrupt;
}

void rotate_locked(const char *log_path) {
  char bak[128];
  if (path_locked(bak, sizeof bak, "bak.txt") != 0) return;
  // Frees the name for the rename, so just one previous generation is kept. If the rename then
  // fails, log.txt stays in place and later lines go on being added to it.
  fs_posix_unlink(bak);
  if (fs_posix_rename(log_path, bak) != 0)
    logger_print(LOG_DEBUG, "ERRLOG: failed to move %s to %s\n", log_path, bak);
}

// The size rule; with check_content also the corrupt-file rule.
void rotation_check_locked(bool check_content) {
  char path[128];
  if (path_locked(path, sizeof path, "log.txt") != 0) return;
  bool is_dir = false;
  int64_t size = file_size(path, &is_dir);
  // No log.txt yet, so there is nothing to move; the append creates it.
  if (size < 0) return;
  // The directory test comes first, so a directory is not opened for reading. The content test
  // reads the file and is therefore left to the start record; ordinary appends check the size
  // alone.
  if (is_dir || (check_content && log_is_corrupt(path))) {
    // Kept as the previous generation, never thrown away.
    logger_print(LOG_DEBUG, "ERRLOG: %s damaged, moved to bak.txt\n", path);
    rotate_locked(path);
    return;
  }
  // The size is taken before the new data is added: a log of 20480 bytes stays and may grow past
  // the limit with this append, one of 20481 bytes moves first.
  if (errlog_get_settings()->rotate && size > ERRLOG_ROTATE_SIZE) rotate_locked(path);
}

int log_append_locked(const char *data, int length) {
  char path[128];
  if (path_locked(path, sizeof path, "log.txt") != 0) return -1;
  // Must come before the open, or the descriptor would follow the renamed file and the new lines
  // would land in bak.txt.
  rotation_check_locked(false);
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_APPEND);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "ERRLOG: failed to open logfile for update, create\n");
    // The normal way after a rotation or on a new drive: the first open does not create, so that
    // the creation leaves a debug line.
    fd = fs_posix_open(path, FS_O_WRONLY | FS_O_APPEND | FS_O_CREAT);
    if (fd < 0) {
      logger_print(LOG_DEBUG, "ERRLOG: failed to create logfile\n");
      return -1;
    }
  }
  int rc = write_all(fd, data, length);
  fs_posix_close(fd);
  return rc;
}

void appendf(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string *out, const char *format, ...) {
  // Each call adds at most 2047 characters and cuts the rest; longer records are built from
  // several calls.
  char line[ERRLOG_LINE_MAX];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  out->append(line);
}

struct halt_record {
  char time_text[HALT_TEXT_MAX];
  // Hundredths of an hour, so five and a half hours is 550 and the accepted range of 2400 either
  // way is one day.
  int offset;
  char status[ERRLOG_CRITICAL_LEN * 2];
  bool present;
};

// Reads and deletes the halt record; every field is checked, a damaged
// record gives what could be read.
halt_record take_halt_record_locked() {
  halt_record h{};
  // Defaults go in before anything can fail, so each early return still gives a record that can be
  // printed.
  snprintf(h.time_text, sizeof h.time_text, "Unknown");
  h.offset = time_offset_hundredths(time_utc_offset());
  snprintf(h.status, sizeof h.status, "No halt recorded");
  char path[128];
  if (path_locked(path, sizeof path, "halt.txt") != 0) return h;
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) return h;
  char buf[512];
  int n = fs_posix_read(fd, buf, sizeof buf - 1);
  fs_posix_close(fd);
  // Deleted before its content is judged, so an empty or damaged record cannot turn up again at
  // the following start.
  fs_posix_unlink(path);
  if (n <= 0) return h;
  buf[n] = 0;
  h.present = true;
  char *save = nullptr;
  // strtok_r skips empty lines and accepts either line ending; a line with an unknown keyword is
  // ignored.
  for (char *line = strtok_r(buf, "\r\n", &save); line; line = strtok_r(nullptr, "\r\n", &save)) {
    if (strncmp(line, "TIME ", 5) == 0) {
      errlog_clean_text(h.time_text, sizeof h.time_text, line + 5, 1);
    } else if (strncmp(line, "OFFSET ", 7) == 0) {
      char *end = nullptr;
      long v = strtol(line + 7, &end, 10);
      // Text without digits or a value out of range leaves the present offset set above.
      if (end != line + 7 && v >= -2400 && v <= 2400) h.offset = int(v);
    } else if (strncmp(line, "STATUS ", 7) == 0) {
      errlog_clean_text(h.status, sizeof h.status, line + 7, 1);
    }
  }
  return h;
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------

void errlog_clean_text(char *out, int size, const char *text, int csv) {
  if (!out || size <= 0) return;
  int n = 0;
  // A null text gives an empty string. Dropped characters use no room in out, and one byte is kept
  // for the NUL. With csv set, a"b followed by a line feed becomes ab; without it the quote stays.
  for (const char *p = text ? text : ""; *p && n < size - 1; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) continue;
    if (csv && c == '"') continue;
    out[n++] = char(c);
  }
  out[n] = 0;
}

uint32_t errlog_now() { return time_ms_all(nullptr, nullptr, nullptr); }

void errlog_time_text(char *buffer, int size, uint32_t utc_seconds, int local) {
  // Added in 64 bits, so a negative offset near 1970 goes below zero instead of wrapping, and is
  // then held at 0. The offset is applied here and gmtime_r does the rest, so the C library's own
  // time zone plays no part. With an offset of 3600, second 0 gives "01/01/1970 01:00:00".
  int64_t t = int64_t(utc_seconds) + (local ? time_utc_offset() : 0);
  if (t < 0) t = 0;
  time_t tt = time_t(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  snprintf(buffer, size_t(size), "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Printed with %+05d, a sign and four digits: one hour is +0100, but five and a half hours is
// +0550, not +0530.
int errlog_offset_now() { return time_offset_hundredths(time_utc_offset()); }

int errlog_set_log_drive(const char *name) {
  // Checked before the lock is taken; a refused name leaves the drive in force unchanged.
  if (!valid_drive(name)) return -1;
  std::lock_guard<std::mutex> g(g_file_lock);
  snprintf(g_drive, sizeof g_drive, "%s", name);
  return 0;
}

const char *errlog_log_drive() {
  std::lock_guard<std::mutex> g(g_file_lock);
  // Points into the shared name buffer, so the text follows a later errlog_set_log_drive; the
  // first call may also fill it from the boot data.
  return drive_locked();
}

int errlog_path(char *buffer, int size, const char *name) {
  if (!buffer || size <= 0 || !name) return -1;
  std::lock_guard<std::mutex> g(g_file_lock);
  return path_locked(buffer, size, name);
}

int errlog_back_log_drive(const char *host_dir) {
  // Room for the '/', eight characters and the NUL.
  char mount_point[ERRLOG_DRIVE_MAX + 2];
  snprintf(mount_point, sizeof mount_point, "/%s", errlog_log_drive());
  fs_stat_rec st;
  // The drive already answers, so nothing is mounted over it and host_dir is not even checked.
  if (fs_posix_stat(mount_point, &st) == 0) return 0;
  if (!host_dir || host_dir[0] != '/') return -1;
  // The host directory is the platform's business: it must exist to be mounted.
  if (mkdir(host_dir, 0700) != 0 && errno != EEXIST) return -1;
  if (fileio_mount(host_dir, mount_point, "hostdir") != 0) return -1;
  logger_print(LOG_DEBUG, "ERRLOG: log drive %s kept in %s until the drives are mounted\n",
               mount_point, host_dir);
  return 0;
}

int errlog_append(const char *data, int length) {
  // A length of 0 is accepted: it still runs the size rule and creates log.txt when it is missing.
  if (!data || length < 0) return -1;
  std::lock_guard<std::mutex> g(g_file_lock);
  return log_append_locked(data, length);
}

int errlog_write_start_record() {
  std::lock_guard<std::mutex> g(g_file_lock);
  rotation_check_locked(true);
  // Tested after the rotation, which is wanted either way. Leaving here keeps the halt record, the
  // restart code in RTC memory and the reboot counter as they are.
  if (!errlog_get_settings()->report_restart) {
    logger_print(LOG_DEBUG, "ERRLOG: report restart not enabled\n");
    return 0;
  }
  // Preset to 0, the value this function leaves behind when it finishes, so a start without a new
  // restart reason is looked up as code 0.
  uint32_t code_word = 0;
  rtc_drv_read_var(RTC_VAR_RESTART_CAUSE, &code_word);
  int32_t code = int32_t(code_word);
  const errlog_reason_row *reason = errlog_restart_reason(code);
  halt_record halt = take_halt_record_locked();
  // Read once, so the start line in log.txt and the archive line carry the same moment.
  uint32_t now = errlog_now();
  char start_text[HALT_TEXT_MAX];
  errlog_time_text(start_text, sizeof start_text, now, 1);
  int offset = errlog_offset_now();

  std::string rec = "#\r\n#-------------------------------\r\n#\r\n";
  if (safe_mode_reason)
    appendf(&rec, "System-Start (SAFE MODE %s) : %s %+05d\r\n",
            main_safe_mode_text(safe_mode_reason), start_text, offset);
  else
    appendf(&rec, "System-Start : %s %+05d\r\n", start_text, offset);
  appendf(&rec, "System-Halt : %s %+05d\r\n", halt.time_text, halt.offset);
  appendf(&rec, "Restart code : %d\r\n", int(code));
  appendf(&rec, "Restart reason : %s\r\n", reason->text);
  // For this code the two saved variables hold the vector and address of the error: 14 and 0x1000
  // print as "LISR 14/0x1000".
  if (code == 303) {
    uint32_t vector = 0, address = 0;
    rtc_drv_read_var(RTC_VAR_SAVED_A, &vector);
    rtc_drv_read_var(RTC_VAR_SAVED_B, &address);
    appendf(&rec, "System-Error : LISR %d/0x%x\r\n", int(vector), unsigned(address));
  }
  // These two codes come with a source file and line kept in RTC memory; the file name is cleaned
  // because it goes into a text log that is checked for control bytes.
  if (code == 126 || code == 313) {
    char file[RTC_DRV_ASSERT_FILE_LEN + 1];
    int line = rtc_drv_read_assert_location(file);
    char clean[RTC_DRV_ASSERT_FILE_LEN + 1];
    errlog_clean_text(clean, sizeof clean, file, 0);
    appendf(&rec, "System-Error : %s:%d\r\n", clean, line);
  }
  appendf(&rec, "System-Status : %s \r\n", halt.status);

  if (errlog_get_settings()->report_error_codes) {
    int listed = 0;
    // Variables that cannot be read or are zero are left out, and 256 lines is the cap. The
    // restart code itself can appear here, since it is cleared only at the end.
    for (int n = 0; n < RTC_DRV_VARS && listed < 256; n++) {
      uint32_t v = 0;
      if (rtc_drv_read_var(n, &v) == 0 && v != 0) {
        appendf(&rec, "System-Error : Variable %d, value 0x%X\r\n", n, unsigned(v));
        listed++;
      }
    }
  } else {
    logger_print(LOG_DEBUG, "ERRLOG: Error code reporting not enabled\n");
  }
  // The whole record goes out in one append, so the size rule runs once and cannot split it
  // between bak.txt and log.txt. A failure is kept for the return value, but the archive line, the
  // counter and the clearing still follow.
  int rc = log_append_locked(rec.data(), int(rec.size()));

  std::string arc;
  // The fixed words and brackets take 14 characters, so the longest halt time still fits with its
  // NUL.
  char halt_field[HALT_TEXT_MAX + 16];
  snprintf(halt_field, sizeof halt_field, "System Halt (%s)", halt.time_text);
  char reason_field[128], halt_clean[sizeof halt_field];
  errlog_clean_text(reason_field, sizeof reason_field, reason->text, 1);
  errlog_clean_text(halt_clean, sizeof halt_clean, halt_field, 1);
  // Both texts have lost their quotes, so neither can end its field early. A start at 1700000000
  // with code 303 and no halt record begins 1700000000,303,0, and ends with "System Halt
  // (Unknown)" in quotes.
  appendf(&arc, "%d,%d,0,\"%s\",\"%s\"\r\n", int(now), int(code), reason_field, halt_clean);
  append_locked("arc_log.txt", arc.data(), int(arc.size()));

  // An orderly restart takes one off the reboot counter; a bad one leaves it and only prints its
  // value, the low byte of the counters word.
  if (reason->good) {
    int v = rtc_drv_restart_counter_decrement();
    logger_print(LOG_DEBUG, "ERRLOG: last reboot was valid, decrement reboot counter! (%d)\n", v);
  } else {
    uint32_t w = 0;
    rtc_drv_read_var(RTC_VAR_COUNTERS, &w);
    logger_print(LOG_DEBUG, "ERRLOG: last reboot was bad. (%d)\n", int(w & 0xFF));
  }
  // Reported once: a later power-down must not repeat this run's reason.
  rtc_drv_write_var(RTC_VAR_RESTART_CAUSE, 0);
  return rc;
}

int errlog_write_halt_record() {
  uint32_t now = errlog_now();
  char text[HALT_TEXT_MAX];
  errlog_time_text(text, sizeof text, now, 1);
  char status[ERRLOG_CRITICAL_LEN * 2];
  // Cleaning also removes line breaks, which matter here: the reader works line by line, and a
  // break inside the status could start a line taken for TIME or OFFSET.
  errlog_clean_text(status, sizeof status, errlog_status_text(), 1);
  std::string rec;
  appendf(&rec, "TIME %s\nOFFSET %d\nSTATUS %s\n", text, errlog_offset_now(), status);

  std::lock_guard<std::mutex> g(g_file_lock);
  char path[128];
  if (path_locked(path, sizeof path, "halt.txt") != 0) return -1;
  // Truncated, so a halt record that was never reported is replaced and the next start sees the
  // latest halt.
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "ERRLOG: failed to open %s\n", path);
    return -1;
  }
  int rc = write_all(fd, rec.data(), int(rec.size()));
  fs_posix_close(fd);

  if (errlog_get_settings()->report_error_codes) {
    time_t tt = time_t(int64_t(now) + time_utc_offset());
    struct tm tm;
    gmtime_r(&tt, &tm);
    char name[32];
    // Local time in a form that sorts by name and holds no '/' or ':', such as
    // "2024-01-31_235959.txt". Two halts within one second share a file, because it is opened for
    // appending.
    strftime(name, sizeof name, "%Y-%m-%d_%H%M%S.txt", &tm);
    std::string codes;
    int32_t request = errlog_reset_request();
    // Prints -1 when the halt was not caused by a reset request.
    appendf(&codes, "Restart code : %d\r\n", int(request));
    for (int n = 0; n < RTC_DRV_VARS; n++) {
      uint32_t v = 0;
      if (rtc_drv_read_var(n, &v) == 0 && v != 0)
        appendf(&codes, "System-Error : Variable %d, value 0x%X\r\n", n, unsigned(v));
    }
    append_locked(name, codes.data(), int(codes.size()));
  }
  return rc;
}

void errlog_log_access_attempt(int socket, const char *what, const char *action) {
  char w[256], a[128];
  errlog_clean_text(w, sizeof w, what, 0);
  errlog_clean_text(a, sizeof a, action, 0);
  char when[HALT_TEXT_MAX];
  errlog_time_text(when, sizeof when, errlog_now(), 1);
  std::string rec;
  appendf(&rec, "Attempt to access to %s at %s %+05d, action %s\r\n", w, when, errlog_offset_now(),
          a);
  if (socket >= 0) {
    sockaddr_in peer{}, mine{};
    socklen_t pl = sizeof peer, ml = sizeof mine;
    // Peer lines are written for IPv4 only; with another family or an unconnected socket the
    // record is just the attempt line.
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &pl) == 0 &&
        peer.sin_family == AF_INET) {
      // In host order the first part of the address is the top byte, which the shifts below rely
      // on.
      uint32_t ip = ntohl(peer.sin_addr.s_addr);
      appendf(&rec, "Foreign IP %d.%d.%d.%d\r\n", int(ip >> 24), int((ip >> 16) & 0xFF),
              int((ip >> 8) & 0xFF), int(ip & 0xFF));
      getsockname(socket, reinterpret_cast<sockaddr *>(&mine), &ml);
      appendf(&rec, "Socket no %d, myport %d, hisport %d\r\n\n", socket, int(ntohs(mine.sin_port)),
              int(ntohs(peer.sin_port)));
    }
  }
  std::lock_guard<std::mutex> g(g_file_lock);
  append_locked("seclog.txt", rec.data(), int(rec.size()));
}

// Gives the other error log sources locked access to further files in the log directory; the size
// rule of log.txt does not apply to them.
int errlog_append_named(const char *name, const char *data, int length) {
  std::lock_guard<std::mutex> g(g_file_lock);
  return append_locked(name, data, length);
}

int errlog_debug_to_file(char *report, int report_size) {
  char scratch[16];
  // Without a usable report buffer the messages go to a scratch one, so the code below can write
  // them unconditionally and the return value alone carries the result.
  if (!report || report_size <= 0) {
    report = scratch;
    report_size = sizeof scratch;
  }
  char dir[64], path[128];
  int n = snprintf(dir, sizeof dir, "/%s/%s", errlog_log_drive(), "logs");
  if (n < 0 || n >= int(sizeof dir)) {
    snprintf(report, size_t(report_size), "Log directory name too long");
    return -1;
  }
  n = snprintf(path, sizeof path, "%s/%s", dir, "DBGLOG.TXT");
  if (n < 0 || n >= int(sizeof path)) {
    snprintf(report, size_t(report_size), "Debug log filename too long");
    return -1;
  }
  fs_stat_rec st;
  // The log directory may not exist yet on a new drive; only this one level is created.
  if (fs_posix_stat(dir, &st) != 0) {
    if (fs_posix_mkdir(dir, 0) == 0) {
      logger_print(LOG_DEBUG, "ERRLOG: created %s\n", dir);
    } else {
      logger_print(LOG_DEBUG, "ERRLOG: failed to create %s directory\n", dir);
      snprintf(report, size_t(report_size), "Couldn't open %s for debug data", path);
      return -1;
    }
  }
  // Each copy replaces the previous one.
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) {
    snprintf(report, size_t(report_size), "Couldn't open %s for debug data", path);
    return -1;
  }
  // Attached only once the file is open, so the failures above have nothing to detach. From here
  // on every path must reach logger_detach and the close below.
  logger_ring *reader = logger_attach(LOG_ERROR | LOG_DEBUG);
  if (!reader) {
    logger_print(LOG_DEBUG, "ERRLOG: Error attaching to the logger\n");
    fs_posix_close(fd);
    snprintf(report, size_t(report_size), "Couldn't open %s for debug data", path);
    return -1;
  }
  char when[HALT_TEXT_MAX];
  errlog_time_text(when, sizeof when, errlog_now(), 0);
  char head[128];
  int hn = snprintf(head, sizeof head, "Debug log @ %s (GMT)\n", when);
  uint32_t bytes = 0;
  // A failed header write skips the copy loop through rc, but still reaches the detach and the
  // close.
  int rc = write_all(fd, head, hn);
  if (rc == 0) bytes += uint32_t(hn);
  // The handler hands the backlog over shortly after the attach: wait for
  // it (bounded), then take what is there without waiting for more.
  for (int i = 0; i < 200; i++) {
    int pending;
    {
      // Masked for this one read only; the inner block ends before OS_SLEEP, which must not run
      // with interrupts masked. After 200 rounds the copy goes on with whatever has arrived.
      os_irq_guard masked;
      pending = reader->backlog_pending;
    }
    if (!pending) break;
    OS_SLEEP(1);
  }
  char buf[4096];
  while (rc == 0) {
    int unread;
    {
      os_irq_guard masked;
      // Looked at before each read, so logger_read is not called on an empty ring. Text logged
      // during the copy is taken too, until the reader has caught up.
      unread = reader->count;
    }
    if (unread <= 0) break;
    int got = logger_read(reader, buf, sizeof buf);
    if (got <= 0) break;
    rc = write_all(fd, buf, got);
    if (rc == 0) bytes += uint32_t(got);
  }
  if (logger_detach(reader) != 0) logger_print(LOG_DEBUG, "ERRLOG: Error detaching from the logger\n");
  fs_posix_close(fd);
  // Whole kilobytes, rounded down: 5000 bytes are reported as 4, fewer than 1024 as 0.
  snprintf(report, size_t(report_size), "Debug (%u kBytes) written to file %s", bytes / 1024, path);
  return rc;
}
