// The I2C master driver against the simulated controller and bus: the
// bytes on the wire, acknowledge failures, long reads, both modes, the
// request pool, the watchdog and the polled time-out.
#include "drivers/i2c_drv_5631.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/os/os_assert.h"
#include "platform/i2c_bus.h"
#include "platform/soc_mmio.h"
#include "tests/drivers/drivers_test_util.h"

namespace {

constexpr uint8_t DEV = 0xA0;     // 1 byte of register number
constexpr uint8_t EEPROM = 0xA2;  // 2 bytes of register number
constexpr uint8_t ABSENT = 0xB0;

class I2cDrv : public ::testing::TestWithParam<bool> {
 protected:
  i2c_regfile regs{};
  i2c_regfile eeprom{};

  void SetUp() override {
    drivers_test_power_on();
    i2c_drv_reset_for_test();
    i2c_bus_detach_all();
    i2c_regfile_init(&regs, 0);
    for (int i = 0; i < 256; i++) regs.regs[i] = uint8_t(i ^ 0x5A);
    i2c_regfile_init(&eeprom, 0xFF);
    ASSERT_EQ(i2c_bus_attach(DEV, "dev", &i2c_regfile_ops, &regs, 1), I2C_OK);
    ASSERT_EQ(i2c_bus_attach(EEPROM, "eeprom", &i2c_regfile_ops, &eeprom, 2), I2C_OK);
    i2c_initialise(1);
    if (queued()) {
      int rc = -1;
      run_on_os_thread([&] { rc = i2c_drv_start(1); });
      ASSERT_EQ(rc, I2C_SUCCESS);
    }
    i2c_ctrl_model_wire_log_clear();
  }
  void TearDown() override {
    i2c_ctrl_model_set_dead(0);
    i2c_drv_reset_for_test();
    i2c_bus_detach_all();
  }
  bool queued() const { return GetParam(); }

  // Runs a driver call where the mode needs it (queued: an OS thread).
  int call(const std::function<int()> &fn) {
    int rc = -99;
    if (queued())
      run_on_os_thread([&] { rc = fn(); });
    else
      rc = fn();
    return rc;
  }

  static std::vector<uint32_t> written_bytes() {
    std::vector<uint32_t> out;
    for (const i2c_wire_record &r : i2c_ctrl_model_wire_log())
      if (r.kind == I2C_WIRE_WRITE) out.push_back(r.value);
    return out;
  }
};

struct sub_addr_case {
  uint32_t len;
  std::vector<uint32_t> bytes;  // on the wire after the address byte
};

TEST_P(I2cDrv, EverySubAddressByteGoesOutMostSignificantFirst) {
  const sub_addr_case cases[] = {
      {0, {0x5A}},
      {1, {0x44, 0x5A}},
      {2, {0x33, 0x44, 0x5A}},
      {3, {0x22, 0x33, 0x44, 0x5A}},
      {4, {0x11, 0x22, 0x33, 0x44, 0x5A}},
  };
  const uint8_t data = 0x5A;
  for (const sub_addr_case &c : cases) {
    i2c_ctrl_model_wire_log_clear();
    EXPECT_EQ(call([&] { return i2c_put_wait(DEV, c.len, 0x11223344, 1, &data); }), I2C_SUCCESS)
        << "length " << c.len;
    EXPECT_EQ(written_bytes(), c.bytes) << "length " << c.len;
    std::vector<i2c_wire_record> log = i2c_ctrl_model_wire_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().kind, I2C_WIRE_START);
    EXPECT_EQ(log.front().value, DEV);
    EXPECT_EQ(log.back().kind, I2C_WIRE_STOP);
  }
}

TEST_P(I2cDrv, WriteWithCountZeroSendsOnlyAddressAndSubAddress) {
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 1, 0x42, 0, nullptr); }), I2C_SUCCESS);
  std::vector<i2c_wire_record> log = i2c_ctrl_model_wire_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, I2C_WIRE_START);
  EXPECT_EQ(log[1].kind, I2C_WIRE_WRITE);
  EXPECT_EQ(log[1].value, 0x42u);
  EXPECT_EQ(log[2].kind, I2C_WIRE_STOP);
}

