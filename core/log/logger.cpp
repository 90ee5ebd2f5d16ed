// The levelled log print and the logger.
//
// logger_vprint stamps a message and appends it to the ring of its level
// (error, debug or user); it never blocks and never allocates. The handler
// thread "LoggerHandler" empties the rings piece by piece (a piece is at
// most about 190 characters and ends after a line feed), turning line feeds
// into CR LF and unprintable bytes into ".", and delivers each piece to the
// output device, to the backlog queues of its kind and to every attached
// reader whose mask shares a bit with the ring. A reader that attaches first
// receives the backlog that matches its mask exactly, then live text.
//
// Each wake-up drains every ring until it is empty, taking one piece from
// each ring in turn, so output never lags behind what was queued and a busy
// ring cannot starve the others.
//
// Locking:
// - The rings (level rings and readers' pipes) are guarded by masking
//   interrupts around each copy (os_irq_guard), never by a lock, so a
//   writer at interrupt level cannot deadlock against the handler.
// - "LoggerPipeList" (a semaphore of count 1) guards the reader list, each
//   reader's backlog-pending flag and event group, the output name and its
//   pending flag. It is taken only in thread context.
// - The backlog queues, the staging buffers and the open output descriptor
//   belong to the handler thread alone.
// - The state flags are atomics, written by one side and read by the other.
#include "core/log/logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/iproc.h"
#include "core/heap/heap.h"
#include "core/os/timerfn.h"
#include "core/tool/tool_dev.h"
#include "platform/diag.h"

namespace {

constexpr int LOGGER_LINE_BUFFER = 248;  // stamp plus the formatted message
constexpr int LOGGER_STAMP_ROOM = LOGGER_LINE_BUFFER - LOGGER_MESSAGE_LIMIT;
constexpr int LOGGER_PIECE_FULL = 189;  // a piece ends once it holds more
constexpr int LOGGER_PIECE_BUFFER = LOGGER_PIECE_FULL + 3;  // + CR LF
constexpr int LOGGER_STAGE_SIZE = 192;  // bytes taken from a ring at a time
constexpr int LOGGER_LEVEL_RINGS = 3;
constexpr int LOGGER_BACKLOGS = 4;
constexpr int LOGGER_ERROR_SLEEP_TICKS = 50;  // half a second
constexpr uint32_t LOGGER_FLUSH_BIT = 1;

static_assert(LOGGER_STAMP_ROOM >= 10 + 3 + OS_NAME_MAX + 2 + 1,
              "the line buffer must hold the longest stamp");

// A backlog queue: the most recent text of one kind, kept from a line
// boundary. The kept text is [start, write) around the ring; start ==
// write is empty, so at most size - 1 bytes are kept.
struct logger_backlog {
  uint8_t *data;
  int32_t size;
  int32_t start;  // oldest kept byte
  int32_t write;  // next byte to write
  uint32_t mask;
};

// Bytes taken from a level ring and not yet cut into pieces.
struct logger_stage {
  uint8_t bytes[LOGGER_STAGE_SIZE];
  int pos;
  int len;
};

struct logger_state {
  std::atomic<int> started{0};
  std::atomic<int> initialised{0};
  std::atomic<int> new_reader{0};
  std::atomic<int> output_enabled{0};
  std::atomic<uint32_t> flush_requested{0};
  std::atomic<uint32_t> flush_completed{0};
  std::atomic<uint32_t> output_bytes{0};

  logger_ring error_ring;
  logger_ring debug_ring;
  logger_ring user_ring;
  uint8_t *stack;

  os_sem logger_sem;     // "Logger": one post per message
  os_sem pipe_list_sem;  // "LoggerPipeList"
  os_interrupt hisr;     // "LoggerHISR": posts "Logger"
  os_thread handler;     // "LoggerHandler"
  os_event_flag flush_event;  // "LoggerFlush": a handler pass finished
  int flush_event_made;

  // Guarded by pipe_list_sem.
  logger_ring *readers;
  char name[LOGGER_NAME_MAX + 1];
  int name_pending;

