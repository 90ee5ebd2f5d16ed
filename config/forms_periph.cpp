// The peripheral forms of the system variable store (see config/forms.h):
// one record per group naming its peripheral and its read function, the
// selected unit, write requests counted down to PSV_TASK, and the writing,
// applying and loading of the peripheral forms.
//
// A write request (a change of a storable peripheral variable, or
// sysvar_peripheral_request_write) sets the group's pending flag and its
// due time SV_PERIPH_WRITE_MS ahead; later requests move it on. The
// millisecond tick wakes PSV_TASK (event group psv_events, bit 1) when a due
// time has passed; PSV_TASK also looks every 10 ticks, so requests are
// served when the tick cannot be attached. It writes the form of every
// group whose time has come.
//
// Locking: pfrm_sem guards the records' names, read functions and selected
// units and serialises the peripheral form files; the pending flags, due
// times and the earliest due time are read and written with interrupts
// masked (the tick reads them). The records and their objects are created
// by the first installation of a peripheral.
#include <errno.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "config/forms.h"
#include "config/sys_vars.h"
#include "config/sys_vars_private.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"
#include "web/dfile.h"

namespace {

constexpr uint32_t PSV_BIT = 1;
constexpr int PSV_POLL_TICKS = 10;
constexpr uint32_t PSV_STACK = 16384;
constexpr int PSV_PRIORITY = 20;
constexpr int ANSWER_SIZE = 4096;

struct periph_rec {
  std::atomic<int> installed{0};
  char name[SV_PERIPH_NAME_SIZE];
  sv_periph_read_fn read;
  int selected;  // unit from 1, 0 none
  // Interrupts masked:
  int pending;
  int pending_unit;
  uint64_t due;
};

periph_rec g_periph[SV_GROUP_MAX];
int g_group_limit = 0;      // groups below this may be installed (interrupts masked)
uint64_t g_earliest = 0;     // earliest due time of a pending request, 0 none
int g_woken = 0;             // the tick has woken PSV_TASK for g_earliest

os_mutex g_pfrm_sem;
os_event_flag g_psv_events;
os_thread g_psv_thread;
std::once_flag g_started;
std::atomic<int> g_ready{0};

bool group_ok(int group) { return group >= 0 && group < SV_GROUP_MAX; }

bool name_ok(const char *name) {
  if (!name) return false;
  size_t n = strnlen(name, SV_PERIPH_NAME_SIZE);
  if (n == 0 || n >= size_t(SV_PERIPH_NAME_SIZE)) return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

void recompute_earliest() {
  uint64_t e = 0;
  for (int g = 0; g < g_group_limit; g++)
    if (g_periph[g].pending && (e == 0 || g_periph[g].due < e)) e = g_periph[g].due;
  g_earliest = e;
  g_woken = 0;
}

void psv_tick(uint32_t) {
  uint64_t now = timerfn_get_ms64();
  bool wake = false;
  {
    os_irq_guard masked;
    if (g_earliest != 0 && now >= g_earliest && !g_woken) {
      g_woken = 1;
      wake = true;
    }
  }
  if (wake) os_event_flag_set(&g_psv_events, PSV_BIT, OS_FLAG_OR);
}

void psv_task(int, void *) {
  logger_print(LOG_DEBUG, "SYS_VARS: peripheral_sfm_write_task() started\n");
  for (;;) {
    uint32_t bits = 0;
    OS_EVENT_FLAG_TIMEDWAIT(&g_psv_events, PSV_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits,
                            PSV_POLL_TICKS);
    uint64_t now = timerfn_get_ms64();
    for (int g = 0;; g++) {
      int unit = 0;
      {
        os_irq_guard masked;
        if (g >= g_group_limit) break;
        periph_rec &r = g_periph[g];
        if (!r.pending || now < r.due) continue;
        r.pending = 0;
        unit = r.pending_unit;
        recompute_earliest();
      }
      write_peripheral_sfm(g, unit);
    }
  }
}

void start_once() {
  std::call_once(g_started, [] {
    logger_print(LOG_DEBUG, "SYS_VARS: Initialising peripheral sysvar task\n");
    os_mutex_create(&g_pfrm_sem, "pfrm_sem");
    OS_EVENT_FLAG_CREATE(&g_psv_events, "psv_events");
    g_ready.store(1);
    void *stack = heap_malloc(PSV_STACK);
    int status = stack ? OS_THREAD_CREATE(&g_psv_thread, "PSV_TASK", psv_task, 0, nullptr, stack,
                                          PSV_STACK, PSV_PRIORITY)
                       : OS_FAIL;
    if (status != OS_OK) {
      if (stack) heap_free(stack);
      logger_print(LOG_DEBUG, "SYS_VARS: Couldn't create peripheral sfm task, status = %d\n",
                   status);
    }
    if (timerfn_add_tick_callback(psv_tick) != 0)
      logger_print(LOG_DEBUG,
                   "SYS_VARS: ERROR unable to attach peripheral sysvar tick function to ms tick\n");
  });
}

struct pfrm_hold {
  bool held;
  pfrm_hold() : held(g_ready.load() && os_mutex_lock(&g_pfrm_sem) == OS_OK) {}
  ~pfrm_hold() {
    if (held) os_mutex_unlock(&g_pfrm_sem);
  }
};

void request(int group, int unit) {
  uint64_t due = timerfn_get_ms64() + SV_PERIPH_WRITE_MS;
  os_irq_guard masked;
  periph_rec &r = g_periph[group];
  r.pending = 1;
  r.pending_unit = unit;
  r.due = due;
  recompute_earliest();
}

bool base_name_is(const char *name, const char *wanted) {
  const char *bracket = strchr(name, '[');
  size_t n = bracket ? size_t(bracket - name) : strlen(name);
  return n == strlen(wanted) && strncasecmp(name, wanted, n) == 0;
}

int peripheral_line(const char *name, const char *value, void *) {
  if (base_name_is(name, "current_julian")) {
    logger_print(LOG_DEBUG, "SYS_VARS: skipping <time_set> from form\n");
    return 1;
  }
  if (base_name_is(name, "EEPROM_SAVE")) {
    logger_print(LOG_DEBUG, "SYS_VARS: skipping <EEPROM save> from form\n");
    return 1;
  }
  return set_sysvar(name, value) == 0 ? 0 : 1;
}

struct read_only_ctx {
  int group;
};

// Applies only the group's read-only peripheral settings (quietly, then
// announced).
int read_only_line(const char *name, const char *value, void *arg) {
  int group = static_cast<read_only_ctx *>(arg)->group;
  if (sv_lock() != 0) return 1;
  sv_desc *sv = sv_lookup(name, nullptr);
  bool take = sv && sv->group == group && (sv->type & SV_READ_ONLY) && (sv->type & SV_PERIPHERAL);
  sv_unlock();
  if (!take || sysvar_set_quiet(name, value) != 0) return 1;
  sysvar_mark_changed(name);
  return 0;
}

}  // namespace

void sv_periph_changed(int group) {
  if (!group_ok(group) || !g_periph[group].installed.load()) return;
  int unit;
  {
    os_irq_guard masked;
    unit = g_periph[group].selected;
  }
  if (unit > 0) request(group, unit);
}

int sysvar_peripheral_install(int group, const char *name, sv_periph_read_fn read) {
  if (!group_ok(group) || !name_ok(name)) return -1;
  start_once();
  pfrm_hold hold;
  if (!hold.held) return -1;
  periph_rec &r = g_periph[group];
  snprintf(r.name, sizeof r.name, "%s", name);
  r.read = read;
  {
    os_irq_guard masked;
    if (group >= g_group_limit) g_group_limit = group + 1;
  }
  r.installed.store(1);
  return 0;
}

int sysvar_peripheral_select(int group, int unit) {
  if (!group_ok(group) || unit < 0 || !g_periph[group].installed.load()) return -1;
  pfrm_hold hold;
  os_irq_guard masked;
  g_periph[group].selected = unit;
  return 0;
}

int sysvar_peripheral_selected(int group) {
  if (!group_ok(group) || !g_periph[group].installed.load()) return 0;
  os_irq_guard masked;
  return g_periph[group].selected;
}

int sysvar_peripheral_request_write(int group) {
  if (!group_ok(group) || !g_periph[group].installed.load()) return -1;
  int unit = sysvar_peripheral_selected(group);
  if (unit < 1) return -1;
  request(group, unit);
  return 0;
}

int sysvar_peripheral_form_path(int group, int unit, char *out, size_t size) {
  if (!out || size == 0 || !group_ok(group) || unit < 0 || !g_periph[group].installed.load())
    return -1;
  int n = unit == 0 ? snprintf(out, size, "%s/%s_def.sfm", SV_PERIPH_DIR, g_periph[group].name)
                    : snprintf(out, size, "%s/%s_%d.sfm", SV_PERIPH_DIR, g_periph[group].name, unit);
  return n < 0 || size_t(n) >= size ? -1 : 0;
}

int write_peripheral_sfm(int group, int unit) {
  if (unit < 1) {
    logger_print(LOG_DEBUG,
                 "SYS_VARS: ERROR Invalid peripheral number (%d) in peripheral sfm write request",
                 unit);
    return -1;
  }
  char path[FILEIO_PATH_MAX + 1];
  if (sysvar_peripheral_form_path(group, unit, path, sizeof path) != 0) return -1;
  pfrm_hold hold;
  if (!hold.held) return -1;
  logger_print(LOG_DEBUG, "SYS_VARS: write_peripheral_sfm for %s %d\n", g_periph[group].name, unit);
  std::string text;
  if (sv_lock() != 0) return -1;
  for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next) {
    if (sv->magic != SV_MAGIC || sv->group != group || !(sv->type & SV_PERIPHERAL)) continue;
    if ((sv->type & SV_TYPE_MASK) == SV_FUNCTION) {
      text.append(sv->name);
      text.append("=0\r\n");
      continue;
    }
    // Secrets never go into a peripheral form.
    if (sv->type & (SV_NO_STORE | SV_READ_ONLY | SV_NO_ECHO)) continue;
    sv_form_append_line(sv, text);
  }
  sv_unlock();
  int saved = errno;
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) {
    errno = saved;
    logger_print(LOG_DEBUG, "SYS_VARS: ERROR: Unable to open peripheral sfm file, %s, for writing\n",
                 path);
    return -1;
  }
  int result = 0;
  for (size_t done = 0; result == 0 && done < text.size();) {
    int n = fs_posix_write(fd, text.data() + done, int(text.size() - done));
    if (n <= 0) result = -1;
    else done += size_t(n);
  }
  if (fs_posix_close(fd) != 0) result = -1;
  errno = saved;
  return result;
}

