// Server daemons: the daemon table (built-in records, daemons.ini, "ww2"),
// the blocked-port list, the listener threads "DAEMON-<name>", the
// connection tasks and the kill task "srvkill" that frees them.
//
// Locks: g_table_lock guards the table and the blocked list while they are
// read at start-up; g_blocks_lock guards the list of running listeners.
// The count of connection tasks in progress is changed with interrupts
// masked: the listener raises it before it creates a task (undoing it when
// the creation fails) and the task lowers it when its handler returns.
#include "net/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "config/forms.h"
#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/main_monitor.h"
#include "core/unit_opts.h"
#include "fs/fs_posix.h"
#include "net/daemon_services.h"
#include "net/net_start.h"
#include "web/https.h"

namespace {

constexpr int DAEMON_LINE_MAX = 127;
constexpr int DAEMON_KILL_QUEUE_COUNT = 10;
constexpr int DAEMON_KILL_PRIORITY = 3;
constexpr int DAEMON_KILL_STACK = 8192;
constexpr int DAEMON_ADDRINUSE_LIMIT = 4;
constexpr int BLOCKED_TEXT_SIZE = 127;  // 126 characters and the NUL
constexpr int PORT_FTP = 21;
constexpr int PORT_RS_TEXT = 5050;

// One built-in record.
struct builtin_row {
  const char *name;
  int port;
  daemon_handler_fn handler;
  int stack_size;
};

const builtin_row k_builtins[DAEMON_BUILTIN_COUNT] = {
    {"debug", DAEMON_PORT_DEBUG, debug_server, 16384},
    {"telnet", DAEMON_PORT_TELNET, telnet_server, 131072},
    {"sshd", 22, daemon_unavailable_service, 131072},
    {"www", DAEMON_PORT_WWW, web_serve_connection, 131072},
    {"https", 443, https_serve_connection, 131072},
    {"notify_srv", DAEMON_PORT_NOTIFY, notify_server, 16384},
    {"rtsp", 554, daemon_unavailable_service, 131072},
};

std::mutex g_table_lock;
daemon_rec g_table[DAEMON_TABLE_MAX];
int g_count = 0;
int g_blocked[DAEMON_BLOCKED_MAX];
int g_blocked_count = 0;

// The settings of the network adaptor configuration that the daemons read.
// Their storage when this module registers them; the daemons read and
// write them by name, whoever owns them.
uint32_t g_secondary_storage = 0;
char g_blocked_storage[BLOCKED_TEXT_SIZE];
// The secondary port while the table is built.
uint32_t g_secondary_web_srv = 0;
std::once_flag g_sysvars_once;

// Connection tasks in progress and their limit.
int g_in_progress = 0;
int g_task_limit = DAEMON_TASK_LIMIT;

// Kill queue and task, made once.
os_queue g_kill_queue;
void *g_kill_buffer[DAEMON_KILL_QUEUE_COUNT];
int g_kill_queue_ok = 0;
os_thread g_kill_thread;
void *g_kill_stack = nullptr;
int g_kill_started = 0;

std::atomic<int> g_ephemeral{0};

// A daemon block: the listener's thread, its copy of the record (with its
// own copy of the field descriptors) and its stack.
struct daemon_block {
  os_thread thread;
  daemon_rec rec;
  daemon_field *fields;
  void *stack;
  std::atomic<int> listen_fd;
  std::atomic<int> bound_port;
  std::atomic<int> stopping;
  std::atomic<int> ended;  // the listener gave up on its own
  daemon_block *next;
};

std::mutex g_blocks_lock;
daemon_block *g_blocks = nullptr;

void copy_text(char *out, size_t size, const char *text) {
  snprintf(out, size, "%s", text ? text : "");
}

int in_progress_add(int delta) {
  uint32_t state = os_irq_disable();
  g_in_progress += delta;
  int now = g_in_progress;
  os_irq_restore(state);
  return now;
}

// ---- daemons.ini ----------------------------------------------------------

// Decimal number of a whole value (blanks around allowed); 0 when not.
int parse_decimal(const char *text, int *out) {
  while (*text == ' ' || *text == '\t') text++;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || errno != 0 || v < INT_MIN || v > INT_MAX) return 0;
  while (*end == ' ' || *end == '\t') end++;
  if (*end != 0) return 0;
  *out = int(v);
  return 1;
}