  // The handler thread's own.
  logger_backlog *backlogs[LOGGER_BACKLOGS + 1];  // ended by NULL
  logger_stage stages[LOGGER_LEVEL_RINGS];
  int output_fd;
};

logger_state g_log;

const uint32_t k_backlog_masks[LOGGER_BACKLOGS] = {LOG_DEBUG, LOG_ERROR,
                                                   LOG_ERROR | LOG_DEBUG, LOG_USER};

logger_ring *logger_ring_for_level(uint32_t level) {
  switch (level) {
    case LOG_ERROR: return &g_log.error_ring;
    case LOG_DEBUG:
    case LOG_DEBUG2: return &g_log.debug_ring;
    case LOG_USER: return &g_log.user_ring;
    default: return nullptr;
  }
}

const char *logger_ring_kind(const logger_ring *ring) {
  if (ring == &g_log.debug_ring) return "debug";
  if (ring == &g_log.error_ring) return "error";
  return "a";
}

// ---- waking the handler --------------------------------------------------

void logger_hisr(int, void *) { os_sem_post(&g_log.logger_sem); }

// Runs from the deferred-call ring once interrupts are enabled again.
void logger_post_hisr(void *) { OS_INTERRUPT_POST_HISR(&g_log.hisr); }

// Wakes the handler by the route the calling context allows: no semaphore
// is posted at interrupt level or with interrupts masked.
void logger_wake() {
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_ISR)
    OS_INTERRUPT_POST_HISR(&g_log.hisr);
  else if (os_irq_masked())
    iproc_post_call(logger_post_hisr, nullptr);
  else
    os_sem_post(&g_log.logger_sem);
}

// ---- backlog queues ----------------------------------------------------

logger_backlog *logger_backlog_create(uint32_t mask) {
  void *block = heap_malloc(sizeof(logger_backlog) + LOGGER_BACKLOG_SIZE);
  if (!block) return nullptr;
  auto *queue = static_cast<logger_backlog *>(block);
  queue->data = static_cast<uint8_t *>(block) + sizeof(logger_backlog);
  queue->size = LOGGER_BACKLOG_SIZE;
  queue->start = 0;
  queue->write = 0;
  queue->mask = mask;
  return queue;
}

int32_t logger_backlog_used(const logger_backlog *queue) {
  return (queue->write - queue->start + queue->size) % queue->size;
}

// Appends a piece. When it did not fit, the oldest text is dropped up to
// just after the first carriage return that follows the new write position
// (so the kept text starts at a line boundary), or all of it when there is
// none.
void logger_backlog_append(logger_backlog *queue, const uint8_t *piece, int length) {
  const int32_t size = queue->size;
  if (length >= size) {
    // Longer than the queue: keep what follows the first carriage return
    // within its last size - 1 bytes.
    const uint8_t *tail = piece + length - (size - 1);
    const void *cr = memchr(tail, '\r', size_t(size - 1));
    queue->start = 0;
    queue->write = 0;
    if (!cr) return;
    const uint8_t *from = static_cast<const uint8_t *>(cr) + 1;
    int32_t keep = int32_t(piece + length - from);
    memcpy(queue->data, from, size_t(keep));
    queue->write = keep;
    return;
  }
  const int32_t free_space = size - 1 - logger_backlog_used(queue);
  int32_t first = length < size - queue->write ? length : size - queue->write;
  memcpy(queue->data + queue->write, piece, size_t(first));
  memcpy(queue->data, piece + first, size_t(length - first));
  queue->write = (queue->write + length) % size;
  if (length <= free_space) return;
  for (int32_t i = 0; i < size; i++) {
    int32_t pos = (queue->write + i) % size;
    if (queue->data[pos] == '\r') {
      queue->start = (pos + 1) % size;
      return;
    }
  }
  queue->start = queue->write;
}

void logger_backlogs_free() {
  for (int i = 0; i < LOGGER_BACKLOGS; i++) {
    heap_free(g_log.backlogs[i]);
    g_log.backlogs[i] = nullptr;
  }
}

