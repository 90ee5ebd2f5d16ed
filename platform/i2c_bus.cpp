// The simulated I2C bus: a table of attached chip models and the
// transaction log. g_lock guards g_devices, g_log and g_dropped, and is held
// while a device slot runs.
#include "platform/i2c_bus.h"

#include <stdio.h>
#include <string.h>

#include <deque>
#include <mutex>

namespace {

// Moves bytes between callers and attached chip models and records the outcome. The read and write
// calls all end in transfer, which finds the device row, calls its slot once per register and
// leaves at the first refusal. A row with address 0 is free, so callers' addresses are checked
// before a lookup, and detaching just overwrites the row with an empty one. The register file at
// the end is a ready-made device whose slots work on the i2c_regfile passed as context, with no
// lock of their own.
struct device {
  uint8_t address;  // 0: free row
  int reg_bytes;
  const i2c_device_ops *ops;
  void *context;
  char name[I2C_NAME_MAX + 1];
};

std::mutex g_lock;
device g_devices[I2C_BUS_DEVICES];
std::deque<i2c_bus_record> g_log;
uint32_t g_dropped;

bool address_ok(uint8_t address) { return address != 0 && (address & 1) == 0; }

// Returns the first match, so find(0) yields a free row. The caller must keep g_lock while it uses
// the pointer, because a detach clears the row.
device *find(uint8_t address) {
  for (device &d : g_devices)
    if (d.address == address) return &d;
  return nullptr;
}

void log_add(uint8_t address, bool is_write, uint32_t reg, uint8_t value, int status) {
  // Making room before the push keeps the size within I2C_BUS_LOG_MAX.
  if (g_log.size() >= size_t(I2C_BUS_LOG_MAX)) {
    g_log.pop_front();
    g_dropped++;
  }
  g_log.push_back({address, uint8_t(is_write ? 1 : 0), reg, value, status});
}

uint32_t reg_limit(const device *d) { return d->reg_bytes == 2 ? 0x10000u : 0x100u; }

// One transfer of length bytes; reads fill data, writes send it.
int transfer(uint8_t address, uint32_t reg, uint8_t *data, int length, bool is_write) {
  // A bad argument is turned away before the lock and leaves no log record.
  if (!address_ok(address) || data == nullptr || length < 1 || length > 256) return I2C_ERR_ARG;
  std::lock_guard<std::mutex> hold(g_lock);
  device *d = find(address);
  if (d == nullptr || reg >= reg_limit(d)) {
    // Nobody acknowledges the address (or the register pointer bytes).
    int status = d == nullptr ? I2C_ERR_NO_ACK : I2C_ERR_DATA_NAK;
    log_add(address, is_write, reg, 0, status);
    return status;
  }
  // Only the start register was checked above, and the run may pass the end: with one-byte
  // register numbers, 4 bytes from 0xFE go to 0xFE, 0xFF, 0x00 and 0x01.
  for (int i = 0; i < length; i++) {
    // The register pointer wraps within the chip's register space.
    uint32_t r = (reg + uint32_t(i)) % reg_limit(d);
    int refused;
    if (is_write)
      refused = d->ops->write ? d->ops->write(d->context, r, data[i]) : 1;
    else
      refused = d->ops->read ? d->ops->read(d->context, r, &data[i]) : 1;
    int status = refused ? I2C_ERR_DATA_NAK : I2C_OK;
    // A refused read logs 0, as the slot may not have filled the byte; a refused write logs the
    // byte that was offered.
    log_add(address, is_write, r, refused && !is_write ? 0 : data[i], status);
    // Bytes already written are not rolled back.
    if (refused) return status;
  }
  return I2C_OK;
}

}  // namespace

int i2c_bus_attach(uint8_t address, const char *name, const i2c_device_ops *ops, void *context,
                   int reg_bytes) {
  if (!address_ok(address) || ops == nullptr || (reg_bytes != 1 && reg_bytes != 2))
    return I2C_ERR_ARG;
  std::lock_guard<std::mutex> hold(g_lock);
  // A taken address is refused, not replaced, so a caller must detach the old device first.
  if (find(address) != nullptr) return I2C_ERR_IN_USE;
  device *row = find(0);
  if (row == nullptr) return I2C_ERR_IN_USE;
  row->address = address;
  row->reg_bytes = reg_bytes;
  row->ops = ops;
  row->context = context;
  // A name longer than I2C_NAME_MAX is cut and still terminated.
  snprintf(row->name, sizeof row->name, "%s", name ? name : "");
  return I2C_OK;
}

