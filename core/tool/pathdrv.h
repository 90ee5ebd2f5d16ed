// The path servers: threads that copy text lines from one device path to
// another (PSERVER, with a prefix in front of each line) or run a C script
// with its standard input and output on two paths (CPSERVER), as the path
// file configures them.
//
// Path file: one section per server, its kind in brackets, then
// key=value lines:
//   [PSERVER]            copy lines
//   [CPSERVER]           run /<appdrive>/qnc/<cscript>
//   [GPS_PATH]           marks the GPS input path (no thread)
//   input_path=/tool/com4
//   output_path=/tool/pipe/pos
//   cscript=pos.c
//   buffer_size=256      longest line, 16..4096 (256 when missing)
//   prefix=TILL1:
//   keep_high=1          keep bytes of 128 and above (else they become spaces)
// Lines starting with ';' or '#' are comments.
#pragma once

#include <cstdint>

constexpr int PATHDRV_MAX_SERVERS = 16;
constexpr int PATHDRV_PATH_LEN = 63;
constexpr int PATHDRV_SCRIPT_LEN = 127;
constexpr int PATHDRV_PREFIX_LEN = 63;

enum pathdrv_kind { PATHDRV_PSERVER, PATHDRV_CPSERVER, PATHDRV_GPS_PATH };

struct pathdrv_server {
  pathdrv_kind kind;
  char input_path[PATHDRV_PATH_LEN + 1];
  char output_path[PATHDRV_PATH_LEN + 1];
  char cscript[PATHDRV_SCRIPT_LEN + 1];
  int buffer_size;
  char prefix[PATHDRV_PREFIX_LEN + 1];
  int keep_high;
};

// Reads the path file and starts one thread per server. Returns the number
// of servers started, 0 when there is no file.
int pathdrv_init(const char *path_file);
// The configured GPS input path, or "" when none.
const char *pathdrv_gps_path();
// Whether a script name may be run: no '/', '\' or "..", not empty.
int pathdrv_script_name_ok(const char *name);
// Builds one output line: prefix + line with high bytes replaced unless
// keep_high. Returns its length (cut to size - 1).
int pathdrv_format_line(const pathdrv_server *server, const char *line, int length, char *out,
                        int size);
