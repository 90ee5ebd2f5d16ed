// Change notification of the system variable store: announcements from
// interrupts and owners (sysvar_changed), the update task UPD_SV, the
// notification task NOTIFY, the client slots with one sender thread each,
// the socket write function and the notify.cgi handler.
//
// Flow of a change:
//   write through the store -> variable marked changed -> NOTIFY woken
//   sysvar_changed(name) -> name queued, `sv_upd` posted -> upd_sv bit 1 ->
//     UPD_SV marks the variable -> NOTIFY woken
//   NOTIFY (woken, or every NOTIFY_ROUND_TICKS): for each client whose queue
//     has room, one message (the full list for a new or deferred client,
//     else the changed variables) queued to the client's sender; then the
//     changed marks are cleared and, when a storable variable changed, a
//     save of the form files is scheduled.
//   sender "notifysender_%d": passes each message to the client's write
//     function, outside every lock, so a client that stops reading only
//     fills its own queue; NOTIFY then defers it and later sends it one
//     full list (latest values) instead of the changes it missed.
// When the queue of names overflows, the announcement is not dropped: a
// flag makes UPD_SV mark every variable changed, so every client gets the
// latest value of everything.
//
// Slot states (fields of sv_notify_slot):
//   free (write NULL) -> attached (write set; sender running) by attach;
//   attached -> stopping (stop set) by detach, a failed write with
//     fail_detach, a jsdeclare client's first message, or a vanished write
//     function; stopping -> closed (closed set; queue deleted) by the
//     sender as it ends; closed -> free by detach (or by the sender itself
//     when detach gave up waiting: abandoned).
//
// Locking: the store's lock (sv_state.sv_sem) guards every slot field;
// stop and closed are also read without it (atomics). A sender reads its
// slot's write function, context, mode and fail-detach flag without the
// lock: they do not change between attach and the slot being freed, which
// happens only after the sender has closed.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "config/sys_vars.h"
#include "config/sys_vars_private.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "core/util/util.h"

