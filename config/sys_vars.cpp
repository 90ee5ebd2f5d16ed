// The system variable store: registration, groups, the list and its name
// index, text and binary writes, text reads, listings, and the store's
// start-up (sysvars_init, run by the first use).
//
// Locking: one recursive mutex, sv_state.sv_sem, guards the list, the name
// index, the group table, every descriptor and every value written through
// the store. Change callbacks run with it held, so a callback may use the
// store again from the same thread. It is never taken at interrupt or
// deferred level (sv_lock refuses there); sysvar_changed is the only entry
// for those levels.
//
// The list keeps every registered name once, in name order with ASCII case
// folded to upper case (as util_stricmp compares), and is what listings and
// the notification task walk. Beside it, g_index maps each listed name
// (folded) to its descriptor, so a lookup costs one hash probe instead of a
// walk; it holds exactly the names of the list, so it finds what a walk in
// list order would find. g_order, keyed the same way, gives the insertion
// point of a new name.
//
// Text of one element of each type:
//   type  written from                      read as
//   1     "%d"                              "%d"        (cached, see below)
//   2     "%u"                              "%u"        (cached)
//   3     "%hd"                             "%d"        (cached)
//   4     "%hu"                             "%u"        (cached)
//   5, 6  "%c"                              "%c"
//   7, 8  "%d" / "%u", low byte stored      "%d" / "%u"
//   9, 10 text (see strings)                the text
//   11    the function is called with it    no value
//   12    one "%u", stored in network order the same number
//   13    "%u" to the change callback       the function's value
//   14    "%u" list to the change callback  the function's values
//   15    not writable                      the function's text
//   16    "%u.%u.%u.%u" (leading '"' skipped)  "%u.%u.%u.%u"
//   17    hex pairs (leading '"' skipped)   "%02X" per byte
// Numbers are converted as sscanf would: leading blanks and a sign are
// accepted, conversion stops at the first non-digit, and the number is cut
// to the width of the element.
//
// Text cache (types 1-4): SV_CACHE_SLOT bytes per element, each slot the
// raw element it was formatted from (4 bytes) and its text. A slot is used
// while the variable's text is not stale and the element still holds the
// raw value of the slot, so a value stored directly by its owner never reads
// back as an old text, announced or not.
#include "config/sys_vars.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/sys_vars_private.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/util/util.h"

sv_store_state sv_state;

namespace {

// ---- name index ----------------------------------------------------------------

inline unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Hash of the folded text, eight bytes at a time.
struct ci_hash {
  // Names that ci_equal calls equal must hash alike, so letters are folded here too. The word step
  // also folds some other characters, for example '{' to '[', which can only cause a collision
  // that ci_equal then settles.
  size_t operator()(std::string_view s) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      memcpy(&w, s.data() + i, 8);
      // A byte with bit 6 set loses bit 5: 'a' (0x61) becomes 'A' (0x41), while '_' (0x5F) and the
      // digit '0' (0x30) stay as they are.
      w &= ~((w & 0x4040404040404040ull) >> 1);  // clears bit 5 of letters ('a' -> 'A')
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    uint64_t w = 0;
    // Packs the last 0 to 7 bytes into one word, the first of them lowest. An 11-character name
    // leaves three bytes, at shifts 0, 8 and 16.
    for (size_t k = 0; i < s.size(); i++, k++) w |= uint64_t(fold(uint8_t(s[i]))) << (8 * k);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    return size_t(h ^ (h >> 29));
  }
};

// Must treat two names as equal exactly when ci_less puts neither before the other, or g_index and
// g_order would disagree about duplicates.
struct ci_equal {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (fold(a[i]) != fold(b[i])) return false;
    return true;
  }
};