// The first blank-separated word of text into out (size bytes).
void first_word(char *out, size_t size, const char *text) {
  while (*text == ' ' || *text == '\t') text++;
  size_t n = 0;
  while (text[n] != 0 && text[n] != ' ' && text[n] != '\t' && n + 1 < size) n++;
  memcpy(out, text, n);
  out[n] = 0;
}

// A record that uses the secondary web port switches the port off.
void secondary_clash(int port) {
  if (g_secondary_web_srv == 0 || uint32_t(port) != g_secondary_web_srv) return;
  logger_print(LOG_DEBUG, "DAEMON: secondary web port %d disabled\n", port);
  g_secondary_web_srv = 0;
  set_sysvar("secondary_web_srv", "0");
}

typedef int (*key_apply_fn)(daemon_rec *rec, const char *value, int offset);

int apply_reply_path(daemon_rec *rec, const char *value, int) {
  first_word(rec->reply_path, sizeof rec->reply_path, value);
  return 0;
}

int apply_path(daemon_rec *rec, const char *value, int which) {
  char *dst = which == 2 ? rec->path2 : rec->path1;
  first_word(dst, 64, value);
  return 0;
}

int apply_filter(daemon_rec *rec, const char *value, int) {
  copy_text(rec->filter_text, sizeof rec->filter_text, value);
  return 0;
}

int apply_port(daemon_rec *rec, const char *value, int) {
  int port = 0;
  if (!parse_decimal(value, &port) || port < 0 || port > 65535) {
    logger_print(LOG_DEBUG, "DAEMON: bad port '%s' for %s\n", value, rec->name);
    return 0;
  }
  rec->port = port;
  secondary_clash(port);
  return 0;
}

int apply_n_fields(daemon_rec *rec, const char *value, int) {
  int n = 0;
  if (!parse_decimal(value, &n) || n < 0 || n > DAEMON_FIELDS_MAX) {
    logger_print(LOG_DEBUG, "DAEMON: bad n_fields '%s' for %s\n", value, rec->name);
    return 0;
  }
  heap_free(rec->fields);
  rec->fields = nullptr;
  rec->n_fields = 0;
  rec->fields_read = 0;
  if (n == 0) return 0;
  rec->fields = static_cast<daemon_field *>(heap_calloc(size_t(n), sizeof(daemon_field)));
  if (rec->fields == nullptr) {
    logger_print(LOG_DEBUG, "DAEMON: no memory for %d fields of %s\n", n, rec->name);
    return 0;
  }
  rec->n_fields = n;
  return 0;
}

int apply_number(daemon_rec *rec, const char *value, int offset) {
  int v = 0;
  if (!parse_decimal(value, &v)) {
    logger_print(LOG_DEBUG, "DAEMON: bad number '%s' for %s\n", value, rec->name);
    return 0;
  }
  *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(rec) + offset) = v;
  return 0;
}

int apply_output_format(daemon_rec *rec, const char *value, int) {
  first_word(rec->output_format, sizeof rec->output_format, value);
  return 0;
}

int apply_input_format(daemon_rec *rec, const char *value, int) {
  first_word(rec->input_format, sizeof rec->input_format, value);
  if (strcmp(rec->input_format, "xml") == 0) rec->handler = xml_server;
  return 0;
}

int apply_cscript(daemon_rec *rec, const char *value, int) {
  first_word(rec->cscript, sizeof rec->cscript, value);
  rec->handler = cscript_server;
  return 0;
}

int apply_field(daemon_rec *rec, const char *value, int) {
  if (rec->n_fields <= 0 || rec->fields == nullptr) return 0;
  if (rec->fields_read >= rec->n_fields) {
    logger_print(LOG_DEBUG, "IDBASE: mismatch between specified and actual number of fields\n");
    return -1;
  }
  daemon_field f{};
  if (sscanf(value, "%31s %d %7s", f.name, &f.size, f.format) != 3 || f.size <= 0 ||
      f.size > DAEMON_PACKET_MAX) {
    logger_print(LOG_DEBUG, "DAEMON: bad field '%s' for %s\n", value, rec->name);
    return 0;
  }
  rec->fields[rec->fields_read++] = f;
  return 0;
}

struct key_row {
  const char *key;
  key_apply_fn apply;
  int arg;
};

