// The machine control interface (MCI): one message "M\<COMMAND>\<arg>..."
// is executed by process_mci_msg, whose handlers write their replies
// (ESC "P\..." CR LF) to the calling thread's standard output. Callers (the
// serial and telnet consoles, the CGI page, scripts, start-up) set that
// stream before the call and say who is calling through the source word.
//
// Commands that change settings change the MCI edit copies of the boot-data
// and calibration records (console/mci_save.cpp); the save task copies them
// into the live records and stores them.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- callers ---------------------------------------------------------------------

// The channel in the low byte, MCI_SOURCE_ADMIN or'ed in by a caller that
// has authenticated an administrator for this message. The values are the
// console's TN_MCI_SOURCE_* (console/tn_builtin.h).
constexpr int MCI_SOURCE_INTERNAL = 0;  // the unit's own code (start-up, scripts, alarm dialling)
constexpr int MCI_SOURCE_SERIAL = 1;    // an MCI serial port
constexpr int MCI_SOURCE_CONSOLE = 2;   // a logged-in engineering console session (telnet or serial)
constexpr int MCI_SOURCE_CGI = 3;       // mci.cgi
constexpr int MCI_SOURCE_CHANNEL_MASK = 0xFF;
constexpr int MCI_SOURCE_ADMIN = 0x100;

// 1 when the caller may run commands that change the unit: the unit's own
// code; a console session, which has logged in with an account of the
// console's service (or is the serial console opened in engineering mode);
// an MCI serial port in engineering mode; any caller that carries
// MCI_SOURCE_ADMIN (mci.cgi sets it for an administrator of the realm
// "Admin").
int mci_source_privileged(int source);

// ---- messages and dispatch ---------------------------------------------------------

constexpr int MCI_FIELD_SIZE = 21;   // the common field buffer (20 characters)
constexpr int MCI_REASON_SIZE = 50;  // the reason text of mci_dispatch

typedef int (*mci_handler)(const char *message);

// One row of a command or item table; a table ends at the row whose word
// is NULL.
struct mci_entry {
  const char *word;     // upper case, compared with the upper-cased field
  uint32_t enabled;     // 0: answers "Not supported"
  mci_handler handler;  // the whole message; 0 success, positive failure
  const char *help;     // optional help line
};

// Executes one message: 0 success, 2 refused before dispatch, else the
// handler's or dispatcher's non-zero result.
int process_mci_msg(const char *message, int source);
// Looks word (upper-cased, at most 20 characters) up in table and runs the
// handler. -1 unknown (reason "Unknown command"), -2 disabled (reason "Not
// supported"), else the handler's result (reason "").
int mci_dispatch(const mci_entry *table, const char *word, const char *message, char *reason);
// Reads the head of a message: field 0 must begin with 'M' (a local
// command) and field word_field names the command or item (word, at most
// MCI_FIELD_SIZE bytes). 0, or after its reply 1 (no field 0: "NOK\INVALID
// INPUT"), 2 ("NOK\NOT LOCAL COMMAND") or 3 ("NOK\UNKNOWN COMMAND").
int mci_read_head(const char *message, int word_field, char *word);
// mci_dispatch, followed when it fails by the help page (help) and a log
// line with the parser's reason. mci_dispatch's result.
int mci_dispatch_or_help(const mci_entry *table, const char *word, const char *message, void (*help)());

// The tables (for help pages and tests).
extern const mci_entry mci_command_table[];
extern const mci_entry mci_enquire_table[];
extern const mci_entry mci_set_table[];
extern const mci_entry mci_help_table[];

// ESC, "P\", the formatted text and CR LF on the calling thread's output.
void mci_reply(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Plain text on the calling thread's output.
void mci_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The help pages.
void mci_print_enquire_help();
void mci_print_set_help();

// Framestore card type words of the unit-mode byte values 1 to 3.
const char *mci_fstore_word(int type);

// Registers the console's MCI handler (lines that begin with ESC).
void mci_console_register();

// ---- edit copies and the save task (console/mci_save.cpp) ---------------------------

// The stores the save task calls (eeprom_set_boot_data and
// eeprom_set_calibration unless a test replaces them): -1 failure,
// other non-zero unchanged, 0 written.
struct mci_store_ops {
  int (*store_boot)(const uint8_t *record);
  int (*store_calibration)(const uint8_t *record);
};
// NULL restores the EEPROM layer's stores.
void mci_set_store_ops(const mci_store_ops *ops);

// Points the MCI at the live records (588 and 368 bytes) and fills both
// edit copies from them; both modified flags are cleared.
void mci_edit_init(uint8_t *live_boot, uint8_t *live_calibration);
// Creates "mci_save", the task "MCI_save", "mci_hisr", the once-a-second
// check and the shutdown hook. Later calls do nothing.
void mci_save_start();

// The lock of the edit copies, the modified flags and every write of the
// live records by the MCI (recursive).
void mci_lock();
void mci_unlock();
// The copies; callers hold the lock while they read or change them.
uint8_t *mci_edit_boot();
uint8_t *mci_edit_calibration();
uint8_t *mci_live_boot();
uint8_t *mci_live_calibration();
// Marks a copy modified (the caller changed it under the lock).
void mci_mark_boot_modified();
void mci_mark_calibration_modified();
int mci_boot_modified();
int mci_calibration_modified();
// Sets bit 0 of "mci_save" when either copy is modified: 1, else 0.
int mci_request_save();
// One round of the save task (what it does when woken).
void mci_save_round();
// FACTORY: live boot data to defaults, copied into the edit copy and
// stored; the calibration edit copy copied over the live record and
// stored. 0, or -1 when a store failed.
int mci_factory_restore();