// Folding to upper case decides where '_' (0x5F) goes: "SVA" comes before "sv_a", because 'A' is
// 0x41. When one name is the start of the other, the shorter one comes first.
struct ci_less {
  bool operator()(std::string_view a, std::string_view b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
      unsigned char ca = fold(a[i]), cb = fold(b[i]);
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

// Keys are views of the descriptors' own names, which never change.
std::unordered_map<std::string_view, sv_desc *, ci_hash, ci_equal> &g_index() {
  // Built on the first call, so a registration that runs during static construction of another
  // module finds a usable map.
  static std::unordered_map<std::string_view, sv_desc *, ci_hash, ci_equal> index(8192);
  return index;
}
std::map<std::string_view, sv_desc *, ci_less> &g_order() {
  static std::map<std::string_view, sv_desc *, ci_less> order;
  return order;
}
// Counts the descriptors linked into the list; a duplicate name is not linked and does not raise
// it.
int g_list_count = 0;
// Descriptors whose changed mark went from 0 to 1 since the notification
// task last took them (a descriptor may appear twice; its mark decides).
std::vector<sv_desc *> g_pending;
// Quiet writes in progress (lock held): their marks are put back, and they
// schedule no form save.
int g_quiet_depth = 0;

// ---- groups ------------------------------------------------------------------------

struct sv_group_rec {
  char name[SV_GROUP_NAME_SIZE];
  int members;
};

// The position in this table is the group number. Rows are added at the end and not removed, so a
// number and the address of its name stay valid once given out.
sv_group_rec g_groups[SV_GROUP_MAX] = {
    {"SV_NONE", 0},       {"SV_SYSTEM", 0},      {"SV_ALARMS", 0},        {"SV_CONFIG", 0},
    {"SV_DISK", 0},       {"SV_IMAGE", 0},       {"SV_IPCAM", 0},         {"SV_NETWORK", 0},
    {"SV_PROFILE", 0},    {"SV_SMTP", 0},        {"SV_TEXT", 0},          {"SV_TELEM", 0},
    {"SV_VIDOUT", 0},     {"SV_VIEWERS", 0},     {"SV_VMD", 0},           {"SV_ZONES", 0},
    {"SV_AUDIO", 0},      {"SV_SERIAL", 0},      {"SV_VOUTCONFIG", 0},    {"SV_DOME", 0},
    {"SV_INST", 0},       {"SV_DBASE", 0},       {"SV_FEATURES", 0},      {"SV_CONSOLE", 0},
    {"SV_UDP_STATUS", 0}, {"SV_REMOTE_CAMERA", 0}, {"SV_ANALYTICS", 0},   {"SV_WDOG", 0},
    {"SV_SYSLOG", 0},     {"SV_ANPR", 0},
};
int g_group_count = SV_GROUP_INITIAL;

// ---- start-up ----------------------------------------------------------------------

constexpr uint32_t NOTIFY_STACK = 16384;
constexpr int NOTIFY_PRIORITY = 9;
constexpr uint32_t UPD_SV_STACK = 8192;
constexpr int UPD_SV_PRIORITY = 8;
constexpr uint32_t UPD_MF_STACK = 16384;
constexpr int UPD_MF_PRIORITY = 20;
constexpr int UPD_MF_TICKS = 10;
constexpr uint32_t NOTIFY_KEEPALIVE_DEFAULT = 30;

os_thread g_notify_thread;
os_thread g_update_thread;
os_thread g_mf_thread;

pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
// Set before sysvars_init runs, so the set-up is entered once, whatever its steps return.
int g_init_started = 0;

void update_mf_task(int, void *) {
  for (;;) {
    // Sleeps first, so the first update_svars call comes one period after the task starts; the
    // loop does not end.
    OS_SLEEP(UPD_MF_TICKS);
    update_svars();
  }
}

int start_task(os_thread *record, const char *name, os_thread_entry_fn entry, uint32_t stack_size,
               int priority) {
  // The stack must live as long as the thread, so it is freed here only when the thread was not
  // created.
  void *stack = heap_malloc(stack_size);
  if (stack == nullptr) return OS_FAIL;
  int status = OS_THREAD_CREATE(record, name, entry, 0, nullptr, stack, stack_size, priority);
  if (status != OS_OK) heap_free(stack);
  return status;
}

// Creates the store's lock, event groups, deferred handler, queue of names
// and tasks, then registers the store's own variables.
void sysvars_init() {
  // The lock, the event groups and the queue are made before ready is set, because other threads
  // may enter the store from that moment on.
  os_mutex_create(&sv_state.sv_sem, "sv_sem");
  os_mutex_create(&sv_state.frm_sem, "frm_sem");
  OS_EVENT_FLAG_CREATE(&sv_state.notify, "notify");
  OS_EVENT_FLAG_CREATE(&sv_state.upd_sv, "upd_sv");
  sv_state.names = xqueue_create(SV_NOTIFY_QUEUE_NAMES * SV_NOTIFY_NAME_WORDS, 1);
  // A failed step is logged and the start-up goes on, so the store becomes ready even when the
  // queue or a task could not be made.
  if (sv_state.names == nullptr)
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't create the notify queue\n");
  if (OS_INTERRUPT_CREATE(&sv_state.sv_upd, "sv_upd", -1, 0, nullptr, sv_upd_dsr, nullptr) !=
      OS_OK)
    logger_print(LOG_DEBUG, "SYS_VARS: failed to create sv_update_hisr\n");
  sv_state.notify_keepalive = NOTIFY_KEEPALIVE_DEFAULT;
  // Must come before the registrations at the end. They call sysvars_ensure_init, which would
  // otherwise lock g_init_lock a second time in the thread that already holds it, and hang.
  sv_state.ready.store(1);

  int status = start_task(&g_notify_thread, "NOTIFY", sv_notify_task_entry, NOTIFY_STACK,
                          NOTIFY_PRIORITY);
  if (status != OS_OK)
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't create notify task, status = %d\n", status);
  status = start_task(&g_update_thread, "UPD_SV", sv_update_task_entry, UPD_SV_STACK,
                      UPD_SV_PRIORITY);
  if (status != OS_OK)
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't create update task, status = %d\n", status);
  status = start_task(&g_mf_thread, "UPD_MF", update_mf_task, UPD_MF_STACK, UPD_MF_PRIORITY);
  if (status != OS_OK)
    logger_print(LOG_DEBUG,
                 "SYS_VARS: Couldn't create master_formfile_update task, status = %d\n", status);

  // From here on these are ordinary variables over fields of sv_state, so a text write to
  // notify_keepalive changes the field directly.
  sv_create_system("frm_write_time", SV_UINT | SV_NO_STORE, &sv_state.frm_write_time, 4, 1,
                   nullptr, 0);
  sv_create_system("notify_keepalive", SV_UINT, &sv_state.notify_keepalive, 4, 1, nullptr, 0);
}

// ---- small helpers ---------------------------------------------------------------

void *sv_malloc(size_t size) {
  void *p = heap_malloc(size);
  if (p == nullptr)
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't sv_malloc %d bytes, status = %d\n", int(size),
                 OS_ENOMEM);
  return p;
}

uint32_t sv_kind(const sv_desc *sv) { return sv->type & SV_TYPE_MASK; }

// For these types value holds a function pointer instead of the address of storage, which is why
// sv_create_ex accepts an element size of 0 for them.
bool is_function_type(uint32_t t) {
  return t == SV_FUNCTION || t == SV_F_UINT || t == SV_F_UINT_ARRAY || t == SV_F_TEXT;
}

// Bytes one element of a fixed-size type needs at least (0: any size).
uint32_t min_element_size(uint32_t t) {
  switch (t) {
    case SV_INT:
    case SV_UINT:
    case SV_IPADDR:
    case SV_IPADDR_STR:
      return 4;
    case SV_SHORT:
    case SV_USHORT:
      return 2;
    case SV_CHAR:
    case SV_UCHAR:
    case SV_CHAR_NUM:
    case SV_UCHAR_NUM:
    case SV_STRING:
    case SV_USTRING:
    case SV_HEXSTR:
      return 1;
    default:
      return 0;
  }
}

// Room for the longest text of one element with its NUL. "-2147483648" has 11 characters, so
// SV_INT gives 12; "65535" gives 6 and "-128" gives 5.
uint32_t text_length_for(uint32_t t, uint32_t element_size) {
  switch (t) {
    case SV_INT: return 12;
    case SV_UINT: return 11;
    case SV_SHORT: return 7;
    case SV_USHORT: return 6;
    case SV_CHAR:
    case SV_UCHAR: return 2;
    case SV_CHAR_NUM: return 5;
    case SV_UCHAR_NUM: return 4;
    case SV_STRING:
    case SV_USTRING: return element_size + 2;
    case SV_FUNCTION: return 2;
    case SV_IPADDR: return 11;
    case SV_F_UINT: return 11;
    case SV_F_UINT_ARRAY: return 11;
    case SV_F_TEXT: return 66;
    case SV_IPADDR_STR: return 17;
    case SV_HEXSTR: return 34;
    default:
      logger_print(LOG_DEBUG, "SYS_VARS: WARNING, string len for type %d unknown\n", int(t));
      return element_size;
  }
}

// sv_create_ex sets the magic last, so a descriptor passes only after its registration is
// complete. NULL is refused as well.
bool check_magic(const sv_desc *sv) { return sv != nullptr && sv->magic == SV_MAGIC; }

// For log lines only: where pointers have 64 bits, the upper half is lost.
unsigned desc_word(const sv_desc *sv) { return unsigned(uintptr_t(sv)); }

// Address of element index of a fixed-size type.
uint8_t *element_ptr(const sv_desc *sv, int index) {
  // The stride counts elements, not bytes: with stride 3 and element size 4, index 2 lies 24 bytes
  // in. The index is not checked here, so callers must have compared it with n_elements.
  if (sv->value == nullptr) return nullptr;
  return static_cast<uint8_t *>(sv->value) + size_t(index) * sv->stride * sv->element_size;
}

// Address of string element index (indexed arrays through their table).
char *string_ptr(const sv_desc *sv, int index) {
  // With SV_INDEXED, value is a table of char pointers and an entry may itself be NULL; without
  // it, the strings lie one after another in the storage.
  if (sv->value == nullptr) return nullptr;
  if (sv->type & SV_INDEXED) return static_cast<char **>(sv->value)[index];
  return reinterpret_cast<char *>(element_ptr(sv, index));
}

// The element as a 32-bit word (types 1-8, 12), sign- or zero-extended as
// the change callback passes it.
intptr_t element_number(const sv_desc *sv, int index) {
  // Copies with memcpy, so the storage need not be aligned. The bytes FF FF give -1 for SV_SHORT
  // and 65535 for SV_USHORT.
  const uint8_t *p = element_ptr(sv, index);
  if (p == nullptr) return 0;
  switch (sv_kind(sv)) {
    case SV_INT: { int32_t v; memcpy(&v, p, 4); return v; }
    case SV_UINT: { uint32_t v; memcpy(&v, p, 4); return intptr_t(v); }
    case SV_SHORT: { int16_t v; memcpy(&v, p, 2); return v; }
    case SV_USHORT: { uint16_t v; memcpy(&v, p, 2); return v; }
    case SV_CHAR:
    case SV_CHAR_NUM: return int8_t(p[0]);
    case SV_UCHAR:
    case SV_UCHAR_NUM: return p[0];
    default: return 0;
  }
}

// The value a non-indexed variable's callback receives for element index.
intptr_t callback_value(const sv_desc *sv, int index) {
  // Strings, addresses and hex data reach the callback as a pointer into the live storage; the
  // numeric types arrive as the value itself.
  switch (sv_kind(sv)) {
    case SV_STRING:
    case SV_USTRING: return intptr_t(string_ptr(sv, index));
    case SV_IPADDR:
    case SV_IPADDR_STR:
    case SV_HEXSTR: return intptr_t(element_ptr(sv, index));
    default: return element_number(sv, index);
  }
}

// The change callback after element index was written.
void element_written(sv_desc *sv, int index, bool call) {
  // For SV_BATCH the call is left to batch_written, which makes one call after the last element.
  if (!call || sv->callback == nullptr || (sv->type & SV_BATCH)) return;
  if (sv->type & SV_INDEXED) {
    // An indexed variable's callback gets the base address, the distance in elements, the index
    // and the stride. Index 2 with stride 3 gives a distance of 6.
    sv->callback(intptr_t(sv->value), int(uint32_t(index) * sv->stride), index, int(sv->stride));
    return;
  }
  // This form of the call carries no index, so a variable with a callback and more than one
  // element needs SV_INDEXED or SV_BATCH.
  OS_USER_ASSERT((1 == sv->n_elements), sv->n_elements);
  sv->callback(callback_value(sv, index), 0, 0, 0);
}

void batch_written(sv_desc *sv, int written, bool call) {
  // The callback learns neither which elements changed nor how many. It is not called when nothing
  // was written.
  if (call && written > 0 && sv->callback != nullptr && (sv->type & SV_BATCH))
    sv->callback(0, 0, 0, 0);
}

// sscanf-style decimal number: blanks, sign, digits; false without digits.
bool parse_number(const char *p, int64_t *out) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  bool negative = false;
  // Takes one sign at most, so "--5" has no digit where one is needed and fails.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    // Below 2^60, ten times v plus 9 still fits in 64 bits. Once v has passed that, further digits
    // are read over without changing it.
    if (v < (1ull << 60)) v = v * 10 + uint64_t(*p - '0');
    p++;
  }
  *out = negative ? -int64_t(v) : int64_t(v);
  return true;
}