// Keys in the order they are tried; a key matches the whole text before
// the first '=' (blanks around it ignored).
const key_row k_keys[] = {
    {"reply_path", apply_reply_path, 0},
    {"path1", apply_path, 1},
    {"path2", apply_path, 2},
    {"path", apply_path, 1},
    {"filter_text", apply_filter, 0},
    {"port", apply_port, 0},
    {"n_fields", apply_n_fields, 0},
    {"total_field_size", apply_number, int(offsetof(daemon_rec, total_field_size))},
    {"little_endian", apply_number, int(offsetof(daemon_rec, little_endian))},
    {"timestamp", apply_number, int(offsetof(daemon_rec, timestamp))},
    {"channel", apply_number, int(offsetof(daemon_rec, channel))},
    {"persistent", apply_number, int(offsetof(daemon_rec, persistent))},
    {"timeout", apply_number, int(offsetof(daemon_rec, timeout))},
    {"delim", apply_number, int(offsetof(daemon_rec, delim))},
    {"blocking", apply_number, int(offsetof(daemon_rec, blocking))},
    {"picevent", apply_number, int(offsetof(daemon_rec, picevent))},
    {"output_format", apply_output_format, 0},
    {"input_format", apply_input_format, 0},
    {"cscript", apply_cscript, 0},
    {"field", apply_field, 0},
};

const key_row *find_key(const char *key, size_t length) {
  for (const key_row &row : k_keys)
    if (strlen(row.key) == length && strncmp(row.key, key, length) == 0) return &row;
  return nullptr;
}

void builtin_record(daemon_rec *rec, const builtin_row &row) {
  memset(rec, 0, sizeof *rec);
  copy_text(rec->name, sizeof rec->name, row.name);
  copy_text(rec->output_format, sizeof rec->output_format, "binary");
  copy_text(rec->input_format, sizeof rec->input_format, "binary");
  rec->port = row.port;
  rec->handler = row.handler;
  rec->backlog = DAEMON_DEFAULT_BACKLOG;
  rec->stack_size = row.stack_size;
  rec->channel = -1;
}

void free_table_fields() {
  for (int i = 0; i < g_count; i++) {
    heap_free(g_table[i].fields);
    g_table[i].fields = nullptr;
  }
}

int read_config_locked(const char *path) {
  free_table_fields();
  g_count = 0;
  for (const builtin_row &row : k_builtins) builtin_record(&g_table[g_count++], row);
  for (int i = 0; i < g_count; i++) secondary_clash(g_table[i].port);
  int fd = path != nullptr && path[0] != 0 ? fs_posix_open(path, FS_O_RDONLY) : -1;
  if (fd < 0) {
    logger_print(LOG_DEBUG, "DAEMON: No config file %s, use built-in daemons\n", path ? path : "");
    return g_count;
  }
  std::string text;
  char chunk[1024];
  int n;
  while ((n = fs_posix_read(fd, chunk, sizeof chunk)) > 0 && text.size() < 1024 * 1024)
    text.append(chunk, size_t(n));
  fs_posix_close(fd);

  daemon_rec *current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    if (g_count >= DAEMON_TABLE_MAX) {
      logger_print(LOG_DEBUG, "DAEMON: --WARNING-- exceeded allowable daemons\n");
      break;
    }
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, std::min(end - pos, size_t(DAEMON_LINE_MAX)));
    pos = end + 1;
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == '#') continue;
    // A section header begins with '[' (a value holding brackets stays a value).
    size_t open = line[lead] == '[' ? lead : std::string::npos;
    size_t close = open == std::string::npos ? open : line.find(']', open + 1);
    if (open != std::string::npos && close != std::string::npos) {
      current = &g_table[g_count++];
      daemon_rec_defaults(current, line.substr(open + 1, close - open - 1).c_str());
      continue;
    }
    if (current == nullptr) continue;
    if (daemon_apply_line(current, line.c_str()) < 0) break;
  }
  return g_count;
}

// ---- listener ----------------------------------------------------------------

// Sleeps seconds, waking early when the block is being stopped.
void sleep_unless_stopped(daemon_block *b, int seconds) {
  for (int i = 0; i < seconds * 10 && !b->stopping.load(); i++) OS_SLEEP(os_ticks_per_second() / 10);
}

