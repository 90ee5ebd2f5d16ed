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

// Collects the log lines written while it is attached.
class log_capture {
 public:
  log_capture() {
    static const bool started = [] {
      if (!logger_started()) logger_init("/tool/nil");
      return logger_started() == 1;
    }();
    EXPECT_TRUE(started);
    logger_enable_output(1);
    pipe_ = logger_attach(LOG_DEBUG | LOG_ERROR);
    EXPECT_NE(pipe_, nullptr);
    take();  // the backlog
    text_.clear();
  }
  ~log_capture() {
    if (pipe_) logger_detach(pipe_);
  }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  // Everything logged since the start (or the last clear).
  const std::string &take() {
    logger_flush(5000);
    char buffer[4096];
    for (int n; pipe_ && (n = logger_ring_read(pipe_, buffer, sizeof buffer)) > 0;)
      text_.append(buffer, size_t(n));
    return text_;
  }
  bool has(const std::string &needle) { return contains(take(), needle); }
  // Waits (bounded) until needle has been logged.
  bool wait(const std::string &needle, int max_ms = 5000) {
    return wait_for([&] { return has(needle); }, max_ms);
  }
  void clear() {
    take();
    text_.clear();
  }

 private:
  logger_ring *pipe_ = nullptr;
  std::string text_;
};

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