TEST_P(I2cDrv, BadParametersAreRefusedWithThree) {
  uint8_t buf[4] = {};
  drivers_log log;
  EXPECT_EQ(call([&] { return i2c_put_wait(0x100, 1, 0, 1, buf); }), I2C_ERR_BADPARM);
  EXPECT_EQ(call([&] { return i2c_get_wait(0x1A0, 1, 0, 1, buf); }), I2C_ERR_BADPARM);
  EXPECT_EQ(call([&] { return i2c_get_wait(DEV, 1, 0, 0, buf); }), I2C_ERR_BADPARM);
  EXPECT_EQ(call([&] { return i2c_get_wait(DEV, 1, 0, 2, nullptr); }), I2C_ERR_BADPARM);
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 1, 0, 2, nullptr); }), I2C_ERR_BADPARM);
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 5, 0, 1, buf); }), I2C_ERR_BADPARM);
  // Nothing at all to send would wait for a stop that never comes.
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 0, 0, 0, nullptr); }), I2C_ERR_BADPARM);
  EXPECT_EQ(call([&] { return i2c_put_nowait(0x100, 1, 0, 1, buf, nullptr, nullptr, nullptr); }),
            I2C_ERR_BADPARM);
  std::string text = log.take();
  EXPECT_NE(text.find("I2C_DRV_5631: i2c_put_wait, I2C_ERR_BADPARM\n"), std::string::npos);
  EXPECT_NE(text.find("I2C_DRV_5631: i2c_get_wait, I2C_ERR_BADPARM\n"), std::string::npos);
  EXPECT_NE(text.find("I2C_DRV_5631: i2c_put_nowait, I2C_ERR_BADPARM\n"), std::string::npos);
  EXPECT_TRUE(i2c_ctrl_model_wire_log().empty()) << "nothing went on the bus";
}

TEST_P(I2cDrv, AddressNotAcknowledgedGivesSixAndTheNextTransferRuns) {
  const uint8_t data[2] = {1, 2};
  drivers_log log;
  EXPECT_EQ(call([&] { return i2c_put_wait(ABSENT, 1, 0x10, 2, data); }), I2C_ERR_ABORT);
  std::string text = log.take();
  EXPECT_NE(text.find("I2C_DRV_5631: i2c_operation_complete, status 6\n"), std::string::npos);
  EXPECT_NE(text.find("I2C_DRV_5631: dev_addr 0xB0, operation 0, sub_addr[0]=10, sub_addr[1]=0,"
                      "data_count 2,rem_bytes 0\n"),
            std::string::npos);
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 1, 0x10, 2, data); }), I2C_SUCCESS);
  EXPECT_EQ(regs.regs[0x10], 1);
  EXPECT_EQ(regs.regs[0x11], 2);
  EXPECT_EQ(i2c_drv_timeout_count(), 0) << "an abort is not a time-out";
}

TEST_P(I2cDrv, DataByteNotAcknowledgedGivesSix) {
  i2c_regfile_set_read_only(&regs, 0x21);
  const uint8_t data[3] = {7, 8, 9};
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 1, 0x20, 3, data); }), I2C_ERR_ABORT);
  EXPECT_EQ(regs.regs[0x20], 7) << "the bytes before the refused one landed";
  EXPECT_NE(regs.regs[0x22], 9) << "nothing after it";
  bool nak = false;
  for (const i2c_wire_record &r : i2c_ctrl_model_wire_log())
    if (r.kind == I2C_WIRE_NAK && r.value == 8) nak = true;
  EXPECT_TRUE(nak);
}