// Gives -1 for the NUL as well, so loops over hex text stop at the end of the string.
int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%u.%u.%u.%u" with an optional leading double quote.
bool parse_ip_text(const char *p, uint8_t out[4]) {
  // parse_number does not report where it stopped, so each part is stepped over again after it was
  // converted. Text after the fourth number, such as a closing quote, is ignored.
  if (*p == '"') p++;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*p != '.') return false;
      p++;
    }
    int64_t v;
    if (!parse_number(p, &v)) return false;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '-' || *p == '+') p++;
    while (*p >= '0' && *p <= '9') p++;
    // Only the low byte is kept, so 256 becomes 0. The earlier bytes of out are already set when a
    // later part fails, so callers should pass a scratch buffer.
    out[i] = uint8_t(v);
  }
  return true;
}

// The value of the variable `unicode` (0 when not registered).
uint32_t unicode_enabled() {
  int index;
  // Uses sv_lookup instead of sysvar_find, so the current_index of that variable is left alone and
  // an unregistered name is not logged on each string write.
  sv_desc *u = sv_lookup("unicode", &index);
  if (u == nullptr || u->value == nullptr) return 0;
  uint8_t *p = element_ptr(u, 0);
  uint32_t v = 0;
  memcpy(&v, p, u->element_size < 4 ? u->element_size : 4);
  return v;
}

// Fills one string element of size bytes from length bytes of source: with
// `unicode` set, the longest run of whole UTF-8 characters that fits (none
// for text that is not valid UTF-8); else a bounded copy. The element is
// always terminated.
void fill_string(char *element, uint32_t size, const char *source, size_t length) {
  if (element == nullptr || size == 0) return;
  // The source is copied before the element is cleared, because it may point into the same
  // element.
  std::string text(source, length);
  memset(element, 0, size);
  size_t n = 0;
  if (unicode_enabled()) {
    // The first call asks whether the whole text is accepted at its full length. If it is not, n
    // stays 0 and the element ends up empty.
    if (utf8_fit_length(text.c_str(), text.size()) == text.size())
      n = utf8_fit_length(text.c_str(), size - 1);
  } else {
    // Keeps one byte for the NUL: with size 8, "temperature" is stored as "tempera".
    n = strnlen(text.c_str(), size - 1);
  }
  memcpy(element, text.data(), n);
}

// Converts one piece of a comma list into element index (types 1-8, 12,
// 16, 17). False when the piece holds no value of the type.
bool convert_piece(sv_desc *sv, int index, const std::string &piece) {
  uint8_t *p = element_ptr(sv, index);
  if (p == nullptr) return false;
  int64_t v = 0;
  switch (sv_kind(sv)) {
    case SV_INT:
    case SV_UINT: {
      if (!parse_number(piece.c_str(), &v)) return false;
      // Keeps the low 32 bits: "-1" written to an SV_UINT reads back as 4294967295.
      uint32_t w = uint32_t(v);
      memcpy(p, &w, 4);
      return true;
    }
    case SV_SHORT:
    case SV_USHORT: {
      if (!parse_number(piece.c_str(), &v)) return false;
      // Keeps the low 16 bits, so "70000" is stored as 4464 (70000 - 65536).
      uint16_t w = uint16_t(v);
      memcpy(p, &w, 2);
      return true;
    }
    case SV_CHAR:
    case SV_UCHAR:
      if (piece.empty()) return false;
      // Only the first character counts: "on" stores 'o'.
      p[0] = uint8_t(piece[0]);
      return true;
    case SV_CHAR_NUM:
    case SV_UCHAR_NUM:
      if (!parse_number(piece.c_str(), &v)) return false;
      // Keeps the low byte, so "300" is stored as 44.
      p[0] = uint8_t(v);
      return true;
    case SV_IPADDR: {
      if (!parse_number(piece.c_str(), &v)) return false;
      uint32_t w = htonl(uint32_t(v));
      memcpy(p, &w, 4);
      return true;
    }
    case SV_IPADDR_STR: {
      // Parsed into a local first, so an address that fails halfway leaves the element as it was.
      uint8_t b[4];
      if (!parse_ip_text(piece.c_str(), b)) return false;
      memcpy(p, b, 4);
      return true;
    }
    case SV_HEXSTR: {
      // Clearing first means short text leaves zero bytes behind it. "0A1F3" in four bytes gives
      // 0A 1F 03 00: a last single digit is taken as the value of its byte. Text without hex
      // digits clears the element and still counts as written.
      memset(p, 0, sv->element_size);
      const char *s = piece.c_str();
      if (*s == '"') s++;
      for (uint32_t i = 0; i < sv->element_size; i++) {
        int hi = hex_digit(s[0]);
        if (hi < 0) break;
        int lo = hex_digit(s[1]);
        if (lo < 0) {
          p[i] = uint8_t(hi);
          break;
        }
        p[i] = uint8_t(hi * 16 + lo);
        s += 2;
      }
      return true;
    }
    default:
      return false;
  }
}

// The conversion behind every text write (lock held). call: run the change
// callback. Sets *written to the elements (or function calls) done.
int convert_text(sv_desc *sv, const char *text, bool call, int *written) {
  *written = 0;
  if (text == nullptr) return -1;
  // Saved because marking comes before the conversion; the end of the function puts both marks
  // back when nothing was written.
  uint32_t was_changed = sv->changed, was_stale = sv->text_stale;
  // Marked before any element is written, so a change callback that reads this variable does not
  // get the old cached text.
  sv_mark_changed(sv);
  int result = 0;
  // Writing starts at current_index, which the caller has set, and leaves it behind the last
  // element written, so a following call can continue there.
  int index = sv->current_index;
  uint32_t t = sv_kind(sv);
  switch (t) {
    case SV_INT:
    case SV_UINT:
    case SV_SHORT:
    case SV_USHORT:
    case SV_CHAR:
    case SV_UCHAR:
    case SV_CHAR_NUM:
    case SV_UCHAR_NUM:
    case SV_IPADDR:
    case SV_IPADDR_STR:
    case SV_HEXSTR: {
      const char *p = text;
      // "5,,7" from element 0 stores 5, fails on the empty piece and returns -1 with element 0
      // kept and its callback already run. Values beyond the last element are ignored without an
      // error.
      while (index >= 0 && uint32_t(index) < sv->n_elements) {
        const char *end = strchr(p, ',');
        std::string piece(p, end ? size_t(end - p) : strlen(p));
        if (!convert_piece(sv, index, piece)) {
          result = -1;
          break;
        }
        (*written)++;
        element_written(sv, index, call);
        index++;
        if (end == nullptr) break;
        p = end + 1;
      }
      sv->current_index = index;
      batch_written(sv, *written, call);
      break;
    }
    case SV_STRING:
    case SV_USTRING: {
      // The list form needs SV_INDEXED and a leading quote: "front","back" fills two elements. A
      // comma inside quotes belongs to the text, and there is no escape for a quote.
      if ((sv->type & SV_INDEXED) && text[0] == '"') {
        const char *p = text;
        while (*p == '"' && index >= 0 && uint32_t(index) < sv->n_elements) {
          p++;
          const char *close = strchr(p, '"');
          // Without a closing quote the rest of the text becomes this element and the list ends.
          size_t length = close ? size_t(close - p) : strlen(p);
          char *element = string_ptr(sv, index);
          if (element == nullptr) {
            result = -1;
            break;
          }
          fill_string(element, sv->element_size, p, length);
          (*written)++;
          element_written(sv, index, call);
          index++;
          if (close == nullptr) break;
          p = close + 1;
          // Anything but a comma directly after the closing quote ends the list, without an error.
          if (*p != ',') break;
          p++;
        }
      } else if (index >= 0 && uint32_t(index) < sv->n_elements) {
        char *element = string_ptr(sv, index);
        if (element == nullptr) {
          result = -1;
        } else {
          // Outside the quoted list form the whole text, commas included, goes into one element.
          fill_string(element, sv->element_size, text, strlen(text));
          (*written)++;
          element_written(sv, index, call);
          index++;
        }
      }
      sv->current_index = index;
      batch_written(sv, *written, call);
      break;
    }
    case SV_FUNCTION: {
      sv_text_fn fn = reinterpret_cast<sv_text_fn>(sv->value);
      if (fn == nullptr) {
        result = -1;
      } else {
        // The call flag covers only the change callback. Here the function is the target of the
        // write itself, so it runs for quiet writes too.
        fn(text);
        (*written)++;
      }
      break;
    }
    case SV_F_UINT: {
      int64_t v;
      // For this type value is the function that reads the number, so the change callback is the
      // only way to set it.
      if (sv->callback == nullptr) {
        logger_print(LOG_DEBUG,
                     "SYS_VARS: cannot set SV_F_UINT type (%s) without an associated function\n",
                     sv->name);
        result = -1;
      } else if (!parse_number(text, &v)) {
        result = -1;
      } else {
        if (call) sv->callback(intptr_t(uint32_t(v)), 0, 0, 0);
        (*written)++;
      }
      break;
    }
    case SV_F_UINT_ARRAY: {
      if (sv->callback == nullptr) {
        logger_print(LOG_DEBUG,
                     "SYS_VARS: cannot set SV_F_UINT type (%s) without an associated function\n",
                     sv->name);
        result = -1;
        break;
      }
      std::vector<uint32_t> values;
      const char *p = text;
      // Collects at most n_elements numbers before anything is passed on. For "1,2,x" with four
      // elements the callback gets 1 and 2 with a count of 2, and the result is -1.
      while (values.size() < sv->n_elements) {
        int64_t v;
        if (!parse_number(p, &v)) {
          result = -1;
          break;
        }
        values.push_back(uint32_t(v));
        const char *end = strchr(p, ',');
        if (end == nullptr) break;
        p = end + 1;
      }
      if (!values.empty()) {
        // The array exists only during the call, so the callback has to copy what it wants to
        // keep.
        if (call) sv->callback(intptr_t(values.data()), 0, int(values.size()), 1);
        *written = int(values.size());
      }
      break;
    }
    default:
      // SV_F_TEXT ends here as well, since it has no way to be written.
      logger_print(LOG_DEBUG, "SYS_VARS: undefined type %d\n", int(t));
      result = -1;
      break;
  }
  // Nothing was stored, so the variable must not look changed. Its entry may remain in g_pending,
  // where the cleared mark makes it void.
  if (*written == 0) {
    sv->changed = was_changed;
    sv->text_stale = was_stale;
  }
  return result;
}

