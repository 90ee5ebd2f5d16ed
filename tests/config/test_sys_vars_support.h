// Helpers of the system variable store tests: unique variable names (the
// store lives for the whole test program and never forgets a name), a log
// reader that collects what the store logs, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "tests/test_log.h"

namespace sv_test {

// A name of at most 29 characters that no other test uses.
inline std::string uname(const char *tag) {
  static std::atomic<int> counter{0};
  std::string name = "t" + std::to_string(++counter) + "_" + tag;
  if (name.size() > size_t(SV_NAME_MAX)) name.resize(SV_NAME_MAX);
  return name;
}

inline bool contains(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// Waits (bounded) for pred to hold, checking every millisecond.
inline bool wait_for(const std::function<bool()> &pred, int max_ms = 5000) {
  uint32_t start = timerfn_get_ms();
  while (!pred()) {
    if (timerfn_get_ms() - start > uint32_t(max_ms)) return pred();
    os_nanosleep(0, 1000000);
  }
  return true;
}

using log_capture = test_log::log_collector;

// The text of the variable named, unmasked.
inline std::string value_of(const std::string &name) {
  char buffer[4096];
  find_sysvar_value(name.c_str(), buffer, sizeof buffer, 0);
  return buffer;
}

inline std::string all_of(const std::string &name) {
  char buffer[8192];
  sysvar_format_all(name.c_str(), buffer, sizeof buffer, ",", 0, 0);
  return buffer;
}

}  // namespace sv_test
