// The connection handler, request reading, GET processing, the function
// table, forms, POST, PUT and server-side includes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/board_platform.h"
#include "tests/web/web_test_support.h"
#include "web/webapi.h"
#include "web/webconn.h"
#include "web/webfile.h"
#include "web/webproc.h"

using namespace web_test;

namespace {

// Exercises the web server at two levels. The parser, line reader and function table tests mostly
// call the webproc functions directly, with strings or a socket pair, while the others send whole
// requests to the running server and compare the status line, headers, body or log. The handler
// test_args_cgi makes argument passing visible by sending back what it received. The function
// table, the drive and the wserver settings are shared by the whole program: settings are put back
// after use, and ensure_test_functions registers the handlers again after a table test has dropped
// them.
const char *g_args_names[] = {"a", "b", "c", nullptr};
// Runs parallel to g_args_names: entry i is the value argument i takes when the request does not
// name it, so a is 1, b is 2 and c is empty. Both lists end with a null pointer and must have the
// same length.
const char *g_args_defaults[] = {"1", "2", "", nullptr};

// Echoes its arguments: "argc=N" then "i=<value>" lines.
void test_args_cgi(int sock, int argc, char **argv) {
  std::string body = "argc=" + std::to_string(argc) + "\n";
  // The brackets make an empty argument visible: without parameters the last line is 2=<>, which
  // differs from a missing argument.
  for (int i = 0; i < argc; i++) body += std::to_string(i) + "=<" + argv[i] + ">\n";
  http_printf(sock, "HTTP/1.0 200 Document follows\r\nContent-Type: text/plain\r\n\r\n%s",
              body.c_str());
}

// The lookup comes first because the table accepts a second row of the same name, so registering
// blindly would use up a row on each call. A failed ASSERT_EQ leaves only this function; the
// calling test goes on.
void ensure_test_functions() {
  if (webproc_find_function("test_args.cgi") == nullptr) {
    ASSERT_EQ(webproc_register_cgi("test_args.cgi", test_args_cgi, g_args_names, g_args_defaults),
              0);
  }
  // An empty parameter list: the handler then gets the request's items as whole strings such as
  // x=1 instead of values sorted by name.
  static const char *none[] = {nullptr};
  if (webproc_find_function("test_form.frm") == nullptr) {
    ASSERT_EQ(webproc_register_cgi("test_form.frm", test_args_cgi, none, none), 0);
  }
}

void ensure_index() { write_file("index.html", "<p>home</p>\n"); }

// Without a line end find returns npos and substr gives the whole text, so an empty answer stays
// empty and "connect failed" shows up in the test's message.
std::string status_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

// The tests write to fd[1] and let the code under test read from fd[0]. The destructor closes both
// ends, so an object must not be copied.
struct socket_pair {
  int fd[2];
  socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~socket_pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

}  // namespace

// ---- small parsers -------------------------------------------------------------------------

TEST(WebProcParse, Strtok) {
  // GET comes back as a terminated string although a tab follows it, so the tokenizer writes into
  // the text and needs an array, not a literal.
  char text[] = "  GET\t /a b  ";
  char *next = nullptr;
  EXPECT_STREQ(webproc_strtok(text, &next, " \t"), "GET");
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next, "/a b  ");
  char *token = webproc_strtok(next, &next, " \t");
  EXPECT_STREQ(token, "/a");
  EXPECT_STREQ(webproc_strtok(next, &next, " \t"), "b");
  // The two ways to end differ: a last token with separators behind it leaves next at an empty
  // string, while one that runs to the end of the text, like "end" below, sets it to null.
  EXPECT_STREQ(next, "");
  char last[] = "end";
  EXPECT_STREQ(webproc_strtok(last, &next, " "), "end");
  EXPECT_EQ(next, nullptr);
  char empty[] = "   ";
  EXPECT_EQ(webproc_strtok(empty, &next, " "), nullptr);
  EXPECT_EQ(next, nullptr);
}