// ---- formatting --------------------------------------------------------------------

void append_uint(std::string &out, uint32_t v) {
  char b[16];
  int n = snprintf(b, sizeof b, "%u", v);
  out.append(b, size_t(n));
}

void append_int(std::string &out, int32_t v) {
  char b[16];
  int n = snprintf(b, sizeof b, "%d", v);
  out.append(b, size_t(n));
}

// Rebuilds every cache slot of a type 1-4 variable.
void rebuild_cache(sv_desc *sv) {
  // A slot holds the 32-bit raw value in its first four bytes and the text from byte 4 on. The raw
  // value is the extended one from element_number, so append_cached can compare all four types in
  // the same way.
  for (uint32_t i = 0; i < sv->n_elements; i++) {
    char *slot = sv->text_cache + size_t(i) * SV_CACHE_SLOT;
    uint32_t raw = uint32_t(element_number(sv, int(i)));
    memcpy(slot, &raw, 4);
    if (sv_kind(sv) == SV_INT || sv_kind(sv) == SV_SHORT)
      snprintf(slot + 4, SV_CACHE_SLOT - 4, "%d", int32_t(raw));
    else
      snprintf(slot + 4, SV_CACHE_SLOT - 4, "%u", raw);
  }
  sv->text_stale = 0;
}

void append_cached(sv_desc *sv, int index, std::string &out) {
  if (sv->value == nullptr || sv->text_cache == nullptr) return;
  // A stale mark covers the whole variable, so all slots are rebuilt at once and reading the other
  // elements afterwards finds them ready.
  if (sv->text_stale) rebuild_cache(sv);
  char *slot = sv->text_cache + size_t(index) * SV_CACHE_SLOT;
  uint32_t raw = uint32_t(element_number(sv, index)), cached;
  memcpy(&cached, slot, 4);
  // A new slot is all zero, so its raw value would match an element that is 0 although no text
  // exists yet; the test for an empty text catches that. The raw comparison catches an owner that
  // stored, say, 9 over 7 without telling the store.
  if (slot[4] == 0 || cached != raw) {
    memcpy(slot, &raw, 4);
    if (sv_kind(sv) == SV_INT || sv_kind(sv) == SV_SHORT)
      snprintf(slot + 4, SV_CACHE_SLOT - 4, "%d", int32_t(raw));
    else
      snprintf(slot + 4, SV_CACHE_SLOT - 4, "%u", raw);
  }
  out.append(slot + 4);
}

void append_hex(std::string &out, const uint8_t *p, uint32_t n) {
  static const char digits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < n; i++) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
}

// Appends all elements (lock held).
void append_all(sv_desc *sv, std::string &out, const char *separator, int quote, int mask) {
  // One mask stands for the whole variable, so the number of elements does not show either.
  if (mask && (sv->type & SV_NO_ECHO)) {
    out.append("********");
    return;
  }
  // Handled apart so that the function is called once for the whole array; going through
  // sv_append_element would call it again for each element.
  if (sv_kind(sv) == SV_F_UINT_ARRAY) {
    sv_uint_array_fn fn = reinterpret_cast<sv_uint_array_fn>(sv->value);
    std::vector<uint32_t> values(sv->n_elements, 0);
    int n = fn ? fn(values.data(), int(values.size())) : 0;
    // The function's own count is limited to 0 up to n_elements, so a wrong count cannot lead past
    // the vector.
    if (n < 0) n = 0;
    if (uint32_t(n) > sv->n_elements) n = int(sv->n_elements);
    for (int i = 0; i < n; i++) {
      if (i > 0) out.append(separator);
      append_uint(out, values[size_t(i)]);
    }
    return;
  }
  for (uint32_t i = 0; i < sv->n_elements; i++) {
    if (i > 0) out.append(separator);
    sv_append_element(sv, int(i), out, quote);
  }
}

// Copies text into a caller's buffer of size bytes (terminated, cut).
int copy_out(const std::string &text, char *buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  // One byte is kept for the NUL, so size 1 gives an empty string. The result is the number of
  // characters copied, not the full length of the text.
  size_t n = text.size() < size_t(size - 1) ? text.size() : size_t(size - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return int(n);
}

const char *type_name(uint32_t t) {
  switch (t) {
    case SV_INT: return "SIGNED INTEGER";
    case SV_UINT: return "UNSIGNED INTEGER";
    case SV_SHORT: return "SIGNED SHORT";
    case SV_USHORT: return "UNSIGNED SHORT";
    case SV_CHAR: return "SIGNED CHAR";
    case SV_UCHAR: return "UNSIGNED CHAR";
    case SV_CHAR_NUM: return "SIGNED CHAR (number)";
    case SV_UCHAR_NUM: return "UNSIGNED CHAR (number)";
    case SV_STRING: return "SIGNED CHAR PTR";
    case SV_USTRING: return "UNSIGNED CHAR PTR";
    case SV_FUNCTION:
    case SV_F_UINT:
    case SV_F_UINT_ARRAY:
    case SV_F_TEXT: return "FUNCTION";
    case SV_IPADDR: return "IP ADDRESS";
    case SV_IPADDR_STR: return "IP ADDRESS STRING";
    case SV_HEXSTR: return "HEX STRING";
    default: return "UNKNOWN TYPE";
  }
}

// Lookup result of a name: 0 found, -1 unknown, -2 bad index.
int lookup(const char *name, sv_desc **out, int *index_out) {
  *out = nullptr;
  *index_out = 0;
  if (name == nullptr) return -1;
  const char *bracket = strchr(name, '[');
  size_t length = bracket ? size_t(bracket - name) : strlen(name);
  // Registered names are cut to SV_NAME_MAX, so a longer name cannot match; such a variable is
  // found by its cut name.
  if (length == 0 || length > size_t(SV_NAME_MAX)) return -1;
  auto &index = g_index();
  // The key is a view of the caller's text up to the bracket, so the lookup makes no copy.
  auto it = index.find(std::string_view(name, length));
  if (it == index.end()) return -1;
  sv_desc *sv = it->second;
  int element = 0;
  if (bracket) {
    const char *p = bracket + 1;
    int digits = 0;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      // Once v is above INT_MAX it stops growing, so a long row of digits cannot wrap round to a
      // small index that looks valid.
      if (v <= uint64_t(INT_MAX)) v = v * 10 + uint64_t(*p - '0');
      digits++;
      p++;
    }
    // Empty brackets, too many digits and an index at or past n_elements all give -2, which
    // sysvar_find logs differently from an unknown name. With 4 elements, [3] is the last one
    // accepted.
    if (digits == 0 || digits > 30 || v > uint64_t(INT_MAX) || v >= sv->n_elements) return -2;
    element = int(v);
  }
  *out = sv;
  *index_out = element;
  return 0;
}

// Call with the store's lock held, as create_sysvar_group may raise g_group_count.
bool group_ok(int group) { return group >= 0 && group < g_group_count; }

int send_all(int socket, const char *text, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    // send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a connection closed by the peer into an error return instead of a SIGPIPE.
    ssize_t n = send(socket, text + sent, length - sent, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    sent += size_t(n);
  }
  return 0;
}

}  // namespace