// Copies the backlog whose mask equals the reader's, oldest first, into its
// pipe and clears its pending flag. Caller holds "LoggerPipeList".
void logger_send_backlog(logger_ring *pipe) {
  pipe->backlog_pending = 0;
  for (int i = 0; g_log.backlogs[i]; i++) {
    logger_backlog *queue = g_log.backlogs[i];
    if (queue->mask != pipe->mask) continue;
    int copied = 0;
    if (queue->start <= queue->write) {
      copied += logger_ring_write(pipe, queue->data + queue->start, queue->write - queue->start);
    } else {
      copied += logger_ring_write(pipe, queue->data + queue->start, queue->size - queue->start);
      copied += logger_ring_write(pipe, queue->data, queue->write);
    }
    if (copied > 0 && os_event_flag_set(&pipe->event, pipe->mask, OS_FLAG_OR) != 0)
      logger_print(LOG_DEBUG, "LOGGER: Error setting pipe event flag\n");
    return;
  }
}

// ---- the handler thread --------------------------------------------------

// Builds the next piece from a level ring into piece (LOGGER_PIECE_BUFFER
// bytes): characters up to and including a line feed, or until the piece
// holds more than LOGGER_PIECE_FULL characters, or the ring is empty.
int logger_build_piece(logger_ring *ring, logger_stage *stage, uint8_t *piece) {
  int len = 0;
  while (len <= LOGGER_PIECE_FULL) {
    if (stage->pos >= stage->len) {
      stage->pos = 0;
      stage->len = logger_ring_read(ring, stage->bytes, LOGGER_STAGE_SIZE);
      if (stage->len == 0) break;
    }
    uint8_t c = stage->bytes[stage->pos++];
    if (c == '\n') {
      if (len == 0 || piece[len - 1] != '\r') piece[len++] = '\r';
      piece[len++] = '\n';
      break;
    }
    bool keep = c == '\r' || c == '\0' || c == '\t' || (c >= 0x20 && c <= 0x7E);
    piece[len++] = keep ? c : '.';
  }
  return len;
}

void logger_deliver(const logger_ring *ring, const uint8_t *piece, int length, int fd) {
  if (fd >= 0) {
    int written = tool_write(fd, piece, length);
    if (written > 0) g_log.output_bytes += uint32_t(written);
  }
  for (int i = 0; g_log.backlogs[i]; i++)
    if (g_log.backlogs[i]->mask & ring->mask) logger_backlog_append(g_log.backlogs[i], piece, length);
  OS_SEM_WAIT(&g_log.pipe_list_sem);
  g_log.new_reader = 0;
  for (logger_ring *reader = g_log.readers; reader; reader = reader->next) {
    if (reader->backlog_pending) {
      logger_send_backlog(reader);
    } else if (reader->mask & ring->mask) {
      logger_ring_write(reader, piece, length);
      if (os_event_flag_set(&reader->event, ring->mask, OS_FLAG_OR) != 0)
        logger_print(LOG_DEBUG, "LOGGER: Error setting %s pipe event flag\n", logger_ring_kind(ring));
    }
  }
  os_sem_post(&g_log.pipe_list_sem);
}

// Empties every level ring, one piece from each in turn.
void logger_drain_rings(int fd) {
  logger_ring *rings[LOGGER_LEVEL_RINGS] = {&g_log.error_ring, &g_log.debug_ring, &g_log.user_ring};
  uint8_t piece[LOGGER_PIECE_BUFFER];
  for (;;) {
    bool moved = false;
    for (int i = 0; i < LOGGER_LEVEL_RINGS; i++) {
      int length = logger_build_piece(rings[i], &g_log.stages[i], piece);
      if (length == 0) continue;
      logger_deliver(rings[i], piece, length, fd);
      moved = true;
    }
    if (!moved) return;
  }
}

// Closes the old output and opens the pending device, if a change waits.
void logger_switch_output() {
  char name[LOGGER_NAME_MAX + 1];
  OS_SEM_WAIT(&g_log.pipe_list_sem);
  int pending = g_log.name_pending;
  if (pending) memcpy(name, g_log.name, sizeof name);
  g_log.name_pending = 0;
  os_sem_post(&g_log.pipe_list_sem);
  if (!pending) return;
  if (g_log.output_fd >= 0) {
    tool_close(g_log.output_fd);
    g_log.output_fd = -1;
  }
  if (name[0] == '\0') return;
  int fd = tool_open(name, TOOL_O_WRONLY);
  if (fd < 0) {
    diag_printf("LOGGER: Error opening %s (%d)\n", name, errno);
    g_log.output_enabled = 0;
    return;
  }
  g_log.output_fd = fd;
}

