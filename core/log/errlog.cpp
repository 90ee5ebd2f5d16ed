// The error log's tasks, its restart path and its system variables.
//
// Locking: interrupts masked guard the reset state (reset request, kept
// code, restart timer state, the done and restarted flags), since the
// restart timer's callback runs in the timer's deferred handler. g_pipe_lock
// guards the writer's descriptor of "/tool/pipe/errlog". The system
// variables' storage is this module's own: it writes its texts there
// directly (always leaving the last byte NUL) and announces them with
// sysvar_changed; the operator's texts arrive through the store.
#include "core/log/errlog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#include "config/sys_vars.h"
#include "core/log/errlog_private.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/timerfn.h"
#include "core/shutdown.h"
#include "core/tool/tool_dev.h"
#include "core/unit_opts.h"
#include "drivers/rtc_drv.h"
#include "fs/fs_posix.h"
#include "platform/restart.h"
#include "web/webapi.h"
#include "web/webproc.h"


namespace {

// Wake bits of the tasks' own event flags.
constexpr uint32_t EV_DATA = 0x2;
constexpr uint32_t EV_RESET = 0x4;
constexpr uint32_t EV_DONE = 0x8;
constexpr uint32_t EV_STOP = 0x80000000;
constexpr int POLL_TICKS = 50;  // a pipe written by others is looked at this often

errlog_settings g_settings = {
    .rotate = 1,
    .report_restart = 1,
    .report_error_codes = 0,
    .announce_restart = 1,
    .avr_supervisor = 0,
    .script_enabled = 0,
    .script_name = "",
};

struct errlog_task {
  const char *name;
  int priority;
  os_thread_entry_fn entry;
  os_thread record;
  void *stack;
  int running;
};

void ex_task_entry(int, void *);
void ex_handler_entry(int, void *);
void errlog_task_entry(int, void *);
void pump_task_entry(int which, void *);

constexpr int TASK_EXCEPTION = 0;
constexpr int TASK_HANDLER = 1;
constexpr int TASK_ERRLOG = 2;
constexpr int TASK_CONLOG = 3;
constexpr int TASK_AVRLOG = 4;
constexpr int TASKS = 5;

errlog_task g_tasks[TASKS] = {
    {"EXCEPTION_TASK", ERRLOG_TASK_PRIORITY, ex_task_entry, {}, nullptr, 0},
    {"EXCEPTION_HANDLER", ERRLOG_HANDLER_PRIORITY, ex_handler_entry, {}, nullptr, 0},
    {"ERRLOG", ERRLOG_TASK_PRIORITY, errlog_task_entry, {}, nullptr, 0},
    {"CONLOG", ERRLOG_TASK_PRIORITY, pump_task_entry, {}, nullptr, 0},
    {"AVRLOG", ERRLOG_TASK_PRIORITY, pump_task_entry, {}, nullptr, 0},
};

// The pipes the pump tasks copy, and their files.
struct pump {
  const char *pipe;
  const char *file;
  os_event_flag wake;
};
pump g_pumps[2] = {
    {ERRLOG_CONNECT_PIPE, "conlog.txt", {}},
    {ERRLOG_AVR_PIPE, "avrlog.txt", {}},
};

int g_started = 0;
os_event_flag g_exc_ev;      // "EXC_EV"
os_event_flag g_handler_ev;  // "EXC_HANDLER"
os_event_flag g_log_ev;      // "ERRLOG_EV"
os_interrupt g_ex_hisr;
os_timer g_restart_timer;
int g_reset_wait_ticks = 60 * OS_TICKS_PER_SECOND;

// Interrupts masked guard these.
int32_t g_reset_request = -1;
int32_t g_kept_code = -1;
int g_timer_running = 0;
int32_t g_timer_remaining = 0;
int g_log_done = 0;
int g_restarted = 0;

std::mutex g_pipe_lock;
int g_pipe_fd = -1;
// Bytes errlog_print queued and bytes the ERRLOG task appended (tests).
uint64_t g_bytes_sent = 0;
uint64_t g_bytes_appended = 0;

// System variables.
bool g_sysvars_registered = false;
bool g_once_registered = false;
int32_t sv_restart_required = 0;
int32_t sv_restart_cancel_timer = 0;
int32_t sv_restart_var = 0;
char sv_last_restart_warning[ERRLOG_WARNING_LEN];
char sv_restart_string[ERRLOG_WARNING_LEN];
char sv_last_critical_warning[ERRLOG_CRITICAL_LEN];
char sv_opname[ERRLOG_OPNAME_LEN];
char sv_code[ERRLOG_CODE_LEN];
char sv_comment[ERRLOG_COMMENT_LEN];

void store_text(char *dst, int size, const char *name, const char *text) {
  // Never touches the last byte, so a reader always finds the end.
  char tmp[ERRLOG_COMMENT_LEN];
  snprintf(tmp, sizeof tmp, "%s", text ? text : "");
  int n = int(strnlen(tmp, size_t(size - 1)));
  memcpy(dst, tmp, size_t(n));
  dst[n] = 0;
  if (g_sysvars_registered) sysvar_changed(name);
}

void store_int(int32_t *dst, const char *name, int32_t value) {
  __atomic_store_n(dst, value, __ATOMIC_RELEASE);
  if (g_sysvars_registered) sysvar_changed(name);
}

int restart_delay_seconds() {
  int32_t d = __atomic_load_n(&sv_restart_cancel_timer, __ATOMIC_ACQUIRE);
  if (d < 0) return 0;
  return d > ERRLOG_RESTART_DELAY_MAX ? ERRLOG_RESTART_DELAY_MAX : int(d);
}

void set_reset_request(int32_t code) {
  {
    os_irq_guard masked;
    g_reset_request = code;
  }
  if (g_started) {
    os_event_flag_set(&g_handler_ev, EV_RESET, OS_FLAG_OR);
    os_event_flag_set(&g_log_ev, EV_RESET, OS_FLAG_OR);
  }
}

// The restart timer, every 500 ms while armed.
void restart_timer_step(void *, timerfn_desc *) {
  int32_t fire = -1;
  {
    os_irq_guard masked;
    if (!g_timer_running) return;
    g_timer_remaining -= ERRLOG_TIMER_STEP_MS;
    if (g_timer_remaining > 0) return;
    g_timer_running = 0;
    g_timer_remaining = 0;
    fire = g_kept_code;
    g_kept_code = -1;
  }
  os_timer_disable(&g_restart_timer);
  if (fire >= 0) set_reset_request(fire);
}

// Arms (or re-arms) the timer for ms; 0, or -1 when it could not start.
int arm_restart_timer(int32_t ms) {
  if (g_restart_timer.magic != OS_TIMER_MAGIC) return -1;
  {
    os_irq_guard masked;
    g_timer_remaining = ms;
    g_timer_running = 1;
  }
  if (os_timer_enable(&g_restart_timer) != 0) {
    os_irq_guard masked;
    g_timer_running = 0;
    return -1;
  }
  return 0;
}

void stop_restart_timer() {
  {
    os_irq_guard masked;
    g_timer_running = 0;
    g_timer_remaining = 0;
  }
  if (g_restart_timer.magic == OS_TIMER_MAGIC) os_timer_disable(&g_restart_timer);
}

int open_writer_locked() {
  if (g_pipe_fd < 0) g_pipe_fd = tool_open(ERRLOG_PIPE, TOOL_O_WRONLY);
  return g_pipe_fd;
}

void ex_hisr_dsr(int, void *) {
  logger_print(LOG_DEBUG, "ERRLOG: exception HISR\n");
  os_event_flag_set(&g_exc_ev, ERRLOG_EXC_BIT, OS_FLAG_OR);
}

void ex_task_entry(int, void *) {
  for (;;) {
    uint32_t got = 0;
    OS_EVENT_FLAG_WAIT(&g_exc_ev, ERRLOG_EXC_BIT | EV_STOP, OS_FLAG_ANY | OS_FLAG_CONSUME, &got);
    if (got & EV_STOP) break;
    uint32_t bits = get_system_exception();
    if (bits) errlog_handle_requests(bits);
  }
  OS_THREAD_AWAIT_DELETION();
}

void ex_handler_entry(int, void *) {
  for (;;) {
    uint32_t got = 0;
    OS_EVENT_FLAG_TIMEDWAIT(&g_handler_ev, EV_RESET | EV_STOP, OS_FLAG_ANY | OS_FLAG_CONSUME, &got,
                            OS_TICKS_PER_SECOND);
    if (got & EV_STOP) break;
    int32_t code;
    int done;
    {
      os_irq_guard masked;
      code = g_reset_request;
      done = g_log_done;
    }
    if (code < 0) continue;
    bool timed_out = false;
    if (!done) {
      uint32_t bits = 0;
      int r = OS_EVENT_FLAG_TIMEDWAIT(&g_handler_ev, EV_DONE | EV_STOP, OS_FLAG_ANY, &bits,
                                      g_reset_wait_ticks);
      if (bits & EV_STOP) break;
      os_irq_guard masked;
      timed_out = r != OS_OK && !g_log_done;
    }
    logger_set_priority(2);
    if (timed_out)
      logger_print(LOG_DEBUG, "ERRLOG: SYSTEM EXCEPTION %d CAUSED RESET (REQUEST TIMEOUT!)\n",
                   int(code));
    else
      logger_print(LOG_DEBUG, "ERRLOG: SYSTEM EXCEPTION %d CAUSED RESET\n", int(code));
    rtc_drv_write_var(RTC_VAR_RESTART_CAUSE, uint32_t(code));
    logger_print(LOG_DEBUG, "ERRLOG: updated RTC restart variable, continue system reset\n");
    OS_SLEEP(2);
    logger_flush(2000);
    {
      os_irq_guard masked;
      g_restarted = 1;
    }
    os_board_restart("system exception");
    break;  // only a test's board hook comes back here
  }
  OS_THREAD_AWAIT_DELETION();
}

void errlog_task_entry(int, void *) {
  errlog_write_start_record();
  int fd = tool_open(ERRLOG_PIPE, TOOL_O_RDONLY);
  char buf[ERRLOG_PIPE_CHUNK];
  for (;;) {
    int n = fd >= 0 ? tool_read(fd, buf, sizeof buf) : -1;
    if (n > 0) {
      errlog_append(buf, n);
      __atomic_add_fetch(&g_bytes_appended, uint64_t(n), __ATOMIC_RELEASE);
      continue;
    }
    int32_t request;
    {
      os_irq_guard masked;
      request = g_reset_request;
    }
    if (request >= 0) {
      if (n < 0) {
        char line[80];
        int len = snprintf(line, sizeof line, "ERRLOG log_pipe error, reset request(%d)\n",
                           int(request));
        errlog_append(line, len);
      }
      errlog_write_halt_record();
      {
        os_irq_guard masked;
        g_log_done = 1;
      }
      os_event_flag_set(&g_handler_ev, EV_DONE, OS_FLAG_OR);
      break;
    }
    if (fd < 0) fd = tool_open(ERRLOG_PIPE, TOOL_O_RDONLY);
    uint32_t got = 0;
    OS_EVENT_FLAG_TIMEDWAIT(&g_log_ev, EV_DATA | EV_RESET | EV_STOP, OS_FLAG_ANY | OS_FLAG_CONSUME,
                            &got, POLL_TICKS);
    if (got & EV_STOP) break;
  }
  if (fd >= 0) tool_close(fd);
  OS_THREAD_AWAIT_DELETION();
}

void pump_task_entry(int which, void *) {
  pump &p = g_pumps[which];
  int fd = tool_open(p.pipe, TOOL_O_RDONLY);
  char buf[ERRLOG_PIPE_CHUNK];
  for (;;) {
    int n = fd >= 0 ? tool_read(fd, buf, sizeof buf) : -1;
    if (n > 0) {
      errlog_append_named(p.file, buf, n);
      continue;
    }
    if (fd < 0) fd = tool_open(p.pipe, TOOL_O_RDONLY);
    uint32_t got = 0;
    OS_EVENT_FLAG_TIMEDWAIT(&p.wake, EV_STOP, OS_FLAG_ANY | OS_FLAG_CONSUME, &got, POLL_TICKS);
    if (got & EV_STOP) break;
  }
  if (fd >= 0) tool_close(fd);
  OS_THREAD_AWAIT_DELETION();
}

void start_task(int index, int arg) {
  errlog_task &t = g_tasks[index];
  if (!t.stack) t.stack = os_mem_alloc(ERRLOG_TASK_STACK);
  if (!t.stack) {
    logger_print(LOG_DEBUG, "ERRLOG: no memory for the %s stack\n", t.name);
    platform_exit(EXIT_NO_TASK_MEMORY);
  }
  if (OS_THREAD_CREATE(&t.record, t.name, t.entry, arg, nullptr, t.stack, ERRLOG_TASK_STACK,
                       t.priority) != OS_OK) {
    logger_print(LOG_DEBUG, "ERRLOG: failed to start %s\n", t.name);
    platform_exit(EXIT_TASK_NOT_CREATED);
  }
  t.running = 1;
}

void comment_reply(intptr_t, int, int, int) {
  char op[ERRLOG_OPNAME_LEN], code[ERRLOG_CODE_LEN], comment[ERRLOG_COMMENT_LEN];
  errlog_clean_text(op, sizeof op, sv_opname, 0);
  errlog_clean_text(code, sizeof code, sv_code, 0);
  errlog_clean_text(comment, sizeof comment, sv_comment, 0);
  errlog_print("System-Status: Reply received from operator %s, cause code %s, %s", op, code,
               comment);
  if (strcasecmp(code, "cca") != 0 && strcasecmp(code, "pca") != 0)
    logger_print(LOG_DEBUG, "ERRLOG: operator cause code %s for the alarm reports\n", code);
}

void register_sysvars() {
  if (g_sysvars_registered) return;
  constexpr uint32_t TEXT = SV_STRING | SV_NO_STORE;
  sv_create_system("restart_required", SV_INT | SV_NO_STORE, &sv_restart_required, 4, 1, nullptr, 0);
  sv_create_system("restart_cancel_timer", SV_INT, &sv_restart_cancel_timer, 4, 1, nullptr, 0);
  sv_create_system("last_restart_warning", TEXT, sv_last_restart_warning, ERRLOG_WARNING_LEN, 1,
                   nullptr, 0);
  sv_create_system("restart_var", SV_INT | SV_NO_STORE, &sv_restart_var, 4, 1, nullptr, 0);
  sv_create_system("restart_string", TEXT, sv_restart_string, ERRLOG_WARNING_LEN, 1, nullptr, 0);
  sv_create_system("last_critical_warning", TEXT, sv_last_critical_warning, ERRLOG_CRITICAL_LEN, 1,
                   nullptr, 0);
  sv_create_system("opname$", TEXT, sv_opname, ERRLOG_OPNAME_LEN, 1, nullptr, 0);
  sv_create_system("code$", TEXT, sv_code, ERRLOG_CODE_LEN, 1, nullptr, 0);
  sv_create_system("comment$", TEXT, sv_comment, ERRLOG_COMMENT_LEN, 1, comment_reply, 0);
  g_sysvars_registered = true;
}

int32_t write_halt_hook(int32_t value) {
  if (g_started) {
    int done;
    {
      os_irq_guard masked;
      done = g_log_done;
    }
    if (!done) errlog_write_halt_record();
  }
  return value;
}

void check_script() {
  if (!g_settings.script_enabled) return;
  char name[64], path[128];
  snprintf(name, sizeof name, "%s", g_settings.script_name[0] ? g_settings.script_name : "system");
  snprintf(path, sizeof path, "/%s/basic/%s.bas", errlog_log_drive(), name);
  fs_stat_rec st;
  if (fs_posix_stat(path, &st) != 0) {
    logger_print(LOG_DEBUG, "ERRLOG: script disabled, <%s> not found\n", path);
    g_settings.script_enabled = 0;
  }
}

}  // namespace

