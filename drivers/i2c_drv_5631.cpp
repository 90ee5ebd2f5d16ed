// The I2C master driver: request pool and queues, the bus state machine,
// polled and queued transfers, the watchdog. Everything in g_bus and the
// lists is changed with interrupts masked (see the header).
#include "drivers/i2c_drv_5631.h"

#include <string.h>

#include "core/log/logger.h"
#include "core/os/fast_clk.h"
#include "core/os/os.h"
#include "core/os/os_assert.h"
#include "core/os/timerfn.h"
#include "platform/i2c_ctrl_model.h"
#include "platform/soc_mmio.h"

namespace {

constexpr uint32_t MASK_FINISH = I2C_INTR_STOP_DET | I2C_INTR_TX_ABRT;  // 0x240
constexpr uint32_t TX_THRESHOLD = 16;
constexpr int WATCHDOG_MS_PER_TICK = 10;

// A circular doubly linked list with a head node.
struct i2c_list {
  i2c_request head;
};

struct i2c_bus {
  int state;
  i2c_request *current;
  int32_t cmds_to_issue;
  int32_t reads_outstanding;
  int32_t rx_depth;
  int32_t watchdog;
};

i2c_bus g_bus;
i2c_list g_free_list, g_pending, g_completed;
i2c_request *g_pool = nullptr;
bool g_initialised = false;
bool g_running = false;
uint32_t g_poll_timeout = 0;
int g_timeouts = 0;
os_interrupt g_irq;

uint32_t reg_read(uint32_t offset) { return soc_mmio_read32(I2C_CTRL_BASE + offset); }
void reg_write(uint32_t offset, uint32_t value) { soc_mmio_write32(I2C_CTRL_BASE + offset, value); }

void list_init(i2c_list *l) { l->head.next = l->head.prev = &l->head; }
bool list_empty(const i2c_list *l) { return l->head.next == &l->head; }
void list_append(i2c_list *l, i2c_request *r) {
  r->prev = l->head.prev;
  r->next = &l->head;
  l->head.prev->next = r;
  l->head.prev = r;
}
i2c_request *list_take(i2c_list *l) {
  if (list_empty(l)) return nullptr;
  i2c_request *r = l->head.next;
  r->prev->next = r->next;
  r->next->prev = r->prev;
  r->next = r->prev = nullptr;
  return r;
}
int list_count(const i2c_list *l) {
  int n = 0;
  for (const i2c_request *r = l->head.next; r != &l->head; r = r->next) n++;
  return n;
}

// Disable, the control word, the six SCL counts.
void controller_reset() {
  reg_write(I2C_REG_ENABLE, 0);
  reg_write(I2C_REG_CON, I2C_CONTROL_RESET);
  reg_write(I2C_REG_SS_SCL_HCNT, i2c_scl_count(I2C_INPUT_CLOCK_HZ, 4.3));
  reg_write(I2C_REG_SS_SCL_LCNT, i2c_scl_count(I2C_INPUT_CLOCK_HZ, 5.7));
  reg_write(I2C_REG_FS_SCL_HCNT, i2c_scl_count(I2C_INPUT_CLOCK_HZ, 0.6));
  reg_write(I2C_REG_FS_SCL_LCNT, i2c_scl_count(I2C_INPUT_CLOCK_HZ, 1.3));
  reg_write(I2C_REG_HS_SCL_HCNT, i2c_scl_count(I2C_INPUT_CLOCK_HZ, 0.06));
  reg_write(I2C_REG_HS_SCL_LCNT, i2c_scl_count(I2C_INPUT_CLOCK_HZ, 0.16));
}

// ---- the state machine (interrupts masked) ------------------------------------

constexpr int CONTINUE = 1;
constexpr int WAIT = 0;

int complete(int status) {
  i2c_request *r = g_bus.current;
  (void)reg_read(I2C_REG_CLR_INTR);
  reg_write(I2C_REG_INTR_MASK, 0);
  g_bus.watchdog = 0;
  if (status == I2C_SUCCESS) {
    g_timeouts = 0;
  } else {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: i2c_operation_complete, status %d\n", status);
    logger_print(LOG_DEBUG,
                 "I2C_DRV_5631: dev_addr 0x%X, operation %d, sub_addr[0]=%X, sub_addr[1]=%X,"
                 "data_count %d,rem_bytes %d\n",
                 r->dev_addr, int(r->operation), r->sub_addr[0], r->sub_addr[1], int(r->count),
                 int(r->remaining));
    if (status == I2C_ERR_WATCHDOG && ++g_timeouts > I2C_TIMEOUT_LIMIT) {
      logger_print(LOG_DEBUG, "I2C_DRV_5631: i2c timeout count > 5, restart\n");
      system_exception(I2C_TIMEOUT_EXCEPTION);
    }
    controller_reset();
  }
  r->status = status;
  if (r->callback) {
    list_append(&g_completed, r);
    OS_INTERRUPT_POST_HISR(&g_irq);
  } else if (g_running) {
    list_append(&g_free_list, r);
  }
  g_bus.current = list_take(&g_pending);
  if (g_bus.current) {
    g_bus.state = I2C_START;
    return CONTINUE;
  }
  g_bus.state = I2C_IDLE;
  return WAIT;
}

int state_start() {
  i2c_request *r = g_bus.current;
  g_bus.cmds_to_issue = int32_t(r->count);
  g_bus.reads_outstanding = 0;
  r->remaining = int32_t(r->count);
  r->cursor = r->data;
  reg_write(I2C_REG_TAR, r->dev_addr >> 1);
  reg_write(I2C_REG_ENABLE, 1);
  (void)reg_read(I2C_REG_CLR_INTR);
  // Every sub-address byte goes out, most significant first.
  for (uint32_t i = 0; i < r->sub_addr_len; i++) reg_write(I2C_REG_DATA_CMD, r->sub_addr[i]);
  g_bus.state = r->operation == I2C_OP_GET ? I2C_READ : I2C_WRITE;
  g_bus.watchdog = I2C_WATCHDOG_TICKS;
  return CONTINUE;
}

int to_finish() {
  reg_write(I2C_REG_INTR_MASK, MASK_FINISH);
  g_bus.state = I2C_FINISH;
  return (reg_read(I2C_REG_RAW_INTR_STAT) & I2C_INTR_STOP_DET) ? CONTINUE : WAIT;
}

// Abort or early stop seen while data is still to move; -1 when neither.
int early_end() {
  uint32_t raw = reg_read(I2C_REG_RAW_INTR_STAT);
  if (raw & I2C_INTR_TX_ABRT) {
    (void)reg_read(I2C_REG_CLR_TX_ABRT);
    return complete(I2C_ERR_ABORT);
  }
  if (raw & I2C_INTR_STOP_DET) {
    (void)reg_read(I2C_REG_CLR_STOP_DET);
    return complete(I2C_ERR_EARLY_STOP);
  }
  return -1;
}

int state_write() {
  i2c_request *r = g_bus.current;
  while (g_bus.cmds_to_issue > 0 && (reg_read(I2C_REG_STATUS) & I2C_STATUS_TFNF)) {
    reg_write(I2C_REG_DATA_CMD, *r->cursor++);
    g_bus.cmds_to_issue--;
    r->remaining--;
  }
  if (g_bus.cmds_to_issue == 0) return to_finish();
  int ended = early_end();
  if (ended >= 0) return ended;
  reg_write(I2C_REG_TX_TL, TX_THRESHOLD);
  reg_write(I2C_REG_INTR_MASK, MASK_FINISH | I2C_INTR_TX_EMPTY);
  return WAIT;
}

int state_read() {
  i2c_request *r = g_bus.current;
  while (reg_read(I2C_REG_STATUS) & I2C_STATUS_RFNE) {
    uint8_t b = uint8_t(reg_read(I2C_REG_DATA_CMD));
    // A byte the driver did not ask for is dropped, never stored past the
    // caller's buffer.
    if (g_bus.reads_outstanding <= 0) continue;
    *r->cursor++ = b;
    g_bus.reads_outstanding--;
  }
  while (g_bus.cmds_to_issue > 0 && (reg_read(I2C_REG_STATUS) & I2C_STATUS_TFNF) &&
         g_bus.reads_outstanding < g_bus.rx_depth) {
    reg_write(I2C_REG_DATA_CMD, I2C_CMD_READ);
    g_bus.cmds_to_issue--;
    g_bus.reads_outstanding++;
  }
  r->remaining = g_bus.cmds_to_issue;
  if (g_bus.reads_outstanding == 0 && g_bus.cmds_to_issue == 0) return to_finish();
  int ended = early_end();
  if (ended >= 0) return ended;
  uint32_t mask = MASK_FINISH | I2C_INTR_RX_FULL;
  reg_write(I2C_REG_RX_TL, uint32_t(g_bus.reads_outstanding > 0 ? g_bus.reads_outstanding - 1 : 0));
  if (g_bus.cmds_to_issue > 0) {
    reg_write(I2C_REG_TX_TL, TX_THRESHOLD);
    mask |= I2C_INTR_TX_EMPTY;
  }
  reg_write(I2C_REG_INTR_MASK, mask);
  return WAIT;
}

int state_finish() {
  int status = I2C_SUCCESS;
  if (reg_read(I2C_REG_RAW_INTR_STAT) & I2C_INTR_TX_ABRT) {
    (void)reg_read(I2C_REG_CLR_TX_ABRT);
    status = I2C_ERR_ABORT;
  }
  (void)reg_read(I2C_REG_CLR_STOP_DET);
  return complete(status);
}

void run_state_machine() {
  if (g_bus.state == I2C_IDLE) {
    logger_print(LOG_DEBUG, "I2C_DRV: Unexpected entry to statemachine. INTSTAT %X\n",
                 reg_read(I2C_REG_INTR_STAT));
    return;
  }
  for (;;) {
    int more;
    switch (g_bus.state) {
      case I2C_START:
        more = state_start();
        break;
      case I2C_WRITE:
        more = state_write();
        break;
      case I2C_READ:
        more = state_read();
        break;
      case I2C_FINISH:
        more = state_finish();
        break;
      default:
        more = WAIT;
        break;
    }
    if (more != CONTINUE) return;
  }
}

// ---- interrupt, deferred handler, watchdog --------------------------------------

int i2c_isr(int, void *) {
  g_bus.watchdog = I2C_WATCHDOG_TICKS;
  run_state_machine();
  return 0;  // handled here; the deferred handler is posted by completions only
}

void i2c_dsr(int, void *) {
  for (;;) {
    i2c_request *r;
    {
      os_irq_guard masked;
      r = list_take(&g_completed);
    }
    if (!r) return;
    if (r->callback) r->callback(r);
    os_irq_guard masked;
    list_append(&g_free_list, r);
  }
}

// Runs every millisecond in the tick interrupt; the watchdog counts ticks
// of 10 ms.
void i2c_watchdog(uint32_t ms) {
  if (ms % WATCHDOG_MS_PER_TICK) return;
  os_irq_guard masked;
  if (g_bus.state == I2C_IDLE || g_bus.watchdog <= 0) return;
  if (--g_bus.watchdog > 0) return;
  logger_print(LOG_DEBUG, "I2C_DRV_5631: watchdog timeout\n");
  if (complete(I2C_ERR_WATCHDOG) == CONTINUE) {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: Queue after watchdog\n");
    run_state_machine();
  }
}

void wake_waiter(i2c_request *r) {
  *static_cast<int *>(r->arg2) = r->status;
  os_thread_resume(static_cast<os_thread *>(r->arg1));
}

// ---- requests ----------------------------------------------------------------

void fill(i2c_request *r, uint32_t dev_addr, uint32_t op, uint32_t sub_len, uint32_t sub_addr,
          int count, uint8_t *data) {
  r->dev_addr = dev_addr;
  r->operation = op;
  r->sub_addr_len = sub_len;
  memset(r->sub_addr, 0, sizeof r->sub_addr);
  for (uint32_t i = 0; i < sub_len; i++)
    r->sub_addr[i] = uint8_t(sub_addr >> (8 * (sub_len - 1 - i)));
  r->count = uint32_t(count);
  r->data = data;
  r->callback = nullptr;
  r->arg1 = r->arg2 = nullptr;
  r->status = 0;
  r->cursor = data;
  r->remaining = count;
}

// Starts a request or puts it behind the current one (interrupts masked).
void queue_request(i2c_request *r) {
  if (g_bus.state != I2C_IDLE) {
    list_append(&g_pending, r);
    return;
  }
  g_bus.state = I2C_START;
  g_bus.current = r;
  run_state_machine();
}

int polled_transfer(i2c_request *r) {
  {
    os_irq_guard masked;
    if (g_bus.state != I2C_IDLE) return I2C_ERR_BUSY;
    g_bus.current = r;
    g_bus.state = I2C_START;
  }
  for (;;) {
    {
      os_irq_guard masked;
      run_state_machine();
      if (g_bus.state == I2C_IDLE || g_bus.current != r) return r->status;
    }
    uint32_t deadline = fast_clk_deadline(g_poll_timeout);
    while (reg_read(I2C_REG_INTR_STAT) == 0) {
      if (fast_clk_expired(deadline)) {
        os_irq_guard masked;
        if (reg_read(I2C_REG_INTR_STAT) != 0) break;
        complete(I2C_ERR_POLL_TIMEOUT);
        return r->status;
      }
    }
  }
}

i2c_request *take_free() {
  os_irq_guard masked;
  return list_take(&g_free_list);
}

bool params_ok(uint32_t dev_addr, uint32_t sub_len, int count, const void *data, bool get) {
  if (dev_addr >= 256 || sub_len > I2C_SUB_ADDR_MAX || count < 0) return false;
  if (get ? (count <= 0 || !data) : (count > 0 && !data)) return false;
  // A write of nothing at all would put nothing on the bus and wait for a
  // stop that never comes.
  if (!get && count == 0 && sub_len == 0) return false;
  return true;
}

// The waiting calls in queued mode.
int queued_wait(const char *name, uint32_t dev_addr, uint32_t op, uint32_t sub_len,
                uint32_t sub_addr, int count, uint8_t *data) {
  os_thread *self = OS_THREAD_CURRENT_POINTER();
  if (!self) {
    if (op == I2C_OP_PUT)
      logger_print(LOG_DEBUG, "I2C_DRV_5631: %s, I2C_ERR_TASK_CONTEXT (dev_addr %X)\n", name,
                   dev_addr);
    else
      logger_print(LOG_DEBUG, "I2C_DRV_5631: %s, I2C_ERR_TASK_CONTEXT\n", name);
    return I2C_ERR_TASK_CONTEXT;
  }
  i2c_request *r = take_free();
  if (!r) {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: %s, I2C_ERR_BUSY\n", name);
    return I2C_ERR_BUSY;
  }
  int result = 0;
  fill(r, dev_addr, op, sub_len, sub_addr, count, data);
  r->callback = wake_waiter;
  r->arg1 = self;
  r->arg2 = &result;
  {
    os_irq_guard masked;
    queue_request(r);
  }
  OS_THREAD_SUSPEND(self);
  return result;
}

}  // namespace

