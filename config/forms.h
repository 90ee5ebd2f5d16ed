// The form files of the system variable store: the values of all storable
// variables kept in text forms (`.sfm`) on the application drive, saved
// shortly after changes and loaded at start-up, and the peripheral forms.
//
// Files (directory SV_FORM_DIR):
//   /SAFE_UPD/appdrive/frm_data/safevars.sfm  the current form, replaced on
//       every save through the safe-update file system (fs/safe_upd.h), so
//       a cut at any point leaves the old or the new form;
//   master.sfm   a copy of it for older firmware, also accepted as input;
//       replaced whole (written as master.new, then renamed);
//   master.old, master.new   older names, deleted on reset;
//   <product>.sfm   the default form, named by the configuration's product;
//   zt_boot_ver.sfm, web_ver.sfm, pc_app_ver.sfm   version forms read after
//       every load;
//   safevars.sfm.bad, master.sfm.bad   a form that failed to load or was
//       refused, set aside before anything replaces it;
//   peripheral/<name>_<unit>.sfm, peripheral/<name>_def.sfm   the forms of
//       the peripheral units of a group and their defaults.
//
// Form layout (text, every line ended by "\r\n"):
//   frm_write_time=<seconds since 1970 of the save>
//   one line per storable variable in list (name) order:
//     <name>[0]=e0,e1,...   indexed and batch variables
//     <name>=e0             the others
//   elements: numbers "%d" / "%u" (unsigned, shorts, IP addresses of type
//   12), characters "%c", strings of string arrays in double quotes, the
//   string of a non-indexed variable as it is, IP address strings
//   "%u.%u.%u.%u" and hex strings "%02X" per byte in double quotes; types
//   13 and 14 from their functions, type 15 as its text. A carriage return
//   or line feed inside a value is written as a space, so a value can never
//   start a line of its own.
// Storable: not no-store, not read-only, not a function (type 11), not
// peripheral. A peripheral form holds the group's peripheral variables that
// are storable apart from that flag and "<name>=0" for each peripheral
// function variable.
//
// Secret variables (SV_NO_ECHO) never reach a form in clear. Each non-empty
// element is kept by the secrets module (config/secrets.h): AES-256-GCM by
// default (values that must be read back: mail, FTP, camera passwords), or
// only a PBKDF2 hash for variables declared with sysvar_secret_kind(name,
// SV_SECRET_HASHED) (values that are only compared). The form holds the
// reference "@secret.a" or "@secret.b" in the element's place: the slot the
// protected value sits in. A changed secret is stored into the other slot
// before the form that names it is committed, so a cut save still finds the
// old value in the old slot. A form from older firmware that holds a secret
// in clear is still loaded, and the next save moves the value into the
// secrets module.
//
// A master form that arrives from outside (sysvar_ftp_master_received, or a
// master.sfm modified more than SV_FORM_NEWER_SECONDS after the time in
// safevars.sfm) is taken only when sysvar_check_received_form accepts it.
//
// Saving runs in the UPD_MF task (update_svars, every 10 ticks). A change of
// a storable variable (its changed mark set) schedules a save
// SV_FORM_WRITE_DELAY_MS ahead; later changes move it on, but never beyond
// SV_FORM_WRITE_CAP_MS after the first change that is still unsaved. A save
// that fails is retried, SV_FORM_RETRY_MIN_MS later at first, doubling up to
// SV_FORM_RETRY_MAX_MS, and its failure is logged at most once a minute.
// Writing is disabled until the start-up load has run.
//
// Locking: frm_sem serialises saving, loading and every file operation
// here; it is taken before the store's lock, never while holding it. The
// peripheral records are guarded by pfrm_sem, their countdowns by masking
// interrupts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/sys_vars.h"

// ---- files -----------------------------------------------------------------

constexpr const char *SV_FORM_DIR = "/appdrive/frm_data";
constexpr const char *SV_FORM_SAFEVARS = "/SAFE_UPD/appdrive/frm_data/safevars.sfm";
constexpr const char *SV_FORM_SAFEVARS_REAL = "/appdrive/frm_data/safevars.sfm";
constexpr const char *SV_FORM_MASTER = "/appdrive/frm_data/master.sfm";
constexpr const char *SV_FORM_MASTER_OLD = "/appdrive/frm_data/master.old";
constexpr const char *SV_FORM_MASTER_NEW = "/appdrive/frm_data/master.new";
constexpr const char *SV_FORM_BAD_SUFFIX = ".bad";
constexpr const char *SV_FORM_VERSION_FORMS[] = {
    "/appdrive/frm_data/zt_boot_ver.sfm",
    "/appdrive/frm_data/web_ver.sfm",
    "/appdrive/frm_data/pc_app_ver.sfm",
};

// ---- timing and limits ------------------------------------------------------

constexpr uint32_t SV_FORM_WRITE_DELAY_MS = 500;
constexpr uint32_t SV_FORM_WRITE_CAP_MS = 5000;
constexpr uint32_t SV_FORM_RETRY_MIN_MS = 1000;
constexpr uint32_t SV_FORM_RETRY_MAX_MS = 60000;
constexpr uint32_t SV_FORM_FAIL_LOG_MS = 60000;
constexpr uint32_t SV_FORM_NEWER_SECONDS = 86400;
constexpr size_t SV_FORM_BUFFER = 256 * 1024;         // a received form is at most this
constexpr size_t SV_FORM_COPY_BUFFER = 64 * 1024;     // master.sfm copies
constexpr int SV_FORM_LINE_MAX = 16 * 1024;           // a line of a received form

// ---- saving ------------------------------------------------------------------