void logger_handler(int, void *) {
  for (int i = 0; i < LOGGER_BACKLOGS; i++) {
    g_log.backlogs[i] = logger_backlog_create(k_backlog_masks[i]);
    if (!g_log.backlogs[i]) {
      logger_print(LOG_DEBUG, "LOGGER: Error creating debug backlog queue\n");
      logger_backlogs_free();
      break;
    }
  }
  g_log.backlogs[LOGGER_BACKLOGS] = nullptr;
  g_log.initialised = 1;

  while (!g_log.output_enabled) OS_SLEEP(1);

  for (;;) {
    if (OS_SEM_WAIT(&g_log.logger_sem) != 0) {
      logger_print(LOG_DEBUG, "LOGGER: Error waiting on logger event\n");
      OS_SLEEP(LOGGER_ERROR_SLEEP_TICKS);
    }
    // Everything queued before this point is delivered by this pass.
    uint32_t flush_seen = g_log.flush_requested.load();

    if (g_log.new_reader) {
      OS_SEM_WAIT(&g_log.pipe_list_sem);
      g_log.new_reader = 0;
      for (logger_ring *reader = g_log.readers; reader; reader = reader->next)
        if (reader->backlog_pending) logger_send_backlog(reader);
      os_sem_post(&g_log.pipe_list_sem);
    }
    logger_switch_output();
    int fd = g_log.output_enabled ? g_log.output_fd : -1;
    logger_drain_rings(fd);

    g_log.flush_completed = flush_seen;
    if (g_log.flush_event_made) os_event_flag_set(&g_log.flush_event, LOGGER_FLUSH_BIT, OS_FLAG_OR);
  }
}

int logger_raw_write(logger_ring *ring, const void *data, int length) {
  if (length == 0 || !g_log.started) return 0;
  if (!data || length < 0) return -1;
  int written = logger_ring_write(ring, data, length);
  if (written > 0) logger_wake();
  return written;
}

// Undoes a start that failed part-way (each argument: made or not).
void logger_init_undo(bool sem, bool list_sem, bool hisr, bool flush_event) {
  if (flush_event) os_event_flag_delete(&g_log.flush_event);
  g_log.flush_event_made = 0;
  if (hisr) os_interrupt_delete(&g_log.hisr);
  if (list_sem) os_sem_delete(&g_log.pipe_list_sem);
  if (sem) os_sem_delete(&g_log.logger_sem);
  logger_ring *rings[LOGGER_LEVEL_RINGS] = {&g_log.error_ring, &g_log.debug_ring, &g_log.user_ring};
  for (logger_ring *ring : rings) {
    heap_free(ring->data);
    logger_ring_init(ring, nullptr, 0, ring->mask);
  }
  heap_free(g_log.stack);
  g_log.stack = nullptr;
}

}  // namespace

// ---- rings -----------------------------------------------------------------

void logger_ring_init(logger_ring *ring, void *data, int size, uint32_t mask) {
  if (!ring) return;
  os_irq_guard masked;
  ring->data = static_cast<uint8_t *>(data);
  ring->size = data && size > 0 ? size : 0;
  ring->write_pos = 0;
  ring->read_pos = 0;
  ring->count = 0;
  ring->mask = mask;
  ring->backlog_pending = 0;
}

int logger_ring_write(logger_ring *ring, const void *data, int length) {
  if (!ring || !data || length < 0) return -1;
  os_irq_guard masked;
  if (!ring->data) return -1;
  if (length > ring->size) length = ring->size;
  if (length == 0) return 0;
  const auto *src = static_cast<const uint8_t *>(data);
  int first = length < ring->size - ring->write_pos ? length : ring->size - ring->write_pos;
  memcpy(ring->data + ring->write_pos, src, size_t(first));
  memcpy(ring->data, src + first, size_t(length - first));
  ring->write_pos += length;
  if (ring->write_pos >= ring->size) ring->write_pos -= ring->size;
  ring->count += length;
  if (ring->count > ring->size) {
    // The writer overtook the reader: what is left unread is the whole
    // ring, oldest byte first at the write position.
    ring->count = ring->size;
    ring->read_pos = ring->write_pos;
  }
  return length;
}

