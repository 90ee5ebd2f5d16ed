// The form reader: applies a form file (`.sfm`, and the settings forms that
// the web pages submit) to the system variables, one "name=value" line at a
// time.
//
// A line ends with "\r\n" (a bare "\n" is accepted too). Only complete
// lines count: a last line without its line end is ignored, so a file that
// was cut while being written never applies a cut value. The name is the
// text before the first '=' (with an element index in brackets when it has
// one, "cam_title[0]"), the value everything after it. Empty lines are
// passed over; a line without '=' or holding a NUL byte is skipped and
// logged.
//
// Files are read whole through the POSIX calls (fs/fs_posix.h), at most
// DFILE_MAX_BYTES.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t DFILE_MAX_BYTES = 4 * 1024 * 1024;

// Results (0 success).
constexpr int DFILE_ERR_OPEN = -1;       // the file cannot be opened
constexpr int DFILE_ERR_READ = -2;       // a read failed
constexpr int DFILE_ERR_SIZE = -3;       // larger than the limit
constexpr int DFILE_ERR_NOT_FOUND = -4;  // dfile_specific: no line of that name
constexpr int DFILE_ERR_REFUSED = -5;    // dfile_specific: the line was not applied

// Called for each complete line with the name and the value (both
// NUL-terminated copies). Returns 0 when the line was applied, a positive
// value when it was skipped, or a negative value that stops the reading and
// becomes its result.
typedef int (*dfile_line_fn)(const char *name, const char *value, void *arg);

struct dfile_stats {
  int lines;      // complete lines seen, empty ones included
  int applied;    // the line function returned 0
  int skipped;    // it returned a positive value
  int malformed;  // no '=' or a NUL byte
  int cut;        // 1 when a last line without its line end was ignored
};

// Reads the whole file into out: 0, or DFILE_ERR_OPEN / _READ / _SIZE
// (max_bytes 0 means DFILE_MAX_BYTES).
int dfile_read(const char *path, std::string *out, size_t max_bytes = 0);
// Applies the lines of text; path only names the source in log lines. 0, or
// the negative value a line function stopped with. stats may be NULL.
int dfile_parse(const char *path, const std::string &text, dfile_line_fn fn, void *arg,
                dfile_stats *stats);
// dfile_read, then dfile_parse.
int dfile_apply(const char *path, dfile_line_fn fn, void *arg, dfile_stats *stats);

// The line function of dfile: set_sysvar (0 applied, 1 refused).
int dfile_set_sysvar(const char *name, const char *value, void *arg);

// Applies every line of the form file to the system variables. 0, or a
// DFILE_ERR_ code.
int dfile(const char *path);
// Applies only the line of the variable named (its name compared ignoring
// case, an index in brackets on the line ignored). 0 when it was found and
// applied; DFILE_ERR_NOT_FOUND, DFILE_ERR_REFUSED or a read error.
int dfile_specific(const char *path, const char *name);
// The same with the caller's line function.
int dfile_specific_apply(const char *path, const char *name, dfile_line_fn fn, void *arg);
