// The simulated coprocessors: mailbox and start registers, the COPROC
// thread, the dispatch table and the calls served by default. g_lock
// guards g_sim; g_wake tells the thread that something changed.
#include "platform/coproc_sim.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/byte_order.h"
#include "drivers/cwenc_format.h"
#include "drivers/cwrpc_format.h"
#include "platform/coproc_encoder.h"
#include "platform/kernel.h"
#include "platform/soc_mem.h"
#include "platform/soc_mmio.h"

namespace {

struct outgoing {
  uint64_t due_ns;
  uint8_t entry[CWRPC_ENTRY_SIZE];
};

struct ring_index {
  uint16_t write;
  uint16_t read;
};

struct sim {
  coproc_settings s;
  bool released;
  bool stop_reading;
  uint32_t dsp_entry;
  uint32_t regs[CWRPC_MBOX_SIZE / 4];
  ring_index rings[CWRPC_RINGS];
  bool raised[2];              // an interrupt delivered and not yet acknowledged
  uint32_t acks[2];            // acknowledgements counted
  std::deque<outgoing> out[2];  // entries for rings 2 and 3 not yet placed
  std::deque<std::string> log;
  uint32_t heap_size = COPROC_HEAP_SIZE;
  uint32_t heap_used = 12u << 20;
  std::vector<coproc_call_record> calls;
  std::vector<uint32_t> host_replies;
  uint32_t taken;
  std::map<uint32_t, coproc_handler_fn> handlers;
};

std::mutex g_lock;
std::condition_variable g_wake;
bool g_dirty = false;  // something changed since the thread last looked
sim g_sim;

// Tells the COPROC thread to look again (g_lock held).
void wake_locked() {
  g_dirty = true;
  g_wake.notify_all();
}
bool g_started = false;

uint32_t handler_key(uint16_t subsystem, uint16_t function) {
  return uint32_t(subsystem) << 16 | function;
}

// A ring's buffer as the host described it in the IPC area; NULL when
// the description is not usable.
uint8_t *ring_buffer(int n, uint32_t *size) {
  const uint8_t *area = static_cast<const uint8_t *>(soc_mem_ptr(CWRPC_IPC_AREA, CWRPC_IPC_AREA_SIZE));
  if (!area) return nullptr;
  uint32_t entries = le_get32(area + CWRPC_IPC_RING_SIZE(n));
  uint32_t buffer = le_get32(area + CWRPC_IPC_RING_BUFFER(n));
  if (entries == 0 || (entries & (entries - 1)) != 0 || entries > 0x10000) return nullptr;
  *size = entries;
  return static_cast<uint8_t *>(soc_mem_ptr(buffer, entries * CWRPC_ENTRY_SIZE));
}

uint64_t now_ns() { return kernel::clock_ns(); }

// ---- calls served by default ----------------------------------------------------

void serve_dma_start(coproc_call *call) { coproc_call_set_result(call, 0); }

void serve_version(coproc_call *call) { coproc_call_set_result(call, g_sim.s.api_version); }

void serve_heap(coproc_call *call) {
  coproc_call_set_word(call, 0, g_sim.heap_size);
  coproc_call_set_word(call, 1, 0);
  coproc_call_set_word(call, 2, 0);
  coproc_call_set_word(call, 3, g_sim.heap_used);
  coproc_call_set_word(call, 4, 0);
  coproc_call_set_result(call, 0);
}

void serve_log(coproc_call *call) {
  uint32_t buffer = coproc_call_word(call, 1);
  uint32_t size = coproc_call_word(call, 2);
  uint8_t *dst = size ? static_cast<uint8_t *>(soc_mem_ptr(buffer, size)) : nullptr;
  if (!dst || g_sim.log.empty()) {
    coproc_call_set_result(call, 1);
    return;
  }
  uint32_t n = 0;
  while (!g_sim.log.empty() && n < size - 1) {
    std::string &front = g_sim.log.front();
    uint32_t take = uint32_t(std::min<size_t>(front.size(), size - 1 - n));
    memcpy(dst + n, front.data(), take);
    n += take;
    if (take == front.size())
      g_sim.log.pop_front();
    else
      front.erase(0, take);
  }
  dst[n] = 0;
  coproc_call_set_result(call, n ? 0 : 1);
}

// 0x67/7 and 0x69/2 carry their last argument in the result word: it is
// read as an argument (the call record keeps it) and left as it is.
void serve_last_in_result(coproc_call *) {}

void install_default_handlers(sim &m) {
  m.handlers[handler_key(0x65, 0)] = serve_dma_start;
  m.handlers[handler_key(0x65, 1)] = serve_version;
  m.handlers[handler_key(0x65, 2)] = serve_heap;
  m.handlers[handler_key(7, 0)] = serve_log;
  m.handlers[handler_key(0x67, 7)] = serve_last_in_result;
  m.handlers[handler_key(0x69, 2)] = serve_last_in_result;
  for (uint16_t f : {CWENC_FN_SELECT, CWENC_FN_OPEN, CWENC_FN_ENCODE, CWENC_FN_CLOSE})
    m.handlers[handler_key(0x64, f)] = coproc_encoder_handler(f);
}

// ---- the cores -------------------------------------------------------------------

void queue_for_host(sim &m, int core, const uint8_t entry[CWRPC_ENTRY_SIZE], uint64_t due) {
  outgoing o{due, {}};
  memcpy(o.entry, entry, CWRPC_ENTRY_SIZE);
  o.entry[CWRPC_ENTRY_DEST] = CWRPC_CORE_HOST;
  o.entry[CWRPC_ENTRY_SRC] = uint8_t(core);
  m.out[core].push_back(o);
}

void serve_request(sim &m, int core, uint32_t address) {
  uint8_t *head = static_cast<uint8_t *>(soc_mem_ptr(address, CWRPC_MSG_MIN));
  uint32_t size = head ? le_get32(head + CWRPC_MSG_SIZE) : 0;
  uint8_t *msg = head ? static_cast<uint8_t *>(soc_mem_ptr(address, size)) : nullptr;
  if (!msg || size < CWRPC_MSG_MIN || size > CWRPC_MSG_MAX || size % 4) {
    logger_print(LOG_DEBUG, "COPROC: Bad message at 0x%X (size %u)\n", address, size);
    return;
  }
  if (m.s.rpc_silent) return;
  coproc_call call{le_get16(msg + CWRPC_MSG_SUBSYSTEM), le_get16(msg + CWRPC_MSG_FUNCTION), size, address,
                   msg};
  coproc_call_record rec{call.subsystem, call.function, {}};
  for (uint32_t i = 0; i < coproc_call_words(&call); i++) rec.words.push_back(coproc_call_word(&call, int(i)));
  m.calls.push_back(rec);
  // The record is for tests and diagnostics: the encoder's calls come at
  // frame rate, so only the latest ones are kept.
  if (m.calls.size() > COPROC_CALLS_KEPT) m.calls.erase(m.calls.begin(), m.calls.begin() + COPROC_CALLS_KEPT / 2);
  auto it = m.handlers.find(handler_key(call.subsystem, call.function));
  if (it != m.handlers.end() && it->second) {
    it->second(&call);
  } else {
    logger_print(LOG_DEBUG, "COPROC: No handler for sub-system 0x%X function %u\n", call.subsystem,
                 call.function);
    coproc_call_set_result(&call, COPROC_NO_HANDLER);
  }
  le_put32(msg + CWRPC_MSG_STATE, CWRPC_STATE_ANSWERED);
  if (le_get16(msg + CWRPC_MSG_REPLY_CORE) != CWRPC_CORE_HOST) return;
  uint8_t reply[CWRPC_ENTRY_SIZE] = {};
  reply[CWRPC_ENTRY_KIND] = CWRPC_IPC_RPC_REPLY;
  le_put32(reply + CWRPC_ENTRY_REPLY_MSG, address);
  le_put32(reply + CWRPC_ENTRY_LAST, 0);
  queue_for_host(m, core, reply, now_ns() + uint64_t(m.s.reply_delay_ms) * 1000000u);
}

void take_entry(sim &m, int core, const uint8_t *entry) {
  m.taken++;
  switch (entry[CWRPC_ENTRY_KIND]) {
    case CWRPC_IPC_PING: {
      uint8_t echo[CWRPC_ENTRY_SIZE];
      memcpy(echo, entry, CWRPC_ENTRY_SIZE);
      echo[CWRPC_ENTRY_KIND] = CWRPC_IPC_PING_ECHO;
      queue_for_host(m, core, echo, 0);
      break;
    }
    case CWRPC_IPC_RPC_REQUEST:
      serve_request(m, core, le_get32(entry + CWRPC_ENTRY_MSG));
      break;
    case CWRPC_IPC_RPC_REPLY:
      m.host_replies.push_back(le_get32(entry + CWRPC_ENTRY_REPLY_MSG));
      break;
    default:
      break;  // echoes and notifications need no answer
  }
}

// Takes what the host rang for on ring core (0 or 1).
void take_ring(sim &m, int core) {
  uint32_t size = 0;
  uint8_t *buffer = ring_buffer(core, &size);
  if (!buffer) return;
  ring_index &r = m.rings[core];
  while (r.read != r.write && !(core == CWRPC_CORE_DSP && m.stop_reading)) {
    uint8_t entry[CWRPC_ENTRY_SIZE];
    memcpy(entry, buffer + (r.read & (size - 1)) * CWRPC_ENTRY_SIZE, CWRPC_ENTRY_SIZE);
    r.read++;
    take_entry(m, core, entry);
  }
}

// Places due entries into ring 2 + core while it has room.
void place_outgoing(sim &m, int core, uint64_t now, uint64_t *next_due) {
  uint32_t size = 0;
  uint8_t *buffer = ring_buffer(2 + core, &size);
  if (!buffer) return;
  ring_index &r = m.rings[2 + core];
  std::deque<outgoing> &q = m.out[core];
  while (!q.empty()) {
    if (q.front().due_ns > now) {
      if (q.front().due_ns < *next_due) *next_due = q.front().due_ns;
      return;
    }
    // One entry stays free, as on the host's side of a ring.
    if (((r.write + 1) & (size - 1)) == (r.read & (size - 1))) return;
    memcpy(buffer + (r.write & (size - 1)) * CWRPC_ENTRY_SIZE, q.front().entry, CWRPC_ENTRY_SIZE);
    r.write++;
    q.pop_front();
  }
}

void *coproc_main(void *) {
  pthread_setname_np(pthread_self(), "COPROC");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::chrono::microseconds backoff(20);
  for (;;) {
    bool want[2] = {false, false};
    uint32_t acks[2] = {0, 0};
    uint64_t next_due = UINT64_MAX;
    {
      std::unique_lock<std::mutex> hold(g_lock);
      g_dirty = false;
      sim &m = g_sim;
      if (m.released && !m.s.silent) {
        take_ring(m, CWRPC_CORE_DSP);
        take_ring(m, CWRPC_CORE_SAP);
        uint64_t now = now_ns();
        for (int c = 0; c < 2; c++) place_outgoing(m, c, now, &next_due);
      }
      for (int c = 0; c < 2; c++) {
        want[c] = m.rings[2 + c].write != m.rings[2 + c].read && !m.raised[c];
        acks[c] = m.acks[c];
      }
    }
    bool refused = false;
    for (int c = 0; c < 2; c++) {
      if (!want[c]) continue;
      if (os_interrupt_raise(c == 0 ? CWRPC_VECTOR_DSP : CWRPC_VECTOR_SAP) == 0) {
        std::lock_guard<std::mutex> hold(g_lock);
        // When the host has already acknowledged (its deferred handler ran
        // meanwhile), the next entry needs a raise of its own.
        if (g_sim.acks[c] == acks[c]) g_sim.raised[c] = true;
      } else {
        refused = true;
      }
    }
    std::unique_lock<std::mutex> hold(g_lock);
    auto changed = [] { return g_dirty; };
    if (refused) {
      // The vector is masked while the host serves the last entry: retry
      // soon, backing off when the host does not listen at all.
      g_wake.wait_for(hold, backoff, changed);
      backoff = std::min(backoff * 2, std::chrono::microseconds(2000));
      continue;
    }
    backoff = std::chrono::microseconds(20);
    if (want[0] || want[1]) continue;
    if (next_due != UINT64_MAX) {
      uint64_t now = now_ns();
      if (next_due > now) g_wake.wait_for(hold, std::chrono::nanoseconds(next_due - now), changed);
      continue;
    }
    g_wake.wait(hold, changed);
  }
  return nullptr;
}

// ---- registers ---------------------------------------------------------------------

uint32_t mbox_read(void *, uint32_t offset, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  sim &m = g_sim;
  offset &= ~3u;
  switch (offset) {
    case CWRPC_MBOX_RING0_INDEX:
      return uint32_t(m.rings[0].read) << 16 | m.rings[0].write;
    case CWRPC_MBOX_RING1_INDEX:
      return uint32_t(m.rings[1].read) << 16 | m.rings[1].write;
    case CWRPC_MBOX_RING2_READ:
      return m.rings[2].read;
    case CWRPC_MBOX_RING3_READ:
      return m.rings[3].read;
    default:
      return offset < CWRPC_MBOX_SIZE ? m.regs[offset / 4] : 0;
  }
}

void mbox_write(void *, uint32_t offset, uint32_t value, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  sim &m = g_sim;
  offset &= ~3u;
  switch (offset) {
    case CWRPC_MBOX_DOORBELL_DSP:
      if (value & 1) m.rings[0].write++;
      break;
    case CWRPC_MBOX_DOORBELL_SAP:
      if (value & 1) m.rings[1].write++;
      break;
    case CWRPC_MBOX_ACK_DSP:
    case CWRPC_MBOX_ACK_SAP: {
      int c = offset == CWRPC_MBOX_ACK_DSP ? 0 : 1;
      if ((value & 1) && m.rings[2 + c].read != m.rings[2 + c].write) m.rings[2 + c].read++;
      m.raised[c] = false;
      m.acks[c]++;
      break;
    }
    default:
      if (offset < CWRPC_MBOX_SIZE) m.regs[offset / 4] = value;
      break;
  }
  wake_locked();
}

uint32_t dsp_ctrl_read(void *, uint32_t offset, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  if ((offset & ~3u) == (CW5631_DSP_ENTRY_REG & 0xFFF))
    return g_sim.released ? g_sim.dsp_entry + 0x100 : g_sim.dsp_entry;
  return 0;
}

void dsp_ctrl_write(void *, uint32_t offset, uint32_t value, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  offset &= ~3u;
  if (offset == (CW5631_DSP_ENTRY_REG & 0xFFF)) {
    g_sim.dsp_entry = value;
  } else if (offset == (CW5631_DSP_RELEASE_REG & 0xFFF) && (value & 1) && !g_sim.released) {
    g_sim.released = true;
    if (!g_sim.s.silent) {
      char line[96];
      snprintf(line, sizeof line, "DSP: simulated coprocessor started at 0x%X, API version 0x%X\n",
               g_sim.dsp_entry, g_sim.s.api_version);
      g_sim.log.push_back(line);
    }
    wake_locked();
  }
}

uint32_t sap_ctrl_read(void *, uint32_t offset, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  if ((offset & ~3u) == (CW5631_SAP_PC_REG & 0xFFF)) return g_sim.released ? 0x00000400 : 0;
  return 0;
}

void sap_ctrl_write(void *, uint32_t, uint32_t, int) {}

const soc_mmio_ops g_mbox_ops = {.read = mbox_read, .write = mbox_write};
const soc_mmio_ops g_dsp_ops = {.read = dsp_ctrl_read, .write = dsp_ctrl_write};
const soc_mmio_ops g_sap_ops = {.read = sap_ctrl_read, .write = sap_ctrl_write};

void reset_locked(const coproc_settings *s) {
  sim &m = g_sim;
  m = sim{};
  m.s = s ? *s : coproc_settings{};
  install_default_handlers(m);
}

}  // namespace