void connection_entry(int, void *arg) {
  daemon_connection *conn = static_cast<daemon_connection *>(arg);
  conn->rec->handler(conn->socket, 1, conn);
  close(conn->socket);
  in_progress_add(-1);
  void *message = conn;
  if (g_kill_queue_ok && g_kill_started) {
    OS_QUEUE_SEND_WAIT(&g_kill_queue, &message, sizeof message);
    OS_THREAD_AWAIT_DELETION();
  }
}

void kill_entry(int, void *) {
  for (;;) {
    void *message = nullptr;
    if (OS_QUEUE_RECV_WAIT(&g_kill_queue, &message, sizeof message) <= 0 || message == nullptr) continue;
    daemon_connection *conn = static_cast<daemon_connection *>(message);
    // A task that gave up waiting ends on its own: its record is then left.
    if (OS_THREAD_DELETE_WAIT(&conn->thread) == 0) heap_free(conn);
  }
}

// Makes the kill queue "kill" and starts the task "srvkill", once. 0; 1
// when the task's stack cannot be had, 2 when the task cannot be started.
int kill_task_start() {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (!g_kill_queue_ok) {
    int st = OS_QUEUE_CREATE(&g_kill_queue, "kill", g_kill_buffer, DAEMON_KILL_QUEUE_COUNT, sizeof(void *));
    if (st != 0)
      logger_print(LOG_DEBUG, "DAEMON :Couldn't create kill queue, status = %d\n", st);
    else
      g_kill_queue_ok = 1;
  }
  if (!g_kill_started) {
    if (g_kill_stack == nullptr) g_kill_stack = heap_malloc(DAEMON_KILL_STACK);
    if (g_kill_stack == nullptr) {
      logger_print(LOG_DEBUG, "DAEMON: Error starting server daemon (alloc)\n");
      return 1;
    }
    if (OS_THREAD_CREATE(&g_kill_thread, "srvkill", kill_entry, 0, nullptr, g_kill_stack,
                         DAEMON_KILL_STACK, DAEMON_KILL_PRIORITY) != OS_OK) {
      logger_print(LOG_DEBUG, "DAEMON: Error starting server_kill thread\n");
      return 2;
    }
    g_kill_started = 1;
  }
  return 0;
}

