// The /tool/svars variable streams.
//
// Locking: g_table_lock guards every slot's state word, its user count and
// its notification slot; each stream's semaphore "strm" guards its ring
// positions and count. A thread inside svars_read or svars_stream_write is
// counted as a user, so the semaphore, the event group and the ring stay
// until it leaves. Waits happen on the event group "svar" with neither lock
// held, in slices so that a close is noticed.
#include "config/sv_streams.h"

#include <errno.h>

#include <cstring>

#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

constexpr uint32_t EV_DATA = 0x1;   // bytes were added
constexpr uint32_t EV_SPACE = 0x2;  // bytes were taken out
constexpr uint32_t EV_CLOSE = 0x4;  // the stream is closing
// Waits consume the event bits, so a bit may be gone before a second waiter sees it. Looking again
// after at most this long keeps such a waiter from sleeping through new bytes or a close.
constexpr int WAIT_SLICE = 5;       // ticks
constexpr int CLOSE_ROUNDS = 500;   // ticks a close waits for users to leave

// read_pos and write_pos are equal both for an empty and for a full ring, so count alone tells the
// two apart. A state of 0 means the slot is free.
struct sv_stream {
  os_sem strm;
  os_event_flag svar;
  uint8_t *ring;
  int32_t read_pos;
  int32_t write_pos;
  int32_t count;
  uint32_t state;
  int notify_slot;
  int users;
};

pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
sv_stream g_streams[SVS_STREAMS];

// The mutex is not recursive, so enter, leave, closing and set_bits must not be called while a
// table_hold is alive in the same thread.
struct table_hold {
  table_hold() { pthread_mutex_lock(&g_table_lock); }
  ~table_hold() { pthread_mutex_unlock(&g_table_lock); }
};

// Counts the caller in as a user of an open stream; false otherwise.
bool enter(int stream) {
  if (stream < 0 || stream >= SVS_STREAMS) return false;
  table_hold hold;
  sv_stream &s = g_streams[stream];
  // Checked and counted under one hold of the lock: a close either finds this user in the count or
  // has already set SVS_CLOSING and turns it away.
  if (!(s.state & SVS_OPEN) || (s.state & SVS_CLOSING)) return false;
  s.users++;
  return true;
}

// After this the slot may be released at any moment, so it has to be the caller's last use of the
// stream.
void leave(int stream) {
  table_hold hold;
  g_streams[stream].users--;
}

bool closing(int stream) {
  table_hold hold;
  return (g_streams[stream].state & SVS_CLOSING) != 0;
}

void set_bits(int stream, uint32_t bits, bool on) {
  table_hold hold;
  if (on)
    g_streams[stream].state |= bits;
  else
    g_streams[stream].state &= ~bits;
}

// The context is the stream index that sysvar_stream_open handed over when it attached the client.
int notify_write(intptr_t context, const char *text, int length) {
  return svars_stream_write(int(context), text, length);
}

// Frees what a slot holds and marks it free (no users left).
void release_slot(sv_stream &s) {
  // Runs without the table lock, since SVS_CLOSING still keeps every other thread off the slot.
  // The state becomes 0 only at the end, because sysvar_stream_open may take the slot from then
  // on.
  os_sem_delete(&s.strm);
  os_event_flag_delete(&s.svar);
  heap_free(s.ring);
  table_hold hold;
  s.ring = nullptr;
  s.read_pos = s.write_pos = s.count = 0;
  s.notify_slot = -1;
  s.users = 0;
  s.state = 0;
}

}  // namespace

