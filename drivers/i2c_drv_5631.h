// Driver of the SoC's I2C master controller: every chip on the board's
// I2C bus is reached through the waiting calls i2c_put_wait and
// i2c_get_wait, the queued i2c_put_nowait, and the two start-up calls.
//
// States of the driver: not initialised -> polled (i2c_initialise, the
// first start-up stage: transfers run by polling in the caller's context)
// -> queued (i2c_drv_start, a later stage: transfers wait in a queue and
// run on the controller's interrupt, completing through the deferred
// handler). There is no way back.
//
// States of the bus (the state machine): I2C_IDLE -> I2C_START (a request
// became current) -> I2C_WRITE or I2C_READ (data moves) -> I2C_FINISH
// (waiting for stop or abort) -> completion, after which the next pending
// request starts or the bus goes I2C_IDLE. The state machine runs in the
// interrupt handler, in the watchdog (tick callback), in the queueing call
// when the bus was idle and, in polled mode, in the caller.
//
// Locking: the request lists, the bus record and the controller registers
// are changed only with interrupts masked; callbacks run in the deferred
// handler, unmasked, and must not block.
#pragma once

#include <cstdint>

// Results of the entry points and statuses of requests.
constexpr int I2C_SUCCESS = 0;
constexpr int I2C_ERR_WATCHDOG = 1;      // no controller interrupt for 200 ms
constexpr int I2C_ERR_BUSY = 2;          // no free request, or the bus busy (polled)
constexpr int I2C_ERR_BADPARM = 3;       // bad address, count, sub-address or buffer
constexpr int I2C_ERR_TASK_CONTEXT = 4;  // a waiting call outside a thread
constexpr int I2C_ERR_MALLOC = 5;        // the request pool cannot be allocated
constexpr int I2C_ERR_ABORT = 6;         // no acknowledge, or arbitration lost
constexpr int I2C_ERR_POLL_TIMEOUT = 7;  // polled: no controller event within 20 ms
constexpr int I2C_ERR_EARLY_STOP = 8;    // stop before the transfer was complete

constexpr int I2C_POOL_SIZE = 32;
constexpr int I2C_SUB_ADDR_MAX = 4;
constexpr int I2C_WATCHDOG_TICKS = 20;  // ticks of 10 ms
constexpr int I2C_TIMEOUT_LIMIT = 5;    // consecutive watchdog time-outs before the exception
constexpr uint32_t I2C_TIMEOUT_EXCEPTION = 0x2000;
constexpr int I2C_IRQ_PRIORITY = 1;
constexpr uint32_t I2C_CONTROL_RESET = 0x63;  // master, standard speed, restart, slave off
constexpr uint32_t I2C_INPUT_CLOCK_HZ = 48000000;
constexpr uint32_t I2C_POLL_TIMEOUT_US = 20000;

// Bus states.
enum i2c_bus_state { I2C_IDLE = 0, I2C_START = 1, I2C_WRITE = 2, I2C_READ = 3, I2C_FINISH = 4 };

constexpr uint32_t I2C_OP_PUT = 0;
constexpr uint32_t I2C_OP_GET = 1;

struct i2c_request;
typedef void (*i2c_callback_fn)(i2c_request *request);

// One transfer request (the pool holds I2C_POOL_SIZE of them).
struct i2c_request {
  uint32_t dev_addr;      // 8-bit write address; bits above 7 select the bus and must be 0
  uint32_t operation;     // I2C_OP_PUT or I2C_OP_GET
  uint32_t sub_addr_len;  // 0-4
  uint8_t sub_addr[I2C_SUB_ADDR_MAX];  // most significant byte first
  uint32_t count;
  uint8_t *data;
  i2c_callback_fn callback;  // may be empty
  void *arg1;                // the waiting calls: the waiting thread
  void *arg2;                // the waiting calls: their result word
  int32_t status;
  i2c_request *next;
  i2c_request *prev;
  uint8_t *cursor;
  int32_t remaining;  // "rem_bytes"
};

// First start-up stage: the controller in polled mode (bus_count 1).
void i2c_initialise(int bus_count);
// Later stage: the request pool, the interrupt and the watchdog; queued
// mode from here on. 0, I2C_ERR_TASK_CONTEXT or I2C_ERR_MALLOC.
int i2c_drv_start(int bus_count);

// Writes the sub-address bytes, then count bytes of data, as one transfer.
int i2c_put_wait(uint32_t dev_addr, uint32_t sub_addr_len, uint32_t sub_addr, int count,
                 const uint8_t *data);
// Writes the sub-address bytes, then reads count bytes (repeated start).
int i2c_get_wait(uint32_t dev_addr, uint32_t sub_addr_len, uint32_t sub_addr, int count,
                 uint8_t *buffer);
// Queues a write; the callback runs in the deferred handler (polled mode:
// before the call returns). data must stay valid until then.
int i2c_put_nowait(uint32_t dev_addr, uint32_t sub_addr_len, uint32_t sub_addr, int count,
                   const uint8_t *data, i2c_callback_fn callback, void *arg1, void *arg2);

// Diagnostics and tests.
int i2c_drv_running();
int i2c_drv_free_requests();
int i2c_drv_timeout_count();
// The SCL counts the reset programs: count = clock x time / 1e6 + 1.
uint32_t i2c_scl_count(uint32_t clock_hz, double time_us);
// Tests: the driver back to "not initialised" (only while the bus is idle).
void i2c_drv_reset_for_test();
