// The variable reader: the entry table, applying lines, the remote reader
// thread "rsrv" and the local reader thread "svar_reader_local".
//
// Locking: g_lock guards the entry table and every write into registered
// memory, so two readers never write one entry at once. Each reader
// thread's control record (stop flag, running and connected marks) is
// changed by its starter and by the thread itself through atomics; the
// starters themselves are serialised by g_control_lock.
#include "config/sv_remote.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/sv_streams.h"
#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/util/util.h"

namespace {

std::mutex g_lock;
svars_reader_entry g_entries[SVR_ENTRIES];
int g_count = 0;

constexpr int POLL_MS = 100;
constexpr int RECONNECT_MS = 1000;
constexpr int DELETE_WAIT_TICKS = 500;
constexpr const char *LOCAL_STREAM = "/tool/svars";

// ---- applying lines -------------------------------------------------------------

// Splits text at commas outside double quotes, at most max items; a value
// that is not an array is one item, commas and all.
void split_items(const std::string &text, bool array, int max, std::vector<std::string> &out) {
  out.clear();
  if (!array) {
    out.push_back(text);
    return;
  }
  std::string item;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      if (int(out.size()) >= max) return;
      out.push_back(item);
      item.clear();
      continue;
    }
    item.push_back(c);
  }
  if (int(out.size()) < max) out.push_back(item);
}

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// A number as "%d" / "%u" reads it: blanks, a sign, digits. False without
// a digit.
bool parse_number(const std::string &text, long long *out) {
  const char *p = text.c_str();
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '"') p++;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(p, &end, 10);
  if (end == p) return false;
  if (errno == ERANGE) v = v < 0 ? INT64_MIN : INT64_MAX;
  *out = v;
  return true;
}

// Writes the items into the entry from element start. 0, or -1.
int apply_entry(const svars_reader_entry &e, int start, const std::string &value) {
  uint32_t kind = e.type & SV_TYPE_MASK;
  bool array = (e.type & SVR_ARRAY) != 0;
  if (start < 0 || uint32_t(start) >= e.count || (!array && start != 0)) return -1;
  if (kind != SV_INT && kind != SV_UINT && kind != SV_SHORT && kind != SV_USHORT &&
      kind != SV_STRING && kind != SV_USTRING) {
    logger_print(LOG_DEBUG, "SVARS_READER: Unsupported data type (%d) for \"%s\"\n", int(kind),
                 e.name);
    return -1;
  }
  int room = array ? int(e.count) - start : 1;
  std::vector<std::string> items;
  split_items(value, array, room, items);
  int n = int(items.size());
  uint8_t *base = static_cast<uint8_t *>(e.address) + size_t(start) * e.element_size;
  for (int i = 0; i < n; i++) {
    uint8_t *at = base + size_t(i) * e.element_size;
    if (kind == SV_STRING || kind == SV_USTRING) {
      std::string t = trim(items[i]);
      if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
      else if (!t.empty() && t.front() == '"')
        t = t.substr(1);
      size_t len = t.size() < e.element_size - 1 ? t.size() : e.element_size - 1;
      memset(at, 0, e.element_size);
      memcpy(at, t.data(), len);
      continue;
    }
    long long v;
    if (!parse_number(items[i], &v)) return -1;
    if (kind == SV_INT || kind == SV_UINT) {
      uint32_t w = uint32_t(v);
      memcpy(at, &w, 4);
    } else {
      uint16_t h = uint16_t(v);
      memcpy(at, &h, 2);
    }
  }
  return 0;
}

// ---- line assembly -------------------------------------------------------------------

struct line_assembler {
  std::string line;
  bool overflow = false;

  void feed(const char *data, int n, uint32_t source) {
    for (int i = 0; i < n; i++) {
      char c = data[i];
      if (c == '\r' || c == '\n') {
        if (!overflow && !line.empty()) svars_reader_parse_line(line.c_str(), source);
        line.clear();
        overflow = false;
      } else if (overflow) {
        continue;
      } else if (line.size() >= size_t(SVR_LINE_MAX)) {
        logger_print(LOG_DEBUG, "SVARS_READER: svars line overflow %d\n", int(line.size()));
        overflow = true;
        line.clear();
      } else {
        line.push_back(c);
      }
    }
  }
};

// ---- reader threads --------------------------------------------------------------------

struct reader_control {
  os_thread record;
  void *stack;
  std::atomic<int> stop{0};
  std::atomic<int> running{0};
  std::atomic<int> connected{0};
  char server[32];
  sockaddr_in address;
  int id;
};

std::mutex g_control_lock;
reader_control g_remote;
reader_control g_local;
int g_runs = 0;
std::atomic<int> g_idle_timeout_ms{SVR_IDLE_TIMEOUT_MS};

// Sleeps ms in slices, returning early when asked to stop.
void nap(reader_control &c, int ms) {
  for (int t = 0; t < ms && !c.stop.load(); t += POLL_MS) OS_SLEEP(POLL_MS / OS_MS_PER_TICK);
}