uint32_t i2c_scl_count(uint32_t clock_hz, double time_us) {
  return uint32_t(double(clock_hz) * time_us / 1000000.0) + 1;
}

void i2c_initialise(int bus_count) {
  if (bus_count > 1)
    logger_print(LOG_DEBUG, "I2C_DRV_5631: Driver doesn't support bus count of %d\n", bus_count);
  if (g_initialised || g_running) return;
  os_interrupt_mask(I2C_CTRL_VECTOR);
  fast_clk_init();
  os_irq_guard masked;
  controller_reset();
  g_bus = i2c_bus{};
  g_bus.rx_depth = int32_t(((reg_read(I2C_REG_COMP_PARAM_1) >> 8) & 0xFF) + 1);
  list_init(&g_pending);
  list_init(&g_completed);
  list_init(&g_free_list);
  g_poll_timeout = I2C_POLL_TIMEOUT_US * fast_clk_counts_per_us();
  g_initialised = true;
}

int i2c_drv_start(int bus_count) {
  if (g_running) return I2C_SUCCESS;
  if (OS_CURRENT_CONTEXT() != OS_CONTEXT_THREAD) return I2C_ERR_TASK_CONTEXT;
  i2c_initialise(bus_count);
  i2c_request *pool = static_cast<i2c_request *>(os_mem_alloc(sizeof(i2c_request) * I2C_POOL_SIZE));
  if (!pool) {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: initialise_free_pool, I2C_ERR_MALLOC\n");
    return I2C_ERR_MALLOC;
  }
  memset(pool, 0, sizeof(i2c_request) * I2C_POOL_SIZE);
  {
    os_irq_guard masked;
    g_pool = pool;
    for (int i = 0; i < I2C_POOL_SIZE; i++) list_append(&g_free_list, &pool[i]);
  }
  OS_INTERRUPT_CREATE(&g_irq, "I2C", I2C_CTRL_VECTOR, I2C_IRQ_PRIORITY, i2c_isr, i2c_dsr, nullptr);
  os_interrupt_attach(&g_irq);
  os_interrupt_unmask(I2C_CTRL_VECTOR);
  timerfn_add_tick_callback(i2c_watchdog);
  g_running = true;
  return I2C_SUCCESS;
}

