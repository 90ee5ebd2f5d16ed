// The error log: the unit's permanent record of starts, halts, restart
// reasons, system exceptions and errors in "log.txt" under "/<drive>/logs/"
// of the log drive, and the path that turns serious conditions (system
// exception bits raised by other modules) into a safe restart: it warns the
// operator (web dialog, system variables), waits for an answer or the
// restart delay, records the restart reason in RTC variable 3 so that the
// next start reports it, and resets the unit. Beside it: the archive log for
// alarm receiving centres ("arc_log.txt", one CSV line per start), the
// connection log, the security log of refused accesses and the copy of the
// debug log to "DBGLOG.TXT".
//
// Tasks (errlog_init):
//   EXCEPTION_TASK     waits on "EXC_EV", takes the exception bits and
//                      writes one line per bit; a bit with a restart code
//                      sets the reset request at once, or after the restart
//                      delay ("restart_cancel_timer" seconds) unless the
//                      operator cancels.
//   EXCEPTION_HANDLER  once a second: with a reset request pending it waits
//                      (60 s at most) until ERRLOG has written its last
//                      lines, stores the code in RTC variable 3 and resets
//                      the unit through the board.
//   ERRLOG             writes the start record, then appends the lines sent
//                      to "/tool/pipe/errlog" to log.txt, so only this task
//                      writes the file; on a reset request it writes the
//                      halt record and ends.
//   CONLOG             appends "/tool/pipe/connect" to the connection log.
//
// Reset request states: none (-1) -> delayed (kept code, restart timer
// running; errlog_restart_response "ok" or the timer's end moves on,
// "cancel" goes back to none) -> pending (the code; EXCEPTION_HANDLER) ->
// restarted.
//
// Log lines are text: operator texts and halt records lose control
// characters before they reach the files; the archive log's fields never
// hold a '"'.
#pragma once

#include <cstdint>

constexpr int ERRLOG_ROTATE_SIZE = 20480;   // log.txt above this moves to bak.txt
constexpr int ERRLOG_PIPE_CHUNK = 128;      // bytes taken from the pipe at a time
constexpr int ERRLOG_LINE_MAX = 2048;       // a formatted line, with its end
constexpr int ERRLOG_TASK_STACK = 8192;
constexpr int ERRLOG_TASK_PRIORITY = 10;
constexpr int ERRLOG_HANDLER_PRIORITY = 3;
constexpr uint32_t ERRLOG_EXC_BIT = 0x1;    // "EXC_EV": exception bits to handle
constexpr int ERRLOG_RESTART_DELAY_MAX = 86400;  // seconds
constexpr int ERRLOG_TIMER_STEP_MS = 500;
constexpr int ERRLOG_DRIVE_MAX = 8;         // characters of a drive name
constexpr int ERRLOG_WARNING_LEN = 128;     // "last_restart_warning", "restart_string"
constexpr int ERRLOG_CRITICAL_LEN = 64;     // "last_critical_warning"
constexpr int ERRLOG_OPNAME_LEN = 128;      // "opname$"
constexpr int ERRLOG_CODE_LEN = 32;         // "code$"
constexpr int ERRLOG_COMMENT_LEN = 1024;    // "comment$"

inline constexpr const char *ERRLOG_PIPE = "/tool/pipe/errlog";
inline constexpr const char *ERRLOG_CONNECT_PIPE = "/tool/pipe/connect";
inline constexpr const char *ERRLOG_AVR_PIPE = "/tool/pipe/avrlog";

// ---- tables ------------------------------------------------------------------

// A restart request bit: its restart code (-1: none), the text written
// while a restart delay is set and the text written without one.
struct errlog_request_row {
  uint32_t bit;
  int32_t code;
  const char *request_text;
  const char *text;
};
constexpr int ERRLOG_REQUEST_ROWS = 14;
// In the order the bits are handled; any other bit is unknown.
extern const errlog_request_row errlog_request_table[ERRLOG_REQUEST_ROWS];

// A restart reason: code, text, and whether a restart for it is a good
// (orderly) reboot.
struct errlog_reason_row {
  int32_t code;
  const char *text;
  int good;
};
// The row of code; the "Default error code" row (bad) for any code not in
// the table. Never NULL.
const errlog_reason_row *errlog_restart_reason(int32_t code);

// ---- settings ------------------------------------------------------------------

