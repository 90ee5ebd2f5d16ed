// The AVR supervisor link: register access, interrupt and tasks, the
// boot-loader channel and sequences, the console commands.
#include "drivers/atmel.h"

#include <stdarg.h>
#include <string.h>

#include <string>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/main_init.h"
#include "core/os/os.h"
#include "drivers/gpio_line.h"
#include "drivers/spi_drv.h"
#include "fs/fs_posix.h"

atmel_loader_timing atmel_timing;

namespace {

constexpr uint32_t ATMEL_EV_IRQ = 0x01;
constexpr uint32_t BOOTL_EV_READ = 0x01;
constexpr int ERASE_ATTEMPTS = 3;
constexpr int PROGRAM_ATTEMPTS = 5;
constexpr uint32_t PAGE_WORDS = ATMEL_PAGE_BYTES / 2;

struct atmel_state {
  volatile int initialised;
  volatile int programming;  // register access answers -2
  volatile int programming_in_progress;
  os_interrupt irq;
  atmel_isr_callback isr_list[ATMEL_CALLBACKS + 1];
  atmel_isr_callback saved_isr_list[ATMEL_CALLBACKS + 1];
  atmel_int_callback int_list[ATMEL_CALLBACKS + 1];
  os_event_flag atmel_ev;
  os_event_flag bootl_ev;
  os_thread atmel_thread;
  os_thread bootl_thread;
  os_sem sem;
  bool sem_ok;
  uint8_t ring[ATMEL_RING_SIZE];
  int ring_write;
  int ring_read;
  int ring_count;
};

atmel_state g_atmel;

void say(FILE *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(FILE *out, const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (out) {
    fputs(text, out);
    fflush(out);
  } else {
    logger_print(LOG_DEBUG, "%s", text);
  }
}

void sleep_ms(int ms) {
  if (ms <= 0) return;
  int ticks = (ms + OS_MS_PER_TICK - 1) / OS_MS_PER_TICK;
  OS_SLEEP(ticks);
}

bool in_thread() { return OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD; }

int bus_read(int reg, uint8_t *out) {
  return spi_get_wait(ATMEL_SPI_DEVICE, 1, 0x80u | uint32_t(reg & 0x3F), 1, out);
}

int bus_write(int reg, uint8_t value) {
  uint32_t cmd = 0xC0u | uint32_t(reg & 0x1F) | uint32_t((value & 0x80) >> 2);
  uint8_t data = value & 0x7F;
  return spi_put_wait(ATMEL_SPI_DEVICE, 1, cmd, 1, &data);
}

// ---- interrupt path and tasks ---------------------------------------------------

int atmel_isr(int vector, void *) {
  os_interrupt_acknowledge(vector);
  return 1;  // run the deferred handler
}

void atmel_dsr(int, void *) {
  atmel_isr_callback list[ATMEL_CALLBACKS + 1];
  {
    os_irq_guard masked;
    memcpy(list, g_atmel.isr_list, sizeof list);
  }
  for (int i = 0; i < ATMEL_CALLBACKS && list[i]; i++) list[i](OS_CURRENT_CONTEXT());
  os_event_flag_set(&g_atmel.atmel_ev, ATMEL_EV_IRQ, OS_FLAG_OR);
}

void atmel_task(int, void *) {
  logger_print(LOG_DEBUG, "ATMEL: atmel_task started...\r\n");
  for (;;) {
    uint32_t bits = 0;
    if (OS_EVENT_FLAG_WAIT(&g_atmel.atmel_ev, ATMEL_EV_IRQ, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits) !=
        OS_OK)
      continue;
    uint8_t int_reg = 0;
    if (atmel_read_reg(INT_REG, &int_reg) != 0) continue;
    atmel_int_callback list[ATMEL_CALLBACKS + 1];
    {
      os_irq_guard masked;
      memcpy(list, g_atmel.int_list, sizeof list);
    }
    for (int i = 0; i < ATMEL_CALLBACKS && list[i]; i++) list[i](int_reg);
  }
}

void ring_append(void *, int status, uint8_t byte) {
  if (status != SPI_OK) return;
  os_irq_guard masked;
  g_atmel.ring[g_atmel.ring_write] = byte;
  g_atmel.ring_write = (g_atmel.ring_write + 1) % ATMEL_RING_SIZE;
  if (g_atmel.ring_count == ATMEL_RING_SIZE)
    g_atmel.ring_read = (g_atmel.ring_read + 1) % ATMEL_RING_SIZE;  // the oldest byte gives way
  else
    g_atmel.ring_count++;
}

void bootl_task(int, void *) {
  for (;;) {
    uint32_t bits = 0;
    if (OS_EVENT_FLAG_WAIT(&g_atmel.bootl_ev, BOOTL_EV_READ, OS_FLAG_ANY | OS_FLAG_CONSUME, &bits) !=
        OS_OK)
      continue;
    logger_print(LOG_DEBUG, "Atmel48: Event1\n");
    if (!(bits & BOOTL_EV_READ)) continue;
    logger_print(LOG_DEBUG, "Atmel48: Event2\n");
    int status = spi_get_byte_nowait(ATMEL_SPI_DEVICE, ring_append, nullptr);
    if (status != SPI_OK) logger_print(LOG_DEBUG, "Atmel48: Error reading data (status %d)\n", status);
  }
}

// The interrupt-level callback of the loader sequences: each AVR
// interrupt fetches one boot-loader byte.
void bootl_isr_callback(int) { os_event_flag_set(&g_atmel.bootl_ev, BOOTL_EV_READ, OS_FLAG_OR); }

void kick() {
  for (int i = 0; i < 3; i++) os_event_flag_set(&g_atmel.bootl_ev, BOOTL_EV_READ, OS_FLAG_OR);
  sleep_ms(atmel_timing.short_ms);
}

int start_thread(os_thread *t, const char *name, os_thread_entry_fn entry) {
  void *stack = os_mem_alloc(ATMEL_STACK);
  if (!stack) {
    logger_print(LOG_DEBUG, "ATMEL: Error allocating task stack\n");
    return -1;
  }
  if (OS_THREAD_CREATE(t, name, entry, 0, nullptr, stack, ATMEL_STACK, ATMEL_PRIORITY) != OS_OK) {
    os_mem_free(stack);
    return -1;
  }
  return 0;
}

// ---- boot-loader sequences ------------------------------------------------------

struct loader_texts {
  const char *run_error;  // writing 0x20 to register 0 failed
  const char *data;       // a wrong identifier
  int attempts;
  const int *retry_ms;    // the wait after a wrong identifier
};

const loader_texts ERASE_TEXTS = {"T4TP_atmel: Error running bootloader (status %d)\n",
                                  "T4tp_atmel: data %s len %d\r\n", ERASE_ATTEMPTS,
                                  &atmel_timing.short_ms};
const loader_texts PROGRAM_TEXTS = {"Atmel48: Error running bootloader (status %d)\n",
                                    "atmel: data %s len %d\r\n", PROGRAM_ATTEMPTS,
                                    &atmel_timing.reply_ms};

// Closes the register interface and routes the interrupt to the loader
// channel.
void loader_open() {
  g_atmel.programming_in_progress = 1;
  g_atmel.programming = 1;
  os_irq_guard masked;
  memcpy(g_atmel.saved_isr_list, g_atmel.isr_list, sizeof g_atmel.isr_list);
  memset(g_atmel.isr_list, 0, sizeof g_atmel.isr_list);
  g_atmel.isr_list[0] = bootl_isr_callback;
}

void loader_close() {
  {
    os_irq_guard masked;
    memcpy(g_atmel.isr_list, g_atmel.saved_isr_list, sizeof g_atmel.isr_list);
  }
  g_atmel.programming = 0;
  g_atmel.programming_in_progress = 0;
}

// Starts the AVR's boot loader and waits for its identifier; true once it
// answered "AVRBOOT".
bool loader_enter(const loader_texts &texts, FILE *out) {
  int status = bus_write(CTRL_ALM_REG, CTRL_ALM_BOOTLOADER);
  if (status != 0) logger_print(LOG_DEBUG, texts.run_error, status);
  sleep_ms(atmel_timing.long_ms);
  kick();
  for (int i = 0; i < 3; i++) {
    bootl_put(0x6A, out);
    sleep_ms(atmel_timing.short_ms);
  }
  atmel_bootl_flush();
  bootl_put(0x1B, out);
  sleep_ms(atmel_timing.short_ms);
  for (int attempt = 0; attempt < texts.attempts; attempt++) {
    atmel_bootl_flush();
    bootl_put('S', out);
    sleep_ms(atmel_timing.reply_ms);
    std::string id;
    while (atmel_bootl_count() > 0) id += char(atmel_bootl_get());
    if (id == "AVRBOOT") return true;
    say(out, texts.data, id.c_str(), int(id.size()));
    kick();
    bootl_put(0x6A, out);
    sleep_ms(*texts.retry_ms);
  }
  say(out, "Failed in bootloader\r\n");
  return false;
}

// Erases the application; true when the AVR answered the erase.
bool loader_erase(FILE *out) {
  bootl_put('e', out);
  say(out, "Erasing application\r\n");
  sleep_ms(atmel_timing.long_ms);
  if (atmel_bootl_get() != 0x0D) {
    say(out, "No reply to erase\r\n");
    return false;
  }
  return true;
}

// Writes one page of 128 bytes at word address a; true when every answer
// the AVR gave was a carriage return.
bool write_page(const uint8_t *image, uint32_t size, uint32_t a, FILE *out) {
  atmel_bootl_flush();
  bootl_put('A', out);
  bootl_put(uint8_t(a >> 8), out);
  bootl_put(uint8_t(a), out);
  bootl_put('B', out);
  bootl_put(0x00, out);
  bootl_put(uint8_t(ATMEL_PAGE_BYTES), out);
  bootl_put('F', out);
  for (uint32_t i = 0; i < ATMEL_PAGE_BYTES; i++) {
    uint32_t at = a * 2 + i;
    bootl_put(at < size ? image[at] : 0xFF, out);
    if (atmel_timing.byte_ticks > 0) OS_SLEEP(atmel_timing.byte_ticks);
  }
  sleep_ms(atmel_timing.short_ms);
  // The address and the block are each answered; a page is good when
  // answers came and all of them were carriage returns.
  int n = atmel_bootl_count();
  bool good = n > 0;
  while (atmel_bootl_count() > 0)
    if (atmel_bootl_get() != 0x0D) good = false;
  if (!good) {
    say(out, "No reply from page write at %d\r\n", int(a));
    return false;
  }
  say(out, "Writing page at %d\r", int(a));
  return true;
}

bool engineering_mode(const char *what, FILE *out) {
  if (safe_mode_reason == ATMEL_ENGINEERING_MODE) return true;
  say(out, "ATMEL: %s is only allowed in engineering mode\r\n", what);
  return false;
}

// Reads the whole image file; NULL with the report printed on failure.
uint8_t *read_image(const char *path, uint32_t *size, FILE *out) {
  fs_stat_rec st{};
  if (!path || !*path || fs_posix_stat(path, &st) != 0) {
    say(out, "File %s not found\r\n", path ? path : "");
    return nullptr;
  }
  say(out, "Application %s found\r\n", path);
  if (st.size == 0 || st.size > ATMEL_APP_AREA) {
    say(out, "Application %s does not fit the AVR application area (%d bytes, 1 to %u allowed)\r\n",
        path, int(st.size), ATMEL_APP_AREA);
    return nullptr;
  }
  uint32_t n = uint32_t(st.size);
  uint8_t *image = static_cast<uint8_t *>(os_mem_alloc(n));
  if (!image) {
    say(out, "Error allocating read space for bin file (%d bytes)\r\n", int(n));
    return nullptr;
  }
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) {
    say(out, "Error opening %s\r\n", path);
    os_mem_free(image);
    return nullptr;
  }
  uint32_t got = 0;
  while (got < n) {
    int r = fs_posix_read(fd, image + got, int(n - got));
    if (r <= 0) break;
    got += uint32_t(r);
  }
  fs_posix_close(fd);
  if (got != n) {
    say(out, "Error reading application bin file\r\n");
    os_mem_free(image);
    return nullptr;
  }
  *size = n;
  return image;
}

// ---- console commands -------------------------------------------------------------

FILE *console_out() { return OS_THREAD_STDOUT_GET(); }

void cmd_avr_ver(tn_session *) {
  FILE *out = console_out();
  uint8_t major = 0, minor = 0, build = 0, features = 0;
  if (atmel_read_reg(MAJOR_REG, &major) || atmel_read_reg(MINOR_REG, &minor) ||
      atmel_read_reg(BUILD_REG, &build) || atmel_read_reg(FEATURES_REG, &features)) {
    say(out, "ATMEL: Error reading version registers\n");
    return;
  }
  say(out, "ATMEL: Version %d.%d.%d\r\n", major, minor, build);
  say(out, "ATMEL: Features 0x%X\r\n", features);
}

void cmd_avr_set(tn_session *session) {
  FILE *out = console_out();
  if (!engineering_mode("AVR_SET", out)) return;
  unsigned reg = 0, value = 0;
  if (sscanf(session->line, "%*s %x %x", &reg, &value) != 2 || value > 0xFF) {
    say(out, "Set Atmel register (AVR_SET reg data)\r\n");
    return;
  }
  if (reg >= unsigned(ATMEL_WRITE_REGS) || atmel_write_reg(int(reg), uint8_t(value)) != 0) {
    say(out, "ATMEL: Failed to set Reg %x\r\n", reg);
    return;
  }
  say(out, "ATMEL: Reg %x Val %x\r\n", reg, value);
}

struct dump_row {
  int reg;
  const char *format;
};

const dump_row DUMP_ROWS[] = {
    {CTRL_ALM_REG, "CTRL_ALM_REG = 0x%X\r\n"},
    {CTRL_PWR_REG, "CTRL_PWR_REG = 0x%X\r\n"},
    {INT_REG, "INT_REG = 0x%X\r\n"},
    {ALM0_REG, "ALM0_REG = 0x%X\r\n"},
    {ALM1_REG, "ALM1_REG = 0x%X\r\n"},
    {ALM2_REG, "ALM2_REG = 0x%X\r\n"},
    {ALM_ENA_REG, "ALM_ENA_REG = 0x%X\r\n"},
    {ALM_CHANGED_REG, "ALM_CHANGED_REG = 0x%X\r\n"},
    {ALM_TAMPER_REG, "ALM_TAMPER_REG = 0x%X\r\n"},
    {ALM_ALARM_REG, "ALM_ALARM_REG = 0x%X\r\n"},
    {ALM_THR1_REG, "ALM_THR1_REG = 0x%X\r\n"},
    {ALM_THR2_REG, "ALM_THR2_REG = 0x%X\r\n"},
    {ALM_THR3_REG, "ALM_THR3_REG = 0x%X\r\n"},
    {VDCIN_REG, "VDCIN_REG = 0x%X\r\n"},
    {VDCINL_THR_REG, "VDCINL_THR_REG = 0x%X\r\n"},
    {VDCINH_THR_REG, "VDCINH_THR_REG = 0x%X\r\n"},
    {VDCIGN_THR_REG, "VDCIGN_THR_REG = 0x%X\r\n"},
    {IR_ADDR_REG, "IR_ADDR_REG = 0x%X\r\n"},
    {IR_CMD_REG, "IR_CMD_REG = 0x%X\r\n"},
    {WDOG_THR_REG, "WDOG_THR_REG = 0x%X\r\n"},
    {FEATURES_REG, "FEATURES_REG = 0x%X\r\n"},
    {TEMP_HIGH_REG, "TEMP_HIGH_REG = 0x%X\r\n"},
    {TEMP_LOW_REG, "TEMP_LOW_REG = 0x%X\r\n"},
    {SPEED_LOW_REG, "SPEED_LOW_REG = 0x%X\r\n"},
    {SPEED_HIGH_REG, "SPEED_HIGH_REG = 0x%X\r\n"},
    {MOTION_X_REG, "MOTION_X_REG = 0x%X\r\n"},
    {MOTION_Y_REG, "MOTION_Y_REG = 0x%X\r\n"},
    {MOTION_Z_REG, "MOTION_Z_REG = 0x%X\r\n"},
    {GPS_THR_REG, "GPS_THR_REG = 0x%X\r\n"},
    {PROD_CODE1_REG, "PROD_CODE1_REG = %c\r\n"},
    {PROD_CODE2_REG, "PROD_CODE2_REG = %c\r\n"},
    {MAJOR_REG, "MAJOR_REG = 0x%X\r\n"},
    {MINOR_REG, "MINOR_REG = 0x%X\r\n"},
    {BUILD_REG, "BUILD_REG = 0x%X\r\n"},
    {RXCNT_REG, "RXCNT_REG = 0x%X\r\n"},
    {RXDATA_REG, "RXDATA_REG = 0x%X\r\n"},
    {PWR_REASON_REG, "PWR_REASON_REG = 0x%X\r\n"},
    {BOOTCODE_REG, "BOOTCODE_REG = 0x%X\r\n"},
    {LASTBOOTCODE_REG, "LASTBOOTCODE_REG = 0x%X\r\n"},
    {RESETCNT_REG, "RESETCNT_REG = 0x%X\r\n"},
};

void cmd_avr_regs(tn_session *) {
  FILE *out = console_out();
  uint8_t regs[ATMEL_DUMP_REGS] = {};
  bool failed = false;
  for (int r = 0; r < ATMEL_DUMP_REGS; r++)
    if (atmel_read_reg(r, &regs[r]) != 0) failed = true;
  // A failed read leaves a register unknown: print none rather than a
  // list with made-up values.
  if (failed) {
    say(out, "ATMEL: Error reading registers\r\n");
    return;
  }
  for (const dump_row &row : DUMP_ROWS) {
    // The formats are the fixed texts of the table above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    say(out, row.format, regs[row.reg]);
#pragma GCC diagnostic pop
  }
}

void cmd_avr_prog(tn_session *session) {
  char path[256] = {0};
  if (sscanf(session->line, "%*s %255s", path) != 1) path[0] = 0;
  atmel_flash_application(path, console_out());
}

void cmd_avr_erase(tn_session *) { atmel_run_bootloader(console_out()); }

}  // namespace

