// The file table and the file, directory and path calls of the switch
// (fs_file.h), and the per-thread current directory.
//
// A free entry is always the lowest free index, found through a three-level
// bitmap: 64 words of one bit per entry; above them one bit per word, set
// when the word is full; above those one bit per middle word, set when it is
// full. FTAB_SEM guards the bitmap and the allocation and freeing of
// entries; an entry's lock count and flags change with interrupts masked.
// Every entry in use holds one user of its mount, so a file whose mount was
// unmounted still points at a live (unlisted, dead) mount entry until it is
// closed.
#include "fs/fs_file.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log/logger.h"
#include "fs/fs_path.h"
#include "fs/fs_private.h"

namespace {

fs_fte g_ftab[FS_FILES_MAX];
int g_fcount;
uint32_t g_bits0[FS_FILES_MAX / 32];  // one bit per entry
uint32_t g_bits1[FS_FILES_MAX / 1024]; // one bit per full g_bits0 word
uint32_t g_bits2;                      // one bit per full g_bits1 word
static_assert(FS_FILES_MAX == 2048, "the bitmap has three levels for 2048 entries");

constexpr uint32_t k_bits2_full = (1u << (FS_FILES_MAX / 1024)) - 1;

int bitmap_alloc() {
  if ((g_bits2 & k_bits2_full) == k_bits2_full) return -1;
  int m = __builtin_ctz(~g_bits2);
  int w = m * 32 + __builtin_ctz(~g_bits1[m]);
  int b = __builtin_ctz(~g_bits0[w]);
  g_bits0[w] |= 1u << b;
  if (g_bits0[w] == ~0u) {
    g_bits1[m] |= 1u << (w % 32);
    if (g_bits1[m] == ~0u) g_bits2 |= 1u << m;
  }
  return w * 32 + b;
}

void bitmap_free(int i) {
  int w = i / 32, m = w / 32;
  g_bits0[w] &= ~(1u << (i % 32));
  g_bits1[m] &= ~(1u << (w % 32));
  g_bits2 &= ~(1u << m);
}

// Current directory of each thread.
pthread_key_t g_cwd_key;
int g_cwd_key_ok;

void set_flag(fs_fte *e, uint8_t flag, bool on) {
  os_irq_guard g;
  if (on) e->v_flags |= flag;
  else e->v_flags &= uint8_t(~flag);
}

void touch(fs_fte *e, int transferred) {
  e->last_ref = fs_time_now();
  if (transferred > 0) __atomic_fetch_add(&e->bytes, uint64_t(transferred), __ATOMIC_RELAXED);
}

// Gets an open entry for a descriptor call: 9 when not open, 301 when dead.
fs_fte *entry_for_call(int descriptor, int *status) {
  fs_fte *e = fs_fte_get(descriptor);
  if (!e) {
    *status = FS_EBADF;
    return nullptr;
  }
  if (e->v_flags & FS_FFLAG_DEAD) {
    fs_fte_put(e);
    *status = FS_EACCES;
    return nullptr;
  }
  *status = 0;
  return e;
}

// Canonicalises path and finds its mount: 0, or a status.
int resolve(const char *path, char cp[FS_PATH_BUF], fs_mte **mount, const char **rest) {
  if (int st = fs_api_ready()) return st;
  if (!path) return FS_EINVAL;
  if (int st = fs_canonical_path(cp, path)) return st;
  *mount = fs_mount_lookup(cp, rest);
  return *mount ? 0 : FS_ENODEV;
}

template <typename Op>
int path_call(const char *path, Op op) {
  char cp[FS_PATH_BUF];
  fs_mte *m;
  const char *rest;
  if (int st = resolve(path, cp, &m, &rest)) return fs_result(st);
  int st = op(m, rest);
  fs_mte_put(m);
  return fs_result(st);
}

template <typename Op>
int two_path_call(const char *old_path, const char *new_path, Op op) {
  if (int st = fs_api_ready()) return fs_result(st);
  if (!old_path || !new_path) return fs_result(FS_EINVAL);
  char a[FS_PATH_BUF], b[FS_PATH_BUF];
  if (int st = fs_canonical_path(a, old_path)) return fs_result(st);
  if (int st = fs_canonical_path(b, new_path)) return fs_result(st);
  const char *ra, *rb;
  fs_mte *ma = fs_mount_lookup(a, &ra);
  fs_mte *mb = fs_mount_lookup(b, &rb);
  int st;
  if (!ma || !mb) st = FS_ENODEV;
  else if (ma != mb) st = FS_EXDEV;
  else st = op(ma, ra, rb);
  fs_mte_put(ma);
  fs_mte_put(mb);
  return fs_result(st);
}

}  // namespace

