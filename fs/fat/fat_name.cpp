// Names and time stamps of the FAT engine: which names are stored as short
// 8.3 entries and which get long-name slots, the short alias of a long name,
// the short-name checksum, name comparison, and the conversion between DOS
// dates and seconds since 1970.
//
// Dates are converted over the format's whole range (1980 to 2107) with
// 64-bit arithmetic.
#include <cctype>
#include <cstring>

#include "core/os/ints_arm.h"
#include "fs/fat/fat_private.h"

namespace {

// Characters that no name may hold.
bool never_allowed(unsigned char c) {
  // The range test runs first, so a NUL byte never reaches strchr, which would match it against
  // the string's own terminator.
  return c < 32 || c > 126 || strchr("\\/:*?\"<>|", c) != nullptr;
}

// Characters a long name may hold that a short name may not.
bool short_forbidden(unsigned char c) { return strchr(",;=+[] ", c) != nullptr; }

// Trailing spaces are dropped before the case-blind comparison, so "con  " counts as CON. The
// whole name is compared, not the part before a dot.
bool is_device_name(const char *name, size_t length) {
  static const char *const k_devices[] = {"CON",  "PRN",  "NUL",  "AUX",  "LPT1", "LPT2",
                                          "LPT3", "LPT4", "COM1", "COM2", "COM3", "COM4"};
  size_t n = length;
  while (n > 0 && name[n - 1] == ' ') n--;
  for (const char *dev : k_devices)
    if (fat_text_equal(name, n, dev, strlen(dev))) return true;
  return false;
}

uint8_t up(unsigned char c) { return uint8_t(toupper(c)); }

}  // namespace

bool fat_text_equal(const char *a, size_t la, const char *b, size_t lb) {
  if (la != lb) return false;
  for (size_t i = 0; i < la; i++)
    if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// On an error *needs_lfn is left unset, and short11 is filled only on the 8.3 path. A caller
// therefore reads *needs_lfn only after status 0, and builds the alias with fat_alias_base when it
// is true.
int fat_name_check(const char *name, size_t length, uint8_t short11[11], bool *needs_lfn,
                   uint8_t *case_flags) {
  // Cleared before the first return, so errors and long names leave no stale case bits.
  if (case_flags) *case_flags = 0;
  if (length == 0) return FS_ENOENT;
  if (length > size_t(LFN_NAME_MAX)) return FS_ENAMETOOLONG;
  bool only_dots_spaces = true;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (never_allowed(c)) return FS_ENOENT;
    if (c != '.' && c != ' ') only_dots_spaces = false;
  }
  // This also refuses "." and "..", which consist of dots alone.
  if (only_dots_spaces || is_device_name(name, length)) return FS_ENOENT;

  // A valid 8.3 name: 1-8 characters, optionally a dot and 1-3 more, none
  // of them a short-name exception. Names holding a space get long-name
  // slots, as other systems check short names for embedded spaces.
  const char *dot = static_cast<const char *>(memchr(name, '.', length));
  size_t base = dot ? size_t(dot - name) : length;
  size_t ext = dot ? length - base - 1 : 0;
  // ".profile" has base 0 and "name." has ext 0, so both fall through to long-name slots.
  bool valid = base >= 1 && base <= 8 && (!dot || (ext >= 1 && ext <= 3));
  for (size_t i = 0; valid && i < length; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The dot found above is the first one. "a.b.c" gives base 1 and ext 3 and passes the length
    // test; only its second dot shows here that it is no 8.3 name.
    if (short_forbidden(c) || (c == '.' && name + i != dot)) valid = false;
  }
  if (valid) {
    memset(short11, ' ', 11);
    for (size_t i = 0; i < base; i++) short11[i] = up(static_cast<unsigned char>(name[i]));
    for (size_t i = 0; i < ext; i++) short11[8 + i] = up(static_cast<unsigned char>(dot[1 + i]));
    // True only with at least one lower-case letter and no upper-case one. "Readme.txt" gets the
    // extension bit alone, and a part of digits only gets none.
    auto lower_only = [](const char *p, size_t n) {
      bool lower = false;
      for (size_t i = 0; i < n; i++) {
        if (isupper(static_cast<unsigned char>(p[i]))) return false;
        if (islower(static_cast<unsigned char>(p[i]))) lower = true;
      }
      return lower;
    };
    if (case_flags) {
      if (lower_only(name, base)) *case_flags |= NTRES_LOWER_BASE;
      if (dot && lower_only(dot + 1, ext)) *case_flags |= NTRES_LOWER_EXT;
    }
    *needs_lfn = false;
    return 0;
  }
  *needs_lfn = true;
  return 0;
}

