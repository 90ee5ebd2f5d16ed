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
#include "tests/test_log.h"

namespace board_test {

using log_capture = test_log::log_reader;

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
