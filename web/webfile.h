// Web files: serving a GET path that is no CGI or form name, the mapping of
// URL paths onto the unit's drives and onto the virtual files compiled into
// the program, and directory listings.
//
// Confinement: a request path is made canonical before use (backslashes
// become slashes, empty and "." components go) and is refused when a
// component is "..", when any component is "etc" (any case), when it names
// "/DEVICE", or when its drive is not one of the drive roots the server
// knows ("c/", "hdd", "nvd", "rdd", "mdd", "udd", "idd", "edd", "cdd", each
// followed by digits only, or "c"); a path with no drive gets the default
// drive "hdd0". Virtual files are found by the path without its drive.
//
// Dates exchanged with the file layer are HTTP dates (RFC 1123), and an
// If-Modified-Since is compared by year, month, day and time of day.
#pragma once

#include <cstdint>

#include "web/webapi.h"

constexpr int WEBFILE_PATH_MAX = 128;  // characters after the leading "/"
constexpr int WEBFILE_READ_BUFFER = 32768;
constexpr int WEBFILE_SEND_BLOCK = 16384;
constexpr int WEBFILE_VFILE_SLOTS = 10;
constexpr int WEBFILE_DATE_MAX = 35;

// Results of execute_get_command.
constexpr int WEBFILE_SENT = 0;
constexpr int WEBFILE_NOT_MODIFIED = 1;
constexpr int WEBFILE_SEND_FAILED = 2;
constexpr int WEBFILE_FORBIDDEN = 4;
constexpr int WEBFILE_MISSING = 5;

// Serves path (the request path without its leading "/", cut at "?") on
// sock: a listing for a folder that may be listed, a file with its content
// type, 304 when not modified since ims (NULL or empty for none), or a .sht
// page through server-side-include processing (line buffer buf/size).
int execute_get_command(const char *ims, const char *path, int sock, char *buf, int size);

// The extension of path (after the last "." before any "?"), or NULL.
const char *webfile_extension(const char *path);
// The content type for an extension (NULL for none); *ssi set for .sht.
const char *webfile_content_type(const char *extension, int *ssi);

// Makes the drive path ("/hdd0/gui/a.htm") of a request path ("gui/a.htm"):
// 0, or WEBFILE_FORBIDDEN when the path breaks a confinement rule, or
// WEBFILE_MISSING when it does not fit. drive gets the drive name.
int webfile_map_path(const char *request, char *out, int size, char *drive, int drive_size);
// Non-zero when the drive path names a directory; drive gets the first
// path element. A failed stat logs and gives 0.
int webfile_stat(const char *path, char *drive, int drive_size);

// Allows every folder to be listed (default 0: only the listable folders).
extern int webfile_list_all_folders;

// ---- open files ------------------------------------------------------------------------

struct webfile_handle;
// Opens a drive path for reading (a 32768-byte read buffer attached); when
// that fails, the virtual file of the same path. NULL when neither exists.
webfile_handle *http_open_file(const char *path);
// Reads up to length bytes: the count, 0 at the end, -1 on error.
int webfile_read(webfile_handle *file, void *buffer, int length);
// Reads one text line (with its line end) into buffer (size bytes): buffer,
// or NULL at the end of the file.
char *webfile_gets(webfile_handle *file, char *buffer, int size);
// The size in bytes (-1 unknown).
int64_t webfile_size(webfile_handle *file);
// The modification date as an HTTP date (WEBFILE_DATE_MAX + 1 bytes): 0,
// or -1 when the file has none.
int webfile_mod_date(webfile_handle *file, char *out);
void webfile_close(webfile_handle *file);

// ---- virtual files -------------------------------------------------------------------------

struct webfile_vfile {
  const char *name;  // path without drive, e.g. "index.html"; NULL ends the table
  const uint8_t *start;
  uint32_t length;
};
// Opens a virtual file by a name with the "VFILE/" prefix before it (a
// "/tool/vfile/" path): the slot 0-9, or -1 (unknown, all slots busy).
int vfile_open(const char *path);
// Copies at most length bytes from the slot's position: the count, 0 at the end.
int vfile_read(int slot, void *buffer, int length);
// Frees the slot: 1, or 0 for a slot not in use.
int vfile_close(int slot);
// The length of an open slot's file, -1 for a free slot.
int vfile_length(int slot);

// ---- listings -------------------------------------------------------------------------------

// Sends the listing of the drive folder path (e.g. "/hdd0/gui/") with
// links under link_base (the request path with a trailing "/", e.g.
// "/gui/"); names are escaped in text and encoded in links. 0 or -1.
int http_list_dir(int sock, const char *path, const char *link_base);
