// The engineering console: command tables, dispatcher and session loop.
//
// Session states (tn_session::state):
//   TN_STATE_USER (0)      -> TN_STATE_PASSWORD (1)  a non-empty user name line
//                                                    (handle_user_name)
//   TN_STATE_PASSWORD (1)  -> TN_STATE_LOGGED_IN (2) accepted credentials
//                          -> TN_STATE_USER (0)      refused, after a pause one
//                                                    login delay longer than the
//                                                    last (handle_password)
//   any                    -> end                    "quit", Ctrl-D, the fourth user
//                                                    name or password, the idle
//                                                    limit, a lost connection
// A telnet session always starts at TN_STATE_USER and is refused while the
// "Telnet" service has no accounts; a serial session without "Serial"
// accounts opens logged in only in engineering mode.
//
// Locking: the main table's rows are claimed and read with interrupts
// masked (os_irq_guard); the rows never change once claimed. Everything
// else here belongs to the session's own thread, except the APP_LOAD
// upload state (tn_builtin_upload.cpp), which one session owns at a time.
#include "console/tn_cmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>

#include "config/config_block.h"
#include "console/telnet_opt.h"
#include "console/tn_builtin.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"
#include "core/os/rtos_helpers.h"
#include "core/os/timerfn.h"
#include "web/useracc.h"
#include "web/userlog.h"

int tn_basic_shell_flag = 0;

