// Shared set-up of the board driver tests: the simulated SoC blocks and
// the timer service started once per test program, a reader of the log,
// an OS thread with its standard output captured (console commands write
// there), and a temporary data directory.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "platform/coproc_sim.h"
#include "platform/gpio_model.h"
#include "platform/i2c_ctrl_model.h"
#include "platform/spi_avr_model.h"
#include "tests/core/os_test_util.h"
#include "tests/test_log.h"

// Starts the timer service and powers the simulated blocks (once); later
// calls put the blocks back in their reset state.
inline void drivers_test_power_on() {
  static bool once = [] {
    ints_arm_init();
    return true;
  }();
  (void)once;
  gpio_model_start();
  i2c_ctrl_model_start();
  spi_avr_model_start();
  coproc_sim_start(nullptr);
}

// Log text written from construction on, with "\n" line ends, and a
// bounded wait for a text.
class drivers_log : public test_log::log_reader {
 public:
  // Waits (bounded) until the log holds needle; the text read so far.
  bool wait_for(const std::string &needle, int max_ms = 5000) {
    for (int i = 0; i < max_ms / 10; i++) {
      seen_ += take();
      if (seen_.find(needle) != std::string::npos) return true;
      os_nanosleep(0, 10000000);
    }
    return false;
  }
  const std::string &seen() const { return seen_; }

 private:
  std::string seen_;
};

// Runs body on an OS thread whose standard output is a memory stream and
// returns what it printed.
inline std::string run_on_os_thread(const std::function<void()> &body, int max_ms = 20000) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  test_thread t;
  EXPECT_TRUE(t.start("drvtest", [&] {
    OS_THREAD_STDOUT_SET(out);
    body();
    fflush(out);
  }));
  EXPECT_TRUE(t.join(max_ms));
  fclose(out);
  std::string result = text ? std::string(text, size) : std::string();
  free(text);
  return result;
}

// Runs a console command line as the engineering console does (on an OS
// thread, no socket) and returns what it printed.
inline std::string run_console_command(const char *line) {
  char name[32] = {};
  sscanf(line, "%31s", name);
  const tn_cmd_entry *cmd = tn_cmd_find(name);
  EXPECT_NE(cmd, nullptr) << name;
  if (!cmd) return "";
  tn_session session{};
  session.socket = -1;
  snprintf(session.line, sizeof session.line, "%s", line);
  return run_on_os_thread([&] { cmd->handler(&session); });
}

// A temporary directory, removed with the object.
struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/unit-drv-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
