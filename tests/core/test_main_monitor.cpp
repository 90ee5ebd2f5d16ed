// The status monitor's rules: memory warnings, the statistics print, the
// RECORD_STATS texts and the local time record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "config/config_block.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/main_monitor.h"
#include "core/os/os_assert.h"

namespace {

std::string capture(void (*fn)(FILE *)) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(MainMonitor, MemoryLevelsSwitchEachWayOnceAndEqualValuesChangeNothing) {
  main_monitor_reset_for_test();
  conn_min_free_heap = 3145728;
  warn_min_free_heap = 3145728;
  crit_min_free_heap = 1048576;
  get_system_exception();
  main_monitor_memory_check(4u << 20, 4u << 20);
  EXPECT_EQ(main_new_connections_disabled, 0);
  main_monitor_memory_check(3145728, 4u << 20);  // exactly at the level
  EXPECT_EQ(main_new_connections_disabled, 0);
  main_monitor_memory_check(2u << 20, 2u << 20);
  EXPECT_EQ(main_new_connections_disabled, 1);
  main_monitor_memory_check(3145728, 2u << 20);  // at the level: stays disabled
  EXPECT_EQ(main_new_connections_disabled, 1);
  main_monitor_memory_check(4u << 20, 4u << 20);
  EXPECT_EQ(main_new_connections_disabled, 0);
  // The largest-block exception comes once per run.
  main_monitor_memory_check(4u << 20, 512 * 1024);
  EXPECT_EQ(get_system_exception() & 8u, 8u);
  main_monitor_memory_check(4u << 20, 256 * 1024);
  EXPECT_EQ(get_system_exception() & 8u, 0u);
}

TEST(MainMonitor, StatisticsPrintGroupsCamerasByEight) {
  g_config.sys_local_cams = 19;
  record_stats &r = g_record_stats[0];
  r = {};
  r.minute_images = 95;
  r.minute_j = 95;
  for (int c = 0; c < 19; c++) r.minute_per_camera[c] = uint32_t(c);
  std::string out = capture([](FILE *f) { record_stats_print(f, 0, "MAIN: "); });
  EXPECT_NE(out.find("MAIN: 95 images(J=95, P=0, I=0) stored on disk in last minute @ 2 pps\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("MAIN: Record statistics for domain 1\r\n"), std::string::npos);
  EXPECT_NE(out.find("MAIN: Cams 1-8: 0(0) 1(0) 2(0) 3(0) 4(0) 5(0) 6(0) 7(0)\r\n"), std::string::npos);
  EXPECT_NE(out.find("MAIN: Cams 9-16:"), std::string::npos);
  EXPECT_NE(out.find("MAIN: Cams 17-19: 16(0) 17(0) 18(0)\r\n"), std::string::npos) << out;
}

TEST(MainMonitor, RecordStatsCommandTexts) {
  main_monitor_register_commands();
  const tn_cmd_entry *e = tn_cmd_find("RECORD_STATS");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->help, "Display stats for a specified record domain\r\n");
  main_monitor_start(1);
  struct {
    const char *line;
    const char *want;
  } cases[] = {
      {"record_stats", "Usage: record_stats <domain>\r\n"},
      {"record_stats 3", "Illegal record domain (range 0 - 2)\r\n"},
      {"record_stats 1", "Illegal record domain (0x1 enabled)\r\n"},
      {"record_stats 0", "Record statistics for domain 1\r\n"},
  };
  for (auto &c : cases) {
    // The handler writes to the thread's error stream (stderr outside an
    // OS thread): run it under a redirect.
    fflush(stderr);
    char path[] = "/tmp/monitor-out-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    tn_session s{};
    snprintf(s.line, sizeof s.line, "%s", c.line);
    e->handler(&s);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    FILE *f = fopen(path, "r");
    char buf[4096] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    close(fd);
    unlink(path);
    EXPECT_NE(std::string(buf, n).find(c.want), std::string::npos) << c.line << ": " << buf;
  }
}

TEST(MainMonitor, LocalTimeUsesUtcArithmetic) {
  struct tm t;
  main_monitor_local_time(0, 3600, &t);  // 1970-01-01 01:00, a Thursday
  EXPECT_EQ(t.tm_hour, 1);
  EXPECT_EQ(t.tm_wday, 4);
  main_monitor_local_time(951782400u, 0, &t);  // 2000-02-29, a leap day
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  main_monitor_local_time(4102444800u, -3600, &t);  // past 2038: 2099-12-31 23:00
  EXPECT_EQ(t.tm_year, 199);
  EXPECT_EQ(t.tm_hour, 23);
}

}  // namespace

namespace {

TEST(MainMonitor, MinuteReportAppearsOncePerMinute) {
  ASSERT_EQ(logger_init("/tool/nil"), 0);
  logger_enable_output(1);
  logger_ring *r = logger_attach(LOG_DEBUG);
  ASSERT_NE(r, nullptr);
  main_monitor_reset_for_test();
  safe_mode_reason = 0;
  // 2026-01-01 12:00:05 then :10 .. :12 (UTC, offset 0): one report at :10.
  const uint32_t t0 = 1767268805u;
  for (uint32_t s = 0; s < 8; s++) main_monitor(t0 + s, 1);
  logger_flush(2000);
  std::string got;
  char buf[8192];
  for (int i = 0; i < 20; i++) {
    int n = logger_read(r, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    if (got.find("MAIN: check ") != std::string::npos && got.find("MAIN: cpu(") != std::string::npos) break;
  }
  size_t first = got.find("MAIN: cpu(");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_EQ(got.find("MAIN: cpu(", first + 1), std::string::npos);  // once
  EXPECT_NE(got.find("MAIN: check application drive"), std::string::npos);
  logger_detach(r);
}

}  // namespace
