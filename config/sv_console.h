// The system variable store's engineering console commands:
//   SVARS      find and list variables, set one ("svars -v name -n value")
//   PARSEFORM  apply a form file of /appdrive/frm_data and schedule a save
//   WRITEFORM  write the form files at once
// Output goes to the calling thread's standard output, or for "svars -f"
// to a file under "<data drive>/logs". Secret values are never shown.
#pragma once

constexpr int SVC_FILE_NAME_MAX = 63;  // characters of a -f or PARSEFORM file name
constexpr const char *SVC_FORM_DIR = "/appdrive/frm_data";

// Registers the three commands (once).
void sv_console_init();

// The form file calls: read applies a form file and returns 0 (else its
// error), write writes the form files and returns 0. By default (and after
// NULL) the store's sysvar_parse_form and sysvar_save_forms_now
// (config/forms.h); tests put their own.
typedef int (*sv_form_read_fn)(const char *path);
typedef int (*sv_form_write_fn)();
void sv_console_set_form_reader(sv_form_read_fn fn);
void sv_console_set_form_writer(sv_form_write_fn fn);

// The data drive that "svars -f" writes under ("mdd0" form, no slash);
// NULL or "" goes back to the boot data's data drive.
void sv_console_set_data_drive(const char *drive);
