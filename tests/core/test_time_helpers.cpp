// Time helpers: the zone, the soft seconds and the millisecond stamps.
#include <gtest/gtest.h>

#include <cstring>

#include "config/config_block.h"
#include "config/sys_vars.h"
#include "core/os/ints_arm.h"
#include "core/tool/time_helpers.h"

namespace {

struct TimeHelpers : testing::Test {
  static void SetUpTestSuite() {
    // Registered only if the variable is not there yet, as another suite in the same process may
    // have done it already.
    if (!sysvar_find("utc_offset")) time_register_sysvars();
  }
};

TEST_F(TimeHelpers, ZoneOffsetsBeyondADayAreRefused) {
  ASSERT_EQ(time_set_zone(3600, "en_GB"), 0);
  EXPECT_EQ(time_utc_offset(), 3600);
  EXPECT_STREQ(time_locale(), "en_GB");
  char text[32];
  find_sysvar_value("utc_offset", text, sizeof text, 0);
  EXPECT_STREQ(text, "3600");
  // The two arguments are handled apart: the offset is refused and kept as it was, yet the new
  // locale is taken.
  EXPECT_EQ(time_set_zone(90000, "fr_FR"), -1);
  EXPECT_EQ(time_utc_offset(), 3600);  // unchanged
  EXPECT_STREQ(time_locale(), "fr_FR");
  EXPECT_EQ(time_set_zone(-86399, nullptr), 0);
  EXPECT_EQ(time_utc_offset(), -86399);
  // The limits are exclusive: 86399 seconds either way is accepted, a full day of 86400 is not.
  EXPECT_EQ(time_set_zone(-86400, nullptr), -1);
  EXPECT_EQ(time_set_zone(86399, nullptr), 0);
  std::string long_locale(50, 'x');
  time_set_zone(0, long_locale.c_str());
  // A locale that is too long is cut, not refused.
  EXPECT_EQ(strlen(time_locale()), size_t(TIME_LOCALE_LEN));
}

TEST_F(TimeHelpers, MillisecondStampCombinesSecondsAndMilliseconds) {
  adjust_time_and_set(1700000000u);
  uint32_t secs = 0, stamp = 0;
  uint16_t ms = 0;
  uint32_t r = time_ms_all(&secs, &stamp, &ms);
  EXPECT_EQ(r, secs);
  EXPECT_GE(secs, 1700000000u);
  EXPECT_LT(ms, 1000);
  // The remainder keeps the product within 32 bits: the largest stamp is 4294966 * 1000 + 999 =
  // 4294966999, just below 2^32.
  EXPECT_EQ(stamp, ms + (secs % 4294967u) * 1000u);
  EXPECT_EQ(time_ms_all(nullptr, nullptr, nullptr), ints_get_soft_secs());
  // The stamp wraps with a whole number of seconds.
  adjust_time_and_set(4294967u + 5);
  // Five seconds past the modulus the remainder is 5, so the stamp starts again near 5000.
  time_ms_all(&secs, &stamp, &ms);
  EXPECT_EQ(stamp / 1000, (secs % 4294967u));
}

TEST_F(TimeHelpers, OffsetHundredthsOfAnHour) {
  EXPECT_EQ(time_offset_hundredths(3600), 100);
  // -19800 seconds are -5.5 hours, hence -550.
  EXPECT_EQ(time_offset_hundredths(-19800), -550);
  char text[16];
  // The width of 5 includes the sign, so 100 becomes "+0100".
  snprintf(text, sizeof text, "%+05d", time_offset_hundredths(3600));
  EXPECT_STREQ(text, "+0100");
}

}  // namespace
