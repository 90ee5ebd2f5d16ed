// Register model of the SoC's I2C master controller (a DesignWare-style
// block at 0x0012AC00, interrupt vector 23) over the simulated bus of
// platform/i2c_bus.h.
//
// Registers (32-bit, offsets from the base):
//   0x00 control          0x04 target address (7 bits)
//   0x10 data / command   write: byte to send, or 0x100 = read one byte;
//                         read: next received byte
//   0x14-0x28 SCL counts  kept, not used
//   0x2C interrupt status (raw & mask)   0x30 interrupt mask
//   0x34 raw interrupt status            0x38 / 0x3C receive / transmit threshold
//   0x40 read: clear all  0x54 read: clear transmit abort
//   0x60 read: clear stop detected       0x6C enable (bit 0)
//   0x70 status: bit 1 transmit FIFO not full, bit 3 receive FIFO not empty
//   0x74 / 0x78 transmit / receive FIFO level
//   0xF4 component parameters: bits 8-15 receive depth - 1, 16-23 transmit depth - 1
// Interrupt bits: 2 receive FIFO above threshold, 4 transmit FIFO at or
// below threshold, 6 transmit abort, 9 stop detected.
//
// The bus runs infinitely fast: the model's engine thread takes the
// commands out of the transmit FIFO as soon as the driver leaves the
// registers alone (it runs with interrupts masked, so a burst the driver
// pushes with interrupts masked goes out whole). The first command of a
// transfer sends START and the address; a change of direction sends a
// repeated START. The first bytes written after a START are the device's
// register pointer (as many as the device takes, most significant first);
// the rest are data. An empty transmit FIFO ends the transfer with STOP,
// unless the driver has the transmit-empty interrupt enabled: then it is
// refilling, and the bus is held.
//
// A device that does not acknowledge its address or a byte aborts the
// transfer: the transmit FIFO is flushed (and further commands dropped)
// until the abort is cleared, and STOP follows. The engine raises vector 23
// whenever the masked status is non-zero; the interrupt controller refuses
// it while the vector is masked (the polled mode of the driver).
//
// Every START, byte and STOP is kept in a wire log for tests.
//
// Locks: the model's mutex guards its registers, FIFOs and log; the engine
// takes the kernel's interrupt mask first and the mutex second, as the
// driver's masked code does when it touches a register.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t I2C_CTRL_BASE = 0x0012AC00;
constexpr uint32_t I2C_CTRL_SIZE = 0x100;
constexpr int I2C_CTRL_VECTOR = 23;
constexpr int I2C_CTRL_TX_DEPTH = 16;
constexpr int I2C_CTRL_RX_DEPTH = 16;

constexpr uint32_t I2C_REG_CON = 0x00;
constexpr uint32_t I2C_REG_TAR = 0x04;
constexpr uint32_t I2C_REG_DATA_CMD = 0x10;
constexpr uint32_t I2C_REG_SS_SCL_HCNT = 0x14;
constexpr uint32_t I2C_REG_SS_SCL_LCNT = 0x18;
constexpr uint32_t I2C_REG_FS_SCL_HCNT = 0x1C;
constexpr uint32_t I2C_REG_FS_SCL_LCNT = 0x20;
constexpr uint32_t I2C_REG_HS_SCL_HCNT = 0x24;
constexpr uint32_t I2C_REG_HS_SCL_LCNT = 0x28;
constexpr uint32_t I2C_REG_INTR_STAT = 0x2C;
constexpr uint32_t I2C_REG_INTR_MASK = 0x30;
constexpr uint32_t I2C_REG_RAW_INTR_STAT = 0x34;
constexpr uint32_t I2C_REG_RX_TL = 0x38;
constexpr uint32_t I2C_REG_TX_TL = 0x3C;
constexpr uint32_t I2C_REG_CLR_INTR = 0x40;
constexpr uint32_t I2C_REG_CLR_TX_ABRT = 0x54;
constexpr uint32_t I2C_REG_CLR_STOP_DET = 0x60;
constexpr uint32_t I2C_REG_ENABLE = 0x6C;
constexpr uint32_t I2C_REG_STATUS = 0x70;
constexpr uint32_t I2C_REG_TXFLR = 0x74;
constexpr uint32_t I2C_REG_RXFLR = 0x78;
constexpr uint32_t I2C_REG_COMP_PARAM_1 = 0xF4;

constexpr uint32_t I2C_INTR_RX_FULL = 1u << 2;
constexpr uint32_t I2C_INTR_TX_EMPTY = 1u << 4;
constexpr uint32_t I2C_INTR_TX_ABRT = 1u << 6;
constexpr uint32_t I2C_INTR_STOP_DET = 1u << 9;
constexpr uint32_t I2C_STATUS_TFNF = 1u << 1;
constexpr uint32_t I2C_STATUS_RFNE = 1u << 3;
constexpr uint32_t I2C_CMD_READ = 0x100;

// Maps the controller into the register space and starts its engine
// (once; later calls reset the controller's state only). 0 or -1.
int i2c_ctrl_model_start();
// Back to the reset state: registers, FIFOs, the wire log, the fault
// settings (tests).
void i2c_ctrl_model_reset();

// Fault setting: a dead controller takes commands but never moves them,
// so no transfer ends and no interrupt comes (time-out tests).
void i2c_ctrl_model_set_dead(int dead);

// One event on the wire.
enum i2c_wire_kind {
  I2C_WIRE_START,     // value: the 8-bit address byte (bit 0 = read)
  I2C_WIRE_WRITE,     // value: a byte the master sent, acknowledged
  I2C_WIRE_READ,      // value: a byte the device sent
  I2C_WIRE_NAK,       // value: the address or byte that was not acknowledged
  I2C_WIRE_STOP,
};
struct i2c_wire_record {
  i2c_wire_kind kind;
  uint32_t value;
};
std::vector<i2c_wire_record> i2c_ctrl_model_wire_log();
void i2c_ctrl_model_wire_log_clear();
// Transfers the engine has finished (each ended by STOP).
uint32_t i2c_ctrl_model_transfers();
