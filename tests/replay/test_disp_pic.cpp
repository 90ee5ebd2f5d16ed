// Tests of the live picture server display_pic.cgi: request normalisation
// and the query answer, the proxy address and peer check, the port
// defaults in the unit's own port numbers, the camera check, and live
// pictures through the real web server with real clients (curl, djpeg,
// rdjpgcom, ffprobe) and the binary stream read off a socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/safe_defaults.h"
#include "config/secrets.h"
#include "core/heap/heap_mgr.h"
#include "core/unit_opts.h"
#include "replay/disp_pic.h"
#include "compress/ztpic.h"
extern "C" {
#include <libavcodec/packet.h>
}
#include "replay/live_list.h"
#include "replay/live_stream.h"
#include "tests/replay/live_test_env.h"
#include "web/auth.h"
#include "web/realm.h"
#include "web/useracc.h"

using namespace web_test;

namespace {

// The parameter values of a query such as "cam=3&txmode=binary": the
// table's order, defaults for the rest.
struct args {
  // The strings own the text that argv points into, so an args object has to outlive every call
  // that gets its data().
  std::vector<std::string> values;
  // These are pointers into values: a copied args would still point at the strings of the
  // original.
  std::vector<char *> argv;
  explicit args(const std::string &query) {
    // The order has to match the parameter table, because one index i picks the name here, the
    // default in param_defaults and the slot in argv.
    static const char *const names[DISP_PIC_PARAMS] = {
        "cam",      "fields",   "res",        "seq",     "dwell",      "id",       "dindex",
        "presel",   "channel",  "rate",       "forcedq", "duration",   "nbuffers", "telemq",
        "pkt_size", "udp_port", "audio",      "audmask", "format",     "audmode",  "txmode",
        "pps",      "mp4rate",  "repcamfail", "mp4mode", "query_only", "pframes",  "overlay",
        "svars",    "slaveip",  "opchan",     "xml",     "proxymode",  "proxypri", "proxyretry",
        "dbproxy"};
    const webproc_cgi_entry *row = webproc_find_function("display_pic.cgi");
    // Defaults go in for every slot first, so the query below only replaces what it names and the
    // handler still receives a full vector.
    for (int i = 0; i < DISP_PIC_PARAMS; i++) values.push_back(row->param_defaults[i]);
    size_t start = 0;
    // The query is cut at each "&": for "cam=5&seq=3" the first amp is 5, the item is "cam=5" and
    // the next start is 6. An empty query makes no pass. Nothing is percent-decoded here, unlike
    // on the way through the server.
    while (start < query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string item = query.substr(start, amp - start);
      size_t eq = item.find('=');
      // A name that is not in the table matches no slot and is dropped without an error, so a
      // misspelt parameter in a test simply leaves the default in place.
      for (int i = 0; i < DISP_PIC_PARAMS; i++)
        if (item.substr(0, eq) == names[i]) values[i] = item.substr(eq + 1);
      start = amp + 1;
    }
    // The pointers are taken last: push_back and assignment may move a string's characters, which
    // would leave earlier pointers stale.
    for (auto &v : values) argv.push_back(v.data());
  }
  // The count is the same for any query, since parameters that were not given are present with
  // their defaults.
  int argc() const { return DISP_PIC_PARAMS; }
  char **data() { return argv.data(); }
};

// Runs the real parser on a full parameter vector. The return code is dropped unless result is
// given, so callers that expect a refusal must pass it. The argument strings are gone once this
// returns.
disp_pic_request parse(const std::string &query, int *result = nullptr) {
  args a(query);
  disp_pic_request r{};
  int rc = disp_pic_parse_request(a.argc(), a.data(), &r);
  if (result) *result = rc;
  return r;
}

// The interval is 1000 / pps in milliseconds: pps=5 gives 200 and pps=1000 gives 1. With pps=5000
// the division yields 0, which is raised to 1, and pps=0 gives a full second instead of a division
// by zero. Unknown format and txmode names fall back to JFIF and MIME, and fields=1 turns even
// format=jpeg into JFIF.
TEST(DispPicRequest, FormatTransferModeAndPicturesPerSecond) {
  struct row {
    const char *query;
    int format, txmode, interval_ms;
  } rows[] = {
      {"", DISP_FMT_JFIF, DISP_TX_MIME, 10},
      {"format=jpeg&txmode=minimal", DISP_FMT_JPEG, DISP_TX_BINARY, 10},
      {"format=jpeg&txmode=binary&pps=5", DISP_FMT_JPEG, DISP_TX_BINARY, 200},
      {"txmode=mimenv&pps=0", DISP_FMT_JFIF, DISP_TX_MIMENV, 1000},
      {"format=qw&pps=1000", DISP_FMT_QW, DISP_TX_MIME, 1},
      {"pps=5000", DISP_FMT_JFIF, DISP_TX_MIME, 1},          // clamped, never 0 ms
      {"format=mp4", DISP_FMT_JFIF, DISP_TX_MIME, 10},        // no MPEG-4 on this unit
      {"format=bogus&txmode=other", DISP_FMT_JFIF, DISP_TX_MIME, 10},
      {"fields=1&format=jpeg", DISP_FMT_JFIF, DISP_TX_MIME, 10},
  };
  for (const row &c : rows) {
    disp_pic_request r = parse(c.query);
    EXPECT_EQ(r.format, c.format) << c.query;
    EXPECT_EQ(r.txmode, c.txmode) << c.query;
    EXPECT_EQ(r.interval_ms, c.interval_ms) << c.query;
  }
}

// Camera n is bit n - 1 of a 64-bit mask split in two words: seq[0] holds cameras 1 to 32 and
// seq[1] holds 33 to 64. So cam=5 becomes 0x10 and cam=33 becomes bit 0 of seq[1]. A given seq
// wins over cam, and cam is then set to the lowest camera in it: F00000000 has nine hex digits,
// its upper word is 0xF, and cam becomes 33.
TEST(DispPicRequest, CameraAndSequence) {
  struct row {
    const char *query;
    int rc, cam;
    uint32_t seq0, seq1;
  } rows[] = {
      {"cam=5&seq=3", 0, 1, 3, 0},
      {"cam=5", 0, 5, 0x10, 0},
      {"cam=33", 0, 33, 0, 1},
      {"cam=64", 0, 64, 0, 0x80000000u},
      {"cam=0", 0, 0, 0, 0},
      {"seq=F00000000", 0, 33, 0, 0xF},
      {"cam=65", -1, 0, 0, 0},
      {"cam=-1", -1, 0, 0, 0},
      {"cam=99999999999", -1, 0, 0, 0},
  };
  for (const row &c : rows) {
    int rc = 0;
    disp_pic_request r = parse(c.query, &rc);
    EXPECT_EQ(rc, c.rc) << c.query;
    // For a refused request only the return code is checked; the zeros in those rows are fillers.
    if (rc != 0) continue;
    EXPECT_EQ(r.cam, c.cam) << c.query;
    EXPECT_EQ(r.seq[0], c.seq0) << c.query;
    EXPECT_EQ(r.seq[1], c.seq1) << c.query;
  }
}

// Names are matched without regard to case, and an unknown name gets the same code as "med". Code
// 0 belongs to 4cif, so a zero must not be read as "not found".
TEST(DispPicRequest, ResolutionNames) {
  struct row {
    const char *res;
    int code;
  } rows[] = {{"hi", 1}, {"med", 2}, {"LO", 3}, {"4cif", 0}, {"QCIF", 3}, {"qvga", 7}, {"bogus", 2}};
  for (const row &r : rows) EXPECT_EQ(disp_pic_resolution_code(r.res), r.code) << r.res;
  EXPECT_EQ(parse("res=4cif").res_code, 0);
  EXPECT_STREQ(parse("res=4cif").res, "4CIF");
}

TEST(DispPicRequest, QueryAnswerNamesTheTransferModeAsTxmode) {
  disp_pic_request r = parse("cam=5&seq=3&txmode=binary&format=jpeg&pps=4");
  char text[DISP_PIC_QUERY_REPLY];
  // The formatter returns a positive value on success, and the text is only looked at after that
  // has been checked.
  ASSERT_GT(disp_pic_format_query(&r, text, sizeof text), 0);
  std::string q = text;
  // Calling rfind with position 0 can only match at the start, so this is a prefix test. The
  // answer shows the normalised request: cam=5 was replaced by 1, the lowest camera of seq=3, and
  // the mask is printed as 16 hex digits.
  EXPECT_EQ(q.rfind("display_pic.cgi?cam=1&fields=0&res=MED&seq=0000000000000003&", 0), 0u) << q;
  EXPECT_TRUE(contains(q, "&format=jpeg&audmode=udp&txmode=binary&pps=4&")) << q;
  EXPECT_FALSE(contains(q, "&format=binary"));
  EXPECT_TRUE(contains(q, "&slaveip=0.0.0.0&opchan=-1&proxymode=transient&proxypri=1&proxyretry=0"));
  // A buffer that cannot hold the whole text gives -1, so a caller does not mistake a cut answer
  // for a full one.
  EXPECT_EQ(disp_pic_format_query(&r, text, 40), -1);
}

// The server decodes %3Cb%3E to "<b>" and the resolution name is echoed in upper case as "<B>".
// The plain text content type matters because the answer repeats what the client sent, and a
// browser must not take it for markup.
TEST(DispPicRequest, QueryOnlyIsPlainTextThroughTheServer) {
  std::string answer = http_get("/display_pic.cgi?cam=2&query_only=1&res=%3Cb%3E");
  EXPECT_TRUE(contains(answer, "HTTP/1.0 200")) << answer;
  EXPECT_TRUE(contains(answer, "Content-type: text/plain")) << answer;
  EXPECT_TRUE(contains(body_of(answer), "display_pic.cgi?cam=2&fields=0&res=<B>&")) << answer;
}

TEST(DispPicProxy, AddressIsPercentEncodedAndBounded) {
  args a("cam=2&slaveip=10.1.2.3&dindex=a%26b%20c&proxymode=disconnect");
  // The server hands decoded values over: put a raw "&" and blank in.
  a.values[DP_DINDEX] = "a&b c";
  // The assignment above may have moved the string to another buffer, so the pointer in argv has
  // to be taken again.
  a.argv[DP_DINDEX] = a.values[DP_DINDEX].data();
  char url[DISP_PIC_PROXY_URL];
  ASSERT_GT(disp_pic_build_proxy_url(a.argc(), a.data(), url, sizeof url), 0);
  std::string u = url;
  // The address starts with the peer itself, without a scheme, and names zt_display_pic.cgi rather
  // than the display_pic.cgi that was asked for.
  EXPECT_EQ(u.rfind("10.1.2.3/zt_display_pic.cgi?cam=2&fields=0&", 0), 0u) << u;
  EXPECT_TRUE(contains(u, "&dindex=a%26b%20c&")) << u;
  EXPECT_TRUE(contains(u, "&svars=off&slaveip=10.1.2.3&opchan=-1&")) << u;
  // Both size limits end in -1: a buffer too small for an ordinary request, and below a
  // 5000-character value that does not fit even the full-sized buffer.
  EXPECT_EQ(disp_pic_build_proxy_url(a.argc(), a.data(), url, 100), -1);
  std::string big(5000, 'x');
  // Only the pointer is swapped, so big has to stay alive until the call below is done.
  a.argv[DP_DINDEX] = big.data();
  EXPECT_EQ(disp_pic_build_proxy_url(a.argc(), a.data(), url, sizeof url), -1);
}

// An empty address and a host name count as not configured, just like an unknown numeric address,
// so the slaveip parameter cannot send the unit to a host of the client's choice.
TEST(DispPicProxy, UnconfiguredPeerIsRefused) {
  EXPECT_EQ(disp_pic_peer_configured("10.9.9.9"), 0);
  EXPECT_EQ(disp_pic_peer_configured(""), 0);
  EXPECT_EQ(disp_pic_peer_configured("localhost"), 0);
  log_capture log;
  std::string answer = http_get("/display_pic.cgi?cam=1&slaveip=10.9.9.9");
  EXPECT_TRUE(contains(answer, "HTTP/1.0 403")) << answer;
  EXPECT_TRUE(log.wait("DISP_PIC: proxy to 10.9.9.9 refused: not a configured peer"));
}

TEST(DispPicPort, WebPortIsComparedWithoutTheOffset) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the system picks a free one, and getsockname below
  // reads back which. The socket never listens, because only its local port number matters here.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  const int host_port = ntohs(a.sin_port);
  // These settings are globals shared with the running server and the other tests, hence the saved
  // values that are put back at the end.
  const int saved = g_unit_options.port_offset;
  const uint32_t saved_buffers = tx_image_buffers, saved_rate = tx_rate;
  tx_image_buffers = 5;
  tx_rate = 700;
  struct row {
    // The offset is what lies between the host's port and the unit's own number. If the system
    // gave port 40000, an offset of 39920 makes it port 80 and the configured 5 and 700 apply; an
    // offset of 39919 makes it 81, which gets 3 and 0.
    int offset;
    int port, nbuffers, rate;
  } rows[] = {
      {host_port - 80, 80, 5, 700},              // the unit's web port: its settings
      {host_port - 81, 81, 3, 0},                // any other port
      {0, host_port, 3, 0},
  };
  // The checks in this loop are EXPECT, not ASSERT, so a failing row still reaches the lines that
  // restore the globals.
  for (const row &r : rows) {
    g_unit_options.port_offset = r.offset;
    // The start values of -1 occur in no row, so an output that the call leaves unwritten shows up
    // as a failure.
    int nbuffers = -1, rate = -1;
    EXPECT_EQ(disp_pic_port_defaults(listener, &nbuffers, &rate), r.port);
    EXPECT_EQ(nbuffers, r.nbuffers) << r.port;
    EXPECT_EQ(rate, r.rate) << r.port;
  }
  g_unit_options.port_offset = saved;
  tx_image_buffers = saved_buffers;
  tx_rate = saved_rate;
  close(listener);
}

