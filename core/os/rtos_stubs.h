// Small file and diagnostic calls kept from the earlier platform
// interface, and the start-up load of every form file of the application
// drive's form directory.
#pragma once

#include <cstdio>

// Logs "NUKESTUBS: report_heap" and returns -1.
int report_heap();
// Logs and writes "NUKESTUBS: list_dir(<path>)" to stream (may be NULL).
void list_dir(const char *path, FILE *stream);
// Deletes a directory tree through the file calls: 0 or -1.
int nukestub_deltree(const char *path);
// Creates every missing directory along path (a failure is logged and the
// next component is still tried). 0 when the whole path is a directory
// afterwards, else -1.
int build_tree(const char *path);
// Creates the directory part of a file path when it does not exist: 0 or -1.
int nukestub_build_parent_tree(const char *file_path);
// The file calls' creation of every directory above the last component.
int nukestub_mkdir_path(const char *path);
// The text after the last '.' of the path's last component, ignoring
// anything from a '?' on; NULL when there is none. The text is the
// calling thread's own copy, valid until its next call.
const char *nukestub_file_extension(const char *path);

constexpr int SFM_NAME_MAX = 255;  // characters of a kept name
constexpr int SFM_FILES_MAX = 256;  // names kept; later ones are ignored
// The form directory that sfm_load_all reads.
inline constexpr const char *SFM_DIRECTORY = "/appdrive/frm_data";

// Applies every "*.sfm" file (not a directory) of the form directory with
// the form reader, in alphabetical order of the names. The number of files
// applied, or -1 when the list could not be allocated or the directory not
// read.
int sfm_load_all();
// The reader sfm_load_all applies each file with (NULL: the web server's
// form reader, dfile). Tests.
void sfm_set_reader(int (*reader)(const char *path));