// ---- interface -------------------------------------------------------------------

errlog_settings *errlog_get_settings() { return &g_settings; }

const char *errlog_status_text() {
  return sv_last_critical_warning[0] ? sv_last_critical_warning : "OK";
}

int errlog_started() { return g_started; }

int errlog_init() {
  if (g_started) return -1;
  if (OS_EVENT_FLAG_CREATE(&g_exc_ev, "EXC_EV") != OS_OK ||
      OS_EVENT_FLAG_CREATE(&g_handler_ev, "EXC_HANDLER") != OS_OK ||
      OS_EVENT_FLAG_CREATE(&g_log_ev, "ERRLOG_EV") != OS_OK ||
      OS_EVENT_FLAG_CREATE(&g_pumps[0].wake, "CONLOG_EV") != OS_OK ||
      OS_EVENT_FLAG_CREATE(&g_pumps[1].wake, "AVRLOG_EV") != OS_OK) {
    logger_print(LOG_DEBUG, "ERRLOG: Error creating event flag EXC_EV \n");
    platform_exit(EXIT_TASK_NOT_CREATED);
  }
  if (OS_INTERRUPT_CREATE(&g_ex_hisr, "ex_hisr", -1, 0, nullptr, ex_hisr_dsr, nullptr) != OS_OK)
    logger_print(LOG_DEBUG, "ERRLOG: ERROR creating ex_hisr\n");
  {
    os_irq_guard masked;
    g_reset_request = -1;
    g_kept_code = -1;
    g_timer_running = 0;
    g_timer_remaining = 0;
    g_log_done = 0;
    g_restarted = 0;
  }
  OS_TIMER_CREATE(&g_restart_timer, "restart_timer", restart_timer_step, nullptr,
                  ERRLOG_TIMER_STEP_MS, ERRLOG_TIMER_STEP_MS, 0, OS_TIMER_DEFERRED);
  register_sysvars();
  if (!g_once_registered) {
    static const char *names[] = {"response", "time", nullptr};
    static const char *defaults[] = {"", "0", nullptr};
    if (webproc_register_cgi("restart_response.cgi", restart_cgi, names, defaults) != 0)
      logger_print(LOG_DEBUG, "ERRLOG: error adding restart_response.cgi\n");
    shutdown_hook_add(write_halt_hook);
    g_once_registered = true;
  }
  {
    std::lock_guard<std::mutex> g(g_pipe_lock);
    open_writer_locked();
  }
  // Until the drives are mounted the log drive is a folder of the data
  // directory, so no start record is lost.
  std::error_code ec;
  std::filesystem::path host =
      std::filesystem::absolute(g_unit_options.data_dir + "/" + errlog_log_drive(), ec);
  if (!ec) errlog_back_log_drive(host.c_str());
  g_started = 1;
  start_task(TASK_EXCEPTION, 0);
  start_task(TASK_HANDLER, 0);
  start_task(TASK_ERRLOG, 0);
  start_task(TASK_CONLOG, 0);
  if (g_settings.avr_supervisor) start_task(TASK_AVRLOG, 1);
  check_script();
  os_exception_handling_enable(&g_ex_hisr);
  return 0;
}

