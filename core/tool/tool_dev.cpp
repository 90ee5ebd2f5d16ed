// The /tool device table and its file calls. The table is fixed; an open
// file is a slot of the tool file table (row, driver handle, mode), guarded
// by g_files_lock. Reads and writes call the row's driver outside the lock.
#include "core/tool/tool_dev.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "capture/audio_drv.h"
#include "config/sv_streams.h"
#include "core/log/logger.h"
#include "core/tool/pipe_drv.h"
#include "drivers/uart.h"
#include "platform/fileio.h"

namespace {

int nil_open(const char *, int, int) { return 0; }
int zero_close(int) { return 1; }
int len_read(int, void *, int length) { return length; }
int len_write(int, const void *, int length) { return length; }
int one_ioctl(int, int, void *) { return 1; }
int minus_ioctl(int, int, void *) { return -1; }
int minus_fstat(int, void *) { return -1; }
int minus_lseek(int, long, int) { return -1; }

// Rows whose drivers belong to subsystems that are not built yet: their
// open refuses, which the table turns into ENOENT.
int absent_open(const char *, int, int) { return -1; }
int absent_close(int) { return -1; }
int absent_read(int, void *, int) { return -1; }

#define ABSENT_ROW(name, kind) \
  {name, absent_open, absent_close, absent_read, len_write, one_ioctl, minus_fstat, minus_lseek, kind}

// The logger reader device: each open attaches a reader (errors and debug
// text); handles index g_readers, guarded by g_readers_lock.
constexpr int VDBG_READERS = 64;
pthread_mutex_t g_readers_lock = PTHREAD_MUTEX_INITIALIZER;
logger_ring *g_readers[VDBG_READERS];

int vdbg_open(const char *path, int, int) {
  logger_print(LOG_DEBUG, "DEBUG: open device %s\n", path);
  logger_ring *r = logger_attach(LOG_ERROR | LOG_DEBUG);
  if (!r) return -1;
  pthread_mutex_lock(&g_readers_lock);
  for (int i = 0; i < VDBG_READERS; i++) {
    if (!g_readers[i]) {
      g_readers[i] = r;
      pthread_mutex_unlock(&g_readers_lock);
      return i;
    }
  }
  pthread_mutex_unlock(&g_readers_lock);
  logger_detach(r);
  return -1;
}

logger_ring *vdbg_reader(int handle) {
  if (handle < 0 || handle >= VDBG_READERS) return nullptr;
  pthread_mutex_lock(&g_readers_lock);
  logger_ring *r = g_readers[handle];
  pthread_mutex_unlock(&g_readers_lock);
  return r;
}

int vdbg_read(int handle, void *buffer, int length) {
  logger_ring *r = vdbg_reader(handle);
  return r ? logger_read(r, buffer, length) : -1;
}

int vdbg_close(int handle) {
  logger_ring *r = vdbg_reader(handle);
  if (!r) return -1;
  pthread_mutex_lock(&g_readers_lock);
  g_readers[handle] = nullptr;
  pthread_mutex_unlock(&g_readers_lock);
  return logger_detach(r);
}

#define COM_ROW(n)                                                                       \
  {"COM" #n, uart_drv_open, uart_drv_close, uart_drv_read, uart_drv_write, uart_drv_ioctl, \
   minus_fstat, minus_lseek, 1}

const tool_device k_tool_devices[] = {
    {"NIL", nil_open, zero_close, len_read, len_write, one_ioctl, minus_fstat, minus_lseek, 0},
    {"NDBG", nil_open, zero_close, len_read, logger_raw_write_debug, minus_ioctl, minus_fstat,
     minus_lseek, 1},
    {"DBG", nil_open, zero_close, len_read, logger_raw_write_debug, minus_ioctl, minus_fstat,
     minus_lseek, 1},
    {"ERRLOG", nil_open, zero_close, len_read, logger_raw_write_error, minus_ioctl, minus_fstat,
     minus_lseek, 1},
    COM_ROW(1), COM_ROW(2), COM_ROW(3), COM_ROW(4), COM_ROW(5),
    COM_ROW(6), COM_ROW(7), COM_ROW(8), COM_ROW(9),
    {"SPIPE", pipe_drv_open, pipe_drv_close, pipe_sread, pipe_write, pipe_drv_ioctl, minus_fstat,
     minus_lseek, 5},
    {"PIPE", pipe_drv_open, pipe_drv_close, pipe_read, pipe_write, pipe_drv_ioctl, minus_fstat,
     minus_lseek, 5},
    ABSENT_ROW("TELNET", 3),
    ABSENT_ROW("UDP", 3),
    {"AUD", aud_drv_open, aud_drv_close, aud_drv_read, aud_drv_write, minus_ioctl, minus_fstat, minus_lseek, 1},
    ABSENT_ROW("VFILE", 2),
    ABSENT_ROW("REM_AUD", 1),
    {"SVARS", svars_tool_open, svars_tool_close, svars_tool_read, svars_tool_write, minus_ioctl,
     minus_fstat, minus_lseek, 5},
    {"VDBG", vdbg_open, vdbg_close, vdbg_read, len_write, one_ioctl, minus_fstat, minus_lseek, 5},
    ABSENT_ROW("REPLAY_PIC", 5),
};

constexpr int TOOL_FILES = 256;
constexpr int TOOL_COMPONENT_MAX = 16;

struct tool_file {
  const tool_device *row;
  int handle;
  int mode;
};

pthread_mutex_t g_files_lock = PTHREAD_MUTEX_INITIALIZER;
tool_file g_files[TOOL_FILES];

const tool_device *tool_find_row(const char *component, size_t length) {
  char upper[TOOL_COMPONENT_MAX + 1];
  for (size_t i = 0; i < length; i++) upper[i] = char(toupper((unsigned char)component[i]));
  upper[length] = 0;
  for (const tool_device &row : k_tool_devices)
    if (strncmp(upper, row.name, strlen(row.name)) == 0) return &row;
  return nullptr;
}

tool_file *file_get(int fd) {
  if (fd < 0 || fd >= TOOL_FILES) return nullptr;
  pthread_mutex_lock(&g_files_lock);
  tool_file *f = g_files[fd].row ? &g_files[fd] : nullptr;
  pthread_mutex_unlock(&g_files_lock);
  return f;
}

}  // namespace

