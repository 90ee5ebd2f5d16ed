// The I2C controller model: registers, FIFOs, the engine thread that plays
// the bus, and the wire log. g_lock guards every field of g_ctrl; the engine
// holds the kernel's interrupt mask around its passes (see the header).
#include "platform/i2c_ctrl_model.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/os/os.h"
#include "platform/i2c_bus.h"
#include "platform/kernel.h"
#include "platform/soc_mmio.h"

namespace {

constexpr size_t WIRE_LOG_MAX = 4096;

struct controller {
  uint32_t regs[I2C_CTRL_SIZE / 4];  // plain registers (control, target, counts, thresholds, mask)
  uint32_t raw;                      // latched raw interrupt bits (abort, stop)
  uint32_t enabled;
  std::deque<uint32_t> tx;  // commands: a byte, or I2C_CMD_READ
  std::deque<uint8_t> rx;
  // The transfer on the wire.
  bool active;
  bool reading;
  uint8_t address;  // 8-bit write address
  int reg_bytes;
  int pointer_seen;  // register pointer bytes of this write phase
  uint32_t pointer;
  bool dead;
  uint32_t transfers;
  std::deque<i2c_wire_record> wire;
};

std::mutex g_lock;
std::condition_variable g_kick;
bool g_kicked = false;
controller g_ctrl;
bool g_started = false;

void wire_add(controller &c, i2c_wire_kind kind, uint32_t value) {
  if (c.wire.size() >= WIRE_LOG_MAX) c.wire.pop_front();
  c.wire.push_back({kind, value});
}

void reset_locked(controller &c) {
  c = controller{};
  c.regs[I2C_REG_TX_TL / 4] = 0;
  c.regs[I2C_REG_RX_TL / 4] = 0;
}

uint32_t raw_status(const controller &c) {
  uint32_t raw = c.raw;
  if (c.rx.size() > c.regs[I2C_REG_RX_TL / 4]) raw |= I2C_INTR_RX_FULL;
  if (c.tx.size() <= c.regs[I2C_REG_TX_TL / 4]) raw |= I2C_INTR_TX_EMPTY;
  return raw;
}

uint32_t masked_status(const controller &c) { return raw_status(c) & c.regs[I2C_REG_INTR_MASK / 4]; }

void stop(controller &c) {
  c.active = false;
  c.raw |= I2C_INTR_STOP_DET;
  c.transfers++;
  wire_add(c, I2C_WIRE_STOP, 0);
}

void abort_transfer(controller &c, uint32_t value) {
  wire_add(c, I2C_WIRE_NAK, value);
  c.raw |= I2C_INTR_TX_ABRT;
  c.tx.clear();
  stop(c);
}

// Runs the commands the FIFO holds; stops early only when the receive FIFO
// is full (the bus is then held until the driver reads).
void run_commands(controller &c) {
  while (!c.tx.empty() && c.enabled && !c.dead) {
    if (c.raw & I2C_INTR_TX_ABRT) {
      c.tx.clear();
      break;
    }
    uint32_t cmd = c.tx.front();
    bool read = (cmd & I2C_CMD_READ) != 0;
    if (read && c.rx.size() >= size_t(I2C_CTRL_RX_DEPTH)) break;
    if (!c.active || read != c.reading) {
      uint8_t address = uint8_t((c.regs[I2C_REG_TAR / 4] & 0x7F) << 1);
      c.active = true;
      c.reading = read;
      c.address = address;
      wire_add(c, I2C_WIRE_START, address | (read ? 1u : 0u));
      c.reg_bytes = i2c_bus_reg_bytes(address);
      if (c.reg_bytes == 0) {
        abort_transfer(c, address | (read ? 1u : 0u));
        continue;
      }
      // A write phase starts a new register pointer; a read goes on from
      // the pointer the device keeps.
      if (!read) c.pointer_seen = 0;
    }
    c.tx.pop_front();
    uint32_t limit = c.reg_bytes == 2 ? 0x10000u : 0x100u;
    if (read) {
      uint8_t b = 0;
      if (i2c_bus_read_byte(c.address, c.pointer, &b) != I2C_OK) {
        abort_transfer(c, c.pointer);
        continue;
      }
      c.pointer = (c.pointer + 1) % limit;
      c.rx.push_back(b);
      wire_add(c, I2C_WIRE_READ, b);
      continue;
    }
    uint8_t b = uint8_t(cmd);
    if (c.pointer_seen < c.reg_bytes) {
      c.pointer = c.pointer_seen == 0 ? b : ((c.pointer << 8) | b) % limit;
      c.pointer_seen++;
      wire_add(c, I2C_WIRE_WRITE, b);
      continue;
    }
    if (i2c_bus_write_byte(c.address, c.pointer, b) != I2C_OK) {
      abort_transfer(c, b);
      continue;
    }
    c.pointer = (c.pointer + 1) % limit;
    wire_add(c, I2C_WIRE_WRITE, b);
  }
  bool holding = (c.regs[I2C_REG_INTR_MASK / 4] & I2C_INTR_TX_EMPTY) != 0;
  if (c.active && c.tx.empty() && !holding && !c.dead) stop(c);
}

void kick_locked() {
  g_kicked = true;
  g_kick.notify_one();
}

uint32_t reg_read(void *, uint32_t offset, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  controller &c = g_ctrl;
  offset &= ~3u;
  switch (offset) {
    case I2C_REG_DATA_CMD: {
      if (c.rx.empty()) return 0;
      uint8_t b = c.rx.front();
      c.rx.pop_front();
      kick_locked();
      return b;
    }
    case I2C_REG_INTR_STAT:
      return masked_status(c);
    case I2C_REG_RAW_INTR_STAT:
      return raw_status(c);
    case I2C_REG_CLR_INTR:
      c.raw = 0;
      kick_locked();
      return 0;
    case I2C_REG_CLR_TX_ABRT:
      c.raw &= ~I2C_INTR_TX_ABRT;
      kick_locked();
      return 0;
    case I2C_REG_CLR_STOP_DET:
      c.raw &= ~I2C_INTR_STOP_DET;
      kick_locked();
      return 0;
    case I2C_REG_ENABLE:
      return c.enabled;
    case I2C_REG_STATUS:
      return (c.tx.size() < size_t(I2C_CTRL_TX_DEPTH) ? I2C_STATUS_TFNF : 0) |
             (c.rx.empty() ? 0 : I2C_STATUS_RFNE);
    case I2C_REG_TXFLR:
      return uint32_t(c.tx.size());
    case I2C_REG_RXFLR:
      return uint32_t(c.rx.size());
    case I2C_REG_COMP_PARAM_1:
      return uint32_t(I2C_CTRL_RX_DEPTH - 1) << 8 | uint32_t(I2C_CTRL_TX_DEPTH - 1) << 16;
    default:
      return offset < I2C_CTRL_SIZE ? c.regs[offset / 4] : 0;
  }
}

void reg_write(void *, uint32_t offset, uint32_t value, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  controller &c = g_ctrl;
  offset &= ~3u;
  switch (offset) {
    case I2C_REG_DATA_CMD:
      // Commands are dropped while disabled, while an abort is latched and
      // when the FIFO is full, as the hardware does.
      if (c.enabled && !(c.raw & I2C_INTR_TX_ABRT) && c.tx.size() < size_t(I2C_CTRL_TX_DEPTH))
        c.tx.push_back(value & 0x1FF);
      break;
    case I2C_REG_ENABLE:
      c.enabled = value & 1;
      if (!c.enabled) {
        // Disabling flushes the FIFOs and drops the transfer.
        c.tx.clear();
        c.rx.clear();
        c.active = false;
      }
      break;
    case I2C_REG_INTR_STAT:
    case I2C_REG_RAW_INTR_STAT:
    case I2C_REG_STATUS:
    case I2C_REG_COMP_PARAM_1:
      return;  // read only
    default:
      if (offset < I2C_CTRL_SIZE) c.regs[offset / 4] = value;
      break;
  }
  kick_locked();
}

const soc_mmio_ops g_ops = {
    .read = reg_read,
    .write = reg_write,
};

// One pass: run the bus, then raise the vector when the masked status asks.
void engine_pass() {
  uint32_t masked;
  {
    uint32_t m = kernel::irq_disable();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      run_commands(g_ctrl);
      masked = g_ctrl.dead ? 0 : masked_status(g_ctrl);
    }
    kernel::irq_restore(m);
  }
  if (masked) os_interrupt_raise(I2C_CTRL_VECTOR);
}