// Sets the write permission; returns the previous one. Enabling it while a
// save was refused for want of it schedules that save.
int enable_disable_master_formfile_writing(int on);
// Writes the form (storable variables) to the open POSIX descriptor. 0 or -1.
int sysvar_write_form(int fd);
// Saves now: safevars.sfm, then master.sfm. 0 or -1. Takes frm_sem.
int sysvar_save_forms_now();
// Number of saves that completed since the program started (diagnostics).
uint32_t sysvar_form_save_count();

// ---- loading -----------------------------------------------------------------

// The start-up load (under frm_sem): the default form only with default_only,
// else safevars.sfm, master.sfm or the default form in that order of
// preference; then the version forms. Enables writing and schedules a save.
// 0 when a saved form was loaded, -1 when only registered defaults remain.
int sysvars_read_from_disk(int default_only);
// Loads the saved value of one variable from the first file (in the order
// above) that has a line for it. 0 when found and applied, else -1.
int sysvar_load_saved(int default_only, const char *name);
// Applies a form file under frm_sem, as the load does (secret references
// resolved, unknown and read-only lines skipped and logged): the PARSEFORM
// console command's reader. 0, or a DFILE_ERR_ code (web/dfile.h).
int sysvar_parse_form(const char *path);
// The default form's path ("%s/%s.sfm" with the product name). 0, or -1 when
// the product name is empty or not fit for a file name.
int sysvar_default_form_path(char *out, size_t size);

// ---- the other form files --------------------------------------------------------

// "SYS_VARS: Creating master.sfm copy for downgrade compatibility\n" and
// copies safevars.sfm to master.sfm (through master.new). 0 or -1.
int sysvar_master_copy();
// The factory-reset hook: deletes safevars.sfm, master.sfm, master.old and
// master.new and the secrets the forms referred to. 0, or -1 when one could
// not be deleted (missing files count as deleted).
int sysvar_delete_forms();
// A file arrived by FTP: when it is "master.sfm" in "/appdrive/frm_data",
// checks it, makes it safevars.sfm and loads it. 0 taken, 1 not a master
// form (ignored), -1 refused or failed.
int sysvar_ftp_master_received(const char *directory, const char *file_name);
// 0 when the file is a form that may be taken from outside: at most
// SV_FORM_BUFFER bytes, every line complete and "name=value" with a name of
// letters, digits, '_', '.' and '-' (and an element index in brackets), the
// first line "frm_write_time=<number>", every other line naming a known,
// storable, non-secret variable. -1 otherwise (the reason is logged).
int sysvar_check_received_form(const char *path);

// 1 when the file opens for reading, else 0.
int sysvar_file_exists(const char *path);
// Writes size zero bytes to the file (created or replaced). 0 or -1.
int sysvar_zero_file(const char *path, int size);
// Copies a whole file through one buffer. 0 or -1.
int sysvar_fcopy(const char *from, const char *to);

// ---- secret variables ------------------------------------------------------------

constexpr int SV_SECRET_READBACK = 0;  // AES-256-GCM, read back at load
constexpr int SV_SECRET_HASHED = 1;    // PBKDF2 hash, only compared

// Declares how the secret variable named is kept. 0, or -1 for an unknown
// name, a variable without SV_NO_ECHO or a bad kind.
int sysvar_secret_kind(const char *name, int kind);
// Compares candidate with element index of the secret variable named: with
// the saved hash when there is one, else with the value held. 1 match, 0 no
// match, -1 error.
int sysvar_secret_check(const char *name, int index, const char *candidate);

// ---- peripheral forms ---------------------------------------------------------------

constexpr int SV_PERIPH_NAME_SIZE = 20;      // with its NUL
constexpr uint32_t SV_PERIPH_WRITE_MS = 500;  // countdown of a write request
constexpr const char *SV_PERIPH_DIR = "/appdrive/frm_data/peripheral";

// Reads the live value of a volatile peripheral variable from unit of group:
// fills answer with "name=value" (size bytes). 0, or -1 when the peripheral
// did not answer.
typedef int (*sv_periph_read_fn)(int group, int unit, const char *name, char *answer, int size);

// Installs a group's peripheral name (1-19 letters, digits, '_' or '-') and
// read function (may be NULL). 0 or -1.
int sysvar_peripheral_install(int group, const char *name, sv_periph_read_fn read);
// Selects the unit (from 1; 0 none) whose variables the group's peripheral
// variables hold. 0 or -1.
int sysvar_peripheral_select(int group, int unit);
int sysvar_peripheral_selected(int group);
// Asks for the selected unit's form to be written SV_PERIPH_WRITE_MS from
// now (PSV_TASK writes it). Also made by every change of a storable
// peripheral variable. 0 or -1.
int sysvar_peripheral_request_write(int group);
// Writes the group's peripheral form of unit now. 0 or -1.
int write_peripheral_sfm(int group, int unit);
// Applies a peripheral form: every line but the clock and EEPROM-save ones.
// 0, or -1 when the path is not an .sfm file or cannot be read.
int dfile_peripheral_sfm(const char *path);
// Applies the group's default peripheral form, then writes the form of
// unit from it. 0 or -1.
int sysvar_restore_peripheral_defaults(int group, int unit);
// Loads the read-only settings of the selected unit from its form (or the
// defaults when it has none). 0 or -1.
int sysvar_load_peripheral_forms(int group);
// Reads a volatile peripheral variable from its selected unit through the
// group's read function and stores the answer quietly. 0 or -1.
int load_svar_from_peripheral(sv_desc *sv);
// The path of unit's form ("%s/peripheral/%s_%d.sfm"), unit 0 the defaults
// ("%s/peripheral/%s_def.sfm"). 0 or -1.
int sysvar_peripheral_form_path(int group, int unit, char *out, size_t size);
