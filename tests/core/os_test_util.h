// Helpers for tests of the OS layer: run a function on an OS thread and
// wait for it to finish.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <stdio.h>
#include <unistd.h>

#include "core/os/os.h"

struct test_thread {
  os_thread record{};
  std::vector<uint8_t> stack = std::vector<uint8_t>(16384);
  std::function<void()> body;
  std::atomic<bool> done{false};

  static void entry(int, void *arg) {
    auto *t = static_cast<test_thread *>(arg);
    t->body();
    t->done = true;
  }

  // Starts body on a new OS thread; false when creation failed.
  bool start(const char *name, std::function<void()> fn, int priority = 12) {
    body = std::move(fn);
    started = OS_THREAD_CREATE(&record, name, entry, 0, this, stack.data(),
                               uint32_t(stack.size()), priority) == 0;
    return started;
  }

  // Waits (bounded) until body has returned and the host thread is gone,
  // so the record and stack may be released.
  bool join(int max_ms = 5000) {
    for (int i = 0; i < max_ms && !done; i++) os_nanosleep(0, 1000000);
    if (!done) return false;
    for (int i = 0; i < max_ms && record.host_tid == 0; i++) os_nanosleep(0, 1000000);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d", record.host_tid);
    for (int i = 0; i < max_ms && access(path, F_OK) == 0; i++) os_nanosleep(0, 1000000);
    return true;
  }

  ~test_thread() {
    if (started) join();
  }
  bool started = false;
};

// Waits (bounded) for pred to hold.
inline bool wait_until(const std::function<bool()> &pred, int max_ms = 5000) {
  for (int i = 0; i < max_ms; i++) {
    if (pred()) return true;
    os_nanosleep(0, 1000000);
  }
  return pred();
}
