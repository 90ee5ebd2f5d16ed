// The simulated SoC blocks on their own: the register space, the shared
// memory window and its heap, the coprocessor settings file, the DSP
// image file, and the AVR's boot loader as the SPI link carries it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/coproc_sim.h"
#include "platform/dsp_image.h"
#include "platform/i2c_bus.h"
#include "platform/soc_mem.h"
#include "platform/soc_mmio.h"
#include "platform/spi_avr_model.h"
#include "platform/spi_link.h"

namespace {

struct scratch_dir {
  std::string path;
  scratch_dir() {
    char tmpl[] = "/tmp/unit-soc-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(SocMmio, PlainRegistersKeepTheirBytesAcrossWidths) {
  soc_mmio_plain_clear();
  const uint32_t a = 0x00125D00;
  soc_mmio_write32(a, 0x11223344);
  soc_mmio_write8(a + 1, 0xAA);
  soc_mmio_write16(a + 2, 0xBEEF);
  EXPECT_EQ(soc_mmio_read32(a), 0xBEEFAA44u);
  EXPECT_EQ(soc_mmio_read8(a + 3), 0xBE);
  EXPECT_EQ(soc_mmio_read16(a), 0xAA44);
  EXPECT_EQ(soc_mmio_read32(a + 4), 0u) << "never written";
}

uint32_t echo_read(void *ctx, uint32_t offset, int width) {
  return *static_cast<uint32_t *>(ctx) + offset + uint32_t(width);
}
void echo_write(void *ctx, uint32_t offset, uint32_t value, int) { *static_cast<uint32_t *>(ctx) = value + offset; }

TEST(SocMmio, WindowsGetTheirAccessesAndMayNotOverlap) {
  static uint32_t state = 0;
  static const soc_mmio_ops ops = {.read = echo_read, .write = echo_write};
  ASSERT_EQ(soc_mmio_map(0x0E000000, 0x100, &ops, &state), 0);
  EXPECT_EQ(soc_mmio_map(0x0E0000F0, 0x100, &ops, &state), -1) << "overlaps";
  EXPECT_EQ(soc_mmio_map(0x0DFFFF00, 0x101, &ops, &state), -1) << "overlaps its first byte";
  EXPECT_EQ(soc_mmio_map(0x0F000000, 0, &ops, &state), -1);
  soc_mmio_write32(0x0E000010, 5);
  EXPECT_EQ(state, 0x15u);
  EXPECT_EQ(soc_mmio_read16(0x0E000004), uint16_t(0x15 + 4 + 2));
  EXPECT_EQ(soc_mmio_unmap(0x0E000000), 0);
  EXPECT_EQ(soc_mmio_unmap(0x0E000000), -1);
}

TEST(SocMem, AliasesNameTheSameBytesAndTheWindowHasEdges) {
  uint8_t *cached = static_cast<uint8_t *>(soc_mem_ptr(0x15000000, 16));
  uint8_t *uncached = static_cast<uint8_t *>(soc_mem_ptr(0x95000000, 16));
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached, uncached);
  EXPECT_EQ(soc_mem_ptr(0x13FFFFFF, 1), nullptr);
  EXPECT_EQ(soc_mem_ptr(SOC_MEM_BASE + SOC_MEM_SIZE - 4, 8), nullptr) << "runs off the end";
  EXPECT_NE(soc_mem_ptr(SOC_MEM_BASE + SOC_MEM_SIZE - 4, 4), nullptr);
  EXPECT_EQ(soc_mem_ptr(0x14000000, 0xFFFFFFFF), nullptr);
}

TEST(SocMem, HeapBlocksAreAlignedZeroedAndJoinAgainWhenFreed) {
  uint32_t base = soc_mem_heap_used();
  uint32_t a = soc_mem_alloc(10), b = soc_mem_alloc(100), c = soc_mem_alloc(4096);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(c, 0u);
  for (uint32_t x : {a, b, c}) {
    EXPECT_EQ(x % SOC_MEM_HEAP_ALIGN, 0u);
    EXPECT_GE(x, SOC_MEM_HEAP_START);
  }
  uint8_t *p = static_cast<uint8_t *>(soc_mem_ptr(b, 100));
  for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0) << i;
  memset(p, 0xAB, 100);
  EXPECT_EQ(soc_mem_free(b | 0x80000000u), 0) << "either alias frees";
  EXPECT_EQ(soc_mem_free(b), -1) << "twice";
  EXPECT_EQ(soc_mem_free(a + 4), -1) << "not a block's start";
  uint32_t again = soc_mem_alloc(100);
  EXPECT_EQ(again, b) << "the freed block is found first";
  p = static_cast<uint8_t *>(soc_mem_ptr(again, 100));
  EXPECT_EQ(p[0], 0) << "handed out zeroed";
  soc_mem_free(a);
  soc_mem_free(again);
  soc_mem_free(c);
  EXPECT_EQ(soc_mem_heap_used(), base);
  EXPECT_EQ(soc_mem_alloc(0), 0u);
  EXPECT_EQ(soc_mem_alloc(SOC_MEM_HEAP_END), 0u);
}

