// The coprocessor RPC transport: rings, receive step, calls, OS operations
// and the server. Masked interrupts guard g_rings, g_local, g_links,
// g_slots, g_held and the counters.
#include "drivers/rpc_transport.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "core/log/logger.h"
#include "core/os/cache_arm.h"
#include "core/os/fast_clk.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/timerfn.h"
#include "core/util/byte_order.h"
#include "platform/soc_mem.h"
#include "platform/soc_mmio.h"

namespace {

constexpr int LOCAL_QUEUE = 8;
constexpr int COMPLETION_SLOTS = 4;
constexpr int HELD_COPIES = 16;
constexpr uint32_t BUSY_COUNTS_PER_MS = 48000;
constexpr int RING_FULL_WAIT_MS = 1000;

struct ring {
  uint32_t size;
  uint32_t buffer;
};

struct completion_slot {
  cwrpc_completion *c;
  uint32_t handle;
  uint32_t generation;
};

// A message copy whose call gave up before the answer: kept until the
// late reply comes, so the peer never writes into a reused block.
struct held_copy {
  uint32_t address;
  int answered;
};

ring g_rings[CWRPC_RINGS];
uint8_t g_local[LOCAL_QUEUE][CWRPC_ENTRY_SIZE];
uint16_t g_local_counter;
cwrpc_link_state g_links[4];
completion_slot g_slots[COMPLETION_SLOTS];
held_copy g_held[HELD_COPIES];
uint32_t g_pings_answered, g_late_replies, g_rx_count[2];
uint64_t g_busy_counts;
os_interrupt g_irq[2];
bool g_irq_attached[2];
const int g_core_ids[2] = {CWRPC_CORE_DSP, CWRPC_CORE_SAP};

cwrpc_msg_handler g_request_handler = nullptr;
cwrpc_msg_handler g_reply_handler = nullptr;
void (*g_notify)(int) = nullptr;

struct server_table {
  const cwrpc_server_fn *table;
  int count;
};
server_table g_server[256];

extern const cwrpc_os_ops g_default_ops;
std::atomic<const cwrpc_os_ops *> g_ops{&g_default_ops};

// ---- completions ------------------------------------------------------------------

uint32_t completion_register(cwrpc_completion *c) {
  os_irq_guard masked;
  for (int i = 0; i < COMPLETION_SLOTS; i++) {
    completion_slot &s = g_slots[i];
    if (s.c) continue;
    s.generation = (s.generation + 1) & 0x0FFFFFFF;
    s.handle = s.generation << 4 | uint32_t(i + 1);
    s.c = c;
    c->handle = s.handle;
    return s.handle;
  }
  return 0;
}

// A reply that came after finish held the copy releases it now.
void completion_unregister(cwrpc_completion *c) {
  os_irq_guard masked;
  for (completion_slot &s : g_slots)
    if (s.c == c) s.c = nullptr;
  if (c->replied)
    for (held_copy &h : g_held)
      if (h.address && h.address == c->message) h.answered = 1;
}

// The live completion of handle (interrupts masked), or NULL.
cwrpc_completion *completion_find(uint32_t handle) {
  uint32_t i = (handle & 0xF) - 1;
  if (i >= uint32_t(COMPLETION_SLOTS)) return nullptr;
  const completion_slot &s = g_slots[i];
  return s.c && s.handle == handle ? s.c : nullptr;
}

void release_answered_copies() {
  uint32_t to_free[HELD_COPIES];
  int n = 0;
  {
    os_irq_guard masked;
    for (held_copy &h : g_held)
      if (h.address && h.answered) {
        to_free[n++] = h.address;
        h = held_copy{};
      }
  }
  for (int i = 0; i < n; i++) soc_mem_free(to_free[i]);
}

void hold_copy(uint32_t address) {
  uint32_t evicted = 0;
  {
    os_irq_guard masked;
    for (held_copy &h : g_held)
      if (!h.address) {
        h = {address, 0};
        return;
      }
    // All held: the oldest copy has waited through many time-outs.
    evicted = g_held[0].address;
    memmove(&g_held[0], &g_held[1], sizeof g_held - sizeof g_held[0]);
    g_held[HELD_COPIES - 1] = {address, 0};
  }
  logger_print(LOG_DEBUG, "CW_RPC: Releasing unanswered message copy 0x%X\n", evicted);
  soc_mem_free(evicted);
}

// ---- OS operations ------------------------------------------------------------------

int common_prepare(const cwrpc_message *msg, uint32_t *address) {
  uint32_t size = cwrpc_msg_size(msg);
  uint32_t block = soc_mem_alloc(size);
  if (!block) return -1;
  uint32_t alias = block | CACHE_UNCACHED_BIT;
  uint8_t *copy = static_cast<uint8_t *>(soc_mem_ptr(alias, size));
  uint32_t phys = cache_virt_to_phys(alias);
  if (!copy || phys == CACHE_UNMAPPED) {
    soc_mem_free(block);
    return -1;
  }
  memcpy(copy, msg->bytes, size);
  *address = phys;
  return 0;
}

void common_finish(cwrpc_message *msg, uint32_t address, int status, cwrpc_completion *c) {
  uint32_t elapsed = fast_clk_now() - c->start;
  uint32_t size = cwrpc_msg_size(msg);
  {
    os_irq_guard masked;
    g_busy_counts += elapsed;
  }
  const uint8_t *copy = static_cast<const uint8_t *>(soc_mem_ptr(address, size));
  int replied;
  {
    os_irq_guard masked;
    replied = c->replied;
  }
  if (status == 0 && copy) memcpy(msg->bytes, copy, size);
  if (status == 0 || replied)
    soc_mem_free(address);
  else
    hold_copy(address);
  release_answered_copies();
}

int default_create(cwrpc_completion *c) {
  c->counter = 0;
  c->start = fast_clk_now();
  return completion_register(c) ? 0 : -1;
}

int default_post(cwrpc_completion *c) {
  __atomic_add_fetch(&c->counter, 1, __ATOMIC_ACQ_REL);
  return 0;
}

int default_wait(cwrpc_completion *c) {
  uint32_t deadline = timerfn_deadline(RING_FULL_WAIT_MS);
  while (__atomic_load_n(&c->counter, __ATOMIC_ACQUIRE) == 0) {
    if (timerfn_expired(deadline)) return -2;
    OS_THREAD_YIELD();
  }
  __atomic_sub_fetch(&c->counter, 1, __ATOMIC_ACQ_REL);
  return 0;
}

void default_destroy(cwrpc_completion *c) { completion_unregister(c); }

const cwrpc_os_ops g_default_ops = {
    .create = default_create,
    .post = default_post,
    .wait = default_wait,
    .destroy = default_destroy,
    .prepare = common_prepare,
    .finish = common_finish,
};

os_sem g_gsem;
std::once_flag g_gsem_once;
bool g_gsem_ok = false;

int cw_rpc_create_sems(cwrpc_completion *c) {
  std::call_once(g_gsem_once, [] { g_gsem_ok = OS_SEM_CREATE(&g_gsem, "rpc_gsem", 1) == OS_OK; });
  if (!g_gsem_ok || OS_SEM_WAIT(&g_gsem) != OS_OK) return -1;
  os_sem *sem = static_cast<os_sem *>(os_mem_alloc(sizeof(os_sem)));
  if (!sem || OS_SEM_CREATE(sem, "rpc_sem", 0) != OS_OK) {
    if (sem) os_mem_free(sem);
    os_sem_post(&g_gsem);
    return -1;
  }
  c->sem = sem;
  c->start = fast_clk_now();
  if (!completion_register(c)) {
    os_sem_delete(sem);
    os_mem_free(sem);
    c->sem = nullptr;
    os_sem_post(&g_gsem);
    return -1;
  }
  return 0;
}

int cw_rpc_post(cwrpc_completion *c) {
  return c->sem && os_sem_post(static_cast<os_sem *>(c->sem)) == OS_OK ? 0 : -1;
}

int cw_rpc_wait_reply(cwrpc_completion *c) {
  int r = os_sem_timedwait(static_cast<os_sem *>(c->sem), CWRPC_CALL_TIMEOUT_TICKS);
  if (r == OS_OK) return 0;
  return r == OS_TIMEOUT ? -2 : -1;
}

void cw_rpc_destroy_sems(cwrpc_completion *c) {
  // The reply path finds the completion no more before its semaphore goes.
  completion_unregister(c);
  os_sem *sem = static_cast<os_sem *>(c->sem);
  c->sem = nullptr;
  if (sem) {
    os_sem_delete(sem);
    os_mem_free(sem);
  }
  os_sem_post(&g_gsem);
}

// ---- rings ----------------------------------------------------------------------------

uint32_t mbox(uint32_t reg) { return CWRPC_MBOX_BASE + reg; }

// Writes entry into ring core (0 or 1) and rings the doorbell.
int ring_write(int core, const uint8_t entry[CWRPC_ENTRY_SIZE]) {
  uint32_t index_reg = mbox(core == 0 ? CWRPC_MBOX_RING0_INDEX : CWRPC_MBOX_RING1_INDEX);
  uint32_t doorbell = mbox(core == 0 ? CWRPC_MBOX_DOORBELL_DSP : CWRPC_MBOX_DOORBELL_SAP);
  uint32_t deadline = timerfn_deadline(RING_FULL_WAIT_MS);
  for (;;) {
    {
      os_irq_guard masked;
      ring r = g_rings[core];
      uint8_t *buffer = r.buffer ? static_cast<uint8_t *>(soc_mem_ptr(r.buffer, r.size * CWRPC_ENTRY_SIZE)) : nullptr;
      if (!buffer) return -1;
      uint32_t index = soc_mmio_read32(index_reg);
      uint32_t mask = r.size - 1;
      uint32_t write = index & 0xFFFF, read = index >> 16;
      if (((write + 1) & mask) != (read & mask)) {
        uint8_t *slot = buffer + (write & mask) * CWRPC_ENTRY_SIZE;
        memcpy(slot, entry, CWRPC_ENTRY_SIZE);
        uint32_t last = le_get32(entry + CWRPC_ENTRY_LAST);
        for (int i = 0; i < 1000 && le_get32(slot + CWRPC_ENTRY_LAST) != last; i++) {
        }
        soc_mmio_write32(doorbell, 1);
        return 0;
      }
    }
    // The ring is full: wait for the slave unmasked, where waiting is allowed.
    if (OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD || os_irq_masked() || timerfn_expired(deadline)) {
      logger_print(LOG_DEBUG, "CW_RPC: Ring %d full, entry not posted\n", core);
      return -1;
    }
    OS_SLEEP(1);
  }
}

int post_local(const uint8_t entry[CWRPC_ENTRY_SIZE]) {
  uint8_t copy[CWRPC_ENTRY_SIZE];
  {
    os_irq_guard masked;
    uint8_t *slot = g_local[g_local_counter & (LOCAL_QUEUE - 1)];
    memcpy(slot, entry, CWRPC_ENTRY_SIZE);
    g_local_counter++;
    memcpy(copy, slot, CWRPC_ENTRY_SIZE);
  }
  cwrpc_ipc_dispatch(CWRPC_CORE_HOST, copy);
  return 0;
}

// The receive step for the DSP (core 0) or the SAP (core 1).
void receive(int core) {
  uint32_t read_reg = mbox(core == 0 ? CWRPC_MBOX_RING2_READ : CWRPC_MBOX_RING3_READ);
  uint32_t ack_reg = mbox(core == 0 ? CWRPC_MBOX_ACK_DSP : CWRPC_MBOX_ACK_SAP);
  uint32_t index = soc_mmio_read32(read_reg);
  uint8_t entry[CWRPC_ENTRY_SIZE];
  bool have = false;
  {
    os_irq_guard masked;
    ring r = g_rings[2 + core];
    const uint8_t *buffer =
        r.buffer ? static_cast<const uint8_t *>(soc_mem_ptr(r.buffer, r.size * CWRPC_ENTRY_SIZE)) : nullptr;
    if (buffer) {
      memcpy(entry, buffer + (index & (r.size - 1)) * CWRPC_ENTRY_SIZE, CWRPC_ENTRY_SIZE);
      have = true;
    }
  }
  soc_mmio_write32(ack_reg, 1);
  if (have) cwrpc_ipc_dispatch(core, entry);
}

int cwrpc_isr(int vector, void *data) {
  int core = *static_cast<const int *>(data);
  os_interrupt_mask(vector);
  g_rx_count[core]++;
  return 1;
}

void cwrpc_dsr(int vector, void *data) {
  receive(*static_cast<const int *>(data));
  os_interrupt_unmask(vector);
}

// ---- server ------------------------------------------------------------------------------

os_queue g_req_queue;
uint32_t g_req_buffer[CWRPC_SERVER_QUEUE];
os_thread g_server_thread;
bool g_server_started = false;

void serve(uint32_t address) {
  uint8_t *head = static_cast<uint8_t *>(soc_mem_ptr(address, CWRPC_MSG_MIN));
  uint32_t size = head ? le_get32(head + CWRPC_MSG_SIZE) : 0;
  uint8_t *m = head ? static_cast<uint8_t *>(soc_mem_ptr(address, size)) : nullptr;
  if (!m || size < CWRPC_MSG_MIN || size > CWRPC_MSG_MAX || size % 4) {
    logger_print(LOG_DEBUG, "CW_RPC: Bad message 0x%X (size %u), not served\n", address, size);
    return;
  }
  uint16_t subsystem = le_get16(m + CWRPC_MSG_SUBSYSTEM);
  uint16_t function = le_get16(m + CWRPC_MSG_FUNCTION);
  const server_table &t = g_server[subsystem & 0xFF];
  uint16_t status;
  if (subsystem > 0xFF || !t.table) {
    status = CWRPC_NO_SUBSYSTEM;
  } else if (function >= t.count || !t.table[function]) {
    status = CWRPC_NO_FUNCTION;
  } else if (le_get32(m + CWRPC_MSG_STATE) != CWRPC_STATE_SENT) {
    status = CWRPC_BAD_STATE;
  } else {
    le_put32(m + CWRPC_MSG_STATE, CWRPC_STATE_SERVING);
    t.table[function](m, size);
    status = CWRPC_SERVED;
  }
  le_put32(m + CWRPC_MSG_STATE, CWRPC_STATE_SERVING);
  le_put16(m + CWRPC_MSG_SERVER_STATUS, status);
  le_put32(m + CWRPC_MSG_STATE, CWRPC_STATE_ANSWERED);
  int core = le_get16(m + CWRPC_MSG_REPLY_CORE);
  if (core > CWRPC_CORE_HOST) {
    logger_print(LOG_DEBUG, "CW_RPC: Message 0x%X names reply core %d, not answered\n", address, core);
    return;
  }
  uint8_t entry[CWRPC_ENTRY_SIZE] = {};
  le_put32(entry + CWRPC_ENTRY_REPLY_MSG, address);
  cwrpc_ipc_post(CWRPC_IPC_RPC_REPLY, core, entry);
}

void cwRPC_ecos_server(int, void *) {
  logger_print(LOG_DEBUG, "CW_RPC: Starting cwRPC_ecos_server\n");
  for (;;) {
    uint32_t address = 0;
    if (OS_QUEUE_RECV_WAIT(&g_req_queue, &address, sizeof address) < 0) continue;
    logger_print(LOG_DEBUG, "CW_RPC: Received message 0x%X\n", address);
    serve(address);
  }
}

}  // namespace

