// The status server client: the "statserv" notification client, the
// per-variable listener procedures and the TCP connections.
//
// Locking: g_lock guards the procedure table, the connection list and the
// client slot. Procedures are called outside it (from a copy), so a
// procedure may register or deregister. Sends to the connections happen
// under it, each bounded by a one-second send time-out; a connection whose
// send fails is closed.
#include "config/status_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/util.h"

namespace {

// Passes system variable changes on to registered procedures and TCP connections. The variable
// store calls statserv_write with change text; serve_line drops withheld variables, calls the
// matching procedures and collects the remaining lines, which send_all then writes to the
// connections. A listener thread accepts connections and asks the store for a full set of values
// for the client slot, so statserv_init has to come first for a new connection to get them.
// Shutdown stops that thread before it closes the sockets and gives up the slot.
struct proc_entry {
  char name[SV_NAME_SIZE];
  statserv_proc proc;
  int flag;
};

std::mutex g_lock;
proc_entry g_procs[STATSERV_PROCS];
// -1 marks a free place, as 0 is a valid descriptor. The list must cover STATSERV_CONNECTIONS: a
// place without an initialiser would start as 0 and count as open.
int g_connections[STATSERV_CONNECTIONS] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, -1, -1, -1, -1};
// The store's handle for this client, -1 while not attached.
int g_slot = -1;

os_thread g_listen_thread;
void *g_listen_stack = nullptr;
int g_listen_socket = -1;
// Raised by statserv_shutdown and looked at by the listener between polls.
std::atomic<int> g_stop{0};

constexpr uint32_t LISTEN_STACK = 8192;
constexpr int LISTEN_PRIORITY = 15;
constexpr int POLL_MS = 100;
constexpr int VALUE_MAX = 4096;

// True for a variable whose value must never leave the unit.
bool secret(const char *name) {
  sv_desc *sv = sysvar_find(name);
  return sv != nullptr && (sv->type & (SV_NO_ECHO | SV_STICKY)) != 0;
}

void send_all(const std::string &text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> hold(g_lock);
  for (int &s : g_connections) {
    if (s < 0) continue;
    size_t done = 0;
    while (done < text.size()) {
      // send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns a
      // closed peer into an error instead of SIGPIPE.
      ssize_t n = send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    if (done < text.size()) {
      logger_print(LOG_DEBUG, "STATSERV: connection %d closed\n", s);
      close(s);
      // Frees the place for the next accepted connection; s is a reference into g_connections.
      s = -1;
    }
  }
}

// One change line "name=value" or "name[0]=v1,v2": its procedures and its
// place in the text for the connections.
void serve_line(const char *line, size_t length, std::string &out) {
  const char *eq = static_cast<const char *>(memchr(line, '=', length));
  if (eq == nullptr) return;
  std::string name(line, size_t(eq - line));
  // Cuts an array name to its base, the form procedures are registered under: "term_on[0]=1,2" is
  // looked up as "term_on" with the value "1,2".
  size_t bracket = name.find('[');
  if (bracket != std::string::npos) name.resize(bracket);
  if (name.empty() || name.size() > size_t(SV_NAME_MAX) || secret(name.c_str())) return;
  std::string value(eq + 1, length - size_t(eq + 1 - line));
  out.append(line, length);
  out.append("\r\n");
  // Matching entries are copied under the lock and called after it is released. A procedure
  // deregistered in between can therefore still get this one call.
  std::vector<proc_entry> calls;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (const proc_entry &p : g_procs)
      if (p.proc != nullptr && util_stricmp(p.name, name.c_str()) == 0) calls.push_back(p);
  }
  for (const proc_entry &p : calls) p.proc(p.name, value.c_str(), p.flag);
}

// Takes one or more lines ended by CR or LF and returns length once they are handled, whatever the
// connections did. The copy gives the text a terminator.
int statserv_write(intptr_t, const char *text, int length) {
  if (text == nullptr || length < 0) return -1;
  char *copy = static_cast<char *>(heap_malloc(size_t(length) + 1));
  if (copy == nullptr) {
    logger_print(LOG_DEBUG, "STATSERV: Failed to allocate memory for sysvar_buf\n");
    return -1;
  }
  memcpy(copy, text, size_t(length));
  copy[length] = 0;
  std::string out;
  const char *p = copy;
  const char *end = copy + length;
  // Stays true when the text holds nothing but line ends, which are then sent on unchanged. Text
  // whose lines were all withheld is no keepalive: out is empty and nothing is sent.
  bool keepalive = true;
  while (p < end) {
    const char *q = p;
    while (q < end && *q != '\r' && *q != '\n') q++;
    if (q > p) {
      keepalive = false;
      serve_line(p, size_t(q - p), out);
    }
    // Steps over the line end. After an unterminated last line p becomes end + 1, still within
    // bounds thanks to the extra byte allocated.
    p = q + 1;
  }
  heap_free(copy);
  send_all(keepalive ? std::string(text, size_t(length)) : out);
  return length;
}

