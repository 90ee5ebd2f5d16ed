// The engineering console's own command tables and the APP_LOAD upload
// that the session loop feeds.
#pragma once

#include <cstdint>
#include <cstdio>

#include "console/tn_cmd.h"

// placeholder: the row's subsystem is not on this unit; a command of the
// same name that a subsystem adds with tn_cmd_add is run instead.
struct tn_cmd_exact_entry {
  const char *name;
  void (*handler)();
  int placeholder;
};

struct tn_cmd_info_entry {
  const char *name;
  void (*handler)(FILE *out);
  int placeholder;
};

// The handler of built-in main-table rows whose subsystem is not on this
// unit; a later row that matches the line is preferred to it.
void tn_cmd_row_not_available(tn_session *session);

// The 44 rows at the head of the main table.
extern const tn_cmd_entry tn_cmd_builtin_rows[TN_CMD_BUILTIN_ROWS];
// Whole-line tables, each ended by a row whose name is NULL.
extern const tn_cmd_exact_entry tn_cmd_exact_table[];
extern const tn_cmd_info_entry tn_cmd_info_table[];
extern const tn_cmd_info_entry tn_cmd_basic_table[];

// HEX EEPROM: the calibration and boot-data records as rows of "%02X "
// with their printable characters; the PIN and the dial-in password show
// as "**".
void tn_hex_eeprom_dump(FILE *out, const uint8_t *cal, const uint8_t *boot);
// The address BREAK set last (0: none). BREAK takes an address only in
// engineering mode.
uint32_t tn_user_break_address();

// ---- the upload of APP_LOAD (one at a time) ----
// The upload belongs to the session that armed it: only that session's
// bytes go to the file, and only its start or end drops it.
// Arms the upload into path for session owner. 0, or -1 when one is
// already armed.
int tn_upload_arm(const char *path, const tn_session *owner);
// 1 while owner's upload is armed.
int tn_upload_active(const tn_session *owner);
// Bytes received by owner's upload so far.
int tn_upload_received(const tn_session *owner);
// A received byte of the armed upload.
void tn_upload_byte(int byte, FILE *out);
// Called while no byte arrives: ends the upload 3 s after the last byte.
void tn_upload_poll(FILE *out);
// Drops owner's armed upload (session start and end).
void tn_upload_reset(const tn_session *owner);
// The quiet time that ends an upload (3000 ms; tests shorten it).
void tn_upload_set_quiet_ms(uint32_t ms);

// ---- the machine control interface ----
// Source values of process_mci_msg(message, source), which tell the
// machine control interface who sent the message (its privilege rule):
//   0 TN_MCI_SOURCE_INTERNAL  the unit itself: start-up, scripts, alarm
//                             dialling, the BASIC interpreter
//   1 TN_MCI_SOURCE_SERIAL    an MCI serial port (privileged only in
//                             engineering mode)
//   2 TN_MCI_SOURCE_CONSOLE   the engineering command line, telnet or
//                             serial: the session has logged in with an
//                             account of the "Telnet" or "Serial" service,
//                             or is the serial console opened without
//                             accounts in engineering mode; privileged
//   3 TN_MCI_SOURCE_CGI       MCI over CGI (the web request's user decides)
// The console only ever passes 2, and only from a logged-in session.
constexpr int TN_MCI_SOURCE_INTERNAL = 0;
constexpr int TN_MCI_SOURCE_SERIAL = 1;
constexpr int TN_MCI_SOURCE_CONSOLE = 2;
constexpr int TN_MCI_SOURCE_CGI = 3;
// The handler of console lines that begin with ESC (the text after the
// ESC and the source; the reply goes to the calling thread's standard
// output): the machine control interface installs process_mci_msg here at
// start-up. Until then the console answers that MCI is not available.
void tn_cmd_set_mci_handler(int (*handler)(const char *message, int source));
int tn_cmd_mci(const char *message, int source);
