// Test program entry: fatal assertions throw os_fatal_exception.
#include <gtest/gtest.h>

#include "core/os/os_assert.h"
#include "tests/test_support.h"

namespace {
void throw_fatal(int code, const char *file, int line, const char *text) {
  throw os_fatal_exception{code, file ? file : "", line, text ? text : ""};
}
}  // namespace

int main(int argc, char **argv) {
  os_set_fatal_hook(throw_fatal);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
