// The web server's request handling: the connection handler (W_SERVER),
// request reading, GET processing, the CGI, server-side-include and form
// function table, POST, PUT and forms.
//
// One HTTP/1.0 request is served per connection; the caller closes the
// socket. Every read of the request goes through the connection's buffered
// reader (web/webconn.h) and every reply through the reply writer of
// web/webapi.h.
//
// Request rules that differ from a strict reading of the old server, each
// on purpose:
// - a line ending in a bare LF ends the line (RFC 1945), and a bare "\n"
//   blank line ends the header like "\r\n";
// - HEAD is answered as GET without the body (the reply writer drops it);
// - the query is split at "?", "&" and "=" first and each piece decoded
//   after, so an encoded "&" or "=" does not split parameters, and the
//   realm camera filter and the form split see decoded names;
// - a path that decodes to a NUL, a control character or a "?" is
//   malformed (400).
//
// The function table: 128 rows, the static rows first, then the end row
// (handler NULL), then free rows. webproc_register_cgi puts a new row in
// place of the end row; each row is written with interrupts masked and its
// handler last, so a reader that sees a handler sees the whole row. Lookups
// read the table without a lock and stop at the first row without a
// handler.
#pragma once

#include <cstdint>

// A CGI, SSI or form function: called with the connection's socket and its
// arguments (the parameter values in the row's order; for forms the raw
// "name=value" items). Every text is writable and lives until it returns.
typedef void (*webproc_cgi_fn)(int sock, int argc, char **argv);

struct webproc_cgi_entry {
  const char *name;             // page name, matched exactly
  webproc_cgi_fn handler;       // NULL marks the end row
  const char **param_names;     // NULL-terminated
  const char **param_defaults;  // NULL-terminated, one per name
};

constexpr int WEBPROC_CGI_ROWS = 128;
constexpr int WEBPROC_REQUEST_BUFFER = 32768;
constexpr int WEBPROC_MAX_ARGS = 256;
constexpr int WEBPROC_FRM_NAME_MAX = 80;
constexpr int WEBPROC_IMS_MAX = 35;
constexpr int WEBPROC_CREDENTIALS_MAX = 32768;
constexpr int WEBPROC_USER_LOG_PIECE = 100;
constexpr int WSERVER_UP_STATE_RUNNING = 10;  // from this system up state every peer is local

// Method codes.
constexpr int WEBPROC_PUT = 0;
constexpr int WEBPROC_GET = 1;
constexpr int WEBPROC_POST = 2;
constexpr int WEBPROC_UNKNOWN = 3;
constexpr int WEBPROC_HEAD = 4;

// Results of process_get_command (also used by POST).
constexpr int WEBPROC_DONE = 0;
constexpr int WEBPROC_MALFORMED = 2;
constexpr int WEBPROC_AUTH = 3;
constexpr int WEBPROC_FORBIDDEN = 4;
constexpr int WEBPROC_NOT_FOUND = 5;
constexpr int WEBPROC_STARTING = 8;

// ---- settings --------------------------------------------------------------------
extern int32_t max_get_request_length;   // system variable, default 32768
extern int32_t max_post_request_length;  // system variable, default 262144
// The server's start time, "%A, %d-%b-%Y %X %z" in UTC.
extern char wserver_start_time[64];
// Non-zero on a development build (PUT uploads possible for administrators).
extern int wserver_development_build;
// Milliseconds do_web_read_select waits for data (10000).
extern int wserver_read_timeout_ms;
// Who may PUT on a development build (default: realm_request_is_admin).
extern int (*wserver_put_allowed)(int sock);

// ---- connection handler ------------------------------------------------------------

// With on set (the unit's start-up), wserver_init writes the factory realm
// settings when the web drive has none: one root realm "Admin" that covers
// the whole tree. Off by default, so a server without that call serves
// what its own realm file says.
void wserver_set_factory_realms(int on);
// Creates the "web put" semaphore, registers the system variables, reads
// the realm settings "/%s/etc/secwebuser" of the web drive and stores the
// start time. 0, or 5 when the semaphore cannot be created. Later calls
// return 0 at once.
int wserver_init();
// Replaces the web drive name (initially "hdd0"; at most 15 characters).
void wserver_set_drive(const char *name);
// The web drive name.
const char *wserver_drive();
// Serves one request on a connected socket; never closes it.
void wserver_serve_connection(int sock);