// Splits at the last dot and drops the remaining dots and spaces: "my file.tar.gz" gives base
// MYFILE and extension GZ. Characters that a short name may not hold become '_'.
void fat_alias_base(const char *name, size_t length, uint8_t short11[11]) {
  memset(short11, ' ', 11);
  size_t start = 0;
  while (start < length && (name[start] == ' ' || name[start] == '.')) start++;
  const char *s = name + start;
  size_t n = length - start;
  const char *last_dot = nullptr;
  for (size_t i = 0; i < n; i++)
    if (s[i] == '.') last_dot = s + i;
  size_t base_len = last_dot ? size_t(last_dot - s) : n;
  auto take = [](const char *from, size_t len, uint8_t *to, int max) {
    int k = 0;
    for (size_t i = 0; i < len && k < max; i++) {
      unsigned char c = static_cast<unsigned char>(from[i]);
      if (c == ' ' || c == '.') continue;
      to[k++] = (short_forbidden(c) || never_allowed(c)) ? '_' : up(c);
    }
    return k;
  };
  // Leading dots and spaces are already skipped, so the base comes out empty only when nothing
  // else was in the name.
  if (take(s, base_len, short11, 6) == 0) short11[0] = '_';
  if (last_dot) take(last_dot + 1, n - base_len - 1, short11 + 8, 3);
}

// Expects the base without a tail: a second call on "AB~1" would append to it and give "AB~1~2".
// The tail must fit the 8 base bytes, which limits n to seven digits.
void fat_alias_tail(uint8_t short11[11], uint32_t n) {
  char tail[12];
  int tl = snprintf(tail, sizeof tail, "~%u", n);
  int base = 0;
  while (base < 8 && short11[base] != ' ') base++;
  // The tail follows the base directly or moves left over it: LONGNA with n = 1 gives LONGNA~1,
  // with n = 10 LONGN~10.
  int at = base < 8 - tl ? base : 8 - tl;
  memcpy(short11 + at, tail, size_t(tl));
  for (int i = at + tl; i < 8; i++) short11[i] = ' ';
}

uint8_t fat_short_checksum(const uint8_t short11[11]) {
  uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the next byte modulo 256: a sum of 0x41 becomes
  // 0xA0, and a space after it gives 0xC0.
  for (int i = 0; i < 11; i++) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + short11[i]);
  return sum;
}

int fat_short_text(const uint8_t *raw, char out[13]) {
  int k = 0;
  int n = 8;
  while (n > 0 && raw[n - 1] == ' ') n--;
  // On disk a first byte of 0xE5 marks a deleted entry, so a name that really starts with it is
  // stored with the substitute.
  for (int i = 0; i < n; i++) out[k++] = char(i == 0 && raw[0] == DIR_KANJI_E5 ? 0xE5 : raw[i]);
  int e = 3;
  while (e > 0 && raw[8 + e - 1] == ' ') e--;
  if (e) {
    out[k++] = '.';
    for (int i = 0; i < e; i++) out[k++] = char(raw[8 + i]);
  }
  out[k] = 0;
  return k;
}

int fat_short_display(const uint8_t *raw, char out[13]) {
  int n = fat_short_text(raw, out);
  bool in_ext = false;
  for (int i = 0; i < n; i++) {
    if (out[i] == '.') {
      in_ext = true;
      continue;
    }
    // The two bits apply separately to the text before and after the dot, which undoes the
    // upper-casing of fat_name_check for parts written wholly in lower case.
    if (raw[DIR_NTRES] & (in_ext ? NTRES_LOWER_EXT : NTRES_LOWER_BASE))
      out[i] = char(tolower(static_cast<unsigned char>(out[i])));
  }
  return n;
}

