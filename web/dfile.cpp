// The form reader (see dfile.h): reads a form file whole and passes each
// complete "name=value" line to a line function, set_sysvar by default.
#include "web/dfile.h"

#include <errno.h>

#include <cstring>

#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"

namespace {

bool ascii_iequal(const char *a, size_t a_len, const char *b) {
  size_t b_len = strlen(b);
  if (a_len != b_len) return false;
  for (size_t i = 0; i < a_len; i++) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return false;
  }
  return true;
}

struct specific_ctx {
  const char *wanted;
  dfile_line_fn fn;
  void *arg;
  int found;
  int result;
};

// Stops at the first line of the wanted variable (-100 is only a stop
// mark: the caller reads the result from the context).
constexpr int SPECIFIC_STOP = -100;

int specific_line(const char *name, const char *value, void *arg) {
  specific_ctx *c = static_cast<specific_ctx *>(arg);
  const char *bracket = strchr(name, '[');
  size_t base = bracket ? size_t(bracket - name) : strlen(name);
  if (!ascii_iequal(name, base, c->wanted)) return 1;
  c->found = 1;
  c->result = c->fn(name, value, c->arg);
  return SPECIFIC_STOP;
}

}  // namespace

int dfile_read(const char *path, std::string *out, size_t max_bytes) {
  if (!path || !out) return DFILE_ERR_OPEN;
  if (max_bytes == 0) max_bytes = DFILE_MAX_BYTES;
  out->clear();
  int saved = errno;
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) {
    errno = saved;
    return DFILE_ERR_OPEN;
  }
  int result = 0;
  char piece[4096];
  for (;;) {
    int n = fs_posix_read(fd, piece, int(sizeof piece));
    if (n < 0) {
      logger_print(LOG_DEBUG, "DFILE: read of %s failed (%d)\n", path, errno);
      result = DFILE_ERR_READ;
      break;
    }
    if (n == 0) break;
    if (out->size() + size_t(n) > max_bytes) {
      logger_print(LOG_DEBUG, "DFILE: %s is larger than %u bytes, not read\n", path,
                   unsigned(max_bytes));
      result = DFILE_ERR_SIZE;
      break;
    }
    out->append(piece, size_t(n));
  }
  fs_posix_close(fd);
  errno = saved;
  if (result) out->clear();
  return result;
}

int dfile_parse(const char *path, const std::string &text, dfile_line_fn fn, void *arg,
                dfile_stats *stats) {
  dfile_stats local{};
  dfile_stats &s = stats ? *stats : local;
  s = dfile_stats{};
  const char *where = path ? path : "(form)";
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      s.cut = 1;
      logger_print(LOG_DEBUG, "DFILE: %s: last line has no line end, ignored\n", where);
      break;
    }
    number++;
    s.lines++;
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') stop--;
    std::string line = text.substr(start, stop - start);
    start = end + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.find('\0') != std::string::npos) {
      s.malformed++;
      logger_print(LOG_DEBUG, "DFILE: %s line %d is not name=value, skipped\n", where, number);
      continue;
    }
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    int r = fn ? fn(name.c_str(), value.c_str(), arg) : 1;
    if (r < 0) return r;
    if (r == 0)
      s.applied++;
    else
      s.skipped++;
  }
  return 0;
}

int dfile_apply(const char *path, dfile_line_fn fn, void *arg, dfile_stats *stats) {
  if (stats) *stats = dfile_stats{};
  std::string text;
  int r = dfile_read(path, &text);
  if (r) return r;
  return dfile_parse(path, text, fn, arg, stats);
}

int dfile_set_sysvar(const char *name, const char *value, void *) {
  return set_sysvar(name, value) == 0 ? 0 : 1;
}

int dfile(const char *path) { return dfile_apply(path, dfile_set_sysvar, nullptr, nullptr); }

int dfile_specific_apply(const char *path, const char *name, dfile_line_fn fn, void *arg) {
  if (!name || !name[0] || !fn) return DFILE_ERR_NOT_FOUND;
  specific_ctx c{name, fn, arg, 0, 0};
  int r = dfile_apply(path, specific_line, &c, nullptr);
  if (r && r != SPECIFIC_STOP) return r;
  if (!c.found) return DFILE_ERR_NOT_FOUND;
  return c.result == 0 ? 0 : DFILE_ERR_REFUSED;
}

int dfile_specific(const char *path, const char *name) {
  return dfile_specific_apply(path, name, dfile_set_sysvar, nullptr);
}
