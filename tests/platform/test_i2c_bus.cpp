// Tests of the simulated I2C bus (attach rules, transfers, refusals, the
// transaction log) and of the board.ini setting that fits the chip models.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/decoder_models.h"
#include "platform/i2c_bus.h"

namespace {

class I2cBus : public testing::Test {
 protected:
  void SetUp() override {
    i2c_bus_detach_all();
    i2c_bus_log_clear();
    i2c_regfile_init(&file_, 0);
  }
  void TearDown() override {
    i2c_bus_detach_all();
    i2c_bus_log_clear();
  }
  i2c_regfile file_;
};

TEST_F(I2cBus, AttachRefusesBadAddressesAndDuplicates) {
  EXPECT_EQ(i2c_bus_attach(0x00, "zero", &i2c_regfile_ops, &file_, 1), I2C_ERR_ARG);
  EXPECT_EQ(i2c_bus_attach(0x89, "odd", &i2c_regfile_ops, &file_, 1), I2C_ERR_ARG);
  EXPECT_EQ(i2c_bus_attach(0x88, "noops", nullptr, &file_, 1), I2C_ERR_ARG);
  EXPECT_EQ(i2c_bus_attach(0x88, "width3", &i2c_regfile_ops, &file_, 3), I2C_ERR_ARG);
  EXPECT_EQ(i2c_bus_attach(0x88, "dev", &i2c_regfile_ops, &file_, 1), I2C_OK);
  EXPECT_EQ(i2c_bus_attach(0x88, "again", &i2c_regfile_ops, &file_, 1), I2C_ERR_IN_USE);
  EXPECT_EQ(i2c_bus_present(0x88), 1);
  EXPECT_EQ(i2c_bus_detach(0x88), I2C_OK);
  EXPECT_EQ(i2c_bus_present(0x88), 0);
  EXPECT_EQ(i2c_bus_detach(0x88), I2C_ERR_NO_ACK);
}

TEST_F(I2cBus, TableFullRefusesTheNextDevice) {
  static i2c_regfile files[I2C_BUS_DEVICES + 1];
  for (int i = 0; i < I2C_BUS_DEVICES; i++)
    ASSERT_EQ(i2c_bus_attach(uint8_t(2 + 2 * i), "d", &i2c_regfile_ops, &files[i], 1), I2C_OK);
  EXPECT_EQ(i2c_bus_attach(0xF0, "d", &i2c_regfile_ops, &files[I2C_BUS_DEVICES], 1),
            I2C_ERR_IN_USE);
}

TEST_F(I2cBus, MultiByteTransfersAdvanceTheRegisterAndWrap) {
  ASSERT_EQ(i2c_bus_attach(0x40, "dev", &i2c_regfile_ops, &file_, 1), I2C_OK);
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  ASSERT_EQ(i2c_bus_write(0x40, 0xFE, data, 3), I2C_OK);
  EXPECT_EQ(file_.regs[0xFE], 0x11);
  EXPECT_EQ(file_.regs[0xFF], 0x22);
  EXPECT_EQ(file_.regs[0x00], 0x33);  // the pointer wraps in the chip's space
  uint8_t back[3] = {};
  ASSERT_EQ(i2c_bus_read(0x40, 0xFE, back, 3), I2C_OK);
  EXPECT_EQ(back[0], 0x11);
  EXPECT_EQ(back[2], 0x33);
  auto writes = i2c_bus_log(I2C_LOG_WRITES, 0x40);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].reg, 0x00u);
  EXPECT_EQ(writes[2].value, 0x33);
  EXPECT_EQ(i2c_bus_log(I2C_LOG_READS, 0x40).size(), 3u);
}

TEST_F(I2cBus, BadArgumentsTransferNothing) {
  ASSERT_EQ(i2c_bus_attach(0x40, "dev", &i2c_regfile_ops, &file_, 1), I2C_OK);
  uint8_t b[300] = {};
  EXPECT_EQ(i2c_bus_read(0x40, 0, b, 0), I2C_ERR_ARG);
  EXPECT_EQ(i2c_bus_read(0x40, 0, b, 257), I2C_ERR_ARG);
  EXPECT_EQ(i2c_bus_read(0x40, 0, nullptr, 1), I2C_ERR_ARG);
  EXPECT_EQ(i2c_bus_write(0x41, 0, b, 1), I2C_ERR_ARG);
  EXPECT_TRUE(i2c_bus_log().empty());
}