// ---- shared with the other store modules ------------------------------------------

int sysvars_ensure_init() {
  // Once the store is ready, this atomic read is the whole cost and no mutex is taken.
  if (sv_state.ready.load()) return 0;
  // Start-up takes a mutex and allocates memory, which code at interrupt or deferred level must
  // not do, so the first use has to come from a thread.
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_ISR || OS_CURRENT_CONTEXT() == OS_CONTEXT_DSR)
    return -1;
  pthread_mutex_lock(&g_init_lock);
  if (!g_init_started) {
    g_init_started = 1;
    sysvars_init();
  }
  pthread_mutex_unlock(&g_init_lock);
  return sv_state.ready.load() ? 0 : -1;
}

int sv_lock() {
  // Every return of 0 needs a matching sv_unlock. After -1 the lock is not held and must not be
  // released.
  int context = OS_CURRENT_CONTEXT();
  if (context == OS_CONTEXT_ISR || context == OS_CONTEXT_DSR) return -1;
  if (sysvars_ensure_init() != 0) return -1;
  return os_mutex_lock(&sv_state.sv_sem) == OS_OK ? 0 : -1;
}

void sv_unlock() { os_mutex_unlock(&sv_state.sv_sem); }

sv_desc *sv_lookup(const char *name, int *index) {
  sv_desc *sv;
  int element;
  // Neither logs nor touches current_index, unlike sysvar_find. The caller holds the lock.
  if (lookup(name, &sv, &element) != 0) return nullptr;
  if (index) *index = element;
  return sv;
}

void sv_mark_all_changed() {
  // Needs the lock held. A descriptor registered under a duplicate name is not in the list and is
  // not reached.
  for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next) sv_mark_changed(sv);
}

void sv_mark_changed(sv_desc *sv) {
  // Only the step from 0 to 1 queues the descriptor, so many writes between two runs of the
  // notification task cost one entry. The text is marked stale each time, because the cache may
  // have been rebuilt in between.
  if (!sv->changed) {
    sv->changed = 1;
    g_pending.push_back(sv);
  }
  sv->text_stale = 1;
  if (g_quiet_depth == 0) sv_forms_changed(sv);
}

void sv_take_pending(std::vector<sv_desc *> &out) {
  // Cleared before the swap, so g_pending is left empty and takes over the caller's old capacity.
  // Call with the lock held.
  out.clear();
  out.swap(g_pending);
}

bool sv_is_listed(const sv_desc *sv) {
  auto &index = g_index();
  auto it = index.find(std::string_view(sv->name));
  // The pointers are compared because a descriptor with a duplicate name finds the first one under
  // that name, and is itself not listed.
  return it != index.end() && it->second == sv;
}

bool sv_type_is_quoted(uint32_t type) {
  uint32_t t = type & SV_TYPE_MASK;
  return t == SV_STRING || t == SV_USTRING || t == SV_IPADDR_STR || t == SV_HEXSTR;
}

// The flags decide, not n_elements: a variable with several elements but neither flag is not
// treated as an array.
bool sv_is_array(const sv_desc *sv) { return (sv->type & (SV_INDEXED | SV_BATCH)) != 0; }

bool sv_is_storable(const sv_desc *sv) {
  return !(sv->type & (SV_NO_STORE | SV_READ_ONLY | SV_PERIPHERAL)) &&
         sv_kind(sv) != SV_FUNCTION;
}

void sv_append_element(sv_desc *sv, int index, std::string &out, int quote) {
  uint32_t t = sv_kind(sv);
  switch (t) {
    case SV_INT:
    case SV_UINT:
    case SV_SHORT:
    case SV_USHORT:
      append_cached(sv, index, out);
      return;
    case SV_CHAR:
    case SV_UCHAR: {
      const uint8_t *p = element_ptr(sv, index);
      // A zero character is shown as empty text, so no NUL gets into the output.
      if (p != nullptr && p[0] != 0) out.push_back(char(p[0]));
      return;
    }
    case SV_CHAR_NUM:
      if (sv->value) append_int(out, int32_t(element_number(sv, index)));
      return;
    case SV_UCHAR_NUM:
      if (sv->value) append_uint(out, uint32_t(element_number(sv, index)));
      return;
    case SV_STRING:
    case SV_USTRING: {
      const char *s = string_ptr(sv, index);
      if (quote) out.push_back('"');
      // Bounded by the element size, because an owner may fill all bytes of its element without a
      // NUL.
      if (s != nullptr) out.append(s, strnlen(s, sv->element_size));
      if (quote) out.push_back('"');
      return;
    }
    case SV_IPADDR: {
      const uint8_t *p = element_ptr(sv, index);
      if (p == nullptr) return;
      uint32_t w;
      memcpy(&w, p, 4);
      append_uint(out, ntohl(w));
      return;
    }
    case SV_F_UINT: {
      sv_uint_fn fn = reinterpret_cast<sv_uint_fn>(sv->value);
      append_uint(out, fn ? fn() : 0);
      return;
    }
    case SV_F_UINT_ARRAY: {
      sv_uint_array_fn fn = reinterpret_cast<sv_uint_array_fn>(sv->value);
      // The function can only deliver the whole array, so it is called in full even for one
      // element. An index it did not fill reads as 0.
      std::vector<uint32_t> values(sv->n_elements, 0);
      int n = fn ? fn(values.data(), int(values.size())) : 0;
      append_uint(out, (index >= 0 && index < n && uint32_t(index) < sv->n_elements)
                           ? values[size_t(index)]
                           : 0);
      return;
    }
    case SV_F_TEXT: {
      sv_text_read_fn fn = reinterpret_cast<sv_text_read_fn>(sv->value);
      // The function may fill this buffer or return a pointer to text of its own. Either way the
      // text is appended here, before the buffer goes away, and at most 4096 characters are taken.
      char buffer[256];
      buffer[0] = 0;
      const char *text = fn ? fn(buffer, int(sizeof buffer)) : nullptr;
      if (text) out.append(text, strnlen(text, 4096));
      return;
    }
    case SV_IPADDR_STR: {
      const uint8_t *p = element_ptr(sv, index);
      if (p == nullptr) return;
      char b[20];
      int n = snprintf(b, sizeof b, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
      if (quote) out.push_back('"');
      out.append(b, size_t(n));
      if (quote) out.push_back('"');
      return;
    }
    case SV_HEXSTR: {
      const uint8_t *p = element_ptr(sv, index);
      if (quote) out.push_back('"');
      if (p != nullptr) append_hex(out, p, sv->element_size);
      if (quote) out.push_back('"');
      return;
    }
    default:
      return;  // functions called with text have no value
  }
}

// ---- registration --------------------------------------------------------------------

sv_desc *sv_create_ex(const char *name, uint32_t type, void *value, int element_size,
                      int n_elements, int stride_bytes, sv_change_fn callback,
                      uint32_t callback_arg, int group) {
  // Checks the arguments, builds the descriptor without the lock and links it in under the lock.
  // The storage behind value stays the caller's and must outlive the descriptor, which is not
  // freed once it is registered.
  if (sysvars_ensure_init() != 0) return nullptr;
  if (name == nullptr || name[0] == 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: No name for system variable\n");
    return nullptr;
  }
  uint32_t t = type & SV_TYPE_MASK;
  // Multiplied in 64 bits, because the product of two ints may not fit in an int.
  int64_t total = int64_t(element_size) * int64_t(n_elements);
  if (element_size < 0 || (total < 1 && !is_function_type(t)) ||
      uint32_t(element_size) < min_element_size(t)) {
    logger_print(LOG_DEBUG, "SYS_VARS: Illegal sizes for %s, element size %d, n_elements %d\n",
                 name, element_size, n_elements);
    return nullptr;
  }
  if (n_elements < 1) {
    logger_print(LOG_DEBUG, "SYS_VARS: No elements for %s\n", name);
    return nullptr;
  }
  if (sv_lock() != 0) return nullptr;
  // The lock is dropped again before the allocations. The answer stays true because groups are not
  // removed.
  bool group_valid = group_ok(group);
  sv_unlock();
  if (!group_valid) {
    logger_print(LOG_DEBUG, "SYS_VARS: Illegal group %d for %s\n", group, name);
    return nullptr;
  }
  if (strlen(name) > size_t(SV_NAME_MAX))
    logger_print(LOG_DEBUG, "SYS_VARS: WARNING, name %s cut to %d characters\n", name,
                 SV_NAME_MAX);

  sv_desc *sv = static_cast<sv_desc *>(sv_malloc(sizeof(sv_desc)));
  if (sv == nullptr) return nullptr;
  memset(sv, 0, sizeof *sv);
  util_strncpy_term(sv->name, name, SV_NAME_MAX);
  sv->group = group;
  sv->type = type;
  sv->element_size = uint32_t(element_size);
  if (t == SV_HEXSTR && sv->element_size > SV_HEXSTR_MAX) sv->element_size = SV_HEXSTR_MAX;
  // The stride is kept in whole elements: element size 4 and 12 stride bytes give 3. The stride
  // should therefore be a multiple of the element size, as 10 bytes would count as 2 elements.
  // Zero or a negative stride ends up as 1.
  sv->stride = sv->element_size > 0 ? uint32_t(stride_bytes > 0 ? stride_bytes : 0) /
                                          sv->element_size
                                    : 1;
  if (sv->stride < 1) sv->stride = 1;
  sv->n_elements = uint32_t(n_elements);
  sv->callback_arg = callback_arg;
  sv->value = value;
  sv->callback = callback;
  sv->text_length = text_length_for(t, sv->element_size);
  // Only types 1 to 4 have a text cache. It starts zeroed, and append_cached takes an empty text
  // as a slot not yet formatted.
  if (t >= SV_INT && t <= SV_USHORT) {
    size_t bytes = size_t(sv->n_elements) * SV_CACHE_SLOT;
    sv->text_cache = static_cast<char *>(heap_malloc(bytes));
    if (sv->text_cache == nullptr) {
      logger_print(LOG_DEBUG, "SYS_VARS: Couldn't allocate memory for %s\n", sv->name);
      heap_free(sv);
      return nullptr;
    }
    memset(sv->text_cache, 0, bytes);
  }

  if (sv_lock() != 0) {
    heap_free(sv->text_cache);
    heap_free(sv);
    return nullptr;
  }
  // Also counts a variable whose name turns out to be a duplicate, so this can be higher than the
  // number found by walking the list.
  g_groups[group].members++;
  // The key points into the descriptor itself, so a listed descriptor must be neither freed nor
  // renamed.
  std::string_view key(sv->name);
  auto &order = g_order();
  // Finds the first name that is not below the new one: either the same name or the one that will
  // follow it.
  auto it = order.lower_bound(key);
  if (it != order.end() && ci_equal()(it->first, key)) {
    // The new descriptor is neither linked nor indexed, but it is still returned and works through
    // its pointer.
    logger_print(LOG_DEBUG,
                 "SYS_VARS: WARNING, duplicate system variable %s (registered as %s), lookups "
                 "find the first\n",
                 sv->name, it->second->name);
  } else {
    if (it == order.begin()) {
      sv->next = sv_state.head;
      sv_state.head = sv;
    } else {
      // With A and C listed, adding B finds C, steps back to A and links A to B to C. The map thus
      // gives the predecessor without a walk along the list.
      sv_desc *before = std::prev(it)->second;
      sv->next = before->next;
      before->next = sv;
    }
    order.emplace_hint(it, key, sv);
    g_index().emplace(key, sv);
    g_list_count++;
  }
  sv->magic = SV_MAGIC;
  sv_unlock();
  return sv;
}

sv_desc *sv_create(const char *name, uint32_t type, void *value, int element_size,
                   int n_elements, sv_change_fn callback, uint32_t callback_arg, int group) {
  // Passes the element size as the stride, so the elements lie next to each other.
  return sv_create_ex(name, type, value, element_size, n_elements, element_size, callback,
                      callback_arg, group);
}

sv_desc *sv_create_system(const char *name, uint32_t type, void *value, int element_size,
                          int n_elements, sv_change_fn callback, uint32_t callback_arg) {
  return sv_create_ex(name, type, value, element_size, n_elements, element_size, callback,
                      callback_arg, SV_SYSTEM);
}

namespace {

// Shared checks of the typed helpers: NULL name, count or length below 1,
// a group that does not exist.
bool helper_params_ok(const char *helper, int group, const char *name, int count, int length,
                      int shown) {
  if (sysvars_ensure_init() != 0) return false;
  bool group_valid = false;
  if (sv_lock() == 0) {
    group_valid = group_ok(group);
    sv_unlock();
  }
  // count is tested before the helpers multiply it with the element length, so the sizes they
  // allocate come from positive numbers.
  if (name == nullptr || count < 1 || length < 1 || !group_valid) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed %s %d %s [%d] - illegal parameter\n", helper, group,
                 name ? name : "(null)", shown);
    return false;
  }
  return true;
}

}  // namespace