int i2c_put_wait(uint32_t dev_addr, uint32_t sub_addr_len, uint32_t sub_addr, int count,
                 const uint8_t *data) {
  if (!params_ok(dev_addr, sub_addr_len, count, data, false)) {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: i2c_put_wait, I2C_ERR_BADPARM\n");
    return I2C_ERR_BADPARM;
  }
  uint8_t *bytes = const_cast<uint8_t *>(data);  // only read for a put
  if (!g_running) {
    i2c_request r{};
    fill(&r, dev_addr, I2C_OP_PUT, sub_addr_len, sub_addr, count, bytes);
    return polled_transfer(&r);
  }
  return queued_wait("i2c_put_wait", dev_addr, I2C_OP_PUT, sub_addr_len, sub_addr, count, bytes);
}

int i2c_get_wait(uint32_t dev_addr, uint32_t sub_addr_len, uint32_t sub_addr, int count,
                 uint8_t *buffer) {
  if (!params_ok(dev_addr, sub_addr_len, count, buffer, true)) {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: i2c_get_wait, I2C_ERR_BADPARM\n");
    return I2C_ERR_BADPARM;
  }
  if (!g_running) {
    i2c_request r{};
    fill(&r, dev_addr, I2C_OP_GET, sub_addr_len, sub_addr, count, buffer);
    return polled_transfer(&r);
  }
  return queued_wait("i2c_get_wait", dev_addr, I2C_OP_GET, sub_addr_len, sub_addr, count, buffer);
}