// ---- entries ----------------------------------------------------------------------

fs_fte *fs_fte_alloc(fs_mte *mount, uint8_t kind, const char *path) {
  if (mount) fs_mte_hold(mount);
  fs_fte *e = nullptr;
  {
    fs_lock_guard g(FS_FTAB_SEM);
    int i = bitmap_alloc();
    if (i >= 0) {
      e = &g_ftab[i];
      memset(e, 0, sizeof *e);
      e->index = uint32_t(i);
      e->kind = kind;
      e->lock = 1;
      e->mount = mount;
      fs_thread_name(e->thread);
      e->age = e->last_ref = fs_time_now();
      e->name = path ? strdup(path) : nullptr;
      g_fcount++;
      set_flag(e, FS_FFLAG_USED, true);
    }
  }
  if (!e && mount) fs_mte_put(mount);
  return e;
}

fs_fte *fs_fte_get(int index) {
  if (index < 0 || index >= FS_FILES_MAX) return nullptr;
  os_irq_guard g;
  fs_fte *e = &g_ftab[index];
  if (!(e->v_flags & FS_FFLAG_OPEN)) return nullptr;
  e->lock++;
  return e;
}

void fs_fte_put(fs_fte *e) {
  if (!e) return;
  bool last;
  {
    os_irq_guard g;
    if (e->lock == 0) fs_assert_fail(__LINE__);
    last = --e->lock == 0 && !(e->v_flags & FS_FFLAG_OPEN);
  }
  if (!last) return;
  fs_mte *m;
  {
    fs_lock_guard g(FS_FTAB_SEM);
    {
      os_irq_guard ig;
      if (e->lock != 0 || (e->v_flags & FS_FFLAG_OPEN) || !(e->v_flags & FS_FFLAG_USED)) return;
    }
    m = e->mount;
    free(e->name);
    bitmap_free(int(e->index));
    memset(e, 0, sizeof *e);
    g_fcount--;
  }
  if (m) fs_mte_put(m);
}

int fs_files_in_use() {
  fs_lock_guard g(FS_FTAB_SEM);
  return g_fcount;
}

void fs_files_mount_lost(fs_mte *mount) {
  fs_lock_guard g(FS_FTAB_SEM);
  for (fs_fte &e : g_ftab)
    if ((e.v_flags & FS_FFLAG_USED) && e.mount == mount) set_flag(&e, FS_FFLAG_DEAD, true);
}

void fs_dump_files(FILE *stream, uint32_t now) {
  fs_lock_guard g(FS_FTAB_SEM);
  fprintf(stream, "\r\nFILE TABLE (%d used %d available):\r\n", g_fcount,
          FS_FILES_MAX - g_fcount);
  fprintf(stream,
          "num   filename                        lock vflags  thread                           "
          "age   last ref  bytes\r\n");
  for (int i = 0; i < FS_FILES_MAX; i++) {
    const fs_fte &e = g_ftab[i];
    if (!e.v_flags) continue;
    fprintf(stream, "%-4d  %-32.32s  %-3d  %3.3X  %-32.32s  %-6d  %-6d  %d\r\n", i,
            e.name ? e.name : "", int(e.lock), unsigned(e.v_flags), e.thread, int(now - e.age),
            int(now - e.last_ref), int(e.bytes));
  }
}

// ---- common directory operations ------------------------------------------------

int fs_dir_write_badf(fs_fte *, const void *, int, int *status) {
  *status = FS_EBADF;
  return -1;
}
int fs_dir_ioctl_badf(fs_fte *, uint32_t, void *, int *status) {
  *status = FS_EBADF;
  return -1;
}
int fs_dir_fstat_badf(fs_fte *, fs_stat_rec *) { return FS_EBADF; }
int fs_dir_passthru_badf(fs_fte *, intptr_t, intptr_t) { return FS_EBADF; }

// ---- descriptor calls ----------------------------------------------------------------

int fs_open(const char *path, int flags, uint32_t mode) {
  if (int st = fs_api_ready()) return fs_result(st);
  if (!path || !(flags & FS_O_ACCMODE)) return fs_result(FS_EINVAL);
  char cp[FS_PATH_BUF];
  fs_mte *m;
  const char *rest;
  if (int st = resolve(path, cp, &m, &rest)) return fs_result(st);
  fs_fte *e = fs_fte_alloc(m, FS_KIND_FILE, cp);
  if (!e) {
    logger_print(LOG_DEBUG, "FILEAPI: fs_open, alloc fte fail, %s\n", path);
    fs_mte_put(m);
    return fs_result(FS_EMFILE);
  }
  if (flags & FS_O_CREAT) mode = mode ? mode & 0x7FF0000 : FS_S_IRWXALL;
  else mode = 0;
  int st = m->type->ops.open ? m->type->ops.open(m, rest, flags, mode, e) : FS_ENOTSUP;
  int result = int(e->index);
  if (st) {
    set_flag(e, FS_FFLAG_OPEN, false);
    result = -1;
  } else {
    set_flag(e, FS_FFLAG_OPEN, true);
  }
  fs_fte_put(e);
  fs_mte_put(m);
  if (st) errno = st;
  return result;
}

