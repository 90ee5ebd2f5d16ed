// MCI messages typed on a telnet console session (the session loop over a
// loopback TCP connection, logged in): the reply bytes are those a direct
// call writes, and the console's source is privileged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config_block.h"
#include "config/eeprom.h"
#include "console/mci.h"
#include "console/tn_builtin.h"
#include "console/tn_cmd.h"
#include "tests/console/console_test_util.h"

using console_test::read_until;
using console_test::send_text;
using console_test::session_run;

namespace {

uint8_t g_boot[EEPROM_BOOT_SIZE];
uint8_t g_cal[EEPROM_CAL_SIZE];
int store_ok(const uint8_t *) { return 0; }
const mci_store_ops OPS = {.store_boot = store_ok, .store_calibration = store_ok};

struct direct_args {
  const char *message;
};

std::string direct(const char *message) {
  direct_args a{message};
  return console_test::capture(
      [](void *p) { process_mci_msg(static_cast<direct_args *>(p)->message, MCI_SOURCE_CONSOLE); },
      &a);
}

TEST(MciConsole, TelnetSessionRepliesMatchTheDirectCall) {
  platform_default_boot_data(g_boot);
  memset(g_cal, 0, sizeof g_cal);
  memcpy(g_cal + EEPROM_CAL_SERIAL, "SN-TELNET", 10);
  g_config.cfg_eth_ports = 1;
  snprintf(g_config.prompt, sizeof g_config.prompt, "%s", "unit> ");
  mci_set_store_ops(&OPS);
  mci_edit_init(g_boot, g_cal);
  mci_console_register();
  tn_cmd_set_idle_limit_ms(0);

  session_run run;
  ASSERT_TRUE(run.start(TN_STATE_LOGGED_IN));
  read_until(run.client, "unit> ", 3000);
  const char *messages[] = {"M\\ENQUIRE\\SNUM", "M\\FORMAT\\c", "M\\ENQUIRE\\ETHER_IP\\ETH1",
                            "M\\MAX_REBOOT\\0", "M\\MAX_REBOOT\\255"};
  for (const char *m : messages) {
    std::string want = direct(m);
    send_text(run.client, std::string("\033") + m + "\r\n");
    std::string got = read_until(run.client, "unit> ", 3000);
    EXPECT_NE(got.find(want), std::string::npos) << m << "\n" << got;
  }
  EXPECT_EQ(direct("M\\ENQUIRE\\SNUM"), "\033P\\SNUM\\SN-TELNET\r\n");
  // The console is a privileged caller: the change reached the edit copy.
  EXPECT_EQ(mci_edit_calibration()[EEPROM_CAL_MAX_REBOOT], 255);
  send_text(run.client, "QUIT\r\n");
  EXPECT_TRUE(run.wait_done());
  mci_set_store_ops(nullptr);
  tn_cmd_set_mci_handler(nullptr);  // the console's own answer for later tests
}

}  // namespace