uint32_t coproc_call_words(const coproc_call *call) { return (call->size - CWRPC_MSG_ARGS) / 4; }

uint32_t coproc_call_word(const coproc_call *call, int i) {
  if (i < 0 || uint32_t(i) >= coproc_call_words(call)) return 0;
  return le_get32(call->message + CWRPC_MSG_ARGS + 4 * uint32_t(i));
}

void coproc_call_set_word(coproc_call *call, int i, uint32_t value) {
  if (i < 0 || uint32_t(i) >= coproc_call_words(call)) return;
  le_put32(call->message + CWRPC_MSG_ARGS + 4 * uint32_t(i), value);
}

void coproc_call_set_result(coproc_call *call, uint32_t value) {
  le_put32(call->message + call->size - 4, value);
}

int coproc_sim_read_settings(const char *path, coproc_settings *s) {
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[160];
  while (fgets(line, sizeof line, f)) {
    char key[64];
    char value[64];
    if (line[0] == '#' || sscanf(line, " %63[a-z_] = %63s", key, value) != 2) continue;
    char *end = nullptr;
    unsigned long v = strtoul(value, &end, 0);
    if (end == value || *end) {
      logger_print(LOG_DEBUG, "COPROC: %s: bad value for %s\n", path, key);
      continue;
    }
    std::string k = key;
    if (k == "api_version")
      s->api_version = uint32_t(v);
    else if (k == "silent")
      s->silent = v != 0;
    else if (k == "rpc_silent")
      s->rpc_silent = v != 0;
    else if (k == "reply_delay_ms" && v <= 60000)
      s->reply_delay_ms = uint32_t(v);
    else
      logger_print(LOG_DEBUG, "COPROC: %s: unknown setting %s\n", path, key);
  }
  fclose(f);
  return 0;
}

