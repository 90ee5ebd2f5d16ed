// The autotest registry and runner.
#include "core/profile_autotest.h"

#include <stdio.h>
#include <string.h>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

bool g_ready = false;
os_mutex g_mutex;  // "autotest"
autotest_unit *g_units = nullptr;
autotest_unit *g_current_unit = nullptr;
autotest_func *g_current_test = nullptr;

void autotest_command(tn_session *) { autotest_run_all(); }

bool setup_once() {
  if (g_ready) return true;
  if (os_mutex_create(&g_mutex, "autotest") != OS_OK) {
    logger_print(LOG_DEBUG, "AUTOTEST: Error creating mutex\n");
    return false;
  }
  tn_cmd_add("AUTOTEST", autotest_command, "Run autotests\r\n");
  g_ready = true;
  return true;
}

void copy_name(char *dst, const char *src) { snprintf(dst, AUTOTEST_NAME_MAX + 1, "%s", src); }

}  // namespace

autotest_unit *autotest_register_unit(const char *name, autotest_setup_fn setup,
                                      autotest_teardown_fn teardown) {
  if (!setup_once()) return nullptr;
  if (!name) {
    logger_print(LOG_DEBUG, "AUTOTEST: Error registering unit\n");
    return nullptr;
  }
  auto *u = static_cast<autotest_unit *>(os_mem_alloc(sizeof(autotest_unit)));
  if (!u) {
    logger_print(LOG_DEBUG, "AUTOTEST: Error allocating unit descriptor\n");
    return nullptr;
  }
  memset(u, 0, sizeof *u);
  copy_name(u->name, name);
  u->setup = setup;
  u->teardown = teardown;
  os_mutex_lock(&g_mutex);
  autotest_unit **link = &g_units;
  while (*link) link = &(*link)->next;
  *link = u;
  os_mutex_unlock(&g_mutex);
  return u;
}

int autotest_register_test(autotest_unit *unit, const char *name, autotest_fn fn) {
  if (!setup_once()) return -1;
  if (!unit || !name || !fn) {
    logger_print(LOG_DEBUG, "AUTOTEST: Error registering test function\n");
    return -1;
  }
  auto *f = static_cast<autotest_func *>(os_mem_alloc(sizeof(autotest_func)));
  if (!f) {
    logger_print(LOG_DEBUG, "AUTOTEST: Error allocating function descriptor\n");
    return -1;
  }
  memset(f, 0, sizeof *f);
  copy_name(f->name, name);
  f->fn = fn;
  os_mutex_lock(&g_mutex);
  autotest_func **link = &unit->tests;
  while (*link) link = &(*link)->next;
  *link = f;
  os_mutex_unlock(&g_mutex);
  return 0;
}

int autotest_run_all() {
  if (!g_ready) {
    logger_print(LOG_DEBUG, "AUTOTEST: Module not initialised\n");
    return -1;
  }
  os_mutex_lock(&g_mutex);
  logger_print(LOG_DEBUG, "AUTOTEST: Running all registered tests\n");
  for (autotest_unit *u = g_units; u; u = u->next) {
    logger_print(LOG_DEBUG, "AUTOTEST: Running tests for unit %s\n", u->name);
    u->failures = 0;
    for (autotest_func *f = u->tests; f; f = f->next) f->failed = 0;
    g_current_unit = u;
    if (u->setup && u->setup() != 0) {
      logger_print(LOG_DEBUG, "AUTOTEST: Failed to set up unit test %s\n", u->name);
      u->failures++;
      g_current_unit = nullptr;
      continue;
    }
    for (autotest_func *f = u->tests; f; f = f->next) {
      logger_print(LOG_DEBUG, "AUTOTEST: Running test %s for unit %s\n", f->name, u->name);
      f->failed = 0;
      g_current_test = f;
      f->fn();
      g_current_test = nullptr;
    }
    if (u->teardown && u->teardown() != 0) {
      logger_print(LOG_DEBUG, "AUTOTEST: Failed to tear down unit test %s\n", u->name);
      u->failures++;
    }
    g_current_unit = nullptr;
  }
  int total = 0;
  for (autotest_unit *u = g_units; u; u = u->next) {
    total += u->failures;
    if (u->failures == 0) {
      logger_print(LOG_DEBUG, "AUTOTEST: Unit %s all tests passed\n", u->name);
      continue;
    }
    logger_print(LOG_DEBUG, "AUTOTEST: Unit %s %d tests failed\n", u->name, u->failures);
    for (autotest_func *f = u->tests; f; f = f->next)
      if (f->failed) logger_print(LOG_DEBUG, "AUTOTEST: Unit %s test %s failed\n", u->name, f->name);
  }
  os_mutex_unlock(&g_mutex);
  return total;
}

void autotest_fail(const char *text, const char *file, int line) {
  if (!g_current_unit || !g_current_test) {
    logger_print(LOG_DEBUG, "AUTOTEST: Error, current unit and function unknown\n");
    return;
  }
  logger_print(LOG_DEBUG, "AUTOTEST: Fail %s, %s/%d\n", text ? text : "", file ? file : "", line);
  g_current_unit->failures++;
  g_current_test->failed = 1;
}

void autotest_clear_for_test() {
  if (!g_ready) return;
  os_mutex_lock(&g_mutex);
  while (autotest_unit *u = g_units) {
    g_units = u->next;
    while (autotest_func *f = u->tests) {
      u->tests = f->next;
      os_mem_free(f);
    }
    os_mem_free(u);
  }
  os_mutex_unlock(&g_mutex);
}