int fs_read(int descriptor, void *buffer, int length) {
  if (int st = fs_api_ready()) return fs_result(st);
  if (!buffer || length < 0) return fs_result(FS_EINVAL);
  if (length == 0) return 0;
  int st;
  fs_fte *e = entry_for_call(descriptor, &st);
  if (!e) return fs_result(st);
  int n;
  if (!e->ops || !e->ops->read) {
    st = FS_EBADF;
    n = -1;
  } else {
    n = e->ops->read(e, buffer, length, &st);
  }
  touch(e, n);
  fs_fte_put(e);
  if (n < 0) errno = st ? st : FS_EIO;
  return n;
}

int fs_write(int descriptor, const void *data, int length) {
  if (int st = fs_api_ready()) return fs_result(st);
  if (!data || length < 0) return fs_result(FS_EINVAL);
  if (length == 0) return 0;
  int st;
  fs_fte *e = entry_for_call(descriptor, &st);
  if (!e) return fs_result(st);
  int n;
  if (!e->ops || !e->ops->write) {
    st = FS_EBADF;
    n = -1;
  } else {
    n = e->ops->write(e, data, length, &st);
  }
  touch(e, n);
  fs_fte_put(e);
  if (n < 0) errno = st ? st : FS_EIO;
  return n;
}

int64_t fs_lseek(int descriptor, int64_t offset, int whence) {
  if (int st = fs_api_ready()) return fs_result(st);
  int st;
  fs_fte *e = entry_for_call(descriptor, &st);
  if (!e) return fs_result(st);
  int64_t r;
  if (!e->ops || !e->ops->lseek) {
    st = FS_EBADF;
    r = -1;
  } else {
    r = e->ops->lseek(e, offset, whence, &st);
  }
  fs_fte_put(e);
  if (r < 0) errno = st ? st : FS_EINVAL;
  return r < 0 ? -1 : r;
}

int fs_ioctl(int descriptor, uint32_t command, void *argument) {
  if (int st = fs_api_ready()) return fs_result(st);
  int st;
  fs_fte *e = entry_for_call(descriptor, &st);
  if (!e) return fs_result(st);
  if (command & 0x20000000) argument = nullptr;
  int r;
  if (!e->ops || !e->ops->ioctl) {
    st = FS_EBADF;
    r = -1;
  } else {
    r = e->ops->ioctl(e, command, argument, &st);
  }
  touch(e, 0);
  fs_fte_put(e);
  if (st) errno = st;
  return r;
}

int fs_fcntl(int descriptor, int command, void *argument) {
  if (int st = fs_api_ready()) return fs_result(st);
  int st;
  fs_fte *e = entry_for_call(descriptor, &st);
  if (!e) return fs_result(st);
  int r;
  if (command == FS_F_GETFL) {
    r = int(e->flags);
  } else if (command == FS_F_SETFL) {
    if (!argument) {
      st = FS_EINVAL;
      r = -1;
    } else {
      intptr_t v;
      memcpy(&v, argument, sizeof v);
      e->flags = (uint32_t(v) & ~0x7Bu) | (e->flags & 0x7Bu);
      r = int(e->flags);
    }
  } else if (!e->ops || !e->ops->fcntl) {
    st = FS_EBADF;
    r = -1;
  } else {
    r = e->ops->fcntl(e, command, argument, &st);
  }
  touch(e, 0);
  fs_fte_put(e);
  if (st) errno = st;
  return r;
}

int fs_fstat(int descriptor, fs_stat_rec *record) {
  if (int st = fs_api_ready()) return fs_result(st);
  if (!record) return fs_result(FS_EINVAL);
  int st;
  fs_fte *e = entry_for_call(descriptor, &st);
  if (!e) return fs_result(st);
  *record = {};
  st = e->ops && e->ops->fstat ? e->ops->fstat(e, record) : FS_EBADF;
  touch(e, 0);
  fs_fte_put(e);
  return fs_result(st);
}

