// Running the real peer tools from tests: a command's standard output, and
// whether a tool is installed.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

// Runs cmd through the shell and returns what it wrote to standard output.
inline std::string shell_output(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool tool_installed(const char *tool) {
  return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