// Runs the handler on one end of a socket pair as the given user's request
// and returns what the client end received.
std::string run_as_user(const std::string &query, const char *live_cams) {
  // The pair stands in for a client connection: the handler writes to pair[0] and the test reads
  // from pair[1].
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "socketpair failed";
  auth_request_context *context = auth_context_current();
  // The context is copied whole and written back after the handler, so the made-up user does not
  // carry over to later requests that use this context.
  auth_request_context saved = *context;
  context->valid = 1;
  snprintf(context->live_cams, sizeof context->live_cams, "%s", live_cams);
  // The realm's range is wide open here, so that only the user's own live_cams can cause a
  // refusal.
  snprintf(context->realm_live_cams, sizeof context->realm_live_cams, "1-999");
  args a(query);
  // Nobody reads pair[1] until the handler has returned, so the answer has to fit in the socket's
  // buffer. Use queries that end by themselves and stay small, such as fields=1; an endless stream
  // would block here.
  display_pic_cgi(pair[0], a.argc(), a.data());
  *context = saved;
  // Closing this end first gives the reader an end of data, so it need not sit out its 2000 ms.
  close(pair[0]);
  std::string out = read_all(pair[1], 2000);
  close(pair[1]);
  return out;
}

// "1-4" becomes the mask 0xF, and camera 5 is bit 4 (0x10), outside it. The hexadecimal seq=30
// means cameras 5 and 6 and shares no bit with 0xF either, but takes the other log message, which
// shows both masks.
TEST(DispPicAccess, CameraOutsideTheUsersMaskIsRefusedWithoutABody) {
  log_capture log;
  std::string answer = run_as_user("cam=5&fields=1", "1-4");
  EXPECT_TRUE(contains(answer, "HTTP/1.0 403")) << answer;
  EXPECT_TRUE(contains(answer, "Content-length: 0")) << answer;
  // FF D8 are the first two bytes of any JPEG, so their absence shows that no picture slipped out
  // behind the refusal.
  EXPECT_FALSE(contains(answer, "\xFF\xD8"));
  EXPECT_TRUE(log.wait("DISP_PIC: illegal camera (cam 5, mask 0x000000000000000F)"));
  answer = run_as_user("seq=30&fields=1", "1-4");
  EXPECT_TRUE(contains(answer, "HTTP/1.0 403")) << answer;
  EXPECT_TRUE(log.wait("DISP_PIC: illegal camera (req 0x0000000000000030, ena 0x000000000000000F)"));
  // The same user's own camera is served.
  answer = run_as_user("cam=3&fields=1", "1-4");
  EXPECT_TRUE(contains(answer, "Content-type: image/jpeg")) << answer.substr(0, 200);
}

