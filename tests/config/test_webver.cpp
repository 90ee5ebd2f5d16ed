// Web page version variables (version files, the previous version, the
// patrol display set, the boot counter) and system events (post, stamp,
// read, wait).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/config_text.h"
#include "config/hosts.h"
#include "config/sys_vars.h"
#include "config/webver.h"
#include "core/os/ints_arm.h"
#include "core/os/sysevent.h"
#include "drivers/rtc_drv.h"
#include "platform/fileio.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::log_capture;
using sv_test::value_of;

// Fixture that mounts a temporary folder as the application drive, where the version files are
// looked up. The variable store outlives each test, so a test first sets the variables whose old
// values it depends on.
struct WpVars : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/unit-wpvars-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(fileio_mount(dir.c_str(), "/wpdrv", "hostdir"), 0);
    hostrd_set_app_drive("wpdrv");
    wp_vars_init();
  }
  void TearDown() override {
    hostrd_set_app_drive(nullptr);
    fileio_umount("/wpdrv");
    std::filesystem::remove_all(dir);
  }
  // Replaces the whole file; the stream closes on return, so the next read sees the new text.
  void write(const std::string &name, const std::string &text) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f << text;
  }
};

// The steps build on each other. V2.0 replaces UNVERSIONED, which becomes the previous version;
// v2.0 counts as the same and changes neither variable; V3 then moves V2.0 to the previous one.
// Only the first line of the file counts, without its CR LF. The log texts are matched letter by
// letter, including the spelling verison.
TEST_F(WpVars, WebpageVersionKeepsThePreviousOne) {
  set_sysvar("webpage_version", "UNVERSIONED");
  set_sysvar("previous_webpage_version", "");
  log_capture log;
  EXPECT_EQ(wp_vars_read_webpage_version(), -1);
  EXPECT_TRUE(log.has("WP_VARS: unable to find webpage verison file: /wpdrv/webpage_version.ver"));
  write("webpage_version.ver", "V2.0\r\nsecond line\r\n");
  ASSERT_EQ(wp_vars_read_webpage_version(), 0);
  EXPECT_TRUE(log.has("WP_VARS: found webpage verison file, parsing"));
  EXPECT_TRUE(log.has("WP_VARS: specified version: V2.0"));
  EXPECT_TRUE(log.has("WP_VARS: new webpage version: V2.0, old version: UNVERSIONED"));
  EXPECT_EQ(value_of("webpage_version"), "V2.0");
  EXPECT_EQ(value_of("previous_webpage_version"), "UNVERSIONED");
  write("webpage_version.ver", "v2.0\n");
  ASSERT_EQ(wp_vars_read_webpage_version(), 0);
  EXPECT_EQ(value_of("webpage_version"), "V2.0") << "the same version in another case";
  EXPECT_EQ(value_of("previous_webpage_version"), "UNVERSIONED");
  write("webpage_version.ver", "V3\n");
  ASSERT_EQ(wp_vars_read_webpage_version(), 0);
  EXPECT_EQ(value_of("webpage_version"), "V3");
  EXPECT_EQ(value_of("previous_webpage_version"), "V2.0");
}

TEST_F(WpVars, LongVersionIsNotNewAtEveryStart) {
  set_sysvar("webpage_version", "OLD");
  std::string version = "VERSION-0123456789-ABCDEFGHIJ";  // longer than the variable
  write("webpage_version.ver", version + "\n");
  ASSERT_EQ(wp_vars_read_webpage_version(), 0);
  // The variable holds WP_VERSION_LEN - 1 characters, so the 29 character text is stored cut. If
  // the second read compared the full text with the cut value, it would see a new version and
  // overwrite OLD with the cut text.
  EXPECT_EQ(value_of("webpage_version"), version.substr(0, WP_VERSION_LEN - 1));
  EXPECT_EQ(value_of("previous_webpage_version"), "OLD");
  ASSERT_EQ(wp_vars_read_webpage_version(), 0);
  EXPECT_EQ(value_of("previous_webpage_version"), "OLD") << "the same long version again";
}