void *engine_main(void *) {
  pthread_setname_np(pthread_self(), "I2C_CTRL");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(g_lock);
      g_kick.wait(hold, [] { return g_kicked; });
      g_kicked = false;
    }
    engine_pass();
  }
  return nullptr;
}

}  // namespace

int i2c_ctrl_model_start() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    reset_locked(g_ctrl);
    if (g_started) return 0;
    g_started = true;
  }
  if (soc_mmio_map(I2C_CTRL_BASE, I2C_CTRL_SIZE, &g_ops, nullptr) != 0) return -1;
  pthread_t t;
  if (pthread_create(&t, nullptr, engine_main, nullptr) != 0) return -1;
  pthread_detach(t);
  return 0;
}

void i2c_ctrl_model_reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  reset_locked(g_ctrl);
}

void i2c_ctrl_model_set_dead(int dead) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_ctrl.dead = dead != 0;
  kick_locked();
}

std::vector<i2c_wire_record> i2c_ctrl_model_wire_log() {
  std::lock_guard<std::mutex> hold(g_lock);
  return std::vector<i2c_wire_record>(g_ctrl.wire.begin(), g_ctrl.wire.end());
}

void i2c_ctrl_model_wire_log_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_ctrl.wire.clear();
}

uint32_t i2c_ctrl_model_transfers() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_ctrl.transfers;
}
