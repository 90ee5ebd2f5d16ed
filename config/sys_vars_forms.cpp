// The form files of the system variable store (see config/forms.h for the
// files, their layout and the rules): the save deadline and the UPD_MF
// task's save step, writing a form, the start-up load in its order of
// preference, the checks of a form received from outside, the master.sfm
// copy and the secret variables' slots in the secrets module.
//
// States of saving:
//   disabled (start) -> enabled by enable_disable_master_formfile_writing,
//     which the start-up load calls; a save due while disabled is kept
//     (g_save_refused) and scheduled when writing is enabled.
//   idle -> scheduled (g_deadline set) by sysvar_schedule_form_write, from
//     every change of a storable variable;
//   scheduled -> saving when update_svars finds the deadline passed;
//   saving -> idle on success; -> scheduled again g_retry_ms later on
//     failure (g_not_before keeps new changes from retrying sooner).
//
// Locking: the deadline words (g_deadline, g_first, g_not_before) are read
// and written with interrupts masked. frm_sem guards the write permission,
// the retry and failure-log state and every file operation. The secret
// slot table (g_secrets) is guarded by the store's lock, taken after
// frm_sem.
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config_block.h"
#include "config/forms.h"
#include "config/secrets.h"
#include "config/sys_vars.h"
#include "config/sys_vars_private.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/tool/time_helpers.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"
#include "web/dfile.h"

