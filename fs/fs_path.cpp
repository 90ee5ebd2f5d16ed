// Path canonicalisation, the log-name table and the wildcard rule
// (fs_path.h). LTAB_SEM guards the table; the canonicaliser holds it only
// while it looks up and substitutes a log name. Writers also mask
// interrupts while they change the table, so that a canonicalisation
// outside a thread can read it with interrupts masked.
#include "fs/fs_path.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "fs/fs_api.h"
#include "fs/fs_private.h"

namespace {

inline int upper(int c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// The log-name table: pairs sorted by name ignoring case. A pair made by
// fs_set_logname points into one block (name, NUL, target) owned here.
fs_logname g_lognames[FS_LOGNAMES_MAX];
int g_nlognames;

int logname_lower(const char *name, size_t length, bool *found) {
  int lo = 0, hi = g_nlognames;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = -fs_name_compare_len(name, length, g_lognames[mid].name);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *found = false;
  return lo;
}

// Steps 1 to 3: length, characters and drive forms.
int canonical_light(std::string &p, const char *path) {
  if (!path) return FS_EINVAL;
  size_t n = strlen(path);
  if (n > size_t(FS_PATH_MAX)) return FS_ENAMETOOLONG;
  p.assign(path, n);
  for (char &c : p) {
    if (c == '\\') c = '/';
    if (c < 32 || c > 126) return FS_EINVAL;
  }
  size_t colon = p.find(':');
  if (colon == std::string::npos) return 0;
  size_t s1 = p.find('/');
  size_t s2 = s1 == std::string::npos ? std::string::npos : p.find('/', s1 + 1);
  if (s1 == std::string::npos || colon < s1) {
    // "X:rest" -> "/X/rest" or "/X" + "/rest"
    if (colon == 0) return FS_EINVAL;
    std::string out = "/" + p.substr(0, colon);
    std::string after = p.substr(colon + 1);
    if (after.empty() || after[0] != '/') out += '/';
    out += after;
    if (out.size() > size_t(FS_PATH_MAX)) return FS_ENAMETOOLONG;
    p = out;
  } else if (s1 == 0 && (s2 == std::string::npos || colon < s2)) {
    // "/X:..." means the drive /X
    if (colon == 1) return FS_EINVAL;
    if (colon == p.size() - 1 || p[colon + 1] == '/')
      p.erase(colon, 1);
    else
      p[colon] = '/';
  }
  return 0;
}

// Step 5: dot components. The path holds "/.".
int remove_dots(std::string &p) {
  std::vector<std::string> parts;
  size_t i = 1;
  int split = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (++split == FS_PATH_COMPONENTS_MAX) {
      // The last component keeps the rest of the path as it is; it must
      // then hold no dot components, which would stay unresolved.
      std::string tail = p.substr(i);
      std::string probe = "/" + tail + "/";
      if (probe.find("/./") != std::string::npos || probe.find("/../") != std::string::npos)
        return FS_ENAMETOOLONG;
      if (!tail.empty()) parts.push_back(tail);
      break;
    }
    std::string c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();  // above the root: stays at the root
      continue;
    }
    parts.push_back(c);
  }
  std::string out;
  for (const std::string &c : parts) out += "/" + c;
  p = out.empty() ? "/" : out;
  return 0;
}

// Step 6: one substitution of the longest matching log name. The caller
// holds the table (see substitute_logname).
int substitute_locked(std::string &p) {
  if (g_nlognames == 0) return 0;
  size_t l = p.size();
  for (;;) {
    bool found;
    int i = logname_lower(p.c_str(), l, &found);
    if (found) {
      std::string out = g_lognames[i].target + p.substr(l);
      if (out.size() > size_t(FS_PATH_SUBST_MAX)) return FS_ENAMETOOLONG;
      p = out;
      return 0;
    }
    size_t k = l;
    do k--;
    while (k > 0 && p[k] != '/');
    if (k == 0) return 0;
    l = k;
  }
}

// A thread holds LTAB_SEM. Outside a thread (interrupt level, where the
// POSIX layer still canonicalises for the platform) no semaphore may be
// waited for; the table is then read with interrupts masked, which
// excludes the writers too: they change the table with interrupts masked.
int substitute_logname(std::string &p) {
  if (fs_in_thread()) {
    fs_lock_guard g(FS_LTAB_SEM);
    return substitute_locked(p);
  }
  os_irq_guard g;
  return substitute_locked(p);
}

}  // namespace

