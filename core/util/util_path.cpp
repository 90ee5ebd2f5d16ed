// Path helpers of the utility library: components, drive parts, file names,
// extensions and joins. Separators are '/' and '\\'; a drive is the text up
// to and including a ':' before any separator. A result longer than its
// limit is refused, never cut, so a shortened name is never used by mistake.
#include <cstring>

#include "core/util/util.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Length of the drive part of path (0 when none).
size_t drive_length(const char *path) {
  for (size_t i = 0; path[i] != 0; i++) {
    if (is_separator(path[i])) return 0;
    if (path[i] == ':') return i + 1;
  }
  return 0;
}

// Start of the last component: after the last separator or drive colon.
const char *last_component(const char *path) {
  const char *start = path + drive_length(path);
  for (const char *p = start; *p != 0; p++)
    if (is_separator(*p)) start = p + 1;
  return start;
}

// Copies n bytes and a NUL when they fit in size and limit; else -1.
int copy_limited(char *out, size_t size, const char *text, size_t n, size_t limit) {
  if (out == nullptr) return -1;
  if (n > limit || n + 1 > size) {
    if (size > 0) out[0] = 0;
    return -1;
  }
  memcpy(out, text, n);
  out[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

int util_path_next_component(const char **cursor, char *component, size_t size) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  const char *p = *cursor;
  while (is_separator(*p)) p++;
  const char *start = p;
  while (*p != 0 && !is_separator(*p)) p++;
  *cursor = p;
  size_t n = static_cast<size_t>(p - start);
  if (n == 0) {
    if (component != nullptr && size > 0) component[0] = 0;
    return 0;
  }
  return copy_limited(component, size, start, n, SIZE_MAX);
}

int util_path_get_drive(const char *path, char *drive, size_t size) {
  if (path == nullptr) path = "";
  return copy_limited(drive, size, path, drive_length(path), UTIL_PATH_DRIVE_MAX);
}

int util_path_drive_and_name(const char *path, char *drive, size_t drive_size, char *name,
                             size_t name_size) {
  if (path == nullptr) path = "";
  size_t d = drive_length(path);
  int a = copy_limited(drive, drive_size, path, d, UTIL_PATH_DRIVE_MAX);
  int b = copy_limited(name, name_size, path + d, strlen(path + d), UTIL_PATH_MAX);
  return (a < 0 || b < 0) ? -1 : 0;
}

int util_path_change_extension(char *out, size_t size, const char *name, const char *extension) {
  if (name == nullptr) name = "";
  if (extension == nullptr) extension = "";
  if (extension[0] == '.') extension++;
  size_t name_length = strlen(name);
  size_t ext_length = strlen(extension);
  if (out == nullptr || name_length > UTIL_PATH_MAX || ext_length > UTIL_PATH_NAME_MAX) {
    if (out != nullptr && size > 0) out[0] = 0;
    return -1;
  }
  const char *last = last_component(name);
  const char *dot = strrchr(last, '.');
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - name) : name_length;
  size_t total = stem + (ext_length > 0 ? 1 + ext_length : 0);
  if (total > UTIL_PATH_MAX || total + 1 > size) {
    if (size > 0) out[0] = 0;
    return -1;
  }
  memmove(out, name, stem);  // out may be name itself
  if (ext_length > 0) {
    out[stem] = '.';
    memcpy(out + stem + 1, extension, ext_length);
  }
  out[total] = 0;
  return static_cast<int>(total);
}

int util_path_join(char *out, size_t size, const char *directory, const char *name) {
  if (directory == nullptr) directory = "";
  if (name == nullptr) name = "";
  size_t d = strlen(directory);
  bool separator = d > 0 && !is_separator(directory[d - 1]) && directory[d - 1] != ':';
  if (d > 0)
    while (is_separator(*name)) name++;
  size_t n = strlen(name);
  size_t total = d + (separator ? 1 : 0) + n;
  if (out == nullptr || total > UTIL_PATH_MAX || total + 1 > size) {
    if (out != nullptr && size > 0) out[0] = 0;
    return -1;
  }
  memmove(out, directory, d);
  if (separator) out[d] = '/';
  memmove(out + d + (separator ? 1 : 0), name, n);
  out[total] = 0;
  return static_cast<int>(total);
}

int util_path_file_name(const char *path, char *out, size_t size) {
  if (path == nullptr) path = "";
  const char *last = last_component(path);
  return copy_limited(out, size, last, strlen(last), UTIL_PATH_NAME_MAX);
}

int util_path_extension(const char *path, char *out, size_t size) {
  if (path == nullptr) path = "";
  const char *dot = strrchr(last_component(path), '.');
  const char *ext = dot != nullptr ? dot + 1 : "";
  return copy_limited(out, size, ext, strlen(ext), UTIL_PATH_NAME_MAX);
}
