// Indexed flat-file databases (IDBASE): small record databases on the
// database drive for other modules and scripts. Each database is a section
// of the ini file (read at start-up); it receives fixed-size binary records
// through a /tool pipe (thread "IDBASE") or comma-separated text lines
// through a second pipe (thread "CSIDBASE", which converts them into
// records for the first), keeps them in rotating data files with a hash
// index (hashed databases) or in one ring file (sequential databases), and
// answers queries through the web function idbase.cgi.
//
// Files, all under "/<database drive>/<path>/" (no header, no magic):
//   hashed      "<name><nnn>.DBF", nnn = 000..nfiles-1: records of
//               total_field_size bytes in arrival order; a record goes to
//               file (arrival seconds / file_time) mod nfiles, and a record
//               arriving in a new period empties that file first.
//               "<name>.DBI": index_length x oversizing entries of 8 bytes:
//                 offset 0  u32 LE  expiry (arrival + nfiles x file_time)
//                 offset 4  u32 LE  record number in its data file;
//                                   0xFFFF marks a free entry (never given
//                                   to a record: that position is filled
//                                   and skipped)
//   sequential  "<name>.DBF": index_length + 1 records; record zero is the
//               header: offset 0 u32 LE records stored (at most
//               index_length), offset 8 u32 LE number of the last record
//               written (1..index_length, wrapping); records 1..index_length
//               form a ring.
// Record fields lie one after the other from offset 0. Numeric fields are
// little-endian, or big-endian (byte-reversed) when the database sets
// little_endian; text fields are bytes, NUL-padded.
//
// Locking: each database's semaphore "dbase" serialises its IDBASE thread,
// the web function and scripts; the CSIDBASE thread only converts lines
// and writes them into the binary pipe. The descriptor table is written by
// idbase_init before the threads start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "core/os/os.h"

constexpr int IDBASE_MAX = 16;
constexpr int IDBASE_FIELDS_MAX = 64;
constexpr int IDBASE_FIELD_NAME_MAX = 32;
constexpr int IDBASE_FORMAT_MAX = 7;
constexpr int IDBASE_NAME_MAX = 31;
constexpr int IDBASE_PATH_MAX = 63;
constexpr int IDBASE_RECORD_MAX = 4096;            // bytes of one record
constexpr int IDBASE_FILES_MAX = 1000;             // data files of a hashed database
constexpr int IDBASE_INDEX_LENGTH_MAX = 1 << 20;   // records per file, hash buckets
constexpr int IDBASE_INDEX_ENTRIES_MAX = 1 << 22;  // index entries (a 32 MiB index)
constexpr int IDBASE_INI_LINE_MAX = 127;
constexpr int IDBASE_CSV_LINE_MAX = 1024;
constexpr int IDBASE_LIST_MAX = 10000;             // records one query returns at most
constexpr int IDBASE_INDEX_ENTRY = 8;
constexpr uint32_t IDBASE_FREE = 0xFFFF;           // record number of a free index entry
constexpr uint32_t IDBASE_STACK = 6144;
constexpr int IDBASE_PRIORITY = 10;
constexpr int IDBASE_SEM_WAIT_TICKS = 500;
constexpr int32_t IDBASE_TIME_MAX = 2147483647;

struct idbase_field {
  int32_t size;                          // bytes
  char name[IDBASE_FIELD_NAME_MAX + 1];
  char format[IDBASE_FORMAT_MAX + 1];    // one printf/scanf conversion
  int32_t offset;                        // sum of the sizes before it
  char conversion;                       // the format's conversion letter
};

struct idbase_desc {
  int32_t nfiles;
  int32_t index_length;
  int32_t n_fields;
  int32_t total_field_size;
  int32_t oversizing;
  int32_t hash_offset;
  int32_t hash_size;
  int32_t little_endian;
  int32_t file_time;
  int32_t sem_taken;     // the script interface holds the semaphore
  int32_t active_field;  // sequential: the field holding the record time
  int32_t hashed;        // type "hashed"
  uint8_t header[12];    // sequential: the words of record zero last read
  idbase_field *fields;  // n_fields entries
  os_sem dbase;
  char name[IDBASE_NAME_MAX + 1];
  char path[IDBASE_PATH_MAX + 1];
  char bin_pipe[IDBASE_PATH_MAX + 1];
  char csv_pipe[IDBASE_PATH_MAX + 1];
  // Run-time state, guarded by the semaphore.
  int64_t current_period;  // hashed: the period of the newest data file, -1 unknown
  int fields_seen;
};

// Reads the ini file and starts each database's threads. The number of
// databases started, or -1 when the file cannot be read.
int idbase_init(const char *ini_path);
// Stops the threads and forgets every database (tests, shutdown).
void idbase_shutdown();
// The database drive ("mdd0" form); NULL or "" goes back to the boot
// data's database drive.
void idbase_set_drive(const char *drive);
// Databases and templates read.
int idbase_count();
int idbase_template_count();
// The index of the database named (exact), or -1; its descriptor or NULL.
int idbase_find(const char *name);
const idbase_desc *idbase_get(int index);

// Script interface: a non-waiting take of the semaphore (0, or 1 when it
// could not be taken) and its release (0, or 1 when it was not taken).
int idbase_take(int index);
int idbase_release(int index);
// The script interpreter's registration call; NULL: none.
typedef int (*idbase_script_register_fn)(const char *name, int (*take)(int),
                                         int (*release)(int), int index);
void idbase_set_script_register(idbase_script_register_fn fn);

// Logs the descriptor.
void idbase_print_summary(const idbase_desc *db);

// Stores one record of total_field_size bytes, as the IDBASE thread does
// for each record from the pipe (takes the semaphore). 0 stored, -1
// dropped (the reason logged).
int idbase_store_record(int index, const uint8_t *record, int length);
// Converts a text line ("1,\"abc\",2.5") into a record of the database
// (record holds total_field_size bytes). 0, or -1 for a line that does not
// convert (too long, too few values, a number that does not read).
int idbase_line_to_record(int index, const char *line, uint8_t *record);

// ---- idbase.cgi ---------------------------------------------------------------------

// The parameters in the order of the web table row, with their defaults.
constexpr int IDBASE_CGI_PARAMS = 8;
extern const char *idbase_cgi_param_names[IDBASE_CGI_PARAMS + 1];
extern const char *idbase_cgi_param_defaults[IDBASE_CGI_PARAMS + 1];

// One request: the parameter texts (NULL takes the default) and whether it
// may change a database (a POST by an authenticated user).
struct idbase_cgi_request {
  const char *mode;
  const char *time;
  const char *range;
  const char *format;
  const char *listlength;
  const char *data;
  const char *dbname;
  const char *timefield;
  int may_change;
};

// The reply of a request: its HTTP status index (web/webapi.h), content
// type and body.
struct idbase_cgi_reply {
  int status;
  std::string content_type;
  std::string body;
};
void idbase_cgi_build(const idbase_cgi_request *request, idbase_cgi_reply *reply);

// The web function behind the "idbase.cgi" row (webproc_cgi_fn form):
// argv holds the eight parameter texts in the row's order. Whether the
// request may change a database is asked of the check set here (NULL:
// never).
typedef int (*idbase_change_check_fn)(int sock);
// NULL (the default): a POST by a user the web realms verified.
void idbase_set_change_check(idbase_change_check_fn fn);
void idbase_cgi_serve(int sock, int argc, char **argv);