int atmel_read_reg(int reg, uint8_t *out) {
  if (g_atmel.programming) return -2;
  if (!in_thread()) {
    logger_print(LOG_DEBUG, "ATMEL: Error, reading at non-thread context (%d)\n", OS_CURRENT_CONTEXT());
    return -1;
  }
  if (reg < 0 || reg >= ATMEL_READ_REGS || !out) {
    logger_print(LOG_DEBUG, "ATMEL: Error, no register %d to read\n", reg);
    return -1;
  }
  int status = bus_read(reg, out);
  if (status != 0) {
    logger_print(LOG_DEBUG, "ATMEL: Error reading register %d (status %d)\n", reg, status);
    return -1;
  }
  return 0;
}

int atmel_write_reg(int reg, uint8_t value) {
  if (g_atmel.programming) return -2;
  if (!in_thread()) {
    logger_print(LOG_DEBUG, "ATMEL: Error, writing at non-thread context (%d)\n", OS_CURRENT_CONTEXT());
    return -1;
  }
  // Only registers 0-31 can be written: the command byte has five bits for
  // the number, so a larger one would land on (reg & 0x1F).
  if (reg < 0 || reg >= ATMEL_WRITE_REGS) {
    logger_print(LOG_DEBUG, "ATMEL: Error, register %d cannot be written\n", reg);
    return -1;
  }
  int status = bus_write(reg, value);
  if (status != 0) {
    logger_print(LOG_DEBUG, "ATMEL: Error writing register %d (status %d)\n", reg, status);
    return -1;
  }
  return 0;
}