int coproc_sim_write_settings(const char *path, const coproc_settings *s) {
  FILE *f = fopen(path, "w");
  if (!f) return -1;
  fprintf(f,
          "# the simulated video coprocessors\n"
          "api_version = 0x%X\n"
          "silent = %d\n"
          "rpc_silent = %d\n"
          "reply_delay_ms = %u\n",
          s->api_version, s->silent, s->rpc_silent, s->reply_delay_ms);
  return fclose(f) == 0 ? 0 : -1;
}

int coproc_sim_start(const coproc_settings *s) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    reset_locked(s);
    wake_locked();
    if (g_started) return 0;
    g_started = true;
  }
  if (soc_mmio_map(CWRPC_MBOX_BASE, CWRPC_MBOX_SIZE, &g_mbox_ops, nullptr) != 0 ||
      soc_mmio_map(CW5631_DSP_ENTRY_REG & ~0xFFFu, 0x1000, &g_dsp_ops, nullptr) != 0 ||
      soc_mmio_map(CW5631_SAP_PC_REG & ~0xFFFu, 0x1000, &g_sap_ops, nullptr) != 0)
    return -1;
  pthread_t t;
  if (pthread_create(&t, nullptr, coproc_main, nullptr) != 0) return -1;
  pthread_detach(t);
  return 0;
}

