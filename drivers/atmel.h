// The AVR supervisor link (`ATMEL`): register read, write and
// read-modify-write over SPI bus 0, device 0; the event interrupt on SoC
// line 33 and its two callback lists; the event task ATMEL that reads the
// event register and hands it to the other board drivers; the boot-loader
// channel with its task BOOTL; programming and erasing the AVR's
// application through its serial boot loader; the console commands.
//
// States: uninitialised -> normal (atmel_initialise) <-> loader (erase or
// programming: the register interface answers -2, and the interrupt feeds
// the boot-loader channel instead of the interrupt-level callbacks; the
// event task's path stays as it is). A programming that succeeds ends
// with the AVR restarting its application, which removes the system's
// power.
//
// Register encoding on the bus (one command byte, one data byte):
//   read r (0-63)          0x80 | r                           byte read back
//   write r (0-31), v      0xC0 | r | ((v & 0x80) >> 2)       v & 0x7F
//   boot-loader byte b     no command byte                    b
//
// Locks: "atmel_sem" serialises read-modify-write cycles; both callback
// lists and the boot-loader ring are changed with interrupts masked.
// Interrupt-level callbacks run in the deferred handler, event-register
// callbacks in the ATMEL task.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int ATMEL_SPI_DEVICE = 0;
constexpr int ATMEL_IRQ_LINE = 33;
constexpr int ATMEL_READ_REGS = 64;   // registers 0-63 read
constexpr int ATMEL_WRITE_REGS = 32;  // registers 0-31 take writes
constexpr int ATMEL_CALLBACKS = 2;
constexpr int ATMEL_RING_SIZE = 256;
constexpr uint32_t ATMEL_STACK = 16384;
constexpr int ATMEL_PRIORITY = 10;
constexpr uint32_t ATMEL_APP_AREA = 14336;  // bytes of the AVR's application area
constexpr uint32_t ATMEL_PAGE_BYTES = 128;
constexpr int ATMEL_ENGINEERING_MODE = 4;  // the safe-mode value of engineering mode

// Register numbers.
constexpr int CTRL_ALM_REG = 0;
constexpr int CTRL_PWR_REG = 1;
constexpr int INT_REG = 2;
constexpr int ALM_ENA_REG = 3;
constexpr int ALM_CHANGED_REG = 4;
constexpr int ALM_TAMPER_REG = 5;
constexpr int ALM_ALARM_REG = 6;
constexpr int ALM_THR1_REG = 7;
constexpr int ALM_THR2_REG = 8;
constexpr int ALM_THR3_REG = 9;
constexpr int VDCIN_REG = 10;
constexpr int VDCINL_THR_REG = 11;
constexpr int VDCINH_THR_REG = 12;
constexpr int VDCIGN_THR_REG = 13;
constexpr int IR_ADDR_REG = 14;
constexpr int IR_CMD_REG = 15;
constexpr int WDOG_THR_REG = 16;
constexpr int FEATURES_REG = 17;
constexpr int MOTION_X_REG = 18;
constexpr int MOTION_Y_REG = 19;
constexpr int MOTION_Z_REG = 20;
constexpr int RXCNT_REG = 26;
constexpr int RXDATA_REG = 27;
constexpr int GPS_THR_REG = 29;
constexpr int PROD_CODE1_REG = 32;
constexpr int PROD_CODE2_REG = 33;
constexpr int MAJOR_REG = 34;
constexpr int MINOR_REG = 35;
constexpr int BUILD_REG = 36;
constexpr int ALM0_REG = 37;
constexpr int ALM1_REG = 38;
constexpr int ALM2_REG = 39;
constexpr int TEMP_HIGH_REG = 40;
constexpr int TEMP_LOW_REG = 41;
constexpr int SPEED_LOW_REG = 42;
constexpr int SPEED_HIGH_REG = 43;
constexpr int BOOTCODE_REG = 45;
constexpr int LASTBOOTCODE_REG = 46;
constexpr int RESETCNT_REG = 47;
constexpr int PWR_REASON_REG = 48;
constexpr int ATMEL_DUMP_REGS = 54;  // AVR_REGS reads 0-53

constexpr uint8_t CTRL_ALM_BOOTLOADER = 0x20;
constexpr uint8_t CTRL_WDOG = 0x08;
constexpr uint8_t CTRL_EVENT_IRQ = 0x10;
constexpr uint8_t INT_IR_CODE = 0x10;

// 0 and the byte; -2 while the loader runs; -1 outside thread context, for
// a register out of range, or when the bus read fails.
int atmel_read_reg(int reg, uint8_t *out);
// As atmel_read_reg; registers above 31 are refused (-1).
int atmel_write_reg(int reg, uint8_t value);
// Under "atmel_sem": new = set | (old & ~clear). 0, -2 while the loader
// runs, -1 before start-up, outside a thread, or when a bus access fails
// (a failed read writes nothing).
int atmel_rmw_reg(int reg, uint8_t clear, uint8_t set);

typedef void (*atmel_isr_callback)(int context);
typedef void (*atmel_int_callback)(int int_reg);
// Appends to a list; 0, or 1 when it already holds ATMEL_CALLBACKS.
int atmel_attach_isr_callback(atmel_isr_callback fn);
int atmel_attach_int_callback(atmel_int_callback fn);

// Tests: empties both callback lists.
void atmel_callbacks_clear_for_test();

// Start-up, once (a second call returns at once).
void atmel_initialise();
int atmel_initialised();
// Non-zero while the AVR is being programmed (the power manager asks).
int atmel_programming_in_progress();

// One byte to the boot loader; on failure prints "Atmel: bootl_put (status
// %d)\r\n" to out and returns the status.
int bootl_put(uint8_t byte, FILE *out);
// The boot-loader receive ring: bytes held, the next byte (0 when empty),
// and emptying it.
int atmel_bootl_count();
uint8_t atmel_bootl_get();
void atmel_bootl_flush();

// Programs the AVR's application from the file at path (engineering mode
// only; the image must hold 1 to ATMEL_APP_AREA bytes). 0 when the AVR was
// told to start the new application, -1 otherwise. Reports go to out.
int atmel_flash_application(const char *path, FILE *out);
// Erases the AVR's application (engineering mode only). 0 when the erase
// was answered, -1 otherwise.
int atmel_run_bootloader(FILE *out);

// Timing of the loader sequences. The AVR needs one tick after each data
// byte and the waits below; tests shorten them.
struct atmel_loader_timing {
  int byte_ticks = 1;
  int short_ms = 100;  // the 100 ms waits
  int reply_ms = 200;  // the wait for the identifier
  int long_ms = 1000;  // the 1 s waits
};
extern atmel_loader_timing atmel_timing;