int32_t *sv_create_numeric(int group, const char *name, int count, int no_store) {
  if (!helper_params_ok("sv_create_numeric", group, name, count, 1, count)) return nullptr;
  size_t bytes = size_t(count) * 4;
  int32_t *storage = static_cast<int32_t *>(heap_malloc(bytes));
  if (storage == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to allocate memory for sv_create_numeric %d %s\n",
                 group, name);
    return nullptr;
  }
  memset(storage, 0, bytes);
  // SV_INDEXED is set only for more than one element, so a single number counts as a plain
  // variable in sv_is_array.
  uint32_t type = SV_INT | (count > 1 ? SV_INDEXED : 0) | (no_store ? SV_NO_STORE : 0);
  if (sv_create(name, type, storage, 4, count, nullptr, 0, group) == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to add sv_create_numeric %d %s to group\n", group,
                 name);
    // No descriptor refers to the storage after a failed registration, so it can be freed here.
    // After a success it has to stay for as long as the variable exists.
    heap_free(storage);
    return nullptr;
  }
  return storage;
}

char *sv_create_string(int group, const char *name, int length, int no_store) {
  if (!helper_params_ok("sv_create_string", group, name, 1, length, length)) return nullptr;
  char *storage = static_cast<char *>(heap_malloc(size_t(length)));
  if (storage == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to allocate memory for sv_create_string %d %s\n",
                 group, name);
    return nullptr;
  }
  memset(storage, 0, size_t(length));
  // length includes the NUL, so a text write stores at most length - 1 characters.
  if (sv_create(name, SV_STRING | (no_store ? SV_NO_STORE : 0), storage, length, 1, nullptr, 0,
                group) == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to add sv_create_string %d %s to group\n", group,
                 name);
    heap_free(storage);
    return nullptr;
  }
  return storage;
}

char **sv_create_string_array(int group, const char *name, int count, int length,
                              uint32_t extra_flags, sv_change_fn callback,
                              uint32_t callback_arg) {
  if (!helper_params_ok("sv_create_string_array", group, name, count, length, count)) return nullptr;
  // One block holds the pointer table and, behind it, the strings. With 8-byte pointers, count 3
  // and length 16 need 24 + 48 = 72 bytes, and string 1 starts at byte 40. Freeing the block frees
  // both parts.
  size_t table = size_t(count) * sizeof(char *);
  size_t bytes = table + size_t(count) * size_t(length);
  char **block = static_cast<char **>(heap_malloc(bytes));
  if (block == nullptr) {
    logger_print(LOG_DEBUG,
                 "SYS_VARS: failed to allocate memory for sv_create_string_array %d %s\n", group,
                 name);
    return nullptr;
  }
  memset(block, 0, bytes);
  char *strings = reinterpret_cast<char *>(block) + table;
  for (int i = 0; i < count; i++) block[i] = strings + size_t(i) * size_t(length);
  if (sv_create(name, SV_STRING | SV_INDEXED | extra_flags, block, length, count, callback,
                callback_arg, group) == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to add sv_create_string_array %d %s to group\n",
                 group, name);
    heap_free(block);
    return nullptr;
  }
  return block;
}

char **sv_create_string_array_plain(int group, const char *name, int count, int length,
                                    int no_store) {
  return sv_create_string_array(group, name, count, length, no_store ? SV_NO_STORE : 0, nullptr,
                                0);
}

sv_desc *sv_create_hexstr(int group, const char *name, int count, int length,
                          uint32_t extra_flags, sv_change_fn callback, uint32_t callback_arg) {
  if (!helper_params_ok("sv_create_hexstr", group, name, count, length, count)) return nullptr;
  // Cut before the storage is sized, so the allocation, the element size and the stride all follow
  // from the same length.
  if (length > int(SV_HEXSTR_MAX)) length = int(SV_HEXSTR_MAX);
  size_t bytes = size_t(count) * size_t(length);
  uint8_t *storage = static_cast<uint8_t *>(heap_malloc(bytes));
  if (storage == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to allocate memory for sv_create_hexstr %d %s\n",
                 group, name);
    return nullptr;
  }
  memset(storage, 0, bytes);
  // Unlike the other helpers this returns the descriptor; the storage is reached through its value
  // field.
  sv_desc *sv = sv_create(name, SV_HEXSTR | SV_INDEXED | extra_flags, storage, length, count,
                          callback, callback_arg, group);
  if (sv == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to add sv_create_hexstr %d %s to group\n", group,
                 name);
    heap_free(storage);
  }
  return sv;
}

