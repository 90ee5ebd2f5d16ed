// The system variable store and its change notification.
//
// Nearly every setting and every piece of published live state of the unit
// is a named system variable. A module registers its variables at start-up,
// each naming storage of its own; the store keeps one descriptor (`sv_desc`)
// per variable in one list sorted by name (ASCII case ignored), with a name
// index beside it, and lets any thread read and write values by name as
// text, or by descriptor as text or binary elements.
//
// Every write marks the variable changed. The notification task (NOTIFY)
// passes changed variables, as "name=value\r\n" lines, to the attached
// notification clients (web pages through notify.cgi, the status server,
// the recorder, the variable streams, watchers of single variables), each
// served by a sender thread of its own so a slow client stalls nobody; then
// it schedules a save of the form files. A module that stores into its own
// variable directly announces it with sysvar_changed, which is safe at
// interrupt level.
//
// Names are at most SV_NAME_MAX (29) characters; lookups ignore ASCII case.
// A name may carry an element index in brackets ("cam_title[3]"); such a
// name matches only a whole registered name. A second registration of a
// name already in the list (also one differing only in case) is logged as
// a warning and gets a complete descriptor of its own, but stays out of the
// list: lookups by name keep finding the first.
//
// Secret settings (passwords, PINs, keys) carry SV_NO_ECHO: their values
// are never notified, never listed and never logged; the owner may still
// read them unmasked by passing mask 0.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- descriptor ------------------------------------------------------------

constexpr uint16_t SV_MAGIC = 0x1508;  // a complete descriptor
constexpr int SV_NAME_SIZE = 30;       // name buffer, with its NUL
constexpr int SV_NAME_MAX = 29;        // characters of a name
constexpr uint32_t SV_HEXSTR_MAX = 32;  // bytes of one hex-string element
constexpr int SV_CACHE_SLOT = 20;       // text cache bytes per element (types 1-4)

// Value types (bits 0-11 of the type word).
enum sv_type : uint32_t {
  SV_INT = 1,           // 32-bit signed, "%d"
  SV_UINT = 2,          // 32-bit unsigned, "%u"
  SV_SHORT = 3,         // 16-bit signed, "%hd"
  SV_USHORT = 4,        // 16-bit unsigned, "%hu"
  SV_CHAR = 5,          // one byte, a character "%c"
  SV_UCHAR = 6,         // one byte, a character "%c"
  SV_CHAR_NUM = 7,      // one byte, "%d" (low byte stored)
  SV_UCHAR_NUM = 8,     // one byte, "%u" (low byte stored)
  SV_STRING = 9,        // text of element-size bytes
  SV_USTRING = 10,      // as SV_STRING
  SV_FUNCTION = 11,     // sv_text_fn at the value address, called with the text
  SV_IPADDR = 12,       // 4 bytes in network order, written and read as one "%u"
  SV_F_UINT = 13,       // read through sv_uint_fn, written through the change callback
  SV_F_UINT_ARRAY = 14,  // read through sv_uint_array_fn, written through the callback
  SV_F_TEXT = 15,       // read through sv_text_read_fn; not writable
  SV_IPADDR_STR = 16,   // 4 bytes, "%u.%u.%u.%u"
  SV_HEXSTR = 17,       // up to 32 bytes, "%02X" per byte
};

constexpr uint32_t SV_TYPE_MASK = 0xFFF;

// Flags (bits above the type).
constexpr uint32_t SV_NO_STORE = 0x1000;    // not written to the form files
constexpr uint32_t SV_INDEXED = 0x2000;     // an array; callbacks get the element position
constexpr uint32_t SV_NO_ECHO = 0x4000;     // secret: masked, never notified
constexpr uint32_t SV_READ_ONLY = 0x8000;   // refused by text writes by name
constexpr uint32_t SV_STICKY = 0x10000;     // never notified; kept by its owner
constexpr uint32_t SV_BATCH = 0x20000;      // array: one callback after all elements
constexpr uint32_t SV_PERIPHERAL = 0x40000;  // belongs to a peripheral unit
constexpr uint32_t SV_VOLATILE = 0x80000;   // live peripheral state