int i2c_put_nowait(uint32_t dev_addr, uint32_t sub_addr_len, uint32_t sub_addr, int count,
                   const uint8_t *data, i2c_callback_fn callback, void *arg1, void *arg2) {
  if (!params_ok(dev_addr, sub_addr_len, count, data, false)) {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: i2c_put_nowait, I2C_ERR_BADPARM\n");
    return I2C_ERR_BADPARM;
  }
  uint8_t *bytes = const_cast<uint8_t *>(data);
  if (!g_running) {
    i2c_request r{};
    fill(&r, dev_addr, I2C_OP_PUT, sub_addr_len, sub_addr, count, bytes);
    int status = polled_transfer(&r);
    if (callback) {
      i2c_request temp = r;
      temp.callback = callback;
      temp.arg1 = arg1;
      temp.arg2 = arg2;
      temp.status = status;
      callback(&temp);
    }
    return status;
  }
  i2c_request *r = take_free();
  if (!r) {
    logger_print(LOG_DEBUG, "I2C_DRV_5631: i2c_put_nowait, I2C_ERR_BUSY\n");
    return I2C_ERR_BUSY;
  }
  fill(r, dev_addr, I2C_OP_PUT, sub_addr_len, sub_addr, count, bytes);
  r->callback = callback;
  r->arg1 = arg1;
  r->arg2 = arg2;
  os_irq_guard masked;
  queue_request(r);
  return I2C_SUCCESS;
}

int i2c_drv_running() { return g_running ? 1 : 0; }

int i2c_drv_free_requests() {
  os_irq_guard masked;
  return g_running ? list_count(&g_free_list) : 0;
}

int i2c_drv_timeout_count() {
  os_irq_guard masked;
  return g_timeouts;
}

void i2c_drv_reset_for_test() {
  if (g_running) {
    timerfn_remove_tick_callback(i2c_watchdog);
    os_interrupt_detach(&g_irq);
    os_interrupt_flush();
  }
  os_irq_guard masked;
  if (g_pool) os_mem_free(g_pool);
  g_pool = nullptr;
  g_running = false;
  g_initialised = false;
  g_timeouts = 0;
  g_bus = i2c_bus{};
}
