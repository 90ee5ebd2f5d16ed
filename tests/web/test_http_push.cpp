// Server push: the stream bytes seen by curl and a raw client, pacing, a
// client that stops reading, and packet mode over real TCP and UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/web_test_support.h"
#include "web/http_push.h"
#include "web/webapi.h"
#include "web/webproc.h"

using namespace web_test;

namespace {

const std::string B = "\n--0plm(Orvan-Connected:Server-Push:Boundary-String)1qaz\n";
const std::string FINAL = "\n--0plm(Orvan-Connected:Server-Push:Boundary-String)1qaz--\n";
const std::string STREAM_HEADER =
    "HTTP/1.0 200 Document follows\r\nServer: ZTL-Web\r\nContent-type: "
    "multipart/x-mixed-replace;boundary=0plm(Orvan-Connected:Server-Push:Boundary-String)1qaz"
    "\r\n\r\n";

std::string part(const std::string &data, const char *type = "image/jpeg") {
  char length[16];
  snprintf(length, sizeof length, "%06zu", data.size());
  return B + "HTTP/1.0 200 Document follows\r\nServer: ZTL-Web\r\nContent-type: " + type +
         "\r\nContent-length: " + length + "\r\n\r\n" + data;
}

std::atomic<int> g_push_result{0};
std::atomic<uint32_t> g_push_sleeps{0};
std::atomic<int> g_flood_done{0};

// test_push.cgi: parts, size, suppress, rate, mode (0 one part per call,
// 1 pieces through http_push_data).
void test_push_cgi(int sock, int argc, char **argv) {
  if (argc < 5) return;
  int parts = atoi(argv[0]), size = atoi(argv[1]);
  push_context *c = http_begin_controlled_push(sock, atoi(argv[3]), 0, atoi(argv[2]), 0);
  if (c == nullptr) return;
  int result = 0;
  for (int i = 0; i < parts && result >= 0; i++) {
    std::string data(size_t(size), char('a' + i % 26));
    if (atoi(argv[4]) == 1) {
      const void *pieces[3] = {data.data(), "", data.data()};
      int lengths[3] = {size / 2, 0, size - size / 2};
      result = http_push_data(c, pieces, lengths, 3, "text/plain");
    } else {
      result = controlled_push_data(c, data.data(), size, "image/jpeg", -1);
    }
  }
  g_push_sleeps = c->sleeps;
  g_push_result = result;
  http_end_controlled_push(c);
}

// test_flood.cgi: pushes 64 KiB parts until a write fails.
void test_flood_cgi(int sock, int, char **) {
  push_context *c = http_begin_controlled_push(sock, 0, 0, 0, 0);
  std::string data(65536, 'f');
  for (int i = 0; i < 100000; i++)
    if (controlled_push_data(c, data.data(), int(data.size()), "image/jpeg", -1) != 0) break;
  http_end_controlled_push(c);
  g_flood_done = 1;
}

void ensure_push_functions() {
  static const char *names[] = {"parts", "size", "suppress", "rate", "mode", nullptr};
  static const char *defaults[] = {"3", "5", "0", "0", "0", nullptr};
  static const char *none[] = {nullptr};
  if (webproc_find_function("test_push.cgi") == nullptr) {
    ASSERT_EQ(webproc_register_cgi("test_push.cgi", test_push_cgi, names, defaults), 0);
  }
  if (webproc_find_function("test_flood.cgi") == nullptr) {
    ASSERT_EQ(webproc_register_cgi("test_flood.cgi", test_flood_cgi, none, none), 0);
  }
}

// A connected loopback TCP pair: [0] the server side, [1] the viewer.
struct tcp_pair {
  int fd[2] = {-1, -1};
  tcp_pair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
    fd[1] = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd[1], reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    fd[0] = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~tcp_pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// A UDP socket on 127.0.0.1 whose datagrams a thread collects.
struct udp_viewer {
  int fd;
  int port = 0;
  std::mutex lock;
  std::vector<std::string> datagrams;
  std::atomic<bool> stop{false};
  std::thread reader;
  udp_viewer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    port = ntohs(a.sin_port);
    reader = std::thread([this] {
      char buffer[70000];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> guard(lock);
        datagrams.emplace_back(buffer, size_t(n));
      }
    });
  }
  ~udp_viewer() {
    stop = true;
    reader.join();
    close(fd);
  }
  // Waits until count datagrams have come (bounded), returns them.
  std::vector<std::string> wait(size_t count) {
    wait_for([&] {
      std::lock_guard<std::mutex> guard(lock);
      return datagrams.size() >= count;
    });
    os_nanosleep(0, 20000000);  // anything beyond count
    std::lock_guard<std::mutex> guard(lock);
    return datagrams;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock);
    datagrams.clear();
  }
};