int atmel_rmw_reg(int reg, uint8_t clear, uint8_t set) {
  if (g_atmel.programming) return -2;
  if (!g_atmel.initialised || !g_atmel.sem_ok) {
    logger_print(LOG_DEBUG, "ATMEL: Error, modifying register too early\n");
    return -1;
  }
  if (!in_thread()) {
    logger_print(LOG_DEBUG, "ATMEL: Error, calling rmw at non-thread context (%d)\n",
                 OS_CURRENT_CONTEXT());
    return -1;
  }
  if (reg < 0 || reg >= ATMEL_WRITE_REGS) {
    logger_print(LOG_DEBUG, "ATMEL: Error, register %d cannot be written\n", reg);
    return -1;
  }
  OS_SEM_WAIT(&g_atmel.sem);
  int rc = 0;
  uint8_t old = 0;
  int status = bus_read(reg, &old);
  if (status != 0) {
    logger_print(LOG_DEBUG, "ATMEL: Error reading register %d for RMW (status %d)\n", reg, status);
    rc = -1;
  } else {
    status = bus_write(reg, uint8_t(set | (old & ~clear)));
    if (status != 0) {
      logger_print(LOG_DEBUG, "ATMEL: Error writing register %d for RMW (status %d)\n", reg, status);
      rc = -1;
    }
  }
  os_sem_post(&g_atmel.sem);
  return rc;
}

