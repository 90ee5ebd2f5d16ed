// The log as the tests read it: a reader attached to the logger from its
// construction on, handing out what was written since the last take, and
// a collector that keeps all of it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log/logger.h"

namespace test_log {

// Log text written from construction on, with "\n" line ends.
class log_reader {
 public:
  log_reader() {
    if (!logger_started()) logger_init("/tool/nil");
    logger_enable_output(1);  // the handler waits for this before it delivers
    pipe_ = logger_attach(LOG_DEBUG | LOG_ERROR);
    EXPECT_NE(pipe_, nullptr);
    take();
  }
  ~log_reader() {
    if (pipe_) logger_detach(pipe_);
  }
  log_reader(const log_reader &) = delete;
  log_reader &operator=(const log_reader &) = delete;

  // Everything logged since the last take.
  std::string take() {
    std::string text;
    if (!pipe_) return text;
    EXPECT_EQ(logger_flush(5000), 0);
    char buffer[4096];
    for (int n; (n = logger_ring_read(pipe_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, size_t(n));
    // Lines reach readers with "\r\n" endings; compare with the "\n" ones.
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  }

  // The messages (from prefix to the line end, stamps cut off) of the
  // lines taken now that contain prefix, in order.
  std::vector<std::string> lines(const std::string &prefix) {
    std::vector<std::string> out;
    std::string text = take();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      size_t at = line.find(prefix);
      if (at != std::string::npos) out.push_back(line.substr(at));
      start = end + 1;
    }
    return out;
  }

 private:
  logger_ring *pipe_ = nullptr;
};

// Collects the log lines written while it is attached (mask: the levels
// it reads), all of them from its start or its last clear.
class log_collector {
 public:
  explicit log_collector(uint32_t mask = LOG_DEBUG | LOG_ERROR) {
    if (!logger_started()) logger_init("/tool/nil");
    logger_enable_output(1);
    pipe_ = logger_attach(mask);
    EXPECT_NE(pipe_, nullptr);
    clear();  // the backlog
  }
  ~log_collector() {
    if (pipe_) logger_detach(pipe_);
  }
  log_collector(const log_collector &) = delete;
  log_collector &operator=(const log_collector &) = delete;

  // Everything logged since the start (or the last clear).
  const std::string &take() {
    logger_flush(5000);
    char buffer[4096];
    for (int n; pipe_ && (n = logger_ring_read(pipe_, buffer, sizeof buffer)) > 0;)
      text_.append(buffer, size_t(n));
    return text_;
  }
  bool has(const std::string &needle) { return take().find(needle) != std::string::npos; }
  // Waits (bounded) until needle has been logged.
  bool wait(const std::string &needle, int max_ms = 5000) {
    for (int waited = 0; waited < max_ms; waited++) {
      if (has(needle)) return true;
      usleep(1000);
    }
    return has(needle);
  }
  void clear() {
    take();
    text_.clear();
  }

 private:
  logger_ring *pipe_ = nullptr;
  std::string text_;
};

}  // namespace test_log