int sysvar_stream_open(int attach) {
  int index = -1;
  {
    table_hold hold;
    for (int i = 0; i < SVS_STREAMS; i++) {
      if (g_streams[i].state == 0) {
        index = i;
        // Reserved: closing until the stream is ready, so nobody uses it.
        g_streams[i].state = SVS_CLOSING;
        g_streams[i].notify_slot = -1;
        g_streams[i].users = 0;
        break;
      }
    }
  }
  if (index < 0) {
    logger_print(LOG_DEBUG, "SYS_VARS: no free sysvar stream\n");
    return -1;
  }
  sv_stream &s = g_streams[index];
  // Each failure below undoes just what was made before it and then sets the state to 0, which
  // gives the reserved slot back.
  if (OS_SEM_CREATE(&s.strm, "strm", 1) != OS_OK) {
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't create semaphore\n");
    table_hold hold;
    s.state = 0;
    return -1;
  }
  int status = OS_EVENT_FLAG_CREATE(&s.svar, "svar");
  if (status != OS_OK) {
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't create event group, status = %d\n", status);
    os_sem_delete(&s.strm);
    table_hold hold;
    s.state = 0;
    return -1;
  }
  s.ring = static_cast<uint8_t *>(heap_malloc(SVS_RING_SIZE));
  if (s.ring == nullptr) {
    logger_print(LOG_DEBUG, "SYS_VARS: Couldn't allocate sysvar stream buffer\n");
    os_sem_delete(&s.strm);
    os_event_flag_delete(&s.svar);
    table_hold hold;
    s.state = 0;
    return -1;
  }
  s.read_pos = s.write_pos = s.count = 0;
  {
    table_hold hold;
    s.state = SVS_OPEN;
  }
  // The client is attached only after SVS_OPEN is set, because notify_write would otherwise be
  // refused by enter.
  if (attach == 1) {
    int slot = sysvar_notify_attach_all("svartool", index, notify_write, 1, nullptr, 0);
    if (slot < 0) {
      logger_print(LOG_DEBUG, "SYS_VARS: Couldn't attach sysvar stream %d\n", index);
      // The stream is open by now, so it is taken down through the normal close, which also waits
      // for users.
      sysvar_stream_close(index);
      return -1;
    }
    table_hold hold;
    s.notify_slot = slot;
  }
  return index;
}

int sysvar_stream_close(int stream) {
  if (stream < 0 || stream >= SVS_STREAMS) return -1;
  sv_stream &s = g_streams[stream];
  int slot;
  {
    table_hold hold;
    if (!(s.state & SVS_OPEN) || (s.state & SVS_CLOSING)) return -1;
    s.state |= SVS_CLOSING;
    // Taken and cleared under the lock, so the notification client is detached by one caller only.
    slot = s.notify_slot;
    s.notify_slot = -1;
  }
  // Readers wait for EV_DATA or EV_CLOSE and writers for EV_SPACE or EV_CLOSE. With all three set,
  // a writer still wakes after a reader has consumed EV_CLOSE.
  os_event_flag_set(&s.svar, EV_CLOSE | EV_DATA | EV_SPACE, OS_FLAG_OR);
  // The sender's write sees the closing state and fails, so the client
  // detaches promptly.
  if (slot >= 0) sysvar_notify_detach(slot);
  for (int round = 0; round < CLOSE_ROUNDS; round++) {
    {
      table_hold hold;
      if (s.users == 0) break;
    }
    os_event_flag_set(&s.svar, EV_CLOSE | EV_DATA | EV_SPACE, OS_FLAG_OR);
    OS_SLEEP(1);
  }
  {
    table_hold hold;
    // Freeing now would take the ring from under a running read or write. SVS_CLOSING stays set,
    // so enter refuses the slot and sysvar_stream_open passes over it.
    if (s.users != 0) {
      logger_print(LOG_DEBUG, "SYS_VARS: sysvar stream %d still in use, not freed\n", stream);
      return 0;
    }
  }
  release_slot(s);
  return 0;
}