TEST_P(I2cDrv, ReadLongerThanTheReceiveFifoArrivesWhole) {
  uint8_t buf[40] = {};
  EXPECT_EQ(call([&] { return i2c_get_wait(DEV, 1, 0x30, int(sizeof buf), buf); }), I2C_SUCCESS);
  for (int i = 0; i < int(sizeof buf); i++) EXPECT_EQ(buf[i], uint8_t((0x30 + i) ^ 0x5A)) << i;
  // Sub-address write, repeated start for the read, 40 bytes, one stop.
  std::vector<i2c_wire_record> log = i2c_ctrl_model_wire_log();
  ASSERT_EQ(log.size(), 2u + 1u + 40u + 1u);
  EXPECT_EQ(log[0].value, DEV);
  EXPECT_EQ(log[2].kind, I2C_WIRE_START);
  EXPECT_EQ(log[2].value, DEV | 1u);
  EXPECT_EQ(log.back().kind, I2C_WIRE_STOP);
}

TEST_P(I2cDrv, TwoByteRegisterDeviceRoundTrips) {
  const uint8_t data[3] = {0xDE, 0xAD, 0x42};
  EXPECT_EQ(call([&] { return i2c_put_wait(EEPROM, 2, 0x0012, 3, data); }), I2C_SUCCESS);
  EXPECT_EQ(eeprom.regs[0x12], 0xDE);
  EXPECT_EQ(eeprom.regs[0x14], 0x42);
  uint8_t back[3] = {};
  EXPECT_EQ(call([&] { return i2c_get_wait(EEPROM, 2, 0x0012, 3, back); }), I2C_SUCCESS);
  EXPECT_EQ(0, memcmp(back, data, 3));
}

INSTANTIATE_TEST_SUITE_P(Modes, I2cDrv, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "Queued" : "Polled");
                         });

class I2cPolled : public I2cDrv {};
class I2cQueued : public I2cDrv {};

TEST_P(I2cPolled, NowaitCallbackRunsBeforeTheCallReturns) {
  static std::atomic<int> seen{-1};
  const uint8_t data = 3;
  seen = -1;
  int rc = i2c_put_nowait(DEV, 1, 0x05, 1, &data, [](i2c_request *r) { seen = r->status; }, nullptr,
                          nullptr);
  EXPECT_EQ(rc, I2C_SUCCESS);
  EXPECT_EQ(seen.load(), I2C_SUCCESS);
  EXPECT_EQ(regs.regs[5], 3);
}

TEST_P(I2cPolled, DeadControllerTimesOutWithSeven) {
  i2c_ctrl_model_set_dead(1);
  const uint8_t data = 1;
  EXPECT_EQ(i2c_put_wait(DEV, 1, 0, 1, &data), I2C_ERR_POLL_TIMEOUT);
  i2c_ctrl_model_set_dead(0);
  EXPECT_EQ(i2c_put_wait(DEV, 1, 0, 1, &data), I2C_SUCCESS) << "the reset controller works again";
}

TEST_P(I2cPolled, ControllerResetProgramsTheSclCounts) {
  EXPECT_EQ(soc_mmio_read32(I2C_CTRL_BASE + I2C_REG_CON), I2C_CONTROL_RESET);
  const uint32_t want[6][2] = {{I2C_REG_SS_SCL_HCNT, 207}, {I2C_REG_SS_SCL_LCNT, 274},
                               {I2C_REG_FS_SCL_HCNT, 29},  {I2C_REG_FS_SCL_LCNT, 63},
                               {I2C_REG_HS_SCL_HCNT, 3},   {I2C_REG_HS_SCL_LCNT, 8}};
  for (const auto &w : want) EXPECT_EQ(soc_mmio_read32(I2C_CTRL_BASE + w[0]), w[1]) << w[0];
}

TEST_P(I2cQueued, WaitingCallOutsideAThreadGivesFour) {
  const uint8_t data = 1;
  // The test program's own thread is not an OS thread.
  EXPECT_EQ(i2c_put_wait(DEV, 1, 0, 1, &data), I2C_ERR_TASK_CONTEXT);
}