int fs_close(int descriptor) {
  if (int st = fs_api_ready()) return fs_result(st);
  fs_fte *e = fs_fte_get(descriptor);
  if (!e) return fs_result(FS_EBADF);
  set_flag(e, FS_FFLAG_OPEN, false);
  int st = e->ops && e->ops->close ? e->ops->close(e) : 0;
  fs_fte_put(e);
  return fs_result(st);
}

int fs_isatty(int descriptor) {
  if (int st = fs_api_ready()) {
    errno = st;
    return 0;
  }
  fs_fte *e = fs_fte_get(descriptor);
  if (!e) {
    errno = FS_EBADF;
    return 0;
  }
  const fs_dte *dev = e->mount ? e->mount->device : nullptr;
  int r = dev && (dev->type & FS_DEVTYPE_TERMINAL_MASK) == FS_DEVTYPE_TERMINAL;
  fs_fte_put(e);
  return r;
}

// ---- directory calls ------------------------------------------------------------------

fs_dir_handle *fs_opendir(const char *path) {
  char cp[FS_PATH_BUF];
  fs_mte *m;
  const char *rest;
  if (int st = resolve(path, cp, &m, &rest)) {
    errno = st;
    return nullptr;
  }
  fs_fte *e = fs_fte_alloc(m, FS_KIND_DIR, cp);
  if (!e) {
    logger_print(LOG_DEBUG, "FILEAPI: fs_opendir, alloc fte fail, %s\n", path);
    fs_mte_put(m);
    errno = FS_EMFILE;
    return nullptr;
  }
  fs_dir_handle *h = new (std::nothrow) fs_dir_handle{};
  int st;
  if (!h) st = FS_ENOMEM;
  else st = m->type->ops.opendir ? m->type->ops.opendir(m, rest, e) : FS_ENOTDIR;
  if (st) {
    set_flag(e, FS_FFLAG_OPEN, false);
    delete h;
    h = nullptr;
  } else {
    h->magic = FS_DIR_MAGIC;
    h->index = e->index;
    set_flag(e, FS_FFLAG_OPEN, true);
  }
  fs_fte_put(e);
  fs_mte_put(m);
  if (st) errno = st;
  return h;
}

namespace {
// The open directory entry of a handle: 9 for a foreign handle.
fs_fte *dir_entry(fs_dir_handle *h, int *status) {
  if (!h || h->magic != FS_DIR_MAGIC) {
    *status = FS_EBADF;
    return nullptr;
  }
  fs_fte *e = fs_fte_get(int(h->index));
  if (!e || e->kind != FS_KIND_DIR) {
    fs_fte_put(e);
    *status = FS_EBADF;
    return nullptr;
  }
  *status = 0;
  return e;
}
}  // namespace

fs_dirent *fs_readdir(fs_dir_handle *handle) {
  if (int st = fs_api_ready()) {
    errno = st;
    return nullptr;
  }
  int st;
  fs_fte *e = dir_entry(handle, &st);
  if (!e) {
    errno = st;
    return nullptr;
  }
  fs_dirent *result = nullptr;
  if (e->v_flags & FS_FFLAG_DEAD) {
    st = FS_EACCES;
  } else if (!e->ops || !e->ops->read) {
    st = FS_EBADF;
  } else {
    int n = e->ops->read(e, &handle->record, int(sizeof handle->record), &st);
    if (n > 0) result = &handle->record;
    else if (n == 0) st = 0;
    else if (!st) st = FS_EIO;
  }
  touch(e, 0);
  fs_fte_put(e);
  if (st) errno = st;
  return result;
}

int fs_rewinddir(fs_dir_handle *handle) {
  if (int st = fs_api_ready()) return fs_result(st);
  int st;
  fs_fte *e = dir_entry(handle, &st);
  if (!e) return fs_result(st);
  if (!e->ops || !e->ops->lseek) {
    st = FS_EBADF;
  } else if (e->ops->lseek(e, 0, FS_SEEK_SET, &st) < 0) {
    if (!st) st = FS_EINVAL;
  } else {
    st = 0;
  }
  fs_fte_put(e);
  return fs_result(st);
}

int fs_closedir(fs_dir_handle *handle) {
  if (int st = fs_api_ready()) return fs_result(st);
  int st;
  fs_fte *e = dir_entry(handle, &st);
  if (!e) return fs_result(st);
  set_flag(e, FS_FFLAG_OPEN, false);
  st = e->ops && e->ops->close ? e->ops->close(e) : 0;
  handle->magic = 0;
  delete handle;
  fs_fte_put(e);
  return fs_result(st);
}

// ---- path calls ---------------------------------------------------------------------------

