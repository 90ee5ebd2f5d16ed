// Indexed flat-file databases: the ini file, storing records, queries,
// idbase.cgi and the IDBASE / CSIDBASE threads.
//
// Records are fixed-size byte blocks; every count, size, offset and record
// number taken from the ini file or from a data or index file is checked
// before it is used. A database whose files do not have the lengths its
// definition gives is left alone (records for it are dropped and logged)
// until it is reset, so nothing stored is lost to a damaged file.
#include "config/idbase.h"

#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/eeprom.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/tool/pipe_drv.h"
#include "core/tool/time_helpers.h"
#include "core/tool/tool_dev.h"
#include "core/util/byte_order.h"
#include "core/util/util.h"
#include "fs/fs_posix.h"
#include "web/auth.h"
#include "web/webapi.h"
#include "web/webproc.h"

// Keeps fixed-size records in files: either hash-indexed data files reused period by period, or
// one ring file. The ini text becomes entries of g_dbs, which get a semaphore and threads. One
// thread turns CSV lines into records and writes them to the binary pipe; the other gathers whole
// records from that pipe and stores them. CGI reads search the files under the semaphore, while
// CGI writes go into the binary pipe. Databases are found only after idbase_init, and a second
// start is refused until idbase_shutdown has run.
const char *idbase_cgi_param_names[IDBASE_CGI_PARAMS + 1] = {
    "mode", "time", "range", "format", "listlength", "data", "dbname", "timefield", nullptr};
// Used by position when an argument is null, so this list must keep the order of
// idbase_cgi_param_names. The blank before the range number is skipped by strtoll in parse_int.
const char *idbase_cgi_param_defaults[IDBASE_CGI_PARAMS + 1] = {
    "read", "0", " 2147483647", "js", "100", "", "", "", nullptr};