// Accepts one connection and starts its task, or refuses it.
void serve_accepted(daemon_block *b, int sock, const sockaddr_in &peer, int stack) {
  daemon_rec *rec = &b->rec;
  if (main_new_connections_disabled) {
    logger_print(LOG_DEBUG, "DAEMON: New connections temporarily disabled due to low resources\n");
    close(sock);
    return;
  }
  if (in_progress_add(1) > g_task_limit) {
    in_progress_add(-1);
    logger_print(LOG_DEBUG, "DAEMON: Too many server threads in progress, reject cleanly\n");
    close(sock);
    return;
  }
  size_t size = sizeof(daemon_connection) + size_t(stack);
  daemon_connection *conn = static_cast<daemon_connection *>(heap_malloc(size));
  if (conn == nullptr) {
    in_progress_add(-1);
    logger_print(LOG_DEBUG, "DAEMON: Unable to allocate server memory\n");
    close(sock);
    return;
  }
  memset(conn, 0, sizeof *conn);
  conn->rec = rec;
  conn->socket = sock;
  conn->stack = reinterpret_cast<char *>(conn) + sizeof(daemon_connection);
  char address[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  char name[40];
  snprintf(name, sizeof name, "srv%d-%s/%d", rec->port, address, ntohs(peer.sin_port));
  if (OS_THREAD_CREATE(&conn->thread, name, connection_entry, 0, conn, conn->stack,
                       uint32_t(stack), DAEMON_PRIORITY) != OS_OK) {
    in_progress_add(-1);
    logger_print(LOG_DEBUG, "DAEMON: Unable to create server task\n");
    close(sock);
    heap_free(conn);
  }
}

// One bind and listen; the listening socket, or -1 with *in_use set when
// the address was taken.
int open_listener(daemon_block *b, int backlog, int *in_use) {
  daemon_rec *rec = &b->rec;
  *in_use = 0;
  logger_print(LOG_DEBUG, "DAEMON: Creating server daemon socket on port %d\n", rec->port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "DAEMON: Failed to create server socket for port %d\n", rec->port);
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    logger_print(LOG_DEBUG, "DAEMON: Couldn't set REUSEADDR on socket %d (errno=%d/%s)\n", fd, errno,
                 strerror(errno));
  int host_port = g_ephemeral.load() ? 0 : daemon_host_port(rec->port);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(uint16_t(host_port < 0 ? 0 : host_port));
  local.sin_addr.s_addr = htonl(rec->loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  int status = 0;
  if (host_port < 0) {
    logger_print(LOG_DEBUG, "DAEMON: port %d with offset %d is out of range\n", rec->port,
                 g_unit_options.port_offset);
    status = -1;
    errno = EINVAL;
  } else if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    logger_print(LOG_DEBUG, "DAEMON: Failed to bind server socket for port %d\n", rec->port);
    if (errno == EADDRINUSE) *in_use = 1;
    status = -1;
  } else if (listen(fd, backlog) != 0) {
    logger_print(LOG_DEBUG, "DAEMON: Failed to listen on server socket for port %d\n", rec->port);
    if (errno == EADDRINUSE) *in_use = 1;
    status = -2;
  }
  if (status != 0) {
    int e = errno;
    close(fd);
    logger_print(LOG_DEBUG, "DAEMON: Server Daemon %d shut down (status = %d, newsock = %d, errno = %d) %s\n",
                 rec->port, status, 0, e, strerror(e));
    return -1;
  }
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
  b->bound_port.store(ntohs(local.sin_port));
  logger_print(LOG_DEBUG, "DAEMON: %s listening on port %d%s\n", rec->name, ntohs(local.sin_port),
               rec->loopback_only ? " (loopback only)" : "");
  return fd;
}

void listener_entry(int, void *arg) {
  daemon_block *b = static_cast<daemon_block *>(arg);
  daemon_rec *rec = &b->rec;
  int stack = rec->stack_size > 0 ? (rec->stack_size + 3) & ~3 : DAEMON_DEFAULT_STACK;
  int backlog = rec->backlog > 0 ? rec->backlog : DAEMON_DEFAULT_BACKLOG;
  int in_use_failures = 0;
  int fd = -1;
  while (!b->stopping.load()) {
    int in_use = 0;
    fd = open_listener(b, backlog, &in_use);
    if (fd >= 0) break;
    if (in_use && ++in_use_failures > DAEMON_ADDRINUSE_LIMIT) break;
    sleep_unless_stopped(b, in_use_failures + 2);
  }
  b->listen_fd.store(fd);
  while (fd >= 0 && !b->stopping.load()) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int sock = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (sock < 0) {
      if (b->stopping.load()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      logger_print(LOG_DEBUG, "DAEMON: Returned from accept! (errno=%d/%s) Trying again\n", errno,
                   strerror(errno));
      sleep_unless_stopped(b, 1);
      continue;
    }
    serve_accepted(b, sock, peer, stack);
  }
  b->bound_port.store(0);
  if (fd >= 0) close(fd);
  b->listen_fd.store(-1);
  if (!b->stopping.load()) b->ended.store(1);
  OS_THREAD_AWAIT_DELETION();
}

}  // namespace

// ---- table ---------------------------------------------------------------------

void daemon_rec_defaults(daemon_rec *rec, const char *name) {
  memset(rec, 0, sizeof *rec);
  copy_text(rec->name, sizeof rec->name, name);
  copy_text(rec->output_format, sizeof rec->output_format, "binary");
  copy_text(rec->input_format, sizeof rec->input_format, "binary");
  copy_text(rec->path1, sizeof rec->path1, "srvpath");
  copy_text(rec->reply_path, sizeof rec->reply_path, "default_path");
  rec->backlog = DAEMON_DEFAULT_BACKLOG;
  rec->stack_size = DAEMON_DEFAULT_STACK;
  rec->handler = path_server;
  rec->channel = -1;
}

int daemon_apply_line(daemon_rec *rec, const char *line) {
  const char *eq = strchr(line, '=');
  if (eq == nullptr) return 1;
  const char *key = line;
  while (*key == ' ' || *key == '\t') key++;
  if (*key == '#') return 1;
  const char *key_end = eq;
  while (key_end > key && (key_end[-1] == ' ' || key_end[-1] == '\t')) key_end--;
  const key_row *row = find_key(key, size_t(key_end - key));
  if (row == nullptr) return 1;
  return row->apply(rec, eq + 1, row->arg) < 0 ? -1 : 0;
}

int daemon_read_config(const char *path) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  return read_config_locked(path);
}

