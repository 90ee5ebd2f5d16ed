// An upgrade archive staged in the application drive's upgrade folder is
// tested, unpacked and deleted at start-up, and the unit restarts with
// restart code 100.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/test_shell.h"
#include "unit_fixture.h"

namespace {

// The FAT volume of the application drive image starts at sector 2048.
std::string app_image(const std::string &data) { return "'" + data + "/disks/mdd0.img@@1048576'"; }

// Two units take part: the first only produces a formatted application drive, and the second
// starts on a copy of it with the archive added.
TEST(UnitUpgrade, StagedArchiveIsInstalledAndTheUnitRestarts) {
  for (const char *tool : {"zip", "unzip", "mcopy"})
    if (!tool_installed(tool)) GTEST_SKIP() << tool << " is needed";
  // A first start makes the application drive.
  unit_process first;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.wait_running(20000)) << first.output();
  // The first unit must have exited before mtools changes the image it was using.
  ASSERT_EQ(first.stop(), 0);
  std::string data = first.data_dir + "/data";
  std::string work = first.data_dir + "/zip";
  std::string img = app_image(data);
  // Zipping from inside src stores the path as web/upg.txt, which decides where the file lands on
  // the drive. The image path is absolute, so it still holds after the cd.
  ASSERT_EQ(system(("mkdir -p '" + work + "/src/web' && echo 'new page' > '" + work +
                    "/src/web/upg.txt' && cd '" + work + "/src' && zip -q -r ../upgrade_web.zip . && "
                    "mmd -i " + img + " ::/upgrade && mcopy -i " + img + " ../upgrade_web.zip ::/upgrade/")
                       .c_str()),
            0);

  unit_process u;
  // The preset is copied into a new data directory, so the results are in u's image and the first
  // unit's image stays as it was.
  ASSERT_TRUE(u.start({}, data));
  ASSERT_TRUE(u.wait_for("UPGRADE FILES FOUND & INSTALLED", 20000)) << u.output();
  // The restarted unit finds nothing more to install and comes up.
  ASSERT_TRUE(u.wait_for("NO UPGRADE FILES FOUND", 20000)) << u.output();
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  ASSERT_EQ(u.stop(), 0);
  std::string uimg = app_image(u.data_dir + "/data");
  EXPECT_EQ(shell_output("mtype -i " + uimg + " ::/web/upg.txt"), "new page\n");
  EXPECT_EQ(shell_output("mdir -b -i " + uimg + " ::/upgrade"), "");
  // The restart code is read from the log file on the drive, not from the console.
  EXPECT_NE(shell_output("mtype -i " + uimg + " ::/logs/log.txt").find("Restart code : 100"), std::string::npos);
}

}  // namespace

namespace {

// The arguments go into the shell command unquoted, so one string can carry several options; the
// URL is quoted.
std::string curl(const unit_process &u, const std::string &args) {
  return shell_output("curl -s -m 20 " + args + " 'http://127.0.0.1:" + std::to_string(80 + u.port_offset) +
                      "/upgrade.cgi" + "'" );
}

TEST(UnitUpgrade, WebFunctionInstallsFromAUsbDrive) {
  for (const char *tool : {"zip", "unzip", "mcopy", "mkfs.fat", "curl"})
    if (!tool_installed(tool)) GTEST_SKIP() << tool << " is needed";
  char tmpl[] = "/tmp/unit-usb-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string pre = tmpl;
  // The source folder and the loose archive are removed again, so the preset holds only the USB
  // image and the upgrade can be found nowhere else.
  ASSERT_EQ(system(("mkdir -p '" + pre + "/disks' '" + pre + "/src' && echo 'from usb' > '" + pre +
                    "/src/usb.txt' && cd '" + pre + "/src' && zip -q ../upgrade_usb.zip usb.txt && "
                    "mkfs.fat -C '" + pre + "/disks/udd0.img' 8192 >/dev/null && mcopy -i '" + pre +
                    "/disks/udd0.img' ../upgrade_usb.zip ::/ && rm -r '" + pre + "/src' '" + pre +
                    "/upgrade_usb.zip'")
                       .c_str()),
            0);
  unit_process u;
  ASSERT_TRUE(u.start({}, pre));
  ASSERT_TRUE(u.wait_running(20000)) << u.output();
  // The trailing space is needed because the next option or the URL is appended directly.
  const std::string admin = "-u admin:test-admin-password ";
  // Querying changes nothing and needs no POST.
  std::string query = shell_output("curl -s -m 20 " + admin + "'http://127.0.0.1:" +
                                   std::to_string(80 + u.port_offset) + "/upgrade.cgi?query_only=1'");
  EXPECT_NE(query.find("upgrade.cgi?success=OK&source=USB&filename=upgrade_usb.zip\n"), std::string::npos)
      << query << u.output();
  // Installing by GET is refused, even for the administrator.
  std::string get = shell_output("curl -s -o /dev/null -w '%{http_code}' -m 20 " + admin + "'http://127.0.0.1:" +
                                 std::to_string(80 + u.port_offset) + "/upgrade.cgi?noreboot=1'");
  EXPECT_EQ(get, "403");
  // The -d option makes curl send a POST, which is what sets this request apart from the refused
  // one. The later stop() expects the same process to be still there.
  std::string post = curl(u, admin + "-d noreboot=1");
  EXPECT_NE(post.find("Unzipping upgrade zip\n"), std::string::npos) << post << u.output();
  EXPECT_NE(post.find("Upgrade Complete\n"), std::string::npos) << post;
  ASSERT_EQ(u.stop(), 0);
  // The archive came from udd0, but the file is looked for on mdd0, the application drive. It was
  // zipped without a folder, so it lies in the root.
  EXPECT_EQ(shell_output("mtype -i " + app_image(u.data_dir + "/data") + " ::/usb.txt"), "from usb\n");
  std::string rm = "rm -rf '" + pre + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
