// Replies, status answers and text codings.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/web_test_support.h"
#include "web/webapi.h"
#include "web/webconn.h"

using namespace web_test;

namespace {

// Checks the reply builders, the text codings, the date functions and the socket output of the web
// server at function level. Builders and codings write into caller buffers, so the tests compare
// the returned length as well as the text, including what happens when a buffer is too small.
// Output tests write to one end of a local socket pair and read the other. The webconn tests first
// attach a connection object to a descriptor, after which reads and writes on that descriptor go
// through it until webconn_end.
std::string status_answer(int index) {
  char out[2048];
  int n = http_build_status(index, out, sizeof out);
  return n < 0 ? std::string("(none)") : std::string(out, size_t(n));
}

// Owns both ends of a connected stream: code under test gets fd[0], and the test reads from or
// feeds fd[1].
struct socket_pair {
  int fd[2];
  socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~socket_pair() {
    close(fd[0]);
    close(fd[1]);
  }
  // What arrived at the other end so far.
  std::string received() {
    // Closing the write side gives the reader an end of file after the pending data. Nothing can
    // be sent on fd[0] afterwards, so this must be the last step of a test.
    shutdown(fd[0], SHUT_WR);
    return read_all(fd[1], 2000);
  }
};

}  // namespace

TEST(WebApiStatus, AnswersAreWellFormedWithTheSystemTexts) {
  // The length counts the HTML after the blank line, for example 30 for <H1>Malformed GET
  // request</H1>, and is 0 for a status without HTML.
  struct row {
    int index;
    std::string expected;
  } rows[] = {
      {HTTP_STATUS_OK,
       "HTTP/1.0 200 Document follows\r\nContent-Type: text/html\r\nServer: ZTL-Web\r\n"
       "Content-Length: 0\r\n\r\n"},
      {HTTP_STATUS_NOT_MODIFIED,
       "HTTP/1.0 304 Not Modified\r\nContent-Type: text/html\r\nServer: ZTL-Web\r\n"
       "Content-Length: 0\r\n\r\n"},
      {HTTP_STATUS_BAD_REQUEST,
       "HTTP/1.0 400 Malformed Get request\r\nContent-Type: text/html\r\nServer: ZTL-Web\r\n"
       "Content-Length: 30\r\n\r\n<H1>Malformed GET request</H1>"},
      {HTTP_STATUS_UNAUTHORIZED,
       "HTTP/1.0 401  Unauthorized access\r\nWWW-Authenticate: Basic realm=\"QWWorld\"\r\n"
       "Content-Type: text/html\r\nServer: ZTL-Web\r\nContent-Length: 34\r\n\r\n"
       "<H1>401 Access not authorised</H1>"},
      {HTTP_STATUS_FORBIDDEN,
       "HTTP/1.0 403 Client access not allowed\r\nContent-Type: text/html\r\nServer: ZTL-Web\r\n"
       "Content-Length: 29\r\n\r\n<H1>403 Access Forbidden</H1>"},
      {HTTP_STATUS_NOT_ALLOWED,
       "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/html\r\nServer: ZTL-Web\r\n"
       "Content-Length: 24\r\n\r\n<H1>405 Not Allowed</H1>"},
      {HTTP_STATUS_NOT_IMPLEMENTED,
       "HTTP/1.0 501 Command not implemented\r\nContent-Type: text/html\r\nServer: ZTL-Web\r\n"
       "Content-Length: 0\r\n\r\n"},
      {HTTP_STATUS_UNAVAILABLE,
       "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nServer: ZTL-Web\r\n"
       "Retry-after: 30\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const row &r : rows) EXPECT_EQ(status_answer(r.index), r.expected) << r.index;
  // Indexes outside the table produce no answer, not a default one.
  EXPECT_EQ(status_answer(9), "(none)");
  EXPECT_EQ(status_answer(-1), "(none)");
}

TEST(WebApiStatus, NotFoundSendsItsHtmlLinesAsTheBodyWithTheirLength) {
  std::string answer = status_answer(HTTP_STATUS_NOT_FOUND);
  // Lines of the body are joined by CRLF with none after the last, and those separators count
  // towards the length.
  std::string body =
      "<H1>404 Not Found</H1>"
      "\r\n<HEAD><META HTTP-EQUIV=REFRESH CONTENT=\"15;URL=/index.html\"></HEAD>"
      "\r\nYou will be redirected to the main menu in 15 seconds<br><br>"
      "\r\nAlternatively, click BACK to return to the previous page<br>"
      "\r\n<form>\r\n<input type=button value=\"BACK\"\r\nonCLick=\"history.back()\">\r\n"
      "</form>\r\n<hr>";
  EXPECT_EQ(answer,
            "HTTP/1.0 404 The requested URL was not found\r\nContent-Type: text/html\r\n"
            "Server: ZTL-Web\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(WebApiStatus, TextsKeepTheirSlots) {
  // Strictly less, because the slot must also hold the terminating zero.
  for (int i = 0; i < HTTP_STATUS_COUNT; i++)
    EXPECT_LT(strlen(http_status_text(i)), size_t(HTTP_STATUS_SLOT));
  // The stored text has bare newlines and no length. http_build_status turns them into CRLF and
  // puts the remaining headers ahead of the HTML.
  EXPECT_STREQ(http_status_text(3),
               "HTTP/1.0 401  Unauthorized access\nWWW-Authenticate: Basic realm=\"QWWorld\"\n"
               "<H1>401 Access not authorised</H1>");
}

TEST(WebApiHeader, FieldsInOrderAndLengthAsSixDigits) {
  http_resp_header h;
  http_init_response_header(&h, 0);
  char out[HTTP_HEADER_TEXT_MAX];
  http_format_response_header(&h, out);
  EXPECT_STREQ(out, "HTTP/1.0 200 Document follows\r\nServer: ZTL-Web\r\n\r\n");
  // A length of 0 is a real value and is printed; the initial -1 leaves the line out, as above.
  h.content_length = 0;
  http_format_response_header(&h, out);
  EXPECT_STREQ(
      out, "HTTP/1.0 200 Document follows\r\nServer: ZTL-Web\r\nContent-length: 000000\r\n\r\n");
  strcpy(h.file_created, "today");
  strcpy(h.content_type, "image/jpeg");
  strcpy(h.last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
  // Six digits are a minimum width: 0 is padded to 000000, while this seven-digit value is printed
  // in full.
  h.content_length = 1234567;
  http_format_response_header(&h, out);
  EXPECT_STREQ(out,
               "HTTP/1.0 200 Document follows\r\nFile-created: today\r\nServer: ZTL-Web\r\n"
               "Content-type: image/jpeg\r\nLast-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
               "Content-length: 1234567\r\n\r\n");
}

TEST(WebApiHeader, StatusLineIsTheFirstLineOfItsText) {
  http_resp_header h;
  http_init_response_header(&h, HTTP_STATUS_UNAUTHORIZED);
  EXPECT_STREQ(h.status_line, "HTTP/1.0 401  Unauthorized access");
  EXPECT_EQ(h.content_length, -1);
  // An unknown index falls back to the 200 line here, unlike http_build_status, which fails.
  http_init_response_header(&h, 99);
  EXPECT_STREQ(h.status_line, "HTTP/1.0 200 Document follows");
}

TEST(WebApiHeader, FullFieldsStillFit) {
  http_resp_header h;
  http_init_response_header(&h, 0);
  // Fills four text fields to their limits and adds a ten-digit length, to show that
  // HTTP_HEADER_TEXT_MAX leaves room for such a header.
  memset(h.file_created, 'f', HTTP_FILE_CREATED_MAX);
  memset(h.content_type, 't', HTTP_CONTENT_TYPE_MAX);
  memset(h.last_modified, 'm', HTTP_LAST_MODIFIED_MAX);
  memset(h.status_line, 's', HTTP_STATUS_LINE_MAX);
  h.content_length = INT32_MAX;
  char out[HTTP_HEADER_TEXT_MAX];
  int n = http_format_response_header(&h, out);
  EXPECT_EQ(size_t(n), strlen(out));
  // The closing blank line is the last thing written, so its presence shows that the text was not
  // cut short.
  EXPECT_EQ(std::string(out).substr(size_t(n) - 4), "\r\n\r\n");
}

TEST(WebApiCoding, UrlDecode) {
  // Incomplete or non-hex escapes stay as they are, and so does %uD800, a lone surrogate that has
  // no UTF-8 form.
  struct row {
    const char *in, *out;
  } rows[] = {
      {"a%20b", "a b"},           {"a+b", "a b"},     {"%41%6a", "Aj"}, {"%u00e9", "\xC3\xA9"},
      {"%u20AC", "\xE2\x82\xAC"}, {"%zz%4", "%zz%4"}, {"%u12", "%u12"}, {"%uD800x", "%uD800x"},
      {"100%", "100%"},           {"%2F%5c", "/\\"},
  };
  for (const row &r : rows) {
    std::string text = r.in;
    // Decoding works in place because the result never outgrows its source: %u20AC shrinks from
    // six characters to three bytes.
    http_url_decode(text.data());
    EXPECT_STREQ(text.c_str(), r.out) << r.in;
  }
  std::string nul = "a%00b";
  // A decoded %00 ends the C string early, so only the returned length covers the b behind it.
  EXPECT_EQ(http_url_decode_len(nul.data()), 3);
  EXPECT_EQ(strlen(nul.c_str()), 1u);
}

TEST(WebApiCoding, UrlEncodeKeepsTheOldRulesAndItsLimit) {
  char out[64];
  // A space becomes a plus and a real plus %2B, so the two stay distinct. The ampersand passes
  // unchanged, which makes this unfit for a single parameter value.
  EXPECT_EQ(http_url_encode("a b+c,d\\e%f&g", out, 60), 21);
  EXPECT_STREQ(out, "a+b%2Bc%2Cd%5Ce%25f&g");
  // After ab the three characters of %2C would make five, over the limit of 4. Output stops there
  // and cd is not tried.
  EXPECT_EQ(http_url_encode("ab,cd", out, 4), 2);  // the escape does not fit
  EXPECT_STREQ(out, "ab");
}

TEST(WebApiCoding, ComponentEncodeAndHtmlEscape) {
  char out[64];
  EXPECT_EQ(http_url_encode_component("a b&c=d/e~f.g-h_i%", out, sizeof out), 28);
  EXPECT_STREQ(out, "a%20b%26c%3Dd%2Fe~f.g-h_i%25");
  // Three escapes need 9 characters and a terminator, one more than the buffer has. The result is
  // an error with empty output, not a shortened text.
  EXPECT_EQ(http_url_encode_component("&&&", out, 9), -1);
  EXPECT_STREQ(out, "");
  EXPECT_GT(http_html_escape("<a href=\"x\">&'", out, sizeof out), 0);
  EXPECT_STREQ(out, "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

TEST(WebApiCoding, Base64RoundTripsAndSkipsForeignCharacters) {
  struct row {
    // Plain lengths of 1, 2 and 3 cover two, one and no padding characters.
    const char *plain, *coded;
  } rows[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
              {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="}};
  for (const row &r : rows) {
    char coded[64], plain[64];
    EXPECT_EQ(base64_encode(r.plain, int(strlen(r.plain)), coded, sizeof coded),
              int(strlen(r.coded)));
    EXPECT_STREQ(coded, r.coded);
    EXPECT_EQ(base64_decode(r.coded, plain, sizeof plain), int(strlen(r.plain)));
    EXPECT_STREQ(plain, r.plain);
  }
  char plain[64];
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n", plain, sizeof plain), 6);
  EXPECT_STREQ(plain, "foobar");
  char small[4];
  // Decoding fills what fits, three bytes and the terminator. Encoding the same three bytes needs
  // 4 + 1 and fails instead of truncating.
  EXPECT_EQ(base64_decode("Zm9vYmFy", small, sizeof small), 3);  // bounded by the buffer
  EXPECT_EQ(base64_encode("foo", 3, small, sizeof small), -1);
}

TEST(WebApiCoding, Base64WithANulIsLogged) {
  log_capture log;
  unsigned char out[8];
  EXPECT_EQ(base64_decode("AEE=", out, sizeof out), 2);  // 0x00 'A'
  EXPECT_EQ(out[1], 'A');
  // AEE= decodes to the bytes 00 41. The index in the message is the number of bytes decoded, and
  // len is what strlen finds before the leading zero. The log entry does not alter the result of
  // 2.
  EXPECT_TRUE(log.has("miscalculated data length! index = 2, len = 0"));
}

TEST(WebApiDate, FormatsAndParsesTheThreeForms) {
  char out[HTTP_DATE_SIZE];
  http_rfc1123_date(784111777, out);
  EXPECT_STREQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
  http_date a{}, b{}, c{};
  ASSERT_EQ(http_parse_date("Sun, 06 Nov 1994 08:49:37 GMT", &a), 0);
  // The two-digit year 94 is read as 1994, so the three forms compare equal.
  ASSERT_EQ(http_parse_date("Sunday, 06-Nov-94 08:49:37 GMT", &b), 0);
  ASSERT_EQ(http_parse_date("Sun Nov  6 08:49:37 1994", &c), 0);
  EXPECT_EQ(a.year, 1994);
  EXPECT_EQ(a.month, 11);
  EXPECT_EQ(a.day, 6);
  // Time is kept as seconds since midnight, here 31777.
  EXPECT_EQ(a.seconds, 8 * 3600 + 49 * 60 + 37);
  EXPECT_EQ(http_date_compare(&a, &b), 0);
  EXPECT_EQ(http_date_compare(&a, &c), 0);
  http_date later{};
  // This date has 0 seconds but a later day, so the comparison must look at the day before the
  // time.
  ASSERT_EQ(http_parse_date("Mon, 07 Nov 1994 00:00:00 GMT", &later), 0);
  EXPECT_EQ(http_date_compare(&a, &later), -1);
  EXPECT_EQ(http_date_compare(&later, &a), 1);
  const char *bad[] = {"", "yesterday", "Sun, 32 Nov 1994 08:49:37 GMT",
                       "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"};
  for (const char *text : bad) EXPECT_EQ(http_parse_date(text, &a), -1) << text;
}

TEST(WebApiOutput, PrintfFormatsAnyLength) {
  socket_pair pair;
  // With the characters around it the text comes to 5004 bytes, to be sent whole.
  std::string big(5000, 'x');
  EXPECT_EQ(http_printf(pair.fd[0], "<%s>%d", big.c_str(), 42), 0);
  EXPECT_EQ(pair.received(), "<" + big + ">42");
}

TEST(WebApiOutput, PutLineSendsLargeRepliesWhole) {
  socket_pair pair;
  std::string data(100000, 0);
  // The repeating alphabet makes a lost or misplaced piece visible in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
  std::string got;
  // The reader must run alongside the sender: once the socket buffer is full, a blocking send
  // waits until someone drains it.
  std::thread reader([&] { got = read_all(pair.fd[1], 5000); });
  EXPECT_EQ(http_put_line(pair.fd[0], data.data(), int(data.size())), 0);
  shutdown(pair.fd[0], SHUT_WR);
  // got belongs to the reader thread until the join, so it is compared only afterwards.
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(WebApiOutput, PutLineReportsASendError) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  // Writing to a stream whose peer is closed raises SIGPIPE unless that is suppressed or ignored,
  // so this also shows that the process survives.
  close(fd[1]);
  log_capture log;
  EXPECT_EQ(http_put_line(fd[0], "abc", 3), -1);
  EXPECT_TRUE(log.has("WEBAPI: http_put_line - send returned error (-1) on socket"));
  close(fd[0]);
}

TEST(WebConnHead, TheReplyWriterDropsTheBodyOfAnAnswerToHead) {
  struct row {
    // The second row splits the blank line over three writes, so the writer has to remember its
    // position between calls. The third ends its header with bare newlines.
    std::vector<std::string> writes;
    std::string expected;
  } rows[] = {
      {{"HTTP/1.0 200 OK\r\nA: b\r\n\r\nBODY"}, "HTTP/1.0 200 OK\r\nA: b\r\n\r\n"},
      {{"HTTP/1.0 200 OK\r\nA: b\r", "\n\r", "\nBODY", "MORE"}, "HTTP/1.0 200 OK\r\nA: b\r\n\r\n"},
      {{"HTTP/1.0 200 OK\nX: y\n\nBODY"}, "HTTP/1.0 200 OK\nX: y\n\n"},
  };
  for (const row &r : rows) {
    socket_pair pair;
    webconn conn;
    // http_put_line receives just a descriptor, so the connection must be attached to it before
    // the first write.
    webconn_begin(&conn, pair.fd[0]);
    conn.head_only = 1;
    for (const std::string &w : r.writes)
      EXPECT_EQ(http_put_line(pair.fd[0], w.data(), int(w.size())), 0);
    webconn_end(&conn);
    EXPECT_EQ(pair.received(), r.expected);
  }
}

TEST(WebConnReader, ReadsGoThroughTheBufferInOrder) {
  socket_pair pair;
  const char data[] = "line one\r\nrest of the body";
  // The text goes out in one piece and without its terminating zero, so the body arrives together
  // with the first line.
  ASSERT_EQ(send(pair.fd[1], data, sizeof data - 1, 0), ssize_t(sizeof data - 1));
  webconn conn;
  webconn_begin(&conn, pair.fd[0]);
  char line[64];
  EXPECT_EQ(http_read_line(pair.fd[0], line, sizeof line, 1), 8);
  EXPECT_STREQ(line, "line one");
  // Reading the line took in more than the line itself. The 16 bytes left sit in the buffer, and a
  // plain recv on the socket would miss them.
  EXPECT_EQ(webconn_buffered(pair.fd[0]), 16);
  char rest[64] = {};
  EXPECT_EQ(webconn_read(pair.fd[0], rest, sizeof rest, 0), 16);
  EXPECT_STREQ(rest, "rest of the body");
  webconn_end(&conn);
  EXPECT_EQ(webconn_current(pair.fd[0]), nullptr);
}