void errlog_print(const char *format, ...) {
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_ISR) {
    logger_print(LOG_DEBUG, "ERRLOG: line for log.txt at interrupt level dropped\n");
    return;
  }
  char line[ERRLOG_LINE_MAX];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > int(sizeof line) - 48) n = int(sizeof line) - 48;
  char when[48];
  errlog_time_text(when, sizeof when, errlog_now(), 1);
  n += snprintf(line + n, sizeof line - size_t(n), " %s %+05d\r\n", when, errlog_offset_now());
  if (n >= int(sizeof line)) n = int(sizeof line) - 1;
  int written;
  {
    std::lock_guard<std::mutex> g(g_pipe_lock);
    int fd = open_writer_locked();
    written = fd >= 0 ? tool_write(fd, line, n) : -1;
    if (written > 0) __atomic_add_fetch(&g_bytes_sent, uint64_t(written), __ATOMIC_RELEASE);
  }
  if (written != n) logger_print(LOG_DEBUG, "ERRLOG: line for log.txt lost (pipe %d)\n", written);
  if (g_started) os_event_flag_set(&g_log_ev, EV_DATA, OS_FLAG_OR);
}

void critical_system_warning(const char *text) {
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_ISR) {
    logger_print(LOG_DEBUG,
                 "ERRLOG: critical_system_warning() in LISR context, cannot add warning to log.txt\n");
    return;
  }
  errlog_print("System-Exception : %s", text ? text : "");
  store_text(sv_last_critical_warning, ERRLOG_CRITICAL_LEN, "last_critical_warning", text);
}