struct errlog_settings {
  int rotate;              // 1: log.txt above 20480 bytes moves to bak.txt
  int report_restart;      // 1: each start writes its start record
  int report_error_codes;  // 1: the start record lists the recorded error variables
  int announce_restart;    // 1: "restart_required" is announced when set
  int avr_supervisor;      // 1: the unit has an AVR supervisor (task AVRLOG)
  int script_enabled;      // 1: the error script is checked at init
  char script_name[32];    // "" for "system"
};
// The settings in force (defaults: rotate, report restart and announce on).
errlog_settings *errlog_get_settings();

// The log drive ("mdd0" style, at most 8 characters): by default the boot
// data's log drive, else "mdd0". 0, or -1 for a bad name.
int errlog_set_log_drive(const char *name);
const char *errlog_log_drive();
// "/<drive>/logs/<name>" into buffer; 0, or -1 when it does not fit.
int errlog_path(char *buffer, int size, const char *name);
// When the log drive does not answer yet, mounts the host directory
// host_dir (created when missing) on "/<drive>" so the log has a place
// until the drives are mounted. 0, or -1.
int errlog_back_log_drive(const char *host_dir);

// ---- start and lines -----------------------------------------------------------

// Once, from the main start-up: the tasks, "EXC_EV", "ex_hisr", the system
// variables and "restart_response.cgi"; then exception handling is enabled.
// 0, or -1 when already started.
int errlog_init();
// 1 once errlog_init ran (and until errlog_stop_for_test).
int errlog_started();

// Appends a formatted line, followed by the local time and the UTC offset
// ("%s %+05d\r\n"), to log.txt through "/tool/pipe/errlog". Dropped (with a
// debug line) at interrupt level or when the pipe is full.
void errlog_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "System-Exception : <text>" and the text in "last_critical_warning".
void critical_system_warning(const char *text);
// "System-Exception : <code> <text>" and the operator's dialog text in
// "last_restart_warning".
void critical_restart_warning(int code, const char *text);

// One EXCEPTION_TASK round for bits: a line per set bit in the table's
// order (unknown bits each get their own line), then the reset request or
// the delayed restart. Returns the restart code, or -1 when the bits give
// none.
int errlog_handle_requests(uint32_t bits);

// The operator's answer to the restart dialog ("ok", "cancel", "reset",
// any case) with the time text of "reset" (seconds, 0..86400). 0 when the
// answer was taken (also when it only logged that no timer runs), -1 when
// it was refused (bad time, unknown answer).
int errlog_restart_response(const char *response, const char *time_text);
// The handler of "restart_response.cgi": argv holds "response" and "time".
void restart_cgi(int socket, int argc, char **argv);

// The reset request (-1 none), the code kept for the restart timer (-1
// none), whether the timer runs and its remaining milliseconds.
int32_t errlog_reset_request();
int32_t errlog_kept_code();
int errlog_restart_timer_running();
int32_t errlog_restart_timer_remaining_ms();
// 1 once EXCEPTION_HANDLER has reset the unit (a test hook took it).
int errlog_restarted();

// ---- files ------------------------------------------------------------------------

// The start record (what the ERRLOG task writes first): rotation, then the
// record in log.txt and arc_log.txt for the restart code in RTC variable 3
// (cleared afterwards), and the reboot counter kept by the GOOD/BAD rule.
// 0, or -1 when log.txt could not be written.
int errlog_write_start_record();
// Writes the halt record that the next start reports (time and status),
// and the error-code file when error codes are reported. 0 or -1.
int errlog_write_halt_record();
// Appends text unchanged to log.txt (rotation first); the ERRLOG task's
// write. 0, or -1.
int errlog_append(const char *data, int length);

// The security log of refused accesses: the attempt, the peer's address
// and the socket's ports (socket -1: no peer lines).
void errlog_log_access_attempt(int socket, const char *what, const char *action);
// Camera failure and restore lines in log.txt.
void errlog_camera_fail(int camera);
void errlog_camera_restore(int camera);

// Copies the logger's recent and current text to "/<drive>/logs/DBGLOG.TXT";
// report gets "Debug (%u kBytes) written to file %s" or the failure.
// 0, or -1.
int errlog_debug_to_file(char *report, int report_size);

// Copies text into out (size bytes with the NUL) without control
// characters, and without '"' when csv is set.
void errlog_clean_text(char *out, int size, const char *text, int csv);

// ---- tests --------------------------------------------------------------------------
// Stops every task, timer and pipe of the error log and forgets the reset
// state, so errlog_init can run again as the next start would. The system
// variables stay registered.
void errlog_stop_for_test();
// How long EXCEPTION_HANDLER waits for ERRLOG's last lines (ticks; 6000).
void errlog_set_reset_wait_ticks(int ticks);
// Waits (bounded) until ERRLOG has written everything queued so far. 0 or -1.
int errlog_flush_for_test(int timeout_ms);