void listen_entry(int, void *) {
  while (!g_stop.load()) {
    pollfd p{g_listen_socket, POLLIN, 0};
    // The time-out brings an idle listener back to g_stop every 100 ms.
    if (poll(&p, 1, POLL_MS) <= 0 || !(p.revents & POLLIN)) continue;
    int s = accept(g_listen_socket, nullptr, nullptr);
    if (s < 0) continue;
    timeval tv{1, 0};
    // Set before the socket enters the list, because send_all holds g_lock while it sends and a
    // stalled peer would block the other users of the lock.
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int slot = -1;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      for (int &c : g_connections) {
        if (c < 0) {
          c = s;
          // -1 shows that the list has taken the socket over; a value still set below means that
          // no place was free.
          s = -1;
          break;
        }
      }
      slot = g_slot;
    }
    if (s >= 0) {
      logger_print(LOG_DEBUG, "STATSERV: too many connections, refused\n");
      close(s);
      continue;
    }
    // The new connection starts with every value.
    if (slot >= 0) sysvar_notify_request_all(slot);
  }
  OS_THREAD_AWAIT_DELETION();
}

}  // namespace

int statserv_init() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_slot >= 0) return 0;
  }
  int slot = sysvar_notify_attach_all("statserv", -1, statserv_write, 0, nullptr, 0);
  if (slot < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  g_slot = slot;
  return 0;
}

// Puts the procedure in the first free entry, then calls it at once with the current value.
// Registering the same pair twice takes two entries and gives two calls per change.
int statserv_register(const char *name, statserv_proc proc, int flag) {
  if (name == nullptr || proc == nullptr || strlen(name) > size_t(SV_NAME_MAX)) return -1;
  sv_desc *sv = sysvar_find(name);
  if (sv == nullptr) return -1;
  if (sv->type & (SV_NO_ECHO | SV_STICKY)) {
    logger_print(LOG_DEBUG, "STAT_SERV: variable '%s' is not served\n", name);
    return -1;
  }
  proc_entry *entry = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (proc_entry &p : g_procs) {
      if (p.proc == nullptr) {
        entry = &p;
        // Keeps the store's own spelling of the name rather than the caller's.
        snprintf(p.name, sizeof p.name, "%s", sv->name);
        p.proc = proc;
        p.flag = flag;
        break;
      }
    }
  }
  if (entry == nullptr) {
    logger_print(LOG_DEBUG, "STAT_SERV: no room for proc for var '%s'\n", name);
    return -1;
  }
  std::vector<char> value(VALUE_MAX);
  // The entry is already in the table, so a change made from here on reaches the procedure through
  // serve_line. A value that cannot be formatted is passed as an empty string.
  if (sysvar_format_all(sv->name, value.data(), VALUE_MAX, ",", 0, 1) < 0) value[0] = 0;
  proc(sv->name, value.data(), flag);
  return 0;
}

// Clears every entry with this name and procedure, so one call undoes repeated registrations; -1
// when there was none.
int statserv_deregister(const char *name, statserv_proc proc) {
  if (name == nullptr) return -1;
  int removed = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (proc_entry &p : g_procs) {
      if (p.proc != nullptr && p.proc == proc && util_stricmp(p.name, name) == 0) {
        p.proc = nullptr;
        p.name[0] = 0;
        removed++;
      }
    }
  }
  if (removed == 0) return -1;
  logger_print(LOG_DEBUG, "STAT_SERV: deregistered proc for var '%s'\n", name);
  return 0;
}

// Returns the port actually bound: port 0 lets the system choose one, and getsockname reads it
// back. A null address listens on every IPv4 interface. Only one listener can exist at a time.
int statserv_listen(const char *address, int port) {
  if (port < 0 || port > 65535 || g_listen_socket >= 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address != nullptr && inet_pton(AF_INET, address, &a.sin_addr) != 1) return -1;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    logger_print(LOG_DEBUG, "STATSERV: cannot listen on port %d, errno %d\n", port, errno);
    close(s);
    return -1;
  }
  // The socket and the cleared stop flag must be in place before the thread starts, as it reads
  // both at once.
  g_listen_socket = s;
  g_stop.store(0);
  g_listen_stack = heap_malloc(LISTEN_STACK);
  if (g_listen_stack == nullptr ||
      OS_THREAD_CREATE(&g_listen_thread, "STATSERV", listen_entry, 0, nullptr, g_listen_stack,
                       LISTEN_STACK, LISTEN_PRIORITY) != OS_OK) {
    heap_free(g_listen_stack);
    g_listen_stack = nullptr;
    close(s);
    g_listen_socket = -1;
    return -1;
  }
  int bound = ntohs(a.sin_port);
  logger_print(LOG_DEBUG, "STATSERV: listening on port %d\n", bound);
  return bound;
}

void statserv_shutdown() {
  if (g_listen_stack != nullptr) {
    g_stop.store(1);
    // The stack is freed only when the thread is known to have ended; otherwise it stays
    // allocated, because the thread may still be running on it.
    if (OS_THREAD_DELETE_WAIT(&g_listen_thread, 500) == OS_OK) heap_free(g_listen_stack);
    g_listen_stack = nullptr;
  }
  if (g_listen_socket >= 0) close(g_listen_socket);
  g_listen_socket = -1;
  int slot;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (int &c : g_connections) {
      if (c >= 0) close(c);
      c = -1;
    }
    slot = g_slot;
    g_slot = -1;
  }
  // The slot is taken out under the lock but detached after it, so the store is not called with
  // g_lock held.
  if (slot >= 0) sysvar_notify_detach(slot);
}

int statserv_connection_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  int n = 0;
  for (int c : g_connections) n += c >= 0;
  return n;
}