// Change callback. After each element written:
// - SV_INDEXED variables: (value address, index * stride, index, stride);
// - SV_BATCH variables: one call after the last element, (0, 0, 0, 0);
// - other variables (one element): (the value, 0, 0, 0), the value being the
//   32-bit integer (types 1, 2), the sign- or zero-extended short or byte
//   (types 3-8), or the value address (strings, types 12, 16, 17);
// - SV_F_UINT: (the number written, 0, 0, 0);
// - SV_F_UINT_ARRAY: (address of the numbers written, 0, their count, 1).
// Callbacks run in the writer's thread with the store's lock held, so they
// may use the store again.
typedef void (*sv_change_fn)(intptr_t value, int offset, int index, int stride);

// Functions held at the value address of the function types.
typedef int (*sv_text_fn)(const char *text);                     // SV_FUNCTION
typedef uint32_t (*sv_uint_fn)();                                // SV_F_UINT
typedef int (*sv_uint_array_fn)(uint32_t *values, int count);    // SV_F_UINT_ARRAY: fills, returns count
typedef const char *(*sv_text_read_fn)(char *buffer, int size);  // SV_F_TEXT: text (in buffer or its own)

// One system variable. Fields are guarded by the store's lock; the name,
// group, type, sizes and value address never change once registered.
struct sv_desc {
  uint16_t magic;             // SV_MAGIC once complete
  char name[SV_NAME_SIZE];    // at most 29 characters and the NUL
  int32_t group;              // sv_group index
  uint32_t type;              // sv_type | flags
  int32_t current_index;      // element the next text or binary access starts at
  uint32_t element_size;      // bytes of one element
  uint32_t text_length;       // room one element needs as text
  uint32_t stride;            // distance between elements, in elements
  uint32_t n_elements;        // at least 1
  uint32_t callback_arg;      // kept for the owner
  uint32_t changed;           // written since the notification task last ran
  uint32_t text_stale;        // the cached text needs rebuilding
  char *text_cache;           // types 1-4: SV_CACHE_SLOT bytes per element; else NULL
  void *value;                // owner's storage (string arrays: table of pointers; functions: the function)
  sv_change_fn callback;      // may be NULL
  sv_desc *next;              // next in name order
};

// ---- groups ----------------------------------------------------------------

enum sv_group : int32_t {
  SV_NONE = 0,
  SV_SYSTEM = 1,
  SV_ALARMS = 2,
  SV_CONFIG = 3,
  SV_DISK = 4,
  SV_IMAGE = 5,
  SV_IPCAM = 6,
  SV_NETWORK = 7,
  SV_PROFILE = 8,
  SV_SMTP = 9,
  SV_TEXT = 10,
  SV_TELEM = 11,
  SV_VIDOUT = 12,
  SV_VIEWERS = 13,
  SV_VMD = 14,
  SV_ZONES = 15,
  SV_AUDIO = 16,
  SV_SERIAL = 17,
  SV_VOUTCONFIG = 18,
  SV_DOME = 19,
  SV_INST = 20,
  SV_DBASE = 21,
  SV_FEATURES = 22,
  SV_CONSOLE = 23,
  SV_UDP_STATUS = 24,
  SV_REMOTE_CAMERA = 25,
  SV_ANALYTICS = 26,
  SV_WDOG = 27,
  SV_SYSLOG = 28,
  SV_ANPR = 29,
};

constexpr int SV_GROUP_INITIAL = 30;  // groups that exist from the start
constexpr int SV_GROUP_MAX = 2048;    // groups at most
constexpr int SV_GROUP_NAME_SIZE = 32;

// ---- registration ----------------------------------------------------------

// Registers a variable; stride_bytes is the distance between elements in
// bytes. Returns the descriptor, or NULL (bad sizes, no memory, bad group).
// The first registration starts the store (its lock, tasks and queues).
sv_desc *sv_create_ex(const char *name, uint32_t type, void *value, int element_size,
                      int n_elements, int stride_bytes, sv_change_fn callback,
                      uint32_t callback_arg, int group);
// sv_create_ex with the stride equal to the element size.
sv_desc *sv_create(const char *name, uint32_t type, void *value, int element_size,
                   int n_elements, sv_change_fn callback, uint32_t callback_arg, int group);
// sv_create in group SV_SYSTEM.
sv_desc *sv_create_system(const char *name, uint32_t type, void *value, int element_size,
                          int n_elements, sv_change_fn callback, uint32_t callback_arg);