const cwrpc_os_ops cwrpc_os_layer_ops = {
    .create = cw_rpc_create_sems,
    .post = cw_rpc_post,
    .wait = cw_rpc_wait_reply,
    .destroy = cw_rpc_destroy_sems,
    .prepare = common_prepare,
    .finish = common_finish,
};

// ---- messages ---------------------------------------------------------------------------

uint16_t cwrpc_msg_get16(const cwrpc_message *m, uint32_t offset) {
  return offset + 2 <= CWRPC_MSG_MAX ? le_get16(m->bytes + offset) : 0;
}
uint32_t cwrpc_msg_get32(const cwrpc_message *m, uint32_t offset) {
  return offset + 4 <= CWRPC_MSG_MAX ? le_get32(m->bytes + offset) : 0;
}
void cwrpc_msg_put16(cwrpc_message *m, uint32_t offset, uint16_t value) {
  if (offset + 2 <= CWRPC_MSG_MAX) le_put16(m->bytes + offset, value);
}
void cwrpc_msg_put32(cwrpc_message *m, uint32_t offset, uint32_t value) {
  if (offset + 4 <= CWRPC_MSG_MAX) le_put32(m->bytes + offset, value);
}
uint32_t cwrpc_msg_size(const cwrpc_message *m) { return cwrpc_msg_get32(m, CWRPC_MSG_SIZE); }
uint32_t cwrpc_msg_arg(const cwrpc_message *m, int i) {
  return i < 0 ? 0 : cwrpc_msg_get32(m, CWRPC_MSG_ARGS + 4 * uint32_t(i));
}
void cwrpc_msg_set_arg(cwrpc_message *m, int i, uint32_t value) {
  if (i >= 0) cwrpc_msg_put32(m, CWRPC_MSG_ARGS + 4 * uint32_t(i), value);
}
uint32_t cwrpc_msg_result(const cwrpc_message *m) {
  uint32_t size = cwrpc_msg_size(m);
  return size >= CWRPC_MSG_MIN && size <= CWRPC_MSG_MAX ? cwrpc_msg_get32(m, size - 4) : 0;
}
void cwrpc_msg_set_result(cwrpc_message *m, uint32_t value) {
  uint32_t size = cwrpc_msg_size(m);
  if (size >= CWRPC_MSG_MIN && size <= CWRPC_MSG_MAX) cwrpc_msg_put32(m, size - 4, value);
}

