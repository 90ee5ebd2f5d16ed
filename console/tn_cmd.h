// The engineering console: its command tables, the dispatcher and the
// session loop that runs one console (telnet connection or serial port).
//
// Every subsystem adds its commands at start-up with tn_cmd_add; a handler
// reads its arguments from the session's line (command word included) and
// writes to the calling thread's standard output, which is the session's
// connection.
#pragma once

#include <cstdio>

constexpr int TN_CMD_TABLE_ROWS = 256;  // the last row always ends the table
constexpr int TN_CMD_BUILTIN_ROWS = 44;
constexpr int TN_CMD_LINE_MAX = 128;     // size of tn_session::line
constexpr int TN_CMD_LINE_STORED = 126;  // characters kept of a typed line
constexpr int TN_CMD_USER_MAX = 32;

// Telnet option states.
constexpr int TN_OPT_OFF = 0;
constexpr int TN_OPT_ASKED = 1;
constexpr int TN_OPT_AGREED = 2;

// Session states.
constexpr int TN_STATE_USER = 0;
constexpr int TN_STATE_PASSWORD = 1;
constexpr int TN_STATE_LOGGED_IN = 2;
constexpr int TN_STATE_SILENT = 3;  // logged in, no welcome and no prompt

// One console session, zero-filled before use (value-initialise it:
// tn_session s{}). socket and line come first so that a command can be run
// with just {socket, "LINE"}; the other members start at 0.
struct tn_session {
  int socket;                  // -1 on a serial port
  char line[TN_CMD_LINE_MAX];  // the line being typed, always terminated
  int line_len = 0;
  int negotiation_suppressed = 0;  // no option replies while set
  int opt_echo = 0;
  int opt_binary = 0;
  int opt_linemode = 0;
  int opt_sga = 0;
  int opt_ttype = 0;
  int linemode_asked = 0;
  int echo_mode = 0;  // 0 none, 1 echo, 2 echo '*'
  int state = 0;      // TN_STATE_*
  int name_attempts = 0;
  int login_failures = 0;
  char user[TN_CMD_USER_MAX] = {};
  int terminal_class = 0;  // 0 unknown, 1 "tty...", 2 other
  int passthrough = 0;     // a command has taken the session's input
  int passthrough_port = 0;
  int passthrough_channel = 0;
  int (*passthrough_handler)(tn_session *session, int byte) = nullptr;  // < 0 ends the session
  int ended = 0;  // set by a command (QUIT) or the loop to end the session
};

typedef void (*tn_cmd_handler)(tn_session *session);

struct tn_cmd_entry {
  const char *name;
  tn_cmd_handler handler;
  const char *help;
};

// Adds a command; 1 when added, 0 when the table is full.
int tn_cmd_add(const char *name, tn_cmd_handler handler, const char *help);
// A command's answer: the formatted text (at most 319 characters) on the
// calling thread's standard output (stdout when it has none), flushed.
void tn_cmd_say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The first row whose name equals name (case-insensitive), or NULL.
const tn_cmd_entry *tn_cmd_find(const char *name);
// Row i of the main table (NULL past the end); for HELP and tests.
const tn_cmd_entry *tn_cmd_row(int i);

// Runs the command the line names: 0 when a command ran (or was found
// without a handler), 1 when no table knows the line.
int tn_cmd_dispatch(const char *line, tn_session *session);

// Runs one session until it ends. The caller has set socket (or -1),
// zeroed the rest and made the connection the thread's standard streams.
void process_telnet_requests(tn_session *session);

// "Welcome to the <product> command line processor".
void tn_cmd_welcome();

// The login checks of the user database. Until the user accounts are
// built no service has users; tests and the accounts module install their
// own checks.
struct tn_login_ops {
  int (*service_has_users)(const char *service);             // "Serial", "Telnet"
  int (*validate_username)(const char *user, int socket);    // non-zero: known
  int (*validate_user)(const char *user, const char *password, int socket);
  void (*log_access)(const char *user, int socket, int success);
};
// NULL restores the built-in checks.
void tn_login_ops_set(const tn_login_ops *ops);
// The checks installed with tn_login_ops_set, NULL while the built-in
// checks are in use.
const tn_login_ops *tn_login_ops_get();

// Engineering mode: the serial console without users opens only then.
// It is on in a safe mode; tests may force it (-1 follows the unit).
int tn_engineering_mode();
void tn_engineering_mode_force(int value);

// The idle limit of a telnet session in milliseconds (900 s; tests shorten
// it). A command that runs interactively for long suspends it.
void tn_cmd_set_idle_limit_ms(unsigned ms);
void tn_cmd_idle_suspend(int suspended);
// The pause after a refused password, times the refusals of the session
// (1000 ms; tests shorten it).
void tn_cmd_set_login_delay_ms(unsigned ms);

// The file and disk command set: 0 when it knew the line. Not built yet:
// it knows no command.
int file_cmd_dispatch(const char *line, tn_session *session);

// The console's write of an activity-log line of kind 8 for the session:
// prefix "\"<peer>\" " or "\"terminal\" " then the text.
void tn_cmd_log_activity(tn_session *session, const char *text);

// Shell flag of the BASIC interpreter (its PROCS and VARS rows).
extern int tn_basic_shell_flag;
