// The log as the tests read it: a reader attached to the logger from its
// construction on, handing out what was written since the last take.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace test_log