// ---- calls -------------------------------------------------------------------------------

int cwrpc_api_call(uint32_t function, cwrpc_message *msg) {
  if (!msg) return -1;
  uint32_t size = cwrpc_msg_size(msg);
  if (size < CWRPC_MSG_MIN || size > CWRPC_MSG_MAX || size % 4) {
    logger_print(LOG_DEBUG, "CWRPC_API: RPC type %u, bad message size %u\n", function, size);
    return -1;
  }
  const cwrpc_os_ops *ops = g_ops.load();
  cwrpc_completion c{};
  if (ops->create(&c) != 0) {
    logger_print(LOG_DEBUG, "CWRPC_API: RPC type %d, sub_system %d failed\n", int(function),
                 int(cwrpc_msg_get16(msg, CWRPC_MSG_SUBSYSTEM)));
    return -1;
  }
  cwrpc_msg_put32(msg, CWRPC_MSG_STATE, CWRPC_STATE_SENT);
  cwrpc_msg_put16(msg, CWRPC_MSG_ONE_A, 1);
  cwrpc_msg_put16(msg, CWRPC_MSG_REPLY_CORE, CWRPC_CORE_HOST);
  cwrpc_msg_put16(msg, CWRPC_MSG_ZERO, 0);
  cwrpc_msg_put16(msg, CWRPC_MSG_FUNCTION, uint16_t(function));
  cwrpc_msg_put32(msg, CWRPC_MSG_COMPLETION, c.handle);

  uint32_t address = 0;
  int status = ops->prepare(msg, &address);
  if (status == 0) {
    c.message = address;
    uint8_t entry[CWRPC_ENTRY_SIZE] = {};
    le_put32(entry + CWRPC_ENTRY_WORD8, function);
    le_put32(entry + CWRPC_ENTRY_MSG, address);
    if (cwrpc_ipc_post(CWRPC_IPC_RPC_REQUEST, CWRPC_CORE_DSP, entry) != 0) {
      ops->post(&c);  // nobody waits on a request that was never sent
      c.replied = 1;  // and no peer holds its copy
      status = -1;
    } else {
      int w = ops->wait(&c);
      if (w == -1) {
        logger_print(LOG_DEBUG, "CW_RPC: Error waiting on sem\n");
        status = -1;
      } else if (w == -2) {
        logger_print(LOG_DEBUG, "CW_RPC: Timed out waiting for slave to respond\n");
        logger_print(LOG_DEBUG, "CW_RPC: DSP PC = 0x%X, SAP PC = 0x%X\n",
                     soc_mmio_read32(CW5631_DSP_ENTRY_REG), soc_mmio_read32(CW5631_SAP_PC_REG));
        status = -1;
      }
    }
    ops->finish(msg, address, status, &c);
  }
  if (status != 0)
    logger_print(LOG_DEBUG, "CWRPC_API: RPC type %d, sub_system %d failed\n", int(function),
                 int(cwrpc_msg_get16(msg, CWRPC_MSG_SUBSYSTEM)));
  ops->destroy(&c);
  return status == 0 ? 0 : -1;
}