int coproc_sim_start_from(const std::string &data_dir) {
  coproc_settings s;
  std::string path = data_dir + "/" + COPROC_SETTINGS_FILE;
  if (coproc_sim_read_settings(path.c_str(), &s) != 0 &&
      coproc_sim_write_settings(path.c_str(), &s) != 0)
    logger_print(LOG_DEBUG, "COPROC: cannot write %s\n", path.c_str());
  return coproc_sim_start(&s);
}

void coproc_sim_configure(const coproc_settings *s) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (s) g_sim.s = *s;
  wake_locked();
}

void coproc_sim_stop_reading(int stop) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_sim.stop_reading = stop != 0;
  wake_locked();
}

int coproc_sim_released() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_sim.released ? 1 : 0;
}

int coproc_sim_register(uint16_t subsystem, uint16_t function, coproc_handler_fn handler) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (handler)
    g_sim.handlers[handler_key(subsystem, function)] = handler;
  else
    g_sim.handlers.erase(handler_key(subsystem, function));
  return 0;
}

std::vector<coproc_call_record> coproc_sim_calls() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_sim.calls;
}

void coproc_sim_calls_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_sim.calls.clear();
}

uint32_t coproc_sim_entries_taken() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_sim.taken;
}

void coproc_sim_log_push(const std::string &text) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_sim.log.push_back(text);
}