int logger_ring_read(logger_ring *ring, void *buffer, int length) {
  if (!ring || !buffer || length <= 0) return 0;
  os_irq_guard masked;
  if (!ring->data || ring->count == 0) return 0;
  int taken = length < ring->count ? length : ring->count;
  auto *dst = static_cast<uint8_t *>(buffer);
  int first = taken < ring->size - ring->read_pos ? taken : ring->size - ring->read_pos;
  memcpy(dst, ring->data + ring->read_pos, size_t(first));
  memcpy(dst + first, ring->data, size_t(taken - first));
  ring->read_pos += taken;
  if (ring->read_pos >= ring->size) ring->read_pos -= ring->size;
  ring->count -= taken;
  return taken;
}

// ---- the print ---------------------------------------------------------

int logger_print(uint32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = logger_vprint(level, format, args);
  va_end(args);
  return result;
}

int logger_vprint(uint32_t level, const char *format, va_list args) {
  if (!format) return 0;
  char line[LOGGER_LINE_BUFFER];
  uint32_t ms = timerfn_get_ms();
  int stamp;
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD) {
    const char *name = os_thread_record_name(OS_THREAD_CURRENT_POINTER());
    stamp = snprintf(line, LOGGER_STAMP_ROOM, "%.7u: '%s' ", ms, name ? name : "None");
  } else {
    stamp = snprintf(line, LOGGER_STAMP_ROOM, "%.7u: ", ms);
  }
  if (stamp < 0) stamp = 0;
  if (stamp > LOGGER_STAMP_ROOM - 1) stamp = LOGGER_STAMP_ROOM - 1;

  char *message = line + stamp;
  int length = vsnprintf(message, LOGGER_MESSAGE_LIMIT, format, args);
  if (length <= 0) return 0;
  if (length > LOGGER_MESSAGE_CUT) {
    memcpy(message + LOGGER_MESSAGE_CUT, "...\n", 5);
    length = LOGGER_MESSAGE_CUT + 4;
  }
  int total = stamp + length;

  if (!g_log.started) {
    diag_write(line, size_t(total));
    return 0;
  }
  logger_ring *ring = logger_ring_for_level(level);
  if (!ring) {
    logger_print(LOG_DEBUG, "LOGGER: Bad log level %d (%s)\n", int(level), format);
    logger_print(LOG_DEBUG, "LOGGER: Status was %d on message %s\n", 0, line);
    return 0;
  }
  int status = logger_ring_write(ring, line, total);
  if (status < 0) {
    // Report through another ring than the one that refused.
    if (ring != &g_log.debug_ring)
      logger_print(LOG_DEBUG, "LOGGER: Status was %d on message %s\n", status, line);
    else
      diag_printf("LOGGER: Status was %d on message %s\n", status, line);
    return status;
  }
  logger_wake();
  return status;
}

int logger_raw_write_debug(int, const void *data, int length) {
  return logger_raw_write(&g_log.debug_ring, data, length);
}

int logger_raw_write_error(int, const void *data, int length) {
  return logger_raw_write(&g_log.error_ring, data, length);
}

// ---- start and control ---------------------------------------------------