// Connects without blocking past a stop request. The socket, or -1 with
// *status the connect result.
int connect_to(reader_control &c, int *status) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    *status = -1;
    return -1;
  }
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  int r = connect(s, reinterpret_cast<const sockaddr *>(&c.address), sizeof c.address);
  if (r != 0 && errno == EINPROGRESS) {
    for (int waited = 0; !c.stop.load() && waited < 10000; waited += POLL_MS) {
      pollfd p{s, POLLOUT, 0};
      int n = poll(&p, 1, POLL_MS);
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        errno = err;
        break;
      }
    }
  }
  *status = r;
  if (r != 0) {
    close(s);
    return -1;
  }
  fcntl(s, F_SETFL, flags);
  timeval tv{0, POLL_MS * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void rsrv_entry(int, void *) {
  reader_control &c = g_remote;
  int status = 0;
  int connect_status = 0;
  char buffer[2048];
  while (!c.stop.load()) {
    logger_print(LOG_DEBUG, "SVARS_READER: Creating remote status server connection to %s\n",
                 c.server);
    int s = connect_to(c, &connect_status);
    if (s < 0) {
      nap(c, RECONNECT_MS);
      continue;
    }
    logger_print(LOG_DEBUG, "SVARS_READER: server connected to %s\n", c.server);
    c.connected.store(1);
    line_assembler lines;
    uint32_t last = timerfn_get_ms();
    for (;;) {
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n > 0) {
        lines.feed(buffer, int(n), SVR_SOURCE_REMOTE);
        last = timerfn_get_ms();
        continue;
      }
      int err = errno;
      status = int(n);
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
        if (c.stop.load()) break;
        if (timerfn_elapsed_ms(last) < uint32_t(g_idle_timeout_ms.load())) continue;
        logger_print(LOG_DEBUG,
                     "SVARS_READER: Server connection timed out from %s, connect_status %d, "
                     "status %d, task_end %d, errno %d/%s\n",
                     c.server, connect_status, status, c.stop.load(), err, strerror(err));
        break;
      }
      logger_print(LOG_DEBUG,
                   "SVARS_READER: server disconnected from %s, connect_status %d, status %d, "
                   "task_end %d, errno %d/%s\n",
                   c.server, connect_status, status, c.stop.load(), n == 0 ? 0 : err,
                   n == 0 ? "closed" : strerror(err));
      break;
    }
    close(s);
    c.connected.store(0);
    nap(c, RECONNECT_MS);
  }
  logger_print(LOG_DEBUG, "SVARS_READER: rss %d terminating ( status=%d, end=%d)\n", c.id, status,
               c.stop.load());
  c.running.store(0);
  OS_THREAD_AWAIT_DELETION();
}

void local_entry(int, void *) {
  reader_control &c = g_local;
  logger_print(LOG_DEBUG, "SVARS_READER: svar_reader starting\n");
  int stream = sysvar_stream_open(1);
  if (stream < 0) {
    logger_print(LOG_DEBUG, "SVARS_READER: failed to open svars (%s)\n", LOCAL_STREAM);
  } else {
    logger_print(LOG_DEBUG, "SVARS_READER: Opened svars stream successfully (%s)\n",
                 LOCAL_STREAM);
    c.connected.store(1);
    line_assembler lines;
    char buffer[2048];
    while (!c.stop.load()) {
      int n = svars_read_timed(stream, buffer, int(sizeof buffer), POLL_MS / OS_MS_PER_TICK);
      if (n < 0) break;
      lines.feed(buffer, n, SVR_SOURCE_LOCAL);
    }
    c.connected.store(0);
    sysvar_stream_close(stream);
  }
  c.running.store(0);
  OS_THREAD_AWAIT_DELETION();
}

int start_thread(reader_control &c, const char *name, os_thread_entry_fn entry) {
  c.stack = heap_malloc(SVR_RSRV_STACK);
  if (c.stack == nullptr) return -1;
  c.stop.store(0);
  c.running.store(1);
  c.id = ++g_runs;
  if (OS_THREAD_CREATE(&c.record, name, entry, 0, nullptr, c.stack, SVR_RSRV_STACK,
                       SVR_RSRV_PRIORITY) != OS_OK) {
    c.running.store(0);
    heap_free(c.stack);
    c.stack = nullptr;
    return -1;
  }
  return 0;
}

// Asks the thread to stop and deletes it once it has offered itself.
int stop_thread(reader_control &c) {
  if (c.stack == nullptr) return -1;
  c.stop.store(1);
  if (OS_THREAD_DELETE_WAIT(&c.record, DELETE_WAIT_TICKS) != OS_OK) {
    // Still running: its record and stack stay with it.
    logger_print(LOG_DEBUG, "SVARS_READER: reader %s did not stop\n", c.record.name);
    return -1;
  }
  heap_free(c.stack);
  c.stack = nullptr;
  return 0;
}

