// Firmware upgrade: archives made with the real zip program are tested with
// unzip and unpacked onto drives reached through the system's file calls;
// upgrade.cgi is driven over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/hosts.h"
#include "config/upgrade.h"
#include "fs/fs_api.h"
#include "fs/fs_posix.h"
#include "tests/test_shell.h"
#include "tests/test_socket.h"
#include "web/webproc.h"

namespace {

namespace stdfs = std::filesystem;

// A missing or unreadable file gives an empty string, because the iterator over a stream that did
// not open is at its end at once. Comparing the result with the expected text therefore also fails
// when the file was never unpacked. Binary mode keeps zip data and CR LF pairs as they are.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parent folders are created as needed and an old file at path is replaced. The stream is a
// temporary that closes at the end of the statement, so the bytes are on disk before zip or the
// upgrade code reads them.
void spit(const std::string &path, const std::string &text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// A zip archive at path holding the files (name, text), made with zip in a
// scratch folder.
void make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files) {
  // zip runs inside the scratch folder so that members get relative names such as bin/app.txt.
  // Because of that change of folder, path must be absolute.
  std::string scratch = path + ".src";
  for (const auto &[name, text] : files) spit(scratch + "/" + name, text);
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::string cmd = "cd '" + scratch + "' && zip -q -r '" + path + "' .";
  // ASSERT_EQ needs a void function and returns only from make_zip. The calling test goes on after
  // a failure here, and then fails on its own checks.
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The scratch folder lies beside the archive, often inside the folder the upgrade code searches,
  // so it must be gone before the search starts.
  stdfs::remove_all(scratch);
}

// -1 means that no restart was asked for. The hook only records the code and returns, so the test
// program survives an upgrade that ends in a restart.
int32_t g_restart_code = -1;
void record_restart(int32_t code) { g_restart_code = code; }
// Answers that the two hooks below give to the upgrade code. They are globals because the hooks
// are plain functions without a context argument; SetUp puts them back to no administrator and
// GET.
int g_admin = 0;
int admin_check(int) { return g_admin; }
int g_method = WEBPROC_GET;
int method_query(int) { return g_method; }
void *fail_alloc(size_t) { return nullptr; }

// Fixture that maps three folders of one temporary directory to drives: app to /mdd0, usb to /udd0
// and nvd to /nvd0. Tests prepare and inspect files by host path, while the upgrade code sees only
// the drive names.
struct Upgrade : testing::Test {
  std::string dir;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp before dir is set. TearDown takes the empty dir as the sign
    // that nothing was mounted or hooked.
    if (!tool_installed("zip") || !tool_installed("unzip")) GTEST_SKIP() << "zip and unzip are needed";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/unit-upg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char *d : {"/app/upgrade", "/usb", "/nvd"}) stdfs::create_directories(dir + d);
    ASSERT_EQ(fs_lib_init(), 0);
    ASSERT_EQ(fs_posix_mount((dir + "/app").c_str(), "/mdd0", "hostdir"), 0);
    ASSERT_EQ(fs_posix_mount((dir + "/usb").c_str(), "/udd0", "hostdir"), 0);
    ASSERT_EQ(fs_posix_mount((dir + "/nvd").c_str(), "/nvd0", "hostdir"), 0);
    hostrd_set_app_drive("mdd0");
    g_restart_code = -1;
    g_admin = 0;
    g_method = WEBPROC_GET;
    upgrade_set_restart_for_test(record_restart);
    upgrade_set_admin_check_for_test(admin_check);
    upgrade_set_method_query(method_query);
  }

  void TearDown() override {
    if (dir.empty()) return;
    // The hooks and the application drive are global to the test program, so they are cleared
    // here; otherwise later tests would run with this fixture's functions. The allocator hook is
    // included although just one test sets it, which covers a test that ends early.
    upgrade_set_restart_for_test(nullptr);
    upgrade_set_admin_check_for_test(nullptr);
    upgrade_set_method_query(nullptr);
    upgrade_set_alloc_for_test(nullptr);
    hostrd_set_app_drive(nullptr);
    fs_posix_umount("/mdd0");
    fs_posix_umount("/udd0");
    fs_posix_umount("/nvd0");
    // The folders go only after the drives backed by them are unmounted.
    stdfs::remove_all(dir);
  }

  // Runs upgrade.cgi with (query_only, eject, noreboot, production) and
  // returns everything it wrote.
  std::string cgi(const char *query_only, const char *noreboot = "0", const char *production = "0") {
    // argv holds pointers into these strings, so args must be complete before argv is filled and
    // must outlive the call. Eject is fixed at 1. With the defaults an install restarts; passing 1
    // for noreboot keeps it from doing so.
    std::vector<std::string> args = {query_only, "1", noreboot, production};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    return test_socket::socketpair_output(
        [&](int fd) { upgrade_cgi_serve(fd, int(argv.size()), argv.data()); });
  }
};