bool fat_long_equal(const uint16_t *long_name, int long_len, const char *name, size_t length) {
  if (size_t(long_len) != length) return false;
  for (size_t i = 0; i < length; i++) {
    uint16_t c = long_name[i];
    // Units above ASCII never match, which also keeps toupper within its valid range.
    if (c > 127) return false;
    if (toupper(c) != toupper(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

int fat_long_to_utf8(const uint16_t *long_name, int long_len, char *out, size_t size) {
  size_t k = 0;
  auto put = [&](uint32_t c) {
    char b[4];
    int n;
    if (c < 0x80) {
      b[0] = char(c);
      n = 1;
    } else if (c < 0x800) {
      b[0] = char(0xC0 | c >> 6);
      b[1] = char(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      b[0] = char(0xE0 | c >> 12);
      b[1] = char(0x80 | ((c >> 6) & 0x3F));
      b[2] = char(0x80 | (c & 0x3F));
      n = 3;
    } else {
      b[0] = char(0xF0 | c >> 18);
      b[1] = char(0x80 | ((c >> 12) & 0x3F));
      b[2] = char(0x80 | ((c >> 6) & 0x3F));
      b[3] = char(0x80 | (c & 0x3F));
      n = 4;
    }
    // Keeps one byte for the terminator and refuses a character that does not fit whole, so the
    // output never ends inside a sequence. With size 0 nothing is written.
    if (k + size_t(n) >= size) return false;
    memcpy(out + k, b, size_t(n));
    k += size_t(n);
    return true;
  };
  for (int i = 0; i < long_len; i++) {
    uint32_t c = long_name[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < long_len && long_name[i + 1] >= 0xDC00 &&
        long_name[i + 1] < 0xE000) {
      // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An
      // unpaired half is encoded as it stands.
      c = 0x10000 + ((c - 0xD800) << 10) + (long_name[i + 1] - 0xDC00);
      i++;
    }
    if (!put(c)) break;
  }
  if (size) out[k] = 0;
  return int(k);
}

// ---- time stamps ---------------------------------------------------------------

namespace {

constexpr int64_t k_1980 = 315532800;  // 1980-01-01 00:00:00

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // March is month 0 here; (153 * mp + 2) / 5 gives the days before a month, 31 for April and 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01.
  return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out leap days before the division. Day 1460, the first leap day, gives
  // 1459 / 365 = 3; uncorrected it would slip into year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

void fat_dos_time(int64_t seconds, uint16_t *time, uint16_t *date) {
  const int64_t last = days_from_civil(2107, 12, 31) * 86400 + 86399;
  // The year field has 7 bits, so a value outside 1980 to 2107 would wrap into a wrong date.
  // Clamping also keeps the division and remainder below non-negative.
  if (seconds < k_1980) seconds = k_1980;
  if (seconds > last) seconds = last;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  *date = uint16_t((y - 1980) << 9 | m << 5 | d);
  *time = uint16_t((rest / 3600) << 11 | ((rest / 60) % 60) << 5 | (rest % 60) / 2);
}

int64_t fat_unix_time(uint16_t date, uint16_t time) {
  unsigned m = (date >> 5) & 15, d = date & 31;
  if (m < 1 || m > 12 || d < 1) return -1;
  unsigned h = time >> 11, mi = (time >> 5) & 63, s = (time & 31) * 2;
  // An impossible time counts as midnight, so the date is still used.
  if (h > 23 || mi > 59) h = mi = s = 0;
  return days_from_civil(1980 + (date >> 9), m, d) * 86400 + int64_t(h) * 3600 + mi * 60 + s;
}

int64_t fat_now() {
  uint32_t s = ints_get_soft_secs();
  return s ? int64_t(s) : k_1980;
}

void fat_entry_stamp_new(uint8_t *raw) {
  uint16_t t, d;
  int64_t now = fat_now();
  fat_dos_time(now, &t, &d);
  // The DOS time counts in steps of two seconds. The odd second goes here as 100 units of 10 ms:
  // second 37 is stored as 18 steps plus 100.
  raw[DIR_CTIME_TENTH] = uint8_t((now & 1) * 100);
  raw[DIR_CTIME] = uint8_t(t);
  raw[DIR_CTIME + 1] = uint8_t(t >> 8);
  raw[DIR_CDATE] = uint8_t(d);
  raw[DIR_CDATE + 1] = uint8_t(d >> 8);
  raw[DIR_ADATE] = uint8_t(d);
  raw[DIR_ADATE + 1] = uint8_t(d >> 8);
  raw[DIR_MTIME] = uint8_t(t);
  raw[DIR_MTIME + 1] = uint8_t(t >> 8);
  raw[DIR_MDATE] = uint8_t(d);
  raw[DIR_MDATE + 1] = uint8_t(d >> 8);
}

void fat_entry_stamp_modified(uint8_t *raw) {
  uint16_t t, d;
  fat_dos_time(fat_now(), &t, &d);
  raw[DIR_ADATE] = uint8_t(d);
  raw[DIR_ADATE + 1] = uint8_t(d >> 8);
  raw[DIR_MTIME] = uint8_t(t);
  raw[DIR_MTIME + 1] = uint8_t(t >> 8);
  raw[DIR_MDATE] = uint8_t(d);
  raw[DIR_MDATE + 1] = uint8_t(d >> 8);
  // The archive bit tells backup tools that a file changed; directories do not get it.
  if (!(raw[DIR_ATTR] & ATTR_DIRECTORY)) raw[DIR_ATTR] |= ATTR_ARCHIVE;
}