namespace {

// ---- state ------------------------------------------------------------------------

struct db_threads {
  void *block;  // two thread records and two stacks
  os_thread *bin;
  os_thread *csv;
  // Polled by both threads between reads. start_threads clears it before creating them and
  // idbase_shutdown raises it.
  std::atomic<int> stop{0};
  // Nonzero when the thread was created, so that idbase_shutdown does not wait for one that never
  // ran.
  int bin_started;
  int csv_started;
  int bin_fd;  // the pipes, opened before the threads start so that no
  int csv_fd;  // writer's record is lost to a pipe nobody holds yet
  // The CSV thread's own descriptor on the binary pipe. Its records are stored by the binary
  // thread, like those of other writers.
  int csv_out_fd;
};

// Entries 0 to g_count - 1 are in use, and g_threads goes by the same index. That index is also
// what threads and script callbacks are given, so a running database must not change its slot.
idbase_desc g_dbs[IDBASE_MAX];
db_threads g_threads[IDBASE_MAX];
int g_count = 0;
int g_templates = 0;
char g_drive[EEPROM_DRIVE_LEN + 1];
idbase_script_register_fn g_script_register = nullptr;
idbase_change_check_fn g_change_check = nullptr;

// Holds a database's semaphore for a scope: waiting at most ticks, or
// without limit for -1.
struct sem_hold {
  os_sem *sem;
  bool held;
  // The wait can fail, so callers must test held before they touch the database. The destructor
  // posts only a semaphore that was obtained; a copy of this object would post it twice.
  sem_hold(idbase_desc &db, int ticks)
      : sem(&db.dbase),
        held((ticks < 0 ? OS_SEM_WAIT(&db.dbase) : os_sem_timedwait(&db.dbase, ticks)) == OS_OK) {
    if (!held) logger_print(LOG_DEBUG, "IDBASE: Unable to obtain sempahore\n");
  }
  ~sem_hold() {
    if (held) os_sem_post(sem);
  }
};

// ---- paths --------------------------------------------------------------------------

std::string drive() {
  // A drive that was set wins over the boot data. The boot name is cut at the first '/' or blank,
  // so "mdd1/" becomes "mdd1", and an empty name falls back to "mdd0".
  if (g_drive[0] != 0) return g_drive;
  const uint8_t *boot = eeprom_held_boot_data();
  // One byte longer than the copied field and zero-filled, so a name that uses the full width is
  // still terminated.
  char name[EEPROM_DRIVE_LEN + 1] = {};
  if (boot != nullptr) memcpy(name, boot + EEPROM_BOOT_DBASE_DRIVE, EEPROM_DRIVE_LEN);
  for (char *p = name; *p; p++)
    if (*p == '/' || *p == ' ') *p = 0;
  return name[0] != 0 ? name : "mdd0";
}

// On drive mdd0, an empty path gives "/mdd0" and the path "logs" gives "/mdd0/logs".
std::string dir_path(const idbase_desc &db) {
  std::string p = "/" + drive();
  if (db.path[0] != 0) p += std::string("/") + db.path;
  return p;
}

std::string data_path(const idbase_desc &db, int n) {
  char tail[48];
  // Database "temp" with n = 7 gives "/temp007.DBF". The sequential file has the same ending but
  // no number.
  snprintf(tail, sizeof tail, "/%s%03d.DBF", db.name, n);
  return dir_path(db) + tail;
}

std::string index_path(const idbase_desc &db) { return dir_path(db) + "/" + db.name + ".DBI"; }
std::string seq_path(const idbase_desc &db) { return dir_path(db) + "/" + db.name + ".DBF"; }

uint32_t now_seconds() { return time_now_secs_ms(nullptr); }

// ---- file helpers ---------------------------------------------------------------------

int64_t file_size(const std::string &path) {
  fs_stat_rec st;
  // The open functions take -1 as a missing file, which they create if asked to; a file of the
  // wrong length is refused instead.
  if (fs_posix_stat(path.c_str(), &st) != 0) return -1;
  return st.size;
}

bool read_at(int fd, int64_t offset, void *buffer, int length) {
  // A short read is a failure, so a record cut off at the end of a file is not handed on as a
  // whole one.
  if (fs_posix_lseek(fd, offset, FS_SEEK_SET) != offset) return false;
  return fs_posix_read(fd, buffer, length) == length;
}

bool write_at(int fd, int64_t offset, const void *data, int length) {
  if (fs_posix_lseek(fd, offset, FS_SEEK_SET) != offset) return false;
  return fs_posix_write(fd, data, length) == length;
}

// ---- fields -----------------------------------------------------------------------------

bool is_text(const idbase_field &f) { return f.conversion == 's'; }
// strchr also matches the terminating zero, so an unset conversion would pass as both float and
// signed. check_definition sets it through split_format before it asks.
bool is_float(const idbase_field &f) { return strchr("feEgG", f.conversion) != nullptr; }
bool is_signed(const idbase_field &f) { return strchr("dic", f.conversion) != nullptr; }

// A field's bytes as an unsigned number in the database's byte order.
uint64_t raw_number(const idbase_desc &db, const idbase_field &f, const uint8_t *record) {
  const uint8_t *p = record + f.offset;
  uint64_t v = 0;
  for (int i = 0; i < f.size; i++) {
    // i counts up from the least significant byte. The bytes 12 34 (hex) read as 0x1234 with
    // little_endian set and as 0x3412 without it. put_raw_number mirrors this, so the two must
    // change together.
    int k = db.little_endian ? f.size - 1 - i : i;  // byte-reversed when set
    v |= uint64_t(p[k]) << (8 * i);
  }
  return v;
}

// Stores the low f.size bytes of v. For -2 in a one-byte field that is FE, which field_int extends
// back to -2.
void put_raw_number(const idbase_desc &db, const idbase_field &f, uint8_t *record, uint64_t v) {
  uint8_t *p = record + f.offset;
  for (int i = 0; i < f.size; i++) {
    int k = db.little_endian ? f.size - 1 - i : i;
    p[k] = uint8_t(v >> (8 * i));
  }
}

int64_t field_int(const idbase_desc &db, const idbase_field &f, const uint8_t *record) {
  uint64_t v = raw_number(db, f, record);
  // Copies the sign bit upwards. For one byte holding FE the sign is 0x80, the bits above 0xFF are
  // set and the result is -2. An 8-byte value already fills the integer.
  if (is_signed(f) && f.size < 8) {
    uint64_t sign = uint64_t(1) << (8 * f.size - 1);
    if (v & sign) v |= ~((sign << 1) - 1);
  }
  return int64_t(v);
}

double field_double(const idbase_desc &db, const idbase_field &f, const uint8_t *record) {
  uint64_t v = raw_number(db, f, record);
  // check_definition admits floats of 4 or 8 bytes only, so what is not 4 here is 8. The bits are
  // copied rather than converted, since v holds the float's own encoding.
  if (f.size == 4) {
    uint32_t w = uint32_t(v);
    float x;
    memcpy(&x, &w, 4);
    return x;
  }
  double x;
  memcpy(&x, &v, 8);
  return x;
}

std::string field_text(const idbase_field &f, const uint8_t *record) {
  // Text that fills its field has no NUL, so the length is bounded by the field size.
  const char *p = reinterpret_cast<const char *>(record + f.offset);
  return std::string(p, strnlen(p, size_t(f.size)));
}

// The format without its length modifier, and the conversion letter.
bool split_format(const char *format, std::string *prefix, char *conversion) {
  // "%-8ld" gives the prefix "%-8" and the conversion 'd'. format_field puts its own length
  // modifier between them, to match the argument it passes. A '*' or text behind the conversion is
  // refused, so a format takes exactly one argument.
  const char *p = format;
  if (*p++ != '%') return false;
  std::string out = "%";
  while (*p && strchr("-+ 0#", *p)) out += *p++;
  while (*p >= '0' && *p <= '9') out += *p++;
  if (*p == '.') {
    out += *p++;
    while (*p >= '0' && *p <= '9') out += *p++;
  }
  while (*p == 'h' || *p == 'l') p++;
  // The end of the string is tested first because strchr would find the terminating zero in the
  // list.
  if (*p == 0 || strchr("cdiuxXofeEgGs", *p) == nullptr || p[1] != 0) return false;
  if (prefix) *prefix = out;
  *conversion = *p;
  return true;
}

std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char *format, ...) {
  // Longer output is cut at 511 characters, so replies are put together from short pieces.
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// A field's value printed with its format (the format was checked when the
// ini file was read: one conversion, its argument type chosen here).
std::string format_field(const idbase_desc &db, const idbase_field &f, const uint8_t *record) {
  std::string prefix;
  char conversion;
  split_format(f.format, &prefix, &conversion);
  char buffer[512];
  if (is_text(f)) {
    snprintf(buffer, sizeof buffer, (prefix + "s").c_str(), field_text(f, record).c_str());
  } else if (is_float(f)) {
    snprintf(buffer, sizeof buffer, (prefix + conversion).c_str(), field_double(db, f, record));
  } else if (conversion == 'c') {
    // A character field may be wider than one byte or negative after sign extension; the mask
    // leaves the single character to print.
    snprintf(buffer, sizeof buffer, (prefix + "c").c_str(), int(field_int(db, f, record) & 0xFF));
  } else if (is_signed(f)) {
    // Whole numbers are passed as 64-bit values whatever the field size, which is why "ll" is put
    // in front of the conversion.
    snprintf(buffer, sizeof buffer, (prefix + "ll" + conversion).c_str(),
             static_cast<long long>(field_int(db, f, record)));
  } else {
    snprintf(buffer, sizeof buffer, (prefix + "ll" + conversion).c_str(),
             static_cast<unsigned long long>(raw_number(db, f, record)));
  }
  return buffer;
}
#pragma GCC diagnostic pop

// Text for a JavaScript string literal.
std::string js_escape(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"' || c == '\'') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c >= 0x7F) {
      // Control characters, '<', '>' and bytes from 0x7F up become two hex digits: a<b is written
      // "a\x3Cb". Field text therefore cannot close a script element around the reply.
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Stores one value text into its field. False when it does not convert.
bool put_field(const idbase_desc &db, const idbase_field &f, uint8_t *record, std::string text) {
  // Blanks outside the quotes go first, then one pair of quotes, so blanks inside the quotes stay
  // part of the value. A carriage return left at the end of a CSV line is also removed here.
  size_t a = text.find_first_not_of(" \t");
  size_t b = text.find_last_not_of(" \t\r\n");
  text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  uint8_t *p = record + f.offset;
  if (is_text(f)) {
    // The rest of the field is zeroed because keys are hashed and compared over their full width:
    // the same text must give the same bytes. Longer text is cut to the field size.
    memset(p, 0, size_t(f.size));
    memcpy(p, text.data(), std::min(text.size(), size_t(f.size)));
    return true;
  }
  if (f.conversion == 'c') {
    if (text.empty()) return false;
    put_raw_number(db, f, record, uint8_t(text[0]));
    return true;
  }
  char *end = nullptr;
  // strtoll and strtoull report overflow through errno and do not clear it, so an old ERANGE would
  // refuse a good number below.
  errno = 0;
  if (is_float(f)) {
    double v = strtod(text.c_str(), &end);
    // Characters left over after the number refuse the value: "1.5x" does not convert, nor does an
    // empty text.
    if (end == text.c_str() || *end != 0) return false;
    uint64_t bits;
    if (f.size == 4) {
      float x = float(v);
      uint32_t w;
      memcpy(&w, &x, 4);
      bits = w;
    } else {
      memcpy(&bits, &v, 8);
    }
    put_raw_number(db, f, record, bits);
    return true;
  }
  int base = (f.conversion == 'x' || f.conversion == 'X') ? 16 : f.conversion == 'o' ? 8 : 10;
  uint64_t v = is_signed(f) ? uint64_t(strtoll(text.c_str(), &end, base))
                            : uint64_t(strtoull(text.c_str(), &end, base));
  if (end == text.c_str() || *end != 0 || errno == ERANGE) return false;
  put_raw_number(db, f, record, v);
  return true;
}

// Splits a text line at commas outside double quotes.
std::vector<std::string> split_values(const std::string &line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

// The number of values must equal n_fields. On failure the record may be partly filled, so the
// caller has to drop it.
int line_to_record(const idbase_desc &db, const char *line, uint8_t *record) {
  if (line == nullptr || strlen(line) > size_t(IDBASE_CSV_LINE_MAX)) return -1;
  std::vector<std::string> values = split_values(line);
  if (int(values.size()) != db.n_fields) return -1;
  // Bytes behind the last field belong to no value and are stored as zero.
  memset(record, 0, size_t(db.total_field_size));
  for (int i = 0; i < db.n_fields; i++)
    if (!put_field(db, db.fields[i], record, values[size_t(i)])) return -1;
  return 0;
}

// ---- hashing and the index --------------------------------------------------------------------

uint32_t hash_key(const idbase_desc &db, const uint8_t *key) {
  // The key is taken in 4-byte words, the last padded with zeros. The sum so far is rotated left
  // by one bit and XORed with the next word: words 3 and 5 give 6 XOR 5 = 3. Existing index files
  // depend on this result.
  int words = (db.hash_size + 3) / 4;
  uint32_t h = 0;
  for (int w = 0; w < words; w++) {
    uint8_t b[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && w * 4 + i < db.hash_size; i++) b[i] = key[w * 4 + i];
    uint32_t word = le_get32(b);
    h = w == 0 ? word : word ^ ((h << 1) | (h >> 31));
  }
  return h;
}

// Widened before multiplying, so check_definition can compare the product of unchecked ini values
// with its limit without overflow.
int64_t index_entries(const idbase_desc &db) { return int64_t(db.index_length) * db.oversizing; }

// Starting points lie oversizing slots apart, leaving room for collisions. With index_length 100
// and oversizing 4, hash 1234 starts at slot 34 * 4 = 136.
uint32_t first_slot(const idbase_desc &db, uint32_t h) {
  return (h % uint32_t(db.index_length)) * uint32_t(db.oversizing);
}

// True while the data file of an entry's record still holds it: the file
// is emptied when its number comes round again, nfiles periods later.
bool entry_live(const idbase_desc &db, uint32_t expiry, uint32_t now) {
  // With file_time 3600 and nfiles 24, a record stored at 100000 arrives in period 27 and expires
  // at 186400. At 183600 period 51 begins and its file is reused, so the entry is already dead
  // although its expiry is still 2800 seconds ahead.
  int64_t arrival_period = int64_t(expiry / uint32_t(db.file_time)) - db.nfiles;
  int64_t now_period = int64_t(now / uint32_t(db.file_time));
  return expiry > now && now_period - arrival_period < db.nfiles;
}

// Opens the index (creating it with every entry free). The descriptor, or
// -1 when it cannot be had or its length is not the definition's.
int open_index(const idbase_desc &db, bool create) {
  std::string path = index_path(db);
  int64_t expected = index_entries(db) * IDBASE_INDEX_ENTRY;
  int64_t size = file_size(path);
  // A missing index is created for a store or a reset, but not for a query, which then has no
  // records to return.
  if (size < 0) {
    if (!create) return -1;
    int fd = fs_posix_open(path.c_str(), FS_O_RDWR | FS_O_CREAT | FS_O_TRUNC);
    if (fd < 0) {
      logger_print(LOG_DEBUG, "IDBASE: Failed to open path %s\n", path.c_str());
      return -1;
    }
    // One block of free entries is prepared and written repeatedly until the file has its full
    // length. The record number at byte 4 marks an entry as free, not the expiry at byte 0.
    std::vector<uint8_t> chunk(size_t(IDBASE_INDEX_ENTRY) * 4096);
    for (size_t i = 0; i < chunk.size(); i += IDBASE_INDEX_ENTRY) le_put32(&chunk[i + 4], IDBASE_FREE);
    for (int64_t done = 0; done < expected;) {
      int n = int(std::min<int64_t>(int64_t(chunk.size()), expected - done));
      if (fs_posix_write(fd, chunk.data(), n) != n) {
        logger_print(LOG_DEBUG, "IDBASE: Unable to write index entry\n");
        fs_posix_close(fd);
        // A partly written index would have the wrong length and be refused from then on, so it is
        // removed and a later store can try again.
        fs_posix_unlink(path.c_str());
        return -1;
      }
      done += n;
    }
    return fd;
  }
  if (size != expected) {
    logger_print(LOG_DEBUG, "IDBASE: index file %s has %lld bytes, expected %lld\n", path.c_str(),
                 static_cast<long long>(size), static_cast<long long>(expected));
    return -1;
  }
  int fd = fs_posix_open(path.c_str(), create ? FS_O_RDWR : FS_O_RDONLY);
  if (fd < 0) logger_print(LOG_DEBUG, "IDBASE: Failed to open path %s\n", path.c_str());
  return fd;
}

// On failure expiry and record are left unset, so callers must stop or return without reading
// them.
bool read_entry(int fd, int64_t slot, uint32_t *expiry, uint32_t *record) {
  uint8_t e[IDBASE_INDEX_ENTRY];
  if (!read_at(fd, slot * IDBASE_INDEX_ENTRY, e, IDBASE_INDEX_ENTRY)) {
    logger_print(LOG_DEBUG, "IDBASE: Unable to read index entry %d\n", int(slot));
    return false;
  }
  *expiry = le_get32(e);
  *record = le_get32(e + 4);
  return true;
}

// The period of the newest record the index names, -1 when none.
int64_t newest_period(const idbase_desc &db, int fd) {
  int64_t total = index_entries(db);
  std::vector<uint8_t> chunk(size_t(IDBASE_INDEX_ENTRY) * 4096);
  uint32_t newest = 0;
  bool any = false;
  if (fs_posix_lseek(fd, 0, FS_SEEK_SET) != 0) return -1;
  for (int64_t done = 0; done < total;) {
    int entries = int(std::min<int64_t>(4096, total - done));
    int bytes = entries * IDBASE_INDEX_ENTRY;
    if (fs_posix_read(fd, chunk.data(), bytes) != bytes) return -1;
    for (int i = 0; i < entries; i++) {
      const uint8_t *e = &chunk[size_t(i) * IDBASE_INDEX_ENTRY];
      // The expiry of a free entry means nothing and is left out. Expired entries do count, as
      // they still tell which period was written last.
      if (le_get32(e + 4) == IDBASE_FREE) continue;
      any = true;
      newest = std::max(newest, le_get32(e));
    }
    done += entries;
  }
  if (!any) return -1;
  // An expiry is the arrival time plus nfiles periods, so taking nfiles off gives the arrival
  // period: 186400 / 3600 = 51, and 51 - 24 = 27.
  return int64_t(newest / uint32_t(db.file_time)) - db.nfiles;
}

std::string key_text(const idbase_desc &db, const uint8_t *key) {
  std::string s;
  // For log lines only: stops at the first zero byte and shows unprintable bytes as dots.
  for (int i = 0; i < db.hash_size && key[i] != 0; i++) s += isprint(key[i]) ? char(key[i]) : '.';
  return s;
}

// ---- storing --------------------------------------------------------------------------------------

int store_hashed(idbase_desc &db, const uint8_t *record) {
  uint32_t now = now_seconds();
  int fd = open_index(db, true);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "IDBASE: Failed  write_dbase_entry\n");
    return -1;
  }
  // After a start or a reset the current period is unknown and is recovered from the index.
  // Without this, a restart in the middle of a period would make the first store delete the file
  // that is still being filled.
  if (db.current_period < 0) db.current_period = newest_period(db, fd);
  const uint8_t *key = record + db.hash_offset;
  uint32_t h = hash_key(db, key);
  int64_t total = index_entries(db);
  uint32_t start = first_slot(db, h);
  int64_t usable = -1;
  int64_t tested = 0;
  // Linear probing from the key's first slot, wrapping at the end of the index, until a free or
  // dead entry turns up. query_hashed walks the same way, so the two must stay alike.
  for (; tested < total; tested++) {
    int64_t slot = (int64_t(start) + tested) % total;
    uint32_t expiry, number;
    if (!read_entry(fd, slot, &expiry, &number)) {
      fs_posix_close(fd);
      return -1;
    }
    if (number == IDBASE_FREE || !entry_live(db, expiry, now)) {
      usable = slot;
      break;
    }
  }
  // Every slot holds a live entry. The record is dropped, as live entries are not overwritten.
  if (usable < 0) {
    logger_print(LOG_DEBUG, "IDBASE: database full startpoint = %08X, n_tested = %d\n", start,
                 int(tested));
    fs_posix_close(fd);
    return -1;
  }
  if (usable != int64_t(start))
    logger_print(LOG_DEBUG,
                 "IDBASE: Collision : done=%d,  collisions=%d, data=%s, hashcode=%08X, hits=%d\n",
                 1, int(tested), key_text(db, key).c_str(), h, int(tested));
  logger_print(LOG_DEBUG, "IDBASE: hashcode = %08X, startpoint = %08X, time = %d\n", h, start,
               int(now));
  // At 100000 with file_time 3600 the period is 27, and with nfiles 24 the record goes to file 27
  // % 24 = 3.
  int64_t period = int64_t(now / uint32_t(db.file_time));
  int number = int(period % db.nfiles);
  std::string path = data_path(db, number);
  if (period != db.current_period) {
    // A new period: its file's old records have expired.
    fs_posix_unlink(path.c_str());
    db.current_period = period;
  }
  int data = fs_posix_open(path.c_str(), FS_O_RDWR | FS_O_CREAT);
  if (data < 0) {
    logger_print(LOG_DEBUG, "IDBASE: Failed to open path %s\n", path.c_str());
    fs_posix_close(fd);
    return -1;
  }
  // The file is opened without truncation and the record goes to the end, so the length tells the
  // next record number.
  int64_t end = fs_posix_lseek(data, 0, FS_SEEK_END);
  if (end < 0) {
    logger_print(LOG_DEBUG, "IDBASE: Unable to read database file position\n");
    fs_posix_close(data);
    fs_posix_close(fd);
    return -1;
  }
  // A cut last record is written over, so records stay whole.
  int64_t number_in_file = end / db.total_field_size;
  std::vector<uint8_t> filler;
  if (number_in_file == IDBASE_FREE) {
    // The free marker is never a record number: its place is filled.
    filler.assign(size_t(db.total_field_size), 0);
    if (!write_at(data, number_in_file * db.total_field_size, filler.data(), db.total_field_size)) {
      logger_print(LOG_DEBUG, "IDBASE: Unable to write database entry\n");
      fs_posix_close(data);
      fs_posix_close(fd);
      return -1;
    }
    number_in_file++;
  }
  // Record numbers are stored in 32 bits, so a file that has reached that limit takes no more
  // records.
  if (number_in_file >= int64_t(UINT32_MAX) ||
      !write_at(data, number_in_file * db.total_field_size, record, db.total_field_size)) {
    logger_print(LOG_DEBUG, "IDBASE: Unable to write database entry\n");
    fs_posix_close(data);
    fs_posix_close(fd);
    return -1;
  }
  fs_posix_close(data);
  logger_print(LOG_DEBUG, "IDBASE: dbase_pos = %d, startpoint = %08X, time = %d\n",
               int(number_in_file), start, int(now));
  uint8_t e[IDBASE_INDEX_ENTRY];
  le_put32(e, uint32_t(int64_t(now) + int64_t(db.nfiles) * db.file_time));
  le_put32(e + 4, uint32_t(number_in_file));
  // The index entry is written after the data. If the data write fails the index is unchanged; if
  // this write fails the new record is merely not found by a query.
  bool ok = write_at(fd, usable * IDBASE_INDEX_ENTRY, e, IDBASE_INDEX_ENTRY);
  fs_posix_close(fd);
  if (!ok) {
    logger_print(LOG_DEBUG, "IDBASE: Unable to write index entry\n");
    return -1;
  }
  return 0;
}

// Opens the sequential file (creating it) and reads record zero's words.
int open_sequential(idbase_desc &db, bool create, uint32_t *count, uint32_t *last) {
  std::string path = seq_path(db);
  // The ring has index_length records behind record zero, which holds the count at byte 0 and the
  // number of the newest record at byte 8.
  int64_t expected = int64_t(db.index_length + 1) * db.total_field_size;
  int64_t size = file_size(path);
  int fd;
  if (size < 0) {
    if (!create) return -1;
    logger_print(LOG_DEBUG, "IDBASE: create sequential database\n");
    fd = fs_posix_open(path.c_str(), FS_O_RDWR | FS_O_CREAT | FS_O_TRUNC);
    if (fd < 0) {
      logger_print(LOG_DEBUG, "IDBASE: Failed to create database file %s\n", path.c_str());
      return -1;
    }
    std::vector<uint8_t> zeros(size_t(db.total_field_size) * 64, 0);
    for (int64_t done = 0; done < expected;) {
      int n = int(std::min<int64_t>(int64_t(zeros.size()), expected - done));
      if (fs_posix_write(fd, zeros.data(), n) != n) {
        logger_print(LOG_DEBUG, "IDBASE: Failed to create database file %s\n", path.c_str());
        fs_posix_close(fd);
        // As with the index, an incomplete file is removed because its length would be refused at
        // the next open.
        fs_posix_unlink(path.c_str());
        return -1;
      }
      done += n;
    }
  } else {
    fd = size == expected ? fs_posix_open(path.c_str(), create ? FS_O_RDWR : FS_O_RDONLY) : -1;
    if (fd < 0) {
      logger_print(LOG_DEBUG, "IDBASE: Failed to read record zero from %s\n", path.c_str());
      return -1;
    }
  }
  if (!read_at(fd, 0, db.header, int(sizeof db.header))) {
    logger_print(LOG_DEBUG, "IDBASE: Failed to read record zero from %s\n", path.c_str());
    fs_posix_close(fd);
    return -1;
  }
  *count = le_get32(db.header);
  *last = le_get32(db.header + 8);
  // Both numbers must lie within the ring, and they are zero together: an empty ring has no newest
  // record and a filled one has. Later arithmetic on count and last relies on this.
  bool sane = *count <= uint32_t(db.index_length) && *last <= uint32_t(db.index_length) &&
              (*count == 0) == (*last == 0);
  if (!sane) {
    logger_print(LOG_DEBUG, "IDBASE: Failed to read record zero from %s\n", path.c_str());
    fs_posix_close(fd);
    return -1;
  }
  return fd;
}

int store_sequential(idbase_desc &db, const uint8_t *record) {
  uint32_t count, last;
  int fd = open_sequential(db, true, &count, &last);
  if (fd < 0) return -1;
  // Steps to the next record and wraps past record zero. With a length of 100, last = 0 gives 1
  // and last = 100 gives 1 again, overwriting the oldest record.
  last = last % uint32_t(db.index_length) + 1;
  if (count < uint32_t(db.index_length)) count++;
  // The record goes in before record zero is updated, so a failed write does not make the header
  // name a record that was not stored.
  bool ok = write_at(fd, int64_t(last) * db.total_field_size, record, db.total_field_size);
  if (ok) {
    le_put32(db.header, count);
    le_put32(db.header + 8, last);
    ok = write_at(fd, 0, db.header, int(sizeof db.header));
  }
  fs_posix_close(fd);
  if (!ok) {
    logger_print(LOG_DEBUG, "IDBASE: Unable to write database entry\n");
    return -1;
  }
  return 0;
}

// ---- queries --------------------------------------------------------------------------------------

struct window {
  int64_t low;   // inclusive
  int64_t high;  // inclusive
};

// A negative n looks back from time, a positive one looks forward from just after it. For time
// 1000 and range 60, n = -10 gives 940 to 1000 and n = 10 gives 1001 to 1060. Looking back, time 0
// stands for the latest time. The sums are done in 64 bits so that they cannot overflow.
window make_window(int32_t time, int32_t range, int n) {
  int64_t t = time;
  int64_t r = range;
  if (n < 0) {
    if (t == 0) t = IDBASE_TIME_MAX;
    return {t - r, t};
  }
  return {t + 1, std::min<int64_t>(t + r, IDBASE_TIME_MAX)};
}

int find_field(const idbase_desc &db, const char *name) {
  if (name == nullptr || name[0] == 0) return -1;
  for (int i = 0; i < db.n_fields; i++)
    if (strcmp(db.fields[i].name, name) == 0) return i;
  return -1;
}

std::vector<std::vector<uint8_t>> query_hashed(idbase_desc &db, const char *data, int time_field,
                                               const window &w, int n) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> found;
  // The key as the record holds it.
  std::vector<uint8_t> probe(size_t(db.total_field_size), 0);
  // When one field covers exactly the hashed bytes, the text is converted by that field's rules,
  // so a number or quoted text turns into the bytes a stored record has. Otherwise the text is
  // copied in as raw bytes.
  int key_field = -1;
  for (int i = 0; i < db.n_fields; i++)
    if (db.fields[i].offset == db.hash_offset && db.fields[i].size == db.hash_size) key_field = i;
  if (key_field < 0 || !put_field(db, db.fields[key_field], probe.data(), data ? data : "")) {
    std::fill(probe.begin(), probe.end(), 0);
    if (data) memcpy(probe.data() + db.hash_offset, data, std::min(strlen(data), size_t(db.hash_size)));
  }
  const uint8_t *key = probe.data() + db.hash_offset;
  int fd = open_index(db, false);
  if (fd < 0) return {};
  uint32_t now = now_seconds();
  int64_t total = index_entries(db);
  uint32_t start = first_slot(db, hash_key(db, key));
  std::vector<uint8_t> rec(size_t(db.total_field_size));
  for (int64_t k = 0; k < total; k++) {
    uint32_t expiry, number;
    if (!read_entry(fd, (int64_t(start) + k) % total, &expiry, &number)) break;
    // A free entry ends the search: stores take the first free or dead slot from the same start,
    // and entries become free again only when the index is rebuilt. A dead entry must be passed
    // over instead, since live ones may lie behind it.
    if (number == IDBASE_FREE) break;
    if (!entry_live(db, expiry, now)) continue;
    // The expiry lies nfiles periods after arrival, which leaves the remainder the same: 186400 /
    // 3600 = 51 and 51 % 24 = 3, the file that a store at 100000 chose.
    int file = int((expiry / uint32_t(db.file_time)) % uint32_t(db.nfiles));
    int data_fd = fs_posix_open(data_path(db, file).c_str(), FS_O_RDONLY);
    if (data_fd < 0) continue;
    bool got = read_at(data_fd, int64_t(number) * db.total_field_size, rec.data(),
                       db.total_field_size);
    fs_posix_close(data_fd);
    if (!got) {
      logger_print(LOG_DEBUG, "IDBASE: Unable to read database entry\n");
      continue;
    }
    // Records with other keys share the same run of slots, so the key in the record itself
    // decides.
    if (memcmp(rec.data() + db.hash_offset, key, size_t(db.hash_size)) != 0) continue;
    if (time_field >= 0) {
      int64_t t = field_int(db, db.fields[time_field], rec.data());
      logger_print(LOG_DEBUG, "IDBASE: time %d, %d, %d\n", int(t), int(w.low), int(w.high));
      if (t < w.low || t > w.high) continue;
    }
    found.push_back({expiry, rec});
  }
  fs_posix_close(fd);
  // The expiry is the arrival time plus a fixed span, so sorting by it sorts by arrival: newest
  // first for a negative n, oldest first otherwise. The limit is applied afterwards, because the
  // order of slots says nothing about age.
  std::stable_sort(found.begin(), found.end(), [n](const auto &a, const auto &b) {
    return n < 0 ? a.first > b.first : a.first < b.first;
  });
  std::vector<std::vector<uint8_t>> out;
  for (auto &f : found) {
    if (int(out.size()) >= std::abs(n)) break;
    out.push_back(std::move(f.second));
  }
  return out;
}