int fs_stat(const char *path, fs_stat_rec *record) {
  if (!record) return fs_result(FS_EINVAL);
  *record = {};
  return path_call(path, [&](fs_mte *m, const char *rest) {
    return m->type->ops.stat ? m->type->ops.stat(m, rest, record) : FS_ENOTSUP;
  });
}

int fs_unlink(const char *path) {
  return path_call(path, [&](fs_mte *m, const char *rest) {
    return m->type->ops.unlink ? m->type->ops.unlink(m, rest) : FS_ENOTSUP;
  });
}

int fs_mkdir(const char *path, uint32_t mode) {
  return path_call(path, [&](fs_mte *m, const char *rest) {
    return m->type->ops.mkdir ? m->type->ops.mkdir(m, rest, mode) : FS_ENOTSUP;
  });
}

int fs_rmdir(const char *path) {
  return path_call(path, [&](fs_mte *m, const char *rest) {
    return m->type->ops.rmdir ? m->type->ops.rmdir(m, rest) : FS_ENOTSUP;
  });
}

int fs_pathctl(const char *path, uint32_t command, void *record) {
  return path_call(path, [&](fs_mte *m, const char *rest) {
    return m->type->ops.pathctl ? m->type->ops.pathctl(m, rest, command, record) : FS_ENOTSUP;
  });
}

int fs_rename(const char *old_path, const char *new_path) {
  return two_path_call(old_path, new_path, [](fs_mte *m, const char *a, const char *b) {
    return m->type->ops.rename ? m->type->ops.rename(m, a, b) : FS_ENOTSUP;
  });
}

int fs_link(const char *old_path, const char *new_path) {
  return two_path_call(old_path, new_path, [](fs_mte *m, const char *a, const char *b) {
    return m->type->ops.link ? m->type->ops.link(m, a, b) : FS_ENOTSUP;
  });
}

int fs_format(void *request, const char *type_name) {
  if (int st = fs_api_ready()) return fs_result(st);
  if (!request || !type_name || !type_name[0]) return fs_result(FS_EINVAL);
  fs_filesys *t = fs_filesys_find(type_name);
  if (!t) return fs_result(FS_ENOENT);
  return fs_result(t->ops.format ? t->ops.format(t, request) : FS_ENOTSUP);
}

int fs_get_free_extents(const char *path, const uint32_t words[4]) {
  if (!words) return fs_result(FS_EINVAL);
  uint32_t request[5] = {words[0], words[1], words[2], words[3], 0};
  if (fs_pathctl(path, FS_PATHCTL_FREE_EXTENTS, request) != 0) return -1;
  return int(request[4]);
}

// ---- current directory ---------------------------------------------------------------------

int fs_cwd_key_init() {
  if (g_cwd_key_ok) return 0;
  if (pthread_key_create(&g_cwd_key, free) != 0) return FS_ENOMEM;
  __atomic_store_n(&g_cwd_key_ok, 1, __ATOMIC_RELEASE);
  return 0;
}

const char *fs_cwd_get() {
  if (!__atomic_load_n(&g_cwd_key_ok, __ATOMIC_ACQUIRE)) return "/";
  const char *s = static_cast<const char *>(pthread_getspecific(g_cwd_key));
  return s ? s : "/";
}

int fs_cwd_set(const char *canonical) {
  if (!g_cwd_key_ok) return FS_ENODEV;
  char *copy = strdup(canonical);
  if (!copy) return FS_ENOMEM;
  char *old = static_cast<char *>(pthread_getspecific(g_cwd_key));
  pthread_setspecific(g_cwd_key, copy);
  free(old);
  return 0;
}

char *fs_getcwd(char *buffer, size_t size) {
  if (int st = fs_api_ready()) {
    errno = st;
    return nullptr;
  }
  if (!buffer) {
    errno = FS_EINVAL;
    return nullptr;
  }
  const char *cwd = fs_cwd_get();
  size_t n = strlen(cwd);
  if (n >= size) {
    errno = FS_ERANGE;
    return nullptr;
  }
  memcpy(buffer, cwd, n + 1);
  return buffer;
}

int fs_chdir(const char *path) {
  if (int st = fs_api_ready()) return fs_result(st);
  if (!path) return fs_result(FS_EINVAL);
  if (!path[0]) return fs_result(FS_ENOENT);
  char cp[FS_PATH_BUF];
  if (int st = fs_canonical_path(cp, path)) return fs_result(st);
  if (strcmp(cp, "/") != 0) {
    fs_stat_rec st;
    if (fs_stat(cp, &st) != 0) return -1;
    if (!(st.mode & FS_S_IFDIR)) return fs_result(FS_ENOTDIR);
  }
  return fs_result(fs_cwd_set(cp));
}