int fs_name_compare(const char *a, const char *b) {
  for (;; a++, b++) {
    int ca = upper((unsigned char)*a), cb = upper((unsigned char)*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int fs_name_compare_len(const char *a, size_t a_length, const char *b) {
  for (size_t i = 0;; i++, b++) {
    int ca = i < a_length ? upper((unsigned char)a[i]) : 0;
    int cb = upper((unsigned char)*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

void fs_name_upper(char *text) {
  for (; *text; text++) *text = char(upper((unsigned char)*text));
}

int fs_canonical_light(char out[FS_PATH_BUF], const char *path) {
  if (!out) return FS_EINVAL;
  std::string p;
  int st = canonical_light(p, path);
  if (st) return st;
  memcpy(out, p.c_str(), p.size() + 1);
  return 0;
}

int fs_canonical_path(char out[FS_PATH_BUF], const char *path) {
  if (!out) return FS_EINVAL;
  std::string p;
  int st = canonical_light(p, path);
  if (st) return st;
  if (p.empty() || p[0] != '/') {
    std::string cwd = fs_cwd_get();
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    p = cwd + p;
    if (p.size() > size_t(FS_PATH_MAX)) return FS_ENAMETOOLONG;
  }
  if (p.find("/.") != std::string::npos && (st = remove_dots(p))) return st;
  if ((st = substitute_logname(p))) return st;
  memcpy(out, p.c_str(), p.size() + 1);
  return 0;
}

int fs_canonical_or_errno(char out[256], const char *path) { return fs_result(fs_canonical_path(out, path)); }

int fs_path_prefix_compare(const char *path, const char *name, size_t *match_length) {
  size_t n = strlen(name);
  size_t m = strlen(path);
  size_t len = 0;
  if (m >= n && fs_name_compare_len(path, n, name) == 0 && (m == n || path[n] == '/')) len = n;
  if (match_length) *match_length = len;
  return fs_name_compare(path, name);
}

int fs_store_logname(const char *name, const char *target, const char **old_name,
                     const char **old_target) {
  if (old_name) *old_name = nullptr;
  if (old_target) *old_target = nullptr;
  if (!name || !target) return -1;
  fs_lock_guard g(FS_LTAB_SEM);
  bool found;
  int i = logname_lower(name, strlen(name), &found);
  if (found) {
    if (old_name) *old_name = g_lognames[i].name;
    if (old_target) *old_target = g_lognames[i].target;
    os_irq_guard ig;
    g_lognames[i] = {name, target};
    return 0;
  }
  if (g_nlognames >= FS_LOGNAMES_MAX) {
    logger_print(LOG_DEBUG, "FS_UTIL: fs_store_logname, log name table full, %s %s\n", name,
                 target);
    return -1;
  }
  os_irq_guard ig;
  memmove(&g_lognames[i + 1], &g_lognames[i], sizeof(fs_logname) * size_t(g_nlognames - i));
  g_lognames[i] = {name, target};
  g_nlognames++;
  return 0;
}

int fs_remove_logname(const char *name, const char **old_name, const char **old_target) {
  if (old_name) *old_name = nullptr;
  if (old_target) *old_target = nullptr;
  if (!name) return -1;
  fs_lock_guard g(FS_LTAB_SEM);
  bool found;
  int i = logname_lower(name, strlen(name), &found);
  if (!found) return -1;
  if (old_name) *old_name = g_lognames[i].name;
  if (old_target) *old_target = g_lognames[i].target;
  os_irq_guard ig;
  memmove(&g_lognames[i], &g_lognames[i + 1], sizeof(fs_logname) * size_t(g_nlognames - i - 1));
  g_nlognames--;
  return 0;
}

int fs_set_logname(const char *name, const char *target) {
  if (!fs_in_thread()) return fs_result(FS_ENODEV);
  if (!name || name[0] != '/' || (target && target[0] != '/')) return fs_result(FS_EINVAL);
  const char *old_name = nullptr, *old_target = nullptr;
  if (!target) {
    if (fs_remove_logname(name, &old_name, &old_target) != 0) return fs_result(FS_ENOENT);
    free(const_cast<char *>(old_name));
    return 0;
  }
  size_t ln = strlen(name), lt = strlen(target);
  char *block = static_cast<char *>(malloc(ln + lt + 2));
  if (!block) return fs_result(FS_ENOMEM);
  memcpy(block, name, ln + 1);
  memcpy(block + ln + 1, target, lt + 1);
  if (fs_store_logname(block, block + ln + 1, &old_name, &old_target) != 0) {
    free(block);
    return fs_result(FS_ENOMEM);
  }
  free(const_cast<char *>(old_name));
  return 0;
}

fs_logname *fs_logname_list(int *count) {
  int local;
  if (!count) count = &local;
  fs_lock_guard g(FS_LTAB_SEM);
  *count = g_nlognames;
  if (g_nlognames == 0) return nullptr;
  fs_logname *list = static_cast<fs_logname *>(malloc(sizeof(fs_logname) * size_t(g_nlognames)));
  if (!list) {
    *count = -1;
    return nullptr;
  }
  memcpy(list, g_lognames, sizeof(fs_logname) * size_t(g_nlognames));
  return list;
}

int fs_wildcard_match(const char *pattern, const char *name) {
  if (!pattern || !name) return 0;
  const char *p = pattern, *n = name;
  const char *star_p = nullptr, *star_n = nullptr;
  while (*n) {
    if (*p == '*') {
      while (*p == '*') p++;
      if (!*p) return 1;
      star_p = p;
      star_n = n;
      continue;
    }
    if (*p && ((*p == '?' && *n != '.') ||
               (*p != '?' && upper((unsigned char)*p) == upper((unsigned char)*n)))) {
      p++;
      n++;
      continue;
    }
    if (!*p && *n == ';') return 1;
    if (star_p) {
      p = star_p;
      n = ++star_n;
      continue;
    }
    return 0;
  }
  while (*p == '*') p++;
  return *p == 0;
}
