// Board features by their fixed names, as this platform answers them. One
// firmware source serves several boards and every subsystem calls board
// features by these names; a feature this board lacks answers a fixed
// value (some with a log line at LOG_DEBUG), and a few names are thin
// wrappers over this platform's own drivers. A board that has the feature
// replaces the stub with its driver under the same name.
//
// Stubs that log and answer:
//   eeprom_size            "STUB: eeprom_size()"         0 (records live in flash)
//   eeprom_read            "STUB: eeprom_read()"         -1
//   vmd_chroma_gain        "STUB: vmd_chroma_gain"       -1
//   adc_enable             "STUB: adc_enable()"          -
//   alarm_input_check      "STUB_FN: alarm_input_check"  0 (no input changed)
//   cam_detect_notify_fail "STUB: cam_detect_notify_fail: cam %d"  -
//   getBookmarkPtr         "getBookmarkPtr()"            NULL (no bookmarks)
//   report_cards           "STUB: report_cards"          - (drivers/report_cards.cpp)
//
// The camera and channel maps (identities) are in core/board_grab.h.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- stubs that log ---------------------------------------------------------

int eeprom_size();
int eeprom_read(int device, int offset, void *buffer, int length);
int vmd_chroma_gain(int camera, int gain);
void adc_enable();
int alarm_input_check();
void cam_detect_notify_fail(int camera);
void *getBookmarkPtr();
// Plug-in card report; this board has no card slots.
void report_cards(FILE *stream);

// The engineering command PCCARDS: writes PCCARDS_TEXT to the calling
// console. Registered by platform_stubs_register_commands.
constexpr const char *PCCARDS_TEXT = "PCMCIA not supported on this platform\r\n";
// Adds PCCARDS to the console command table; 1 when added.
int platform_stubs_register_commands();

// ---- fixed answers ---------------------------------------------------------

// 1: the board-feature query of the framestore, display, decompression and
// image-processing code, and the telemetry-PIC presence test.
int platform_true();
int stub_tlm_pic_present();
// 0: the telemetry-PIC tests of the text-I/O telemetry drivers, the CPU and
// disk queries of the SNMP code.
int stub_tlm_pic_false();
int stub_tlm_pic_false2();
int stub_zero();
// The video-mux collector: none.
void *stub_vmux_null();
// A handler of an absent board device: success, nothing done (the 48
// handler slots of the absent devices all use it).
int stub_absent_device_ok();
// -1: the local-stream query and the further absent-device queries.
int stub_minus_one();
// 3: the board-capability query.
int stub_board_capability();
// Telemetry-PIC read (device, result): stores 0 in *result, returns 0; -1
// for a NULL result.
int stub_tlm_pic_read(int device, int32_t *result);
// (argument, result): stores 1 in *result, returns 0; -1 for a NULL result.
int stub_result_one(int argument, int32_t *result);
// Identities: the encoder-context hook and the vehicle-event-log hook.
void *platform_encoder_stub(void *context);
void *platform_identity_evlog(void *record);
// No-ops: the decompression display code's lock pair (a saved-state word
// each), and the empty notification hooks.
void platform_lock_stub(uint32_t *saved_state);
void platform_unlock_stub(uint32_t *saved_state);
void stub_notify_hook();

// ---- adaptation wrappers ---------------------------------------------------

// Debug serial port (the first UART), polled: one character read (-1 when
// none is waiting), one character written.
int ztl_debug_getc();
void ztl_debug_putc(int8_t c);
// The fast clock.
uint32_t ztl_fast_clock();
// Inverts output line 30 through the board's I/O line driver; 0 or -1.
constexpr int ZTL_IO_LINE = 30;
int ztl_io_toggle();
// Reads "%15s %d" from a console command's text: 1 when both the name (up
// to 15 characters, name has 16 bytes) and the number were read, else 0.
int ztl_console_name_number(const char *text, char name[16], int *number);
// Opens path for reading and writing; NULL on failure.
FILE *ztl_tmpfile_open(const char *path);