int count_header(const std::vector<std::string> &datagrams, int image, int packet) {
  int n = 0;
  for (const std::string &d : datagrams)
    if (d.size() >= 2 && uint8_t(d[0]) == image && uint8_t(d[1]) == packet) n++;
  return n;
}

}  // namespace

TEST(WebPushStream, CurlSeesTheExactMultipartBytes) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  ensure_push_functions();
  std::string body = run("curl -s -N --max-time 10 '" + url("/test_push.cgi?parts=3&size=5") + "'");
  EXPECT_EQ(body, part("aaaaa") + part("bbbbb") + part("ccccc") + FINAL);
  std::string raw = http_get("/test_push.cgi?parts=2&size=3");
  EXPECT_EQ(raw, STREAM_HEADER + part("aaa") + part("bbb") + FINAL);
  EXPECT_EQ(g_push_result, 0);
}

TEST(WebPushStream, PiecesMakeOnePartWithTheirSummedLength) {
  ensure_push_functions();
  std::string raw = http_get("/test_push.cgi?parts=1&size=7&mode=1");
  EXPECT_EQ(raw, STREAM_HEADER + part("aaaaaaa", "text/plain") + FINAL);
  EXPECT_EQ(g_push_result, 7);
}

TEST(WebPushStream, SuppressedBoundariesSendOnlyTheData) {
  ensure_push_functions();
  EXPECT_EQ(http_get("/test_push.cgi?parts=3&size=4&suppress=1"), "aaaabbbbcccc");
}

TEST(WebPushStream, HeadGetsTheStreamHeaderAndThePushEnds) {
  ensure_push_functions();
  g_push_result = 0;
  uint32_t start = timerfn_get_ms();
  EXPECT_EQ(http_raw("HEAD /test_push.cgi?parts=1000000&size=10 HTTP/1.0\r\n\r\n"), STREAM_HEADER);
  EXPECT_TRUE(wait_for([] { return g_push_result < 0; }, 5000));
  EXPECT_LT(timerfn_get_ms() - start, 5000u);
}

TEST(WebPushStream, PacingSleepsAndAnUnpacedPushNever) {
  ensure_push_functions();
  http_get("/test_push.cgi?parts=4&size=100");
  EXPECT_EQ(g_push_sleeps, 0u);
  uint32_t start = timerfn_get_ms();
  // 1000 bytes at 80000 bit/s: about 101 ms between parts.
  std::string raw = http_get("/test_push.cgi?parts=4&size=1000&rate=80000");
  uint32_t elapsed = timerfn_get_ms() - start;
  EXPECT_EQ(raw.size(),
            STREAM_HEADER.size() + 4 * part(std::string(1000, 'x')).size() + FINAL.size());
  EXPECT_GT(g_push_sleeps, 1u);
  EXPECT_GE(elapsed, 250u);
  EXPECT_LT(elapsed, 3000u);
}

TEST(WebPushStream, AClientThatStopsReadingIsDroppedWithoutStallingOthers) {
  ensure_push_functions();
  write_file("index.html", "<p>home</p>\n");
  int saved = http_push_send_timeout_ms;
  http_push_send_timeout_ms = 300;
  g_flood_done = 0;
  int stalled = connect_server();
  ASSERT_GE(stalled, 0);
  const char request[] = "GET /test_flood.cgi HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(stalled, request, sizeof request - 1, 0), ssize_t(sizeof request - 1));
  os_nanosleep(0, 100000000);  // the flood fills the buffers
  for (int i = 0; i < 5; i++) {
    uint32_t start = timerfn_get_ms();
    EXPECT_EQ(body_of(http_get("/index.html")), "<p>home</p>\n");
    EXPECT_LT(timerfn_get_ms() - start, 1000u);
  }
  EXPECT_TRUE(wait_for([] { return g_flood_done == 1; }, 10000));
  close(stalled);
  http_push_send_timeout_ms = saved;
}