int logger_init(const char *device_name) {
  if (g_log.started) return 0;
  iproc_initialise();

  g_log.stack = static_cast<uint8_t *>(heap_malloc(LOGGER_STACK_SIZE));
  if (!g_log.stack) {
    diag_printf("LOGGER: Error allocating stack\n");
    return -1;
  }
  void *error_buffer = heap_malloc(LOGGER_RING_SIZE);
  if (!error_buffer) {
    diag_printf("LOGGER: Error allocating error pipe buffer\n");
    logger_init_undo(false, false, false, false);
    return -1;
  }
  logger_ring_init(&g_log.error_ring, error_buffer, LOGGER_RING_SIZE, LOG_ERROR);
  void *debug_buffer = heap_malloc(LOGGER_RING_SIZE);
  if (!debug_buffer) {
    diag_printf("LOGGER: Error allocating debug pipe buffer\n");
    logger_init_undo(false, false, false, false);
    return -1;
  }
  logger_ring_init(&g_log.debug_ring, debug_buffer, LOGGER_RING_SIZE, LOG_DEBUG);
  void *user_buffer = heap_malloc(LOGGER_RING_SIZE);
  if (!user_buffer) {
    diag_printf("LOGGER: Error allocating user pipe buffer\n");
    logger_init_undo(false, false, false, false);
    return -1;
  }
  logger_ring_init(&g_log.user_ring, user_buffer, LOGGER_RING_SIZE, LOG_USER);

  if (OS_SEM_CREATE(&g_log.logger_sem, "Logger", 0) != 0) {
    diag_printf("LOGGER: Error creating event flag\n");
    logger_init_undo(false, false, false, false);
    return -1;
  }
  if (OS_SEM_CREATE(&g_log.pipe_list_sem, "LoggerPipeList", 1) != 0) {
    diag_printf("LOGGER: Error creating semaphore\n");
    logger_init_undo(true, false, false, false);
    return -1;
  }
  if (OS_INTERRUPT_CREATE(&g_log.hisr, "LoggerHISR", -1, 0, nullptr, logger_hisr, nullptr) != 0) {
    diag_printf("LOGGER: Failed creating HISR\n");
    logger_init_undo(true, true, false, false);
    return -1;
  }
  // Only logger_flush waits on this; without it a flush polls each tick.
  g_log.flush_event_made = OS_EVENT_FLAG_CREATE(&g_log.flush_event, "LoggerFlush") == 0;

  g_log.readers = nullptr;
  g_log.name[0] = '\0';
  if (device_name) {
    size_t length = strnlen(device_name, LOGGER_NAME_MAX);
    memcpy(g_log.name, device_name, length);
    g_log.name[length] = '\0';
  }
  g_log.name_pending = 1;
  g_log.output_fd = -1;
  for (logger_stage &stage : g_log.stages) stage.pos = stage.len = 0;

  if (OS_THREAD_CREATE(&g_log.handler, "LoggerHandler", logger_handler, 0, nullptr, g_log.stack,
                       LOGGER_STACK_SIZE, LOGGER_PRIORITY) != 0) {
    diag_printf("LOGGER: Error spawning Error Handler thread\n");
    logger_init_undo(true, true, true, g_log.flush_event_made != 0);
    return -1;
  }
  while (!g_log.initialised) OS_SLEEP(1);
  g_log.started = 1;
  return 0;
}

int logger_started() { return g_log.started ? 1 : 0; }

uint32_t logger_output_bytes() { return g_log.output_bytes.load(); }

void logger_set_output_device(const char *name) {
  if (!name || !g_log.started) return;
  size_t length = strnlen(name, LOGGER_NAME_MAX + 1);
  if (length > size_t(LOGGER_NAME_MAX)) return;
  bool changed = false;
  OS_SEM_WAIT(&g_log.pipe_list_sem);
  if (strcmp(g_log.name, name) != 0) {
    memcpy(g_log.name, name, length + 1);
    g_log.name_pending = 1;
    changed = true;
  }
  os_sem_post(&g_log.pipe_list_sem);
  if (changed) logger_wake();
}

int logger_enable_output(int flag) {
  int value = flag ? 1 : 0;
  g_log.output_enabled = value;
  return value;
}

int logger_flush(int timeout_ms) {
  if (!g_log.started) return 0;
  if (OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD || OS_THREAD_CURRENT_POINTER() == &g_log.handler)
    return -1;  // the handler cannot wait for itself
  uint32_t target = g_log.flush_requested.fetch_add(1) + 1;
  os_sem_post(&g_log.logger_sem);
  uint32_t start = timerfn_get_ms();
  uint32_t limit = timeout_ms > 0 ? uint32_t(timeout_ms) : 0;
  for (;;) {
    if (int32_t(g_log.flush_completed.load() - target) >= 0) return 0;
    if (timerfn_get_ms() - start >= limit) return -1;
    uint32_t bits = 0;
    if (!g_log.flush_event_made ||
        OS_EVENT_FLAG_TIMEDWAIT(&g_log.flush_event, LOGGER_FLUSH_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME,
                                &bits, 1) != 0)
      OS_SLEEP(1);
  }
}

