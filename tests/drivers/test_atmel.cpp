// The AVR supervisor link against the simulated AVR on SPI bus 0: register
// encoding and refusals, the event path and the IR decoder, the console
// commands, and programming and erasing through the boot loader.
#include "drivers/atmel.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <random>
#include <vector>

#include "console/tn_cmd.h"
#include "core/main_init.h"
#include "drivers/keyboard_drv.h"
#include "drivers/spi_drv.h"
#include "platform/fileio.h"
#include "platform/kernel.h"
#include "platform/spi_link.h"
#include "tests/drivers/drivers_test_util.h"

namespace {

// Drives the supervisor driver from test threads and judges it from three sides: the frames
// recorded on the SPI link, the registers and flash of the AVR model, and the text sent to the log
// or console. The base fixture powers the board on, brings up bus 0 and gives each test empty
// callback lists. The programming fixture adds a mounted temporary directory, so that an image
// written on the host can be opened by the driver under its mount path. Safe mode and loader
// timings are globals, so they are saved before a test changes them and put back afterwards.
const int32_t SPI0[SPI_CONFIG_WORDS] = {1, 0x801, -1, 0, 375, 50};

class Atmel : public ::testing::Test {
 protected:
  int32_t saved_mode = 0;
  atmel_loader_timing saved_timing;

  void SetUp() override {
    drivers_test_power_on();
    ASSERT_EQ(spi_bus_initialise(0, SPI0), SPI_OK);
    // A function-local static is initialised once, so atmel_initialise runs in the first SetUp of
    // the process and is skipped in the later ones.
    static bool once = [] {
      atmel_initialise();
      return true;
    }();
    (void)once;
    // Since the driver is initialised only once, callbacks from an earlier test would still be
    // attached. Each list takes two, so a leftover would make a later attach return 1.
    atmel_callbacks_clear_for_test();
    atmel_bootl_flush();
    // Several tests expect an empty log or exactly one frame, so frames from the set-up must not
    // be counted.
    spi_link_log_clear();
    saved_mode = safe_mode_reason;
    saved_timing = atmel_timing;
    // Changed only after the copy into saved_timing, or TearDown would put the test values back as
    // if they were the driver's own.
    atmel_timing.byte_ticks = 0;
    atmel_timing.short_ms = 20;
    atmel_timing.reply_ms = 30;
    atmel_timing.long_ms = 30;
  }
  void TearDown() override {
    safe_mode_reason = saved_mode;
    atmel_timing = saved_timing;
    atmel_callbacks_clear_for_test();
  }