int tool_mount() {
  // The "tool" type of the platform's file layer; mounted already is fine.
  if (fileio_mount("", "/tool", "tool") == 0 || errno == FS_EEXIST) return 0;
  return errno;
}

int tool_open(const char *path, int mode) {
  static const char prefix[] = "/tool/";
  if (!path || strncasecmp(path, prefix, sizeof prefix - 1) != 0) {
    errno = EINVAL;
    return -1;
  }
  const char *rest = path + sizeof prefix - 1;
  size_t comp = strcspn(rest, "/");
  if (comp < 1 || comp > size_t(TOOL_COMPONENT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  const tool_device *row = tool_find_row(rest, comp);
  if (!row) {
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  int handle = row->open(rest, mode, 0);
  if (handle == -1) {
    // A driver out of memory says so; every other refusal is "no entry".
    if (errno != ENOMEM) errno = ENOENT;
    return -1;
  }
  pthread_mutex_lock(&g_files_lock);
  for (int fd = 0; fd < TOOL_FILES; fd++) {
    if (!g_files[fd].row) {
      g_files[fd] = {row, handle, mode & 0x283};
      pthread_mutex_unlock(&g_files_lock);
      return fd;
    }
  }
  pthread_mutex_unlock(&g_files_lock);
  row->close(handle);
  errno = EMFILE;
  return -1;
}

int tool_close(int fd) {
  if (fd < 0 || fd >= TOOL_FILES) {
    errno = EBADF;
    return -1;
  }
  pthread_mutex_lock(&g_files_lock);
  tool_file f = g_files[fd];
  g_files[fd].row = nullptr;
  pthread_mutex_unlock(&g_files_lock);
  if (!f.row) {
    errno = EBADF;
    return -1;
  }
  f.row->close(f.handle);
  return 0;
}

int tool_read(int fd, void *buffer, int length) {
  tool_file *f = file_get(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  return f->row->read(f->handle, buffer, length);
}

int tool_write(int fd, const void *data, int length) {
  tool_file *f = file_get(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  return f->row->write(f->handle, data, length);
}

int tool_ioctl(int fd, int request, void *argument) {
  tool_file *f = file_get(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  return f->row->ioctl(f->handle, request, argument);
}

namespace {

ssize_t cookie_read(void *c, char *buf, size_t size) {
  int n = tool_read(int(intptr_t(c)), buf, int(size > 65536 ? 65536 : size));
  return n < 0 ? -1 : n;
}

ssize_t cookie_write(void *c, const char *buf, size_t size) {
  int n = tool_write(int(intptr_t(c)), buf, int(size > 65536 ? 65536 : size));
  return n < 0 ? -1 : n;
}

int cookie_close(void *c) { return tool_close(int(intptr_t(c))); }

}  // namespace

FILE *tool_fopen(const char *path, const char *mode) {
  bool writing = mode && mode[0] == 'w';
  int fd = tool_open(path, writing ? TOOL_O_WRONLY : TOOL_O_RDONLY);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io = {};
  io.read = writing ? nullptr : cookie_read;
  io.write = writing ? cookie_write : nullptr;
  io.close = cookie_close;
  FILE *f = fopencookie(reinterpret_cast<void *>(intptr_t(fd)), writing ? "w" : "r", io);
  if (!f) {
    tool_close(fd);
    return nullptr;
  }
  if (writing) setvbuf(f, nullptr, _IOLBF, 512);
  return f;
}