// A name starting with nvd0 selects that drive, with or without an underscore after it, and the
// other accepted names go to the application drive. For refused names only the result is compared,
// not the output buffer.
TEST(UpgradeNames, TargetDrives) {
  struct row {
    const char *name;
    int result;
    const char *target;
  } rows[] = {
      {"UPGRADE.ZIP", 0, "/mdd0"},        {"upgrade_app.zip", 0, "/mdd0"},
      {"nvd0upgrade.zip", 0, "/nvd0"},    {"nvd0_upgrade.zip", 0, "/nvd0"},
      {"ab", -1, ""},                     {"abc", -1, ""},
  };
  // The /mdd0 rows depend on this setting. The test does not use the fixture, so it has to set and
  // clear the drive itself.
  hostrd_set_app_drive("mdd0");
  for (const row &r : rows) {
    char out[64] = "";
    EXPECT_EQ(upgrade_target_drive(r.name, out, sizeof out), r.result) << r.name;
    if (r.result == 0) {
      EXPECT_STREQ(out, r.target) << r.name;
    }
  }
  hostrd_set_app_drive(nullptr);
}

TEST(UpgradeNames, LoaderVersions) {
  int v[4];
  EXPECT_EQ(upgrade_loader_archive_version("upgrade_ELF_2_9_0_1.zip", v), 1);
  // The four parts are folded into one number: 2*1000 + 9*100 + 0*10 + 1 = 2901. This is
  // unambiguous only while each part is a single digit.
  EXPECT_EQ(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], 2901);
  EXPECT_EQ(upgrade_loader_archive_version("upgrade_elf_2_8_0_1.zip", v), 0);
  EXPECT_EQ(upgrade_loader_archive_version("upgrade.zip", v), 0);
  ASSERT_EQ(upgrade_parse_current_version("V2.9.1.3) rev B", v), 1);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 9);
  EXPECT_EQ(v[2], 1);
  EXPECT_EQ(v[3], 3);
  EXPECT_EQ(upgrade_parse_current_version("2.9 (build 1.3)", v), 0);
}

TEST_F(Upgrade, LoaderVersionGuard) {
  struct row {
    const char *current;  // nullptr: no version file
    const char *offered;
    int result;
    const char *reply;
  } rows[] = {
      {nullptr, "nvd0upgrade.zip", 1, "Loader not installed, allow upgrade\n"},
      {"2.9 (build 1.3)", "nvd0_elf_2_9_9_9.zip", 0, "Current loader version unknown, not installing new\n"},
      {"V2.9.0.1", "nvd0upgrade.zip", 0, "Cannot install application over loader!\n"},
      {"V2.9.0.1", "nvd0_upgrade_elf_2_8_0_1.zip", 0, "Cannot install application over loader!\n"},
      {"V2.9.0.1", "nvd0_upgrade_elf_2_9_0_1.zip", 0, "Older/same version loader, do not upgrade\n"},
      {"V2.9.0.1", "nvd0_upgrade_elf_2_9_0_2.zip", 1, "New loader file, upgrade\n"},
      {"V2.9.1.3) rev B", "nvd0_upgrade_elf_2_9_1_2.zip", 0, "Older/same version loader, do not upgrade\n"},
  };
  for (const row &r : rows) {
    // The file of the previous row is removed first, so the nullptr row really runs without one.
    // The version stands on the second line of the file, behind a title line.
    stdfs::remove(dir + "/nvd/bin/loader.txt");
    if (r.current) spit(dir + "/nvd/bin/loader.txt", std::string("Boot loader\r\n") + r.current + "\r\n");
    // No row expects -1, so a check that never ran cannot pass.
    int result = -1;
    std::string reply = test_socket::socketpair_output(
        [&](int fd) { result = upgrade_check_loader_version(fd, r.offered); });
    EXPECT_EQ(result, r.result) << r.offered;
    EXPECT_EQ(reply, r.reply) << r.offered;
  }
}

