// Command line of the program.
#include "core/unit_opts.h"

#include <stdlib.h>
#include <string.h>

unit_options g_unit_options;

namespace {

bool parse_int(const char *text, int lo, int hi, int *out) {
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (!text[0] || *end || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

}  // namespace

const char *unit_options_usage() {
  return "usage: unit [--data DIR] [--port-offset N] [--config FILE]\n"
         "            [--admin-password-file FILE] [--console auto|stdio|pty]\n";
}

int unit_options_parse(int argc, char **argv, std::string *error) {
  unit_options o;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char *name) {
      if (!v) *error = std::string("missing value for ") + name;
      return v != nullptr;
    };
    if (!strcmp(a, "--data")) {
      if (!need(a)) return -1;
      o.data_dir = v;
      i++;
    } else if (!strcmp(a, "--port-offset")) {
      if (!need(a)) return -1;
      if (!parse_int(v, 0, 60000, &o.port_offset)) {
        *error = std::string("bad port offset: ") + v;
        return -1;
      }
      i++;
    } else if (!strcmp(a, "--config")) {
      if (!need(a)) return -1;
      o.config_file = v;
      i++;
    } else if (!strcmp(a, "--admin-password-file")) {
      if (!need(a)) return -1;
      o.admin_password_file = v;
      i++;
    } else if (!strcmp(a, "--console")) {
      if (!need(a)) return -1;
      if (!strcmp(v, "auto")) o.console = UNIT_CONSOLE_AUTO;
      else if (!strcmp(v, "stdio")) o.console = UNIT_CONSOLE_STDIO;
      else if (!strcmp(v, "pty")) o.console = UNIT_CONSOLE_PTY;
      else {
        *error = std::string("bad console kind: ") + v;
        return -1;
      }
      i++;
    } else {
      *error = std::string("unknown argument: ") + a;
      return -1;
    }
  }
  g_unit_options = o;
  return 0;
}