namespace {

constexpr const char *FRM_WRITE_TIME = "frm_write_time";
constexpr const char *SECRET_MARK = "@secret.";
constexpr int MISSING_NAMES_LOGGED = 20;

// ---- save deadline (interrupts masked) ------------------------------------------

uint64_t g_deadline = 0;     // 0: no save scheduled
uint64_t g_first = 0;        // when the unsaved changes began
uint64_t g_not_before = 0;   // after a failure: no attempt before this

// ---- saving state (frm_sem) ------------------------------------------------------

int g_write_enabled = 0;
bool g_save_refused = false;    // a save came due while writing was disabled
bool g_refused_logged = false;
uint32_t g_retry_ms = 0;        // current retry delay, 0 after a success
uint32_t g_failures = 0;        // failed saves since the last success
uint64_t g_next_fail_log = 0;   // failures are logged again from this time
bool g_compared = false;        // the master.sfm time comparison was made
std::atomic<uint32_t> g_saves{0};

// ---- secret slots (store's lock) ----------------------------------------------------

using digest = std::array<uint8_t, 32>;

struct secret_state {
  int kind = SV_SECRET_READBACK;
  bool dirty = false;            // written since the last save or load
  std::vector<char> slot;        // per element: 0 none, 'a' or 'b'
  std::vector<digest> held;      // per element: digest of the value saved or loaded
  void fit(uint32_t n) {
    if (slot.size() < n) slot.resize(n, 0);
    if (held.size() < n) held.resize(n, digest{});
  }
};

std::unordered_map<const sv_desc *, secret_state> &g_secrets() {
  static std::unordered_map<const sv_desc *, secret_state> table;
  return table;
}

// A secret element to be stored before the form naming it is committed.
struct secret_job {
  std::string key;
  std::string clear;
  int kind;
};

// What a commit of a built form makes true in the slot table.
struct secret_update {
  const sv_desc *sv;
  uint32_t index;
  char slot;
  digest held;
};

struct form_build {
  std::string text;
  std::vector<secret_job> jobs;
  std::vector<secret_update> updates;
  std::vector<const sv_desc *> taken_dirty;  // dirty marks taken by this build
  ~form_build() {
    for (secret_job &j : jobs) OPENSSL_cleanse(j.clear.data(), j.clear.size());
  }
};

digest digest_of(const std::string &text) {
  digest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

uint32_t sv_kind(const sv_desc *sv) { return sv->type & SV_TYPE_MASK; }

bool is_string_type(uint32_t t) { return t == SV_STRING || t == SV_USTRING; }

// Elements of this variable are enclosed in double quotes in forms.
bool form_quotes(const sv_desc *sv) {
  uint32_t t = sv_kind(sv);
  if (is_string_type(t)) return (sv->type & SV_INDEXED) != 0;
  return t == SV_IPADDR_STR || t == SV_HEXSTR;
}

// The secrets module's name of a slot: "sv.<hash of the name>.<index>.<slot>"
// (at most 32 characters whatever the variable's name).
std::string secret_key(const sv_desc *sv, uint32_t index, char slot) {
  uint64_t h = 1469598103934665603ull;
  for (const char *p = sv->name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    h = (h ^ c) * 1099511628211ull;
  }
  char key[48];
  snprintf(key, sizeof key, "sv.%016llx.%u.%c", static_cast<unsigned long long>(h), index, slot);
  return key;
}

bool is_marker(const std::string &e, char *slot) {
  size_t n = strlen(SECRET_MARK);
  if (e.size() != n + 1 || e.compare(0, n, SECRET_MARK) != 0) return false;
  char c = e[n];
  if (c != 'a' && c != 'b') return false;
  *slot = c;
  return true;
}

void sanitise_line_breaks(std::string &text, size_t from) {
  for (size_t i = from; i < text.size(); i++)
    if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
}

// Appends the element texts of sv (lock held), each passed through emit.
template <typename Emit>
void for_each_element(sv_desc *sv, Emit emit) {
  if (sv_kind(sv) == SV_F_UINT_ARRAY) {
    sv_uint_array_fn fn = reinterpret_cast<sv_uint_array_fn>(sv->value);
    std::vector<uint32_t> values(sv->n_elements, 0);
    int n = fn ? fn(values.data(), int(values.size())) : 0;
    if (n < 0) n = 0;
    if (uint32_t(n) > sv->n_elements) n = int(sv->n_elements);
    if (n == 0) n = 1;
    for (int i = 0; i < n; i++) emit(uint32_t(i), std::to_string(values[size_t(i)]));
    return;
  }
  for (uint32_t i = 0; i < sv->n_elements; i++) {
    std::string e;
    sv_append_element(sv, int(i), e, 0);
    emit(i, std::move(e));
  }
}

void append_element_text(std::string &out, const std::string &e, bool quote) {
  if (quote) out.push_back('"');
  size_t from = out.size();
  out.append(e);
  sanitise_line_breaks(out, from);
  if (quote) out.push_back('"');
}

// The line of a secret variable (lock held): references to slots, with the
// stores to make in b->jobs and the slot table's updates in b->updates.
void append_secret_line(sv_desc *sv, form_build *b) {
  secret_state &st = g_secrets()[sv];
  st.fit(sv->n_elements);
  bool dirty = st.dirty;
  if (dirty) {
    st.dirty = false;
    b->taken_dirty.push_back(sv);
  }
  bool quote = form_quotes(sv);
  std::string &out = b->text;
  out.append(sv->name);
  if (sv_is_array(sv)) out.append("[0]");
  out.push_back('=');
  bool first = true;
  for_each_element(sv, [&](uint32_t i, std::string clear) {
    if (!first) out.push_back(',');
    first = false;
    digest d = digest_of(clear);
    char current = i < st.slot.size() ? st.slot[i] : 0;
    bool same = current != 0 && st.held[i] == d;
    char slot = 0;
    if (!dirty && same) {
      slot = current;
    } else if (clear.empty()) {
      slot = 0;
    } else if (clear.size() > size_t(SECRETS_VALUE_MAX)) {
      logger_print(LOG_DEBUG, "SYS_VARS: secret %s[%u] is too long to be kept, not saved\n",
                   sv->name, i);
      slot = current;
      if (current) d = st.held[i];
    } else {
      slot = current == 'a' ? 'b' : 'a';
      b->jobs.push_back({secret_key(sv, i, slot), clear, st.kind});
    }
    OPENSSL_cleanse(clear.data(), clear.size());
    std::string element = slot ? std::string(SECRET_MARK) + slot : std::string();
    append_element_text(out, element, quote);
    b->updates.push_back({sv, i, slot, d});
  });
  out.append("\r\n");
}

// Builds the main form (lock taken here).
int build_main_form(form_build *b, uint32_t now) {
  if (sv_lock() != 0) return -1;
  char first[48];
  snprintf(first, sizeof first, "%s=%u\r\n", FRM_WRITE_TIME, now);
  b->text.reserve(SV_FORM_BUFFER);
  b->text.append(first);
  for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next) {
    if (sv->magic != SV_MAGIC || !sv_is_storable(sv)) continue;
    if (sv->type & SV_NO_ECHO) append_secret_line(sv, b);
    else sv_form_append_line(sv, b->text);
  }
  sv_unlock();
  return 0;
}

// Stores the build's secrets (outside the store's lock). 0 or -1.
int store_secrets(form_build *b) {
  for (secret_job &j : b->jobs) {
    int r = j.kind == SV_SECRET_HASHED ? secrets_store_hashed(j.key.c_str(), j.clear.c_str())
                                       : secrets_store(j.key.c_str(), j.clear.c_str());
    OPENSSL_cleanse(j.clear.data(), j.clear.size());
    if (r != SECRETS_OK) {
      logger_print(LOG_DEBUG, "SYS_VARS: secret store refused %s (%d)\n", j.key.c_str(), r);
      return -1;
    }
  }
  return 0;
}

// After the form was written: the slots it names become the current ones.
void commit_build(form_build *b) {
  if (sv_lock() != 0) return;
  for (const secret_update &u : b->updates) {
    secret_state &st = g_secrets()[u.sv];
    st.fit(u.index + 1);
    st.slot[u.index] = u.slot;
    st.held[u.index] = u.held;
  }
  sv_unlock();
}

// A failed save gives the dirty marks back.
void abandon_build(form_build *b) {
  if (b->taken_dirty.empty() || sv_lock() != 0) return;
  for (const sv_desc *sv : b->taken_dirty) g_secrets()[sv].dirty = true;
  sv_unlock();
}

// Writes all of text: 0, or -1 after the failure was logged.
int write_text(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    size_t piece = text.size() - done;
    if (piece > size_t(1) << 30) piece = size_t(1) << 30;
    int n = fs_posix_write(fd, text.data() + done, int(piece));
    if (n <= 0) {
      logger_print(LOG_DEBUG, "SYS_VARS: failed write, (%d,%p,%d) retval = %d\n", fd,
                   static_cast<const void *>(text.data() + done), int(piece), n);
      return -1;
    }
    done += size_t(n);
  }
  return 0;
}

uint32_t seconds_now() { return time_ms_all(nullptr, nullptr, nullptr); }

void set_write_time(uint32_t now) {
  if (sv_lock() != 0) return;
  sv_state.frm_write_time = now;
  if (sv_desc *sv = sv_lookup(FRM_WRITE_TIME, nullptr)) sv_mark_changed(sv);
  sv_unlock();
}