// The old app.txt must be overwritten, and the web folder, which the drive lacks, must be created.
// The archive has to disappear afterwards, or the next start would find it again.
TEST_F(Upgrade, StartUpInstallsAndDeletesGoodArchive) {
  make_zip(dir + "/app/upgrade/upgrade_app.zip", {{"bin/app.txt", "new application\n"}, {"web/index.html", "<p>hi</p>"}});
  spit(dir + "/app/bin/app.txt", "old application\n");
  EXPECT_EQ(upgrade_find_files("/mdd0/upgrade"), 1);
  EXPECT_EQ(slurp(dir + "/app/bin/app.txt"), "new application\n");
  EXPECT_EQ(slurp(dir + "/app/web/index.html"), "<p>hi</p>");
  EXPECT_FALSE(stdfs::exists(dir + "/app/upgrade/upgrade_app.zip"));
}

TEST_F(Upgrade, DamagedArchiveIsRefusedAndKept) {
  std::string zip = dir + "/app/upgrade/upgrade_bad.zip";
  make_zip(zip, {{"bin/app.txt", std::string(4000, 'x') + "payload"}});
  // Damage the compressed data of the only member; the directory stays
  // readable, so only unzip's test can tell.
  std::string bytes = slurp(zip);
  // XOR with a non-zero constant changes every byte it touches, so the damage cannot be lost by
  // chance.
  for (size_t i = 40; i < 60 && i < bytes.size(); ++i) bytes[i] = char(bytes[i] ^ 0x5A);
  std::ofstream(zip, std::ios::binary) << bytes;
  EXPECT_EQ(upgrade_find_files("/mdd0/upgrade"), 0);
  EXPECT_FALSE(stdfs::exists(dir + "/app/bin/app.txt"));
  EXPECT_TRUE(stdfs::exists(zip));
}

TEST_F(Upgrade, MemberLeavingTheTargetRefusesTheArchive) {
  if (!tool_installed("python3")) GTEST_SKIP() << "python3 makes the hostile archive";
  std::string zip = dir + "/app/upgrade/upgrade_evil.zip";
  std::string cmd = "python3 -c \"import zipfile; z=zipfile.ZipFile('" + zip +
                    "','w'); z.writestr('ok.txt','fine'); z.writestr('../escaped.txt','bad'); z.close()\"";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(upgrade_find_files("/mdd0/upgrade"), 0);
  // Unpacked into /app, the member ../escaped.txt would land directly in dir. ok.txt comes first
  // in the archive, so its absence shows that the refusal precedes the unpacking of any member.
  EXPECT_FALSE(stdfs::exists(dir + "/escaped.txt"));
  EXPECT_FALSE(stdfs::exists(dir + "/app/ok.txt"));
  EXPECT_TRUE(stdfs::exists(zip));
}

TEST_F(Upgrade, AllocationFailureNeverPassesTheTest) {
  make_zip(dir + "/app/upgrade/upgrade_app.zip", {{"a.txt", "a"}});
  // This first call proves the archive good, so the -1 below can only come from the failing
  // allocator.
  EXPECT_EQ(upgrade_test_zip("/mdd0/upgrade/upgrade_app.zip"), 0);
  upgrade_set_alloc_for_test(fail_alloc);
  EXPECT_EQ(upgrade_test_zip("/mdd0/upgrade/upgrade_app.zip"), -1);
  EXPECT_EQ(upgrade_find_files("/mdd0/upgrade"), 0);
  upgrade_set_alloc_for_test(nullptr);
  EXPECT_FALSE(stdfs::exists(dir + "/app/a.txt"));
}