// ---- rings and link ------------------------------------------------------------------------

int cwrpc_ipc_set_ring(int n, uint32_t size, uint32_t buffer) {
  if (n < 0 || n >= CWRPC_RINGS || size == 0 || (size & (size - 1)) != 0 || size > 0x8000) return -1;
  if (!soc_mem_ptr(buffer, size * CWRPC_ENTRY_SIZE)) return -1;
  uint8_t *area = static_cast<uint8_t *>(soc_mem_ptr(CWRPC_IPC_AREA, CWRPC_IPC_AREA_SIZE));
  if (!area) return -1;
  os_irq_guard masked;
  g_rings[n] = {size, buffer};
  le_put32(area + CWRPC_IPC_RING_SIZE(n), size);
  le_put32(area + CWRPC_IPC_RING_BUFFER(n), buffer);
  return 0;
}

int cwrpc_ipc_set_ring0(uint32_t size, uint32_t buffer) { return cwrpc_ipc_set_ring(0, size, buffer); }
int cwrpc_ipc_set_ring1(uint32_t size, uint32_t buffer) { return cwrpc_ipc_set_ring(1, size, buffer); }
int cwrpc_ipc_set_ring2(uint32_t size, uint32_t buffer) { return cwrpc_ipc_set_ring(2, size, buffer); }
int cwrpc_ipc_set_ring3(uint32_t size, uint32_t buffer) { return cwrpc_ipc_set_ring(3, size, buffer); }

