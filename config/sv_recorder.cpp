// The variable recorder.
//
// Locking: g_lock guards the text buffer (positions, count, dropped
// count) and the client slot. The client's write function runs in its
// sender thread and only takes g_lock, never the store's lock.
#include "config/sv_recorder.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "config/forms.h"
#include "config/sys_vars.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"

char recorded_svars[SVREC_VARS][SVREC_NAME_LEN];

namespace {

std::mutex g_lock;
char *g_names[SVREC_VARS];
int g_registered = 0;
int g_slot = -1;
uint8_t *g_ring = nullptr;
int g_read = 0;
int g_write = 0;
int g_held = 0;
uint32_t g_dropped = 0;

// Drops the oldest bytes until room bytes are free, then on to the start
// of the next line (lock held).
void make_room(int room) {
  int drop = g_held + room - SVREC_BUFFER;
  if (drop <= 0) return;
  if (drop > g_held) drop = g_held;
  g_read = (g_read + drop) % SVREC_BUFFER;
  g_held -= drop;
  g_dropped += uint32_t(drop);
  while (g_held > 0) {
    uint8_t c = g_ring[g_read];
    g_read = (g_read + 1) % SVREC_BUFFER;
    g_held--;
    g_dropped++;
    if (c == '\n') break;
  }
}

int recorder_write(intptr_t, const char *text, int length) {
  if (text == nullptr || length < 0) return -1;
  // A keep-alive carries nothing worth recording.
  if (length == 2 && text[0] == '\n' && text[1] == '\r') return length;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_ring == nullptr) return -1;
  const char *p = text;
  int n = length;
  if (n > SVREC_BUFFER) {  // only the newest part of an oversized text fits
    g_dropped += uint32_t(n - SVREC_BUFFER);
    p += n - SVREC_BUFFER;
    n = SVREC_BUFFER;
  }
  make_room(n);
  int first = SVREC_BUFFER - g_write;
  if (first > n) first = n;
  memcpy(g_ring + g_write, p, size_t(first));
  memcpy(g_ring, p + first, size_t(n - first));
  g_write = (g_write + n) % SVREC_BUFFER;
  g_held += n;
  return length;
}

}  // namespace

int svars_recorder_init() {
  if (!g_registered) {
    for (int i = 0; i < SVREC_VARS; i++) g_names[i] = recorded_svars[i];
    if (sv_create_system("recorded_svars", SV_STRING | SV_INDEXED, g_names, SVREC_NAME_LEN,
                         SVREC_VARS, nullptr, 0) == nullptr)
      return -1;
    g_registered = 1;
    // The names saved in the form files.
    sysvar_load_saved(0, "recorded_svars");
  }
  return svars_recorder_create() < 0 ? -1 : 0;
}

int svars_recorder_create() {
  svars_recorder_stop();
  std::vector<sv_desc *> list;
  for (int i = 0; i < SVREC_VARS; i++) {
    char name[SVREC_NAME_LEN];
    memcpy(name, recorded_svars[i], SVREC_NAME_LEN);
    name[SVREC_NAME_LEN - 1] = 0;
    if (name[0] == 0) continue;
    sv_desc *sv = sysvar_find(name);
    if (sv == nullptr) {
      logger_print(LOG_DEBUG, "SVARS_RECORDER: couldn't find system variable %s\n", name);
      continue;
    }
    logger_print(LOG_DEBUG, "SVARS_RECORDER: adding variable %s to record list\n", name);
    list.push_back(sv);
  }
  // An empty list would mean "every variable" to the notification client.
  if (list.empty()) return 0;
  list.push_back(nullptr);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_ring == nullptr) {
      g_ring = static_cast<uint8_t *>(heap_malloc(SVREC_BUFFER));
      if (g_ring == nullptr) {
        logger_print(LOG_DEBUG, "SVARS_RECORDER: Failed to allocate record buffer\n");
        return -1;
      }
      g_read = g_write = g_held = 0;
    }
  }
  int slot = sysvar_notify_attach_all("RECSVARS", 0, recorder_write, 0, list.data(),
                                      SV_NOTIFY_QUOTESTRINGS);
  if (slot < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  g_slot = slot;
  return int(list.size()) - 1;
}

int svars_recorder_stop() {
  int slot;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    slot = g_slot;
    g_slot = -1;
  }
  if (slot < 0) return -1;
  return sysvar_notify_detach(slot);
}

int svars_recorder_read(char *buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  int n = length < g_held ? length : g_held;
  int first = SVREC_BUFFER - g_read;
  if (first > n) first = n;
  if (n > 0) {
    memcpy(buffer, g_ring + g_read, size_t(first));
    memcpy(buffer + first, g_ring, size_t(n - first));
  }
  g_read = (g_read + n) % SVREC_BUFFER;
  g_held -= n;
  return n;
}

int svars_recorder_held() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_held;
}

uint32_t svars_recorder_dropped() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_dropped;
}
