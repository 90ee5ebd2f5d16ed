// HTTP replies, status answers and text codings: the layer through which
// every page, CGI handler and error path of the web server answers.
//
// Replies go out through the connection's reply writer (web/webconn.h), so
// an answer to HEAD keeps its header and loses its body whatever handler
// wrote it. All operations work on caller-owned buffers; the Base64
// decoding table is built once and then only read.
//
// Status answers (http_send_status) keep the system's status texts, sent as
// well-formed HTTP: the status line, the header lines (those of the text,
// then Content-Type, Server, Retry-after for 503, Content-Length with the
// body's true length), an empty line and the body (the HTML of the text).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- response header record ------------------------------------------------

constexpr int HTTP_STATUS_LINE_MAX = 84;
constexpr int HTTP_FILE_CREATED_MAX = 84;
constexpr int HTTP_CONTENT_TYPE_MAX = 255;
constexpr int HTTP_LAST_MODIFIED_MAX = 85;
// Room for any header http_format_response_header builds, with its NUL.
constexpr int HTTP_HEADER_TEXT_MAX = 640;

struct http_resp_header {
  char status_line[HTTP_STATUS_LINE_MAX + 1];      // "HTTP/1.0 200 Document follows"
  char file_created[HTTP_FILE_CREATED_MAX + 1];    // empty when absent
  char content_type[HTTP_CONTENT_TYPE_MAX + 1];    // empty when absent
  char last_modified[HTTP_LAST_MODIFIED_MAX + 1];  // empty when absent
  int32_t content_length;                          // -1 when absent
};

// Status table indices.
constexpr int HTTP_STATUS_OK = 0;               // 200
constexpr int HTTP_STATUS_NOT_MODIFIED = 1;     // 304
constexpr int HTTP_STATUS_BAD_REQUEST = 2;      // 400
constexpr int HTTP_STATUS_UNAUTHORIZED = 3;     // 401
constexpr int HTTP_STATUS_FORBIDDEN = 4;        // 403
constexpr int HTTP_STATUS_NOT_FOUND = 5;        // 404
constexpr int HTTP_STATUS_NOT_ALLOWED = 6;      // 405
constexpr int HTTP_STATUS_NOT_IMPLEMENTED = 7;  // 501
constexpr int HTTP_STATUS_UNAVAILABLE = 8;      // 503, with "Retry-after: 30"
constexpr int HTTP_STATUS_COUNT = 9;
constexpr int HTTP_STATUS_SLOT = 160;  // bytes of each status text slot

// The status text of an index (the system's exact text, LF-separated), or
// NULL for an index out of range.
const char *http_status_text(int index);

// Clears the record (no file-created, content type or last-modified text,
// content length -1) and copies the status line of the index (the first
// line of its text; index 0 for an index out of range).
void http_init_response_header(http_resp_header *record, int status);
// Builds the header text into out (HTTP_HEADER_TEXT_MAX bytes at least):
// the status line, "\r\nFile-created: " and its text when set,
// "\r\nServer: ZTL-Web", "\r\nContent-type: " and the type when set,
// "\r\nLast-modified: " and its text when set, "\r\nContent-length: " and
// the length as "%06ld" when it is 0 or more, then "\r\n\r\n". Returns the
// length.
int http_format_response_header(const http_resp_header *record, char *out);
// Formats the header and sends it: 0 or -1.
int http_send_response_header(int sock, const http_resp_header *record);

// Builds the complete status answer of an index into out (size bytes):
// its length, or -1 for an index out of range or a buffer too small.
int http_build_status(int index, char *out, int size);
// Sends the complete status answer in one write; logs "WEBAPI: HTTP: %s"
// with the status text (not for 304). The http_put_line result, -1 for an
// index out of range.
int http_send_status(int sock, int index);

// Sends length bytes in pieces of at most 32768 through the connection's
// reply writer until all is gone: 0, or -1 on a send error (logged).
int http_put_line(int sock, const void *data, int length);
constexpr int HTTP_PUT_PIECE = 32768;
// Formats (any length) and sends with http_put_line: 0 or -1.
int http_printf(int sock, const char *format, ...) __attribute__((format(printf, 2, 3)));
int http_vprintf(int sock, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// ---- dates ---------------------------------------------------------------------

constexpr int HTTP_DATE_SIZE = 32;  // "Sun, 06 Nov 1994 08:49:37 GMT" and its NUL, with room
// Formats a UTC time as "%a, %d %b %Y %H:%M:%S GMT" into out (HTTP_DATE_SIZE bytes).
void http_rfc1123_date(time_t time, char *out);

// A date as the If-Modified-Since comparison takes it.
struct http_date {
  int year;     // e.g. 1994
  int month;    // 1-12
  int day;      // 1-31
  int seconds;  // hours * 3600 + minutes * 60 + seconds
};
// Reads an HTTP date in any of its three forms (RFC 1123, RFC 850, the C
// library's asctime form): 0, or -1 when the text is not such a date.
int http_parse_date(const char *text, http_date *out);
// -1, 0 or 1 as a is before, equal to or after b (year, month, day, seconds).
int http_date_compare(const http_date *a, const http_date *b);

// ---- URL and text codings -----------------------------------------------------------

// Decodes in place: "%" and two hexadecimal digits become that byte, "%u"
// and four hexadecimal digits the character's UTF-8 bytes, "+" a blank.
// Malformed escapes are left as they stand.
void http_url_decode(char *text);
// The same; returns the decoded length, which is larger than strlen of the
// result when an escape decoded to a NUL byte.
int http_url_decode_len(char *text);
// Copies text into out writing at most n characters (out holds n + 1): a
// blank as "+", "+" as "%2B", "," as "%2C", "\" as "%5C" and "%" as "%25";
// other characters unchanged. An escape that does not fit ends the copy.
// Returns the length written.
int http_url_encode(const char *text, char *out, int n);
// Encodes one URL component (a query name or value, a path segment):
// A-Z a-z 0-9 "-" "_" "." "~" stay, every other byte becomes "%XX". Writes
// at most size - 1 characters and a NUL; returns the length, or -1 when the
// result does not fit (out then holds an empty text).
int http_url_encode_component(const char *text, char *out, int size);
// Escapes & < > " ' for HTML text and attributes; returns the length, or -1
// when the result does not fit in size (out then holds an empty text).
int http_html_escape(const char *text, char *out, int size);

// ---- Base64 (RFC 4648 alphabet, "=" padding) ----------------------------------

// Encodes length bytes; returns the text length, or -1 when out (size bytes,
// NUL included) is too small.
int base64_encode(const void *data, int length, char *out, int size);
// Decodes, skipping every character outside the alphabet (padding
// included); writes the bytes and a closing NUL (at most size - 1 bytes)
// and returns the byte count. Logs "miscalculated data length! index = %d,
// len = %d" when the bytes contain a NUL.
int base64_decode(const char *text, void *out, int size);

// ---- placeholders -----------------------------------------------------------------

// The answer of a function whose subsystem is not built yet: "HTTP/1.0 503
// Service Unavailable" with the text "<name>: not available".
void http_send_not_available(int sock, const char *name);

// The system time (seconds since 1970, UTC) the web server stamps with.
time_t webapi_time_now();