int dfile_peripheral_sfm(const char *path) {
  size_t n = path ? strlen(path) : 0;
  if (n < 4 || strcasecmp(path + n - 4, ".sfm") != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: expected .sfm file <%s>\n", path ? path : "");
    return -1;
  }
  int r = dfile_apply(path, peripheral_line, nullptr, nullptr);
  if (r == DFILE_ERR_OPEN) {
    logger_print(LOG_DEBUG, "SYS_VARS: peripheral sfm file %s could not be opened\n", path);
    return -1;
  }
  return r == 0 ? 0 : -1;
}

int sysvar_restore_peripheral_defaults(int group, int unit) {
  char path[FILEIO_PATH_MAX + 1];
  if (unit < 1 || sysvar_peripheral_form_path(group, 0, path, sizeof path) != 0) return -1;
  {
    pfrm_hold hold;
    if (!hold.held || dfile_peripheral_sfm(path) != 0) return -1;
  }
  return write_peripheral_sfm(group, unit);
}

int sysvar_load_peripheral_forms(int group) {
  int unit = sysvar_peripheral_selected(group);
  char path[FILEIO_PATH_MAX + 1];
  if (unit < 1 || sysvar_peripheral_form_path(group, unit, path, sizeof path) != 0) return -1;
  pfrm_hold hold;
  if (!hold.held) return -1;
  if (!sysvar_file_exists(path) && sysvar_peripheral_form_path(group, 0, path, sizeof path) != 0)
    return -1;
  logger_print(LOG_DEBUG, "SYS_VARS: Loading read-only settings from peripheral %s %d\n",
               g_periph[group].name, unit);
  read_only_ctx ctx{group};
  return dfile_apply(path, read_only_line, &ctx, nullptr) == 0 ? 0 : -1;
}