int cwrpc_ipc_post(uint8_t kind, int core, uint8_t entry[CWRPC_ENTRY_SIZE]) {
  if (core < CWRPC_CORE_DSP || core > CWRPC_CORE_HOST || !entry) return -1;
  entry[CWRPC_ENTRY_KIND] = kind;
  entry[1] = 0;
  entry[CWRPC_ENTRY_DEST] = uint8_t(core);
  entry[CWRPC_ENTRY_SRC] = CWRPC_CORE_HOST;
  if (core == CWRPC_CORE_HOST) return post_local(entry);
  return ring_write(core, entry);
}

cwrpc_link_state cwrpc_link_state_get(int core) {
  os_irq_guard masked;
  return g_links[core >= 0 && core <= CWRPC_CORE_HOST ? core : 3];
}

void cwrpc_ipc_dispatch(int core, const uint8_t entry[CWRPC_ENTRY_SIZE]) {
  switch (entry[CWRPC_ENTRY_KIND]) {
    case CWRPC_IPC_PING: {
      uint8_t echo[CWRPC_ENTRY_SIZE];
      memcpy(echo, entry, CWRPC_ENTRY_SIZE);
      int to = entry[CWRPC_ENTRY_SRC];
      if (to <= CWRPC_CORE_HOST && cwrpc_ipc_post(CWRPC_IPC_PING_ECHO, to, echo) == 0) {
        os_irq_guard masked;
        g_pings_answered++;
      }
      return;
    }
    case CWRPC_IPC_PING_ECHO: {
      os_irq_guard masked;
      cwrpc_link_state &l = g_links[core >= 0 && core <= CWRPC_CORE_HOST ? core : 3];
      l.round_trip = fast_clk_now() - le_get32(entry + CWRPC_ENTRY_WORD8);
      l.state = CWRPC_LINK_ECHO;
      return;
    }
    case CWRPC_IPC_NOTIFY:
      if (g_notify) g_notify(0);
      return;
    case CWRPC_IPC_RPC_REQUEST:
      if (g_request_handler) g_request_handler(le_get32(entry + CWRPC_ENTRY_MSG));
      return;
    case CWRPC_IPC_RPC_REPLY:
      if (g_reply_handler) g_reply_handler(le_get32(entry + CWRPC_ENTRY_REPLY_MSG));
      return;
    default:
      logger_print(LOG_DEBUG, "CW_RPC: Protocol fault: entry of kind %d from core %d, host stops\n",
                   entry[CWRPC_ENTRY_KIND], core);
      os_fatal_error(0, "cwrpc.c", __LINE__, "IPC protocol fault");
  }
}

