// Stand-in for the board's I2C bus: the chips on it (video decoders, the
// video mux, later the EEPROM and the RTC) are register models attached at
// their 8-bit bus address (the write address: bit 0, the read/write bit,
// is clear). A transfer addresses one device and a run of consecutive
// registers; the bus calls the device's read or write slot once per byte,
// with the register number advancing as a real chip's register pointer
// does. A device that is not attached does not acknowledge its address.
//
// Every byte transferred, and every transfer that was not acknowledged, is
// kept in a bounded transaction log (oldest records dropped first), so
// tests can check what the system sent to a chip and in which order.
//
// One lock guards the device table and the log, and is held while a
// device's slot runs: transfers never overlap, as on a real bus. A device
// slot must therefore not start a bus transfer itself.
#pragma once

#include <cstdint>
#include <vector>

// Results of the bus calls.
constexpr int I2C_OK = 0;
constexpr int I2C_ERR_NO_ACK = -1;    // no device answered the address
constexpr int I2C_ERR_DATA_NAK = -2;  // the device refused a register or byte
constexpr int I2C_ERR_ARG = -3;       // bad address, length or buffer
constexpr int I2C_ERR_IN_USE = -4;    // attach: the address is taken or the table full

constexpr int I2C_BUS_DEVICES = 32;    // devices attached at one time
constexpr int I2C_BUS_LOG_MAX = 8192;  // transaction records kept
constexpr int I2C_NAME_MAX = 15;

// One chip model. Slots run with the bus lock held.
struct i2c_device_ops {
  // Reads register reg into *value; 0, or non-zero to refuse (the bus then
  // answers I2C_ERR_DATA_NAK). May be empty: the device refuses reads.
  int (*read)(void *context, uint32_t reg, uint8_t *value);
  // Writes value into register reg; 0, or non-zero to refuse. May be
  // empty: the device refuses writes.
  int (*write)(void *context, uint32_t reg, uint8_t value);
};

// Attaches a device at address (even, not 0) with 1 or 2 bytes of register
// number (2 for large EEPROMs: registers 0-65535). The ops table and the
// context must outlive the attachment. 0, I2C_ERR_ARG or I2C_ERR_IN_USE.
int i2c_bus_attach(uint8_t address, const char *name, const i2c_device_ops *ops, void *context,
                   int reg_bytes);
// Detaches the device at address; 0, or I2C_ERR_NO_ACK when none is there.
int i2c_bus_detach(uint8_t address);
// Detaches every device (tests and a fresh board set-up).
void i2c_bus_detach_all();
// 1 when a device is attached at address.
int i2c_bus_present(uint8_t address);
// Bytes of register number the device at address takes (1 or 2), or 0
// when none is attached. A bus controller model uses it to tell the
// register pointer bytes of a write from its data bytes.
int i2c_bus_reg_bytes(uint8_t address);

// Reads length (1-256) consecutive registers from reg on. I2C_OK, or the
// first error; on a refused byte the bytes before it are in data.
int i2c_bus_read(uint8_t address, uint32_t reg, uint8_t *data, int length);
// Writes length (1-256) bytes into consecutive registers from reg on;
// stops at the first refused byte. I2C_OK or the first error.
int i2c_bus_write(uint8_t address, uint32_t reg, const uint8_t *data, int length);
int i2c_bus_read_byte(uint8_t address, uint32_t reg, uint8_t *value);
int i2c_bus_write_byte(uint8_t address, uint32_t reg, uint8_t value);

// One record of the transaction log: one byte, or one transfer that was
// refused before any byte (then value is 0).
struct i2c_bus_record {
  uint8_t address;
  uint8_t is_write;  // 1 write, 0 read
  uint32_t reg;
  uint8_t value;
  int status;  // I2C_OK or the error of this byte
};

// Kind filter of i2c_bus_log.
constexpr int I2C_LOG_ALL = 0;
constexpr int I2C_LOG_WRITES = 1;
constexpr int I2C_LOG_READS = 2;

// The records kept, oldest first; address 0 selects every device.
std::vector<i2c_bus_record> i2c_bus_log(int kind = I2C_LOG_ALL, uint8_t address = 0);
void i2c_bus_log_clear();
// Records dropped because the log was full, since the last clear.
uint32_t i2c_bus_log_dropped();

// A generic register file device: 256 byte registers, a bitmap of read-only
// ones and one register that can be made to refuse access (fault tests).
struct i2c_regfile {
  uint8_t regs[256];
  uint8_t read_only[32];  // bit (r & 7) of byte r / 8: register r refuses writes
  int fail_reg;           // register that refuses reads and writes; -1 none
};
extern const i2c_device_ops i2c_regfile_ops;
// All registers fill, all writable, no failing register.
void i2c_regfile_init(i2c_regfile *file, uint8_t fill);
void i2c_regfile_set_read_only(i2c_regfile *file, uint8_t reg);