void critical_restart_warning(int code, const char *text) {
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_ISR) {
    logger_print(LOG_DEBUG,
                 "ERRLOG: critical_restart_warning() in LISR context, cannot add warning to "
                 "log.txt\n");
    return;
  }
  errlog_print("System-Exception : %d %s", code, text ? text : "");
  char clean[ERRLOG_WARNING_LEN];
  errlog_clean_text(clean, sizeof clean, text, 1);
  char dialog[ERRLOG_WARNING_LEN * 2];
  snprintf(dialog, sizeof dialog, "{code:%d,description:\"%s\",butt_ok:true,butt_cancel:true}", code,
           clean);
  store_text(sv_last_restart_warning, ERRLOG_WARNING_LEN, "last_restart_warning", dialog);
}

int errlog_handle_requests(uint32_t bits) {
  const int delay = restart_delay_seconds();
  int32_t code = -1;
  uint32_t left = bits;
  for (const errlog_request_row &row : errlog_request_table) {
    if (!(bits & row.bit)) continue;
    left &= ~row.bit;
    if (row.code < 0) {
      critical_system_warning(row.text);
      continue;
    }
    if (delay)
      critical_restart_warning(row.code, row.request_text);
    else
      critical_system_warning(row.text);
    code = row.code;
  }
  for (uint32_t bit = 1; left; bit <<= 1) {
    if (!(left & bit)) continue;
    left &= ~bit;
    errlog_print("System-Exception : Unknown System-Exception bit mask %08lX", (unsigned long)bit);
  }
  if (code < 0) return -1;
  if (g_settings.announce_restart)
    store_int(&sv_restart_required, "restart_required", 1);
  else
    __atomic_store_n(&sv_restart_required, 1, __ATOMIC_RELEASE);
  if (delay) {
    {
      os_irq_guard masked;
      g_kept_code = code;
    }
    if (arm_restart_timer(int32_t(delay) * 1000) == 0) return code;
    logger_print(LOG_DEBUG, "ERRLOG: failed to start reset timer, restart now\n");
    {
      os_irq_guard masked;
      g_kept_code = -1;
    }
  } else {
    logger_print(LOG_DEBUG, "ERRLOG: ex_task - reset request %d\n", int(code));
  }
  set_reset_request(code);
  return code;
}

