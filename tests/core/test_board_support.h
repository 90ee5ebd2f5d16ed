// Helpers of the board layer tests: the log text written while a test
// runs, and the text a function writes to a stream.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "core/log/logger.h"

namespace board_test {

// Log text written from construction on, with "\n" line ends.
class log_capture {
 public:
  log_capture() {
    if (!logger_started()) logger_init("/tool/nil");
    logger_enable_output(1);
    pipe_ = logger_attach(LOG_DEBUG | LOG_ERROR);
    EXPECT_NE(pipe_, nullptr);
    take();
  }
  ~log_capture() {
    if (pipe_) logger_detach(pipe_);
  }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  std::string take() {
    std::string text;
    if (!pipe_) return text;
    EXPECT_EQ(logger_flush(5000), 0);
    char buffer[4096];
    for (int n; (n = logger_ring_read(pipe_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, size_t(n));
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  }

  // The messages (from prefix to the line end, stamps cut off) of the
  // lines that contain prefix, in order.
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

// What fn writes to the stream it is given.
inline std::string stream_text(const std::function<void(FILE *)> &fn) {
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  if (out == nullptr) return "";
  fn(out);
  fclose(out);
  std::string result(text, length);
  free(text);
  return result;
}

}  // namespace board_test