int cwrpc_ipc_init() {
  {
    os_irq_guard masked;
    if (!g_rings[0].buffer || !g_rings[1].buffer) return -1;
    g_links[CWRPC_CORE_DSP] = {0, CWRPC_LINK_PING_SENT};
    g_links[CWRPC_CORE_SAP] = {0, CWRPC_LINK_PING_SENT};
    g_links[CWRPC_CORE_HOST] = {0, CWRPC_LINK_ECHO};
    g_links[3] = {0, 0};
    g_local_counter = 0;
    g_pings_answered = g_rx_count[0] = g_rx_count[1] = 0;
    for (uint32_t reg : CWRPC_MBOX_CLEARED) soc_mmio_write32(mbox(reg), 0);
    const int vectors[2] = {CWRPC_VECTOR_DSP, CWRPC_VECTOR_SAP};
    const char *names[2] = {"CWRPC_DSP", "CWRPC_SAP"};
    for (int i = 0; i < 2; i++) {
      if (g_irq_attached[i]) os_interrupt_detach(&g_irq[i]);
      OS_INTERRUPT_CREATE(&g_irq[i], names[i], vectors[i], CWRPC_IRQ_PRIORITY, cwrpc_isr, cwrpc_dsr,
                          const_cast<int *>(&g_core_ids[i]));
      os_interrupt_attach(&g_irq[i]);
      os_interrupt_unmask(vectors[i]);
      g_irq_attached[i] = true;
    }
  }
  for (int core = CWRPC_CORE_DSP; core <= CWRPC_CORE_SAP; core++) {
    uint8_t ping[CWRPC_ENTRY_SIZE] = {};
    le_put32(ping + CWRPC_ENTRY_WORD8, fast_clk_now());
    if (cwrpc_ipc_post(CWRPC_IPC_PING, core, ping) != 0)
      logger_print(LOG_DEBUG, "CW_RPC: Ping to core %d not posted\n", core);
  }
  return 0;
}