// ---- lookup and text writes ------------------------------------------------------

sv_desc *sysvar_find(const char *name) {
  if (sv_lock() != 0) return nullptr;
  sv_desc *sv;
  int index;
  int status = lookup(name, &sv, &index);
  if (status == 0) {
    // current_index belongs to the variable, not to the caller. Whoever relies on it must hold the
    // lock from before this call until it is used, as set_sysvar does.
    sv->current_index = index;
  } else if (status == -2) {
    logger_print(LOG_DEBUG, "SYS_VARS: Index out of bounds (%s)\n", name);
  } else {
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't find %s\n", name ? name : "(null)");
  }
  sv_unlock();
  return status == 0 ? sv : nullptr;
}

int set_sysvar(const char *name, const char *text) {
  if (sv_lock() != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: set_sysvar, mutex lock failed\n");
    return -1;
  }
  // The lock is already held and is taken again inside, so no other thread can move current_index
  // between the lookup and the write.
  sv_desc *sv = sysvar_find(name);
  int result = -1, written = 0;
  if (sv != nullptr) {
    if (sv->type & SV_READ_ONLY) {
      logger_print(LOG_DEBUG, "SYS_VARS: attempting to set a read only system variable '%s'\n",
                   sv->name);
    } else {
      result = convert_text(sv, text, true, &written);
    }
  }
  sv_unlock();
  // Woken after the unlock, so the task does not run straight into a held lock. This depends on
  // written, not on result, because a list that failed halfway has still changed elements.
  if (written > 0) sv_notify_wake();
  return result;
}

int write_sysvar_value(sv_desc *sv, int index, const char *text) {
  if (sv_lock() != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: write_sysvar_value, mutex lock failed\n");
    return -1;
  }
  int result = -1, written = 0;
  if (!check_magic(sv)) {
    logger_print(LOG_DEBUG, "SYS_VARS: invalid system variable, sv = 0x%X\n", desc_word(sv));
  } else if (uint32_t(index) >= sv->n_elements) {
    // The unsigned comparison sends a negative index here as well, since it turns into a very
    // large number.
    logger_print(LOG_DEBUG, "SYS_VARS: Index out of bounds (%s) index = %d, n_elements = %d\n",
                 sv->name, index, int(sv->n_elements));
  } else if (sv->type & SV_READ_ONLY) {
    logger_print(LOG_DEBUG, "SYS_VARS: attempting to set a read only system variable '%s'\n",
                 sv->name);
  } else {
    sv->current_index = index;
    result = convert_text(sv, text, true, &written);
  }
  sv_unlock();
  if (written > 0) sv_notify_wake();
  return result;
}

int sysvar_set_from_text(sv_desc *sv, const char *text) {
  if (sv_lock() != 0) return -1;
  int result = -1, written = 0;
  if (check_magic(sv)) {
    // Takes no index: writing goes on at current_index, so successive calls can fill an array one
    // after another. The notification task is not woken from here.
    result = convert_text(sv, text, true, &written);
  } else {
    logger_print(LOG_DEBUG, "SYS_VARS: invalid system variable, sv = 0x%X\n", desc_word(sv));
  }
  sv_unlock();
  return result;
}

int sysvar_set_quiet(const char *name, const char *text) {
  if (sv_lock() != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: sysvar_set_quiet, mutex lock failed\n");
    return -1;
  }
  sv_desc *sv;
  int index;
  int result = -1;
  if (lookup(name, &sv, &index) == 0) {
    // Everything the conversion moves is saved first and put back afterwards, so a later write
    // without an index continues where it would have, and a change already waiting to be announced
    // is kept.
    int32_t saved_index = sv->current_index;
    uint32_t saved_changed = sv->changed, saved_stale = sv->text_stale;
    sv->current_index = index;
    int written;
    // Raised only around the conversion, to keep sv_mark_changed from scheduling a form save. As a
    // depth it also holds for quiet writes that are nested.
    g_quiet_depth++;
    result = convert_text(sv, text, false, &written);
    g_quiet_depth--;
    sv->current_index = saved_index;
    sv->changed = saved_changed;
    // The old stale mark can return although the value is new: append_cached compares the raw
    // value and formats the element again when it differs.
    sv->text_stale = saved_stale;
  }
  sv_unlock();
  return result;
}

// ---- text reads ---------------------------------------------------------------------

int find_sysvar_value(const char *name, char *buffer, int size, int mask) {
  if (buffer == nullptr || size < 1) return -1;
  if (sv_lock() != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: find_sysvar_value, mutex lock failed\n");
    // The buffer is filled on failure too, so a caller that ignores the result still has
    // terminated text to show.
    copy_out("undefined", buffer, size);
    return -1;
  }
  std::string text;
  sv_desc *sv = sysvar_find(name);
  int result;
  if (sv == nullptr) {
    text = "undefined";
    result = -1;
  } else {
    if (mask && (sv->type & SV_NO_ECHO)) text = "********";
    else sv_append_element(sv, sv->current_index, text, 0);
    result = 0;
  }
  sv_unlock();
  // The text is a local copy, so the copy to the caller's buffer can be made after the unlock.
  int n = copy_out(text, buffer, size);
  return result == 0 ? n : -1;
}

int sysvar_format_value(sv_desc *sv, int index, char *buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  if (sv_lock() != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: find_sysvar_value, mutex lock failed\n");
    return -1;
  }
  std::string text;
  int result = 0;
  if (!check_magic(sv)) {
    logger_print(LOG_DEBUG, "SYS_VARS: invalid system variable, sv = 0x%X\n", desc_word(sv));
    result = -1;
  } else if (uint32_t(index) >= sv->n_elements) {
    logger_print(LOG_DEBUG, "SYS_VARS: Index out of bounds (%s) index = %d, n_elements = %d\n",
                 sv->name, index, int(sv->n_elements));
    result = -1;
  } else {
    // Uses the index given and leaves current_index alone, so a read does not disturb a series of
    // writes.
    sv_append_element(sv, index, text, 0);
  }
  sv_unlock();
  if (result != 0) {
    buffer[0] = 0;
    return -1;
  }
  return copy_out(text, buffer, size);
}

int sysvar_format_all(const char *name, char *buffer, int size, const char *separator, int quote,
                      int mask) {
  if (buffer == nullptr || size < 1) return -1;
  if (sv_lock() != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: find_sysvar_value, mutex lock failed\n");
    copy_out("undefined", buffer, size);
    return -1;
  }
  std::string text;
  sv_desc *sv = sysvar_find(name);
  // All elements are written out, so an index in the name is checked by sysvar_find but does not
  // choose one element.
  if (sv != nullptr) append_all(sv, text, separator ? separator : ",", quote, mask);
  sv_unlock();
  if (sv == nullptr) {
    copy_out("undefined", buffer, size);
    return -1;
  }
  return copy_out(text, buffer, size);
}

int sv_sysvar_value(const char *name, char *buffer, int size) {
  if (name == nullptr) return -1;
  char copy[64];
  // Works on a copy cut to 63 characters, so the name passed in need not stay unchanged during the
  // lookup.
  util_strncpy_term(copy, name, sizeof copy - 1);
  return find_sysvar_value(copy, buffer, size, 0);
}

int echo_ssi_var(int socket, const char *name) {
  char value[4096];
  // The result is not needed: an unknown name leaves "undefined" in the buffer, and that is what
  // gets sent. A value is cut to 4095 characters, and one marked SV_NO_ECHO is sent masked.
  find_sysvar_value(name, value, int(sizeof value), 1);
  return send_all(socket, value, strlen(value));
}

// ---- binary writes -------------------------------------------------------------------

