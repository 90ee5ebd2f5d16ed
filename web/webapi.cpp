// HTTP replies, status answers and text codings (see webapi.h).
#include "web/webapi.h"

#include <errno.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/tool/time_helpers.h"
#include "core/util/util.h"
#include "web/webconn.h"

namespace {

// The status texts, each in a slot of HTTP_STATUS_SLOT bytes.
const char g_status_texts[HTTP_STATUS_COUNT][HTTP_STATUS_SLOT] = {
    "HTTP/1.0 200 Document follows",
    "HTTP/1.0 304 Not Modified",
    "HTTP/1.0 400 Malformed Get request\n\n\n\n<H1>Malformed GET request</H1>",
    ("HTTP/1.0 401  Unauthorized access\nWWW-Authenticate: Basic realm=\"QWWorld\"\n"
     "<H1>401 Access not authorised</H1>"),
    "HTTP/1.0 403 Client access not allowed\n\n\n\n<H1>403 Access Forbidden</H1>",
    "HTTP/1.0 404 The requested URL was not found\n\n\n\n<H1>404 Not Found</H1>",
    "HTTP/1.0 405 Method Not Allowed\n\n\n\n<H1>405 Not Allowed</H1>",
    "HTTP/1.0 501 Command not implemented\n\n\n\n",
    "HTTP/1.0 503 Service Unavailable\n\n\n\n",
};

// The lines the 404 answer adds to its body.
const char *const g_not_found_body[] = {
    "\r\n<HEAD><META HTTP-EQUIV=REFRESH CONTENT=\"15;URL=/index.html\"></HEAD>",
    "\r\nYou will be redirected to the main menu in 15 seconds<br><br>",
    "\r\nAlternatively, click BACK to return to the previous page<br>",
    ("\r\n<form>\r\n<input type=button value=\"BACK\"\r\nonCLick=\"history.back()\">\r\n"
     "</form>\r\n<hr>"),
};

// Fixed English names keep HTTP dates independent of the locale. The order matches tm_wday and
// tm_mon, which index these tables directly.
const char *const g_day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const g_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends text to out (size bytes) at *pos; false when it does not fit.
bool append(char *out, int size, int *pos, const char *text, size_t length) {
  // The ">=" keeps one byte for the NUL: with size 10 and *pos 4, five characters fit and six do
  // not. A refused append leaves both out and *pos as they were.
  if (size_t(*pos) + length >= size_t(size)) return false;
  memcpy(out + *pos, text, length);
  *pos += int(length);
  out[*pos] = 0;
  return true;
}
bool append(char *out, int size, int *pos, const char *text) {
  return append(out, size, pos, text, strlen(text));
}

// A line of a status text that is a header ("Name: value").
bool is_header_line(const char *line, size_t length) {
  // A name of letters, digits and hyphens must be followed by a colon and a blank.
  // "WWW-Authenticate: Basic" passes, while "<H1>" stops at its first character with i at 0.
  // Testing i + 1 against length keeps both reads inside the line.
  size_t i = 0;
  while (i < length && (isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-')) i++;
  return i > 0 && i + 1 < length && line[i] == ':' && line[i + 1] == ' ';
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char g_base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Maps a character to its 6-bit value, or to -1 outside the alphabet; the element type has to be
// signed for that.
signed char g_base64_table[256];
bool g_base64_ready = false;

void base64_build_table() {
  // Built once; concurrent first callers write the same values.
  for (int i = 0; i < 256; i++) g_base64_table[i] = -1;
  // Overwrites the -1 of the 64 alphabet characters, so "A" gives 0 and "/" gives 63. The padding
  // "=" keeps its -1, which makes the decoder skip it.
  for (int i = 0; i < 64; i++)
    g_base64_table[static_cast<unsigned char>(g_base64_alphabet[i])] = static_cast<signed char>(i);
  __atomic_store_n(&g_base64_ready, true, __ATOMIC_RELEASE);
}

}  // namespace

// ---- response header -------------------------------------------------------------

const char *http_status_text(int index) {
  if (index < 0 || index >= HTTP_STATUS_COUNT) return nullptr;
  return g_status_texts[index];
}

void http_init_response_header(http_resp_header *record, int status) {
  if (record == nullptr) return;
  memset(record, 0, sizeof *record);
  // Zero is a valid length, so the cleared record needs -1 to mean that no Content-length line is
  // wanted.
  record->content_length = -1;
  const char *text = http_status_text(status);
  if (text == nullptr) text = g_status_texts[HTTP_STATUS_OK];
  // Only the text before the first LF is the status line; what follows in the slot is header lines
  // and HTML for http_build_status.
  size_t length = strcspn(text, "\n");
  if (length > size_t(HTTP_STATUS_LINE_MAX)) length = HTTP_STATUS_LINE_MAX;
  memcpy(record->status_line, text, length);
  record->status_line[length] = 0;
}

int http_format_response_header(const http_resp_header *record, char *out) {
  int pos = 0;
  // At the field limits the header comes to 606 characters with a ten-digit length, so it fits in
  // 640 with its NUL. That is why the append results are not checked here; a new or longer field
  // needs this sum done again.
  const int size = HTTP_HEADER_TEXT_MAX;
  out[0] = 0;
  // Each field is bounded by its record size, so the whole always fits.
  char field[HTTP_CONTENT_TYPE_MAX + 1];
  util_strncpy_term(field, record->status_line, HTTP_STATUS_LINE_MAX);
  append(out, size, &pos, field);
  if (record->file_created[0] != 0) {
    append(out, size, &pos, "\r\nFile-created: ");
    util_strncpy_term(field, record->file_created, HTTP_FILE_CREATED_MAX);
    append(out, size, &pos, field);
  }
  append(out, size, &pos, "\r\nServer: ZTL-Web");
  if (record->content_type[0] != 0) {
    append(out, size, &pos, "\r\nContent-type: ");
    util_strncpy_term(field, record->content_type, HTTP_CONTENT_TYPE_MAX);
    append(out, size, &pos, field);
  }
  if (record->last_modified[0] != 0) {
    append(out, size, &pos, "\r\nLast-modified: ");
    util_strncpy_term(field, record->last_modified, HTTP_LAST_MODIFIED_MAX);
    append(out, size, &pos, field);
  }
  // A length of 0 still gets its line, as "000000"; 1234 is written as "001234".
  if (record->content_length >= 0) {
    char number[32];
    snprintf(number, sizeof number, "\r\nContent-length: %06ld", long(record->content_length));
    append(out, size, &pos, number);
  }
  append(out, size, &pos, "\r\n\r\n");
  return pos;
}

int http_send_response_header(int sock, const http_resp_header *record) {
  if (record == nullptr) return -1;
  char text[HTTP_HEADER_TEXT_MAX];
  int length = http_format_response_header(record, text);
  return http_put_line(sock, text, length);
}

// ---- status answers -----------------------------------------------------------------

int http_build_status(int index, char *out, int size) {
  const char *text = http_status_text(index);
  if (text == nullptr || out == nullptr || size < 1) return -1;
  out[0] = 0;
  std::string headers, body;
  size_t status_length = strcspn(text, "\n");
  const char *p = text + status_length;
  // Splits the rest of the text at its LFs. Runs of LFs yield empty lines, which are skipped, and
  // the others are sorted by form. For 401 the WWW-Authenticate line goes to the headers and the
  // H1 line to the body.
  while (*p == '\n') {
    p++;
    size_t length = strcspn(p, "\n");
    if (length == 0) continue;
    if (is_header_line(p, length)) {
      headers.append(p, length);
      headers += "\r\n";
    } else {
      if (!body.empty()) body += "\r\n";
      body.append(p, length);
    }
    p += length;
  }
  // These lines carry their own leading CR LF, so they are joined without a separator. They must
  // be added before Content-Length is computed from the body.
  if (index == HTTP_STATUS_NOT_FOUND)
    for (const char *line : g_not_found_body) body += line;
  headers += "Content-Type: text/html\r\nServer: ZTL-Web\r\n";
  if (index == HTTP_STATUS_UNAVAILABLE) headers += "Retry-after: 30\r\n";
  char length_line[40];
  // This is the last header line and also brings the empty line that ends the header, so any
  // further header has to be added above it.
  snprintf(length_line, sizeof length_line, "Content-Length: %zu\r\n\r\n", body.size());
  headers += length_line;
  int pos = 0;
  // The first piece that does not fit ends the chain, and out is emptied so that no partial answer
  // can be sent.
  if (!append(out, size, &pos, text, status_length) || !append(out, size, &pos, "\r\n") ||
      !append(out, size, &pos, headers.c_str(), headers.size()) ||
      !append(out, size, &pos, body.c_str(), body.size())) {
    out[0] = 0;
    return -1;
  }
  return pos;
}

int http_send_status(int sock, int index) {
  char answer[2048];
  int length = http_build_status(index, answer, sizeof answer);
  if (length < 0) return -1;
  if (index != HTTP_STATUS_NOT_MODIFIED) {
    char line[HTTP_STATUS_SLOT];
    const char *text = http_status_text(index);
    // The line is cut at the first LF so the log entry holds the status alone, without the HTML. A
    // slot-sized buffer is enough because the whole text with its NUL fits in a slot.
    size_t n = strcspn(text, "\n");
    memcpy(line, text, n);
    line[n] = 0;
    logger_print(LOG_DEBUG, "WEBAPI: HTTP: %s\n", line);
  }
  return http_put_line(sock, answer, length);
}

// ---- output ------------------------------------------------------------------------

int http_put_line(int sock, const void *data, int length) {
  // A null pointer is accepted only with length 0, in which case nothing is sent and the result is
  // 0.
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  const char *bytes = static_cast<const char *>(data);
  int sent = 0;
  while (sent < length) {
    int piece = length - sent;
    if (piece > HTTP_PUT_PIECE) piece = HTTP_PUT_PIECE;
    int n = webconn_send(sock, bytes + sent, piece);
    // An interrupted send moved no data, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as an error too; otherwise the loop could repeat forever without
    // progress.
    if (n <= 0) {
      logger_print(LOG_ERROR,
                   "WEBAPI: http_put_line - send returned error (%d) on socket %d (errno=%d)\n", n,
                   sock, errno);
      return -1;
    }
    // The writer may take less than the piece offered, so the next round continues from the bytes
    // actually taken.
    sent += n;
  }
  return 0;
}

int http_vprintf(int sock, const char *format, va_list args) {
  char small[512];
  va_list copy;
  // The first vsnprintf uses up its argument list. Measuring with a copy keeps args intact for the
  // second pass into the heap buffer.
  va_copy(copy, args);
  int length = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  int result;
  if (length < 0) {
    result = -1;
  } else if (size_t(length) < sizeof small) {
    result = http_put_line(sock, small, length);
  } else {
    char *big = static_cast<char *>(heap_malloc(size_t(length) + 1));
    if (big == nullptr) {
      result = -1;
    } else {
      vsnprintf(big, size_t(length) + 1, format, args);
      result = http_put_line(sock, big, length);
      heap_free(big);
    }
  }
  if (result != 0) logger_print(LOG_DEBUG, "WEBAPI: http_printf() failed\n");
  return result;
}

int http_printf(int sock, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = http_vprintf(sock, format, args);
  va_end(args);
  return result;
}

// ---- dates ------------------------------------------------------------------------

void http_rfc1123_date(time_t time, char *out) {
  struct tm t;
  // A time that gmtime_r cannot convert is formatted from a zeroed record, which gives "Sun, 00
  // Jan 1900 00:00:00 GMT".
  if (gmtime_r(&time, &t) == nullptr) memset(&t, 0, sizeof t);
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", g_day_names[t.tm_wday % 7],
           t.tm_mday, g_month_names[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
           t.tm_sec);
  util_strncpy_term(out, text, HTTP_DATE_SIZE - 1);
}

namespace {
// Compares three letters without regard to case. An unknown name gives 0, which valid_date then
// rejects, so the callers need no check of their own.
int month_index(const char *name) {
  for (int i = 0; i < 12; i++)
    if (util_strnicmp(name, g_month_names[i], 3) == 0) return i + 1;
  return 0;
}
// Second 60 is allowed for a leap second.
bool valid_date(const http_date &d, int h, int m, int s) {
  return d.year >= 1900 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= 31 && h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 60;
}
}  // namespace

int http_parse_date(const char *text, http_date *out) {
  if (text == nullptr || out == nullptr) return -1;
  while (*text == ' ' || *text == '\t') text++;
  // The two forms with a comma are told from the asctime form by it, and the weekday before it is
  // not checked.
  const char *comma = strchr(text, ',');
  char month[4] = {0};
  int day = 0, year = 0, h = 0, m = 0, s = 0, used = 0;
  http_date d{};
  if (comma != nullptr) {
    // sscanf does not count %n in its result, so six conversions alone do not prove that "GMT" was
    // there. used becomes positive only once that literal has matched. On an RFC 850 date the
    // first pattern reads "-No" as the month and then fails at the year, so used is still 0 for
    // the second attempt.
    const char *rest = comma + 1;
    // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (sscanf(rest, " %2d %3s %4d %2d:%2d:%2d GMT%n", &day, month, &year, &h, &m, &s, &used) ==
            6 &&
        used > 0) {
      d = {year, month_index(month), day, 0};
    } else if (sscanf(rest, " %2d-%3s-%4d %2d:%2d:%2d GMT%n", &day, month, &year, &h, &m, &s,
                      &used) == 6 &&
               used > 0) {
      // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years are 19xx or 20xx.
      if (year < 100) year += year < 70 ? 2000 : 1900;
      d = {year, month_index(month), day, 0};
    } else {
      return -1;
    }
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    char wday[4];
    // The year comes last here and there is no zone, so the count of seven conversions is the full
    // test.
    if (sscanf(text, "%3s %3s %2d %2d:%2d:%2d %4d", wday, month, &day, &h, &m, &s, &year) != 7)
      return -1;
    d = {year, month_index(month), day, 0};
  }
  if (!valid_date(d, h, m, s)) return -1;
  // 08:49:37 becomes 28800 + 2940 + 37 = 31777. The result is stored only after validation, so a
  // failed parse leaves *out untouched.
  d.seconds = h * 3600 + m * 60 + s;
  *out = d;
  return 0;
}

int http_date_compare(const http_date *a, const http_date *b) {
  // The fields are listed from most to least significant, so the first difference decides.
  const int av[4] = {a->year, a->month, a->day, a->seconds};
  const int bv[4] = {b->year, b->month, b->day, b->seconds};
  for (int i = 0; i < 4; i++)
    if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
  return 0;
}

// ---- URL coding ---------------------------------------------------------------------

int http_url_decode_len(char *text) {
  if (text == nullptr) return 0;
  // Decoding in place works because out never overtakes in: an escape of three characters becomes
  // one byte, and "%u" with four digits takes six characters for at most three UTF-8 bytes.
  char *in = text, *out = text;
  while (*in != 0) {
    if (in[0] == '%' && (in[1] == 'u' || in[1] == 'U')) {
      // Each digit is read only if the one before it was valid, so a text that ends inside the
      // escape is not read past its NUL.
      int v[4] = {hex_value(in[2]), -1, -1, -1};
      if (v[0] >= 0) v[1] = hex_value(in[3]);
      if (v[1] >= 0) v[2] = hex_value(in[4]);
      if (v[2] >= 0) v[3] = hex_value(in[5]);
      if (v[3] >= 0) {
        // The four digits form one 16-bit value: "%u20AC" gives 0x20AC. If the conversion yields
        // no bytes, the "%" is copied literally and the scan goes on with the "u".
        uint32_t code = uint32_t(v[0] << 12 | v[1] << 8 | v[2] << 4 | v[3]);
        char utf8[4];
        int n = ucs4_to_utf8(code, utf8);
        if (n > 0) {
          memcpy(out, utf8, size_t(n));
          out += n;
          in += 6;
          continue;
        }
      }
      *out++ = *in++;
    } else if (in[0] == '%' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0) {
      *out++ = char(hex_value(in[1]) << 4 | hex_value(in[2]));
      in += 3;
    } else if (in[0] == '+') {
      *out++ = ' ';
      in++;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
  // Taken from the pointers rather than with strlen, so bytes after a decoded "%00" are counted.
  return int(out - text);
}

void http_url_decode(char *text) { http_url_decode_len(text); }

int http_url_encode(const char *text, char *out, int n) {
  if (out == nullptr || n < 0) return 0;
  int pos = 0;
  for (const char *p = text ? text : ""; *p != 0; p++) {
    const char *escape = nullptr;
    char single[2] = {*p, 0};
    switch (*p) {
      case ' ': escape = "+"; break;
      case '+': escape = "%2B"; break;
      case ',': escape = "%2C"; break;
      case '\\': escape = "%5C"; break;
      case '%': escape = "%25"; break;
      default: escape = single; break;
    }
    int length = int(strlen(escape));
    // Stops before an escape that would be cut in two. With n = 3, "a,b" gives "a", because "%2C"
    // would need four characters in all.
    if (pos + length > n) break;
    memcpy(out + pos, escape, size_t(length));
    pos += length;
  }
  // pos can equal n here, which is why out must hold n + 1 bytes.
  out[pos] = 0;
  return pos;
}

int http_url_encode_component(const char *text, char *out, int size) {
  if (out == nullptr || size < 1) return -1;
  static const char digits[] = "0123456789ABCDEF";
  int pos = 0;
  // Unsigned bytes keep isalnum within its valid range and make the shift below a valid index for
  // bytes from 0x80 up.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p;
       p++) {
    bool plain = isalnum(*p) || *p == '-' || *p == '_' || *p == '.' || *p == '~';
    int need = plain ? 1 : 3;
    // Reserves the NUL as well: a "/" needs size 4, three for "%2F" and one for the end. A
    // shortened component would name something else, so out is emptied instead.
    if (pos + need >= size) {
      out[0] = 0;
      return -1;
    }
    if (plain) {
      out[pos++] = char(*p);
    } else {
      out[pos++] = '%';
      // The high half of the byte comes first, so 0xE9 becomes "%E9".
      out[pos++] = digits[*p >> 4];
      out[pos++] = digits[*p & 15];
    }
  }
  out[pos] = 0;
  return pos;
}

int http_html_escape(const char *text, char *out, int size) {
  if (out == nullptr || size < 1) return -1;
  int pos = 0;
  for (const char *p = text ? text : ""; *p != 0; p++) {
    const char *escape;
    char single[2] = {*p, 0};
    switch (*p) {
      case '&': escape = "&amp;"; break;
      case '<': escape = "&lt;"; break;
      case '>': escape = "&gt;"; break;
      case '"': escape = "&quot;"; break;
      // The numeric form is used because HTML 4 does not define "&apos;".
      case '\'': escape = "&#39;"; break;
      default: escape = single; break;
    }
    // append takes an escape whole or not at all; when one does not fit, the text copied so far is
    // discarded.
    if (!append(out, size, &pos, escape)) {
      out[0] = 0;
      return -1;
    }
  }
  return pos;
}

// ---- Base64 ---------------------------------------------------------------------------

int base64_encode(const void *data, int length, char *out, int size) {
  if (length < 0 || out == nullptr || size < 1) return -1;
  const unsigned char *in = static_cast<const unsigned char *>(data);
  // Each started group of three bytes takes four characters, so 4 bytes need 8. The sum is done in
  // long, and a need equal to size fails because the NUL has no room.
  long need = (long(length) + 2) / 3 * 4;
  if (need >= size) {
    out[0] = 0;
    return -1;
  }
  int pos = 0;
  for (int i = 0; i < length; i += 3) {
    // Up to three bytes are packed from the top of a 24-bit value and read back as four 6-bit
    // indexes. Missing bytes stay zero and their places become "=": the single byte 0x4D gives
    // indexes 19 and 16, hence "TQ==".
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < length) v |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < length) v |= in[i + 2];
    out[pos++] = g_base64_alphabet[(v >> 18) & 63];
    out[pos++] = g_base64_alphabet[(v >> 12) & 63];
    out[pos++] = i + 1 < length ? g_base64_alphabet[(v >> 6) & 63] : '=';
    out[pos++] = i + 2 < length ? g_base64_alphabet[v & 63] : '=';
  }
  out[pos] = 0;
  return pos;
}

int base64_decode(const char *text, void *out, int size) {
  if (out == nullptr || size < 1) return -1;
  if (!__atomic_load_n(&g_base64_ready, __ATOMIC_ACQUIRE)) base64_build_table();
  unsigned char *bytes = static_cast<unsigned char *>(out);
  int count = 0, bits = 0;
  uint32_t accumulator = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p;
       p++) {
    int v = g_base64_table[*p];
    if (v < 0) continue;
    // Old bits are shifted out at the top without harm, since at most the low 12 are still needed.
    // For "TQ==" the values 19 and 16 give 1232 with 12 bits held; shifting right by 4 yields
    // 0x4D, and the 4 bits left over are never written.
    accumulator = (accumulator << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The last byte of out is kept for the NUL. Data beyond that is dropped, and the count
      // covers only what was stored.
      if (count >= size - 1) break;
      bytes[count++] = static_cast<unsigned char>(accumulator >> bits);
    }
  }
  bytes[count] = 0;
  // A NUL inside the data makes strlen stop early. This affects only the log line; the returned
  // count stays right for binary data.
  int text_length = int(strlen(reinterpret_cast<char *>(bytes)));
  if (text_length != count)
    logger_print(LOG_DEBUG, "miscalculated data length! index = %d, len = %d\n", count,
                 text_length);
  return count;
}

// ---- placeholders ------------------------------------------------------------------------

void http_send_not_available(int sock, const char *name) {
  char body[160];
  int length = snprintf(body, sizeof body, "%s: not available\r\n", name ? name : "function");
  if (length < 0) return;
  // snprintf returns the length the full text would have had. Limiting it to 159 makes
  // Content-Length agree with the body that was really stored.
  if (size_t(length) >= sizeof body) length = int(sizeof body) - 1;
  logger_print(LOG_DEBUG, "WEBAPI: %s is not available\n", name ? name : "function");
  http_printf(sock,
              "HTTP/1.0 503 Service Unavailable\r\nServer: ZTL-Web\r\n"
              "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
              length, body);
}

time_t webapi_time_now() { return time_t(time_ms_all(nullptr, nullptr, nullptr)); }