std::vector<std::vector<uint8_t>> query_sequential(idbase_desc &db, const window &w, int n) {
  uint32_t count, last;
  int fd = open_sequential(db, false, &count, &last);
  if (fd < 0) return {};
  const idbase_field &tf = db.fields[db.active_field];
  uint32_t length = uint32_t(db.index_length);
  // Until the ring is full the oldest record is number 1. After that it is the one behind the
  // newest: with length 5 and last 2 it is 3.
  uint32_t oldest = count < length ? 1 : last % length + 1;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> rec(size_t(db.total_field_size));
  // The limit counts records that fall into the time window, while k counts records looked at, so
  // the whole ring may be read for a few matches.
  for (uint32_t k = 0; k < count && int(out.size()) < std::abs(n); k++) {
    // With length 5, last 2 and a full ring, a negative n visits 2, 1, 5, 4, 3 and a positive one
    // 3, 4, 5, 1, 2. Adding length before subtracting keeps the unsigned value from going below
    // zero.
    uint32_t number = n < 0 ? (last + length - 1 - k % length) % length + 1
                            : (oldest - 1 + k) % length + 1;
    if (!read_at(fd, int64_t(number) * db.total_field_size, rec.data(), db.total_field_size)) {
      logger_print(LOG_DEBUG, "IDBASE: Unable to read database entry\n");
      break;
    }
    int64_t t = field_int(db, tf, rec.data());
    if (t >= w.low && t <= w.high) out.push_back(rec);
  }
  fs_posix_close(fd);
  return out;
}