int errlog_restart_response(const char *response, const char *time_text) {
  char r[16];
  int n = 0;
  for (const char *p = response ? response : ""; *p && n < int(sizeof r) - 1; p++)
    r[n++] = char(tolower(static_cast<unsigned char>(*p)));
  r[n] = 0;
  // The time must be a plain number of seconds within a day.
  const char *t = time_text && *time_text ? time_text : "0";
  char *end = nullptr;
  long seconds = strtol(t, &end, 10);
  if (!isdigit(static_cast<unsigned char>(t[0])) || *end || seconds < 0 ||
      seconds > ERRLOG_RESTART_DELAY_MAX) {
    char clean[32];
    errlog_clean_text(clean, sizeof clean, t, 0);
    logger_print(LOG_DEBUG, "ERRLOG: restart_cgi: refused time %s\n", clean);
    return -1;
  }
  logger_print(LOG_DEBUG, "ERRLOG: restart_cgi: response=%s, time=%d\n", r, int(seconds));
  int running;
  int32_t kept;
  {
    os_irq_guard masked;
    running = g_timer_running;
    kept = g_kept_code;
  }
  if (strcmp(r, "ok") == 0) {
    if (!running) {
      errlog_print("System-Exception: User accepted restart but restart timer not running");
      return 0;
    }
    stop_restart_timer();
    {
      os_irq_guard masked;
      g_kept_code = -1;
    }
    errlog_print("System-Exception: User accepted restart %d", int(kept));
    if (kept >= 0) set_reset_request(kept);
    return 0;
  }
  if (strcmp(r, "cancel") == 0) {
    if (!running) {
      errlog_print("System-Exception: User cancelled restart but restart timer not running");
      return 0;
    }
    stop_restart_timer();
    {
      os_irq_guard masked;
      g_kept_code = -1;
    }
    store_int(&sv_restart_required, "restart_required", 0);
    errlog_print("System-Exception: User cancelled restart");
    return 0;
  }
  if (strcmp(r, "reset") == 0) {
    if (!running) {
      errlog_print("System-Exception: User reset the restart timer but restart timer not running");
      return 0;
    }
    if (seconds == 0) {
      // No time left: the restart goes ahead at once.
      stop_restart_timer();
      {
        os_irq_guard masked;
        g_kept_code = -1;
      }
      errlog_print("System-Exception: User reset the restart timer to %d seconds", 0);
      if (kept >= 0) set_reset_request(kept);
      return 0;
    }
    {
      os_irq_guard masked;
      g_timer_remaining = int32_t(seconds) * 1000;
    }
    errlog_print("System-Exception: User reset the restart timer to %d seconds", int(seconds));
    return 0;
  }
  char clean[16];
  errlog_clean_text(clean, sizeof clean, r, 0);
  logger_print(LOG_DEBUG, "ERRLOG: unrecognised response from user %s", clean);
  return -1;
}