TEST(WebProcParse, Strnicmp) {
  EXPECT_EQ(webproc_strnicmp("cgi", "CGI", 3), 0);
  EXPECT_EQ(webproc_strnicmp("cgix", "CGIy", 3), 0);
  // Both strings end before the limit of 5, which counts as equal. In the next case the third
  // position compares the terminator with c and reports a difference.
  EXPECT_EQ(webproc_strnicmp("ab", "ab", 5), 0);
  EXPECT_EQ(webproc_strnicmp("ab", "abc", 3), 1);
  // f sorts before v, yet 1 is expected: the result tells a difference, not an order as strcmp
  // would.
  EXPECT_EQ(webproc_strnicmp("frm", "var", 3), 1);
}

TEST(WebProcParse, Methods) {
  struct row {
    const char *line;
    int method;
    const char *rest;  // NULL: nothing follows
  } rows[] = {
      {"GET / HTTP/1.0", WEBPROC_GET, "/ HTTP/1.0"},
      {"get /x", WEBPROC_GET, "/x"},
      {"Post /a", WEBPROC_POST, "/a"},
      {"PUT /f", WEBPROC_PUT, "/f"},
      {"HEAD /", WEBPROC_HEAD, "/"},
      {"DELETE /", WEBPROC_UNKNOWN, "/"},
      {"GET", WEBPROC_GET, nullptr},
      {"", WEBPROC_UNKNOWN, nullptr},
      {"\r\n", WEBPROC_UNKNOWN, nullptr},
  };
  for (const row &r : rows) {
    // The parser takes a char pointer, so each row's literal is copied into a writable buffer.
    std::string line = r.line;
    // Starts as a non-null dummy that is never followed. A null expected in the row then proves
    // that the parser stored it and did not just leave the pointer alone.
    char *rest = reinterpret_cast<char *>(1);
    EXPECT_EQ(webproc_parse_method(line.data(), &rest), r.method) << r.line;
    if (r.rest == nullptr)
      EXPECT_EQ(rest, nullptr) << r.line;
    else
      EXPECT_STREQ(rest, r.rest) << r.line;
  }
}

TEST(WebProcParse, AuthorizationHeader) {
  char basic[] = "authorization: Basic dXNlcjpwYXNz";
  char digest[] = "Authorization: Digest username=\"bob\", realm=\"x\"";
  char other[] = "Authorization: Bearer abc";
  char host[] = "Host: x";
  // The result points at the scheme word, past the header name and the blank; the name is matched
  // in any case, here in lower case.
  EXPECT_STREQ(webproc_find_auth_header(basic, int(strlen(basic))), "Basic dXNlcjpwYXNz");
  EXPECT_STREQ(webproc_find_auth_header(digest, int(strlen(digest))),
               "Digest username=\"bob\", realm=\"x\"");
  // A scheme other than Basic or Digest gives null, the same as a header of another name.
  EXPECT_EQ(webproc_find_auth_header(other, int(strlen(other))), nullptr);
  EXPECT_EQ(webproc_find_auth_header(host, int(strlen(host))), nullptr);
}

// ---- reading lines ------------------------------------------------------------------------

