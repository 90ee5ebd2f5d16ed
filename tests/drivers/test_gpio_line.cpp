// Board I/O lines over the simulated GPIO banks, the board's 16-bit latch
// and plain external registers.
#include "drivers/gpio_line.h"

#include <gtest/gtest.h>

#include "core/board_io.h"
#include "platform/soc_mmio.h"
#include "tests/drivers/drivers_test_util.h"

namespace {

// Checks that a flat line number reaches the right bit: 0 to 95 are SoC pins, 1024 to 1279 belong
// to 32-bit external words, 2048 to 2175 to 16-bit ones and 3072 to 3135 to 8-bit ones. Results
// are compared between the line functions, the board model and the raw registers. The fixture fits
// only the 16-bit latch; a test that needs other words registers them itself.
constexpr uint32_t EXT8 = 0x0C000000;   // plain registers: no model behind them
constexpr uint32_t EXT8_DIR = 0x0C000010;
constexpr uint32_t EXT32 = 0x0C000020;

class GpioLine : public ::testing::Test {
 protected:
  void SetUp() override {
    drivers_test_power_on();
    board_io_reset();
    soc_mmio_plain_clear();
    gpio_ext_clear();
    ASSERT_EQ(gpio_ext_set_register(16, 0, GPIO_MODEL_LATCH16, 0), 0);
  }
  void TearDown() override {
    gpio_ext_clear();
    board_io_reset();
  }
};

TEST_F(GpioLine, SocOutputLineDrivesThePinAndReadsBack) {
  gpio_line_set_dir(40, 1);
  gpio_line_set(40, 7);  // any non-zero value sets
  EXPECT_EQ(gpio_line_get(40), 1);
  EXPECT_EQ(board_io_is_output(40), 1);
  EXPECT_EQ(board_io_get(40), 1);
  gpio_line_set(40, 0);
  EXPECT_EQ(gpio_line_get(40), 0);
  EXPECT_EQ(board_io_get(40), 0);
}

TEST_F(GpioLine, SocInputLineReadsWhatTheBoardApplies) {
  ASSERT_EQ(board_io_apply_input(5, 1), 0);
  EXPECT_EQ(gpio_line_get(5), 1);
  EXPECT_EQ(gpio_pin_read(5), 1);
  ASSERT_EQ(board_io_apply_input(5, 0), 0);
  EXPECT_EQ(gpio_line_get(5), 0);
}

TEST_F(GpioLine, LinesOutsideTheRangesReadZeroAndIgnoreWrites) {
  // Mostly the numbers right beside each range, such as 1023 and 1280 around the 32-bit lines.
  const int lines[] = {-1, 96, 500, 1023, 1280, 2047, 2176, 3071, 3136, 5000};
  for (int line : lines) {
    gpio_line_set(line, 1);
    gpio_line_set_dir(line, 1);
    EXPECT_EQ(gpio_line_get(line), 0) << line;
  }
  // Fitted words only: the unfitted 16-bit words behind 2048-2063 and the
  // 8- and 32-bit tables read 0 too.
  for (int line : {2064, 2100, 2175, 1024, 1279, 3072, 3135}) {
    gpio_line_set(line, 1);
    EXPECT_EQ(gpio_line_get(line), 0) << line;
  }
}

TEST_F(GpioLine, TwoLinesOfOneExternalRegisterStaySetThroughTheShadow) {
  gpio_line_set(2050, 1);
  gpio_line_set(2053, 1);
  EXPECT_EQ(gpio_line_get(2050), 1);
  EXPECT_EQ(gpio_line_get(2053), 1);
  EXPECT_EQ(soc_mmio_read16(GPIO_MODEL_LATCH16), 0x0024);
  EXPECT_EQ(board_io_get(2050), 1);
  EXPECT_EQ(board_io_get(2053), 1);
  gpio_line_set(2050, 0);
  EXPECT_EQ(gpio_line_get(2050), 0);
  EXPECT_EQ(gpio_line_get(2053), 1);
}

TEST_F(GpioLine, ExternalWordsOfEachWidthAreWrittenWhole) {
  ASSERT_EQ(gpio_ext_set_register(8, 0, EXT8, EXT8_DIR), 0);
  ASSERT_EQ(gpio_ext_set_register(32, 0, EXT32, 0), 0);
  gpio_line_set(3072 + 3, 1);
  gpio_line_set(3072 + 5, 1);
  // Bits 3 and 5 together give 0x08 + 0x20 = 0x28.
  EXPECT_EQ(soc_mmio_read8(EXT8), 0x28);
  EXPECT_EQ(soc_mmio_read8(EXT8 + 1), 0) << "an 8-bit word writes one byte";
  gpio_line_set_dir(3072 + 1, 1);
  EXPECT_EQ(soc_mmio_read8(EXT8_DIR), 0x02);
  gpio_line_set(1024 + 31, 1);
  EXPECT_EQ(soc_mmio_read32(EXT32), 0x80000000u);
  EXPECT_EQ(gpio_line_get(1024 + 31), 1);
  // There is no 12-bit table, and the 64 lines of the 8-bit table make eight words, so index 8 is
  // the first one outside.
  EXPECT_EQ(gpio_ext_set_register(12, 0, EXT8, 0), -1);
  EXPECT_EQ(gpio_ext_set_register(8, 8, EXT8, 0), -1);
}

// Both lines share one word, as bits 1 and 10, so an update without a lock could undo the other
// thread's. The last round has i = 1999, which leaves 2049 at 1 and 2058 at 0.
TEST_F(GpioLine, LinesOfOneWordChangedFromTwoThreadsKeepBothChanges) {
  test_thread a, b;
  ASSERT_TRUE(a.start("gpio_a", [] {
    for (int i = 0; i < 2000; i++) gpio_line_set(2049, i & 1);
  }));
  ASSERT_TRUE(b.start("gpio_b", [] {
    for (int i = 0; i < 2000; i++) gpio_line_set(2058, (i + 1) & 1);
  }));
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  EXPECT_EQ(gpio_line_get(2049), 1);
  EXPECT_EQ(gpio_line_get(2058), 0);
}

TEST(GpioQueries, VectorsAndSocLines) {
  const struct {
    int line, vector, soc;
  } rows[] = {{0, 68, 1}, {33, 101, 1}, {95, 163, 1}, {96, -1, 0}, {-1, -1, 0}, {2048, -1, 0}};
  for (const auto &r : rows) {
    EXPECT_EQ(gpio_soc_irq_vector(r.line), r.vector) << r.line;
    EXPECT_EQ(gpio_is_soc_line(r.line), r.soc) << r.line;
  }
}

TEST_F(GpioLine, PinHelpersWorkOnSocLinesOnly) {
  gpio_pin_set_dir(70, 3);  // bit 0 of the value
  EXPECT_EQ(board_io_is_output(70), 1);
  uint32_t out = gpio_pin_write(70, 1);
  EXPECT_EQ(out & (1u << (70 % 32)), 1u << (70 % 32));
  EXPECT_EQ(gpio_pin_read(70), 1);
  EXPECT_EQ(gpio_pin_write(96, 1), 0u);
  EXPECT_EQ(gpio_pin_read(200), 0);
}

TEST(GpioDisplayHooks, AnswerTheirFixedValues) {
  board_output_size size{};
  EXPECT_EQ(board_get_output_size_720p(&size), 0);
  EXPECT_EQ(size.width, 1280u);
  EXPECT_EQ(size.height, 720u);
  EXPECT_EQ(board_display_hook_unsupported(), -1);
  // The first argument comes back as the result.
  EXPECT_EQ(bosd_stub_display_enable(17, 3), 17);
}

}  // namespace