TEST_F(I2cBus, AbsentDeviceIsNotAcknowledgedAndLogged) {
  uint8_t v = 0x5A;
  EXPECT_EQ(i2c_bus_read_byte(0x88, 0, &v), I2C_ERR_NO_ACK);
  EXPECT_EQ(v, 0x5A);
  auto log = i2c_bus_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].address, 0x88);
  EXPECT_EQ(log[0].is_write, 0);
  EXPECT_EQ(log[0].status, I2C_ERR_NO_ACK);
}

TEST_F(I2cBus, RefusedByteStopsTheWriteAndKeepsTheBytesBefore) {
  file_.fail_reg = 5;
  i2c_regfile_set_read_only(&file_, 9);
  ASSERT_EQ(i2c_bus_attach(0x86, "mux", &i2c_regfile_ops, &file_, 1), I2C_OK);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(i2c_bus_write(0x86, 3, data, 4), I2C_ERR_DATA_NAK);
  EXPECT_EQ(file_.regs[3], 1);
  EXPECT_EQ(file_.regs[4], 2);
  EXPECT_EQ(file_.regs[6], 0);  // not reached
  auto log = i2c_bus_log(I2C_LOG_WRITES);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].reg, 5u);
  EXPECT_EQ(log[2].status, I2C_ERR_DATA_NAK);
  EXPECT_EQ(i2c_bus_write_byte(0x86, 9, 7), I2C_ERR_DATA_NAK);  // read-only register
  EXPECT_EQ(file_.regs[9], 0);
  uint8_t v;
  EXPECT_EQ(i2c_bus_read_byte(0x86, 5, &v), I2C_ERR_DATA_NAK);
}

TEST_F(I2cBus, SixteenBitRegistersReachBeyond255) {
  struct big {
    uint8_t mem[1024];
  } static dev;
  static const i2c_device_ops ops = {
      .read = [](void *c, uint32_t r, uint8_t *v) {
        if (r >= 1024) return 1;
        *v = static_cast<big *>(c)->mem[r];
        return 0;
      },
      .write = [](void *c, uint32_t r, uint8_t v) {
        if (r >= 1024) return 1;
        static_cast<big *>(c)->mem[r] = v;
        return 0;
      },
  };
  ASSERT_EQ(i2c_bus_attach(0xA0, "eeprom", &ops, &dev, 2), I2C_OK);
  EXPECT_EQ(i2c_bus_write_byte(0xA0, 0x3FF, 0x42), I2C_OK);
  EXPECT_EQ(dev.mem[0x3FF], 0x42);
  EXPECT_EQ(i2c_bus_write_byte(0xA0, 0x400, 1), I2C_ERR_DATA_NAK);  // the device refuses
  EXPECT_EQ(i2c_bus_write_byte(0xA0, 0x10000, 1), I2C_ERR_DATA_NAK);  // beyond 16 bits
  // One-byte register numbers stop at 255.
  ASSERT_EQ(i2c_bus_attach(0x40, "small", &i2c_regfile_ops, &file_, 1), I2C_OK);
  EXPECT_EQ(i2c_bus_write_byte(0x40, 0x100, 1), I2C_ERR_DATA_NAK);
}

TEST_F(I2cBus, LogDropsOldestRecordsWhenFull) {
  ASSERT_EQ(i2c_bus_attach(0x40, "dev", &i2c_regfile_ops, &file_, 1), I2C_OK);
  for (int i = 0; i < I2C_BUS_LOG_MAX + 10; i++) i2c_bus_write_byte(0x40, uint32_t(i & 0xFF), uint8_t(i));
  auto log = i2c_bus_log();
  ASSERT_EQ(log.size(), size_t(I2C_BUS_LOG_MAX));
  EXPECT_EQ(i2c_bus_log_dropped(), 10u);
  EXPECT_EQ(log.front().value, uint8_t(10));
  i2c_bus_log_clear();
  EXPECT_EQ(i2c_bus_log_dropped(), 0u);
}

// ---- board.ini and the models ------------------------------------------------