TEST(WebProcReadLine, LineEnds) {
  struct row {
    std::string sent;
    std::vector<std::string> lines;  // what successive reads return
  } rows[] = {
      {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", {"GET / HTTP/1.0", "Host: x", ""}},
      {"GET / HTTP/1.0\nHost: x\n\n", {"GET / HTTP/1.0", "Host: x", ""}},
      {"a\r\r\nb\r\n", {"a\r", "b"}},
  };
  for (const row &r : rows) {
    // A new pair for each row, so bytes left over from one row cannot be read by the next.
    socket_pair pair;
    ASSERT_EQ(send(pair.fd[1], r.sent.data(), r.sent.size(), 0), ssize_t(r.sent.size()));
    char line[128];
    for (const std::string &expected : r.lines) {
      int n = http_read_line(pair.fd[0], line, sizeof line, 1);
      // The length excludes the line end. Just one carriage return before the line feed is
      // dropped: a\r\r\n gives a\r with length 2. An empty line gives 0.
      EXPECT_EQ(n, int(expected.size()));
      EXPECT_EQ(std::string(line), expected);
    }
  }
}

TEST(WebProcReadLine, EndOfDataAndTimeOut) {
  socket_pair pair;
  ASSERT_EQ(send(pair.fd[1], "partial", 7, 0), 7);
  // Ends the data without a line end. The 7 bytes still count as a line, and only the following
  // read reports 0.
  shutdown(pair.fd[1], SHUT_WR);
  char line[64];
  EXPECT_EQ(http_read_line(pair.fd[0], line, sizeof line, 1), 7);
  EXPECT_STREQ(line, "partial");
  EXPECT_EQ(http_read_line(pair.fd[0], line, sizeof line, 1), 0);

  socket_pair silent;
  int saved = wserver_read_timeout_ms;
  // The time-out is a global setting, cut to 50 ms to keep the test short. The check after it is
  // an EXPECT, which carries on after a failure, so the old value is restored in either case.
  wserver_read_timeout_ms = 50;
  EXPECT_EQ(http_read_line(silent.fd[0], line, sizeof line, 1), -2);
  wserver_read_timeout_ms = saved;
}

TEST(WebProcReadLine, AFullBufferIsCut) {
  socket_pair pair;
  std::string data(100, 'x');
  ASSERT_EQ(send(pair.fd[1], data.data(), data.size(), 0), 100);
  log_capture log;
  char line[32];
  // Of the 32 bytes one is kept for the terminator, so 31 of the 100 characters are returned.
  EXPECT_EQ(http_read_line(pair.fd[0], line, sizeof line, 1), 31);
  EXPECT_EQ(std::string(line), std::string(31, 'x'));
  EXPECT_TRUE(log.has("WEBAPI: Truncating request"));
}

// ---- the function table -------------------------------------------------------------------

TEST(WebProcTable, StaticRowsAreCompleteAndConsistent) {
  // Earlier tests may have registered functions; dropping them leaves the 49 built-in rows that
  // the count below expects.
  webproc_reset_registered();
  EXPECT_EQ(webproc_cgi_count(), 49);
  const char *names[] = {"display_time.fn", "get_ip.fn",   "sys_var.cgi",   "display_pic.cgi",
                         "display_pic.asf", "cscript.frm", "useradmin.cgi", "seclog.cgi"};
  for (const char *name : names) {
    const webproc_cgi_entry *row = webproc_find_function(name);
    ASSERT_NE(row, nullptr) << name;
    int n = 0, d = 0;
    while (row->param_names[n]) n++;
    while (row->param_defaults[d]) d++;
    // Names and defaults are paired by index, so both lists have to end at the same position.
    EXPECT_EQ(n, d) << name;
  }
  const webproc_cgi_entry *pic = webproc_find_function("display_pic.cgi");
  EXPECT_EQ(webproc_find_param(pic->param_names, "cam"), 0);
  EXPECT_EQ(webproc_find_param(pic->param_names, "dbproxy"), 35);
  EXPECT_STREQ(pic->param_defaults[18], "jfif");
  EXPECT_STREQ(webproc_find_function("display_pic.asf")->param_defaults[18], "mp4");
  // The blank before the digits is part of the expected default.
  EXPECT_STREQ(webproc_find_function("vparts.cgi")->param_defaults[2], " 2147483647");
  // Parameter names are compared with case, unlike the method names; -1 means not found.
  EXPECT_EQ(webproc_find_param(pic->param_names, "CAM"), -1);
  // webproc_find_cgi also accepts a zt_ prefix and then answers with the row of the plain name.
  // For zt_mcastdisplaypic.cgi it has to agree with the exact lookup instead.
  EXPECT_EQ(webproc_find_cgi("zt_display_pic.cgi"), pic);
  EXPECT_EQ(webproc_find_cgi("zt_mcastdisplaypic.cgi"),
            webproc_find_function("zt_mcastdisplaypic.cgi"));
  EXPECT_EQ(webproc_find_function("zt_display_pic.cgi"), nullptr);  // forms match exactly
}

TEST(WebProcTable, RegistrationRulesAndAFullTable) {
  webproc_reset_registered();
  const char *none[] = {nullptr};
  // Each call breaks one rule: no name, an empty name, no handler, no parameter list, no default
  // list. All return 22 and add no row.
  EXPECT_EQ(webproc_register_cgi(nullptr, test_args_cgi, none, none), 22);
  EXPECT_EQ(webproc_register_cgi("", test_args_cgi, none, none), 22);
  EXPECT_EQ(webproc_register_cgi("x.cgi", nullptr, none, none), 22);
  EXPECT_EQ(webproc_register_cgi("x.cgi", test_args_cgi, nullptr, none), 22);
  EXPECT_EQ(webproc_register_cgi("x.cgi", test_args_cgi, none, nullptr), 22);
  static std::vector<std::string> names;
  names.clear();
  // 200 names are more than the 127 - 49 = 78 free rows, so the loop below stops on a refusal and
  // not by running out of names. They are all built before the first registration, so the vector
  // does not move the strings while their pointers are in use.
  for (int i = 0; i < 200; i++) names.push_back("fill" + std::to_string(i) + ".cgi");
  int added = 0;
  while (webproc_register_cgi(names[size_t(added)].c_str(), test_args_cgi, none, none) == 0)
    added++;
  EXPECT_EQ(webproc_cgi_count(), 127);
  EXPECT_EQ(added, 127 - 49);
  EXPECT_EQ(webproc_register_cgi("late.cgi", test_args_cgi, none, none), 28);
  EXPECT_EQ(webproc_find_function("late.cgi"), nullptr);
  EXPECT_EQ(webproc_cgi_count(), 127);
  // Gives the rows back; with a full table ensure_test_functions could not register anything for
  // the tests that follow.
  webproc_reset_registered();
  EXPECT_EQ(webproc_cgi_count(), 49);
  EXPECT_EQ(webproc_find_function("fill0.cgi"), nullptr);
}

TEST(WebProcTable, ALaterRowOfTheSameNameIsNeverReached) {
  webproc_reset_registered();
  const char *none[] = {nullptr};
  // A duplicate name is accepted but goes behind the built-in row, and the lookup stops at the
  // first match. The request below shows that the server takes the same path: the built-in handler
  // answers.
  ASSERT_EQ(webproc_register_cgi("sys_var.cgi", test_args_cgi, none, none), 0);
  EXPECT_NE(webproc_find_cgi("sys_var.cgi")->handler, test_args_cgi);
  std::string answer = http_get("/sys_var.cgi");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 503 Service Unavailable");
  EXPECT_TRUE(contains(answer, "sys_var.cgi: not available"));
  webproc_reset_registered();
}

// ---- GET over the server --------------------------------------------------------------------

TEST(WebProcGet, RootServesIndexHtml) {
  ensure_index();
  std::string answer = http_get("/");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 Document follows");
  EXPECT_TRUE(contains(answer, "Content-type: text/html\r\n"));
  EXPECT_EQ(body_of(answer), "<p>home</p>\n");
}

TEST(WebProcGet, EtcIsRefusedInEveryForm) {
  log_capture log;
  // The spellings cover upper case, backslashes, an encoded slash (%2F), an encoded letter (%65 is
  // e), etc as the last folder, a query behind it and a way through "..". They can all be refused
  // only if the check works on the decoded path.
  const char *paths[] = {
      "/etc/passwd",  "/ETC/x",   "/Etc/secwebuser.ini", "/a\\etc\\x",    "/%2Fetc/x",
      "/a%2fetc%2fx", "/%65tc/x", "/hdd0/etc",           "/hdd0/etc?x=1", "/gui/../etc/x"};
  for (const char *path : paths) {
    std::string answer = http_get(path);
    EXPECT_EQ(status_line(answer), "HTTP/1.0 403 Client access not allowed") << path;
  }
  EXPECT_TRUE(log.has("action GET forbidden access"));
}

TEST(WebProcGet, PathsOutsideTheDrivesAreRefused) {
  const char *paths[] = {"/gui/../../x", "/../hdd0/index.html", "/hddx/index.html",
                         "/hdd0/DEVICE/x", "/tool/dbg"};
  for (const char *path : paths) {
    std::string line = status_line(http_get(path));
    // Either answer will do, since both mean that no file was served; the test does not fix which
    // check catches which path.
    EXPECT_TRUE(line == "HTTP/1.0 403 Client access not allowed" ||
                line == "HTTP/1.0 404 The requested URL was not found")
        << path << ": " << line;
  }
  // The decoded zero byte would end a C string early, so the request is refused as malformed and
  // not served as /a.
  EXPECT_EQ(status_line(http_get("/a%00b")), "HTTP/1.0 400 Malformed Get request");
  EXPECT_EQ(status_line(http_raw("GET nopath HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 400 Malformed Get request");
}

TEST(WebProcGet, MethodsAndEmptyRequests) {
  ensure_index();
  EXPECT_EQ(status_line(http_raw("get /index.html HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 Document follows");
  log_capture log;
  EXPECT_EQ(status_line(http_raw("DELETE /index.html HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 501 Command not implemented");
  EXPECT_TRUE(log.has("W_SERVER: illegal command"));
  EXPECT_TRUE(log.has("W_SERVER: Foreign IP 127.0.0.1"));
  // A method without a path gets no answer at all, not even an error status.
  EXPECT_EQ(http_raw("GET\r\n\r\n"), "");
  EXPECT_EQ(http_raw(""), "");
}

TEST(WebProcGet, HeadIsAnsweredAsGetWithoutTheBody) {
  ensure_index();
  std::string answer = http_raw("HEAD /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 Document follows");
  // 12 is the size of the page written by ensure_index, "<p>home</p>" and a line feed, padded to
  // six digits. HEAD reports the length GET would send.
  EXPECT_TRUE(contains(answer, "Content-length: 000012\r\n"));
  EXPECT_EQ(body_of(answer), "");
  ensure_test_functions();
  answer = http_raw("HEAD /test_args.cgi HTTP/1.0\r\n\r\n");
  // test_args_cgi prints header and body in one call and knows nothing of HEAD, so cutting the
  // body is the server's work, not the handler's.
  EXPECT_EQ(answer, "HTTP/1.0 200 Document follows\r\nContent-Type: text/plain\r\n\r\n");
  answer = http_raw("HEAD /missing.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(contains(answer, "Content-Length: "));
  EXPECT_EQ(body_of(answer), "");
}

TEST(WebProcGet, ABareLineFeedEndsTheHeader) {
  ensure_index();
  uint32_t start = timerfn_get_ms();
  std::string answer = http_raw("GET /index.html HTTP/1.0\nHost: x\n\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 Document follows");
  // The limit catches a server that misses the empty line and answers only after waiting for more
  // header lines.
  EXPECT_LT(timerfn_get_ms() - start, 3000u);
}

TEST(WebProcGet, ARequestLineThatFillsTheBufferIsCutAndServed) {
  // "GET /" has 5 characters, so the line has 32767 and no line end: one below the 32768 the
  // include test reads as max_get_request_length, which leaves room for the terminator. The 404
  // shows that the line was parsed as a normal request.
  std::string line = "GET /" + std::string(32767 - 5, 'a');
  std::string answer = http_raw(line);
  EXPECT_EQ(status_line(answer), "HTTP/1.0 404 The requested URL was not found");
}

TEST(WebProcGet, StartUpGateRefusesPostAndPutFromOtherHosts) {
  if (system_up_level_update() >= WSERVER_UP_STATE_RUNNING) GTEST_SKIP() << "start-up is over";
  ensure_index();
  ensure_test_functions();
  std::string post = "POST /test_args.cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\na=5";
  std::string answer = http_raw(post, "127.0.0.2");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 503 Service Unavailable");
  EXPECT_TRUE(contains(answer, "\r\nRetry-after: 30\r\n"));
  answer = http_raw("PUT /gui/x.txt HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", "127.0.0.2");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(status_line(http_raw("GET /index.html HTTP/1.0\r\n\r\n", "127.0.0.2")),
            "HTTP/1.0 200 Document follows");
  EXPECT_TRUE(contains(http_raw(post), "0=<5>"));  // the unit itself is served
}

// ---- CGI calls ------------------------------------------------------------------------------

TEST(WebProcCgi, ParametersReplaceTheDefaults) {
  ensure_test_functions();
  // Folders before the name and a zt_ prefix do not change which handler runs. A parameter given
  // without a value replaces its default with an empty string, and an unknown one changes nothing.
  struct row {
    const char *path;
    const char *body;
  } rows[] = {
      {"/test_args.cgi", "argc=3\n0=<1>\n1=<2>\n2=<>\n"},
      {"/any/folder/test_args.cgi?b=5", "argc=3\n0=<1>\n1=<5>\n2=<>\n"},
      {"/zt_test_args.cgi?a=7", "argc=3\n0=<7>\n1=<2>\n2=<>\n"},
      {"/test_args.cgi?a=&b=3", "argc=3\n0=<>\n1=<3>\n2=<>\n"},
      {"/test_args.cgi?a&b", "argc=3\n0=<>\n1=<>\n2=<>\n"},
      {"/test_args.cgi?nope=1&c=x+y", "argc=3\n0=<1>\n1=<2>\n2=<x y>\n"},
      {"/test_args.cgi?b=x%26c%3D9", "argc=3\n0=<1>\n1=<x&c=9>\n2=<>\n"},
      {"/test_args.cgi?%62=4&%63=%u00e9", "argc=3\n0=<1>\n1=<4>\n2=<\xC3\xA9>\n"},
  };
  // Splitting comes before decoding: in b=x%26c%3D9 the encoded & and = stay inside the value, so
  // b is x&c=9 and c keeps its default. Names are decoded too (%62 is b), + turns into a blank,
  // and %u00e9 into the two UTF-8 bytes C3 A9.
  for (const row &r : rows) EXPECT_EQ(body_of(http_get(r.path)), r.body) << r.path;
}

TEST(WebProcCgi, AnUnknownParameterIsLoggedAndAnUnknownFunctionIs404) {
  ensure_test_functions();
  log_capture log;
  http_get("/test_args.cgi?nope=1");
  EXPECT_TRUE(log.has("WEBPROC: CGI parameter <nope> not found"));
  std::string answer = http_get("/dir/nosuch.cgi?a=1");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 404 The requested URL was not found");
  EXPECT_TRUE(log.has("WEBPROC: CGI function <nosuch.cgi> not found"));
  EXPECT_TRUE(log.has("action CGI does not exist"));
}

TEST(WebProcCgi, SecretsNeverReachTheLog) {
  ensure_test_functions();
  log_capture log;
  // %77 is w, so the third name is a password only after decoding; masking by the raw text would
  // let its value through. The next two requests cover an unknown form and a refused path, which
  // are logged elsewhere.
  http_get("/test_args.cgi?password=hunter2&a=1&NewPassword=sesame&pass%77ord=zzopen42");
  http_get("/nosuch.frm?oldpassword=swordfish");
  http_get("/etc/x?password=letmein");
  std::string text = log.take();
  // Shows that the parameters were logged at all; with an empty log the checks below would pass
  // without proving anything.
  EXPECT_TRUE(contains(text, "password=****"));
  for (const char *secret : {"hunter2", "sesame", "zzopen42", "swordfish", "letmein"})
    EXPECT_FALSE(contains(text, secret)) << secret;
}

// ---- forms ------------------------------------------------------------------------------------

TEST(WebProcForm, ItemsAreSplitOutsideQuotesAndDecodedAfter) {
  ensure_test_functions();
  // The & between quotes does not split the item, and %26 is decoded only after the split, so
  // there are three items and not five.
  EXPECT_EQ(body_of(http_get("/test_form.frm?x=1&y=\"a&b\"&z=%26")),
            "argc=3\n0=<x=1>\n1=<y=\"a&b\">\n2=<z=&>\n");
}

TEST(WebProcForm, AFormWithoutAFunctionIsLoggedAnd404) {
  log_capture log;
  std::string answer = http_get("/nosuch.frm?a=1&b=2");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 404 The requested URL was not found");
  EXPECT_TRUE(log.has("WEBPROC: FRM function <nosuch.frm>not found"));
  // Fields are numbered from 1, so b=2 is field 2.
  EXPECT_TRUE(log.has("WEBPROC: form field 2: b=2"));
  // Without a query the name is a file.
  EXPECT_EQ(status_line(http_get("/nosuch.frm")), "HTTP/1.0 404 The requested URL was not found");
}

// ---- POST -------------------------------------------------------------------------------------

TEST(WebProcPost, BodyFieldsFollowTheQuery) {
  ensure_test_functions();
  std::string answer = http_raw(
      "POST /test_args.cgi?c=7 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 9\r\n\r\na=9&b=8\r\n");
  // Content-Length 9 covers the 7 characters of the fields and the line end behind them, which
  // must not become part of b. The value of c comes from the query, so both sources fill one
  // argument list.
  EXPECT_EQ(body_of(answer), "argc=3\n0=<9>\n1=<8>\n2=<7>\n");
  answer = http_raw("POST /test_form.frm HTTP/1.0\r\nContent-Length: 7\r\n\r\nk=v&l=w");
  EXPECT_EQ(body_of(answer), "argc=2\n0=<k=v>\n1=<l=w>\n");
}

TEST(WebProcPost, RefusedBodies) {
  ensure_index();
  struct row {
    std::string request;
    std::string status;
  } rows[] = {
      {"POST /test_args.cgi HTTP/1.0\r\nContent-Length: 300000\r\n\r\n",
       "HTTP/1.0 400 Malformed Get request"},
      {"POST /test_args.cgi HTTP/1.0\r\nContent-Length: 12x\r\n\r\n",
       "HTTP/1.0 400 Malformed Get request"},
      {"POST /test_args.cgi HTTP/1.0\r\nContent-Type: multipart/form-data\r\n"
       "Content-Length: 3\r\n\r\nabc",
       "HTTP/1.0 400 Malformed Get request"},
      {"POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.0 405 Method Not Allowed"},
      {"POST /etc/x HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Client access not allowed"},
  };
  // The first two rows announce a body but send none, so the refusal has to come from the header
  // alone: a length that is too large, then one that is not a number.
  for (const row &r : rows) EXPECT_EQ(status_line(http_raw(r.request)), r.status) << r.request;
}

// ---- PUT --------------------------------------------------------------------------------------

TEST(WebProcPut, RefusedOutsideADevelopmentBuildAndToAnyoneButAnAdministrator) {
  EXPECT_EQ(status_line(http_raw("PUT /gui/up.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi")),
            "HTTP/1.0 405 Method Not Allowed");
  wserver_development_build = 1;
  // The development flag alone is not enough: the unchanged wserver_put_allowed hook still refuses
  // this client.
  EXPECT_EQ(status_line(http_raw("PUT /gui/up.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi")),
            "HTTP/1.0 405 Method Not Allowed");
  auto saved = wserver_put_allowed;
  // Stands in for an administrator by accepting any socket. With both conditions met the upload
  // works, while the path that climbs above the drive is still refused.
  wserver_put_allowed = [](int) { return 1; };
  EXPECT_EQ(status_line(http_raw("PUT /gui/up.txt HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello")),
            "HTTP/1.0 200 Document follows");
  EXPECT_EQ(body_of(http_get("/gui/up.txt")), "hello");
  EXPECT_EQ(
      status_line(http_raw("PUT /hdd0/x/../../up.txt HTTP/1.0\r\nContent-Length: 1\r\n\r\nx")),
      "HTTP/1.0 403 Client access not allowed");
  // Hook and flag are global; left changed, they would open PUT for the tests that run later.
  wserver_put_allowed = saved;
  wserver_development_build = 0;
}

// ---- server-side includes ---------------------------------------------------------------------

TEST(WebProcSsi, DirectivesRunAndOtherTextStands) {
  write_file("gui/page.sht",
             "<p><!--#exec fn=\"get_client_ip.fn\" --></p>\n"
             "<!--#echo var=\"max_get_request_length\" -->|<!--#exec fn=\"test_args.cgi\" -->\n"
             "<!--#bogus -->\n");
  std::string answer = http_get("/gui/page.sht");
  EXPECT_TRUE(contains(answer, "Content-type: text/html\r\n"));
  // The size of the page depends on what its directives print, so no length is announced.
  EXPECT_FALSE(contains(answer, "Content-length"));
  // The first directive gives the client's address and the echo gives 32768. The test_args.cgi
  // call leaves no text behind the bar, and the unknown directive is sent unchanged.
  EXPECT_EQ(body_of(answer), "<p>127.0.0.1</p>\n32768|\n<!--#bogus -->\n");
}