const daemon_rec *daemon_table_row(int i) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  return i >= 0 && i < g_count ? &g_table[i] : nullptr;
}

int daemon_table_count() {
  std::lock_guard<std::mutex> hold(g_table_lock);
  return g_count;
}

int daemon_parse_blocked(const char *text) {
  g_blocked_count = 0;
  if (text == nullptr) return 0;
  char copy[BLOCKED_TEXT_SIZE];
  copy_text(copy, sizeof copy, text);
  int pieces = 0;
  char *save = nullptr;
  for (char *piece = strtok_r(copy, ",", &save); piece != nullptr && pieces < DAEMON_BLOCKED_MAX;
       piece = strtok_r(nullptr, ",", &save)) {
    pieces++;
    int port = 0;
    if (!parse_decimal(piece, &port) || port <= 0) continue;
    g_blocked[g_blocked_count++] = port;
    logger_print(LOG_DEBUG, "DAEMON: blocked service %d\n", port);
  }
  return g_blocked_count;
}

int daemon_port_blocked(int port) {
  for (int i = 0; i < g_blocked_count; i++)
    if (g_blocked[i] == port) return 1;
  return 0;
}

int daemon_tasks_in_progress() { return in_progress_add(0); }

int daemon_set_task_limit(int limit) {
  int old = g_task_limit;
  if (limit > 0) g_task_limit = limit;
  return old;
}

int daemon_host_port(int port) {
  long host = long(port) + g_unit_options.port_offset;
  if (port < 0 || host <= 0 || host > 65535) return -1;
  return int(host);
}

void daemon_add_sysvars() {
  std::call_once(g_sysvars_once, [] {
    if (sysvar_find("secondary_web_srv") == nullptr)
      sv_create("secondary_web_srv", SV_UINT, &g_secondary_storage, sizeof g_secondary_storage, 1,
                nullptr, 0, SV_NETWORK);
    if (sysvar_find("blocked_net_services") == nullptr)
      sv_create("blocked_net_services", SV_STRING, g_blocked_storage, sizeof g_blocked_storage, 1, nullptr,
                0, SV_NETWORK);
  });
}

// ---- start ---------------------------------------------------------------------

int daemon_create(const daemon_rec *rec) {
  if (rec == nullptr) return 1;
  // Records started before daemon_init still get their tasks freed.
  kill_task_start();
  daemon_block *b = new (std::nothrow) daemon_block();
  void *stack = b != nullptr ? heap_malloc(DAEMON_LISTENER_STACK) : nullptr;
  daemon_field *fields = nullptr;
  if (b != nullptr && stack != nullptr && rec->n_fields > 0 && rec->fields != nullptr) {
    fields = static_cast<daemon_field *>(heap_calloc(size_t(rec->n_fields), sizeof(daemon_field)));
    if (fields != nullptr) memcpy(fields, rec->fields, size_t(rec->n_fields) * sizeof(daemon_field));
  }
  bool fields_ok = rec->n_fields <= 0 || rec->fields == nullptr || fields != nullptr;
  if (b == nullptr || stack == nullptr || !fields_ok) {
    logger_print(LOG_DEBUG, "DAEMON: failed to alloc memory for DAEMON %s\n", rec->name);
    heap_free(fields);
    heap_free(stack);
    delete b;
    return 1;
  }
  b->rec = *rec;
  b->rec.name[sizeof b->rec.name - 1] = 0;
  b->rec.fields = fields;
  if (fields == nullptr) b->rec.n_fields = 0;
  b->fields = fields;
  b->stack = stack;
  b->listen_fd.store(-1);
  b->bound_port.store(0);
  b->stopping.store(0);
  b->ended.store(0);
  if (b->rec.handler == nullptr) b->rec.handler = path_server;
  char name[40];
  snprintf(name, sizeof name, "DAEMON-%.24s", b->rec.name);
  {
    std::lock_guard<std::mutex> hold(g_blocks_lock);
    b->next = g_blocks;
    g_blocks = b;
  }
  if (OS_THREAD_CREATE(&b->thread, name, listener_entry, 0, b, stack, DAEMON_LISTENER_STACK,
                       DAEMON_PRIORITY) != OS_OK) {
    logger_print(LOG_DEBUG, "DAEMON: failed to create DAEMON %s\n", rec->name);
    {
      std::lock_guard<std::mutex> hold(g_blocks_lock);
      for (daemon_block **p = &g_blocks; *p != nullptr; p = &(*p)->next)
        if (*p == b) {
          *p = b->next;
          break;
        }
    }
    heap_free(fields);
    heap_free(stack);
    delete b;
    return 2;
  }
  return 0;
}

