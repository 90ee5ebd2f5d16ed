// System-wide defaults: camera masks, the registered settings, MTU limits,
// the factory-reset registry and the text-input filters.
#include "config/safe_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/eeprom.h"
#include "config/sys_vars.h"
#include "drivers/rtc_drv.h"
#include "platform/rtc_ram.h"
#include "tests/config/flash_test_env.h"

namespace {

TEST(SafeDefaults, CameraMaskFollowsTheCameraCount) {
  struct {
    int cameras;
    uint32_t high, low;
  } cases[] = {{0, 0, 0},           {1, 0, 1},          {16, 0, 0xFFFF},
               {32, 0, 0xFFFFFFFF}, {40, 0xFF, 0xFFFFFFFF}, {64, 0xFFFFFFFF, 0xFFFFFFFF},
               {100, 0xFFFFFFFF, 0xFFFFFFFF}};
  int saved = g_config.sys_local_cams;
  for (auto &c : cases) {
    g_config.sys_local_cams = c.cameras;
    flash_log_capture log;
    safe_init_cam_mask();
    EXPECT_EQ(sys_cam_mask[0], c.low) << c.cameras;
    EXPECT_EQ(sys_cam_mask[1], c.high) << c.cameras;
    char line[96];
    snprintf(line, sizeof line, "SAFE: sys cam mask 0x%x:0x%x, cameras %d\n", c.high, c.low,
             c.cameras > 64 ? 64 : c.cameras);
    EXPECT_NE(log.take().find(line), std::string::npos) << line;
  }
  g_config.sys_local_cams = saved;
}

TEST(SafeDefaults, DerivedMasksAreAndedWithTheSystemMask) {
  int saved = g_config.sys_local_cams;
  g_config.sys_local_cams = 4;
  sys_cam_mask[0] = sys_cam_mask[1] = 0;  // rebuilt on demand
  low_light_detect_enable[0] = 0x13;      // camera 5 is not fitted
  low_light_detect_enable[1] = 1;
  uint32_t out[2];
  safe_low_light_cam_mask(out);
  EXPECT_EQ(out[0], 0x3u);
  EXPECT_EQ(out[1], 0u);
  const uint32_t alarm[2] = {0x8, 0};
  safe_set_alarm_cam_mask(alarm, 2);
  safe_alarm_cam_mask(out);
  EXPECT_EQ(out[0], 0x8u);
  const uint32_t none[2] = {0, 0};
  safe_set_alarm_cam_mask(none, 2);
  low_light_detect_enable[0] = low_light_detect_enable[1] = 0;
  g_config.sys_local_cams = saved;
}

TEST(SafeDefaults, MtuRequestsAreClamped) {
  struct {
    int requested, set;
  } cases[] = {{40, 1436}, {67, 1436}, {68, 68}, {1000, 1000}, {1500, 1500}, {9000, 1500}};
  for (auto &c : cases) {
    ASSERT_EQ(safe_set_mtu_eth0(c.requested), 0);
    EXPECT_EQ(g_config.mtu_eth0, uint32_t(c.set)) << c.requested;
    EXPECT_EQ(safe_mtu_eth0(), c.set);
    ASSERT_EQ(safe_set_mtu_eth1(c.requested), 0);
    EXPECT_EQ(safe_mtu_eth1(), c.set);
  }
}

int fail_set(int, int) { return 5; }
int fail_get(int, int *) { return 5; }

TEST(SafeDefaults, MtuErrorsAreLoggedAndGiveZero) {
  ASSERT_EQ(safe_set_mtu_eth0(1200), 0);
  const safe_net_ops failing = {.mtu_set = fail_set, .mtu_get = fail_get};
  safe_set_net_ops(&failing);
  EXPECT_EQ(safe_set_mtu_eth0(1300), 5);
  EXPECT_EQ(g_config.mtu_eth0, 1200u);  // kept only on success
  flash_log_capture log;
  EXPECT_EQ(safe_mtu_eth1(), 0);
  EXPECT_NE(log.take().find("SAFE: error getting MTU for Eth1: 5/"), std::string::npos);
  safe_set_net_ops(nullptr);
}

intptr_t add_one(intptr_t v) { return v + 1; }
intptr_t twice(intptr_t v) { return v * 2; }

TEST(SafeDefaults, FactoryResetRegistryHoldsSixteenCallbacks) {
  factory_reset_clear();
  EXPECT_EQ(factory_reset_run(7), 7);
  ASSERT_EQ(factory_reset_hook_register(add_one), 0);
  ASSERT_EQ(factory_reset_hook_register(twice), 0);
  EXPECT_EQ(factory_reset_run(5), 12);  // in slot order, each on the last result
  for (int i = 2; i < SAFE_RESET_HOOKS; i++) ASSERT_EQ(factory_reset_hook_register(add_one), 0) << i;
  EXPECT_EQ(factory_reset_hook_register(add_one), -1);  // the 17th
  EXPECT_EQ(factory_reset_run(0), 2 + 14);
  factory_reset_clear();
}

TEST(SafeDefaults, TransmitSettingsByPort) {
  tx_rate = 1000;
  tx_rate_eth1 = 50;
  tx_image_buffers = 4;
  tx_image_buffers_eth1 = 6;
  EXPECT_EQ(safe_tx_rate(0), 0u);
  EXPECT_EQ(safe_tx_rate(1), 1000u);
  EXPECT_EQ(safe_tx_rate(2), 50u);
  EXPECT_EQ(safe_tx_image_buffers(0), 3u);
  EXPECT_EQ(safe_tx_image_buffers(1), 4u);
  EXPECT_EQ(safe_tx_image_buffers(2), 6u);
}

TEST(SafeDefaults, LowContrastTestAndItsChanges) {
  low_contrast_detect_enable[0] = 1u << 3;
  safe_set_contrast_level(3, 10);
  low_contrast_level[3] = 10;
  EXPECT_EQ(safe_low_contrast(3), 1);
  EXPECT_EQ(safe_low_contrast(2), 0);  // not enabled
  EXPECT_EQ(safe_low_contrast_changed(3), 1);
  EXPECT_EQ(safe_low_contrast_changed(3), 0);
  safe_set_contrast_level(3, 11);
  EXPECT_EQ(safe_low_contrast_changed(3), 1);
  EXPECT_EQ(safe_low_contrast(3), 0);
  low_contrast_detect_enable[0] = 0;
}

TEST(SafeDefaults, TextFiltersShareTheLineEndAndTabRules) {
  struct {
    int filter;
    std::string input;
    std::vector<int> expected;
  } cases[] = {
      {0, "a\tb", {'a', ' ', 'b'}},
      {0, "x\r\r\r\r\r", {'x', '\r', -2, -2, -2, '\r'}},
      {0, "\r\ny", {'\r', -2, 'y'}},
      {0, "\x01z", {-1, 'z'}},
      {1, "1a.2", {'1', -1, '.', '2'}},
      {2, "ab", {'A', 'B'}},
      {3, "a-1", {'a', -1, '1'}},
  };
  for (auto &c : cases) {
    safe_filter_state st{};
    safe_text_filter_fn f = safe_text_filter(c.filter);
    ASSERT_NE(f, nullptr);
    std::vector<int> got;
    for (char ch : c.input) got.push_back(f(uint8_t(ch), &st));
    EXPECT_EQ(got, c.expected) << c.filter << " " << c.input;
  }
  safe_filter_state st{};
  safe_text_filter(4)('Q', &st);
  EXPECT_EQ(st.field, 'Q');
  safe_filter_state jc{};
  safe_text_filter(5)('Q', &jc);
  EXPECT_EQ(jc.field, 0);
  safe_text_filter(5)('J', &jc);
  EXPECT_EQ(jc.field, 'J');
  EXPECT_EQ(safe_text_filter(6), nullptr);
}

class SafeInit : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/unit-safe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(rtc_drv_init((dir + "/rtc_ram.bin").c_str()), 0);
  }
  void TearDown() override {
    rtc_ram_close();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(SafeInit, DefaultsAreSetAndRegistered) {
  config_load_builtin(&g_config);
  g_config.sys_local_cams = 4;
  ASSERT_EQ(rtc_drv_write_var(RTC_VAR_TERM_ON_LOW, 0x11), 0);
  ASSERT_EQ(rtc_drv_write_var(RTC_VAR_TERM_ON_HIGH, 0x22), 0);
  safe_init_defaults();
  EXPECT_EQ(term_on[0], 0x11u);
  EXPECT_EQ(term_on[1], 0x22u);
  struct {
    const char *name, *value;
  } values[] = {{"high_size", "20000"}, {"med_size", "12000"},   {"low_size", "6000"},
                {"tx_rate", "1000"},    {"tx_rate_eth1", "0"},   {"tx_image_buffers", "3"},
                {"formpages", "frmpages"}, {"webpages", "webpages"}, {"sys_cam_mask[0]", "15"}};
  for (auto &v : values) {
    char buf[64];
    ASSERT_GE(find_sysvar_value(v.name, buf, sizeof buf, 1), 0) << v.name;
    EXPECT_STREQ(buf, v.value) << v.name;
  }
  sv_desc *contrast = sysvar_find("contrast_level");
  ASSERT_NE(contrast, nullptr);
  EXPECT_EQ(contrast->n_elements, 4u);
  EXPECT_EQ(contrast->type, 0x3002u);
  sv_desc *term = sysvar_find("term_on");
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->type, 0x28002u);
  // A binary write of term_on goes back to the RTC RAM variables.
  const uint32_t words[2] = {0x33, 0x44};
  ASSERT_EQ(write_sysvar_binary(term, 0, 2, words), 0);
  uint32_t v = 0;
  rtc_drv_read_var(RTC_VAR_TERM_ON_LOW, &v);
  EXPECT_EQ(v, 0x33u);
  rtc_drv_read_var(RTC_VAR_TERM_ON_HIGH, &v);
  EXPECT_EQ(v, 0x44u);
  // Read only for text writes by name.
  EXPECT_EQ(set_sysvar("last_julian", "5"), -1);

  EXPECT_STREQ(safe_camera_title(0), "Camera 1");
  EXPECT_STREQ(safe_camera_title(3), "Camera 4");
  EXPECT_STREQ(safe_camera_title(4), "");
  EXPECT_STREQ(g_config.zones[31].name, "Zone 32");
  EXPECT_EQ(g_config.zones[31].word_a, 2u);
  EXPECT_EQ(g_config.zones[31].word_b, 10u);
  EXPECT_STREQ(g_config.audio_name[35], "Audio36");
  EXPECT_STREQ(g_config.alarm_db_path, "dbase/alarm.dbf");
  EXPECT_STREQ(g_config.model, "Unknown");
  EXPECT_EQ(g_config.rec_profile[3], 2u);
  EXPECT_EQ(g_config.rec_profile[4], 0u);
  EXPECT_EQ(g_config.max_count, 1u);
  EXPECT_EQ(safe_tick_interval_ms(), 250u);
  EXPECT_EQ(safe_period_180_ticks(), 18000u);
  uint32_t active[2];
  safe_active_cam_mask(active);
  EXPECT_EQ(active[0], 0xFu);
}

}  // namespace