int i2c_bus_detach(uint8_t address) {
  // Without this check, address 0 would match a free row and be reported as detached.
  if (!address_ok(address)) return I2C_ERR_NO_ACK;
  std::lock_guard<std::mutex> hold(g_lock);
  device *d = find(address);
  if (d == nullptr) return I2C_ERR_NO_ACK;
  *d = device{};
  return I2C_OK;
}

void i2c_bus_detach_all() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (device &d : g_devices) d = device{};
}

int i2c_bus_present(uint8_t address) {
  if (!address_ok(address)) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  return find(address) != nullptr;
}

int i2c_bus_reg_bytes(uint8_t address) {
  if (!address_ok(address)) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  const device *d = find(address);
  return d ? d->reg_bytes : 0;
}

int i2c_bus_read(uint8_t address, uint32_t reg, uint8_t *data, int length) {
  return transfer(address, reg, data, length, false);
}

int i2c_bus_write(uint8_t address, uint32_t reg, const uint8_t *data, int length) {
  // The transfer only reads the bytes of a write.
  return transfer(address, reg, const_cast<uint8_t *>(data), length, true);
}

int i2c_bus_read_byte(uint8_t address, uint32_t reg, uint8_t *value) {
  return i2c_bus_read(address, reg, value, 1);
}

int i2c_bus_write_byte(uint8_t address, uint32_t reg, uint8_t value) {
  return i2c_bus_write(address, reg, &value, 1);
}

std::vector<i2c_bus_record> i2c_bus_log(int kind, uint8_t address) {
  std::lock_guard<std::mutex> hold(g_lock);
  // The records are copied so that the caller can walk them after the lock is released.
  std::vector<i2c_bus_record> out;
  for (const i2c_bus_record &r : g_log) {
    if (address != 0 && r.address != address) continue;
    if (kind == I2C_LOG_WRITES && !r.is_write) continue;
    if (kind == I2C_LOG_READS && r.is_write) continue;
    out.push_back(r);
  }
  return out;
}

void i2c_bus_log_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_log.clear();
  g_dropped = 0;
}

uint32_t i2c_bus_log_dropped() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_dropped;
}

// ---- generic register file ---------------------------------------------

namespace {

// The range test keeps a file attached with two-byte register numbers from indexing past its 256
// registers.
bool regfile_fails(const i2c_regfile *f, uint32_t reg) {
  return reg > 0xFF || (f->fail_reg >= 0 && uint32_t(f->fail_reg) == reg);
}

int regfile_read(void *context, uint32_t reg, uint8_t *value) {
  const i2c_regfile *f = static_cast<const i2c_regfile *>(context);
  if (regfile_fails(f, reg)) return 1;
  *value = f->regs[reg];
  return 0;
}

int regfile_write(void *context, uint32_t reg, uint8_t value) {
  i2c_regfile *f = static_cast<i2c_regfile *>(context);
  if (regfile_fails(f, reg)) return 1;
  // Register 0x13 is bit 3 of byte 2.
  if (f->read_only[reg / 8] & (1u << (reg % 8))) return 1;
  f->regs[reg] = value;
  return 0;
}

}  // namespace

const i2c_device_ops i2c_regfile_ops = {
    .read = regfile_read,
    .write = regfile_write,
};

void i2c_regfile_init(i2c_regfile *file, uint8_t fill) {
  memset(file->regs, fill, sizeof file->regs);
  memset(file->read_only, 0, sizeof file->read_only);
  // Zero would not do as the idle value, because it would make register 0 refuse access.
  file->fail_reg = -1;
}

// The bit stops writes through the device slot only; code that holds the struct can still set regs
// directly.
void i2c_regfile_set_read_only(i2c_regfile *file, uint8_t reg) {
  file->read_only[reg / 8] |= uint8_t(1u << (reg % 8));
}