TEST_F(WpVars, PlatformAndAppletVersions) {
  set_sysvar("webpage_platform", "UNVERSIONED");
  set_sysvar("applet_version", "UNVERSIONED");
  log_capture log;
  EXPECT_EQ(wp_vars_read_applet_version(), -1);
  EXPECT_TRUE(log.has("WP_VARS: unable to find applet verison file: /wpdrv/applet_version.ver"));
  write("webpage_platform.ver", "P7\n");
  // No line end here: a version that ends with the file must be read too.
  write("applet_version.ver", "A1");
  ASSERT_EQ(wp_vars_read_platform_version(), 0);
  ASSERT_EQ(wp_vars_read_applet_version(), 0);
  EXPECT_TRUE(log.has("WP_VARS: found platform verison file, parsing"));
  EXPECT_TRUE(log.has("WP_VARS: new platform version: P7"));
  EXPECT_TRUE(log.has("WP_VARS: new applet version: A1"));
  EXPECT_EQ(value_of("webpage_platform"), "P7");
  EXPECT_EQ(value_of("applet_version"), "A1");
}

// The store never forgets a name, so the part without a browser must come first, and the check for
// a null gendrik_mode holds only if nothing earlier in the program ran wp_vars_init with browser
// set.
TEST_F(WpVars, PatrolSetOnlyWithABrowser) {
  int32_t saved = g_product.browser;
  g_product.browser = 0;
  log_capture log;
  wp_vars_init();
  EXPECT_TRUE(log.has("WP_VARS: no config.browser, skipping init_wp_sysvars"));
  EXPECT_EQ(sysvar_find("gendrik_mode"), nullptr);
  EXPECT_NE(sysvar_find("no_engmode_on_reboot"), nullptr);
  EXPECT_NE(sysvar_find("enc_config_enabled"), nullptr);
  g_product.browser = 1;
  wp_vars_init();
  EXPECT_TRUE(log.has("WP_VARS: set up wp vars"));
  EXPECT_NE(sysvar_find("gendrik_mode"), nullptr);
  EXPECT_EQ(value_of("gendrik_alm_title"), "Gendrik Alarm");
  ASSERT_NE(sysvar_find("gendrik_cams"), nullptr);
  EXPECT_EQ(sysvar_find("gendrik_cams")->n_elements, 4u);
  g_product.browser = saved;
}

// Replaces the clock chip's memory. The driver passes byte offsets, so offset / 4 gives the index
// of the 32-bit word.
uint32_t g_rtc[RTC_DRV_VARS];
int rtc_read(uint32_t offset, uint32_t *value) {
  *value = g_rtc[offset / 4];
  return 0;
}
int rtc_write(uint32_t offset, uint32_t value) {
  g_rtc[offset / 4] = value;
  return 0;
}

// Three steps: with the variable at 0 the count 7 stays; at 1 it becomes 0; a later count of 3
// stays although the variable is still 1, since the reset happens once per run. For that reason no
// other test in this program may trigger the reset earlier.
TEST_F(WpVars, BootCounterIsResetOnlyWhenEngmodeIsNotWanted) {
  // Static, so that the table stays valid for as long as the driver may hold the pointer; the last
  // line of the test detaches it.
  static const rtc_drv_ram_ops ops{rtc_read, rtc_write, nullptr};
  rtc_drv_configure(&ops, RTC_DRV_VARS);
  g_rtc[RTC_VAR_BOOT_COUNT] = 7;
  no_engmode_on_reboot = 0;
  wp_vars_check_engmode();
  EXPECT_EQ(g_rtc[RTC_VAR_BOOT_COUNT], 7u);
  no_engmode_on_reboot = 1;
  log_capture log;
  wp_vars_check_engmode();
  EXPECT_EQ(g_rtc[RTC_VAR_BOOT_COUNT], 0u);
  EXPECT_TRUE(log.has("WP_VARS: engmode is disabled, resetting boot count 7 to 0."));
  g_rtc[RTC_VAR_BOOT_COUNT] = 3;
  wp_vars_check_engmode();
  EXPECT_EQ(g_rtc[RTC_VAR_BOOT_COUNT], 3u) << "once per run";
  no_engmode_on_reboot = 0;
  rtc_drv_configure(nullptr, 0);
}

