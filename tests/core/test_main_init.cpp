// The rules of the early start: camera counts, memory levels, the safe-mode
// prompt, the debug port on COM5 and the DSP clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/main_init.h"
#include "platform/soc_regs.h"

namespace {

// Feeds small tables of settings to the early-start rules and compares what they write back. The
// rules change the config block, thresholds, prompt or feature word in place, so each row starts
// from new inputs with only the relevant fields set. The clock test works on shared PLL registers
// instead, so it checks the initial speed before writing to them and puts the saved values back at
// the end.
struct cams_case {
  int32_t local, ip, no_local_video;
  int32_t want_local, want_ip;
};

TEST(MainEarlyInit, CameraCountsAreNormalised) {
  const cams_case cases[] = {
      {0, 4, 0, 16, 4},   {33, 4, 0, 16, 4}, {-1, 4, 0, 0, 4},
      {8, 4, 0, 8, 4},    {8, 4, 1, 0, 4},   {32, 0, 0, 32, 16},
      {-1, 0, 1, 0, 16},
  };
  for (const cams_case &c : cases) {
    config_block cfg{};
    // With this value, a local count of 0 or 33 becomes 16 and -1 becomes 0, while 32 is kept.
    // Setting cfg_no_local_video forces the local count to 0, and an IP count of 0 becomes 16.
    cfg.cfg_max_cams = 16;
    cfg.sys_local_cams = c.local;
    cfg.sys_ip_cams = c.ip;
    cfg.cfg_no_local_video = c.no_local_video;
    main_normalise_cams(&cfg);
    EXPECT_EQ(cfg.sys_local_cams, c.want_local) << "local " << c.local;
    EXPECT_EQ(cfg.sys_ip_cams, c.want_ip) << "local " << c.local;
  }
}

TEST(MainEarlyInit, MemoryThresholds) {
  struct {
    uint32_t base, min, want_warn, want_crit;
  } cases[] = {
      {0, 0, 0x300000, 0x100000},
      {4194304, 0, 6291456, 4194304},
      {4194304, 7000000, 7000000, 4194304},
      {0, 0x400000, 0x400000, 0x100000},
  };
  for (auto &c : cases) {
    config_block cfg{};
    cfg.cfg_heap_warn_base = c.base;
    cfg.cfg_heap_warn_min = c.min;
    // These go in as defaults and stay when the base is 0. A base of 4194304 becomes the critical
    // level, and one and a half times it, 6291456, the warning level. The minimum can only raise
    // the warning: 7000000 replaces 6291456.
    uint32_t warn = 0x300000, crit = 0x100000;
    main_memory_thresholds(&cfg, &warn, &crit);
    EXPECT_EQ(warn, c.want_warn);
    EXPECT_EQ(crit, c.want_crit);
  }
}

TEST(MainEarlyInit, SafeModePromptMarking) {
  struct {
    const char *prompt;
    int reason;
    const char *want;
  } cases[] = {
      {"DVR> ", 4, "DVR (SAFE MODE User) > "},
      {"DVR", 2, "DVR (SAFE MODE Disk Error) > "},
      {"", 9, " (SAFE MODE User upgrade) > "},
      {"A>B>", 1, "A (SAFE MODE Reboot count) > "},
  };
  for (auto &c : cases) {
    char prompt[CFG_PROMPT_LEN];
    snprintf(prompt, sizeof prompt, "%s", c.prompt);
    // The prompt is cut at its first '>' before the marking is added, so "A>B>" keeps only "A". A
    // prompt without '>' is kept whole.
    main_mark_prompt(prompt, sizeof prompt, c.reason);
    EXPECT_STREQ(prompt, c.want);
  }
  char longp[CFG_PROMPT_LEN];
  memset(longp, 'p', sizeof longp - 1);
  longp[sizeof longp - 1] = 0;
  main_mark_prompt(longp, sizeof longp, 11);
  EXPECT_EQ(strlen(longp), size_t(CFG_PROMPT_LEN - 1));  // cut, never overflows
}

TEST(MainEarlyInit, SafeModeTexts) {
  // Numbers outside the table give an empty string and not a null pointer, so callers can format
  // the result directly.
  EXPECT_STREQ(main_safe_mode_text(0), "");
  EXPECT_STREQ(main_safe_mode_text(9), "User upgrade");
  EXPECT_STREQ(main_safe_mode_text(15), "NVR_MODE");
  EXPECT_STREQ(main_safe_mode_text(16), "");
  EXPECT_STREQ(main_safe_mode_text(-1), "");
}

TEST(MainEarlyInit, DebugPortFiveTakesTheBusPort) {
  config_block cfg{};
  cfg.serial_port_mask = 0x7;
  cfg.cfg_serial_port_enable_mask = 0x7;
  uint32_t feat = FEATURE_RS485_BUS | 1;
  main_debug_port_rules(3, &cfg, &feat);
  EXPECT_EQ(feat, FEATURE_RS485_BUS | 1);
  // Port 3 changed nothing, but port 5 clears the bus feature, keeps the other feature bit and
  // adds 0x10 to both masks. 0x7 becomes 0x17, which has four bits set. The count looks at nine
  // bits at most.
  main_debug_port_rules(5, &cfg, &feat);
  EXPECT_EQ(feat, 1u);
  EXPECT_EQ(cfg.serial_port_mask, 0x17u);
  EXPECT_EQ(cfg.cfg_serial_port_enable_mask, 0x17u);
  EXPECT_EQ(main_count_serial_ports(cfg.serial_port_mask), 4);
  EXPECT_EQ(main_count_serial_ports(0xFFFFFFFF), 9);
}

TEST(MainEarlyInit, DspSpeedFromPllRegisters) {
  EXPECT_EQ(main_dsp_speed(), 300000000u);
  uint16_t n = soc_reg_read16(0x1250C2);
  uint8_t m = soc_reg_read8(0x1250C1), hi = soc_reg_read8(0x1250C3);
  // N=9, M=1, P=2: 48 MHz x 10 / 2 / 3 = 80 MHz; bits outside the fields ignored.
  soc_reg_write16(0x1250C2, 0xF009);
  soc_reg_write8(0x1250C1, 0xC1);
  soc_reg_write8(0x1250C3, 0xA0 | 0x0F);  // P in bits 4-6 = 2, high bit ignored
  // The 16-bit register's high byte is 0x1250C3 too; read N after writing it.
  uint32_t want = 48000000u * ((soc_reg_read16(0x1250C2) & 0xFFF) + 1) / 2 / 3;
  EXPECT_EQ(main_dsp_speed(), want);
  soc_reg_write16(0x1250C2, n);
  soc_reg_write8(0x1250C1, m);
  soc_reg_write8(0x1250C3, hi);
}

}  // namespace
