// Server daemons: one listening thread per TCP port, each accepted
// connection served by the port's handler in a connection task of its own.
//
// The table of daemon records holds the built-in services first, then the
// records that the daemon file (daemons.ini) adds, then the secondary web
// port "ww2". Every port in a record is the unit's own port number; the
// port offset of the host (g_unit_options.port_offset) is added only when
// the listener binds, so every comparison (blocked list, secondary port,
// handler's port switch) uses the unit's numbers.
//
// Connection tasks in progress are counted by the listener before the task
// is created (and the count undone when the creation fails), so the limit
// of 256 cannot be overrun by tasks that have not yet started. The count is
// changed with interrupts masked. A finished connection task hands its
// record to the kill task "srvkill", which alone deletes the task and frees
// its memory.
#pragma once

#include <cstdint>

#include "core/os/os.h"

constexpr int DAEMON_TABLE_MAX = 50;
constexpr int DAEMON_BUILTIN_COUNT = 7;
constexpr int DAEMON_BLOCKED_MAX = 25;
constexpr int DAEMON_TASK_LIMIT = 256;
constexpr int DAEMON_DEFAULT_BACKLOG = 10;
constexpr int DAEMON_DEFAULT_STACK = 131072;
constexpr int DAEMON_LISTENER_STACK = 8192;
constexpr int DAEMON_PRIORITY = 10;
constexpr int DAEMON_FIELDS_MAX = 256;     // field descriptors per record
constexpr int DAEMON_PACKET_MAX = 65536;   // largest total_field_size accepted
constexpr int DAEMON_PORT_DEBUG = 5201;
constexpr int DAEMON_PORT_NOTIFY = 5202;
constexpr int DAEMON_PORT_TELNET = 23;
constexpr int DAEMON_PORT_ENG_TELNET = 7;
constexpr int DAEMON_PORT_WWW = 80;

struct daemon_connection;
typedef void (*daemon_handler_fn)(int socket, int argc, daemon_connection *connection);

// One field of a path-server packet.
struct daemon_field {
  int32_t size;     // bytes
  char name[32];
  char format[8];   // printf conversion; format[1] is 'd', 'h' or 's'
};

struct daemon_rec {
  char name[64];
  char output_format[32];
  int32_t port;
  daemon_handler_fn handler;
  char path1[64];
  int32_t n_fields;
  int32_t little_endian;
  int32_t total_field_size;
  daemon_field *fields;  // n_fields descriptors (heap), or NULL
  int32_t backlog;
  int32_t stack_size;
  char path2[64];
  char filter_text[128];
  char input_format[32];
  char reply_path[64];
  char cscript[64];
  int32_t channel;
  int32_t timestamp;
  int32_t picevent;
  int32_t persistent;
  int32_t delim;
  int32_t blocking;
  int32_t timeout;
  int32_t fields_read;  // descriptors filled so far while reading the file
  int32_t loopback_only;  // bind 127.0.0.1 only (debug and notify servers while closed)
};

// Handed to the handler as its argument vector.
struct daemon_connection {
  daemon_rec *rec;   // the listener's copy
  int socket;
  void *stack;
  os_thread thread;
};

// Reads the daemon file (path may be NULL or empty: built-in daemons only),
// adds "ww2", reads the blocked list, starts the kill task, every daemon
// whose port is not blocked, and the FTP server. Returns the number of
// records; 1 or 2 when the kill task cannot be started.
int daemon_init(const char *path);
// Start-up entry: daemon_init(path).
void daemons_start(const char *path);
// Starts the listener "DAEMON-<name>" on a copy of rec. 0, 1 (no memory),
// 2 (thread not created).
int daemon_create(const daemon_rec *rec);

// Fills the table: the built-in records, then the records of the file
// (missing file: built-ins only). Returns the number of records.
int daemon_read_config(const char *path);
// Table row i (NULL past the end) and the count.
const daemon_rec *daemon_table_row(int i);
int daemon_table_count();
// Fills rec with the defaults of a daemons.ini section named name.
void daemon_rec_defaults(daemon_rec *rec, const char *name);
// Applies one key line of a section to rec: 0 applied, 1 no key matched,
// -1 field count mismatch (reading stops).
int daemon_apply_line(daemon_rec *rec, const char *line);

// The blocked list: parsed from text ("23,80"); count of ports added.
int daemon_parse_blocked(const char *text);
int daemon_port_blocked(int port);

// Connection tasks in progress and the limit (tests lower it).
int daemon_tasks_in_progress();
int daemon_set_task_limit(int limit);
// The host port a unit port binds to (port + offset), or -1 out of range.
int daemon_host_port(int port);

// Registers secondary_web_srv and blocked_net_services (network group)
// when nothing has registered them yet. Called by daemon_init.
void daemon_add_sysvars();

// Tests: with on set, listeners bind an ephemeral port instead of the
// record's port plus offset. daemon_listen_port gives the host port the
// listener of the named record is bound to (0 while not listening, -1
// when no such listener runs).
void daemon_set_ephemeral_ports(int on);
int daemon_listen_port(const char *name);

// Stops every listener this module started and waits for their threads
// (tests). Connection tasks already running finish on their own.
void daemon_stop_all();
