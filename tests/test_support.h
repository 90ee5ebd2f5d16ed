// Shared test helpers: fatal assertions become a C++ exception that a test
// can expect, instead of restarting the test program.
#pragma once

#include <string>

struct os_fatal_exception {
  int code;
  std::string file;
  int line;
  std::string text;
};
