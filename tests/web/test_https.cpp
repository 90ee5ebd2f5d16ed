// HTTPS: a per-unit certificate made on the first start, the same pages as
// plain HTTP for curl and openssl s_client, TLS 1.2 as the lowest version.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/secrets.h"
#include "web/https.h"
#include "web/realm.h"
#include "web/ztsock.h"
#include "web_test_support.h"

namespace {

using namespace web_test;

// Serves HTTPS connections on an ephemeral loopback port until stopped.
struct tls_server {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  tls_server() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener, 8);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int s = accept(listener, nullptr, nullptr);
        if (s < 0) continue;
        https_serve_connection(s, 0, nullptr);
        close(s);
      }
    });
  }
  ~tls_server() {
    stop = true;
    thread.join();
    close(listener);
  }
};

struct Https : testing::Test {
  std::string secrets_dir;
  void SetUp() override {
    char tmpl[] = "/tmp/unit-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    secrets_dir = tmpl;
    secrets_set_dir(secrets_dir.c_str());
    https_reset_for_test();
    https_set_drive_for_test("hdd0");
    // The pages of these tests lie under no realm.
    realm_clear();
    std::filesystem::remove(state().drive_dir + "/etc/server.pem");
  }
  void TearDown() override {
    https_reset_for_test();
    https_set_drive_for_test(nullptr);
    secrets_set_dir(nullptr);
    std::filesystem::remove_all(secrets_dir);
  }
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Https, FirstStartMakesAnEncryptedKeyAndLaterStartsReuseIt) {
  ASSERT_EQ(https_init(), 0);
  std::string pem = slurp(state().drive_dir + "/etc/server.pem");
  EXPECT_TRUE(contains(pem, "-----BEGIN CERTIFICATE-----")) << pem;
  EXPECT_TRUE(contains(pem, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) << pem;
  EXPECT_FALSE(contains(pem, "-----BEGIN PRIVATE KEY-----"));
  https_reset_for_test();
  ASSERT_EQ(https_init(), 0);
  EXPECT_EQ(slurp(state().drive_dir + "/etc/server.pem"), pem);
  // Without the pass phrase the key cannot be read, and HTTPS stays off.
  https_reset_for_test();
  secrets_remove("https_passphrase");
  EXPECT_EQ(https_init(), -1);
  EXPECT_EQ(https_initialised(), 0);
}

TEST_F(Https, SamePageAsPlainHttpAndOnlyModernTls) {
  if (!have_program("curl") || !have_program("openssl")) GTEST_SKIP() << "curl and openssl are needed";
  ASSERT_EQ(https_init(), 0);
  write_file("tls/page.html", "<p>over TLS</p>\n");
  tls_server server;
  std::string base = "https://127.0.0.1:" + std::to_string(server.port);
  std::string plain = run("curl -s --max-time 10 '" + url("/tls/page.html") + "'");
  std::string secure = run("curl -s -k --max-time 10 '" + base + "/tls/page.html'");
  EXPECT_EQ(plain, "<p>over TLS</p>\n");
  EXPECT_EQ(secure, plain);
  std::string client = run("printf 'GET /tls/page.html HTTP/1.0\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                           std::to_string(server.port) + " 2>/dev/null");
  EXPECT_TRUE(contains(client, "<p>over TLS</p>")) << client;
  EXPECT_TRUE(contains(client, "HTTP/1.0 200")) << client;
  std::string old = run("curl -s -k -o /dev/null -w '%{http_code}' --max-time 10 --tlsv1.0 --tls-max 1.1 '" +
                        base + "/tls/page.html'");
  EXPECT_EQ(old, "000");
  EXPECT_EQ(ztsock_ssl_bound_count(), 0);
}

TEST_F(Https, FailedHandshakeIsNeverServedAsPlainText) {
  ASSERT_EQ(https_init(), 0);
  write_file("tls/page.html", "<p>over TLS</p>\n");
  tls_server server;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(server.port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::string request = "GET /tls/page.html HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  std::string answer = read_all(fd, 5000);
  close(fd);
  EXPECT_FALSE(contains(answer, "over TLS")) << answer;
  EXPECT_FALSE(contains(answer, "HTTP/1.0 200")) << answer;
}

}  // namespace

namespace {

TEST(TlsSessionMap, HoldsAtMost128SessionsAndFreesThem) {
  // Entries are only stored by the map, never used here.
  SSL *session = reinterpret_cast<SSL *>(0x1000);
  BIO *chain = reinterpret_cast<BIO *>(0x2000);
  for (int i = 0; i < ZTSOCK_SSL_MAP_SIZE; ++i) ASSERT_EQ(sock_assign_ssl(5000 + i, session, chain), 0) << i;
  EXPECT_EQ(sock_assign_ssl(6000, session, chain), -1);
  EXPECT_EQ(ztsock_ssl_bound_count(), ZTSOCK_SSL_MAP_SIZE);
  EXPECT_EQ(sock_remove_ssl(6000), -1);
  for (int i = 0; i < ZTSOCK_SSL_MAP_SIZE; ++i) EXPECT_EQ(sock_remove_ssl(5000 + i), 0) << i;
  EXPECT_EQ(ztsock_ssl_bound_count(), 0);
}

}  // namespace