namespace {

constexpr int USERLOG_CONSOLE = 8;
constexpr int MAX_ATTEMPTS = 3;
constexpr unsigned IDLE_LIMIT_MS = 900000;
constexpr unsigned POLL_START_MS = 10;
constexpr unsigned POLL_MAX_MS = 200;
constexpr unsigned LOGIN_DELAY_MS = 1000;  // per failed password of the session
unsigned g_login_delay_ms = LOGIN_DELAY_MS;

// Rows are claimed with interrupts masked; a row whose name is NULL ends
// the table, so 255 rows are usable.
tn_cmd_entry g_table[TN_CMD_TABLE_ROWS];
bool g_table_ready = false;

unsigned g_idle_limit_ms = IDLE_LIMIT_MS;
volatile int g_idle_suspended = 0;
int g_engmode_forced = -1;

// ---- login checks over the user store ----
int store_has_users(const char *service) { return useracc_realm_has_users(service); }

const char *service_of(int socket) { return socket < 0 ? "Serial" : "Telnet"; }

int store_validate_username(const char *user, int socket) {
  if (useracc_lock() != 0) return 0;
  int known = 0;
  realm_users *realm = useracc_find_realm(service_of(socket), 0);
  if (realm && useracc_find_user(realm->users, user)) known = 1;
  useracc_unlock();
  return known;
}

int store_validate_user(const char *user, const char *password, int socket) {
  char credentials[TN_CMD_USER_MAX + TN_CMD_LINE_MAX + 2];
  snprintf(credentials, sizeof credentials, "%s:%s", user, password);
  int r = useracc_check_credentials(service_of(socket), credentials, 0);
  memset(credentials, 0, sizeof credentials);
  return r == 0;
}

int peer_address(int socket, char *out, size_t size);

// The access log line of a login attempt, with the connection's peer.
void store_log_access(const char *user, int socket, int success) {
  char peer[INET_ADDRSTRLEN];
  if (peer_address(socket, peer, sizeof peer) != 0) snprintf(peer, sizeof peer, "terminal");
  logger_print(LOG_DEBUG, "TN_CMD: %s login %s for %s from %s\n", service_of(socket),
               success ? "accepted" : "refused", user, peer);
}

const tn_login_ops STORE_OPS = {store_has_users, store_validate_username, store_validate_user,
                                store_log_access};
const tn_login_ops *g_ops = &STORE_OPS;

void table_init_locked() {
  if (g_table_ready) return;
  for (int i = 0; i < TN_CMD_BUILTIN_ROWS; i++) g_table[i] = tn_cmd_builtin_rows[i];
  g_table[TN_CMD_BUILTIN_ROWS].name = nullptr;
  g_table_ready = true;
}

void table_init() {
  os_irq_guard masked;
  table_init_locked();
}

FILE *out_stream() { return OS_THREAD_STDOUT_GET(); }

// A row added with tn_cmd_add (after the built-in rows) named exactly name.
bool added_row_named(const char *name) {
  os_irq_guard masked;
  for (int i = TN_CMD_BUILTIN_ROWS; i < TN_CMD_TABLE_ROWS && g_table[i].name; i++)
    if (strcasecmp(g_table[i].name, name) == 0) return true;
  return false;
}

void out_text(const char *text) {
  FILE *out = out_stream();
  if (!out) return;
  fputs(text, out);
  fflush(out);
}

// The peer's dotted address, or empty when it cannot be read.
int peer_address(int socket, char *out, size_t size) {
  out[0] = '\0';
  if (socket < 0) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(socket, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return -1;
  if (sa.sin_family != AF_INET) return -1;
  if (!inet_ntop(AF_INET, &sa.sin_addr, out, size)) return -1;
  return 0;
}

void write_prompt() {
  FILE *out = out_stream();
  if (!out) return;
  fputs(g_config.prompt, out);
  fflush(out);
}

const char *const BANNER[] = {
    " This engineering server will execute engineering and cofiguration\r\n",
    "  commands\r\n\n",
    " There are limited line editing capabilities. If the command is not\r\n",
    "  recognised, the server will echo what you type. The command parser\r\n",
    "  will also respond to MCI commands.\r\n\n",
    " To exit type 'quit' or control D\r\n",
    " Type 'help' to list the Telnet commands\r\n",
    " Type '?' to list the disk commands\r\n",
    " Type 'EscM\\help' to list the MCI commands\r\n",
    "\r\n",
    " \r\n",
};

struct session_extra {
  int failed_total;  // every refused password of the session (login delay)
};

void handle_user_name(tn_session *s) {
  s->name_attempts++;
  if (g_ops->validate_username(s->line, s->socket)) s->login_failures = 0;
  size_t n = strnlen(s->line, sizeof s->user - 1);
  memcpy(s->user, s->line, n);
  s->user[n] = '\0';
  s->state = TN_STATE_PASSWORD;
  tn_set_echo_mode(s, 2);
  out_text("\r\nPassword: ");
}

void handle_password(tn_session *s, session_extra *x) {
  s->login_failures++;
  if (g_ops->validate_username(s->user, s->socket) &&
      g_ops->validate_user(s->user, s->line, s->socket)) {
    g_ops->log_access(s->user, s->socket, 1);
    out_text("\r\n");
    s->state = TN_STATE_LOGGED_IN;
    FILE *out = out_stream();
    if (out)
      for (const char *line : BANNER) fputs(line, out);
    tn_set_echo_mode(s, 1);
    write_prompt();
  } else {
    g_ops->log_access(s->user, s->socket, 0);
    s->state = TN_STATE_USER;
    s->user[0] = '\0';
    tn_set_echo_mode(s, 1);
    // A growing pause after each refused password slows guessing.
    x->failed_total++;
    unsigned pause = g_login_delay_ms * static_cast<unsigned>(x->failed_total);
    logger_print(LOG_DEBUG, "TN_CMD: login refused, pausing %u ms\n", pause);
    if (pause) OS_SLEEP(static_cast<int>(pause / 10 ? pause / 10 : 1));
    out_text("\r\nUsername: ");
  }
  memset(s->line, 0, sizeof s->line);
}

// The MCI commands whose arguments are secrets (passwords, the PIN).
const char *const MCI_SECRET_COMMANDS[] = {"PASSWORD", "PIN_NUM"};

// The activity-log text of an MCI line: "<esc>" and the message, with the
// arguments of a command that carries a secret replaced by "****".
void mci_log_text(const char *message, char *out, size_t size) {
  snprintf(out, size, "<esc>%s", message);
  const char *word = strchr(message, '\\');
  if (!word) return;
  word++;
  size_t n = strcspn(word, "\\");
  for (const char *secret : MCI_SECRET_COMMANDS) {
    if (n == strlen(secret) && strncasecmp(word, secret, n) == 0) {
      snprintf(out, size, "<esc>%.*s\\****", int(word - message + n), message);
      return;
    }
  }
}

void handle_command_line(tn_session *s) {
  out_text("\r\n");
  if (strcasecmp(s->line, "QUIT") == 0) {
    s->ended = 1;
    return;
  }
  if (tn_cmd_dispatch(s->line, s) != 0) {
    if (s->line[0] == 0x1B) {
      char text[TN_CMD_LINE_MAX + 8];
      mci_log_text(s->line + 1, text, sizeof text);
      tn_cmd_log_activity(s, text);
      tn_cmd_mci(s->line + 1, TN_MCI_SOURCE_CONSOLE);
    } else if (file_cmd_dispatch(s->line, s) != 0) {
      FILE *out = out_stream();
      if (out) fprintf(out, "===> %s\r\n", s->line);
    }
  }
  FILE *out = out_stream();
  if (out) fflush(out);
  if (!s->passthrough && !s->ended) write_prompt();
}

void redraw_line(tn_session *s) {
  FILE *out = out_stream();
  if (!out) return;
  if (s->state == TN_STATE_PASSWORD) {
    fputs("\rPassword: ", out);
    for (int i = 0; i < s->line_len; i++) fputc('*', out);
  } else if (s->state == TN_STATE_USER) {
    fprintf(out, "\rUsername: %s", s->line);
  } else {
    fprintf(out, "\r%s%s", g_config.prompt, s->line);
  }
  fflush(out);
}

void echo_byte(tn_session *s, int b) {
  FILE *out = out_stream();
  if (!out) return;
  if (b == 8) {
    tn_echo_erase(s);
    return;
  }
  if (b < 32 || b > 126) return;
  if (s->echo_mode == 1 && (s->opt_echo == TN_OPT_AGREED || s->socket < 0))
    fputc(b, out);
  else if (s->echo_mode == 2)
    fputc('*', out);
  fflush(out);
}

// Line editing of one data byte.
void edit_byte(tn_session *s, session_extra *x, int b) {
  switch (b) {
    case 0:
      return;
    case 4:
      s->ended = 1;
      return;
    case 8:
      if (s->line_len > 0) {
        s->line[--s->line_len] = '\0';
        redraw_line(s);
      }
      return;
    case 10:
    case 13:
      if (s->line_len == 0) return;
      if (s->state == TN_STATE_USER)
        handle_user_name(s);
      else if (s->state == TN_STATE_PASSWORD)
        handle_password(s, x);
      else
        handle_command_line(s);
      s->line_len = 0;
      s->line[0] = '\0';
      return;
    default:
      if (s->line_len < TN_CMD_LINE_STORED) {
        s->line[s->line_len++] = static_cast<char>(b);
        s->line[s->line_len] = '\0';
      }
      return;
  }
}

// The next byte of an IAC sequence: waits a few ticks for it.
int sequence_byte(tn_session *s) {
  for (int i = 0; i < 10; i++) {
    int b = tn_read_byte(s);
    if (b >= 0 || b == -2) return b;
    OS_SLEEP(1);
  }
  return -1;
}

void log_session_event(tn_session *s, const char *what) {
  char peer[INET_ADDRSTRLEN];
  if (s->socket >= 0 && peer_address(s->socket, peer, sizeof peer) == 0)
    user_log_event(USERLOG_CONSOLE, s->user, "telnet session %s from %s", what, peer);
  else
    user_log_event(USERLOG_CONSOLE, s->user, "terminal session %s", what);
}

}  // namespace

void tn_cmd_say(const char *format, ...) {
  char text[320];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  FILE *out = OS_THREAD_STDOUT_GET();
  if (!out) out = stdout;
  fputs(text, out);
  fflush(out);
}

int tn_cmd_add(const char *name, tn_cmd_handler handler, const char *help) {
  os_irq_guard masked;
  table_init_locked();
  for (int i = 0; i < TN_CMD_TABLE_ROWS - 1; i++) {
    if (g_table[i].name == nullptr) {
      g_table[i] = {name, handler, help};
      g_table[i + 1].name = nullptr;
      return 1;
    }
  }
  logger_print(LOG_DEBUG, "TN_CMD: Table full; failed to add %s\n", name);
  return 0;
}

const tn_cmd_entry *tn_cmd_find(const char *name) {
  os_irq_guard masked;
  table_init_locked();
  for (int i = 0; i < TN_CMD_TABLE_ROWS && g_table[i].name; i++)
    if (strcasecmp(g_table[i].name, name) == 0) return &g_table[i];
  return nullptr;
}

const tn_cmd_entry *tn_cmd_row(int i) {
  table_init();
  if (i < 0 || i >= TN_CMD_TABLE_ROWS || !g_table[i].name) return nullptr;
  return &g_table[i];
}

void tn_cmd_log_activity(tn_session *session, const char *text) {
  char peer[INET_ADDRSTRLEN];
  const char *user = session && session->user[0] ? session->user : nullptr;
  if (session && peer_address(session->socket, peer, sizeof peer) == 0)
    user_log_event(USERLOG_CONSOLE, user, "\"%s\" %s", peer, text);
  else
    user_log_event(USERLOG_CONSOLE, user, "\"terminal\" %s", text);
}

int tn_cmd_dispatch(const char *line, tn_session *session) {
  if (!line || !session) return 1;
  table_init();
  FILE *out = out_stream();
  for (const tn_cmd_exact_entry *e = tn_cmd_exact_table; e->name; e++) {
    if (strcasecmp(line, e->name) != 0) continue;
    if (e->placeholder && added_row_named(e->name)) break;
    tn_cmd_log_activity(session, line);
    if (!e->handler) {
      logger_print(LOG_DEBUG, "TN_CMD: %s, NULL function pointer\n", e->name);
      return 0;
    }
    e->handler();
    if (out) fflush(out);
    return 0;
  }
  for (const tn_cmd_info_entry *e = tn_cmd_info_table; e->name; e++) {
    if (strcasecmp(line, e->name) != 0) continue;
    if (e->placeholder && added_row_named(e->name)) break;
    tn_cmd_log_activity(session, line);
    if (!e->handler) {
      logger_print(LOG_DEBUG, "TN_CMD: %s, NULL function pointer\n", e->name);
      return 0;
    }
    if (out) {
      e->handler(out);
      fflush(out);
    }
    return 0;
  }
  if (tn_basic_shell_flag) {
    for (const tn_cmd_info_entry *e = tn_cmd_basic_table; e->name; e++) {
      if (strcasecmp(line, e->name) != 0) continue;
      if (e->placeholder && added_row_named(e->name)) break;
      if (e->handler && out) {
        e->handler(out);
        fflush(out);
      }
      return 0;
    }
  }
  // A built-in row whose subsystem is not here gives way to a later row
  // that matches the line.
  tn_cmd_entry fallback{nullptr, nullptr, nullptr};
  tn_cmd_entry row{nullptr, nullptr, nullptr};
  for (int i = 0; i < TN_CMD_TABLE_ROWS; i++) {
    tn_cmd_entry r;
    {
      os_irq_guard masked;
      r = g_table[i];
    }
    if (!r.name) break;
    if (strncasecmp(line, r.name, strlen(r.name)) != 0) continue;
    if (r.handler == tn_cmd_row_not_available && i < TN_CMD_BUILTIN_ROWS) {
      if (!fallback.name) fallback = r;
      continue;
    }
    row = r;
    break;
  }
  if (!row.name) row = fallback;
  if (row.name) {
    tn_cmd_log_activity(session, line);
    if (!row.handler) {
      logger_print(LOG_DEBUG, "TN_CMD: %s, NULL function pointer\n", row.name);
      return 0;
    }
    if (line != session->line) {
      snprintf(session->line, sizeof session->line, "%s", line);
      session->line_len = static_cast<int>(strlen(session->line));
    }
    row.handler(session);
    if (out) fflush(out);
    return 0;
  }
  return 1;
}

void tn_cmd_welcome() {
  FILE *out = out_stream();
  if (!out) return;
  fprintf(out, "Welcome to the %s command line processor\r\n", g_config.product);
  fflush(out);
}

void tn_login_ops_set(const tn_login_ops *ops) { g_ops = ops ? ops : &STORE_OPS; }

const tn_login_ops *tn_login_ops_get() { return g_ops == &STORE_OPS ? nullptr : g_ops; }

int tn_engineering_mode() {
  if (g_engmode_forced >= 0) return g_engmode_forced;
  return safe_mode_reason != 0;
}

void tn_engineering_mode_force(int value) { g_engmode_forced = value < 0 ? -1 : (value != 0); }

void tn_cmd_set_idle_limit_ms(unsigned ms) { g_idle_limit_ms = ms ? ms : IDLE_LIMIT_MS; }

void tn_cmd_idle_suspend(int suspended) { g_idle_suspended = suspended; }

void tn_cmd_set_login_delay_ms(unsigned ms) { g_login_delay_ms = ms; }

int file_cmd_dispatch(const char *, tn_session *) { return 1; }

void process_telnet_requests(tn_session *s) {
  const bool serial = s->socket < 0;
  session_extra extra{};
  tn_drain_negotiation(s);
  tn_send_option(s, TN_OPTION_TTYPE, TN_DO, 0);
  if (FILE *out = out_stream()) fflush(out);
  tn_set_echo_mode(s, 1);
  tn_upload_reset(s);
  s->passthrough = 0;
  s->login_failures = 0;
  s->name_attempts = 0;
  s->user[0] = '\0';
  s->ended = 0;
  s->line_len = 0;
  s->line[0] = '\0';

  // A telnet session always logs in: a caller that asks for a session
  // already logged in (states 2 and 3) would hand every command to anyone
  // who connects.
  if (!serial && s->state != TN_STATE_USER && s->state != TN_STATE_PASSWORD) {
    logger_print(LOG_DEBUG, "TN_CMD: telnet session on socket %d starts at the login\n", s->socket);
    s->state = TN_STATE_USER;
  }
  if (s->state == TN_STATE_USER || s->state == TN_STATE_PASSWORD) {
    tn_cmd_welcome();
    if (g_ops->service_has_users(serial ? "Serial" : "Telnet")) {
      s->state = TN_STATE_USER;
      out_text("Username: ");
    } else if (serial && tn_engineering_mode()) {
      s->state = TN_STATE_LOGGED_IN;
      write_prompt();
    } else {
      // Without accounts for the service the console stays closed: it
      // would otherwise run every command for anyone who connects.
      out_text("No user accounts are set up for this console; access refused\r\n");
      logger_print(LOG_DEBUG, "TN_CMD: no %s users, session refused\n",
                   serial ? "Serial" : "Telnet");
      s->ended = 1;
    }
  } else if (s->state != TN_STATE_SILENT) {
    tn_cmd_welcome();
    write_prompt();
  }
  int was_logged_in = s->state >= TN_STATE_LOGGED_IN;
  if (was_logged_in && !s->ended) log_session_event(s, "started");

  logger_print(LOG_DEBUG, "TN_CMD: process telnet requests\n");
  unsigned interval = POLL_START_MS;
  uint32_t last_rx = timerfn_get_ms();
  int prev = -1;
  while (!s->ended) {
    if (!serial && OS_SOCK_IS_CONNECTED(s->socket) != 1) break;
    int b = tn_read_byte(s);
    if (b == -2) break;  // the peer closed the connection
    if (b < 0) {
      if (tn_upload_active(s)) tn_upload_poll(out_stream());
      uint32_t idle = timerfn_elapsed_ms(last_rx);
      if (!serial && !g_idle_suspended && idle >= g_idle_limit_ms) {
        logger_print(LOG_DEBUG, "TN_CMD: no data for %u seconds, closing server\n", idle / 1000);
        break;
      }
      OS_SLEEP(static_cast<int>(interval / 10 ? interval / 10 : 1));
      if (interval < POLL_MAX_MS) interval++;
      continue;
    }
    interval = POLL_START_MS;
    last_rx = timerfn_get_ms();
    int before = prev;
    prev = b;
    if (tn_upload_active(s)) {
      // The LF or NUL that follows the CR of the APP_LOAD line itself
      // belongs to that line, not to the file.
      if (tn_upload_received(s) == 0 && before == 13 && (b == 10 || b == 0)) continue;
      tn_upload_byte(b, out_stream());
      continue;
    }
    if (b == TN_IAC) {
      int cmd = sequence_byte(s);
      if (cmd == -2) break;
      if (cmd >= TN_WILL && cmd <= TN_DONT) {
        int opt = sequence_byte(s);
        if (opt >= 0) tn_handle_option(s, cmd, opt);
        continue;
      }
      if (cmd == TN_SB) {
        tn_read_suboption(s);
        continue;
      }
      if (cmd < 0) continue;
      b = cmd;
    }
    echo_byte(s, b);
    if (s->passthrough && s->passthrough_handler) {
      if (s->passthrough_handler(s, b) < 0) break;
    } else {
      edit_byte(s, &extra, b);
    }
    if (s->login_failures > MAX_ATTEMPTS || s->name_attempts > MAX_ATTEMPTS) break;
    if (!was_logged_in && s->state >= TN_STATE_LOGGED_IN) {
      was_logged_in = 1;
      log_session_event(s, "started");
    }
  }
  if (FILE *out = out_stream()) fflush(out);
  tn_upload_reset(s);
  if (serial)
    logger_print(LOG_DEBUG, "TN_CMD: exit serial process_telnet_requests\n");
  else
    logger_print(LOG_DEBUG, "TN_CMD: exit remote process_telnet_requests %d / %d\n", s->socket,
                 OS_SOCK_IS_CONNECTED(s->socket));
  log_session_event(s, "finished");
}
