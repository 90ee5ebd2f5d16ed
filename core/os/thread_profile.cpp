// The thread profiler's table, sampler, report and task.
#include "core/os/thread_profile.h"

#include <pthread.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/os/ztthread.h"

namespace {

struct profile_row {
  os_thread *thread;  // NULL: free row
  uint32_t *counts;   // THREAD_PROFILE_POINTS counters
  uint32_t total;
  int point;
  uint64_t cpu_start_us;
};

profile_row g_rows[THREAD_PROFILE_ROWS];
int g_enabled = 0;
uint64_t g_run_start_ms = 0;
bool g_initialised = false;
os_event_flag g_event;  // "profile_event"

uint64_t cpu_us(os_thread *t) {
  clockid_t cid;
  struct timespec ts;
  if (!t || pthread_getcpuclockid(t->handle, &cid) != 0 || clock_gettime(cid, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

profile_row *row_of(os_thread *t) {
  for (profile_row &r : g_rows)
    if (t && r.thread == t) return &r;
  return nullptr;
}

// Writes one report line to the stream, or to the log with the prefix.
void out(FILE *stream, const char *text) {
  if (stream)
    fputs(text, stream);
  else
    logger_print(LOG_DEBUG, "THREAD_PROFILE: %s", text);
}

void start_run() {
  uint64_t now = timerfn_get_ms64();
  os_irq_guard masked;
  for (profile_row &r : g_rows) {
    if (!r.thread) continue;
    r.cpu_start_us = cpu_us(r.thread);
    r.total = 0;
    memset(r.counts, 0, sizeof(uint32_t) * THREAD_PROFILE_POINTS);
  }
  g_run_start_ms = now;
  g_enabled = 1;
}

void profile_command(tn_session *session) {
  char word[32] = "", arg[64] = "";
  if (session) sscanf(session->line, "%31s %63s", word, arg);
  thread_profile_report(arg, OS_THREAD_STDOUT_GET());
}

void profile_thread_entry(int, void *) {
  for (;;) {
    uint32_t bits = 0;
    OS_EVENT_FLAG_WAIT(&g_event, THREAD_PROFILE_RESTART_BIT | THREAD_PROFILE_REPORT_BIT,
                       OS_FLAG_ANY | OS_FLAG_CONSUME, &bits);
    if (bits & THREAD_PROFILE_RESTART_BIT) {
      thread_profile_report("off", nullptr);
      thread_profile_report(nullptr, nullptr);
    }
    if (bits & THREAD_PROFILE_REPORT_BIT) thread_profile_report(nullptr, nullptr);
    uint32_t line = 0;
    char file[TIMERFN_FILE_MAX];
    if (timerfn_sec_callback_running(&line, file, sizeof file) == 0)
      logger_print(LOG_DEBUG, "THREAD_PROFILE: one_sec_tick() running attachment %s %d\n", file,
                   int(line));
  }
}

}  // namespace

int thread_profile_init() {
  if (g_initialised) return 0;
  tn_cmd_add("PROFILE",
             profile_command,
             "Thread profile: \"profile off\", \"profile all\", \"profile <name>\", \"profile\"\r\n");
  if (OS_EVENT_FLAG_CREATE(&g_event, "profile_event") != OS_OK) return -1;
  if (timerfn_add_tick_callback(thread_profile_sample) != 0)
    logger_print(LOG_DEBUG, "THREAD_PROFILE: no millisecond sampler\n");
  if (!ztthread_create("profile_thread", profile_thread_entry, 0, nullptr, THREAD_PROFILE_STACK,
                       THREAD_PROFILE_PRIORITY))
    return -1;
  g_initialised = true;
  return 0;
}

int thread_profile_attach() {
  os_thread *self = OS_THREAD_CURRENT_POINTER();
  if (!self) return -1;
  auto *counts = static_cast<uint32_t *>(os_mem_alloc(sizeof(uint32_t) * THREAD_PROFILE_POINTS));
  if (!counts) {
    logger_print(LOG_DEBUG, "THREAD_PROFILE: Malloc fail\n");
    return -1;
  }
  memset(counts, 0, sizeof(uint32_t) * THREAD_PROFILE_POINTS);
  uint64_t start = cpu_us(self);
  {
    os_irq_guard masked;
    if (!row_of(self)) {
      for (profile_row &r : g_rows) {
        if (r.thread) continue;
        r = profile_row{self, counts, 0, 0, start};
        return 0;
      }
    }
  }
  os_mem_free(counts);
  return -1;
}

int thread_profile_detach() {
  uint32_t *counts = nullptr;
  {
    os_irq_guard masked;
    profile_row *r = row_of(OS_THREAD_CURRENT_POINTER());
    if (!r) return -1;
    counts = r->counts;
    *r = profile_row{};
  }
  os_mem_free(counts);
  return 0;
}

int thread_profile_set_point(int point) {
  if (point < 0 || point >= THREAD_PROFILE_POINTS) return -1;
  os_irq_guard masked;
  profile_row *r = row_of(OS_THREAD_CURRENT_POINTER());
  if (!r) return -1;
  int previous = r->point;
  r->point = point;
  return previous;
}

void thread_profile_sample(uint32_t) {
  os_irq_guard masked;
  if (!g_enabled) return;
  for (profile_row &r : g_rows) {
    if (!r.thread) continue;
    r.counts[r.point]++;
    r.total++;
  }
}

int thread_profile_enabled() {
  os_irq_guard masked;
  return g_enabled;
}

void thread_profile_report(const char *argument, FILE *stream) {
  const char *arg = argument ? argument : "";
  const bool all = strcasecmp(arg, "all") == 0;
  const bool off = strcasecmp(arg, "off") == 0;
  const bool named = *arg && !all && !off;
  char line[160];
  if (thread_profile_enabled()) {
    profile_row copy[THREAD_PROFILE_ROWS];
    uint32_t counts[THREAD_PROFILE_ROWS][THREAD_PROFILE_POINTS];
    uint64_t start;
    {
      os_irq_guard masked;
      g_enabled = 0;
      start = g_run_start_ms;
      for (int i = 0; i < THREAD_PROFILE_ROWS; i++) {
        copy[i] = g_rows[i];
        if (g_rows[i].thread) memcpy(counts[i], g_rows[i].counts, sizeof counts[i]);
      }
    }
    // Every millisecond of the run is one sample of some thread (idle included).
    uint64_t elapsed_us = (timerfn_get_ms64() - start) * 1000u;
    if (elapsed_us == 0) elapsed_us = 1;
    out(stream, "load    prio task\r\n");
    int listed_rows = 0;
    for (int i = 0; i < THREAD_PROFILE_ROWS; i++) {
      const profile_row &r = copy[i];
      if (!r.thread) continue;
      // A thread that ended without detaching has no valid record left.
      const char *name = os_thread_record_name(r.thread);
      if (!name) continue;
      listed_rows++;
      uint64_t used = cpu_us(r.thread) - r.cpu_start_us;
      uint64_t load = used * 10000u / elapsed_us;
      if (load > 10000) load = 10000;
      if (named && strcasecmp(name, arg) != 0) continue;
      if (!all && !named && load == 0) continue;
      snprintf(line, sizeof line, "%2.2d.%2.2d%%  %02d/%02d   %s\r\n", int(load / 100),
               int(load % 100), r.thread->priority, r.thread->priority, name);
      out(stream, line);
      uint32_t sum = 0;
      for (int p = 0; p < THREAD_PROFILE_POINTS && sum < r.total; p++) {
        if (!counts[i][p]) continue;
        sum += counts[i][p];
        uint32_t share = uint32_t(uint64_t(counts[i][p]) * 10000u / r.total);
        snprintf(line, sizeof line, "\tState %d: %2.2d.%2.2d%%\r\n", p, int(share / 100),
                 int(share % 100));
        out(stream, line);
      }
    }
    {
      os_irq_guard masked;
      for (profile_row &r : g_rows) {
        if (!r.thread) continue;
        r.total = 0;
        memset(r.counts, 0, sizeof(uint32_t) * THREAD_PROFILE_POINTS);
      }
    }
    if (!all) {
      snprintf(line, sizeof line, "%d tasks, use PROFILE ALL to list all tasks\r\n", listed_rows);
      out(stream, line);
    }
  }
  if (off) {
    out(stream, "Disabling profile\r\n");
    return;
  }
  out(stream, "Initialising counters for profile run\r\n");
  start_run();
}

void thread_profile_request_restart() {
  if (g_initialised) os_event_flag_set(&g_event, THREAD_PROFILE_RESTART_BIT, OS_FLAG_OR);
}

void thread_profile_request_report() {
  if (g_initialised) os_event_flag_set(&g_event, THREAD_PROFILE_REPORT_BIT, OS_FLAG_OR);
}