bool parse_server(const char *text, sockaddr_in *out) {
  int a, b, c, d, port;
  char extra;
  if (text == nullptr ||
      sscanf(text, "%d.%d.%d.%d:%d%c", &a, &b, &c, &d, &port, &extra) != 5)
    return false;
  for (int v : {a, b, c, d})
    if (v < 0 || v > 255) return false;
  if (port < 1 || port > 65535) return false;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(uint16_t(port));
  out->sin_addr.s_addr = htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 |
                               uint32_t(d));
  return true;
}

}  // namespace

// ---- entries --------------------------------------------------------------------------------

int svars_reader_register(const char *name, void *address, int element_size, int count,
                          uint32_t type, uint32_t reserved, uint32_t source_mask) {
  uint32_t kind = type & SV_TYPE_MASK;
  size_t name_len = name ? strlen(name) : 0;
  bool size_ok = element_size >= 1 && uint32_t(element_size) <= SVR_ELEMENT_MAX && count >= 1 &&
                 count <= SVR_ENTRIES * 16;
  if ((kind == SV_INT || kind == SV_UINT) && element_size != 4) size_ok = false;
  if ((kind == SV_SHORT || kind == SV_USHORT) && element_size != 2) size_ok = false;
  if (name_len < 1 || name_len >= size_t(SVR_NAME_SIZE) || address == nullptr || !size_ok ||
      strchr(name, '=') != nullptr || strchr(name, '[') != nullptr) {
    logger_print(LOG_DEBUG, "SVARS_READER: bad svars table entry %s\n", name ? name : "(null)");
    return -1;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count >= SVR_ENTRIES) {
    logger_print(LOG_DEBUG, "SVARS_READER: exceeded svars table entries\n");
    return -1;
  }
  svars_reader_entry &e = g_entries[g_count++];
  memset(&e, 0, sizeof e);
  memcpy(e.name, name, name_len);
  e.address = address;
  e.element_size = uint32_t(element_size);
  e.count = uint32_t(count);
  e.type = type;
  e.reserved = reserved;
  e.source_mask = source_mask;
  return 0;
}

int svars_reader_parse_line(const char *line, uint32_t source) {
  if (line == nullptr) return -1;
  const char *eq = strchr(line, '=');
  if (eq == nullptr) {
    logger_print(LOG_DEBUG, "SVARS_READER: no '=' sign in definition of \"%s\"\n", line);
    return -1;
  }
  std::string name = trim(std::string(line, size_t(eq - line)));
  int start = 0;
  size_t bracket = name.find('[');
  if (bracket != std::string::npos) {
    const char *p = name.c_str() + bracket + 1;
    char *end = nullptr;
    long k = strtol(p, &end, 10);
    if (end == p || *end != ']' || k < 0 || k > long(SVR_ENTRIES) * 16) return -1;
    start = int(k);
    name.resize(bracket);
  }
  std::string value = trim(std::string(eq + 1));
  std::lock_guard<std::mutex> hold(g_lock);
  int applied = 0;
  bool failed = false;
  for (int i = 0; i < g_count; i++) {
    const svars_reader_entry &e = g_entries[i];
    if ((e.source_mask & source) == 0 || util_stricmp(e.name, name.c_str()) != 0) continue;
    if (apply_entry(e, start, value) == 0)
      applied++;
    else
      failed = true;
  }
  return failed && applied == 0 ? -1 : applied;
}

int svars_reader_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_count;
}

void svars_reader_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_count = 0;
}

// ---- remote and local readers ------------------------------------------------------------------

int svars_reader_start(const char *server) {
  sockaddr_in address;
  if (!parse_server(server, &address)) {
    logger_print(LOG_DEBUG, "SVARS_READER: bad server address %s\n", server ? server : "(null)");
    return -1;
  }
  std::lock_guard<std::mutex> hold(g_control_lock);
  if (g_remote.stack != nullptr) {
    logger_print(LOG_DEBUG, "SVARS_READER: Stopping remote svar reader\n");
    if (stop_thread(g_remote) != 0) return -1;
  }
  logger_print(LOG_DEBUG, "SVARS_READER: Starting remote svar reader\n");
  g_remote.address = address;
  snprintf(g_remote.server, sizeof g_remote.server, "%s", server);
  return start_thread(g_remote, "rsrv", rsrv_entry);
}

int svars_reader_stop() {
  std::lock_guard<std::mutex> hold(g_control_lock);
  if (g_remote.stack == nullptr) return -1;
  logger_print(LOG_DEBUG, "SVARS_READER: Stopping remote svar reader\n");
  return stop_thread(g_remote);
}

int svars_reader_connected() { return g_remote.connected.load(); }

int svars_reader_local_start() {
  std::lock_guard<std::mutex> hold(g_control_lock);
  if (g_local.stack != nullptr) {
    if (g_local.running.load()) return 0;
    stop_thread(g_local);  // it ended on its own: reap it
  }
  return start_thread(g_local, "svar_reader_local", local_entry);
}

int svars_reader_local_stop() {
  std::lock_guard<std::mutex> hold(g_control_lock);
  if (g_local.stack == nullptr) return -1;
  return stop_thread(g_local);
}

void svars_reader_set_idle_timeout_ms(int ms) {
  if (ms > 0) g_idle_timeout_ms.store(ms);
}