TEST(WebPushPacket, ImageNumbersWrapAfter127) {
  tcp_pair tcp;
  udp_viewer viewer;
  push_context *c = http_begin_controlled_push(tcp.fd[0], 0, 10, 0, viewer.port);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 129; i++) ASSERT_EQ(controlled_push_data(c, "12345", 5, "x", -1), 0);
  std::vector<std::string> got = viewer.wait(129);
  ASSERT_EQ(got.size(), 129u);
  for (int i = 0; i < 129; i++) {
    EXPECT_EQ(uint8_t(got[size_t(i)][0]), i % 128) << i;
    EXPECT_EQ(uint8_t(got[size_t(i)][1]), 0) << i;
    EXPECT_EQ(got[size_t(i)].substr(2), "12345");
  }
  EXPECT_EQ(http_end_controlled_push(c), 0);
}

TEST(WebPushPacket, ResendsComeFromTheLast40Packets) {
  tcp_pair tcp;
  udp_viewer viewer;
  push_context *c = http_begin_controlled_push(tcp.fd[0], 0, 10, 0, viewer.port);
  ASSERT_NE(c, nullptr);
  std::string image(450, 'p');  // 45 packets of image 0
  ASSERT_EQ(controlled_push_data(c, image.data(), int(image.size()), "x", -1), 0);
  ASSERT_EQ(viewer.wait(45).size(), 45u);
  // When the first request is read, image 1's first packet has gone out
  // too: packet 4 of image 0 is then 41 packets back, out of the ring;
  // packet 10 is still in it.
  const uint8_t requests[] = {0, 4, 0, 10, 0x80, 0};
  ASSERT_EQ(send(tcp.fd[1], requests, sizeof requests, 0), ssize_t(sizeof requests));
  std::string next(40, 'q');  // image 1: 4 packets, 3 requests read
  ASSERT_EQ(controlled_push_data(c, next.data(), int(next.size()), "x", -1), 0);
  std::vector<std::string> got = viewer.wait(50);
  EXPECT_EQ(count_header(got, 0, 4), 1);
  EXPECT_EQ(count_header(got, 0, 10), 2);
  EXPECT_EQ(count_header(got, 1, 3), 1);
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(c->no_keepalive_count, 1);
  http_end_controlled_push(c);
}

TEST(WebPushPacket, AViewerThatSendsNoRequestsEndsThePush) {
  tcp_pair tcp;
  udp_viewer viewer;
  push_context *c = http_begin_controlled_push(tcp.fd[0], 0, 10, 0, viewer.port);
  ASSERT_NE(c, nullptr);
  std::string image(2000, 'k');
  EXPECT_LT(controlled_push_data(c, image.data(), int(image.size()), "x", -1), 0);
  EXPECT_EQ(viewer.wait(101).size(), 101u);
  http_end_controlled_push(c);
}

TEST(WebPushPacket, ALocalPortIsOfferedAndTheViewersDatagramFixesThePeer) {
  tcp_pair tcp;
  udp_viewer viewer;
  std::thread viewer_side([&] {
    uint8_t port[2];
    ASSERT_EQ(recv(tcp.fd[1], port, 2, MSG_WAITALL), 2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port[0] << 8 | port[1]));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(viewer.fd, "hi", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  });
  push_context *c = http_begin_controlled_push(tcp.fd[0], 0, 0, 0, -1);
  viewer_side.join();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(controlled_push_data(c, "data", 4, "x", -1), 0);
  std::vector<std::string> got = viewer.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string("\0\0data", 6));
  http_end_controlled_push(c);
}

TEST(WebPushPacket, BadArgumentsAreRefused) {
  tcp_pair tcp;
  EXPECT_EQ(http_begin_controlled_push(tcp.fd[0], -1, 0, 0, 0), nullptr);
  EXPECT_EQ(http_begin_controlled_push(tcp.fd[0], 0, HTTP_PUSH_PACKET_MAX + 1, 0, 0), nullptr);
  EXPECT_EQ(controlled_push_data(nullptr, "x", 1, "x", -1), -1);
  EXPECT_EQ(http_end_controlled_push(nullptr), -1);
}