void cwrpc_set_handler(int which, cwrpc_msg_handler fn) {
  os_irq_guard masked;
  if (which == 1)
    g_request_handler = fn;
  else
    g_reply_handler = fn;
}

void cwrpc_set_notify(void (*fn)(int)) {
  os_irq_guard masked;
  g_notify = fn;
}

void cwrpc_os_install(const cwrpc_os_ops *ops) { g_ops.store(ops ? ops : &g_default_ops); }

// ---- server and handlers --------------------------------------------------------------------

int cwrpc_server_register(uint16_t subsystem, const cwrpc_server_fn *table, int count) {
  if (subsystem > 0xFF || count < 0 || (count > 0 && !table)) return -1;
  os_irq_guard masked;
  g_server[subsystem] = {count ? table : nullptr, count};
  return 0;
}

void cw_rpc_reply_handler(uint32_t message) {
  const uint8_t *m = static_cast<const uint8_t *>(soc_mem_ptr(message, CWRPC_MSG_MIN));
  if (!m) {
    logger_print(LOG_DEBUG, "CW_RPC: Reply names message 0x%X outside shared memory\n", message);
    return;
  }
  uint32_t handle = le_get32(m + CWRPC_MSG_COMPLETION);
  bool posted = false;
  {
    os_irq_guard masked;
    cwrpc_completion *c = completion_find(handle);
    if (c && c->message == message) {
      c->replied = 1;
      g_ops.load()->post(c);
      posted = true;
    } else {
      g_late_replies++;
      for (held_copy &h : g_held)
        if (h.address == message) h.answered = 1;
    }
  }
  if (!posted) logger_print(LOG_DEBUG, "CW_RPC: Late reply to message 0x%X dropped\n", message);
}