int atmel_attach_isr_callback(atmel_isr_callback fn) {
  os_irq_guard masked;
  for (int i = 0; i < ATMEL_CALLBACKS; i++)
    if (!g_atmel.isr_list[i]) {
      g_atmel.isr_list[i] = fn;
      return 0;
    }
  return 1;
}

int atmel_attach_int_callback(atmel_int_callback fn) {
  os_irq_guard masked;
  for (int i = 0; i < ATMEL_CALLBACKS; i++)
    if (!g_atmel.int_list[i]) {
      g_atmel.int_list[i] = fn;
      return 0;
    }
  return 1;
}

void atmel_callbacks_clear_for_test() {
  os_irq_guard masked;
  memset(g_atmel.isr_list, 0, sizeof g_atmel.isr_list);
  memset(g_atmel.int_list, 0, sizeof g_atmel.int_list);
}

void atmel_initialise() {
  if (g_atmel.initialised) return;
  logger_print(LOG_DEBUG, "ATMEL: Initialising...\n");
  tn_cmd_add("AVR_VER", cmd_avr_ver, "Display Atmel version number\r\n");
  tn_cmd_add("AVR_SET", cmd_avr_set, "Set Atmel register (AVR_SET reg data)\r\n");
  tn_cmd_add("AVR_REGS", cmd_avr_regs, "Read all Atmel registers\r\n");
  tn_cmd_add("AVR_PROG", cmd_avr_prog, "Program the Atmel\r\n");
  tn_cmd_add("AVR_ERASE", cmd_avr_erase, "Erase the Atmel\r\n");

  uint8_t major = 0, minor = 0, build = 0;
  if (atmel_read_reg(MAJOR_REG, &major) || atmel_read_reg(MINOR_REG, &minor) ||
      atmel_read_reg(BUILD_REG, &build)) {
    logger_print(LOG_DEBUG, "ATMEL: Failed to read version registers\n");
  } else {
    logger_print(LOG_DEBUG, "ATMEL: Major rev %d\n", major);
    logger_print(LOG_DEBUG, "ATMEL: Minor rev %d\n", minor);
    logger_print(LOG_DEBUG, "ATMEL: Build rev %d\n", build);
  }

  int vector = gpio_soc_irq_vector(ATMEL_IRQ_LINE);
  OS_INTERRUPT_CREATE(&g_atmel.irq, "A2C_IRQ", vector, ATMEL_PRIORITY, atmel_isr, atmel_dsr, nullptr);
  os_interrupt_attach(&g_atmel.irq);
  os_interrupt_configure(vector, 0, 1);
  os_interrupt_unmask(vector);

  if (OS_EVENT_FLAG_CREATE(&g_atmel.atmel_ev, "ATMEL_EV") != OS_OK)
    logger_print(LOG_DEBUG, "ATMEL: Error creating event flag ATMEL_EV\n");
  else if (start_thread(&g_atmel.atmel_thread, "ATMEL", atmel_task) != 0)
    logger_print(LOG_DEBUG, "ATMEL: Error creating atmel_task\n");
  if (OS_EVENT_FLAG_CREATE(&g_atmel.bootl_ev, "BOOTL_EV") != OS_OK)
    logger_print(LOG_DEBUG, "ATMEL: Error creating event flag BOOT_EV\n");
  else if (start_thread(&g_atmel.bootl_thread, "BOOTL", bootl_task) != 0)
    logger_print(LOG_DEBUG, "ATMEL: Error creating bootl_task\n");
  g_atmel.sem_ok = OS_SEM_CREATE(&g_atmel.sem, "atmel_sem", 1) == OS_OK;
  if (!g_atmel.sem_ok) logger_print(LOG_DEBUG, "ATMEL: Error creating sem\n");
  g_atmel.initialised = 1;
}