// Helpers that allocate zeroed storage themselves and return it (NULL on
// failure; the storage is freed when the registration fails).
// count 32-bit integers of type SV_INT, indexed when count > 1.
int32_t *sv_create_numeric(int group, const char *name, int count, int no_store);
// One string of length bytes, type SV_STRING.
char *sv_create_string(int group, const char *name, int length, int no_store);
// count strings of length bytes, type SV_STRING indexed: one block holding
// the table of count pointers followed by the strings; returns the table.
char **sv_create_string_array(int group, const char *name, int count, int length,
                              uint32_t extra_flags, sv_change_fn callback, uint32_t callback_arg);
char **sv_create_string_array_plain(int group, const char *name, int count, int length,
                                    int no_store);
// count hex strings of length (at most 32) bytes, type SV_HEXSTR indexed;
// returns the descriptor (the storage is at its value address).
sv_desc *sv_create_hexstr(int group, const char *name, int count, int length,
                          uint32_t extra_flags, sv_change_fn callback, uint32_t callback_arg);

// ---- lookup, text writes and reads -------------------------------------------

// The descriptor of name ("name" or "name[index]"), with its current index
// set; NULL for an unknown name or a missing, negative or out-of-range index.
sv_desc *sysvar_find(const char *name);

// Writes text into the variable named (from its bracket index, else 0).
// 0, or -1 (unknown name, bad index, read only, text not converted).
int set_sysvar(const char *name, const char *text);
// Writes text starting at element index. 0 or -1.
int write_sysvar_value(sv_desc *sv, int index, const char *text);
// The conversion used by both, from the current index: a comma list for
// numbers, characters, IP addresses and hex strings; strings as described
// in sys_vars.cpp. Marks the variable changed; 0, or -1 when the text could
// not be converted (elements before the failing one stay written).
int sysvar_set_from_text(sv_desc *sv, const char *text);
// Writes text without calling the change callback and without marking the
// variable changed (used when loading saved values). The conversion result,
// or -1 for an unknown name or when the store's lock cannot be taken.
int sysvar_set_quiet(const char *name, const char *text);

// Text of the element named ("name" or "name[index]") into buffer (size
// bytes, always terminated, cut to fit): "undefined" and -1 for an unknown
// name; "********" for an SV_NO_ECHO variable when mask is non-zero.
// Returns the length, or -1.
int find_sysvar_value(const char *name, char *buffer, int size, int mask);
// Text of one element (unmasked, unquoted). The length, or -1.
int sysvar_format_value(sv_desc *sv, int index, char *buffer, int size);
// Text of all elements, separated by separator; strings, IP address strings
// and hex strings in double quotes when quote is non-zero. The length, or -1
// ("undefined" for an unknown name).
int sysvar_format_all(const char *name, char *buffer, int size, const char *separator, int quote,
                      int mask);
// find_sysvar_value (unmasked) through a copy of the name, so name and
// buffer may be the same memory (the script interpreter's use).
int sv_sysvar_value(const char *name, char *buffer, int size);
// Sends the (masked) text of a variable for a server-side include. 0 or -1.
int echo_ssi_var(int socket, const char *name);

// ---- binary writes -------------------------------------------------------------

// Stores count raw elements of element-size bytes from data at element index
// (count is cut at the end of the array for indexed and batch variables,
// else taken as 1). Types 1-8, 12, 16 and 17 only. 0, or -1 (bad
// descriptor, bad index, unsupported or undefined type, lock failure).
int write_sysvar_binary(sv_desc *sv, int index, int count, const void *data);
// The same, writing (and marking, calling back for) only the elements
// whose bytes differ.
int update_sysvar_binary(sv_desc *sv, int index, int count, const void *data);

// ---- groups and listings ----------------------------------------------------------

// Index of the group named, creating it when unknown; -1 (bad name, too many).
int create_sysvar_group(const char *name);
// Index of the group named (ASCII case ignored), or -1.
int sysvar_group_by_name(const char *name);
// Name of a group, or NULL.
const char *sysvar_group_name(int group);
// Number of groups.
int sysvar_group_count();
// Prints "Group %-15s, contains %d system variables\r\n" for each group.
void sysvar_print_group_sizes(FILE *stream);
// A new heap array (free with heap_free) of the group's descriptors in name
// order, NULL-terminated, with *count set; NULL when the group is empty.
sv_desc **build_group_svar_list(int group, int *count);
// Lists the variables of group (-1: all) with their types, attributes and
// values; SV_NO_ECHO values are never shown.
void sysvar_list(FILE *stream, int group);
// Calls fn for each variable in name order with the store's lock held,
// until fn returns non-zero; returns that value or 0.
int sysvar_for_each(int (*fn)(sv_desc *sv, void *arg), void *arg);
// Number of variables in the list.
int sysvar_count();

