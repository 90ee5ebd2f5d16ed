// This platform's answers for absent board features, and the thin wrappers
// over its own drivers.
#include "core/platform_stubs.h"

#include <stdio.h>
#include <string.h>

#include "console/tn_cmd.h"
#include "core/board_io.h"
#include "core/log/logger.h"
#include "core/os/fast_clk.h"
#include "core/os/os.h"
#include "platform/uart_host.h"

namespace {

constexpr int DEBUG_UART_PORT = 1;  // the first UART is COM1

void pccards_cmd(tn_session *) {
  if (FILE *out = OS_THREAD_STDOUT_GET()) fputs(PCCARDS_TEXT, out);
}

}  // namespace

// ---- stubs that log ---------------------------------------------------------

int eeprom_size() {
  logger_print(LOG_DEBUG, "STUB: eeprom_size()\n");
  return 0;
}

int eeprom_read(int, int, void *, int) {
  logger_print(LOG_DEBUG, "STUB: eeprom_read()\n");
  return -1;
}

int vmd_chroma_gain(int, int) {
  logger_print(LOG_DEBUG, "STUB: vmd_chroma_gain\n");
  return -1;
}

void adc_enable() { logger_print(LOG_DEBUG, "STUB: adc_enable()\n"); }

int alarm_input_check() {
  logger_print(LOG_DEBUG, "STUB_FN: alarm_input_check\n");
  return 0;
}

void cam_detect_notify_fail(int camera) {
  logger_print(LOG_DEBUG, "STUB: cam_detect_notify_fail: cam %d\n", camera);
}

void *getBookmarkPtr() {
  logger_print(LOG_DEBUG, "getBookmarkPtr()\n");
  return nullptr;
}

int platform_stubs_register_commands() {
  return tn_cmd_add("PCCARDS", pccards_cmd, "Show the PC cards\r\n");
}

// ---- fixed answers ---------------------------------------------------------

int platform_true() { return 1; }
int stub_tlm_pic_present() { return 1; }
int stub_tlm_pic_false() { return 0; }
int stub_tlm_pic_false2() { return 0; }
int stub_zero() { return 0; }
void *stub_vmux_null() { return nullptr; }
int stub_absent_device_ok() { return 0; }
int stub_minus_one() { return -1; }
int stub_board_capability() { return 3; }

int stub_tlm_pic_read(int, int32_t *result) {
  if (result == nullptr) return -1;
  *result = 0;
  return 0;
}

int stub_result_one(int, int32_t *result) {
  if (result == nullptr) return -1;
  *result = 1;
  return 0;
}

void *platform_encoder_stub(void *context) { return context; }
void *platform_identity_evlog(void *record) { return record; }
void platform_lock_stub(uint32_t *) {}
void platform_unlock_stub(uint32_t *) {}
void stub_notify_hook() {}

// ---- adaptation wrappers ---------------------------------------------------

int ztl_debug_getc() {
  int8_t c = 0;
  if (uart_host_read(DEBUG_UART_PORT, &c, 1, 0) != 1) return -1;
  return c;
}

void ztl_debug_putc(int8_t c) { uart_host_write(DEBUG_UART_PORT, &c, 1); }

uint32_t ztl_fast_clock() { return fast_clk_now(); }

int ztl_io_toggle() { return board_io_toggle(ZTL_IO_LINE); }

int ztl_console_name_number(const char *text, char name[16], int *number) {
  if (text == nullptr || name == nullptr || number == nullptr) return 0;
  return sscanf(text, "%15s %d", name, number) == 2 ? 1 : 0;
}

FILE *ztl_tmpfile_open(const char *path) { return path ? fopen(path, "r+") : nullptr; }
