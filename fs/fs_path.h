// Path canonicalisation, the log-name table and the wildcard rule.
//
// Every path that enters the switch or the POSIX layer is first brought into
// one canonical form, in this order:
//   1. at most 254 characters (60);
//   2. '\' becomes '/'; a character below 32 or above 126 is refused (22);
//   3. drive forms become mount points: "C:dir", "C:/dir", "C:\dir" give
//      "/C/dir", "CD0:" gives "/CD0/", "/CD0:/dir" and "/CD0:dir" give
//      "/CD0/dir", "/CD0:" gives "/CD0"; a ':' first (or right after the
//      leading '/') is refused (22);
//   4. a relative path gets the thread's current directory in front (60
//      past 254 characters);
//   5. when the path holds "/.", it is split at its separators (repeated
//      separators collapse), "." components are dropped and each ".."
//      removes the component before it; a ".." above the root resolves to
//      the root, as POSIX does ("/../x" is "/x", "/hdd0/.." is "/"). A path
//      without "/." keeps doubled and trailing slashes as they are;
//   6. one log-name substitution: the longest log name that equals the path
//      or is a prefix of it ending at a '/' is replaced by its target (60
//      past 255 characters). The result is not substituted again.
// Dot components go before log names, so the drive a path names is the one
// of its canonical form ("/webdrive/../appdrive/x" is "/appdrive/x" and
// then gets the target of /appdrive).
//
// The log-name table (1024 entries, sorted ignoring case, guarded by
// LTAB_SEM) holds aliases of mount points: drive letters (/C for the RAM
// disk /hdd15) and role names (/appdrive, /logdrive).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int FS_PATH_MAX = 254;       // input and after the current directory
constexpr int FS_PATH_SUBST_MAX = 255; // after log-name substitution
constexpr int FS_PATH_BUF = 256;
constexpr int FS_PATH_COMPONENTS_MAX = 32;
constexpr int FS_LOGNAMES_MAX = 1024;

// 0, or 60 name too long, 22 invalid character or drive form.
int fs_canonical_path(char out[FS_PATH_BUF], const char *path);
// Steps 1 to 3 only (no current directory, log names or dot components).
int fs_canonical_light(char out[FS_PATH_BUF], const char *path);

// Defines or replaces (target given) or removes (target NULL) a log name.
// 0 or -1 with errno: 19 outside a thread, 22 a name or target not
// beginning with '/', 2 removing an unknown name, 12 no memory or table full.
int fs_set_logname(const char *name, const char *target);
// Table primitives (fs_set_logname uses them): the table takes the two
// pointers; the old pointers of a replaced or removed entry are handed back
// for the caller to free. 0, or -1 (table full / not found).
int fs_store_logname(const char *name, const char *target, const char **old_name,
                     const char **old_target);
int fs_remove_logname(const char *name, const char **old_name, const char **old_target);

struct fs_logname {
  const char *name;
  const char *target;
};
// A copy of the table's pairs (the strings are not copied; valid until the
// entries change), freed with fs_list_free. *count is set; NULL when empty.
fs_logname *fs_logname_list(int *count);

// Order of path and name ignoring ASCII case; *match_length is the length of
// name when name equals path or is a prefix of path followed by '/', else 0.
int fs_path_prefix_compare(const char *path, const char *name, size_t *match_length);

// 1 when name matches pattern, ignoring ASCII case: '*' any run, '?' one
// character other than '.', a pattern that ends where the name has ';'
// matches (ISO9660 versions).
int fs_wildcard_match(const char *pattern, const char *name);