// Through the real server: a realm that covers display_pic.cgi and a user
// of it restricted to cameras 1-4.
TEST(DispPicAccess, RestrictedUserThroughTheServerGetsNoPictureOfCameraFive) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  char tmpl[] = "/tmp/disp-auth-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The options are copied whole, as the test changes more than one of them and the server keeps
  // using them afterwards.
  const unit_options saved = g_unit_options;
  g_unit_options.data_dir = dir;
  g_unit_options.admin_password_file.clear();
  secrets_set_dir(dir.c_str());
  // Realms and users from earlier tests are dropped first, and the store is read again only after
  // its directory and drive have been set.
  realm_clear();
  useracc_reset_store();
  useracc_set_store_drive("hdd0");
  read_user_store();
  // The realm itself allows cameras 1 to 8, so camera 5 can only be refused because of the user's
  // own narrower range of 1 to 4.
  write_file("etc/liverealms.ini",
             "[Cams]\nauth_type=1\nconnection_type=2\nobject=display_pic.cgi\nlive_cams=1-8\n");
  ASSERT_EQ(realm_open_database("/hdd0/etc/liverealms"), 0);
  // The lock is held from the search for the realm's user list until the new user's camera range
  // is written, because the server's threads may use the same list.
  ASSERT_EQ(useracc_lock(), 0);
  realm_users *users = useracc_find_realm("Cams", 0);
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(add_upw("Cams", "four=fourpass"), 1);
  // The mask is written straight into the user's record. The lookup relies on the user added just
  // above, and its result is used without a further check.
  snprintf(useracc_find_user(users->users, "four")->live_cams, 256, "1-4");
  useracc_unlock();

  auto fetch = [&](const std::string &query) {
    return run("curl -s -i --max-time 10 -u four:fourpass '" + url("/display_pic.cgi?" + query) +
               "' 2>&1");
  };
  std::string own = fetch("cam=3&fields=1");
  EXPECT_TRUE(contains(own, "Content-type: image/jpeg")) << own.substr(0, 300);
  EXPECT_TRUE(contains(own, "Number: 3")) << "camera 3's own picture";
  // The same camera is asked for in three ways: cam=5, seq=10 (hexadecimal, bit 4, camera 5) and
  // seq=30 (bits 4 and 5, cameras 5 and 6).
  for (const char *query : {"cam=5&fields=1", "seq=10&fields=1", "seq=30&fields=1"}) {
    std::string other = fetch(query);
    EXPECT_FALSE(contains(other, "Number: 5")) << query;
    EXPECT_FALSE(contains(other, "FrameNum:")) << query << ": no camera picture at all";
  }
  std::string unauthenticated = http_get("/display_pic.cgi?cam=3&fields=1");
  EXPECT_TRUE(contains(unauthenticated, "HTTP/1.0 401")) << unauthenticated.substr(0, 200);

  // The environment serves without logins, and later tests count on that. With this realm left in
  // place their requests would get the 401 seen above.
  realm_clear();
  useracc_reset_store();
  useracc_set_store_drive(nullptr);
  secrets_set_dir(nullptr);
  g_unit_options = saved;
  run("rm -rf '" + dir + "' '" + state().drive_dir + "/ETC' '" + state().drive_dir +
      "/etc/liverealms.ini'");
}