int atmel_initialised() { return g_atmel.initialised; }

int atmel_programming_in_progress() { return g_atmel.programming_in_progress; }

int bootl_put(uint8_t byte, FILE *out) {
  int status = spi_put_wait(ATMEL_SPI_DEVICE, 0, 0, 1, &byte);
  if (status != 0) say(out, "Atmel: bootl_put (status %d)\r\n", status);
  return status;
}

int atmel_bootl_count() {
  os_irq_guard masked;
  return g_atmel.ring_count;
}

uint8_t atmel_bootl_get() {
  os_irq_guard masked;
  if (g_atmel.ring_count == 0) return 0;
  uint8_t b = g_atmel.ring[g_atmel.ring_read];
  g_atmel.ring_read = (g_atmel.ring_read + 1) % ATMEL_RING_SIZE;
  g_atmel.ring_count--;
  return b;
}

void atmel_bootl_flush() {
  os_irq_guard masked;
  g_atmel.ring_write = g_atmel.ring_read = g_atmel.ring_count = 0;
}

int atmel_flash_application(const char *path, FILE *out) {
  if (!engineering_mode("AVR_PROG", out)) return -1;
  uint32_t size = 0;
  uint8_t *image = read_image(path, &size, out);
  if (!image) return -1;
  say(out, "Flashing application\r\n");
  loader_open();
  bool ok = loader_enter(PROGRAM_TEXTS, out) && loader_erase(out);
  if (ok) {
    say(out, "Storing atmel application (bin size=%d bytes)\r\n", int(size));
    // Every word of the file is written, the last one padded: the page
    // loop runs to the rounded-up word count.
    uint32_t words = (size + 1) / 2;
    for (uint32_t a = 0; ok && a < words; a += PAGE_WORDS) ok = write_page(image, size, a, out);
  }
  if (ok) {
    sleep_ms(atmel_timing.short_ms);
    say(out, "Starting application (system will reboot)\r\n");
    sleep_ms(atmel_timing.long_ms);
    bootl_put('E', out);
  } else {
    kick();
    bootl_put(0x69, out);
  }
  loader_close();
  os_mem_free(image);
  return ok ? 0 : -1;
}

int atmel_run_bootloader(FILE *out) {
  if (!engineering_mode("AVR_ERASE", out)) return -1;
  // The register interface stays closed while the AVR runs its loader: it
  // would answer register reads with loader bytes.
  loader_open();
  bool ok = loader_enter(ERASE_TEXTS, out) && loader_erase(out);
  loader_close();
  return ok ? 0 : -1;
}