// Copies a file through one buffer of size bytes; the destination is
// opened with create and truncate, and its close (a commit under
// /SAFE_UPD) must succeed. 0 or -1.
int copy_file(const char *from, const char *to, size_t size) {
  int saved = errno;
  char *buffer = static_cast<char *>(heap_malloc(size));
  if (!buffer) {
    logger_print(LOG_DEBUG, "SYS_VARS: fcopy failed sv_malloc of %ld\n", long(size));
    return -1;
  }
  int in = fs_posix_open(from, FS_O_RDONLY);
  int out = in < 0 ? -1 : fs_posix_open(to, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  int result = in < 0 || out < 0 ? -1 : 0;
  while (result == 0) {
    int n = fs_posix_read(in, buffer, int(size));
    if (n < 0) result = -1;
    if (n <= 0) break;
    for (int done = 0; result == 0 && done < n;) {
      int w = fs_posix_write(out, buffer + done, n - done);
      if (w <= 0) result = -1;
      else done += w;
    }
  }
  if (out >= 0 && fs_posix_close(out) != 0) result = -1;
  if (in >= 0) fs_posix_close(in);
  heap_free(buffer);
  if (result) logger_print(LOG_DEBUG, "SYS_VARS: copy of %s to %s failed (%d)\n", from, to, errno);
  errno = saved;
  return result;
}

// Replaces a plain file whole: copied to the temporary name, then renamed
// over it, so a cut copy never stands in its place.
int replace_file(const char *from, const char *to, const char *temporary) {
  if (copy_file(from, temporary, SV_FORM_COPY_BUFFER) != 0) {
    fs_posix_unlink(temporary);
    return -1;
  }
  int saved = errno;
  int r = fs_posix_rename(temporary, to);
  if (r != 0 && errno == FS_EEXIST) {
    // A drive that renames only onto free names: the old copy goes first.
    fs_posix_unlink(to);
    r = fs_posix_rename(temporary, to);
  }
  if (r != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: could not rename %s to %s (%d)\n", temporary, to, errno);
    fs_posix_unlink(temporary);
  }
  errno = saved;
  return r == 0 ? 0 : -1;
}

// Writes the main form into the open descriptor; the slots it names become
// current when the caller's commit succeeds (commit_build).
int write_form_to(int fd, form_build *b) {
  if (build_main_form(b, seconds_now()) != 0) return -1;
  if (store_secrets(b) != 0) return -1;
  return write_text(fd, b->text);
}

// Writes safevars.sfm (committed at its close). 0 or -1.
int save_safevars(bool log) {
  form_build b;
  uint32_t now = seconds_now();
  if (build_main_form(&b, now) != 0 || store_secrets(&b) != 0) {
    abandon_build(&b);
    return -1;
  }
  int saved = errno;
  int fd = fs_posix_open(SV_FORM_SAFEVARS, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) {
    if (log) logger_print(LOG_DEBUG, "SYS_VARS: failed to open %s for update\n", SV_FORM_SAFEVARS);
    errno = saved;
    abandon_build(&b);
    return -1;
  }
  int r = write_text(fd, b.text);
  if (fs_posix_close(fd) != 0) {
    if (log && r == 0)
      logger_print(LOG_DEBUG, "SYS_VARS: failed to commit %s (%d)\n", SV_FORM_SAFEVARS, errno);
    r = -1;
  }
  errno = saved;
  if (r != 0) {
    abandon_build(&b);
    return -1;
  }
  commit_build(&b);
  set_write_time(now);
  return 0;
}

int master_copy_locked() {
  logger_print(LOG_DEBUG, "SYS_VARS: Creating master.sfm copy for downgrade compatibility\n");
  return replace_file(SV_FORM_SAFEVARS, SV_FORM_MASTER, SV_FORM_MASTER_NEW);
}

// One save: safevars.sfm, then master.sfm (frm_sem held).
int save_locked(bool log) {
  uint64_t t0 = timerfn_get_ms64();
  if (save_safevars(log) != 0) return -1;
  uint64_t t1 = timerfn_get_ms64();
  int r = master_copy_locked();
  uint64_t t2 = timerfn_get_ms64();
  sv_notify_wake();
  logger_print(LOG_DEBUG, "SYS_VARS: update_svars(%u %u)\n", unsigned(t1 - t0), unsigned(t2 - t1));
  if (r == 0) g_saves.fetch_add(1);
  return r;
}

void schedule_retry(uint64_t now) {
  g_retry_ms = g_retry_ms == 0 ? SV_FORM_RETRY_MIN_MS
                               : (g_retry_ms * 2 > SV_FORM_RETRY_MAX_MS ? SV_FORM_RETRY_MAX_MS
                                                                        : g_retry_ms * 2);
  uint64_t at = now + g_retry_ms;
  os_irq_guard masked;
  g_not_before = at;
  if (g_deadline == 0) g_first = now;
  if (g_deadline < at) g_deadline = at;
}

// ---- loading ------------------------------------------------------------------------

struct load_ctx {
  const char *path;
  int skipped_unknown = 0;
  int skipped_read_only = 0;
  int refused = 0;
  std::unordered_set<const sv_desc *> seen;
};

// Splits the value of a secret line into its elements. False when it does
// not have the form the store writes.
bool split_elements(const std::string &value, bool quoted, bool array,
                    std::vector<std::string> *out) {
  out->clear();
  if (!array) {
    std::string e = value;
    if (quoted && e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    out->push_back(e);
    return true;
  }
  size_t p = 0;
  for (;;) {
    if (quoted) {
      if (p >= value.size() || value[p] != '"') return false;
      size_t close = value.find('"', p + 1);
      if (close == std::string::npos) return false;
      out->push_back(value.substr(p + 1, close - p - 1));
      p = close + 1;
    } else {
      size_t comma = value.find(',', p);
      size_t end = comma == std::string::npos ? value.size() : comma;
      out->push_back(value.substr(p, end - p));
      p = end;
    }
    if (p >= value.size()) return true;
    if (value[p] != ',') return false;
    p++;
  }
}

// Writes one element from its text (an indexed string beginning with a
// double quote is passed quoted, so it is not taken for a list).
void write_element(sv_desc *sv, uint32_t index, const char *text) {
  if (is_string_type(sv_kind(sv)) && (sv->type & SV_INDEXED) && text[0] == '"') {
    std::string quoted = std::string("\"") + text + "\"";
    write_sysvar_value(sv, int(index), quoted.c_str());
    OPENSSL_cleanse(quoted.data(), quoted.size());
    return;
  }
  write_sysvar_value(sv, int(index), text);
}

// A line of a secret variable: references are resolved through the
// secrets module; a line without references (older firmware) is applied as
// it is and moved into the secrets module by the next save.
int apply_secret_line(sv_desc *sv, int start, const char *name, const char *value,
                      load_ctx *ctx) {
  if (sv_lock() != 0) return 1;
  bool quoted = form_quotes(sv);
  bool array = sv_is_array(sv);
  uint32_t n_elements = sv->n_elements;
  int kind = g_secrets()[sv].kind;
  sv_unlock();
  std::vector<std::string> elements;
  bool any = false;
  char slot;
  if (split_elements(value, quoted, array, &elements))
    for (const std::string &e : elements) any = any || is_marker(e, &slot);
  if (!any) {
    int r = set_sysvar(name, value);
    if (sv_lock() == 0) {
      secret_state &st = g_secrets()[sv];
      st.fit(n_elements);
      std::fill(st.slot.begin(), st.slot.end(), 0);
      sv_unlock();
    }
    return r == 0 ? 0 : 1;
  }
  std::vector<char> slots(n_elements, 0);
  for (size_t i = 0; i < elements.size(); i++) {
    uint32_t index = uint32_t(start) + uint32_t(i);
    if (index >= n_elements) break;
    if (!is_marker(elements[i], &slot)) {
      write_element(sv, index, elements[i].c_str());
      continue;
    }
    if (kind == SV_SECRET_HASHED) {
      slots[index] = slot;
      continue;
    }
    char clear[SECRETS_VALUE_MAX + 1];
    std::string key = secret_key(sv, index, slot);
    int n = secrets_fetch(key.c_str(), clear, int(sizeof clear));
    if (n < 0) {
      logger_print(LOG_DEBUG, "SYS_VARS: %s: secret of %s[%u] not found (%d), value kept\n",
                   ctx->path, sv->name, index, n);
      continue;
    }
    write_element(sv, index, clear);
    OPENSSL_cleanse(clear, sizeof clear);
    slots[index] = slot;
  }
  if (sv_lock() == 0) {
    secret_state &st = g_secrets()[sv];
    st.fit(n_elements);
    for_each_element(sv, [&](uint32_t i, std::string text) {
      if (i < n_elements && uint32_t(i) >= uint32_t(start)) {
        st.slot[i] = slots[i];
        st.held[i] = digest_of(text);
      }
      OPENSSL_cleanse(text.data(), text.size());
    });
    st.dirty = false;
    sv_unlock();
  }
  return 0;
}

// The line function of the form loads.
int settings_line(const char *name, const char *value, void *arg) {
  load_ctx *ctx = static_cast<load_ctx *>(arg);
  if (sv_lock() != 0) return 1;
  int index = 0;
  sv_desc *sv = sv_lookup(name, &index);
  uint32_t type = sv ? sv->type : 0;
  sv_unlock();
  if (!sv) {
    ctx->skipped_unknown++;
    logger_print(LOG_DEBUG, "SYS_VARS: %s: skipping unknown variable %s\n", ctx->path, name);
    return 1;
  }
  if (type & SV_READ_ONLY) {
    ctx->skipped_read_only++;
    logger_print(LOG_DEBUG, "SYS_VARS: %s: skipping read-only variable %s\n", ctx->path, name);
    return 1;
  }
  ctx->seen.insert(sv);
  if (type & SV_NO_ECHO) return apply_secret_line(sv, index, name, value, ctx);
  if (set_sysvar(name, value) != 0) {
    ctx->refused++;
    logger_print(LOG_DEBUG, "SYS_VARS: %s: value of %s not taken\n", ctx->path, name);
    return 1;
  }
  return 0;
}

// True when text begins with a complete "frm_write_time=<number>" line.
bool has_form_header(const std::string &text, uint32_t *time_out) {
  size_t n = strlen(FRM_WRITE_TIME);
  if (text.compare(0, n, FRM_WRITE_TIME) != 0 || text.size() <= n || text[n] != '=') return false;
  size_t p = n + 1;
  uint64_t v = 0;
  size_t digits = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 11) {
    v = v * 10 + uint64_t(text[p] - '0');
    p++;
    digits++;
  }
  if (digits == 0 || digits > 10 || v > 0xFFFFFFFFull) return false;
  if (p < text.size() && text[p] == '\r') p++;
  if (p >= text.size() || text[p] != '\n') return false;
  if (time_out) *time_out = uint32_t(v);
  return true;
}

void log_missing(load_ctx *ctx) {
  if (sv_lock() != 0) return;
  int missing = 0;
  for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next) {
    if (sv->magic != SV_MAGIC || !sv_is_storable(sv) || ctx->seen.count(sv)) continue;
    if (++missing <= MISSING_NAMES_LOGGED)
      logger_print(LOG_DEBUG, "SYS_VARS: %s has no value for %s, default kept\n", ctx->path,
                   sv->name);
  }
  sv_unlock();
  if (missing > MISSING_NAMES_LOGGED)
    logger_print(LOG_DEBUG, "SYS_VARS: %s: %d more variables without a value\n", ctx->path,
                 missing - MISSING_NAMES_LOGGED);
}