namespace {

constexpr int NOTIFY_ROUND_TICKS = 50;  // NOTIFY also runs this often unwoken
constexpr int NOTIFYQ_MESSAGES = 10;
constexpr uint32_t SENDER_STACK = 8192;
constexpr int SENDER_PRIORITY = 9;
constexpr int DETACH_ROUNDS = 600;
constexpr int CGI_POLL_TICKS = 10;
constexpr int CGI_MAX_NAMES = 4096;  // names taken from one request

constexpr int32_t REQ_DATA = 0;
constexpr int32_t REQ_STOP = 1;

// One request to a sender.
struct sv_notify_msg {
  int32_t request;  // REQ_DATA or REQ_STOP
  int32_t length;   // bytes of text
  char *buffer;     // heap block; the sender frees it
};

struct sv_notify_slot {
  char name[SV_NOTIFY_CLIENT_NAME];
  int initialised;            // the full list has been sent
  intptr_t context;           // passed to write
  int mode;                   // SV_NOTIFY_* bits
  int group_filter;           // below 1: all groups
  sv_notify_write_fn write;   // NULL: slot free
  sv_desc **list;             // own copy, NULL-terminated, or NULL
  int fail_detach;
  std::atomic<int> stop;      // the sender is asked to end
  std::atomic<int> closed;    // the sender has ended
  os_queue queue;             // "notifyq"
  void *queue_buffer;
  int resend;                 // updates were deferred: send the full list
  int abandoned;              // detach gave up: the sender frees the slot
  os_thread *sender;
};

sv_notify_slot g_slots[SV_NOTIFY_SLOTS];
int g_sender_number = 0;
std::atomic<int> g_wait_ticks{200};
std::atomic<int> g_wake_pending{0};  // NOTIFY has been woken and not yet run

void clear_slot(sv_notify_slot &s) {
  heap_free(s.list);
  s.list = nullptr;
  s.name[0] = 0;
  s.initialised = 0;
  s.context = 0;
  s.mode = 0;
  s.group_filter = 0;
  s.fail_detach = 0;
  s.resend = 0;
  s.abandoned = 0;
  s.sender = nullptr;
  s.queue_buffer = nullptr;
  s.stop.store(0);
  s.closed.store(0);
  s.write = nullptr;
}

// ---- message text ---------------------------------------------------------------

// In JavaScript mode every value that is not a number is a string literal.
bool js_quoted(uint32_t type) {
  uint32_t t = type & SV_TYPE_MASK;
  return sv_type_is_quoted(t) || t == SV_CHAR || t == SV_UCHAR || t == SV_F_TEXT;
}

void append_js_string(std::string &out, const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  out.push_back('"');
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"' || c == '\'') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c == '<' || c == '>') {
      out.append("\\x");
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else if (c == 0xE2 && i + 2 < text.size() && uint8_t(text[i + 1]) == 0x80 &&
               (uint8_t(text[i + 2]) == 0xA8 || uint8_t(text[i + 2]) == 0xA9)) {
      out.append(uint8_t(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
}

// A line never holds a line break of its value: clients read line by line.
void append_plain(std::string &out, const std::string &text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Appends the elements of sv, separated by commas, as the mode asks.
void append_values(std::string &out, sv_desc *sv, int mode) {
  bool js = (mode & SV_NOTIFY_JSUPDATE) != 0;
  bool quote = js ? js_quoted(sv->type) : ((mode & SV_NOTIFY_QUOTESTRINGS) && sv_type_is_quoted(sv->type));
  std::vector<std::string> elements;
  if ((sv->type & SV_TYPE_MASK) == SV_F_UINT_ARRAY) {
    sv_uint_array_fn fn = reinterpret_cast<sv_uint_array_fn>(sv->value);
    std::vector<uint32_t> values(sv->n_elements, 0);
    int n = fn ? fn(values.data(), int(values.size())) : 0;
    if (n < 0) n = 0;
    if (uint32_t(n) > sv->n_elements) n = int(sv->n_elements);
    for (int i = 0; i < n; i++) elements.push_back(std::to_string(values[size_t(i)]));
  } else {
    for (uint32_t i = 0; i < sv->n_elements; i++) {
      std::string e;
      sv_append_element(sv, int(i), e, 0);
      elements.push_back(std::move(e));
    }
  }
  for (size_t i = 0; i < elements.size(); i++) {
    if (i > 0) out.push_back(',');
    if (js && quote) {
      append_js_string(out, elements[i]);
    } else if (quote) {
      out.push_back('"');
      append_plain(out, elements[i]);
      out.push_back('"');
    } else if (js && elements[i].empty()) {
      out.push_back('0');
    } else {
      append_plain(out, elements[i]);
    }
  }
}

// One line of a message for sv.
void append_line(std::string &out, sv_desc *sv, int mode) {
  bool array = sv_is_array(sv);
  bool function = (sv->type & SV_TYPE_MASK) == SV_FUNCTION;
  if (mode & SV_NOTIFY_JSUPDATE) {
    if ((mode & SV_NOTIFY_JSDECLARE) == SV_NOTIFY_JSDECLARE) out.append("var ");
    out.append(sv->name);
    out.append(" = ");
    if (function) {
      out.append(array ? "new Array(0)" : "0");
    } else if (array) {
      out.append("new Array(");
      append_values(out, sv, mode);
      out.append(")");
    } else {
      append_values(out, sv, mode);
    }
    out.append(";\r\n");
    return;
  }
  out.append(sv->name);
  if (array) out.append("[0]");
  out.push_back('=');
  if (function) out.push_back('0');
  else append_values(out, sv, mode);
  out.append("\r\n");
}

bool eligible(const sv_notify_slot &s, const sv_desc *sv, bool changes_only) {
  if (sv == nullptr || sv->magic != SV_MAGIC) return false;
  if (s.group_filter >= 1 && sv->group != s.group_filter) return false;
  if (sv->type & (SV_NO_ECHO | SV_STICKY)) return false;
  return !changes_only || sv->changed;
}

void defer(sv_notify_slot &s, int index) {
  if (!s.resend)
    logger_print(LOG_DEBUG,
                 "SYS_VARS: notification, queue for %s (%d,%d) full, defer sending of updates\n",
                 s.name, index, os_queue_space(&s.queue));
  s.resend = 1;
}

// Builds and queues one message for slot index (lock held).
void serve(int index, const std::vector<sv_desc *> &changed, std::string &message) {
  sv_notify_slot &s = g_slots[index];
  if ((s.mode & SV_NOTIFY_JSDECLARE) == SV_NOTIFY_JSDECLARE && s.initialised) return;
  if (os_queue_space(&s.queue) <= 0) {
    defer(s, index);
    return;
  }
  bool full = !s.initialised || s.resend;
  bool use_list = s.group_filter == -1 && s.list != nullptr;
  message.clear();
  if (use_list) {
    for (sv_desc **p = s.list; *p != nullptr; p++)
      if (eligible(s, *p, !full)) append_line(message, *p, s.mode);
  } else if (full) {
    for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next)
      if (eligible(s, sv, false)) append_line(message, sv, s.mode);
  } else {
    for (sv_desc *sv : changed)
      if (eligible(s, sv, true)) append_line(message, sv, s.mode);
  }
  if (!message.empty()) {
    char *buffer = static_cast<char *>(heap_malloc(message.size() + 1));
    if (buffer == nullptr) {
      logger_print(LOG_DEBUG, "SYS_VARS: Failed to allocate notify buffer\n");
      s.resend = 1;
      return;
    }
    memcpy(buffer, message.data(), message.size());
    buffer[message.size()] = 0;
    sv_notify_msg m{REQ_DATA, int32_t(message.size()), buffer};
    if (OS_QUEUE_SEND_TRYWAIT(&s.queue, &m, int(sizeof m)) != OS_OK) {
      heap_free(buffer);
      defer(s, index);
      return;
    }
    if (s.resend)
      logger_print(LOG_DEBUG,
                   "SYS_VARS: Queue send successful after updates deferred on %s (%d, %d)\n",
                   s.name, index, os_queue_space(&s.queue));
  }
  if (full) s.resend = 0;
  s.initialised = 1;
}

// One round of the notification task. A woken round takes the variables
// marked since the last round; a round after a quiet period walks the whole
// list as well, for marks set in the descriptors directly.
void notify_round(bool walk, std::vector<sv_desc *> &changed, std::string &message) {
  if (sv_lock() != 0) return;
  std::vector<sv_desc *> &pending = changed;
  sv_take_pending(pending);
  if (walk) {
    for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next)
      if (sv->changed) pending.push_back(sv);
  }
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  bool whole_store_clients = false;
  for (const sv_notify_slot &s : g_slots)
    if (s.write != nullptr && !(s.group_filter == -1 && s.list != nullptr))
      whole_store_clients = true;
  size_t kept = 0;
  // A second registration of a name is not in the list: only clients that
  // follow it by descriptor see it (and clear its mark below).
  for (sv_desc *sv : pending)
    if (sv->magic == SV_MAGIC && sv->changed && (!whole_store_clients || sv_is_listed(sv)))
      pending[kept++] = sv;
  pending.resize(kept);
  // Change messages of the whole store list the variables in name order, as
  // full lists do.
  if (whole_store_clients)
    std::sort(pending.begin(), pending.end(), [](const sv_desc *a, const sv_desc *b) {
      return util_stricmp(a->name, b->name) < 0;
    });
  for (int i = 0; i < SV_NOTIFY_SLOTS; i++) {
    sv_notify_slot &s = g_slots[i];
    if (s.write != nullptr && !s.stop.load() && !s.closed.load()) serve(i, changed, message);
  }
  bool storable = false;
  for (sv_desc *sv : changed) {
    storable = storable || sv_is_storable(sv);
    sv->changed = 0;
  }
  // Descriptors followed by a client but not in the list (a second
  // registration of a name) are cleared here.
  for (int i = 0; i < SV_NOTIFY_SLOTS; i++)
    if (g_slots[i].write != nullptr && g_slots[i].list != nullptr)
      for (sv_desc **p = g_slots[i].list; *p != nullptr; p++)
        if ((*p)->magic == SV_MAGIC) (*p)->changed = 0;
  sv_unlock();
  if (storable) sysvar_schedule_form_write();
}

// ---- sender ------------------------------------------------------------------------

void sender_stop(sv_notify_slot &s, int index) {
  if (sv_lock() != 0) return;
  logger_print(LOG_DEBUG, "SYS_VARS: Notify sender for %s shutting down\n", s.name);
  s.stop.store(1);
  int cleaned = 0;
  sv_notify_msg m;
  while (os_queue_recv_trywait(&s.queue, &m, int(sizeof m)) == int(sizeof m)) {
    heap_free(m.buffer);
    cleaned++;
  }
  if (cleaned > 0)
    logger_print(LOG_DEBUG, "SYS_VARS: Cleaned up %d entries on detach for handle %d\n", cleaned,
                 index);
  os_queue_delete(&s.queue);
  heap_free(s.queue_buffer);
  s.queue_buffer = nullptr;
  s.closed.store(1);
  if (s.abandoned) clear_slot(s);
  sv_unlock();
}

void sender_entry(int index, void *) {
  if (index < 0 || index >= SV_NOTIFY_SLOTS) {
    logger_print(LOG_DEBUG, "SYS_VARS: Bad handle passed to notify thread (%d)\n", index);
    return;
  }
  sv_notify_slot &s = g_slots[index];
  int idle = 0;
  while (!s.stop.load()) {
    sv_notify_msg m;
    int st = os_queue_recv_timedwait(&s.queue, &m, int(sizeof m), g_wait_ticks.load());
    if (st == int(sizeof m)) {
      idle = 0;
      if (m.request == REQ_STOP) {
        heap_free(m.buffer);
        break;
      }
      if (m.request != REQ_DATA) {
        logger_print(LOG_DEBUG, "SYS_VARS: Unknown notify request (%d) for %s\n", m.request,
                     s.name);
        heap_free(m.buffer);
        continue;
      }
      sv_notify_write_fn write = s.write;
      if (write == nullptr) {
        logger_print(LOG_DEBUG, "SYS_VARS: Notify write routine for %s is now invalid\n",
                     s.name);
        heap_free(m.buffer);
        break;
      }
      int r = write(s.context, m.buffer, m.length);
      heap_free(m.buffer);
      if (r < 0) {
        if (s.fail_detach) {
          logger_print(LOG_DEBUG,
                       "SYS_VARS: Error sending notification to listener (%s), detaching\n",
                       s.name);
          break;
        }
        logger_print(LOG_DEBUG, "SYS_VARS: Failed to send data to listener %s\n", s.name);
      }
      if ((s.mode & SV_NOTIFY_JSDECLARE) == SV_NOTIFY_JSDECLARE) break;
    } else if (st == 0 || st == OS_TIMEOUT) {  // nothing came
      uint32_t limit = __atomic_load_n(&sv_state.notify_keepalive, __ATOMIC_RELAXED);
      if (limit < 1) limit = 1;
      if (uint32_t(++idle) < limit || s.stop.load()) continue;
      idle = 0;
      sv_notify_write_fn write = s.write;
      if (write == nullptr) {
        logger_print(LOG_DEBUG, "SYS_VARS: Write function for %s has gone (keepalive)\n", s.name);
        break;
      }
      if (write(s.context, "\n\r", 2) < 0) {
        if (s.fail_detach) {
          logger_print(LOG_DEBUG, "SYS_VARS: Error sending keepalive to listener %s (%s), detaching\n",
                       s.name, "write failed");
          break;
        }
        logger_print(LOG_DEBUG, "SYS_VARS: Failed to send keepalive to listener %s\n", s.name);
      }
    } else {
      OS_SLEEP(1);
    }
  }
  sender_stop(s, index);
}

bool peer_connected(int socket) {
  pollfd p{socket, short(POLLIN | POLLRDHUP), 0};
  int n = poll(&p, 1, 0);
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return false;
  if (p.revents & POLLIN) {
    char c;
    ssize_t r = recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
  return true;
}

// The next comma-separated item of *cursor, blanks trimmed; false at the end.
bool next_item(const char **cursor, std::string &item) {
  const char *p = *cursor;
  if (p == nullptr || *p == 0) return false;
  const char *end = strchr(p, ',');
  size_t n = end ? size_t(end - p) : strlen(p);
  item.assign(p, n);
  *cursor = end ? end + 1 : p + n;
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
  size_t start = item.find_first_not_of(" \t");
  item.erase(0, start == std::string::npos ? item.size() : start);
  return true;
}

void list_add(std::vector<sv_desc *> &list, sv_desc *sv) {
  for (sv_desc *have : list)
    if (have == sv) return;
  list.push_back(sv);
}

}  // namespace

// ---- announcements -----------------------------------------------------------------

void sysvar_changed(const char *name) {
  if (name == nullptr || !sv_state.ready.load() || sv_state.names == nullptr) return;
  uint32_t words[SV_NOTIFY_NAME_WORDS] = {};
  char *text = reinterpret_cast<char *>(words);
  // The whole variable is marked, so an element index is not queued.
  for (int i = 0; i < SV_NAME_MAX && name[i] != 0 && name[i] != '['; i++) text[i] = name[i];
  if (xqueue_write(sv_state.names, words, SV_NAME_SIZE) != 0) sv_state.names_overflow.store(1);
  if (OS_INTERRUPT_POST_HISR(&sv_state.sv_upd) != OS_OK)
    logger_print(LOG_ERROR, "SYS_VARS: ERROR posting HISR\n");
}

void sv_upd_dsr(int, void *) { os_event_flag_set(&sv_state.upd_sv, SV_EVENT_BIT, OS_FLAG_OR); }

void sv_update_task_entry(int, void *) {
  for (;;) {
    uint32_t bits = 0;
    OS_EVENT_FLAG_WAIT(&sv_state.upd_sv, SV_EVENT_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits);
    if (sv_lock() != 0) {
      OS_SLEEP(1);
      continue;
    }
    bool any = false;
    if (sv_state.names_overflow.exchange(0)) {
      sv_mark_all_changed();
      any = true;
    }
    uint32_t words[SV_NOTIFY_NAME_WORDS];
    while (sv_state.names != nullptr && xqueue_read(sv_state.names, words, SV_NAME_SIZE) == 0) {
      char name[SV_NAME_SIZE];
      memcpy(name, words, SV_NAME_SIZE);
      name[SV_NAME_MAX] = 0;
      sv_desc *sv = sysvar_find(name);
      if (sv != nullptr) {
        sv_mark_changed(sv);
        any = true;
      }
    }
    sv_unlock();
    if (any) sv_notify_wake();
  }
}

int sysvar_mark_changed(const char *name) {
  if (OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD || sv_lock() != 0) return -1;
  sv_desc *sv = sysvar_find(name);
  if (sv != nullptr) sv_mark_changed(sv);
  sv_unlock();
  if (sv == nullptr) return -1;
  sv_notify_wake();
  return 0;
}

int sysvar_mark_text_stale(const char *name) {
  if (sv_lock() != 0) return -1;
  sv_desc *sv = sysvar_find(name);
  if (sv != nullptr) sv->text_stale = 1;
  sv_unlock();
  return sv != nullptr ? 0 : -1;
}

void sysvar_signal_update() { sv_notify_wake(); }

// A wake already pending (not yet taken by NOTIFY) covers later ones: NOTIFY
// clears g_wake_pending before it takes the pending changes.
void sv_notify_wake() {
  if (!sv_state.ready.load() || g_wake_pending.exchange(1) != 0) return;
  os_event_flag_set(&sv_state.notify, SV_EVENT_BIT, OS_FLAG_OR);
}

void sv_notify_task_entry(int, void *) {
  std::vector<sv_desc *> changed;
  std::string message;
  for (;;) {
    uint32_t bits = 0;
    int st = OS_EVENT_FLAG_TIMEDWAIT(&sv_state.notify, SV_EVENT_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME,
                                     &bits, NOTIFY_ROUND_TICKS);
    if (st != OS_OK && st != OS_TIMEOUT) {
      logger_print(LOG_DEBUG, "SYS_VARS: NU_Retrieve_Events returns %d\n", st);
      OS_SLEEP(1);
      continue;
    }
    g_wake_pending.store(0);
    notify_round(st == OS_TIMEOUT, changed, message);
  }
}

// ---- clients -------------------------------------------------------------------------

int sysvar_notify_attach(const char *name, intptr_t context, sv_notify_write_fn write,
                         int fail_detach, sv_desc *const *list, int mode, int group_filter) {
  if (write == nullptr || sv_lock() != 0) return -1;
  int index = -1;
  for (int i = 0; i < SV_NOTIFY_SLOTS && index < 0; i++)
    if (g_slots[i].write == nullptr) index = i;
  if (index < 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: No free notification slot for %s\n", name ? name : "");
    sv_unlock();
    return -1;
  }
  sv_notify_slot &s = g_slots[index];
  clear_slot(s);
  util_strncpy_term(s.name, name ? name : "", SV_NOTIFY_CLIENT_NAME - 1);
  s.context = context;
  s.mode = mode;
  s.group_filter = group_filter;
  s.fail_detach = fail_detach;
  bool ok = true;
  if (list != nullptr) {
    size_t n = 0;
    while (list[n] != nullptr) n++;
    s.list = static_cast<sv_desc **>(heap_malloc((n + 1) * sizeof(sv_desc *)));
    if (s.list == nullptr) {
      logger_print(LOG_DEBUG, "SYS_VARS: Error allocating notify queue space\n");
      ok = false;
    } else {
      memcpy(s.list, list, (n + 1) * sizeof(sv_desc *));
    }
  }
  if (ok) {
    s.queue_buffer = heap_malloc(NOTIFYQ_MESSAGES * sizeof(sv_notify_msg));
    if (s.queue_buffer == nullptr) {
      logger_print(LOG_DEBUG, "SYS_VARS: Error allocating notify queue space\n");
      ok = false;
    }
  }
  if (ok && OS_QUEUE_CREATE(&s.queue, "notifyq", s.queue_buffer, NOTIFYQ_MESSAGES,
                            int(sizeof(sv_notify_msg))) != OS_OK) {
    logger_print(LOG_DEBUG, "SYS_VARS: Error creating notify queue\n");
    heap_free(s.queue_buffer);
    ok = false;
  }
  if (ok) {
    s.write = write;
    char thread_name[32];
    snprintf(thread_name, sizeof thread_name, "notifysender_%d", g_sender_number++);
    ztthread *t = ztthread_create(thread_name, sender_entry, index, nullptr, SENDER_STACK,
                                  SENDER_PRIORITY);
    if (t == nullptr) {
      logger_print(LOG_DEBUG, "SYS_VARS: Error creating notify sender thread\n");
      os_queue_delete(&s.queue);
      heap_free(s.queue_buffer);
      ok = false;
    } else {
      s.sender = &t->thread;
    }
  }
  if (!ok) {
    s.queue_buffer = nullptr;
    clear_slot(s);
    index = -1;
  }
  sv_unlock();
  if (index >= 0) sv_notify_wake();
  return index;
}

int sysvar_notify_attach_all(const char *name, intptr_t context, sv_notify_write_fn write,
                             int fail_detach, sv_desc *const *list, int mode) {
  return sysvar_notify_attach(name, context, write, fail_detach, list, mode, -1);
}

int sysvar_notify_request_all(int slot) {
  if (slot < 0 || slot >= SV_NOTIFY_SLOTS || sv_lock() != 0) return -1;
  int result = -1;
  if (g_slots[slot].write != nullptr) {
    g_slots[slot].initialised = 0;
    result = 0;
  }
  sv_unlock();
  if (result == 0) sv_notify_wake();
  return result;
}

int sysvar_notify_is_open(int slot) {
  if (slot < 0 || slot >= SV_NOTIFY_SLOTS || sv_lock() != 0) return 0;
  sv_notify_slot &s = g_slots[slot];
  int open = s.write != nullptr && !s.closed.load() && !s.stop.load();
  sv_unlock();
  return open;
}

int sysvar_notify_detach(int slot) {
  if (slot < 0 || slot >= SV_NOTIFY_SLOTS || sv_lock() != 0) return -1;
  sv_notify_slot &s = g_slots[slot];
  if (s.write == nullptr) {
    sv_unlock();
    return -1;
  }
  if (s.closed.load()) {
    logger_print(LOG_DEBUG, "SYS_VARS: Attempted to detach from closed notify stream %s\n",
                 s.name);
    clear_slot(s);
    sv_unlock();
    return 0;
  }
  logger_print(LOG_DEBUG, "SYS_VARS: Detach notification stream %d\n", slot);
  s.stop.store(1);
  if (s.sender != nullptr && s.sender == OS_THREAD_CURRENT_POINTER()) {
    // Asked from the client's own write function: the sender frees the
    // slot as it ends, after this write returns.
    s.abandoned = 1;
    sv_unlock();
    return 0;
  }
  sv_notify_msg m{REQ_STOP, 0, nullptr};
  OS_QUEUE_SEND_TRYWAIT(&s.queue, &m, int(sizeof m));
  sv_unlock();
  for (int round = 0; round < DETACH_ROUNDS; round++) {
    if (s.closed.load()) {
      if (sv_lock() != 0) return -1;
      clear_slot(s);
      sv_unlock();
      return 0;
    }
    OS_SLEEP(1);
  }
  if (sv_lock() != 0) return -1;
  logger_print(LOG_DEBUG, "SYS_VARS: Timed out waiting for notify thread %s to close\n", s.name);
  int result = -1;
  if (s.closed.load()) {
    clear_slot(s);
    result = 0;
  } else {
    s.abandoned = 1;
  }
  sv_unlock();
  return result;
}

int sysvar_notify_set_wait_ticks(int ticks) {
  if (ticks < 1) return -1;
  return g_wait_ticks.exchange(ticks);
}

int sysvar_notify_write_socket(intptr_t socket, const char *text, int length) {
  if (text == nullptr || length < 0) return -1;
  int sent = 0;
  while (sent < length) {
    ssize_t n = send(int(socket), text + sent, size_t(length - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (sent == 0 && (n == 0 || errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN))
        logger_print(LOG_DEBUG, "SYS_VARS: Other end quit the notify connection\n");
      else
        logger_print(LOG_DEBUG, "SYS_VARS: Failed to send all data for notify (sent %d vs %d)\n",
                     sent, length);
      return -1;
    }
    sent += int(n);
  }
  return sent;
}

// ---- notify.cgi ------------------------------------------------------------------------

int notify_cgi(const sv_notify_cgi_request *request) {
  if (request == nullptr || request->socket < 0) return -1;
  const char *peer = request->peer != nullptr && request->peer[0] != 0 ? request->peer : nullptr;
  char name[SV_NOTIFY_CLIENT_NAME];
  snprintf(name, sizeof name, "%s:cgi", peer ? peer : "unknown");
  int fail_detach = !(peer != nullptr && strcmp(peer, "127.0.0.1") == 0);
  int mode = 0;
  if (request->option != nullptr) {
    if (strcmp(request->option, "quotestrings") == 0) mode = SV_NOTIFY_QUOTESTRINGS;
    else if (strcmp(request->option, "jsupdate") == 0) mode = SV_NOTIFY_JSUPDATE;
    else if (strcmp(request->option, "jsdeclare") == 0) mode = SV_NOTIFY_JSDECLARE;
  }

  std::vector<sv_desc *> list;
  bool named = false;
  std::string item;
  int taken = 0;
  const char *cursor = request->groups;
  while (taken < CGI_MAX_NAMES && next_item(&cursor, item)) {
    if (item.empty() || item.size() >= SV_GROUP_NAME_SIZE) continue;
    named = true;
    taken++;
    char upper[SV_GROUP_NAME_SIZE];
    util_strlcpy_upper(upper, sizeof upper, item.c_str());
    int group = sysvar_group_by_name(upper);
    if (group < 0) continue;
    int count = 0;
    sv_desc **members = build_group_svar_list(group, &count);
    for (int i = 0; i < count; i++) list_add(list, members[i]);
    heap_free(members);
  }
  cursor = request->variables;
  while (taken < CGI_MAX_NAMES && next_item(&cursor, item)) {
    if (item.empty() || item.size() > size_t(SV_NAME_MAX) + 16) continue;
    named = true;
    taken++;
    sv_desc *sv = sysvar_find(item.c_str());
    if (sv != nullptr) list_add(list, sv);
  }

  int slot;
  if (!named) {
    logger_print(LOG_DEBUG, "SYS_VARS: notify_cgi: no variables specified, send whole list\n");
    slot = sysvar_notify_attach_all(name, request->socket, sysvar_notify_write_socket, fail_detach,
                                    nullptr, mode);
  } else {
    list.push_back(nullptr);
    slot = sysvar_notify_attach_all(name, request->socket, sysvar_notify_write_socket, fail_detach,
                                    list.data(), mode);
  }
  if (slot < 0) return -1;
  while (sysvar_notify_is_open(slot) && peer_connected(request->socket)) OS_SLEEP(CGI_POLL_TICKS);
  sysvar_notify_detach(slot);
  return 0;
}
