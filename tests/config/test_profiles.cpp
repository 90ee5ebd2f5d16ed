// The connection profiles: the PROFILES file's lines, the published lists,
// lookups, the listing with the password hidden, and the default profile
// without a password.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/hosts.h"
#include "config/profiles.h"
#include "config/sys_vars.h"
#include "platform/fileio.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::contains;
using sv_test::log_capture;
using sv_test::value_of;

struct app_drive {
  std::string dir;
  app_drive() {
    char tmpl[] = "/tmp/unit-profiles-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/ETC");
    EXPECT_EQ(fileio_mount(dir.c_str(), "/prfdrv", "hostdir"), 0);
    hostrd_set_app_drive("prfdrv");
    hostrd_reset_profiles();
  }
  ~app_drive() {
    hostrd_reset_profiles();
    hostrd_set_app_drive(nullptr);
    fileio_umount("/prfdrv");
    std::filesystem::remove_all(dir);
  }
  void write(const std::string &text) {
    std::ofstream f(dir + "/ETC/PROFILES", std::ios::binary);
    f << text;
  }
};

std::string printed() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  hostrd_print_profiles(out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Registers the variables (the first read of the program), so it comes first.
TEST(Profiles, FileLinesAndPublishedLists) {
  app_drive drive;
  drive.write("# station password port dial address mask\n"
              "Office s3cret COM1 0123456 10.0.0.5 255.255.255.0\n"
              "Eleven pw COM2 555 10.0.0.6 255.255.255\n"
              "Bad pw COM2 555 10.0.0.256 255.255.255.0\n"
              "Toolong_station_name_of_40_characters__ pw COM2 5 1.1.1.1 2.2.2.2\n"
              "Depot pw2 COM3 0999 192.168.1.1 255.255.0.0 extra\r\n");
  log_capture log;
  ASSERT_EQ(hostrd_read_profiles(), 0);
  EXPECT_TRUE(log.has("HOSTRD: found profile file (/prfdrv/ETC/PROFILES) on disk"));
  ASSERT_EQ(hostrd_profile_count(), 2);
  EXPECT_EQ(value_of("profile_name[0]"), "Ethernet");
  EXPECT_EQ(value_of("profile_name[1]"), "Office");
  EXPECT_EQ(value_of("profile_name[2]"), "Depot");
  EXPECT_EQ(value_of("profile_desc[0]"), "Ethernet");
  EXPECT_EQ(value_of("profile_desc[1]"), "COM1");
  EXPECT_EQ(value_of("profile_desc[2]"), "COM3");
  EXPECT_EQ(value_of("connection_profiles"), "3");
  EXPECT_EQ(set_sysvar("connection_profiles", "9"), -1);
  std::string text = printed();
  EXPECT_EQ(text, "Profile table\r\n"
                  "Connection 1\r\n\tStation=Office\r\n\tPort=COM1\r\n\tDial #=0123456\r\n"
                  "\tPassword=******\r\n\tLAN Address=010.000.000.005\r\n"
                  "\tLAN Subnet=255.255.255.000\r\n"
                  "Connection 2\r\n\tStation=Depot\r\n\tPort=COM3\r\n\tDial #=0999\r\n"
                  "\tPassword=***\r\n\tLAN Address=192.168.001.001\r\n"
                  "\tLAN Subnet=255.255.000.000\r\n");
  EXPECT_FALSE(contains(text, "s3cret"));
  EXPECT_FALSE(contains(log.take(), "s3cret"));
  EXPECT_EQ(hostrd_read_profiles(), -1);
  EXPECT_TRUE(log.has("HOSTRD: ERROR - Profiles table already initialised"));
}

TEST(Profiles, LookupTable) {
  app_drive drive;
  drive.write("North pa COM1 1 1.1.1.1 255.0.0.0\nSouth pb COM2 2 2.2.2.2 255.255.0.0\n");
  ASSERT_EQ(hostrd_read_profiles(), 0);
  struct row {
    const char *station;
    int result;
    const char *port;
    uint8_t first_octet;
  } rows[] = {
      {"North", 0, "COM1", 1}, {"north", 0, "COM1", 1}, {"SOUTH", 0, "COM2", 2},
      {"East", -1, "", 0},     {"Ethernet", -1, "", 0}, {"", -1, "", 0},
  };
  for (const row &r : rows) {
    connection_profile p{};
    EXPECT_EQ(hostrd_find_profile(r.station, &p), r.result) << r.station;
    if (r.result != 0) continue;
    EXPECT_STREQ(p.port, r.port);
    EXPECT_EQ(p.lan_address[0], r.first_octet);
  }
}

TEST(Profiles, DefaultProfileHasNoPassword) {
  app_drive drive;  // no PROFILES file
  ASSERT_EQ(hostrd_read_profiles(), 0);
  ASSERT_EQ(hostrd_profile_count(), 1);
  connection_profile p;
  ASSERT_EQ(hostrd_find_profile(PROFILE_DEFAULT_STATION, &p), 0);
  EXPECT_STREQ(p.port, "COM2");
  EXPECT_STREQ(p.dial, "");
  EXPECT_STREQ(p.password, "") << "the default profile must not carry a usable password";
  for (int i = 0; i < 4; i++) EXPECT_EQ(p.lan_address[i] | p.lan_mask[i], 0);
  EXPECT_TRUE(contains(printed(), "\tPassword=\r\n"));
}

}  // namespace