// Loads a form file. With header, the file must begin with its
// frm_write_time line (else nothing is applied). 0 or -1.
int load_form(const char *path, bool header) {
  std::string text;
  if (dfile_read(path, &text) != 0) return -1;
  if (header && !has_form_header(text, nullptr)) {
    logger_print(LOG_DEBUG, "SYS_VARS: %s is not a form file (no frm_write_time line)\n", path);
    return -1;
  }
  load_ctx ctx;
  ctx.path = path;
  dfile_stats stats{};
  dfile_parse(path, text, settings_line, &ctx, &stats);
  logger_print(LOG_DEBUG,
               "SYS_VARS: %s: %d settings loaded, skipped %d unknown, %d read-only, %d refused, "
               "%d malformed\n",
               path, stats.applied, ctx.skipped_unknown, ctx.skipped_read_only, ctx.refused,
               stats.malformed);
  if (header) log_missing(&ctx);
  return 0;
}

int load_default() {
  char path[FILEIO_PATH_MAX + 1];
  if (sysvar_default_form_path(path, sizeof path) != 0 || load_form(path, false) != 0) {
    logger_print(LOG_DEBUG,
                 "SYS_VARS: Problem with default SFM file %s going to continue loading with no "
                 "pre-set values \n",
                 path[0] ? path : "(none)");
    return -1;
  }
  return 0;
}