// A camera beyond 64 fails in parsing and gets 400, whereas a valid camera that the user may not
// see gets 403.
TEST(DispPicAccess, CameraOutOfRangeIsABadRequest) {
  std::string answer = http_get("/display_pic.cgi?cam=70&fields=1");
  EXPECT_TRUE(contains(answer, "HTTP/1.0 400")) << answer;
}

// Returns the path of a new file holding data, or "" on failure; the caller unlinks it. With empty
// data it just reserves a name for a program such as curl to write to.
std::string temp_file(const std::string &data) {
  char tmpl[] = "/tmp/disp-pic-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  if (write(fd, data.data(), data.size()) != ssize_t(data.size())) {
    close(fd);
    return "";
  }
  close(fd);
  return tmpl;
}

// A display_pic.cgi request (query) sent on a new connection: the
// socket, or -1.
int open_display_pic(const std::string &query) {
  int fd = connect_server();
  if (fd < 0) return -1;
  std::string request = "GET /display_pic.cgi?" + query + " HTTP/1.0\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the server has already closed into an error return; without it
  // SIGPIPE would end the whole test program. A partly sent request counts as a failure too.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The whole answer to a display_pic.cgi request ("" without a connection),
// read until the server closes or timeout_ms pass.
std::string fetch_display_pic(const std::string &query, int timeout_ms = 4000) {
  // The timeout has to be longer than the duration= in the query, otherwise the stream is cut
  // before the server ends it.
  int fd = open_display_pic(query);
  if (fd < 0) return "";
  std::string all = read_all(fd, timeout_ms);
  close(fd);
  return all;
}

// The packets of a binary stream body, each at its header (kind, channel,
// 32-bit big-endian length) with the length of its data; a packet cut at
// the end is left out.
struct stream_packet {
  // This points into the body given to packets_of, at the header rather than the data, so that
  // string must outlive the packets. Passing a temporary would leave the pointer dangling.
  const uint8_t *p;
  uint32_t length;
};
std::vector<stream_packet> packets_of(const std::string &body) {
  std::vector<stream_packet> out;
  for (size_t pos = 0; pos + LIVE_STREAM_PACKET_HEADER <= body.size();) {
    const auto *p = reinterpret_cast<const uint8_t *>(body.data() + pos);
    // The bytes are put together one by one, which works on any host byte order and any alignment.
    // For example 1, 63, 0, 0, 0, 200 is kind 1, channel 63 and 200 bytes of data.
    uint32_t length = uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
    // The length counts only the data, so the header is added before comparing with what is left.
    // This check also keeps later reads of a packet's data inside the body.
    if (pos + LIVE_STREAM_PACKET_HEADER + length > body.size()) break;
    out.push_back({p, length});
    pos += LIVE_STREAM_PACKET_HEADER + length;
  }
  return out;
}

TEST(DispPicLive, SingleFieldIsAJpegThatDjpegDecodesWithItsCommentHeader) {
  if (!have_program("curl") || !have_program("djpeg") || !have_program("rdjpgcom"))
    GTEST_SKIP() << "curl, djpeg or rdjpgcom is not installed";
  std::string file = temp_file("");
  // With -D - curl prints the headers to its output, which run returns, while -o puts the picture
  // in the file for the decoders.
  std::string headers = run("curl -s --max-time 10 -D - -o '" + file + "' '" +
                            url("/display_pic.cgi?cam=2&fields=1") + "'");
  EXPECT_TRUE(contains(headers, "Content-type: image/jpeg")) << headers;
  // Sixteen bytes are enough, because the expected PPM header is 13 bytes long; djpeg's error text
  // would also land here and be shown on failure.
  std::string ppm = run("djpeg -pnm '" + file + "' 2>&1 | head -c 16");
  EXPECT_EQ(ppm.rfind("P6\n64 48\n255\n", 0), 0u) << ppm;
  std::string comment = run("rdjpgcom '" + file + "'");
  EXPECT_TRUE(contains(comment, "Version: 00.02")) << comment;
  EXPECT_TRUE(contains(comment, "FrameNum:")) << comment;
  unlink(file.c_str());
}

TEST(DispPicLive, CameraZeroIsTheCameraFailPicture) {
  if (!have_program("djpeg")) GTEST_SKIP() << "djpeg is not installed";
  std::string answer = http_get("/display_pic.cgi?cam=0&fields=1");
  ASSERT_TRUE(contains(answer, "Content-type: image/jpeg")) << answer.substr(0, 200);
  std::string file = temp_file(body_of(answer));
  std::string ppm = run("djpeg -pnm '" + file + "' 2>&1 | head -c 16");
  // The engine's pictures are all 64 x 48, so the size alone tells the camera-fail picture from a
  // live one.
  EXPECT_EQ(ppm.rfind("P6\n352 256\n255\n", 0), 0u) << "the camera-fail picture, not camera 1: " << ppm;
  unlink(file.c_str());
}

TEST(DispPicLive, MultipartStreamIsReadByFfprobe) {
  if (!have_program("curl") || !have_program("ffprobe"))
    GTEST_SKIP() << "curl or ffprobe is not installed";
  std::string file = temp_file("");
  // The stream ends by itself after duration=1; curl's limit of 3 seconds only guards against one
  // that does not.
  run("curl -s --max-time 3 -o '" + file + "' '" + url("/display_pic.cgi?cam=1&duration=1") + "'");
  std::string probe = run("ffprobe -v error -f mpjpeg -count_frames -select_streams v:0 "
                          "-show_entries stream=codec_name,width,height,nb_read_frames "
                          "-of default=nw=1 '" + file + "' 2>&1");
  EXPECT_TRUE(contains(probe, "codec_name=mjpeg")) << probe;
  EXPECT_TRUE(contains(probe, "width=64")) << probe;
  size_t at = probe.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << probe;
  // The offset 15 is the length of "nb_read_frames=". Two or more frames show that the parts
  // follow one another and can each be found by the demuxer.
  EXPECT_GE(atoi(probe.c_str() + at + 15), 2) << probe;
  unlink(file.c_str());
}

// Reads the binary stream off a socket: the head, then packets.
TEST(DispPicLive, BinaryStreamHasOneHeadLineThenPackets) {
  std::string all = fetch_display_pic("cam=3&txmode=binary&format=jpeg&duration=1");
  size_t head_end = all.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << all.substr(0, 200);
  std::string head = all.substr(0, head_end);
  EXPECT_TRUE(contains(head, "Content-type: video/ztlbinary; resolution=MED; width=64; height=48"))
      << head;
  std::string body = all.substr(head_end + 4);
  EXPECT_FALSE(contains(body, "video/ztlbinary")) << "the head stands once";
  EXPECT_FALSE(contains(body, "--0plm")) << "no boundaries in the binary stream";
  int packets = 0;
  for (const stream_packet &packet : packets_of(body)) {
    const uint8_t *p = packet.p;
    const uint32_t length = packet.length;
    EXPECT_EQ(p[0], LIVE_STREAM_KIND_JPEG);
    EXPECT_EQ(p[1], 2) << "channel = camera - 1";
    // This has to be an ASSERT: decoding a header from a shorter packet would read past its data.
    ASSERT_GE(length, PIC_HEADER_SIZE);
    pic_header h{};
    pic_header_decode(p + 6, &h);
    EXPECT_EQ(h.magic, PIC_HEADER_MAGIC);
    EXPECT_EQ(h.camera, 3u);
    EXPECT_EQ(h.width, 64);
    // The packet is exactly the picture header, its text and the scan data. The JPEG headers are
    // not sent, so a client has to rebuild them from the picture header.
    EXPECT_EQ(length, PIC_HEADER_SIZE + h.text_length + h.data_length);
    packets++;
  }
  EXPECT_GE(packets, 2);
}

TEST(DispPicLive, SequenceServesEachOfItsCamerasInTurn) {
  // Cameras 2 and 3; the default camera 1 is not served.
  std::string all = fetch_display_pic("seq=6&txmode=binary&format=jpeg&duration=1");
  ASSERT_TRUE(contains(all, "\r\n\r\n")) << "an answer with a head";
  std::string body = body_of(all);
  int per_channel[4] = {0, 0, 0, 0};
  // Any channel from 3 upwards is counted in the last slot, which keeps the index inside the array
  // and still exposes a stray camera.
  for (const stream_packet &packet : packets_of(body)) per_channel[packet.p[1] < 3 ? packet.p[1] : 3]++;
  EXPECT_EQ(per_channel[0], 0) << "camera 1 is not in the sequence";
  EXPECT_GE(per_channel[1], 1);
  EXPECT_GE(per_channel[2], 1);
  EXPECT_EQ(per_channel[3], 0) << "no other camera";
}

uint32_t image_heap_free() {
  heap_mgr_stats st{};
  return heap_mgr_get_stats(img_heap(), &st) == 0 ? st.available : 0;
}

TEST(DispPicLive, SessionsLeaveNoPictureBehind) {
  disp_pic_live_list_reset();
  // Requests left over from earlier tests still hold picture memory. Taking the baseline before
  // they are finished would make it too low, and the comparison for equality below would fail.
  ASSERT_TRUE(wait_for([] { return imgrequest_entries_in_use(-1) == 0; }, 3000));
  const uint32_t before = image_heap_free();
  std::vector<int> fds;
  // The four sessions cover a binary stream, a multipart stream, a camera sequence and a single
  // picture, as each of them has its own way to end.
  for (const char *query : {"cam=1&txmode=binary", "cam=2", "seq=3&format=jpeg", "cam=4&fields=1"}) {
    int fd = open_display_pic(query);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  char buffer[4096];
  // Having received something proves that each session was running; closing earlier could test
  // connections that never got as far as holding a picture.
  for (int fd : fds) ASSERT_GT(recv(fd, buffer, sizeof buffer, 0), 0) << "each session answered";
  for (int fd : fds) close(fd);
  // The server notices a closed connection in its own time, so the list and the heap are polled
  // instead of checked at once.
  EXPECT_TRUE(wait_for([] { return disp_pic_list_length() == 0; }, 3000));
  EXPECT_TRUE(wait_for([&] { return image_heap_free() == before; }, 3000))
      << before << " bytes free before, " << image_heap_free() << " after";
  char clients[64];
  disp_pic_client_list_text(clients, sizeof clients);
  EXPECT_STREQ(clients, "") << "every client reference given back";
}

TEST(DispPicLive, StreamEndsWhenTheViewerClosesWhileNoPictureComes) {
  disp_pic_live_list_reset();
  // Camera 20 is beyond the cameras of this unit: no picture ever comes.
  int fd = open_display_pic("cam=20");
  ASSERT_GE(fd, 0);
  // Without waiting for the entry to appear, the check after the close could pass at once on a
  // list that was still empty.
  ASSERT_TRUE(wait_for([] { return disp_pic_list_length() == 1; }, 3000));
  close(fd);
  EXPECT_TRUE(wait_for([] { return disp_pic_list_length() == 0; }, 3000));
}

// A read position over a string that it does not own; it has to live until the reader using it is
// closed.
struct byte_reader {
  const std::string *data;
  size_t pos;
};
int read_bytes(void *opaque, uint8_t *buffer, int length) {
  auto *r = static_cast<byte_reader *>(opaque);
  // The amount is cut to what remains, so the last read is short and each one after it returns 0,
  // the end of the data.
  size_t n = std::min(size_t(length), r->data->size() - r->pos);
  memcpy(buffer, r->data->data() + r->pos, n);
  r->pos += n;
  return int(n);
}

TEST(DispPicLive, BinaryStreamIsReadByThePictureStreamReader) {
  std::string all = fetch_display_pic("cam=2&txmode=binary&format=jpeg&duration=1");
  ASSERT_TRUE(contains(all, "\r\n\r\n")) << "an answer with a head";
  std::string body = body_of(all);
  byte_reader reader{&body, 0};
  ztpic_context *ctx = new ztpic_context{};
  ztpic_open(ctx, read_bytes, &reader, 0);
  ASSERT_EQ(ztpic_read_header(ctx), 0);
  int pictures = 0;
  // The limit of 100 keeps the test finite if the reader never reports an end; normally the first
  // non-zero result leaves the loop.
  for (int i = 0; i < 100; i++) {
    ztpic_packet packet{};
    if (ztpic_read_packet(ctx, &packet) != 0) break;
    ASSERT_NE(packet.header, nullptr);
    EXPECT_EQ(packet.header->camera, 2u);
    EXPECT_EQ(ctx->streams[packet.stream_index].width, 64);
    // The size is checked with ASSERT because the lines below index the first two bytes and the
    // last one.
    ASSERT_GE(packet.av->size, 4);
    EXPECT_EQ(packet.av->data[0], 0xFF);  // a whole JPEG rebuilt from the scan data
    EXPECT_EQ(packet.av->data[1], 0xD8);
    EXPECT_EQ(packet.av->data[packet.av->size - 1], 0xD9);
    // Each packet that was read successfully is given back before the next read, otherwise its
    // picture data would pile up.
    ztpic_packet_unref(&packet);
    pictures++;
  }
  ztpic_read_close(ctx);
  delete ctx;
  EXPECT_GE(pictures, 2);
}

TEST(DispPicLive, FailedCameraNoticeReachesAStreamingClient) {
  disp_pic_live_list_reset();
  int fd = open_display_pic("cam=4&txmode=binary&duration=2");
  ASSERT_GE(fd, 0);
  // The notice has to find a connection that is already listed; one that comes later would get it
  // from the saved mask instead, which is a different path.
  ASSERT_TRUE(wait_for([] { return disp_pic_list_length() == 1; }, 3000));
  disp_pic_send_camfail(4, 1);
  std::string all = read_all(fd, 4000);
  close(fd);
  // Marks the camera as working again. The failure is remembered for later connections, so a test
  // that opens camera 4 afterwards would otherwise receive this notice.
  disp_pic_send_camfail(4, 0);
  std::string body = all.substr(all.find("\r\n\r\n") + 4);
  bool found = false;
  for (const stream_packet &packet : packets_of(body)) {
    const uint8_t *p = packet.p;
    int w = 0, h = 0;
    // Ordinary pictures of camera 4 share channel 3, so the kind and the size of 352 x 256 are
    // what identify the notice. The JPEG starts at p + 6, behind the packet header.
    if (p[0] == LIVE_STREAM_KIND_JFIF && p[1] == 3 && jfif_img_get_size(p + 6, packet.length, &w, &h) >= 0 &&
        w == 352 && h == 256)
      found = true;
  }
  EXPECT_TRUE(found) << "the camera-fail picture as a JFIF packet of channel 3";
  EXPECT_TRUE(wait_for([] { return disp_pic_list_length() == 0; }, 3000)) << "session left the list";
}

}  // namespace