// The fixture's defaults, no administrator and GET, are left in place: a query needs neither,
// unlike an install.
TEST_F(Upgrade, QueryOnlyReportsEveryArchiveAndInstallsNothing) {
  make_zip(dir + "/usb/upgrade_one.zip", {{"one.txt", "1"}});
  make_zip(dir + "/usb/upgrade_two.zip", {{"two.txt", "2"}});
  std::string got = cgi("1");
  EXPECT_TRUE(has(got, "HTTP/1.0 200")) << got;
  EXPECT_TRUE(has(got, "Content-type: text/html")) << got;
  EXPECT_TRUE(has(got, "upgrade.cgi?success=OK&source=USB&filename=upgrade_one.zip\n")) << got;
  EXPECT_TRUE(has(got, "upgrade.cgi?success=OK&source=USB&filename=upgrade_two.zip\n")) << got;
  EXPECT_FALSE(has(got, "success=FAIL")) << got;
  EXPECT_FALSE(stdfs::exists(dir + "/app/one.txt"));
  EXPECT_EQ(g_restart_code, -1);
}

TEST_F(Upgrade, QueryOnlyWithNothingFoundFails) {
  std::string got = cgi("1");
  EXPECT_TRUE(has(got, "Error no upgrade script or zip found\n")) << got;
  // 24 is the length of upgrade.cgi?success=FAIL. The reply must end exactly there, without the
  // line end that follows each success line.
  EXPECT_EQ(got.substr(got.size() - 24), "upgrade.cgi?success=FAIL") << got;
}

TEST_F(Upgrade, InstallNeedsAnAdministratorsPost) {
  make_zip(dir + "/usb/upgrade_one.zip", {{"one.txt", "1"}});
  struct row {
    int admin;
    // Three of the four combinations; the remaining one, an administrator's POST, is what the
    // install tests below use. Each refusal must start with the 403 status line, hence the match
    // at position 0.
    int method;
  } refused[] = {{0, WEBPROC_POST}, {1, WEBPROC_GET}, {0, WEBPROC_GET}};
  for (const row &r : refused) {
    g_admin = r.admin;
    g_method = r.method;
    std::string got = cgi("0", "1");
    EXPECT_EQ(got.rfind("HTTP/1.0 403", 0), 0u) << got;
  }
  EXPECT_FALSE(stdfs::exists(dir + "/app/one.txt"));
  EXPECT_TRUE(stdfs::exists(dir + "/usb/upgrade_one.zip"));
}

TEST_F(Upgrade, UsbInstallWithNoRebootKeepsRunning) {
  make_zip(dir + "/usb/upgrade_one.zip", {{"one.txt", "1"}});
  g_admin = 1;
  g_method = WEBPROC_POST;
  std::string got = cgi("0", "1");
  EXPECT_TRUE(has(got, "Found upgrade zip upgrade_one.zip on USB\n")) << got;
  ASSERT_TRUE(has(got, "Checking upgrade zip\n")) << got;
  EXPECT_TRUE(has(got, "Checking upgrade zip\n")) << got;
  EXPECT_TRUE(has(got, "Unzipping upgrade zip\n")) << got;
  EXPECT_TRUE(has(got, "Upgrade Complete\n")) << got;
  EXPECT_EQ(slurp(dir + "/app/one.txt"), "1");
  EXPECT_EQ(g_restart_code, -1);
}

TEST_F(Upgrade, UsbInstallRestartsWithCode100) {
  make_zip(dir + "/usb/upgrade_one.zip", {{"one.txt", "1"}});
  g_admin = 1;
  g_method = WEBPROC_POST;
  // noreboot keeps its default 0, so the restart hook is called with 100. As the hook returns, the
  // whole reply can still be read.
  std::string got = cgi("0");
  EXPECT_TRUE(has(got, "Completed Upgrade.zip rebooting\n")) << got;
  EXPECT_EQ(g_restart_code, 100);
}

TEST_F(Upgrade, DamagedUsbArchiveIsNotUnpacked) {
  std::string zip = dir + "/usb/upgrade_bad.zip";
  make_zip(zip, {{"bad.txt", std::string(4000, 'y')}});
  std::string bytes = slurp(zip);
  for (size_t i = 40; i < 60 && i < bytes.size(); ++i) bytes[i] = char(bytes[i] ^ 0x5A);
  std::ofstream(zip, std::ios::binary) << bytes;
  g_admin = 1;
  g_method = WEBPROC_POST;
  std::string got = cgi("0", "1");
  EXPECT_TRUE(has(got, "Error checking zip\n")) << got;
  EXPECT_FALSE(stdfs::exists(dir + "/app/bad.txt"));
}

}  // namespace
