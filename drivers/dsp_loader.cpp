// The DSP loader, the start sequence, and the dsplog and dspheap threads.
#include "drivers/dsp_loader.h"

#include <string.h>

#include "core/log/logger.h"
#include "core/os/cache_arm.h"
#include "core/os/os.h"
#include "drivers/rpc_stubs.h"
#include "drivers/rpc_transport.h"
#include "platform/soc_mem.h"
#include "platform/soc_mmio.h"

volatile uint32_t cw5631_coprocs_running = 0;
cw5631_dsp_timings cw5631_dsp_timing;

namespace {

// Set up once and reused by a later start (tests start again).
uint32_t g_shared_data = 0;
uint32_t g_rings[CWRPC_RINGS];
os_thread g_log_thread;
os_thread g_heap_thread;
bool g_log_started = false;
bool g_heap_started = false;

int ticks_of(int ms) { return ms <= 0 ? 0 : (ms + OS_MS_PER_TICK - 1) / OS_MS_PER_TICK; }

// Polls the core's link state until the echo came; false after the limit.
bool wait_for_link(int core) {
  int poll_ticks = os_ticks_per_second() / 50;
  int waited_ms = 0;
  while (cwrpc_link_state_get(core).state != CWRPC_LINK_ECHO) {
    if (waited_ms >= cw5631_dsp_timing.link_wait_ms) {
      logger_print(LOG_DEBUG, "CW5631_DSP: %s did not answer the link check within %d ms\n",
                   core == CWRPC_CORE_DSP ? "DSP" : "SAP", cw5631_dsp_timing.link_wait_ms);
      return false;
    }
    OS_SLEEP(poll_ticks);
    waited_ms += poll_ticks * OS_MS_PER_TICK;
  }
  return true;
}

int (*const SET_RING[CWRPC_RINGS])(uint32_t, uint32_t) = {
    cwrpc_ipc_set_ring0, cwrpc_ipc_set_ring1, cwrpc_ipc_set_ring2, cwrpc_ipc_set_ring3};

void emit_to_log(const char *line, void *) { logger_print(LOG_DEBUG, "%s", line); }

void cwrpc_log_thread(int, void *) {
  uint32_t buffer = soc_mem_alloc(CWRPC_LOG_BUFFER_SIZE);
  char *text = buffer ? static_cast<char *>(soc_mem_ptr(buffer, CWRPC_LOG_BUFFER_SIZE)) : nullptr;
  if (!text) {
    logger_print(LOG_DEBUG, "CWRPC_LOG: Error allocating log buffer\n");
    return;
  }
  logger_print(LOG_DEBUG, "CWRPC_LOG: Starting DSP logger thread\n");
  for (;;) {
    // Only running coprocessors have a log to read.
    if (!cw5631_coprocs_running ||
        cwrpc_log_read(0, buffer | CACHE_UNCACHED_BIT, CWRPC_LOG_BUFFER_SIZE) != 0) {
      OS_SLEEP(ticks_of(cw5631_dsp_timing.log_idle_ms));
      continue;
    }
    // The DSP's text ends with a NUL inside the buffer; the last byte is
    // made one whatever the DSP wrote.
    text[CWRPC_LOG_BUFFER_SIZE - 1] = 0;
    cwrpc_log_split(text, emit_to_log, nullptr);
  }
}

void zt_tools_heap_thread(int, void *) {
  int polls = 0;
  for (;;) {
    if (cw5631_coprocs_running) zt_tools_heap_poll(&polls);
    OS_SLEEP(ticks_of(cw5631_dsp_timing.heap_period_ms));
  }
}

bool start_thread(os_thread *t, const char *name, os_thread_entry_fn entry, uint32_t stack_size,
                  int priority) {
  void *stack = os_mem_alloc(stack_size);
  if (!stack) return false;
  if (OS_THREAD_CREATE(t, name, entry, 0, nullptr, stack, stack_size, priority) != OS_OK) {
    os_mem_free(stack);
    return false;
  }
  return true;
}

}  // namespace

int cw5631_dsp_load_image(const uint8_t *image, uint32_t size, uint32_t start, uint32_t end) {
  if (!image || end <= start || size > end - start || !soc_mem_ptr(start, end - start)) {
    logger_print(LOG_DEBUG, "CW5631_DSP: DSP image of %u bytes does not fit 0x%X-0x%X\n", size, start,
                 end);
    return -1;
  }
  // Clear the whole program memory, then copy; the cache holds nothing of
  // it on this board, so there is nothing to clean.
  soc_mem_clear(start, end - start);
  memcpy(soc_mem_ptr(start, size), image, size);
  logger_print(LOG_DEBUG, "CW5631_DSP: Loaded dsp.bin (%d bytes, start address 0x%X, end address 0x%X)\n",
               int(size), start, end);
  return 0;
}