TEST_P(I2cQueued, ThirtyThirdRequestGetsBusyAndAllQueuedOnesComplete) {
  static std::atomic<int> done{0};
  done = 0;
  static uint8_t data[I2C_POOL_SIZE];
  i2c_ctrl_model_set_dead(1);
  for (int i = 0; i < I2C_POOL_SIZE; i++) {
    data[i] = uint8_t(i);
    ASSERT_EQ(i2c_put_nowait(DEV, 1, uint32_t(0x80 + i), 1, &data[i], [](i2c_request *) { done++; },
                             nullptr, nullptr),
              I2C_SUCCESS)
        << i;
  }
  EXPECT_EQ(i2c_put_nowait(DEV, 1, 0, 1, &data[0], nullptr, nullptr, nullptr), I2C_ERR_BUSY);
  i2c_ctrl_model_set_dead(0);
  ASSERT_TRUE(wait_until([] { return done.load() == I2C_POOL_SIZE; }));
  ASSERT_TRUE(wait_until([] { return i2c_drv_free_requests() == I2C_POOL_SIZE; }));
  for (int i = 0; i < I2C_POOL_SIZE; i++) EXPECT_EQ(regs.regs[0x80 + i], uint8_t(i)) << i;
}

TEST_P(I2cQueued, WatchdogEndsAStuckTransferAndSixInARowRaiseTheException) {
  i2c_ctrl_model_set_dead(1);
  const uint8_t data = 1;
  drivers_log log;
  uint32_t before = get_system_exception() & I2C_TIMEOUT_EXCEPTION;
  ASSERT_EQ(before, 0u);
  for (int i = 1; i <= I2C_TIMEOUT_LIMIT; i++) {
    EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 1, 0, 1, &data); }), I2C_ERR_WATCHDOG);
    EXPECT_EQ(i2c_drv_timeout_count(), i);
  }
  EXPECT_EQ(get_system_exception() & I2C_TIMEOUT_EXCEPTION, 0u) << "five are tolerated";
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 1, 0, 1, &data); }), I2C_ERR_WATCHDOG);
  EXPECT_NE(get_system_exception() & I2C_TIMEOUT_EXCEPTION, 0u);
  std::string text = log.take();
  EXPECT_NE(text.find("I2C_DRV_5631: watchdog timeout\n"), std::string::npos);
  EXPECT_NE(text.find("I2C_DRV_5631: i2c timeout count > 5, restart\n"), std::string::npos);
  i2c_ctrl_model_set_dead(0);
  EXPECT_EQ(call([&] { return i2c_put_wait(DEV, 1, 0, 1, &data); }), I2C_SUCCESS);
  EXPECT_EQ(i2c_drv_timeout_count(), 0) << "a success resets the count";
}

TEST_P(I2cQueued, CallsFromManyThreadsAreAllServed) {
  constexpr int THREADS = 6, EACH = 25;
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<test_thread>> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.push_back(std::make_unique<test_thread>());
    ASSERT_TRUE(threads.back()->start("i2cload", [t, &failures] {
      for (int i = 0; i < EACH; i++) {
        uint8_t value = uint8_t(t * EACH + i);
        if (i2c_put_wait(DEV, 1, uint32_t(t * 40 + (i % 40)), 1, &value) != I2C_SUCCESS) failures++;
        uint8_t back = 0;
        if (i2c_get_wait(DEV, 1, uint32_t(t * 40 + (i % 40)), 1, &back) != I2C_SUCCESS ||
            back != value)
          failures++;
      }
    }));
  }
  for (auto &t : threads) EXPECT_TRUE(t->join(20000));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(i2c_drv_free_requests(), I2C_POOL_SIZE);
}

INSTANTIATE_TEST_SUITE_P(Polled, I2cPolled, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Queued, I2cQueued, ::testing::Values(true));

TEST(I2cSclCount, CountsFromTheInputClockAndTheBusTimes) {
  const struct {
    double us;
    uint32_t count;
  } rows[] = {{4.3, 207}, {5.7, 274}, {0.6, 29}, {1.3, 63}, {0.06, 3}, {0.16, 8}};
  for (const auto &r : rows) EXPECT_EQ(i2c_scl_count(48000000, r.us), r.count) << r.us;
}

}  // namespace
