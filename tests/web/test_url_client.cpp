// The HTTP client against python3's http.server and against small loopback
// servers that ask for Basic or Digest, or fall silent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/os/timerfn.h"
#include "web/url_client.h"
#include "web_test_support.h"

namespace {

using namespace web_test;

int listen_loopback(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(fd, 8);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads one request head (up to the blank line), bounded.
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1 || recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

// A server that answers each connection with reply(request index, head).
struct script_server {
  int listener = -1, port = 0;
  std::vector<std::string> heads;
  std::thread thread;
  script_server(int connections, std::function<std::string(int, const std::string &)> reply) {
    listener = listen_loopback(&port);
    thread = std::thread([this, connections, reply] {
      for (int i = 0; i < connections; i++) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int s = accept(listener, nullptr, nullptr);
        std::string head = read_head(s);
        heads.push_back(head);
        std::string answer = reply(i, head);
        send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (answer.find("SILENT") == std::string::npos) {
          shutdown(s, SHUT_WR);
          usleep(50000);
        } else {
          usleep(1500000);
        }
        close(s);
      }
    });
  }
  ~script_server() {
    thread.join();
    close(listener);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

struct UrlClient : testing::Test {
  void SetUp() override {
    url_reset_for_test();
    ASSERT_EQ(url_load_profiles(), 1);
  }
  void TearDown() override { url_reset_for_test(); }
};

std::string md5_hex(const std::string &text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  char out[40];
  for (unsigned i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return std::string(out, 2 * n);
}

std::string field(const std::string &head, const std::string &name) {
  size_t at = head.find(name + "=\"");
  if (at == std::string::npos) {
    at = head.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    return head.substr(at, head.find_first_of(", \r", at) - at);
  }
  at += name.size() + 2;
  return head.substr(at, head.find('"', at) - at);
}

TEST_F(UrlClient, FetchesFromPythonHttpServer) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is needed";
  char tmpl[] = "/tmp/unit-url-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string body(100000, 'x');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = char('a' + i % 26);
  std::ofstream(dir + "/pic.bin", std::ios::binary) << body << "END\r\nmore";
  int port = 0;
  close(listen_loopback(&port));
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
           "--directory", dir.c_str(), (char *)nullptr);
    _exit(127);
  }
  int h = url_new();
  ASSERT_GE(h, 0);
  std::string where = "127.0.0.1:" + std::to_string(port);
  int rc = -1;
  for (int i = 0; i < 100 && rc != 0; i++) {
    rc = url_http_get(h, where.c_str(), "pic.bin");
    if (rc != 0) usleep(50000);
  }
  ASSERT_EQ(rc, 0);
  // The header lines are left to the caller.
  std::vector<char> line(4096);
  int n;
  while ((n = url_recv_until_pair(h, line.data(), int(line.size()), '\r', '\n')) > 2) {
  }
  ASSERT_EQ(n, 2);
  std::vector<char> got(body.size());
  EXPECT_EQ(url_read(h, got.data(), int(got.size())), int(body.size()));
  EXPECT_EQ(std::string(got.begin(), got.end()), body);
  std::vector<char> tail(64);
  EXPECT_EQ(url_recv_until_string(h, tail.data(), int(tail.size()), "\r\n"), 5);
  EXPECT_EQ(std::string(tail.data(), 5), "END\r\n");
  // The stream's end is a failed read, not a wait.
  uint32_t start = timerfn_get_ms();
  EXPECT_EQ(url_recv_until_string(h, tail.data(), int(tail.size()), "\r\n"), -1);
  EXPECT_LT(timerfn_elapsed_ms(start), 5000u);
  // A missing page fails.
  EXPECT_EQ(url_http_get(h, where.c_str(), "missing.bin"), -1);
  EXPECT_EQ(close_url(h), 0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(UrlClient, RequestCarriesHostAndPort) {
  script_server server(1, [](int, const std::string &) { return std::string("HTTP/1.0 204 No Content\r\n\r\n"); });
  int h = url_new();
  ASSERT_EQ(url_http_get(h, server.address().c_str(), "a/b.cgi?x=1"), 0);
  close_url(h);
  server.thread.join();
  server.thread = std::thread([] {});
  ASSERT_EQ(server.heads.size(), 1u);
  EXPECT_EQ(server.heads[0].rfind("GET /a/b.cgi?x=1 HTTP/1.0\r\n", 0), 0u) << server.heads[0];
  EXPECT_TRUE(contains(server.heads[0], "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n"));
}

TEST_F(UrlClient, BasicChallengeAnsweredOnlyWhenTheProfileAllowsIt) {
  auto reply = [](int i, const std::string &head) {
    if (i == 0 || head.find("Authorization: Basic ") == std::string::npos)
      return std::string("HTTP/1.0 401 Unauthorized\r\nwww-authenticate: Basic realm=\"cam\"\r\n\r\n");
    return std::string("HTTP/1.0 200 OK\r\n\r\nbody");
  };
  {
    script_server server(2, reply);
    ASSERT_EQ(url_add_profile("", "127.0.0.1", "viewer", "s3cret", 1), 1);
    int h = url_new();
    EXPECT_EQ(url_http_get(h, server.address().c_str(), "pic.jpg"), 0);
    close_url(h);
    server.thread.join();
    server.thread = std::thread([] {});
    ASSERT_EQ(server.heads.size(), 2u);
    EXPECT_TRUE(contains(server.heads[1], "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n")) << server.heads[1];
    EXPECT_TRUE(contains(server.heads[1], "Host: 127.0.0.1:")) << server.heads[1];
  }
  {
    // Without "basic" in the profile the password is never sent.
    script_server server(1, reply);
    ASSERT_EQ(url_add_profile("", "127.0.0.1", "viewer", "s3cret", 0), 1);
    int h = url_new();
    EXPECT_EQ(url_http_get(h, server.address().c_str(), "pic.jpg"), -1);
    close_url(h);
  }
}

TEST_F(UrlClient, DigestChallengeAnsweredAndASecondRefusalEnds) {
  const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  auto reply = [&](int i, const std::string &head) {
    if (i == 0)
      return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"unit\", qop=\"auth\", nonce=\"" +
             nonce + "\", opaque=\"5ccc069c\"\r\n\r\n";
    std::string ha1 = md5_hex("viewer:unit:s3cret"), ha2 = md5_hex("GET:/pic.jpg");
    std::string want = md5_hex(ha1 + ":" + nonce + ":" + field(head, "nc") + ":" + field(head, "cnonce") +
                               ":auth:" + ha2);
    if (field(head, "response") == want && field(head, "uri") == "/pic.jpg" && field(head, "opaque") == "5ccc069c")
      return std::string("HTTP/1.0 200 OK\r\n\r\n");
    return std::string("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"unit\", nonce=\"x\"\r\n\r\n");
  };
  ASSERT_EQ(url_add_profile("", "127.0.0.1", "viewer", "s3cret", 0), 1);
  {
    script_server server(2, reply);
    int h = url_new();
    EXPECT_EQ(url_http_get(h, server.address().c_str(), "pic.jpg"), 0);
    close_url(h);
  }
  {
    ASSERT_EQ(url_add_profile("", "127.0.0.1", "viewer", "wrong", 0), 1);
    script_server server(2, reply);
    int h = url_new();
    EXPECT_EQ(url_http_get(h, server.address().c_str(), "pic.jpg"), -1);
    close_url(h);
  }
}

TEST_F(UrlClient, SilentPeerTimesOut) {
  script_server server(1, [](int, const std::string &) { return std::string("HTTP/1.0 200 OK\r\n\r\nSILENT"); });
  int h = url_new();
  ASSERT_EQ(url_http_get(h, server.address().c_str(), "stream"), 0);
  std::vector<char> line(256);
  ASSERT_EQ(url_recv_until_pair(h, line.data(), int(line.size()), '\r', '\n'), 2);
  char six[6];
  ASSERT_EQ(url_read(h, six, 6), 6);
  EXPECT_EQ(url_ioctl(h, 9, 30), 0);  // 0.3 s
  uint32_t start = timerfn_get_ms();
  char more[16];
  EXPECT_EQ(url_read(h, more, sizeof more), -1);
  EXPECT_LT(timerfn_elapsed_ms(start), 5000u);
  close_url(h);
}

TEST_F(UrlClient, HandlesAndProfiles) {
  std::vector<int> handles;
  for (int i = 0; i < URL_HANDLES; i++) {
    int h = url_new();
    ASSERT_GE(h, 0);
    handles.push_back(h);
  }
  errno = 0;
  EXPECT_EQ(url_new(), -1);
  EXPECT_EQ(errno, EMFILE);
  for (int h : handles) EXPECT_EQ(close_url(h), 0);
  EXPECT_EQ(close_url(100), -1);
  EXPECT_EQ(url_parse_profile_line("# cam1 10.0.0.1 u p"), 0);
  EXPECT_EQ(url_parse_profile_line("cam1 10.0.0.1 u"), 0);
  EXPECT_EQ(url_parse_profile_line("cam1 10.0.0.1 u p"), 1);
  EXPECT_EQ(url_parse_profile_line("cam2 10.0.0.1 u2 p2 basic"), 1);
  const char *user = nullptr, *password = nullptr;
  ASSERT_EQ(url_profile_credentials("10.0.0.1", &user, &password), 1);
  EXPECT_STREQ(user, "u2");
  EXPECT_STREQ(password, "p2");
  EXPECT_EQ(url_find_profile("10.0.0.1")->allow_basic, 1);
  EXPECT_EQ(url_profile_credentials("10.0.0.2", &user, &password), 0);
  // A pair reader stops at its bound.
  script_server server(1, [](int, const std::string &) { return std::string("HTTP/1.0 200 OK\r\n\r\n0123456789"); });
  int h = url_new();
  ASSERT_EQ(url_http_get(h, server.address().c_str(), "x"), 0);
  char small[4];
  ASSERT_EQ(url_recv_until_pair(h, small, 4, '\r', '\n'), 2);
  EXPECT_EQ(url_recv_until_pair(h, small, 4, 0xFF, 0xD9), -2);
  close_url(h);
}

}  // namespace