void reply_js(const idbase_desc &db, const std::vector<std::vector<uint8_t>> &records,
              std::string &out) {
  // The script uses the array function before its text appears, which works because JavaScript
  // hoists function declarations. Database and field names go in unquoted, so identifier must have
  // accepted them.
  out += printf_text("var %s_data = new %s_array();\r\n", db.name, db.name);
  out += printf_text("function %s_entry(", db.name);
  for (int i = 0; i < db.n_fields; i++)
    out += printf_text("%s %c", db.fields[i].name, i + 1 < db.n_fields ? ',' : ')');
  out += "\r\n{\r\n";
  out += printf_text("this.length = %d;\r\n", db.n_fields + 1);
  for (int i = 0; i < db.n_fields; i++)
    out += printf_text("this.%s=%s;\r\n", db.fields[i].name, db.fields[i].name);
  out += "};\r\n";
  // Records are numbered from 1, so length is one more than their count: for 3 records it is 4,
  // with entries 1 to 3.
  out += printf_text("function %s_array()\r\n{\r\nthis.length=%d;\r\n", db.name,
                     int(records.size()) + 1);
  for (size_t r = 0; r < records.size(); r++) {
    out += printf_text("this[%d] = %s_entry(", int(r) + 1, db.name);
    for (int i = 0; i < db.n_fields; i++) {
      const idbase_field &f = db.fields[i];
      std::string v = format_field(db, f, records[r].data());
      out += (is_text(f) || f.conversion == 'c') ? js_escape(v) : v;
      out += i + 1 < db.n_fields ? "," : ")";
    }
    out += ";\r\n";
  }
  out += "}\r\n";
  logger_print(LOG_DEBUG, "IDBASE: return JS list\n");
}