void coproc_sim_set_heap(uint32_t size, uint32_t used) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_sim.heap_size = size;
  g_sim.heap_used = used;
}

uint32_t coproc_sim_call_host(uint16_t subsystem, uint16_t function, int n_args) {
  if (n_args < 0 || n_args > int((CWRPC_MSG_MAX - CWRPC_MSG_MIN) / 4)) return 0;
  uint32_t size = CWRPC_MSG_MIN + 4 * uint32_t(n_args);
  uint32_t address = soc_mem_alloc(size);
  uint8_t *msg = address ? static_cast<uint8_t *>(soc_mem_ptr(address, size)) : nullptr;
  if (!msg) return 0;
  le_put16(msg + CWRPC_MSG_FUNCTION, function);
  le_put16(msg + CWRPC_MSG_SUBSYSTEM, subsystem);
  le_put16(msg + CWRPC_MSG_ONE_A, 1);
  le_put16(msg + CWRPC_MSG_ONE_B, 1);
  le_put32(msg + CWRPC_MSG_SIZE, size);
  le_put16(msg + CWRPC_MSG_REPLY_CORE, CWRPC_CORE_DSP);
  le_put32(msg + CWRPC_MSG_STATE, CWRPC_STATE_SENT);
  uint8_t entry[CWRPC_ENTRY_SIZE] = {};
  entry[CWRPC_ENTRY_KIND] = CWRPC_IPC_RPC_REQUEST;
  le_put32(entry + CWRPC_ENTRY_WORD8, function);
  le_put32(entry + CWRPC_ENTRY_MSG, address);
  std::lock_guard<std::mutex> hold(g_lock);
  queue_for_host(g_sim, CWRPC_CORE_DSP, entry, 0);
  wake_locked();
  return address;
}

std::vector<uint32_t> coproc_sim_host_replies() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_sim.host_replies;
}