void restart_cgi(int socket, int argc, char **argv) {
  const char *response = argc > 0 && argv ? argv[0] : "";
  const char *time_text = argc > 1 && argv ? argv[1] : "0";
  int rc = errlog_restart_response(response, time_text);
  if (socket < 0) return;
  if (rc != 0) {
    http_send_status(socket, HTTP_STATUS_BAD_REQUEST);
    return;
  }
  static const char body[] = "OK\r\n";
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  snprintf(header.content_type, sizeof header.content_type, "text/plain");
  header.content_length = int32_t(sizeof body - 1);
  if (http_send_response_header(socket, &header) == 0) http_put_line(socket, body, int(sizeof body - 1));
}

int32_t errlog_reset_request() {
  os_irq_guard masked;
  return g_reset_request;
}

int32_t errlog_kept_code() {
  os_irq_guard masked;
  return g_kept_code;
}

int errlog_restart_timer_running() {
  os_irq_guard masked;
  return g_timer_running;
}

int32_t errlog_restart_timer_remaining_ms() {
  os_irq_guard masked;
  return g_timer_remaining;
}

int errlog_restarted() {
  os_irq_guard masked;
  return g_restarted;
}

void errlog_camera_fail(int camera) { errlog_print("System-Exception: Camera fail %d", camera); }
void errlog_camera_restore(int camera) {
  errlog_print("System-Exception: Camera restore %d", camera);
}

