// The host table: the hosts file after HOME and localhost, lookups, the
// listing, the .INI fallback, HOME from the boot data and from the
// primary interface.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/eeprom.h"
#include "config/hosts.h"
#include "config/sys_vars.h"
#include "platform/fileio.h"
#include "tests/config/flash_test_env.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::log_capture;
using sv_test::value_of;

struct app_drive {
  std::string dir;
  app_drive() {
    char tmpl[] = "/tmp/unit-hosts-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/etc");
    EXPECT_EQ(fileio_mount(dir.c_str(), "/hstdrv", "hostdir"), 0);
    hostrd_set_app_drive("hstdrv");
    hostrd_reset_hosts();
  }
  ~app_drive() {
    hostrd_reset_hosts();
    hostrd_set_app_drive(nullptr);
    hostrd_set_net_ops(nullptr, nullptr);
    fileio_umount("/hstdrv");
    std::filesystem::remove_all(dir);
  }
  void write(const std::string &name, const std::string &text) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f << text;
  }
};

std::string lookup(const char *name) {
  uint8_t a[4];
  if (hostrd_lookup(name, a) != 0) return "none";
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string printed() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  hostrd_print_hosts(out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Registers `hosts` (the first read of the program), so it comes first.
TEST(Hosts, FileEntriesFollowTheFixedNames) {
  app_drive drive;
  drive.write("etc/hosts",
              "# the unit's hosts\n"
              "alpha 10.0.0.1\n"
              "lonely\n"
              "gamma 192.168.1.300\n"
              "this_name_is_far_too_long_for_a_host 1.2.3.4\n"
              "delta\t10.0.0.4 trailing words\r\n" +
                  std::string(400, 'x') + " 9.9.9.9\n"
                  "eps 1.1.1.1");
  log_capture log;
  ASSERT_EQ(hostrd_read_hosts(), 0);
  EXPECT_TRUE(log.has("HOSTRD: found host file (/hstdrv/etc/hosts) on disk"));
  EXPECT_TRUE(log.has("HOSTRD: added 5 hosts to HOST system variable"));
  ASSERT_EQ(hostrd_host_count(), 5);
  const char *names[] = {"HOME", "localhost", "alpha", "delta", "eps"};
  for (int i = 0; i < 5; i++) {
    host_entry e;
    ASSERT_EQ(hostrd_host_at(i, &e), 0);
    EXPECT_STREQ(e.name, names[i]) << i;
    EXPECT_EQ(value_of("hosts[" + std::to_string(i) + "]"), names[i]);
  }
  sv_desc *sv = sysvar_find("hosts");
  ASSERT_NE(sv, nullptr);
  EXPECT_TRUE(sv->type & SV_READ_ONLY);
  EXPECT_EQ(set_sysvar("hosts[2]", "evil"), -1);
  EXPECT_EQ(printed(), "Host table\r\n"
                       "HOME                            \t127.0.0.1\r\n"
                       "localhost                       \t127.0.0.1\r\n"
                       "alpha                           \t10.0.0.1\r\n"
                       "delta                           \t10.0.0.4\r\n"
                       "eps                             \t1.1.1.1\r\n");
  EXPECT_EQ(hostrd_read_hosts(), -1);
  EXPECT_TRUE(log.has("HOSTRD: ERROR - Host table already initialised"));
}

TEST(Hosts, LookupTable) {
  app_drive drive;
  drive.write("etc/hosts", "Alpha 10.0.0.1\nbeta 10.0.0.2\nalpha 10.9.9.9\n");
  ASSERT_EQ(hostrd_read_hosts(), 0);
  struct row {
    const char *name;
    const char *address;
  } rows[] = {
      {"HOME", "127.0.0.1"}, {"home", "127.0.0.1"},  {"localhost", "127.0.0.1"},
      {"alpha", "10.0.0.1"}, {"ALPHA", "10.0.0.1"},  {"beta", "10.0.0.2"},
      {"gamma", "none"},     {"", "none"},
  };
  for (const row &r : rows) EXPECT_EQ(lookup(r.name), r.address) << r.name;
  uint8_t a[4];
  EXPECT_EQ(hostrd_lookup(nullptr, a), -1);
}

TEST(Hosts, NoFileGivesTheFixedNamesAndIniIsTried) {
  {
    app_drive drive;
    ASSERT_EQ(hostrd_read_hosts(), 0);
    EXPECT_EQ(hostrd_host_count(), 2);
    EXPECT_EQ(lookup("localhost"), "127.0.0.1");
  }
  app_drive drive;
  drive.write("etc/hosts.INI", "ini 4.3.2.1\n");
  ASSERT_EQ(hostrd_read_hosts(), 0);
  EXPECT_EQ(hostrd_host_count(), 3);
  EXPECT_EQ(lookup("ini"), "4.3.2.1");
}

int primary_eth1(char *buffer, int size) {
  snprintf(buffer, size_t(size), "eth1");
  return 0;
}
int address_of(const char *, uint8_t a[4]) {
  a[0] = 192;
  a[1] = 168;
  a[2] = 7;
  a[3] = 9;
  return 0;
}

TEST(Hosts, HomeFollowsThePrimaryInterface) {
  app_drive drive;
  ASSERT_EQ(hostrd_read_hosts(), 0);
  hostrd_set_net_ops(primary_eth1, address_of);
  log_capture log;
  hostrd_update_home("eth0");
  EXPECT_EQ(lookup("HOME"), "127.0.0.1") << "not the primary interface";
  hostrd_update_home("eth1");
  EXPECT_TRUE(log.has("HOSTRD: eth1 went up - updating HOME"));
  EXPECT_TRUE(log.has("HOSTRD: Found host HOME in fixed table 127.0.0.1"));
  EXPECT_TRUE(log.has("HOSTRD: Updated host HOME in fixed table 192.168.7.9"));
  EXPECT_EQ(lookup("HOME"), "192.168.7.9");
  hostrd_set_net_ops(nullptr, address_of);
  hostrd_update_home("eth1");
  EXPECT_TRUE(log.has("HOSTRD: Failed to establish primary eth interface, default to eth0"));
}

struct HostsBootData : flash_env {};

TEST_F(HostsBootData, HomeFromTheBootDataIsKept) {
  uint8_t boot[EEPROM_BOOT_SIZE];
  platform_default_boot_data(boot);
  const uint8_t ip[4] = {10, 1, 2, 3};
  memcpy(boot + EEPROM_BOOT_ETHER_IP, ip, 4);
  ASSERT_GE(eeprom_set_boot_data(boot), 0);
  {
    app_drive drive;
    ASSERT_EQ(hostrd_read_hosts(), 0);
    EXPECT_EQ(lookup("HOME"), "10.1.2.3");
    hostrd_set_net_ops(nullptr, address_of);
    hostrd_update_home("eth0");
    EXPECT_EQ(lookup("HOME"), "10.1.2.3") << "a HOME from the boot data stays";
  }
  eeprom_reset();
}

}  // namespace