// Sets a form aside as <path>.bad (a raw copy), before anything replaces it.
void set_aside(const char *path) {
  std::string bad = std::string(path) + SV_FORM_BAD_SUFFIX;
  if (copy_file(path, bad.c_str(), SV_FORM_COPY_BUFFER) == 0)
    logger_print(LOG_DEBUG, "SYS_VARS: kept a copy of %s as %s\n", path, bad.c_str());
}

// A received master.sfm that failed its checks: moved aside, and master.sfm
// made again from safevars.sfm so the fallback never meets it.
void refuse_master() {
  std::string bad = std::string(SV_FORM_MASTER) + SV_FORM_BAD_SUFFIX;
  int saved = errno;
  fs_posix_unlink(bad.c_str());
  if (fs_posix_rename(SV_FORM_MASTER, bad.c_str()) != 0) fs_posix_unlink(SV_FORM_MASTER);
  errno = saved;
  if (sysvar_file_exists(SV_FORM_SAFEVARS)) master_copy_locked();
}

int capture_time(const char *, const char *value, void *arg) {
  char *end = nullptr;
  unsigned long v = strtoul(value, &end, 10);
  if (end == value || *end != 0 || v > 0xFFFFFFFFul) return 1;
  *static_cast<uint32_t *>(arg) = uint32_t(v);
  return 0;
}

// The first load's comparison of safevars.sfm's save time with master.sfm.
void compare_with_master() {
  uint32_t t = 0;
  dfile_specific_apply(SV_FORM_SAFEVARS, FRM_WRITE_TIME, capture_time, &t);
  if (t == 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: Invalid frm_write_time, won't compare timestamps\n");
    return;
  }
  fs_stat_rec st;
  int saved = errno;
  if (fs_posix_stat(SV_FORM_MASTER, &st) != 0) {
    errno = saved;
    logger_print(LOG_DEBUG, "SYS_VARS: No master.sfm to compare timestamps against\n");
    return;
  }
  logger_print(LOG_DEBUG, "SYS_VARS: Safevars update time %u vs master.sfm %u\n", t, st.mtime);
  if (uint64_t(st.mtime) <= uint64_t(t) + SV_FORM_NEWER_SECONDS) return;
  logger_print(LOG_DEBUG,
               "SYS_VARS: Master.sfm is newer than safevars.sfm, use master.sfm for upgrade\n");
  if (sysvar_check_received_form(SV_FORM_MASTER) != 0) {
    refuse_master();
    return;
  }
  if (copy_file(SV_FORM_MASTER, SV_FORM_SAFEVARS, SV_FORM_COPY_BUFFER) != 0)
    logger_print(LOG_DEBUG, "SYS_VARS: could not take master.sfm\n");
}

// Marks every no-store variable changed, so watchers hear of them once.
int notify_no_store() {
  if (sv_lock() != 0) return 0;
  int n = 0;
  for (sv_desc *sv = sv_state.head; sv != nullptr; sv = sv->next) {
    if (sv->magic != SV_MAGIC || !(sv->type & SV_NO_STORE)) continue;
    sv_mark_changed(sv);
    n++;
  }
  sv_unlock();
  return n;
}

bool name_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Why a received form's line is refused, or NULL when it is fit.
const char *received_line_fault(const std::string &line) {
  if (line.size() > size_t(SV_FORM_LINE_MAX)) return "line too long";
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return "not name=value";
  if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos)
    return "control character in line";
  std::string name = line.substr(0, eq);
  size_t bracket = name.find('[');
  size_t base = bracket == std::string::npos ? name.size() : bracket;
  if (base == 0 || base > size_t(SV_NAME_MAX)) return "bad name";
  for (size_t i = 0; i < base; i++)
    if (!name_char_ok(name[i])) return "bad name";
  if (bracket != std::string::npos) {
    size_t close = name.size() - 1;
    if (name[close] != ']' || close == bracket + 1 || close - bracket - 1 > 9) return "bad index";
    for (size_t i = bracket + 1; i < close; i++)
      if (name[i] < '0' || name[i] > '9') return "bad index";
  }
  if (sv_lock() != 0) return "store not available";
  int index = 0;
  sv_desc *sv = sv_lookup(name.c_str(), &index);
  const char *fault = nullptr;
  if (!sv) fault = "unknown variable";
  else if (sv->type & SV_READ_ONLY) fault = "read-only variable";
  else if (sv->type & SV_NO_ECHO) fault = "secret variable";
  else if (!sv_is_storable(sv)) fault = "not a stored setting";
  sv_unlock();
  return fault;
}

}  // namespace