void reply_text(const idbase_desc &db, const std::vector<std::vector<uint8_t>> &records,
                std::string &out) {
  for (size_t r = 0; r < records.size(); r++) {
    out += printf_text("%d, ", int(r) + 1);
    for (int i = 0; i < db.n_fields; i++) {
      std::string v = format_field(db, db.fields[i], records[r].data());
      // Line ends inside a value become blanks, so one record stays one line of the reply.
      for (char &c : v)
        if (c == '\r' || c == '\n') c = ' ';
      out += v;
      out += i + 1 < db.n_fields ? "," : " ";
    }
    out += "\r\n";
  }
}

// Null or text without digits gives the fallback, characters behind the number are ignored, and
// values outside 32 bits are clamped to the nearest limit.
int32_t parse_int(const char *text, int32_t fallback) {
  if (text == nullptr) return fallback;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (end == text) return fallback;
  return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

std::string lower(const char *text) {
  std::string s = text ? text : "";
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 0x7F.
  for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The caller must hold the database's semaphore, because files are deleted that a store or a query
// could have open.
void reset_database(idbase_desc &db) {
  logger_print(LOG_DEBUG, "IDBASE: idbase_cgi, resetting database\"%s\"...\n", db.name);
  // A sequential database's one data file is its ring.
  std::vector<std::string> files;
  if (db.hashed)
    for (int n = 0; n < db.nfiles; n++) files.push_back(data_path(db, n));
  else
    files.push_back(seq_path(db));
  int deleted = 0;
  for (const std::string &path : files) {
    bool ok = fs_posix_unlink(path.c_str()) == 0;
    deleted += ok;
    logger_print(LOG_DEBUG, "IDBASE: idbase_cgi, %s \"%s\"...\n", ok ? "Deleted" : "Did not delete",
                 path.c_str());
  }
  logger_print(LOG_DEBUG, "IDBASE: idbase_cgi, Deleted %d data files\n", deleted);
  // The ring file needs no more: the next store finds it missing and creates it with an empty
  // record zero.
  if (!db.hashed) return;
  fs_posix_unlink(index_path(db).c_str());
  int fd = open_index(db, true);
  if (fd >= 0) fs_posix_close(fd);
  // Makes the next store ask the index again. An empty index names no period, so that store starts
  // its data file afresh.
  db.current_period = -1;
}

// Writes one record into the database's binary pipe without waiting.
int pipe_record(const idbase_desc &db, const uint8_t *record) {
  int fd = tool_open(db.bin_pipe, TOOL_O_RDWR);
  if (fd < 0) return -1;
  int n = tool_write(fd, record, db.total_field_size);
  tool_close(fd);
  // Part of a record counts as failure.
  return n == db.total_field_size ? 0 : -1;
}

// ---- the ini file ----------------------------------------------------------------------------

bool identifier(const char *s, int max) {
  // Names become parts of file names and of the JavaScript reply, so only letters, digits and '_'
  // are accepted, with no digit in front.
  int n = int(strlen(s));
  if (n < 1 || n > max || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (int i = 0; i < n; i++)
    if (!(isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) return false;
  return true;
}

bool pipe_path_ok(const char *p) {
  return strncasecmp(p, "/tool/pipe/", 11) == 0 || strncasecmp(p, "/tool/spipe/", 12) == 0;
}

// The reason a definition cannot be used, or NULL.
const char *check_definition(idbase_desc &db) {
  // Besides checking, this fills in the conversion and offset of the fields, so a definition is
  // not ready for use before it has passed. The counts are tested first because the loop below
  // indexes by them.
  if (!identifier(db.name, IDBASE_NAME_MAX)) return "bad name";
  if (db.fields == nullptr || db.n_fields < 1 || db.n_fields > IDBASE_FIELDS_MAX)
    return "bad n_fields";
  if (db.fields_seen != db.n_fields) return "fields missing";
  if (db.total_field_size < 1 || db.total_field_size > IDBASE_RECORD_MAX)
    return "bad total_field_size";
  if (db.index_length < 1 || db.index_length > IDBASE_INDEX_LENGTH_MAX) return "bad index_length";
  if (strstr(db.path, "..") != nullptr || strpbrk(db.path, "\\:") != nullptr) return "bad path";
  if (!pipe_path_ok(db.bin_pipe)) return "bad bin_pipe";
  if (db.csv_pipe[0] != 0 && !pipe_path_ok(db.csv_pipe)) return "bad csv_pipe";
  int offset = 0;
  for (int i = 0; i < db.n_fields; i++) {
    idbase_field &f = db.fields[i];
    if (!identifier(f.name, IDBASE_FIELD_NAME_MAX)) return "bad field name";
    if (!split_format(f.format, nullptr, &f.conversion)) return "bad field format";
    if (f.size < 1 || f.size > db.total_field_size) return "bad field size";
    // raw_number gathers a number in 64 bits, so numeric fields are limited to the usual widths up
    // to 8 bytes; text may have any length that fits the record.
    if (!is_text(f) && !(f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8))
      return "bad numeric field size";
    if (is_float(f) && f.size != 4 && f.size != 8) return "bad float field size";
    // Fields lie one after another without padding: sizes 4, 16 and 2 give offsets 0, 4 and 20.
    // Their sum of 22 must fit total_field_size, which may be larger.
    f.offset = offset;
    offset += f.size;
  }
  if (offset > db.total_field_size) return "fields larger than total_field_size";
  if (db.hashed) {
    if (db.nfiles < 1 || db.nfiles > IDBASE_FILES_MAX) return "bad nfiles";
    // file_time is a divisor wherever periods are worked out, so zero must not get through.
    if (db.file_time < 1) return "bad file_time";
    if (db.oversizing < 1 || index_entries(db) > IDBASE_INDEX_ENTRIES_MAX) return "bad oversizing";
    if (db.hash_size < 1 || db.hash_offset < 0 ||
        int64_t(db.hash_offset) + db.hash_size > db.total_field_size)
      return "bad hash_offset or hash_size";
  } else {
    // Record zero holds the ring's header, so a record must be at least that long.
    if (db.total_field_size < int(sizeof db.header)) return "records too small for record zero";
    if (db.active_field < 0 || db.active_field >= db.n_fields) return "bad active_field";
    const idbase_field &t = db.fields[db.active_field];
    // query_sequential compares this field with the time window as an integer.
    if (is_text(t) || is_float(t)) return "active_field is not a whole number";
  }
  return nullptr;
}

void copy_text(char *out, int size, const std::string &value) {
  snprintf(out, size_t(size), "%s", value.c_str());
}

// Text without digits gives 0, which check_definition refuses where a size or count must be at
// least 1.
int32_t parse_decimal(const std::string &value) {
  return int32_t(std::clamp<long long>(strtoll(value.c_str(), nullptr, 10), INT32_MIN, INT32_MAX));
}

// Applies one "key = value" line. False to end the reading.
bool apply_key(idbase_desc &db, const std::string &key, const std::string &value) {
  struct number_key {
    const char *name;
    int32_t idbase_desc::*field;
  };
  static const number_key numbers[] = {
      {"nfiles", &idbase_desc::nfiles},
      {"index_length", &idbase_desc::index_length},
      {"total_field_size", &idbase_desc::total_field_size},
      {"oversizing", &idbase_desc::oversizing},
      {"hash_offset", &idbase_desc::hash_offset},
      {"hash_size", &idbase_desc::hash_size},
      {"little_endian", &idbase_desc::little_endian},
      {"active_field", &idbase_desc::active_field},
      {"file_time", &idbase_desc::file_time},
  };
  struct text_key {
    const char *name;
    char *(*field)(idbase_desc &);
  };
  // These members are filled with a limit of IDBASE_PATH_MAX + 1 bytes, so a member added here
  // must be at least that large.
  static const text_key texts[] = {
      {"path", [](idbase_desc &d) { return d.path; }},
      {"bin_pipe", [](idbase_desc &d) { return d.bin_pipe; }},
      {"csv_pipe", [](idbase_desc &d) { return d.csv_pipe; }},
  };
  for (const number_key &k : numbers) {
    if (util_stricmp(key.c_str(), k.name) == 0) {
      db.*(k.field) = parse_decimal(value);
      return true;
    }
  }
  for (const text_key &k : texts) {
    if (util_stricmp(key.c_str(), k.name) == 0) {
      copy_text(k.field(db), IDBASE_PATH_MAX + 1, value);
      return true;
    }
  }
  if (util_stricmp(key.c_str(), "type") == 0) {
    // A value other than "hashed" selects the sequential ring, and so does a definition without
    // this key.
    db.hashed = util_stricmp(value.c_str(), "hashed") == 0;
    return true;
  }
  if (util_stricmp(key.c_str(), "n_fields") == 0) {
    int32_t n = parse_decimal(value);
    // A repeated n_fields discards the fields read so far. An impossible count leaves fields null,
    // which check_definition refuses.
    heap_free(db.fields);
    db.fields = nullptr;
    db.n_fields = n;
    db.fields_seen = 0;
    if (n >= 1 && n <= IDBASE_FIELDS_MAX) {
      db.fields = static_cast<idbase_field *>(heap_calloc(size_t(n), sizeof(idbase_field)));
      if (db.fields == nullptr)
        logger_print(LOG_DEBUG, "IDBASE: Failed to allocate memory, size=%d\n",
                     int(size_t(n) * sizeof(idbase_field)));
    }
    return true;
  }
  if (util_stricmp(key.c_str(), "field") == 0) {
    // n_fields must come before the field lines. A field without room for it ends the reading of
    // the whole ini text, but the databases read up to then are still checked.
    if (db.fields == nullptr || db.fields_seen >= db.n_fields) {
      logger_print(LOG_DEBUG, "IDBASE: mismatch between specified and actual number of fields\n");
      return false;
    }
    char name[64], format[64];
    int size;
    // The slot is counted before the line is parsed, so a malformed field still takes its place
    // and its empty name has the whole definition refused.
    idbase_field &f = db.fields[db.fields_seen++];
    if (sscanf(value.c_str(), "%63s %d %63s", name, &size, format) != 3 ||
        strlen(name) > size_t(IDBASE_FIELD_NAME_MAX) || strlen(format) > size_t(IDBASE_FORMAT_MAX)) {
      f.name[0] = 0;  // refused by the check of the definition
      return true;
    }
    copy_text(f.name, int(sizeof f.name), name);
    copy_text(f.format, int(sizeof f.format), format);
    f.size = size;
    return true;
  }
  logger_print(LOG_DEBUG, "IDBASE: unknown key %s\n", key.c_str());
  return true;
}

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

void clear_desc(idbase_desc &db) {
  heap_free(db.fields);
  memset(&db, 0, sizeof db);
  db.current_period = -1;
}

// Reads the ini text into g_dbs; returns the databases read.
int read_ini(const std::string &text) {
  std::vector<idbase_desc> read;
  idbase_desc *current = nullptr;
  // Takes the keys of template sections and of databases beyond the limit, so that they are parsed
  // without changing a real definition.
  idbase_desc template_sink;
  memset(&template_sink, 0, sizeof template_sink);
  size_t at = 0;
  bool stop = false;
  while (at < text.size() && !stop) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.size() > size_t(IDBASE_INI_LINE_MAX)) {
      logger_print(LOG_DEBUG, "IDBASE: ini line too long, skipped\n");
      continue;
    }
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // For "[temp]" the bracket is found at 5 and four characters are taken. Without a closing
      // bracket the rest of the line is the name.
      std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (name.find_first_of("*?") != std::string::npos) {
        g_templates++;
        clear_desc(template_sink);
        current = &template_sink;
        continue;
      }
      if (read.size() >= size_t(IDBASE_MAX)) {
        logger_print(LOG_DEBUG, "IDBASE: too many databases, %s ignored\n", name.c_str());
        current = &template_sink;
        continue;
      }
      // Adding an element may move the others, so current is taken anew from the back each time.
      read.emplace_back();
      current = &read.back();
      memset(current, 0, sizeof *current);
      current->current_period = -1;
      copy_text(current->name, IDBASE_NAME_MAX + 1, name);
      if (name.size() > size_t(IDBASE_NAME_MAX)) current->name[0] = 0;  // refused below
      continue;
    }
    size_t eq = line.find('=');
    // Lines before the first section and lines without '=' are passed over silently.
    if (current == nullptr || eq == std::string::npos) continue;
    if (!apply_key(*current, trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) stop = true;
  }
  heap_free(template_sink.fields);
  int n = 0;
  for (idbase_desc &db : read) {
    const char *why = check_definition(db);
    if (why != nullptr) {
      logger_print(LOG_DEBUG, "IDBASE: invalid definition of database %s: %s\n", db.name, why);
      heap_free(db.fields);
      continue;
    }
    // The pointer to the fields is copied along, so ownership passes to g_dbs. Refused definitions
    // leave no gap, as n advances only for accepted ones.
    g_dbs[n++] = db;
  }
  return n;
}

// ---- threads ----------------------------------------------------------------------------------

void bin_entry(int index, void *) {
  idbase_desc &db = g_dbs[index];
  db_threads &t = g_threads[index];
  // start_threads opened the descriptor, but the thread closes it when it ends.
  int fd = t.bin_fd;
  std::vector<uint8_t> record(size_t(db.total_field_size));
  int filled = 0;
  while (fd >= 0 && !t.stop.load()) {
    // A read may return part of a record, so it asks just for what is missing and keeps the rest
    // for the next round. Nothing marks where a record begins: writers have to write whole
    // records, or those that follow are shifted.
    int n = tool_read(fd, record.data() + filled, db.total_field_size - filled);
    if (n <= 0) {
      OS_SLEEP(1);
      continue;
    }
    filled += n;
    if (filled == db.total_field_size) {
      idbase_store_record(index, record.data(), filled);
      filled = 0;
    }
  }
  if (fd >= 0) tool_close(fd);
  OS_THREAD_AWAIT_DELETION();
}

void csv_entry(int index, void *) {
  idbase_desc &db = g_dbs[index];
  db_threads &t = g_threads[index];
  int in = t.csv_fd;
  int out = t.csv_out_fd;
  // The line and the overflow flag live across reads, because a line may be spread over several
  // buffers.
  std::string line;
  bool overflow = false;
  std::vector<uint8_t> record(size_t(db.total_field_size));
  char buffer[512];
  while (in >= 0 && out >= 0 && !t.stop.load()) {
    int n = tool_read(in, buffer, int(sizeof buffer));
    if (n <= 0) {
      OS_SLEEP(1);
      continue;
    }
    for (int i = 0; i < n; i++) {
      char c = buffer[i];
      if (c != '\n') {
        // Once a line is too long its remaining characters are discarded up to the line feed,
        // where the flag is cleared and reading goes on with the next line.
        if (line.size() >= size_t(IDBASE_CSV_LINE_MAX))
          overflow = true;
        else
          line += c;
        continue;
      }
      if (!overflow && !trim(line).empty()) {
        if (line_to_record(db, line.c_str(), record.data()) == 0)
          tool_write(out, record.data(), db.total_field_size);
        else
          logger_print(LOG_DEBUG, "IDBASE: %s, line does not convert: %.40s\n", db.name,
                       line.c_str());
      } else if (overflow) {
        logger_print(LOG_DEBUG, "IDBASE: %s, line longer than %d characters dropped\n", db.name,
                     IDBASE_CSV_LINE_MAX);
      }
      line.clear();
      overflow = false;
    }
  }
  if (in >= 0) tool_close(in);
  if (out >= 0) tool_close(out);
  OS_THREAD_AWAIT_DELETION();
}

int start_threads(int index) {
  idbase_desc &db = g_dbs[index];
  db_threads &t = g_threads[index];
  // One allocation holds both thread records and then both stacks, the binary thread's first. It
  // is freed as a whole, which is possible only after both threads have ended.
  size_t bytes = 2 * sizeof(os_thread) + 2 * size_t(IDBASE_STACK);
  t.block = heap_calloc(1, bytes);
  if (t.block == nullptr) {
    logger_print(LOG_DEBUG, "IDBASE: Failed to allocate memory\n");
    return -1;
  }
  uint8_t *p = static_cast<uint8_t *>(t.block);
  t.bin = reinterpret_cast<os_thread *>(p);
  t.csv = reinterpret_cast<os_thread *>(p + sizeof(os_thread));
  uint8_t *stacks = p + 2 * sizeof(os_thread);
  t.stop.store(0);
  t.bin_fd = tool_open(db.bin_pipe, TOOL_O_RDWR);
  t.csv_fd = t.csv_out_fd = -1;
  if (db.csv_pipe[0] != 0) {
    t.csv_fd = tool_open(db.csv_pipe, TOOL_O_RDWR);
    t.csv_out_fd = tool_open(db.bin_pipe, TOOL_O_RDWR);
    int blocking = 1;
    // Makes the CSV thread wait for room in the binary pipe, so a burst of lines slows its reader
    // down rather than losing records.
    if (t.csv_out_fd >= 0) tool_ioctl(t.csv_out_fd, PIPE_IOCTL_BLOCKING_WRITE, &blocking);
  }
  if (t.bin_fd < 0) logger_print(LOG_DEBUG, "IDBASE: Failed to open path %s\n", db.bin_pipe);
  t.bin_started = OS_THREAD_CREATE(t.bin, "IDBASE", bin_entry, index, nullptr, stacks,
                                   IDBASE_STACK, IDBASE_PRIORITY) == OS_OK;
  if (!t.bin_started) {
    logger_print(LOG_DEBUG, "IDBASE: Failed to create idbase task %s\n", "IDBASE");
    // The thread that would have closed this descriptor does not exist, so it is closed here.
    if (t.bin_fd >= 0) tool_close(t.bin_fd);
  }
  if (db.csv_pipe[0] != 0) {
    t.csv_started = OS_THREAD_CREATE(t.csv, "CSIDBASE", csv_entry, index, nullptr,
                                     stacks + IDBASE_STACK, IDBASE_STACK, IDBASE_PRIORITY) == OS_OK;
    if (!t.csv_started) {
      logger_print(LOG_DEBUG, "IDBASE: Failed to create idbase task %s\n", "CSIDBASE");
      if (t.csv_fd >= 0) tool_close(t.csv_fd);
      if (t.csv_out_fd >= 0) tool_close(t.csv_out_fd);
    }
  }
  // The result depends on the binary thread alone, since that is the one that stores; a failed CSV
  // thread is only logged.
  return t.bin_started ? 0 : -1;
}

int read_text_file(const char *path, std::string &text) {
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) return -1;
  char buffer[4096];
  for (int n; (n = fs_posix_read(fd, buffer, int(sizeof buffer))) > 0;) {
    text.append(buffer, size_t(n));
    // Reading stops once the text has passed 1 MiB, and what follows in the file is ignored.
    if (text.size() > 1024 * 1024) break;
  }
  fs_posix_close(fd);
  return 0;
}

// Returns null for an index outside the started databases, which the public functions turn into a
// refusal.
idbase_desc *db_at(int index) {
  return index >= 0 && index < g_count ? &g_dbs[index] : nullptr;
}

}  // namespace