class BoardSettings : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/board_settings_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + BOARD_SETTINGS_FILE;
    i2c_bus_detach_all();
  }
  void TearDown() override {
    decoder_models_remove();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string &text) { std::ofstream(path_) << text; }
  std::string dir_, path_;
};

TEST_F(BoardSettings, FirstStartWritesTheDefaultsAndFitsThem) {
  board_chips chips{};
  ASSERT_EQ(decoder_models_start(dir_, &chips), 0);
  EXPECT_EQ(chips.tvp5158, 1);
  EXPECT_EQ(chips.tw9910, 0);
  EXPECT_EQ(chips.sdi_input, 0);
  EXPECT_EQ(access(path_.c_str(), R_OK), 0);
  EXPECT_EQ(i2c_bus_present(TVP5158_MODEL_ADDRESS), 1);
  EXPECT_EQ(i2c_bus_present(FMS6501_MODEL_ADDRESS), 1);
  EXPECT_EQ(i2c_bus_present(TW9910_MODEL_ADDRESS), 0);
  // Read back, the file gives the same board.
  board_chips again{};
  ASSERT_EQ(decoder_models_read_settings(path_.c_str(), &again), 0);
  EXPECT_EQ(again.tvp5158, 1);
  EXPECT_EQ(again.fms6501, 1);
}

TEST_F(BoardSettings, BadLinesAreSkippedAndGoodOnesKept) {
  write("# comment\n\n  tw9910 = 1 \ntvp5158=0\ngv7601 = 2\nbogus = 1\nsdi_input\nsdi_input=1\n");
  board_chips chips{};
  decoder_models_defaults(&chips);
  ASSERT_EQ(decoder_models_read_settings(path_.c_str(), &chips), 0);
  EXPECT_EQ(chips.tw9910, 1);
  EXPECT_EQ(chips.tvp5158, 0);
  EXPECT_EQ(chips.gv7601, 0);  // "2" is refused, the default stays
  EXPECT_EQ(chips.sdi_input, 1);
  EXPECT_EQ(decoder_models_read_settings((dir_ + "/missing").c_str(), &chips), -1);
}

TEST_F(BoardSettings, ModelsAnswerTheirIdentityAndRefitResetsThem) {
  board_chips chips{1, 1, 1, 1, 0};
  ASSERT_EQ(decoder_models_fit(&chips), 0);
  uint8_t v = 0;
  ASSERT_EQ(i2c_bus_read_byte(TW9910_MODEL_ADDRESS, TW9910_REG_ID, &v), I2C_OK);
  EXPECT_EQ(v >> 3, 0x0B);
  EXPECT_EQ(i2c_bus_write_byte(TW9910_MODEL_ADDRESS, TW9910_REG_ID, 0), I2C_ERR_DATA_NAK);
  uint8_t id[2] = {};
  ASSERT_EQ(i2c_bus_read(TVP5158_MODEL_ADDRESS, TVP5158_REG_CHIP_ID_MSB, id, 2), I2C_OK);
  EXPECT_EQ((id[0] << 8) | id[1], 0x5158);
  EXPECT_EQ(i2c_bus_write_byte(TVP5158_MODEL_ADDRESS, TVP5158_REG_DECODER_WRITE_ENABLE, 0), I2C_OK);
  ASSERT_EQ(i2c_bus_read_byte(GV7601_MODEL_ADDRESS, GV7601_REG_ID, &v), I2C_OK);
  EXPECT_EQ(v, GV7601_ID_VALUE);
  ASSERT_NE(decoder_models_regs(FMS6501_MODEL_ADDRESS), nullptr);
  EXPECT_EQ(i2c_bus_write_byte(FMS6501_MODEL_ADDRESS, 3, 0x83), I2C_OK);
  EXPECT_EQ(decoder_models_regs(FMS6501_MODEL_ADDRESS)->regs[3], 0x83);

  board_chips fewer{0, 0, 0, 1, 0};
  ASSERT_EQ(decoder_models_fit(&fewer), 0);
  EXPECT_EQ(i2c_bus_present(TW9910_MODEL_ADDRESS), 0);
  EXPECT_EQ(decoder_models_regs(TW9910_MODEL_ADDRESS), nullptr);
  EXPECT_EQ(decoder_models_regs(FMS6501_MODEL_ADDRESS)->regs[3], 0);  // reset on fitting
}

}  // namespace