// ---- shared with the store --------------------------------------------------------------

void sv_forms_changed(sv_desc *sv) {
  if (sv_is_storable(sv)) {
    sysvar_schedule_form_write();
    if (sv->type & SV_NO_ECHO) g_secrets()[sv].dirty = true;
    return;
  }
  uint32_t t = sv->type;
  if ((t & SV_PERIPHERAL) && !(t & (SV_NO_STORE | SV_READ_ONLY)) && sv_kind(sv) != SV_FUNCTION)
    sv_periph_changed(sv->group);
}

void sv_form_append_line(sv_desc *sv, std::string &out) {
  bool quote = form_quotes(sv);
  out.append(sv->name);
  if (sv_is_array(sv)) out.append("[0]");
  out.push_back('=');
  bool first = true;
  for_each_element(sv, [&](uint32_t, std::string e) {
    if (!first) out.push_back(',');
    first = false;
    append_element_text(out, e, quote);
  });
  out.append("\r\n");
}

// ---- the save deadline and the UPD_MF step ------------------------------------------------

void sysvar_schedule_form_write() {
  uint64_t now = timerfn_get_ms64();
  os_irq_guard masked;
  if (g_deadline == 0) g_first = now;
  uint64_t due = now + SV_FORM_WRITE_DELAY_MS;
  uint64_t cap = g_first + SV_FORM_WRITE_CAP_MS;
  if (due > cap) due = cap;
  if (due < g_not_before) due = g_not_before;
  if (due == 0) due = 1;
  g_deadline = due;
}

void update_svars() {
  uint64_t now = timerfn_get_ms64();
  {
    os_irq_guard masked;
    if (g_deadline == 0 || now < g_deadline) return;
    g_deadline = 0;
  }
  logger_print(LOG_DEBUG, "SYS_VARS: form save due\n");
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) {
    os_irq_guard masked;
    if (g_deadline == 0) g_deadline = now + SV_FORM_RETRY_MIN_MS;
    return;
  }
  if (!g_write_enabled) {
    if (!g_refused_logged)
      logger_print(LOG_DEBUG,
                   "SYS_VARS: attempted to write to master form file while write disabled\n");
    g_refused_logged = true;
    g_save_refused = true;
    os_mutex_unlock(&sv_state.frm_sem);
    return;
  }
  bool log = now >= g_next_fail_log;
  if (save_locked(log) != 0) {
    g_failures++;
    schedule_retry(now);
    if (log) {
      logger_print(LOG_DEBUG, "SYS_VARS: saving the form files failed (%u so far), retry in %u ms\n",
                   g_failures, g_retry_ms);
      g_next_fail_log = now + SV_FORM_FAIL_LOG_MS;
    }
  } else {
    if (g_failures)
      logger_print(LOG_DEBUG, "SYS_VARS: form files saved after %u failed attempts\n", g_failures);
    g_failures = 0;
    g_retry_ms = 0;
    g_next_fail_log = 0;
    os_irq_guard masked;
    g_not_before = 0;
  }
  os_mutex_unlock(&sv_state.frm_sem);
}

// ---- saving ---------------------------------------------------------------------------------

int enable_disable_master_formfile_writing(int on) {
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) return -1;
  int previous = g_write_enabled;
  g_write_enabled = on ? 1 : 0;
  logger_print(LOG_DEBUG, "SYS_VARS: enable_disable_master_formfile_writing(%d), previously %d\n",
               g_write_enabled, previous);
  if (on) {
    g_refused_logged = false;
    if (g_save_refused) {
      g_save_refused = false;
      sysvar_schedule_form_write();
    }
  }
  os_mutex_unlock(&sv_state.frm_sem);
  return previous;
}

int sysvar_write_form(int fd) {
  if (fd < 0 || sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK)
    return -1;
  form_build b;
  int r = write_form_to(fd, &b);
  if (r != 0) abandon_build(&b);
  else commit_build(&b);
  os_mutex_unlock(&sv_state.frm_sem);
  return r;
}

int sysvar_save_forms_now() {
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) return -1;
  int r = save_locked(true);
  os_mutex_unlock(&sv_state.frm_sem);
  return r;
}

uint32_t sysvar_form_save_count() { return g_saves.load(); }

// ---- loading ----------------------------------------------------------------------------------