// ---- interface ------------------------------------------------------------------------------

int idbase_init(const char *ini_path) {
  if (g_count > 0) {
    logger_print(LOG_DEBUG, "IDBASE: databases already started\n");
    return -1;
  }
  std::string text;
  if (ini_path == nullptr || read_text_file(ini_path, text) != 0) {
    logger_print(LOG_DEBUG,
                 "IDBASE: Warning, Unable to read indexed database ini file %s, System runs OK "
                 "without this\n",
                 ini_path ? ini_path : "(null)");
    for (idbase_desc &db : g_dbs) memset(&db, 0, sizeof db);
    return -1;
  }
  g_templates = 0;
  int n = read_ini(text);
  for (int i = n; i < IDBASE_MAX; i++) {
    memset(&g_dbs[i], 0, sizeof g_dbs[i]);
    g_dbs[i].current_period = -1;
  }
  int started = 0;
  for (int i = 0; i < n; i++) {
    // Moved down before its semaphore exists; a made semaphore is never copied.
    if (i != g_count) {
      // Closes the gap left by a database whose semaphore could not be made: if entry 0 fails,
      // entry 1 moves to 0. The old entry is cleared so that the fields have a single owner.
      g_dbs[g_count] = g_dbs[i];
      memset(&g_dbs[i], 0, sizeof g_dbs[i]);
    }
    idbase_desc &db = g_dbs[g_count];
    if (OS_SEM_CREATE(&db.dbase, "dbase", 1) != OS_OK) {
      logger_print(LOG_DEBUG, "IDBASE: failed to create semaphore for foreground queue\n");
      heap_free(db.fields);
      memset(&db, 0, sizeof db);
      continue;
    }
    // g_count goes up before the callbacks are registered and the threads start, because db_at
    // refuses an index that is not yet counted and the first records would be dropped.
    int index = g_count++;
    if (g_script_register != nullptr &&
        g_script_register(db.name, idbase_take, idbase_release, index) != 0)
      logger_print(LOG_DEBUG, "IDBASE: failed establish application semaphore\n");
    if (start_threads(index) == 0) started++;
  }
  return started;
}