// ---- readers -------------------------------------------------------------

logger_ring *logger_attach(uint32_t mask) {
  if (!g_log.started) {
    logger_print(LOG_DEBUG, "LOGGER: Cannot attach to logger until it is initialised\n");
    return nullptr;
  }
  void *block = heap_malloc(sizeof(logger_ring) + LOGGER_PIPE_SIZE);
  if (!block) {
    logger_print(LOG_DEBUG, "LOGGER: Could not allocate space for logger pipe\n");
    return nullptr;
  }
  auto *pipe = static_cast<logger_ring *>(block);
  memset(pipe, 0, sizeof *pipe);
  logger_ring_init(pipe, static_cast<uint8_t *>(block) + sizeof(logger_ring), LOGGER_PIPE_SIZE, mask);
  pipe->backlog_pending = 1;
  pipe->owner = OS_THREAD_CURRENT_POINTER();
  pipe->next = nullptr;
  if (OS_EVENT_FLAG_CREATE(&pipe->event, "LoggerEvent") != 0) {
    heap_free(block);
    logger_print(LOG_DEBUG, "LOGGER: Fatal error creating logger event flag\n");
    return nullptr;
  }
  OS_SEM_WAIT(&g_log.pipe_list_sem);
  logger_ring **link = &g_log.readers;
  while (*link) link = &(*link)->next;
  *link = pipe;
  g_log.new_reader = 1;
  os_sem_post(&g_log.pipe_list_sem);
  logger_wake();
  return pipe;
}

int logger_read(logger_ring *pipe, void *buffer, int length) {
  if (!pipe || !buffer || length <= 0) return 0;
  int unread;
  {
    os_irq_guard masked;
    unread = pipe->count;
  }
  if (unread == 0) {
    uint32_t bits = 0;
    if (OS_EVENT_FLAG_WAIT(&pipe->event, pipe->mask, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits) != 0) {
      logger_print(LOG_DEBUG, "LOGGER: Error waiting on log pipe event\n");
      OS_SLEEP(LOGGER_ERROR_SLEEP_TICKS);
    }
  }
  return logger_ring_read(pipe, buffer, length);
}

int logger_detach(logger_ring *pipe) {
  if (!g_log.started) {
    logger_print(LOG_DEBUG, "LOGGER: Cannot detach from logger until it is initialised\n");
    return -1;
  }
  if (!pipe) {
    logger_print(LOG_DEBUG, "LOGGER: Bad pointer passed to detach\n");
    return -1;
  }
  // The handler touches a reader's event group only under the list
  // semaphore, so the group is deleted while it is held and before the
  // reader leaves the list.
  OS_SEM_WAIT(&g_log.pipe_list_sem);
  logger_ring **link = &g_log.readers;
  while (*link && *link != pipe) link = &(*link)->next;
  if (!*link) {
    os_sem_post(&g_log.pipe_list_sem);
    return -1;
  }
  if (os_event_flag_delete(&pipe->event) != 0) {
    os_sem_post(&g_log.pipe_list_sem);
    logger_print(LOG_DEBUG, "LOGGER: Error deleting event group on detach\n");
    return -1;
  }
  *link = pipe->next;
  os_sem_post(&g_log.pipe_list_sem);
  heap_free(pipe);
  return 0;
}

void logger_set_priority(int priority) {
  if (!g_log.started) return;
  OS_SEM_WAIT(&g_log.pipe_list_sem);
  for (logger_ring *reader = g_log.readers; reader; reader = reader->next)
    if (reader->owner) OS_THREAD_CHANGE_PRIORITY(reader->owner, priority);
  os_sem_post(&g_log.pipe_list_sem);
  OS_THREAD_CHANGE_PRIORITY(&g_log.handler, priority);
}