int cw5631_dsp_start(uint32_t entry) {
  if (!g_shared_data) g_shared_data = soc_mem_alloc(CW5631_SHARED_DATA_SIZE);
  void *shared = g_shared_data ? soc_mem_ptr(g_shared_data, CW5631_SHARED_DATA_SIZE) : nullptr;
  logger_print(LOG_DEBUG, "CW5631_DSP: Initialise RPC (shared data at 0x%p)\n",
               reinterpret_cast<void *>(uintptr_t(g_shared_data)));
  if (shared) memset(shared, 0, CW5631_SHARED_DATA_SIZE);
  cw_rpc_start_server();

  for (int n = 0; n < CWRPC_RINGS; n++) {
    if (!g_rings[n]) g_rings[n] = soc_mem_alloc(CWRPC_RING_BYTES);
    if (!g_rings[n]) continue;  // left unset
    soc_mem_clear(g_rings[n], CWRPC_RING_BYTES);
    SET_RING[n](CWRPC_RING_ENTRIES, g_rings[n] | CACHE_UNCACHED_BIT);
  }

  logger_print(LOG_DEBUG, "CW5631_DSP: Initialise IPC\n");
  if (cwrpc_ipc_init() != 0) logger_print(LOG_DEBUG, "CW5631_DSP: IPC initialisation failed\n");

  logger_print(LOG_DEBUG, "CW5631_DSP: Starting DSP\n");
  soc_mmio_write32(CW5631_DSP_ENTRY_REG, entry);
  soc_mmio_write32(CW5631_DSP_RELEASE_REG, 1);

  logger_print(LOG_DEBUG, "CW5631_DSP: Wait for DSP to start\n");
  if (!wait_for_link(CWRPC_CORE_DSP)) return -1;
  logger_print(LOG_DEBUG, "CW5631_DSP: Wait for SAP to start\n");
  if (!wait_for_link(CWRPC_CORE_SAP)) return -1;
  logger_print(LOG_DEBUG, "CW5631_DSP: DSP and SAP started!\n");

  cw5631_coprocs_running = 1;
  OS_SLEEP(os_ticks_per_second() / 5);

  uint32_t version = cw_rpc65_get_dsp_version();
  if (version != CW5631_DSP_API_VERSION) {
    logger_print(LOG_DEBUG, "CW5631_DSP: Error! Bad DSP API version (0x%X)\n", version);
    return -1;
  }
  logger_print(LOG_DEBUG, "CW5631_DSP: API version 0x%X\n", version);
  cwrpc_log_start();
  zt_tools_start_heap_thread();
  return 0;
}

void cwrpc_log_start() {
  if (g_log_started) return;
  if (!start_thread(&g_log_thread, "dsplog", cwrpc_log_thread, CWRPC_LOG_STACK, CWRPC_LOG_PRIORITY)) {
    logger_print(LOG_DEBUG, "CWRPC_LOG: Error starting logger thread\n");
    return;
  }
  g_log_started = true;
}

void zt_tools_start_heap_thread() {
  if (g_heap_started) return;
  if (!start_thread(&g_heap_thread, "dspheap", zt_tools_heap_thread, ZT_TOOLS_HEAP_STACK,
                    ZT_TOOLS_HEAP_PRIORITY)) {
    logger_print(LOG_DEBUG, "ZT_TOOLS: Error starting heap thread\n");
    return;
  }
  g_heap_started = true;
}

void cwrpc_log_split(const char *text, void (*emit)(const char *line, void *arg), void *arg) {
  char line[CWRPC_LOG_LINE_CHARS + 2];
  int n = 0;
  for (const char *p = text; *p; p++) {
    // A newline always joins its line; any other character first closes a
    // full line.
    if (*p != '\n' && n == CWRPC_LOG_LINE_CHARS) {
      line[n++] = '\n';
      line[n] = 0;
      emit(line, arg);
      n = 0;
    }
    line[n++] = *p;
    if (*p == '\n') {
      line[n] = 0;
      emit(line, arg);
      n = 0;
    }
  }
  if (n > 0) {
    line[n] = 0;
    emit(line, arg);
  }
}

int zt_tools_heap_poll(int *polls) {
  uint32_t info[5] = {};
  if (cw_rpc65_get_heap_info(info) != 0) return -1;
  (*polls)++;
  uint32_t size = info[0], used = info[3];
  uint32_t free_bytes = used < size ? size - used : 0;
  if (*polls % 5 != 0 && free_bytes >= ZT_TOOLS_LOW_FREE) return 0;
  logger_print(LOG_DEBUG, "ZT_TOOLS: DSP heap used %uMB/%uMB\n", used >> 20, size >> 20);
  return 1;
}