// ---- change notification --------------------------------------------------------

// Announces that the owner stored into the variable named directly. Safe at
// interrupt level and in any thread: it only queues the name and posts the
// deferred handler `sv_upd`; the update task UPD_SV marks the variable and
// wakes the notification task. When the queue of names is full the
// announcement is not lost: UPD_SV then marks every variable changed.
void sysvar_changed(const char *name);
// Thread context: marks the variable changed and its text stale and wakes
// the notification task. 0 or -1.
int sysvar_mark_changed(const char *name);
// Marks only the cached text stale. 0 or -1.
int sysvar_mark_text_stale(const char *name);
// Wakes the notification task.
void sysvar_signal_update();

constexpr int SV_NOTIFY_SLOTS = 128;
constexpr int SV_NOTIFY_CLIENT_NAME = 24;  // with its NUL

// Modes of a notification client.
constexpr int SV_NOTIFY_QUOTESTRINGS = 1;  // strings, IP strings, hex strings in double quotes
constexpr int SV_NOTIFY_JSUPDATE = 2;      // JavaScript assignments
constexpr int SV_NOTIFY_JSDECLARE = 6;     // JavaScript declarations, sent once, then stopped

// A client's write function: sends length bytes of text to the client named
// by context; a negative result is a failure.
typedef int (*sv_notify_write_fn)(intptr_t context, const char *text, int length);

// Attaches a client. list: NULL-terminated descriptors to follow (copied),
// used when group_filter is -1, or NULL for all variables; group_filter
// below 1 takes every group, else only that group. A failed write detaches
// the client when fail_detach is non-zero. The client first receives the
// full list, then the variables that changed. Returns the slot, or -1.
int sysvar_notify_attach(const char *name, intptr_t context, sv_notify_write_fn write,
                         int fail_detach, sv_desc *const *list, int mode, int group_filter);
// sysvar_notify_attach with group_filter -1.
int sysvar_notify_attach_all(const char *name, intptr_t context, sv_notify_write_fn write,
                             int fail_detach, sv_desc *const *list, int mode);
// Asks for the full list to be sent again. 0, or -1 for a free slot.
int sysvar_notify_request_all(int slot);
// Stops the client's sender and frees the slot. 0, or -1 (free slot, or the
// sender did not stop in time: the slot is then freed when it stops).
int sysvar_notify_detach(int slot);
// 1 while the slot is attached and its sender runs, else 0.
int sysvar_notify_is_open(int slot);
// Write function for socket clients (context = the socket): sends all of
// the text; -1 when the peer has gone or the send was short.
int sysvar_notify_write_socket(intptr_t socket, const char *text, int length);

// How long a sender waits for work before counting an idle round (ticks,
// > 0; default 200, two seconds; tests shorten it). Returns the previous
// value, or -1 for a bad value. After `notify_keepalive` idle rounds in a
// row a sender writes the keep-alive "\n\r".
int sysvar_notify_set_wait_ticks(int ticks);

// The notify.cgi request (the web server fills it from the connection and
// the CGI parameters). Texts may be NULL or empty when not given.
struct sv_notify_cgi_request {
  int socket;             // the connection
  const char *peer;       // peer's dotted address, NULL when unknown
  const char *groups;     // comma list of group names
  const char *variables;  // comma list of variable names
  const char *option;     // "quotestrings", "jsdeclare", "jsupdate" or other
};

// Streams the changes of the variables named (the members of the groups
// and the variables listed; every variable when neither is given) to the
// connection until the peer or the client goes, then detaches. Secret and
// sticky variables are never sent. To be served only in an authenticated
// realm. 0, or -1 when the client could not be attached.
int notify_cgi(const sv_notify_cgi_request *request);

// ---- form files (the rest of their interface is config/forms.h) ---------------------

// Sets the save deadline to 500 ms from now; later calls move it on, but
// not beyond 5 s after the first unsaved change. Every change of a storable
// variable calls it.
void sysvar_schedule_form_write();
// The UPD_MF task's step (every 10 ticks): when the save deadline has
// passed, saves the form files; a failed save is tried again later.
void update_svars();