int sysvar_default_form_path(char *out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = 0;
  const char *product = g_config.product;
  size_t n = strnlen(product, sizeof g_config.product);
  if (n == 0 || n == sizeof g_config.product || product[0] == '.') return -1;
  for (size_t i = 0; i < n; i++)
    if (!name_char_ok(product[i]) && product[i] != ' ') return -1;
  int w = snprintf(out, size, "%s/%.*s.sfm", SV_FORM_DIR, int(n), product);
  if (w < 0 || size_t(w) >= size) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

int sysvars_read_from_disk(int default_only) {
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) return -1;
  char def[FILEIO_PATH_MAX + 1];
  if (sysvar_default_form_path(def, sizeof def) != 0) snprintf(def, sizeof def, "(none)");
  int result = -1;
  if (default_only) {
    if (sysvar_file_exists(def)) {
      result = load_form(def, false);
    } else {
      logger_print(LOG_DEBUG,
                   "SYS_VARS: No master form or default file on this system, reading old style "
                   "form files\n");
    }
  } else {
    logger_print(LOG_DEBUG, "SYS_VARS: looking for safe-update SFM file %s .. \n",
                 SV_FORM_SAFEVARS);
    if (sysvar_file_exists(SV_FORM_SAFEVARS)) {
      if (!g_compared) {
        g_compared = true;
        compare_with_master();
      }
      result = load_form(SV_FORM_SAFEVARS, true);
      if (result != 0) {
        logger_print(LOG_DEBUG,
                     "SYS_VARS: Problem with safe-update SFM file %s now looking for old-style SFM "
                     "file %s/master.sfm\n",
                     SV_FORM_SAFEVARS, SV_FORM_DIR);
        set_aside(SV_FORM_SAFEVARS_REAL);
        if (sysvar_file_exists(SV_FORM_MASTER)) {
          logger_print(LOG_DEBUG, "SYS_VARS: Falling back to old-style SFM file %s/master.sfm\n",
                       SV_FORM_DIR);
          if (copy_file(SV_FORM_MASTER, SV_FORM_SAFEVARS, SV_FORM_COPY_BUFFER) == 0)
            result = load_form(SV_FORM_SAFEVARS, true);
          if (result != 0) {
            logger_print(LOG_DEBUG,
                         "SYS_VARS: Problem with old SFM file %s/master.sfm as well now looking "
                         "for default SFM file %s\n",
                         SV_FORM_DIR, def);
            load_default();
          }
        } else {
          logger_print(LOG_DEBUG,
                       "SYS_VARS: old SFM file %s/master.sfm does not exist look for default SFM "
                       "file %s\n",
                       SV_FORM_DIR, def);
          load_default();
        }
      }
    } else if (sysvar_file_exists(SV_FORM_MASTER)) {
      logger_print(LOG_DEBUG, "SYS_VARS: upgrading from old-style %s/master.sfm\n", SV_FORM_DIR);
      if (copy_file(SV_FORM_MASTER, SV_FORM_SAFEVARS, SV_FORM_COPY_BUFFER) == 0)
        result = load_form(SV_FORM_SAFEVARS, true);
      if (result != 0) {
        logger_print(LOG_DEBUG,
                     "SYS_VARS: Problem upgrading from old SFM file %s/master.sfm, now looking for "
                     "default SFM file %s\n",
                     SV_FORM_DIR, def);
        load_default();
      }
    } else {
      load_default();
    }
  }
  for (const char *version : SV_FORM_VERSION_FORMS)
    if (sysvar_file_exists(version)) dfile(version);
  sv_notify_wake();
  int n = notify_no_store();
  logger_print(LOG_DEBUG, "SYS_VARS: notify %d NO_STORE variables\n", n);
  // Saving is enabled whether or not no-store variables exist: changes made
  // after the load must reach the form files in every case.
  enable_disable_master_formfile_writing(1);
  sysvar_schedule_form_write();
  logger_print(LOG_DEBUG, "SYS_VARS: sysvars read from disk.\n");
  os_mutex_unlock(&sv_state.frm_sem);
  return result;
}

int sysvar_load_saved(int default_only, const char *name) {
  if (!name || !name[0]) return -1;
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) return -1;
  char def[FILEIO_PATH_MAX + 1];
  bool have_default = sysvar_default_form_path(def, sizeof def) == 0;
  const char *candidates[3];
  int n = 0;
  if (!default_only) {
    if (sysvar_file_exists(SV_FORM_SAFEVARS)) candidates[n++] = SV_FORM_SAFEVARS;
    candidates[n++] = SV_FORM_MASTER;
  }
  if (have_default) candidates[n++] = def;
  int result = -1;
  for (int i = 0; i < n && result != 0; i++) {
    load_ctx ctx;
    ctx.path = candidates[i];
    if (dfile_specific_apply(candidates[i], name, settings_line, &ctx) == 0) result = 0;
  }
  os_mutex_unlock(&sv_state.frm_sem);
  return result;
}

int sysvar_parse_form(const char *path) {
  if (!path) return DFILE_ERR_OPEN;
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK)
    return DFILE_ERR_READ;
  load_ctx ctx;
  ctx.path = path;
  int r = dfile_apply(path, settings_line, &ctx, nullptr);
  os_mutex_unlock(&sv_state.frm_sem);
  return r;
}

// ---- the other form files ----------------------------------------------------------------------

int sysvar_master_copy() {
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) return -1;
  int r = master_copy_locked();
  os_mutex_unlock(&sv_state.frm_sem);
  return r;
}

int sysvar_delete_forms() {
  logger_print(LOG_DEBUG, "SYS_VARS: Deleting form files\n");
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) return -1;
  // The unit restarts with its defaults: a save before that would write
  // the old settings back.
  g_write_enabled = 0;
  int result = 0;
  int saved = errno;
  const char *files[] = {SV_FORM_SAFEVARS, SV_FORM_MASTER, SV_FORM_MASTER_OLD, SV_FORM_MASTER_NEW};
  for (const char *f : files) {
    errno = 0;
    if (fs_posix_unlink(f) != 0 && errno != FS_ENOENT) {
      logger_print(LOG_DEBUG, "SYS_VARS: could not delete %s (%d)\n", f, errno);
      result = -1;
    }
  }
  errno = saved;
  std::vector<std::string> keys;
  if (sv_lock() == 0) {
    for (auto &[sv, st] : g_secrets()) {
      for (uint32_t i = 0; i < st.slot.size(); i++) {
        keys.push_back(secret_key(sv, i, 'a'));
        keys.push_back(secret_key(sv, i, 'b'));
      }
      std::fill(st.slot.begin(), st.slot.end(), 0);
    }
    sv_unlock();
  }
  for (const std::string &k : keys)
    if (secrets_exists(k.c_str())) secrets_remove(k.c_str());
  os_mutex_unlock(&sv_state.frm_sem);
  return result;
}