void cw_rpc_request_handler(uint32_t message) {
  int r;
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD)
    r = OS_QUEUE_SEND_WAIT(&g_req_queue, &message, sizeof message);
  else
    r = OS_QUEUE_SEND_TRYWAIT(&g_req_queue, &message, sizeof message);
  if (r < 0) logger_print(LOG_DEBUG, "CW_RPC: RPC post returned %d", r);
}

int cw_rpc_start_server() {
  if (g_server_started) return 0;
  if (OS_QUEUE_CREATE(&g_req_queue, "rpc_req", g_req_buffer, CWRPC_SERVER_QUEUE, sizeof(uint32_t)) !=
      OS_OK) {
    logger_print(LOG_DEBUG, "CW_RPC: Error creating RPC server queue\n");
    return -1;
  }
  void *stack = os_mem_alloc(CWRPC_SERVER_STACK);
  if (!stack || OS_THREAD_CREATE(&g_server_thread, "rpc_server", cwRPC_ecos_server, 0, nullptr, stack,
                                 CWRPC_SERVER_STACK, CWRPC_SERVER_PRIORITY) != OS_OK) {
    if (stack) os_mem_free(stack);
    logger_print(LOG_DEBUG, "CW_RPC: Error starting RPC server thread\n");
  }
  cwrpc_set_handler(1, cw_rpc_request_handler);
  cwrpc_set_handler(0, cw_rpc_reply_handler);
  cwrpc_os_install(&cwrpc_os_layer_ops);
  g_server_started = true;
  return 0;
}

uint32_t cw_rpc_busy_time_ms() {
  os_irq_guard masked;
  uint64_t counts = g_busy_counts;
  g_busy_counts = 0;
  return uint32_t(counts / BUSY_COUNTS_PER_MS);
}

uint32_t cwrpc_pings_answered() {
  os_irq_guard masked;
  return g_pings_answered;
}

uint32_t cwrpc_late_replies() {
  os_irq_guard masked;
  return g_late_replies;
}

void cwrpc_reset_for_test() {
  for (int i = 0; i < 2; i++)
    if (g_irq_attached[i]) {
      os_interrupt_detach(&g_irq[i]);
      g_irq_attached[i] = false;
    }
  os_interrupt_flush();
  os_irq_guard masked;
  memset(g_rings, 0, sizeof g_rings);
  memset(g_links, 0, sizeof g_links);
  memset(g_slots, 0, sizeof g_slots);
  g_local_counter = 0;
  g_pings_answered = g_late_replies = 0;
  g_busy_counts = 0;
  if (!g_server_started) g_ops.store(&g_default_ops);
}