  // Runs a console command as the engineering console does.
  static std::string console(const char *line) { return run_console_command(line); }
};

// A write command is 0xC0 plus the register in five bits, with bit 7 of the value carried in bit 5
// of the command; the data byte holds the other seven bits. Register 5 with 0xFF gives 0xC0 + 0x20
// + 5 = 0xE5 and data 0x7F. A read is 0x80 plus the register in six bits, so 40 (0x28) gives 0xA8.
// The read rows expect what the model holds after power-on.
TEST_F(Atmel, RegistersTravelInTheirCommandEncoding) {
  struct row {
    bool write;
    int reg;
    uint8_t value;
    uint8_t cmd;
    uint8_t data;
  } rows[] = {
      {true, 5, 0xFF, 0xE5, 0x7F},
      {true, 7, 0x12, 0xC7, 0x12},
      {true, 31, 0x80, 0xFF, 0x00},
      {false, 40, 0x19, 0xA8, 0x19},
      {false, 63, 0, 0xBF, 0},
  };
  for (const row &r : rows) {
    spi_link_log_clear();
    // -9 is no result the driver is expected to give, so a call that did not run cannot pass for a
    // success.
    int rc = -9;
    uint8_t got = 0;
    run_on_os_thread([&] { rc = r.write ? atmel_write_reg(r.reg, r.value) : atmel_read_reg(r.reg, &got); });
    EXPECT_EQ(rc, 0) << r.reg;
    std::vector<spi_frame_record> log = spi_link_log();
    ASSERT_EQ(log.size(), 1u) << r.reg;
    EXPECT_EQ(log[0].cmd_len, 1);
    EXPECT_EQ(log[0].data_len, 1);
    EXPECT_EQ(log[0].bytes[0], r.cmd) << r.reg;
    EXPECT_EQ(log[0].bytes[1], r.data) << r.reg;
    // For a write the model's register must hold the full eight bits again, with the top bit taken
    // back out of the command. For a read it is the byte handed to the caller that counts.
    EXPECT_EQ(r.write ? spi_avr_model_reg(r.reg) : got, r.value) << r.reg;
  }
}

// A write command has only five bits for the register, so 32 would wrap to 0 and 40 to 8. Reads
// have six bits, which makes 64 the first number they cannot carry.
TEST_F(Atmel, RegisterAbove31IsRefusedAndNeverReachesRegisterZero) {
  drivers_log log;
  int rc32 = 0, rc40 = 0, rc64 = 0;
  uint8_t b = 0;
  run_on_os_thread([&] {
    rc32 = atmel_write_reg(32, 0x20);  // would land on register 0 and start the boot loader
    rc40 = atmel_rmw_reg(40, 0, 0x20);
    rc64 = atmel_read_reg(64, &b);
  });
  EXPECT_EQ(rc32, -1);
  EXPECT_EQ(rc40, -1);
  EXPECT_EQ(rc64, -1);
  // The empty log shows that the refusal comes before the bus is used; the model checks below show
  // that register 0 kept its value.
  EXPECT_TRUE(spi_link_log().empty());
  EXPECT_EQ(spi_avr_model_in_bootloader(), 0);
  EXPECT_EQ(spi_avr_model_reg(0), 0);
}

TEST_F(Atmel, AccessOutsideAThreadIsRefused) {
  drivers_log log;
  // The context is switched by hand on the test's own thread, so the three calls must be made
  // directly and not through run_on_os_thread.
  int old = kernel::context_set(kernel::CONTEXT_DSR);
  uint8_t b = 0;
  int r = atmel_read_reg(2, &b);
  int w = atmel_write_reg(2, 1);
  int m = atmel_rmw_reg(2, 0, 1);
  // Put back before the first check, so that the checks and TearDown run in the old context again.
  kernel::context_set(old);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(m, -1);
  std::string text = log.take();
  EXPECT_NE(text.find("ATMEL: Error, reading at non-thread context (2)\n"), std::string::npos);
  EXPECT_NE(text.find("ATMEL: Error, writing at non-thread context (2)\n"), std::string::npos);
  EXPECT_NE(text.find("ATMEL: Error, calling rmw at non-thread context (2)\n"), std::string::npos);
  EXPECT_TRUE(spi_link_log().empty());
}

// The second argument is the mask to clear and the third the mask to set: 0x0F without 0x03 is
// 0x0C, and with 0x30 added it is 0x3C.
TEST_F(Atmel, ReadModifyWriteClearsThenSets) {
  spi_avr_model_set_reg(3, 0x0F);
  int rc = -9;
  run_on_os_thread([&] { rc = atmel_rmw_reg(3, 0x03, 0x30); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(spi_avr_model_reg(3), 0x3C);
}

TEST_F(Atmel, ThirdCallbackIsRefusedAndTheListStays) {
  // Static, so the lambdas can reach it without a capture and still convert to plain function
  // pointers. The steps of 1, 10 and 100 let the total tell who ran: 11 means the first two once
  // each and the third not at all.
  static std::atomic<int> calls{0};
  calls = 0;
  auto a = [](int) { calls += 1; };
  auto b = [](int) { calls += 10; };
  auto c = [](int) { calls += 100; };
  EXPECT_EQ(atmel_attach_int_callback(a), 0);
  EXPECT_EQ(atmel_attach_int_callback(b), 0);
  EXPECT_EQ(atmel_attach_int_callback(c), 1);
  // The ISR callbacks have a list of their own: two still fit although the other list is already
  // full.
  EXPECT_EQ(atmel_attach_isr_callback([](int) {}), 0);
  EXPECT_EQ(atmel_attach_isr_callback([](int) {}), 0);
  EXPECT_EQ(atmel_attach_isr_callback([](int) {}), 1);
  // An event reaches the two attached ones only, through the ATMEL task.
  run_on_os_thread([] { atmel_write_reg(CTRL_PWR_REG, CTRL_EVENT_IRQ); });
  spi_avr_model_event(0x01);
  EXPECT_TRUE(wait_until([] { return calls.load() == 11; }));
  // Allows another 20 ms for a late call, since a repeated one or one to the refused callback
  // would move the total away from 11.
  os_nanosleep(0, 20000000);
  EXPECT_EQ(calls.load(), 11);
}

// The low seven bits select the key and bit 7 is passed on as 0x8000. For 0x85 the low part 5
// gives 1077, and 1077 + 32768 = 33845. Codes without a key, such as 10 and 0x7F, give 0.
TEST(KeyboardDrv, IrCommandsMapToKeyCodes) {
  const struct {
    uint8_t ir;
    uint16_t key;
  } rows[] = {{0, 1072}, {5, 1077}, {0x85, 33845}, {11, 1066}, {64, 593}, {92, 565},
              {10, 0},   {0x7F, 0}, {0x80, 1072 + 0x8000}, {87, 1037}};
  for (const auto &r : rows) EXPECT_EQ(keyboard_drv_key_code(r.ir), r.key) << int(r.ir);
}

TEST_F(Atmel, IrRemoteCodeReachesTheKeypadInput) {
  ASSERT_EQ(atmel_attach_int_callback(keyboard_drv_ir_code), 0);
  // The clear mask is 0, so the event interrupt is enabled without disturbing the other bits of
  // the register.
  run_on_os_thread([] { atmel_rmw_reg(CTRL_PWR_REG, 0, CTRL_EVENT_IRQ); });
  drivers_log log;
  // The code passes from the model through the attached callback to the keypad input. The log
  // prints it in decimal, so 0x85 appears as 133.
  spi_avr_model_ir(0x00, 0x85);
  EXPECT_TRUE(log.wait_for("KEYBOARD_DRV: ir code 133, UVK 33845\n"));
  EXPECT_NE(log.seen().find("CONSOLE: keypad code 33845"), std::string::npos);
}

TEST_F(Atmel, ConsoleVersionAndRegisterDump) {
  EXPECT_EQ(console("AVR_VER"), "ATMEL: Version 2.5.17\r\nATMEL: Features 0x3\r\n");
  spi_avr_model_set_reg(VDCIN_REG, 0x7B);
  std::string dump = console("AVR_REGS");
  // The rows stand in the order the command prints them, which is not numerical: register 37
  // follows register 2, for example. Moving a row changes the expected text.
  const struct {
    const char *name;
    int reg;
  } order[] = {{"CTRL_ALM", 0},     {"CTRL_PWR", 1},   {"INT", 2},          {"ALM0", 37},
               {"ALM1", 38},        {"ALM2", 39},      {"ALM_ENA", 3},      {"ALM_CHANGED", 4},
               {"ALM_TAMPER", 5},   {"ALM_ALARM", 6},  {"ALM_THR1", 7},     {"ALM_THR2", 8},
               {"ALM_THR3", 9},     {"VDCIN", 10},     {"VDCINL_THR", 11},  {"VDCINH_THR", 12},
               {"VDCIGN_THR", 13},  {"IR_ADDR", 14},   {"IR_CMD", 15},      {"WDOG_THR", 16},
               {"FEATURES", 17},    {"TEMP_HIGH", 40}, {"TEMP_LOW", 41},    {"SPEED_LOW", 42},
               {"SPEED_HIGH", 43},  {"MOTION_X", 18},  {"MOTION_Y", 19},    {"MOTION_Z", 20},
               {"GPS_THR", 29},     {"PROD_CODE1", 32}, {"PROD_CODE2", 33}, {"MAJOR", 34},
               {"MINOR", 35},       {"BUILD", 36},     {"RXCNT", 26},       {"RXDATA", 27},
               {"PWR_REASON", 48},  {"BOOTCODE", 45},  {"LASTBOOTCODE", 46}, {"RESETCNT", 47}};
  std::string want;
  char line[64];
  for (const auto &o : order) {
    // Taken from the model after the dump has run, so the comparison also needs the values to be
    // the same as when the command read them.
    uint8_t v = spi_avr_model_reg(o.reg);
    // The two product code registers are printed as characters, the others in hexadecimal without
    // leading zeros.
    if (o.reg == 32 || o.reg == 33)
      snprintf(line, sizeof line, "%s_REG = %c\r\n", o.name, v);
    else
      snprintf(line, sizeof line, "%s_REG = 0x%X\r\n", o.name, v);
    want += line;
  }
  EXPECT_EQ(dump, want);
  EXPECT_NE(dump.find("VDCIN_REG = 0x7B\r\n"), std::string::npos);
  EXPECT_NE(dump.find("PROD_CODE1_REG = Q\r\n"), std::string::npos);
}

// Both arguments are read as hexadecimal: "5 3f" stores 0x3F in register 5, while "20 1" names
// register 32, which the driver refuses. Let through, that write would wrap to register 0, hence
// the check that the boot loader was not entered. A missing value brings up the usage text.
TEST_F(Atmel, AvrSetWritesOnlyInEngineeringMode) {
  safe_mode_reason = 0;
  EXPECT_EQ(console("AVR_SET 5 3f"), "ATMEL: AVR_SET is only allowed in engineering mode\r\n");
  EXPECT_EQ(spi_avr_model_reg(5), 0);
  safe_mode_reason = ATMEL_ENGINEERING_MODE;
  EXPECT_EQ(console("AVR_SET 5 3f"), "ATMEL: Reg 5 Val 3f\r\n");
  EXPECT_EQ(spi_avr_model_reg(5), 0x3F);
  EXPECT_EQ(console("AVR_SET 20 1"), "ATMEL: Failed to set Reg 20\r\n") << "register 32 is not writable";
  EXPECT_EQ(spi_avr_model_in_bootloader(), 0);
  EXPECT_EQ(console("AVR_SET 5"), "Set Atmel register (AVR_SET reg data)\r\n");
}

// ---- programming ----------------------------------------------------------------

class AtmelProgram : public Atmel {
 protected:
  temp_dir dir;
  std::string mount = "/avrtest";

  void SetUp() override {
    Atmel::SetUp();
    ASSERT_FALSE(dir.path.empty());
    // The counter gives each test a mount point of its own, /avrtest0, /avrtest1 and so on.
    static int n = 0;
    mount = "/avrtest" + std::to_string(n++);
    ASSERT_EQ(fileio_mount(dir.path.c_str(), mount.c_str(), "hostdir"), 0);
    // Programming and erasing are refused in other modes; the base class has already saved the old
    // value and restores it.
    safe_mode_reason = ATMEL_ENGINEERING_MODE;
  }
  void TearDown() override {
    fileio_umount(mount.c_str());
    // The model outlives the test, so a silent loader or a failing page left set would break the
    // tests that follow.
    spi_avr_model_set_silent(0);
    spi_avr_model_fail_page(-1);
    Atmel::TearDown();
  }
  // The generator is seeded with the size, so equal sizes give equal contents on each run. As no
  // byte is 0xFF, a byte that was not programmed cannot be taken for image data.
  std::vector<uint8_t> write_image(const char *name, size_t size) {
    std::vector<uint8_t> data(size);
    std::mt19937 rng{uint32_t(size)};
    for (uint8_t &b : data) b = uint8_t(rng() & 0x7F);  // never 0xFF
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the driver opens it.
    std::ofstream(dir.path + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return data;
  }
  std::string path(const char *name) const { return mount + "/" + name; }
  // Returns the text that the driver printed to the thread's standard output; its result code
  // comes back separately through rc.
  std::string program(const std::string &file, int *rc) {
    return run_on_os_thread([&] { *rc = atmel_flash_application(file.c_str(), OS_THREAD_STDOUT_GET()); });
  }
};

// The 385 bytes need four pages of 128, the last holding one image byte and 127 bytes of 0xFF.
// Page addresses count 16-bit words, so they advance by 64 and a fifth page would have been
// announced at 256.
TEST_F(AtmelProgram, FileOf128kPlusOneBytesKeepsItsLastByte) {
  const size_t size = 128 * 3 + 1;
  std::vector<uint8_t> image = write_image("app.bin", size);
  int rc = -9;
  size_t frames_before = spi_link_frames();
  std::string out = program(path("app.bin"), &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Application " + path("app.bin") + " found\r\n"), std::string::npos);
  EXPECT_NE(out.find("Flashing application\r\n"), std::string::npos);
  EXPECT_NE(out.find("Erasing application\r\n"), std::string::npos);
  EXPECT_NE(out.find("Storing atmel application (bin size=385 bytes)\r\n"), std::string::npos);
  for (int a : {0, 64, 128, 192})
    EXPECT_NE(out.find("Writing page at " + std::to_string(a) + "\r"), std::string::npos) << a;
  EXPECT_EQ(out.find("Writing page at 256\r"), std::string::npos);
  EXPECT_NE(out.find("Starting application (system will reboot)\r\n"), std::string::npos);

  std::vector<uint8_t> flash = spi_avr_model_flash();
  // The flash is checked in three parts: the image up to 385, the padding up to 512, and the rest
  // of the application area, which must be left erased.
  for (size_t i = 0; i < size; i++) ASSERT_EQ(flash[i], image[i]) << i;
  for (size_t i = size; i < 512; i++) ASSERT_EQ(flash[i], 0xFF) << "padding " << i;
  for (size_t i = 512; i < AVR_MODEL_APP_SIZE; i++) ASSERT_EQ(flash[i], 0xFF) << "erased " << i;
  EXPECT_EQ(spi_avr_model_app_starts(), 1);
  EXPECT_EQ(spi_avr_model_in_bootloader(), 0);
  EXPECT_EQ(atmel_programming_in_progress(), 0);

  // Up to the final 'E', no register frame reached the bus: the event
  // task's reads were answered -2 while the loader ran.
  std::vector<spi_frame_record> log = spi_link_log();
  // Loader frames have no command byte, register frames have one. The count below stops at the
  // last 'E' because register reads are allowed again once the application has been started.
  size_t last_e = 0;
  for (size_t i = 0; i < log.size(); i++)
    if (log[i].cmd_len == 0 && !log[i].is_read && log[i].bytes[0] == 'E') last_e = i;
  ASSERT_GT(last_e, 0u);
  int register_reads = 0;
  for (size_t i = 0; i < last_e; i++)
    if (log[i].cmd_len == 1 && log[i].is_read) register_reads++;
  EXPECT_EQ(register_reads, 0);
  EXPECT_GT(spi_link_frames(), frames_before);
  uint8_t b = 0;
  int r = -9;
  run_on_os_thread([&] { r = atmel_read_reg(MAJOR_REG, &b); });
  EXPECT_EQ(r, 0) << "the register interface is open again";
}

TEST_F(AtmelProgram, RegisterAccessAnswersMinusTwoWhileTheLoaderRuns) {
  write_image("slow.bin", 128 * 4);
  // Longer loader waits widen the window in which the prober, polling about once a millisecond,
  // can meet a running loader.
  atmel_timing.short_ms = 60;
  std::atomic<int> during{0};
  std::atomic<bool> stop{false};
  test_thread prober;
  ASSERT_TRUE(prober.start("prober", [&] {
    while (!stop) {
      uint8_t b = 0;
      // The write is tried only after the flag was seen and the read gave -2. A single round with
      // both refusals is enough, and rounds outside the programming time leave the result alone.
      if (atmel_programming_in_progress() && atmel_read_reg(0, &b) == -2 && atmel_write_reg(0, 1) == -2)
        during = 1;
      os_nanosleep(0, 1000000);
    }
  }));
  int rc = -9;
  program(path("slow.bin"), &rc);
  // The prober uses locals of this test by reference, so it has to be stopped and joined before
  // they go out of scope.
  stop = true;
  ASSERT_TRUE(prober.join());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(during.load(), 1);
  EXPECT_NE(spi_avr_model_reg(0), 1) << "the prober's write never reached the AVR";
}

TEST_F(AtmelProgram, FailedPageWriteStopsAndNeverStartsTheApplication) {
  write_image("bad.bin", 128 * 3);
  // Page 1 is the second one, at word address 64: page 0 is written, the failure is reported at 64
  // and page 128 is not attempted.
  spi_avr_model_fail_page(1);
  int rc = -9;
  std::string out = program(path("bad.bin"), &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("Writing page at 0\r"), std::string::npos);
  EXPECT_NE(out.find("No reply from page write at 64\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Writing page at 128"), std::string::npos);
  EXPECT_EQ(out.find("Starting application"), std::string::npos);
  EXPECT_EQ(spi_avr_model_app_starts(), 0);
  EXPECT_EQ(spi_avr_model_in_bootloader(), 0) << "released with 0x69";
  EXPECT_EQ(atmel_programming_in_progress(), 0);
}

TEST_F(AtmelProgram, SilentLoaderEndsInFailedInBootloader) {
  write_image("app.bin", 200);
  spi_avr_model_set_silent(1);
  int rc = -9;
  std::string out = program(path("app.bin"), &rc);
  EXPECT_EQ(rc, -1);
  size_t attempts = 0;
  // Counts the logged attempts; at++ steps past the match just found, without which the search
  // would find the same one for ever.
  for (size_t at = 0; (at = out.find("atmel: data ", at)) != std::string::npos; at++) attempts++;
  EXPECT_EQ(attempts, 5u);
  EXPECT_NE(out.find("Failed in bootloader\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Erasing application"), std::string::npos);
  EXPECT_EQ(atmel_programming_in_progress(), 0);
}

// The sizes lie just outside the allowed range, 0 below it and 14337 above it. The last file is
// valid, so only the mode can be the reason for its refusal.
TEST_F(AtmelProgram, ImagesAreCheckedBeforeTheLoaderStarts) {
  write_image("empty.bin", 0);
  write_image("big.bin", ATMEL_APP_AREA + 1);
  write_image("ok.bin", 10);
  struct row {
    std::string file;
    bool engineering;
    std::string text;
  } rows[] = {
      {path("missing.bin"), true, "File " + path("missing.bin") + " not found\r\n"},
      {path("empty.bin"), true, "does not fit the AVR application area (0 bytes, 1 to 14336 allowed)"},
      {path("big.bin"), true, "does not fit the AVR application area (14337 bytes"},
      {path("ok.bin"), false, "ATMEL: AVR_PROG is only allowed in engineering mode\r\n"},
  };
  for (const row &r : rows) {
    safe_mode_reason = r.engineering ? ATMEL_ENGINEERING_MODE : 0;
    spi_link_log_clear();
    int rc = -9;
    std::string out = program(r.file, &rc);
    EXPECT_EQ(rc, -1) << r.file;
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    EXPECT_EQ(out.find("Flashing application"), std::string::npos) << r.file;
    // No frame at all may be sent, which places every one of these checks before the AVR is put
    // into its boot loader.
    EXPECT_TRUE(spi_link_log().empty()) << r.file;
  }
}

TEST_F(AtmelProgram, EraseClearsTheApplicationArea) {
  // The area is programmed first; otherwise it could be blank already and the erase would prove
  // nothing.
  write_image("app.bin", 300);
  int rc = -9;
  program(path("app.bin"), &rc);
  ASSERT_EQ(rc, 0);
  std::string out = console("AVR_ERASE");
  EXPECT_NE(out.find("Erasing application\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("No reply to erase"), std::string::npos) << out;
  std::vector<uint8_t> flash = spi_avr_model_flash();
  for (size_t i = 0; i < AVR_MODEL_APP_SIZE; i++) ASSERT_EQ(flash[i], 0xFF) << i;
  // The mode is dropped only now, as both the programming and the erase above need it.
  safe_mode_reason = 0;
  EXPECT_EQ(console("AVR_ERASE"), "ATMEL: AVR_ERASE is only allowed in engineering mode\r\n");
}

}  // namespace