namespace {

int binary_write(const char *call, sv_desc *sv, int index, int count, const void *data,
                 bool update) {
  if (sv_lock() != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: %s, mutex lock failed\n", call);
    return -1;
  }
  int result = 0, written = 0;
  if (!check_magic(sv)) {
    logger_print(LOG_DEBUG, "SYS_VARS: %s, invalid system variable, sv = 0x%X\n", call,
                 desc_word(sv));
    result = -1;
  } else if (uint32_t(index) >= sv->n_elements) {
    logger_print(LOG_DEBUG, "SYS_VARS: %s, index out of bounds (%s) index = %d, n_elements = %d\n",
                 call, sv->name, index, int(sv->n_elements));
    result = -1;
  } else {
    uint32_t t = sv_kind(sv);
    // Only types with plain bytes in their storage can be copied in. Strings and function types
    // have to go through the text writes.
    bool supported = (t >= SV_INT && t <= SV_UCHAR_NUM) || t == SV_IPADDR ||
                     t == SV_IPADDR_STR || t == SV_HEXSTR;
    bool known_unsupported = t == SV_STRING || t == SV_USTRING || t == SV_FUNCTION ||
                             t == SV_F_UINT || t == SV_F_UINT_ARRAY;
    if (known_unsupported) {
      logger_print(LOG_DEBUG, "SYS_VARS: %s, %s unsupported type %d\n", call, sv->name, int(t));
      result = -1;
    } else if (!supported) {
      logger_print(LOG_DEBUG, "SYS_VARS: %s, %s undefined type %d\n", call, sv->name, int(t));
      result = -1;
    } else if (data == nullptr || sv->value == nullptr) {
      result = -1;
    } else {
      // A variable that is not an array takes one element, whatever count says.
      uint32_t n = 1;
      if (sv_is_array(sv)) {
        n = count < 1 ? 0 : uint32_t(count);
        // The index was checked to be below n_elements, so the subtraction cannot wrap. With 10
        // elements, index 8 and count 5, two are written.
        if (n > sv->n_elements - uint32_t(index)) n = sv->n_elements - uint32_t(index);
      }
      const uint8_t *src = static_cast<const uint8_t *>(data);
      for (uint32_t i = 0; i < n; i++) {
        int element = index + int(i);
        uint8_t *dst = element_ptr(sv, element);
        // The source is packed, one element straight after the other, even where the storage has a
        // larger stride.
        const uint8_t *from = src + size_t(i) * sv->element_size;
        // In update mode an element that already has these bytes is passed over: no changed mark,
        // no callback, and it does not count as written.
        if (update && memcmp(dst, from, sv->element_size) == 0) continue;
        memcpy(dst, from, sv->element_size);
        sv_mark_changed(sv);
        written++;
        element_written(sv, element, true);
      }
      // Moves past the elements that were skipped as equal too, so the position depends on the
      // range asked for and not on what changed.
      sv->current_index = index + int(n);
      batch_written(sv, written, true);
    }
  }
  sv_unlock();
  if (written > 0) sv_notify_wake();
  return result;
}

}  // namespace

int write_sysvar_binary(sv_desc *sv, int index, int count, const void *data) {
  return binary_write("write_sysvar_binary", sv, index, count, data, false);
}

int update_sysvar_binary(sv_desc *sv, int index, int count, const void *data) {
  return binary_write("update_sysvar_binary", sv, index, count, data, true);
}

// ---- groups and listings --------------------------------------------------------------

int create_sysvar_group(const char *name) {
  char copy[SV_GROUP_NAME_SIZE];
  // A name that is too long is refused and not cut, so two long names cannot fall together in one
  // group.
  if (name == nullptr || name[0] == 0 || strlen(name) >= sizeof copy) {
    logger_print(LOG_DEBUG, "SYS_VARS: failed to create_sysvar_group %s (%s) - illegal name\n",
                 name ? name : "(null)", name ? name : "(null)");
    return -1;
  }
  util_strncpy_term(copy, name, sizeof copy - 1);
  if (sv_lock() != 0) return -1;
  int result = -1;
  for (int i = 0; i < g_group_count; i++)
    if (util_stricmp(g_groups[i].name, copy) == 0) result = i;
  // A name that exists already, in any case of letters, gives its present number, so modules may
  // create the same group independently.
  if (result < 0) {
    if (g_group_count < SV_GROUP_MAX) {
      result = g_group_count++;
      util_strncpy_term(g_groups[result].name, copy, SV_GROUP_NAME_SIZE - 1);
      g_groups[result].members = 0;
    } else {
      logger_print(LOG_DEBUG, "SYS_VARS: failed to create_sysvar_group %s (%s) - too many groups\n",
                   name, copy);
    }
  }
  sv_unlock();
  return result;
}

int sysvar_group_by_name(const char *name) {
  if (name == nullptr || sv_lock() != 0) return -1;
  int result = -1;
  for (int i = 0; i < g_group_count && result < 0; i++)
    if (util_stricmp(g_groups[i].name, name) == 0) result = i;
  // Logs the stored spelling as well, which may differ in case from the name asked for.
  if (result >= 0)
    logger_print(LOG_DEBUG, "SYS_VARS: requested %s, found %s, %d\n", name,
                 g_groups[result].name, result);
  sv_unlock();
  return result;
}

const char *sysvar_group_name(int group) {
  if (sv_lock() != 0) return nullptr;
  // The pointer stays usable after the unlock, because the table is static and a group keeps its
  // name.
  const char *name = group_ok(group) ? g_groups[group].name : nullptr;
  sv_unlock();
  return name;
}

int sysvar_group_count() {
  if (sv_lock() != 0) return SV_GROUP_INITIAL;
  int n = g_group_count;
  sv_unlock();
  return n;
}

void sysvar_print_group_sizes(FILE *stream) {
  if (stream == nullptr || sv_lock() != 0) return;
  for (int i = 0; i < g_group_count; i++)
    fprintf(stream, "Group %-15s, contains %d system variables\r\n", g_groups[i].name,
            g_groups[i].members);
  sv_unlock();
}

sv_desc **build_group_svar_list(int group, int *count) {
  if (count) *count = 0;
  if (sv_lock() != 0) return nullptr;
  std::vector<sv_desc *> members;
  // Walks the list, so the result is in name order and leaves out descriptors with duplicate
  // names.
  for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next)
    if (sv->group == group) members.push_back(sv);
  sv_desc **list = nullptr;
  if (members.empty()) {
    logger_print(LOG_DEBUG, "SYS_VARS: build_group_svar_list: %s group has no members\n",
                 group_ok(group) ? g_groups[group].name : "unknown");
  } else {
    // One entry more than there are members, for the closing NULL that count does not include. The
    // store keeps no pointer to the block, so it is the caller's to free.
    list = static_cast<sv_desc **>(sv_malloc((members.size() + 1) * sizeof(sv_desc *)));
    if (list != nullptr) {
      memcpy(list, members.data(), members.size() * sizeof(sv_desc *));
      list[members.size()] = nullptr;
      if (count) *count = int(members.size());
    }
  }
  sv_unlock();
  return list;
}

void sysvar_list(FILE *stream, int group) {
  if (stream == nullptr || sv_lock() != 0) return;
  for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next) {
    // A negative group lists everything, and each line then also names the group.
    if (group >= 0 && sv->group != group) continue;
    std::string line = "variable <";
    line += sv->name;
    line += ">";
    if (group < 0) {
      line += ", group ";
      line += group_ok(sv->group) ? g_groups[sv->group].name : "unknown";
    }
    line += "\t";
    if (sv->n_elements > 1) line += "Array of ";
    line += type_name(sv_kind(sv));
    char indexed[24];
    // The longest text, "Indexed[4294967295]", takes 20 bytes with its NUL and fits in the 24.
    snprintf(indexed, sizeof indexed, "Indexed[%u]", sv->n_elements);
    const struct {
      uint32_t flag;
      const char *text;
    } attributes[] = {
        {SV_READ_ONLY, "Read only"}, {SV_INDEXED, indexed},    {SV_NO_STORE, "No Store"},
        {SV_NO_ECHO, "No echo"},     {SV_STICKY, "Sticky"},    {SV_VOLATILE, "Volatile"},
        {SV_PERIPHERAL, "Peripheral"},
    };
    for (const auto &a : attributes) {
      if (!(sv->type & a.flag)) continue;
      line += ", ";
      line += a.text;
    }
    line += "\t";
    if (sv->type & SV_NO_ECHO) {
      line += "Non-Echo variable\r\n";
    } else {
      uint32_t t = sv_kind(sv);
      if ((t == SV_STRING || t == SV_USTRING) && sv->value == nullptr) {
        line += "<null ptr>";
      } else {
        // For the function types this calls the variable's own read function, with the store's
        // lock held.
        append_all(sv, line, ",", 0, 1);
      }
      line += "\r\n";
    }
    fputs(line.c_str(), stream);
  }
  sv_unlock();
}

int sysvar_for_each(int (*fn)(sv_desc *sv, void *arg), void *arg) {
  if (fn == nullptr || sv_lock() != 0) return 0;
  int result = 0;
  // Stops at the first result other than 0 and passes it on. fn runs with the lock held, so it may
  // use the store from this thread, but a slow one holds up all other threads.
  for (sv_desc *sv = sv_state.head; sv != nullptr && result == 0; sv = sv->next)
    result = fn(sv, arg);
  sv_unlock();
  return result;
}

int sysvar_count() {
  if (sv_lock() != 0) return 0;
  // Tells how many descriptors a walk with sysvar_for_each visits when nothing stops it early.
  int n = g_list_count;
  sv_unlock();
  return n;
}