int daemon_init(const char *path) {
  daemon_add_sysvars();
  daemon_services_add_sysvars();
  sysvar_load_saved(0, "secondary_web_srv");
  sysvar_load_saved(0, "debug_srv_remote");
  sysvar_load_saved(0, "debug_srv_password");
  char text[BLOCKED_TEXT_SIZE] = "";
  int secondary_read = 0;
  if (find_sysvar_value("secondary_web_srv", text, sizeof text, 0) < 0 || !parse_decimal(text, &secondary_read) ||
      secondary_read < 0 || secondary_read > 65535)
    secondary_read = 0;
  g_secondary_web_srv = uint32_t(secondary_read);
  logger_print(LOG_DEBUG, "DAEMON: read secondary web server on port %d\n", int(g_secondary_web_srv));

  std::unique_lock<std::mutex> hold(g_table_lock);
  read_config_locked(path);
  int secondary = int(g_secondary_web_srv);
  if (secondary > 0 && secondary != PORT_FTP && secondary != PORT_RS_TEXT && g_count < DAEMON_TABLE_MAX) {
    builtin_row row = {"ww2", secondary, web_serve_connection, DAEMON_DEFAULT_STACK};
    builtin_record(&g_table[g_count++], row);
  }

  sysvar_load_saved(0, "blocked_net_services");
  char blocked[BLOCKED_TEXT_SIZE] = "";
  if (find_sysvar_value("blocked_net_services", blocked, sizeof blocked, 0) < 0) blocked[0] = 0;
  logger_print(LOG_DEBUG, "DAEMON: blocked services %s\n", blocked);
  daemon_parse_blocked(blocked);
  logger_print(LOG_DEBUG, "DAEMON %d network ports blocked\n", g_blocked_count);

  int kill_status = kill_task_start();
  if (kill_status != 0) return kill_status;

  // The debug and notification servers stay on loopback unless opened.
  int remote = daemon_services_remote_open();
  logger_print(LOG_DEBUG, "DAEMON : Found %d daemons\n", g_count);
  int count = g_count;
  for (int i = 0; i < count; i++) {
    daemon_rec *rec = &g_table[i];
    if (rec->handler == debug_server || rec->handler == notify_server) rec->loopback_only = !remote;
    if (daemon_port_blocked(rec->port)) {
      logger_print(LOG_DEBUG, "DAEMON: service on port %d has been disabled\n", rec->port);
      continue;
    }
    logger_print(LOG_DEBUG, "DAEMON : start %s daemon\n", rec->name);
    daemon_create(rec);
  }
  int ftp_blocked = daemon_port_blocked(PORT_FTP);
  hold.unlock();

  if (ftp_blocked)
    logger_print(LOG_DEBUG, "DAEMON: FTP network service has been disabled\n");
  else
    ftp_server_init();
  static std::once_flag command_once;
  std::call_once(command_once, [] {
    tn_cmd_add("REMOTE_DBG", remote_dbg_command, "Display debug from remote server\r\n");
  });
  return count;
}

void daemons_start(const char *path) { daemon_init(path); }

void daemon_set_ephemeral_ports(int on) { g_ephemeral.store(on ? 1 : 0); }

int daemon_listen_port(const char *name) {
  std::lock_guard<std::mutex> hold(g_blocks_lock);
  for (daemon_block *b = g_blocks; b != nullptr; b = b->next)
    if (!b->stopping.load() && strcmp(b->rec.name, name) == 0) return b->bound_port.load();
  return -1;
}

void daemon_stop_all() {
  daemon_block *list;
  {
    std::lock_guard<std::mutex> hold(g_blocks_lock);
    list = g_blocks;
    g_blocks = nullptr;
  }
  while (list != nullptr) {
    daemon_block *b = list;
    list = b->next;
    b->stopping.store(1);
    int fd = b->listen_fd.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (OS_THREAD_DELETE_WAIT(&b->thread, 5 * os_ticks_per_second()) == 0) {
      heap_free(b->fields);
      heap_free(b->stack);
      delete b;
    }
  }
}