int load_svar_from_peripheral(sv_desc *sv) {
  if (!sv || sv_lock() != 0) return -1;
  bool ok = sv->magic == SV_MAGIC && (sv->type & SV_PERIPHERAL);
  int group = ok ? sv->group : -1;
  char name[SV_NAME_SIZE];
  snprintf(name, sizeof name, "%s", ok ? sv->name : "");
  sv_unlock();
  if (!ok || !group_ok(group) || !g_periph[group].installed.load()) return -1;
  int unit = sysvar_peripheral_selected(group);
  if (unit < 1) {
    logger_print(LOG_DEBUG,
                 "SYS_VARS: ERROR: Unable to load peripheral system variable - no peripheral "
                 "selected\n");
    return -1;
  }
  sv_periph_read_fn read;
  {
    pfrm_hold hold;
    read = g_periph[group].read;
  }
  if (!read) return -1;
  std::string answer(ANSWER_SIZE, '\0');
  if (read(group, unit, name, answer.data(), ANSWER_SIZE) != 0) return -1;
  answer.resize(strnlen(answer.data(), ANSWER_SIZE - 1));
  size_t eq = answer.find('=');
  std::string got = eq == std::string::npos ? answer : answer.substr(0, eq);
  if (eq == std::string::npos || !base_name_is(got.c_str(), name)) {
    logger_print(LOG_DEBUG, "SYS_VARS: ERROR: requested peripheral svar, %s, but got %s\n", name,
                 got.c_str());
    return -1;
  }
  std::string value = answer.substr(eq + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return sysvar_set_quiet(name, value.c_str()) == 0 ? 0 : -1;
}