void idbase_shutdown() {
  for (int i = 0; i < g_count; i++) {
    db_threads &t = g_threads[i];
    // Raised ahead of the waits, so both threads leave their loops at the next test. The semaphore
    // and the fields are released afterwards, since a store in progress uses both.
    t.stop.store(1);
    bool gone = true;
    if (t.csv_started && OS_THREAD_DELETE_WAIT(t.csv, 500) != OS_OK) gone = false;
    if (t.bin_started && OS_THREAD_DELETE_WAIT(t.bin, 500) != OS_OK) gone = false;
    // A thread that did not stop keeps its block.
    if (gone) heap_free(t.block);
    t.block = nullptr;
    t.bin_started = t.csv_started = 0;
    os_sem_delete(&g_dbs[i].dbase);
    heap_free(g_dbs[i].fields);
    memset(&g_dbs[i], 0, sizeof g_dbs[i]);
  }
  g_count = 0;
  g_templates = 0;
}

void idbase_set_drive(const char *name) {
  snprintf(g_drive, sizeof g_drive, "%s", name ? name : "");
}

int idbase_count() { return g_count; }
int idbase_template_count() { return g_templates; }

int idbase_find(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < g_count; i++)
    if (strcmp(g_dbs[i].name, name) == 0) return i;
  return -1;
}