// Reads one line into buf (size bytes): its length without the line end,
// 0 for an empty line, the read's result (0 or negative) when nothing was
// read, -2 when waiting for data failed. A line that fills the buffer is
// cut ("WEBAPI: Truncating request") and its length returned.
int http_read_line(int sock, char *buf, int size, int wait);
// 1 when the socket has data to read (buffered or within the read
// time-out), 0 on time-out or error.
int do_web_read_select(int sock);
// Splits the method token off request: the method code; *rest points after
// the token and its delimiters, NULL when nothing follows.
int webproc_parse_method(char *request, char **rest);
char *webproc_strtok(char *s, char **next, const char *delims);
// 0 when the first n characters are equal ignoring ASCII case, else 1.
int webproc_strnicmp(const char *a, const char *b, int n);

// The method (WEBPROC_*) of the request the calling thread is serving, for
// the CGI functions it calls; WEBPROC_UNKNOWN outside a request.
int webproc_request_method();

// ---- GET, POST, PUT, forms -----------------------------------------------------------

// Serves a GET; rest is the request line after the method, buf/size the
// connection's request buffer (reused for header lines). With internal
// non-zero no header is read and the realm decision is not enforced.
// Returns WEBPROC_* or the file or form result.
int process_get_command(int sock, char *rest, char *buf, int size, int internal);
// Serves a POST: reads the header and the body (application/
// x-www-form-urlencoded) through the connection's reader and hands the
// fields, after those of the query, to the same processing as GET. A
// negative result means malformed (the caller answers 400).
int process_post_command(int sock, char *rest, char **buf, int size);
// Serves a PUT upload (only reached on a development build): the body is
// written to the file the path names, for an administrator only. Returns
// 0 or an HTTP status index already answered.
int process_put_command(int sock, char *rest, char *buf, int size);
// Runs a form call: path is the form name, "?" and the raw query.
// WEBPROC_DONE, WEBPROC_AUTH or WEBPROC_STARTING (nothing sent), or
// WEBPROC_NOT_FOUND when no function has the name (log_form_data answered).
int webproc_frm_dispatch(int sock, char *path, int is_frm, int from_client);
// Handles a form that no function takes: logs its fields (secrets
// redacted) and answers 404.
void log_form_data(int sock, const char *name, int count, char **items, int is_frm,
                   int from_client);
// Sends one line of a .sht page, running its include directives:
//   <!--#echo var="name" -->      the text of a system variable;
//   <!--#exec fn="name.fn?a=b" --> a ".fn" function of the table, called
//                                  with its parameters as a CGI would be.
// Other text goes out as it stands. 0, or -1 on a send failure.
int webproc_process_ssi(int sock, const char *line);

// ---- function table ---------------------------------------------------------------------

// 0 added; 22 for a NULL or empty name, a NULL handler or list; 28 full.
int webproc_register_cgi(const char *name, webproc_cgi_fn handler, const char **param_names,
                         const char **param_defaults);
// Index of name in the NULL-terminated list (exact), or -1.
int webproc_find_param(const char **names, const char *name);
// The row for a CGI name (exact; "zt_" + name also matches name), or NULL.
const webproc_cgi_entry *webproc_find_cgi(const char *name);
// The row with exactly this name, or NULL (forms).
const webproc_cgi_entry *webproc_find_function(const char *name);
// Number of rows before the end row.
int webproc_cgi_count();
// The value of an "Authorization: Basic " or "Authorization: Digest "
// header line ("Basic ..." / "Digest ..."), or NULL.
char *webproc_find_auth_header(char *line, int len);

// Test support: removes every row registered after the static rows.
void webproc_reset_registered();

// ---- the .fn functions that server-side includes use -----------------------------------
void display_time_fn(int sock, int argc, char **argv);
void get_put_ip(int sock, int argc, char **argv);
void get_client_ip_fn(int sock, int argc, char **argv);