int sysvar_check_received_form(const char *path) {
  std::string text;
  int r = dfile_read(path, &text, SV_FORM_BUFFER);
  if (r != 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: received form %s refused: %s\n", path ? path : "(null)",
                 r == DFILE_ERR_SIZE ? "too large" : "cannot be read");
    return -1;
  }
  if (!has_form_header(text, nullptr)) {
    logger_print(LOG_DEBUG, "SYS_VARS: received form %s refused: no frm_write_time line\n", path);
    return -1;
  }
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    number++;
    if (end == std::string::npos) {
      logger_print(LOG_DEBUG, "SYS_VARS: received form %s refused: line %d has no line end\n",
                   path, number);
      return -1;
    }
    std::string line = text.substr(start, end - start);
    start = end + 2;
    if (number == 1) continue;  // the frm_write_time line, checked above
    if (const char *fault = received_line_fault(line)) {
      logger_print(LOG_DEBUG, "SYS_VARS: received form %s refused: line %d, %s\n", path, number,
                   fault);
      return -1;
    }
  }
  return 0;
}

int sysvar_ftp_master_received(const char *directory, const char *file_name) {
  if (!directory || !file_name) return 1;
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto iequal = [](const std::string &a, const char *b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  if (!iequal(file_name, "master.sfm") || !iequal(dir, SV_FORM_DIR)) return 1;
  logger_print(LOG_DEBUG, "SYS_VARS: Received master.sfm via FTP, convert to safevars.sfm\n");
  if (sysvars_ensure_init() != 0 || os_mutex_lock(&sv_state.frm_sem) != OS_OK) return -1;
  int result = -1;
  if (sysvar_check_received_form(SV_FORM_MASTER) != 0) {
    refuse_master();
  } else if (copy_file(SV_FORM_MASTER, SV_FORM_SAFEVARS, SV_FORM_COPY_BUFFER) == 0) {
    // Taken at once: otherwise the next save would write the old values
    // over the form just received.
    result = load_form(SV_FORM_SAFEVARS, true);
  }
  os_mutex_unlock(&sv_state.frm_sem);
  return result;
}

int sysvar_file_exists(const char *path) {
  if (!path) return 0;
  int saved = errno;
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd >= 0) fs_posix_close(fd);
  errno = saved;
  return fd >= 0 ? 1 : 0;
}

int sysvar_zero_file(const char *path, int size) {
  if (!path || size < 0) return -1;
  int saved = errno;
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  int result = fd < 0 ? -1 : 0;
  if (result == 0 && size > 0) {
    std::string zeros(size_t(size < 65536 ? size : 65536), '\0');
    for (int left = size; result == 0 && left > 0;) {
      int piece = left < int(zeros.size()) ? left : int(zeros.size());
      int n = fs_posix_write(fd, zeros.data(), piece);
      if (n <= 0) result = -1;
      else left -= n;
    }
  }
  if (fd >= 0 && fs_posix_close(fd) != 0) result = -1;
  errno = saved;
  if (result)
    logger_print(LOG_DEBUG, "SYS_VARS: Failed to initialise %d bytes of file %s to zeroes\n", size,
                 path);
  return result;
}

int sysvar_fcopy(const char *from, const char *to) {
  if (!from || !to) return -1;
  return copy_file(from, to, SV_FORM_COPY_BUFFER);
}

// ---- secret variables ------------------------------------------------------------------------

int sysvar_secret_kind(const char *name, int kind) {
  if (!name || (kind != SV_SECRET_READBACK && kind != SV_SECRET_HASHED) || sv_lock() != 0)
    return -1;
  sv_desc *sv = sv_lookup(name, nullptr);
  int result = -1;
  if (sv && (sv->type & SV_NO_ECHO)) {
    g_secrets()[sv].kind = kind;
    result = 0;
  }
  sv_unlock();
  return result;
}

int sysvar_secret_check(const char *name, int index, const char *candidate) {
  if (!name || !candidate || index < 0 || sv_lock() != 0) return -1;
  sv_desc *sv = sv_lookup(name, nullptr);
  if (!sv || !(sv->type & SV_NO_ECHO) || uint32_t(index) >= sv->n_elements) {
    sv_unlock();
    return -1;
  }
  secret_state &st = g_secrets()[sv];
  st.fit(sv->n_elements);
  std::string held;
  sv_append_element(sv, index, held, 0);
  bool hashed_current = st.kind == SV_SECRET_HASHED && st.slot[size_t(index)] != 0 && !st.dirty &&
                        st.held[size_t(index)] == digest_of(held);
  std::string key = hashed_current ? secret_key(sv, uint32_t(index), st.slot[size_t(index)]) : "";
  sv_unlock();
  int result;
  if (hashed_current) {
    int r = secrets_check(key.c_str(), candidate);
    result = r < 0 ? -1 : r;
  } else {
    size_t n = strlen(candidate);
    result = n == held.size() && CRYPTO_memcmp(held.data(), candidate, n) == 0 ? 1 : 0;
  }
  OPENSSL_cleanse(held.data(), held.size());
  return result;
}
