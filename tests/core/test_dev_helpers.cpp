// Device helpers: the calibration test picture, the SPI pieces, the audio
// routines, the SMS pieces and the E2IP trace ring, through their interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/sys_vars.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/util/dev_helpers.h"

namespace {

// Checks small device helpers by the traces they leave. Output buffers are filled with a marker
// byte beforehand, so both the bytes written and the ones that must stay untouched can be
// compared. Callbacks stand in for hardware or other modules and store what they receive in
// globals. The helpers keep their own state in shared tables, flags and system variables, so
// several tests clear or restore it before they end, and others compare against a starting value.
std::vector<uint8_t> pattern_row(int width) {
  std::vector<uint8_t> b(size_t(2 * width) + 4, 0x55);
  cal_fill_test_pattern(b.data(), 1, width);
  return b;
}

int g_std = 0;
int std_source() { return g_std; }

TEST(DevHelpers, TestPatternOfWidthEight) {
  cal_set_video_std_source(nullptr);
  // Two bytes per pixel, 0x80 then the level. Width 8 gives four bars of two pixels, with levels
  // rising by 0x49: 0x10, 0x59, 0xA2, 0xEB.
  std::vector<uint8_t> want = {0x80, 0x10, 0x80, 0x10, 0x80, 0x59, 0x80, 0x59,
                               0x80, 0xA2, 0x80, 0xA2, 0x80, 0xEB, 0x80, 0xEB};
  std::vector<uint8_t> row = pattern_row(8);
  EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 16), want);
  for (int i = 16; i < 20; i++) EXPECT_EQ(row[size_t(i)], 0x55) << "wrote past the row at " << i;

  cal_set_video_std_source(std_source);
  g_std = 1;
  // A source returning 1 raises only the darkest bar, from 0x10 to 0x20.
  want[1] = want[3] = 0x20;
  row = pattern_row(8);
  EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 16), want);
  g_std = 0;
  // The source is global, so it is removed for the tests that follow.
  cal_set_video_std_source(nullptr);
}

TEST(DevHelpers, TestPatternWritesExactlyRowsTimesTwoWidth) {
  const int rows = 3, width = 16;
  std::vector<uint8_t> b(size_t(rows * 2 * width) + 8, 0x55);
  cal_fill_test_pattern(b.data(), rows, width);
  // Every row must be a copy of row 0, which lets the bar checks below look at the first row only.
  for (int r = 1; r < rows; r++)
    EXPECT_EQ(memcmp(b.data(), b.data() + r * 2 * width, size_t(2 * width)), 0) << r;
  for (size_t i = size_t(rows * 2 * width); i < b.size(); i++) EXPECT_EQ(b[i], 0x55);
  // Bar boundaries at width/2 = 8, width = 16 and (width/4)*6 = 24.
  EXPECT_EQ(b[7], 0x10);
  EXPECT_EQ(b[9], 0x59);
  EXPECT_EQ(b[15], 0x59);
  EXPECT_EQ(b[17], 0xA2);
  EXPECT_EQ(b[23], 0xA2);
  EXPECT_EQ(b[25], 0xEB);
  // Nothing for bad sizes.
  std::vector<uint8_t> c(8, 0x55);
  cal_fill_test_pattern(c.data(), 0, 4);
  cal_fill_test_pattern(c.data(), 1, 0);
  cal_fill_test_pattern(nullptr, 1, 4);
  EXPECT_EQ(c, std::vector<uint8_t>(8, 0x55));
}