const idbase_desc *idbase_get(int index) { return db_at(index); }

int idbase_take(int index) {
  idbase_desc *db = db_at(index);
  // Does not wait: if the database is busy the script gets 1 and has to try again. Stores then
  // wait in idbase_store_record until idbase_release.
  if (db == nullptr || os_sem_trywait(&db->dbase) != OS_OK) return 1;
  db->sem_taken = 1;
  logger_print(LOG_DEBUG, "IDBASE: semaphore taken\n");
  return 0;
}

int idbase_release(int index) {
  idbase_desc *db = db_at(index);
  // Posting a semaphore that was not taken would raise its count above 1 and let two users in at
  // once, so sem_taken has to be set first.
  if (db == nullptr || !db->sem_taken) {
    logger_print(LOG_DEBUG, "IDBASE: Attempting to release a free semaphore\n");
    return 1;
  }
  db->sem_taken = 0;
  os_sem_post(&db->dbase);
  logger_print(LOG_DEBUG, "IDBASE: semaphore released\n");
  return 0;
}

void idbase_set_script_register(idbase_script_register_fn fn) { g_script_register = fn; }

void idbase_print_summary(const idbase_desc *db) {
  if (db == nullptr) return;
  logger_print(LOG_DEBUG,
               "IDBASE: Summary\n\tname = %s\n\tpath = %s\n\tbin_pipe = %s\n\tcsv_pipe = %s\n\tnfiles "
               "= %d\n\tindex_length = %d\n\tn_fields = %d\n\ttotal_field_size = %d\n\toversizing = "
               "%d\n\thash_offset = %d\n\thash_size = %d\n\tlittle_endian = %d\n\tfile_time = %d\n",
               db->name, db->path, db->bin_pipe, db->csv_pipe, int(db->nfiles),
               int(db->index_length), int(db->n_fields), int(db->total_field_size),
               int(db->oversizing), int(db->hash_offset), int(db->hash_size),
               int(db->little_endian), int(db->file_time));
}

int idbase_store_record(int index, const uint8_t *record, int length) {
  idbase_desc *db = db_at(index);
  // The length must match the definition exactly, because records are located in the files by
  // multiplying with that size.
  if (db == nullptr || record == nullptr || length != db->total_field_size) {
    logger_print(LOG_DEBUG, "IDBASE: record of %d bytes refused\n", length);
    return -1;
  }
  // Records wait in the pipe while a script holds the database.
  sem_hold hold(*db, -1);
  if (!hold.held) return -1;
  return db->hashed ? store_hashed(*db, record) : store_sequential(*db, record);
}

int idbase_line_to_record(int index, const char *line, uint8_t *record) {
  idbase_desc *db = db_at(index);
  if (db == nullptr || record == nullptr) return -1;
  return line_to_record(*db, line, record);
}

void idbase_cgi_build(const idbase_cgi_request *request, idbase_cgi_reply *reply) {
  reply->status = HTTP_STATUS_OK;
  reply->content_type = "text/plain";
  reply->body.clear();
  const char *dbname = request->dbname ? request->dbname : "";
  int index = idbase_find(dbname);
  if (index < 0) {
    logger_print(LOG_DEBUG, "IDBASE: Unable to find database %s\n", dbname);
    reply->status = HTTP_STATUS_NOT_FOUND;
    return;
  }
  idbase_desc &db = g_dbs[index];
  std::string mode = lower(request->mode ? request->mode : "read");
  std::string format = lower(request->format ? request->format : "js");
  if (mode == "read") {
    int32_t time = parse_int(request->time, 0);
    int32_t range = parse_int(request->range, IDBASE_TIME_MAX);
    // The sign chooses the direction, negative for newest first, and the size limits the number of
    // records. A value of 0 gives an empty list.
    int32_t n = std::clamp<int32_t>(parse_int(request->listlength, 100), -IDBASE_LIST_MAX,
                                    IDBASE_LIST_MAX);
    window w = make_window(time, range, n);
    std::vector<std::vector<uint8_t>> records;
    {
      // The semaphore is held for the search only. The records are copies, so formatting the reply
      // does not keep stores waiting.
      sem_hold hold(db, IDBASE_SEM_WAIT_TICKS);
      if (!hold.held) {
        reply->status = HTTP_STATUS_UNAVAILABLE;
        return;
      }
      if (db.hashed) {
        int tf = find_field(db, request->timefield);
        // A time field that is text or a float cannot be compared with the window. It is treated
        // like an unknown name, and records are then not filtered by time.
        if (tf >= 0 && (is_text(db.fields[tf]) || is_float(db.fields[tf]))) tf = -1;
        if (tf >= 0)
          logger_print(LOG_DEBUG, "IDBASE: found field %s, offset %d\n", db.fields[tf].name,
                       int(db.fields[tf].offset));
        records = query_hashed(db, request->data, tf, w, n);
      } else {
        records = query_sequential(db, w, n);
      }
    }
    if (format == "js") {
      reply->content_type = "application/x-javascript";
      reply_js(db, records, reply->body);
    } else {
      reply_text(db, records, reply->body);
    }
    return;
  }
  // Everything else changes the database.
  if (!request->may_change) {
    logger_print(LOG_DEBUG, "IDBASE: %s refused: needs an authenticated POST\n", mode.c_str());
    reply->status = HTTP_STATUS_FORBIDDEN;
    return;
  }
  if (mode == "reset") {
    sem_hold hold(db, IDBASE_SEM_WAIT_TICKS);
    if (!hold.held) {
      reply->status = HTTP_STATUS_UNAVAILABLE;
      return;
    }
    reset_database(db);
    return;
  }
  // Modes other than read and reset all end up here and store the data text as one record, in the
  // CSV form that line_to_record expects.
  std::vector<uint8_t> record(size_t(db.total_field_size));
  if (line_to_record(db, request->data ? request->data : "", record.data()) != 0) {
    logger_print(LOG_DEBUG, "IDBASE: %s, record data does not convert\n", db.name);
    reply->status = HTTP_STATUS_BAD_REQUEST;
    return;
  }
  // An OK status means that the record is in the pipe. The binary thread stores it later, so a
  // read right afterwards may not show it yet.
  if (pipe_record(db, record.data()) != 0) {
    logger_print(LOG_DEBUG, "IDBASE: Unable to write database entry\n");
    reply->status = HTTP_STATUS_UNAVAILABLE;
  }
}

void idbase_set_change_check(idbase_change_check_fn fn) { g_change_check = fn; }

namespace {

// Without a check of the caller's own, a change needs a POST by a user the
// web realms verified.
int default_change_check(int) {
  const auth_request_context *who = auth_context_current();
  return webproc_request_method() == WEBPROC_POST && who->valid && who->user[0] != 0 ? 1 : 0;
}

}  // namespace

void idbase_cgi_serve(int sock, int argc, char **argv) {
  // The arguments are expected in the order of idbase_cgi_param_names. A default replaces a
  // missing argument but not an empty one, which idbase_cgi_build handles itself.
  const char *p[IDBASE_CGI_PARAMS];
  for (int i = 0; i < IDBASE_CGI_PARAMS; i++)
    p[i] = (argv != nullptr && i < argc && argv[i] != nullptr) ? argv[i]
                                                              : idbase_cgi_param_defaults[i];
  // The strings are borrowed from argv or the defaults and are needed only during the call below.
  // Just the result 1 from the check permits a change.
  idbase_cgi_request request{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                             (g_change_check ? g_change_check(sock) : default_change_check(sock)) == 1};
  idbase_cgi_reply reply;
  idbase_cgi_build(&request, &reply);
  if (reply.status != HTTP_STATUS_OK) {
    http_send_status(sock, reply.status);
    return;
  }
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  snprintf(header.content_type, sizeof header.content_type, "%s", reply.content_type.c_str());
  header.content_length = int32_t(reply.body.size());
  if (http_send_response_header(sock, &header) != 0) return;
  if (!reply.body.empty()) http_put_line(sock, reply.body.data(), int(reply.body.size()));
}