int svars_read_timed(int stream, void *buffer, int length, int ticks) {
  // A negative index is turned down by enter.
  if (stream >= SVS_STREAMS || buffer == nullptr || length < 0) return -1;
  if (!enter(stream)) return -1;
  sv_stream &s = g_streams[stream];
  int waited = 0;
  int result = -1;
  for (;;) {
    if (closing(stream)) break;
    OS_SEM_WAIT(&s.strm);
    // A length of 0 returns 0 at once, even on an empty ring.
    if (s.count > 0 || length == 0) {
      int n = length < s.count ? length : s.count;
      // The copy has two parts when it passes the end of the ring. With read_pos 131070 and n 5,
      // two bytes come from the end and three from the start, and read_pos becomes 3.
      int first = SVS_RING_SIZE - s.read_pos;
      if (first > n) first = n;
      memcpy(buffer, s.ring + s.read_pos, size_t(first));
      memcpy(static_cast<uint8_t *>(buffer) + first, s.ring, size_t(n - first));
      s.read_pos = (s.read_pos + n) % SVS_RING_SIZE;
      s.count -= n;
      bool empty = s.count == 0;
      os_sem_post(&s.strm);
      set_bits(stream, SVS_DATA, !empty);
      set_bits(stream, SVS_READER_WAITING, false);
      if (n > 0) os_event_flag_set(&s.svar, EV_SPACE, OS_FLAG_OR);
      result = n;
      break;
    }
    os_sem_post(&s.strm);
    // Tested after the ring, so ticks 0 still takes bytes that are already there. With ticks 12
    // the waits are 5, 5 and 2, followed by one last look.
    if (ticks >= 0 && waited >= ticks) {
      result = 0;
      break;
    }
    set_bits(stream, SVS_READER_WAITING, true);
    int slice = WAIT_SLICE;
    if (ticks >= 0 && ticks - waited < slice) slice = ticks - waited;
    uint32_t bits = 0;
    OS_EVENT_FLAG_TIMEDWAIT(&s.svar, EV_DATA | EV_CLOSE, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits,
                            slice > 0 ? slice : 1);
    // A wait that ends early counts as a whole slice, so a timed read may give up before its ticks
    // have passed, but not wait for more slices.
    waited += slice > 0 ? slice : 1;
  }
  set_bits(stream, SVS_READER_WAITING, false);
  leave(stream);
  return result;
}

int svars_read(int stream, void *buffer, int length) {
  return svars_read_timed(stream, buffer, length, -1);
}

int svars_stream_write(int stream, const void *data, int length) {
  if (data == nullptr || length < 0) return -1;
  if (!enter(stream)) return -1;
  sv_stream &s = g_streams[stream];
  const uint8_t *p = static_cast<const uint8_t *>(data);
  int left = length;
  int result = length;
  // Data larger than the free room goes in piece by piece. When a close ends the loop, the pieces
  // already appended stay in the ring although the result is -1.
  while (left > 0) {
    if (closing(stream)) {
      result = -1;
      break;
    }
    OS_SEM_WAIT(&s.strm);
    int room = SVS_RING_SIZE - s.count;
    int n = left < room ? left : room;
    if (n > 0) {
      int first = SVS_RING_SIZE - s.write_pos;
      if (first > n) first = n;
      memcpy(s.ring + s.write_pos, p, size_t(first));
      memcpy(s.ring, p + first, size_t(n - first));
      s.write_pos = (s.write_pos + n) % SVS_RING_SIZE;
      s.count += n;
      p += n;
      left -= n;
    }
    os_sem_post(&s.strm);
    if (n > 0) {
      set_bits(stream, SVS_DATA, true);
      os_event_flag_set(&s.svar, EV_DATA, OS_FLAG_OR);
      // Tries the rest at once; the wait below is reached only when the ring had no room at all.
      continue;
    }
    set_bits(stream, SVS_WRITER_WAITING, true);
    uint32_t bits = 0;
    OS_EVENT_FLAG_TIMEDWAIT(&s.svar, EV_SPACE | EV_CLOSE, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits,
                            WAIT_SLICE);
  }
  set_bits(stream, SVS_WRITER_WAITING, false);
  leave(stream);
  return result;
}

uint32_t svars_stream_state(int stream) {
  if (stream < 0 || stream >= SVS_STREAMS) return 0;
  table_hold hold;
  return g_streams[stream].state;
}

int svars_stream_count() {
  table_hold hold;
  int n = 0;
  // A stream that is closing still has SVS_OPEN set and is counted until its slot is released.
  for (const sv_stream &s : g_streams) n += (s.state & SVS_OPEN) != 0;
  return n;
}

// ---- the /tool row --------------------------------------------------------------

int svars_tool_open(const char *, int, int) { return sysvar_stream_open(1); }

int svars_tool_close(int handle) { return sysvar_stream_close(handle); }

int svars_tool_read(int handle, void *buffer, int length) {
  return svars_read(handle, buffer, length);
}

int svars_tool_write(int, const void *, int) {
  errno = EINVAL;
  return -1;
}
