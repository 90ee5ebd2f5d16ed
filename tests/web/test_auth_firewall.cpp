// The IP firewall's address and port checks, its event ring and its
// settings file.
#include <algorithm>
#include <iterator>
#include <string>

#include "tests/web/web_test_support.h"
#include "config/sys_vars.h"
#include "web/firewall.h"
#include "web/realm.h"

using namespace web_test;

namespace {

// The first number lands in the highest byte, so ip(10, 0, 0, 1) is 0x0A000001. The cast comes
// before the shift because shifting an int of 128 or more by 24 would overflow it.
constexpr uint32_t ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// A missing file reads as an empty string, so comparisons with expected content fail instead of
// stopping the test.
std::string read_drive(const std::string &relative) {
  std::ifstream in(state().drive_dir + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The firewall's tables and log are global, so they are reset on both sides of a test. The tests
// that reset in between switch the firewall on again before checking addresses, as checks on an
// inactive firewall accept everything.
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
  // The heading alone shows that the two accepted checks left no entry in the log.
  EXPECT_EQ(firewall_log_text(), "Firewall log\r\n");
}

TEST_F(WebFirewall, OnlyTheOpenAddressesGetInAndRefusalsAreLogged) {
  // A /32 prefix opens exactly one address. Setting the first entry turns the default of accepting
  // everybody into a list of permitted sources.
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
  // Ranges include both ends, and a port passes if one of the ranges holds it: 5 lies in 0-23
  // though not in 80-80.
  ASSERT_EQ(firewall_set_tcp_range(1, 0, 23), 0);
  EXPECT_EQ(firewall_check_tcp_port(80, ip(10, 0, 0, 1)), 0);
  EXPECT_EQ(firewall_check_tcp_port(5, ip(10, 0, 0, 1)), 0);
  EXPECT_EQ(firewall_check_tcp_port(81, ip(10, 0, 0, 1)), -1);
  // Loopback passes on the same closed port that was just refused to 10.0.0.1.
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
  // The reset empties the settings, so the second save can match the first only if the load
  // brought everything back.
  firewall_reset();
  ASSERT_EQ(firewall_load(path), 0);
  ASSERT_EQ(firewall_save(path), 0);
  EXPECT_EQ(read_drive("fw/firewall.dat"), first);
  // The previous file is kept; a lost or damaged file falls back to it.
  ASSERT_EQ(firewall_set_open_ip(0, "10.0.0.0/8"), 0);
  ASSERT_EQ(firewall_save(path), 0);
  EXPECT_EQ(read_drive("fw/firewall.dat.bak"), first);
  // The damaged file starts with a well-formed entry. It must not be applied in part, so the
  // checks below expect the addresses of the backup.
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

namespace {

TEST_F(WebFirewall, UdpPortsFollowTheUserAndSystemRanges) {
  // Without a table every datagram is accepted.
  EXPECT_EQ(firewall_check_udp_port(6000, 1, ip(10, 0, 0, 1)), 0);
  ASSERT_EQ(firewall_set_udp_range(0, 5000, 5010), 0);
  // UDP checks use a table built from the ranges, so the table is rebuilt here before the new
  // range is tested.
  firewall_rebuild_now();
  // Groups are a bit mask, and both the lowest and the highest bit work. Both ends of the range
  // are open and 5011 is just outside it. A datagram with no group bit is refused even on the open
  // port 5005.
  struct row {
    int port;
    uint32_t groups;
    int result;
  } rows[] = {{5000, 1, 0}, {5010, 0x80000000u, 0}, {5011, 1, -1}, {6000, 1, -1}, {5005, 0, -1}};
  for (const row &r : rows)
    EXPECT_EQ(firewall_check_udp_port(r.port, r.groups, ip(10, 0, 0, 1)), r.result) << r.port;
  EXPECT_TRUE(contains(firewall_log_text(), "block UDP to port 6000 from 10.0.0.1\r\n"));
  // A service opens its port at run time and closes it again.
  EXPECT_EQ(firewall_open_udp_port(7000, 1), 0);
  // The port is already open, so a second request gives -1 and adds nothing.
  EXPECT_EQ(firewall_open_udp_port(7000, 1), -1);
  EXPECT_EQ(firewall_open_udp_port(5003, 1), -1);  // inside a user range
  EXPECT_EQ(firewall_check_udp_port(7000, 1, ip(10, 0, 0, 1)), 0);
  firewall_remove_udp_port(7000);
  // After a removal the table has to be rebuilt before the check sees the port closed.
  firewall_rebuild_now();
  EXPECT_EQ(firewall_check_udp_port(7000, 1, ip(10, 0, 0, 1)), -1);
  std::string log = firewall_log_text();
  EXPECT_TRUE(contains(log, "opening UDP port 7000\r\n")) << log;
  EXPECT_TRUE(contains(log, "closing UDP port 7000\r\n")) << log;
}

TEST_F(WebFirewall, SystemPortsFillUpAndCloseInOrder) {
  // No user ranges: nothing needs opening.
  EXPECT_EQ(firewall_open_tcp_port(8000, 0), -1);
  // One user range is enough to close the other ports, and from then on a system port has
  // something to open.
  ASSERT_EQ(firewall_set_tcp_range(0, 80, 80), 0);
  for (int i = 0; i < FIREWALL_ENTRIES; i++) ASSERT_EQ(firewall_open_tcp_port(9000 + i, 0), i);
  // A full table gives -2, which differs from the -1 returned when no opening was needed.
  EXPECT_EQ(firewall_open_tcp_port(9999, 0), -2);
  EXPECT_EQ(firewall_check_tcp_port(9010, ip(10, 0, 0, 1)), 0);
  firewall_remove_tcp_port(9010);
  EXPECT_EQ(firewall_check_tcp_port(9010, ip(10, 0, 0, 1)), -1);
  // Removing 9010 moves the later entries down one slot, and its neighbour must survive the move.
  EXPECT_EQ(firewall_check_tcp_port(9011, ip(10, 0, 0, 1)), 0);
  // The freed slot is at the end of the moved-down table.
  EXPECT_EQ(firewall_open_tcp_port(9999, 0), FIREWALL_ENTRIES - 1);
  std::string before = firewall_log_text();
  firewall_remove_tcp_port(12345);  // not open: nothing is logged
  EXPECT_EQ(firewall_log_text(), before);
  std::string status = firewall_status_text();
  EXPECT_TRUE(contains(status, "Open TCP ports (User)\r\n80 - 80\r\n")) << status;
  EXPECT_TRUE(contains(status, "Open TCP ports (System)\r\n9000 - 9000\r\n")) << status;
}

TEST_F(WebFirewall, ServiceGroupsOnlyReachTheirPorts) {
  firewall_set_tcp_services(1u << 3, 1);
  firewall_add_tcp_service(1u << 3, 80);
  EXPECT_EQ(firewall_check_tcp_service(80, 1u << 3), 0);
  EXPECT_EQ(firewall_check_tcp_service(81, 1u << 3), -1);
  // Group 4 was not switched on above, so the port list of group 3 does not limit it.
  EXPECT_EQ(firewall_check_tcp_service(81, 1u << 4), 0);  // not service-firewalled
  EXPECT_TRUE(contains(firewall_log_text(), "block TCP to port 81 from service-firewalled interface\r\n"));
  // UDP: the group sees only its listed ports; the 141st is refused.
  firewall_set_udp_services(1u << 2, 1);
  // This fills the group's list to its last place, so that the next port is the one too many.
  for (int i = 0; i < FIREWALL_UDP_SERVICE_PORTS; i++) firewall_add_udp_service(1u << 2, 10000 + i);
  log_capture log;
  firewall_add_udp_service(1u << 2, 20000);
  EXPECT_TRUE(log.wait("FIREWALL: Error adding UDP port 20000 service for VLAN group 2, too many exceptions"));
  firewall_rebuild_now();
  EXPECT_EQ(firewall_check_udp_port(10000, 1u << 2, ip(10, 0, 0, 1)), 0);
  EXPECT_EQ(firewall_check_udp_port(20000, 1u << 2, ip(10, 0, 0, 1)), -1);
  // The same port passes for group 5, so the refusal belongs to group 2 and not to the port
  // itself.
  EXPECT_EQ(firewall_check_udp_port(20000, 1u << 5, ip(10, 0, 0, 1)), 0);  // open defaults
}

TEST_F(WebFirewall, QuotaOfTheCameraServices) {
  firewall_set_udp_services(1, 1);
  // Starting at -1 shows that the call itself writes the 0 that stands for a connection not
  // counted.
  int token = -1;
  struct row {
    uint32_t type;
    uint32_t service;
    int protocol;
  } not_counted[] = {{129, 0x0000, 6}, {129, 0x001F, 6}, {129, 0x0801, 6}, {128, 0x0101, 6}, {129, 0x0101, 17}};
  for (const row &r : not_counted) {
    EXPECT_EQ(firewall_quota_acquire(1, r.type, r.service, r.protocol, &token), 0);
    EXPECT_EQ(token, 0) << r.service;
  }
  EXPECT_EQ(firewall_quota_acquire(2, 129, 0x0201, 6, &token), 0);  // another group
  EXPECT_EQ(token, 0);
  int tokens[8];
  for (int &t : tokens) {
    ASSERT_EQ(firewall_quota_acquire(1, 129, 0x0201, 6, &t), 0);
    // For service 0x0201 this gives (1 - 1) * 8 + 2 + 1 = 3, the camera port number named in the
    // log line below. All eight connections share this token, since it stands for the port and not
    // for one connection.
    EXPECT_EQ(t, (0x01 - 1) * 8 + 0x02 + 1);  // low byte 1, high byte 2
  }
  // The quota is 8, so the ninth connection is refused until one of the others is released.
  EXPECT_EQ(firewall_quota_acquire(1, 129, 0x0201, 6, &token), -1);
  EXPECT_TRUE(contains(firewall_log_text(), "block TCP from service-quota ClosedIP camera port 3\r\n"));
  EXPECT_EQ(firewall_quota_release(tokens[0]), 0);
  EXPECT_EQ(firewall_quota_acquire(1, 129, 0x0201, 6, &token), 0);
  EXPECT_EQ(firewall_quota_release(0), -1);
  EXPECT_EQ(firewall_quota_release(241), -1);
  // Token 5 is one the formula can give, for low byte 1 and high byte 4, but nothing was counted
  // on it, so there is nothing to release.
  EXPECT_EQ(firewall_quota_release(5), -1);  // never taken
}

TEST_F(WebFirewall, StatusOfTheDefaults) {
  EXPECT_EQ(firewall_status_text(),
            "Ping response ENABLED\r\n\nConnections allowed from all IP addresses\r\n\n"
            "Connections allowed to all TCP ports\r\n\nConnections allowed to all UDP ports\r\n\n");
  ASSERT_EQ(firewall_set_open_ip(0, "192.168.1.0/24"), 0);
  std::string status = firewall_status_text();
  EXPECT_TRUE(contains(status, "Permitted IP addresses\r\n")) << status;
  EXPECT_TRUE(contains(status, "192.168.1.0 / 255.255.255.0\r\n")) << status;
  // The system's own two entries are listed once a user address is set. The default status above
  // has no such section.
  EXPECT_TRUE(contains(status, "Permitted IP addresses (System)\r\n0.0.0.0 / 255.255.255.255\r\n"
                               "127.0.0.1 / 255.255.255.255\r\n"))
      << status;
}

}  // namespace

namespace {

TEST_F(WebFirewall, SettingsAreSystemVariables) {
  firewall_init();
  // The reset follows the initialisation so that the test starts from empty tables whatever
  // firewall_init() left in them.
  firewall_reset();
  firewall_set_active(1);
  ASSERT_EQ(set_sysvar("firewall_open_ip[0]", "127.0.0.1/32"), 0);
  char text[32] = "";
  // Writing the address with its prefix also set the matching subnet variable: /32 becomes
  // 255.255.255.255.
  find_sysvar_value("firewall_subnet[0]", text, sizeof text, 0);
  EXPECT_STREQ(text, "255.255.255.255");
  EXPECT_EQ(firewall_check_address(ip(127, 0, 0, 2)), -1);
  EXPECT_EQ(firewall_check_address(ip(127, 0, 0, 1)), 0);
  // Text that is no address changes nothing.
  set_sysvar("firewall_open_ip[0]", "not an address");
  find_sysvar_value("firewall_open_ip[0]", text, sizeof text, 0);
  // The variable reads back without the prefix, and the earlier address is still in force.
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(firewall_check_address(ip(127, 0, 0, 2)), -1);
  ASSERT_EQ(set_sysvar("firewall_tcp_min[0]", "80"), 0);
  // The two ends of a range are separate variables, so ports are checked only after both are set.
  ASSERT_EQ(set_sysvar("firewall_tcp_max[0]", "81"), 0);
  EXPECT_EQ(firewall_check_tcp_port(82, ip(10, 0, 0, 1)), -1);
  EXPECT_EQ(firewall_check_tcp_port(81, ip(10, 0, 0, 1)), 0);
  EXPECT_NE(set_sysvar("firewall_stats_port_quota", "5"), 0);  // read-only
}

}  // namespace

namespace {

TEST_F(WebFirewall, AConnectionFromAnAddressNotOpenIsRefusedAtAccept) {
  write_file("fw/page.html", "<p>inside</p>\n");
  // A realm left over from another test could ask for a login and hide the page, so the firewall
  // has to be the only thing deciding here.
  realm_clear();
  ASSERT_EQ(firewall_set_open_ip(0, "127.0.0.1/32"), 0);
  std::string from_open = http_raw("GET /fw/page.html HTTP/1.0\r\n\r\n", "127.0.0.1");
  EXPECT_TRUE(contains(from_open, "<p>inside</p>")) << from_open;
  std::string from_other = http_raw("GET /fw/page.html HTTP/1.0\r\n\r\n", "127.0.0.2");
  EXPECT_FALSE(contains(from_other, "inside")) << from_other;
  // Not even a status line comes back, which tells a refusal at accept from an error page sent by
  // the web server.
  EXPECT_FALSE(contains(from_other, "HTTP/1.0")) << from_other;
  EXPECT_TRUE(contains(firewall_log_text(), " UTC: rejecting IP address 127.0.0.2\r\n"));
}

}  // namespace