TEST(DevHelpers, SpiPutBigEndianBytes) {
  // Counts above 4 are cut to 4. Smaller counts keep the low-order bytes, so 2 writes 0x56 0x78. A
  // negative count comes back unchanged and nothing is written.
  struct row {
    int count;
    int result;
    std::vector<uint8_t> bytes;  // the first 6 bytes afterwards
  } rows[] = {
      {6, 4, {0x12, 0x34, 0x56, 0x78, 0xEE, 0xEE}},
      {4, 4, {0x12, 0x34, 0x56, 0x78, 0xEE, 0xEE}},
      {2, 2, {0x56, 0x78, 0xEE, 0xEE, 0xEE, 0xEE}},
      {1, 1, {0x78, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {-3, -3, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> b(6, 0xEE);
    EXPECT_EQ(spi_drv_put_be_bytes(b.data(), 0x12345678, r.count), r.result) << r.count;
    EXPECT_EQ(b, r.bytes) << r.count;
  }
}

std::vector<std::pair<int, uint32_t>> g_writes;
// Keeps the writes in call order, since the order is part of what the SPI test checks.
void record_reg(void *, int reg, uint32_t value) { g_writes.push_back({reg, value}); }

TEST(DevHelpers, SpiCommandWritesDataBeforeControl) {
  spi_drv_bus bus{record_reg, nullptr};
  uint8_t rx[4];
  spi_drv_request with_rx{3, rx};
  spi_drv_request without_rx{1, nullptr};
  g_writes.clear();
  spi_drv_write_command(&bus, 0xCAFEF00D, 7, 2, &with_rx);
  ASSERT_EQ(g_writes.size(), 2u);
  EXPECT_EQ(g_writes[0], std::make_pair(int(SPI_REG_TX_DATA), 0xCAFEF00Du));
  // Length 3 goes to bit 15, the 7 to bit 4 and the 2 to bit 11, giving 0xC99070 with the fixed
  // bits. 0x400000 appears only when the request has a receive buffer, as the second command
  // shows.
  EXPECT_EQ(g_writes[1],
            std::make_pair(int(SPI_REG_CONTROL), (3u << 15) | (7u << 4) | (2u << 11) | 0x880000u |
                                                     0x400000u));
  g_writes.clear();
  spi_drv_write_command(&bus, 5, 1, 0, &without_rx);
  ASSERT_EQ(g_writes.size(), 2u);
  EXPECT_EQ(g_writes[1].second, (1u << 15) | (1u << 4) | 0x880000u);
  // The conversion is 48 clocks per microsecond.
  EXPECT_EQ(spi_drv_us_to_clocks(1), 48);
  EXPECT_EQ(spi_drv_us_to_clocks(10), 480);
  EXPECT_EQ(spi_drv_us_to_clocks(0), 0);
}

TEST(DevHelpers, AudioRateAndFormatCodes) {
  // A rate takes the code of the highest step it reaches: 10999 still counts as 8000, and 96000
  // falls under the 48000 step.
  const std::pair<int, int> rates[] = {{8000, 100},   {10999, 100}, {11000, 101}, {15999, 101},
                                       {16000, 102},  {22049, 102}, {22050, 103}, {31999, 103},
                                       {32000, 104},  {44099, 104}, {44100, 11},  {47999, 11},
                                       {48000, 105},  {96000, 105}};
  for (auto [rate, code] : rates) EXPECT_EQ(audio_rate_code(rate), code) << rate;
  EXPECT_EQ(audio_default_sample_rate(), 8000);
  EXPECT_EQ(audio_rate_code(audio_default_sample_rate()), 100);

  // The flag chooses between two targets, as with 98, which becomes 97 or 105. Codes without a
  // conversion, such as 50 and -1, come back unchanged.
  struct row {
    int code, flag, result;
  } formats[] = {
      {1, 1, 1},     {1, 0, 2},     {2, 1, 1},     {2, 0, 2},     {98, 0, 97},  {98, 1, 105},
      {105, 0, 98},  {11, 0, 97},   {97, 1, 11},   {107, 0, 17},  {50, 0, 50},  {50, 1, 50},
      {0, 1, 0},     {-1, 0, -1},
  };
  for (const row &r : formats)
    EXPECT_EQ(audio_convert_format_code(r.code, r.flag), r.result) << r.code << "/" << r.flag;
}

TEST(DevHelpers, AudioTaskTableHoldsThirtySix) {
  audio_tasks_clear();
  // One record more than there are slots, so the last registration must fail. The table keeps the
  // record's address, and the vector is never resized while registered.
  std::vector<int> records(AUDIO_TASK_SLOTS + 1);
  for (int i = 0; i < AUDIO_TASK_SLOTS; i++) EXPECT_EQ(audio_register_task(&records[size_t(i)]), i);
  EXPECT_EQ(audio_register_task(&records.back()), -1);
  EXPECT_EQ(audio_register_task(nullptr), -1);
  EXPECT_EQ(audio_task_at(35), &records[35]);
  // Clearing before the vector is destroyed keeps the table from holding dangling pointers.
  audio_tasks_clear();
  EXPECT_EQ(audio_task_at(0), nullptr);
}

TEST(DevHelpers, AudioFlagsAndFormat) {
  EXPECT_EQ(audio_tx_active_flag(1, 7), 1);
  EXPECT_EQ(audio_tx_active_flag(0, 0), 1);
  EXPECT_EQ(audio_tx_active_flag(1, 0), 0);
  EXPECT_EQ(audio_test_busy_flag(1, 1), 1);
  EXPECT_EQ(audio_test_busy_flag(1, 0), 0);
  audio_set_mode_flag(1);
  EXPECT_EQ(audio_mode_flag(), 1);
  // Static, so that repeating the test in one process does not create the variable a second time.
  static int32_t *vr_audio = sv_create_numeric(SV_AUDIO, "vr_audio", 1, 1);
  ASSERT_NE(vr_audio, nullptr);
  ASSERT_EQ(set_sysvar("vr_audio", "0"), 0);
  EXPECT_EQ(audio_get_format_code(), 1);
  audio_set_mode_flag(0);
  EXPECT_EQ(audio_get_format_code(), 2);
  ASSERT_EQ(set_sysvar("vr_audio", "1"), 0);
  EXPECT_EQ(audio_get_format_code(), 5);
  set_sysvar("vr_audio", "0");

  config_audio_in[0] = config_audio_in[1] = config_audio_in2[0] = config_audio_in2[1] = 0;
  EXPECT_EQ(audio_any_configured(), 0);
  // Only the top bit is set: the word must be tested for non-zero, as a signed "greater than zero"
  // would miss it.
  config_audio_in[1] = 0x80000000u;
  EXPECT_EQ(audio_any_configured(), 1);
  config_audio_in[1] = 0;
  config_audio_in2[0] = 1;
  EXPECT_EQ(audio_any_configured(), 1);
  config_audio_in2[0] = 0;
}

TEST(DevHelpers, AssocMapChannelOutOfRangeIsIgnored) {
  ASSERT_EQ(audio_assoc_register(), 0);
  for (int32_t w : aud_assoc_reverse) EXPECT_EQ(w, -1) << "every entry starts negative";
  EXPECT_EQ(audio_assoc_find(0), -1);
  // Slot 3 -> channel 5, slot 9 -> channel 5 (the later wins), slot 4 ->
  // channel 1000 and slot 6 -> channel 32: outside the reverse map.
  ASSERT_EQ(set_sysvar("aud_assoc_map[3]", "5"), 0);
  ASSERT_EQ(set_sysvar("aud_assoc_map[9]", "5"), 0);
  ASSERT_EQ(set_sysvar("aud_assoc_map[4]", "1000"), 0);
  ASSERT_EQ(set_sysvar("aud_assoc_map[6]", "32"), 0);
  ASSERT_EQ(set_sysvar("aud_assoc_map[7]", "31"), 0);
  // The reverse map stores slot + 1, so slot 9 reads as 10.
  EXPECT_EQ(aud_assoc_reverse[5], 10);
  EXPECT_EQ(aud_assoc_reverse[31], 8);
  int set = 0;
  for (int32_t w : aud_assoc_reverse) set += w != -1;
  EXPECT_EQ(set, 2);
  // The search runs over the forward map and returns the first match plus one: slot 3 gives 4,
  // although the reverse map names slot 9. Channel 1000 is found too, because its slot still holds
  // the value.
  EXPECT_EQ(audio_assoc_find(5), 4);
  EXPECT_EQ(audio_assoc_find(1000), 5);
  // The scan covers 36 entries; 32-35 are never registered and read -1.
  EXPECT_EQ(audio_assoc_find(-1), 1);
  EXPECT_EQ(set_sysvar("aud_assoc_map[32]", "2"), -1);
  for (int i = 32; i < AUDIO_ASSOC_SCAN; i++) EXPECT_EQ(aud_assoc_map[i], -1);
  // Direct writes bypass the update that set_sysvar brings about, so the reverse map has to be
  // rebuilt by hand afterwards.
  for (int i = 0; i < AUDIO_ASSOC_ENTRIES; i++) aud_assoc_map[i] = -1;
  aud_assoc_map_changed();
  for (int32_t w : aud_assoc_reverse) EXPECT_EQ(w, -1);
}

TEST(DevHelpers, TraceRingKeepsTheLastTwenty) {
  // The ring is shared and may already be in use, so positions are taken relative to the current
  // index.
  int start = e2ip_trace_index();
  for (int n = 1; n <= 21; n++) {
    uint8_t p[8];
    for (int i = 0; i < 8; i++) p[i] = uint8_t(n * 10 + i);
    e2ip_trace_record(p, uint32_t(n));
  }
  EXPECT_EQ(e2ip_trace_index(), (start + 21) % 20);
  e2ip_trace_entry e;
  ASSERT_EQ(e2ip_trace_get(start, &e), 0);
  EXPECT_EQ(e.tag, 21u) << "the first entry written holds the 21st packet";
  EXPECT_EQ(e.bytes[0], 210);
  EXPECT_EQ(e.bytes[7], 217);
  // Packet 21 overwrote packet 1, which leaves packet 2 as the oldest entry.
  ASSERT_EQ(e2ip_trace_get((start + 1) % 20, &e), 0);
  EXPECT_EQ(e.tag, 2u);
  EXPECT_EQ(e2ip_trace_get(20, &e), -1);
  // A null packet is ignored and does not advance the ring.
  e2ip_trace_record(nullptr, 9);
  EXPECT_EQ(e2ip_trace_index(), (start + 21) % 20);
}

int g_wait_args[4];
// Fails for a count of zero, so that a failure can be seen passing through to the caller.
int fake_wait(int fd, char *, int length, int count) {
  g_wait_args[0] = fd;
  g_wait_args[2] = length;
  g_wait_args[3] = count;
  return count == 0 ? -1 : 0;
}

TEST(DevHelpers, SmsWaitAndCounters) {
  char buffer[8];
  sms_drv_set_wait_response(nullptr);
  EXPECT_EQ(sms_drv_wait_response(3, buffer, 8, 5), -1);
  sms_drv_set_wait_response(fake_wait);
  EXPECT_EQ(sms_drv_wait_response(3, buffer, 8, 5), 0);
  // A count of 5 reaches the function as 4, while a count of 1 arrives as 1.
  EXPECT_EQ(g_wait_args[3], 4);
  EXPECT_EQ(sms_drv_wait_response(3, buffer, 8, 1), 0);
  EXPECT_EQ(g_wait_args[3], 1);
  EXPECT_EQ(sms_drv_wait_response(3, buffer, 8, 0), -1);
  sms_drv_set_wait_response(nullptr);

  sms_state.port_changed = 0;
  sms_port_changed();
  EXPECT_EQ(sms_state.port_changed, 1u);
  // Compared as differences, because the counters may already have run.
  uint32_t a = sms_state.counters[0], b = sms_state.counters[1];
  sms_signal_tick();
  sms_signal_tick();
  EXPECT_EQ(sms_state.counters[0], a + 2);
  EXPECT_EQ(sms_state.counters[1], b + 2);
}

// Does nothing: the test looks at how the timer is armed, not at its expiry.
void report_cb(void *, timerfn_desc *) {}

TEST(DevHelpers, SmsReportPeriodCountsMilliseconds) {
  ASSERT_EQ(timerfn_init(), 0);
  static int32_t *period = sv_create_numeric(SV_SYSTEM, "gps_period", 1, 1);
  static int32_t *enable = sv_create_numeric(SV_SYSTEM, "gps_enable", 1, 1);
  ASSERT_NE(period, nullptr);
  ASSERT_NE(enable, nullptr);
  sms_state.report_fn = report_cb;
  sms_state.running = 1;
  *period = 3;
  *enable = 1;
  sms_report_timer_update();
  ASSERT_EQ(sms_state.report_timer.magic, OS_TIMER_MAGIC);
  EXPECT_STREQ(sms_state.report_timer.name, "SMS_UPD");
  EXPECT_EQ(sms_state.report_timer.active, 1u);
  // The period is given in minutes and the timer counts milliseconds, so 3 becomes 180000.
  EXPECT_EQ(sms_state.report_timer.desc.reload, 3u * 60u * 1000u);
  EXPECT_EQ(sms_state.report_timer.desc.count, int32_t(3 * 60 * 1000));

  *enable = 2;  // bit 0 clear: stopped, not re-armed
  sms_report_timer_update();
  EXPECT_EQ(sms_state.report_timer.active, 0u);
  *enable = 1;
  sms_state.running = 0;
  sms_report_timer_update();
  EXPECT_EQ(sms_state.report_timer.active, 0u);
  sms_state.running = 1;
  *period = int32_t(SMS_PERIOD_MAX_MINUTES + 1);
  sms_report_timer_update();
  EXPECT_EQ(sms_state.report_timer.active, 0u) << "a period past the timer's range is refused";
  *period = 0;
  sms_report_timer_update();
  EXPECT_EQ(sms_state.report_timer.active, 0u);
  // Leaves the service marked as stopped, so a later update does not arm the timer.
  sms_state.running = 0;
}

}  // namespace
