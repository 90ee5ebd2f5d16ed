// Test program entry: fatal assertions throw os_fatal_exception.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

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
  int rc = RUN_ALL_TESTS();
  // The unit's service threads (logger, timers, store tasks) run until the
  // process ends, as on the board; ending without static destructors keeps
  // them from touching objects that exit() would tear down under them.
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}
