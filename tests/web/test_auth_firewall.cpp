// The IP firewall's address and port checks, its event ring and its
// settings file.
#include <algorithm>
#include <iterator>
#include <string>

#include "tests/web/web_test_support.h"
#include "web/firewall.h"

using namespace web_test;

namespace {

constexpr uint32_t ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

std::string read_drive(const std::string &relative) {
  std::ifstream in(state().drive_dir + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WebFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    firewall_reset();
    firewall_set_active(1);
    run("rm -rf '" + state().drive_dir + "/fw'");
    mkdir((state().drive_dir + "/fw").c_str(), 0755);
  }
  void TearDown() override {
    firewall_reset();
    run("rm -rf '" + state().drive_dir + "/fw'");
  }
};

}  // namespace

TEST_F(WebFirewall, DefaultsAcceptEverything) {
  EXPECT_EQ(firewall_check_address(ip(10, 9, 8, 7)), 0);
  EXPECT_EQ(firewall_check_tcp_port(1234, ip(10, 9, 8, 7)), 0);
  EXPECT_EQ(firewall_log_text(), "Firewall log\r\n");
}

TEST_F(WebFirewall, OnlyTheOpenAddressesGetInAndRefusalsAreLogged) {
  ASSERT_EQ(firewall_set_open_ip(0, "127.0.0.1/32"), 0);
  EXPECT_EQ(firewall_check_address(ip(127, 0, 0, 1)), 0);
  EXPECT_EQ(firewall_check_address(ip(127, 0, 0, 2)), -1);
  std::string log = firewall_log_text();
  EXPECT_TRUE(contains(log, " UTC: rejecting IP address 127.0.0.2\r\n")) << log;
  // While inactive every check accepts.
  firewall_set_active(0);
  EXPECT_EQ(firewall_check_address(ip(127, 0, 0, 2)), 0);
}

TEST_F(WebFirewall, AddressTextsWithPrefixes) {
  struct row {
    const char *text;
    int result;
    const char *address;  // check of this source
    int accepted;
  } rows[] = {{"10.1.2.3/8", 0, "10.200.0.1", 0},    {"10.1.2.3/33", -1, "10.200.0.1", 0},
              {"10.1.2.3/-1", -1, "10.200.0.1", 0},  {"300.1.2.3", -1, "10.200.0.1", 0},
              {"10.1.2.3x", -1, "10.200.0.1", 0},    {"192.168.1.9/24", 0, "192.168.1.200", 0},
              {"192.168.1.9/24", 0, "192.168.2.1", -1}};
  for (const row &c : rows) {
    firewall_reset();
    firewall_set_active(1);
    EXPECT_EQ(firewall_set_open_ip(0, c.text), c.result) << c.text;
    unsigned a, b, cc, d;
    ASSERT_EQ(sscanf(c.address, "%u.%u.%u.%u", &a, &b, &cc, &d), 4);
    EXPECT_EQ(firewall_check_address(ip(int(a), int(b), int(cc), int(d))), c.accepted)
        << c.text << " " << c.address;
  }
  firewall_reset();
  ASSERT_EQ(firewall_set_open_ip(0, "10.1.2.3/8"), 0);
  ASSERT_EQ(firewall_save("/hdd0/fw/firewall.dat"), 0);
  std::string file = read_drive("fw/firewall.dat");
  EXPECT_EQ(file.compare(0, 17, "open_ip=10.0.0.0,"), 0) << file.substr(0, 40);
  EXPECT_TRUE(contains(file, "\nsubnet=255.0.0.0,"));
}

TEST_F(WebFirewall, TcpPortsOutsideTheUserRangesAreRefused) {
  ASSERT_EQ(firewall_set_tcp_range(0, 80, 80), 0);
  ASSERT_EQ(firewall_set_tcp_range(1, 0, 23), 0);
  EXPECT_EQ(firewall_check_tcp_port(80, ip(10, 0, 0, 1)), 0);
  EXPECT_EQ(firewall_check_tcp_port(5, ip(10, 0, 0, 1)), 0);
  EXPECT_EQ(firewall_check_tcp_port(81, ip(10, 0, 0, 1)), -1);
  EXPECT_EQ(firewall_check_tcp_port(81, ip(127, 0, 0, 1)), 0);
  EXPECT_TRUE(contains(firewall_log_text(), "block TCP to port 81 from 10.0.0.1\r\n"));
}

TEST_F(WebFirewall, TheSettingsFileRoundTripsAndALostFileFallsBackToTheLastGoodCopy) {
  ASSERT_EQ(firewall_set_open_ip(0, "192.168.1.0/24"), 0);
  ASSERT_EQ(firewall_set_open_ip(1, "127.0.0.1/32"), 0);
  ASSERT_EQ(firewall_set_tcp_range(0, 80, 443), 0);
  const char *path = "/hdd0/fw/firewall.dat";
  ASSERT_EQ(firewall_save(path), 0);
  std::string first = read_drive("fw/firewall.dat");
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 8);
  EXPECT_TRUE(contains(first, "\nport_service_quota=8\nping_response=1\n"));
  firewall_reset();
  ASSERT_EQ(firewall_load(path), 0);
  ASSERT_EQ(firewall_save(path), 0);
  EXPECT_EQ(read_drive("fw/firewall.dat"), first);
  // The previous file is kept; a lost or damaged file falls back to it.
  ASSERT_EQ(firewall_set_open_ip(0, "10.0.0.0/8"), 0);
  ASSERT_EQ(firewall_save(path), 0);
  EXPECT_EQ(read_drive("fw/firewall.dat.bak"), first);
  write_file("fw/firewall.dat", "open_ip=1.2.3.4,\ngarbage");
  firewall_reset();
  firewall_set_active(1);
  ASSERT_EQ(firewall_load(path), 0);
  EXPECT_EQ(firewall_check_address(ip(192, 168, 1, 7)), 0);
  EXPECT_EQ(firewall_check_address(ip(10, 1, 1, 1)), -1);
  unlink((state().drive_dir + "/fw/firewall.dat").c_str());
  firewall_reset();
  firewall_set_active(1);
  ASSERT_EQ(firewall_load(path), 0);
  EXPECT_EQ(firewall_check_address(ip(10, 1, 1, 1)), -1);
  EXPECT_EQ(firewall_check_address(ip(127, 0, 0, 1)), 0);
}