TEST(CoprocSettings, FileIsReadWrittenAndCheckedLineByLine) {
  scratch_dir dir;
  std::string path = dir.path + "/" + COPROC_SETTINGS_FILE;
  coproc_settings s;
  s.api_version = 0x10002;
  s.reply_delay_ms = 25;
  ASSERT_EQ(coproc_sim_write_settings(path.c_str(), &s), 0);
  coproc_settings back;
  ASSERT_EQ(coproc_sim_read_settings(path.c_str(), &back), 0);
  EXPECT_EQ(back.api_version, 0x10002u);
  EXPECT_EQ(back.reply_delay_ms, 25u);
  std::ofstream(path) << "# comment\nsilent = 1\nbogus = 3\napi_version = x\nreply_delay_ms = 999999\n";
  coproc_settings odd;
  ASSERT_EQ(coproc_sim_read_settings(path.c_str(), &odd), 0);
  EXPECT_EQ(odd.silent, 1);
  EXPECT_EQ(odd.api_version, COPROC_API_VERSION) << "a bad value is skipped";
  EXPECT_EQ(odd.reply_delay_ms, 0u) << "an out-of-range delay is skipped";
  EXPECT_EQ(coproc_sim_read_settings((dir.path + "/none").c_str(), &odd), -1);
}

TEST(DspImage, FirstStartWritesThePlaceholderAndAnEmptyFileStaysEmpty) {
  scratch_dir dir;
  std::vector<uint8_t> image;
  ASSERT_EQ(dsp_image_load(dir.path, &image), 0);
  EXPECT_EQ(image.size(), DSP_IMAGE_LINKED_SIZE);
  EXPECT_EQ(std::filesystem::file_size(dir.path + "/" + DSP_IMAGE_FILE), DSP_IMAGE_LINKED_SIZE);
  std::ofstream(dir.path + "/" + DSP_IMAGE_FILE, std::ios::trunc);
  ASSERT_EQ(dsp_image_load(dir.path, &image), 0);
  EXPECT_TRUE(image.empty());
}

TEST(I2cBusRegBytes, CountOfAttachedDevices) {
  i2c_regfile f;
  i2c_regfile_init(&f, 0);
  ASSERT_EQ(i2c_bus_attach(0xC0, "one", &i2c_regfile_ops, &f, 1), I2C_OK);
  ASSERT_EQ(i2c_bus_attach(0xC2, "two", &i2c_regfile_ops, &f, 2), I2C_OK);
  EXPECT_EQ(i2c_bus_reg_bytes(0xC0), 1);
  EXPECT_EQ(i2c_bus_reg_bytes(0xC2), 2);
  EXPECT_EQ(i2c_bus_reg_bytes(0xC4), 0);
  EXPECT_EQ(i2c_bus_reg_bytes(0xC1), 0) << "a read address names no device";
  i2c_bus_detach(0xC0);
  i2c_bus_detach(0xC2);
}

// One boot-loader byte out, and every answer byte the AVR holds.
std::string loader(const std::vector<uint8_t> &bytes) {
  for (uint8_t b : bytes) {
    uint8_t d = b;
    EXPECT_EQ(spi_link_frame(AVR_MODEL_BUS, AVR_MODEL_DEVICE, nullptr, 0, &d, 1, 0), 0);
  }
  std::string out;
  for (int i = 0; i < 32; i++) {
    uint8_t d = 0;
    spi_link_frame(AVR_MODEL_BUS, AVR_MODEL_DEVICE, nullptr, 0, &d, 1, 1);
    if (d == 0xFF) break;
    out += char(d);
  }
  return out;
}

TEST(AvrModel, BootLoaderSpeaksItsProtocolAndGuardsItsOwnSection) {
  ASSERT_EQ(spi_avr_model_start(), 0);
  uint8_t cmd = 0xC0, data = 0x20;  // register 0 = 0x20
  ASSERT_EQ(spi_link_frame(AVR_MODEL_BUS, AVR_MODEL_DEVICE, &cmd, 1, &data, 1, 0), 0);
  ASSERT_EQ(spi_avr_model_in_bootloader(), 1);
  EXPECT_EQ(loader({'S'}), "AVRBOOT");
  EXPECT_EQ(loader({'e'}), "\r");
  // The last application page takes a block; the page above it (the
  // loader's own section) does not.
  uint32_t last = (AVR_MODEL_APP_SIZE - AVR_MODEL_PAGE_SIZE) / 2;
  std::vector<uint8_t> block = {'A', uint8_t(last >> 8), uint8_t(last), 'B', 0, 0x80, 'F'};
  block.insert(block.end(), AVR_MODEL_PAGE_SIZE, 0x11);
  EXPECT_EQ(loader(block), "\r\r");
  uint32_t above = AVR_MODEL_APP_SIZE / 2;
  block[1] = uint8_t(above >> 8);
  block[2] = uint8_t(above);
  EXPECT_EQ(loader(block), "\r?");
  std::vector<uint8_t> flash = spi_avr_model_flash();
  EXPECT_EQ(flash[AVR_MODEL_APP_SIZE - 1], 0x11);
  EXPECT_EQ(flash[AVR_MODEL_APP_SIZE], 'A') << "the loader's section is untouched";
  EXPECT_EQ(loader({'Z'}), "?");
  EXPECT_EQ(loader({'E'}), "\r");
  EXPECT_EQ(spi_avr_model_in_bootloader(), 0);
  EXPECT_EQ(spi_avr_model_app_starts(), 1);
}

}  // namespace