// ---- tests ---------------------------------------------------------------------------

void errlog_set_reset_wait_ticks(int ticks) {
  if (ticks > 0) g_reset_wait_ticks = ticks;
}

int errlog_flush_for_test(int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (__atomic_load_n(&g_bytes_appended, __ATOMIC_ACQUIRE) >=
        __atomic_load_n(&g_bytes_sent, __ATOMIC_ACQUIRE))
      return 0;
    os_event_flag_set(&g_log_ev, EV_DATA, OS_FLAG_OR);
    OS_SLEEP(1);
  }
  return -1;
}

void errlog_stop_for_test() {
  if (!g_started) return;
  os_exception_handling_enable(nullptr);
  stop_restart_timer();
  os_timer_delete(&g_restart_timer);
  os_event_flag_set(&g_exc_ev, EV_STOP, OS_FLAG_OR);
  os_event_flag_set(&g_handler_ev, EV_STOP, OS_FLAG_OR);
  os_event_flag_set(&g_log_ev, EV_STOP, OS_FLAG_OR);
  os_event_flag_set(&g_pumps[0].wake, EV_STOP, OS_FLAG_OR);
  os_event_flag_set(&g_pumps[1].wake, EV_STOP, OS_FLAG_OR);
  for (errlog_task &t : g_tasks) {
    if (!t.running) continue;
    if (OS_THREAD_DELETE_WAIT(&t.record, 5 * OS_TICKS_PER_SECOND) != 0)
      logger_print(LOG_DEBUG, "ERRLOG: %s did not stop\n", t.name);
    t.running = 0;
  }
  os_interrupt_flush();
  {
    std::lock_guard<std::mutex> g(g_pipe_lock);
    if (g_pipe_fd >= 0) tool_close(g_pipe_fd);
    g_pipe_fd = -1;
    g_bytes_sent = 0;
    g_bytes_appended = 0;
  }
  os_event_flag_delete(&g_exc_ev);
  os_event_flag_delete(&g_handler_ev);
  os_event_flag_delete(&g_log_ev);
  os_event_flag_delete(&g_pumps[0].wake);
  os_event_flag_delete(&g_pumps[1].wake);
  {
    os_irq_guard masked;
    g_reset_request = -1;
    g_kept_code = -1;
    g_log_done = 0;
    g_restarted = 0;
  }
  sv_restart_required = 0;
  sv_last_critical_warning[0] = 0;
  sv_last_restart_warning[0] = 0;
  g_started = 0;
}
