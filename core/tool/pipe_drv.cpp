// The named-pipe driver. The table is changed only under "Pipe table sem";
// reads and writes rely on the OS pipe's own locking, so a reader waiting
// in pipe_sread does not hold the table semaphore.
#include "core/tool/pipe_drv.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

struct pipe_slot {
  os_pipe *pipe;  // the control block; NULL when the slot is free
  uint8_t *buffer;
  int links;
  int blocking_write;
  int blocking_read;
};

pthread_once_t g_once = PTHREAD_ONCE_INIT;
os_sem g_table_sem;
pipe_slot g_slots[PIPE_DRV_SLOTS];

void table_init() { OS_SEM_CREATE(&g_table_sem, "Pipe table sem", 1); }

void table_lock() {
  pthread_once(&g_once, table_init);
  OS_SEM_WAIT(&g_table_sem);
}

void table_unlock() { os_sem_post(&g_table_sem); }

// The slot of a handle for I/O; logs and sets errno 9 when there is none.
pipe_slot *io_slot(int handle, const char *illegal, const char *bad) {
  if (handle < 0 || handle >= PIPE_DRV_SLOTS) {
    logger_print(LOG_DEBUG, "%s", illegal);
    errno = EBADF;
    return nullptr;
  }
  pipe_slot *s = &g_slots[handle];
  if (s->links <= 0 || !s->pipe) {
    logger_print(LOG_DEBUG, "%s", bad);
    errno = EBADF;
    return nullptr;
  }
  return s;
}

}  // namespace

int pipe_drv_open(const char *path, int, int) {
  const char *sep = path ? strpbrk(path, "/\\") : nullptr;
  if (!sep || !sep[1]) {
    logger_print(LOG_DEBUG, "PIPE_DRV: specify pipe name\n");
    return -1;
  }
  char name[32];
  size_t n = strlen(sep + 1);
  size_t keep = n > 31 ? 31 : n;
  for (size_t i = 0; i < keep; i++) name[i] = char(toupper((unsigned char)sep[1 + i]));
  name[keep] = 0;
  if (n > 31) logger_print(LOG_DEBUG, "PIPE_DRV: Warning - pipe name truncated to %s\n", name);

  table_lock();
  int free_slot = -1;
  for (int i = 0; i < PIPE_DRV_SLOTS; i++) {
    if (g_slots[i].pipe && strncmp(g_slots[i].pipe->name, name, 31) == 0) {
      g_slots[i].links++;
      table_unlock();
      return i;
    }
    if (!g_slots[i].pipe && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0) {
    table_unlock();
    logger_print(LOG_DEBUG, "PIPE_DRV: exceeded max pipe count\n");
    return -1;
  }
  // Out of memory gives the caller ENOMEM; the slot stays free.
  auto *p = static_cast<os_pipe *>(heap_malloc(sizeof(os_pipe)));
  if (!p) {
    table_unlock();
    logger_print(LOG_DEBUG, "PIPE_DRV: out of system memory for pipe control block\n");
    errno = ENOMEM;
    return -1;
  }
  auto *buf = static_cast<uint8_t *>(heap_malloc(PIPE_DRV_BUFFER));
  if (!buf) {
    heap_free(p);
    table_unlock();
    logger_print(LOG_DEBUG, "PIPE_DRV: out of system memory\n");
    errno = ENOMEM;
    return -1;
  }
  if (OS_PIPE_CREATE(p, name, buf, PIPE_DRV_BUFFER) != OS_OK) {
    heap_free(buf);
    heap_free(p);
    table_unlock();
    logger_print(LOG_DEBUG, "PIPE_DRV: failed to create pipe\n");
    return -1;
  }
  g_slots[free_slot] = {p, buf, 1, 0, 0};
  table_unlock();
  return free_slot;
}

int pipe_drv_close(int handle) {
  if (handle < 0 || handle >= PIPE_DRV_SLOTS) {
    logger_print(LOG_DEBUG, "PIPE_DRV: illegal pipe handle\n");
    errno = EBADF;
    return -1;
  }
  table_lock();
  pipe_slot *s = &g_slots[handle];
  if (s->links <= 0 || !s->pipe) {
    table_unlock();
    errno = EBADF;
    return -1;
  }
  if (--s->links == 0) {
    if (OS_PIPE_DELETE(s->pipe) != OS_OK) {
      // Someone still waits on it: keep it until they leave.
      s->links = 1;
      table_unlock();
      return -1;
    }
    heap_free(s->pipe);
    heap_free(s->buffer);
    *s = {};
  }
  table_unlock();
  return 0;
}

int pipe_write(int handle, const void *data, int length) {
  pipe_slot *s = io_slot(handle, "PIPE_DRV: pipe_write, illegal pipe handle\n",
                         "PIPE_DRV: pipe_write, bad pipe handle\n");
  if (!s) return -1;
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  int r = s->blocking_write ? os_pipe_send_wait(s->pipe, data, length)
                            : OS_PIPE_SEND_TRYWAIT(s->pipe, data, length);
  return r == OS_OK ? length : 0;
}

namespace {
int read_common(pipe_slot *s, void *buffer, int length, bool wait) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (length > PIPE_DRV_BUFFER) length = PIPE_DRV_BUFFER;
  if (length == 0) return 0;
  if (wait) return os_pipe_recv_wait_forever(s->pipe, buffer, length);
  int n = os_pipe_recv_trywait(s->pipe, buffer, length);
  return n < 0 ? 0 : n;
}
}  // namespace

int pipe_read(int handle, void *buffer, int length) {
  pipe_slot *s = io_slot(handle, "PIPE_DRV: pipe_read, illegal pipe handle\n",
                         "PIPE_DRV: pipe_read, bad pipe handle\n");
  if (!s) return -1;
  return read_common(s, buffer, length, s->blocking_read != 0);
}

int pipe_sread(int handle, void *buffer, int length) {
  pipe_slot *s = io_slot(handle, "PIPE_DRV: pipe_sread, illegal pipe handle\n",
                         "PIPE_DRV: pipe_sread, bad pipe handle\n");
  if (!s) return -1;
  return read_common(s, buffer, length, true);
}

int pipe_drv_ioctl(int handle, int request, void *argument) {
  if (handle < 0 || handle >= PIPE_DRV_SLOTS) {
    logger_print(LOG_DEBUG, "PIPE)DRV: ioctl() illegal pipe handle\n");
    errno = EBADF;
    return -1;
  }
  pipe_slot *s = &g_slots[handle];
  if (!argument || (request != PIPE_IOCTL_BLOCKING_READ && request != PIPE_IOCTL_BLOCKING_WRITE))
    return EINVAL;
  int v = *static_cast<int *>(argument);
  if (request == PIPE_IOCTL_BLOCKING_READ)
    s->blocking_read = v;
  else
    s->blocking_write = v;
  return 0;
}

void pipe_drv_list(FILE *console) {
  if (!console) return;
  table_lock();
  for (const pipe_slot &s : g_slots) {
    if (!s.pipe) continue;
    int stored;
    {
      os_irq_guard masked;
      stored = s.pipe->queued;
    }
    fprintf(console, "Pipe %s, senders waiting %d, receivers waiting %d, links %d, bytes stored %d\r\n",
            s.pipe->name, s.pipe->senders_waiting, s.pipe->receivers_waiting, s.links, stored);
  }
  table_unlock();
}

int pipe_drv_count() {
  table_lock();
  int n = 0;
  for (const pipe_slot &s : g_slots)
    if (s.pipe) n++;
  table_unlock();
  return n;
}
