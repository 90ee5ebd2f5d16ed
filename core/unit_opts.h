// The command line of the program: where the unit keeps its data, the
// port offset added to every listening port, and how its debug terminal
// is backed.
#pragma once

#include <string>

enum unit_console_kind { UNIT_CONSOLE_AUTO, UNIT_CONSOLE_STDIO, UNIT_CONSOLE_PTY };

struct unit_options {
  std::string data_dir = "./unit-data";
  int port_offset = 8000;
  std::string config_file;
  std::string admin_password_file;
  unit_console_kind console = UNIT_CONSOLE_AUTO;
};

extern unit_options g_unit_options;

// Parses argv into g_unit_options; 0, or -1 with a message in *error.
int unit_options_parse(int argc, char **argv, std::string *error);
// The usage text.
const char *unit_options_usage();