TEST(SysEvent, PostedEventsComeOutInOrderWithTheirTime) {
  ASSERT_EQ(sysevent_init(16), 0);
  sysevent e;
  // The queue is shared by the tests of this program, so leftovers are drained first. With 0 as
  // second argument the read does not wait and gives -1 once the queue is empty.
  while (sysevent_get(&e, 0) == 0) {
  }
  ints_set_soft_secs(1234567);
  ASSERT_EQ(sysevent_post(5, 1, 2, 3), 0);
  sysevent own;
  memset(&own, 0, sizeof own);
  own.kind = 9;
  own.flag = 1;
  own.seconds = 42;
  memcpy(own.data, "AB123CD", 7);
  // The same record is posted twice. With 0 it keeps its own time 42, with 1 it is stamped with
  // the soft clock's 1234567. In both cases the flag of 1 is a matter for the queue and does not
  // reach the reader as set.
  ASSERT_EQ(sysevent_post_record(&own, 0), 0);
  ASSERT_EQ(sysevent_post_record(&own, 1), 0);
  ASSERT_EQ(sysevent_get(&e, 0), 0);
  EXPECT_EQ(e.kind, 5u);
  EXPECT_EQ(e.value[0], 1u);
  EXPECT_EQ(e.value[2], 3u);
  EXPECT_EQ(e.seconds, 1234567u);
  EXPECT_EQ(e.flag, 0);
  ASSERT_EQ(sysevent_get(&e, 0), 0);
  EXPECT_EQ(e.kind, 9u);
  EXPECT_EQ(e.seconds, 42u) << "no stamp asked";
  EXPECT_EQ(e.flag, 0) << "the flag is cleared on posting";
  EXPECT_EQ(memcmp(e.data, "AB123CD", 7), 0);
  ASSERT_EQ(sysevent_get(&e, 0), 0);
  EXPECT_EQ(e.seconds, 1234567u);
  EXPECT_EQ(sysevent_get(&e, 0), -1);
  EXPECT_EQ(sysevent_post_record(nullptr, 1), -1);
}

TEST(SysEvent, WaitingReaderGetsALaterEvent) {
  ASSERT_EQ(sysevent_init(16), 0);
  sysevent e;
  while (sysevent_get(&e, 0) == 0) {
  }
  std::atomic<uint32_t> kind{0};
  std::thread reader([&] {
    sysevent got;
    if (sysevent_get(&got, 1) == 0) kind = got.kind;
  });
  // Gives the reader time to start waiting. If it is late, the test still passes, because the
  // event then lies in the queue already.
  OS_SLEEP(3);
  ASSERT_EQ(sysevent_post(77, 0, 0, 0), 0);
  reader.join();
  EXPECT_EQ(kind.load(), 77u);
}

TEST(SysEvent, FullRingRefusesWithoutLosingQueuedEvents) {
  ASSERT_EQ(sysevent_init(16), 0);
  sysevent e;
  while (sysevent_get(&e, 0) == 0) {
  }
  // Each event carries its index as kind, so a lost or reordered one shows below. The bound of
  // 100000 ends the loop if the queue never refuses. The exact capacity is left open; it must be
  // at least the 16 asked for.
  int posted = 0;
  while (posted < 100000 && sysevent_post(uint32_t(posted), 0, 0, 0) == 0) posted++;
  EXPECT_GE(posted, 16);
  EXPECT_LT(posted, 100000);
  for (int i = 0; i < posted; i++) {
    ASSERT_EQ(sysevent_get(&e, 0), 0);
    EXPECT_EQ(e.kind, uint32_t(i));
  }
  // The refused event must not have been queued after all.
  EXPECT_EQ(sysevent_get(&e, 0), -1);
}

}  // namespace
